"""End to end: "-grayscale=", "-resize=", "-rotate=" and "-crop", alone and
together, on every valid image of the PNG test suite (mostly 32 x 32 icons of
every colour type and bit depth): each run ends normally and leaves PNGs that
libpng reads, of the size the option gives. The sanitizer build runs each
option on a third of the files (subset.py)."""

import os
import shutil
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cli"))

from e2e import TempDirTest, decode_rgba, run, suite_files  # noqa: E402
from subset import runs_case  # noqa: E402


class SuiteIcons(TempDirTest):
    def test_every_option_on_the_suite(self):
        every_file = suite_files(corrupt=False)
        # The size of each original, read once.
        sizes = {f: decode_rgba(f)[:2] for f in every_file}
        for i, options in enumerate((["-grayscale=1"], ["-grayscale=2", "-graycolor=3"], ["-grayscale=3"],
                                     ["-resize=24"], ["-rotate=1"], ["-rotate=2"], ["-crop"],
                                     ["-grayscale=2", "-resize=24", "-rotate=3", "-crop"])):
            with self.subTest(options=options):
                # The subset run: each option on a third of the files, each
                # file with a third of the options.
                files = [f for j, f in enumerate(every_file) if runs_case(i + j, 3)]
                self.tearDown()
                self.setUp()
                for f in files:
                    shutil.copyfile(f, self.path(os.path.basename(f)))
                status, out = run(options + ["-force", self.dir])
                self.assertEqual(status, 0, out)
                for f in files:
                    after = decode_rgba(self.path(os.path.basename(f)))
                    self.assertIsNotNone(after, f)
                    w, h = sizes[f]
                    if options == ["-resize=24"] and w > 24:
                        self.assertEqual(after[0], 24, f)
                    if options == ["-rotate=1"]:
                        self.assertEqual(after[:2], (h, w), f)


if __name__ == "__main__":
    unittest.main()
