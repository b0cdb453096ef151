# shellcheck shell=bash disable=SC2154  # run.sh sets quick, build, out, res, tool, T, O and root
# The version-store section of bench/run.sh, sourced by it (it uses run.sh's measure, pair,
# set_rounds, q, section and its variables); `bench/run.sh --store-only` runs it alone and
# `--no-store` skips it.
#
# A series of $QM_STORE_VERSIONS versions (default 20; 3 in a quick run) of a portal-style DAT
# database of $QM_STORE_ENTRIES entries (default 100,000, about 1 GB; 1,000 in a quick run),
# written by bench/make_series: each version is the one before patched in place, so the run keeps
# one version at a time (the SHA-256 of each is recorded when it is made). Each version is also
# packed into an archive (qma-pack -c). For each version in turn:
#   - `store add` of the DAT into one store and of the archive into another, each timed once
#     beside `borg create --compression zstd,3` of the same file into a borg repository of its own
#     (alternating which goes first, `sync` before each);
#   - the DAT unpacked into the work tree of a git repository and committed (its time reported).
# Then: `git gc --aggressive`; the sizes of the stores, the borg repositories and git's objects
# (apparent sizes, `du -sb`); every version checked out of both stores and compared with its
# recorded SHA-256, a few timed beside `borg extract`; `store history` of one ID beside
# `dat-tool --version` and `git log --oneline -- PATH`; `diff STORE@v1 STORE@vN` beside diff of
# the two files, when dat-tool reads STORE@LABEL.
#
# Everything goes into $QM_BENCH_WORK/store-series, removed at the end unless QM_STORE_KEEP=1.
# At the full size it needs about 35 GB there at its peak, most of it borg's: a patch touches
# nearly every one of borg's chunks (2 MiB on average), so each version costs it about half a
# gigabyte. Estimated from a run of 10,000 entries: about an hour on two quiet CPUs.

store_versions=${QM_STORE_VERSIONS:-20}
store_entries=${QM_STORE_ENTRIES:-100000}
if ((quick)); then
  store_versions=${QM_STORE_VERSIONS:-3}
  store_entries=${QM_STORE_ENTRIES:-1000}
fi
store_seed=${QM_STORE_SEED:-1}

section "version store: $store_versions versions of a $store_entries-entry database beside borg and git"
series=$build/bench/make_series
sv=$QM_BENCH_WORK/store-series
rm -rf "$sv"
mkdir -p "$sv/files" "$sv/probe" "$out/borg-extract"
files=$sv/files  # the version being measured: portal.dat, patched in place, and portal.qma
S_DAT=$sv/store-dat
S_QMA=$sv/store-qma
B_DAT=$sv/borg-dat
B_QMA=$sv/borg-qma
G=$sv/git
# borg's cache and configuration stay in the work folder, out of the user's; its repositories are
# unencrypted, so it asks nothing.
export BORG_BASE_DIR=$sv/borg-base BORG_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK=yes
SD=$(q "$S_DAT")
SQ=$(q "$S_QMA")
BD=$(q "$B_DAT")
BQ=$(q "$B_QMA")
F=$(q "$files")

# Whether diff reads STORE@LABEL: tried on a series of two small versions first.
store_diff_ok=0
"$series" first "$sv/probe/p.dat" --entries 200 >/dev/null
"$tool" store init "$sv/probe/s" >/dev/null
"$tool" store add "$sv/probe/s" "$sv/probe/p.dat" --label v1 >/dev/null
"$series" patch "$sv/probe/p.dat" 2 >/dev/null
"$tool" store add "$sv/probe/s" "$sv/probe/p.dat" --label v2 >/dev/null
probe_status=0
"$tool" diff "$sv/probe/s@v1" "$sv/probe/s@v2" >"$sv/probe/diff.txt" 2>&1 || probe_status=$?
echo "status=$probe_status" >"$res/store_diff_probe.txt"
if [ "$probe_status" -eq 1 ] && [ -s "$sv/probe/diff.txt" ]; then
  store_diff_ok=1
else
  echo "dat-tool diff does not read STORE@LABEL here (status $probe_status: $(head -c 200 "$sv/probe/diff.txt")): the diff row stays empty"
fi
rm -rf "$sv/probe"

"$tool" store init "$S_DAT" >/dev/null
"$tool" store init "$S_QMA" >/dev/null
borg init --encryption=none "$B_DAT"
borg init --encryption=none "$B_QMA"
git init -q "$G"
git -C "$G" config user.name bench
git -C "$G" config user.email bench@localhost
git -C "$G" config gc.auto 0  # no collection in the background between versions
: >"$res/store_series.txt"
: >"$sv/sha256.txt"

