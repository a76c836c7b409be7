"""The WebP options over the whole PNG test suite, the corrupt files
included: the program must end normally, print nothing to standard error
(where the sanitizers report) and leave nothing but ".webp" files beside the
inputs. Cheap enough to run in the sanitizer build."""

import unittest

import webp_tools  # noqa: F401  (puts the end-to-end helpers on the path)
from e2e import TempDirTest

OPTION_SETS = [
    ["-webpl"], ["-webpl", "-nodeflate"], ["-wpal", "-s4"], ["-wpal", "-psortb=1"], ["-wpal", "-psorting=0"],
    ["-webp=80"], ["-webp=50", "-wsample=1", "-force"],
]


class Smoke(TempDirTest):
    def test_every_webp_option_on_every_suite_file(self):
        for options in OPTION_SETS:
            with self.subTest(options=options):
                before, after = self.run_on_suite_copy(options)
                self.assertEqual({n for n in after - before if not n.endswith(".webp")}, set())
                self.assertTrue(any(n.endswith(".webp") for n in after))


if __name__ == "__main__":
    unittest.main()
