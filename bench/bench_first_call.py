#!/usr/bin/env python3
"""The first read of a file in a fresh interpreter, as a user's script makes it: CPU and wall seconds.

    PYTHONPATH=build python3 bench/bench_first_call.py [--runs 3] [--repeats 3] [--mb 100] [--rows 3000000]

Two files: the mixed file of bench_read.py (integers, doubles, bools, short and quoted texts with line
breaks) and a file of short records (a 16-byte timestamp, two 3-letter codes, two integers), the shape of
real flight or trip logs. Each tool reads each file in --runs new interpreters, taking turns run by run. The
first call counts the tool's import, as a user's script pays it; --repeats more calls in the same interpreter
give the repeated-call figures. CPU is the process's user + system time, all threads included. Peers run at
their defaults; ours at threads=1 (CPU per core) and at its default (one thread per core). Ratios are the peer's median over ours: above 1 means we are faster. The chunked readers
(ours at threads=1 and at its default, and pandas' chunksize iteration, 100,000 rows a chunk) are timed the
same way.
"""

import argparse
import statistics
import subprocess
import sys
from pathlib import Path

BENCH_DIR = Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH_DIR))

import bench_read  # noqa: E402  (data generation is shared)

# One interpreter per run: the first call (its imports included, as a user's script pays them), then
# REPEATS more calls, whose median shows the cost once everything is loaded and warm.
CHILD = r"""
import statistics, sys, time
tool, path, repeats = sys.argv[1], sys.argv[2], int(sys.argv[3])
cpu0, wall0 = time.process_time(), time.perf_counter()
if tool.startswith("tulmo"):
    import _tulmo_cpp as t
    config = t.CsvConfig()
    if tool.endswith("-1"):
        config.threads = 1
    if tool.startswith("tulmo-chunks"):
        def read():
            reader = t.CsvChunkReader(config)
            reader.open(path)
            rows = 0
            while (chunk := reader.next_chunk(100_000, "skip")) is not None:
                rows += chunk[0].num_rows()
            return rows
    else:
        def read():
            return t.CsvReader(config).read(path, "skip")[0].num_rows()
elif tool.startswith("pandas"):
    import pandas as pd
    if tool == "pandas-chunks":
        def read():
            return sum(len(chunk) for chunk in pd.read_csv(path, chunksize=100_000))
    else:
        def read():
            return len(pd.read_csv(path))
elif tool == "pyarrow":
    import pyarrow.csv as pc
    def read():
        return pc.read_csv(path).num_rows
elif tool == "polars":
    import polars as pl
    def read():
        return pl.read_csv(path).height
rows = read()
first = (time.process_time() - cpu0, time.perf_counter() - wall0)
cpu, wall = [], []
for _ in range(repeats):
    c, w = time.process_time(), time.perf_counter()
    read()
    cpu.append(time.process_time() - c)
    wall.append(time.perf_counter() - w)
print(rows, *first, statistics.median(cpu or [0]), statistics.median(wall or [0]))
"""

READ_TOOLS = ["tulmo-1", "tulmo", "pandas", "pyarrow", "polars"]
CHUNK_TOOLS = ["tulmo-chunks-1", "tulmo-chunks", "pandas-chunks"]


def make_short_records(path, rows):
    """A file of short records; written once and kept in bench/data."""
    if path.exists():
        return
    import numpy as np
    rng = np.random.default_rng(7)
    letters = np.array(list("ABCDEFGHIJKLMNOPQRSTUVWXYZ"))
    codes = np.array(["".join(c) for c in rng.choice(letters, size=(300, 3))])
    tmp = path.with_suffix(".tmp")
    with open(tmp, "w") as out:
        out.write("FL_DATE,ORIGIN,DEST,DEP_DELAY,DISTANCE\n")
        for start in range(0, rows, 500_000):
            n = min(500_000, rows - start)
            minutes = rng.integers(0, 365 * 1440, n).astype("timedelta64[m]")
            stamps = np.char.replace((np.datetime64("2024-01-01T00:00") + minutes).astype(str), "T", " ")
            origin, dest = codes[rng.integers(0, 300, n)], codes[rng.integers(0, 300, n)]
            delay, distance = rng.integers(-30, 300, n), rng.integers(50, 5000, n)
            out.write("".join(f"{a},{b},{c},{d},{e}\n" for a, b, c, d, e in zip(stamps, origin, dest, delay, distance)))
    tmp.rename(path)


