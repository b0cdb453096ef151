#!/usr/bin/env python3
"""The rows of `dat-tool sql`'s record tables as JSON Lines, the input a user's script would give
`sqlite-utils insert --nl`: the spells of spell-export's document, one object per spell, and the
weenies and their properties as the tool's database holds them, one object per row.

    sql_rows.py SPELLS.json WEENIES.sqlite OUT_FOLDER
"""
import json
import os
import sqlite3
import sys


def main(spells_json, weenies_db, out):
    os.makedirs(out, exist_ok=True)
    with open(spells_json) as f:
        document = json.load(f)
    with open(os.path.join(out, "spells.jsonl"), "w") as f:
        for spell_id, spell in document["spells"].items():
            f.write(json.dumps({"spell_id": int(spell_id), **spell}, ensure_ascii=False) + "\n")
    with sqlite3.connect(f"file:{weenies_db}?mode=ro", uri=True) as con:
        for table in ("weenies", "weenie_properties"):
            cur = con.execute(f"SELECT * FROM {table}")
            columns = [c[0] for c in cur.description]
            with open(os.path.join(out, f"{table}.jsonl"), "w") as f:
                for row in cur:
                    f.write(json.dumps(dict(zip(columns, row)), ensure_ascii=False) + "\n")


if __name__ == "__main__":
    main(*sys.argv[1:])
