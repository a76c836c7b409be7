"""The smoke run of test_smoke.py for the alpha options and the lossy
reductions: every suite file, the corrupt ones included, must end normally,
print nothing to standard error (where the sanitizers report) and leave no
files but the "-aextract" pairs. The sanitizer build runs each option set on
a third of the files."""

import unittest

from e2e import TempDirTest, suite_files
from subset import runs_case

OPTION_SETS = [
    ["-aalpha"], ["-aalpha", "-rgb:", "0", "0", "0"], ["-atransform=1"], ["-atransform=2"], ["-atransform=3"],
    ["-apremul=0"], ["-apremul=1"], ["-anotrans"], ["-aedges"], ["-filter=3", "-aalpha"], ["-filter=4", "-acombine"],
    ["-aextract"], ["-posterize=10"], ["-predicter=50"], ["-quantizer=50"],
    ["-posterize=64", "-predicter=90", "-quantizer=1"],
    ["-palette=50"], ["-palette=1", "-palpha"], ["-spalette=50"], ["-spalette=100", "-palpha"],
    ["-quantizer=50", "-spalette=1", "-palette=100"],
]


class TransformSmoke(TempDirTest):
    def test_every_transform_on_every_suite_file(self):
        files = suite_files()
        for i, options in enumerate(OPTION_SETS):
            with self.subTest(options=options):
                # The subset run (subset.py): each file with a third of the
                # option sets.
                some = [f for j, f in enumerate(files) if runs_case(i + j, 3)]
                before, after = self.run_on_suite_copy(options, some)
                extra = after - before
                if "-aextract" in options:
                    self.assertTrue(extra)
                    extra = {n for n in extra if not n.endswith(("-rgb.png", "-alpha.png"))}
                self.assertEqual(extra, set())


if __name__ == "__main__":
    unittest.main()
