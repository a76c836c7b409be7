#!/usr/bin/python3
"""Time and peak memory of a large run in which every file fails at once.

    bench/grouping.py [--files N] [--cpus LIST ...] [--repeat R] BINARY [BASELINE]

Makes a folder of N empty "*.png" files (300,000 by default), each of which
the program rejects at its first check, so that the run measures the cost of
the list itself: collecting it, ordering it into groups and handing it to the
workers. BINARY (and BASELINE, another build to compare with) runs on the
folder under `taskset -c LIST` for each processor list (the worker count
follows the CPU affinity), R times each, the two binaries taking turns. The
script prints the median wall-clock seconds and the median peak resident
memory (max RSS) of each, and the ratio of BINARY to BASELINE.
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time


def make_folder(folder, count):
    for i in range(count):
        fd = os.open(os.path.join(folder, "f%07d.png" % i), os.O_CREAT | os.O_WRONLY, 0o644)
        os.close(fd)


def measure(binary, cpus, folder):
    """(seconds, max RSS in MB) of one run."""
    start = time.perf_counter()
    p = subprocess.Popen(["taskset", "-c", cpus, binary, folder], stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(p.pid, 0)
    seconds = time.perf_counter() - start
    p.returncode = os.waitstatus_to_exitcode(status)
    # Every file fails its size check, so the run ends with status 1.
    if p.returncode != 1:
        sys.exit("%s ended with status %d" % (binary, p.returncode))
    return seconds, usage.ru_maxrss / 1024.0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("binary")
    parser.add_argument("baseline", nargs="?")
    parser.add_argument("--files", type=int, default=300000)
    parser.add_argument("--cpus", action="append", help="a taskset processor list (default: 0,1 and 0-7)")
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    binaries = [("binary", args.binary)] + ([("baseline", args.baseline)] if args.baseline else [])
    cpu_lists = args.cpus or ["0,1", "0-7"]

    with tempfile.TemporaryDirectory(prefix="varpi-grouping-bench-") as folder:
        make_folder(folder, args.files)
        print("%d empty PNG files; %d runs each" % (args.files, args.repeat))
        print("%-8s %-9s %10s %12s" % ("cpus", "build", "seconds", "max RSS MB"))
        for cpus in cpu_lists:
            runs = {name: [] for name, _ in binaries}
            for _ in range(args.repeat):
                for name, path in binaries:
                    runs[name].append(measure(path, cpus, folder))
            medians = {}
            for name, _ in binaries:
                seconds = statistics.median(r[0] for r in runs[name])
                rss = statistics.median(r[1] for r in runs[name])
                medians[name] = (seconds, rss)
                print("%-8s %-9s %10.2f %12.1f" % (cpus, name, seconds, rss))
            if args.baseline:
                (s, m), (bs, bm) = medians["binary"], medians["baseline"]
                print("%-8s %-9s %9.2fx %11.2fx" % (cpus, "ratio", s / bs, m / bm))


if __name__ == "__main__":
    main()
