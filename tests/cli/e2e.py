"""Shared helpers for the end-to-end tests: run the real binary on files in a
temporary folder and look at its exit status, its output and the files it
leaves behind."""

import os
import shutil
import subprocess
import tempfile
import unittest
import zlib
import struct

VARPI = os.environ.get("VARPI_BIN", "")
SOURCE_DIR = os.environ.get("VARPI_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
PNGSUITE = "/usr/share/doc/libsixel-examples/examples/images/pngsuite"

DASHES = "  " + "-" * 65 + "\n"
ERROR_HEAD = "\n  error:" + " " * 33 + "\n" + DASHES
CMDLINE_ERROR = ERROR_HEAD + "  incorrect command-line or processing\n" + DASHES
NOT_FOUND = ERROR_HEAD + "  not found, not supported or already exists\n" + DASHES


def run(args, cwd=None, env=None):
    """Runs varpi; returns (exit status, standard output)."""
    full_env = dict(os.environ)
    full_env.setdefault("PROMPT", "$P$G")
    for key, value in (env or {}).items():
        if value is None:
            full_env.pop(key, None)
        else:
            full_env[key] = value
    p = subprocess.run([VARPI] + list(args), cwd=cwd, env=full_env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600)
    return p.returncode, p.stdout.decode("utf-8", "replace")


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


def summary(files, saving="no savings", seconds=None):
    """The summary block; the run time is not compared."""
    return DASHES + "  %d file%s => %s\n" % (files, "" if files == 1 else "s", saving) + DASHES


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

    def snapshot(self):
        """Every file under the folder with its bytes and mode."""
        result = {}
        for root, _, files in os.walk(self.dir):
            for name in files:
                p = os.path.join(root, name)
                with open(p, "rb") as f:
                    result[os.path.relpath(p, self.dir)] = (f.read(), os.stat(p).st_mode)
        return result

    def assertSummary(self, out, files, saving="no savings"):
        self.assertTrue(out.startswith("\n  varpi - ("), out)
        self.assertTrue(out.endswith(summary(files, saving)), out)
