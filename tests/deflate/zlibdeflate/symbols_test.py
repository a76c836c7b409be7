#!/usr/bin/python3
"""The program's zlib-style deflate carries zlib's function names inside a
namespace of its own, while the program links Debian's zlib for inflating.
No library built from the program's sources, and not the varpi binary, may
define an unmangled deflate* or _tr_* symbol (it would clash with zlib's or
replace it), nor refer to zlib's deflate* (an unqualified call would run
zlib's deflate on the program's own stream state).

    symbols_test.py BUILD_DIR
"""

import os
import re
import subprocess
import sys
import unittest

BUILD = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else "build"
ZLIB_NAME = re.compile(r"^(deflate|_tr_)")


def program_libraries():
    """Every static library built from the program's folders (tests and
    benchmarks excluded)."""
    found = []
    for root, dirs, files in os.walk(BUILD):
        rel = os.path.relpath(root, BUILD)
        top = rel.split(os.sep)[0]
        if top in ("tests", "bench", "CMakeFiles", "Testing"):
            dirs[:] = []
            continue
        found += [os.path.join(root, f) for f in files if f.endswith(".a")]
    return sorted(found)


def symbols(path, *options):
    """(name, type) of every symbol nm lists with the options."""
    out = subprocess.run(["nm", "--format=posix", *options, path], check=True,
                         capture_output=True, text=True).stdout
    result = []
    for line in out.splitlines():
        parts = line.split()
        # Archive member headers end with ':' and have no type.
        if len(parts) >= 2 and not parts[0].endswith(":"):
            result.append((parts[0], parts[1]))
    return result


def zlib_named(entries):
    return sorted({name for name, _ in entries if ZLIB_NAME.match(name)})


class Symbols(unittest.TestCase):
    def test_libraries(self):
        libraries = program_libraries()
        names = [os.path.basename(p) for p in libraries]
        self.assertIn("libvarpi_zlibdeflate.a", names)
        self.assertIn("liblodepng.a", names)
        for path in libraries:
            with self.subTest(library=os.path.relpath(path, BUILD)):
                self.assertEqual(zlib_named(symbols(path, "--defined-only")), [])
                self.assertEqual(zlib_named(symbols(path, "--undefined-only")), [])

    def test_namespaced_entry_points(self):
        # The entry points are there, under the namespace.
        path = [p for p in program_libraries() if p.endswith("libvarpi_zlibdeflate.a")][0]
        demangled = subprocess.run(["nm", "--defined-only", "-C", path], check=True,
                                   capture_output=True, text=True).stdout
        for name in ("deflateInit2_", "deflate(", "deflateSize", "deflateCopy", "deflateEnd",
                     "deflateReset", "deflateTune", "deflateBound", "_tr_flush_block"):
            self.assertIn("zlibdeflate::" + name, demangled)

    def test_binary(self):
        binary = os.path.join(BUILD, "varpi")
        if not os.path.exists(binary):
            self.skipTest("varpi not built")
        self.assertEqual(zlib_named(symbols(binary, "--defined-only")), [])
        self.assertEqual(zlib_named(symbols(binary, "-D", "--undefined-only")), [])


if __name__ == "__main__":
    unittest.main()
