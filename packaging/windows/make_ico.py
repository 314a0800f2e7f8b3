#!/usr/bin/python3
"""Writes a Windows icon (.ico) that holds one PNG image, as Windows Vista and
later read it.  usage: make_ico.py PNG_FILE ICO_FILE"""
import struct
import sys

png_path, ico_path = sys.argv[1:3]
with open(png_path, "rb") as f:
    png = f.read()
if png[:8] != b"\x89PNG\r\n\x1a\n" or png[12:16] != b"IHDR":
    sys.exit(f"{png_path} is not a PNG file")
width, height = struct.unpack(">II", png[16:24])
if not (1 <= width <= 256 and 1 <= height <= 256):
    sys.exit(f"{png_path} is {width}x{height}; an icon image is at most 256x256")

# ICONDIR, then one ICONDIRENTRY (256 is written as 0), then the PNG itself.
header = struct.pack("<HHH", 0, 1, 1)
entry = struct.pack("<BBBBHHII", width % 256, height % 256, 0, 0, 1, 32, len(png),
                    len(header) + 16)
with open(ico_path, "wb") as f:
    f.write(header + entry + png)
