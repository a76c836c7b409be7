"""The program's lossless WebP encoder through its test seam: every setting
decodes, with dwebp and with Pillow, to the pixels it was given; webpinfo
sees the transforms each setting asks for; the palette orders; and palette
requests the encoder cannot follow as given, which must still give every
pixel back."""

import os
import shutil
import tempfile
import unittest

from webp_tools import (SEAM, argb_word, blocks, distinct_colours, dwebp_rgba, generate, grey_photo, photo,
                        pillow_rgba, same_image, seam, webpinfo)

from subset import runs_case  # (on the path through webp_tools)

WHITE = (255, 255, 255, 255)
BLACK = (0, 0, 0, 255)


def with_holes(x, y):
    """Alpha with a fully transparent band, a graded part and opaque rest."""
    if 10 <= x < 20:
        return 0
    if y < 8:
        return (x * 9 + y) & 255
    return 255


def transparent_colours(picture):
    """Fully transparent pixels keep their colour in the input, as a PNG
    can hold them; the encoder may drop it unless `exact` is set."""
    out = []
    for i, (r, g, b, a) in enumerate(picture.pixels):
        out.append(((r + i) & 255, g, b, 0) if a == 0 else (r, g, b, a))
    picture.pixels = out
    return picture


# Images for the round trips: every palette width (bundling 8, 4, 2 and 1
# per pixel, widths that do not divide), no palette, transparency, and the
# smallest shapes.
IMAGES = {
    "photo": photo(67, 45),
    "grey photo": grey_photo(60, 40),
    "photo with holes": transparent_colours(photo(43, 31, seed=5, alpha=with_holes)),
    "2 colours": blocks(33, 17, [BLACK, WHITE], size=2),
    "4 colours": blocks(35, 9, distinct_colours(4)),
    "16 colours": blocks(41, 23, distinct_colours(16)),
    "200 colours": blocks(64, 50, distinct_colours(200), size=2),
    "300 colours": blocks(70, 40, distinct_colours(300), size=1),
    "palette with transparency": blocks(30, 30, distinct_colours(20) + [(0, 0, 0, 0), (5, 6, 7, 128)]),
    "1 x 1": generate(1, 1, lambda x, y: (1, 2, 3, 4)),
    "one row": photo(37, 1),
    "one column": blocks(1, 29, distinct_colours(3)),
}

EFFORTS = [dict(method=0, quality=0), dict(method=4, quality=50), dict(method=6, quality=100, try_no_cache=1)]
SORTINGS = [0, 1, 2, 3, 4, 5, 6, 9, 10, 11, 12]
TRANSFORM_MODES = [-1, 1, 2, 3, 4, 5, 6, 7, 33, 66]


class SeamTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="varpi-webp-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def encode(self, picture, name="out.webp", **settings):
        path = os.path.join(self.dir, name)
        status, decisions = seam(picture, path, **settings)
        return status, decisions, path

    def assertRoundTrip(self, picture, label, **settings):
        status, decisions, path = self.encode(picture, **settings)
        self.assertEqual(status, 0, "%s: %s" % (label, decisions))
        exact = settings.get("exact", 0) == 1
        self.assertTrue(same_image(dwebp_rgba(path), picture, exact), "%s: dwebp" % label)
        self.assertTrue(same_image(pillow_rgba(path), picture, exact), "%s: Pillow" % label)
        self.assertIsNotNone(webpinfo(path), "%s: webpinfo" % label)
        return decisions, path


# The tables of round trips; the subset run (subset.py) takes one diagonal
# in three of each.
@unittest.skipUnless(SEAM and shutil.which("dwebp") and shutil.which("webpinfo"), "needs the seam, dwebp, webpinfo")
class RoundTrips(SeamTest):
    def test_every_image_at_every_effort(self):
        for i, (name, picture) in enumerate(IMAGES.items()):
            for e, effort in enumerate(EFFORTS):
                for exact in (0, 1):
                    if runs_case(i + e + exact, 3):
                        self.assertRoundTrip(picture, "%s %s exact %d" % (name, effort, exact), exact=exact, **effort)

    def test_every_palette_sorting(self):
        for i, name in enumerate(("2 colours", "16 colours", "200 colours", "palette with transparency",
                                  "one column")):
            for s, sorting in enumerate(SORTINGS):
                for force_predictor in (0, 1):
                    if runs_case(i + s + force_predictor, 3):
                        self.assertRoundTrip(IMAGES[name],
                                             "%s sorting %d predictor %d" % (name, sorting, force_predictor),
                                             palette_sorting=sorting, force_palette=1, force_predictor=force_predictor)

    def test_every_transform_mode(self):
        for i, name in enumerate(("photo", "grey photo", "photo with holes", "4 colours", "200 colours", "one row")):
            for m, mode in enumerate(TRANSFORM_MODES):
                for e, effort in enumerate(EFFORTS[1:]):
                    if runs_case(i + m + e, 3):
                        self.assertRoundTrip(IMAGES[name], "%s transform mode %d %s" % (name, mode, effort),
                                             transform_mode=mode, **effort)

    def test_caller_palette_in_any_order(self):
        for name in ("2 colours", "16 colours", "200 colours", "palette with transparency"):
            picture = IMAGES[name]
            colours = sorted(picture.colours(), reverse=True)
            for force_predictor in (0, 1):
                decisions, _ = self.assertRoundTrip(picture, name, exact=1, force_palette=1, palette_sorting=77,
                                                    force_predictor=force_predictor, palette=colours)
                self.assertEqual(decisions["palette"], [argb_word(c) for c in colours], name)


