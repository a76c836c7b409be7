"""End to end: help text, command-line errors, input collection, the checks
of each file and the summary."""

import glob
import os
import resource
import shutil
import signal
import subprocess
import threading
import unittest

from PIL import Image

from e2e import (CMDLINE_ERROR, NOT_FOUND, SOURCE_DIR, VARPI, TempDirTest, decode_rgba, make_png, process_state,
                 run, run_on_terminal, run_process, same_pixels, stored_png)
from test_failures import start_held


def opaque_png():
    return make_png(4, 4, [bytes([10, 20, 30, 255] * 4)] * 4)


class HelpText(TempDirTest):
    def test_no_argument_prints_the_help_text(self):
        with open(os.path.join(SOURCE_DIR, "tests", "cli", "help.txt")) as f:
            expected = f.read()
        status, out = run([], cwd=self.dir, env={"PROMPT": None})
        self.assertEqual(status, 0)
        self.assertEqual(out, expected)
        self.assertNotIn("\033", out)

    def test_help_text_layout(self):
        _, out = run([])
        lines = out.split("\n")
        self.assertEqual(lines[0], "")
        self.assertEqual(lines[2], "  varpi v0.04 - experimental web image processor")
        options = [l for l in lines if l.startswith("  -") and not l.startswith("  --")]
        for line in options:
            form = line[2:].split(" ")[0]
            # the form, padded to 18 characters
            self.assertTrue(len(form) >= 18 or line[2 + 18 - 1] == " ", line)
        self.assertEqual(lines[-3], "  !! WARNING !! - DO BACKUP - USE ONLY ON TEST FILES")
        self.assertEqual(lines[-1], "")


class CommandLineErrors(TempDirTest):
    def test_values_out_of_range_touch_no_file(self):
        self.write("a.png", opaque_png())
        before = self.snapshot()
        for word in ["-jpeg=101", "-resize=23", "-resize=4097", "-rotate=0", "-colortype=5",
                     "-bitdepth=3", "-grayscale=0", "-jpeg=65616", "-psub=65616", "-reflate=200"]:
            with self.subTest(word=word):
                status, out = run([word, "-force", self.path("a.png")])
                self.assertEqual(status, 2)
                self.assertEqual(out, CMDLINE_ERROR)
                self.assertEqual(self.snapshot(), before)

    def test_too_few_colour_words(self):
        status, out = run(["-rgb:", "1", "2"], cwd=self.dir)
        self.assertEqual((status, out), (2, CMDLINE_ERROR))

    def test_rgb_words_are_not_paths(self):
        self.write("a.png", opaque_png())
        status, out = run(["-rgb:", "0", "128", "300", "a.png"], cwd=self.dir)
        self.assertEqual(status, 0)
        self.assertSummary(out, 1)

    def test_only_options(self):
        status, out = run(["-s4", "-force"], cwd=self.dir)
        self.assertEqual((status, out), (1, NOT_FOUND))

    def photos(self, *names):
        """Stored 64 x 64 photographs under `names`: every rewrite is
        smaller. Returns the names as `varpi *.png` in the folder gives
        them."""
        png = stored_png(64, 64, lambda x, y: bytes((x * 4, y * 4, 90, 255)))
        for name in names:
            self.write(name, png)
        return sorted(glob.glob("*.png", root_dir=self.dir))

    def test_a_file_named_as_an_option_is_no_option(self):
        # "-resize=24.png" is no "-resize=24": a value with more than a
        # number is a command-line error, and nothing is touched. After
        # "--" every word is a path: the three files are optimised, none
        # resized.
        words = self.photos("photo1.png", "photo2.png", "-resize=24.png")
        self.assertEqual(words[0], "-resize=24.png")
        before = self.snapshot()
        status, out = run(words, cwd=self.dir)
        self.assertEqual((status, out), (2, CMDLINE_ERROR))
        self.assertEqual(self.snapshot(), before)

        status, out = run(["--"] + words, cwd=self.dir)
        self.assertEqual(status, 0, out)
        self.assertSummary(out, 3, saving=None)
        for name in words:
            self.assertLess(len(self.read(name)), len(before[name][0]), name)
            self.assertEqual(decode_rgba(self.path(name))[:2], (64, 64), name)

    def test_colour_words_must_be_numbers(self):
        # A file named "-rgb:.png" would take the next three names as the
        # colour, and they would never be processed.
        words = self.photos("photo1.png", "photo2.png", "photo3.png", "-rgb:.png")
        self.assertEqual(words[0], "-rgb:.png")
        before = self.snapshot()
        for args in (words, ["-rgb:", "1", "2", "abc", "photo1.png"], ["-rgb:", "1", "--", "3", "photo1.png"]):
            with self.subTest(args=args):
                status, out = run(args, cwd=self.dir)
                self.assertEqual((status, out), (2, CMDLINE_ERROR))
                self.assertEqual(self.snapshot(), before)
        status, out = run(["--"] + words, cwd=self.dir)
        self.assertEqual(status, 0, out)
        self.assertSummary(out, 4, saving=None)


