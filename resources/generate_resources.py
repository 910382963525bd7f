#!/usr/bin/env python3
"""Generate the quelmudp Windows resources: quelm.ico and qudp.bmp.

Usage: python3 generate_resources.py OUTPUT_DIR

Both files are byte-for-byte reproducible. Where every pixel comes from:

* Randomness: lattice_hash() is a fixed 32-bit integer mixer of (x, y, seed).
  No Python `random`, no clock, no platform state. Floats are only combined
  with + - * / and math.sqrt, which IEEE 754 rounds exactly, so every
  CPython on every platform computes the same values.
* Noise: value_noise() smoothstep-interpolates lattice_hash() values over a
  square grid; fbm() sums NOISE_OCTAVES octaves of it. The stone texture is a
  cellular (Worley) pattern: one hashed feature point per STONE_CELL square,
  F1 picks the stone (its tone is hashed), F2 - F1 gives dark mortar seams.
* Emblem: emblem_sample() works in emblem units where the outer ring radius
  is 1. A bevelled ring plus a diagonal tail form the "Q"; inside it a server
  node sits in the centre, linked to 8 client nodes on a circle of radius
  NODE_ORBIT. Ring/tail shading is a fake bevel lit from LIGHT (upper left);
  nodes are shaded as small spheres.
* Splash palette (256 entries): 0-127 background ramp, 128-191 ring ramp,
  192-223 client/link ramp, 224-255 server ramp, each a linear RGB
  interpolation between the two end colours below. Pixel index = ramp start
  + shade * ramp length. The picture is kept dark (especially upper left)
  because grey status text is drawn over it.
* Icon: the same emblem, 4x4 supersampled into a 16-colour palette, the ring
  interior filled dark and a 1-pixel dark outline around the whole shape;
  everything else is transparent (AND mask bit set, XOR index 0).
"""
import math
import os
import struct
import sys

SPLASH_W, SPLASH_H = 320, 200
SPLASH_CENTRE = (228.0, 104.0)      # emblem centre in pixels
SPLASH_RADIUS = 70.0                # outer ring radius in pixels
SHADOW_OFFSET = 4                   # emblem drop shadow, pixels down-right
ICON_SIZE = 32                      # AND mask rows below are packed as one 32-bit word
ICON_CENTRE = (15.0, 15.0)
ICON_RADIUS = 13.0
ICON_SUPERSAMPLE = 4

# Emblem geometry (emblem units, outer ring radius = 1).
RING_INNER = 0.76
TAIL_FROM, TAIL_TO, TAIL_HALF_WIDTH = (0.40, 0.68), (0.96, 1.04), 0.10
NODE_ORBIT, CLIENT_RADIUS, SERVER_RADIUS = 0.50, 0.10, 0.17   # one server, up to 8 clients
LIGHT = (-0.48, -0.64, 0.6)         # unit vector towards the light (y down)
# Client directions as (cos, sin) pairs built without trigonometry.
_D = math.sqrt(0.5)
CLIENT_DIRS = [(1, 0), (_D, _D), (0, 1), (-_D, _D), (-1, 0), (-_D, -_D), (0, -1), (_D, -_D)]

# Background texture.
SEED = 0x51E1
STONE_CELL = 44
MORTAR_WIDTH = 3.0
NOISE_CELL, NOISE_OCTAVES = 32, 4

# Splash palette ramps: (first index, count, dark end RGB, light end RGB).
RAMP_BG = (0, 128, (4, 5, 9), (54, 60, 74))
RAMP_RING = (128, 64, (16, 20, 30), (98, 110, 128))
RAMP_CLIENT = (192, 32, (12, 28, 34), (66, 122, 126))
RAMP_SERVER = (224, 32, (36, 24, 10), (136, 102, 48))
KIND_RAMP = {"ring": RAMP_RING, "link": RAMP_CLIENT, "client": RAMP_CLIENT, "server": RAMP_SERVER}

