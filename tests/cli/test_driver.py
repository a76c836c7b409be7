"""End to end: the per-file driver on real PNG files: rewrites that keep the
pixels, the keep-or-drop rule, the ".pngbr" output, the re-encode setups and
the statistics."""

import glob
import os
import shutil
import struct
import subprocess
import unittest
import zlib

from PIL import Image

from e2e import (NOT_FOUND, PNGSUITE, SOURCE_DIR, VARPI, chunk, chunks, TempDirTest, decode_raw, decode_rgba,
                 deflate_block_types, filter_types, idat, ihdr, make_png, run, same_pixels, stored_png, suite_files)

# Options that re-encode a PNG in its own colour mode and promise every
# sample unchanged, 16-bit samples and palette indices included.
REENCODES = {"-qflate=1", "-qflate=2", "-inflate"}


def pillow_rgba(path):
    """(width, height, RGBA bytes) by Pillow."""
    with Image.open(path) as im:
        im.load()
        return im.width, im.height, im.convert("RGBA").tobytes()


class SuiteRewrites(TempDirTest):
    def copy_suite(self):
        names = []
        for src in suite_files(corrupt=False):
            name = os.path.basename(src)
            shutil.copyfile(src, self.path(name))
            names.append(name)
        return names

    def test_forced_stored_rewrite_keeps_every_pixel(self):
        names = self.copy_suite()
        before = {n: decode_rgba(self.path(n)) for n in names}
        status, out = run(["-nodeflate", "-force", self.dir])
        self.assertEqual(status, 0, out)
        self.assertSummary(out, len(names), saving=None)
        for n in names:
            with self.subTest(image=n):
                data = self.read(n)
                self.assertEqual(set(deflate_block_types(data)), {0})
                self.assertTrue(same_pixels(before[n], decode_rgba(self.path(n))))
                check = subprocess.run(["pngcheck", "-q", self.path(n)], stdout=subprocess.PIPE)
                self.assertEqual(check.returncode, 0, check.stdout)

    def optimise(self, options):
        """Runs varpi with `options` on a fresh copy of the suite; checks that
        no file grows, every file keeps its pixels and the summary counts the
        savings. Returns the total size afterwards.

        The re-encodes keep every sample at the file's own depth; the other
        roads decode to 8 bits per sample, so a 16-bit image keeps the high
        byte of each sample (the 8-bit decode drops the low byte), which is
        what an 8-bit reading of both files compares."""
        self.tearDown()
        self.setUp()
        names = self.copy_suite()
        exact = bool(REENCODES.intersection(options) or any(o.startswith("-reflate=") for o in options))
        read = decode_raw if exact else decode_rgba
        sizes = {n: os.path.getsize(self.path(n)) for n in names}
        pixels = {n: read(self.path(n)) for n in names}
        status, out = run(options + [self.dir])
        self.assertEqual(status, 0, out)
        saved = 0
        for n in names:
            new = os.path.getsize(self.path(n))
            self.assertLessEqual(new, sizes[n], n)
            if exact:
                self.assertEqual(pixels[n], read(self.path(n)), n)
            else:
                self.assertTrue(same_pixels(pixels[n], read(self.path(n))), n)
            saved += sizes[n] - new
        total = sum(sizes.values())
        self.assertSaved(out, len(names), saved, total)
        self.assertEqual(os.listdir(self.dir).__len__(), len(names))  # no stray files
        return total - saved

    def test_every_level_keeps_the_pixels_and_never_grows_a_file(self):
        totals = {}
        for options in ([], ["-s0"], ["-s1"], ["-s2"], ["-s3"], ["-s4"], ["-deflate=2"], ["-s1", "-deflate=1"],
                        ["-qflate=1"], ["-qflate=2"], ["-reflate=1"]):
            with self.subTest(options=options):
                totals[" ".join(options)] = self.optimise(options)
        self.assertLessEqual(totals["-s1"], totals["-s0"])
        self.assertLessEqual(totals["-s4"], totals["-s1"])