class InputCollection(TempDirTest):
    def test_folder_walk(self):
        self.write("a.png", opaque_png())
        self.write("notes.txt", b"hello")
        self.write("sub/b.PNG", opaque_png())
        self.write("sub/deeper/c.svg", b"<svg/>")
        status, out = run([self.dir])
        self.assertEqual(status, 0)
        self.assertSummary(out, 2)

    def test_unreadable_folder_is_skipped(self):
        # As an unprivileged user, who cannot list a folder of mode 000. The
        # walk goes on past it: every other folder is processed, and the run
        # ends with status 1. The folder listed first is the unreadable one,
        # so that everything after it in the walk's order counts.
        os.chmod(self.dir, 0o755)
        binary = self.path("varpi")
        shutil.copy2(VARPI, binary)
        top = self.path("photos")
        # stored blocks: every processed file is rewritten smaller
        png = stored_png(32, 32, lambda x, y: bytes((x * 8, y * 8, 0, 255)))
        for i in range(8):
            self.write("photos/d%d/a.png" % i, png)
        folders = os.listdir(top)
        locked = os.path.join(top, folders[0])
        prefix = []
        if os.geteuid() == 0:
            if shutil.which("setpriv") is None:
                self.skipTest("setpriv (util-linux) is needed to run as an unprivileged user")
            for root, dirs, files in os.walk(top):
                for name in [root] + [os.path.join(root, f) for f in files]:
                    os.chown(name, 65534, 65534)
            prefix = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
            if subprocess.run(prefix + ["true"], stderr=subprocess.DEVNULL).returncode != 0:
                self.skipTest("cannot switch to an unprivileged user here (setpriv refused)")
        before = {f: self.read("photos/%s/a.png" % f) for f in folders}
        os.chmod(locked, 0)
        try:
            p = subprocess.run(prefix + [binary, top], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, timeout=600)
        finally:
            os.chmod(locked, 0o755)
        out = p.stdout.decode()
        self.assertEqual(p.returncode, 1, out)
        self.assertSummary(out, 7, saving=None)
        # The folder is named, with the system's reason.
        self.assertEqual(p.stderr.decode(), "varpi: %s: Permission denied\n" % locked)
        self.assertEqual(self.read("photos/%s/a.png" % folders[0]), before[folders[0]])
        for f in folders[1:]:
            self.assertLess(len(self.read("photos/%s/a.png" % f)), len(before[f]), f)

    def test_entry_whose_path_is_too_long_is_not_skipped_silently(self):
        # 22 folders of 200-byte names, x.png at the bottom: the walk meets an
        # entry whose path is past the system's length limit and cannot look
        # at it. It is counted as a folder that cannot be read: the file is
        # not reached and the run ends with status 1. The tree is made
        # through folder descriptors, its full path being too long to name.
        top = self.path("deep")
        os.mkdir(top)
        png = stored_png(8, 8, lambda x, y: bytes((x * 30, y * 30, 0, 255)))
        fds = [os.open(top, os.O_RDONLY | os.O_DIRECTORY)]
        try:
            for depth in range(22):
                name = "%03d" % depth + "d" * 197
                os.mkdir(name, dir_fd=fds[-1])
                fds.append(os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fds[-1]))
            fd = os.open("x.png", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fds[-1])
            with os.fdopen(fd, "wb") as f:
                f.write(png)
            status, out = run([top])
            fd = os.open("x.png", os.O_RDONLY, dir_fd=fds[-1])
            with os.fdopen(fd, "rb") as f:
                after = f.read()
        finally:
            for fd in fds:
                os.close(fd)
            # fd-based: removes what its full path cannot name
            shutil.rmtree(top)
        self.assertEqual(status, 1, out)
        self.assertEqual(out, NOT_FOUND)
        self.assertEqual(after, png)

    def test_missing_path_among_files(self):
        self.write("a.png", opaque_png())
        self.write("b.png", opaque_png())
        os.mkfifo(self.path("f.png"))
        p = run_process(["a.png", "missing.png", "b.png", "f.png"], cwd=self.dir)
        self.assertEqual(p.returncode, 1)
        self.assertSummary(p.stdout.decode(), 2)
        self.assertEqual(p.stderr.decode(), "varpi: missing.png: No such file or directory\n"
                                             "varpi: f.png: neither a regular file nor a folder\n")

    def test_deep_tree_under_a_low_descriptor_limit(self):
        # The walk holds a few folders open, whatever the depth: a tree
        # 1,500 folders deep (its deepest path under the system's length
        # limit) at 1024 descriptors, and one 60 deep at 30, are listed in
        # full; the files at the bottom and half-way are optimised.
        png = stored_png(16, 16, lambda x, y: bytes((x * 16, y * 16, 90, 255)))
        for depth, limit in ((1500, 1024), (60, 30)):
            with self.subTest(depth=depth, limit=limit):
                self.tearDown()
                self.setUp()
                deep = os.path.join("t", *["d"] * depth)
                half = os.path.join("t", *["d"] * (depth // 2))
                # Made folder by folder (Python's own calls recurse by depth).
                path = self.path("t")
                for _ in range(depth + 1):
                    os.mkdir(path)
                    path = os.path.join(path, "d")
                self.write(os.path.join(deep, "x.png"), png)
                self.write(os.path.join(half, "y.png"), png)
                self.assertLess(len(os.path.join(self.dir, deep, "x.png")), os.pathconf("/", "PC_PATH_MAX"))

                def low_limit():
                    resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))

                try:
                    p = subprocess.run([VARPI, "t"], cwd=self.dir, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE, preexec_fn=low_limit, timeout=300)
                    after = [self.read(name) for name in (os.path.join(deep, "x.png"), os.path.join(half, "y.png"))]
                finally:
                    subprocess.run(["rm", "-rf", self.path("t")], check=True)
                out = p.stdout.decode()
                self.assertEqual((p.returncode, p.stderr.decode()), (0, ""), out)
                self.assertSummary(out, 2, saving=None)
                for data in after:
                    self.assertLess(len(data), len(png))

    def test_path_named_twice_counts_twice(self):
        self.write("a.png", opaque_png())
        status, out = run(["a.png", "a.png"], cwd=self.dir)
        self.assertEqual(status, 0)
        self.assertSummary(out, 2)

    def test_everything_skipped_by_extension(self):
        self.write("a.jpg", b"x" * 100)
        self.write("b", b"x" * 100)
        status, out = run([self.dir])
        self.assertEqual((status, out), (0, NOT_FOUND))


