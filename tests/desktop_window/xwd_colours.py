"""Prints how many distinct pixel values an xwd dump holds (header and
colour map left out): a blank window has one or two, a rendered page many."""
import struct
import sys

data = open(sys.argv[1], "rb").read()
header_size = struct.unpack(">I", data[0:4])[0]
bits_per_pixel = struct.unpack(">I", data[44:48])[0]
ncolors = struct.unpack(">I", data[76:80])[0]
pixels = data[header_size + 12 * ncolors:]
step = max(bits_per_pixel // 8, 1)
print(len({pixels[i:i + step] for i in range(0, len(pixels) - step + 1, step)}))
