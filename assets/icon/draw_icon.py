#!/usr/bin/env python3
"""Draws Corvella's window icon: a white microphone with two curved sound waves on each side,
on a rounded square shaded diagonally from magenta to violet. Writes a square RGBA PNG, 256 x 256
unless another size is given (the drawing is laid out on a 256-unit grid and scaled).

Usage: draw_icon.py OUTPUT.png [SIZE]

Only the standard library is used (zlib for the PNG stream); every pixel is supersampled (4 x 4
at 256, more at smaller sizes so that every grid unit is sampled) so the edges come out
anti-aliased.
"""
import math
import struct
import sys
import zlib

SIZE = 256
SUPERSAMPLE = 4

MAGENTA = (236, 44, 196)
VIOLET = (104, 52, 224)

SQUARE_MARGIN = 8
SQUARE_RADIUS = 56

STROKE = 11          # line width of holder, stem, base and waves
MIC_X = 128
CAPSULE_TOP = 50
CAPSULE_BOTTOM = 142
CAPSULE_HALF_WIDTH = 29
HOLDER_CENTRE_Y = 118
HOLDER_RADIUS = 46
STEM_BOTTOM = 194
BASE_HALF_WIDTH = 30
WAVE_CENTRE_Y = 110
WAVE_RADII = (74, 98)
WAVE_HALF_ANGLE = math.radians(34)


def rounded_box(px, py, x0, y0, x1, y1, r):
    """Signed distance to a rounded rectangle (negative inside)."""
    cx, cy = (x0 + x1) / 2, (y0 + y1) / 2
    hx, hy = (x1 - x0) / 2 - r, (y1 - y0) / 2 - r
    qx, qy = abs(px - cx) - hx, abs(py - cy) - hy
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return outside + min(max(qx, qy), 0.0) - r


def segment(px, py, ax, ay, bx, by, half_width):
    """Signed distance to a line segment with round caps."""
    dx, dy = bx - ax, by - ay
    t = ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)
    t = min(max(t, 0.0), 1.0)
    return math.hypot(px - ax - t * dx, py - ay - t * dy) - half_width


def arc(px, py, cx, cy, radius, start, end, half_width):
    """Signed distance to a circular arc from angle start to end (radians, y down), round caps."""
    angle = math.atan2(py - cy, px - cx)
    if start <= angle <= end:
        return abs(math.hypot(px - cx, py - cy) - radius) - half_width
    ends = [(cx + radius * math.cos(a), cy + radius * math.sin(a)) for a in (start, end)]
    return min(math.hypot(px - ex, py - ey) for ex, ey in ends) - half_width


def microphone(px, py):
    half = STROKE / 2
    d = rounded_box(px, py, MIC_X - CAPSULE_HALF_WIDTH, CAPSULE_TOP, MIC_X + CAPSULE_HALF_WIDTH,
                    CAPSULE_BOTTOM, CAPSULE_HALF_WIDTH)
    d = min(d, arc(px, py, MIC_X, HOLDER_CENTRE_Y, HOLDER_RADIUS, 0.0, math.pi, half))
    d = min(d, segment(px, py, MIC_X, HOLDER_CENTRE_Y + HOLDER_RADIUS, MIC_X, STEM_BOTTOM, half))
    d = min(d, segment(px, py, MIC_X - BASE_HALF_WIDTH, STEM_BOTTOM, MIC_X + BASE_HALF_WIDTH,
                       STEM_BOTTOM, half))
    for radius in WAVE_RADII:
        d = min(d, arc(px, py, MIC_X, WAVE_CENTRE_Y, radius, -WAVE_HALF_ANGLE, WAVE_HALF_ANGLE, half))
        d = min(d, arc(px, py, MIC_X, WAVE_CENTRE_Y, radius, math.pi - WAVE_HALF_ANGLE, math.pi, half))
        d = min(d, arc(px, py, MIC_X, WAVE_CENTRE_Y, radius, -math.pi, -math.pi + WAVE_HALF_ANGLE,
                       half))
    return d


def background(px, py):
    t = min(max((px + py) / (2 * SIZE), 0.0), 1.0)
    return tuple(m + (v - m) * t for m, v in zip(MAGENTA, VIOLET))


def pixel(x, y, scale, supersample):
    """Colour of output pixel (x, y); one output pixel covers scale x scale grid units."""
    red = green = blue = cover = 0.0
    for sy in range(supersample):
        for sx in range(supersample):
            px = (x + (sx + 0.5) / supersample) * scale
            py = (y + (sy + 0.5) / supersample) * scale
            if rounded_box(px, py, SQUARE_MARGIN, SQUARE_MARGIN, SIZE - SQUARE_MARGIN,
                           SIZE - SQUARE_MARGIN, SQUARE_RADIUS) > 0:
                continue
            colour = (255, 255, 255) if microphone(px, py) <= 0 else background(px, py)
            red, green, blue, cover = red + colour[0], green + colour[1], blue + colour[2], cover + 1
    if cover == 0:
        return (0, 0, 0, 0)
    samples = supersample * supersample
    return (round(red / cover), round(green / cover), round(blue / cover), round(255 * cover / samples))


def png(width, height, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + bytes(v for p in row for v in p) for row in rows)
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    size = int(sys.argv[2]) if len(sys.argv) == 3 else SIZE
    scale = SIZE / size
    supersample = max(SUPERSAMPLE, math.ceil(SUPERSAMPLE * scale))
    rows = [[pixel(x, y, scale, supersample) for x in range(size)] for y in range(size)]
    with open(sys.argv[1], "wb") as out:
        out.write(png(size, size, rows))


if __name__ == "__main__":
    main()
