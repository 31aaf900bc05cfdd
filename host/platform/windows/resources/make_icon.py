#!/usr/bin/env python3
"""Writes velmarth_chat.ico: the program's icon (an accent V on the app's ink
background) at 16, 32 and 48 pixels, as 32-bit images. Run it again after
changing the drawing; the result is checked in."""
import struct
import sys

INK = (0x09, 0x0B, 0x09)
ACCENT = (0x16, 0xFB, 0x7B)


def pixel(x, y, size):
    # Coordinates in units of the image, centre of the pixel.
    u, v = (x + 0.5) / size, (y + 0.5) / size
    radius = 0.18
    cx = min(max(u, radius), 1 - radius)
    cy = min(max(v, radius), 1 - radius)
    if (u - cx) ** 2 + (v - cy) ** 2 > radius ** 2:
        return None  # outside the rounded square: transparent
    # Two strokes from the top corners to the bottom centre.
    width = 0.09
    top, bottom = 0.24, 0.78
    if top <= v <= bottom:
        t = (v - top) / (bottom - top)
        left = 0.22 + t * (0.5 - 0.22)
        right = 0.78 - t * (0.78 - 0.5)
        if abs(u - left) < width or abs(u - right) < width:
            return ACCENT
    return INK


def image(size):
    rows = []
    for y in reversed(range(size)):  # bitmaps are stored bottom-up
        row = b""
        for x in range(size):
            colour = pixel(x, y, size)
            row += bytes((0, 0, 0, 0)) if colour is None else bytes((colour[2], colour[1], colour[0], 255))
        rows.append(row)
    mask_stride = ((size + 31) // 32) * 4
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    return header + b"".join(rows) + bytes(mask_stride * size)


def main(path):
    sizes = (16, 32, 48)
    images = [image(s) for s in sizes]
    out = struct.pack("<HHH", 0, 1, len(sizes))
    offset = 6 + 16 * len(sizes)
    for s, data in zip(sizes, images):
        out += struct.pack("<BBBBHHII", s, s, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    out += b"".join(images)
    with open(path, "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "velmarth_chat.ico")
