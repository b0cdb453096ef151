"""Threads: one container read from several threads gives what reading it alone gives, and
closing it under running reads ends them cleanly."""
import threading
from concurrent.futures import ThreadPoolExecutor

import pytest

import quillmere


def everything(c):
    """All a container yields: entries, payloads, native files, damage, digests and the spell table."""
    entries = list(c)
    payloads = [c.read(e.id, namespace=e.namespace) for e in entries]
    natives = [c.extract(e.id, namespace=e.namespace) for e in entries]
    spell_ns = [e.namespace for e in entries if e.id == 0x0E00000E]
    spells = quillmere.spell_table(c, namespace=spell_ns[0]) if spell_ns else None
    return entries, payloads, natives, c.verify(), c.hash(), spells


@pytest.mark.parametrize("name", ["portal.dat", "mixed.qma"])
def test_threads_read_one_container(sample, name):
    with quillmere.open(sample / name) as c:
        alone = everything(c)
        start = threading.Barrier(4)

        def task(_):
            start.wait()
            return everything(c)

        with ThreadPoolExecutor(max_workers=4) as pool:
            together = list(pool.map(task, range(4)))
    assert all(result == alone for result in together)


def test_close_under_running_reads(sample):
    c = quillmere.open(sample / "mixed.qma")
    ids = [(e.id, e.namespace) for e in c]
    started = threading.Barrier(5)
    outcomes = []

    def reader():
        started.wait()
        reads = 0
        try:
            while True:
                for file_id, ns in ids:
                    c.read(file_id, namespace=ns)
                    reads += 1
        except ValueError as e:
            outcomes.append((reads, str(e)))

    threads = [threading.Thread(target=reader) for _ in range(4)]
    for t in threads:
        t.start()
    started.wait()
    c.close()
    for t in threads:
        t.join()
    assert [message for _, message in outcomes] == ["I/O operation on a closed container"] * 4
