#!/usr/bin/env python3
"""Draws the report dialog's icons and writes them as .ico files (32-bit images with
an AND mask). Standard library only; run from anywhere:

    python3 tools/art/make_icons.py [OUTPUT_DIR]

The output (src/resources/icons by default) is committed; the resource script
includes it.
"""
import math
import os
import struct
import sys

SUPER = 4  # samples per pixel edge, for smooth edges


def render(width, height, shade):
    """shade(x, y) -> (r, g, b, a) in 0..1 over a unit square (y down); returns rows
    of BGRA bytes, averaged over SUPER x SUPER samples."""
    rows = []
    for py in range(height):
        row = bytearray()
        for px in range(width):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(SUPER):
                for sx in range(SUPER):
                    x = (px + (sx + 0.5) / SUPER) / width
                    y = (py + (sy + 0.5) / SUPER) / height
                    r, g, b, a = shade(x, y)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            n = SUPER * SUPER
            a = acc[3] / n
            if a > 0:
                r, g, b = (acc[i] / acc[3] for i in range(3))
            else:
                r = g = b = 0.0
            row += bytes((round(b * 255), round(g * 255), round(r * 255), round(a * 255)))
        rows.append(bytes(row))
    return rows


def ico_image(width, height, rows):
    """One icon image: BITMAPINFOHEADER, bottom-up BGRA pixels, AND mask."""
    header = struct.pack("<IiiHHIIiiII", 40, width, height * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = b"".join(reversed(rows))
    mask_stride = ((width + 31) // 32) * 4
    mask = bytearray()
    for row in reversed(rows):
        bits = bytearray(mask_stride)
        for x in range(width):
            if row[x * 4 + 3] == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    return header + pixels + bytes(mask)


def ico_bytes(images):
    """The .ico file of images: list of (width, height, rows)."""
    blobs = [ico_image(w, h, rows) for w, h, rows in images]
    out = bytearray(struct.pack("<HHH", 0, 1, len(images)))
    offset = 6 + 16 * len(images)
    for (w, h, _), blob in zip(images, blobs):
        out += struct.pack("<BBBBHHII", w % 256, h % 256, 0, 0, 1, 32, len(blob), offset)
        offset += len(blob)
    for blob in blobs:
        out += blob
    return bytes(out)


def write_ico(path, images):
    """images: list of (width, height, rows)."""
    with open(path, "wb") as f:
        f.write(ico_bytes(images))


def inside_triangle(x, y, pts):
    (x1, y1), (x2, y2), (x3, y3) = pts
    d1 = (x - x2) * (y1 - y2) - (x1 - x2) * (y - y2)
    d2 = (x - x3) * (y2 - y3) - (x2 - x3) * (y - y3)
    d3 = (x - x1) * (y3 - y1) - (x3 - x1) * (y - y1)
    neg = d1 < 0 or d2 < 0 or d3 < 0
    pos = d1 > 0 or d2 > 0 or d3 > 0
    return not (neg and pos)


def round_rect(x, y, x0, y0, x1, y1, r):
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


CLEAR = (0, 0, 0, 0)


def window_icon(x, y):
    # A blue disc with a white exclamation mark: something went wrong.
    d = math.hypot(x - 0.5, y - 0.5)
    if d > 0.47:
        return CLEAR
    if d > 0.42:
        return (0.09, 0.36, 0.62, 1)
    if abs(x - 0.5) < 0.07 and 0.2 < y < 0.6:
        return (1, 1, 1, 1)
    if math.hypot(x - 0.5, y - 0.74) < 0.075:
        return (1, 1, 1, 1)
    t = y
    return (0.18 + 0.1 * (1 - t), 0.55 + 0.15 * (1 - t), 0.86, 1)


def report_icon(x, y):
    # A sheet of paper with a folded corner, lines of text and a red warning sign.
    tri = ((0.70, 0.50), (0.98, 0.97), (0.42, 0.97))
    if inside_triangle(x, y, tri):
        inner = ((0.70, 0.57), (0.92, 0.94), (0.48, 0.94))
        if inside_triangle(x, y, inner):
            if abs(x - 0.70) < 0.025 and 0.67 < y < 0.84:
                return (1, 1, 1, 1)
            if math.hypot(x - 0.70, y - 0.89) < 0.025:
                return (1, 1, 1, 1)
            return (0.86, 0.16, 0.12, 1)
        return (0.55, 0.08, 0.06, 1)
    if 0.08 <= x <= 0.80 and 0.04 <= y <= 0.90:
        fold = 0.22
        if x + (0.04 - y) * 0.8 > 0.80 - fold:  # cut corner
            if x - 0.80 + fold < (y - 0.04) * 0.8 + 0.0 and y < 0.04 + fold / 0.8:
                return (0.78, 0.82, 0.88, 1)
            return CLEAR
        if x < 0.11 or x > 0.77 or y < 0.07 or y > 0.87:
            return (0.45, 0.50, 0.58, 1)
        for i in range(5):
            ly = 0.28 + i * 0.11
            if abs(y - ly) < 0.02 and 0.18 < x < (0.68 if i % 2 else 0.58):
                return (0.55, 0.62, 0.72, 1)
        return (0.98, 0.98, 1.0, 1)
    return CLEAR


def arrow(points):
    def shade(x, y):
        if inside_triangle(x, y, points):
            return (0.18, 0.70, 0.89, 1)  # the link colour of the dialog
        return CLEAR
    return shade


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "..", "src", "resources", "icons")
    os.makedirs(out, exist_ok=True)
    write_ico(os.path.join(out, "app.ico"),
              [(s, s, render(s, s, window_icon)) for s in (16, 20, 24, 32, 48)])
    write_ico(os.path.join(out, "report.ico"), [(35, 38, render(35, 38, report_icon))])
    right = arrow(((0.28, 0.15), (0.80, 0.5), (0.28, 0.85)))
    down = arrow(((0.15, 0.28), (0.85, 0.28), (0.5, 0.80)))
    write_ico(os.path.join(out, "arrow_right.ico"), [(16, 16, render(16, 16, right))])
    write_ico(os.path.join(out, "arrow_down.ico"), [(16, 16, render(16, 16, down))])


if __name__ == "__main__":
    main()
