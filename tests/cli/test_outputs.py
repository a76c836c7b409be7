"""End to end: the files a run writes besides the input itself (.jpg, .webp,
.svgz, .pngbr, -rgb.png, -alpha.png, -svgz.png). Such a name is written only
where nothing, an empty file or a replaceable regular file stands: a link, a
read-only file, a folder or a fifo there fails the file (status 1) and
nothing is touched. The "-aextract" pair appears whole or not at all; a
later run sweeps the temporary files a killed run left under any of these
names; and a file's saving and percentage are measured against the same
file. libpng, djpeg and Pillow are the references."""

import io
import os
import shutil
import signal
import stat
import subprocess
import time
import unittest

from PIL import Image

from e2e import (NOT_FOUND, VARPI, TempDirTest, decode_rgba, make_png, process_state, run, run_process, stored_png,
                 temp_files)
from test_failures import HOOKED, start_held

NOBODY = 65534


def alpha_png(size=64):
    """RGBA in stored blocks with graded transparency: large on disk, so
    every writer's output is smaller than the PNG."""
    return stored_png(size, size, lambda x, y: bytes((x * 4 % 256, y * 4 % 256, 120, (x * 7 + y * 3) % 256)))


def flat_png():
    """A small one-colour PNG that every lossy output is larger than."""
    return make_png(32, 32, [bytes((200, 30, 30, 255)) * 32] * 32)


# The options of every kind of output and the names it writes for the input
# "a.png" (or, for an SVGZ input, "s.svgz").
OUTPUTS = [
    (["-jpeg=80"], "a.png", ["a.jpg"]),
    (["-webp=80"], "a.png", ["a.webp"]),
    (["-webpl"], "a.png", ["a.webp"]),
    (["-svgz=80"], "a.png", ["a.svgz"]),
    (["-pngbr"], "a.png", ["a.pngbr"]),
    (["-aextract"], "a.png", ["a-rgb.png", "a-alpha.png"]),
    ([], "s.svgz", ["s-svgz.png"]),
]


class OutputTest(TempDirTest):
    def make_svgz(self):
        """An SVGZ file of this program, made from alpha_png()."""
        scratch = self.path("scratch")
        os.mkdir(scratch)
        src = os.path.join(scratch, "x.png")
        with open(src, "wb") as f:
            f.write(alpha_png())
        status, out = run(["-svgz=80", src])
        self.assertEqual(status, 0, out)
        with open(os.path.join(scratch, "x.svgz"), "rb") as f:
            data = f.read()
        shutil.rmtree(scratch)
        return data

    def write_input(self, name):
        return self.write(name, self.make_svgz() if name.endswith(".svgz") else alpha_png())

    def state(self):
        """Every entry of the folder: links by their target, fifos and folders
        by kind, files by bytes and mode."""
        result = {}
        for root, dirs, files in os.walk(self.dir):
            for name in dirs + files:
                p = os.path.join(root, name)
                st = os.lstat(p)
                if stat.S_ISLNK(st.st_mode):
                    result[name] = ("link", os.readlink(p))
                elif stat.S_ISREG(st.st_mode):
                    with open(p, "rb") as f:
                        result[name] = (f.read(), st.st_mode)
                else:
                    result[name] = (stat.S_IFMT(st.st_mode), st.st_mode)
        return result


