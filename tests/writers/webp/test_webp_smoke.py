"""The WebP options over the whole PNG test suite, the corrupt files
included: the program must end normally, print nothing to standard error
(where the sanitizers report) and leave nothing but ".webp" files beside the
inputs. Cheap enough to run in the sanitizer build."""

import glob
import os
import shutil
import subprocess
import unittest

import webp_tools  # noqa: F401  (puts the end-to-end helpers on the path)
from e2e import PNGSUITE, TempDirTest, VARPI

OPTION_SETS = [
    ["-webpl"], ["-webpl", "-nodeflate"], ["-wpal", "-s4"], ["-wpal", "-psortb=1"], ["-wpal", "-psorting=0"],
    ["-webp=80"], ["-webp=50", "-wsample=1", "-force"],
]


@unittest.skipUnless(os.path.isdir(PNGSUITE), "the PNG test suite (libsixel-examples) is not installed")
class Smoke(TempDirTest):
    def test_every_webp_option_on_every_suite_file(self):
        files = sorted(glob.glob(os.path.join(PNGSUITE, "*", "*.png")))
        for options in OPTION_SETS:
            with self.subTest(options=options):
                self.tearDown()
                self.setUp()
                for f in files:
                    shutil.copyfile(f, self.path(os.path.basename(f)))
                before = set(os.listdir(self.dir))
                p = subprocess.run([VARPI] + options + [self.dir], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   stdin=subprocess.DEVNULL, env=dict(os.environ, PROMPT="x"), timeout=600)
                self.assertIn(p.returncode, (0, 1), p.stderr.decode(errors="replace")[-3000:])
                self.assertEqual(p.stderr, b"")
                extra = {n for n in set(os.listdir(self.dir)) - before if not n.endswith(".webp")}
                self.assertEqual(extra, set())
                self.assertTrue(any(n.endswith(".webp") for n in os.listdir(self.dir)))


if __name__ == "__main__":
    unittest.main()
