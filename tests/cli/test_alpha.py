"""End to end: the alpha options on copies of test images. Results are
decoded by libpng (and Pillow for the "-rgb.png" / "-alpha.png" pair) and
compared with a single-precision model of each operation; the one colour of
fully transparent pixels is checked against the opaque colours; the same
file gives the same bytes alone, among fifteen copies of itself, and with
one worker instead of all; a folder of "-acombine" sets comes out as each
set alone, whatever order the folder lists them in; a pair file that cannot
be read or decoded fails the file."""

import os
import random
import shutil
import struct
import subprocess
import unittest
import zlib

from PIL import Image

import pixel_model as model
from e2e import (NOT_FOUND, PNGSUITE, VARPI, TempDirTest, chunk, chunks, decode_rgba, filter_types, ihdr, run,
                 run_process, same_pixels)
from listing import listed_before, write_listed_before


def png_with(width, height, rows, colour_type, depth=8, extra=()):
    """A PNG of raw scanlines with extra chunks (PLTE, tRNS) before IDAT,
    written with zlib alone."""
    raw = b"".join(b"\x00" + r for r in rows)
    head = struct.pack(">IIBBBBB", width, height, depth, colour_type, 0, 0, 0)
    body = b"".join(chunk(kind, data) for kind, data in extra)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", head) + body + chunk(b"IDAT", zlib.compress(raw, 9)) +
            chunk(b"IEND", b""))


def rgba_png(width, height, pixels):
    rows = [model.bytes_of(pixels[y * width:(y + 1) * width]) for y in range(height)]
    return png_with(width, height, rows, 6)


def varied_rgba(width, height, seed, alphas=(0, 255, 255, 128, 40, 200, 1, 254)):
    """Random colours, alpha drawn from `alphas`; fully transparent pixels
    black (as every decode leaves them)."""
    rnd = random.Random(seed)
    out = []
    for _ in range(width * height):
        a = rnd.choice(alphas)
        p = [rnd.randrange(256) for _ in range(3)] + [a]
        out.append([0, 0, 0, 0] if a == 0 else p)
    return out


def opaque_grid():
    """16 x 16 opaque colours: the grey ramp, the corners of the cube, and
    random colours."""
    rnd = random.Random(5)
    cube = [[r, g, b, 255] for r in (0, 255) for g in (0, 255) for b in (0, 255)]
    ramp = [[v, v, v, 255] for v in range(0, 256, 2)]
    rest = [[rnd.randrange(256) for _ in range(3)] + [255] for _ in range(256 - len(cube) - len(ramp))]
    return ramp + cube + rest


def one_key_colour(test, decoded):
    """Every fully transparent pixel has one colour, used by no opaque
    pixel; returns it."""
    px = model.pixels_of(decoded[2])
    clear = {tuple(p[:3]) for p in px if p[3] == 0}
    opaque = {tuple(p[:3]) for p in px if p[3] == 255}
    test.assertEqual(len(clear), 1, clear)
    colour = clear.pop()
    test.assertNotIn(colour, opaque)
    return colour