class RefusedOutputs(OutputTest):
    def plain_user(self):
        """The command prefix and a copy of the program that an unprivileged
        user runs: root may write any file."""
        os.chmod(self.dir, 0o755)
        binary = self.dir + "-varpi"
        shutil.copy2(VARPI, binary)
        self.addCleanup(os.remove, binary)
        if os.geteuid() != 0:
            return [], binary
        prefix = ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups"]
        if shutil.which("setpriv") is None or subprocess.run(prefix + ["true"]).returncode != 0:
            self.skipTest("cannot switch to an unprivileged user here")
        for root, dirs, files in os.walk(self.dir):
            for name in [root] + [os.path.join(root, n) for n in dirs + files]:
                os.lchown(name, NOBODY, NOBODY)
        return prefix, binary

    def test_links_and_read_only_outputs_are_left_alone(self):
        big = bytes(range(256)) * 1000
        kinds = {
            "link to the input": lambda out, inp: os.symlink(inp, self.path(out)),
            "link to another file": lambda out, inp: (self.write("other.bin", big),
                                                      os.symlink("other.bin", self.path(out))),
            "dangling link": lambda out, inp: os.symlink("nowhere.bin", self.path(out)),
            "read-only file": lambda out, inp: self.write(out, big, mode=0o444),
        }
        for options, inp, names in OUTPUTS:
            for kind, make in kinds.items():
                for out in names:
                    with self.subTest(options=options, output=out, kind=kind):
                        self.tearDown()
                        self.setUp()
                        self.write_input(inp)
                        make(out, inp)
                        prefix, binary = self.plain_user()
                        before = self.state()
                        p = subprocess.run(prefix + [binary] + options + [self.path(inp)],
                                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, timeout=600)
                        self.assertEqual((p.returncode, p.stdout.decode()), (1, NOT_FOUND))
                        self.assertEqual(self.state(), before)

    def test_an_input_given_as_a_link_is_optimised_at_its_target(self):
        png = alpha_png()
        self.write("real.png", png)
        os.symlink("real.png", self.path("l.png"))
        prefix, binary = self.plain_user()
        p = subprocess.run(prefix + [binary, self.path("l.png")], stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, timeout=600)
        self.assertEqual(p.returncode, 0, p.stdout)
        self.assertEqual(os.readlink(self.path("l.png")), "real.png")
        self.assertLess(os.path.getsize(self.path("real.png")), len(png))
        self.assertEqual(sorted(os.listdir(self.dir)), ["l.png", "real.png"])


class TheInputsOwnData(OutputTest):
    def test_no_output_replaces_the_file_that_holds_the_input(self):
        # The input's data stands at an output name: the input is a link or
        # a hard link to it. Only the input's own rewrite may replace it.
        ways = {"link": os.symlink, "hard link": os.link}
        for options, inp, names in OUTPUTS:
            for out in names:
                for way, make in ways.items():
                    with self.subTest(options=options, output=out, input_is=way):
                        self.tearDown()
                        self.setUp()
                        self.write(out, self.make_svgz() if inp.endswith(".svgz") else alpha_png())
                        make(out if way == "link" else self.path(out), self.path(inp))
                        before = self.state()
                        self.assertEqual(run(options + [self.path(inp)]), (1, NOT_FOUND))
                        self.assertEqual(self.state(), before)

    def test_a_png_named_like_its_own_output_is_left_alone(self):
        png = alpha_png()
        path = self.write("a.svgz", png)
        self.assertEqual(run(["-svgz=80", path]), (1, NOT_FOUND))
        self.assertEqual(self.read("a.svgz"), png)
        self.assertEqual(os.listdir(self.dir), ["a.svgz"])


