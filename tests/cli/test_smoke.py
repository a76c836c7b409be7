"""Every option path of the per-file driver over the whole PNG test suite,
the corrupt files included: the program must end normally, print nothing to
standard error (where the sanitizers report) and leave no stray files. Cheap
enough to run in the sanitizer build."""

import glob
import os
import shutil
import subprocess
import unittest

from e2e import PNGSUITE, TempDirTest, VARPI

OPTION_SETS = [
    [], ["-s1"], ["-s4"], ["-nodeflate", "-force"], ["-reflate=0"], ["-reflate=1"], ["-inflate"],
    ["-reset"], ["-reset", "-deflate=1"], ["-alpha"], ["-pngbr"], ["-qflate=1"], ["-qflate=2"],
    ["-jpeg=80", "-jprogressive=2"], ["-jpeg=70", "-jsample=1", "-jprogressive=1", "-force"],
    ["-svgz=80", "-jsample=2", "-force"],
    ["-pre"], ["-psorting=9"], ["-psortb=1"],
]
# Outputs the writers may add beside the inputs.
OUTPUT_SUFFIXES = (".pngbr", ".jpg", ".svgz")


@unittest.skipUnless(os.path.isdir(PNGSUITE), "the PNG test suite (libsixel-examples) is not installed")
class Smoke(TempDirTest):
    def test_every_option_path_on_every_suite_file(self):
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
                after = set(os.listdir(self.dir))
                extra = {n for n in after - before if not n.endswith(OUTPUT_SUFFIXES)}
                self.assertEqual(extra, set())
                if any(n.endswith(".svgz") for n in after):
                    # The way back: every SVGZ file of the run becomes a PNG.
                    p = subprocess.run([VARPI, self.dir], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                       stdin=subprocess.DEVNULL, env=dict(os.environ, PROMPT="x"), timeout=600)
                    self.assertEqual(p.stderr, b"")
                    svgz = {n for n in after if n.endswith(".svgz")}
                    back = {n for n in os.listdir(self.dir) if n.endswith("-svgz.png")}
                    self.assertEqual(back, {n[:-5] + "-svgz.png" for n in svgz})


if __name__ == "__main__":
    unittest.main()