class WalkGoesBack(TempDirTest):
    """The walk lets go of folders above the deepest ones and opens them
    again, when it comes back to them, through the ".." of the sub-folder
    it leaves, or by name from the top when that sub-folder was moved
    meanwhile; a folder that is not the one listed by then is named and
    not walked further. The hooked program stops itself as it leaves a
    folder; the test moves folders there."""

    def test_folders_moved_while_walked(self):
        self.assertTrue(HOOKED, "the hooked program is not built")
        png = stored_png(16, 16, lambda x, y: bytes((x * 16, y * 16, 90, 255)))
        cases = [
            # what is moved as the walk leaves the first sub-folder of t/p,
            # exit status, standard error, whether t/p's second sub-folder
            # is walked
            ("the sub-folder", 0, "", True),
            ("the sub-folder and its parent", 1, "varpi: %s: moved or replaced while it was walked\n", False),
        ]
        for what, expected_status, expected_error, walked in cases:
            with self.subTest(moved=what):
                self.tearDown()
                self.setUp()
                for name in ("a", "b"):
                    os.makedirs(self.path("t", "p", name))
                # The folders in the order the walk meets them: below the
                # first, a chain deeper than the folders the walk holds.
                first, second = os.listdir(self.path("t", "p"))
                os.makedirs(self.path("t", "p", first, *["c"] * 20))
                self.write(os.path.join("t", "p", second, "y.png"), png)

                def move():
                    os.rename(self.path("t", "p", first), self.path("t", "moved"))
                    if walked:
                        return
                    os.rename(self.path("t", "p"), self.path("t", "old"))
                    os.mkdir(self.path("t", "p"))

                p = start_held([self.path("t")], "leave:" + first, hook="VARPI_TEST_STOP_AT",
                               said_when_held=b"varpi: stopped at leave\n", stdout=subprocess.PIPE)
                self.assertIsNotNone(p, "the run never left " + first)
                while process_state(p.pid) != "T":
                    threading.Event().wait(0.01)
                move()
                p.send_signal(signal.SIGCONT)
                out, err = p.communicate(timeout=300)
                expected_error = expected_error.replace("%s", self.path("t", "p"))
                self.assertEqual((p.returncode, err.decode()), (expected_status, expected_error), out)
                y = self.read(os.path.join("t", "p" if walked else "old", second, "y.png"))
                self.assertEqual(len(y) < len(png), walked)


