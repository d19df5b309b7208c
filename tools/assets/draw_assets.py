#!/usr/bin/env python3
"""Draws the program's pictures: the logo (Sonvale-simbolo-HD.png, 540 x 540
RGBA), the window icon (divadir.ico with 16, 24, 32, 48, 64, 128 and 256
pixel images) and, for the Linux package, the same icon as PNG files in the
desktop's icon theme layout (hicolor/<n>x<n>/apps/divadir.png).

Standard library only, so the build needs nothing beyond Python 3. Every
shape is a signed distance field evaluated per pixel; the coverage of a pixel
is taken from its distance to the edge, which gives anti-aliased edges at any
size without supersampling. The output is a pure function of this file, so
the archive that carries the logo is reproducible.

Usage: draw_assets.py [--logo OUT.png] [--icon OUT.ico] [--hicolor DIR]
"""

import argparse
import math
import os
import struct
import sys
import zlib

# The program's palette (see the main window: dark blue ground, cyan accent).
DEEP = (6, 30, 58)
MID = (14, 88, 140)
ACCENT = (20, 130, 170)
GLOW = (72, 206, 240)
WHITE = (255, 255, 255)


def clamp01(v):
    return 0.0 if v < 0.0 else (1.0 if v > 1.0 else v)


def mix(a, b, t):
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(3))


class Canvas:
    """Premultiplied RGBA float canvas, composited with 'over'."""

    def __init__(self, size):
        self.size = size
        n = size * size
        self.r = [0.0] * n
        self.g = [0.0] * n
        self.b = [0.0] * n
        self.a = [0.0] * n

    def paint(self, bbox, dist, colour, alpha=1.0, soft=1.0):
        """Fills the shape whose signed distance (in pixels, negative inside)
        is dist(x, y) at pixel centres. colour is an RGB tuple or a function
        of (x, y) giving one. soft widens the edge ramp beyond one pixel for
        glows."""
        s = self.size
        x0, y0, x1, y1 = bbox
        x0 = max(0, int(math.floor(x0)) - 1)
        y0 = max(0, int(math.floor(y0)) - 1)
        x1 = min(s, int(math.ceil(x1)) + 1)
        y1 = min(s, int(math.ceil(y1)) + 1)
        fixed = not callable(colour)
        for y in range(y0, y1):
            py = y + 0.5
            row = y * s
            for x in range(x0, x1):
                px = x + 0.5
                cov = 0.5 - dist(px, py) / soft
                if cov <= 0.0:
                    continue
                if cov > 1.0:
                    cov = 1.0
                a = cov * alpha
                c = colour if fixed else colour(px, py)
                i = row + x
                k = 1.0 - a
                self.r[i] = c[0] / 255.0 * a + self.r[i] * k
                self.g[i] = c[1] / 255.0 * a + self.g[i] * k
                self.b[i] = c[2] / 255.0 * a + self.b[i] * k
                self.a[i] = a + self.a[i] * k

    def rgba_rows(self):
        """Rows of straight (not premultiplied) 8-bit RGBA."""
        s = self.size
        rows = []
        for y in range(s):
            row = bytearray(4 * s)
            for x in range(s):
                i = y * s + x
                a = self.a[i]
                if a <= 0.0:
                    continue
                row[4 * x] = int(round(clamp01(self.r[i] / a) * 255))
                row[4 * x + 1] = int(round(clamp01(self.g[i] / a) * 255))
                row[4 * x + 2] = int(round(clamp01(self.b[i] / a) * 255))
                row[4 * x + 3] = int(round(clamp01(a) * 255))
            rows.append(bytes(row))
        return rows


# ---- distance functions (pixels) ------------------------------------------

def sd_circle(cx, cy, r):
    return lambda x, y: math.hypot(x - cx, y - cy) - r


def sd_ring(cx, cy, r, width):
    h = width / 2.0
    return lambda x, y: abs(math.hypot(x - cx, y - cy) - r) - h


