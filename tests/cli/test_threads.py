"""The batch driver with its full worker count over a folder of many small
files, and with two workers on two names of one file. test.sh also runs it
on the ThreadSanitizer build (label "threads"), where a data race between
the workers ends the run with a report on standard error."""

import os
import shutil
import subprocess
import unittest

from e2e import VARPI, TempDirTest, decode_rgba, make_png, run_process, same_pixels, stored_png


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


class HardLinks(TempDirTest):
    def test_two_names_of_one_file_take_turns(self):
        # The rewrite of one name changes the file's inode time; were the
        # other name worked on at the same time, its last check would take
        # that for a change by another program and fail.
        if len(os.sched_getaffinity(0)) < 2:
            self.skipTest("two processors are needed for two workers")
        two = set(sorted(os.sched_getaffinity(0))[:2])
        png = stored_png(48, 48, lambda x, y: bytes((x * 5 % 256, y * 5 % 256, 99, (x * 7 + y * 3) % 256)))
        for attempt in range(5):
            with self.subTest(attempt=attempt):
                shutil.rmtree(self.dir)
                os.mkdir(self.dir)
                a = self.write("a.png", png)
                b = self.path("b.png")
                os.link(a, b)
                pixels = decode_rgba(a)
                p = subprocess.run([VARPI, a, b], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, preexec_fn=lambda: os.sched_setaffinity(0, two),
                                   timeout=600)
                self.assertEqual(p.stderr.decode(errors="replace")[-4000:], "")
                self.assertEqual(p.returncode, 0, p.stdout.decode())
                self.assertIn("  2 files => ", p.stdout.decode())
                for name in (a, b):
                    self.assertLess(os.path.getsize(name), len(png))
                    self.assertTrue(same_pixels(decode_rgba(name), pixels))
                # Each name holds a file of its own now.
                self.assertNotEqual(os.stat(a).st_ino, os.stat(b).st_ino)


if __name__ == "__main__":
    unittest.main()
