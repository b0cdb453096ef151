#!/usr/bin/env python3
"""Decodes a PNG with PIL and prints its format, mode, width and height on one line, then its
pixels in hexadecimal on the next: RGBA bytes for an indexed picture (palette and transparency
applied), the raw bytes otherwise; rows top to bottom."""
import sys

from PIL import Image

with Image.open(sys.argv[1]) as im:
    im.load()
    print(im.format, im.mode, im.width, im.height)
    print((im.convert("RGBA") if im.mode == "P" else im).tobytes().hex())
