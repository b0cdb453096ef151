"""Records: the spell table equals the parsed spell-export document; weenies and landblocks carry
what the commands' --json documents hold."""
import json

import pytest

import quillmere
from conftest import run_tool, tool_json

# (keyword arguments, the same options on the command line)
SPELL_CASES = [
    ({}, []),
    ({"schools": ["war"]}, ["--schools", "war"]),
    ({"schools": ["life", "war"], "categories": [101]}, ["--schools", "life,war", "--categories", "101"]),
    ({"categories": [7, 100]}, ["--categories", "7", "--categories", "100"]),
    ({"preset": "minimal"}, ["--preset", "minimal"]),
    ({"fields": ["power", "name", "power", "raw-components"], "preset": "minimal"},
     ["--fields", "power,name", "--fields", "power,raw-components", "--preset", "minimal"]),
    ({"fields": ["base-range-mod", "base-range-constant", "description"]},
     ["--fields", "base-range-mod,base-range-constant,description"]),
    ({"schools": ["void"], "categories": [4294967295]}, ["--schools", "void", "--categories", "4294967295"]),
]


@pytest.mark.parametrize("kwargs,options", SPELL_CASES)
@pytest.mark.parametrize("name", ["portal.dat", "portal.qma"])
def test_spell_table_equals_spell_export(sample, name, kwargs, options):
    r = run_tool("spell-export", sample / name, *options)
    assert r.status == 0, r.err
    expected = json.loads(r.out)
    with quillmere.open(sample / name) as c:
        assert quillmere.spell_table(c, **kwargs) == expected
    if not options:
        assert len(expected["spells"]) > 1


@pytest.mark.parametrize(
    "kwargs,error,message",
    [
        ({"schools": ["fire"]}, ValueError, "invalid spell school fire"),
        ({"fields": ["name", "colour"]}, ValueError, "invalid spell field colour"),
        ({"preset": "full"}, ValueError, "invalid field preset full"),
        ({"schools": "war"}, TypeError, None),
        ({"categories": [-1]}, TypeError, None),
        ({"categories": ["7"]}, TypeError, None),
    ],
)
def test_spell_table_argument_errors(sample, kwargs, error, message):
    with quillmere.open(sample / "portal.dat") as c:
        with pytest.raises(error) as caught:
            quillmere.spell_table(c, **kwargs)
    assert not isinstance(caught.value, quillmere.Error)
    if message:
        assert str(caught.value) == message


def without_hex(value):
    """A --json document without its *_hex members, property keys as ints as the module has them."""
    if isinstance(value, dict):
        return {k: without_hex(v) for k, v in value.items() if not k.endswith("_hex")}
    if isinstance(value, list):
        return [without_hex(v) for v in value]
    return value


def weenie_document(path, file_id):
    doc = without_hex(tool_json("weenie", path, file_id))
    assert doc.pop("decoded") is True
    doc["properties"] = {kind: {int(k): v for k, v in props.items()} for kind, props in doc["properties"].items()}
    return doc


@pytest.mark.parametrize("name", ["portal.dat", "portal.qma"])
def test_weenie_equals_weenie(sample, name):
    with quillmere.open(sample / name) as c:
        w = quillmere.weenie(c, "0x0E100001")
    assert w == weenie_document(sample / name, 0x0E100001)
    assert any(w["properties"].values())


def test_weenie_table_holds_what_weenie_find_finds(sample):
    found = tool_json("weenie-find", sample / "portal.dat", 4242)
    assert found["hits"]
    with quillmere.open(sample / "portal.dat") as c:
        for hit in found["hits"]:
            table = quillmere.weenie_table(c, hit["id"])
            assert table["id"] == hit["id"]
            w = table["weenies"][4242]
            assert (w["class_id"], w["weenie_type"], w["name"]) == (hit["class_id"], hit["weenie_type"], hit["name"])
            assert list(table["weenies"]) == sorted(table["weenies"])


# The landblock of the sample's cell database, by its landblock ID and by its terrain record.
@pytest.mark.parametrize("name", ["cell.dat", "cell.qma"])
@pytest.mark.parametrize("file_id", ["0x3A5F0000", "0x3A5FFFFF"])
def test_landblock_equals_landblock(sample, name, file_id):
    expected = without_hex(tool_json("landblock", sample / name, file_id))
    with quillmere.open(sample / name) as c:
        lb = quillmere.landblock(c, file_id)
    assert lb == expected
    assert lb["info"] and lb["info"]["buildings"]


def test_landblock_without_static_objects(tmp_path, sample):
    with quillmere.open(sample / "cell.dat") as c:
        terrain = c.read(0x3A5FFFFF)
    path = tmp_path / "cell.qma"
    quillmere.pack(path, [(0x3A5FFFFF, 0xFE, terrain)])
    with quillmere.open(path) as c:
        lb = quillmere.landblock(c, 0x3A5F0000)
    assert lb["info"] is None
    assert lb == without_hex(tool_json("landblock", path, "0x3A5F0000"))


def test_records_that_do_not_decode_raise_as_the_commands_report(tmp_path):
    path = tmp_path / "broken.qma"
    quillmere.pack(path, [(0x0E00000E, 0x0E, b"\x0e\x00\x00\x0e\x05"), (0x3A5FFFFF, 0xFE, b"\x01" * 40)])
    with quillmere.open(path) as c:
        with pytest.raises(quillmere.BinReadError) as spells:
            quillmere.spell_table(c)
        with pytest.raises(quillmere.Error) as landblock:
            quillmere.landblock(c, 0x3A5F0000)
        with pytest.raises(quillmere.Error) as weenie:
            quillmere.weenie(c, 0x0E00000E)
    from conftest import error_chain

    assert error_chain(spells.value) == run_tool("spell-export", path).error_chain()
    assert error_chain(landblock.value) == run_tool("landblock", path, "0x3A5F0000").error_chain()
    assert len(error_chain(spells.value)) > 1
    # weenie prints a line instead of failing; the module raises the decoder's error.
    assert run_tool("weenie", path, "0x0E00000E").out == "Could not decode a Weenie record from ID 0E00000E.\n"
    assert isinstance(weenie.value, quillmere.BinReadError)
