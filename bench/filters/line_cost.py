#!/usr/bin/python3
"""What a line costs: the default mode on one tall, narrow image and one wide one.

    bench/filters/line_cost.py [--repeat R] [--cpu N] [--depth 8|1]
                               [--tall H] [--wide WxH] BINARY [BASELINE]

Makes two grey noise PNGs of the same pixel count and kind: 1 x H pixels
(2,000,000 by default: every line holds a single pixel) and W x H pixels
(2000x1000 by default). BINARY (and BASELINE, another build to compare with)
optimises a fresh copy of each in the default mode with `-force`, pinned to
processor N (one worker), R times (5 by default), the two builds taking turns.
Prints the median wall-clock seconds and peak memory (max RSS) of each, the
tall image's time over the wide one's for each build, and BINARY over
BASELINE; then whether the two builds wrote the same bytes.

The per-line cost of the filter choice and of the trial compressions should
grow with the line's width: with it, the tall image costs about what its
larger amount of image data (a filter-type byte per pixel) asks for, and no
more.
"""

import argparse
import os
import random
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import zlib


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def grey_png(path, width, height, depth, seed):
    """Grey noise, every line unfiltered, compressed by zlib."""
    rng = random.Random(seed)
    line_bytes = (width * depth + 7) // 8
    pad = line_bytes * 8 - width * depth
    keep = (0xFF << pad) & 0xFF  # the padding bits of the last byte stay 0
    raw = bytearray()
    for _ in range(height):
        line = bytearray(rng.randbytes(line_bytes))
        line[-1] &= keep
        raw += b"\0" + line
    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, 0, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(raw), 6)) + chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


def measure(binary, cpu, source, work):
    """(seconds, max RSS in MB, output bytes) of one default-mode run on a fresh copy."""
    shutil.copyfile(source, work)
    start = time.perf_counter()
    p = subprocess.Popen(["taskset", "-c", str(cpu), binary, "-force", work], stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(p.pid, 0)
    seconds = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit("%s ended with status %d on %s" % (binary, os.waitstatus_to_exitcode(status), source))
    with open(work, "rb") as f:
        return seconds, usage.ru_maxrss / 1024.0, f.read()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("binary")
    parser.add_argument("baseline", nargs="?")
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--cpu", type=int, default=0)
    parser.add_argument("--depth", type=int, choices=(1, 8), default=8)
    parser.add_argument("--tall", type=int, default=2000000, help="height of the 1-pixel-wide image")
    parser.add_argument("--wide", default="2000x1000", help="size of the wide image, WxH")
    args = parser.parse_args()
    wide_w, wide_h = (int(v) for v in args.wide.split("x"))
    builds = [("binary", args.binary)] + ([("baseline", args.baseline)] if args.baseline else [])

    with tempfile.TemporaryDirectory(prefix="varpi-line-cost-") as folder:
        images = [("1x%d" % args.tall, 1, args.tall), ("%dx%d" % (wide_w, wide_h), wide_w, wide_h)]
        for name, w, h in images:
            grey_png(os.path.join(folder, name + ".png"), w, h, args.depth, 1)
        print("%d-bit grey noise, default mode, processor %d, %d runs each" % (args.depth, args.cpu, args.repeat))
        print("%-12s %-9s %10s %12s" % ("image", "build", "seconds", "max RSS MB"))
        medians = {}
        outputs = {}
        for name, _, _ in images:
            source = os.path.join(folder, name + ".png")
            runs = {build: [] for build, _ in builds}
            for _ in range(args.repeat):
                for build, path in builds:
                    seconds, rss, out = measure(path, args.cpu, source, os.path.join(folder, "work.png"))
                    runs[build].append((seconds, rss))
                    outputs[(name, build)] = out
            for build, _ in builds:
                m = (statistics.median(r[0] for r in runs[build]), statistics.median(r[1] for r in runs[build]))
                medians[(name, build)] = m
                print("%-12s %-9s %10.2f %12.1f" % (name, build, m[0], m[1]))
            if args.baseline:
                (s, r), (bs, br) = medians[(name, "binary")], medians[(name, "baseline")]
                print("%-12s %-9s %9.2fx %11.2fx" % (name, "ratio", s / bs, r / br))
        tall, wide = images[0][0], images[1][0]
        for build, _ in builds:
            print("%s: %s takes %.1fx the time of %s" % (build, tall, medians[(tall, build)][0] / medians[(wide, build)][0], wide))
        if args.baseline:
            same = all(outputs[(name, "binary")] == outputs[(name, "baseline")] for name, _, _ in images)
            print("outputs of the two builds: %s" % ("identical" if same else "DIFFERENT"))


if __name__ == "__main__":
    main()
