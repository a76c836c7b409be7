"""Shared helpers of the WebP tests: generated images, the encoder seam, and
the independent readers of WebP files (dwebp, Pillow, webpinfo)."""

import os
import random
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "cli"))

from PIL import Image  # noqa: E402

import e2e  # noqa: E402  (shared helpers of the end-to-end tests)

SEAM = os.environ.get("VARPI_WEBP_SEAM", "")


class Picture:
    """An RGBA image: width, height and a list of (r, g, b, a) tuples."""

    def __init__(self, w, h, pixels):
        self.w, self.h, self.pixels = w, h, list(pixels)

    def rgba(self):
        return bytes(c for p in self.pixels for c in p)

    def colours(self):
        return set(self.pixels)

    def pil(self):
        return Image.frombytes("RGBA", (self.w, self.h), self.rgba())


def generate(w, h, fn):
    return Picture(w, h, [fn(x, y) for y in range(h) for x in range(w)])


def photo(w, h, seed=1, alpha=None):
    """Smooth colour ramps with noise: many colours, correlated neighbours."""
    rnd = random.Random(seed)

    def px(x, y):
        a = 255 if alpha is None else alpha(x, y)
        return ((x * 3 + rnd.randrange(9)) & 255, (y * 5 + x + rnd.randrange(5)) & 255,
                (128 + x - y + rnd.randrange(7)) & 255, a)
    return generate(w, h, px)


def grey_photo(w, h, seed=4):
    """Red and blue follow green: subtract-green pays off."""
    rnd = random.Random(seed)

    def px(x, y):
        g = (x * 2 + y * 3 + rnd.randrange(6)) & 255
        return ((g + rnd.randrange(4)) & 255, g, (g - rnd.randrange(4)) & 255, 255)
    return generate(w, h, px)


def blocks(w, h, colours, size=3, seed=2):
    """Blocks of `size` pixels of colours drawn from the list."""
    rnd = random.Random(seed)
    grid = {}

    def px(x, y):
        key = (x // size, y // size)
        if key not in grid:
            grid[key] = colours[rnd.randrange(len(colours))]
        return grid[key]
    picture = generate(w, h, px)
    # Every colour of the list at least once.
    for i, c in enumerate(colours[:w * h]):
        picture.pixels[i] = c
    return picture


def distinct_colours(n, alpha=255, seed=3):
    rnd = random.Random(seed)
    seen = set()
    while len(seen) < n:
        seen.add((rnd.randrange(256), rnd.randrange(256), rnd.randrange(256), alpha))
    return sorted(seen)


def argb_word(p):
    r, g, b, a = p
    return (a << 24) | (r << 16) | (g << 8) | b


def seam(picture, out_path, **settings):
    """Encodes through the seam; returns (exit status, {decision: value})."""
    raw = out_path + ".rgba"
    with open(raw, "wb") as f:
        f.write(picture.rgba())
    args = [SEAM, raw, str(picture.w), str(picture.h), out_path]
    for name, value in settings.items():
        if name == "palette":
            value = ",".join("%08X" % (v if isinstance(v, int) else argb_word(v)) for v in value)
        args.append("%s=%s" % (name, value))
    p = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
    decisions = {}
    for line in p.stdout.decode().splitlines():
        name, _, value = line.partition("=")
        if name == "palette":
            decisions[name] = [int(v, 16) for v in value.split(",") if v]
        else:
            decisions[name] = int(value)
    return p.returncode, decisions


def dwebp_rgba(path):
    """(width, height, RGBA bytes) by dwebp; None when it refuses the file."""
    p = subprocess.run(["dwebp", "-quiet", "-pam", path, "-o", "-"], stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE)
    if p.returncode != 0:
        return None
    data = p.stdout
    head, _, pixels = data.partition(b"ENDHDR\n")
    fields = dict(line.split(b" ", 1) for line in head.splitlines() if b" " in line)
    return int(fields[b"WIDTH"]), int(fields[b"HEIGHT"]), pixels


def pillow_rgba(path):
    with Image.open(path) as im:
        im.load()
        return im.width, im.height, im.convert("RGBA").tobytes()


def webpinfo(path):
    """{field: value} of `webpinfo -bitstream_info`, or None on an error."""
    p = subprocess.run(["webpinfo", "-bitstream_info", path], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    text = p.stdout.decode()
    if p.returncode != 0 or "No error detected." not in text:
        return None
    fields = {}
    for line in text.splitlines():
        name, sep, value = line.strip().partition(":")
        if sep:
            fields.setdefault(name.strip(), value.strip())
    return fields


def same_image(decoded, picture, exact=True):
    """True when `decoded` (w, h, RGBA bytes) holds the picture; without
    `exact`, fully transparent pixels may differ in colour."""
    expected = (picture.w, picture.h, picture.rgba())
    if exact:
        return decoded is not None and tuple(decoded) == expected
    return e2e.same_pixels(decoded, expected)
