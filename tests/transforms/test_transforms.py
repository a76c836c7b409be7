"""End to end: "-grayscale=", "-graycolor=", "-resize=", "-rotate=" and
"-crop" run by the program on PNG files written here with zlib and on a real
photograph; the results are read back
with libpng and compared with independent references: a single-precision
model of the grey formulas and a float64 model of the resampler (models.py),
and Pillow's transpose for the turns."""

import os
import shutil
import struct
import sys
import unittest
import zlib

import numpy as np
from PIL import Image

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cli"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import models  # noqa: E402
from e2e import TEST_IMAGES, TempDirTest, chunk, decode_rgba, ihdr, run  # noqa: E402

PHOTO = os.path.join(TEST_IMAGES, "snake.png")


def png_bytes(width, height, raw_rows, colour_type=6, bit_depth=8, extra=b"", level=9):
    """A PNG of unfiltered scanlines, with optional chunks (PLTE, tRNS)
    before IDAT; level 0 stores the data, so any real encode is smaller."""
    raw = b"".join(b"\x00" + r for r in raw_rows)
    ihdr_data = struct.pack(">IIBBBBB", width, height, bit_depth, colour_type, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr_data) + extra +
            chunk(b"IDAT", zlib.compress(raw, level)) + chunk(b"IEND", b""))


def rgba_png(img, level=9):
    h, w = img.shape[:2]
    return png_bytes(w, h, [img[y].tobytes() for y in range(h)], level=level)


def as_array(decoded):
    w, h, pixels = decoded
    return np.frombuffer(pixels, dtype=np.uint8).reshape(h, w, 4).copy()


def photo():
    return np.asarray(Image.open(PHOTO).convert("RGBA")).copy()


def icon(size=48):
    """A round icon: a coloured disc with a soft edge on a transparent
    ground, a white highlight and a dark ring."""
    y, x = np.mgrid[0:size, 0:size].astype(np.float64)
    c = (size - 1) / 2
    d = np.hypot(x - c, y - c)
    img = np.zeros((size, size, 4), dtype=np.uint8)
    img[..., 0] = np.clip(40 + 4 * x, 0, 255)
    img[..., 1] = np.clip(200 - 3 * y, 0, 255)
    img[..., 2] = 160
    img[..., 3] = np.clip((size * 0.45 - d) * 128, 0, 255)
    ring = (d > size * 0.3) & (d < size * 0.35)
    img[ring, :3] = 20
    highlight = np.hypot(x - c * 0.7, y - c * 0.7) < size * 0.08
    img[highlight, :3] = 255
    img[img[..., 3] == 0, :3] = 0
    return img


class Transforms(TempDirTest):
    def convert(self, img_or_bytes, options, name="in.png"):
        """Runs the program with `options` (and "-force") on one file;
        returns the decoded result as an array."""
        data = img_or_bytes if isinstance(img_or_bytes, bytes) else rgba_png(img_or_bytes)
        path = self.write(name, data)
        status, out = run(options + ["-force", path])
        self.assertEqual(status, 0, out)
        decoded = decode_rgba(path)
        self.assertIsNotNone(decoded, "libpng refuses the result of %s" % options)
        return as_array(decoded)


