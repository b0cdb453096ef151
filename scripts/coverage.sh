#!/usr/bin/env bash
# Line and branch coverage of libs/ and apps/, per file, from clang's source-based coverage. An
# instrumented build (build-cov/) runs the unit and command tests, then each fuzz target replays its
# seeds and its corpus (fuzz/corpus/<target>/); the table is printed and kept in
# build-cov/coverage.txt. Exits 1 when a test or a replayed input failed (the table is printed all
# the same). Usage: scripts/coverage.sh
#        scripts/coverage.sh --show FILE...   the last run's counts of each line and branch of FILEs
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$root/build-cov
jobs=$(nproc)
# The instrumented programs whose runs are counted.
objects() {
  printf '%s\n' "$build/apps/dat-tool/dat-tool" -object "$build/tests/qm_tests" -object "$build/tests/qm_alloc_tests"
  for src in "$root"/fuzz/fuzz_*.cpp; do printf '%s\n' -object "$build/fuzz/$(basename "$src" .cpp)"; done
}
if [ "${1:-}" = --show ]; then
  shift
  mapfile -t objs < <(objects)
  exec llvm-cov-19 show -instr-profile "$build/coverage.profdata" "${objs[@]}" -show-branches=count \
    -show-line-counts-or-regions -show-expansions "$@"
fi
scripts/install-deps.sh
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
# -O1: counts do not depend on the optimisation, and this compiles faster than -O2.
CC=clang-19 CXX=clang++-19 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_COVERAGE=ON \
  -DQM_BUILD_TESTS=ON -DCMAKE_C_FLAGS_RELEASE="-O1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="-O1 -DNDEBUG" \
  "${launcher[@]}" >/dev/null
targets=(dat-tool qm_tests qm_alloc_tests make-fuzz-seeds)
for src in fuzz/fuzz_*.cpp; do targets+=("$(basename "$src" .cpp)"); done
# The build runs the test binary to list its tests: that run is not measured.
if ! LLVM_PROFILE_FILE=/dev/null ninja -C "$build" -j"$jobs" "${targets[@]}" >"$build/coverage-build.log" 2>&1; then
  tail -n 40 "$build/coverage-build.log"
  exit 1
fi

# Every process writes into one folder that any user may write to (tests drop root's privileges),
# merging into a few files per binary. Processes that cannot write there hand their profile to a
# collector over a socket (tests/coverage/profile_handover.cpp).
profiles=$(mktemp -d /tmp/qm-coverage-XXXXXX)
chmod 1777 "$profiles"
python3 - "$profiles/collector.sock" "$profiles" <<'EOF' &
import os, socket, sys
path, folder = sys.argv[1:3]
server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
server.bind(path)
os.chmod(path, 0o777)
server.listen(64)
count = 0
while True:
    conn, _ = server.accept()
    data = bytearray()
    with conn:
        while chunk := conn.recv(1 << 20):
            data += chunk
    # An 8-byte little-endian length, then the profile: a cut-off one is dropped.
    if len(data) >= 8 and int.from_bytes(data[:8], "little") == len(data) - 8:
        count += 1
        name = os.path.join(folder, f"handed-over-{count}")
        with open(name + ".part", "wb") as f:
            f.write(data[8:])
        os.rename(name + ".part", name + ".profraw")
EOF
collector=$!
trap 'kill "$collector" 2>/dev/null || true; rm -rf "$profiles"' EXIT
while [ ! -S "$profiles/collector.sock" ]; do sleep 0.1; done
export LLVM_PROFILE_FILE="$profiles/%4m.profraw" QM_COVERAGE_SOCKET="$profiles/collector.sock"

status=0
if ctest --test-dir "$build" -j"$jobs" --output-on-failure >"$build/coverage-tests.log" 2>&1; then
  grep -E 'tests passed' "$build/coverage-tests.log"
else
  status=1
  sed -n '/tests passed/,$p' "$build/coverage-tests.log"