class AlphaOptions(TempDirTest):
    def result(self, name):
        decoded = decode_rgba(self.path(name))
        self.assertIsNotNone(decoded, name)
        return decoded

    def pixels(self, name):
        """The file's pixels by libpng, as [r, g, b, a] lists."""
        return model.pixels_of(self.result(name)[2])

    def test_colour_to_alpha_matches_the_model(self):
        grid = opaque_grid()
        for backdrop in ((255, 255, 255), (0, 0, 0), (200, 120, 40)):
            with self.subTest(backdrop=backdrop):
                name = "grid%d.png" % sum(backdrop)
                self.write(name, rgba_png(16, 16, grid))
                status, out = run(["-aalpha", "-force", "-rgb:"] + [str(c) for c in backdrop] + [self.path(name)])
                self.assertEqual(status, 0, out)
                want = [model.colour_to_alpha(p, backdrop) for p in grid]
                self.assertVisible(self.pixels(name), want, str(backdrop))

    def test_premultiply_both_ways(self):
        px = varied_rgba(19, 11, 1)
        for value, multiply in (("1", True), ("0", False)):
            with self.subTest(apremul=value):
                name = "p%s.png" % value
                self.write(name, rgba_png(19, 11, px))
                status, out = run(["-apremul=" + value, "-force", self.path(name)])
                self.assertEqual(status, 0, out)
                self.assertVisible(self.pixels(name), [model.premultiply(p, multiply) for p in px])

    def test_no_transparency_gives_an_opaque_image(self):
        px = varied_rgba(17, 9, 2)
        backdrop = (30, 200, 90)
        self.write("n.png", rgba_png(17, 9, px))
        status, out = run(["-anotrans", "-force", "-rgb:", "30", "200", "90", self.path("n.png")])
        self.assertEqual(status, 0, out)
        self.assertVisible(self.pixels("n.png"), [model.no_transparency(p, backdrop) for p in px])
        # No alpha channel and no key left in the file.
        self.assertNotIn(ihdr(self.read("n.png"))[3], (4, 6))
        self.assertNotIn(b"tRNS", [kind for kind, _ in chunks(self.read("n.png"))])

    def test_edges_keep_sharp_transparency_in_one_key_colour(self):
        # Over white (threshold 240) and over a dark grey (threshold 25).
        for backdrop in ((255, 255, 255), (10, 10, 10)):
            with self.subTest(backdrop=backdrop):
                px = varied_rgba(20, 12, 3, alphas=(0, 255, 128, 254, 3))
                # Pixels that blend right at the threshold over white.
                px[1] = [245, 235, 227, 128]  # -> 250, 245, 241: gone
                px[2] = [245, 235, 225, 128]  # -> 250, 245, 240: stays
                name = "e%d.png" % backdrop[0]
                self.write(name, rgba_png(20, 12, px))
                status, out = run(["-aedges", "-force", "-rgb:"] + [str(c) for c in backdrop] + [self.path(name)])
                self.assertEqual(status, 0, out)
                decoded = self.result(name)
                self.assertVisible(model.pixels_of(decoded[2]), [model.edges(p, backdrop) for p in px])
                self.assertEqual({p[3] for p in model.pixels_of(decoded[2])}, {0, 255})
                one_key_colour(self, decoded)
                if backdrop[0] == 255:
                    self.assertEqual(model.pixels_of(decoded[2])[2], [250, 245, 240, 255])
                # Sharp transparency in one colour needs no alpha channel.
                self.assertNotIn(ihdr(self.read(name))[3], (4, 6))

    def test_no_transparency_with_edges_is_no_transparency(self):
        px = varied_rgba(9, 9, 4)
        self.write("a.png", rgba_png(9, 9, px))
        self.write("b.png", rgba_png(9, 9, px))
        run(["-anotrans", "-force", self.path("a.png")])
        run(["-anotrans", "-aedges", "-force", self.path("b.png")])
        self.assertEqual(self.result("a.png"), self.result("b.png"))

    def test_extend_keeps_visible_pixels_and_fills_rows(self):
        px = varied_rgba(13, 8, 6, alphas=(0, 0, 0, 255, 90))
        for y in (2, 5):  # two rows with nothing visible
            for x in range(13):
                px[y * 13 + x] = [0, 0, 0, 0]
        self.write("x.png", rgba_png(13, 8, px))
        status, out = run(["-atransform=1", "-force", self.path("x.png")])
        self.assertEqual(status, 0, out)
        decoded = self.result("x.png")
        want = [list(p) for p in px]
        model.row_fill(want, 13, 8)
        # The fill is kept: the encoder is told not to recolour.
        self.assertEqual(model.pixels_of(decoded[2]), want)

    def test_filter_values_fill_and_set_the_line_filters(self):
        px = varied_rgba(15, 10, 7, alphas=(0, 0, 255, 255, 128, 30))
        for value in range(6):
            with self.subTest(filter=value):
                name = "f%d.png" % value
                self.write(name, rgba_png(15, 10, px))
                # "-aalpha" changes nothing on an image with transparency;
                # it only lets the alpha step run, which maps the filter.
                status, out = run(["-filter=%d" % value, "-aalpha", "-force", self.path(name)])
                self.assertEqual(status, 0, out)
                self.assertVisible(self.pixels(name), px)
                types = set(filter_types(self.read(name)))
                if value <= 4:
                    self.assertEqual(types, {value})

    def test_filter_values_of_the_trial_strategies(self):
        # "-filter=" 6 to 11 pick each line's filter by trial compression:
        # the file is rewritten ("-force") with the same visible pixels.
        px = varied_rgba(15, 10, 7, alphas=(0, 0, 255, 255, 128, 30))
        data = rgba_png(15, 10, px)
        for value in range(6, 12):
            with self.subTest(filter=value):
                name = "t%d.png" % value
                self.write(name, data)
                status, out = run(["-filter=%d" % value, "-aalpha", "-force", self.path(name)])
                self.assertEqual(status, 0, out)
                self.assertNotEqual(self.read(name), data)
                self.assertVisible(self.pixels(name), px)
                check = subprocess.run(["pngcheck", "-q", self.path(name)], stdout=subprocess.PIPE)
                self.assertEqual(check.returncode, 0, check.stdout)

    def test_opaque_image_gets_only_the_filter_mapping(self):
        px = opaque_grid()
        # "-anotrans" and "-aedges" drop "-filter="; on an opaque image
        # "-acombine" does not look for a pair, so the mapping follows.
        for option, mapped in (("-apremul=1", True), ("-apremul=0", True), ("-anotrans", False),
                               ("-aedges", False), ("-acombine", True)):
            with self.subTest(option=option):
                name = "o%s.png" % option.strip("-=")
                self.write(name, rgba_png(16, 16, px))
                status, out = run(["-filter=2", option, "-force", self.path(name)])
                self.assertEqual(status, 0, out)
                self.assertVisible(self.pixels(name), px)
                self.assertEqual(set(filter_types(self.read(name))) == {2}, mapped)

    def test_alpha_made_by_aalpha_survives_grayscale(self):
        # The grey step chooses grey with or without alpha by the image's
        # alpha after the alpha step.
        px = [[v, v, v, 255] for v in list(range(0, 252, 4)) + [255]]
        self.write("g.png", rgba_png(8, 8, px))
        status, out = run(["-aalpha", "-grayscale=1", "-force", self.path("g.png")])
        self.assertEqual(status, 0, out)
        alphas = {p[3] for p in model.pixels_of(self.result("g.png")[2])}
        self.assertIn(0, alphas)
        self.assertGreater(len(alphas), 10)


