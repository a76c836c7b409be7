#!/usr/bin/python3
"""varpi's WebP outputs beside cwebp's on the same copy of a folder of PNGs:
bytes out (all files, and the palette PNGs alone), wall and CPU seconds, and
a pixel check of every lossless output.

    bench/webp.py [--configs NAME,NAME,...] [--jobs N] FOLDER

Lossless: "-webpl" (and its stronger, palette-keeping and palette-ordering
forms) against `cwebp -lossless -z 9` and `-z 6`, with the number of palette
PNGs on which each lossless varpi output is larger than cwebp's at -z 9. Lossy: "-webp=80" (quality 78) against
`cwebp -q 78 -m 4 -sharp_yuv`. Every output is written whatever its size
("-force"), as cwebp does. cwebp runs one process per file, N at a time (N =
the core count by default); varpi spreads its files over its own workers.
Lossless outputs are checked against libpng's pixels of the input (the
tests' png_rgba helper, build/tests/cli/png_rgba, or $VARPI_PNG_RGBA). cwebp
applies a PNG's gAMA chunk to the pixels, so its outputs of such files
differ. Needs: the webp package (cwebp, dwebp) and Pillow (the tests' helpers
load it).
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

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

# The tests' readers: libpng's pixels of a PNG (png_rgba), dwebp's of a WebP,
# and their comparison with fully transparent colours aside.
os.environ.setdefault("VARPI_PNG_RGBA", os.path.join(ROOT, "build", "tests", "cli", "png_rgba"))
sys.path.insert(0, os.path.join(ROOT, "tests", "writers", "webp"))
from webp_tools import dwebp_rgba  # noqa: E402  (also puts tests/cli on the path)
from e2e import PNG_RGBA, decode_rgba, same_pixels  # noqa: E402


def varpi_binary():
    return os.environ.get("VARPI_BIN", os.path.join(ROOT, "build", "varpi"))


# name -> (lossless?, kind, command). "batch" commands take the folder once;
# "each" commands run once per file with the input and output paths added.
def configs():
    v = varpi_binary()
    return {
        "varpi -webpl": (True, "batch", [v, "-webpl", "-force"]),
        "varpi -webpl -s4": (True, "batch", [v, "-webpl", "-s4", "-force"]),
        "varpi -wpal": (True, "batch", [v, "-wpal", "-force"]),
        "varpi -wpal -s4": (True, "batch", [v, "-wpal", "-s4", "-force"]),
        # The palette-ordering trials choose the palette order (and the PNG
        # filters that decide the predictor) that the WebP then keeps.
        "varpi -webpl -psortb=1": (True, "batch", [v, "-webpl", "-psortb=1", "-force"]),
        "varpi -webpl -s4 -psortb=1": (True, "batch", [v, "-webpl", "-s4", "-psortb=1", "-force"]),
        "cwebp -lossless -z 9": (True, "each", ["cwebp", "-quiet", "-lossless", "-z", "9"]),
        "cwebp -lossless -z 6": (True, "each", ["cwebp", "-quiet", "-lossless", "-z", "6"]),
        "varpi -webp=80": (False, "batch", [v, "-webp=80", "-force"]),
        "varpi -webp=80 -wsample=1": (False, "batch", [v, "-webp=80", "-wsample=1", "-force"]),
        "cwebp -q 78 -m 4 -sharp_yuv": (False, "each", ["cwebp", "-quiet", "-q", "78", "-m", "4", "-sharp_yuv"]),
    }


DEFAULT_CONFIGS = ",".join(configs())


def png_files(folder):
    found = []
    for root, _, names in os.walk(folder):
        for name in names:
            if name.endswith(".png"):
                found.append(os.path.relpath(os.path.join(root, name), folder))
    return sorted(found)


def is_palette_png(path):
    with open(path, "rb") as f:
        head = f.read(26)
    return len(head) == 26 and head[25] == 3


def webp_name(path):
    return os.path.splitext(path)[0] + ".webp"


def run_config(kind, command, work, files, jobs):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    if kind == "batch":
        p = subprocess.run(command + [work], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if p.returncode not in (0, 1):
            sys.exit("%s: exit status %d\n%s" % (" ".join(command), p.returncode, p.stderr.decode()))
    else:
        def one(name):
            src = os.path.join(work, name)
            subprocess.run(command + [src, "-o", webp_name(src)], check=True, stderr=subprocess.DEVNULL)
        with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
            list(pool.map(one, files))
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("folder")
    parser.add_argument("--configs", default=DEFAULT_CONFIGS)
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    args = parser.parse_args()
    if not os.path.isdir(args.folder):
        sys.exit("%s is not a folder" % args.folder)
    for tool in ("cwebp", "dwebp"):
        if shutil.which(tool) is None:
            sys.exit("%s is not installed (Debian package webp)" % tool)
    if not os.access(varpi_binary(), os.X_OK):
        sys.exit("no program at %s (build it, or set VARPI_BIN)" % varpi_binary())
    table = configs()
    chosen = [c.strip() for c in args.configs.split(",") if c.strip()]
    for name in chosen:
        if name not in table:
            sys.exit("unknown configuration %r; known: %s" % (name, ", ".join(table)))

    files = png_files(args.folder)
    if not files:
        sys.exit("no PNG files in %s" % args.folder)
    palette = {f for f in files if is_palette_png(os.path.join(args.folder, f))}
    in_bytes = sum(os.path.getsize(os.path.join(args.folder, f)) for f in files)
    in_palette = sum(os.path.getsize(os.path.join(args.folder, f)) for f in palette)
    print("%d PNG files, %d bytes; %d palette PNGs, %d bytes; %d jobs for cwebp"
          % (len(files), in_bytes, len(palette), in_palette, args.jobs))
    print()
    header = "%-28s %12s %8s %12s %8s %9s %9s  %s" % ("configuration", "bytes", "ratio", "palette", "ratio",
                                                     "wall s", "CPU s", "pixels")
    print(header)
    print("-" * len(header))

    if not os.access(PNG_RGBA, os.X_OK):
        sys.exit("no png_rgba at %s (build the tests, or set VARPI_PNG_RGBA)" % PNG_RGBA)
    reference = {f: decode_rgba(os.path.join(args.folder, f)) for f in files}
    scratch = tempfile.mkdtemp(prefix="varpi-webp-bench-")
    sizes = {}  # configuration -> {palette PNG: bytes of its WebP}
    try:
        for name in chosen:
            lossless, kind, command = table[name]
            work = os.path.join(scratch, "work")
            shutil.rmtree(work, ignore_errors=True)
            shutil.copytree(args.folder, work)
            wall, cpu = run_config(kind, command, work, files, args.jobs)
            total = palette_total = 0
            missing = mismatched = 0
            for f in files:
                out = webp_name(os.path.join(work, f))
                if not os.path.exists(out):
                    missing += 1
                    continue
                size = os.path.getsize(out)
                total += size
                if f in palette:
                    palette_total += size
                    sizes.setdefault(name, {})[f] = size
                if lossless:
                    mismatched += not same_pixels(dwebp_rgba(out), reference[f])
            check = "-" if not lossless else ("ok" if not mismatched else "%d differ" % mismatched)
            if missing:
                check += ", %d missing" % missing
            print("%-28s %12d %8.4f %12d %8.4f %9.2f %9.2f  %s"
                  % (name, total, total / in_bytes, palette_total, palette_total / max(in_palette, 1), wall, cpu,
                     check))
            shutil.rmtree(work, ignore_errors=True)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    # A smaller total can hide many files that came out larger.
    peer = "cwebp -lossless -z 9"
    if peer in sizes:
        print()
        for name in chosen:
            if name == peer or not table[name][0] or name not in sizes:
                continue
            both = [f for f in sizes[name] if f in sizes[peer]]
            larger = sum(sizes[name][f] > sizes[peer][f] for f in both)
            print("%-28s larger than %s on %d of %d palette PNGs" % (name, peer, larger, len(both)))
    print()
    print("ratio: bytes out / bytes in; palette: the palette PNGs alone. Lossless outputs (dwebp) are")
    print("checked against libpng's pixels of the input, fully transparent colours aside; cwebp applies")
    print("a PNG's gAMA chunk, so its outputs of such files differ.")


if __name__ == "__main__":
    main()