class Grayscale(Transforms):
    def test_worked_pixels_in_every_mode(self):
        # Pure blue and the linear-light examples, a grey pixel, a partly
        # transparent coloured pixel and a transparent one.
        row = np.array([[[0, 0, 255, 255], [255, 0, 0, 255], [0, 255, 0, 255], [200, 100, 50, 255],
                         [90, 90, 90, 255], [200, 100, 50, 77], [0, 0, 0, 0], [17, 200, 3, 255]]],
                       dtype=np.uint8)
        for mode, graycolor in ((1, 2), (2, None), (3, None), (1, None), (1, 3)):
            with self.subTest(mode=mode, graycolor=graycolor):
                options = ["-grayscale=%d" % mode] + (["-graycolor=%d" % graycolor] if graycolor else [])
                got = self.convert(row, options)
                expected, _ = models.grayscale(row, mode, graycolor)
                np.testing.assert_array_equal(got, expected)
        blue = self.convert(row, ["-grayscale=1", "-graycolor=2"])[0, 0, 0]
        self.assertEqual(blue, 29)
        self.assertEqual(list(self.convert(row, ["-grayscale=2"])[0, :4, 0]), [77, 126, 219, 128])
        self.assertEqual(self.convert(row, ["-grayscale=3"])[0, 0, 0], 85)

    def test_automatic_weight_choice(self):
        # Channel sums of one pixel each, in mode 1 where the weights show.
        cases = {
            (100, 200, 150): 2,   # green largest
            (97, 100, 98): 1,     # red within 5 % of both others
            (50, 200, 200): None,  # a tie: the record's weights
            (10, 0, 200): 3,      # no green at all: blue largest
            (100, 102, 0): 2,     # no blue: green largest
        }
        for pixel, choice in cases.items():
            with self.subTest(pixel=pixel):
                img = np.array([[list(pixel) + [255]] * 3], dtype=np.uint8)
                got = self.convert(img, ["-grayscale=1"])
                expected, model_choice = models.grayscale(img, 1)
                self.assertEqual(model_choice, choice)
                np.testing.assert_array_equal(got, expected)

    def test_grey_with_alpha_only_when_transparent(self):
        opaque = np.zeros((6, 7, 4), dtype=np.uint8)
        opaque[..., 0] = 250
        opaque[..., 1] = np.arange(7) * 30
        opaque[..., 3] = 255
        translucent = opaque.copy()
        translucent[2, 3, 3] = 100
        for img, colour_type in ((opaque, 0), (translucent, 4)):
            path = self.write("t.png", rgba_png(img))
            status, out = run(["-grayscale=3", "-force", path])
            self.assertEqual(status, 0, out)
            _, _, depth, ctype, _ = ihdr(self.read("t.png"))
            self.assertEqual((ctype, depth), (colour_type, 8))
            np.testing.assert_array_equal(as_array(decode_rgba(path)), models.grayscale(img, 3)[0])

    def test_low_bit_depth_and_keyed_inputs(self):
        # The grey result is written with 8 bits and no colour key, whatever
        # the input's bit depth and tRNS.
        palette = [(255, 0, 0), (0, 0, 255), (30, 200, 90), (250, 250, 0)] + \
                  [(i * 16, 255 - i * 16, i * 5) for i in range(12)]
        plte = chunk(b"PLTE", bytes(c for p in palette for c in p))

        def packed(indices, depth):
            per = 8 // depth
            out = bytearray()
            for i in range(0, len(indices), per):
                byte = 0
                for j, v in enumerate(indices[i:i + per]):
                    byte |= v << (8 - depth * (j + 1))
                out.append(byte)
            return bytes(out)

        width, height = 16, 3
        for depth in (1, 2, 4):
            with self.subTest(palette_depth=depth):
                rows = [packed([(x + y) % (1 << depth) for x in range(width)], depth) for y in range(height)]
                data = png_bytes(width, height, rows, colour_type=3, bit_depth=depth, extra=plte)
                source = as_array(decode_rgba(self.write("src.png", data)))
                got = self.convert(data, ["-grayscale=2"])
                np.testing.assert_array_equal(got, models.grayscale(source, 2)[0])

        # RGB with a key colour that no pixel has; the average of
        # (200, 250, 150) is the key's red value 200.
        rgb = [bytes([200, 250, 150, 10, 20, 30, 255, 0, 0, 200, 200, 200]) for _ in range(4)]
        trns = chunk(b"tRNS", struct.pack(">HHH", 200, 0, 0))
        data = png_bytes(4, 4, rgb, colour_type=2, extra=trns)
        source = as_array(decode_rgba(self.write("src.png", data)))
        self.assertTrue((source[..., 3] == 255).all())
        got = self.convert(data, ["-grayscale=3"])
        np.testing.assert_array_equal(got, models.grayscale(source, 3)[0])
        self.assertTrue((got[..., 3] == 255).all())

        # 16-bit RGB: the high bytes, written as 8-bit grey.
        rows16 = [b"".join(struct.pack(">HHH", 0x1234 * (x + 1), 0xFF00 - x * 4096, 0x8080) for x in range(5))
                  for _ in range(5)]
        data = png_bytes(5, 5, rows16, colour_type=2, bit_depth=16)
        source = as_array(decode_rgba(self.write("src.png", data)))
        got = self.convert(data, ["-grayscale=1"], name="deep.png")
        np.testing.assert_array_equal(got, models.grayscale(source, 1)[0])
        self.assertEqual(ihdr(self.read("deep.png"))[2:4], (8, 0))

    def test_photograph(self):
        img = photo()
        for mode in (1, 2, 3):
            with self.subTest(mode=mode):
                got = self.convert(img, ["-grayscale=%d" % mode])
                np.testing.assert_array_equal(got, models.grayscale(img, mode)[0])


