#!/usr/bin/env python3
"""Draws the pictures of the full-dump progress window and the GIF fixtures of its
tests. Standard library only; run from anywhere:

    python3 tools/art/make_message_art.py [REPO_ROOT]

Writes (all committed; the resource scripts include them):
  src/resources/art/message.ico   icon 138: a report sheet with a clock, 48 x 48
  src/resources/art/progress.gif  GIF 134: a 140 x 9 progress strip, 20 frames,
                                  delay 0, endless loop
  tests/ui/gif/*.gif              small animations for the animator's tests
"""
import math
import os
import struct
import sys

# The icon drawing and .ico writing of the report dialog's icons (same folder).
from make_icons import ico_bytes, render


# ---- GIF writing -------------------------------------------------------------------

def lzw_encode(indices, min_code_size):
    """GIF's variable-width LZW over a list of palette indices; returns the packed
    bytes (LSB first), starting with a clear code and ending with the end code."""
    clear = 1 << min_code_size
    end = clear + 1
    out = bytearray()
    bits = 0
    nbits = 0

    def emit(code, width):
        nonlocal bits, nbits
        bits |= code << nbits
        nbits += width
        while nbits >= 8:
            out.append(bits & 0xFF)
            bits >>= 8
            nbits -= 8

    def reset():
        return {(i,): i for i in range(clear)}, end + 1, min_code_size + 1

    table, next_code, width = reset()
    emit(clear, width)
    prefix = ()
    for index in indices:
        candidate = prefix + (index,)
        if candidate in table:
            prefix = candidate
            continue
        emit(table[prefix], width)
        if next_code < 4096:
            table[candidate] = next_code
            next_code += 1
            # The decoder widens one code later than the encoder adds the entry.
            if next_code > (1 << width) and width < 12:
                width += 1
        else:
            emit(clear, width)
            table, next_code, width = reset()
        prefix = (index,)
    if prefix:
        emit(table[prefix], width)
    emit(end, width)
    if nbits:
        out.append(bits & 0xFF)
    return bytes(out)


def sub_blocks(data):
    out = bytearray()
    for i in range(0, len(data), 255):
        chunk = data[i:i + 255]
        out.append(len(chunk))
        out += chunk
    out.append(0)
    return bytes(out)


def gif(width, height, palette, frames, delays=None, loop=True):
    """frames: lists of width*height palette indices. delays: hundredths of a second
    per frame, or None for frames without a graphic control extension."""
    size_bits = max(1, math.ceil(math.log2(max(2, len(palette)))))
    colours = 1 << size_bits
    table = b"".join(bytes(c) for c in palette) + b"\0\0\0" * (colours - len(palette))
    out = bytearray(b"GIF89a")
    out += struct.pack("<HHBBB", width, height, 0x80 | (size_bits - 1), 0, 0)
    out += table
    if loop:
        out += b"\x21\xFF\x0BNETSCAPE2.0\x03\x01" + struct.pack("<H", 0) + b"\x00"
    min_code = max(2, size_bits)
    for i, frame in enumerate(frames):
        if delays is not None:
            # Disposal "leave in place", no transparency.
            out += b"\x21\xF9\x04" + struct.pack("<BHB", 1 << 2, delays[i], 0) + b"\x00"
        out += b"\x2C" + struct.pack("<HHHHB", 0, 0, width, height, 0)
        out.append(min_code)
        out += sub_blocks(lzw_encode(frame, min_code))
    out += b"\x3B"
    return bytes(out)


def progress_strip():
    """A sunken trough with three blocks that travel left to right, wrapping round;
    20 frames of 7 pixels each make one pass of the 140-pixel strip."""
    w, h = 140, 9
    palette = [(0xF0, 0xF0, 0xF0),  # 0 face
               (0x9A, 0xA4, 0xB0),  # 1 trough border
               (0xFF, 0xFF, 0xFF),  # 2 trough
               (0x2E, 0x8B, 0x3E),  # 3 block, dark edge
               (0x4C, 0xC0, 0x5C),  # 4 block
               (0x9C, 0xE6, 0xA4)]  # 5 block, highlight
    frames = []
    for f in range(20):
        px = []
        for y in range(h):
            for x in range(w):
                if y in (0, h - 1) or x in (0, w - 1):
                    px.append(1)
                    continue
                c = 2
                for k in range(3):
                    start = (f * 7 + k * 9) % (w - 2) + 1
                    off = (x - start) % (w - 2)
                    if off < 7:
                        c = 5 if y == 2 else (3 if y == h - 2 or off in (0, 6) else 4)
                px.append(c)
        frames.append(px)
    return gif(w, h, palette, frames, delays=[0] * 20)