class OddOutputs(OutputTest):
    def test_folders_and_fifos_at_an_output_name_fail_the_file(self):
        for options, inp, names in OUTPUTS:
            for kind, make in (("folder", os.mkdir), ("fifo", os.mkfifo)):
                for out in names:
                    with self.subTest(options=options, output=out, kind=kind):
                        self.tearDown()
                        self.setUp()
                        self.write_input(inp)
                        make(self.path(out))
                        before = self.state()
                        self.assertEqual(run(options + [self.path(inp)]), (1, NOT_FOUND))
                        self.assertEqual(self.state(), before)

    def test_an_empty_output_counts_as_absent(self):
        # (options, output, input, written): a JPEG is read by djpeg, a WebP
        # by Pillow. A one-colour image gives a JPEG larger than its PNG.
        cases = [
            (["-jpeg=80"], "a.jpg", alpha_png(), True),
            (["-webp=80"], "a.webp", alpha_png(), True),
            (["-webpl"], "a.webp", alpha_png(), True),
            (["-jpeg=80"], "a.jpg", flat_png(), False),
        ]
        for options, out, png, written in cases:
            with self.subTest(options=options, written=written):
                self.tearDown()
                self.setUp()
                path = self.write("a.png", png)
                self.write(out, b"")
                status, output = run(options + [path])
                self.assertEqual(status, 0, output)
                size = os.path.getsize(self.path(out))
                if written:
                    # Written as if new: smaller than the input, and a
                    # sound image of the input's size.
                    self.assertGreater(size, 0)
                    self.assertLess(size, len(png))
                    if out.endswith(".jpg"):
                        d = subprocess.run(["djpeg", self.path(out)], stdout=subprocess.PIPE)
                        self.assertEqual(d.returncode, 0)
                        self.assertTrue(d.stdout.startswith(b"P6\n64 64\n"))
                    else:
                        with Image.open(self.path(out)) as image:
                            self.assertEqual(image.size, (64, 64))
                    self.assertSaved(output, 1, len(png) - size, len(png))
                else:
                    # Larger than the input: not written, and nothing
                    # counted as saved.
                    self.assertEqual(size, 0)
                    self.assertSummary(output, 1)


class PairToCombine(OutputTest):
    def test_a_pair_name_that_is_no_regular_file_fails_the_file(self):
        kinds = {
            "fifo": lambda p: os.mkfifo(p),
            "link to a fifo": lambda p: (os.mkfifo(self.path("f")), os.symlink("f", p)),
            "folder": lambda p: os.mkdir(p),
            # It would read a file from anywhere into this one.
            "link to a regular file": lambda p: (self.write("elsewhere/plane.png", flat_png()),
                                                 os.symlink("elsewhere/plane.png", p)),
        }
        for odd in ("a-rgb.png", "a-alpha.png"):
            for kind, make in kinds.items():
                with self.subTest(name=odd, kind=kind):
                    self.tearDown()
                    self.setUp()
                    path = self.write("a.png", alpha_png())
                    for name in ("a-rgb.png", "a-alpha.png"):
                        if name == odd:
                            make(self.path(name))
                        else:
                            self.write(name, flat_png())
                    before = self.state()
                    p = run_process(["-acombine", path], timeout=60)
                    self.assertEqual((p.returncode, p.stdout.decode()), (1, NOT_FOUND))
                    self.assertEqual(self.state(), before)


class SharedOutputs(OutputTest):
    def outputs(self):
        return {name: self.read(name) for name in sorted(os.listdir(self.dir))}

    def test_files_whose_outputs_coincide_take_turns(self):
        # "a.png" and "a.PNG" write the same names. Given together (or one
        # path twice), they are processed one after the other in list
        # order: every run ends alike, and (where no compressor's statistics
        # carry from the first file to the second) as the two runs one after
        # the other do. A path given twice and turned a quarter each time
        # ends turned by half only when the second turn reads the first
        # one's output.
        first = alpha_png()
        second = stored_png(64, 64, lambda x, y: bytes((y * 4 % 256, 90, x * 4 % 256, (x * 5 + y * 9) % 256)))
        # (options, inputs, compared with separate runs)
        cases = [
            (["-aextract"], ["a.png", "a.PNG"], True),
            (["-jpeg=80"], ["a.png", "a.PNG"], True),
            (["-svgz=80"], ["a.png", "a.PNG"], False),
            (["-force", "-rotate=1"], ["a.PNG", "a.PNG"], True),
        ]
        for options, inputs, separately in cases:
            with self.subTest(options=options, inputs=inputs):
                self.tearDown()
                self.setUp()
                self.write("a.png", first)
                self.write("a.PNG", second)
                for name in inputs:
                    status, out = run(options + [self.path(name)])
                    self.assertEqual(status, 0, out)
                expected = self.outputs() if separately else None
                for attempt in range(12):
                    self.tearDown()
                    self.setUp()
                    self.write("a.png", first)
                    self.write("a.PNG", second)
                    p = run_process(options + [self.path(name) for name in inputs])
                    self.assertEqual(p.returncode, 0, p.stdout)
                    got = self.outputs()
                    # An SVGZ holds its write time in its gzip header.
                    for name in got:
                        if name.endswith(".svgz"):
                            got[name] = got[name][:4] + got[name][8:]
                    if expected is None:
                        expected = got
                    self.assertEqual(got, expected, "attempt %d" % attempt)


