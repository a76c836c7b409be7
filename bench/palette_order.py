#!/usr/bin/python3
"""Palette orderings: bytes and time of varpi's palette-ordering trials on the
palette, grey and icon images of a corpus folder, beside the default level,
"-s4" and `zopflipng -m`, in one run on copies of the same files; every
output's pixels are checked. Then each image alone with "-psorting=11"
(method 40, the heaviest ordering), to find the slowest single image.

    bench/palette_order.py [--configs NAME,...] [--jobs N] [--categories palette,grey,icon] FOLDER

Images are picked by the category column of FOLDER/corpus.tsv when there is
one, else by the file name's prefix ("palette-", "grey-", "icon-").
Needs: zopfli (Debian) for zopflipng.
"""

import argparse
import csv
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import compare  # noqa: E402


def configs():
    v = compare.varpi_binary()
    table = {
        "default": ("batch", [v]),
        "s4": ("batch", [v, "-s4"]),
    }
    for g in range(14):
        table["psorting=%d" % g] = ("batch", [v, "-psorting=%d" % g])
    for e in (1, 2, 3):
        table["psortb=%d" % e] = ("batch", [v, "-psortb=%d" % e])
    table["s4-psortb=3"] = ("batch", [v, "-s4", "-psortb=3"])
    table["zopflipng-m"] = ("each-inout", ["zopflipng", "-m", "-y"])
    return table


DEFAULT_CONFIGS = ",".join(configs())


def pick_images(folder, categories):
    tsv = os.path.join(folder, "corpus.tsv")
    chosen = []
    if os.path.exists(tsv):
        with open(tsv, newline="") as f:
            for row in csv.DictReader(f, delimiter="\t"):
                if row.get("category") in categories:
                    chosen.append(os.path.join(folder, row["name"]))
    else:
        for path in compare.png_files(folder):
            if os.path.basename(path).split("-")[0] in categories:
                chosen.append(path)
    return sorted(p for p in chosen if os.path.exists(p))


def slowest_single(images, option):
    """Runs varpi with `option` on each image alone; returns [(seconds, name)]
    sorted slowest first."""
    times = []
    work = tempfile.mkdtemp(prefix="varpi-bench-")
    try:
        for src in images:
            dst = os.path.join(work, os.path.basename(src))
            shutil.copyfile(src, dst)
            start = time.monotonic()
            subprocess.run([compare.varpi_binary(), option, dst], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
            times.append((time.monotonic() - start, os.path.basename(src)))
            os.remove(dst)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return sorted(times, reverse=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("folder")
    ap.add_argument("--configs", default=DEFAULT_CONFIGS)
    ap.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    ap.add_argument("--categories", default="palette,grey,icon")
    args = ap.parse_args()
    if not os.path.isdir(args.folder):
        sys.exit("%s is not a folder" % args.folder)
    table = configs()
    names = args.configs.split(",")
    compare.check_configs(table, names)
    images = pick_images(args.folder, set(args.categories.split(",")))
    if not images:
        sys.exit("no %s images in %s" % (args.categories, args.folder))

    source = tempfile.mkdtemp(prefix="varpi-bench-src-")
    try:
        for src in images:
            shutil.copyfile(src, os.path.join(source, os.path.basename(src)))
        size_in = sum(os.path.getsize(p) for p in images)
        print("%d images (%s), %d bytes, %d jobs" % (len(images), args.categories, size_in, args.jobs))
        print("%-14s %12s %8s %9s %9s  %s" % ("run", "bytes out", "ratio", "wall s", "cpu s", "pixels"))
        for n in names:
            kind, command = table[n]
            _, size_out, wall, cpu, bad = compare.run_config(n, kind, command, source, args.jobs)
            status = "ok" if not bad else "CHANGED: " + ", ".join(bad[:5])
            print("%-14s %12d %8.4f %9.2f %9.2f  %s" % (n, size_out, size_out / size_in, wall, cpu, status),
                  flush=True)
    finally:
        shutil.rmtree(source, ignore_errors=True)

    print("\nmethod 40 (-psorting=11), each image alone, slowest first:")
    for seconds, name in slowest_single(images, "-psorting=11")[:3]:
        print("  %8.2f s  %s" % (seconds, name))


if __name__ == "__main__":
    main()
