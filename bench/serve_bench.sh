# shellcheck shell=bash disable=SC2154  # run.sh sets quick, out, res, tool, T, W, work and root
# The explorer's section of bench/run.sh, sourced by it (it uses run.sh's pair, set_rounds and
# section); `bench/run.sh --serve-only` runs it alone.
#
#   - from the start of `dat-tool serve` of the 500,000-entry cell database to its first answered
#     request (bench/serve_first.sh), beside `dat-tool meta` of it;
#   - the time of 300 pages of 100 entries of the 1,000,000-entry archive, any page and filter,
#     after the first, which reads the entries (bench/serve_requests.py);
#   - the time of 300 map tiles of the cell database, none asked twice, after the first, which
#     collects the map;
#   - the peak memory of serving the cell database while every page kind is asked for.

section "the explorer: start, entries pages, map tiles, memory"
command -v curl >/dev/null || { echo "missing curl: run scripts/install-deps.sh" >&2; exit 1; }
set_rounds 3
pair serve_first 5 "$(q "$root/bench/serve_first.sh") $T $W/cell-500k.dat" meta_for_serve 5 "$T meta $W/cell-500k.dat" \
  direct direct "" "" 1

# serve_run NAME CONTAINER COMMAND...: COMMAND run with the address of `dat-tool serve CONTAINER`,
# which /usr/bin/time measures; stopped after.
serve_run() {
  local name=$1 container=$2
  shift 2
  local fifo=$out/serve-$name.fifo
  rm -f "$fifo"
  mkfifo "$fifo"
  /usr/bin/time -f %M -o "$res/$name.maxrss" "$tool" serve "$container" --port 0 >"$fifo" &
  local server=$!
  local address
  read -r address <"$fifo"
  "$@" "$address"
  # The server is /usr/bin/time's child: it is stopped, and time writes its peak.
  pkill -TERM -P "$server"
  wait "$server"
  rm -f "$fifo"
}
n=300
((quick)) && n=20
py_requests() { python3 "$root/bench/serve_requests.py" "$4" "$1" "$2" "$3"; }
serve_run serve_entries "$work/cell-1m.qma" py_requests entries "$n" "$res/serve_entries.times"
serve_run serve_tiles "$work/cell-500k.dat" py_requests tiles "$n" "$res/serve_tiles.times"
every() { python3 "$root/bench/serve_requests.py" "$1" every; }
serve_run serve_every "$work/cell-500k.dat" every
printf 'entries pages: %s, tiles: %s, peak while every page kind is asked for: %s KiB\n' \
  "$(sort -n "$res/serve_entries.times" | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')" \
  "$(sort -n "$res/serve_tiles.times" | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')" \
  "$(tail -n1 "$res/serve_every.maxrss")"
