"""Shared helpers for the end-to-end tests: run the real binary on files in a
temporary folder and look at its exit status, its output and the files it
leaves behind."""

import glob
import os
import pty
import re
import select
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
import zlib
import struct

VARPI = os.environ.get("VARPI_BIN", "")
# libpng's reading of a PNG as 8-bit RGBA, the independent reference decoder.
PNG_RGBA = os.environ.get("VARPI_PNG_RGBA", "")
SOURCE_DIR = os.environ.get("VARPI_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
# The PNG test suite and the sample photographs beside it; the test build
# says where they are. Without them (the benchmarks, which import these
# helpers, do not need them) they are None, and a test that reads them
# fails rather than skip.
PNGSUITE = os.environ.get("VARPI_PNGSUITE")
TEST_IMAGES = os.environ.get("VARPI_TEST_IMAGES")

# xterm's push and pop of the terminal's own title, and every escape the
# program may write: those two and the title (OSC 0).
SAVE_TITLE = b"\033[22;0t"
RESTORE_TITLE = b"\033[23;0t"
ESCAPES = re.compile(rb"\033\[2[23];0t|\033\][^\007]*\007")

DASHES = "  " + "-" * 65 + "\n"
ERROR_HEAD = "\n  error:" + " " * 33 + "\n" + DASHES
CMDLINE_ERROR = ERROR_HEAD + "  incorrect command-line or processing\n" + DASHES
NOT_FOUND = ERROR_HEAD + "  not found, not supported or already exists\n" + DASHES

CHROMIUM = shutil.which("chromium")


def chromium_screenshot(url, shot, width, height, extra=()):
    """Headless Chromium's screenshot of `url`, `width` x `height` pixels, into
    the file `shot`; a fresh profile and no network traffic of its own."""
    profile = tempfile.mkdtemp(prefix="varpi-chromium-")
    try:
        subprocess.run([CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                        "--disable-background-networking", "--disable-component-update", "--disable-sync",
                        "--user-data-dir=" + profile, "--hide-scrollbars", "--force-device-scale-factor=1",
                        "--window-size=%d,%d" % (width, height), "--virtual-time-budget=5000",
                        "--screenshot=" + shot] + list(extra) + [url],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120, check=True)
    finally:
        shutil.rmtree(profile, ignore_errors=True)


def run_process(args, cwd=None, env=None, timeout=600):
    """Runs varpi with nothing on standard input; `env` changes the
    environment (a value None removes the variable). Returns the finished
    process with its output and standard error as bytes."""
    full_env = dict(os.environ)
    for key, value in (env or {}).items():
        if value is None:
            full_env.pop(key, None)
        else:
            full_env[key] = value
    return subprocess.run([VARPI] + list(args), cwd=cwd, env=full_env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)


def run_on_terminal(binary, args, env=None, stdout_file=None, signal_when=None, timeout=60, preexec=None):
    """Runs `binary` with a pseudo-terminal as its standard input, output
    and error; with `stdout_file` (a path) standard output goes to that
    file instead. With `signal_when` = (text, signal), the signal is sent
    once the terminal shows the text. `preexec` (may be None) is called in
    the child before the program starts. Returns whether the program ended
    within `timeout` seconds (else it is killed), its exit status (minus the
    signal for a process ended by one) and the bytes written to the
    terminal."""
    env = dict(os.environ) if env is None else env
    out_fd = os.open(stdout_file, os.O_WRONLY | os.O_CREAT | os.O_TRUNC) if stdout_file else None
    pid, fd = pty.fork()
    if pid == 0:
        try:
            # A test runner started in the background may hand down SIGINT
            # ignored; the program keeps an ignored signal ignored.
            for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
                signal.signal(sig, signal.SIG_DFL)
            if out_fd is not None:
                os.dup2(out_fd, 1)
            if preexec is not None:
                preexec()
            os.execve(binary, [binary] + list(args), env)
        finally:
            os._exit(127)
    if out_fd is not None:
        os.close(out_fd)
    output = b""
    ended = True
    deadline = time.monotonic() + timeout
    # Everything the program wrote is read: the terminal reports the end
    # (EIO) only once the last process holding it has ended and its output
    # is drained.
    while time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], 0.1)
        if not ready:
            continue
        try:
            data = os.read(fd, 4096)
        except OSError:
            data = b""
        if not data:
            break
        output += data
        if signal_when is not None and signal_when[0] in output:
            os.kill(pid, signal_when[1])
            signal_when = None
    else:
        ended = False
        os.kill(pid, signal.SIGKILL)
    _, raw = os.waitpid(pid, 0)
    os.close(fd)
    return ended, os.waitstatus_to_exitcode(raw), output


