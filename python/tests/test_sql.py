"""dat-tool sql and search from outside: the database read with Python's sqlite3 and the sqlite3
program, every table compared with the --json documents of the commands that decode the same
records (spell-export, weenie, landblock, list, hash), and the database's own checks."""
import json
import sqlite3
import subprocess

import pytest

import quillmere
from conftest import CONTAINERS, run_tool, tool_json, tool_json_lines

SCHOOLS = "war,life,item,creature,void"


def spell_document(path, *options):
    r = run_tool("spell-export", path, "--schools", SCHOOLS, *options)
    assert r.status == 0, r.err
    return json.loads(r.out)


def export(sample, tmp_path, name, *options):
    db = tmp_path / (name + ".sqlite")
    r = run_tool("sql", sample / name, "-o", db, *options)
    return db, r


def rows(db, query, *params):
    with sqlite3.connect(f"file:{db}?mode=ro", uri=True) as con:
        con.row_factory = sqlite3.Row
        return [dict(r) for r in con.execute(query, params)]


@pytest.fixture(scope="module")
def exported(sample, tmp_path_factory):
    """Every sample container written by sql, each with its exit status."""
    out = tmp_path_factory.mktemp("sql")
    made = {}
    for name in CONTAINERS:
        db, r = export(sample, out, name)
        assert r.status == 0, r.err
        assert r.out == f'Wrote {len(rows(db, "SELECT 1 FROM entries"))} entries (' + r.out.split(" (", 1)[1]
        made[name] = db
    return made


@pytest.mark.parametrize("name", CONTAINERS)
def test_the_database_passes_sqlites_own_checks(exported, name):
    db = exported[name]
    assert rows(db, "PRAGMA integrity_check") == [{"integrity_check": "ok"}]
    assert rows(db, "PRAGMA foreign_key_check") == []
    # The sqlite3 program reads it too.
    r = subprocess.run(["sqlite3", "-readonly", str(db), "SELECT count(*) FROM entries"], capture_output=True, text=True)
    assert r.returncode == 0 and int(r.stdout) == len(rows(db, "SELECT 1 FROM entries")), r.stderr


@pytest.mark.parametrize("name", CONTAINERS)
def test_entries_are_what_list_and_hash_give(sample, exported, name):
    db = exported[name]
    listed = tool_json_lines("list", sample / name)
    digests = tool_json("hash", sample / name)["entries"]
    got = rows(db, "SELECT * FROM entries ORDER BY entry")
    assert len(got) == len(listed) == len(digests)
    for row, entry, digest in zip(got, listed, digests):
        for key in ("id", "id_hex", "type", "type_label", "size", "compressed"):
            assert row[key] == entry[key], (key, row, entry)
        assert row["namespace"] == entry.get("namespace")
        assert row["sha256"] == digest["sha256"]
        assert row["payload_size"] == digest["size"]
    meta = {r["key"]: r["value"] for r in rows(db, "SELECT key, value FROM meta")}
    assert meta["kind"] == ("DAT" if name.endswith(".dat") else "QMA")
    assert meta["size"] == (sample / name).stat().st_size
    sha = subprocess.run(["sha256sum", str(sample / name)], capture_output=True, text=True, check=True).stdout.split()[0]
    assert meta["sha256"] == sha
    assert meta["entries"] == len(got) and meta["errors"] == 0


def spells_of(db):
    out = {}
    for r in rows(db, "SELECT * FROM spells ORDER BY spell_id"):
        r.pop("entry")
        spell_id = r.pop("spell_id")
        r["raw_components"] = json.loads(r["raw_components"])
        out[str(spell_id)] = r
    return out


@pytest.mark.parametrize("name", ["portal.dat", "portal.qma", "mixed.qma"])
def test_spells_are_what_spell_export_gives(sample, exported, name):
    db = exported[name]
    ns = ["--namespace", "eor/portal"] if name == "mixed.qma" else []
    document = spell_document(sample / name, *ns)
    assert spells_of(db) == document["spells"]
    (table,) = rows(db, "SELECT * FROM spell_tables")
    assert table["file_id"] == document["fileId"] and table["spells"] == len(document["spells"])
    # Every spell's school by name, through the view.
    named = rows(db, "SELECT spell_id, school, school_name FROM spells_with_school")
    assert all(r["school_name"] == SCHOOLS.split(",")[r["school"] - 1] for r in named if 1 <= r["school"] <= 5)


