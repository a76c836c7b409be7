"""End-to-end tests of "-svgz=" and of SVGZ input: the framing and text of the
written files checked with Python's gzip, zlib and base64, the JPEGs inside
with cjpeg, djpeg and Pillow, and the way back to PNG."""

import base64
import gzip
import io
import os
import re
import resource
import signal
import struct
import subprocess
import time
import unittest
import zlib

from jpeg_tools import (JFIF, Image, adobe, cjpeg, djpeg, frame, max_difference, photo, pillow, png_bytes,
                        quant_tables, with_component_ids, with_segment, without_segments, writer_quality)
from e2e import (NOT_FOUND, VARPI, TempDirTest, chunks, default_signals, deflate_block_types, end_process,
                 filter_types, ihdr, process_state, read_stderr_until, run, run_process, temp_files)

# The allocation failure library and the program with its stop hooks, where
# the build has them (tests/cli).
SHIM = os.environ.get("VARPI_ALLOC_FAILURE", "")
HOOKED = os.environ.get("VARPI_HOOKED_BIN", "")

SVG = re.compile(
    r"<svg width='(\d+)' height='(\d+)' xmlns='http://www\.w3\.org/2000/svg' "
    r"xmlns:xlink='http://www\.w3\.org/1999/xlink'><defs><mask id='alpha'><image "
    r"xlink:href='data:image/jpeg;base64,([A-Za-z0-9+/=]*)' width='(\d+)' height='(\d+)'></image></mask></defs>"
    r"<image mask='url\(#alpha\)' xlink:href='data:image/jpeg;base64,([A-Za-z0-9+/=]*)' "
    r"width='(\d+)' height='(\d+)'></image></svg>")


def alpha_ramp(x, y):
    return min(255, x * 3 + y * 4)


def mask_element(jpeg, w, h):
    return ("<mask id='alpha'><image xlink:href='data:image/jpeg;base64,%s' width='%d' height='%d'></image></mask>"
            % (base64.b64encode(jpeg).decode(), w, h))


def image_element(jpeg, w, h):
    return ("<image mask='url(#alpha)' xlink:href='data:image/jpeg;base64,%s' width='%d' height='%d'></image>"
            % (base64.b64encode(jpeg).decode(), w, h))


def svgz_of(mask_jpeg, colour_jpeg, w, h, before="", after=""):
    """An SVGZ file of the program's format made here, with gzip; `before`
    and `after` are put in before the mask and after the colour image."""
    text = ("<svg width='%d' height='%d' xmlns='http://www.w3.org/2000/svg' xmlns:xlink='http://www.w3.org/1999/xlink'>"
            "%s<defs>%s</defs>%s%s</svg>") % (w, h, before, mask_element(mask_jpeg, w, h),
                                               image_element(colour_jpeg, w, h), after)
    return gzip.compress(text.encode())


