#!/usr/bin/env python3
"""Draws the app's own images into images/: the emblem (a green "V" in a
square frame, with a cursor bar), the check-box tick and the drop-down
chevron. Standard library only; run it again after changing a shape."""

import math
import os
import struct
import zlib

INK = (0x09, 0x0B, 0x09)
ACCENT = (0x16, 0xFB, 0x7B)
AMBER = (0xF0, 0xB4, 0x3C)


def png(path, width, height, pixels):
    """pixels: rows of (r, g, b, a) tuples."""
    raw = b"".join(b"\x00" + bytes(c for px in row for c in px) for row in pixels)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def segment_distance(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def render(size, shapes, background=None, samples=4):
    """shapes: list of (inside(x, y) -> bool, colour); later shapes on top."""
    rows = []
    for y in range(size):
        row = []
        for x in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(samples):
                for sx in range(samples):
                    fx = x + (sx + 0.5) / samples
                    fy = y + (sy + 0.5) / samples
                    colour = background
                    for inside, c in shapes:
                        if inside(fx, fy):
                            colour = c
                    if colour is not None:
                        for i in range(3):
                            acc[i] += colour[i]
                        acc[3] += 1
            n = samples * samples
            if acc[3] == 0:
                row.append((0, 0, 0, 0))
            else:
                row.append(tuple(int(acc[i] / acc[3] + 0.5) for i in range(3)) + (int(255 * acc[3] / n + 0.5),))
        rows.append(row)
    return rows


def emblem(size=144):
    s = size / 144.0
    frame = 7 * s

    def border(x, y):
        return x < frame or y < frame or x > size - frame or y > size - frame

    def vee(x, y):
        half = 9 * s
        return (segment_distance(x, y, 36 * s, 38 * s, 66 * s, 104 * s) < half or
                segment_distance(x, y, 66 * s, 104 * s, 96 * s, 38 * s) < half)

    def cursor(x, y):
        return 92 * s <= x <= 114 * s and 94 * s <= y <= 106 * s

    return render(size, [(border, ACCENT), (vee, ACCENT), (cursor, AMBER)], background=INK)


def tick(size=28):
    s = size / 28.0

    def mark(x, y):
        half = 2.2 * s
        return (segment_distance(x, y, 6 * s, 14.5 * s, 11.5 * s, 20 * s) < half or
                segment_distance(x, y, 11.5 * s, 20 * s, 22 * s, 8 * s) < half)

    return render(size, [(mark, INK)])


def chevron(size=20):
    """A small downward chevron in the muted colour, for drop-downs."""
    s = size / 20.0
    muted = (0x7E, 0x89, 0x75)

    def mark(x, y):
        half = 1.3 * s
        return (segment_distance(x, y, 5 * s, 8 * s, 10 * s, 13 * s) < half or
                segment_distance(x, y, 10 * s, 13 * s, 15 * s, 8 * s) < half)

    return render(size, [(mark, muted)])


def main():
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "images")
    os.makedirs(out, exist_ok=True)
    png(os.path.join(out, "emblem.png"), 144, 144, emblem())
    png(os.path.join(out, "tick.png"), 28, 28, tick())
    png(os.path.join(out, "chevron.png"), 20, 20, chevron())


if __name__ == "__main__":
    main()
