"""A small model of the pixel transforms in plain Python, step by step as
each transform is meant to work, to check the binary's output against.
Single-precision steps are rounded to float32 one operation at a time with
struct, the way a C compiler evaluates them without contraction; images are
lists of [r, g, b, a] pixels in raster order."""

import math
import struct


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def pixels_of(data):
    return [list(data[i:i + 4]) for i in range(0, len(data), 4)]


def bytes_of(pixels):
    return bytes(c for p in pixels for c in p)


# "-aalpha" over the backdrop colour C.
def colour_to_alpha(p, backdrop):
    scaled = [f32(f32(c / 255.0) + f32(0.000001)) for c in backdrop]
    least = min(f32(f32(p[i] / 255.0) / scaled[i]) for i in range(3))
    a = f32(1.0 - least)
    if a < f32(0.000001):
        return [0, 0, 0, 0]
    alpha = int(f32(a * 255.0))
    out = []
    for i in range(3):
        v = f32(f32((p[i] - backdrop[i]) / a) + backdrop[i])
        out.append(0 if v < 0 else 255 if v > 255 else int(v))
    if alpha == 0:
        return [0, 0, 0, 0]
    return [c + 2 if c <= 252 else c for c in out] + [alpha]


def round_half_away(x):
    return int(math.floor(x + 0.5)) if x >= 0 else -int(math.floor(-x + 0.5))


# One channel of a partly transparent pixel flattened onto the backdrop.
def blend(c, alpha, backdrop):
    p = alpha * 100 // 255
    mixed = round_half_away(f32(c * p + backdrop * (100 - p)))
    return round_half_away(f32(mixed / 100.0))


def edge_threshold(backdrop):
    s = sum(backdrop)
    return s // 3 + 15 if s <= 44 else s // 3 - 15


def no_transparency(p, backdrop):
    if p[3] == 255:
        return list(p)
    if p[3] == 0:
        return list(backdrop) + [255]
    return [blend(p[i], p[3], backdrop[i]) for i in range(3)] + [255]


def edges(p, backdrop):
    """The visible result of "-aedges" on one pixel (transparent pixels come
    back as [0, 0, 0, 0]; their colour is chosen later)."""
    if p[3] == 0:
        return [0, 0, 0, 0]
    if p[3] == 255:
        return list(p)
    b = [blend(p[i], p[3], backdrop[i]) for i in range(3)]
    t = edge_threshold(backdrop)
    return [0, 0, 0, 0] if all(c > t for c in b) else b + [255]


def premultiply(p, multiply):
    a = p[3]
    if a == 255:
        return list(p)
    if a == 0:
        return [0, 0, 0, 0]
    if multiply:
        return [a * c // 255 for c in p[:3]] + [a]
    return [min(255, c * 255 // a) for c in p[:3]] + [a]


def posterize(c, levels):
    scale = f32(255.0 / (levels - 1))
    k = int(f32(f32(f32(c / 255.0) * (levels - 1)) + 0.5))
    k = max(0, min(levels - 1, k))
    return int(f32(k * scale))


def posterize_levels(n):
    return max(40, min(99, n))


def step_of(n, largest):
    return min(largest, 2 if n >= 100 else 2 + (100 - n) // 5)


def average_fill(px, w, h):
    for y in range(h):
        for x in range(w):
            p = px[y * w + x]
            if p[3] != 0:
                continue
            for c in range(3):
                left = px[y * w + x - 1][c] if x > 0 else 0
                up = px[(y - 1) * w + x][c] if y > 0 else 0
                p[c] = (left + up) >> 1


def row_fill(px, w, h):
    carry = [0, 0, 0]
    for y in range(h):
        order = list(range(w)) + list(range(w - 2, -1, -1))
        for x in order:
            p = px[y * w + x]
            if p[3] == 0:
                p[:3] = carry
            else:
                carry = p[:3]


def trunc_div(a, b):
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b > 0) else -q


def diffuse(px, w, h, step, predict):
    """The shared error diffusion, pixel by pixel and channel by channel."""
    zero = [0, 0, 0, 0]
    rows = {}  # (row, x) -> error list

    def err(row, x):
        if row < 0 or x < 0 or x >= w:
            return zero
        return rows.get((row, x), zero)

    taps = [(-2, -1, 2), (-2, 0, 3), (-2, 1, 2), (-1, -2, 2), (-1, -1, 4), (-1, 0, 5), (-1, 1, 4), (-1, 2, 2),
            (0, -2, 3), (0, -1, 5)]
    for y in range(h):
        for x in range(w):
            p = px[y * w + x]
            out = [0, 0, 0, 0]
            for c in range(4):
                e = sum(weight * err(y + dy, x + dx)[c] for dy, dx, weight in taps)
                d = trunc_div(e + 4, 8) if e >= 0 else trunc_div(e - 4, 8)
                carried = trunc_div(d, 256)
                v = p[c]
                if v in (0, 255):
                    continue
                pred = 0
                if predict:
                    left = px[y * w + x - 1][c] if x > 0 else 0
                    up = px[(y - 1) * w + x][c] if y > 0 else 0
                    pred = (up + left) >> 1
                t = carried + v - pred
                if c < 3:
                    t2 = t + step // 2
                    q = t2 - int(math.fmod(t2, step))
                else:
                    t2 = t + 1
                    q = t2 - int(math.fmod(t2, 2))
                n = q + pred
                if 0 <= n <= 255:
                    p[c] = n
                    out[c] = (v - n) * 256
            rows[(y, x)] = out


def predicter(px, w, h, n, single_alpha):
    px = [list(p) for p in px]
    if n <= 85:
        for p in px:
            for c in range(3):
                if 1 <= p[c] <= 254:
                    p[c] -= 1
    if not single_alpha:
        average_fill(px, w, h)
    diffuse(px, w, h, step_of(n, 13), True)
    if not single_alpha:
        average_fill(px, w, h)
    return px


def quantizer(px, w, h, n):
    px = [list(p) for p in px]
    row_fill(px, w, h)
    diffuse(px, w, h, step_of(n, 10), False)
    for p in px:
        if p[3] == 0:
            p[:3] = [0, 0, 0]
    return px