def zero_scan_jpeg(w, h):
    """A grey baseline JPEG whose every block has DC difference 0 and no AC
    coefficient: with one-bit codes for both, its scan is all zero bits, a
    few bytes per thousand blocks, and it decodes to grey 128."""
    blocks = ((w + 7) // 8) * ((h + 7) // 8)
    one_code = b"\x01" + b"\x00" * 15 + b"\x00"  # one code of length 1, symbol 0
    return (b"\xff\xd8" + b"\xff\xdb\x00\x43\x00" + b"\x01" * 64 +
            b"\xff\xc0" + struct.pack(">HBHHB", 11, 8, h, w, 1) + b"\x01\x11\x00" +
            b"\xff\xc4\x00\x14\x00" + one_code + b"\xff\xc4\x00\x14\x10" + one_code +
            b"\xff\xda\x00\x08\x01\x01\x00\x00\x3f\x00" + b"\x00" * ((2 * blocks + 7) // 8) + b"\xff\xd9")


def stored_png_size(w, h):
    """The size of the reader's PNG: signature, IHDR, IDAT with the zlib
    header, stored blocks of 65535 bytes and Adler-32, IEND."""
    rows = (1 + 4 * w) * h
    return 8 + 25 + 12 + 2 + rows + 5 * ((rows - 1) // 65535 + 1) + 4 + 12


def named_gzip(data):
    """One gzip member of `data` whose header names a file (FNAME)."""
    buf = io.BytesIO()
    with gzip.GzipFile(filename="a.svg", mode="wb", fileobj=buf, mtime=0) as f:
        f.write(data)
    return buf.getvalue()


class SvgzTest(TempDirTest):
    def convert(self, image, *options, name="a"):
        """NAME.png through varpi with the options; the .svgz bytes or None."""
        self.write(name + ".png", png_bytes(image))
        status, out = run(list(options) + [self.path(name + ".png")])
        self.assertEqual(status, 0, out)
        p = self.path(name + ".svgz")
        return self.read(name + ".svgz") if os.path.exists(p) else None

    def parts(self, svgz):
        """(text, width, height, mask JPEG, colour JPEG) of a written file."""
        text = gzip.decompress(svgz).decode("ascii")
        m = SVG.fullmatch(text)
        self.assertIsNotNone(m, text[:300])
        w, h = int(m.group(1)), int(m.group(2))
        for g in (4, 7):
            self.assertEqual(m.group(g), str(w))
        for g in (5, 8):
            self.assertEqual(m.group(g), str(h))
        mask = base64.b64decode(m.group(3), validate=True)
        colour = base64.b64decode(m.group(6), validate=True)
        # No padding or line breaks beyond what base64 needs.
        self.assertEqual(base64.b64encode(mask).decode(), m.group(3))
        self.assertEqual(base64.b64encode(colour).decode(), m.group(6))
        return text, w, h, mask, colour


class Writer(SvgzTest):
    def test_gzip_framing_and_text(self):
        source = photo(53, 31, alpha_ramp)
        before = int(time.time())
        data = self.convert(source, "-svgz=85", "-force")
        after = int(time.time())
        self.assertEqual(data[:4], b"\x1f\x8b\x08\x00")
        mtime = struct.unpack("<I", data[4:8])[0]
        self.assertTrue(before - 1 <= mtime <= after + 1, (before, mtime, after))
        self.assertEqual(data[8:10], b"\x02\x03")
        text, w, h, mask, colour = self.parts(data)
        self.assertEqual((w, h), (53, 31))
        crc, isize = struct.unpack("<II", data[-8:])
        self.assertEqual(crc, zlib.crc32(text.encode()))
        self.assertEqual(isize, len(text))
        # One member: the raw DEFLATE stream ends right before the trailer.
        d = zlib.decompressobj(-15)
        self.assertEqual(d.decompress(data[10:-8]), text.encode())
        self.assertTrue(d.eof)
        self.assertEqual(d.unused_data, b"")

        # The mask: a grey JPEG of the alpha at quality 92.
        self.assertEqual(len(frame(mask)[4]), 1)
        self.assertEqual(quant_tables(mask)[0],
                         quant_tables(cjpeg(Image.new("L", (8, 8)), "-quality", "92", "-grayscale"))[0])
        alpha = Image.new("L", source.size)
        alpha.putdata([alpha_ramp(x, y) for y in range(31) for x in range(53)])
        self.assertLess(max_difference(djpeg(mask), alpha), 8)
        # The colour: the pixels as they are (the driver has given fully
        # transparent ones the colour 0), at the writer quality, 4:4:4 by
        # default.
        self.assertEqual(quant_tables(colour)[0],
                         quant_tables(cjpeg(Image.new("RGB", (8, 8)), "-quality", str(writer_quality(85))))[0])
        self.assertEqual([c[1:3] for c in frame(colour)[4]], [(1, 1)] * 3)
        expected = Image.new("RGB", source.size)
        expected.putdata([p[:3] if p[3] else (0, 0, 0) for p in source.getdata()])
        self.assertLess(max_difference(djpeg(colour), expected), 24)
        self.assertEqual(pillow(colour).size, (53, 31))

    def test_one_by_one(self):
        image = Image.new("RGBA", (1, 1), (10, 20, 30, 40))
        text, w, h, mask, colour = self.parts(self.convert(image, "-svgz=70", "-force"))
        self.assertEqual(text.count("'1'"), 6)
        self.assertEqual(djpeg(mask).size, (1, 1))

    def test_grey_image_gets_a_grey_colour_jpeg(self):
        image = photo(40, 30, alpha_ramp)
        grey = Image.merge("RGBA", [image.getchannel("R")] * 3 + [image.getchannel("A")])
        for jsample in (0, 1, 2):
            with self.subTest(jsample=jsample):
                colour = self.parts(self.convert(grey, "-svgz=80", "-force", "-jsample=%d" % jsample))[4]
                self.assertEqual(len(frame(colour)[4]), 1)
        colour = self.parts(self.convert(image, "-svgz=80", "-force", "-jsample=2"))[4]
        self.assertEqual([c[1:3] for c in frame(colour)[4]], [(2, 2), (1, 1), (1, 1)])

    def test_opaque_image_writes_nothing(self):
        self.write("a.png", png_bytes(photo(40, 30)))
        status, out = run(["-svgz=80", self.path("a.png")])
        self.assertEqual(status, 0)
        self.assertSummary(out, 1)
        self.assertEqual(os.listdir(self.dir), ["a.png"])

    def test_keep_or_drop_compares_the_uncompressed_text(self):
        image = photo(64, 48, alpha_ramp)
        first = self.convert(image, "-svgz=80", "-force")
        text_length = len(gzip.decompress(first))
        # An existing file larger than the compressed document but not
        # larger than the text: nothing is written.
        between = b"x" * (len(first) + (text_length - len(first)) // 2)
        self.assertLess(len(first), len(between))
        self.write("a.svgz", between)
        self.assertEqual(self.convert(image, "-svgz=80"), between)
        self.write("a.svgz", b"x" * (text_length + 1))
        self.assertEqual(gzip.decompress(self.convert(image, "-svgz=80"))[:4], b"<svg")
        self.write("a.svgz", b"x" * 10)
        self.assertEqual(gzip.decompress(self.convert(image, "-svgz=80", "-force"))[:4], b"<svg")

    def test_image_jpeg_cannot_hold_fails(self):
        # 70000 pixels wide: no JPEG can hold it; 65501: libjpeg-turbo
        # encodes at most 65500. There is no document to write, not even
        # with "-force": the file fails (status 1, not counted).
        for w in (70000, 65501):
            with self.subTest(width=w):
                self.tearDown()
                self.setUp()
                png = png_bytes(Image.new("RGBA", (w, 1), (1, 2, 3, 100)))
                self.write("a.png", png)
                self.assertEqual(run(["-svgz=80", "-force", self.path("a.png")]), (1, NOT_FOUND))
                self.assertEqual(self.read("a.png"), png)
                self.assertEqual(os.listdir(self.dir), ["a.png"])


class Reader(SvgzTest):
    def read_back(self, svgz_bytes):
        """a.svgz through varpi; (exit status, the -svgz.png bytes or None)."""
        self.write("a.svgz", svgz_bytes)
        status, out = run([self.path("a.svgz")])
        p = self.path("a-svgz.png")
        return status, (self.read("a-svgz.png") if os.path.exists(p) else None)

    def test_round_trip(self):
        for jsample in (0, 1, 2, 3):
            with self.subTest(jsample=jsample):
                source = photo(45, 27, alpha_ramp)
                svgz = self.convert(source, "-svgz=95", "-force", "-jsample=%d" % jsample)
                _, w, h, mask, colour = self.parts(svgz)
                status, png = self.read_back(svgz)
                self.assertEqual(status, 0)
                # 8-bit RGBA, filter type 0 on every row, stored blocks.
                self.assertEqual(ihdr(png), (45, 27, 8, 6, 0))
                self.assertEqual(filter_types(png), [0] * 27)
                self.assertEqual(set(deflate_block_types(png)), {0})
                self.assertEqual([k for k, _ in chunks(png)], [b"IHDR", b"IDAT", b"IEND"])
                back = pillow(png)
                self.assertEqual(back.size, (45, 27))
                # Colour and alpha are those of the two JPEGs as libjpeg
                # decodes them, up to the different chroma upsampling.
                self.assertLess(max_difference(back.getchannel("A"), djpeg(mask)), 3)
                reference = djpeg(colour).convert("RGB")
                limit = 3 if jsample in (0, 3) else 40
                self.assertLess(max_difference(back.convert("RGB"), reference), limit)
                # And close to the original picture.
                self.assertLess(max_difference(back.getchannel("A"), source.getchannel("A")), 10)

    def test_round_trip_of_every_small_size(self):
        # Chroma planes of one or two samples across or down (subsampled
        # images up to 4 pixels a side) read back like every other size.
        sizes = [(w, h) for w in range(1, 10) for h in range(1, 10)]
        for jsample in (0, 1, 2, 3):
            with self.subTest(jsample=jsample):
                pngs = []
                for w, h in sizes:
                    name = "s%d-%dx%d" % (jsample, w, h)
                    self.write(name + ".png", png_bytes(photo(w, h, alpha_ramp)))
                    pngs.append(self.path(name + ".png"))
                status, out = run(["-svgz=90", "-force", "-jsample=%d" % jsample] + pngs)
                self.assertEqual(status, 0, out)
                status, out = run([p[:-4] + ".svgz" for p in pngs])
                self.assertEqual(status, 0, out)
                for (w, h), p in zip(sizes, pngs):
                    _, _, _, mask, colour = self.parts(self.read(p[:-4] + ".svgz"))
                    back = pillow(self.read(p[:-4] + "-svgz.png"))
                    self.assertEqual((back.mode, back.size), ("RGBA", (w, h)))
                    self.assertLess(max_difference(back.getchannel("A"), djpeg(mask)), 3, (w, h))
                    # Subsampled chroma is upsampled by another filter than
                    # libjpeg's.
                    limit = 3 if jsample in (0, 3) else 16
                    self.assertLess(max_difference(back.convert("RGB"), djpeg(colour).convert("RGB")), limit, (w, h))

    def test_png_is_rgba_when_every_alpha_is_255(self):
        mask = cjpeg(Image.new("L", (16, 8), 255), "-quality", "92", "-grayscale")
        colour = cjpeg(photo(16, 8), "-quality", "90")
        status, png = self.read_back(svgz_of(mask, colour, 16, 8))
        self.assertEqual(ihdr(png)[3], 6)
        self.assertEqual(set(pillow(png).getchannel("A").tobytes()), {255})

    def test_colour_jpeg_in_each_colour_space(self):
        # The colour JPEG reads as djpeg reads it, whichever way the file
        # says what its three components are: cjpeg's usual YCbCr with a
        # JFIF marker, "cjpeg -rgb" (an Adobe marker with transform 0 and
        # the component ids R, G, B), or grey. The markers and ids are
        # weighed as libjpeg weighs them. Every case is 4:4:4 but the last,
        # so only the two inverse transforms (and the colour conversion's
        # rounding) part the two decoders; in the last, the chroma
        # upsampling filters too.
        source = photo(45, 27)
        ycc = cjpeg(source, "-quality", "95", "-sample", "1x1")
        rgb = cjpeg(source, "-quality", "95", "-rgb")
        self.assertEqual([c[0] for c in frame(rgb)[4]], [ord("R"), ord("G"), ord("B")])
        bare_rgb = without_segments(rgb, 0xEE)
        cases = [
            ("YCbCr with a JFIF marker (cjpeg)", ycc, 2),
            ("RGB with an Adobe marker, transform 0 (cjpeg -rgb)", rgb, 1),
            ("RGB by the component ids R, G, B alone", bare_rgb, 1),
            ("RGB by an Adobe marker over the ids 1, 2, 3",
             with_segment(with_component_ids(bare_rgb, (1, 2, 3)), 0xEE, adobe(0)), 1),
            ("YCbCr by an Adobe marker with transform 1 over the ids R, G, B",
             with_segment(bare_rgb, 0xEE, adobe(1)), 2),
            ("YCbCr by a JFIF marker beside an Adobe marker with transform 0", with_segment(rgb, 0xE0, JFIF), 2),
            ("YCbCr by the ids 1, 2, 3 without markers", with_component_ids(without_segments(ycc, 0xE0), (1, 2, 3)),
             2),
            ("grey (cjpeg -grayscale)", cjpeg(source, "-grayscale"), 1),
            ("grey with an Adobe marker, transform 0",
             with_segment(without_segments(cjpeg(source, "-grayscale"), 0xE0), 0xEE, adobe(0)), 1),
            ("RGB with G and B subsampled 2 x 2", cjpeg(source, "-quality", "95", "-rgb", "-sample", "1x1,2x2,2x2"),
             6),
        ]
        alpha = Image.new("L", (45, 27))
        alpha.putdata([alpha_ramp(x, y) for y in range(27) for x in range(45)])
        mask = cjpeg(alpha, "-grayscale", "-quality", "92")
        for what, colour, limit in cases:
            with self.subTest(what):
                status, png = self.read_back(svgz_of(mask, colour, 45, 27))
                self.assertEqual(status, 0)
                back = pillow(png)
                self.assertEqual((back.mode, back.size), ("RGBA", (45, 27)))
                self.assertLessEqual(max_difference(back.convert("RGB"), djpeg(colour).convert("RGB")), limit)
                self.assertLessEqual(max_difference(back.getchannel("A"), djpeg(mask)), 1)

    def test_only_the_writers_own_text_is_read(self):
        # Any text other than the one varpi writes may show a browser other
        # images than the two the reader cuts out of it: an image hidden in
        # a comment, a second image drawn over the first, a second mask
        # (the first element of an id is the one used), an href beside the
        # xlink:href (SVG 2 takes href), an element on top, a style that
        # hides the images. Each fails with the reason and writes nothing,
        # and so does a text whose size is not its colour image's; a file
        # the writer made, and the same text made here, read back.
        red = cjpeg(Image.new("RGB", (16, 8), (255, 0, 0)), "-quality", "95")
        white = cjpeg(Image.new("RGB", (16, 8), (255, 255, 255)), "-quality", "95")
        mask = cjpeg(Image.new("L", (16, 8), 255), "-grayscale", "-quality", "92")
        clear = cjpeg(Image.new("L", (16, 8), 0), "-grayscale", "-quality", "92")
        status, png = self.read_back(self.convert(photo(16, 8, alpha_ramp), "-svgz=80", "-force"))
        self.assertEqual(status, 0)
        status, png = self.read_back(svgz_of(mask, red, 16, 8))
        self.assertEqual(status, 0)
        self.assertLessEqual(max_difference(pillow(png).convert("RGB"), Image.new("RGB", (16, 8), (255, 0, 0))), 2)
        text = gzip.decompress(svgz_of(mask, red, 16, 8)).decode()
        white64 = base64.b64encode(white).decode()
        end = " width='16' height='8'></image></svg>"
        cases = [
            ("colour image in a comment", svgz_of(mask, red, 16, 8, "<!-- %s -->" % image_element(white, 16, 8))),
            ("mask in a CDATA section",
             svgz_of(mask, red, 16, 8, "<![CDATA[ <defs>%s</defs> ]]>" % mask_element(clear, 16, 8))),
            ("colour image in a processing instruction",
             svgz_of(mask, red, 16, 8, "<?x %s ?>" % image_element(white, 16, 8))),
            ("an XML declaration", gzip.compress(("<?xml version='1.0'?>" + text).encode())),
            ("second colour image, drawn over the first", svgz_of(mask, red, 16, 8, "", image_element(white, 16, 8))),
            ("second colour image in double quotes",
             svgz_of(mask, red, 16, 8, "", image_element(white, 16, 8).replace("'", '"'))),
            ("second mask", svgz_of(mask, red, 16, 8, "<defs>%s</defs>" % mask_element(clear, 16, 8))),
            ("an earlier mask in double quotes",
             svgz_of(mask, red, 16, 8, ("<defs>%s</defs>" % mask_element(clear, 16, 8)).replace("'", '"'))),
            ("an href beside the xlink:href",
             gzip.compress(text.replace(end, " href='data:image/jpeg;base64,%s'%s" % (white64, end)).encode())),
            ("a rect drawn on top", svgz_of(mask, red, 16, 8, "", "<rect width='16' height='8' fill='white'/>")),
            ("a style that hides the images", svgz_of(mask, red, 16, 8, "<style>image{display:none}</style>")),
            ("a NUL byte at the end", gzip.compress((text + "\0").encode())),
            ("a line break at the end", gzip.compress((text + "\n").encode())),
            ("another size in the text than its images'", svgz_of(mask, red, 17, 8)),
            # A viewer may read only the first of several gzip members.
            ("the text in two gzip members", gzip.compress(text[:99].encode()) + gzip.compress(text[99:].encode())),
            ("a file name in the gzip header", named_gzip(text.encode())),
        ]
        for what, data in cases:
            with self.subTest(what):
                self.write("a.svgz", data)
                if os.path.exists(self.path("a-svgz.png")):
                    os.unlink(self.path("a-svgz.png"))
                p = run_process([self.path("a.svgz")])
                self.assertEqual((p.returncode, p.stdout.decode()), (1, NOT_FOUND))
                self.assertRegex(p.stderr.decode(), "^varpi: %s: not an SVGZ of varpi's own form: "
                                 % re.escape(self.path("a.svgz")))
                self.assertFalse(os.path.exists(self.path("a-svgz.png")))

    def test_files_it_cannot_read_fail_and_write_nothing(self):
        # As a PNG that cannot be decoded: status 1, nothing written, nothing
        # counted.
        colour = cjpeg(photo(16, 8), "-quality", "90")
        mask = cjpeg(Image.new("L", (16, 8), 200), "-quality", "92", "-grayscale")
        good = svgz_of(mask, colour, 16, 8)
        sof = colour.index(b"\xff\xc0")
        huge_frame = colour[:sof + 5] + b"\xff\xff\xff\xff" + colour[sof + 9:]  # 65535 x 65535
        zeros = zero_scan_jpeg(16000, 16000)
        rgb = cjpeg(photo(16, 8), "-rgb")
        buf = io.BytesIO()
        photo(16, 8).convert("CMYK").save(buf, "JPEG")
        cmyk_jpeg = buf.getvalue()
        self.assertEqual(len(frame(cmyk_jpeg)[4]), 4)
        damaged, unread = "its colour image is a damaged JPEG", "of a kind the reader does not read"
        gzip_damaged = "cannot be read: its gzip stream is damaged"
        # (what, the file, the memory it may use, what its failure says)
        cases = [
            ("colour JPEG cut short", svgz_of(mask, colour[:len(colour) // 2], 16, 8), None, damaged),
            ("colour not a JPEG", svgz_of(mask, b"GIF89a" + b"\0" * 40, 16, 8), None, damaged),
            ("progressive colour JPEG", svgz_of(mask, cjpeg(photo(16, 8), "-progressive"), 16, 8), None, unread),
            ("CMYK colour JPEG", svgz_of(mask, cmyk_jpeg, 16, 8), None, unread),
            # libjpeg only guesses at YCbCr here, with a warning.
            ("colour JPEG of three components with Adobe transform 2 (YCCK)",
             svgz_of(mask, with_segment(without_segments(rgb, 0xEE), 0xEE, adobe(2)), 16, 8), None, unread),
            ("colour frame of 65535 x 65535", svgz_of(mask, huge_frame, 16, 8), None, "its colour image is"),
            ("mask missing", gzip.compress(gzip.decompress(good).replace(b"id='alpha'", b"id='beta'")), None,
             "not an SVGZ of varpi's own form"),
            ("mask of another size", svgz_of(cjpeg(Image.new("L", (8, 8), 9), "-grayscale"), colour, 16, 8), None,
             "its alpha mask is not a grey image of 16 x 8 pixels"),
            ("mask in colour", svgz_of(colour, colour, 16, 8), None, "its alpha mask is not a grey image"),
            ("gzip stream cut short", good[:len(good) - 30], None, gzip_damaged),
            ("gzip CRC wrong", good[:-8] + struct.pack("<I", (zlib.crc32(gzip.decompress(good)) + 1) & 0xFFFFFFFF)
             + good[-4:], None, gzip_damaged),
            ("gzip garbage", b"\x1f\x8b\x08" + bytes(range(256)) * 4, None, gzip_damaged),
            ("not an SVG", gzip.compress(bytes(range(256)) * 4), None, "not an SVGZ of varpi's own form"),
            # 16000 x 16000: planes of 256 MB, a PNG of 1 GB.
            ("memory runs out", svgz_of(zeros, zeros, 16000, 16000), 400 << 20, "out of memory"),
        ]
        for what, data, memory, reason in cases:
            with self.subTest(what):
                if os.path.exists(self.path("a-svgz.png")):
                    os.unlink(self.path("a-svgz.png"))  # a case before this one failed
                self.write("a.svgz", data)

                def limit_memory(memory=memory):
                    if memory:
                        resource.setrlimit(resource.RLIMIT_AS, (memory, memory))

                p = subprocess.run([VARPI, self.path("a.svgz")], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   stdin=subprocess.DEVNULL, preexec_fn=limit_memory, timeout=300,
                                   env=dict(os.environ, MALLOC_ARENA_MAX="2"))
                out = p.stdout.decode()
                self.assertEqual(p.returncode, 1, out + p.stderr.decode())
                self.assertIn(reason, p.stderr.decode())
                self.assertNotIn("1 file", out)  # not counted
                self.assertFalse(os.path.exists(self.path("a-svgz.png")))
        status, png = self.read_back(good)
        self.assertEqual(status, 0)
        self.assertIsNotNone(png)

    def test_peak_memory_stays_near_the_image(self):
        # Two zero-scan JPEGs of 6000 x 6000 in a few kilobytes: the PNG
        # written is 144 MB. The reader holds it once, beside one decoded
        # plane at a time; a full RGBA copy, or the encoder's copies of the
        # rows, would pass the bound.
        w = h = 6000
        jpeg = zero_scan_jpeg(w, h)
        self.write("a.svgz", svgz_of(jpeg, jpeg, w, h))
        p = subprocess.Popen([VARPI, self.path("a.svgz")], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             stdin=subprocess.DEVNULL)
        _, status, usage = os.wait4(p.pid, 0)
        p.returncode = os.waitstatus_to_exitcode(status)
        self.assertEqual(p.returncode, 0)
        size = os.path.getsize(self.path("a-svgz.png"))
        self.assertEqual(size, stored_png_size(w, h))
        self.assertLess(usage.ru_maxrss * 1024, size * 3 // 2 + (40 << 20))
        back = pillow(self.read("a-svgz.png"))
        self.assertEqual(back.getextrema(), ((128, 128),) * 4)

    def test_gzip_bomb_stops_early(self):
        # 8 GiB of zeros in repeated 64 MiB members, about 8 MB on disk. The
        # reader gives up at its cap; under a 3 GiB address-space limit the
        # process could not even hold the text.
        member = zlib.compressobj(9, zlib.DEFLATED, 31)
        block = member.compress(b"\0" * (64 << 20)) + member.flush()
        self.write("a.svgz", block * 128)

        def limit_memory():
            resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))

        started = time.time()
        p = subprocess.run([VARPI, self.path("a.svgz")], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           stdin=subprocess.DEVNULL, preexec_fn=limit_memory, timeout=300,
                           env=dict(os.environ, MALLOC_ARENA_MAX="2"))
        self.assertEqual(p.returncode, 1, p.stderr)
        self.assertFalse(os.path.exists(self.path("a-svgz.png")))
        self.assertLess(time.time() - started, 60)


# Requests of at least this many bytes are failed in turn: for the small
# files below these are the reader's chunk buffer and SVG text, the
# decoders and their planes, the PNG and the writer's buffers, a few dozen
# per run.
LARGE = 4096


def one_worker_default_signals():
    """One worker (the worker count is the number of processors the program
    may run on), and the signals a test runner started in the background
    may hand down ignored back to their defaults."""
    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
    default_signals()


@unittest.skipUnless(SHIM and HOOKED, "the allocation failure library and the hooked program are not built")
class ReaderShortOfMemory(SvgzTest):
    def held_run(self, fail_at):
        """The hooked program over a.svgz and b.svgz, one worker, with the
        `fail_at`-th large allocation failed; it stops itself as it takes up
        b.svgz, when a.svgz is done. Returns (exit status, the paths of the
        descriptors it held there, whether the allocation was failed)."""
        log = self.path("alloc.log")
        env = dict(os.environ, LD_PRELOAD=SHIM, VARPI_TEST_ALLOC_MIN=str(LARGE), VARPI_TEST_ALLOC_FAIL=str(fail_at),
                   VARPI_TEST_ALLOC_LOG=log, VARPI_TEST_STOP_AT="start:b.svgz")
        p = subprocess.Popen([HOOKED, self.path("a.svgz"), self.path("b.svgz")], env=env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, preexec_fn=one_worker_default_signals)
        held = None
        try:
            said = read_stderr_until(p, b"varpi: stopped at start\n", 60)
            self.assertIn(b"varpi: stopped at start\n", said)
            while process_state(p.pid) != "T":
                time.sleep(0.01)
            held = []
            for fd in os.listdir("/proc/%d/fd" % p.pid):
                try:
                    held.append(os.readlink("/proc/%d/fd/%s" % (p.pid, fd)))
                except FileNotFoundError:
                    pass
            p.send_signal(signal.SIGCONT)
            p.wait(timeout=60)
        finally:
            end_process(p)
        with open(log) as f:
            failed = "failed" in f.read().split()
        os.unlink(log)
        return p.returncode, held, failed

    def test_no_descriptor_outlives_a_read_that_runs_out_of_memory(self):
        # Every large allocation of a run over two SVGZ files is failed in
        # turn, the reader's own buffers among them. Whichever fails, the
        # process holds no descriptor of a.svgz once it has gone on to
        # b.svgz; a.svgz either reads as with all its memory or fails (status
        # 1, no PNG written, no temporary file left).
        data = svgz_of(cjpeg(Image.new("L", (16, 8), 200), "-grayscale", "-quality", "92"), cjpeg(photo(16, 8)),
                       16, 8)
        a_failed = 0
        k = 0
        while True:
            k += 1
            for name in os.listdir(self.dir):
                os.unlink(self.path(name))
            self.write("a.svgz", data)
            self.write("b.svgz", data)
            status, held, failed = self.held_run(k)
            with self.subTest(fail_at=k):
                self.assertNotIn(self.path("a.svgz"), held)
                self.assertIn(status, (0, 1))
                self.assertEqual(temp_files(self.dir), [])
                if not os.path.exists(self.path("a-svgz.png")):
                    a_failed += 1
                    self.assertEqual(status, 1)
            if not failed:
                break
        self.assertEqual(status, 0)
        self.assertTrue(os.path.exists(self.path("a-svgz.png")))
        # The sweep reached the allocations whose failure fails a.svgz.
        self.assertGreater(a_failed, 0)


if __name__ == "__main__":
    unittest.main()
