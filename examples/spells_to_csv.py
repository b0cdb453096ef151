#!/usr/bin/env python3
"""Writes the spell table of a DAT database or QMA archive into a CSV file: one row per spell,
the spell ID first, then the export's fields.

    python3 examples/spells_to_csv.py portal.dat spells.csv [--schools war,life] [--preset minimal]

Lists of numbers (the raw components) become space-separated numbers in one cell.
"""
import argparse
import csv

import quillmere


def cell(value):
    if isinstance(value, list):
        return " ".join(str(v) for v in value)
    return "" if value is None else value


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("container")
    parser.add_argument("output")
    parser.add_argument("--schools", default="", help="comma-separated school names")
    parser.add_argument("--preset", default="base", choices=["base", "minimal"])
    args = parser.parse_args()

    schools = [s for s in args.schools.split(",") if s]
    with quillmere.open(args.container) as container:
        table = quillmere.spell_table(container, schools=schools, preset=args.preset)
    with open(args.output, "w", newline="", encoding="utf-8") as f:
        writer = csv.writer(f)
        writer.writerow(["id", *table["fields"]])
        for spell_id, spell in table["spells"].items():
            writer.writerow([spell_id, *(cell(spell[field]) for field in table["fields"])])
    print(f"wrote {len(table['spells'])} spells to {args.output}")


if __name__ == "__main__":
    main()