def time_once(tool, path, repeats):
    """(rows, first CPU s, first wall s, repeated CPU s, repeated wall s) of one interpreter, or the error's
    last line."""
    out = subprocess.run([sys.executable, "-c", CHILD, tool, str(path), str(repeats)], capture_output=True,
                         text=True)
    if out.returncode != 0:
        return None, out.stderr.strip().splitlines()[-1]
    n, *seconds = out.stdout.split()
    return (int(n), *map(float, seconds)), None


def time_tools(tools, path, runs, repeats):
    """Per tool, the rows and the medians of its four figures. The tools take turns run by run, so that a
    change in the machine's speed during the call hits all of them alike."""
    samples, errors = {tool: [] for tool in tools}, {}
    for _ in range(runs):
        for tool in tools:
            if tool in errors:
                continue
            result, error = time_once(tool, path, repeats)
            if result is None:
                errors[tool] = error
            else:
                samples[tool].append(result)
    results = {tool: (s[0][0], *(statistics.median(r[i] for r in s) for i in range(1, 5)))
               for tool, s in samples.items() if tool not in errors}
    return results, errors


def report(title, path, tools, runs, repeats, ours):
    print(f"\n{title}: {path.name}, {path.stat().st_size / 1e6:.0f} MB, median of {runs} fresh interpreters"
          f" ({repeats} more calls in each)")
    print(f"{'':15s} {'':>9s} {'first call':^41s} {'repeated calls':^41s}")
    print(f"{'tool':15s} {'rows':>9s}" + f" {'CPU s':>7s} {'wall s':>7s} {'CPU ratio':>12s} {'wall ratio':>12s}" * 2)
    results, errors = time_tools(tools, path, runs, repeats)
    for tool, error in errors.items():
        print(f"{tool:15s} failed: {error}")
    for tool, (rows, *figures) in results.items():
        line = f"{tool:15s} {rows:9d}"
        for offset in (0, 2):
            cpu, wall = figures[offset], figures[offset + 1]
            # Each peer's figures over ours: CPU against our one-thread read, wall against our default.
            peer = tool not in ours
            cpu_ratio = f"{cpu / results[ours[0]][1 + offset]:.2f}" if peer and ours[0] in results else ""
            wall_ratio = f"{wall / results[ours[-1]][2 + offset]:.2f}" if peer and ours[-1] in results else ""
            line += f" {cpu:7.2f} {wall:7.2f} {cpu_ratio:>12s} {wall_ratio:>12s}"
        print(line)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--repeats", type=int, default=3, help="calls after the first in each interpreter")
    parser.add_argument("--mb", type=float, default=100, help="size of the mixed file in MB")
    parser.add_argument("--rows", type=int, default=3_000_000, help="records of the short-record file")
    args = parser.parse_args()
    run(args.runs, args.mb, args.rows, args.repeats)


def run(runs, mb=100, rows=3_000_000, repeats=3):
    mixed, _ = bench_read.ensure_data(mb)
    short = bench_read.DATA_DIR / f"short_records_{rows}.csv"
    make_short_records(short, rows)
    for path in (mixed, short):
        report("whole-file read", path, READ_TOOLS, runs, repeats, ["tulmo-1", "tulmo"])
        report("chunked read", path, CHUNK_TOOLS, runs, repeats, ["tulmo-chunks-1", "tulmo-chunks"])


if __name__ == "__main__":
    main()
