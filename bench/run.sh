#!/usr/bin/env bash
# Builds dat-tool and the benchmarks (Release), writes the workloads into $QM_BENCH_WORK (default
# /tmp/qm-bench-work; files already there are reused), runs every comparison on this machine and
# writes docs/benchmarks.md.
#
#   bench/run.sh             full run (about 5 to 10 minutes, plus about 2 minutes the first time
#                            to write the 4.5 GB of workloads)
#   bench/run.sh --quick     one short round of everything, to check the script; the report goes
#                            to $QM_BENCH_WORK/benchmarks-quick.md unless --out is given
#   --no-build               use the binaries already in the build folder
#   --out FILE               write the report there instead
#   --no-store               skip the version-store section (bench/store_bench.sh: a series of 20
#                            versions of a 1 GB database beside borg and git; about an hour and
#                            35 GB of disk at its peak)
#   --store-only             only that section; the report goes to $QM_BENCH_WORK/benchmarks-store.md
#                            unless --out is given (the other rows are empty there)
#   --sql-only               only the SQL and search section (bench/sql_bench.sh, about 10 minutes);
#                            the report goes to $QM_BENCH_WORK/benchmarks-sql.md unless --out is given
#   --serve-only             only the explorer's section (bench/serve_bench.sh, about 2 minutes);
#                            the report goes to $QM_BENCH_WORK/benchmarks-serve.md unless --out is given
#   --pack-only              only the folder pack beside tar and zstd (bench/pack_bench.sh, about 8
#                            minutes); the report goes to $QM_BENCH_WORK/benchmarks-pack.md unless
#                            --out is given
#
# Each pair of commands is timed with hyperfine in alternating rounds (A, B, A, B, ...) so that a
# change in the machine's load during the run hits both sides; the figure is the median of all
# runs of a command. The build folder is $QM_BENCH_BUILD (default build-bench).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${QM_BENCH_BUILD:-$root/build-bench}
export QM_BENCH_WORK=${QM_BENCH_WORK:-/tmp/qm-bench-work}
quick=0
do_build=1
report=""
do_store=1
store_only=0
sql_only=0
serve_only=0
pack_only=0
while (($#)); do
  case "$1" in
    --quick) quick=1 ;;
    --no-build) do_build=0 ;;
    --out) report=$2; shift ;;
    --no-store) do_store=0 ;;
    --store-only) store_only=1 ;;
    --sql-only) sql_only=1 do_store=0 ;;
    --serve-only) serve_only=1 do_store=0 ;;
    --pack-only) pack_only=1 do_store=0 ;;
    *) echo "usage: bench/run.sh [--quick] [--no-build] [--out FILE] [--no-store | --store-only | --sql-only | --serve-only | --pack-only]" >&2; exit 2 ;;
  esac
  shift
done

started=$(date +%s)
load_start=$(cut -d' ' -f1-3 /proc/loadavg)
section() { printf '\n== %s (%ds)\n' "$1" $(($(date +%s) - started)); }

if ((do_build)); then
  section "build"
  "$root/scripts/install-deps.sh"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_BUILD_BENCH=ON -DQM_BUILD_TESTS=ON >/dev/null
  ninja -C "$build" -j2 dat-tool make_workloads make_series dat_bench records_bench quillmere
fi
for tool in hyperfine /usr/bin/time python3 zstd tar unzip zipinfo zip diff sha256sum xargs mountpoint; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/install-deps.sh" >&2; exit 1; }
done
# The version store's peers: Debian's borgbackup and git, which the tests do not need.
if ((do_store || store_only)); then
  for tool in borg git du; do
    command -v "$tool" >/dev/null || { echo "missing $tool: apt-get install borgbackup git (or run with --no-store)" >&2; exit 1; }
  done
