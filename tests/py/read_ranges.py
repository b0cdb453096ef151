#!/usr/bin/env python3
"""Reads random byte ranges of the files under MOUNT from several threads at once and compares
each with the same range of the file of the same path under REFERENCE. Between reads a thread
may drop the file's cached pages, so the reads reach the file system and not only the kernel's
page cache. Prints "ok" and exits 0 when every range matched; otherwise names the first mismatch.

usage: read_ranges.py MOUNT REFERENCE [--threads N] [--reads N] [--seed N]"""
import argparse
import os
import random
import sys
import threading


def files_under(root):
    out = []
    for folder, _, names in os.walk(root):
        for name in names:
            out.append(os.path.relpath(os.path.join(folder, name), root))
    return sorted(out)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mount")
    parser.add_argument("reference")
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--reads", type=int, default=300)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()

    paths = files_under(args.reference)
    if not paths:
        print("no files under " + args.reference)
        return 1
    failures = []
    done = [0] * args.threads
    start = threading.Barrier(args.threads)

    def worker(k):
        rng = random.Random(args.seed * 1000 + k)
        start.wait()  # all threads begin together
        try:
            for _ in range(args.reads):
                rel = rng.choice(paths)
                with open(os.path.join(args.reference, rel), "rb") as f:
                    want_all = f.read()
                fd = os.open(os.path.join(args.mount, rel), os.O_RDONLY)
                try:
                    size = len(want_all)
                    if os.fstat(fd).st_size != size:
                        failures.append(f"{rel}: size {os.fstat(fd).st_size}, expected {size}")
                        return
                    for _ in range(4):
                        if rng.random() < 0.5:
                            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
                        offset = rng.randrange(size + 2) if size else rng.randrange(2)
                        length = rng.choice([1, 7, 4096, 65536, 200000, size + 10])
                        got = os.pread(fd, length, offset)
                        want = want_all[offset:offset + length]
                        if got != want:
                            failures.append(f"{rel}: {len(got)} bytes at {offset} (asked {length}) differ")
                            return
                finally:
                    os.close(fd)
                done[k] += 1
        except OSError as e:
            failures.append(f"thread {k}: {e}")

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(args.threads)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if failures:
        print(failures[0])
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
