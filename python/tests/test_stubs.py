"""The type stubs installed beside the module describe what it holds, and everything has a docstring."""
import ast
import inspect
from pathlib import Path

import quillmere


def stub_names():
    stub = Path(quillmere.__file__).with_name("quillmere.pyi")
    assert stub.is_file(), "quillmere.pyi is installed beside the module"
    tree = ast.parse(stub.read_text())
    names = {}
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            names[node.name] = node
        elif isinstance(node, ast.AnnAssign):
            names[node.target.id] = node
    return names


def test_stubs_name_every_public_name():
    public = {n for n in dir(quillmere) if not n.startswith("_")} | {"__version__"}
    stubbed = set(stub_names()) - {"FileId", "StrPath", "Data"}
    assert stubbed == public


def test_stub_signatures_match():
    stubs = stub_names()
    for name in ("open", "spell_table", "weenie", "weenie_table", "landblock", "pack"):
        params = [a.arg for a in stubs[name].args.args + stubs[name].args.kwonlyargs]
        doc = getattr(quillmere, name).__doc__
        assert doc.startswith(f"{name}(" + ", ".join(params[:1])), (name, doc.splitlines()[0])
        for p in params:
            assert p + ":" in doc.splitlines()[0], (name, p)
    methods = {n.name for n in stubs["Container"].body if isinstance(n, ast.FunctionDef)}
    assert methods <= set(dir(quillmere.Container))


def test_docstrings():
    for name in dir(quillmere):
        if name.startswith("_"):
            continue
        obj = getattr(quillmere, name)
        if callable(obj):
            assert inspect.getdoc(obj), name
    for name in ("read", "extract", "verify", "close", "__len__", "__iter__"):
        assert inspect.getdoc(getattr(quillmere.Container, name)), name
