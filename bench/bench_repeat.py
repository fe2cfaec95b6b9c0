#!/usr/bin/env python3
"""Read time alone, first and repeated, next to pandas, polars and pyarrow: CPU and wall seconds.

    PYTHONPATH=build python3 bench/bench_repeat.py [--mb 100] [--rows 3000000] [--repeats 3]

Each tool runs in a fresh interpreter per file: the import is done before any timing, then one first read,
then --repeats more reads whose median is the repeated figure. CPU is the process's user + system time, all
threads included. Ours runs at threads=1 (CPU per core) and at its default threads, each with memory keeping
off (the default) and on (keep_memory(True): freed buffers are reused by the next read). Peers run at their
defaults. Ratios are the peer's figure over ours (CPU against ours at threads=1, wall against ours at its
default threads, keeping as in the row): above 1 means we are faster.
"""

import argparse
import json
import statistics
import subprocess
import sys
from pathlib import Path

BENCH_DIR = Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH_DIR))

import bench_first_call  # noqa: E402  (the short-record file)
import bench_read  # noqa: E402  (the mixed file)

CHILD = r"""
import json, os, resource, statistics, sys, time
tool, path, repeats, threads, keep = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5] == "1"
if tool == "ours":
    import _tulmo_cpp as m
    m.keep_memory(keep)
    config = m.CsvConfig()
    config.threads = threads
    read = lambda: m.CsvReader(config).read(path)[0].num_rows()
elif tool == "pandas":
    import pandas as pd
    read = lambda: len(pd.read_csv(path, engine="c"))
elif tool == "polars":
    import polars as pl
    read = lambda: pl.read_csv(path).height
else:
    import pyarrow.csv as pc
    options = pc.ParseOptions(newlines_in_values=True)
    read = lambda: pc.read_csv(path, parse_options=options).num_rows
def cpu():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime
times = []
for _ in range(repeats + 1):
    c, w = cpu(), time.perf_counter()
    read()
    times.append((cpu() - c, time.perf_counter() - w))
print(json.dumps({"first": times[0], "repeated": [statistics.median(t[i] for t in times[1:]) for i in (0, 1)]}))
"""

# (label, tool, threads, keep)
RUNS = [("ours t=1", "ours", 1, False), ("ours t=1 keep", "ours", 1, True), ("ours", "ours", 0, False),
        ("ours keep", "ours", 0, True), ("pandas", "pandas", 0, False), ("polars", "polars", 0, False),
        ("pyarrow", "pyarrow", 0, False)]


def measure(tool, path, repeats, threads, keep):
    out = subprocess.run([sys.executable, "-c", CHILD, tool, str(path), str(repeats), str(threads), "1" if keep else "0"],
                         capture_output=True, text=True, check=True).stdout
    return json.loads(out)


def report(path, repeats):
    print(f"\n{path.name} ({path.stat().st_size / 1e6:.0f} MB)")
    print(f"{'reader':15s} {'first cpu':>9s} {'wall':>6s} {'rep cpu':>8s} {'wall':>6s}   cpu ratio (first, rep)"
          f"   wall ratio (first, rep)")
    results = {label: measure(tool, path, repeats, threads, keep) for label, tool, threads, keep in RUNS}
    for label, *_ in RUNS:
        r = results[label]
        line = f"{label:15s} {r['first'][0]:9.3f} {r['first'][1]:6.3f} {r['repeated'][0]:8.3f} {r['repeated'][1]:6.3f}"
        if not label.startswith("ours"):
            for keep in ("", " keep"):
                one, default = results["ours t=1" + keep], results["ours" + keep]
                line += (f"   {keep or ' off':5s} {r['first'][0] / one['first'][0]:4.2f}x {r['repeated'][0] / one['repeated'][0]:4.2f}x"
                         f" {r['first'][1] / default['first'][1]:4.2f}x {r['repeated'][1] / default['repeated'][1]:4.2f}x")
        print(line, flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--mb", type=float, default=100, help="size of the mixed file in MB (default 100)")
    parser.add_argument("--rows", type=int, default=3_000_000, help="records of the short-record file")
    parser.add_argument("--repeats", type=int, default=3, help="reads after the first (default 3)")
    args = parser.parse_args()
    mixed, _rows = bench_read.ensure_data(args.mb)
    short = bench_read.DATA_DIR / f"short_records_{args.rows}.csv"
    bench_first_call.make_short_records(short, args.rows)
    for path in (mixed, short):
        report(path, args.repeats)


if __name__ == "__main__":
    main()
