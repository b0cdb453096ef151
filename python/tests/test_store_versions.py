"""quillmere.open on STORE@LABEL: a stored version reads as the original file it was added from."""
import shutil

import pytest

import quillmere
from conftest import error_chain, run_tool


@pytest.fixture(scope="module")
def store(sample, tmp_path_factory):
    """A store holding the sample's portal database and its mixed archive, as v1 and mixed@1."""
    root = tmp_path_factory.mktemp("store")
    assert run_tool("store", "init", root / "s").status == 0
    for name, label in (("portal.dat", "v1"), ("mixed.qma", "mixed@1")):
        r = run_tool("store", "add", root / "s", sample / name, "--label", label)
        assert r.status == 0, r.err
    return root / "s"


def contents(c):
    """Everything the module reads of a container but its path."""
    entries = list(c)
    return {
        "kind": c.kind,
        "namespaces": c.namespaces,
        "len": len(c),
        "entries": entries,
        "payloads": [c.read(e.id, namespace=e.namespace) for e in entries],
        "hash": c.hash(jobs=2),
        "verify": c.verify(),
    }


@pytest.mark.parametrize("name, label", [("portal.dat", "v1"), ("mixed.qma", "mixed@1")])
def test_a_version_reads_as_its_original(sample, store, name, label):
    path = f"{store}@{label}"
    with quillmere.open(sample / name) as original, quillmere.open(path) as version:
        assert contents(version) == contents(original)
        assert quillmere.spell_table(version, namespace="eor/portal") == quillmere.spell_table(original, namespace="eor/portal")
        assert quillmere.weenie(version, 0x0E100001, "eor/portal") == quillmere.weenie(original, 0x0E100001, "eor/portal")
        assert version.extract(0x06000001, "eor/portal") == original.extract(0x06000001, "eor/portal")
        assert str(version.path) == path
        assert repr(version) == repr(original).replace(repr(str(sample / name)), repr(path))


def test_paths_that_name_no_version(sample, store, tmp_path):
    # A file whose name holds an @ is an ordinary path when no store's folder comes before it.
    shutil.copy(sample / "portal.dat", tmp_path / "a@b.dat")
    with quillmere.open(tmp_path / "a@b.dat") as c, quillmere.open(sample / "portal.dat") as original:
        assert list(c) == list(original)
    # A store's folder with a label it does not hold is an error naming the label, as dat-tool's.
    path = f"{store}@nope"
    expected = run_tool("list", path).error_chain()
    assert expected == [f'No version labelled nope in store "{store}"']
    with pytest.raises(quillmere.Error) as caught:
        quillmere.open(path)
    assert error_chain(caught.value) == expected
