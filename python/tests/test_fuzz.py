"""Damaged containers raise quillmere.Error and never crash: every call of the module over many
mutations of the sample's containers, in a child process so a crash shows as a failure."""
import subprocess
import sys

import pytest

from conftest import CONTAINERS, child_env

MUTATE_AND_USE = r"""
import random, sys
import quillmere

source, target, seed, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
original = open(source, "rb").read()
rng = random.Random(seed)

def mutate(data):
    data = bytearray(data)
    how = rng.randrange(4)
    if how == 0:  # a few random bytes
        for _ in range(rng.randrange(1, 9)):
            data[rng.randrange(len(data))] = rng.randrange(256)
    elif how == 1:  # cut short
        del data[rng.randrange(len(data)):]
    elif how == 2:  # a 32-bit field made extreme: counts, sizes, offsets
        at = rng.randrange(max(1, len(data) - 4))
        value = rng.choice([0, 1, 0x7FFFFFFF, 0xFFFFFFFF, len(data), len(data) + 1, rng.randrange(1 << 32)])
        data[at:at + 4] = value.to_bytes(4, "little")
    else:  # a run of one byte
        at = rng.randrange(len(data))
        data[at:at + rng.randrange(1, 64)] = bytes([rng.choice([0, 0xFF])]) * rng.randrange(1, 64)
    return bytes(data)

def attempt(call):
    try:
        call()
    except quillmere.Error:
        pass

for round in range(rounds):
    open(target, "wb").write(mutate(original))
    print(round, flush=True)
    try:
        c = quillmere.open(target)
    except quillmere.Error:
        continue
    with c:
        len(c), c.kind, c.namespaces
        entries = []
        try:
            for e in c:
                entries.append(e)
        except quillmere.Error:
            pass
        for e in entries[:64]:
            attempt(lambda: c.read(e.id, namespace=e.namespace))
            attempt(lambda: c.extract(e.id, namespace=e.namespace))
        attempt(c.verify)
        attempt(c.hash)
        attempt(lambda: quillmere.spell_table(c))
        attempt(lambda: quillmere.weenie(c, 0x0E100001))
        attempt(lambda: quillmere.weenie_table(c, 0x0E100001))
        attempt(lambda: quillmere.landblock(c, 0x3A5F0000))
"""


@pytest.mark.parametrize("name", CONTAINERS)
def test_mutated_containers_raise_and_never_crash(sample, tmp_path, name):
    rounds = 400
    target = tmp_path / ("mutated" + name[name.index("."):])
    try:
        r = subprocess.run([sys.executable, "-c", MUTATE_AND_USE, str(sample / name), str(target), "18", str(rounds)],
                           capture_output=True, text=True, timeout=300, env=child_env())
    except subprocess.TimeoutExpired as e:
        pytest.fail(f"no answer after 300 s; rounds done: {(e.stdout or b'').split()[-1:]}")
    last = r.stdout.split()[-1] if r.stdout.split() else "none"
    assert r.returncode == 0, f"round {last} of seed 18 ended with status {r.returncode}:\n{r.stderr}"
    assert last == str(rounds - 1)
