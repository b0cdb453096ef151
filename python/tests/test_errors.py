"""Errors: each failure raises the quillmere.Error subclass of its kind with dat-tool's message,
its causes as the __cause__ chain; bad arguments raise TypeError or ValueError."""
import pytest

import quillmere
from conftest import error_chain, run_tool


def truncate(path, size):
    with open(path, "r+b") as f:
        f.truncate(size)


def make_dat_named_qma(scratch):
    (scratch / "fake.qma").write_bytes((scratch / "portal.dat").read_bytes())
    return scratch / "fake.qma"


def short_dat(scratch):
    truncate(scratch / "cell.dat", 400)  # the header whole, the directory gone
    return scratch / "cell.dat"


def bad_version(scratch):
    data = bytearray((scratch / "portal.qma").read_bytes())
    data[4] = 9
    (scratch / "portal.qma").write_bytes(bytes(data))
    return scratch / "portal.qma"


# (name, builds the container in the scratch folder, call, the same failure on the command line,
#  class, built-in base)
CASES = [
    ("missing container", lambda s: s / "nothing", lambda p: quillmere.open(p),
     lambda p: ["meta", p], quillmere.Error, None),
    ("truncated DAT", short_dat, lambda p: quillmere.open(p),
     lambda p: ["meta", p], quillmere.IoError, OSError),
    ("DAT bytes named .qma", make_dat_named_qma, lambda p: quillmere.open(p),
     lambda p: ["meta", p], quillmere.InvalidMagic, None),
    ("archive version", bad_version, lambda p: quillmere.open(p),
     lambda p: ["meta", p], quillmere.UnsupportedVersion, None),
    ("missing ID in a DAT", lambda s: s / "portal.dat", lambda p: quillmere.open(p).read(0x0E0000FF),
     lambda p: ["export", p, "0x0E0000FF"], quillmere.NotFound, LookupError),
    ("missing ID in an archive", lambda s: s / "portal.qma", lambda p: quillmere.open(p).read("0E0000FF"),
     lambda p: ["export", p, "0E0000FF"], quillmere.NotFound, LookupError),
    ("empty namespace", lambda s: s / "mixed.qma", lambda p: quillmere.open(p).read(0x0E00000E, namespace=""),
     lambda p: ["export", p, "0x0E00000E", "--namespace", ""], quillmere.InvalidNamespace, ValueError),
    ("namespace the archive lacks", lambda s: s / "portal.qma",
     lambda p: quillmere.open(p).read(0x0E00000E, namespace="eor/cell"),
     lambda p: ["export", p, "0x0E00000E", "--namespace", "eor/cell"], quillmere.NotFound, LookupError),
    ("spell table missing", lambda s: s / "cell.dat", lambda p: quillmere.spell_table(quillmere.open(p)),
     lambda p: ["spell-export", p], quillmere.NotFound, LookupError),
]


@pytest.mark.parametrize("name,build,call,command,cls,builtin", CASES, ids=[c[0] for c in CASES])
def test_errors_carry_the_tools_messages(scratch, tmp_path, name, build, call, command, cls, builtin):
    path = build(scratch)
    expected = run_tool(*command(path), cwd=tmp_path)
    with pytest.raises(quillmere.Error) as caught:
        call(path)
    assert type(caught.value) is cls
    if builtin:
        assert isinstance(caught.value, builtin)
    assert error_chain(caught.value) == expected.error_chain()


def test_causes_are_chained_errors(scratch):
    with pytest.raises(quillmere.IoError) as caught:
        quillmere.open(short_dat(scratch))
    cause = caught.value.__cause__
    assert type(cause) is quillmere.Error
    assert str(caught.value) == "IO error: failed to fill whole buffer"
    assert str(cause) == "failed to fill whole buffer"
    assert caught.value.__suppress_context__


# (argument, error class, message or None); the messages of text IDs are the command line's.
ID_CASES = [
    ("xyz", ValueError, "invalid digit found in string"),
    ("0x", ValueError, "cannot parse integer from empty string"),
    ("", ValueError, "cannot parse integer from empty string"),
    ("4294967296", ValueError, "number too large to fit in target type"),
    (-1, ValueError, "file ID -1 is outside 0 to 0xFFFFFFFF"),
    (1 << 32, ValueError, "file ID 4294967296 is outside 0 to 0xFFFFFFFF"),
    (1.5, TypeError, "file ID must be an int or a str, not float"),
    (True, TypeError, "file ID must be an int or a str, not bool"),
    (None, TypeError, "file ID must be an int or a str, not NoneType"),
]


@pytest.mark.parametrize("value,cls,message", ID_CASES)
def test_bad_ids(sample, value, cls, message):
    with quillmere.open(sample / "portal.dat") as c:
        with pytest.raises(cls) as caught:
            c.read(value)
    assert str(caught.value) == message
    assert not isinstance(caught.value, quillmere.Error)
    if isinstance(value, str):
        assert run_tool("export", sample / "portal.dat", value).error_chain() == [message]


def test_every_kind_has_its_class():
    kinds = ["IoError", "BinReadError", "NotFound", "DuplicateId", "DuplicateNamespacedId", "InvalidMagic",
             "UnsupportedVersion", "InvalidNamespace", "Corruption", "DecompressionFailed", "PathError", "OtherError"]
    for name in kinds:
        cls = getattr(quillmere, name)
        assert issubclass(cls, quillmere.Error) and cls is not quillmere.Error, name
        assert cls.__module__ == "quillmere" and cls.__doc__, name
