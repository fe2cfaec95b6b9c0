#!/usr/bin/env python3
"""What `tulmo inspect` costs over the read it makes, next to the look at a file that pandas, polars and pyarrow
give (read, types, null counts).

    PYTHONPATH=build python3 bench/bench_cli.py [--mb 100] [--runs 5]

The file is bench_read.py's mixed file (ids with leading zeros, numbers, texts with quoted line breaks).
"first call": each task once in a fresh interpreter, imports done before the clock starts, wall and CPU
seconds (all threads). "repeated": the median of --runs calls in one interpreter. "inspect/read" is the
inspect's time over the read's, the figure to keep at 1.2 or below; a peer's ratio is its time over our
inspect's, above 1 meaning we are faster. "process" is the wall time of the whole `python -m tulmo inspect`
command, interpreter start and imports included, next to a process that only imports tulmo and reads.
"""

import argparse
import io
import json
import os
import statistics
import subprocess
import sys
import time
from contextlib import redirect_stdout
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

TASKS = ("read", "inspect", "pandas", "polars", "pyarrow")


def prepare(task):
    """The imports of a task, done before it is timed; gives the function that runs it on a path."""
    if task == "read":
        import tulmo
        return lambda path: tulmo.read_csv(path)
    if task == "inspect":
        from tulmo import cli
        return lambda path: cli.main(["inspect", str(path)])
    if task == "pandas":
        import pandas
        return lambda path: (lambda df: (df.dtypes, df.isna().sum()))(pandas.read_csv(path))
    if task == "polars":
        import polars
        return lambda path: polars.read_csv(path).null_count()
    if task == "pyarrow":
        import pyarrow.csv
        return lambda path: (lambda t: [c.null_count for c in t.columns])(pyarrow.csv.read_csv(path))
    raise ValueError(task)


def timed(run, path):
    wall, cpu = time.perf_counter(), time.process_time()
    with redirect_stdout(io.StringIO()):
        run(path)
    return time.perf_counter() - wall, time.process_time() - cpu


def worker(task, path, runs):
    """Prints the first call's and the repeated calls' times of one task as JSON."""
    run = prepare(task)
    first = timed(run, path)
    repeated = [timed(run, path) for _ in range(runs)]
    print(json.dumps({"first": first, "wall": statistics.median(w for w, _ in repeated),
                      "cpu": statistics.median(c for _, c in repeated)}))


def run_worker(task, path, runs):
    result = subprocess.run([sys.executable, __file__, "--worker", task, str(path), "--runs", str(runs)],
                            capture_output=True, text=True)
    if result.returncode != 0:
        last = (result.stderr.strip().splitlines() or ["failed"])[-1]
        return None if "ModuleNotFoundError" in last else {"error": last}
    return json.loads(result.stdout)


def process_wall(args, runs):
    walls = []
    for _ in range(runs):
        start = time.perf_counter()
        subprocess.run([sys.executable, *args], check=True, stdout=subprocess.DEVNULL)
        walls.append(time.perf_counter() - start)
    return statistics.median(walls)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--mb", type=float, default=100)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--worker", nargs=2, metavar=("TASK", "PATH"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        return worker(args.worker[0], args.worker[1], args.runs)

    import bench_read

    path, rows = bench_read.ensure_data(args.mb)
    print(f"{path.name}: {path.stat().st_size / 1e6:.1f} MB, {rows} rows, {os.cpu_count()} cores; "
          f"{bench_read.versions() if hasattr(bench_read, 'versions') else ''}")
    results = {task: run_worker(task, path, args.runs) for task in TASKS}
    ours = results["inspect"]
    print(f"\n{'task':<10}{'first wall':>12}{'first cpu':>11}{'wall':>9}{'cpu':>9}{'vs inspect':>12}")
    for task, result in results.items():
        if result is None:
            print(f"{task:<10}  not installed")
            continue
        if "error" in result:
            print(f"{task:<10}  failed: {result['error']}")
            continue
        ratio = result["wall"] / ours["wall"]
        print(f"{task:<10}{result['first'][0]:>12.3f}{result['first'][1]:>11.3f}{result['wall']:>9.3f}"
              f"{result['cpu']:>9.3f}{ratio:>12.2f}")
    read = results["read"]
    print(f"\ninspect/read: first call {ours['first'][0] / read['first'][0]:.2f} (wall), "
          f"repeated {ours['wall'] / read['wall']:.2f} (wall), {ours['cpu'] / read['cpu']:.2f} (cpu)")
    inspect_process = process_wall(["-m", "tulmo", "inspect", str(path)], args.runs)
    read_process = process_wall(["-c", f"import tulmo; tulmo.read_csv({str(path)!r})"], args.runs)
    print(f"process: tulmo inspect {inspect_process:.3f} s, import and read {read_process:.3f} s, "
          f"ratio {inspect_process / read_process:.2f}")


if __name__ == "__main__":
    main()
