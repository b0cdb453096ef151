#!/usr/bin/env bash
# The rows of bench/run.sh that a change to the walk, the listing or the Python module can move,
# for two builds of dat-tool in one run: hyperfine alternates the two binaries on the same files,
# so a change in the machine's speed hits both. Prints a Markdown table: before, after, change.
# Usage: bench/compare_trees.sh BEFORE_BUILD AFTER_BUILD
#   (build folders holding apps/.../dat-tool and python/; the workloads from bench/run.sh)
set -euo pipefail
(($# == 2)) || { echo "usage: $0 BEFORE_BUILD AFTER_BUILD" >&2; exit 2; }
tool_in() { find "$1/apps" -name dat-tool -type f -perm -u+x | head -1; }
B=$(tool_in "$1")
A=$(tool_in "$2")
W=${QM_BENCH_WORK:-/tmp/qm-bench-work}/v1
[ -x "$B" ] && [ -x "$A" ] && [ -f "$W/cell-1m.qma" ] || { echo "missing a build or the workloads" >&2; exit 2; }
json=$(mktemp)
trap 'rm -f "$json"' EXIT
echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "| work | before | after | change |"
echo "|---|---|---|---|"
# pair NAME RUNS MODE BEFORE_COMMAND AFTER_COMMAND
pair() {
  local mode=()
  [ "$3" = direct ] && mode=(-N)
  hyperfine "${mode[@]}" -w 2 -r "$2" "$4" "$5" --output=null --export-json "$json" >/dev/null 2>&1
  python3 - "$1" "$json" <<'PY'
import json, sys
r = json.load(open(sys.argv[2]))["results"]
b, a = r[0]["median"], r[1]["median"]
print(f"| {sys.argv[1]} | {b * 1000:.1f} ms | {a * 1000:.1f} ms | {(a / b - 1) * 100:+.1f}% |")
PY
}
row() {  # NAME ARGS...: the same dat-tool command in both builds
  local name=$1
  shift
  pair "$name" 12 direct "$B $*" "$A $*"
}
python_row() { pair "$1" 8 shell "$2" "$3"; }
source "$(dirname "$0")/walk_rows.sh"
walk_rows "$1" "$2"
echo
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
