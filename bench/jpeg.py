#!/usr/bin/env python3
"""JPEG output of varpi beside libjpeg-turbo's own tools, on copies of the
PNGs of a folder (only the photographs and art when the folder has a
corpus.tsv):

  "-jpeg=85" (writer quality 83, 4:4:4)  beside  cjpeg -quality 83 -optimize,
      with cjpeg's default 4:2:0 and with -sample 1x1 (the same layout);
  "-jpeg=85 -jsample=2" (4:2:0)          beside  cjpeg -quality 83 -optimize;
  "-jprogressive=1" and "=2"             beside  jpegtran -progressive -optimize
      of varpi's baseline JPEG.

cjpeg reads the image flattened onto white as varpi does (PPM made with
Pillow, not timed). Times are wall seconds of each tool, the PNG decode
included for varpi; the transcoders' rows give varpi's whole run and
jpegtran's transcode alone. Usage: jpeg.py FOLDER [--varpi PATH]"""

import argparse
import csv
import glob
import io
import os
import shutil
import subprocess
import sys
import tempfile
import time

try:
    from PIL import Image
except ImportError:
    sys.exit("jpeg.py needs Pillow (python3-pil)")

HERE = os.path.dirname(os.path.abspath(__file__))


def inputs(folder):
    table = os.path.join(folder, "corpus.tsv")
    if os.path.exists(table):
        with open(table) as f:
            rows = list(csv.DictReader(f, delimiter="\t"))
        names = [r["name"] for r in rows if r["category"] in ("photo", "art")]
        return [os.path.join(folder, n) for n in names if os.path.exists(os.path.join(folder, n))]
    return sorted(glob.glob(os.path.join(folder, "*.png")))


def timed(args, stdin=None):
    started = time.perf_counter()
    p = subprocess.run(args, input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - started
    if p.returncode != 0:
        raise RuntimeError("%s failed: %s" % (args[0], p.stderr.decode(errors="replace")))
    return p.stdout, elapsed


def flattened_ppm(path):
    im = Image.open(path)
    if im.mode in ("RGBA", "LA", "P", "PA") or "transparency" in im.info:
        rgba = im.convert("RGBA")
        white = Image.new("RGBA", rgba.size, (255, 255, 255, 255))
        im = Image.alpha_composite(white, rgba)
    buf = io.BytesIO()
    im.convert("RGB").save(buf, "PPM")
    return buf.getvalue()


def varpi_jpeg(varpi, png, work, options):
    """varpi with the options on a copy of png: (JPEG bytes, seconds)."""
    copy = os.path.join(work, "x.png")
    shutil.copyfile(png, copy)
    out = os.path.join(work, "x.jpg")
    if os.path.exists(out):
        os.remove(out)
    _, seconds = timed([varpi, "-force"] + options + [copy])
    with open(out, "rb") as f:
        return f.read(), seconds


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("folder")
    parser.add_argument("--varpi", default=os.path.join(HERE, "..", "build", "varpi"))
    args = parser.parse_args()
    if not os.path.isdir(args.folder):
        sys.exit("not a folder: " + args.folder)
    for tool in ("cjpeg", "jpegtran"):
        if not shutil.which(tool):
            sys.exit(tool + " is missing (Debian package libjpeg-turbo-progs)")
    files = inputs(args.folder)
    if not files:
        sys.exit("no PNG files in " + args.folder)

    columns = [
        ("varpi -jpeg=85", "v444"), ("cjpeg -q83 -optimize -sample 1x1", "c444"),
        ("varpi -jpeg=85 -jsample=2", "v420"), ("cjpeg -q83 -optimize", "c420"),
        ("varpi -jpeg=85 -jsample=1 (sharp)", "vsharp"),
        ("varpi -jpeg=85 -jprogressive=1", "vp1"), ("varpi -jpeg=85 -jprogressive=2", "vp2"),
        ("jpegtran -progressive -optimize", "tp"),
    ]
    totals = {key: [0, 0.0] for _, key in columns}
    work = tempfile.mkdtemp(prefix="varpi-jpeg-bench-")
    try:
        print("%-28s" % "file" + "".join("%13s" % key for _, key in columns) + "   (bytes; seconds below)")
        for png in files:
            ppm = flattened_ppm(png)
            results = {}
            results["v444"] = varpi_jpeg(args.varpi, png, work, ["-jpeg=85"])
            results["c444"] = timed(["cjpeg", "-quality", "83", "-optimize", "-sample", "1x1"], ppm)
            results["v420"] = varpi_jpeg(args.varpi, png, work, ["-jpeg=85", "-jsample=2"])
            results["c420"] = timed(["cjpeg", "-quality", "83", "-optimize"], ppm)
            results["vsharp"] = varpi_jpeg(args.varpi, png, work, ["-jpeg=85", "-jsample=1"])
            results["vp1"] = varpi_jpeg(args.varpi, png, work, ["-jpeg=85", "-jprogressive=1"])
            results["vp2"] = varpi_jpeg(args.varpi, png, work, ["-jpeg=85", "-jprogressive=2"])
            results["tp"] = timed(["jpegtran", "-progressive", "-optimize", "-copy", "none"], results["v444"][0])
            name = os.path.basename(png)
            print("%-28s" % name[:28] + "".join("%13d" % len(results[k][0]) for _, k in columns))
            print("%-28s" % "" + "".join("%13.3f" % results[k][1] for _, k in columns))
            for _, key in columns:
                totals[key][0] += len(results[key][0])
                totals[key][1] += results[key][1]
    finally:
        shutil.rmtree(work, ignore_errors=True)

    print()
    print("%-36s %12s %9s %10s" % ("totals over %d files" % len(files), "bytes", "seconds", "bytes ratio"))
    pairs = {"c444": "v444", "c420": "v420", "vsharp": "v420", "vp1": "v444", "vp2": "v444", "tp": "v444"}
    for label, key in columns:
        ratio = ""
        if key in pairs:
            ratio = "%.4f vs %s" % (totals[key][0] / totals[pairs[key]][0], pairs[key])
        print("%-36s %12d %9.2f %s" % (label, totals[key][0], totals[key][1], ratio))


if __name__ == "__main__":
    main()
