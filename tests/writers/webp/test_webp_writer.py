"""End to end: "-webpl", "-wpal", "-webp=" and "-wsample=" on real files.
Lossless outputs must decode (dwebp, Pillow) to libpng's pixels of the
input; lossy outputs must be what cwebp writes at the quality the program
promises; the keep-or-drop rule decides which files exist."""

import os
import random
import shutil
import struct
import subprocess
import unittest
import zlib

from webp_tools import (SEAM, Picture, argb_word, dwebp_rgba, photo, pillow_rgba, same_image, seam, webpinfo)
from e2e import TempDirTest, chunk, decode_rgba, make_png, run, suite_files

HAVE_TOOLS = all(shutil.which(t) for t in ("dwebp", "cwebp", "webpinfo"))


def palette_png(w, h, indices, palette, filters=None):
    """An 8-bit palette PNG written here: PLTE and tRNS from the RGBA
    palette, each row filtered by its type in `filters` (0 None, 1 Sub,
    2 Up)."""
    filters = filters or [0] * h
    raw = []
    previous = bytes(w)
    for y in range(h):
        row = bytes(indices[y * w:(y + 1) * w])
        kind = filters[y]
        if kind == 1:
            line = bytes((row[x] - (row[x - 1] if x else 0)) & 255 for x in range(w))
        elif kind == 2:
            line = bytes((row[x] - previous[x]) & 255 for x in range(w))
        else:
            line = row
        raw.append(bytes([kind]) + line)
        previous = row
    ihdr = struct.pack(">IIBBBBB", w, h, 8, 3, 0, 0, 0)
    plte = b"".join(bytes(p[:3]) for p in palette)
    trns = bytes(p[3] for p in palette)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"PLTE", plte) + chunk(b"tRNS", trns) +
            chunk(b"IDAT", zlib.compress(b"".join(raw), 9)) + chunk(b"IEND", b""))


def rgba_png(picture):
    """An RGBA PNG of the picture, written here with zlib."""
    data = picture.rgba()
    row = picture.w * 4
    return make_png(picture.w, picture.h, [data[y * row:(y + 1) * row] for y in range(picture.h)])


def as_picture(decoded):
    w, h, data = decoded
    return Picture(w, h, [tuple(data[i:i + 4]) for i in range(0, len(data), 4)])


def zero_transparent(picture):
    """What the program hands the lossless encoder: invisible pixels 0."""
    return Picture(picture.w, picture.h, [p if p[3] else (0, 0, 0, 0) for p in picture.pixels])


@unittest.skipUnless(HAVE_TOOLS and SEAM, "needs dwebp, cwebp, webpinfo and the encoder seam")
class WriterTest(TempDirTest):
    def webp(self, args, name, data):
        """Writes `name`, runs varpi on it, returns the path of the WebP."""
        self.write(name, data)
        status, out = run(args + [self.path(name)])
        self.assertEqual(status, 0, out)
        return self.path(os.path.splitext(name)[0] + ".webp")

    def seam_bytes(self, picture, **settings):
        path = self.path("seam.webp")
        status, decisions = seam(picture, path, **settings)
        self.assertEqual(status, 0, decisions)
        with open(path, "rb") as f:
            return f.read()


class SuiteLossless(WriterTest):
    def check_folder(self, args):
        names = []
        for src in suite_files(corrupt=False):
            name = os.path.basename(src)
            shutil.copyfile(src, self.path(name))
            names.append(name)
        status, out = run(args + ["-force", self.dir])
        self.assertEqual(status, 0, out)
        for name in names:
            with self.subTest(image=name, args=args):
                expected = as_picture(decode_rgba(self.path(name)))
                out = self.path(name[:-4] + ".webp")
                self.assertTrue(same_image(dwebp_rgba(out), expected, exact=False), "dwebp")
                self.assertTrue(same_image(pillow_rgba(out), expected, exact=False), "Pillow")
                self.assertEqual(webpinfo(out)["Format"], "Lossless (2)")

    def test_webpl_keeps_every_pixel(self):
        self.check_folder(["-webpl"])

    def test_wpal_keeps_every_pixel(self):
        self.check_folder(["-wpal", "-s4"])

    def test_wpal_after_a_palette_ordering_keeps_every_pixel(self):
        self.check_folder(["-wpal", "-psortb=1", "-nodeflate"])


