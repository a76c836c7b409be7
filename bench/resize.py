#!/usr/bin/python3
"""The "-resize=" resampler beside ImageMagick's Lanczos resize.

    bench/resize.py [--scale=0.5] [--min-width=400] [--category=photo] [--repeat=3] [--keep=DIR] FOLDER

Takes the photographs of FOLDER (by the `category` column of its corpus.tsv
when there is one, a comma-separated list, else every PNG) that are at least --min-width pixels
wide, and narrows each to round(width x scale) pixels, once with the program
(build/varpi, or $VARPI_BIN) and once with

    convert IN -filter Lanczos -resize {W}x{H}! -depth 8 OUT

at the height the program chose, so that both sample the same grid. For
each image it prints the wall time of both (read, resize, write; the best
of --repeat runs) and the mean and largest absolute difference of the two
results over the R, G, B and A bytes (read with Pillow). Both tools write
with little compression so that the time is mostly the resize: the program
with "-nodeflate -force", ImageMagick with "-quality 0" (zlib level 0).
--keep=DIR keeps both results of every image there, to look at.
"""

import argparse
import csv
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
from PIL import Image


def program():
    env = os.environ.get("VARPI_BIN")
    if env:
        return env
    return str(Path(__file__).resolve().parent.parent / "build" / "varpi")


def photographs(folder, category, min_width):
    """(path, width, height) of the chosen PNGs."""
    folder = Path(folder)
    manifest = folder / "corpus.tsv"
    names = None
    if manifest.is_file():
        with open(manifest, newline="") as f:
            wanted = category.split(",")
            names = {row["name"] for row in csv.DictReader(f, delimiter="\t") if row["category"] in wanted}
    chosen = []
    for path in sorted(folder.rglob("*.png")):
        if names is not None and path.name not in names:
            continue
        with Image.open(path) as img:
            w, h = img.size
        if w >= min_width:
            chosen.append((path, w, h))
    return chosen


def timed(command, source, target, repeat):
    """The best wall time of `repeat` runs of `command` on a fresh copy of
    `source` at `target`."""
    best = None
    for _ in range(repeat):
        if source is not None:
            shutil.copyfile(source, target)
        start = time.perf_counter()
        result = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        seconds = time.perf_counter() - start
        if result.returncode != 0:
            sys.exit(f"{' '.join(map(str, command))}: exit status {result.returncode}\n{result.stderr.decode()}")
        best = seconds if best is None else min(best, seconds)
    return best


def rgba(path):
    with Image.open(path) as img:
        return np.asarray(img.convert("RGBA"), dtype=np.int16)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("folder")
    parser.add_argument("--scale", type=float, default=0.5, help="new width / old width (default 0.5)")
    parser.add_argument("--min-width", type=int, default=400)
    parser.add_argument("--category", default="photo", help="corpus.tsv category to take (default photo)")
    parser.add_argument("--repeat", type=int, default=3, help="runs per tool and image; the best time counts")
    parser.add_argument("--keep", help="folder to keep both results of every image in")
    args = parser.parse_args()

    binary = program()
    if not os.access(binary, os.X_OK):
        sys.exit(f"no program at {binary} (build it, or set VARPI_BIN)")
    if shutil.which("convert") is None:
        sys.exit("ImageMagick's convert is not installed (Debian package imagemagick)")
    images = photographs(args.folder, args.category, args.min_width)
    if not images:
        sys.exit(f"no {args.category} PNGs of {args.min_width} pixels or wider under {args.folder}")
    if args.keep:
        os.makedirs(args.keep, exist_ok=True)

    print(f"{'image':<28}{'size':>11}{'to':>10}{'varpi s':>9}{'convert s':>10}{'mean diff':>10}{'max':>5}")
    totals = np.zeros(2)
    diff_sum = 0.0
    diff_count = 0
    count = 0
    with tempfile.TemporaryDirectory(prefix="varpi-resize-bench-") as scratch:
        for path, w, h in images:
            n = max(24, min(4096, round(w * args.scale)))
            ours = Path(scratch) / "ours.png"
            theirs = Path(scratch) / "theirs.png"
            t_ours = timed([binary, f"-resize={n}", "-nodeflate", "-force", str(ours)], path, ours, args.repeat)
            with Image.open(ours) as img:
                new_w, new_h = img.size
            if new_w != n:
                print(f"{path.name:<28} not resized ({w}x{h} to {n})")
                continue
            t_theirs = timed(["convert", str(path), "-filter", "Lanczos", "-resize", f"{new_w}x{new_h}!",
                              "-depth", "8", "-quality", "0", str(theirs)], None, None, args.repeat)
            a, b = rgba(ours), rgba(theirs)
            diff = np.abs(a - b)
            mean = diff.mean()
            print(f"{path.name:<28}{f'{w}x{h}':>11}{f'{new_w}x{new_h}':>10}{t_ours:>9.3f}{t_theirs:>10.3f}"
                  f"{mean:>10.3f}{int(diff.max()):>5}")
            totals += (t_ours, t_theirs)
            diff_sum += float(diff.sum())
            diff_count += diff.size
            count += 1
            if args.keep:
                shutil.copyfile(ours, Path(args.keep) / f"{path.stem}-varpi.png")
                shutil.copyfile(theirs, Path(args.keep) / f"{path.stem}-convert.png")
    t = totals / max(count, 1)
    print(f"{'mean per image':<49}{t[0]:>9.3f}{t[1]:>10.3f}{diff_sum / max(diff_count, 1):>10.3f}")


if __name__ == "__main__":
    main()