class AlphaPair(TempDirTest):
    def pair(self, base):
        return self.path(base + "-rgb.png"), self.path(base + "-alpha.png")

    def check_pair(self, source, base):
        """The pair of `source` (already run with "-aextract") against its
        pixels by libpng: Pillow modes RGB and L, pngcheck, 8 bits, no key."""
        w, h, data = decode_rgba(source)
        px = model.pixels_of(data)
        rgb_name, alpha_name = self.pair(base)
        check = subprocess.run(["pngcheck", "-q", rgb_name, alpha_name], stdout=subprocess.PIPE)
        self.assertEqual(check.returncode, 0, check.stdout)
        with Image.open(rgb_name) as colour, Image.open(alpha_name) as alpha:
            self.assertEqual(colour.mode, "RGB")
            self.assertEqual(alpha.mode, "L")
            self.assertEqual(colour.size, (w, h))
            self.assertEqual(alpha.size, (w, h))
            got_rgb = list(colour.getdata())
            got_a = list(alpha.getdata())
        for i, p in enumerate(px):
            self.assertEqual(got_a[i], p[3], "alpha %d" % i)
            if p[3] != 0:
                self.assertEqual(list(got_rgb[i]), p[:3], "colour %d" % i)
        for name in (rgb_name, alpha_name):
            data = self.read(os.path.basename(name))
            self.assertEqual(ihdr(data)[2], 8)
            self.assertNotIn(b"tRNS", [kind for kind, _ in chunks(data)])

    def one_bit_keyed(self):
        # 1-bit grey, 20 x 6, with grey 1 (white) as the transparent key.
        rows = [bytes([0b10110010 ^ y, 0b01101100, 0b11110000]) for y in range(6)]
        return png_with(20, 6, rows, 0, 1, [(b"tRNS", struct.pack(">H", 1))])

    def test_extract_writes_a_sound_pair_for_any_input(self):
        inputs = {"keyed1.png": self.one_bit_keyed()}
        inputs["rgba.png"] = rgba_png(11, 7, varied_rgba(11, 7, 8))
        for name in ("transparency/tbbn0g04.png", "transparency/tbrn2c08.png", "transparency/tbbn2c16.png",
                     "transparency/tm3n3p02.png", "interlacing/basi6a08.png", "basic/basn4a16.png"):
            src = os.path.join(PNGSUITE, name)
            if os.path.exists(src):
                with open(src, "rb") as f:
                    inputs[os.path.basename(name)] = f.read()
        for name, data in sorted(inputs.items()):
            with self.subTest(image=name):
                path = self.write(name, data)
                status, out = run(["-aextract", path])
                self.assertEqual(status, 0, out)
                self.assertEqual(self.read(name), data)  # the input itself is not rewritten
                self.check_pair(path, name[:-4])
                if name == "basi6a08.png":
                    self.assertEqual(ihdr(self.read("basi6a08-rgb.png"))[4], 1)  # interlace kept

    def test_extract_on_an_opaque_image_writes_nothing(self):
        self.write("o.png", rgba_png(16, 16, opaque_grid()))
        status, out = run(["-aextract", self.path("o.png")])
        self.assertEqual(status, 0, out)
        self.assertEqual(sorted(os.listdir(self.dir)), ["o.png"])

    def test_combine_gives_back_the_pixels(self):
        px = varied_rgba(23, 9, 9)
        original = rgba_png(23, 9, px)
        self.write("c.png", original)
        status, out = run(["-aextract", self.path("c.png")])
        self.assertEqual(status, 0, out)
        # Another image of the same size, with transparency, takes the pair.
        self.write("c.png", rgba_png(23, 9, varied_rgba(23, 9, 10)))
        status, out = run(["-acombine", "-force", self.path("c.png")])
        self.assertEqual(status, 0, out)
        self.assertTrue(same_pixels(decode_rgba(self.path("c.png")), (23, 9, model.bytes_of(px))))

    def test_combine_without_a_fitting_pair_leaves_the_pixels(self):
        px = varied_rgba(23, 9, 11)
        start = rgba_png(23, 9, px)
        # A pair of another size.
        self.write("small.png", rgba_png(5, 5, varied_rgba(5, 5, 12)))
        run(["-aextract", self.path("small.png")])
        for name in ("small-rgb.png", "small-alpha.png"):
            shutil.copyfile(self.path(name), self.path(name.replace("small", "c")))
        self.write("c.png", start)
        status, out = run(["-acombine", "-force", self.path("c.png")])
        self.assertEqual(status, 0, out)
        self.assertTrue(same_pixels(decode_rgba(self.path("c.png")), (23, 9, model.bytes_of(px))))
        # One file of the pair missing.
        os.remove(self.path("c-alpha.png"))
        self.write("c.png", start)
        status, out = run(["-acombine", "-force", self.path("c.png")])
        self.assertEqual(status, 0, out)
        self.assertTrue(same_pixels(decode_rgba(self.path("c.png")), (23, 9, model.bytes_of(px))))


