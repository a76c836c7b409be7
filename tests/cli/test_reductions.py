"""End to end: "-posterize=", "-predicter=" and "-quantizer=" on generated
images, decoded by libpng and compared with a plain Python model of each
(pixel_model.py, float32 steps by struct)."""

import unittest

import pixel_model as model
from e2e import TempDirTest, decode_rgba, filter_types, run
from test_alpha import rgba_png, varied_rgba


def ramp():
    """256 x 3: every value in each channel, with alphas of all kinds."""
    px = []
    for y in range(3):
        for v in range(256):
            px.append([v, 255 - v, (v * 7 + y * 50) % 256, (0, 255, 128)[y] if v % 3 else 255])
    return [[0, 0, 0, 0] if p[3] == 0 else p for p in px]


class Reductions(TempDirTest):
    def reduce(self, name, option, width, height, px):
        self.write(name, rgba_png(width, height, px))
        status, out = run([option, "-force", self.path(name)])
        self.assertEqual(status, 0, out)
        decoded = decode_rgba(self.path(name))
        self.assertIsNotNone(decoded)
        self.assertEqual(decoded[:2], (width, height))
        return model.pixels_of(decoded[2])

    def test_posterize_every_value_at_several_strengths(self):
        px = ramp()
        for n in (1, 10, 40, 42, 57, 64, 83, 92, 99, 100):
            with self.subTest(posterize=n):
                levels = model.posterize_levels(n)
                want = [[model.posterize(c, levels) for c in p[:3]] + [p[3]] for p in px]
                got = self.reduce("p%d.png" % n, "-posterize=%d" % n, 256, 3, px)
                self.assertVisible(got, want, "posterize %d" % n)

    def test_predicter_matches_the_model(self):
        # Several alpha values: transparent pixels take the Average fill, and
        # the encoder keeps their colours, so every byte is compared.
        px = varied_rgba(29, 17, 21)
        for n in (100, 88, 86, 85, 50, 1):
            with self.subTest(predicter=n):
                name = "d%d.png" % n
                got = self.reduce(name, "-predicter=%d" % n, 29, 17, px)
                self.assertEqual(got, model.predicter(px, 29, 17, n, single_alpha=False), n)
                self.assertEqual(set(filter_types(self.read(name))), {3})

    def test_predicter_with_one_alpha_value_skips_the_fill(self):
        px = varied_rgba(23, 13, 22, alphas=(0, 255, 255))
        got = self.reduce("s.png", "-predicter=70", 23, 13, px)
        self.assertVisible(got, model.predicter(px, 23, 13, 70, single_alpha=True), "single alpha")

    def test_quantizer_matches_the_model(self):
        px = varied_rgba(31, 19, 23)
        for n in (100, 93, 88, 61, 60, 20):
            with self.subTest(quantizer=n):
                got = self.reduce("q%d.png" % n, "-quantizer=%d" % n, 31, 19, px)
                self.assertEqual(got, model.quantizer(px, 31, 19, n), n)

    def test_the_three_in_order(self):
        # Each works on the result of the one before: posterize, then the
        # predictive filter, then the quantizer.
        px = varied_rgba(21, 14, 24)
        self.write("all.png", rgba_png(21, 14, px))
        status, out = run(["-quantizer=70", "-predicter=80", "-posterize=45", "-force", self.path("all.png")])
        self.assertEqual(status, 0, out)
        want = [[model.posterize(c, 45) for c in p[:3]] + [p[3]] for p in px]
        want = model.predicter(want, 21, 14, 80, single_alpha=False)
        want = model.quantizer(want, 21, 14, 70)
        self.assertEqual(model.pixels_of(decode_rgba(self.path("all.png"))[2]), want)


if __name__ == "__main__":
    unittest.main()