class Figures(OutputTest):
    def test_saving_and_percentage_refer_to_the_same_file(self):
        png = alpha_png()
        # (existing a.jpg or None, which file the figures refer to)
        for existing in (None, b"\xff\xd8" + bytes(range(256)) * 800):
            with self.subTest(existing=None if existing is None else len(existing)):
                self.tearDown()
                self.setUp()
                path = self.write("a.png", png)
                if existing is not None:
                    self.write("a.jpg", existing)
                status, out = run(["-jpeg=80", path])
                self.assertEqual(status, 0, out)
                new = os.path.getsize(self.path("a.jpg"))
                reference = len(existing) if existing is not None else len(png)
                self.assertLess(new, reference)
                self.assertSaved(out, 1, reference - new, reference)


class ExtractedPair(OutputTest):
    def planes(self):
        """libpng's reading of the pair, as (colour RGB, alpha) bytes."""
        rgb = decode_rgba(self.path("a-rgb.png"))
        alpha = decode_rgba(self.path("a-alpha.png"))
        return (bytes(b for i, b in enumerate(rgb[2]) if i % 4 != 3), alpha[2][0::4])

    def test_the_pair_appears_whole_or_not_at_all(self):
        png = alpha_png()
        old = {"a-rgb.png": flat_png(), "a-alpha.png": make_png(8, 8, [b"\x10\x20\x30\x40" * 8] * 8)}
        # (test hook, the file it acts on, a pair there before, written)
        cases = [
            ({}, None, False, True),
            ({}, None, True, True),
            ({"VARPI_TEST_FAIL_WRITE": "a-rgb.png"}, "first write", False, False),
            ({"VARPI_TEST_FAIL_WRITE": "a-alpha.png"}, "second write", False, False),
            ({"VARPI_TEST_FAIL_WRITE": "a-alpha.png"}, "second write", True, False),
            ({"VARPI_TEST_FAIL_RENAME": "a-rgb.png"}, "first rename", True, False),
            ({"VARPI_TEST_FAIL_RENAME": "a-alpha.png"}, "second rename", False, False),
            ({"VARPI_TEST_FAIL_RENAME": "a-alpha.png"}, "second rename", True, False),
            # A file system that cannot exchange two files in one step: the
            # pair is written by plain renames.
            ({"VARPI_TEST_REFUSE_EXCHANGE": "1"}, None, False, True),
            ({"VARPI_TEST_REFUSE_EXCHANGE": "1"}, None, True, True),
        ]
        for hook, what, pair_before, written in cases:
            with self.subTest(fails=what, pair_before=pair_before):
                self.tearDown()
                self.setUp()
                path = self.write("a.png", png)
                if pair_before:
                    for name, data in old.items():
                        self.write(name, data, mode=0o640)
                before = self.state()
                p = subprocess.run([HOOKED, "-aextract", path], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   env=dict(os.environ, **hook), timeout=600)
                self.assertEqual(p.returncode, 0 if written else 1, p.stdout)
                if not written:
                    self.assertEqual(self.state(), before)
                    continue
                self.assertEqual(temp_files(self.dir), [])
                self.assertPairOf(path)
                if pair_before:
                    for name in old:
                        self.assertEqual(os.stat(self.path(name)).st_mode & 0o777, 0o640)

    def test_without_exchange_a_failed_second_rename_loses_no_file(self):
        # The colour file replaced its old one by a plain rename, which
        # cannot be taken back: it stays beside the old alpha file, and is
        # never removed with nothing left at its name.
        png = alpha_png()
        path = self.write("a.png", png)
        old_alpha = make_png(8, 8, [b"\x10\x20\x30\x40" * 8] * 8)
        self.write("a-rgb.png", flat_png())
        self.write("a-alpha.png", old_alpha)
        hooks = {"VARPI_TEST_REFUSE_EXCHANGE": "1", "VARPI_TEST_FAIL_RENAME": "a-alpha.png"}
        p = subprocess.run([HOOKED, "-aextract", path], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           env=dict(os.environ, **hooks), timeout=600)
        self.assertEqual(p.returncode, 1, p.stdout)
        self.assertEqual(temp_files(self.dir), [])
        self.assertEqual(self.read("a-alpha.png"), old_alpha)
        # The new colour file: the image's size, no longer the old file.
        self.assertEqual(decode_rgba(self.path("a-rgb.png"))[:2], decode_rgba(path)[:2])
        self.assertNotEqual(self.read("a-rgb.png"), flat_png())

    def test_the_pair_is_measured_as_the_input_whatever_the_writer(self):
        # The pair ends the file before any writer: a writer's name is
        # neither written nor measured, whatever stands there.
        for option, name in [("-webp=80", "a.webp"), ("-webpl", "a.webp"), ("-jpeg=80", "a.jpg"),
                             ("-svgz=80", "a.svgz"), ("-pngbr", "a.pngbr")]:
            for there in ("nothing", "folder", "file"):
                with self.subTest(option=option, there=there):
                    self.tearDown()
                    self.setUp()
                    path = self.write("a.png", alpha_png())
                    if there == "folder":
                        os.mkdir(self.path(name))
                    elif there == "file":
                        self.write(name, b"x" * 100000)
                    status, out = run(["-aextract", option, path])
                    self.assertEqual(status, 0, out)
                    self.assertSummary(out, 1)
                    self.assertPairOf(path)
                    if there == "file":
                        self.assertEqual(self.read(name), b"x" * 100000)

    def assertPairOf(self, path):
        """The pair holds the image at `path`: the alpha plane whole, the
        colour where a pixel shows (the colour of fully transparent pixels is
        the program's choice)."""
        pixels = decode_rgba(path)[2]
        colour, alpha = self.planes()
        self.assertEqual(alpha, pixels[3::4])
        for i in range(len(alpha)):
            if alpha[i]:
                self.assertEqual(colour[i * 3:i * 3 + 3], pixels[i * 4:i * 4 + 3], "pixel %d" % i)

    def test_a_signal_between_the_two_renames_leaves_one_whole_pair(self):
        png = alpha_png()
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                self.tearDown()
                self.setUp()
                path = self.write("a.png", png)
                for name in ("a-rgb.png", "a-alpha.png"):
                    self.write(name, flat_png())
                p = start_held(["-aextract", path], "a-rgb.png", hook="VARPI_TEST_HOLD_BETWEEN_RENAMES",
                               said_when_held=b"varpi: holding between renames\n")
                self.assertIsNotNone(p, "the run never got between the renames")
                p.send_signal(sig)
                p.wait(timeout=60)
                p.stderr.close()
                self.assertEqual(p.returncode, -sig)
                # The new pair whole: the renames were let finish before the
                # temporary files (which held the old pair) went.
                self.assertEqual(temp_files(self.dir), [])
                self.assertPairOf(path)