def weenie_values(db):
    """Each weenie as weenie --json gives it, keyed by (entry ID, key in its table)."""
    out = {}
    sets = ("int", "int64", "bool", "float", "string", "data_id", "instance_id")
    for w in rows(db, "SELECT w.*, e.id AS entry_id FROM weenies w JOIN entries e USING (entry)"):
        props = {s: {} for s in sets}
        for p in rows(db, "SELECT * FROM weenie_properties WHERE weenie = ?", w["weenie"]):
            value = p["value_int"] if p["value_int"] is not None else p["value_real"] if p["value_real"] is not None else p["value_text"]
            if p["key_set"] == "bool":
                value = bool(value)
            props[p["key_set"]][p["code"]] = value
        out[(w["entry_id"], w["table_key"])] = {
            "class_id": w["class_id"], "weenie_type": w["weenie_type"], "name": w["name"], "icon_id": w["icon_id"],
            "properties": props}
    return out


@pytest.mark.parametrize("name", ["portal.dat", "portal.qma"])
def test_weenies_are_what_the_weenie_commands_give(sample, exported, name):
    got = weenie_values(exported[name])
    assert got
    with quillmere.open(sample / name) as c:
        for (entry_id, key), weenie in got.items():
            if key is None:
                want = tool_json("weenie", sample / name, hex(entry_id))
                want = {k: want[k] for k in ("class_id", "weenie_type", "name", "icon_id", "properties")}
            else:
                want = quillmere.weenie_table(c, entry_id)["weenies"][key]
                want = {k: want[k] for k in ("class_id", "weenie_type", "name", "icon_id", "properties")}
            want["properties"] = {s: {int(k): v for k, v in m.items()} for s, m in want["properties"].items()}
            assert weenie == want, hex(entry_id)


@pytest.mark.parametrize("name", ["cell.dat", "cell.qma"])
def test_landblocks_are_what_landblock_gives(sample, exported, name):
    db = exported[name]
    landblocks = rows(db, "SELECT * FROM landblocks ORDER BY entry")
    assert landblocks
    for lb in landblocks:
        doc = tool_json("landblock", sample / name, lb["id_hex"])
        assert (lb["id"], bool(lb["has_objects"])) == (doc["id"], doc["has_objects"])
        for key in ("terrain", "height", "heightmap"):
            assert json.loads(lb[key]) == doc[key]
        assert (lb["x"], lb["y"]) == (lb["id"] >> 24, (lb["id"] >> 16) & 0xFF)
        info = doc["info"]
        objects = rows(db, "SELECT * FROM landblock_objects WHERE landblock = ? ORDER BY seq", lb["landblock"])
        buildings = rows(db, "SELECT * FROM buildings WHERE landblock = ? ORDER BY seq", lb["landblock"])
        if info is None:
            assert objects == [] and buildings == []
            continue
        assert [(o["id"], {"x": o["x"], "y": o["y"], "z": o["z"]}) for o in objects] == \
               [(o["id"], o["origin"]) for o in info["objects"]]
        assert [(b["model_id"], {"x": b["x"], "y": b["y"], "z": b["z"]}, b["num_leaves"], b["portals"]) for b in buildings] == \
               [(b["model_id"], b["origin"], b["num_leaves"], b["portals"]) for b in info["buildings"]]


def test_every_text_of_the_records_is_searchable(sample, exported):
    db = exported["portal.dat"]
    texts = {(r["kind"], r["record_id"], r["field"]): r["text"] for r in rows(db, "SELECT * FROM records_fts")}
    document = spell_document(sample / "portal.dat")
    for spell_id, spell in document["spells"].items():
        assert texts[("spell", int(spell_id), "name")] == spell["name"]
        assert texts[("spell", int(spell_id), "description")] == spell["description"]
    for w in weenie_values(db).values():
        for code, text in w["properties"]["string"].items():
            assert texts[("weenie", w["class_id"], f"properties.string.{code}")] == text


def test_search_finds_the_same_in_the_database_and_in_the_container(sample, exported):
    name = next(iter(spell_document(sample / "portal.dat")["spells"].values()))["name"]
    word = name.split()[0]
    on_db = run_tool("search", exported["portal.dat"], word)
    on_container = run_tool("search", sample / "portal.dat", word)
    assert on_db.status == 0 and on_container.status == 0, on_db.err + on_container.err
    assert on_db.out == on_container.out
    assert on_db.out.startswith("spell ")
    assert f"[{word}]" in on_db.out
    hits = tool_json("search", exported["portal.dat"], word)["hits"]
    assert len(hits) == len(on_db.out.splitlines())
    assert all(word.lower() in h["snippet"].lower() for h in hits)
    only = tool_json("search", sample / "portal.dat", word, "--kind", "weenie")["hits"]
    assert all(h["kind"] == "weenie" for h in only)