# Icon palette: 0 transparent fill, 1 outline and ring interior, 2-7 ring, 8-11 client, 12-15 server.
ICON_PALETTE = [(0, 0, 0), (12, 14, 22),
                (34, 44, 64), (54, 68, 94), (76, 94, 126), (102, 122, 158), (132, 152, 188), (170, 188, 220),
                (20, 70, 80), (40, 120, 128), (70, 170, 172), (140, 220, 214),
                (110, 60, 10), (170, 110, 30), (220, 160, 60), (250, 214, 130)]
ICON_KIND_RANGE = {"hole": (1, 1), "ring": (2, 6), "link": (8, 4), "client": (8, 4), "server": (12, 4)}


def clamp01(v):
    return 0.0 if v < 0.0 else 1.0 if v > 1.0 else v


def lattice_hash(x, y, seed):
    """32-bit integer hash of a lattice point; the only source of randomness."""
    h = (x * 0x27D4EB2D + y * 0x165667B1 + seed * 0x9E3779B1) & 0xFFFFFFFF
    h = ((h ^ (h >> 15)) * 0x85EBCA6B) & 0xFFFFFFFF
    h = ((h ^ (h >> 13)) * 0xC2B2AE35) & 0xFFFFFFFF
    return h ^ (h >> 16)


def unit_hash(x, y, seed):
    return lattice_hash(x, y, seed) / 4294967295.0


def value_noise(x, y, cell, seed):
    gx, gy = x // cell, y // cell
    fx, fy = (x % cell) / cell, (y % cell) / cell
    sx, sy = fx * fx * (3 - 2 * fx), fy * fy * (3 - 2 * fy)
    top = unit_hash(gx, gy, seed) * (1 - sx) + unit_hash(gx + 1, gy, seed) * sx
    bottom = unit_hash(gx, gy + 1, seed) * (1 - sx) + unit_hash(gx + 1, gy + 1, seed) * sx
    return top * (1 - sy) + bottom * sy


def fbm(x, y, seed):
    total, amplitude, norm, cell = 0.0, 1.0, 0.0, NOISE_CELL
    for octave in range(NOISE_OCTAVES):
        total += amplitude * value_noise(x, y, cell, seed + octave)
        norm += amplitude
        amplitude, cell = amplitude * 0.5, cell // 2
    return total / norm


def stone(x, y):
    """Return (stone id hash, distance to nearest mortar seam) for pixel x, y."""
    gx, gy = x // STONE_CELL, y // STONE_CELL
    f1, f2, owner = 1e9, 1e9, (0, 0)
    for cy in (gy - 1, gy, gy + 1):
        for cx in (gx - 1, gx, gx + 1):
            px = (cx + 0.15 + 0.7 * unit_hash(cx, cy, SEED + 101)) * STONE_CELL
            py = (cy + 0.15 + 0.7 * unit_hash(cx, cy, SEED + 202)) * STONE_CELL
            d = math.sqrt((x - px) * (x - px) + (y - py) * (y - py))
            if d < f1:
                f1, f2, owner = d, f1, (cx, cy)
            elif d < f2:
                f2 = d
    return unit_hash(owner[0], owner[1], SEED + 303), (f2 - f1) * 0.5


def bevel(normal_x, normal_y, tilt):
    """Light a surface whose normal leans by `tilt` (-1..1) along (normal_x, normal_y)."""
    nz = math.sqrt(max(0.0, 1.0 - tilt * tilt))
    return clamp01(0.15 + 0.85 * (tilt * (normal_x * LIGHT[0] + normal_y * LIGHT[1]) + nz * LIGHT[2]))


def sphere(du, dv, radius):
    a, b = du / radius, dv / radius
    return clamp01(0.1 + 0.9 * (a * LIGHT[0] + b * LIGHT[1] + math.sqrt(max(0.0, 1 - a * a - b * b)) * LIGHT[2]))