def sd_segment(ax, ay, bx, by, width):
    """A capsule: the segment a-b with round ends."""
    h = width / 2.0
    dx, dy = bx - ax, by - ay
    ll = dx * dx + dy * dy

    def d(x, y):
        t = ((x - ax) * dx + (y - ay) * dy) / ll
        t = 0.0 if t < 0.0 else (1.0 if t > 1.0 else t)
        return math.hypot(x - ax - t * dx, y - ay - t * dy) - h
    return d


def sd_arc(cx, cy, r, width, centre_angle, half_span):
    """A stroke along the circle of radius r around (cx, cy), covering
    centre_angle +- half_span (radians, y down), with round caps."""
    h = width / 2.0
    ends = [(cx + r * math.cos(centre_angle + s * half_span),
             cy + r * math.sin(centre_angle + s * half_span)) for s in (-1, 1)]
    cos_lim = math.cos(half_span)
    ux, uy = math.cos(centre_angle), math.sin(centre_angle)

    def d(x, y):
        dx, dy = x - cx, y - cy
        rr = math.hypot(dx, dy)
        if rr > 1e-9 and (dx * ux + dy * uy) / rr >= cos_lim:
            return abs(rr - r) - h
        return min(math.hypot(x - ex, y - ey) for ex, ey in ends) - h
    return d


def arc_bbox(cx, cy, r, width):
    m = r + width
    return (cx - m, cy - m, cx + m, cy + m)


def seg_bbox(ax, ay, bx, by, width):
    return (min(ax, bx) - width, min(ay, by) - width,
            max(ax, bx) + width, max(ay, by) + width)


# ---- the emblem -------------------------------------------------------------

def draw_emblem(size):
    """The Sonvale symbol: a round badge in the program's blues, a broadcast
    mast in the middle and sound waves leaving its tip on both sides. Small
    sizes drop the finer parts and thicken the strokes so they stay legible."""
    c = Canvas(size)
    u = size / 540.0          # design units are pixels of the 540 logo
    tiny = size <= 16
    small = size <= 32
    medium = size <= 64

    def px(v):
        return v * u

    def stroke(w, minimum):
        return max(px(w), minimum)

    cx = cy = size / 2.0
    R = px(262)

    # Badge: a radial blend from a lighter blue near the upper middle to the
    # deep blue of the rim.
    hx, hy = cx, cy - px(90)

    def badge(x, y):
        t = clamp01(math.hypot(x - hx, y - hy) / px(360))
        return mix(MID, DEEP, t * t * (3 - 2 * t))
    c.paint((cx - R, cy - R, cx + R, cy + R), sd_circle(cx, cy, R), badge)

    # Rim: a cyan ring just inside the edge.
    rim_r = R - px(16)
    rim_w = stroke(10, 1.0)
    if not tiny:
        c.paint(arc_bbox(cx, cy, rim_r, rim_w), sd_ring(cx, cy, rim_r, rim_w), GLOW,
                0.55 if small else 0.85)

    # Soft sheen over the upper half.
    if not small:
        sheen = sd_circle(cx, cy - px(150), px(150))
        c.paint((cx - px(240), cy - px(390), cx + px(240), cy + px(90)),
                lambda x, y: max(sheen(x, y), math.hypot(x - cx, y - cy) - (R - px(30))),
                WHITE, 0.06, soft=px(90))

    # The mast: tip (the transmitter) above the middle, two legs to the ground.
    tip_x, tip_y = cx, cy - px(58)
    base_y = cy + px(150)
    leg_dx = px(78)
    leg_w = stroke(26, 1.3 if tiny else 1.6)
    for sgn in (-1, 1):
        ax, ay = tip_x, tip_y + px(30)
        bx, by = tip_x + sgn * leg_dx, base_y
        c.paint(seg_bbox(ax, ay, bx, by, leg_w), sd_segment(ax, ay, bx, by, leg_w), WHITE)
    if not small:
        # Cross braces between the legs.
        for frac in ((0.45, 0.8) if not medium else (0.6,)):
            y = tip_y + px(30) + (base_y - tip_y - px(30)) * frac
            half = leg_dx * frac
            w = stroke(16, 1.2)
            c.paint(seg_bbox(cx - half, y, cx + half, y, w),
                    sd_segment(cx - half, y, cx + half, y, w), WHITE)
    # Ground line.
    gw = stroke(22, 1.4)
    c.paint(seg_bbox(cx - px(118), base_y, cx + px(118), base_y, gw),
            sd_segment(cx - px(118), base_y, cx + px(118), base_y, gw), WHITE)

    # The transmitter: a bright dot with a faint halo.
    if not small:
        c.paint(arc_bbox(tip_x, tip_y, px(80), 0),
                sd_circle(tip_x, tip_y, px(40)), GLOW, 0.35, soft=px(40))
    dot_r = max(px(30), 1.4 if tiny else 1.6)
    c.paint(arc_bbox(tip_x, tip_y, dot_r, 0), sd_circle(tip_x, tip_y, dot_r), WHITE)

    # Sound waves: arcs on both sides of the tip, fading outwards.
    if tiny:
        waves = ((150, 1.0),)
    elif small:
        waves = ((112, 1.0),)
    elif medium:
        waves = ((92, 1.0), (150, 0.8))
    else:
        waves = ((82, 1.0), (132, 0.85), (182, 0.65))
    wave_w = stroke(24, 1.3 if tiny else 1.5)
    span = math.radians(42)
    for r, alpha in waves:
        rr = px(r)
        for angle in (0.0, math.pi):
            colour = WHITE if alpha >= 1.0 else mix(GLOW, WHITE, 0.45)
            c.paint(arc_bbox(tip_x, tip_y, rr, wave_w),
                    sd_arc(tip_x, tip_y, rr, wave_w, angle, span), colour, alpha)
    return c