class Grouping(TempDirTest):
    def test_a_fifo_that_shares_an_output_name_is_not_opened(self):
        # x.png, a fifo, and x.PNG would both write x.jpg, so the grouping
        # looks at what each of them is. A writer of the fifo waits in its
        # open until a reader opens it: the run must not be that reader.
        self.write("x.PNG", stored_png(16, 16, lambda x, y: bytes((x * 16, y * 16, 90, 255))))
        fifo = self.path("x.png")
        os.mkfifo(fifo)
        opened = threading.Event()

        def writer():
            os.close(os.open(fifo, os.O_WRONLY))
            opened.set()

        t = threading.Thread(target=writer, daemon=True)
        t.start()
        # Waits until the writer is in its open.
        wchan = "/proc/self/task/%d/wchan" % t.native_id
        for _ in range(1000):
            with open(wchan) as f:
                if f.read() == "wait_for_partner":
                    break
            threading.Event().wait(0.01)
        else:
            self.fail("the writer never waited in its open of the fifo")
        try:
            p = run_process(["-jpeg=80", self.dir])
            # An open by the run would have let the writer go on at once.
            writer_went_on = opened.wait(1.0)
        finally:
            fd = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
            t.join()
            os.close(fd)
        self.assertFalse(writer_went_on, "the run opened the fifo")
        self.assertEqual(p.returncode, 1)
        self.assertTrue(p.stderr.decode().startswith("varpi: %s: " % fifo), p.stderr)
        self.assertTrue(os.path.exists(self.path("x.jpg")))