def combine_set(width, height, seed):
    """An image with transparency and a pair of its size that differs from
    it: {"": image, "-rgb": colour file (RGB), "-alpha": alpha file
    (grey)}, each a PNG."""
    rnd = random.Random(seed)
    colour = [bytes(rnd.randrange(256) for _ in range(3 * width)) for _ in range(height)]
    alpha = [bytes(rnd.choice((0, 255, 90, 180)) for _ in range(width)) for _ in range(height)]
    return {"": rgba_png(width, height, varied_rgba(width, height, seed + 1)),
            "-rgb": png_with(width, height, colour, 2), "-alpha": png_with(width, height, alpha, 0)}


class CombineInAFolder(TempDirTest):
    """With "-acombine" a listed NAME.png reads its pair, and the pair files
    are its input: not processed on their own (not transformed, not
    counted), so every set in a folder comes out as the same set run
    alone, whatever the order the folder lists them in."""

    def test_every_set_as_alone_with_the_pair_listed_first(self):
        options = ["-acombine", "-rotate=1", "-force"]
        files = combine_set(9, 9, 21)
        os.mkdir(self.path("alone"))
        for suffix, data in files.items():
            self.write("alone/a%s.png" % suffix, data)
        status, out = run(options + [self.path("alone", "a.png")])
        self.assertEqual(status, 0, out)
        want = decode_rgba(self.path("alone", "a.png"))
        self.assertNotEqual(want[2], decode_rgba(self.path("alone", "a-rgb.png"))[2])

        # Twenty sets, each listed with both pair files before its image.
        folder = self.path("sets")
        os.mkdir(folder)
        stems = []
        for n in range(20):
            def make(k):
                stem = "s%02d_%d" % (n, k)
                early = [(stem + s + ".png", files[s]) for s in ("-rgb", "-alpha")]
                return early, [(stem + ".png", files[""])]
            k = write_listed_before(folder, make)
            if k is None:
                self.skipTest("this file system lists no pair before its image")
            stems.append("s%02d_%d" % (n, k))
        for stem in stems:
            self.assertTrue(listed_before(folder, [stem + "-rgb.png", stem + "-alpha.png"], [stem + ".png"]), stem)

        p = run_process(options + [folder])
        out = p.stdout.decode()
        self.assertEqual(p.returncode, 0, p.stderr)
        for stem in stems:
            with self.subTest(set=stem):
                self.assertEqual(decode_rgba(os.path.join(folder, stem + ".png")), want)
                for suffix in ("-rgb", "-alpha"):
                    self.assertEqual(self.read(os.path.join("sets", stem + suffix + ".png")), files[suffix])
        # The images alone are counted.
        self.assertSummary(out, 20, saving=None)


