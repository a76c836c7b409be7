#!/usr/bin/python3
"""The reductions to a palette beside pngquant: output bytes, PSNR against
the original and time.

    bench/palette.py [--palette=20,60,100] [--spalette=1,75,100] [--categories=photo,art,screen] FOLDER

Runs varpi's "-palette=N" (libimagequant) and "-spalette=N" (varpi's own
palette maker) at three strengths each, and `pngquant --speed 5` with the
colour counts that the "-palette=" values allow (76, 172 and 256 for the
defaults), on copies of the PNGs of FOLDER, one process per file at a time.
The files are taken by category: from FOLDER/corpus.tsv when it exists (its
"name" and "category" columns), else by the name's prefix ("photo-...").

For each category and configuration it prints the number of files, the
input and output bytes, the mean number of colours of the outputs, the PSNR
of the outputs against the originals over all pixels of the category
(RGBA, with the invisible colour of fully transparent pixels set to 0 in
both; Pillow and numpy), and the wall time. varpi runs with "-force", so every output is the reduced image;
it is build/varpi, or $VARPI_BIN.
"""

import argparse
import csv
import math
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy
from PIL import Image

ROOT = Path(__file__).resolve().parent.parent


def program():
    return os.environ.get("VARPI_BIN") or str(ROOT / "build" / "varpi")


def palette_colours(value):
    """The most colours a "-palette=" value allows."""
    if value < 2:
        return 16
    return min(256, 16 + 12 * (value // 5 + 1))


def pick_files(folder, categories):
    """[(category, path)] of the PNGs of `folder` in the wanted categories."""
    folder = Path(folder)
    table = folder / "corpus.tsv"
    found = []
    if table.exists():
        with open(table, newline="") as f:
            for row in csv.DictReader(f, delimiter="\t"):
                if row["category"] in categories and (folder / row["name"]).exists():
                    found.append((row["category"], folder / row["name"]))
    else:
        for path in sorted(folder.glob("*.png")):
            category = path.name.split("-", 1)[0]
            if category in categories:
                found.append((category, path))
    return sorted(found, key=lambda item: (categories.index(item[0]), item[1].name))


def rgba_array(path):
    with Image.open(path) as img:
        pixels = numpy.asarray(img.convert("RGBA"), dtype=numpy.float64).copy()
    pixels[pixels[..., 3] == 0, :3] = 0  # the colour of an invisible pixel does not count
    return pixels


def squared_error(original, reduced):
    """(sum of squared sample differences, number of samples)."""
    return float(numpy.sum((original - reduced) ** 2)), original.size


def psnr(error, samples):
    return float("inf") if error == 0 else 10.0 * math.log10(255.0 ** 2 * samples / error)


def colour_count(path):
    with Image.open(path) as img:
        colours = img.convert("RGBA").getcolors(1 << 24)
    return len(colours)


def configs(palette_values, spalette_values):
    """[(name, command builder)]; a builder takes (input, output) paths and
    returns the command, which leaves its result at the output path."""
    binary = program()
    result = []
    for value in palette_values:
        result.append(("varpi -palette=%d" % value,
                       lambda src, dst, v=value: [binary, "-force", "-palette=%d" % v, dst]))
    for value in palette_values:
        colours = palette_colours(value)
        result.append(("pngquant %d" % colours,
                       lambda src, dst, c=colours: ["pngquant", "--speed", "5", "--force", "--output", dst,
                                                   str(c), src]))
    for value in spalette_values:
        result.append(("varpi -spalette=%d" % value,
                       lambda src, dst, v=value: [binary, "-force", "-spalette=%d" % v, dst]))
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("folder")
    parser.add_argument("--palette", default="20,60,100", help="comma-separated -palette= values")
    parser.add_argument("--spalette", default="1,75,100", help="comma-separated -spalette= values")
    parser.add_argument("--categories", default="photo,art,screen")
    args = parser.parse_args()
    if not os.access(program(), os.X_OK):
        sys.exit("no program at %s (build it, or set VARPI_BIN)" % program())
    if shutil.which("pngquant") is None:
        sys.exit("pngquant is not installed (Debian package pngquant)")
    categories = args.categories.split(",")
    files = pick_files(args.folder, categories)
    if not files:
        sys.exit("no PNG files of the categories %s in %s" % (args.categories, args.folder))
    runs = configs([int(v) for v in args.palette.split(",")], [int(v) for v in args.spalette.split(",")])

    # totals[(category, config)] = [files, input bytes, output bytes, colours, squared error, samples, seconds]
    totals = {}
    with tempfile.TemporaryDirectory(prefix="varpi-palette-bench-") as scratch:
        for category, path in files:
            original = rgba_array(path)
            for name, command in runs:
                out = os.path.join(scratch, path.name)
                shutil.copyfile(path, out)  # varpi rewrites in place; pngquant overwrites it
                start = time.perf_counter()
                done = subprocess.run(command(str(path), out), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                seconds = time.perf_counter() - start
                if done.returncode != 0:
                    print("%s on %s: exit status %d %s" % (name, path.name, done.returncode,
                                                         done.stderr.decode(errors="replace")), file=sys.stderr)
                    continue
                t = totals.setdefault((category, name), [0, 0, 0, 0, 0.0, 0, 0.0])
                t[0] += 1
                t[1] += path.stat().st_size
                t[2] += os.path.getsize(out)
                t[3] += colour_count(out)
                error, samples = squared_error(original, rgba_array(out))
                t[4] += error
                t[5] += samples
                t[6] += seconds
                os.remove(out)

    print("program %s, %d files" % (program(), len(files)))
    print("%-8s %-20s %5s %12s %12s %7s %8s %9s %9s" % ("category", "configuration", "files", "input bytes",
                                                      "output", "ratio", "colours", "PSNR dB", "seconds"))
    for category in categories:
        for name, _ in runs:
            t = totals.get((category, name))
            if not t:
                continue
            n = t[0]
            print("%-8s %-20s %5d %12d %12d %6.1f%% %8.0f %9.2f %9.2f" % (category, name, n, t[1], t[2],
                                                                        100.0 * t[2] / t[1], t[3] / n,
                                                                        psnr(t[4], t[5]), t[6]))


if __name__ == "__main__":
    main()