fi
tool=$build/apps/dat-tool/dat-tool
out=$QM_BENCH_WORK/out
res=$QM_BENCH_WORK/results
rm -rf "$out" "$res"
mkdir -p "$out" "$res"
if [ -z "$report" ]; then
  if ((store_only)); then
    report=$QM_BENCH_WORK/benchmarks-store.md
  elif ((sql_only)); then
    report=$QM_BENCH_WORK/benchmarks-sql.md
  elif ((serve_only)); then
    report=$QM_BENCH_WORK/benchmarks-serve.md
  elif ((pack_only)); then
    report=$QM_BENCH_WORK/benchmarks-pack.md
  elif ((quick)); then
    report=$QM_BENCH_WORK/benchmarks-quick.md
  else
    report=$root/docs/benchmarks.md
  fi
fi

q() { printf '%q' "$1"; }
T=$(q "$tool")
O=$(q "$out")
# Rounds per pair; set before each group of pairs (a quick run does one).
rounds=2
set_rounds() { rounds=$1; ((quick)) && rounds=1; return 0; }

# measure NAME RUNS WARMUP MODE COMMAND [PREPARE]: one hyperfine call; MODE "direct" runs the
# command without a shell, "shell" through sh (pipelines). Repeated calls for one NAME add rounds.
measure() {
  local name=$1 runs=$2 warmup=$3 mode=$4 cmd=$5 prepare=${6:-}
  ((quick)) && { runs=$(((runs + 9) / 10)); warmup=0; }
  local n=1
  while [ -e "$res/$name.$n.json" ]; do n=$((n + 1)); done
  printf '%s\n' "$cmd" >"$res/$name.cmd"
  local args=(--style basic --runs "$runs" --warmup "$warmup" --export-json "$res/$name.$n.json" --command-name "$name")
  [ "$mode" = direct ] && args+=(-N)
  [ -n "$prepare" ] && args+=(--prepare "$prepare")
  hyperfine "${args[@]}" "$cmd" | grep -E 'Time|Range' || true
}
# pair NAME_A RUNS_A CMD_A NAME_B RUNS_B CMD_B [MODE_A MODE_B PREPARE_A PREPARE_B WARMUP]
pair() {
  local warmup=${11:-1}
  for ((r = 1; r <= rounds; r++)); do
    echo "-- $1 (round $r)"
    measure "$1" "$2" "$warmup" "${7:-direct}" "$3" "${9:-}"
    echo "-- $4 (round $r)"
    measure "$4" "$5" "$warmup" "${8:-direct}" "$6" "${10:-}"
  done
}

# Before each run of a command that writes a lot: its previous output removed, then every dirty
# page written out and the writeback finished (at most 30 s), so each side starts from the same
# state and pays for its own writes only. One program and its arguments: hyperfine runs a
# preparation without a shell when it runs the command without one (-N).
settle() { printf '%q' "$root/bench/settle.sh"; printf ' %q' "$@"; }

# The machine's facts and the report from the results folder.
write_report() {
  section "report"
  {
    echo "nproc=$(nproc)"
    echo "cpu=$(LC_ALL=C lscpu | sed -n 's/^Model name: *//p' | head -1)"
    echo "mem_kib=$(sed -n 's/^MemTotal: *\([0-9]*\).*/\1/p' /proc/meminfo)"
    echo "kernel=$(uname -sr)"
    echo "load_start=$load_start"
    echo "load_end=$(cut -d' ' -f1-3 /proc/loadavg)"
    echo "started=$started"
    echo "finished=$(date +%s)"
    echo "date=$(date -u '+%Y-%m-%d %H:%M UTC')"
    echo "versions=hyperfine $(hyperfine --version | cut -d' ' -f2), $(zstd -V | sed 's/.*v\([0-9.]*\).*/zstd \1/'), $(tar --version | head -1 | sed 's/.* /tar /'), $(unzip -v | head -1 | cut -d' ' -f1-2), $(python3 --version), $(g++ --version | head -1 | sed 's/.* /g++ /')"
    if ((do_store || store_only)); then
      echo "store_peers=$(borg --version), $(git --version | sed 's/ version//')"
    fi
    echo "quick=$quick"
    echo "store_only=$store_only"
    echo "sql_only=$sql_only"
    echo "serve_only=$serve_only"
    echo "pack_only=$pack_only"
    echo "tool=$tool"
    echo "build=$build"
    echo "root=$root"
    echo "work=${work:-}"
    echo "series=${sv:-}"
    echo "out=$out"
    echo "results=$res"
  } >"$res/machine.txt"
  python3 "$root/bench/report.py" "$res" "$report"
  rm -rf "$out"
  echo "wrote $report ($(($(date +%s) - started)) s in all)"
}

