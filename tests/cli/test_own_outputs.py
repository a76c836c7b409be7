"""End to end: a file that the run writes as another listed file's output,
or reads as its input, is not also processed as an input. A folder holding
an SVGZ and the PNG an earlier run made of it: the rerun converts the SVGZ
again and leaves the PNG to that, so it reports no savings and the folder
stays as it was, whichever of the two the folder lists first. Files left
out so are not in the progress either."""

import os
import re
import unittest

from e2e import VARPI, TempDirTest, make_png, run, run_on_terminal, run_process, stored_png
from listing import listed_before, write_listed_before


def alpha_png(size=48):
    """RGBA in stored blocks with graded transparency."""
    return stored_png(size, size, lambda x, y: bytes((x * 5 % 256, y * 5 % 256, 120, (x * 7 + y * 3) % 256)))


class SvgzAndItsEarlierOutput(TempDirTest):
    def make_pair(self):
        """An SVGZ of this program and the PNG a run made of it."""
        os.mkdir(self.path("scratch"))
        src = self.write("scratch/x.png", alpha_png())
        self.assertEqual(run(["-svgz=80", "-force", src])[0], 0)
        os.remove(src)
        self.assertEqual(run([self.path("scratch", "x.svgz")])[0], 0)
        data = {name: self.read(os.path.join("scratch", name)) for name in ("x.svgz", "x-svgz.png")}
        return data["x.svgz"], data["x-svgz.png"]

    def test_a_rerun_saves_nothing_and_changes_nothing(self):
        svgz, png = self.make_pair()
        folder = self.path("f")
        os.mkdir(folder)

        def make(k):
            return [("p%d-svgz.png" % k, png)], [("p%d.svgz" % k, svgz)]

        k = write_listed_before(folder, make)
        if k is None:
            self.skipTest("this file system lists no PNG before its SVGZ")
        self.assertTrue(listed_before(folder, ["p%d-svgz.png" % k], ["p%d.svgz" % k]))
        before = self.snapshot()
        for rerun in range(2):
            with self.subTest(rerun=rerun):
                p = run_process([folder])
                out = p.stdout.decode()
                self.assertEqual(p.returncode, 0, p.stderr)
                # The SVGZ alone is counted; its PNG is written again as it was.
                self.assertSummary(out, 1)
                self.assertEqual(self.snapshot(), before)


class LeftOutOfTheProgress(TempDirTest):
    def test_the_progress_counts_only_the_processed_files(self):
        # With "-acombine" the pair is a.png's input: the one processed
        # file is all of the run.
        self.write("a.png", alpha_png(16))
        self.write("a-rgb.png", make_png(16, 16, [bytes(range(48))] * 16, 2))
        self.write("a-alpha.png", make_png(16, 16, [bytes(range(0, 256, 16))] * 16, 0))
        ended, status, out = run_on_terminal(VARPI, ["-acombine", self.dir])
        self.assertTrue(ended)
        self.assertEqual(status, 0, out)
        self.assertEqual(re.findall(rb"\033\]0;\((\d+)%\)", out), [b"100"])
        self.assertIn(b"1 file =>", out)


if __name__ == "__main__":
    unittest.main()