class PairThatCannotBeRead(TempDirTest):
    """A pair file that exists but cannot be read or decoded fails the
    file, naming the pair file; the image stays as it was."""

    def check_fails(self, p, image, reason):
        """Status 1, nothing counted, one line on standard error naming the
        file and the reason, and the image as it was."""
        lines = p.stderr.decode().splitlines()
        self.assertEqual(p.returncode, 1, lines)
        self.assertEqual(p.stdout.decode(), NOT_FOUND)
        self.assertEqual(len(lines), 1, lines)
        self.assertTrue(lines[0].startswith("varpi: %s: %s" % (self.path("a.png"), reason)), lines)
        self.assertEqual(self.read("a.png"), image)

    def test_a_truncated_or_damaged_pair_file(self):
        files = combine_set(9, 9, 31)
        for damaged, cut in (("-alpha", 50), ("-rgb", 50), ("-alpha", 8), ("-rgb", None)):
            with self.subTest(file=damaged, cut=cut):
                for suffix, data in files.items():
                    self.write("a%s.png" % suffix, data)
                # Cut short, or (None) one byte of the image data flipped.
                data = bytearray(files[damaged])
                if cut is None:
                    data[-20] ^= 0x55
                else:
                    data = data[:cut]
                self.write("a%s.png" % damaged, bytes(data))
                p = run_process(["-acombine", "-force", self.path("a.png")])
                self.check_fails(p, files[""], "a%s.png: cannot be decoded" % damaged)

    def test_a_pair_file_the_user_may_not_read(self):
        # As an unprivileged user: root reads any file. The binary is copied
        # to where that user can run it.
        os.chmod(self.dir, 0o755)
        binary = self.path("varpi")
        shutil.copy2(VARPI, binary)
        files = combine_set(9, 9, 41)
        paths = [self.write("a%s.png" % suffix, data, mode=0o644) for suffix, data in files.items()]
        prefix = []
        if os.geteuid() == 0:
            if shutil.which("setpriv") is None:
                self.skipTest("setpriv (util-linux) is needed to run as an unprivileged user")
            for path in [self.dir] + paths:
                os.chown(path, 65534, 65534)
            prefix = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
            if subprocess.run(prefix + ["true"], stderr=subprocess.DEVNULL).returncode != 0:
                self.skipTest("cannot switch to an unprivileged user here (setpriv refused)")
        os.chmod(self.path("a-rgb.png"), 0o200)
        p = subprocess.run(prefix + [binary, "-acombine", "-force", self.path("a.png")], stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600)
        self.check_fails(p, files[""], "a-rgb.png: cannot be read: Permission denied")


