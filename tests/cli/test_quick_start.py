"""varpi.sh, the quick start, in a copy of the tree with a stand-in for
cmake: it says when it builds, and when no source changed it runs the binary
without asking the build system at all."""

import os
import shutil
import subprocess
import time
import unittest

from e2e import SOURCE_DIR, TempDirTest

# Stands in for cmake: notes every call; a configure leaves a cache and a
# Makefile, a build leaves a "binary" that echoes its arguments.
FAKE_CMAKE = """#!/bin/sh
echo "$@" >> "$FAKE_CMAKE_LOG"
case "$1" in
    -S) mkdir -p "$4" && touch "$4/CMakeCache.txt" "$4/Makefile" ;;
    --build) printf '#!/bin/sh\\necho ran "$@"\\n' > "$2/varpi" && chmod +x "$2/varpi" ;;
esac
"""


class QuickStart(TempDirTest):
    def setUp(self):
        super().setUp()
        self.root = self.path("tree")
        os.makedirs(os.path.join(self.root, "scripts"))
        os.makedirs(os.path.join(self.root, "app"))
        shutil.copy2(os.path.join(SOURCE_DIR, "varpi.sh"), self.root)
        shutil.copy2(os.path.join(SOURCE_DIR, "scripts", "setup.sh"), os.path.join(self.root, "scripts"))
        self.source = self.write("tree/app/main.cpp", b"int main() { return 0; }\n")
        self.write("bin/cmake", FAKE_CMAKE.encode(), mode=0o755)
        self.log = self.path("cmake.log")

    def quick_start(self, *args):
        env = dict(os.environ, PATH=self.path("bin") + os.pathsep + os.environ["PATH"], FAKE_CMAKE_LOG=self.log)
        p = subprocess.run([os.path.join(self.root, "varpi.sh")] + list(args), env=env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
        calls = []
        if os.path.exists(self.log):
            with open(self.log) as f:
                calls = f.read().splitlines()
            os.remove(self.log)
        return p.returncode, p.stdout.decode(), p.stderr.decode(), calls

    def test_first_run_says_it_builds(self):
        status, out, err, calls = self.quick_start("-s4", "a.png")
        self.assertEqual((status, out), (0, "ran -s4 a.png\n"), err)
        self.assertIn("building varpi (first run)...", err)
        self.assertTrue(any(c.startswith("--build") for c in calls), calls)

    def test_nothing_changed_asks_no_build(self):
        self.quick_start()
        status, out, err, calls = self.quick_start("x.png")
        self.assertEqual((status, out, err, calls), (0, "ran x.png\n", "", []))

    def test_changed_source_rebuilds(self):
        self.quick_start()
        later = time.time() + 5
        os.utime(self.source, (later, later))
        status, out, err, calls = self.quick_start()
        self.assertEqual((status, out), (0, "ran\n"), err)
        self.assertIn("rebuilding varpi (sources changed)...", err)
        self.assertTrue(any(c.startswith("--build") for c in calls), calls)


if __name__ == "__main__":
    unittest.main()