def run(args, cwd=None, env=None):
    """Runs varpi; returns (exit status, standard output)."""
    p = run_process(args, cwd, env)
    return p.returncode, p.stdout.decode("utf-8", "replace")


def suite_files(corrupt=True):
    """Every PNG of the PNG test suite; without `corrupt`, the valid ones
    alone (the corrupt ones are named x*)."""
    files = sorted(glob.glob(os.path.join(PNGSUITE, "*", "*.png")))
    return files if corrupt else [f for f in files if not os.path.basename(f).startswith("x")]


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def make_png(width, height, rows, colour_type=6, bit_depth=8):
    """A PNG of the given raw scanlines (bytes per row, unfiltered), written
    here with zlib so that it does not depend on the program's own codec."""
    raw = b"".join(b"\x00" + r for r in rows)
    ihdr = struct.pack(">IIBBBBB", width, height, bit_depth, colour_type, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw, 9)) +
            chunk(b"IEND", b""))


def decode_rgba(path):
    """(width, height, RGBA bytes) by libpng, 16-bit samples by their high
    byte; None when libpng refuses the file."""
    p = subprocess.run([PNG_RGBA, path], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if p.returncode != 0:
        return None
    header, _, pixels = p.stdout.partition(b"\n")
    w, h = (int(x) for x in header.split())
    return w, h, pixels


def dwebp_rgba(path):
    """(width, height, RGBA bytes) by dwebp."""
    p = subprocess.run(["dwebp", "-quiet", "-pam", path, "-o", "-"], stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, check=True)
    head, _, pixels = p.stdout.partition(b"ENDHDR\n")
    fields = dict(line.split(b" ", 1) for line in head.splitlines() if b" " in line)
    return int(fields[b"WIDTH"]), int(fields[b"HEIGHT"]), pixels


def decode_raw(path):
    """(width, height, bit depth, colour type, samples) by libpng in the
    file's own layout: 16-bit samples whole, palette indices as they are;
    None when libpng refuses the file."""
    p = subprocess.run([PNG_RGBA, "--raw", path], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if p.returncode != 0:
        return None
    header, _, samples = p.stdout.partition(b"\n")
    w, h, depth, ctype = (int(x) for x in header.split())
    return w, h, depth, ctype, samples


def temp_files(folder):
    """The program's temporary files in a folder, whatever their ending
    (.tmp, .swap, .del)."""
    return sorted(n for n in os.listdir(folder) if n.startswith(".varpi-"))


def same_pixels(a, b):
    """Equal images, where fully transparent pixels may differ in colour."""
    if a is None or b is None or a[:2] != b[:2]:
        return False
    pa, pb = a[2], b[2]
    if pa == pb:
        return True
    for i in range(0, len(pa), 4):
        if pa[i + 3] == 0 and pb[i + 3] == 0:
            continue
        if pa[i:i + 4] != pb[i:i + 4]:
            return False
    return True


def chunks(data):
    """[(type, data)] of a PNG file."""
    result = []
    pos = 8
    while pos + 8 <= len(data):
        length = struct.unpack(">I", data[pos:pos + 4])[0]
        kind = data[pos + 4:pos + 8]
        result.append((kind, data[pos + 8:pos + 8 + length]))
        pos += 12 + length
        if kind == b"IEND":
            break
    return result


def ihdr(data):
    """(width, height, bit depth, colour type, interlace)."""
    body = dict(chunks(data))[b"IHDR"]
    w, h, depth, ctype, _, _, lace = struct.unpack(">IIBBBBB", body)
    return w, h, depth, ctype, lace


def idat(data):
    return b"".join(body for kind, body in chunks(data) if kind == b"IDAT")


CHANNELS = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}


def filter_types(data):
    """The filter byte of every line of a non-interlaced PNG."""
    w, h, depth, ctype, lace = ihdr(data)
    assert lace == 0
    raw = zlib.decompress(idat(data))
    line = 1 + (w * depth * CHANNELS[ctype] + 7) // 8
    return [raw[y * line] for y in range(h)]


def deflate_block_types(data):
    """The BTYPE of every block of a PNG's zlib stream (walks stored blocks
    only; stops at the first block of another type)."""
    stream = idat(data)[2:]
    types = []
    pos = 0
    while pos < len(stream):
        header = stream[pos]
        btype = (header >> 1) & 3
        types.append(btype)
        if btype != 0:
            break
        length = struct.unpack("<H", stream[pos + 1:pos + 3])[0]
        pos += 5 + length
        if header & 1:
            break
    return types


def stored_png(width, height, pixel):
    """An RGBA PNG in stored blocks (zlib level 0) of pixel(x, y) -> 4
    bytes: large on disk, so any rewrite of it is smaller."""
    rows = [b"".join(pixel(x, y) for x in range(width)) for y in range(height)]
    raw = b"".join(b"\x00" + r for r in rows)
    ihdr_data = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr_data) + chunk(b"IDAT", zlib.compress(raw, 0)) +
            chunk(b"IEND", b""))


