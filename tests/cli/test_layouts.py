"""End to end: chunk layouts that libpng reads its own way, on every road.
A PLTE after IDAT changes nothing and a second PLTE before it fails the file;
a palette and a tRNS both longer than the bit depth allows, which libpng and
the browsers read two ways, fail the roads that decode the palette and go on
in the re-encode modes only where the chunks come back as they stood (never
when another tRNS follows, which libpng takes instead); a tRNS that does not
count is not held against the palette; bytes after the zlib stream are read
past and dropped by a rewrite. Every output must show what libpng shows in
the input (and Chromium too, for the chunks after IDAT)."""

import os
import struct
import unittest
import zlib

from e2e import (CHROMIUM, TempDirTest, chromium_screenshot, chunk, chunks, decode_rgba, dwebp_rgba,
                 run_process, same_pixels)

W, H = 40, 20
JUNK = b"stray bytes"


def palette_png(depth, rows, before, after=(), idat=None):
    """A palette PNG of raw scanlines with chunks before and after its one
    IDAT. By default the image data is stored, so that every road finds a
    smaller file to write; `idat` makes the IDAT chunks of its own."""
    head = struct.pack(">IIBBBBB", W, H, depth, 3, 0, 0, 0)
    raw = b"".join(b"\x00" + r for r in rows)
    data = idat(raw) if idat else chunk(b"IDAT", zlib.compress(raw, 0))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", head) + b"".join(before) + data + b"".join(after) +
            chunk(b"IEND", b""))


def plte(*rgb):
    return chunk(b"PLTE", bytes(rgb))


def trns(*alphas):
    return chunk(b"tRNS", bytes(alphas))