# ---- file formats -----------------------------------------------------------

def png_bytes(canvas):
    s = canvas.size
    raw = b"".join(b"\x00" + row for row in canvas.rgba_rows())

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)
    ihdr = struct.pack(">IIBBBBB", s, s, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def dib_bytes(canvas):
    """A 32-bit icon image: BITMAPINFOHEADER, BGRA rows bottom-up, then the
    1-bit AND mask (set where fully transparent) for old readers."""
    s = canvas.size
    rows = canvas.rgba_rows()
    header = struct.pack("<IiiHHIIiiII", 40, s, 2 * s, 1, 32, 0, 0, 0, 0, 0, 0)
    xor = bytearray()
    for row in reversed(rows):
        for x in range(s):
            r, g, b, a = row[4 * x:4 * x + 4]
            xor += bytes((b, g, r, a))
    stride = ((s + 31) // 32) * 4
    mask = bytearray()
    for row in reversed(rows):
        line = bytearray(stride)
        for x in range(s):
            if row[4 * x + 3] == 0:
                line[x // 8] |= 0x80 >> (x % 8)
        mask += line
    return header + bytes(xor) + bytes(mask)


def ico_bytes(sizes):
    images = []
    for s in sizes:
        canvas = draw_emblem(s)
        images.append((s, png_bytes(canvas) if s >= 256 else dib_bytes(canvas)))
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for s, data in images:
        dim = 0 if s >= 256 else s
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(data for _, data in images)


# The sizes a desktop's icon theme looks for in hicolor (freedesktop's usual
# set, 16 to 256 pixels).
HICOLOR_SIZES = (16, 22, 24, 32, 48, 64, 128, 256)


def write_hicolor(root):
    for s in HICOLOR_SIZES:
        folder = os.path.join(root, "%dx%d" % (s, s), "apps")
        os.makedirs(folder, exist_ok=True)
        write_atomically(os.path.join(folder, "divadir.png"), png_bytes(draw_emblem(s)))


def write_atomically(path, data):
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--logo", help="where to write Sonvale-simbolo-HD.png")
    ap.add_argument("--icon", help="where to write divadir.ico")
    ap.add_argument("--hicolor", metavar="DIR",
                    help="folder that receives <n>x<n>/apps/divadir.png for every hicolor size")
    args = ap.parse_args(argv)
    if not args.logo and not args.icon and not args.hicolor:
        ap.error("nothing to draw: give --logo, --icon and/or --hicolor")
    if args.logo:
        write_atomically(args.logo, png_bytes(draw_emblem(540)))
    if args.icon:
        write_atomically(args.icon, ico_bytes((16, 24, 32, 48, 64, 128, 256)))
    if args.hicolor:
        write_hicolor(args.hicolor)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