class NewerData(OutputTest):
    """Another program saves a file while varpi works on it: the rewrite,
    or the output replaced only when smaller, must not replace the newer
    data with a result made from the old. The hooked program stops itself
    just before the last check and the rename; the test changes the file
    meanwhile and lets it go on."""

    def run_changed_meanwhile(self, options, name, change):
        """Runs on a.png, stopped before the rename of `name`; `change` acts
        on the folder meanwhile (None: nothing). Returns the status."""
        p = start_held(options + [self.path("a.png")], name, hook="VARPI_TEST_STOP_BEFORE_RENAME",
                       said_when_held=b"varpi: stopped before rename\n")
        self.assertIsNotNone(p, "the run never reached the rename of " + name)
        # Wait until the process has stopped itself for good.
        while process_state(p.pid) != "T":
            time.sleep(0.01)
        if change:
            change()
        p.send_signal(signal.SIGCONT)
        p.wait(timeout=600)
        p.stderr.close()
        return p.returncode

    def test_a_file_changed_before_the_rename_is_left_to_its_new_data(self):
        png = alpha_png()
        newer = flat_png()
        big_jpg = bytes(range(256)) * 200  # larger than any JPEG of the image
        # (options, files there before, the name whose rename waits, the
        # change meanwhile)
        cases = [
            ([], {}, "a.png", self.saved_by_another("a.png", newer)),
            ([], {}, "a.png", self.edited_in_place("a.png")),
            (["-s1"], {}, "a.png", lambda: os.remove(self.path("a.png"))),
            (["-qflate=2"], {}, "a.png", self.saved_by_another("a.png", newer)),
            (["-jpeg=80"], {"a.jpg": big_jpg}, "a.jpg", self.saved_by_another("a.jpg", b"newer " * 9000)),
            (["-jpeg=80"], {"a.jpg": big_jpg}, "a.jpg", self.edited_in_place("a.jpg")),
            (["-jpeg=80"], {}, "a.jpg", self.saved_by_another("a.jpg", b"newer " * 9000)),
            (["-webp=80"], {}, "a.webp", self.saved_by_another("a.webp", b"newer " * 9000)),
            (["-pngbr"], {"a.pngbr": big_jpg}, "a.pngbr", self.saved_by_another("a.pngbr", b"newer")),
        ]
        for options, there, name, change in cases:
            with self.subTest(options=options, there=sorted(there), name=name):
                self.tearDown()
                self.setUp()
                self.write("a.png", png)
                for other, data in there.items():
                    self.write(other, data)
                status = self.run_changed_meanwhile(options, name, change)
                after = self.state()
                # What the other program left stays, and nothing else moved.
                self.tearDown()
                self.setUp()
                self.write("a.png", png)
                for other, data in there.items():
                    self.write(other, data)
                change()
                self.assertEqual(status, 1)
                self.assertEqual(after, self.state())

    def test_a_file_left_alone_meanwhile_is_replaced(self):
        # The same stops without a change: the check lets the write through.
        for options, name in [([], "a.png"), (["-qflate=2"], "a.png"), (["-jpeg=80"], "a.jpg")]:
            with self.subTest(options=options):
                self.tearDown()
                self.setUp()
                self.write("a.png", alpha_png())
                self.assertEqual(self.run_changed_meanwhile(options, name, None), 0)
                self.assertEqual(temp_files(self.dir), [])
                self.assertLess(os.path.getsize(self.path(name)), len(alpha_png()))


class Leftovers(OutputTest):
    def test_a_later_run_sweeps_every_output_name_of_the_file(self):
        # (options of the killed run, input, the write it is killed in, the
        # names whose temporary files it leaves)
        cases = [
            (["-aextract"], "a.png", "a-alpha.png", 2),
            (["-aextract"], "a.png", "a-rgb.png", 1),
            ([], "s.svgz", "s-svgz.png", 1),
        ]
        for options, inp, held, count in cases:
            with self.subTest(options=options, held=held):
                self.tearDown()
                self.setUp()
                path = self.write_input(inp)
                p = start_held(options + [path], held)
                self.assertIsNotNone(p, "the run never reached its write")
                p.kill()
                p.wait()
                p.stderr.close()
                self.assertEqual(len(temp_files(self.dir)), count)
                # A later run without those options still sweeps them.
                status, out = run([path])
                self.assertEqual(status, 0, out)
                self.assertEqual(temp_files(self.dir), [])


if __name__ == "__main__":
    unittest.main()
