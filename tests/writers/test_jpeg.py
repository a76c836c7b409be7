"""End-to-end tests of "-jpeg=", "-jsample=" and "-jprogressive=": the files
the binary writes, checked with libjpeg-turbo's own tools (cjpeg, djpeg,
jpegtran) and Pillow."""

import os
import subprocess
import tempfile
import unittest

from jpeg_tools import (Image, cjpeg, djpeg, frame, markers, max_difference, photo, pillow, png_bytes, scans,
                        strip_app0, writer_quality)
from e2e import TempDirTest, run

# The fixed progressive script, in jpegtran's notation.
FIXED_SCRIPT_COLOUR = """0: 0 0 0 0; 1 2: 0 0 0 0; 0: 1 8 0 2; 1: 1 8 0 0; 2: 1 8 0 0; 0: 9 63 0 2;
0: 1 63 2 1; 0: 1 63 1 0; 1: 9 63 0 0; 2: 9 63 0 0;"""
FIXED_SCRIPT_GREY = "0: 0 0 0 0; 0: 1 8 0 2; 0: 9 63 0 2; 0: 1 63 2 1; 0: 1 63 1 0;"


def jpegtran(data, *args):
    return subprocess.run(["jpegtran"] + list(args), input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          check=True).stdout


class JpegTest(TempDirTest):
    def convert(self, image, *options, name="a"):
        """Writes `image` as NAME.png, runs varpi with the options on it and
        returns the .jpg bytes (None when none was written)."""
        self.write(name + ".png", png_bytes(image))
        status, out = run(list(options) + [self.path(name + ".png")])
        self.assertEqual(status, 0, out)
        jpg = self.path(name + ".jpg")
        return self.read(name + ".jpg") if os.path.exists(jpg) else None


