#!/usr/bin/env bash
# The full allocation-failure sweep, outside the test command: the AllocationFailures test with
# every allocation of every command's run failed in turn (the test command takes a spread of
# them). Prints the test's result and the time it took.
# Usage: scripts/alloc-sweep.sh [BUILD]   (default build/, a Release build with the tests)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
[ -x "$build/tests/qm_tests" ] || { echo "$build/tests/qm_tests is not built" >&2; exit 2; }
ninja -C "$build" dat-tool qm_alloc_fault qm_tests >/dev/null
start=$(date +%s)
QM_ALLOC_EVERY_CALL=1 "$build/tests/qm_tests" --gtest_filter='AllocationFailures.*' --gtest_brief=1
echo "every allocation of every command failed in turn: $(($(date +%s) - start)) s"
