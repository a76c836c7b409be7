"""Every option path of the per-file driver over the whole PNG test suite,
the corrupt files included: the program must end normally, print nothing to
standard error (where the sanitizers report) but one line for each failed
file, and leave no stray files. The sanitizer build runs each option set on
a third of the files."""

import os
import unittest

from e2e import TempDirTest, run_process, suite_files
from subset import runs_case

OPTION_SETS = [
    [], ["-s1"], ["-s4"], ["-nodeflate", "-force"], ["-reflate=0"], ["-reflate=1"], ["-inflate"],
    ["-reset"], ["-reset", "-deflate=1"], ["-alpha"], ["-pngbr"], ["-qflate=1"], ["-qflate=2"],
    ["-jpeg=80", "-jprogressive=2"], ["-jpeg=70", "-jsample=1", "-jprogressive=1", "-force"],
    ["-svgz=80", "-jsample=2", "-force"],
    ["-pre"], ["-psorting=9"], ["-psortb=1"],
]
# Outputs the writers may add beside the inputs.
OUTPUT_SUFFIXES = (".pngbr", ".jpg", ".svgz")


class Smoke(TempDirTest):
    def test_every_option_path_on_every_suite_file(self):
        files = suite_files()
        for i, options in enumerate(OPTION_SETS):
            with self.subTest(options=options):
                # The subset run (subset.py): each file with a third of the
                # option sets.
                some = [f for j, f in enumerate(files) if runs_case(i + j, 3)]
                before, after = self.run_on_suite_copy(options, some)
                extra = {n for n in after - before if not n.endswith(OUTPUT_SUFFIXES)}
                self.assertEqual(extra, set())
                if any(n.endswith(".svgz") for n in after):
                    # The way back: every SVGZ file of the run becomes a PNG.
                    p = run_process([self.dir])
                    self.assertFailedFilesNamed(p, self.dir)
                    svgz = {n for n in after if n.endswith(".svgz")}
                    back = {n for n in os.listdir(self.dir) if n.endswith("-svgz.png")}
                    self.assertEqual(back, {n[:-5] + "-svgz.png" for n in svgz})


if __name__ == "__main__":
    unittest.main()
