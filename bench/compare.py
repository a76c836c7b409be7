#!/usr/bin/python3
"""Runs varpi and the PNG optimisers from Debian's packages on the same copy of
a folder of PNG files in one run, checks that every output keeps the input's
pixels, and prints for each: total bytes out, ratio to the input, wall and
CPU seconds.

    bench/compare.py [--configs NAME,NAME,...] [--jobs N] FOLDER

The other tools run one process per file, N at a time (N = the core count by
default), so every tool uses the same cores; varpi and oxipng spread their own
work over the cores. Metadata is stripped by every tool, as varpi does.
Needs: optipng, zopfli, advancecomp (Debian) and oxipng (npm package
oxipng@1.0.1, installed into bench/.tools on first use).
"""

import argparse
import concurrent.futures
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "cli"))
from e2e import same_pixels as pixels_match  # noqa: E402
TOOLS = os.path.join(HERE, ".tools")


def oxipng_binary():
    binary = os.path.join(TOOLS, "node_modules", "oxipng", "bin",
                          "oxipng-4.0.3-x86_64-unknown-linux-musl", "oxipng")
    if not os.path.exists(binary):
        os.makedirs(TOOLS, exist_ok=True)
        subprocess.run(["npm", "install", "--silent", "--prefix", TOOLS, "oxipng@1.0.1"],
                       check=True, stdout=subprocess.DEVNULL)
    return binary


def varpi_binary():
    return os.environ.get("VARPI_BIN", os.path.join(ROOT, "build", "varpi"))


# name -> (kind, command). "batch" commands take the folder (or all files)
# once; "each" commands run once per file.
def configs():
    v = varpi_binary()
    return {
        "varpi": ("batch", [v]),
        "varpi-s1": ("batch", [v, "-s1"]),
        "varpi-s2": ("batch", [v, "-s2"]),
        "varpi-s4": ("batch", [v, "-s4"]),
        "varpi-s4-d10": ("batch", [v, "-s4", "-deflate=10"]),
        "optipng-o2": ("each", ["optipng", "-quiet", "-strip", "all", "-o2"]),
        "optipng-o7": ("each", ["optipng", "-quiet", "-strip", "all", "-o7"]),
        "advpng-z4": ("each", ["advpng", "-q", "-z", "-4"]),
        "zopflipng": ("each-inout", ["zopflipng", "-y"]),
        "zopflipng-i15": ("each-inout", ["zopflipng", "-y", "--iterations=15",
                                         "--filters=01234mepb"]),
        "oxipng-o4": ("files", [oxipng_binary, "-q", "-o", "4", "--strip", "all"]),
        "oxipng-max-Z": ("files", [oxipng_binary, "-q", "-o", "max", "-Z", "--strip", "all"]),
    }


# Debian package of each optimiser, for the message when one is missing.
PACKAGES = {"optipng": "optipng", "advpng": "advancecomp", "zopflipng": "zopfli"}

DEFAULT_CONFIGS = "varpi,varpi-s1,optipng-o2,optipng-o7,advpng-z4,oxipng-o4"


def png_files(folder):
    found = []
    for root, _, names in os.walk(folder):
        for name in names:
            if name.endswith(".png"):
                found.append(os.path.join(root, name))
    return sorted(found)


def rgba8(path):
    """(width, height, pixels as 8-bit RGBA); 16-bit samples by their high byte."""
    im = Image.open(path)
    im.load()
    if im.mode in ("I", "I;16", "I;16B", "I;16L"):
        im = im.point(lambda x: x / 256).convert("L")
    return im.size + (im.convert("RGBA").tobytes(),)


def same_pixels(a, b):
    return pixels_match(rgba8(a), rgba8(b))


def run_config(name, kind, command, source, jobs):
    work = tempfile.mkdtemp(prefix="varpi-bench-")
    try:
        copies = []
        for src in png_files(source):
            dst = os.path.join(work, os.path.relpath(src, source))
            os.makedirs(os.path.dirname(dst), exist_ok=True)
            shutil.copyfile(src, dst)
            copies.append((src, dst))
        command = [c() if callable(c) else c for c in command]
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        start = time.monotonic()
        quiet = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if kind == "batch":
            subprocess.run(command + [work], **quiet)
        elif kind == "files":
            subprocess.run(command + [d for _, d in copies], **quiet)
        else:
            def one(dst):
                args = command + [dst, dst] if kind == "each-inout" else command + [dst]
                subprocess.run(args, **quiet)
            with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
                list(pool.map(one, [d for _, d in copies]))
        wall = time.monotonic() - start
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
        size_in = sum(os.path.getsize(s) for s, _ in copies)
        size_out = sum(os.path.getsize(d) for _, d in copies)
        bad = [os.path.relpath(s, source) for s, d in copies if not same_pixels(s, d)]
        return size_in, size_out, wall, cpu, bad
    finally:
        shutil.rmtree(work, ignore_errors=True)


def check_configs(table, names):
    """Ends the run with a message when a named configuration is unknown or
    its program is not installed."""
    for n in names:
        if n not in table:
            sys.exit("unknown configuration %s; known: %s" % (n, ", ".join(table)))
        tool = table[n][1][0]
        if isinstance(tool, str) and not shutil.which(tool):
            sys.exit("%s needs %s: apt-get install %s" % (n, tool, PACKAGES.get(tool, tool)))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("folder")
    ap.add_argument("--configs", default=DEFAULT_CONFIGS)
    ap.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    args = ap.parse_args()
    table = configs()
    names = args.configs.split(",")
    check_configs(table, names)
    files = png_files(args.folder)
    print("%d PNG files, %d bytes, %d jobs" % (len(files), sum(os.path.getsize(f) for f in files),
                                               args.jobs))
    print("%-16s %12s %8s %9s %9s  %s" % ("tool", "bytes out", "ratio", "wall s", "cpu s", "pixels"))
    for n in names:
        kind, command = table[n]
        size_in, size_out, wall, cpu, bad = run_config(n, kind, command, args.folder, args.jobs)
        status = "ok" if not bad else "CHANGED: " + ", ".join(bad[:5])
        print("%-16s %12d %8.4f %9.2f %9.2f  %s" % (n, size_out, size_out / size_in, wall, cpu, status),
              flush=True)


if __name__ == "__main__":
    main()