def solid_frames(w, h, count):
    return [[i] * (w * h) for i in range(count)]


def fixtures():
    """name -> GIF bytes for the animator's tests. Frames are solid colours so a test
    can tell them apart by one pixel."""
    rgby = [(255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 0)]
    w, h = 16, 8
    return {
        # Frame 1 stays 250 ms, the others the 100 ms floor.
        "colours": gif(w, h, rgby, solid_frames(w, h, 4), delays=[0, 25, 0, 0]),
        "single": gif(w, h, rgby, solid_frames(w, h, 1), delays=[0]),
        # No graphic control extension: no frame delays at all.
        "no_delay": gif(w, h, rgby, solid_frames(w, h, 2), delays=None),
        # A frame of 30 s: stopping must not wait for it.
        "long_frame": gif(w, h, rgby, solid_frames(w, h, 2), delays=[3000, 3000]),
        # A GIF header over bytes that are no image.
        "broken": b"GIF89a\x10\x00\x08\x00" + bytes(range(7, 200)),
    }


# ---- icon ---------------------------------------------------------------------------

def message_icon(x, y):
    """A sheet of paper with a folded corner and text lines, and a blue clock over its
    lower right: a report being prepared."""
    cx, cy, r = 0.66, 0.66, 0.30
    d = math.hypot(x - cx, y - cy)
    if d <= r:
        if d > r - 0.05:
            return (0.10, 0.32, 0.62, 1)  # rim
        # Minute hand up, hour hand at four.
        def near_hand(direction, length, thick):
            hx, hy = math.cos(direction), math.sin(direction)
            t = (x - cx) * hx + (y - cy) * hy
            dist = abs((x - cx) * hy - (y - cy) * hx)
            return -0.02 <= t <= length and dist <= thick
        if near_hand(-math.pi / 2, 0.19, 0.022) or near_hand(math.pi / 6, 0.13, 0.027):
            return (0.08, 0.16, 0.30, 1)
        if d < 0.03:
            return (0.08, 0.16, 0.30, 1)
        for k in range(12):
            a = k * math.pi / 6
            tx, ty = cx + math.cos(a) * (r - 0.09), cy + math.sin(a) * (r - 0.09)
            if math.hypot(x - tx, y - ty) < 0.018:
                return (0.30, 0.45, 0.70, 1)
        return (0.90, 0.95, 1.0, 1)
    left, top, right, bottom, fold = 0.12, 0.04, 0.74, 0.92, 0.18
    if left <= x <= right and top <= y <= bottom:
        if x > right - fold and y < top + fold:
            if (x - (right - fold)) > (y - top):
                return (0, 0, 0, 0)  # cut corner
            return (0.78, 0.80, 0.84, 1)  # folded flap
        edge = min(x - left, right - x, y - top, bottom - y)
        if edge < 0.025 or (x > right - fold and abs((x - (right - fold)) - (y - top)) < 0.02):
            return (0.45, 0.48, 0.55, 1)
        for k, line_y in enumerate((0.24, 0.36, 0.48, 0.60, 0.72)):
            line_right = right - 0.10 if k else right - fold - 0.04
            if abs(y - line_y) < 0.022 and left + 0.08 <= x <= line_right:
                return (0.62, 0.66, 0.74, 1)
        return (1, 1, 1, 1)
    return (0, 0, 0, 0)


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    print(path, len(data))


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..")
    write(os.path.join(root, "src", "resources", "art", "message.ico"),
          ico_bytes([(48, 48, render(48, 48, message_icon))]))
    write(os.path.join(root, "src", "resources", "art", "progress.gif"), progress_strip())
    for name, data in fixtures().items():
        write(os.path.join(root, "tests", "ui", "gif", name + ".gif"), data)


if __name__ == "__main__":
    main()
