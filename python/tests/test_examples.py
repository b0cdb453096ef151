"""The example scripts run against the sample and print or write what the module and the tool
report."""
import csv
import subprocess
import sys
from collections import Counter

import quillmere
from conftest import ROOT, child_env, tool_json_lines

EXAMPLES = ROOT / "examples"


def run_example(name, *args, cwd):
    r = subprocess.run([sys.executable, str(EXAMPLES / name), *map(str, args)], capture_output=True, text=True, cwd=cwd,
                       env=child_env())
    assert r.returncode == 0, r.stderr
    return r.stdout


def test_spells_to_csv(sample, tmp_path):
    out = run_example("spells_to_csv.py", sample / "portal.dat", "spells.csv", "--schools", "war,life", cwd=tmp_path)
    with quillmere.open(sample / "portal.dat") as c:
        table = quillmere.spell_table(c, schools=["war", "life"])
    with open(tmp_path / "spells.csv", newline="", encoding="utf-8") as f:
        rows = list(csv.reader(f))
    assert rows[0] == ["id", *table["fields"]]
    assert [row[0] for row in rows[1:]] == list(table["spells"])
    for row in rows[1:]:
        spell = table["spells"][row[0]]
        assert row[1:3] == [spell["name"], spell["description"]]
        assert row[table["fields"].index("raw_components") + 1].split() == [str(v) for v in spell["raw_components"]]
    assert out == f"wrote {len(table['spells'])} spells to spells.csv\n"


def test_count_by_type(sample, tmp_path):
    out = run_example("count_by_type.py", sample / "mixed.qma", cwd=tmp_path)
    listed = tool_json_lines("list", sample / "mixed.qma")
    counts = Counter(r["type_label"] for r in listed)
    printed = {}
    for line in out.splitlines():
        count, size, label = line.split(None, 2)
        printed[label] = int(count)
    assert printed == dict(counts)
    assert [int(line.split()[0]) for line in out.splitlines()] == sorted(counts.values(), reverse=True)
