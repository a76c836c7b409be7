#!/usr/bin/python3
"""Lossless WebP of palette PNGs, file by file: varpi "-webpl -psortb=1"
against `cwebp -lossless -z 9` on each palette PNG of a folder (colour type 3),
with the bytes of both per file, the totals, and on how many files each tool
is the larger. A pixel check of both outputs against the input (dwebp's
pixels beside Pillow's) guards the comparison.

    bench/webpl_palette.py [--varpi-options "-webpl -psortb=1"] [--cwebp-options "-lossless -z 9"] FOLDER

varpi writes its WebP whatever its size ("-force"), as cwebp does. Images are
picked by the colour_type column of FOLDER/corpus.tsv when there is one, else
by the PNG header. cwebp applies a PNG's gAMA chunk to the pixels, so its
outputs of such files differ (reported, still counted). Needs: the webp
package (cwebp, dwebp) and Pillow.
"""

import argparse
import csv
import os
import shlex
import shutil
import subprocess
import sys
import tempfile

from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def varpi_binary():
    return os.environ.get("VARPI_BIN", os.path.join(ROOT, "build", "varpi"))


def palette_pngs(folder):
    tsv = os.path.join(folder, "corpus.tsv")
    if os.path.exists(tsv):
        with open(tsv, newline="") as f:
            names = [row["name"] for row in csv.DictReader(f, delimiter="\t") if row.get("colour_type") == "3"]
    else:
        names = []
        for name in os.listdir(folder):
            if name.endswith(".png"):
                with open(os.path.join(folder, name), "rb") as f:
                    head = f.read(26)
                if len(head) == 26 and head[25] == 3:
                    names.append(name)
    return sorted(n for n in names if os.path.isfile(os.path.join(folder, n)))


def rgba(image):
    """Pixels as RGBA bytes with every fully transparent pixel zeroed."""
    data = bytearray(image.convert("RGBA").tobytes())
    for i in range(0, len(data), 4):
        if data[i + 3] == 0:
            data[i:i + 4] = b"\0\0\0\0"
    return bytes(data)


def webp_pixels(path, scratch):
    png = os.path.join(scratch, "decoded.png")
    subprocess.run(["dwebp", "-quiet", path, "-o", png], check=True)
    with Image.open(png) as im:
        return rgba(im)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("folder")
    ap.add_argument("--varpi-options", default="-webpl -psortb=1")
    ap.add_argument("--cwebp-options", default="-lossless -z 9")
    args = ap.parse_args()
    if not os.path.isdir(args.folder):
        sys.exit("%s is not a folder" % args.folder)
    for tool in ("cwebp", "dwebp"):
        if shutil.which(tool) is None:
            sys.exit("%s is not installed (Debian package webp)" % tool)
    if not os.access(varpi_binary(), os.X_OK):
        sys.exit("no program at %s (build it, or set VARPI_BIN)" % varpi_binary())
    names = palette_pngs(args.folder)
    if not names:
        sys.exit("no palette PNGs in %s" % args.folder)
    varpi_cmd = [varpi_binary()] + shlex.split(args.varpi_options) + ["-force"]
    cwebp_cmd = ["cwebp", "-quiet"] + shlex.split(args.cwebp_options)

    scratch = tempfile.mkdtemp(prefix="varpi-webpl-bench-")
    rows = []
    try:
        for name in names:
            src = os.path.join(args.folder, name)
            work = os.path.join(scratch, name)
            shutil.copyfile(src, work)
            out_varpi = os.path.splitext(work)[0] + ".webp"
            out_cwebp = os.path.join(scratch, "cwebp.webp")
            subprocess.run(varpi_cmd + [work], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            subprocess.run(cwebp_cmd + [src, "-o", out_cwebp], check=True, stderr=subprocess.DEVNULL)
            if not os.path.exists(out_varpi):
                sys.exit("%s: varpi wrote no WebP" % name)
            with Image.open(src) as im:
                reference = rgba(im)
            notes = []
            if webp_pixels(out_varpi, scratch) != reference:
                notes.append("varpi pixels differ")
            if webp_pixels(out_cwebp, scratch) != reference:
                notes.append("cwebp pixels differ")
            rows.append((name, os.path.getsize(src), os.path.getsize(out_varpi), os.path.getsize(out_cwebp),
                         ", ".join(notes)))
            os.remove(out_varpi)
            os.remove(work)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

    a = "varpi " + args.varpi_options
    b = "cwebp " + args.cwebp_options
    print("%-34s %10s %12s %12s %8s  %s" % ("palette PNG", "PNG bytes", "varpi", "cwebp", "varpi/cw", "check"))
    for name, png, v, c, notes in sorted(rows, key=lambda r: r[1]):
        print("%-34s %10d %12d %12d %8.3f  %s" % (name, png, v, c, v / c, notes or "ok"))
    total_png = sum(r[1] for r in rows)
    total_v = sum(r[2] for r in rows)
    total_c = sum(r[3] for r in rows)
    larger = [r for r in rows if r[2] > r[3]]
    equal = sum(1 for r in rows if r[2] == r[3])
    print()
    print("%d palette PNGs, %d bytes" % (len(rows), total_png))
    print("%-28s %12d bytes" % (a, total_v))
    print("%-28s %12d bytes" % (b, total_c))
    print("varpi / cwebp: %.4f (%+.2f %%)" % (total_v / total_c, 100.0 * (total_v - total_c) / total_c))
    print("varpi larger on %d of %d files, equal on %d, smaller on %d"
          % (len(larger), len(rows), equal, len(rows) - len(larger) - equal))
    if larger:
        print("largest PNG on which varpi is larger: %d bytes" % max(r[1] for r in larger))


if __name__ == "__main__":
    main()