fi

seeds=$build/fuzz-seeds
rm -rf "$seeds" && mkdir -p "$seeds"
# Writing the seeds runs library code too: that is not measured.
LLVM_PROFILE_FILE=/dev/null "$build/fuzz/make-fuzz-seeds" "$seeds" >/dev/null
: >"$build/coverage-fuzz.log"
for src in fuzz/fuzz_*.cpp; do
  target=$(basename "$src" .cpp)
  bin=$build/fuzz/$target
  dirs=()
  for d in "$seeds/$target" "$root/fuzz/corpus/$target"; do [ -d "$d" ] && dirs+=("$d"); done
  inputs=0
  if ((${#dirs[@]})); then
    inputs=$(find "${dirs[@]}" -type f | wc -l)
    # Files as arguments: libFuzzer runs each once and exits.
    if ! find "${dirs[@]}" -type f -print0 |
        xargs -0 -r -n 500 "$bin" -timeout=60 -rss_limit_mb=2048 >>"$build/coverage-fuzz.log" 2>&1; then
      echo "fuzz $target: an input failed (see $build/coverage-fuzz.log)"
      status=1
    fi
  fi
  echo "fuzz $target: $inputs inputs replayed"
done

kill "$collector" 2>/dev/null && wait "$collector" 2>/dev/null || true
find "$profiles" -name '*.profraw' >"$build/profiles.list"
llvm-profdata-19 merge -sparse -f "$build/profiles.list" -o "$build/coverage.profdata"
mapfile -t objs < <(objects)
llvm-cov-19 export -format=text -instr-profile "$build/coverage.profdata" "${objs[@]}" \
  >"$build/coverage.json"
python3 - "$root" "$build/coverage.json" <<'EOF' | tee "$build/coverage.txt"
import json, os, re, sys
root, report = sys.argv[1:3]
# A defaulted comparison's member tests are branches clang puts on its declaration line. The
# records' equality tests change each member in turn, yet clang 19 counts the "differs" sides 0:
# those lines' branches are left out of the count (and reported on the last line).
defaulted = re.compile(r"operator\s*(==|<=>)[^;{]*=\s*default\s*;")
rows = {}
left_out = [0, 0]
for f in json.load(open(report))["data"][0]["files"]:
    name = os.path.relpath(f["filename"], root)
    if name.split("/")[0] in ("libs", "apps"):
        s = f["summary"]
        with open(f["filename"], errors="replace") as source:
            lines = {n for n, text in enumerate(source, 1) if defaulted.search(text)}
        generated = [b for b in f["branches"] if b[0] in lines]
        count = 2 * len(generated)
        covered = sum((b[4] > 0) + (b[5] > 0) for b in generated)
        left_out[0] += covered
        left_out[1] += count
        rows[name] = (s["lines"]["covered"], s["lines"]["count"], s["branches"]["covered"] - covered,
                      s["branches"]["count"] - count)

def pct(covered, count):
    # Cut, not rounded: 97.96% must not read as 98.0%.
    return f"{int(covered * 1000 // count) / 10:5.1f}%" if count else "     -"

def row(label, l, lc, b, bc):
    return f"{label:<{width}} {f'{l}/{lc}':>12} {pct(l, lc)} {f'{b}/{bc}':>12} {pct(b, bc)}"

width = max([len(n) for n in rows] + [len("apps/ total")])
print(f"{'file':<{width}} {'lines':>12} {'':>6} {'branches':>12}")
for top in ("libs", "apps"):
    names = sorted(n for n in rows if n.startswith(top + "/"))
    for n in names:
        print(row(n, *rows[n]))
    totals = [sum(rows[n][i] for n in names) for i in range(4)]
    print(row(f"{top}/ total", *totals))
print(f"left out: {left_out[1]} branches of defaulted comparisons, {left_out[0]} of them counted as taken")
EOF
exit $status
