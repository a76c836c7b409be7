"""End to end: the palette-ordering trials ("-psorting=", "-psub=",
"-psortb=") and the pre-optimisation pass ("-pre", "-pngbr") on the palette
and grey images of the PNG test suite. Every result must keep every pixel
(libpng is the reference decoder), pass pngcheck, and never be larger than
the input unless the pass forces its output."""

import os
import shutil
import subprocess
import unittest

from e2e import TempDirTest, decode_rgba, deflate_block_types, ihdr, run, same_pixels, suite_files


def palette_and_grey_images():
    """The suite's palette (colour type 3) and grey (colour type 0) images,
    the corrupt ones left out."""
    chosen = []
    for f in suite_files(corrupt=False):
        with open(f, "rb") as fh:
            data = fh.read()
        if ihdr(data)[3] in (0, 3):
            chosen.append(f)
    return chosen


class PaletteTrials(TempDirTest):
    def copy_images(self, share=1, part=0):
        """Copies every share-th image, from the part-th on."""
        names = []
        for src in palette_and_grey_images()[part::share]:
            name = os.path.basename(src)
            shutil.copyfile(src, self.path(name))
            names.append(name)
        return names

    before = {}

    def run_on_copies(self, options, share=1, part=0):
        """Runs varpi with the options on fresh copies of the images (every
        share-th one); returns {name: (input bytes, output bytes, libpng's
        pixels before, after)}."""
        self.tearDown()
        self.setUp()
        names = self.copy_images(share, part)
        for n in names:
            if n not in PaletteTrials.before:
                PaletteTrials.before[n] = (self.read(n), decode_rgba(self.path(n)))
        before = PaletteTrials.before
        status, out = run(options + [self.dir])
        self.assertEqual(status, 0, out)
        result = {}
        for n in names:
            result[n] = (before[n][0], self.read(n), before[n][1], decode_rgba(self.path(n)))
        check = subprocess.run(["pngcheck", "-q"] + [self.path(n) for n in names], stdout=subprocess.PIPE)
        self.assertEqual(check.returncode, 0, check.stdout.decode(errors="replace"))
        return result

    def test_trials_keep_every_pixel_and_never_grow_a_file(self):
        # The groups each on a third of the images (every image meets
        # several groups), the all-orderings trials once on every image.
        option_sets = [(["-psorting=%d" % g], 3) for g in range(14)]
        option_sets += [(["-psorting=4", "-psub=2"], 3), (["-psorting=7", "-psub=3"], 3),
                        (["-psorting=12", "-psub=0"], 3), (["-psorting=8", "-filter=5"], 3),
                        (["-psorting=3", "-filter=9"], 3)]
        option_sets += [(["-psortb=1"], 1), (["-psortb=2"], 3), (["-psortb=3"], 3)]
        option_sets += [(["-psortb=1", "-filter=1"], 3), (["-s2", "-psortb=2"], 3)]
        self.assertGreater(len(palette_and_grey_images()), 20)
        for index, (options, share) in enumerate(option_sets):
            with self.subTest(options=options):
                copies = self.run_on_copies(options, share, index % share)
                for name, (old, new, pixels_before, pixels_after) in copies.items():
                    self.assertLessEqual(len(new), len(old), name)
                    self.assertTrue(same_pixels(pixels_before, pixels_after), name)

    def test_trials_find_smaller_files_than_the_default(self):
        default = self.run_on_copies([], 3, 1)
        trials = self.run_on_copies(["-psortb=3"], 3, 1)
        total_default = sum(len(v[1]) for v in default.values())
        total_trials = sum(len(v[1]) for v in trials.values())
        self.assertLess(total_trials, total_default)

    def test_pre_writes_the_kept_choice_uncompressed(self):
        for index, options in enumerate((["-pre"], ["-s2", "-pre"], ["-s4", "-pre"])):
            with self.subTest(options=options):
                share = 1 if index == 0 else 2
                copies = self.run_on_copies(options, share, index % share)
                for name, (old, new, pixels_before, pixels_after) in copies.items():
                    self.assertTrue(same_pixels(pixels_before, pixels_after), name)
                    # "-force" is implied: every file is rewritten, with
                    # stored blocks.
                    self.assertNotEqual(new, old, name)
                    self.assertEqual(set(deflate_block_types(new)), {0}, name)

    def test_pre_with_a_deflate_count_compresses(self):
        for name, (old, new, pixels_before, pixels_after) in self.run_on_copies(["-pre", "-deflate=1"]).items():
            self.assertTrue(same_pixels(pixels_before, pixels_after), name)
            self.assertNotIn(0, deflate_block_types(new), name)

    def test_pngbr_packs_the_pre_optimised_png(self):
        names = self.copy_images()
        status, out = run(["-pngbr", self.dir])
        self.assertEqual(status, 0, out)
        # The packed form is written only where it is smaller than the
        # input: for many of these small images, not for all.
        packed_names = [n for n in names if os.path.exists(self.path(n[:-4] + ".pngbr"))]
        self.assertGreater(len(packed_names), len(names) // 4)
        for n in packed_names:
            packed = self.path(n[:-4] + ".pngbr")
            inner = subprocess.run(["brotli", "-d", "-c", packed], stdout=subprocess.PIPE, check=True).stdout
            self.write("inner.png", inner)
            self.assertEqual(set(deflate_block_types(inner)), {0}, n)
            self.assertTrue(same_pixels(decode_rgba(self.path(n)), decode_rgba(self.path("inner.png"))), n)


if __name__ == "__main__":
    unittest.main()
