#!/usr/bin/env python3
"""What the tulmo front door costs over the engine call it makes: tulmo.read_csv(path) against
_tulmo_cpp.CsvReader(CsvConfig()).read(path) on the 100 MB mixed file of bench_read.py.

    PYTHONPATH=build python3 bench/bench_front_door.py [--mb 100] [--repeats 7] [--runs 3] [--threads 0]

Three figures, CPU (user + system, all threads) and wall:
- the first call in a fresh interpreter, imports outside the timing, --runs interpreters per reader, taking
  turns; medians;
- the median of --repeats calls in one interpreter, the two readers taking turns;
- the front door's own work: both readers on a one-row file, many calls, the difference of the medians,
  as a share of the engine's 100 MB read. Whole-read timings of a shared machine vary by more than the
  front door costs, so this is the figure to hold against the 1 % bound.
Ratios are the engine's time over the front door's: 1.00 means no cost, below 1 a cost.
"""

import argparse
import json
import statistics
import subprocess
import sys
import time
from pathlib import Path

BENCH_DIR = Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH_DIR))

import bench_read  # noqa: E402  (data generation is shared)

READERS = ("engine", "front door")

# One fresh interpreter: the imports, then one timed call.
CHILD = r"""
import json, sys
sys.path.insert(0, sys.argv[4])
from bench_front_door import read_call, timed
call = read_call(sys.argv[1], int(sys.argv[3]))
cpu, wall = timed(call, sys.argv[2])
print(json.dumps({"cpu": cpu, "wall": wall}))
"""


def read_call(reader, threads):
    import _tulmo_cpp
    import tulmo

    if reader == "engine":
        return lambda path: _tulmo_cpp.CsvReader(_tulmo_cpp.CsvConfig(threads=threads)).read(path)[0].num_rows()
    return lambda path: len(tulmo.read_csv(path, threads=threads))


def timed(call, path):
    cpu, wall = time.process_time(), time.perf_counter()
    call(path)
    return time.process_time() - cpu, time.perf_counter() - wall


def first_calls(path, runs, threads):
    figures = {reader: [] for reader in READERS}
    for _ in range(runs):
        for reader in READERS:
            result = subprocess.run([sys.executable, "-c", CHILD, reader, str(path), str(threads), str(BENCH_DIR)],
                                    capture_output=True, text=True, check=True)
            figures[reader].append(json.loads(result.stdout))
    return {reader: (statistics.median(f["cpu"] for f in runs_), statistics.median(f["wall"] for f in runs_))
            for reader, runs_ in figures.items()}


def repeated_calls(path, repeats, threads):
    calls = {reader: read_call(reader, threads) for reader in READERS}
    figures = {reader: [] for reader in READERS}
    for reader in READERS:
        calls[reader](str(path))  # warm: page cache, imports, lazy set-up
    for _ in range(repeats):
        for reader in READERS:
            figures[reader].append(timed(calls[reader], str(path)))
    return {reader: (statistics.median(c for c, _ in f), statistics.median(w for _, w in f))
            for reader, f in figures.items()}


def own_work(tmp_dir, calls, threads):
    """Median seconds per call of each reader on a one-row file: the front door's own work shows as the
    difference."""
    path = tmp_dir / "one_row.csv"
    path.write_text("a,b,c\n1,x,2.5\n")
    readers = {reader: read_call(reader, threads) for reader in READERS}
    samples = {reader: [] for reader in READERS}
    for _ in range(calls):
        for reader, call in readers.items():
            samples[reader].append(timed(call, str(path))[1])
    return {reader: statistics.median(s) for reader, s in samples.items()}


def report(title, figures):
    engine, front = figures["engine"], figures["front door"]
    print(f"{title}:")
    for label, index in (("CPU", 0), ("wall", 1)):
        print(f"  {label:4}  engine {engine[index]:7.3f} s   front door {front[index]:7.3f} s   "
              f"ratio {engine[index] / front[index]:.3f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--mb", type=float, default=100)
    parser.add_argument("--repeats", type=int, default=7)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--threads", type=int, default=0, help="reader threads (0: one per core)")
    args = parser.parse_args()

    path, rows = bench_read.ensure_data(args.mb)
    print(f"{path.name}: {path.stat().st_size / 1e6:.1f} MB, {rows} rows, threads={args.threads}")
    report("first call in a fresh interpreter (median of runs)", first_calls(path, args.runs, args.threads))
    repeated = repeated_calls(path, args.repeats, args.threads)
    report("repeated calls (median)", repeated)
    work = own_work(path.parent, 2001, args.threads)
    extra = work["front door"] - work["engine"]
    print(f"front door's own work: {extra * 1e6:.1f} us a call (one-row file: engine {work['engine'] * 1e6:.1f} us, "
          f"front door {work['front door'] * 1e6:.1f} us), {100 * extra / repeated['engine'][1]:.4f} % of the "
          f"engine's {args.mb:g} MB read")


if __name__ == "__main__":
    main()
