"""Writing: quillmere.pack writes the archive qma-pack writes, whole or not at all."""
import os

import pytest

import quillmere
from conftest import error_chain, run_tool, tool_json_lines


def folder_entries(folder):
    """(id, type, bytes) of each file of a qma-pack input folder, in listing order."""
    out = []
    for name in os.listdir(folder):
        file_id, type_id = name.split(".")
        out.append((int(file_id, 16), int(type_id, 16), (folder / name).read_bytes()))
    return out


@pytest.mark.parametrize("compress,jobs", [(True, 1), (True, 3), (False, None)])
@pytest.mark.parametrize("folder,output", [("portal-files", "portal.qma"), ("cell-files", "cells-copy.qma")])
def test_pack_writes_what_qma_pack_writes(sample, tmp_path, folder, output, compress, jobs):
    for side in ("tool", "module"):
        (tmp_path / side).mkdir()
    r = run_tool("qma-pack", sample / folder, tmp_path / "tool" / output, *(["-c"] if compress else []))
    assert r.status == 0, r.err
    entries = folder_entries(sample / folder)
    count = quillmere.pack(tmp_path / "module" / output, iter(entries), compress=compress, jobs=jobs)
    assert count == len(entries)
    assert (tmp_path / "module" / output).read_bytes() == (tmp_path / "tool" / output).read_bytes()


def test_entries_take_the_namespace_given(tmp_path):
    path = tmp_path / "mods.qma"
    data = bytearray(b"payload")
    quillmere.pack(path, [(1, 6, data), ("0x2", 6, memoryview(b"two"), "mods/b")], namespace="mods/a")
    listed = [(r["namespace"], r["id"], r["size"]) for r in tool_json_lines("list", path)]
    assert listed == [("mods/a", 1, 7), ("mods/b", 2, 3)]
    with quillmere.open(path) as c:
        assert c.read(2, namespace="mods/b") == b"two"


def test_an_existing_archive_survives_a_failed_pack(tmp_path):
    path = tmp_path / "out.qma"
    quillmere.pack(path, [(1, 6, b"first")])
    before = path.read_bytes()
    failures = [
        ([(1, 6, b"a"), (1, 7, b"b")], quillmere.DuplicateNamespacedId, "Duplicate namespaced file eor/portal:00000001 detected"),
        ([(1, 6, b"a", "")], quillmere.InvalidNamespace, None),
        ([(1, 6, "text")], TypeError, "entry data must be bytes-like, not str"),
        ([(1, 6)], TypeError, "each entry is a tuple (id, type, data) or (id, type, data, namespace)"),
        ([[1, 6, b"a"]], TypeError, "each entry is a tuple (id, type, data) or (id, type, data, namespace)"),
        ([(1, -6, b"a")], ValueError, "type -6 is outside 0 to 0xFFFFFFFF"),
        ([(1, 6, b"a", 5)], TypeError, "an entry's namespace must be a str"),
    ]
    for entries, cls, message in failures:
        with pytest.raises(cls) as caught:
            quillmere.pack(path, entries)
        if message:
            assert str(caught.value) == message
        assert path.read_bytes() == before
    assert sorted(os.listdir(tmp_path)) == ["out.qma"]


def test_write_failures_read_as_qma_packs(sample, tmp_path):
    target = tmp_path / "missing" / "out.qma"
    expected = run_tool("qma-pack", sample / "portal-files", target).error_chain()
    with pytest.raises(quillmere.IoError) as caught:
        quillmere.pack(target, [(1, 6, b"a")])
    assert error_chain(caught.value) == expected
    assert expected[0] == "Failed to write QMA file"