@unittest.skipUnless(SEAM and shutil.which("dwebp") and shutil.which("webpinfo"), "needs the seam, dwebp, webpinfo")
class Transforms(SeamTest):
    def first_transform(self, path):
        info = webpinfo(path)
        self.assertIsNotNone(info)
        if info["Use transform"] == "No":
            return None
        return info["1st transform"]

    def test_forced_predictor_alone_on_a_photo(self):
        decisions, path = self.assertRoundTrip(IMAGES["photo"], "photo", method=4, quality=50, force_predictor=1)
        self.assertEqual(self.first_transform(path), "Predictor (0)")
        self.assertEqual((decisions["use_predict"], decisions["use_cross_color"], decisions["use_subtract_green"]),
                         (1, 0, 0))

    def test_fixed_transform_sets(self):
        # (mode, predictor, cross-colour, subtract-green); the stream holds
        # subtract-green first, then the predictor, then cross-colour.
        sets = [(-1, 0, 0, 0), (1, 0, 0, 1), (2, 0, 1, 0), (3, 1, 1, 0), (4, 0, 1, 1), (5, 1, 1, 1), (6, 1, 0, 1),
                (7, 1, 0, 0), (33, 1, 1, 0)]
        names = {0: "Predictor (0)", 1: "Cross Color (1)", 2: "Subtract Green (2)"}
        for mode, predict, cross, green in sets:
            decisions, path = self.assertRoundTrip(IMAGES["photo"], "mode %d" % mode, method=4, quality=50,
                                                   transform_mode=mode, force_predictor=1)
            self.assertEqual((decisions["use_predict"], decisions["use_cross_color"],
                              decisions["use_subtract_green"], decisions["use_palette"]), (predict, cross, green, 0))
            first = None
            for present, kind in ((green, 2), (predict, 0), (cross, 1)):
                if present:
                    first = names[kind]
                    break
            self.assertEqual(self.first_transform(path), first, "mode %d" % mode)

    def test_no_transform_keeps_the_palette(self):
        decisions, path = self.assertRoundTrip(IMAGES["4 colours"], "4 colours", method=4, quality=50,
                                               transform_mode=-1, force_predictor=1)
        self.assertEqual(self.first_transform(path), "Color Indexing (3)")
        self.assertEqual((decisions["use_predict"], decisions["use_cross_color"], decisions["use_subtract_green"]),
                         (0, 0, 0))

    def test_all_three_lose_cross_colour_in_mode_66(self):
        picture = IMAGES["grey photo"]
        chosen, _ = self.assertRoundTrip(picture, "grey photo", method=6, quality=100)
        self.assertEqual((chosen["use_predict"], chosen["use_cross_color"], chosen["use_subtract_green"]), (1, 1, 1))
        decisions, _ = self.assertRoundTrip(picture, "grey photo, mode 66", method=6, quality=100, transform_mode=66)
        self.assertEqual((decisions["use_predict"], decisions["use_cross_color"], decisions["use_subtract_green"]),
                         (1, 0, 1))
        # With only two of the three on, mode 66 changes nothing.
        decisions, _ = self.assertRoundTrip(picture, "grey photo, predictor, mode 66", method=6, quality=100,
                                            transform_mode=66, force_predictor=1)
        self.assertEqual((decisions["use_predict"], decisions["use_cross_color"], decisions["use_subtract_green"]),
                         (1, 0, 0))

    def test_lowest_effort_uses_no_palette(self):
        # Method 0 (or quality 0) analyses nothing: direct coding, even for
        # two colours.
        for effort in (dict(method=0, quality=50), dict(method=4, quality=0)):
            decisions, path = self.assertRoundTrip(IMAGES["2 colours"], "2 colours %s" % effort, **effort)
            self.assertEqual(decisions["entropy_mode"], 0)
            self.assertIsNone(self.first_transform(path))

    def test_small_palettes_use_the_palette(self):
        decisions, path = self.assertRoundTrip(IMAGES["16 colours"], "16 colours", method=4, quality=50)
        self.assertEqual(self.first_transform(path), "Color Indexing (3)")
        self.assertEqual(webpinfo(path)["No. of colors"], "16")
        self.assertEqual(decisions["entropy_mode"], 4)


