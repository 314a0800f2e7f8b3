#!/usr/bin/env python3
"""Draws ui/icon.png: a 128x128 logo, a cyan-to-violet quarter-tone mark on a
dark tile. Written with the standard library only, so anyone can redraw it."""
import math
import struct
import sys
import zlib

SIZE = 128


def pixel(x, y):
    cx, cy = x - 63.5, y - 63.5
    t = x / (SIZE - 1)
    cyan, violet = (0x22, 0xD3, 0xEE), (0xB0, 0x6B, 0xFF)
    grad = tuple(round(c + (v - c) * t) for c, v in zip(cyan, violet))
    r = math.hypot(cx, cy)
    # a ring
    if 44 <= r <= 54:
        return grad + (255,)
    # a note stem and head, the head half filled: a quarter-tone
    if 70 <= x <= 77 and 30 <= y <= 82:
        return grad + (255,)
    hx, hy = (x - 60) / 15.0, (y - 86) / 11.0
    if hx * hx + hy * hy <= 1.0:
        return (grad if x >= 60 else (0x3A, 0x40, 0x66)) + (255,)
    return (0x0B, 0x0E, 0x24, 255 if r < 63 else 0)


def png():
    rows = b"".join(
        b"\x00" + b"".join(struct.pack("4B", *pixel(x, y)) for x in range(SIZE))
        for y in range(SIZE))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


if __name__ == "__main__":
    with open(sys.argv[1] if len(sys.argv) > 1 else "ui/icon.png", "wb") as f:
        f.write(png())