if ((store_only)); then
  # shellcheck source=bench/store_bench.sh
  source "$root/bench/store_bench.sh"
  write_report
  exit 0
fi
# The interpreter the Python module was built for, and the module's folder in the build tree.
python=$(sed -n 's/^Python_EXECUTABLE:[A-Z]*=//p' "$build/CMakeCache.txt")
[ -x "$python" ] && [ -n "$(find "$build/python" -maxdepth 1 -name 'quillmere.*.so' 2>/dev/null)" ] ||
  { echo "the Python module is not built in $build (QM_BUILD_PYTHON, pybind11-dev, python3-dev)" >&2; exit 1; }

section "workloads"
work=$("$build/bench/make_workloads")
if [ ! -f "$work/cell-500k.zip" ]; then
  echo "writing $work/cell-500k.zip"
  python3 "$root/bench/make_zip.py" "$work/cell-500k.stream" "$work/cell-500k.zip.partial"
  mv "$work/cell-500k.zip.partial" "$work/cell-500k.zip"
fi
PY="env PYTHONPATH=$(q "$build/python") $(q "$python")"
W=$(q "$work")

if ((sql_only)); then
  # shellcheck source=bench/sql_bench.sh
  source "$root/bench/sql_bench.sh"
  write_report
  exit 0
fi
if ((serve_only)); then
  # shellcheck source=bench/serve_bench.sh
  source "$root/bench/serve_bench.sh"
  write_report
  exit 0
fi
if ((pack_only)); then
  # shellcheck source=bench/pack_bench.sh
  source "$root/bench/pack_bench.sh"
  write_report
  exit 0
fi

# A spot in the middle of the cell index: landblock 10000, its first indoor cell.
mid_id=0x33010100

section "meta and list of the 500,000-entry DAT beside the ZIP tools"
set_rounds 3
pair meta_dat 3 "$T meta $W/cell-500k.dat" unzip_z1 1 "unzip -Z1 $W/cell-500k.zip" direct direct "" "" 0
pair list_dat 3 "$T list $W/cell-500k.dat" zipinfo 1 "zipinfo $W/cell-500k.zip" direct direct "" "" 0
# The same entries with their directory nodes spread over the file, blocks out of order.
pair meta_dat_spread 3 "$T meta $W/cell-500k-spread.dat" unzip_z1 1 "unzip -Z1 $W/cell-500k.zip" direct direct "" "" 0
pair list_dat_spread 3 "$T list $W/cell-500k-spread.dat" zipinfo 1 "zipinfo $W/cell-500k.zip" direct direct "" "" 0
# The same entries again in 256-byte blocks all shuffled, nodes and payloads alike, and four times
# the nodes: about 219,000 blocks of 256 bytes to fetch at random places.
pair meta_dat_scattered 3 "$T meta $W/cell-500k-scattered.dat" unzip_z1 1 "unzip -Z1 $W/cell-500k.zip" direct direct "" "" 0
pair list_dat_scattered 3 "$T list $W/cell-500k-scattered.dat" zipinfo 1 "zipinfo $W/cell-500k.zip" direct direct "" "" 0

section "info in the 1,000,000-entry archive and DAT"
set_rounds 2
pair info_qma 40 "$T info $W/cell-1m.qma $mid_id" version 40 "$T --version" direct direct "" "" 3
pair info_dat_1m 3 "$T info $W/cell-1m.dat $mid_id" info_qma 20 "$T info $W/cell-1m.qma $mid_id"

