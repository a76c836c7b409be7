"""End to end: a file whose encoding or writing (or the reading of the
"-acombine" pair) fails for lack of memory fails. A library loaded into the program with LD_PRELOAD (alloc_failure.c,
built with the tests only) fails one allocation of the run at a time; with
one worker and a small image the large allocations come in the same order on
every run, so each of them is failed in turn. Whichever fails, the run
either ends as a run with all its memory does (a fallback took the failure:
status 0, the same outputs byte for byte), or the file fails: status 1, the
input byte for byte as it was, no other file and no temporary file left,
the file not counted. It never ends with status 0 and an output missing or
different."""

import os
import re
import signal
import subprocess
import tempfile
import unittest

from e2e import (ESCAPES, NOT_FOUND, VARPI, TempDirTest, decode_rgba, make_png, run_on_terminal, same_pixels,
                 stored_png, temp_files)

SHIM = os.environ.get("VARPI_ALLOC_FAILURE", "")

# Requests of at least this many bytes are failed in turn: for the image
# below these are the image buffers and the encoders' larger tables, a few
# dozen per run at most.
LARGE = 4096

# A 64 x 64 RGBA image with every alpha value, in stored blocks, so that
# every output below is written (and the re-encode modes find something to
# gain).
IMAGE = stored_png(64, 64, lambda x, y: bytes(((x * 5 + y) % 256, y * 3 % 256, x * y % 200, (x * 4 + y * 2) % 256)))

# A pair for "-acombine" that gives the image other colours and alpha.
PAIR = {
    "a-rgb.png": make_png(64, 64, [b"".join(bytes((x * 4, y * 4, 77)) for x in range(64)) for y in range(64)], 2),
    "a-alpha.png": make_png(64, 64, [bytes((x + y) * 2 % 256 for x in range(64)) for y in range(64)], 0),
}

# (options, what the run writes besides the input, the files it reads
# besides the input, whether a trial encode of the pre-optimisation pass
# runs: a trial that fails is not kept, so the output may be another one,
# of the same image).
MODES = [
    ([], [], {}, False),
    (["-s2"], [], {}, False),
    (["-inflate"], [], {}, False),
    (["-qflate=1"], [], {}, False),
    (["-qflate=2"], [], {}, False),
    (["-aextract"], ["a-rgb.png", "a-alpha.png"], {}, False),
    (["-acombine"], [], PAIR, False),
    (["-jpeg=80"], ["a.jpg"], {}, False),
    (["-svgz=80"], ["a.svgz"], {}, False),
    (["-webpl"], ["a.webp"], {}, False),
    (["-webp=80"], ["a.webp"], {}, False),
    (["-pngbr"], ["a.pngbr"], {}, True),
    (["-inflate", "-pngbr"], ["a.pngbr"], {}, False),
    (["-palette=80"], [], {}, False),
]


def one_worker():
    # The worker count is the number of processors the program may run on.
    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})


def summary_line(out):
    """The line of the summary that counts the files and the savings."""
    return [line for line in out.splitlines() if "=>" in line]


def comparable(name, data):
    """The bytes of an output that two runs must share: an SVGZ's gzip header
    holds its write time, which is left out."""
    return data[:4] + data[8:] if name.endswith(".svgz") else data