class SameOutputInAnyBatch(TempDirTest):
    def test_one_file_alone_or_among_copies(self):
        # Transparent pixels whose colour comes from the random search (the
        # first visible colour, black, is used and starts no channel search),
        # and a small image with colour noise (few colours: a palette, so
        # the noise stays in the file).
        key_image = [[0, 0, 0, 255]] + varied_rgba(40, 30, 13, alphas=(0, 255))[1:]
        noise = varied_rgba(8, 8, 14, alphas=(0, 0, 255, 100))
        for i in range(4, 64, 5):
            noise[i] = list(noise[i - 1])
        files = {"key.png": rgba_png(40, 30, key_image), "noise.png": rgba_png(8, 8, noise)}
        for name, data in files.items():
            options = ["-force", "-atransform=2"] if name == "noise.png" else ["-force"]
            with self.subTest(image=name):
                os.makedirs(self.path("alone"), exist_ok=True)
                os.makedirs(self.path("batch"), exist_ok=True)
                self.write(os.path.join("alone", name), data)
                for k in range(16):
                    self.write(os.path.join("batch", "%02d-%s" % (k, name)), data)
                shutil.copytree(self.path("batch"), self.path("one-worker"))
                self.assertEqual(run(options + [self.path("alone", name)])[0], 0)
                self.assertEqual(run(options + [self.path("batch")])[0], 0)
                # The worker count follows the processors the process may run on.
                cpu = str(min(os.sched_getaffinity(0)))
                one = subprocess.run(["taskset", "-c", cpu, VARPI] + options + [self.path("one-worker")],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=600)
                self.assertEqual(one.returncode, 0)
                alone = self.read(os.path.join("alone", name))
                for k in range(16):
                    copy = "%02d-%s" % (k, name)
                    self.assertEqual(self.read(os.path.join("batch", copy)), alone, k)
                    self.assertEqual(self.read(os.path.join("one-worker", copy)), alone, k)
                if name == "key.png":
                    colour = one_key_colour(self, decode_rgba(self.path("alone", name)))
                    self.assertNotEqual(colour, (0, 0, 0))
                for folder in ("alone", "batch", "one-worker"):
                    shutil.rmtree(self.path(folder))


if __name__ == "__main__":
    unittest.main()
