# The rows a change to the walk, the listing or the Python module can move: compare_trees.sh times
# them and compare_instructions.sh counts them. Sourced by both, which define `row NAME ARGS...`
# (the same dat-tool command in both builds) and `python_row NAME BEFORE_COMMAND AFTER_COMMAND`,
# and set W (the workloads) before calling `walk_rows BEFORE_BUILD AFTER_BUILD`.
walk_rows() {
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
  local sum
  sum=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/sum_sizes.py
  python_row "Python walk of the 1,000,000-entry archive" "env PYTHONPATH=$1/python python3 $sum $W/cell-1m.qma" \
    "env PYTHONPATH=$2/python python3 $sum $W/cell-1m.qma"
}
