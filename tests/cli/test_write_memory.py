"""End to end: a write that runs out of memory halfway leaves nothing
behind. The "-aextract" pair is written in two temporary files; when memory
runs out while the second is prepared, the first one, its descriptors and
its place in the writer's table go too, every time: a run over more pairs
than that table has places ends, every file fails with its reason, and no
temporary file stays. The allocation failures come from the library
loaded with LD_PRELOAD (alloc_failure.c)."""

import os
import re
import subprocess
import unittest

from e2e import NOT_FOUND, VARPI, TempDirTest, make_png

SHIM = os.environ.get("VARPI_ALLOC_FAILURE", "")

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


if __name__ == "__main__":
    unittest.main()