@unittest.skipUnless(SEAM and shutil.which("dwebp") and shutil.which("webpinfo"), "needs the seam, dwebp, webpinfo")
class Palettes(SeamTest):
    def test_caller_palette_order_is_kept(self):
        # White as index 0, black as index 1, whatever their values.
        picture = IMAGES["2 colours"]
        decisions, path = self.assertRoundTrip(picture, "white, black", exact=1, force_palette=1, palette_sorting=77,
                                               palette=[WHITE, BLACK])
        self.assertEqual(decisions["palette"], [0xFFFFFFFF, 0xFF000000])
        self.assertEqual(webpinfo(path)["No. of colors"], "2")

    def test_low_byte_selects_the_sorting(self):
        picture = IMAGES["2 colours"]
        decisions, _ = self.assertRoundTrip(picture, "333", exact=1, force_palette=1, palette_sorting=256 + 77,
                                            palette=[WHITE, BLACK])
        self.assertEqual(decisions["palette"], [0xFFFFFFFF, 0xFF000000])

    def test_greedy_2_becomes_5_on_large_images(self):
        colours = distinct_colours(40, seed=9)
        for w, h, same in ((281, 250, True), (280, 250, False), (200, 200, False)):
            picture = blocks(w, h, colours, size=7)
            two, _ = self.assertRoundTrip(picture, "sorting 2", force_palette=1, palette_sorting=2)
            five, _ = self.assertRoundTrip(picture, "sorting 5", force_palette=1, palette_sorting=5)
            self.assertEqual(two["palette"] == five["palette"], same, (w, h))
            self.assertEqual(sorted(two["palette"]), sorted(argb_word(c) for c in colours))

    def test_greedy_orderings_reach_the_stream(self):
        picture = blocks(20, 20, [BLACK, WHITE, (128, 128, 128, 255)] + distinct_colours(20, seed=4))
        decisions, _ = self.assertRoundTrip(picture, "sorting 6", force_palette=1, palette_sorting=6)
        self.assertEqual(decisions["palette"], sorted(argb_word(c) for c in picture.colours()))
        decisions, _ = self.assertRoundTrip(picture, "sorting 2", force_palette=1, palette_sorting=2)
        self.assertEqual(decisions["palette"][0], 0xFFFFFFFF)

    def test_single_colour_image_carries_its_colour(self):
        picture = generate(9, 7, lambda x, y: (12, 34, 56, 255))
        decisions, path = self.assertRoundTrip(picture, "one colour", method=4, quality=50, palette_sorting=0)
        self.assertEqual(decisions["palette"], [0xFF0C2238])
        self.assertEqual(webpinfo(path)["No. of colors"], "1")

    def test_too_many_colours_for_a_palette(self):
        for effort in EFFORTS[1:]:
            decisions, path = self.assertRoundTrip(IMAGES["300 colours"], "300 colours", palette_sorting=1, **effort)
            self.assertEqual(decisions["use_palette"], 0)
            self.assertLessEqual(decisions["entropy_mode"], 3)

    # Palette requests that cannot be followed as given: the encoder falls
    # back to what it can do and the pixels still come back whole.

    def test_caller_palette_missing_a_colour_falls_back_to_own_palette(self):
        # A step changed the colours after the PNG palette was read: the
        # palette misses one. The output must still hold every pixel.
        picture = IMAGES["16 colours"]
        colours = sorted(picture.colours())
        decisions, _ = self.assertRoundTrip(picture, "missing colour", exact=1, force_palette=1, palette_sorting=77,
                                            palette=colours[:-1] + [(1, 2, 3, 255)])
        self.assertEqual(decisions["palette_sorting"], 0)
        self.assertEqual(sorted(decisions["palette"]), sorted(argb_word(c) for c in colours))

    def test_forced_palette_without_a_possible_palette_is_ignored(self):
        for effort in EFFORTS:
            decisions, _ = self.assertRoundTrip(IMAGES["300 colours"], "forced, 300 colours", force_palette=1,
                                                **effort)
            self.assertEqual(decisions["use_palette"], 0)

    def test_palette_of_more_than_256_colours_is_refused(self):
        status, decisions, path = self.encode(IMAGES["2 colours"], force_palette=1, palette_sorting=77,
                                              palette=[WHITE, BLACK], palette_size=257)
        self.assertEqual(status, 1)
        self.assertEqual(decisions.get("error"), 4)  # invalid configuration
        self.assertFalse(os.path.exists(path))


if __name__ == "__main__":
    unittest.main()
