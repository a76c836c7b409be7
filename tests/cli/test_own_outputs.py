"""End to end: a file that the run writes as another listed file's output,
or reads as its input, is not also processed as an input. A folder holding
an SVGZ and the PNG an earlier run made of it: the rerun converts the SVGZ
again and leaves the PNG to that, so it reports no savings and the folder
stays as it was, whichever of the two the folder lists first. Files left
out so are not in the progress either."""

import os
import re
import shutil
import subprocess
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


def succeeds(*command):
    return subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0


class CaseFoldingFileSystem(TempDirTest):
    """A file system that folds case takes `x-rgb.png` for `X-rgb.png`:
    beside `X.png` it is X.png's pair, not an input of its own."""

    def tearDown(self):
        self.doCleanups()
        super().tearDown()

    def folding_folder(self, kind):
        """A folder that folds case, on a file system of `kind` mounted for
        this test (tmpfs and ext4 with casefold, which need a kernel with
        Unicode support; exFAT through FUSE, as USB sticks are mounted), or
        None where it cannot be made here."""
        point, image = self.path(kind), self.path(kind + ".img")
        os.mkdir(point)
        if kind == "tmpfs":
            mounted = succeeds("mount", "-t", "tmpfs", "-o", "casefold", "tmpfs", point)
        elif kind == "ext4":
            mounted = (succeeds("truncate", "-s", "16M", image) and succeeds("mkfs.ext4", "-q", "-O", "casefold", image)
                       and succeeds("mount", "-o", "loop", image, point))
        else:
            loop = ""
            if succeeds("truncate", "-s", "16M", image) and succeeds("mkfs.exfat", image):
                made = subprocess.run(["losetup", "-f", "--show", image], stdout=subprocess.PIPE,
                                      stderr=subprocess.DEVNULL)
                loop = made.stdout.decode().strip() if made.returncode == 0 else ""
            if loop:
                self.addCleanup(succeeds, "losetup", "-d", loop)
            mounted = bool(loop) and succeeds("mount.exfat-fuse", loop, point)
        if not mounted:
            return None
        self.addCleanup(succeeds, "umount", point)
        folder = os.path.join(point, "d")
        os.mkdir(folder)
        if kind != "exfat" and not succeeds("chattr", "+F", folder):
            return None
        return folder

    def test_a_name_that_differs_in_case_is_the_same_name(self):
        if os.geteuid() != 0:
            self.skipTest("mounting a file system needs root")
        os.mkdir(self.path("scratch"))
        transparent = alpha_png(16)
        svgz_source = self.write("scratch/s.png", transparent)
        self.assertEqual(run(["-svgz=80", svgz_source])[0], 0)
        svgz = self.read("scratch/s.svgz")
        rgb = make_png(16, 16, [bytes(range(48))] * 16, 2)
        grey = make_png(16, 16, [bytes(range(0, 256, 16))] * 16, 0)
        # Each other name is written (or read) by the run for X.png or
        # X.svgz, spelled in lower case.
        cases = [(["-aextract"], {"X.png": transparent, "x-rgb.png": rgb, "x-alpha.png": grey}),
                 (["-aextract"], {"\u00c9t\u00c9.png": transparent, "\u00e9t\u00e9-rgb.png": rgb,
                                  "\u00e9t\u00e9-alpha.png": grey}),
                 (["-acombine"], {"X.png": transparent, "x-rgb.png": rgb, "x-alpha.png": grey}),
                 (["-svgz=80"], {"X.png": transparent, "x.svgz": svgz}),
                 ([], {"X.svgz": svgz, "x-svgz.png": rgb})]
        tried = False
        for kind in ("tmpfs", "ext4", "exfat"):
            folder = self.folding_folder(kind)
            if folder is None:
                continue
            tried = True
            for n, (options, files) in enumerate(cases):
                with self.subTest(file_system=kind, options=options):
                    sub = os.path.join(folder, str(n))
                    os.mkdir(sub)
                    for name, data in files.items():
                        with open(os.path.join(sub, name), "wb") as f:
                            f.write(data)
                    p = run_process(options + [sub])
                    self.assertEqual(p.returncode, 0, p.stderr)
                    # The one input is all of the run.
                    self.assertSummary(p.stdout.decode(), 1, saving=None)
        if not tried:
            self.skipTest("no file system that folds case can be made here")

    def test_many_names_alike_but_for_case_are_each_looked_at_once(self):
        # Names made of letters past ASCII fold to one another for the
        # grouping, whatever the letters: in a folder of 200 one-letter
        # names and their pairs, each name is stamped once, not once for
        # each other name it may be (which took a folder of a few thousand
        # such files minutes).
        if shutil.which("strace") is None:
            self.skipTest("needs strace")
        for i in range(200):
            for name in (chr(0x4E00 + i) + ".png", chr(0x4E00 + i) + "-rgb.png"):
                open(self.path(name), "wb").close()
        p = subprocess.run(["strace", "-f", "-c", "-e", "trace=statx", "-o", self.path("calls"), VARPI, "-aextract",
                            self.dir], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                           timeout=600)
        self.assertEqual(p.returncode, 1, p.stderr)  # every file is too small
        with open(self.path("calls")) as f:
            calls = int(next(line for line in f if line.rstrip().endswith("statx")).split()[3])
        self.assertLess(calls, 10 * 400)


if __name__ == "__main__":
    unittest.main()