class LosslessSettings(WriterTest):
    def test_effort_follows_the_level(self):
        picture = photo(45, 33, seed=8, alpha=lambda x, y: 0 if x < 5 else 255)
        png = rgba_png(picture)
        for level, method, quality in ((["-nodeflate"], 0, 0), ([], 4, 50), (["-s1"], 4, 99), (["-s2"], 5, 99),
                                       (["-s3"], 5, 100), (["-s4"], 6, 100)):
            with self.subTest(level=level):
                out = self.webp(["-webpl", "-force"] + level, "a.png", png)
                expected = self.seam_bytes(zero_transparent(picture), method=method, quality=quality)
                self.assertEqual(self.read("a.webp"), expected)
                self.assertTrue(same_image(dwebp_rgba(out), picture, exact=False))
                os.remove(out)

    def palette_image(self):
        rnd = random.Random(5)
        palette = [(rnd.randrange(256), rnd.randrange(256), rnd.randrange(256), 255) for _ in range(11)]
        palette += [(10, 20, 30, 0), (10, 20, 30, 255)]
        w, h = 29, 13
        indices = [((x // 4) * 3 + y // 3) % len(palette) for y in range(h) for x in range(w)]
        return w, h, indices, palette

    def test_wpal_hands_over_the_png_palette(self):
        w, h, indices, palette = self.palette_image()
        words = [0 if p[3] == 0 else argb_word(p) for p in palette]
        self.assertIn(0xFF0A141E, words)
        pixels = zero_transparent(Picture(w, h, [palette[i] for i in indices]))
        for filters, predictor in (([0] * h, 0), ([0] * 5 + [1] + [0] * (h - 6), 1), ([2] * h, 1)):
            with self.subTest(filters=filters):
                out = self.webp(["-wpal", "-force"], "p.png", palette_png(w, h, indices, palette, filters))
                expected = self.seam_bytes(pixels, method=4, quality=50, exact=1, force_palette=1,
                                           force_predictor=predictor, palette_sorting=77, palette=words)
                self.assertEqual(self.read("p.webp"), expected)
                self.assertTrue(same_image(dwebp_rgba(out), pixels))
                self.assertEqual(webpinfo(out)["1st transform"], "Color Indexing (3)")
                self.assertEqual(webpinfo(out)["No. of colors"], str(len(palette)))
                os.remove(out)

    def test_wpal_after_a_colour_change_keeps_the_changed_pixels(self):
        # "-posterize=" moves the colours away from the PNG's palette: the
        # WebP must still hold the posterized image, as the PNG road writes it.
        w, h, indices, palette = self.palette_image()
        png = palette_png(w, h, indices, palette, [1] * h)
        self.write("png.png", png)
        status, out = run(["-posterize=50", "-force", self.path("png.png")])
        self.assertEqual(status, 0, out)
        expected = as_picture(decode_rgba(self.path("png.png")))
        self.assertNotEqual(expected.colours() - {(0, 0, 0, 0)},
                            {p for p in palette if p[3]} - {(0, 0, 0, 0)})
        out = self.webp(["-wpal", "-posterize=50", "-force"], "p.png", png)
        self.assertTrue(same_image(dwebp_rgba(out), expected, exact=False))
        self.assertTrue(same_image(pillow_rgba(out), expected, exact=False))

    def test_wpal_without_a_png_palette_is_plain_lossless(self):
        picture = photo(20, 20, seed=3)
        self.webp(["-webpl", "-force"], "a.png", rgba_png(picture))
        plain = self.read("a.webp")
        os.remove(self.path("a.webp"))
        self.webp(["-wpal", "-force"], "a.png", rgba_png(picture))
        self.assertEqual(self.read("a.webp"), plain)


@unittest.skipUnless(HAVE_TOOLS, "needs dwebp and cwebp")
class Lossy(WriterTest):
    def cwebp(self, png_name, *args):
        out = self.path("cwebp.webp")
        subprocess.run(["cwebp", "-quiet"] + list(args) + [self.path(png_name), "-o", out], check=True)
        with open(out, "rb") as f:
            return f.read()

    def test_quality_rule_and_sharp_conversion(self):
        png = rgba_png(photo(96, 64, seed=6))
        for args, cwebp_args in ((["-webp=80"], ["-q", "78", "-m", "4"]),
                                 (["-webp=50"], ["-q", "60", "-m", "4"]),
                                 (["-webp=62"], ["-q", "60", "-m", "4"]),
                                 (["-webp=100"], ["-q", "98", "-m", "4"]),
                                 (["-webp=80", "-wsample=1"], ["-q", "78", "-m", "4", "-sharp_yuv"])):
            with self.subTest(args=args):
                self.webp(args + ["-force"], "a.png", png)
                self.assertEqual(self.read("a.webp"), self.cwebp("a.png", *cwebp_args))
                self.assertEqual(webpinfo(self.path("a.webp"))["Format"], "Lossy (1)")
                os.remove(self.path("a.webp"))

    def test_alpha_survives_lossy_coding(self):
        # The alpha plane of a lossy file is coded by the lossless encoder.
        def alpha(x, y):
            return 0 if x < 12 else 255 if y < 20 else (x * 7 + y) & 255
        picture = photo(64, 48, seed=2, alpha=alpha)
        out = self.webp(["-webp=90", "-force"], "a.png", rgba_png(picture))
        w, h, data = dwebp_rgba(out)
        self.assertEqual((w, h), (64, 48))
        self.assertEqual(data[3::4], picture.rgba()[3::4])
        self.assertEqual(pillow_rgba(out)[2][3::4], picture.rgba()[3::4])


class KeepOrDrop(WriterTest):
    def noise_png(self):
        """Black and white noise: a 1-bit PNG far smaller than any lossy WebP."""
        rnd = random.Random(1)
        w, h = 64, 64
        rows = [bytes(rnd.randrange(256) for _ in range(w // 8)) for _ in range(h)]
        return make_png(w, h, rows, colour_type=0, bit_depth=1)

    def test_not_smaller_than_the_input_is_dropped_unless_forced(self):
        png = self.noise_png()
        self.webp(["-webp=90"], "a.png", png)
        self.assertFalse(os.path.exists(self.path("a.webp")))
        self.webp(["-webp=90", "-force"], "a.png", png)
        self.assertGreater(len(self.read("a.webp")), len(png))
        self.assertEqual(self.read("a.png"), png)

    def test_an_existing_output_is_the_limit(self):
        png = rgba_png(photo(40, 40, seed=4))
        self.webp(["-webpl", "-force"], "a.png", png)
        fresh = self.read("a.webp")
        self.assertLess(len(fresh), len(png))
        # A smaller file of that name stays.
        self.write("a.webp", b"RIFF small")
        self.webp(["-webpl"], "a.png", png)
        self.assertEqual(self.read("a.webp"), b"RIFF small")
        # A larger one is replaced.
        self.write("a.webp", b"x" * (len(fresh) + 1))
        self.webp(["-webpl"], "a.png", png)
        self.assertEqual(self.read("a.webp"), fresh)
        # One of the same size too, but only when forced.
        self.write("a.webp", b"y" * len(fresh))
        self.webp(["-webpl"], "a.png", png)
        self.assertEqual(self.read("a.webp"), b"y" * len(fresh))
        self.webp(["-webpl", "-force"], "a.png", png)
        self.assertEqual(self.read("a.webp"), fresh)

    def test_wider_or_higher_than_webp_allows_fails(self):
        # 16383 pixels is WebP's limit on either side: one more, and the file
        # fails; at the limit the output is written.
        self.assertSizeLimit([["-webpl"], ["-webpl", "-force"], ["-webp=80"], ["-webp=80", "-force"]],
                             [(16384, 1, False), (1, 16384, False), (16383, 2, True)], "a.webp",
                             lambda path: dwebp_rgba(path)[:2])

if __name__ == "__main__":
    unittest.main()