class FileChecks(TempDirTest):
    def check(self, files, expected_status, counted):
        for name, data, mode in files:
            self.write(name, data, mode)
        before = self.snapshot()
        status, out = run(["-force", self.dir])
        self.assertEqual(status, expected_status, out)
        if counted:
            self.assertSummary(out, counted, saving=None)
        else:
            self.assertEqual(out, NOT_FOUND)
            # a file that fails its checks is never touched, even when forced
            self.assertEqual(self.snapshot(), before)

    def test_cases(self):
        png = opaque_png()
        cases = [
            # name, bytes, mode -> status, files counted
            ([("a.png", png[:37], None)], 1, 0),
            # passes the checks, but is no PNG that can be decoded
            ([("a.png", b"\x89PN" + b"\0" * 35, None)], 1, 0),
            ([("a.png", png, 0o444)], 1, 0),
            ([("a.png", b"GIF89a" + b"\0" * 100, None)], 1, 0),
            ([("x.png/inner.txt", b"hi", None)], 1, 0),
            # an SVGZ that cannot be read fails as a PNG that cannot be decoded
            ([("a.svgz", b"\x1f\x8b\x08" + b"\0" * 60, None)], 1, 0),
            ([("a.svgz", b"<svg>" + b" " * 60, None)], 1, 0),
            ([("a.svgz", png, None)], 0, 1),
            ([("a.PNG", png, None), ("b.Png", png, None)], 0, 1),
            # no extension at all: skipped
            ([("png", png, None), ("svgz", png, None)], 0, 0),
        ]
        for files, status, counted in cases:
            with self.subTest(files=[f[0] for f in files]):
                self.tearDown()
                self.setUp()
                self.check(files, status, counted)


# The program with the atomic writer's test hooks compiled in: it can hold a
# write so that a signal arrives in the middle of a run.
HOOKED = os.environ.get("VARPI_HOOKED_BIN", "")


class Terminal(TempDirTest):
    """On a terminal the progress goes to the window title, the terminal's
    own title is saved first and restored at the end, however the run ends,
    and the help text ends the program at once: a terminal user is always in
    a shell."""

    def run_on_terminal(self, args, env=None, binary=VARPI, stdout_file=None, signal_when=None):
        """e2e.run_on_terminal; the program must end within a minute.
        Returns the exit status and the bytes written to the terminal."""
        ended, status, output = run_on_terminal(binary, args, env, stdout_file, signal_when)
        self.assertTrue(ended, "the program did not end")
        return status, output

    def ending_paths(self):
        """(name, arguments, exit status) of every way a run ends normally."""
        self.write("a.png", opaque_png())
        return [
            ("summary", [self.path("a.png")], 0),
            ("missing path", [self.path("missing.png")], 1),
            ("command-line error", ["-jpeg=101", self.path("a.png")], 2),
            ("help text", [], 0),
            ("no input", ["-s4"], 1),
        ]

    def test_title_follows_the_files(self):
        self.write("a.png", opaque_png())
        status, out = self.run_on_terminal([self.path("a.png")])
        self.assertEqual(status, 0)
        self.assertIn(b"\033]0;varpi\007", out)
        self.assertIn(b"\033]0;(100%)  -  varpi\007", out)

    def test_the_terminal_gets_its_own_title_back(self):
        for name, args, expected in self.ending_paths():
            with self.subTest(name):
                status, out = self.run_on_terminal(args)
                self.assertEqual(status, expected, out)
                self.assertTitleRestored(out)

    def test_a_termination_signal_restores_the_title(self):
        # The hooked program stops for good in the write of the file: the
        # signal ends a run that is under way.
        png = stored_png(64, 64, lambda x, y: bytes((x * 4, y * 4, 90, 255)))
        path = self.write("a.png", png)
        env = dict(os.environ, VARPI_TEST_HOLD_IN_WRITE="1")
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                status, out = self.run_on_terminal(["-nodeflate", "-force", path], env, binary=HOOKED,
                                                   signal_when=(b"varpi: holding in write", sig))
                self.assertEqual(status, -sig, out)
                self.assertIn(b"varpi: holding in write", out)
                self.assertTitleRestored(out)
                self.assertEqual(self.read("a.png"), png)

    def test_no_escape_when_standard_output_is_no_terminal(self):
        # Standard error and input stay on the terminal; nothing but plain
        # text goes to it or to the file.
        stdout_file = self.path("stdout.txt")
        held = dict(os.environ, VARPI_TEST_HOLD_IN_WRITE="1")
        cases = [(name, args, expected, VARPI, None, None) for name, args, expected in self.ending_paths()]
        cases.append(("signal", ["-nodeflate", "-force", self.path("a.png")], -signal.SIGTERM, HOOKED, held,
                      (b"varpi: holding in write", signal.SIGTERM)))
        for name, args, expected, binary, env, signal_when in cases:
            with self.subTest(name):
                status, out = self.run_on_terminal(args, env, binary=binary, stdout_file=stdout_file,
                                                   signal_when=signal_when)
                self.assertEqual(status, expected, out)
                with open(stdout_file, "rb") as f:
                    written = f.read()
                self.assertNotIn(b"\033", out + written)
                if name == "summary":
                    self.assertIn(b"1 file =>", written)

    def test_help_ends_without_a_key(self):
        env = {k: v for k, v in os.environ.items() if k != "PROMPT"}
        status, out = self.run_on_terminal([], env)
        self.assertEqual(status, 0, "the help text waited for a key")
        self.assertIn(b"  !! WARNING !! - DO BACKUP - USE ONLY ON TEST FILES", out)


