#!/usr/bin/env python3
"""Counts the entries of a DAT database or QMA archive per type, most common first, with the
bytes they take.

    python3 examples/count_by_type.py portal.qma
"""
import sys
from collections import Counter

import quillmere


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: count_by_type.py CONTAINER")
    counts = Counter()
    sizes = Counter()
    with quillmere.open(sys.argv[1]) as container:
        for entry in container:
            counts[entry.type_label] += 1
            sizes[entry.type_label] += entry.size
    for label, count in counts.most_common():
        print(f"{count:8} {sizes[label]:12} {label}")


if __name__ == "__main__":
    main()
