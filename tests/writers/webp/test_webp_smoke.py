"""The WebP options over the whole PNG test suite, the corrupt files
included: the program must end normally, print nothing to standard error
(where the sanitizers report) and leave nothing but ".webp" files beside the
inputs. The sanitizer build runs each option set on a third of the files."""

import unittest

import webp_tools  # noqa: F401  (puts the end-to-end helpers on the path)
from e2e import TempDirTest, suite_files
from subset import runs_case

OPTION_SETS = [
    ["-webpl"], ["-webpl", "-nodeflate"], ["-wpal", "-s4"], ["-wpal", "-psortb=1"], ["-wpal", "-psorting=0"],
    ["-webp=80"], ["-webp=50", "-wsample=1", "-force"],
]


class Smoke(TempDirTest):
    def test_every_webp_option_on_every_suite_file(self):
        files = suite_files()
        for i, options in enumerate(OPTION_SETS):
            with self.subTest(options=options):
                # The subset run (subset.py): each file with a third of the
                # option sets.
                some = [f for j, f in enumerate(files) if runs_case(i + j, 3)]
                before, after = self.run_on_suite_copy(options, some)
                self.assertEqual({n for n in after - before if not n.endswith(".webp")}, set())
                self.assertTrue(any(n.endswith(".webp") for n in after))


if __name__ == "__main__":
    unittest.main()