def summary(files, saving="no savings", seconds=None):
    """The summary block; the run time is not compared."""
    return DASHES + "  %d file%s => %s\n" % (files, "" if files == 1 else "s", saving) + DASHES


def process_state(pid):
    """The state letter of a process ("T": stopped)."""
    with open("/proc/%d/stat" % pid) as f:
        return f.read().rsplit(")", 1)[1].split()[0]


def default_signals():
    """For preexec_fn: a test runner started in the background may hand
    down SIGINT ignored, and the program keeps an ignored signal ignored;
    the termination signals go back to their defaults."""
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, signal.SIG_DFL)


def read_stderr_until(p, wanted, timeout, said=b""):
    """Reads the standard error of the running process `p` (a pipe) until
    what it said holds `wanted`, the pipe closes or `timeout` seconds pass;
    returns all it said, after `said`."""
    deadline = time.monotonic() + timeout
    while wanted not in said and time.monotonic() < deadline:
        ready, _, _ = select.select([p.stderr], [], [], 1.0)
        if ready:
            data = os.read(p.stderr.fileno(), 4096)
            if not data:
                break
            said += data
    return said


def end_process(p):
    """Kills `p` when it still runs, reaps it and closes its standard
    error: for the end of a test that held a process."""
    if p.poll() is None:
        p.kill()
        p.wait()
    if p.stderr:
        p.stderr.close()


class TempDirTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="varpi-e2e-")

    def tearDown(self):
        for root, dirs, files in os.walk(self.dir):
            for name in dirs + files:
                try:
                    os.chmod(os.path.join(root, name), 0o755)
                except OSError:
                    pass
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def write(self, name, data, mode=None):
        p = self.path(name)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(data)
        if mode is not None:
            os.chmod(p, mode)
        return p

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def saved_by_another(self, name, data):
        """A change as another program makes it: a save as editors make it,
        a new file renamed over the name."""
        return lambda: (self.write("new.tmp", data), os.rename(self.path("new.tmp"), self.path(name)))

    def edited_in_place(self, name):
        """A change as another program makes it: the same size, the same
        file, one byte written in place."""
        def change():
            with open(self.path(name), "r+b") as f:
                f.seek(40)
                b = f.read(1)
                f.seek(40)
                f.write(bytes([b[0] ^ 1]))
        return change

    def snapshot(self):
        """Every file under the folder with its bytes and mode."""
        result = {}
        for root, _, files in os.walk(self.dir):
            for name in files:
                p = os.path.join(root, name)
                with open(p, "rb") as f:
                    result[os.path.relpath(p, self.dir)] = (f.read(), os.stat(p).st_mode)
        return result

    def run_on_suite_copy(self, options, files=None):
        """Empties the folder, copies every suite file into it and runs varpi
        with `options` on the folder: it must end normally (status 0 or 1)
        and print nothing to standard error (where the sanitizers report)
        but one line for each file that failed, "varpi: PATH: REASON", and
        those only with status 1. Returns the names in the folder before
        and after the run. With `files`, only those suite files are copied."""
        self.tearDown()
        self.setUp()
        for f in suite_files() if files is None else files:
            shutil.copyfile(f, self.path(os.path.basename(f)))
        before = set(os.listdir(self.dir))
        p = run_process(options + [self.dir])
        self.assertIn(p.returncode, (0, 1), p.stderr.decode(errors="replace")[-3000:])
        self.assertFailedFilesNamed(p, self.dir)
        return before, set(os.listdir(self.dir))

    def assertFailedFilesNamed(self, p, folder):
        """Standard error of the finished process `p` holds one line for
        each failed file of `folder`, each naming a different file and a
        reason, and nothing else; there are such lines exactly when the
        status is 1."""
        lines = p.stderr.decode(errors="replace").splitlines()
        prefix = "varpi: " + folder.rstrip("/") + "/"
        named = []
        for line in lines:
            self.assertTrue(line.startswith(prefix), line)
            name, sep, reason = line[len(prefix):].partition(": ")
            self.assertTrue(sep and reason and "/" not in name, line)
            named.append(name)
        self.assertEqual(len(named), len(set(named)), lines)
        self.assertEqual(p.returncode == 1, bool(named), lines)

    def assertTitleRestored(self, output):
        """The escapes in `output` begin with the save of the terminal's own
        title, before any title, and the output ends with its restore, after
        the last title; one of each."""
        escapes = ESCAPES.findall(output)
        self.assertGreaterEqual(len(escapes), 3, output)
        self.assertEqual(escapes[0], SAVE_TITLE, output)
        self.assertEqual(escapes.count(SAVE_TITLE), 1, output)
        self.assertEqual(escapes.count(RESTORE_TITLE), 1, output)
        self.assertTrue(output.endswith(RESTORE_TITLE), output)

    def assertVisible(self, got, want, note=""):
        """Pixel lists ([r, g, b, a] each) equal, the colour of fully
        transparent pixels aside."""
        self.assertEqual(len(got), len(want))
        for i, (g, x) in enumerate(zip(got, want)):
            if g[3] == 0 and x[3] == 0:
                continue
            self.assertEqual(g, x, "%s pixel %d" % (note, i))

    def assertSizeLimit(self, option_sets, sizes, output, size_of):
        """A writer's limit on the image's sides: for each option set, a
        one-colour stripe of each (w, h, fits) as a.png. One that fits is
        written (with "-force", `output` read by `size_of` has its size); one
        that does not fails the file (status 1, not counted) and writes
        nothing, forced or not."""
        for options in option_sets:
            for w, h, fits in sizes:
                with self.subTest(options=options, size=(w, h)):
                    self.tearDown()
                    self.setUp()
                    png = make_png(w, h, [bytes([200, 30, 30, 255]) * w] * h)
                    self.write("a.png", png)
                    status, out = run(options + [self.path("a.png")])
                    self.assertEqual(self.read("a.png"), png)
                    if fits:
                        self.assertEqual(status, 0, out)
                        if "-force" in options:
                            self.assertEqual(size_of(self.path(output)), (w, h))
                    else:
                        self.assertEqual((status, out), (1, NOT_FOUND))
                        self.assertEqual(os.listdir(self.dir), ["a.png"])

    def assertSummary(self, out, files, saving="no savings"):
        """The summary for this many files; saving None accepts any."""
        self.assertTrue(out.startswith("\n  varpi - ("), out)
        if saving is None:
            self.assertIn("  %d file%s => " % (files, "" if files == 1 else "s"), out)
        else:
            self.assertTrue(out.endswith(summary(files, saving)), out)

    def assertSaved(self, out, files, saved, total):
        """The summary for this many files reports the `saved` bytes of
        `total` input bytes that the run really saved: "no savings" when it
        saved nothing, else the amount in the unit shown and its share of
        the input, each right to the two decimals printed. (The exact texts
        are checked against worked examples in report_test.cpp; this checks
        that the counts behind them are the files' real sizes.)"""
        if saved <= 0:
            self.assertSummary(out, files)
            return
        self.assertSummary(out, files, saving=None)
        m = re.search(r"  %d files? => (\d+\.\d\d) ([KMG])B - \((\d+\.\d\d)%%\) saved\n" % files, out)
        self.assertIsNotNone(m, out)
        amount, unit, share = float(m.group(1)), m.group(2), float(m.group(3))
        scale = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}[unit]
        # A unit above K is only used for an amount of at least one of it,
        # so the rounding below cannot hide a saving in a unit too large.
        if unit != "K":
            self.assertGreaterEqual(amount, 1.0, out)
        self.assertLessEqual(abs(amount - saved / scale), 0.005 + 1e-9, out)
        self.assertLessEqual(abs(share - saved * 100.0 / total), 0.005 + 1e-9, out)
