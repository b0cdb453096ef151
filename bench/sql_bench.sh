# shellcheck shell=bash disable=SC2154  # run.sh sets quick, build, out, res, tool, T, O, W, work and root
# The SQL and search section of bench/run.sh, sourced by it (it uses run.sh's measure, pair,
# set_rounds, q and section); `bench/run.sh --sql-only` runs it alone.
#
#   - `sql` of the 10,000-spell table and of the 200 weenie tables of 1,000 weenies, beside
#     `sqlite-utils insert --nl` of the same rows from JSON Lines (bench/sql_rows.py writes them,
#     outside the timing, from spell-export's document and the tool's own database);
#   - `sql` of the 500,000-entry cell database beside `hash` of it;
#   - `search` on the database of the 200,000 weenies beside `dat-tool --version`: a word of one
#     record's text (a handful of hits) against the target, and a word of a tenth of the records'
#     names reported beside it;
#   - `search` straight on the weenie tables beside `sql` of them;
#   - the peak memory of `sql` of the cell database and of the weenie tables.

section "sql and search beside sqlite-utils, hash and dat-tool --version"
command -v sqlite-utils >/dev/null || { echo "missing sqlite-utils: run scripts/install-deps.sh" >&2; exit 1; }
spells=$W/spells-10k.dat
weenies=$W/weenies-200x1000.dat
"$tool" spell-export "$work/spells-10k.dat" -o "$out/spells.json" >/dev/null
"$tool" sql "$work/weenies-200x1000.dat" -o "$out/weenies.sqlite" >/dev/null
python3 "$root/bench/sql_rows.py" "$out/spells.json" "$out/weenies.sqlite" "$out/rows"
R=$O/rows
set_rounds 2
pair sql_records 1 "$T sql $spells -o $O/spells.sqlite >/dev/null && $T sql $weenies -o $O/w.sqlite >/dev/null" \
  sqlite_utils 1 "sqlite-utils insert $O/peer.sqlite spells $R/spells.jsonl --nl && sqlite-utils insert $O/peer.sqlite weenies $R/weenies.jsonl --nl && sqlite-utils insert $O/peer.sqlite weenie_properties $R/weenie_properties.jsonl --nl" \
  shell shell "$(settle rm -f "$out/spells.sqlite" "$out/w.sqlite")" "$(settle rm -f "$out/peer.sqlite")" 0
rm -f "$out/spells.sqlite" "$out/w.sqlite" "$out/peer.sqlite"
set_rounds 3
pair sql_cell 2 "$T sql $W/cell-500k.dat -o $O/cell.sqlite" hash_cell 2 "$T hash $W/cell-500k.dat" \
  direct direct "$(settle rm -f "$out/cell.sqlite")" "" 0
rm -f "$out/cell.sqlite"
set_rounds 2
# "332" is in one weenie's description; "Lantern" names a tenth of them (20,000 hits to rank).
pair search_db 20 "$T search $O/weenies.sqlite 332" version 20 "$T --version" direct direct "" "" 3
pair search_db_broad 10 "$T search $O/weenies.sqlite Lantern" version 20 "$T --version" direct direct "" "" 3
pair search_container 2 "$T search $weenies Lantern" sql_weenies 2 "$T sql $weenies -o $O/w.sqlite" \
  direct direct "" "$(settle rm -f "$out/w.sqlite")" 0
rm -f "$out/w.sqlite"
echo "-- peak memory of sql"
/usr/bin/time -f %M -o "$res/sql_cell.maxrss" "$tool" sql "$work/cell-500k.dat" -o "$out/cell-mem.sqlite" >/dev/null
rm -f "$out/cell-mem.sqlite"
/usr/bin/time -f %M -o "$res/sql_weenies.maxrss" "$tool" sql "$work/weenies-200x1000.dat" -o "$out/weenies-mem.sqlite" >/dev/null
rm -f "$out/weenies-mem.sqlite" "$out/weenies.sqlite"
rm -rf "$out/rows"
tail -qn1 "$res/sql_cell.maxrss" "$res/sql_weenies.maxrss"