def segment_distance(u, v, a, b):
    """Distance from (u, v) to segment a-b, and the unit normal pointing at (u, v)."""
    ex, ey = b[0] - a[0], b[1] - a[1]
    t = clamp01(((u - a[0]) * ex + (v - a[1]) * ey) / (ex * ex + ey * ey))
    dx, dy = u - (a[0] + t * ex), v - (a[1] + t * ey)
    d = math.sqrt(dx * dx + dy * dy)
    return d, (dx / d, dy / d) if d > 0 else (0.0, 0.0)


def emblem_sample(u, v, pixel):
    """Return (kind, shade 0..1, edge distance in emblem units) or None for background.

    `pixel` is the size of one output pixel in emblem units; it sets the width
    of the link lines so they stay visible at every scale."""
    d = math.sqrt(u * u + v * v)
    if d <= SERVER_RADIUS:
        return "server", sphere(u, v, SERVER_RADIUS), SERVER_RADIUS - d
    link_half = max(0.018, 0.6 * pixel)
    for cu, cv in CLIENT_DIRS:
        nu, nv = cu * NODE_ORBIT, cv * NODE_ORBIT
        nd = math.sqrt((u - nu) * (u - nu) + (v - nv) * (v - nv))
        if nd <= CLIENT_RADIUS:
            return "client", sphere(u - nu, v - nv, CLIENT_RADIUS), CLIENT_RADIUS - nd
    tail_d, (tnx, tny) = segment_distance(u, v, TAIL_FROM, TAIL_TO)
    if tail_d <= TAIL_HALF_WIDTH:
        return "ring", bevel(tnx, tny, tail_d / TAIL_HALF_WIDTH), TAIL_HALF_WIDTH - tail_d
    if RING_INNER <= d <= 1.0:
        tilt = 2 * (d - RING_INNER) / (1.0 - RING_INNER) - 1
        return "ring", bevel(u / d, v / d, tilt), min(d - RING_INNER, 1.0 - d)
    for cu, cv in CLIENT_DIRS:
        link_d, _ = segment_distance(u, v, (0.0, 0.0), (cu * NODE_ORBIT, cv * NODE_ORBIT))
        if link_d <= link_half:
            return "link", 0.55 - 0.25 * link_d / link_half, link_half - link_d
    return None


