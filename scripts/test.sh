#!/usr/bin/env bash
# Builds everything and runs every test: a release build, the install and the Debian package
# built from it, the Python module installed from it and tested; then one clang build under
# AddressSanitizer and UndefinedBehaviorSanitizer that runs the same suite, replays the fuzz
# corpora and runs each fuzz target briefly; then the threaded tests under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc)
# Every build is a unity build (a library's sources compiled in batches): it takes about half the
# time; the test files are still compiled one by one (tests/CMakeLists.txt).
stage() { printf '\n== %s (%ds)\n' "$1" "$SECONDS"; }

stage "release build and tests"
# No debug information: it would add about 40% to the build, and a failing test prints its own story.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DQM_BUILD_TESTS=ON -DCMAKE_UNITY_BUILD=ON >/dev/null
ninja -C build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"
scripts/check-install.sh build
scripts/check-python.sh build

stage "AddressSanitizer and UndefinedBehaviorSanitizer: tests and fuzz targets"
CC=clang-19 CXX=clang++-19 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQM_BUILD_FUZZ=ON -DQM_BUILD_TESTS=ON -DCMAKE_UNITY_BUILD=ON >/dev/null
ninja -C build-fuzz -j"$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir build-fuzz --output-on-failure -j"$jobs"
if [ "${QM_SKIP_FUZZ:-0}" != 1 ]; then
  QM_FUZZ_WITH_TESTS=ON scripts/fuzz.sh "${QM_FUZZ_SECONDS:-3}"
fi

stage "ThreadSanitizer: the threaded tests"
CC=clang-19 CXX=clang++-19 cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_TSAN=ON \
  -DQM_BUILD_TESTS=ON -DCMAKE_UNITY_BUILD=ON >/dev/null
ninja -C build-tsan -j"$jobs" qm_thread_tests dat-tool
TSAN_OPTIONS="suppressions=$PWD/tests/tsan.supp halt_on_error=1" \
  ctest --test-dir build-tsan --output-on-failure -j"$jobs" -R '^tsan\.'
stage "done"
