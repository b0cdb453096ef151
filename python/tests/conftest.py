"""Fixtures of the module's tests: the sample written by make-sample, archives packed from it by
dat-tool, and a helper that runs dat-tool and reads its answers.

The module under test is whichever `import quillmere` finds (scripts/check-python.sh points
PYTHONPATH at an installed copy). The tools come from QM_DAT_TOOL and QM_MAKE_SAMPLE, else from
the build folder beside the sources.
"""
import json
import os
import shutil
import subprocess
from dataclasses import dataclass
from pathlib import Path

import pytest

import quillmere

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("QM_BUILD_DIR", ROOT / "build"))


def _tool(variable, default):
    # Absolute, since tests run the tools in folders of their own.
    path = Path(os.environ.get(variable, default)).resolve()
    if not path.is_file():
        raise pytest.UsageError(f"{path} is missing: build it, or set {variable}")
    return path


DAT_TOOL = _tool("QM_DAT_TOOL", BUILD / "apps/dat-tool/dat-tool")
MAKE_SAMPLE = _tool("QM_MAKE_SAMPLE", BUILD / "tools/make-sample")


@dataclass
class Run:
    out: str
    err: str
    status: int

    def error_chain(self):
        """The failure report as [message, cause, ...]: "Error: " and the "Caused by:" lines."""
        assert self.status == 1, (self.status, self.err)
        lines = self.err.rstrip("\n").split("\n")
        assert lines[0].startswith("Error: "), self.err
        chain = [lines[0][len("Error: "):]]
        if len(lines) > 1:
            assert lines[1:3] == ["", "Caused by:"], self.err
            causes = lines[3:]
            if len(causes) == 1:
                chain.append(causes[0][4:])
            else:
                chain += [line.split(": ", 1)[1] for line in causes]
        return chain


def run_tool(*args, cwd=None):
    r = subprocess.run([str(DAT_TOOL), *map(str, args)], capture_output=True, cwd=cwd)
    return Run(r.stdout.decode("utf-8", "surrogateescape"), r.stderr.decode("utf-8", "surrogateescape"), r.returncode)


def tool_json(*args):
    r = run_tool(*args, "--json")
    assert r.status == 0, r.err
    return json.loads(r.out)


def tool_json_lines(*args):
    r = run_tool(*args, "--json")
    assert r.status == 0, r.err
    return [json.loads(line) for line in r.out.splitlines()]


def child_env():
    """The environment for a Python child process that imports the module under test, from any
    folder."""
    env = dict(os.environ)
    paths = [str(Path(quillmere.__file__).resolve().parent)] + [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p]
    env["PYTHONPATH"] = os.pathsep.join(paths)
    return env


def error_chain(exc):
    """An exception's text and those of its __cause__ chain."""
    chain = []
    while exc is not None:
        chain.append(str(exc))
        exc = exc.__cause__
    return chain


@pytest.fixture(scope="session")
def sample(tmp_path_factory):
    """portal.dat and cell.dat as make-sample writes them; portal.qma and cell.qma packed from its
    folders by qma-pack -c; mixed.qma holding both archives' entries under their namespaces,
    written by quillmere.pack."""
    root = tmp_path_factory.mktemp("sample")
    subprocess.run([str(MAKE_SAMPLE), str(root)], check=True, capture_output=True)
    for name in ("portal", "cell"):
        r = run_tool("qma-pack", root / f"{name}-files", root / f"{name}.qma", "-c")
        assert r.status == 0, r.err
    entries = []
    for name in ("portal", "cell"):
        with quillmere.open(root / f"{name}.qma") as c:
            entries += [(e.id, e.type, c.read(e.id), e.namespace) for e in c]
    quillmere.pack(root / "mixed.qma", entries)
    return root


CONTAINERS = ["portal.dat", "cell.dat", "portal.qma", "cell.qma", "mixed.qma"]


@pytest.fixture
def scratch(tmp_path, sample):
    """A copy of the sample's containers, free to damage."""
    for name in CONTAINERS:
        shutil.copy(sample / name, tmp_path / name)
    return tmp_path
