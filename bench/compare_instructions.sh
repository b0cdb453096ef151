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
  awk '/^summary:/ { s += $2 } END { printf "%d\n", s }' "$tmp"/cg.*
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
row "meta of the 500,000-entry DAT" meta "$W/cell-500k.dat"
row "list of the 500,000-entry DAT" list "$W/cell-500k.dat"
row "meta, nodes spread" meta "$W/cell-500k-spread.dat"
row "list, nodes spread" list "$W/cell-500k-spread.dat"
row "info in the 1,000,000-entry archive" info "$W/cell-1m.qma" 0x33010100
row "info in the 1,000,000-entry DAT" info "$W/cell-1m.dat" 0x33010100
row "list of the 1,000,000-entry archive" list "$W/cell-1m.qma"
row "list --json of the same" list "$W/cell-1m.qma" --json
row "meta of the 1,000,000-entry archive" meta "$W/cell-1m.qma"
row "verify -j 1 of the 1,000,000-entry archive" verify "$W/cell-1m.qma" -j 1
row "spell-export of the 10,000-spell table" spell-export "$W/spells-10k.dat"
row "weenie-find over 200 x 1,000 weenies" weenie-find "$W/weenies-200x1000.dat" 123457
sum=$(cd "$(dirname "$0")" && pwd)/sum_sizes.py
pair "Python walk of the 1,000,000-entry archive" "env PYTHONPATH=$1/python python3 $sum $W/cell-1m.qma" \
  "env PYTHONPATH=$2/python python3 $sum $W/cell-1m.qma"