RED_GREEN = plte(255, 0, 0, 0, 255, 0)
BLUE_WHITE = plte(0, 0, 255, 255, 255, 255)
FOUR = plte(0, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255)
FIVE = plte(0, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255, 9, 9, 9)
# Entries 0 and 1 in a checkerboard: 8 bits, 1 bit; entries 0 to 3 in a row at 2 bits.
ROWS_8 = [bytes((x + y) % 2 for x in range(W)) for y in range(H)]
ROWS_1 = [bytes([0x55 if y % 2 else 0xAA]) * (W // 8) for y in range(H)]
ROWS_2 = [bytes([0x1B]) * (W // 4) for y in range(H)]


def compressed(tail=b"", extra_idat=b""):
    """IDAT data compressed by zlib (so that "-qflate=2" takes the file as
    compact and re-encodes its stream alone), with `tail` after the zlib
    stream in the same chunk and `extra_idat` as a second IDAT."""
    def make(raw):
        out = chunk(b"IDAT", zlib.compress(raw, 9) + tail)
        return out + chunk(b"IDAT", extra_idat) if extra_idat else out
    return make


DECODE_ROADS = (["-force"], ["-pre"], ["-reset"], ["-alpha"], ["-s4", "-psortb=3"], ["-webpl"], [])
REENCODE_ROADS = (["-reflate=0"], ["-inflate"], ["-qflate=1"], ["-qflate=2"])
SECOND_PLTE = "a second PLTE chunk"
TWO_WAYS = "its PLTE and tRNS are longer than its bit depth allows"
DAMAGED = "cannot be decoded: a damaged or unsupported PNG"

# name: (file, reason on the decode roads, reason on the re-encode roads);
# no reason: the road goes on and its output shows what libpng shows.
LAYOUTS = {
    "the same PLTE again after IDAT": (palette_png(8, ROWS_8, [RED_GREEN, trns(0, 128)], [RED_GREEN]), None, None),
    "a PLTE of other colours after IDAT":
        (palette_png(8, ROWS_8, [RED_GREEN, trns(0, 128)], [BLUE_WHITE]), None, None),
    "a second PLTE before IDAT":
        (palette_png(8, ROWS_8, [RED_GREEN, BLUE_WHITE, trns(0, 128)]), SECOND_PLTE, SECOND_PLTE),
    # A rewrite cuts the tRNS after its last value below 255: 0, 128 and
    # 255 would come back as a tRNS of two, which libpng takes.
    "1 bit, 4 entries, tRNS of 3 ending in 255":
        (palette_png(1, ROWS_1, [FOUR, trns(0, 128, 255)]), TWO_WAYS, TWO_WAYS),
    "1 bit, 4 entries, tRNS of 3": (palette_png(1, ROWS_1, [FOUR, trns(0, 128, 64)]), TWO_WAYS, None),
    "2 bits, 5 entries, tRNS of 5": (palette_png(2, ROWS_2, [FIVE, trns(0, 128, 64, 32, 16)]), TWO_WAYS, None),
    # libpng skips the long tRNS and takes the next one before IDAT, which
    # browsers skip: no rewrite keeps both readings.
    "1 bit, 4 entries, tRNS of 3, then a tRNS of 1":
        (palette_png(1, ROWS_1, [FOUR, trns(0, 128, 64), trns(0)]), TWO_WAYS, TWO_WAYS),
    "2 bits, 5 entries, tRNS of 5, then two more":
        (palette_png(2, ROWS_2, [FIVE, trns(0, 128, 64, 32, 16), trns(0, 128), trns(7)]), TWO_WAYS, TWO_WAYS),
    # A tRNS that does not count is not held against the palette; one that
    # counts is, and so is one before PLTE, though libpng skips both.
    "a tRNS longer than the palette after IDAT": (palette_png(8, ROWS_8, [RED_GREEN], [trns(0, 128, 64)]), None, None),
    "a longer PLTE and tRNS after IDAT, stray bytes after the stream":
        (palette_png(8, ROWS_8, [RED_GREEN, trns(0, 128)], [FOUR, trns(0, 128, 64)], idat=compressed(tail=JUNK)),
         None, None),
    "a second tRNS longer than the palette":
        (palette_png(8, ROWS_8, [RED_GREEN, trns(0, 128), trns(0, 128, 64, 32)]), None, None),
    "a tRNS longer than the palette": (palette_png(8, ROWS_8, [RED_GREEN, trns(0, 128, 64)]), DAMAGED, DAMAGED),
    "a tRNS before PLTE": (palette_png(8, ROWS_8, [trns(0, 128), RED_GREEN]), DAMAGED, DAMAGED),
    "bytes after the Adler-32 in the same IDAT":
        (palette_png(8, ROWS_8, [RED_GREEN, trns(0, 128)], idat=compressed(tail=JUNK)), None, None),
    "an IDAT of stray bytes after the stream":
        (palette_png(8, ROWS_8, [RED_GREEN, trns(0, 128)], idat=compressed(extra_idat=JUNK)), None, None),
}


def palette_chunks(png):
    return [c for c in chunks(png) if c[0] in (b"PLTE", b"tRNS")]


class Layouts(TempDirTest):
    def test_every_road_shows_what_libpng_shows_or_fails(self):
        for name, (png, decode_reason, reencode_reason) in LAYOUTS.items():
            for options in DECODE_ROADS + REENCODE_ROADS:
                reencode = options in REENCODE_ROADS
                reason = reencode_reason if reencode else decode_reason
                with self.subTest(layout=name, options=options):
                    path = self.write("a.png", png)
                    reference = decode_rgba(path)
                    p = run_process(options + [path])
                    err = p.stderr.decode()
                    if reason:
                        self.assertEqual(p.returncode, 1, err)
                        self.assertIn(reason, err)
                        self.assertEqual(os.listdir(self.dir), ["a.png"])
                        self.assertEqual(self.read("a.png"), png)
                        if reason == SECOND_PLTE:
                            self.assertIsNone(reference)  # libpng refuses it too
                        continue
                    self.assertEqual(p.returncode, 0, err)
                    if options == ["-webpl"]:
                        result = dwebp_rgba(self.path("a.webp"))
                        os.remove(self.path("a.webp"))
                    else:
                        result = decode_rgba(path)
                        out = self.read("a.png")
                        # A rewrite drops the bytes after the stream; "-inflate"
                        # and the second step of "-qflate=2" always rewrite.
                        if options in (["-inflate"], ["-qflate=2"]) or out != png:
                            self.assertNotEqual(out, png)
                            self.assertNotIn(JUNK, out)
                        # The palette the re-encode keeps is read as before.
                        if reencode and decode_reason == TWO_WAYS:
                            self.assertEqual(palette_chunks(out), palette_chunks(png))
                    self.assertTrue(same_pixels(reference, result))


BACKGROUND = (40, 90, 160)


def over_background(rgba, x, y):
    """libpng's pixel (x, y) as a browser shows it over the page colour."""
    r, g, b, a = rgba[2][4 * (y * W + x):4 * (y * W + x) + 4]
    return tuple((c * a + bg * (255 - a) + 127) // 255 for c, bg in zip((r, g, b), BACKGROUND))


# The layouts whose chunks after IDAT libpng reads past. The last one
# looks compact, so the second step of "-qflate=2" copies them as they stand.
LATER_CHUNKS = ("the same PLTE again after IDAT", "a PLTE of other colours after IDAT",
                "a tRNS longer than the palette after IDAT",
                "a longer PLTE and tRNS after IDAT, stray bytes after the stream")


@unittest.skipUnless(CHROMIUM, "chromium is not installed")
class LaterChunksInChromium(TempDirTest):
    def test_chromium_shows_the_outputs_as_libpng_shows_the_input(self):
        from PIL import Image

        names = []
        for layout in LATER_CHUNKS:
            png = LAYOUTS[layout][0]
            for options in ([], ["-reflate=0"], ["-qflate=2"]):
                name = "%d.png" % len(names)
                path = self.write(name, png)
                p = run_process(options + [path])
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertNotEqual(self.read(name), png)
                names.append((name, decode_rgba(self.write("in-" + name, png))))
        images = "".join("<img src='%s' style='position:absolute;left:0;top:%dpx'>" % (name, i * (H + 4))
                         for i, (name, _) in enumerate(names))
        page = "<html><body style='margin:0;background:rgb%s'>%s</body></html>" % (BACKGROUND, images)
        self.write("page.html", page.encode())
        chromium_screenshot("file://" + self.path("page.html"), self.path("shot.png"), 200, len(names) * (H + 4) + 40)
        shot = Image.open(self.path("shot.png")).convert("RGB")
        for i, (name, reference) in enumerate(names):
            for y in range(H):
                for x in range(W):
                    seen = shot.getpixel((x, i * (H + 4) + y))
                    wanted = over_background(reference, x, y)
                    self.assertTrue(all(abs(a - b) <= 2 for a, b in zip(seen, wanted)),
                                    "%s at (%d, %d): %s, libpng %s" % (name, x, y, seen, wanted))


if __name__ == "__main__":
    unittest.main()