def test_search_gives_the_best_hits_in_rank_then_written_order(exported):
    # Against the ranking read straight from the database: the best LIMIT of all the matches,
    # equal ranks in the order the rows were written, a kind filter applied before the limit.
    db = exported["portal.dat"]
    for word, kind in (("level", None), ("level", "spell"), ("g*", None), ("item OR g*", "weenie")):
        where = "records_fts MATCH ?" + (" AND kind = ?" if kind else "")
        expected = [(r["kind"], r["record_id"], r["field"]) for r in rows(
            db, f"SELECT kind, record_id, field FROM records_fts WHERE {where} ORDER BY rank, rowid",
            *((word, kind) if kind else (word,)))]
        assert len(expected) > 3, (word, kind)
        for limit in (1, 3, len(expected) + 5):
            args = ["--limit", str(limit)] + (["--kind", kind] if kind else [])
            hits = tool_json("search", db, word, *args)["hits"]
            assert [(h["kind"], h["id"], h["field"]) for h in hits] == expected[:limit], (word, kind, limit)


@pytest.mark.parametrize("query", ['"unclosed', "AND", "name:x", "(a"])
def test_a_malformed_query_is_a_usage_error(sample, query):
    r = run_tool("search", sample / "portal.dat", query)
    assert r.status == 2, (r.status, r.err)
    assert "is not a search query" in r.err


def test_the_output_follows_the_output_rules(sample, tmp_path):
    # Never over the input; nothing left when it fails.
    r = run_tool("sql", sample / "portal.dat", "-o", sample / "portal.dat")
    assert r.status == 1 and "is the input file" in r.err
    r = run_tool("sql", sample / "portal.dat", "-o", "/dev/null")
    assert r.status == 1 and "regular file" in r.err
    db, r = export(sample, tmp_path, "portal.dat", "--ids", "0x0E00000E")
    assert r.status == 0, r.err
    assert [r["id_hex"] for r in rows(db, "SELECT id_hex FROM entries")] == ["0E00000E"]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["portal.dat.sqlite"]


def test_a_record_that_does_not_decode_goes_to_the_errors_table(sample, tmp_path):
    # The spell table cut short: its entry is listed, its record is not.
    with quillmere.open(sample / "portal.dat") as c:
        entries = [(e.id, e.type, c.read(e.id)) for e in c]
    damaged = [(i, t, p[: len(p) // 2] if i == 0x0E00000E else p) for i, t, p in entries]
    quillmere.pack(tmp_path / "damaged.qma", [(i, t, p, "eor/portal") for i, t, p in damaged])
    db, r = export(tmp_path, tmp_path, "damaged.qma")
    assert r.status == 1
    assert r.err.startswith("Left out entry eor/portal:0E00000E: SpellTable does not decode: ")
    assert r.err.endswith("Error: 1 of %d entries could not be read or decoded; the errors table lists them\n" % len(entries))
    assert [(e["id_hex"]) for e in rows(db, "SELECT id_hex FROM errors")] == ["0E00000E"]
    assert rows(db, "SELECT count(*) AS n FROM spells") == [{"n": 0}]
    assert rows(db, "SELECT count(*) AS n FROM entries")[0]["n"] == len(entries)


def test_the_example_queries_of_the_docs_run(exported):
    import re
    from conftest import ROOT
    text = (ROOT / "docs" / "sql.md").read_text()
    queries = re.findall(r"```sql\n(.*?)```", text, re.S)
    assert len(queries) >= 5
    for query in queries:
        for name in ("portal.dat", "cell.dat"):
            r = subprocess.run(["sqlite3", "-readonly", str(exported[name]), query], capture_output=True, text=True)
            assert r.returncode == 0 and r.stderr == "", (query, r.stderr)


def test_the_module_writes_and_searches_as_the_tool_does(sample, exported, tmp_path):
    with quillmere.open(sample / "portal.dat") as c:
        counts = quillmere.sql(c, tmp_path / "p.sqlite")
        hits_here = quillmere.search(c, "level", limit=5)
    assert counts == {"entries": len(rows(exported["portal.dat"], "SELECT 1 FROM entries")), "records": counts["records"],
                      "errors": 0}
    for table in ("entries", "spells", "weenies", "weenie_properties", "records_fts"):
        query = f"SELECT * FROM {table}" + (" ORDER BY rowid" if table != "records_fts" else "")
        assert rows(tmp_path / "p.sqlite", query) == rows(exported["portal.dat"], query), table
    hits = tool_json("search", exported["portal.dat"], "level", "--limit", "5")["hits"]
    assert quillmere.search(tmp_path / "p.sqlite", "level", limit=5) == hits_here == [
        {k: h[k] for k in ("kind", "id", "field", "snippet")} for h in hits]
    with pytest.raises(ValueError, match="is not a search query"):
        quillmere.search(tmp_path / "p.sqlite", '"unclosed')


def test_sqlite_utils_reads_the_tables(exported):
    r = subprocess.run(["sqlite-utils", "tables", "--counts", str(exported["portal.dat"])], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    counts = {t["table"]: t["count"] for t in json.loads(r.stdout)}
    for table in ("entries", "spells", "weenies", "weenie_properties", "meta", "errors"):
        assert counts[table] == rows(exported["portal.dat"], f"SELECT count(*) AS n FROM {table}")[0]["n"], table
