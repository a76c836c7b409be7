"""Small independent models of the grey conversion and the resampler in
numpy, each step written out plainly rather than mirroring the program's
code, for the end-to-end tests to compare the program's pixels against.
Images are numpy arrays of shape (h, w, 4), uint8."""

import math

import numpy as np

F = np.float32

# "-graycolor=" choice -> (wR, wG, wB); None: the record's defaults.
GRAY_WEIGHTS = {
    1: (F(0.587), F(0.299), F(0.114)),
    2: (F(0.299), F(0.587), F(0.114)),
    3: (F(0.114), F(0.299), F(0.587)),
    None: (F(0.114), F(0.587), F(0.299)),
}


def gray_choice(img):
    """The automatic "-graycolor=" choice from the channel sums over visible
    pixels whose red differs from green and from blue; None on a tie, and a
    rule that would divide by a sum of 0 counts as not met."""
    px = img.reshape(-1, 4).astype(np.int64)
    r, g, b, a = px[:, 0], px[:, 1], px[:, 2], px[:, 3]
    keep = (r != g) & (r != b) & (a != 0)
    sr, sg, sb = (int(c[keep].sum()) for c in (r, g, b))
    if sr < max(sg, sb) and sg and sb and 100 * sr // sg > 95 and 100 * sr // sb > 95:
        return 1
    if sr > sg and sr > sb:
        return 1
    if sg > sr and sg > sb:
        return 2
    if sb > sr and sb > sg:
        return 3
    return None


def gray_values(r, g, b, mode, weights):
    """Grey values of arrays of channel values in single precision, clamped
    to 0..255 and truncated."""
    r, g, b = (np.asarray(c).astype(np.int64) for c in (r, g, b))
    if mode == 1:
        wr, wg, wb = weights
        v = (r.astype(F) * wr + g.astype(F) * wg) + b.astype(F) * wb
    elif mode == 2:
        red = (0.212655 * np.power(r.astype(np.float64), 2.2)).astype(F)
        green = (0.715158 * np.power(g.astype(np.float64), 2.2)).astype(F)
        blue = (0.072187 * np.power(b.astype(np.float64), 2.2)).astype(F)
        total = (red + green) + blue
        # The power is rounded to nearest with halves away from zero.
        v = np.floor(np.power(total.astype(np.float64), 0.454545) + 0.5).astype(F)
    else:
        v = (r + g + b).astype(F) / F(3)
    return np.trunc(np.clip(v, F(0), F(255))).astype(np.uint8)


def grayscale(img, mode, graycolor=None):
    """The converted image and the weight choice in force: visible pixels
    that are not grey already take their grey value; the others keep their
    bytes."""
    choice = graycolor if graycolor is not None else gray_choice(img)
    out = img.copy()
    flat = out.reshape(-1, 4)
    change = (flat[:, 3] != 0) & ~((flat[:, 0] == flat[:, 1]) & (flat[:, 0] == flat[:, 2]))
    v = gray_values(flat[change, 0], flat[change, 1], flat[change, 2], mode, GRAY_WEIGHTS[choice])
    for c in range(3):
        flat[change, c] = v
    return out, choice


def resize_height(w, h, n):
    """The new height, or None when the image is left as it is."""
    if not (24 <= n <= 4096) or not F(n) < F(w):
        return None
    new_h = int(math.floor(float(F(h) / F(w) * F(n)) + 0.5))  # roundf: halves away from zero
    if new_h >= h or new_h == 0:
        return None
    return new_h


def fill_transparent(img):
    """Transparent pixels take the colours of visible neighbours: cleared to
    0, then a carried row fill (forward, then backward from the second-last
    pixel; the carry runs on across rows) of the pixels whose four bytes are
    0, then, per column, a transparent pixel takes the colour above (going
    down) and below (going up) when that is at least as bright."""
    out = img.astype(np.int64).copy()
    h, w = out.shape[:2]
    out[out[:, :, 3] == 0, :3] = 0
    carry = [0, 0, 0]
    for y in range(h):
        for x in list(range(w)) + list(range(w - 2, -1, -1)):
            p = out[y, x]
            if not p.any():
                p[:3] = carry
            else:
                carry = list(p[:3])
    if h > 1:
        for x in range(w):
            for y in range(1, h):
                if out[y, x, 3] == 0 and out[y, x, :3].sum() <= out[y - 1, x, :3].sum():
                    out[y, x, :3] = out[y - 1, x, :3]
            for y in range(h - 2, -1, -1):
                if out[y, x, 3] == 0 and out[y, x, :3].sum() <= out[y + 1, x, :3].sum():
                    out[y, x, :3] = out[y + 1, x, :3]
    return out.astype(np.uint8)


def lanczos_matrix(n_src, n_out):
    """(n_out, n_src) weights: output i at source position i r + (r - 1) / 2,
    the three-lobe Lanczos kernel stretched by r = n_src / n_out, taps over
    the 2 ceil(3 r) nearest samples with the edge samples repeated, each row
    normalised to sum 1."""
    r = n_src / n_out
    s = 1.0 / r
    support = 3.0 / s
    half = math.ceil(support)
    m = np.zeros((n_out, n_src))
    for i in range(n_out):
        pos = i * r + (r - 1) / 2
        base = math.floor(pos)
        for j in range(base - half + 1, base + half + 1):
            x = j - pos
            if abs(x) > support:
                continue
            if abs(x) < 1e-12:
                v = (math.pi * s) * (math.pi * s / 3)
            else:
                v = math.sin(math.pi * s * x) * math.sin(math.pi * s * x / 3) / (x * x)
            m[i, min(max(j, 0), n_src - 1)] += v
        m[i] /= m[i].sum()
    return m


def resize(img, n):
    """The resized image before the final clean-up, as floats clamped to
    0..255 (not rounded), or None when the image is left as it is."""
    h, w = img.shape[:2]
    new_h = resize_height(w, h, n)
    if new_h is None:
        return None
    filled = fill_transparent(img).astype(np.float64)
    wy = lanczos_matrix(h, new_h)
    wx = lanczos_matrix(w, n)
    out = np.einsum("yh,hwc->ywc", wy, filled)
    out = np.einsum("xw,ywc->yxc", wx, out)
    return np.clip(out, 0, 255)
