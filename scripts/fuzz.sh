#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan), replays each target's committed corpus
# (fuzz/corpus/TARGET: every input once, no mutation, so a regression fails the same way every
# time), then runs each for N seconds (default 60), printing one summary line per target.
# Usage: scripts/fuzz.sh [SECONDS] [TARGET...]; 0 seconds replays the corpora only.
# QM_FUZZ_WITH_TESTS=ON builds the test suite into the same folder (the test run uses it).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
CC=clang-19 CXX=clang++-19 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQM_BUILD_FUZZ=ON -DQM_BUILD_TESTS="${QM_FUZZ_WITH_TESTS:-OFF}" >/dev/null
ninja -C build-fuzz -j"$(nproc)" >/dev/null
work=build-fuzz/corpus
rm -rf "$work" && mkdir -p "$work"
build-fuzz/fuzz/make-fuzz-seeds "$work"
targets=("$@")
if ((${#targets[@]} == 0)); then
  for t in build-fuzz/fuzz/fuzz_*; do targets+=("$(basename "$t")"); done
fi
# The targets' standard output (the commands' reports) is dropped; their errors, the fuzzer's and
# the sanitizers' reports stay.
limits=(-rss_limit_mb=1024 -malloc_limit_mb=256 -timeout=10 -close_fd_mask=1)
# One target's replay and run; its lines go to build-fuzz/TARGET.summary, printed in order below.
run_target() {
  local t=$1 log
  mkdir -p "$work/$t" build-fuzz/artifacts
  if [ -d "fuzz/corpus/$t" ]; then
    log="build-fuzz/$t.replay.log"
    if build-fuzz/fuzz/"$t" -runs=0 "${limits[@]}" -artifact_prefix=build-fuzz/artifacts/"$t"-replay- \
         "fuzz/corpus/$t" >"$log" 2>&1; then
      echo "fuzz $t: corpus replayed ($(find "fuzz/corpus/$t" -type f | wc -l) inputs)"
    else
      echo "fuzz $t: corpus replay FAILED (see $log)"
      tail -n 30 "$log"
      return 1
    fi
    # The fresh run starts from the corpus too.
    cp -r "fuzz/corpus/$t/." "$work/$t/"
  fi
  ((seconds > 0)) || return 0
  log="build-fuzz/$t.log"
  if build-fuzz/fuzz/"$t" -max_total_time="$seconds" "${limits[@]}" \
       -artifact_prefix=build-fuzz/artifacts/"$t"- "$work/$t" >"$log" 2>&1; then
    summary=$(grep -E '^#[0-9]+' "$log" | tail -n 1 | sed -E 's/^#([0-9]+).*cov: ([0-9]+).*/\1 runs, cov \2/')
    echo "fuzz $t: ok ($summary in ${seconds}s)"
  else
    echo "fuzz $t: FAILED (see $log)"
    tail -n 30 "$log"
    return 1
  fi
}
# Each target is one process on one core: as many run at once as there are cores.
running=0
for t in "${targets[@]}"; do
  if ((running >= $(nproc))); then wait -n || true; running=$((running - 1)); fi
  (run_target "$t" >"build-fuzz/$t.summary" 2>&1; echo $? >"build-fuzz/$t.status") &
  running=$((running + 1))
done
wait
status=0
for t in "${targets[@]}"; do
  cat "build-fuzz/$t.summary"
  [ "$(cat "build-fuzz/$t.status")" = 0 ] || status=1
done
exit $status
