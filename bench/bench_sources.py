#!/usr/bin/env python3
"""Reading through a binary file object against reading the path, and the path read against another build
(say main's, to show the stream layers cost a path read nothing), on the 100 MB mixed file of bench_read.py.

    PYTHONPATH=build:python python3 bench/bench_sources.py [--mb 100] [--repeats 5] [--runs 3] \
        [--baseline /path/to/other/build:/path/to/other/python]

Readers: tulmo with the path; tulmo with open(path, "rb"); pandas, polars and pyarrow with the same file
object (at their defaults); with --baseline, tulmo with the path as that build reads it. Each figure is
measured in fresh interpreters, imports outside the timing, the readers taking turns: the first call (median
of --runs interpreters), and the median of --repeats calls after a warm call. CPU is user + system of all
threads. Ratios: the reader's time over tulmo's path read (above 1: slower than the path read).
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
from pathlib import Path

BENCH_DIR = Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH_DIR))

import bench_read  # noqa: E402  (data generation is shared)

READERS = ("tulmo path", "tulmo file object", "pandas file object", "polars file object", "pyarrow file object")

# One fresh interpreter: the imports, then `repeats` timed calls (0: the first call alone).
CHILD = r"""
import json, os, statistics, sys, time
sys.path.insert(0, sys.argv[4])
from bench_sources import reader_call
call = reader_call(sys.argv[1])
path, repeats = sys.argv[2], int(sys.argv[3])

def timed():
    cpu, wall = time.process_time(), time.perf_counter()
    call(path)
    return time.process_time() - cpu, time.perf_counter() - wall

if repeats == 0:
    cpu, wall = timed()
else:
    timed()
    runs = [timed() for _ in range(repeats)]
    cpu, wall = statistics.median(c for c, _ in runs), statistics.median(w for _, w in runs)
print(json.dumps({"cpu": cpu, "wall": wall}))
"""


def reader_call(reader):
    """A callable reading the file at a path and giving its row count; the imports happen here."""
    kind = reader.split()[0]
    if kind in ("tulmo", "baseline"):
        import tulmo
        if reader.endswith("file object"):
            def read(path):
                with open(path, "rb") as f:
                    return len(tulmo.read_csv(f))
            return read
        return lambda path: len(tulmo.read_csv(path))
    if kind == "pandas":
        import pandas
        def read(path):
            with open(path, "rb") as f:
                return len(pandas.read_csv(f))
        return read
    if kind == "polars":
        import polars
        def read(path):
            with open(path, "rb") as f:
                return polars.read_csv(f).height
        return read
    import pyarrow.csv
    def read(path):
        with open(path, "rb") as f:
            return pyarrow.csv.read_csv(f).num_rows
    return read


def run_child(reader, path, repeats, baseline):
    env = dict(os.environ)
    if reader.startswith("baseline"):
        env["PYTHONPATH"] = baseline
    result = subprocess.run([sys.executable, "-c", CHILD, reader, str(path), str(repeats), str(BENCH_DIR)],
                            capture_output=True, text=True, env=env)
    if result.returncode != 0:
        return None  # a peer that is not installed
    return json.loads(result.stdout)


def measure(readers, path, repeats, runs, baseline):
    first = {reader: [] for reader in readers}
    repeated = {}
    for _ in range(runs):
        for reader in readers:
            first[reader].append(run_child(reader, path, 0, baseline))
    for reader in readers:
        repeated[reader] = run_child(reader, path, repeats, baseline)
    firsts = {reader: None if None in f else {k: statistics.median(x[k] for x in f) for k in ("cpu", "wall")}
              for reader, f in first.items()}
    return firsts, repeated


def report(title, figures):
    base = figures["tulmo path"]
    print(f"{title}:")
    for reader, figure in figures.items():
        if figure is None:
            print(f"  {reader:22} (not installed)")
            continue
        print(f"  {reader:22} CPU {figure['cpu']:6.3f} s ({figure['cpu'] / base['cpu']:5.2f})   "
              f"wall {figure['wall']:6.3f} s ({figure['wall'] / base['wall']:5.2f})")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--mb", type=float, default=100)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--baseline", help="PYTHONPATH of another build: its path read is measured too")
    args = parser.parse_args()

    path, rows = bench_read.ensure_data(args.mb)
    print(f"{path.name}: {path.stat().st_size / 1e6:.1f} MB, {rows} rows; ratios over tulmo's path read")
    readers = READERS + (("baseline path",) if args.baseline else ())
    firsts, repeated = measure(readers, path, args.repeats, args.runs, args.baseline)
    report("first call in a fresh interpreter (median of runs)", firsts)
    report(f"repeated calls (median of {args.repeats})", repeated)


if __name__ == "__main__":
    main()