class KeepOrDrop(TempDirTest):
    def noisy_png(self, w=64, h=64):
        rows = [bytes((x * 37 + y * 91 + (x * y) % 7) % 256 for x in range(w * 4)) for y in range(h)]
        return make_png(w, h, rows)

    def test_stored_result_is_dropped_unless_forced(self):
        png = make_png(32, 32, [bytes([200, 10, 10, 255] * 32)] * 32)
        self.write("a.png", png)
        status, out = run(["-nodeflate", self.path("a.png")])
        self.assertEqual(status, 0)
        self.assertEqual(self.read("a.png"), png)
        self.assertSummary(out, 1)

    def test_growth_is_subtracted_from_the_savings(self):
        # Stored blocks ("-nodeflate -force"): a few-colour image in stored
        # blocks shrinks to a palette, a smooth image of many colours that
        # zlib packed well grows. The summary shows the net change.
        def gradient(n):
            rows = [bytes(v for x in range(n) for v in (x // 8 * 16 % 256, y * 2 % 256, 0, 255)) for y in range(n)]
            return make_png(n, n, rows)

        for shrinking, growing in ((128, 48), (48, 128)):
            with self.subTest(shrinking=shrinking, growing=growing):
                self.tearDown()
                self.setUp()
                self.write("few.png", stored_png(shrinking, shrinking,
                                                 lambda x, y: bytes((x // 16 % 8 * 30, y // 16 % 8 * 30, 60, 255))))
                self.write("many.png", gradient(growing))
                before = {n: len(self.read(n)) for n in ("few.png", "many.png")}
                status, out = run(["-nodeflate", "-force", self.dir])
                self.assertEqual(status, 0, out)
                after = {n: len(self.read(n)) for n in before}
                self.assertLess(after["few.png"], before["few.png"])
                self.assertGreater(after["many.png"], before["many.png"])
                net = sum(before.values()) - sum(after.values())
                self.assertSaved(out, 2, net, sum(before.values()))

    def test_permissions_are_kept(self):
        self.write("a.png", self.noisy_png(), mode=0o640)
        run(["-nodeflate", "-force", self.path("a.png")])
        self.assertEqual(os.stat(self.path("a.png")).st_mode & 0o777, 0o640)
        self.assertEqual([f for f in os.listdir(self.dir)], ["a.png"])

    def test_a_rewrite_by_another_user_keeps_the_group(self):
        # A file of uid 1 that its group 4242 may write, in a folder of that
        # group, rewritten by uid 65534, a member of the group and without
        # privileges: the file becomes the writer's (only root may give it
        # away), keeps its group, which the writer may set, and its
        # permission bits, so the group keeps its access.
        if os.geteuid() != 0:
            self.skipTest("running the program as another user needs root")
        if shutil.which("setpriv") is None:
            self.skipTest("setpriv (util-linux) is needed to run the program as another user")
        prefix = ["setpriv", "--reuid=65534", "--regid=65534", "--groups=4242", "--inh-caps=-all"]
        if subprocess.run(prefix + ["true"], stderr=subprocess.DEVNULL).returncode != 0:
            self.skipTest("cannot switch to another user here (setpriv refused)")
        os.chmod(self.dir, 0o755)
        binary = self.path("varpi")
        shutil.copy2(VARPI, binary)
        png = stored_png(32, 32, lambda x, y: bytes((x * 8, y * 8, 0, 255)))
        path = self.write("shared/a.png", png, mode=0o660)
        os.chown(path, 1, 4242)
        os.chown(self.path("shared"), 0, 4242)
        os.chmod(self.path("shared"), 0o770)
        p = subprocess.run(prefix + [binary, path], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=600)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        self.assertLess(os.path.getsize(path), len(png))
        st = os.stat(path)
        self.assertEqual((st.st_uid, st.st_gid, st.st_mode & 0o7777), (65534, 4242, 0o660))
        self.assertEqual(os.listdir(self.path("shared")), ["a.png"])


class LowDepthAlpha(TempDirTest):
    def test_alpha_and_reset_write_8_bit_samples_with_alpha(self):
        # 1, 2 and 4-bit palette and grey images: "-alpha" gives grey with
        # alpha (grey images) or RGBA, "-reset" RGBA, both at 8 bits and with
        # the input's pixels. The outputs are read by Pillow, the inputs by
        # libpng: Pillow takes the tRNS key of a 1, 2 or 4-bit grey image as
        # an 8-bit value (tbbn0g04.png).
        low = []
        for src in suite_files(corrupt=False):
            with open(src, "rb") as f:
                if ihdr(f.read())[2] < 8:
                    low.append(src)
        self.assertGreater(len(low), 30)
        for options in (["-alpha", "-force"], ["-reset"]):
            for src in low:
                name = os.path.basename(src)
                with self.subTest(options=options, image=name):
                    path = self.path(name)
                    shutil.copyfile(src, path)
                    before = decode_rgba(path)
                    status, out = run(options + [path])
                    self.assertEqual(status, 0, out)
                    after = pillow_rgba(path)
                    self.assertTrue(same_pixels(before, after))
                    grey = all(after[2][i] == after[2][i + 1] == after[2][i + 2]
                               for i in range(0, len(after[2]), 4) if after[2][i + 3])
                    colour_type = 4 if options[0] == "-alpha" and grey else 6
                    self.assertEqual(ihdr(self.read(name))[2:4], (8, colour_type))
                    check = subprocess.run(["pngcheck", "-q", path], stdout=subprocess.PIPE)
                    self.assertEqual(check.returncode, 0, check.stdout)
                    os.remove(path)


class Pngbr(TempDirTest):
    def brotli_decompress(self, path):
        return subprocess.run(["brotli", "-d", "-c", path], stdout=subprocess.PIPE, check=True).stdout

    def test_pngbr_holds_the_png(self):
        rows = [bytes((x * y) % 256 for x in range(40 * 4)) for y in range(40)]
        png = make_png(40, 40, rows)
        self.write("a.png", png)
        status, out = run(["-pngbr", self.path("a.png")])
        self.assertEqual(status, 0, out)
        self.assertEqual(self.read("a.png"), png)  # the PNG itself is not written
        packed = self.path("a.pngbr")
        self.assertTrue(os.path.exists(packed))
        self.assertLess(os.path.getsize(packed), len(png))
        inner = self.brotli_decompress(packed)
        self.write("inner.png", inner)
        self.assertTrue(same_pixels(decode_rgba(self.path("a.png")), decode_rgba(self.path("inner.png"))))
        self.assertSaved(out, 1, len(png) - os.path.getsize(packed), len(png))

    def test_strongest_level_packs_at_quality_11(self):
        # "-s4": the PNG inside is packed as the brotli tool packs it at
        # quality 11 with a 4 MiB window; the other levels use quality 10.
        rows = [bytes((x * y + x // 3) % 256 for x in range(64 * 4)) for y in range(64)]
        self.write("a.png", make_png(64, 64, rows))
        status, out = run(["-pngbr", "-s4", self.path("a.png")])
        self.assertEqual(status, 0, out)
        inner = self.brotli_decompress(self.path("a.pngbr"))
        packed = subprocess.run(["brotli", "-c", "-q", "11", "-w", "22"], input=inner, stdout=subprocess.PIPE,
                                check=True).stdout
        self.assertEqual(self.read("a.pngbr"), packed)

    def test_pngbr_written_only_when_smaller(self):
        rows = [bytes((x * y) % 256 for x in range(40 * 4)) for y in range(40)]
        self.write("a.png", make_png(40, 40, rows))
        self.write("a.pngbr", b"tiny")
        run(["-pngbr", self.path("a.png")])
        self.assertEqual(self.read("a.pngbr"), b"tiny")


class ReencodeSetups(TempDirTest):
    def filtered_png(self):
        """A PNG whose lines use every filter type, made with zlib."""
        w, h = 16, 10
        raw = b""
        for y in range(h):
            raw += bytes([y % 5]) + bytes((x * 7 + y * 3) % 256 for x in range(w * 3))
        return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(raw, 1)) + chunk(b"IEND", b""))

    def test_reflate_keeps_the_filters_and_the_colour_mode(self):
        png = self.filtered_png()
        self.write("a.png", png)
        pixels = decode_rgba(self.path("a.png"))
        run(["-reflate=0", "-force", self.path("a.png")])
        out = self.read("a.png")
        self.assertEqual(filter_types(out), filter_types(png))
        self.assertEqual(ihdr(out)[2:4], ihdr(png)[2:4])
        self.assertTrue(same_pixels(pixels, decode_rgba(self.path("a.png"))))

    def test_inflate_writes_stored_blocks_even_when_larger(self):
        png = self.filtered_png()
        self.write("a.png", png)
        run(["-inflate", self.path("a.png")])
        out = self.read("a.png")
        self.assertEqual(set(deflate_block_types(out)), {0})
        self.assertEqual(filter_types(out), filter_types(png))
        self.assertGreater(len(out), len(png))

    def test_reencode_keeps_every_sample(self):
        # 16-bit samples, palette indices, low bit depths and colour keys all
        # come back byte for byte: same filters, same samples, new compression.
        names = ["basn0g01", "basn0g16", "basn2c16", "basn3p02", "basn3p08", "basn4a16", "basn6a16",
                 "tbrn2c08", "tbbn0g04"]
        for name in names:
            src = glob.glob(os.path.join(PNGSUITE, "*", name + ".png"))
            with self.subTest(image=name):
                self.assertTrue(src, "%s.png is missing from the PNG test suite" % name)
                shutil.copyfile(src[0], self.path("a.png"))
                before = self.read("a.png")
                run(["-inflate", self.path("a.png")])
                out = self.read("a.png")
                self.assertEqual(set(deflate_block_types(out)), {0})
                self.assertEqual(ihdr(out), ihdr(before))
                self.assertEqual(zlib.decompress(idat(out)), zlib.decompress(idat(before)))

    def test_palette_indices_past_the_palette_fail_the_reencodes(self):
        # A damaged palette image: four palette entries, the second one
        # transparent, and pixels with the indices 4 and 5 that have no entry.
        # The re-encodes, which keep every index, refuse it as the other
        # roads do: status 1, the file as it was.
        w, h = 16, 16
        raw = b"".join(b"\x00" + bytes((x + y) % 6 for x in range(w)) for y in range(h))
        png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 3, 0, 0, 0)) +
               chunk(b"PLTE", bytes([255, 0, 0, 0, 255, 0, 0, 0, 255, 9, 9, 9])) + chunk(b"tRNS", b"\xff\x00") +
               chunk(b"IDAT", zlib.compress(raw, 0)) + chunk(b"IEND", b""))
        for options in (["-reflate=0", "-force"], ["-inflate"], ["-qflate=1"], ["-qflate=2"]):
            with self.subTest(options=options):
                path = self.write("p.png", png)
                self.assertEqual(set(decode_raw(path)[4]), set(range(6)))
                self.assertEqual(run(options + [path]), (1, NOT_FOUND))
                self.assertEqual(self.read("p.png"), png)

    def test_palette_indices_past_the_palette_fail_the_decoding_roads(self):
        # The pixels whose index has no palette entry have no colour: every
        # road that works on the decoded image fails the file and touches
        # nothing (the re-encodes above keep the indices as they are).
        with open(os.path.join(SOURCE_DIR, "tests", "data", "codec", "palette-indices-past-plte.png"), "rb") as f:
            png = f.read()
        for options in ([], ["-force"], ["-pre"], ["-psorting=0"], ["-reset"], ["-pngbr"], ["-alpha", "-force"],
                        ["-webpl"], ["-jpeg=80"]):
            with self.subTest(options=options):
                self.tearDown()
                self.setUp()
                path = self.write("p.png", png)
                status, out = run(options + [path])
                self.assertEqual(status, 1, out)
                self.assertEqual(os.listdir(self.dir), ["p.png"])
                self.assertEqual(self.read("p.png"), png)

    def test_reset_writes_unfiltered_stored_rgba(self):
        png = self.filtered_png()
        self.write("a.png", png)
        pixels = decode_rgba(self.path("a.png"))
        run(["-reset", self.path("a.png")])
        out = self.read("a.png")
        self.assertEqual(ihdr(out)[2:4], (8, 6))
        self.assertEqual(set(filter_types(out)), {0})
        self.assertEqual(set(deflate_block_types(out)), {0})
        self.assertTrue(same_pixels(pixels, decode_rgba(self.path("a.png"))))


class QuickRedeflate(TempDirTest):
    def test_chunks_merge_and_trailing_bytes_go(self):
        w, h = 48, 48
        raw = b"".join(b"\x01" + bytes((x * 3 + y) % 251 for x in range(w * 3)) for y in range(h))
        stream = zlib.compress(raw, 1)
        pieces = [stream[i:i + 100] for i in range(0, len(stream), 100)]
        png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)) +
               chunk(b"tEXt", b"k\x00v") + b"".join(chunk(b"IDAT", p) for p in pieces) +
               chunk(b"IEND", b"") + b"trailing bytes" * 20)
        self.write("a.png", png)
        pixels = decode_rgba(self.path("a.png"))
        status, out = run(["-qflate=2", self.path("a.png")])
        self.assertEqual(status, 0, out)
        result = self.read("a.png")
        self.assertLess(len(result), len(png))
        kinds = [k for k, _ in chunks(result)]
        self.assertEqual(kinds, [b"IHDR", b"tEXt", b"IDAT", b"IEND"])
        self.assertTrue(result.endswith(chunk(b"IEND", b"")))
        self.assertTrue(same_pixels(pixels, decode_rgba(self.path("a.png"))))
        self.assertSaved(out, 1, len(png) - len(result), len(png))

    def test_damaged_files_fail_on_every_road(self):
        # Files the decoder refuses, small enough for "-qflate=2" to take
        # them as already compact: a filter type above 4, and a tRNS with
        # more entries than the palette.
        w, h = 200, 200
        raw = b"".join(bytes([5 if y == 100 else 0]) + bytes(w * 3) for y in range(h))
        bad_filter = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)) +
                      chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))
        raw = b"".join(b"\x00" + bytes(x % 2 for x in range(w)) for y in range(h))
        long_trns = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 3, 0, 0, 0)) +
                     chunk(b"PLTE", bytes([255, 0, 0, 0, 0, 255])) + chunk(b"tRNS", b"\xff\x80\x00") +
                     chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))
        for name, png in (("bad-filter", bad_filter), ("long-trns", long_trns)):
            self.assertLess(len(png), w * h / 3.5)
            for options in ([], ["-qflate=1"], ["-qflate=2"]):
                with self.subTest(image=name, options=options):
                    path = self.write("a.png", png)
                    status, out = run(options + [path])
                    self.assertEqual(status, 1, out)
                    self.assertEqual(self.read("a.png"), png)


if __name__ == "__main__":
    unittest.main()