section "list and meta of the 1,000,000-entry archive"
pair list_qma 3 "$T list $W/cell-1m.qma" meta_qma 3 "$T meta $W/cell-1m.qma"
pair list_json_qma 3 "$T list $W/cell-1m.qma --json" list_qma 3 "$T list $W/cell-1m.qma"
pair py_sum_qma 3 "$PY $(q "$root/bench/sum_sizes.py") $W/cell-1m.qma" list_qma 3 "$T list $W/cell-1m.qma"
echo "-- peak memory of list and list --json"
/usr/bin/time -f %M -o "$res/list_qma.maxrss" "$tool" list "$work/cell-1m.qma" >/dev/null
/usr/bin/time -f %M -o "$res/list_json_qma.maxrss" "$tool" list "$work/cell-1m.qma" --json >/dev/null
cat "$res/list_qma.maxrss" "$res/list_json_qma.maxrss"

section "export of a 64 MiB entry beside zstd -d"
pair export_64m 8 "$T export $W/big-64m.qma 0x06000001 -o $O/export.bin" \
  zstd_d 8 "zstd -d -q -f $W/big-64m.zst -o $O/zstd.bin"
# Into a path that does not exist yet: each run's output removed first.
pair export_64m_new 8 "$T export $W/big-64m.qma 0x06000001 -o $O/export-new.bin" \
  zstd_d_new 8 "zstd -d -q $W/big-64m.zst -o $O/zstd-new.bin" direct direct \
  "rm -f $O/export-new.bin" "rm -f $O/zstd-new.bin"

# shellcheck source=bench/pack_bench.sh
source "$root/bench/pack_bench.sh"

section "spell-export beside python3 -m json.tool"
set_rounds 2
"$tool" spell-export "$work/spells-10k.dat" -o "$out/spells.json" >/dev/null
pair spell_export 10 "$T spell-export $W/spells-10k.dat -o $O/spells.json" \
  json_tool 5 "python3 -m json.tool $O/spells.json"

section "weenie-find beside 200 raw exports"
{
  echo "# The raw fetch of every weenie table, one export run each."
  for ((t = 0; t < 200; t++)); do
    printf '%s export %s 0x%08X -o %s\n' "$T" "$W/weenies-200x1000.dat" $((0x0E010000 + t)) "$O/table.bin"
  done
} >"$out/export-200.sh"
pair weenie_find 5 "$T weenie-find $W/weenies-200x1000.dat 123457" \
  export_200 3 "bash $O/export-200.sh"

# shellcheck source=bench/sql_bench.sh
source "$root/bench/sql_bench.sh"
# shellcheck source=bench/serve_bench.sh
source "$root/bench/serve_bench.sh"

section "whole-container commands: unpack, direct pack, verify"
# The peers' inputs: a stored ZIP of the portal database's entries, and the archive's frames.
if [ ! -f "$work/portal-100k.zip" ]; then
  rm -rf "$work/unpack-tmp"
  "$tool" unpack "$work/portal-100k.dat" "$work/unpack-tmp" >/dev/null
  (cd "$work/unpack-tmp" && zip -q -0 -r "$work/portal-100k.zip.tmp" .) && mv "$work/portal-100k.zip.tmp" "$work/portal-100k.zip"
  rm -rf "$work/unpack-tmp"
fi
[ -f "$work/cell-1m.frames.zst" ] || python3 "$root/bench/extract_frames.py" "$work/cell-1m.qma" "$work/cell-1m.frames.zst"
set_rounds 5
pair unpack 1 "$T unpack $W/portal-100k.dat $O/unpacked" \
  unzip_d 1 "unzip -q -o $W/portal-100k.zip -d $O/unzipped" \
  direct direct "$(settle rm -rf "$out/unpacked")" "$(settle rm -rf "$out/unzipped")" 0
pair unpack_j1 1 "$T unpack $W/portal-100k.dat $O/unpacked -j 1" \
  unzip_d 1 "unzip -q -o $W/portal-100k.zip -d $O/unzipped" \
  direct direct "$(settle rm -rf "$out/unpacked")" "$(settle rm -rf "$out/unzipped")" 0
pair unpack_shm 1 "$T unpack $W/portal-100k.dat $Z/unpacked" \
  unzip_d_shm 1 "unzip -q -o $W/portal-100k.zip -d $Z/unzipped" \
  direct direct "rm -rf $Z/unpacked" "rm -rf $Z/unzipped" 0