class Resize(Transforms):
    def assertMatchesModel(self, got, img, n):
        """Within 1 of the model in every channel; a pixel left nearly
        transparent may instead be cleared to 0, 0, 0, 0 (the clean-up of
        faint colour at transparent edges)."""
        want = models.resize(img, n)
        self.assertEqual(got.shape, want.shape)
        diff = np.abs(got.astype(np.float64) - want)
        cleared = (got == 0).all(axis=2) & (want[..., 3] < 6.5)
        bad = (diff > 1.0).any(axis=2) & ~cleared
        self.assertFalse(bad.any(), "%d pixels off, e.g. at %s: %s vs %s" % (
            bad.sum(), np.argwhere(bad)[:1].tolist(), got[bad][:1].tolist(), want[bad][:1].tolist()))
        # The clean-up only touches faint pixels whose red and green differ.
        faint = (np.rint(want[..., 3]) <= 4) & (np.abs(want[..., 0] - want[..., 1]) > 2)
        self.assertTrue((got[faint] == 0).all())

    def test_photograph_against_the_model(self):
        img = photo()
        for n in (200, 451):
            with self.subTest(width=n):
                got = self.convert(img, ["-resize=%d" % n])
                self.assertMatchesModel(got, img, n)
                self.assertTrue((got[..., 3] == 255).all())  # opaque stays opaque

    def test_icon_with_transparency_against_the_model(self):
        img = icon(48)
        got = self.convert(img, ["-resize=24"])
        self.assertEqual(got.shape, (24, 24, 4))
        self.assertMatchesModel(got, img, 24)
        # The transparent corners stay fully transparent, the middle opaque.
        self.assertTrue((got[:3, :3] == 0).all())
        self.assertTrue((got[10:14, 10:14, 3] == 255).all())

    def test_fully_transparent_image_becomes_transparent_black(self):
        img = np.zeros((30, 40, 4), dtype=np.uint8)
        img[..., 0] = 99
        img[..., 2] = np.arange(40)
        got = self.convert(img, ["-resize=24"])
        self.assertEqual(got.shape, (18, 24, 4))
        self.assertTrue((got == 0).all())

    def test_sizes(self):
        rng = np.random.default_rng(7)
        cases = [((300, 400), 200, (267, 200)),   # portrait: the width becomes 200
                 ((400, 300), 200, (150, 200)),
                 ((100, 60), 100, (60, 100)),     # not narrower: unchanged
                 ((100, 60), 150, (60, 100)),
                 ((100, 2), 99, (2, 100))]         # the height would not shrink
        for (w, h), n, shape in cases:
            with self.subTest(size=(w, h), width=n):
                img = rng.integers(0, 256, size=(h, w, 4), dtype=np.uint8)
                img[..., 3] = 255
                got = self.convert(img, ["-resize=%d" % n])
                self.assertEqual(got.shape[:2], shape)
                if shape == (h, w):
                    np.testing.assert_array_equal(got, img)

    def test_narrowing_to_no_row_leaves_the_image_whole(self):
        # 100 x 1 to 24 wide would round to a height of 0. The image stays
        # as it is and is still optimised (stored input, so any encode is
        # smaller), not dropped.
        img = np.zeros((1, 100, 4), dtype=np.uint8)
        img[0, :, 0] = np.arange(100)
        img[0, :, 3] = 255
        path = self.write("wide.png", rgba_png(img, level=0))
        before = os.path.getsize(path)
        status, out = run(["-resize=24", path])
        self.assertEqual(status, 0, out)
        self.assertLess(os.path.getsize(path), before)
        np.testing.assert_array_equal(as_array(decode_rgba(path)), img)