def ramp_colours(first, count, dark, light):
    return [tuple(dark[c] + (light[c] - dark[c]) * i // (count - 1) for c in range(3)) for i in range(count)]


def ramp_index(ramp, shade):
    return ramp[0] + min(ramp[1] - 1, int(clamp01(shade) * ramp[1]))


def bitmap_info_header(width, height, bpp, image_size, colours):
    return struct.pack("<IiiHHIIiiII", 40, width, height, 1, bpp, 0, image_size, 2835, 2835, colours, 0)


def pack_palette(colours):
    return b"".join(struct.pack("<BBBB", b, g, r, 0) for r, g, b in colours)


def render_splash():
    palette = [c for ramp in (RAMP_BG, RAMP_RING, RAMP_CLIENT, RAMP_SERVER) for c in ramp_colours(*ramp)]
    scale = 1.0 / SPLASH_RADIUS

    def emblem_at(x, y):
        return emblem_sample((x + 0.5 - SPLASH_CENTRE[0]) * scale, (y + 0.5 - SPLASH_CENTRE[1]) * scale, scale)

    rows = []
    for y in range(SPLASH_H):
        row = bytearray(SPLASH_W)
        for x in range(SPLASH_W):
            grain = fbm(x, y, SEED)
            hit = emblem_at(x, y)
            if hit:
                kind, shade, edge = hit
                shade = shade * (0.9 + 0.2 * grain)
                shade *= min(1.0, 0.35 + edge / scale / 2.0)   # darken the rim: soft, engraved edge
                row[x] = ramp_index(KIND_RAMP[kind], shade)
                continue
            tone, seam = stone(x, y)
            level = (0.45 + 0.25 * tone) * (0.55 + 0.65 * grain)
            level *= min(1.0, 0.3 + 0.7 * seam / MORTAR_WIDTH)
            # Vignette towards the corners, extra darkness where status text goes (upper left).
            vx, vy = (x - SPLASH_CENTRE[0]) / SPLASH_W, (y - SPLASH_CENTRE[1]) / SPLASH_H
            level *= clamp01(1.0 - 1.1 * (vx * vx + vy * vy))
            level *= 0.55 + 0.45 * clamp01((x + y) / (SPLASH_W + SPLASH_H) * 1.6)
            if emblem_at(x - SHADOW_OFFSET, y - SHADOW_OFFSET):
                level *= 0.5
            row[x] = ramp_index(RAMP_BG, level)
        rows.append(bytes(row))
    pixels = b"".join(reversed(rows))  # bottom-up; 320 is already a multiple of 4
    header_size = 14 + 40 + 4 * len(palette)
    file_header = struct.pack("<2sIHHI", b"BM", header_size + len(pixels), 0, 0, header_size)
    return file_header + bitmap_info_header(SPLASH_W, SPLASH_H, 8, len(pixels), 256) + pack_palette(palette) + pixels


def render_icon():
    n = ICON_SUPERSAMPLE
    scale = 1.0 / ICON_RADIUS
    grid = [[0] * ICON_SIZE for _ in range(ICON_SIZE)]
    for y in range(ICON_SIZE):
        for x in range(ICON_SIZE):
            hits = {}
            for sy in range(n):
                for sx in range(n):
                    u = (x + (sx + 0.5) / n - 0.5 - ICON_CENTRE[0]) * scale
                    v = (y + (sy + 0.5) / n - 0.5 - ICON_CENTRE[1]) * scale
                    hit = emblem_sample(u, v, scale)
                    if hit:
                        hits.setdefault(hit[0], []).append(hit[1])
                    elif u * u + v * v < 1.0:  # inside the ring: dark backing, not transparent
                        hits.setdefault("hole", []).append(0.0)
            if sum(len(s) for s in hits.values()) * 2 >= n * n:
                kind = max(sorted(hits), key=lambda k: len(hits[k]))
                first, count = ICON_KIND_RANGE[kind]
                shade = sum(hits[kind]) / len(hits[kind])
                grid[y][x] = first + min(count - 1, int(shade * count))

    def opaque(x, y):
        return 0 <= x < ICON_SIZE and 0 <= y < ICON_SIZE and grid[y][x] > 1

    for y in range(ICON_SIZE):  # dark outline; new 1s never count as opaque
        for x in range(ICON_SIZE):
            if not grid[y][x] and any(opaque(x + dx, y + dy) for dx, dy in ((1, 0), (-1, 0), (0, 1), (0, -1))):
                grid[y][x] = 1
    xor_rows, and_rows = [], []
    for row in reversed(grid):  # bottom-up
        xor_rows.append(bytes((row[i] << 4) | row[i + 1] for i in range(0, ICON_SIZE, 2)))
        mask = sum(1 << (31 - x) for x, index in enumerate(row) if index == 0)
        and_rows.append(struct.pack(">I", mask))  # 32 bits = 4 bytes, already padded
    image = (bitmap_info_header(ICON_SIZE, ICON_SIZE * 2, 4, ICON_SIZE * ICON_SIZE // 2 + 4 * ICON_SIZE, 0)
             + pack_palette(ICON_PALETTE) + b"".join(xor_rows) + b"".join(and_rows))
    icon_dir = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", ICON_SIZE, ICON_SIZE, 16, 0, 1, 4, len(image), 6 + 16)
    return icon_dir + entry + image


def main(argv):
    if len(argv) != 2:
        sys.stderr.write("usage: generate_resources.py OUTPUT_DIR\n")
        return 2
    os.makedirs(argv[1], exist_ok=True)
    for name, data in (("quelm.ico", render_icon()), ("qudp.bmp", render_splash())):
        with open(os.path.join(argv[1], name), "wb") as out:
            out.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
