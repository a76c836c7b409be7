"""End to end: what goes wrong is reported as wrong. A file whose output
cannot be written (read-only folder, full file system) or whose PNG cannot be
decoded gives exit status 1 and no statistics; an animation is left alone and
not counted; a termination signal removes the temporary file being written;
a later run removes what a killed run left."""

import fcntl
import os
import resource
import shutil
import signal
import struct
import subprocess
import time
import unittest
import zlib

from e2e import (NOT_FOUND, SOURCE_DIR, VARPI, TempDirTest, chunk, decode_rgba, default_signals, end_process,
                 make_png, process_state, read_stderr_until, run, run_process, same_pixels, stored_png, temp_files)


def compressible_png(size=48):
    """Few colours in stored blocks: every level rewrites it much smaller."""
    return stored_png(size, size, lambda x, y: bytes((x // 8 % 6 * 40, y // 8 % 6 * 40, 90, 255)))


def noisy_png(size=32):
    rows = [bytes((x * 37 + y * 91 + (x * y) % 7) % 256 for x in range(size * 4)) for y in range(size)]
    return make_png(size, size, rows)


def fixture(name):
    with open(os.path.join(SOURCE_DIR, "tests", "data", "codec", name), "rb") as f:
        return f.read()


def compact_palette_png(index, entries, size=256):
    """An 8-bit palette image of one index, well compressed: far smaller
    than its header's estimate of a compact image of its size."""
    ihdr = struct.pack(">IIBBBBB", size, size, 8, 3, 0, 0, 0)
    plte = bytes(range(entries * 3))
    raw = (b"\0" + bytes((index,)) * size) * size
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"PLTE", plte) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


# The program with the atomic writer's test hooks compiled in.
HOOKED = os.environ.get("VARPI_HOOKED_BIN", "")


def start_held(args, name="1", hook="VARPI_TEST_HOLD_IN_WRITE", said_when_held=b"varpi: holding in write\n",
               stdout=subprocess.DEVNULL, env=None, prefix=()):
    """Starts the hooked program with a hook that stops it in a write (by
    default the one that holds a write once its data is in the temporary
    file): in the first write, or in the write of the file called `name`.
    Returns the process, stopped there, or None when it ended without
    getting there. `env` adds to the environment; `prefix` is a command
    that starts the program."""
    p = subprocess.Popen(list(prefix) + [HOOKED] + args, stdin=subprocess.DEVNULL, stdout=stdout,
                         stderr=subprocess.PIPE, preexec_fn=default_signals,
                         env=dict(os.environ, **dict(env or {}, **{hook: name})))
    if said_when_held in read_stderr_until(p, b"\n", 300):
        return p
    end_process(p)
    return None


def killed(p):
    p.kill()
    p.wait()
    p.stderr.close()


def children_of(pid):
    """The processes whose parent is `pid`."""
    found = []
    for entry in os.listdir("/proc"):
        try:
            with open("/proc/%s/stat" % entry) as f:
                # "PID (NAME) STATE PPID ...": the name may hold anything.
                if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                    found.append(int(entry))
        except (OSError, ValueError, IndexError):
            pass
    return found


class WriteFailures(TempDirTest):
    def test_read_only_folder(self):
        # As an unprivileged user: root may create files in any folder. The
        # binary is copied to where that user can run it.
        os.chmod(self.dir, 0o755)
        binary = self.path("varpi")
        shutil.copy2(VARPI, binary)
        ro = self.write("ro/a.png", compressible_png(), mode=0o644)
        rw = self.write("rw/b.png", compressible_png(), mode=0o644)
        prefix = []
        if os.geteuid() == 0:
            if shutil.which("setpriv") is None:
                self.skipTest("setpriv (util-linux) is needed to run as an unprivileged user")
            for p in (self.path("ro"), self.path("rw"), ro, rw):
                os.chown(p, 65534, 65534)
            prefix = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
            if subprocess.run(prefix + ["true"], stderr=subprocess.DEVNULL).returncode != 0:
                self.skipTest("cannot switch to an unprivileged user here (setpriv refused)")
        os.chmod(self.path("ro"), 0o555)
        before = self.read("ro/a.png")
        p = subprocess.run(prefix + [binary, ro, rw], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=600)
        out = p.stdout.decode()
        self.assertEqual(p.returncode, 1, out)
        # Only the file in the writable folder counts.
        self.assertSaved(out, 1, len(before) - os.path.getsize(rw), len(before))
        self.assertEqual(self.read("ro/a.png"), before)
        self.assertEqual(os.listdir(self.path("ro")), ["a.png"])

    def test_name_at_the_length_limit(self):
        # 250 bytes: a temporary name built from it would pass the 255-byte
        # limit of the file system.
        name = "a" * 246 + ".png"
        png = compressible_png()
        path = self.write(name, png)
        pixels = decode_rgba(path)
        status, out = run([path])
        self.assertEqual(status, 0, out)
        self.assertLess(os.path.getsize(path), len(png))
        self.assertTrue(same_pixels(pixels, decode_rgba(path)))
        self.assertSaved(out, 1, len(png) - os.path.getsize(path), len(png))
        self.assertEqual(os.listdir(self.dir), [name])

    def test_full_file_system(self):
        if os.geteuid() != 0:
            self.skipTest("a full file system is a small tmpfs, and mounting one needs root")
        mount_point = self.path("small")
        os.mkdir(mount_point)
        m = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k,mode=0755", "tmpfs", mount_point],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if m.returncode != 0:
            self.skipTest("cannot mount a tmpfs here: " + m.stderr.decode(errors="replace").strip())
        try:
            png = compressible_png()
            path = os.path.join(mount_point, "a.png")
            with open(path, "wb") as f:
                f.write(png)
            try:
                with open(os.path.join(mount_point, "filler"), "wb") as f:
                    while True:
                        f.write(b"\0" * 4096)
                        f.flush()
            except OSError:
                pass
            for options in ([], ["-nodeflate", "-force"], ["-qflate=1"], ["-pngbr"]):
                with self.subTest(options=options):
                    p = run_process(options + [path])
                    self.assertEqual((p.returncode, p.stdout.decode()), (1, NOT_FOUND))
                    self.assertEqual(p.stderr.decode(), "varpi: %s: cannot write %s: No space left on device\n"
                                     % (path, "a.pngbr" if "-pngbr" in options else "the file"))
                    with open(path, "rb") as f:
                        self.assertEqual(f.read(), png)
                    self.assertEqual(sorted(os.listdir(mount_point)), ["a.png", "filler"])
        finally:
            subprocess.run(["umount", mount_point])


    def test_file_size_limit(self):
        # A write past the limit fails that file like a full disk; the run
        # goes on with the next file, and no temporary file stays.
        small = self.write("a.png", compressible_png())
        big = self.write("b.png", stored_png(128, 128, lambda x, y: bytes((x * y % 251, x * 7 % 256, y, 255))))
        originals = {name: self.read(name) for name in ("a.png", "b.png")}
        limit = 32 * 1024
        self.assertGreater(len(originals["b.png"]), limit)

        def limited():
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

        p = subprocess.run([VARPI, "-nodeflate", "-force", big, small], stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=limited, timeout=600)
        out = p.stdout.decode()
        self.assertEqual(p.returncode, 1, out)
        self.assertEqual(self.read("b.png"), originals["b.png"])
        self.assertNotEqual(self.read("a.png"), originals["a.png"])
        self.assertSummary(out, 1, saving=None)
        self.assertEqual(temp_files(self.dir), [])


class DamagedAndAnimated(TempDirTest):
    ROADS = [[], ["-force"], ["-s4"], ["-reflate=0"], ["-inflate"], ["-qflate=1"], ["-qflate=2"]]

    def damaged_files(self):
        good = noisy_png()
        idat_at = good.index(b"IDAT")
        bad_crc = bytearray(good)
        bad_crc[idat_at + 20] ^= 0xFF
        header = good[:8 + 25]
        return {
            "truncated": good[:len(good) * 2 // 3],
            "bad IDAT CRC": bytes(bad_crc),
            "no image data": header + chunk(b"IEND", b""),
            "zeros after the signature": good[:8] + b"\0" * 60,
            # The re-encode modes decode without converting the pixels, so
            # they must look at the indices themselves; the compact one is a
            # file "-qflate=2" takes as already compressed.
            "palette indices past the palette": fixture("palette-indices-past-plte.png"),
            "palette image without a palette": fixture("palette-without-plte.png"),
            "compact, indices past the palette": compact_palette_png(index=3, entries=2),
        }

    def assertLeftBesideAGoodFile(self, road, name, data, status):
        """With a good PNG beside the file `name` (holding `data`), a run on
        the folder ends with `status`, counts the good file alone and leaves
        `name` as it was."""
        self.write("good.png", noisy_png(16))
        code, out = run(road + [self.dir])
        self.assertEqual(code, status, out)
        self.assertSummary(out, 1, saving=None)
        self.assertEqual(self.read(name), data)

    def test_a_png_that_cannot_be_decoded_is_a_failure(self):
        for road in self.ROADS:
            for case, data in self.damaged_files().items():
                with self.subTest(options=road, file=case):
                    self.tearDown()
                    self.setUp()
                    self.write("bad.png", data)
                    self.assertLeftBesideAGoodFile(road, "bad.png", data, 1)

    def test_an_animation_is_left_alone_and_not_counted(self):
        with open(os.path.join(SOURCE_DIR, "tests", "data", "codec", "apng-two-frames.png"), "rb") as f:
            animation = f.read()
        for road in self.ROADS:
            with self.subTest(options=road):
                self.tearDown()
                self.setUp()
                path = self.write("anim.png", animation)
                self.assertEqual(run(road + [path]), (0, NOT_FOUND))
                self.assertEqual(self.read("anim.png"), animation)
                self.assertLeftBesideAGoodFile(road, "anim.png", animation, 0)


class NamedFailures(TempDirTest):
    """Each file that fails gets one line on standard error, "varpi: PATH:
    REASON", beside a good file that goes through; the summary stays as it
    is."""

    def test_each_failed_file_is_named_with_its_reason(self):
        good = noisy_png()

        def link_at_jpg():
            os.symlink("elsewhere.jpg", self.path("a.jpg"))

        def folder_at_webp():
            os.mkdir(self.path("a.webp"))

        def folder_at_png():
            os.mkdir(self.path("a.png"))

        def fifo_at_png():
            os.mkfifo(self.path("a.png"))

        wide = make_png(65501, 1, [bytes(65501 * 3)], colour_type=2)
        high = make_png(1, 65501, [b"\x10\x20\x30\x80"] * 65501)
        # (case, options, the file's name and bytes (None: the folder is
        # walked, and `extra` puts something other than a file at the
        # name), what else the folder holds, the mode, the reason said)
        cases = [
            ("too small", [], "a.png", b"\x89PNG\r\n\x1a\n", None, None, "too small for a PNG or SVGZ"),
            ("not an image", [], "a.png", b"plain text, long enough to pass the size check\n", None, None,
             "neither a PNG nor an SVGZ"),
            ("damaged", [], "a.png", good[:len(good) // 2], None, None, "cannot be decoded"),
            ("read-only", [], "a.png", good, None, 0o444, "read-only"),
            ("output is a link", ["-jpeg=80"], "a.png", good, link_at_jpg, None, "a.jpg: a symbolic link"),
            ("output is a folder", ["-webpl"], "a.png", good, folder_at_webp, None, "a.webp: a folder"),
            ("a folder in a walk", [], "a.png", None, folder_at_png, None, "not a regular file"),
            ("a fifo in a walk", [], "a.png", None, fifo_at_png, None, "not a regular file"),
            ("JPEG too wide", ["-jpeg=80"], "a.png", wide, None, None,
             "65501 x 1 pixels are more than a JPEG holds (65500 a side)"),
            ("SVGZ too high", ["-svgz=80"], "a.png", high, None, None,
             "1 x 65501 pixels are more than a JPEG holds (65500 a side)"),
            ("output is the file itself", ["-svgz=80"], "a.svgz", good, None, None,
             "its output would be the file itself"),
        ]
        for case, options, name, data, extra, mode, reason in cases:
            with self.subTest(case=case):
                self.tearDown()
                self.setUp()
                self.write("good.png", noisy_png(16))
                if data is None:
                    path = self.path(name)
                    inputs = [self.dir]
                else:
                    path = self.write(name, data, mode=mode)
                    inputs = [self.path("good.png"), path]
                if extra:
                    extra()
                p = run_process(options + inputs)
                self.assertEqual(p.returncode, 1)
                self.assertSummary(p.stdout.decode(), 1, saving=None)
                lines = p.stderr.decode().splitlines()
                self.assertEqual(len(lines), 1, lines)
                self.assertTrue(lines[0].startswith("varpi: %s: " % path), lines)
                self.assertIn(reason, lines[0])
                self.assertEqual(lines[0].count(name), 1, lines)  # the file is named once


class WriterReasons(TempDirTest):
    """A write that fails says why, naming the output when it is not the
    file itself; a file whose folder cannot be flushed after its rename
    fails too, and its new data stays, as it is in place."""

    def test_each_failed_write_says_why(self):
        self.assertTrue(HOOKED, "the hooked program is not built")
        # With transparency, so that "-aextract" has a pair to write.
        png = stored_png(48, 48, lambda x, y: bytes((x // 8 % 6 * 40, y // 8 % 6 * 40, 90, x * 5)))
        # (options, test hook, the reason said, the files there besides
        # a.png, whether a.png is rewritten): a write that takes no byte
        # fails as an I/O error; an old file that cannot be removed after
        # the exchange is kept in sight, and the file fails saying where.
        cases = [
            (["-jpeg=80"], {"VARPI_TEST_FAIL_WRITE": "a.jpg"}, "cannot write a.jpg: No space left on device", [],
             False),
            ([], {"VARPI_TEST_FAIL_WRITE": "a.png"}, "cannot write the file: No space left on device", [], False),
            ([], {"VARPI_TEST_ZERO_WRITE": "a.png"}, "cannot write the file: Input/output error", [], False),
            ([], {"VARPI_TEST_FAIL_LOCK": "a.png"}, "cannot write the file: No locks available", [], False),
            (["-aextract"], {"VARPI_TEST_FAIL_RENAME": "a-alpha.png"},
             "cannot put a-alpha.png in place: Input/output error", [], False),
            ([], {"VARPI_TEST_FAIL_FOLDER_SYNC": "a.png"},
             "the file was written, but its folder could not be flushed to disk: Input/output error", [], True),
            (["-jpeg=80"], {"VARPI_TEST_FAIL_FOLDER_SYNC": "a.jpg"},
             "a.jpg was written, but its folder could not be flushed to disk: Input/output error", ["a.jpg"], False),
            ([], {"VARPI_TEST_FAIL_REMOVAL": "a.png"}, "the new a.png is in place, but the old one could not be "
             "removed and is now at a.png.varpi-old-1: Read-only file system", ["a.png.varpi-old-1"], True),
        ]
        for options, hook, reason, there, rewritten in cases:
            with self.subTest(options=options, hook=hook):
                self.tearDown()
                self.setUp()
                path = self.write("a.png", png)
                p = subprocess.run([HOOKED] + options + [path], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, env=dict(os.environ, **hook), timeout=600)
                self.assertEqual((p.returncode, p.stdout.decode()), (1, NOT_FOUND))
                self.assertEqual(p.stderr.decode(), "varpi: %s: %s\n" % (path, reason))
                self.assertEqual(temp_files(self.dir), [])
                self.assertEqual(sorted(n for n in os.listdir(self.dir) if n != "a.png"), there)
                if rewritten:
                    self.assertLess(os.path.getsize(path), len(png))
                else:
                    self.assertEqual(self.read("a.png"), png)
                if "a.png.varpi-old-1" in there:
                    self.assertEqual(self.read("a.png.varpi-old-1"), png)


class Interrupted(TempDirTest):
    def test_the_program_itself_has_no_write_hooks(self):
        png = compressible_png()
        path = self.write("a.png", png)
        hooks = {name: "1" for name in ("VARPI_TEST_HOLD_IN_WRITE", "VARPI_TEST_HOLD_BETWEEN_RENAMES",
                                        "VARPI_TEST_FAIL_WRITE", "VARPI_TEST_FAIL_RENAME", "VARPI_TEST_ZERO_WRITE",
                                        "VARPI_TEST_FAIL_LOCK", "VARPI_TEST_FAIL_REMOVAL",
                                        "VARPI_TEST_REFUSE_EXCHANGE", "VARPI_TEST_REFUSE_NOREPLACE")}
        hooks["VARPI_TEST_STOP_AT"] = "start"
        p = run_process(["-nodeflate", "-force", path], env=hooks, timeout=60)
        self.assertEqual((p.returncode, p.stderr), (0, b""))
        self.assertLess(os.path.getsize(path), len(png))
        # The pair, written over an existing pair.
        transparent = self.write("t.png", stored_png(8, 8, lambda x, y: bytes((x * 30, y * 30, 9, x * 32))))
        for name in ("t-rgb.png", "t-alpha.png"):
            self.write(name, png)
        p = run_process(["-aextract", transparent], env=hooks, timeout=60)
        self.assertEqual((p.returncode, p.stderr), (0, b""))
        self.assertNotEqual(self.read("t-rgb.png"), png)
        self.assertNotEqual(self.read("t-alpha.png"), png)

    def test_signals_remove_the_temporary_file(self):
        png = compressible_png(256)
        path = self.write("a.png", png, mode=0o644)
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                p = start_held(["-nodeflate", "-force", path])
                self.assertIsNotNone(p, "the run never reached its write")
                temps = temp_files(self.dir)
                self.assertEqual(len(temps), 1)
                # While the data is written, only its owner may read it.
                self.assertEqual(os.stat(self.path(temps[0])).st_mode & 0o077, 0)
                p.send_signal(sig)
                p.wait(timeout=60)
                p.stderr.close()
                self.assertEqual(p.returncode, -sig)
                self.assertEqual(temp_files(self.dir), [])
                self.assertEqual(self.read("a.png"), png)

    def test_a_rename_held_up_does_not_hold_up_the_end(self):
        # A rename (or flush) that the file system holds up: a termination
        # signal waits about a second for it, then ends the run, leaving that
        # file's temporary file, which the next run removes.
        png = compressible_png(128)
        path = self.write("a.png", png)
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                p = start_held(["-nodeflate", "-force", path], hook="VARPI_TEST_HOLD_IN_RENAMES",
                               said_when_held=b"varpi: holding in renames\n")
                self.assertIsNotNone(p, "the run never reached its renames")
                try:
                    p.send_signal(sig)
                    p.wait(timeout=60)
                finally:
                    end_process(p)
                self.assertEqual(p.returncode, -sig)
                self.assertEqual(self.read("a.png"), png)
                self.assertEqual(len(temp_files(self.dir)), 1)
        status, out = run(["-nodeflate", "-force", path])
        self.assertEqual(status, 0, out)
        self.assertEqual(temp_files(self.dir), [])

    def test_a_second_signal_ends_the_run_at_once(self):
        # The remover is made to wait for the held rename for ten minutes
        # (a test hook); a second signal ends the run at once.
        png = compressible_png(128)
        path = self.write("a.png", png)
        for first, second in ((signal.SIGINT, signal.SIGINT), (signal.SIGINT, signal.SIGTERM),
                              (signal.SIGHUP, signal.SIGINT)):
            with self.subTest(first=first.name, second=second.name):
                p = start_held(["-nodeflate", "-force", path], hook="VARPI_TEST_HOLD_IN_RENAMES",
                               said_when_held=b"varpi: holding in renames\n",
                               env={"VARPI_TEST_TERMINATION_WAIT": "600"})
                self.assertIsNotNone(p, "the run never reached its renames")
                try:
                    p.send_signal(first)
                    said = read_stderr_until(p, b"varpi: waiting for the renames\n", 60)
                    self.assertIn(b"varpi: waiting for the renames\n", said)
                    p.send_signal(second)
                    p.wait(timeout=60)
                finally:
                    end_process(p)
                self.assertEqual(p.returncode, -second)
                self.assertEqual(self.read("a.png"), png)

    def test_a_signal_ends_a_run_that_is_process_1(self):
        # The first process of a pid namespace (a container started without
        # an init): the kernel drops a signal left to its default action,
        # so the program ends itself, with status 128 + N, as a shell shows
        # a run ended by a signal. A termination signal removes the
        # temporary file first, a second one ends the wait for a rename
        # held up, and another signal leaves the file (as elsewhere).
        prefix = ["unshare", "-fp", "--mount-proc"]
        if subprocess.run(prefix + ["true"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode != 0:
            self.skipTest("no new pid namespace can be made here")
        png = compressible_png(128)
        path = self.write("a.png", png)
        in_write = ("VARPI_TEST_HOLD_IN_WRITE", b"varpi: holding in write\n", {})
        in_renames = ("VARPI_TEST_HOLD_IN_RENAMES", b"varpi: holding in renames\n",
                      {"VARPI_TEST_TERMINATION_WAIT": "600"})
        for held, signals, left in ((in_write, [signal.SIGTERM], 0), (in_write, [signal.SIGQUIT], 1),
                                    (in_renames, [signal.SIGTERM, signal.SIGINT], 1)):
            with self.subTest(held=held[0], signals=[s.name for s in signals]):
                p = start_held(["-nodeflate", "-force", path], hook=held[0], said_when_held=held[1], env=held[2],
                               prefix=prefix)
                self.assertIsNotNone(p, "the run never reached its write")
                with open("/proc/%d/task/%d/children" % (p.pid, p.pid)) as f:
                    varpi = int(f.read().split()[0])
                try:
                    for n, sig in enumerate(signals):
                        if n > 0:
                            said = read_stderr_until(p, b"varpi: waiting for the renames\n", 60)
                            self.assertIn(b"varpi: waiting for the renames\n", said)
                        os.kill(varpi, sig)
                    p.wait(timeout=60)
                finally:
                    if p.poll() is None:
                        os.kill(varpi, signal.SIGKILL)
                    end_process(p)
                self.assertEqual(p.returncode, 128 + signals[-1])
                self.assertEqual(self.read("a.png"), png)
                self.assertEqual(len(temp_files(self.dir)), left)
                for name in temp_files(self.dir):
                    os.remove(self.path(name))

    def test_a_later_run_removes_what_a_killed_run_left(self):
        pngs = {name: self.write(name, compressible_png(128)) for name in ("a.png", "b.png")}
        originals = {name: self.read(name) for name in pngs}
        leftovers = {}
        for name, path in pngs.items():
            p = start_held(["-nodeflate", "-force", path])
            self.assertIsNotNone(p, "the run never reached its write")
            before = set(temp_files(self.dir))
            p.kill()
            p.wait()
            p.stderr.close()
            # Killed in the middle of the write: the file is whole, and the
            # temporary file stays behind.
            self.assertEqual(self.read(name), originals[name])
            self.assertEqual(set(temp_files(self.dir)), before)
            leftovers[name] = sorted(before - set(sum(leftovers.values(), [])))
            self.assertEqual(len(leftovers[name]), 1)
        # The temporary file of a run that still writes (another run's token
        # in the name of a's leftover, locked as its writer locks it) is not
        # touched.
        parts = leftovers["a.png"][0].split("-")
        parts[2] = "0123456789abcdef"
        live = "-".join(parts)
        self.write(live, b"being written")
        with open(self.path(live), "rb+") as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            status, out = run([pngs["a.png"]])
        self.assertEqual(status, 0, out)
        # Only a's leftover goes; b's waits for a run that processes b.
        self.assertEqual(temp_files(self.dir), sorted(leftovers["b.png"] + [live]))
        self.assertLess(os.path.getsize(pngs["a.png"]), len(originals["a.png"]))

    def stopped_after_its_exchange(self, name="a.png"):
        """Starts the hooked program on a new file `name` and stops it just
        after it has exchanged its result in, the old file at a .swap name.
        Returns (the path, the old bytes, the stopped process)."""
        if not HOOKED:
            self.skipTest("needs the program built with its test hooks")
        path = self.write(name, compressible_png(64))
        original = self.read(name)
        p = start_held(["-force", path], name="exchanged:" + name, hook="VARPI_TEST_STOP_AT",
                       said_when_held=b"varpi: stopped at exchanged\n")
        self.assertIsNotNone(p, "the run never reached its exchange")
        return path, original, p

    def went_on_after(self, p, change):
        """Lets the stopped run `p` go on once `change()` has changed the
        files; what it says on standard error from then on."""
        try:
            while process_state(p.pid) != "T":
                time.sleep(0.01)
            change()
            p.send_signal(signal.SIGCONT)
            p.wait(timeout=60)
            return p.stderr.read().decode()
        finally:
            end_process(p)

    def test_a_killed_run_not_yet_collected_by_its_parent_is_gone(self):
        # A run killed between its exchange and its commit whose parent has
        # not waited for it yet (a zombie) holds no file any more: the next
        # run keeps the old file it left at .swap beside the name.
        path, original, p = self.stopped_after_its_exchange()
        try:
            # Killed, and not waited for until the next run is over.
            p.kill()
            deadline = time.monotonic() + 10
            while process_state(p.pid) != "Z" and time.monotonic() < deadline:
                time.sleep(0.01)
            self.assertEqual(process_state(p.pid), "Z")
            self.assertEqual(len(temp_files(self.dir)), 1)
            done = run_process(["-force", path])
        finally:
            end_process(p)
        self.assertIn(b"a.png.varpi-old-1: kept: left by a run that did not finish replacing a.png", done.stderr)
        self.assertEqual(temp_files(self.dir), [])
        self.assertEqual(self.read("a.png.varpi-old-1"), original)

    def test_a_leftover_is_dealt_with_for_its_own_file_only(self):
        # img45999.png and img1497306.png share their 32-bit FNV-1a hash. A
        # run killed after its exchange over the first leaves the old file at
        # a .swap name: a run over the second leaves it alone, and a run over
        # the first keeps it, under its own name.
        path, original, p = self.stopped_after_its_exchange("img45999.png")
        killed(p)
        other = run_process([self.write("img1497306.png", compressible_png(64))])
        self.assertEqual((other.returncode, other.stderr), (0, b""))
        self.assertEqual(len(temp_files(self.dir)), 1)
        done = run_process([path])
        self.assertIn(b"img45999.png.varpi-old-1: kept: ", done.stderr)
        self.assertEqual(temp_files(self.dir), [])
        self.assertEqual([n for n in os.listdir(self.dir) if "varpi-old" in n], ["img45999.png.varpi-old-1"])
        self.assertEqual(self.read("img45999.png.varpi-old-1"), original)

    def test_leftovers_of_a_run_in_a_pid_namespace_are_dealt_with_by_the_next_run(self):
        # Every run in a container without an init is process 1, and a run
        # on the host sees a live process 1 of its own: a leftover is known
        # by its run's token and its lock, not by a process number. A run
        # killed in its write leaves a .tmp, one killed between the renames
        # of a pair also the old colour file at a .swap name; the next run,
        # on the host or in another container, removes the one and keeps and
        # names the other.
        if not HOOKED:
            self.skipTest("needs the program built with its test hooks")
        if subprocess.run(["unshare", "-fp", "true"], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode != 0:
            self.skipTest("no new pid namespace can be made here")
        old = b"the old colour file " * 100
        # (the hook that holds the killed run, what it says then, whether the
        # old colour file is left at a .swap name, whether the next run is in
        # a pid namespace too)
        cases = [
            ("VARPI_TEST_HOLD_IN_WRITE", b"varpi: holding in write\n", False, False),
            ("VARPI_TEST_HOLD_BETWEEN_RENAMES", b"varpi: holding between renames\n", True, False),
            ("VARPI_TEST_HOLD_BETWEEN_RENAMES", b"varpi: holding between renames\n", True, True),
        ]
        for hook, said, swapped, contained in cases:
            with self.subTest(hook=hook, contained=contained):
                self.tearDown()
                self.setUp()
                path = self.write("a.png", stored_png(16, 16, lambda x, y: bytes((x * 16, y * 16, 90, x * 15))))
                self.write("a-rgb.png", old)
                self.write("a-alpha.png", b"the old alpha file " * 100)
                p = subprocess.Popen(["unshare", "-fp", HOOKED, "-aextract", path], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, preexec_fn=default_signals,
                                     env=dict(os.environ, **{hook: "a-rgb.png"}))
                try:
                    self.assertIn(said, read_stderr_until(p, said, 300))
                    # Killed from here, by its pid outside its namespace;
                    # unshare waits for it.
                    for child in children_of(p.pid):
                        os.kill(child, signal.SIGKILL)
                    p.wait(timeout=60)
                finally:
                    end_process(p)
                self.assertEqual(len(temp_files(self.dir)), 2 if swapped else 1)
                done = subprocess.run((["unshare", "-fp"] if contained else []) + [VARPI, "-aextract", path],
                                      stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      timeout=120)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(temp_files(self.dir), [])
                kept = [n for n in os.listdir(self.dir) if "varpi-old" in n]
                self.assertEqual(kept, ["a-rgb.png.varpi-old-1"] if swapped else [])
                if swapped:
                    self.assertIn(b"a-rgb.png.varpi-old-1: kept: ", done.stderr)
                    self.assertEqual(self.read("a-rgb.png.varpi-old-1"), old)
                else:
                    self.assertEqual(done.stderr, b"")
                self.assertNotEqual(self.read("a-rgb.png"), old)

    def test_a_young_leftover_is_left_where_locks_stay_on_one_machine(self):
        # Locks do not reach from one NFS, SMB or sshfs client to another: a
        # leftover there may be a live run's on another machine. A bindfs
        # mount (FUSE, as sshfs is) stands in: a run killed in its write
        # leaves a .tmp, which a later run leaves while it is younger than
        # an hour.
        if not HOOKED or shutil.which("bindfs") is None or not os.path.exists("/dev/fuse"):
            self.skipTest("needs the hooked program, bindfs and FUSE")
        os.makedirs(self.path("src"))
        os.makedirs(self.path("mnt"))
        if subprocess.run(["bindfs", self.path("src"), self.path("mnt")], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode != 0:
            self.skipTest("bindfs cannot mount here")
        self.addCleanup(subprocess.run, ["fusermount", "-u", self.path("mnt")], check=True)
        path = self.write("mnt/a.png", compressible_png(64))
        p = start_held(["-force", path])
        self.assertIsNotNone(p, "the run never reached its write")
        killed(p)
        leftover = temp_files(self.path("mnt"))
        self.assertEqual(len(leftover), 1)
        done = run_process(["-force", path])
        self.assertEqual((done.returncode, done.stderr), (0, b""))
        self.assertEqual(temp_files(self.path("mnt")), leftover)

    def test_a_live_run_is_not_swept_by_a_run_that_cannot_tell(self):
        # A run that cannot see the writer's process (in another pid
        # namespace: a container sharing the folder), or cannot even open the
        # name to test its lock (no descriptor left), must not take the file
        # a live writer has just exchanged out for a leftover: the writer's
        # new file, locked, stands at the name, or may for all it can tell.
        def few_descriptors():
            default_signals()
            resource.setrlimit(resource.RLIMIT_NOFILE, (5, 5))

        cases = [("another pid namespace", ["unshare", "-fp"], default_signals), ("five descriptors", [], few_descriptors)]
        for case, prefix, preexec in cases:
            with self.subTest(case=case):
                if prefix and subprocess.run(prefix + ["true"], stdout=subprocess.DEVNULL,
                                             stderr=subprocess.DEVNULL).returncode != 0:
                    self.skipTest("no new pid namespace can be made here")
                self.tearDown()
                self.setUp()
                path, original, p = self.stopped_after_its_exchange()
                try:
                    while process_state(p.pid) != "T":
                        time.sleep(0.01)
                    self.assertEqual(len(temp_files(self.dir)), 1)
                    other = subprocess.run(prefix + [VARPI, path], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                           stderr=subprocess.PIPE, preexec_fn=preexec, timeout=120)
                    p.send_signal(signal.SIGCONT)
                    p.wait(timeout=60)
                    said = p.stderr.read()
                finally:
                    end_process(p)
                self.assertNotIn(b"kept", other.stderr)
                self.assertEqual(p.returncode, 0, said)
                self.assertFalse(os.path.exists(self.path("a.png.varpi-old-1")))
                self.assertEqual(temp_files(self.dir), [])
                self.assertEqual(decode_rgba(path), decode_rgba(self.write("b.png", original)))

    def test_a_leftover_that_is_a_link_of_the_file_itself(self):
        # Hand-made leftovers that are hard links of the file they are named
        # for: the removal of a .tmp one does not make the file look changed
        # by another program, and the sweep's own lock on a .swap one does
        # not pass for a live writer's: it is kept and named.
        path, original, p = self.stopped_after_its_exchange()
        killed(p)
        digest = temp_files(self.dir)[0][len(".varpi-"):][:32]
        for form, kept in [("tmp", []), ("swap", ["a.png.varpi-old-1"])]:
            with self.subTest(form=form):
                self.tearDown()
                self.setUp()
                path = self.write("a.png", compressible_png(64))
                os.link(path, self.path(".varpi-%s-0000000000000001-1.%s" % (digest, form)))
                done = run_process([path])
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(temp_files(self.dir), [])
                self.assertEqual(sorted(n for n in os.listdir(self.dir) if n != "a.png"), kept)
                self.assertEqual(b"kept: " in done.stderr, bool(kept), done.stderr)

    def test_a_file_taken_from_the_temporary_name_is_said(self):
        # Another program moves away the file the exchange put at the
        # temporary name: varpi's new file stays in place, and the failure
        # says so rather than that the file was left as it was.
        path, original, p = self.stopped_after_its_exchange()
        swap = temp_files(self.dir)[0]
        said = self.went_on_after(p, lambda: os.rename(self.path(swap), self.path("moved.png")))
        self.assertEqual(p.returncode, 1)
        self.assertEqual(said, "varpi: %s: the new a.png is in place, and the file moved out of a.png was taken from "
                         "%s by another program\n" % (path, swap))
        self.assertEqual(self.read("moved.png"), original)
        self.assertNotEqual(self.read("a.png"), original)

    def test_an_error_when_checking_what_left_the_name_is_said(self):
        # The file system fails (an I/O error: here it is shut down) right
        # after the exchange, so what moved out to the temporary name cannot
        # be checked: the failure says so, with the system's reason, and
        # where each file is, not that another program saved the file.
        if not HOOKED or os.geteuid() != 0 or shutil.which("mkfs.ext4") is None:
            self.skipTest("needs the hooked program, root and mkfs.ext4")
        image, mount = self.path("fs.img"), self.path("mnt")
        os.makedirs(mount)
        with open(image, "wb") as f:
            f.truncate(16 << 20)
        subprocess.run(["mkfs.ext4", "-q", "-F", image], check=True)
        if subprocess.run(["mount", "-o", "loop", image, mount], stderr=subprocess.DEVNULL).returncode != 0:
            self.skipTest("no loop device can be mounted here")
        self.addCleanup(subprocess.run, ["umount", mount])
        path = os.path.join(mount, "a.png")
        with open(path, "wb") as f:
            f.write(compressible_png(64))
        p = start_held(["-force", path], name="exchanged:a.png", hook="VARPI_TEST_STOP_AT",
                       said_when_held=b"varpi: stopped at exchanged\n")
        self.assertIsNotNone(p, "the run never reached its exchange")

        def shut_down():
            fd = os.open(mount, os.O_RDONLY)
            try:
                fcntl.ioctl(fd, 0x8004587d, struct.pack("I", 1))  # EXT4_IOC_SHUTDOWN, the log flushed
            finally:
                os.close(fd)

        said = self.went_on_after(p, shut_down)
        self.assertEqual(p.returncode, 1)
        self.assertIn("%s: cannot check the file that stood at a.png: Input/output error; the new a.png is in place, "
                      "and the file that stood at a.png is now at .varpi-" % path, said)
        self.assertNotIn("another program", said)

    def test_no_file_of_the_run_takes_a_closed_standard_descriptor(self):
        # Started without standard input, output and error (a daemon, a
        # script with 2>&-): the files the run opens must not take their
        # numbers, or a line for standard error (the hook's own here,
        # another worker's failure in a run of many files) goes into the
        # file being written. The write is held with its data in the
        # temporary file; the hook's line would follow the data.
        if not HOOKED:
            self.skipTest("needs the program built with its test hooks")
        path = self.write("a.png", compressible_png(64))
        closed = "exec 0<&- 1>&- 2>&-; exec \"$0\" \"$@\""
        p = subprocess.Popen(["sh", "-c", closed, HOOKED, "-force", path], preexec_fn=default_signals,
                             env=dict(os.environ, VARPI_TEST_HOLD_IN_WRITE="a.png"))
        try:
            temp, data, deadline = None, b"", time.monotonic() + 60
            while time.monotonic() < deadline:
                held = [t for t in temp_files(self.dir) if t.endswith(".tmp")]
                if held:
                    temp = self.path(held[0])
                    now = self.read(held[0])
                    if now and now == data and now.find(b"IEND") > 0:
                        break
                    data = now
                time.sleep(0.2)
            self.assertIsNotNone(temp, "the run never reached its write")
            self.assertTrue(data.endswith(b"IEND\xaeB`\x82"), data[-40:])
            for fd in (0, 1, 2):
                self.assertFalse(os.readlink("/proc/%d/fd/%d" % (p.pid, fd)).startswith(os.path.realpath(self.dir)))
        finally:
            p.kill()
            p.wait()

if __name__ == "__main__":
    unittest.main()
