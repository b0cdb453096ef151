"""Containers: the module's entries, payloads, native files and damage reports equal dat-tool's."""
import hashlib
import json

import pytest

import quillmere
from conftest import CONTAINERS, error_chain, run_tool, tool_json, tool_json_lines

ENTRY_KEYS = ["id", "type", "type_label", "size", "offset", "flags", "namespace", "compressed"]


@pytest.mark.parametrize("name", CONTAINERS)
def test_entries_equal_list(sample, name):
    listed = [{k: record[k] for k in ENTRY_KEYS} for record in tool_json_lines("list", sample / name)]
    with quillmere.open(sample / name) as c:
        entries = [e._asdict() for e in c]
        assert len(c) == len(listed)
    assert entries == listed
    assert listed, "the sample's containers are not empty"


@pytest.mark.parametrize("name", CONTAINERS)
def test_kind_and_namespaces_equal_meta(sample, name):
    meta = tool_json("meta", sample / name)
    with quillmere.open(sample / name) as c:
        assert c.kind == meta["provider"]
        assert len(c) == meta["file_count"]
        if c.kind == "DAT":
            assert c.namespaces == ([meta["namespace"]] if meta["namespace"] else [])
        else:
            assert c.namespaces == [n["namespace"] for n in meta["namespaces"]]


@pytest.mark.parametrize("name", ["portal.dat", "cell.dat", "mixed.qma"])
def test_read_equals_export(sample, tmp_path, name):
    # Every entry against unpack's file of it (the whole-container export), under the paths hash
    # gives; a compressed and a plain entry against export itself.
    r = run_tool("unpack", sample / name, tmp_path / "unpacked")
    assert r.status == 0, r.err
    with quillmere.open(sample / name) as c:
        entries = list(c)
        paths = {(h.namespace, h.id): h.path for h in c.hash()}
        for e in entries:
            assert c.read(e.id, namespace=e.namespace) == (tmp_path / "unpacked" / paths[e.namespace, e.id]).read_bytes()
        for e in [next(e for e in entries if e.compressed), next(e for e in entries if not e.compressed)]:
            target = tmp_path / "out.bin"
            r = run_tool("export", sample / name, e.id, "--namespace", e.namespace, "-o", target)
            assert r.status == 0, r.err
            assert c.read(e.id, namespace=e.namespace) == target.read_bytes(), e


def test_ids_as_text_and_int_read_the_same(sample):
    with quillmere.open(sample / "portal.dat") as c:
        by_int = c.read(0x0E00000E)
        for text in ("0x0E00000E", "0X0e00000e", " 0E00000E ", str(0x0E00000E)):
            assert c.read(text) == by_int, text


def test_extract_equals_extract(sample, tmp_path):
    with quillmere.open(sample / "portal.dat") as c:
        # Every texture and sound, and one entry of each other kind: extract chooses the form by
        # the ID's high byte (and a texture's format).
        entries = list(c)
        ids = [e.id for e in entries if e.id >> 24 in (0x06, 0x0A)]
        ids += list({e.id >> 24: e.id for e in entries if e.id >> 24 not in (0x06, 0x0A)}.values())
        kinds = set()
        for file_id in ids:
            work = tmp_path / f"{file_id:08X}"
            work.mkdir()
            r = run_tool("extract", sample / "portal.dat", file_id, cwd=work)
            assert r.status == 0, r.err
            [written] = list(work.iterdir())
            name, data = c.extract(file_id)
            assert (name, data) == (written.name, written.read_bytes()), written
            kinds.add(name.rsplit(".", 1)[1])
    assert kinds == {"bin", "jpg", "wav"}


def test_extract_refuses_short_payloads_as_extract_does(tmp_path):
    path = tmp_path / "short.qma"
    quillmere.pack(path, [(0x06000001, 6, b"x" * 19), (0x0A000001, 10, b"y" * 29)])
    with quillmere.open(path) as c:
        for file_id in (0x06000001, 0x0A000001):
            r = run_tool("extract", path, file_id, cwd=tmp_path)
            with pytest.raises(quillmere.Error) as caught:
                c.extract(file_id)
            assert type(caught.value) is quillmere.Error
            assert [str(caught.value)] == r.error_chain()


def damage(path, offset, data):
    with open(path, "r+b") as f:
        f.seek(offset)
        f.write(data)