class AllocationFailures(TempDirTest):
    def starved_run(self, options, inputs, fail_at):
        """Runs varpi on a fresh a.png, with the files `inputs` beside it,
        with the `fail_at`-th large allocation failed (0: none). Returns
        (status, standard output, standard error, the folder's files with
        their bytes, the number of large allocations counted or None,
        whether the allocation was failed)."""
        self.tearDown()
        self.setUp()
        for name, data in inputs.items():
            self.write(name, data)
        path = self.write("a.png", IMAGE)
        log = tempfile.NamedTemporaryFile(prefix="varpi-alloc-", delete=False)
        log.close()
        env = dict(os.environ, LD_PRELOAD=SHIM, VARPI_TEST_ALLOC_MIN=str(LARGE), VARPI_TEST_ALLOC_FAIL=str(fail_at),
                   VARPI_TEST_ALLOC_LOG=log.name)
        try:
            p = subprocess.run([VARPI] + options + [path], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, preexec_fn=one_worker, timeout=300)
            with open(log.name) as f:
                said = f.read().split()
        finally:
            os.unlink(log.name)
        files = {}
        for name in os.listdir(self.dir):
            files[name] = self.read(name)
        counted = int(said[said.index("counted") + 1]) if "counted" in said else None
        return p.returncode, p.stdout.decode(), p.stderr.decode(), files, counted, "failed" in said

    def same_image_in(self, data, reference):
        """Whether the .pngbr `data` holds a PNG of the same pixels as the
        .pngbr `reference` (brotli's own tool unpacks them, libpng reads
        them)."""
        images = []
        for i, packed in enumerate((data, reference)):
            png = subprocess.run(["brotli", "-d", "-c"], input=packed, stdout=subprocess.PIPE, check=True).stdout
            unpacked = self.write("unpacked-%d.png" % i, png)
            images.append(decode_rgba(unpacked))
        return images[0] is not None and same_pixels(images[0], images[1])

    def test_every_large_allocation_failed_in_turn(self):
        self.assertTrue(SHIM, "the allocation failure library is not built")
        for options, outputs, inputs, trials in MODES:
            status, reference_out, _, reference, counted, _ = self.starved_run(options, inputs, 0)
            with self.subTest(options=options, fail_at=0):
                self.assertEqual(status, 0, reference_out)
                self.assertEqual(sorted(reference), sorted(["a.png"] + outputs + list(inputs)))
                self.assertNotEqual(reference["a.png" if not outputs else outputs[0]], IMAGE)
                self.assertIsNotNone(counted)
            failures = 0
            for k in range(1, (counted or 0) + 1):
                status, out, err, files, _, failed = self.starved_run(options, inputs, k)
                with self.subTest(options=options, fail_at=k, failed=failed):
                    self.assertIn(status, (0, 1), out)
                    self.assertEqual(temp_files(self.dir), [])
                    if status == 1:
                        # Failed and not counted: the summary says so, unless
                        # an engine (or a library that exits) ended the run on
                        # the spot, which it says on standard error.
                        failures += 1
                        self.assertEqual(files, dict(inputs, **{"a.png": IMAGE}))
                        if out == "":
                            self.assertEqual(err, "varpi: out of memory: the run stopped with 1 of 1 files"
                                                  " not processed\n")
                        else:
                            # The file is named, with the memory it lacked.
                            self.assertEqual(out, NOT_FOUND)
                            self.assertRegex(err, r"^varpi: %s/a\.png: [^\n]*memory[^\n]*\n$" % re.escape(self.dir))
                        continue
                    self.assertEqual(sorted(files), sorted(reference))
                    same = all(comparable(n, files[n]) == comparable(n, reference[n]) for n in reference)
                    if same:
                        self.assertEqual(summary_line(out), summary_line(reference_out))
                        continue
                    for name in reference:
                        if comparable(name, files[name]) == comparable(name, reference[name]):
                            continue
                        self.assertTrue(trials and name.endswith(".pngbr"), name + " differs")
                        self.assertTrue(self.same_image_in(files[name], reference[name]),
                                        name + " holds another image")
            with self.subTest(options=options):
                # The sweep reached the allocations whose failure fails the
                # file.
                self.assertGreater(failures, 0)

    def test_the_list_of_a_large_run_without_memory(self):
        # The list of files and its groups are made before any file is
        # processed: without memory for them the run stops and says so,
        # never ending by an uncaught exception.
        for i in range(3000):
            self.write("f%04d.png" % i, b"")
        pixels = decode_rgba(self.write("sub/a.png", IMAGE))
        k = 0
        while True:
            k += 1
            log = self.path("sub", "alloc.log")
            env = dict(os.environ, LD_PRELOAD=SHIM, VARPI_TEST_ALLOC_MIN="16384", VARPI_TEST_ALLOC_FAIL=str(k),
                       VARPI_TEST_ALLOC_LOG=log)
            p = subprocess.run([VARPI, self.dir], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, preexec_fn=one_worker, timeout=300)
            with open(log) as f:
                failed = "failed" in f.read().split()
            os.unlink(log)
            with self.subTest(fail_at=k):
                # Every empty file fails its size check: status 1 in any case.
                self.assertEqual(p.returncode, 1, p.stderr)
                self.assertTrue(same_pixels(decode_rgba(self.path("sub/a.png")), pixels))
                self.assertEqual(temp_files(self.path("sub")), [])
                lines = p.stderr.decode().splitlines()
                if p.stdout == b"":
                    self.assertRegex(lines[-1], r"^varpi: out of memory: the run stopped( with \d+ of \d+ "
                                     r"files not processed)?$")
                    lines.pop()
                # Otherwise only the failed files are named, the empty ones
                # among them for their size, and a folder that could not be
                # listed for lack of memory.
                for line in lines:
                    self.assertRegex(line, r"^varpi: %s(/f\d{4}\.png: too small|/sub/a\.png: .*memory|"
                                     r"(/sub)?: Cannot allocate memory$)" % re.escape(self.dir))
            if not failed:
                break
            self.write("sub/a.png", IMAGE)
        self.assertGreater(k, 2)

    def test_the_count_is_of_the_files_the_run_processes(self):
        # A folder whose walk lists, besides its one PNG, two files the run
        # skips by their extension and three sub-folders: an engine that
        # ends the run counts the PNG alone.
        self.write("a.png", IMAGE)
        for name in ("notes.txt", "list.txt"):
            self.write(name, b"text\n")
        for name in ("one", "two", "three"):
            os.mkdir(self.path(name))
        before = self.snapshot()
        ended = 0
        k = 0
        while True:
            k += 1
            log = tempfile.NamedTemporaryFile(prefix="varpi-alloc-", delete=False)
            log.close()
            env = dict(os.environ, LD_PRELOAD=SHIM, VARPI_TEST_ALLOC_MIN=str(LARGE), VARPI_TEST_ALLOC_FAIL=str(k),
                       VARPI_TEST_ALLOC_LOG=log.name)
            try:
                p = subprocess.run([VARPI, self.dir], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, preexec_fn=one_worker, timeout=300)
                with open(log.name) as f:
                    failed = "failed" in f.read().split()
            finally:
                os.unlink(log.name)
            if not failed:
                break
            if p.returncode == 1 and p.stdout == b"":
                ended += 1
                with self.subTest(fail_at=k):
                    self.assertEqual(p.stderr, b"varpi: out of memory: the run stopped with 1 of 1 files not "
                                               b"processed\n")
                    self.assertEqual(self.snapshot(), before)
            if self.snapshot() != before:
                self.write("a.png", IMAGE)
        # The sweep reached an engine that ends the run.
        self.assertGreater(ended, 0)


