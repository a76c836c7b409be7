"""The batch driver with its full worker count over a folder of many small
files. test.sh also runs it on the ThreadSanitizer build (label "threads"),
where a data race between the workers ends the run with a report on
standard error."""

import os
import shutil
import unittest

from e2e import TempDirTest, make_png, run_process


def small_png(i):
    """One of a few colour types and sizes, with content of its own."""
    size = 8 + i % 25
    kind = i % 3
    channels = (4, 3, 1)[kind]
    colour_type = (6, 2, 0)[kind]
    rows = [bytes((x * (i + 3) + y * 7 + i) % 256 for x in range(size * channels)) for y in range(size)]
    return make_png(size, size, rows, colour_type=colour_type)


class ManySmallFiles(TempDirTest):
    def test_every_worker_busy(self):
        originals = {os.path.join("sub%d" % (i % 3), "f%03d.png" % i): small_png(i) for i in range(240)}
        for options in ([], ["-qflate=2"], ["-s2"], ["-pngbr"]):
            with self.subTest(options=options):
                shutil.rmtree(self.dir)
                os.mkdir(self.dir)
                for name, data in originals.items():
                    self.write(name, data)
                p = run_process(options + [self.dir], timeout=1200)
                self.assertEqual(p.stderr.decode(errors="replace")[-4000:], "")
                self.assertEqual(p.returncode, 0)
                self.assertIn("  %d files => " % len(originals), p.stdout.decode())


if __name__ == "__main__":
    unittest.main()
