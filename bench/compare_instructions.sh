#!/usr/bin/env bash
# The rows of compare_trees.sh counted in instructions (valgrind's callgrind) rather than timed:
# a count does not move with the machine's load, so it settles what a busy or throttled machine
# leaves to chance in a few-percent comparison. Prints a Markdown table: before, after, change.
# Usage: bench/compare_instructions.sh BEFORE_BUILD AFTER_BUILD
set -euo pipefail
(($# == 2)) || { echo "usage: $0 BEFORE_BUILD AFTER_BUILD" >&2; exit 2; }
tool_in() { find "$1/apps" -name dat-tool -type f -perm -u+x | head -1; }
B=$(tool_in "$1")
A=$(tool_in "$2")
W=${QM_BENCH_WORK:-/tmp/qm-bench-work}/v1
[ -x "$B" ] && [ -x "$A" ] && [ -f "$W/cell-1m.qma" ] || { echo "missing a build or the workloads" >&2; exit 2; }
command -v valgrind >/dev/null || { echo "valgrind is needed" >&2; exit 2; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
count() {  # COMMAND...: instructions the process and its children executed
  valgrind --tool=callgrind --trace-children=yes --callgrind-out-file="$tmp/cg.%p" "$@" >/dev/null 2>"$tmp/err" || true
  awk '/^summary:/ { s += $2 } END { printf "%.0f\n", s }' "$tmp"/cg.*
  rm -f "$tmp"/cg.*
}
echo "| work | before | after | change |"
echo "|---|---|---|---|"
pair() {  # NAME BEFORE_COMMAND AFTER_COMMAND (each a single word list)
  local b a
  b=$(count $2)
  a=$(count $3)
  python3 -c "import sys; b, a = int(sys.argv[2]), int(sys.argv[3]); print(f'| {sys.argv[1]} | {b / 1e6:,.1f} M | {a / 1e6:,.1f} M | {(a / b - 1) * 100:+.2f}% |')" "$1" "$b" "$a"
}
row() { local name=$1; shift; pair "$name" "$B $*" "$A $*"; }
python_row() { pair "$1" "$2" "$3"; }
source "$(dirname "$0")/walk_rows.sh"
walk_rows "$1" "$2"
