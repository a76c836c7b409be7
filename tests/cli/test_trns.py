"""End to end: tRNS chunks that libpng (and the browsers) do not read as
they stand, and damaged ones. Out of place (after IDAT), repeated, or with a
colour key beyond the bit depth, the tRNS of the input must give the output
the transparency libpng sees in the input, on every road: the optimised PNG,
the re-encode of "-reflate=", the first step of "-qflate=" and the lossless
WebP. A tRNS with a bad CRC fails the file wherever it stands."""

import os
import struct
import unittest
import zlib

from e2e import TempDirTest, chunk, decode_rgba, dwebp_rgba, run, same_pixels

W, H = 40, 20


def png_of(colour_type, rows, before=(), after=()):
    """An 8-bit PNG of raw scanlines with chunks before and after its one
    IDAT. The image data is stored, not compressed, so that every road
    finds a smaller file to write."""
    raw = b"".join(b"\x00" + r for r in rows)
    head = struct.pack(">IIBBBBB", W, H, 8, colour_type, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", head) + b"".join(before) +
            chunk(b"IDAT", zlib.compress(raw, 0)) + b"".join(after) + chunk(b"IEND", b""))


def trns(*samples):
    return chunk(b"tRNS", b"".join(struct.pack(">H", s) for s in samples))


def damaged(c):
    return c[:-1] + bytes([c[-1] ^ 1])


# Every third pixel black (the key colour), the others shades.
RGB = [bytes(v for x in range(W) for v in ((0, 0, 0) if (x + y) % 3 == 0 else (x * 6 + 1, y * 12 + 1, 7)))
       for y in range(H)]
GREY = [bytes(0 if (x + y) % 3 == 0 else x * 6 + 1 for x in range(W)) for y in range(H)]
KEY_PIXELS = sum(1 for y in range(H) for x in range(W) if (x + y) % 3 == 0)

# name: (file, libpng's count of fully transparent pixels in it)
CASES = {
    "tRNS after IDAT": (png_of(2, RGB, after=[trns(0, 0, 0)]), 0),
    "two tRNS, the first counts": (png_of(2, RGB, before=[trns(0, 0, 0), trns(1, 13, 7)]), KEY_PIXELS),
    "grey key 256 in 8 bits": (png_of(0, GREY, before=[trns(256)]), KEY_PIXELS),
}


class MisplacedTrns(TempDirTest):
    def test_outputs_keep_the_transparency_libpng_reads(self):
        for name, (png, transparent) in CASES.items():
            for options, output in (([], "a.png"), (["-reflate=0"], "a.png"), (["-qflate=1"], "a.png"),
                                    (["-webpl"], "a.webp")):
                with self.subTest(case=name, options=options):
                    path = self.write("a.png", png)
                    reference = decode_rgba(path)
                    self.assertEqual(reference[2][3::4].count(0), transparent)
                    status, out = run(options + [path])
                    self.assertEqual(status, 0, out)
                    written = self.path(output)
                    if output == "a.png":
                        self.assertLess(os.path.getsize(written), len(png))
                        result = decode_rgba(written)
                    else:
                        result = dwebp_rgba(written)
                        os.remove(written)
                    self.assertTrue(same_pixels(reference, result))


class DamagedTrns(TempDirTest):
    def test_a_trns_with_a_bad_crc_fails_the_file_on_every_road(self):
        files = {
            "before IDAT": png_of(2, RGB, before=[damaged(trns(0, 0, 0))]),
            "a second one": png_of(2, RGB, before=[trns(0, 0, 0), damaged(trns(1, 13, 7))]),
            "after IDAT": png_of(2, RGB, after=[damaged(trns(0, 0, 0))]),
        }
        for name, png in files.items():
            for options in ([], ["-force"], ["-reflate=0"], ["-webpl"], ["-qflate=1"], ["-qflate=2"]):
                with self.subTest(tRNS=name, options=options):
                    path = self.write("a.png", png)
                    status, out = run(options + [path])
                    self.assertEqual(status, 1, out)
                    self.assertEqual(os.listdir(self.dir), ["a.png"])
                    self.assertEqual(self.read("a.png"), png)

    def test_a_text_chunk_with_a_bad_crc_is_dropped(self):
        png = png_of(2, RGB, before=[damaged(chunk(b"tEXt", b"a\x00b"))])
        path = self.write("a.png", png)
        reference = decode_rgba(path)
        status, out = run([path])
        self.assertEqual(status, 0, out)
        self.assertNotIn(b"tEXt", self.read("a.png"))
        self.assertTrue(same_pixels(reference, decode_rgba(path)))


if __name__ == "__main__":
    unittest.main()