@pytest.mark.parametrize("name", ["portal.dat", "mixed.qma"])
def test_verify_equals_verify(scratch, name):
    path = scratch / name
    with quillmere.open(path) as c:
        assert c.verify() == []
        entries = list(c)
    # Overwrite 4 bytes at the start of two compressed payloads: in a DAT block the declared size
    # after the link to the next block, in an archive the frame header after its magic number.
    victims = [e for e in entries if e.compressed][:2]
    for e in victims:
        damage(path, e.offset + 4, b"\xff" * 4)
    r = run_tool("verify", path, "--json")
    assert r.status == 1
    expected = json.loads(r.out)["damaged"]
    assert [d["id"] for d in expected] == [e.id for e in victims]
    with quillmere.open(path) as c:
        damaged = c.verify(jobs=1)
        assert c.verify(jobs=3) == damaged
    assert [d._asdict() for d in damaged] == [{k: d[k] for k in ("namespace", "id", "message")} for d in expected]


@pytest.mark.parametrize("jobs,cls,message", [(0, ValueError, "jobs must be at least 1"),
                                              (-2, ValueError, "jobs -2 is outside 0 to 0xFFFFFFFF"),
                                              ("2", TypeError, "jobs must be an int, not str")])
def test_bad_jobs(sample, jobs, cls, message):
    with quillmere.open(sample / "portal.qma") as c:
        with pytest.raises(cls) as caught:
            c.verify(jobs=jobs)
    assert str(caught.value) == message


def test_verify_of_one_namespace(sample):
    with quillmere.open(sample / "mixed.qma") as c:
        assert c.verify(namespace="eor/cell") == []
        r = run_tool("verify", sample / "mixed.qma", "--namespace", "eor/none")
        with pytest.raises(quillmere.Error) as caught:
            c.verify(namespace="eor/none")
        assert [str(caught.value)] == r.error_chain()


def test_namespace_chooses_among_shared_ids(sample):
    with quillmere.open(sample / "mixed.qma") as c:
        portal = {e.id for e in c if e.namespace == "eor/portal"}
        cell = {e.id for e in c if e.namespace == "eor/cell"}
        for file_id in sorted(cell)[:3]:
            assert c.read(file_id, namespace="eor/cell") == quillmere.open(sample / "cell.qma").read(file_id)
        assert portal and cell


def test_open_by_extension(sample, tmp_path):
    for name in ("portal.dat", "portal.qma"):
        (tmp_path / name).symlink_to(sample / name)
    (tmp_path / "upper.DAT").symlink_to(sample / "cell.dat")
    cases = [("portal", "QMA"), ("portal.bak", "QMA"), ("upper.DAT", "DAT"), ("portal.dat", "DAT")]
    for name, kind in cases:
        with quillmere.open(tmp_path / name) as c:
            assert c.kind == kind, name
    (tmp_path / "portal.qma").unlink()
    with quillmere.open(str(tmp_path / "portal")) as c:
        assert c.kind == "DAT"


def test_closed_container_refuses_work(sample):
    with quillmere.open(sample / "portal.qma") as c:
        entries = iter(c)
        next(entries)
    assert c.closed
    for call in (lambda: c.read(0x0E00000E), lambda: len(c), lambda: next(entries), lambda: list(c), c.verify):
        with pytest.raises(ValueError, match="closed container"):
            call()
    c.close()  # closing again is harmless


@pytest.mark.parametrize("name", CONTAINERS)
def test_hash_equals_hash(sample, name):
    expected = tool_json("hash", sample / name)["entries"]
    keys = ["namespace", "id", "type", "path", "size", "sha256"]
    with quillmere.open(sample / name) as c:
        hashed = c.hash(jobs=1)
        assert c.hash(jobs=3) == hashed
        for h in hashed:
            payload = c.read(h.id, namespace=h.namespace)
            assert (h.size, h.sha256) == (len(payload), hashlib.sha256(payload).hexdigest())
    assert [h._asdict() for h in hashed] == [{k: e[k] for k in keys} for e in expected]


def test_hash_refusals_read_as_hash(scratch, tmp_path):
    # Two namespaces that would unpack into one folder, and a damaged payload.
    clash = tmp_path / "clash.qma"
    quillmere.pack(clash, [(1, 6, b"a", "mods/a"), (1, 6, b"b", "mods:a")])
    damaged = scratch / "portal.qma"
    with quillmere.open(damaged) as c:
        victim = next(e for e in c if e.compressed)
    damage(damaged, victim.offset + 4, b"\xff" * 4)
    for path in (clash, damaged):
        expected = run_tool("hash", path).error_chain()
        with quillmere.open(path) as c:
            with pytest.raises(quillmere.Error) as caught:
                c.hash()
        assert error_chain(caught.value) == expected
