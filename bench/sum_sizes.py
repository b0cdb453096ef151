#!/usr/bin/env python3
"""The Python side of a benchmark pair: walks every entry of a container through the module
quillmere, summing the sizes, and prints the sum."""
import sys

import quillmere

with quillmere.open(sys.argv[1]) as container:
    print(sum(entry.size for entry in container))
