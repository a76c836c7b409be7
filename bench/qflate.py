#!/usr/bin/python3
"""Size and speed of the quick re-deflate passes against the default optimiser.

    bench/qflate.py [--modes=-qflate=2,-qflate=1,-s0] FOLDER

Every PNG under FOLDER is first re-saved with Pillow at its default level (a
fast encoder's output, what "-qflate=" is meant for) into a temporary
folder. For each mode, a fresh copy of that folder is handed to the program
(build/varpi, or $VARPI_BIN), and the script prints the input bytes, the
bytes saved and the time per megabyte of input.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from PIL import Image

DEFAULT_MODES = ["-qflate=2", "-qflate=1", "-s0"]


def program():
    env = os.environ.get("VARPI_BIN")
    if env:
        return env
    return str(Path(__file__).resolve().parent.parent / "build" / "varpi")


def resave(source, target):
    """Writes every PNG under `source` into `target` through Pillow's encoder
    at its default settings; returns the number of files written."""
    count = 0
    for path in sorted(Path(source).rglob("*")):
        if not path.is_file() or path.suffix.lower() != ".png":
            continue
        try:
            with Image.open(path) as img:
                img.load()
                options = {}
                if "transparency" in img.info:
                    options["transparency"] = img.info["transparency"]
                img.save(Path(target) / f"{count:04d}-{path.name}", "PNG", **options)
            count += 1
        except (OSError, ValueError) as err:
            print(f"skipped {path}: {err}", file=sys.stderr)
    return count


def folder_bytes(folder):
    return sum(p.stat().st_size for p in Path(folder).iterdir() if p.is_file())


def run_mode(binary, mode, prepared, scratch):
    work = Path(scratch) / ("run" + mode.replace("=", "_"))
    shutil.copytree(prepared, work)
    before = folder_bytes(work)
    start = time.perf_counter()
    result = subprocess.run([binary, mode, str(work)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    seconds = time.perf_counter() - start
    after = folder_bytes(work)
    shutil.rmtree(work)
    if result.returncode != 0:
        print(f"{mode}: exit status {result.returncode}", file=sys.stderr)
    return before, before - after, seconds


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("folder")
    parser.add_argument("--modes", default=",".join(DEFAULT_MODES),
                        help="comma-separated option words, one run each")
    args = parser.parse_args()
    binary = program()
    if not os.access(binary, os.X_OK):
        sys.exit(f"no program at {binary} (build it, or set VARPI_BIN)")

    with tempfile.TemporaryDirectory(prefix="varpi-qflate-bench-") as scratch:
        prepared = Path(scratch) / "prepared"
        prepared.mkdir()
        count = resave(args.folder, prepared)
        if count == 0:
            sys.exit(f"no PNG files under {args.folder}")
        print(f"{count} PNGs re-saved by Pillow, {folder_bytes(prepared)} bytes; program {binary}")
        print(f"{'mode':<12}{'input bytes':>14}{'saved bytes':>14}{'saved %':>9}{'s/MB':>9}")
        for mode in args.modes.split(","):
            before, saved, seconds = run_mode(binary, mode, prepared, scratch)
            megabytes = before / 1e6
            print(f"{mode:<12}{before:>14}{saved:>14}{100.0 * saved / before:>8.2f}%"
                  f"{seconds / megabytes:>9.3f}")


if __name__ == "__main__":
    main()
