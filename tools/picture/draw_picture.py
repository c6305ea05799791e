#!/usr/bin/env python3
"""Draws the project's picture, the corvane badge: the tray icon as an ICO file of every size,
or one size as a PNG file (the control page's logo).

Usage: draw_picture.py ico OUT.ico
       draw_picture.py png SIZE OUT.png

The picture: a blue rounded badge with a white gull-winged bird in flight above an orange
livery stripe. Every size is drawn from the same shapes, with edges smoothed from their
distance to each pixel; the ICO holds each size as a 32-bit RGBA PNG image.
"""
import math
import os
import struct
import sys
import zlib

SIZES = [16, 20, 24, 32, 40, 48, 64, 128, 256]

TOP = (0x2a, 0x6f, 0xb8)  # badge gradient, top
BOTTOM = (0x0b, 0x25, 0x45)  # badge gradient, bottom
WING = (0xff, 0xff, 0xff)
STRIPE = (0xf2, 0x8c, 0x28)


def rounded_box(x, y, half, radius):
    """Signed distance to a square of half-width `half` centred on 0,0 with rounded corners."""
    qx = abs(x) - half + radius
    qy = abs(y) - half + radius
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return outside + min(max(qx, qy), 0.0) - radius


def segment(x, y, ax, ay, bx, by, width):
    """Signed distance to a line from a to b, `width` thick, with round ends."""
    px, py, dx, dy = x - ax, y - ay, bx - ax, by - ay
    t = max(0.0, min(1.0, (px * dx + py * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - dx * t, py - dy * t) - width / 2


def coverage(distance, pixel):
    """How much of a pixel a shape covers, from the signed distance at the pixel's centre."""
    return max(0.0, min(1.0, 0.5 - distance / pixel))


def over(dst, colour, alpha):
    r, g, b, a = dst
    out_a = alpha + a * (1 - alpha)
    if out_a == 0:
        return (0.0, 0.0, 0.0, 0.0)
    mix = lambda c, d: (c * alpha + d * a * (1 - alpha)) / out_a
    return (mix(colour[0], r), mix(colour[1], g), mix(colour[2], b), out_a)


def pixel_colour(u, v, pixel):
    """The colour at (u, v) in the unit square, y downwards, as 0-255 RGBA floats."""
    x, y = u - 0.5, v - 0.5
    rgba = (0.0, 0.0, 0.0, 0.0)
    badge = coverage(rounded_box(x, y, 0.47, 0.2), pixel)
    if badge > 0:
        grad = tuple(TOP[i] + (BOTTOM[i] - TOP[i]) * v for i in range(3))
        rgba = over(rgba, grad, badge)
    # A gull-winged bird: each wing rises from the body and falls to its tip.
    wings = min(segment(u, v, 0.15, 0.46, 0.33, 0.31, 0.1),
                segment(u, v, 0.33, 0.31, 0.5, 0.5, 0.1),
                segment(u, v, 0.5, 0.5, 0.67, 0.31, 0.1),
                segment(u, v, 0.67, 0.31, 0.85, 0.46, 0.1))
    rgba = over(rgba, WING, coverage(wings, pixel))
    rgba = over(rgba, STRIPE, coverage(segment(u, v, 0.24, 0.76, 0.76, 0.76, 0.08), pixel))
    return rgba


def png(size):
    pixel = 1.0 / size
    rows = bytearray()
    for py in range(size):
        rows.append(0)  # filter: none
        for px in range(size):
            r, g, b, a = pixel_colour((px + 0.5) * pixel, (py + 0.5) * pixel, pixel)
            rows += bytes((round(r), round(g), round(b), round(a * 255)))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + chunk(b"IEND", b""))


def ico(images):
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in images:
        dim = size % 256  # 0 stands for 256
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    for _, data in images:
        out += data
    return out


def write(path, data):
    with open(path + ".tmp", "wb") as f:
        f.write(data)
    os.replace(path + ".tmp", path)


def main():
    args = sys.argv[1:]
    if len(args) == 2 and args[0] == "ico":
        write(args[1], ico([(s, png(s)) for s in SIZES]))
    elif len(args) == 3 and args[0] == "png" and args[1].isdigit():
        write(args[2], png(int(args[1])))
    else:
        sys.exit("usage: draw_picture.py ico OUT.ico | draw_picture.py png SIZE OUT.png")


if __name__ == "__main__":
    main()