class Baseline(JpegTest):
    def test_same_file_as_cjpeg_at_the_writer_quality(self):
        # The quality rule: 61 and 62 encode at 60, 63 at 61, 100 at 98; the
        # layouts are those of cjpeg's sampling options.
        source = photo(61, 43)
        layouts = {0: ["-sample", "1x1"], 2: ["-sample", "2x2"], 3: ["-grayscale"]}
        for q in (61, 62, 63, 85, 100):
            for jsample, args in layouts.items():
                with self.subTest(q=q, jsample=jsample):
                    got = self.convert(source, "-force", "-jpeg=%d" % q, "-jsample=%d" % jsample)
                    want = cjpeg(source, "-quality", str(writer_quality(q)), "-optimize", *args)
                    self.assertEqual(got, want)

    def test_outputs_decode_with_djpeg_and_pillow(self):
        source = photo(50, 37)
        for jsample, components in ((0, 3), (1, 3), (2, 3), (3, 1)):
            with self.subTest(jsample=jsample):
                data = self.convert(source, "-force", "-jpeg=95", "-jsample=%d" % jsample)
                sof, precision, w, h, comps = frame(data)
                self.assertEqual((sof, precision, w, h, len(comps)), (0xC0, 8, 50, 37, components))
                luma = comps[0][1:3]
                self.assertEqual(luma, (1, 1) if jsample in (0, 3) else (2, 2))
                by_djpeg, by_pillow = djpeg(data), pillow(data)
                self.assertEqual(by_djpeg.size, (50, 37))
                self.assertEqual(by_pillow.mode, "RGB" if components == 3 else "L")
                reference = source if components == 3 else source.convert("L")
                self.assertLess(max_difference(by_pillow, by_djpeg), 3)
                self.assertLess(max_difference(by_djpeg, reference), 48)

    def test_sharp_chroma_keeps_saturated_detail_closer(self):
        # Thin red lines on black: plain 4:2:0 smears and darkens them; the
        # sharp layout fits luma and chroma to the decoder's upsampling.
        image = Image.new("RGB", (64, 64))
        image.putdata([(230, 20, 20) if (x // 2) % 3 == 0 else (10, 10, 10) for y in range(64) for x in range(64)])
        errors = {}
        for jsample in (1, 2):
            decoded = djpeg(self.convert(image, "-force", "-jpeg=90", "-jsample=%d" % jsample))
            errors[jsample] = sum((a - b) ** 2 for a, b in zip(decoded.tobytes(), image.tobytes()))
        self.assertLess(errors[1], errors[2] * 0.9, errors)


class Flattening(JpegTest):
    def test_transparency_is_flattened_onto_the_transform_colour(self):
        # 16 x 16 blocks: half-transparent black, fully transparent red,
        # opaque orange. Over white the first becomes grey 128; the second
        # becomes the transform colour itself.
        def pixel(x, y):
            return [(0, 0, 0, 128), (255, 0, 0, 0), (200, 100, 50, 255)][x // 16]

        image = Image.new("RGBA", (48, 16))
        image.putdata([pixel(x, y) for y in range(16) for x in range(48)])
        for rgb, second in ((None, (255, 255, 255)), ((10, 200, 30), (10, 200, 30))):
            with self.subTest(rgb=rgb):
                options = ["-force", "-jpeg=100"]
                if rgb:
                    options += ["-rgb:"] + [str(c) for c in rgb]
                decoded = djpeg(self.convert(image, *options))
                blended = 128 if rgb is None else None
                if blended is not None:
                    for c in decoded.getpixel((8, 8)):
                        self.assertLessEqual(abs(c - blended), 2)
                for got, want in zip(decoded.getpixel((24, 8)), second):
                    self.assertLessEqual(abs(got - want), 2)
                for got, want in zip(decoded.getpixel((40, 8)), (200, 100, 50)):
                    self.assertLessEqual(abs(got - want), 2)


class KeepOrDrop(JpegTest):
    def test_rule_with_and_without_an_existing_jpg(self):
        photo_image = photo(64, 64)
        flat = Image.new("RGB", (64, 64), (90, 140, 200))  # a tiny PNG, a larger JPEG
        big_old = b"\xff" * 200000
        small_old = b"\xff" * 100
        cases = [
            # (what, image, existing .jpg, force, written?)
            ("smaller than the PNG", photo_image, None, False, True),
            ("not smaller than the PNG", flat, None, False, False),
            ("not smaller than the PNG, forced", flat, None, True, True),
            ("smaller than the existing JPEG", photo_image, big_old, False, True),
            ("not smaller than the existing JPEG", photo_image, small_old, False, False),
            ("not smaller than the existing JPEG, forced", photo_image, small_old, True, True),
        ]
        for what, image, old, force, written in cases:
            with self.subTest(what):
                self.tearDown()
                self.setUp()
                if old is not None:
                    self.write("a.jpg", old)
                options = ["-jpeg=80"] + (["-force"] if force else [])
                data = self.convert(image, *options)
                if written:
                    self.assertEqual(data[:2], b"\xff\xd8")
                    self.assertEqual(djpeg(data).size, (64, 64))
                elif old is None:
                    self.assertIsNone(data)
                else:
                    self.assertEqual(data, old)
                self.assertEqual(sorted(os.listdir(self.dir)), ["a.jpg", "a.png"] if data else ["a.png"])

    def test_wider_or_higher_than_jpeg_allows_fails(self):
        # JPEG holds 65535 pixels on either side and libjpeg-turbo encodes
        # 65500: one more, and the file fails; at the limit the JPEG is
        # written.
        self.assertSizeLimit([["-jpeg=80"], ["-jpeg=80", "-force"]],
                             [(65536, 1, False), (65501, 1, False), (1, 65501, False), (65500, 1, True)], "a.jpg",
                             lambda path: djpeg(open(path, "rb").read()).size)


class Progressive(JpegTest):
    def check_progressive(self, data, baseline):
        self.assertEqual(frame(data)[0], 0xC2)
        found = markers(data)
        self.assertNotIn(0xE0, found)  # no JFIF APP0
        self.assertNotIn(0xEE, found)  # no Adobe APP14
        self.assertEqual(djpeg(data).tobytes(), djpeg(baseline).tobytes())
        self.assertEqual(pillow(data).tobytes(), pillow(baseline).tobytes())

    def test_fixed_script_is_jpegtrans_with_that_script(self):
        with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as f:
            script = f.name
        try:
            for jsample, text, count in ((0, FIXED_SCRIPT_COLOUR, 10), (2, FIXED_SCRIPT_COLOUR, 10),
                                         (3, FIXED_SCRIPT_GREY, 5)):
                with self.subTest(jsample=jsample):
                    with open(script, "w") as f:
                        f.write(text)
                    source = photo(96, 80)
                    baseline = self.convert(source, "-force", "-jpeg=85", "-jsample=%d" % jsample, name="b")
                    data = self.convert(source, "-force", "-jpeg=85", "-jsample=%d" % jsample, "-jprogressive=1")
                    self.check_progressive(data, baseline)
                    self.assertEqual(len(scans(data)), count)
                    if count == 10:
                        self.assertEqual(scans(data)[:2], [((1,), 0, 0, 0, 0), ((2, 3), 0, 0, 0, 0)])
                    reference = jpegtran(baseline, "-copy", "none", "-optimize", "-scans", script)
                    self.assertEqual(data, strip_app0(reference))
        finally:
            os.unlink(script)

    def test_searched_scripts_are_never_larger_than_the_fixed_one(self):
        for source in (photo(120, 90), photo(33, 200).convert("L").convert("RGB")):
            for jsample in (0, 1, 3):
                with self.subTest(size=source.size, jsample=jsample):
                    baseline = self.convert(source, "-force", "-jpeg=85", "-jsample=%d" % jsample, name="b")
                    fixed = self.convert(source, "-force", "-jpeg=85", "-jsample=%d" % jsample, "-jprogressive=1",
                                         name="c")
                    searched = self.convert(source, "-force", "-jpeg=85", "-jsample=%d" % jsample,
                                            "-jprogressive=2")
                    self.check_progressive(searched, baseline)
                    self.assertLessEqual(len(searched), len(fixed))

    def test_progressive_only_when_smaller_unless_forced(self):
        # On a tiny image the scan headers outweigh what the scans save.
        tiny = photo(8, 8)
        self.write("a.jpg", b"\xff" * 100000)
        data = self.convert(tiny, "-jpeg=80", "-jprogressive=1")
        self.assertEqual(frame(data)[0], 0xC0)
        forced = self.convert(tiny, "-jpeg=80", "-jprogressive=1", "-force")
        self.assertEqual(frame(forced)[0], 0xC2)
        self.assertGreater(len(forced), len(data))
        # On a photograph the progressive file is smaller and replaces the
        # baseline one without "-force".
        data = self.convert(photo(160, 120), "-jpeg=80", "-jprogressive=2", name="p")
        self.assertEqual(frame(data)[0], 0xC2)

    def test_an_older_jpg_is_never_transcoded(self):
        # The new JPEG is not smaller than the existing one, so nothing is
        # written: the existing file (baseline, standard tables, which a
        # transcoding would shrink) stays exactly as it was.
        source = photo(160, 120)
        old = cjpeg(source, "-quality", "20", "-baseline")
        self.assertEqual(frame(old)[0], 0xC0)
        for mode in (1, 2):
            with self.subTest(mode=mode):
                self.write("a.jpg", old)
                self.assertEqual(self.convert(source, "-jpeg=90", "-jprogressive=%d" % mode), old)

    def test_no_output_no_progressive_step(self):
        flat = Image.new("RGB", (64, 64), (90, 140, 200))
        self.assertIsNone(self.convert(flat, "-jpeg=80", "-jprogressive=1"))


if __name__ == "__main__":
    unittest.main()
