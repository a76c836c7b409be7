"""End to end: a write that runs out of memory halfway leaves nothing
behind. The "-aextract" pair is written in two temporary files; when memory
runs out while the second is prepared, the first one, its descriptors and
its place in the writer's table go too, every time: a run over more pairs
than that table has places ends, every file fails with its reason, and no
temporary file stays. The undo of a pair needs no memory. The allocation
failures come from the library loaded with LD_PRELOAD (alloc_failure.c)."""

import os
import re
import signal
import subprocess
import time
import unittest

from e2e import NOT_FOUND, VARPI, TempDirTest, default_signals, make_png, process_state, read_stderr_until, temp_files

SHIM = os.environ.get("VARPI_ALLOC_FAILURE", "")
HOOKED = os.environ.get("VARPI_HOOKED_BIN", "")

# The size of a user attribute on each old alpha file. The writer copies the
# attributes of a file it replaces to the new one; the copy of this one asks
# for its size plus one byte, and every request of that size fails.
ATTRIBUTE = 3000


def one_worker():
    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})


class PairOutOfMemory(TempDirTest):
    def test_a_pair_that_runs_out_of_memory_leaves_nothing_behind(self):
        self.assertTrue(SHIM, "the allocation failure library is not built")
        probe = self.write("probe", b"")
        try:
            os.setxattr(probe, "user.big", b"x" * ATTRIBUTE)
        except OSError:
            self.skipTest("this file system takes no user attribute of %d bytes" % ATTRIBUTE)
        os.remove(probe)
        # More pairs than the writer's table has places (64).
        count = 70
        old_rgb = make_png(4, 4, [b"\x10\x20\x30" * 4] * 4, colour_type=2)
        old_alpha = make_png(4, 4, [b"\x80" * 4] * 4, colour_type=0)
        paths = []
        for i in range(count):
            rows = [b"".join(bytes((x * 40, y * 40, i % 256, x * 60 + 10)) for x in range(4)) for y in range(4)]
            paths.append(self.write("a%02d.png" % i, make_png(4, 4, rows)))
            self.write("a%02d-rgb.png" % i, old_rgb)
            os.setxattr(self.write("a%02d-alpha.png" % i, old_alpha), "user.big", b"x" * ATTRIBUTE)
        before = {n: self.read(n) for n in os.listdir(self.dir)}
        env = dict(os.environ, LD_PRELOAD=SHIM, VARPI_TEST_ALLOC_SIZE=str(ATTRIBUTE + 1))
        p = subprocess.run([VARPI, "-aextract"] + paths, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, preexec_fn=one_worker, timeout=300)
        self.assertEqual((p.returncode, p.stdout.decode()), (1, NOT_FOUND))
        lines = p.stderr.decode().splitlines()
        self.assertEqual(len(lines), count, lines[:3])
        for line in lines:
            self.assertRegex(line, r"^varpi: %s/a\d\d\.png: out of memory$" % re.escape(self.dir))
        self.assertEqual({n: self.read(n) for n in os.listdir(self.dir)}, before)


class UndoOutOfMemory(TempDirTest):
    def test_the_undo_of_a_pair_needs_no_memory(self):
        # The colour file is exchanged in over the old one; another program
        # then saves over it, and the alpha file's rename fails (the hooked
        # program's hooks), so the pair is undone: the old colour file goes
        # back, and the other program's file, which cannot be put back (a
        # file system turning read-only), is kept beside the name and named.
        # From the moment the alpha file is to be renamed on, every
        # allocation of 17 bytes or more fails.
        self.assertTrue(SHIM and HOOKED, "the allocation failure library or the hooked program is not built")
        rows = [b"".join(bytes((x * 40, y * 40, 9, x * 60 + 10)) for x in range(4)) for y in range(4)]
        path = self.write("a.png", make_png(4, 4, rows))
        self.write("a-rgb.png", b"the old colour file " * 100)
        self.write("a-alpha.png", b"the old alpha file " * 100)
        before = {n: self.read(n) for n in os.listdir(self.dir)}
        trigger = self.path("../%s-allocations-fail" % os.path.basename(self.dir))
        self.addCleanup(lambda: os.path.exists(trigger) and os.remove(trigger))
        env = dict(os.environ, LD_PRELOAD=SHIM, VARPI_TEST_ALLOC_MIN="17", VARPI_TEST_ALLOC_TRIGGER=trigger,
                   VARPI_TEST_STOP_BEFORE_RENAME="a-alpha.png", VARPI_TEST_FAIL_RENAME="a-alpha.png",
                   VARPI_TEST_FAIL_EXCHANGE_BACK="a-rgb.png")
        p = subprocess.Popen([HOOKED, "-aextract", path], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, preexec_fn=default_signals)
        try:
            said = read_stderr_until(p, b"varpi: stopped before rename\n", 300)
            self.assertIn(b"stopped before rename", said)
            while process_state(p.pid) != "T":
                time.sleep(0.01)
            newer = b"another program's colour file " * 100
            self.write("new.tmp", newer)
            os.rename(self.path("new.tmp"), self.path("a-rgb.png"))
            open(trigger, "w").close()
            p.send_signal(signal.SIGCONT)
            _, err = p.communicate(timeout=300)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
        self.assertEqual(temp_files(self.dir), [], err)
        after = {n: self.read(n) for n in os.listdir(self.dir)}
        self.assertEqual(after, dict(before, **{"a-rgb.png.varpi-old-1": newer}))
        self.assertEqual(p.returncode, 1, err)
        self.assertIn(b"another program's a-rgb.png is now at a-rgb.png.varpi-old-1", err)


if __name__ == "__main__":
    unittest.main()
