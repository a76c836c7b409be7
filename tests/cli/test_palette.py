"""End to end: the reductions to a palette, "-palette=" (libimagequant) and
"-spalette=" (the program's own maker), with and without "-palpha". The
results are read back with Pillow and with libpng."""

import random
import subprocess
import unittest

from PIL import Image

from e2e import TempDirTest, decode_rgba, make_png, run

# The most colours each "-palette=" value allows.
PALETTE_COLOURS = {1: 16, 2: 28, 4: 28, 5: 40, 9: 40, 50: 148, 94: 244, 95: 256, 100: 256}


def noisy_rgba(w, h, seed, alpha=True):
    """Rows of RGBA bytes with thousands of colours. With `alpha`, a quarter of
    the pixels are fully transparent (with leftover colours, as editors leave
    them) and others partly transparent."""
    rng = random.Random(seed)
    rows = []
    for y in range(h):
        row = bytearray()
        for x in range(w):
            r, g, b = x * 255 // w, rng.randrange(256), y * 255 // h
            a = 255
            if alpha:
                a = rng.choice((0, 0, 64, 128, 200, 255, 255, 255))
            row += bytes((r, g, b, a))
        rows.append(bytes(row))
    return rows


def pixels_of(rows):
    """[(r, g, b, a)] of RGBA rows."""
    data = b"".join(rows)
    return [tuple(data[i:i + 4]) for i in range(0, len(data), 4)]


class PaletteConversion(TempDirTest):
    def convert(self, rows, w, h, options, palette_png=True):
        """Writes the image, runs varpi with `options` and returns the pixels
        Pillow reads back, after checking that libpng reads the same and, with
        `palette_png`, that the output is a palette PNG."""
        path = self.write("image.png", make_png(w, h, rows))
        status, out = run(["-force"] + options + [path])
        self.assertEqual(status, 0, out)
        reference = decode_rgba(path)
        self.assertIsNotNone(reference, "libpng refuses the output")
        check = subprocess.run(["pngcheck", "-q", path], stdout=subprocess.PIPE)
        self.assertEqual(check.returncode, 0, check.stdout)
        with Image.open(path) as img:
            if palette_png:
                self.assertEqual(img.mode, "P")
            rgba = img.convert("RGBA")
            pixels = list(rgba.getdata())
        self.assertEqual((reference[0], reference[1]), (w, h))
        self.assertEqual(pixels_of([reference[2]]), pixels)
        return pixels

    def test_palette_keeps_to_the_colour_count_of_its_value(self):
        rows = noisy_rgba(64, 48, seed=1)
        self.assertGreater(len(set(pixels_of(rows))), 1000)
        for value, most in sorted(PALETTE_COLOURS.items()):
            with self.subTest(value=value):
                pixels = self.convert(rows, 64, 48, ["-palette=%d" % value])
                self.assertLessEqual(len(set(pixels)), most)
                self.assertGreater(len(set(pixels)), most // 2)
                self.assertEqual({p for p in pixels if p[3] == 0}, {(0, 0, 0, 0)})

    def test_spalette_uses_only_image_colours(self):
        rows = noisy_rgba(64, 48, seed=2)
        visible = {p for p in pixels_of(rows) if p[3] != 0}
        for value in (1, 50, 51, 100):
            with self.subTest(value=value):
                pixels = self.convert(rows, 64, 48, ["-spalette=%d" % value])
                colours = set(pixels)
                self.assertLessEqual(len(colours), 256)
                self.assertEqual({p for p in pixels if p[3] == 0}, {(0, 0, 0, 0)})
                self.assertEqual(colours - visible - {(0, 0, 0, 0)}, set())

    def test_palpha_keeps_the_alpha_channel(self):
        rows = noisy_rgba(64, 48, seed=3)
        before = pixels_of(rows)
        for option in ("-palette=20", "-spalette=100"):
            with self.subTest(option=option):
                # The reduced colours with the alphas kept are more than 256
                # combinations: the PNG stays RGBA.
                pixels = self.convert(rows, 64, 48, [option, "-palpha"], palette_png=False)
                self.assertEqual([p[3] for p in pixels], [p[3] for p in before])
                self.assertEqual({p for p in pixels if p[3] == 0}, {(0, 0, 0, 0)})
                if option.startswith("-spalette"):
                    rgb = {p[:3] for p in before}
                    self.assertEqual({p[:3] for p in pixels if p[3]} - rgb, set())
                else:
                    self.assertLessEqual(len({p[:3] for p in pixels if p[3]}), 76)

    def test_single_colour_gives_one_entry(self):
        rows = [bytes((30, 140, 220, 255)) * 40] * 30
        for option in ("-palette=100", "-spalette=100", "-spalette=1"):
            with self.subTest(option=option):
                pixels = self.convert(rows, 40, 30, [option])
                self.assertEqual(len(set(pixels)), 1)
                if option.startswith("-spalette"):
                    self.assertEqual(pixels[0], (30, 140, 220, 255))

    def test_fully_transparent_image_with_palpha_stays_transparent(self):
        rows = [bytes((90, 10, 200, 0)) * 20] * 20
        for option in ("-palette=50", "-spalette=50"):
            with self.subTest(option=option):
                path = self.write("clear.png", make_png(20, 20, rows))
                status, out = run(["-force", option, "-palpha", path])
                self.assertEqual(status, 0, out)
                w, h, data = decode_rgba(path)
                self.assertEqual(data, bytes(20 * 20 * 4))

    def test_opaque_photo_like_image_shrinks(self):
        rows = noisy_rgba(96, 64, seed=4, alpha=False)
        for option in ("-palette=100", "-spalette=100"):
            with self.subTest(option=option):
                path = self.write("photo.png", make_png(96, 64, rows))
                before = len(self.read("photo.png"))
                status, out = run([option, path])
                self.assertEqual(status, 0, out)
                self.assertLess(len(self.read("photo.png")), before)
                with Image.open(path) as img:
                    self.assertEqual(img.mode, "P")


if __name__ == "__main__":
    unittest.main()