class UnwrittenSummary(TempDirTest):
    """Standard output that takes nothing (a full disk, a closed descriptor):
    the run says so on standard error and ends with status 1 (a
    command-line error keeps its 2); the files it wrote stay written."""

    def test_cases(self):
        png = stored_png(32, 32, lambda x, y: bytes((x * 8, y * 8, 90, 255)))
        with Image.open(self.write("a.png", png)) as im:
            pixels = list(im.convert("RGBA").getdata())
        libpng_pixels = decode_rgba(self.path("a.png"))

        def full_disk():
            fd = os.open("/dev/full", os.O_WRONLY)
            os.dup2(fd, 1)
            os.close(fd)

        full = ("No space left on device", full_disk)
        closed = ("Bad file descriptor", lambda: os.close(1))
        cases = [
            # arguments, what is written, status, whether a.png is rewritten
            (["a.png"], "the summary", 1, True),
            (["missing.png", "a.png"], "the summary", 1, True),
            ([], "the help text", 1, False),
            (["-jpeg=101", "a.png"], "the summary", 2, False),
        ]
        for args, what, status, rewritten in cases:
            for reason, standard_output in (full, closed):
                with self.subTest(args=args, reason=reason):
                    self.write("a.png", png)
                    p = subprocess.run([VARPI] + args, cwd=self.dir, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                       preexec_fn=standard_output, timeout=300)
                    self.assertEqual(p.returncode, status)
                    missing = "varpi: missing.png: No such file or directory\n" if "missing.png" in args else ""
                    self.assertEqual(p.stderr.decode(), missing + "varpi: cannot write %s: %s\n" % (what, reason))
                    self.assertEqual(sorted(os.listdir(self.dir)), ["a.png"])
                    if not rewritten:
                        self.assertEqual(self.read("a.png"), png)
                        continue
                    self.assertLess(len(self.read("a.png")), len(png))
                    with Image.open(self.path("a.png")) as im:
                        self.assertEqual(list(im.convert("RGBA").getdata()), pixels)
                    self.assertTrue(same_pixels(decode_rgba(self.path("a.png")), libpng_pixels))


if __name__ == "__main__":
    unittest.main()
