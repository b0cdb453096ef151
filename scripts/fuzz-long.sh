#!/usr/bin/env bash
# Long fuzzing outside the test command: runs each TARGET until its process has used CPU_SECONDS
# of CPU time (not wall time, so a busy machine only makes the run longer), starting from the
# seeds and the committed corpus, then merges what it found into fuzz/corpus/TARGET with
# -merge=1 (an input is kept only if it adds coverage; inputs already there, regression inputs
# among them, stay). Inputs over QM_FUZZ_KEEP_BYTES (16 KiB) are not kept: the targets that take
# whole containers grow inputs of a hundred KiB from the seeds, which make-fuzz-seeds writes
# again anyway, and the corpora stay small enough to commit and to replay in every test run.
# Prints one line per target: CPU time, executions, edges, corpus kept.
# Usage: scripts/fuzz-long.sh CPU_SECONDS TARGET...   (run two at once on two CPUs)
# Expects build-fuzz from scripts/fuzz.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
(($# >= 2)) || { echo "usage: $0 CPU_SECONDS TARGET..." >&2; exit 2; }
budget=$1
shift
tick=$(getconf CLK_TCK)
# The RSS limit is libFuzzer's default: over an hour, AddressSanitizer's allocator keeps growing
# past 1 GiB (freed memory it does not return, fragmentation) while the live heap stays small and
# no single input needs a tenth of it. Freed memory goes back to the system every second.
limits=(-rss_limit_mb=2048 -malloc_limit_mb=256 -timeout=10 -close_fd_mask=1)
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}allocator_release_to_os_interval_ms=1000
status=0
for t in "$@"; do
  bin=build-fuzz/fuzz/$t
  [ -x "$bin" ] || { echo "$t: not built (run scripts/fuzz.sh 0 first)" >&2; exit 2; }
  work=build-fuzz/long/$t
  rm -rf "$work" && mkdir -p "$work/seeds" "$work/corpus" build-fuzz/artifacts
  build-fuzz/fuzz/make-fuzz-seeds "$work/seeds" >/dev/null
  [ -d "$work/seeds/$t" ] && cp -r "$work/seeds/$t/." "$work/corpus/"
  [ -d "fuzz/corpus/$t" ] && cp -r "fuzz/corpus/$t/." "$work/corpus/"
  log=build-fuzz/long/$t.log
  "$bin" "${limits[@]}" -print_final_stats=1 -artifact_prefix=build-fuzz/artifacts/"$t"- \
    "$work/corpus" >"$log" 2>&1 &
  pid=$!
  cpu=0
  while kill -0 "$pid" 2>/dev/null; do
    sleep 5
    # utime + stime of the fuzzer and of any children it waited for.
    if stat=$(cat /proc/$pid/stat 2>/dev/null); then
      read -r -a f <<<"${stat##*) }"
      cpu=$(((f[11] + f[12] + f[13] + f[14]) / tick))
      ((cpu < budget)) || kill -INT "$pid"
    fi
  done
  rc=0
  wait "$pid" || rc=$?
  # libFuzzer exits 72 when interrupted; anything else but 0 is a finding. What the run found
  # is merged either way.
  if ((rc != 0 && rc != 72)); then
    echo "$t: FAILED after ${cpu} CPU s (see $log)"
    tail -n 30 "$log"
    status=1
  fi
  mkdir -p "fuzz/corpus/$t" "$work/small"
  find "$work/corpus" -type f -size -$((${QM_FUZZ_KEEP_BYTES:-16384} + 1))c -exec cp -t "$work/small" {} +
  "$bin" -merge=1 "${limits[@]}" "fuzz/corpus/$t" "$work/small" >"$work.merge.log" 2>&1
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  cov=$(grep -oE 'cov: [0-9]+' "$log" | tail -n 1 | cut -d' ' -f2)
  kept=$(find "fuzz/corpus/$t" -type f | wc -l)
  size=$(find "fuzz/corpus/$t" -type f -printf '%s\n' | awk '{ s += $1 } END { printf "%d", (s + 1023) / 1024 }')
  if ((rc != 0 && rc != 72)); then echo -n "$t: "; else echo -n "$t: clean, "; fi
  echo "${cpu} CPU s, ${execs:-?} executions, cov ${cov:-?}, corpus $kept inputs ${size} KB"
done
exit $status
