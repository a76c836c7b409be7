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
    """Names of one file (hard links) that a run reads or writes are never
    worked on at the same time: a rename at one name changes the file's link
    count and inode time, which the other name's last check would take for a
    change by another program. Whatever the worker count, every file goes
    through."""

    def make_svgz(self, name):
        png = self.write("scratch.png", stored_png(32, 32, lambda x, y: bytes((x * 8, y * 8, 7, x * 8 + 3))))
        p = run_process(["-svgz=80", "-force", png])
        self.assertEqual(p.returncode, 0)
        os.rename(self.path("scratch.svgz"), self.path(name))
        os.remove(png)

    def test_names_of_one_file_take_turns(self):
        if len(os.sched_getaffinity(0)) < 2:
            self.skipTest("two processors are needed for two workers")
        two = set(sorted(os.sched_getaffinity(0))[:2])
        small = stored_png(48, 48, lambda x, y: bytes((x * 5 % 256, y * 5 % 256, 99, (x * 7 + y * 3) % 256)))
        # Large enough that its encode outlasts the other file's.
        big = stored_png(500, 400, lambda x, y: bytes(((x * x + y) % 251, (y * 3 + x) % 253, (x ^ y) % 256, 255)))
        noise = bytes((i * 7919) % 251 for i in range(3000000))
        cases = [
            # (options, files made, links made (existing, new name), the
            # inputs, the names that must be rewritten)
            ([], {"a.png": small}, [("a.png", "b.png")], ["a.png", "b.png"], ["a.png", "b.png"]),
            # The outputs of two inputs are one file.
            (["-jpeg=80"], {"big.png": big, "small.png": small, "big.jpg": noise}, [("big.jpg", "small.jpg")],
             ["big.png", "small.png"], ["big.jpg", "small.jpg"]),
            # The output of one input is another input.
            ([], {"big.png": big}, [("big.png", "s-svgz.png")], ["s.svgz", "big.png"], ["big.png", "s-svgz.png"]),
            # The two names of the pair are one file, and another input.
            (["-aextract"], {"a.png": small, "x.png": big}, [("x.png", "a-rgb.png"), ("x.png", "a-alpha.png")],
             ["a.png", "x.png"], ["a-rgb.png", "a-alpha.png"]),
        ]
        for options, made, links, inputs, rewritten in cases:
            for attempt in range(3):
                with self.subTest(options=options, inputs=inputs, attempt=attempt):
                    shutil.rmtree(self.dir)
                    os.mkdir(self.dir)
                    for name, data in made.items():
                        self.write(name, data)
                    if "s.svgz" in inputs:
                        self.make_svgz("s.svgz")
                    for existing, name in links:
                        os.link(self.path(existing), self.path(name))
                    before = {name: os.path.getsize(self.path(name)) for name in rewritten}
                    pixels = {name: decode_rgba(self.path(name)) for name in rewritten if name in inputs}
                    p = subprocess.run([VARPI] + options + [self.path(n) for n in inputs], stdin=subprocess.DEVNULL,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                       preexec_fn=lambda: os.sched_setaffinity(0, two), timeout=600)
                    self.assertEqual(p.stderr.decode(errors="replace")[-4000:], "")
                    self.assertEqual(p.returncode, 0, p.stdout.decode())
                    self.assertIn("  %d files => " % len(inputs), p.stdout.decode())
                    for name in rewritten:
                        self.assertNotEqual(os.path.getsize(self.path(name)), before[name], name)
                        if name in pixels:
                            self.assertTrue(same_pixels(decode_rgba(self.path(name)), pixels[name]), name)
                    # Each name holds a file of its own now.
                    self.assertEqual(len({os.stat(self.path(n)).st_ino for n in rewritten}), len(rewritten))


if __name__ == "__main__":
    unittest.main()