rm -rf "$shm"
set_rounds 2
rm -rf "$out/unpacked" "$out/unzipped"
pair pack_direct 1 "$T qma-pack $W/portal-100k.dat $O/direct.qma -c" \
  unpack_pack 1 "$T unpack $W/portal-100k.dat $O/staged >/dev/null && $T qma-pack $O/staged $O/staged.qma -c" \
  direct shell "$(settle rm -f "$out/direct.qma")" "$(settle rm -rf "$out/staged" "$out/staged.qma")" 0
pair pack_direct_j1 1 "$T qma-pack $W/portal-100k.dat $O/direct.qma -c -j 1" \
  pack_direct 1 "$T qma-pack $W/portal-100k.dat $O/direct.qma -c" \
  direct direct "$(settle rm -f "$out/direct.qma")" "$(settle rm -f "$out/direct.qma")" 0
rm -rf "$out/direct.qma" "$out/staged" "$out/staged.qma"
echo "-- peak memory of the direct pack"
sync
/usr/bin/time -f %M -o "$res/pack_direct.maxrss" "$tool" qma-pack "$work/portal-100k.dat" "$out/direct-mem.qma" -c >/dev/null
cat "$res/pack_direct.maxrss"
rm -f "$out/direct-mem.qma"
pair verify_qma 2 "$T verify $W/cell-1m.qma" zstd_t 2 "zstd -t -q $W/cell-1m.frames.zst"
pair verify_qma_j1 2 "$T verify $W/cell-1m.qma -j 1" zstd_t 2 "zstd -t -q $W/cell-1m.frames.zst"

section "diff and hash of 100,000-entry portal databases"
# portal-100k-patched.dat differs from portal-100k.dat in 1% of its entries. diff and diff -rq exit
# with 1 when they find differences, which hyperfine would take for a failure.
A=$W/portal-100k.dat
B=$W/portal-100k-patched.dat
set_rounds 2
pair diff_portal 2 "$T diff $A $B >/dev/null || [ \$? -eq 1 ]" \
  unpack_diff_rq 1 "$T unpack $A $O/a >/dev/null && $T unpack $B $O/b >/dev/null && { diff -rq $O/a $O/b >/dev/null || [ \$? -eq 1 ]; }" \
  shell shell "" "$(settle rm -rf "$out/a" "$out/b")" 0
rm -rf "$out/a" "$out/b"
pair diff_portal 2 "$T diff $A $B >/dev/null || [ \$? -eq 1 ]" \
  verify_both 2 "$T verify $A >/dev/null && $T verify $B >/dev/null" shell shell
# portal-files holds the payloads of portal-100k.dat as unpack writes them (unpack not counted).
pair hash_portal 2 "$T hash $A" \
  sha256sum_files 2 "cd $W/portal-files && find . -type f -print0 | xargs -0 sha256sum" direct shell
pair hash_portal_j1 2 "$T hash $A -j 1" \
  sha256sum_files 2 "cd $W/portal-files && find . -type f -print0 | xargs -0 sha256sum" direct shell
pair diff_portal_j1 2 "$T diff $A $B -j 1 >/dev/null || [ \$? -eq 1 ]" \
  diff_portal 2 "$T diff $A $B >/dev/null || [ \$? -eq 1 ]" shell shell
echo "-- peak memory of diff and hash"
/usr/bin/time -f %M -o "$res/diff_portal.maxrss" "$tool" diff "$work/portal-100k.dat" "$work/portal-100k-patched.dat" >/dev/null || true
/usr/bin/time -f %M -o "$res/hash_portal.maxrss" "$tool" hash "$work/portal-100k.dat" >/dev/null
tail -qn1 "$res/diff_portal.maxrss" "$res/hash_portal.maxrss"

section "map of the whole 255 by 255 world beside verify"
set_rounds 2
pair map_world 3 "$T map $W/world-255.dat -o $O/world.png" verify_world 3 "$T verify $W/world-255.dat" \
  direct direct "rm -f $O/world.png" "" 1
