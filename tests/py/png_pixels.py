#!/usr/bin/env python3
"""Decodes a PNG with PIL and prints its mode, width and height on one line, then its pixel
bytes (rows top to bottom, channels in mode order) in hexadecimal on the next."""
import sys

from PIL import Image

with Image.open(sys.argv[1]) as im:
    im.load()
    print(im.format, im.mode, im.width, im.height)
    print(im.tobytes().hex())