# Requests of at least this many bytes are failed in turn on a terminal: the
# escape sequences of a title are of this size.
TITLE_SIZED = 32


class TerminalWithoutMemory(TempDirTest):
    def test_no_allocation_failure_hangs_a_run_on_a_terminal(self):
        # On a terminal, every allocation the size of a title's escape
        # sequence or larger is failed in turn: the program ends, and when
        # it sent the save of the terminal's own title, it ends with the
        # restore. With a path that is not there before the file, the
        # program-name title does not go out before the files: the first
        # title, with the save, goes out from the worker, after the file
        # saved something.
        self.assertTrue(SHIM, "the allocation failure library is not built")
        image = stored_png(8, 8, lambda x, y: bytes((x * 16, y * 16, 90, 255)))
        for words in (["a.png"], ["missing.png", "a.png"]):
            k = 0
            while True:
                k += 1
                self.write("a.png", image)
                log = self.path("alloc.log")
                env = dict(os.environ, LD_PRELOAD=SHIM, VARPI_TEST_ALLOC_MIN=str(TITLE_SIZED),
                           VARPI_TEST_ALLOC_FAIL=str(k), VARPI_TEST_ALLOC_LOG=log)
                ended, status, out = run_on_terminal(VARPI, ["-qflate=1"] + [self.path(w) for w in words], env,
                                                     timeout=60, preexec=one_worker)
                with open(log) as f:
                    failed = "failed" in f.read().split()
                os.unlink(log)
                with self.subTest(words=words, fail_at=k):
                    self.assertTrue(ended, "the program did not end")
                    # A failure among the allocations made before the
                    # program starts (its constant strings) aborts it before
                    # it does anything: there is no run to look at.
                    if status != -signal.SIGABRT or ESCAPES.findall(out) != []:
                        self.assertIn(status, (0, 1), out)
                        if ESCAPES.findall(out):
                            self.assertTitleRestored(out)
                if not failed:
                    break
            with self.subTest(words=words):
                self.assertGreater(k, 10)


if __name__ == "__main__":
    unittest.main()