class RotateAndCrop(Transforms):
    def test_turns_match_pillow(self):
        rng = np.random.default_rng(3)
        small = rng.integers(0, 256, size=(5, 7, 4), dtype=np.uint8)
        small[..., 3] = rng.choice([0, 128, 255], size=(5, 7))
        small[small[..., 3] == 0, :3] = 0
        turns = {1: Image.Transpose.ROTATE_270, 2: Image.Transpose.ROTATE_180, 3: Image.Transpose.ROTATE_90}
        for img in (small, photo()):
            for value, method in turns.items():
                with self.subTest(shape=img.shape, rotate=value):
                    got = self.convert(img, ["-rotate=%d" % value])
                    want = np.asarray(Image.fromarray(img, "RGBA").transpose(method))
                    np.testing.assert_array_equal(got, want)

    def framed(self, inner, top, bottom, left, right, colour=(255, 255, 255, 255)):
        h, w = inner.shape[:2]
        out = np.empty((h + top + bottom, w + left + right, 4), dtype=np.uint8)
        out[...] = colour
        out[top:top + h, left:left + w] = inner
        return out

    def test_crop(self):
        img = photo()[100:220, 150:310]
        cases = [
            ("frame two wide", self.framed(img, 2, 2, 2, 2), img),
            ("border on the top and right only", self.framed(img, 5, 0, 0, 3, (10, 20, 30, 255)), img),
            ("transparent border below", self.framed(img, 0, 4, 0, 0, (0, 0, 0, 0)), img),
            ("no border", img, img),
        ]
        for name, source, want in cases:
            with self.subTest(name):
                np.testing.assert_array_equal(self.convert(source, ["-crop"]), want)

    def test_crop_keeps_white_columns_under_red_rows(self):
        img = photo()[:40, :50].copy()
        img[:2] = (255, 0, 0, 255)
        img[2:, :2] = (255, 255, 255, 255)
        np.testing.assert_array_equal(self.convert(img, ["-crop"]), img[2:])

    def test_crop_to_nothing_leaves_the_image_whole(self):
        # One colour and stripes are uniform in every row or column; the
        # image stays as it is and is still optimised.
        one = np.full((20, 30, 4), (9, 80, 200, 255), dtype=np.uint8)
        stripes = np.zeros((20, 30, 4), dtype=np.uint8)
        stripes[..., 3] = 255
        stripes[:, :, 1] = (np.arange(20) * 12)[:, None]
        for name, img in (("one colour", one), ("stripes", stripes), ("vertical stripes", stripes.transpose(1, 0, 2))):
            with self.subTest(name):
                path = self.write("flat.png", rgba_png(np.ascontiguousarray(img), level=0))
                before = os.path.getsize(path)
                status, out = run(["-crop", path])
                self.assertEqual(status, 0, out)
                self.assertLess(os.path.getsize(path), before)
                np.testing.assert_array_equal(as_array(decode_rgba(path)), img)


if __name__ == "__main__":
    unittest.main()