rm -f "$out/world.png"
echo "-- peak memory of map"
/usr/bin/time -f %M -o "$res/map_world.maxrss" "$tool" map "$work/world-255.dat" -o "$out/world-mem.png" >/dev/null
cat "$res/map_world.maxrss"
rm -f "$out/world-mem.png"

section "mount beside squashfuse, and the mount's time and memory"
# mount_peak NAME CONTAINER: peak memory of the serving process (in the foreground, so
# /usr/bin/time measures it) while `ls -lR` and tar read everything through it.
mount_peak() {
  local mnt=$out/mnt-peak
  mkdir -p "$mnt"
  /usr/bin/time -f %M -o "$res/$1.maxrss" "$tool" mount --foreground "$2" "$mnt" &
  local server=$!
  for ((i = 0; i < 600; i++)); do mountpoint -q "$mnt" && break; sleep 0.1; done
  (cd "$mnt" && ls -lR >/dev/null && tar -cf - . | cat >/dev/null)
  fusermount3 -u "$mnt"
  wait "$server"
  cat "$res/$1.maxrss"
}
if [ -c /dev/fuse ] && command -v fusermount3 >/dev/null && command -v squashfuse >/dev/null &&
  command -v mksquashfs >/dev/null; then
  if [ ! -f "$work/portal-100k.sqfs" ]; then
    echo "writing $work/portal-100k.sqfs"
    mksquashfs "$work/portal-files" "$work/portal-100k.sqfs.partial" -noappend -quiet -no-progress
    mv "$work/portal-100k.sqfs.partial" "$work/portal-100k.sqfs"
  fi
  mnt_dat=$out/mnt-dat
  mnt_sq=$out/mnt-sqfs
  mkdir -p "$mnt_dat" "$mnt_sq"
  M=$(q "$mnt_dat")
  S=$(q "$mnt_sq")
  # A fresh mount before every run, so each walk starts with the kernel knowing no name of it
  # (the files' pages of the DAT and of the image stay cached, as for the other rows).
  remount_dat="fusermount3 -uq $M 2>/dev/null; $T mount $W/portal-100k.dat $M"
  remount_sq="fusermount3 -uq $S 2>/dev/null; squashfuse $W/portal-100k.sqfs $S"
  set_rounds 2
  pair mount_ls 1 "ls -lR $M" squashfuse_ls 1 "ls -lR $S" shell shell "$remount_dat" "$remount_sq" 0
  # tar writing to /dev/null itself would skip the files' contents: through a pipe it reads them.
  pair mount_tar 1 "cd $M && tar -cf - . | cat >/dev/null" squashfuse_tar 1 "cd $S && tar -cf - . | cat >/dev/null" \
    shell shell "$remount_dat" "$remount_sq" 0
  fusermount3 -uq "$mnt_dat" 2>/dev/null || true
  fusermount3 -uq "$mnt_sq" 2>/dev/null || true
  set_rounds 3
  pair mount_time 3 "$T mount $W/cell-500k.dat $M && stat $M/native >/dev/null" \
    meta_for_mount 3 "$T meta $W/cell-500k.dat" shell direct "fusermount3 -uq $M 2>/dev/null || true" "" 0
  fusermount3 -uq "$mnt_dat" 2>/dev/null || true
  echo "-- peak memory of the mount while everything is read through it"
  mount_peak mount_portal "$work/portal-100k.dat"
  mount_peak mount_cell "$work/cell-500k.dat"
else
  echo "no /dev/fuse, fusermount3, squashfuse or mksquashfs here: the mount rows stay empty"
fi

if ((do_store)); then
  # shellcheck source=bench/store_bench.sh
  source "$root/bench/store_bench.sh"
fi

section "Google Benchmark: bench/dat_bench and bench/records_bench"
gb_args=(--benchmark_repetitions=5 --benchmark_report_aggregates_only=true --benchmark_out_format=json)
((quick)) && gb_args=(--benchmark_repetitions=1 --benchmark_min_time=0.05 --benchmark_out_format=json)
"$build/bench/dat_bench" "${gb_args[@]}" --benchmark_out="$res/dat_bench.json"
"$build/bench/records_bench" "${gb_args[@]}" --benchmark_out="$res/records_bench.json"

write_report