cd "$files"  # borg records the files by these relative names, and extracts them so
for ((k = 1; k <= store_versions; k++)); do
  echo "-- version $k of $store_versions"
  if ((k == 1)); then
    "$series" first portal.dat --entries "$store_entries" | tee -a "$res/store_series.txt"
  else
    "$series" patch portal.dat "$k" --seed "$store_seed" | tee -a "$res/store_series.txt"
  fi
  rm -f portal.qma
  "$tool" qma-pack portal.dat portal.qma -c >/dev/null
  printf 'v%d dat %s\nv%d qma %s\n' "$k" "$(sha256sum <portal.dat | cut -d' ' -f1)" \
    "$k" "$(sha256sum <portal.qma | cut -d' ' -f1)" >>"$sv/sha256.txt"
  suffix=""
  ((k == 1)) && suffix=_first
  for kind in dat qma; do
    if [ $kind = dat ]; then to_store=$SD to_borg=$BD; else to_store=$SQ to_borg=$BQ; fi
    store_cmd="/usr/bin/time -f %M -o $(q "$res/store_add_$kind.$k.maxrss") $T store add $to_store portal.$kind --label v$k"
    borg_cmd="borg create --compression zstd,3 $to_borg::v$k portal.$kind"
    # Which goes first alternates from version to version.
    if ((k % 2)); then
      measure "store_add_$kind$suffix" 1 0 direct "$store_cmd" sync
      measure "borg_create_$kind$suffix" 1 0 direct "$borg_cmd" sync
    else
      measure "borg_create_$kind$suffix" 1 0 direct "$borg_cmd" sync
      measure "store_add_$kind$suffix" 1 0 direct "$store_cmd" sync
    fi
  done
  rm -rf "$G/portal"
  "$tool" unpack portal.dat "$G/portal" >/dev/null
  measure "git_commit$suffix" 1 0 shell "cd $(q "$G") && git add -A portal && git commit -q -m v$k" sync
done
cd "$root"

echo "-- git gc --aggressive"
git_loose=$(du -sb "$G/.git/objects" | cut -f1)
measure git_gc 1 0 direct "git -C $(q "$G") gc --aggressive -q"
{
  echo "versions=$store_versions"
  echo "entries=$store_entries"
  echo "store_dat=$(du -sb "$S_DAT" | cut -f1)"
  echo "store_qma=$(du -sb "$S_QMA" | cut -f1)"
  echo "borg_dat=$(du -sb "$B_DAT" | cut -f1)"
  echo "borg_qma=$(du -sb "$B_QMA" | cut -f1)"
  echo "borg_cache=$(du -sb "$BORG_BASE_DIR" | cut -f1)"
  echo "git_objects_before_gc=$git_loose"
  echo "git_objects=$(du -sb "$G/.git/objects" | cut -f1)"
} | tee "$res/store_sizes.txt"
# In a folder of their own: report.py reads every JSON file of the results folder as hyperfine's.
mkdir -p "$res/store_log"
"$tool" store log "$S_DAT" --json >"$res/store_log/dat.json"
"$tool" store log "$S_QMA" --json >"$res/store_log/qma.json"

echo "-- checkout of every version, against its SHA-256 when it was made"
: >"$res/store_checkout.txt"
for kind in dat qma; do
  if [ $kind = dat ]; then store=$S_DAT; else store=$S_QMA; fi
  matched=0
  for ((k = 1; k <= store_versions; k++)); do
    rm -f "$out/checkout.$kind"
    want=$(sed -n "s/^v$k $kind //p" "$sv/sha256.txt")
    if "$tool" store checkout "$store" "v$k" -o "$out/checkout.$kind" >/dev/null &&
      [ "$(sha256sum <"$out/checkout.$kind" | cut -d' ' -f1)" = "$want" ]; then
      matched=$((matched + 1))
    else
      echo "version v$k of the $kind store does not check out to its original"
    fi
  done
  rm -f "$out/checkout.$kind"
  echo "${kind}_checked=$store_versions ${kind}_matched=$matched" | tee -a "$res/store_checkout.txt"
done

echo "-- checkout beside borg extract"
EX=$(q "$out/borg-extract")
set_rounds 2
for k in $(printf '%s\n' 1 $(((store_versions + 1) / 2)) "$store_versions" | sort -un); do
  pair store_checkout 1 "$T store checkout $SD v$k -o $O/checkout.dat" \
    borg_extract 1 "cd $EX && borg extract $BD::v$k" \
    direct shell "$(settle rm -f "$out/checkout.dat")" "$(settle rm -f "$out/borg-extract/portal.dat")" 0
done
pair store_checkout_qma 1 "$T store checkout $SQ v$store_versions -o $O/checkout.qma" \
  borg_extract_qma 1 "cd $EX && borg extract $BQ::v$store_versions" \
  direct shell "$(settle rm -f "$out/checkout.qma")" "$(settle rm -f "$out/borg-extract/portal.qma")" 0
rm -rf "$out/checkout.dat" "$out/checkout.qma" "$out/borg-extract"

echo "-- history of one entry"
history_id=$("$series" tracked-id)
history_path=$(cd "$G" && find portal -name "$(printf '%08X' "$history_id").*" -print -quit)
echo "id=$history_id path=$history_path" >"$res/store_history.txt"
set_rounds 2
pair store_history 20 "$T store history $SD $history_id" version_store 20 "$T --version" direct direct "" "" 3
pair store_history 20 "$T store history $SD $history_id" \
  git_log 10 "git -C $(q "$G") log --oneline -- $(q "$history_path")" direct direct "" "" 3

if ((store_diff_ok)); then
  echo "-- diff of the first and last versions"
  "$tool" store checkout "$S_DAT" v1 -o "$out/v1.dat" >/dev/null
  set_rounds 2
  pair store_diff 2 "$T diff $SD@v1 $SD@v$store_versions >/dev/null || [ \$? -eq 1 ]" \
    diff_series 2 "$T diff $O/v1.dat $F/portal.dat >/dev/null || [ \$? -eq 1 ]" shell shell
  rm -f "$out/v1.dat"
fi

if [ "${QM_STORE_KEEP:-0}" = 1 ]; then
  echo "kept $sv"
else
  rm -rf "$sv"
fi
