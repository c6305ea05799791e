#!/usr/bin/env python3
"""Draws the agent's logo, logo.png beside this script: a 64 by 64 PNG of a light jet inside an
orange open ring on a dark rounded square, in the control page's colours. Only the standard
library is used; run it again after changing the drawing and commit both files."""

import math
import os
import struct
import zlib

SIZE = 64
SUPER = 4  # samples per pixel along each axis, for smooth edges

PANEL = (0x17, 0x1E, 0x26)
ACCENT = (0xFF, 0x7A, 0x1A)
INK = (0xE8, 0xED, 0xF2)

# The jet, nose up, in pixel coordinates.
JET = [(32, 13), (35, 23), (35, 29), (49, 39), (49, 44), (35, 39), (35, 45), (40, 49),
       (40, 53), (32, 51), (24, 53), (24, 49), (29, 45), (29, 39), (15, 44), (15, 39),
       (29, 29), (29, 23)]


def in_polygon(points, x, y):
    inside = False
    j = len(points) - 1
    for i, (xi, yi) in enumerate(points):
        xj, yj = points[j]
        if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
            inside = not inside
        j = i
    return inside


def in_rounded_square(x, y, radius=14):
    cx = min(max(x, radius), SIZE - radius)
    cy = min(max(y, radius), SIZE - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def in_ring(x, y):
    dx, dy = x - 32, y - 32
    r = math.hypot(dx, dy)
    if not 24 <= r <= 29:
        return False
    # An opening on the right makes the ring a C.
    return abs(math.degrees(math.atan2(dy, dx))) > 38


def sample(x, y):
    if in_polygon(JET, x, y):
        return INK
    if in_ring(x, y):
        return ACCENT
    if in_rounded_square(x, y):
        return PANEL
    return None


def pixel(px, py):
    colours = []
    for sy in range(SUPER):
        for sx in range(SUPER):
            colours.append(sample(px + (sx + 0.5) / SUPER, py + (sy + 0.5) / SUPER))
    covered = [c for c in colours if c is not None]
    if not covered:
        return (0, 0, 0, 0)
    rgb = [round(sum(c[i] for c in covered) / len(covered)) for i in range(3)]
    return (*rgb, round(255 * len(covered) / len(colours)))


def chunk(kind, data):
    return (struct.pack(">I", len(data)) + kind + data +
            struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))


def png():
    rows = b"".join(b"\0" + b"".join(bytes(pixel(x, y)) for x in range(SIZE))
                    for y in range(SIZE))
    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


if __name__ == "__main__":
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "logo.png"), "wb") as f:
        f.write(png())
