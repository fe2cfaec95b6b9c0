#!/usr/bin/env python3
"""tulmo_dask.read_csv against dask.dataframe.read_csv on one local cluster of worker processes.

    PYTHONPATH=build python3 bench/bench_dask.py [--gb 1.0] [--files 8] [--workers 2] [--rounds 3] [--keep-data]

Both readers run at their defaults on the same cluster (--workers processes of one thread each). Before
the timed runs, a small read loads the libraries into the workers, and one untimed transfer of as many
bytes as the result warms the cluster: the first large transfer in a new cluster costs seconds more,
whoever makes it. The readers then take turns for --rounds rounds, the order swapped every round, and the
medians are reported. The time is the call that builds the data frame plus `.compute()`, which brings every
row back to this process, and, as a second figure, the same call plus `.persist()`, which leaves the rows in
the workers. MB/s is the size of the files in MB (10^6 bytes) over that time; "ours/dask" above 1 means we
are faster.

The timed files hold the same column types in every file, so that Dask's reader, which takes its types
from a sample of the first block, can read them. A second, small file set shows what happens when a later
file holds a float in an integer column and a letter in a numeric code column: Dask's reader fails with
mismatched dtypes, ours gives the types one read of the concatenated files gives.
"""

import argparse
import logging
import os
import shutil
import statistics
import sys
import time
from pathlib import Path

DATA_DIR = Path(__file__).resolve().parent / "data" / "dask"
SEED = 20241215
ROWS_PER_BLOCK = 200_000
WORDS = ["lorem", "ipsum", "dolor", "sit", "amet", "quick", "brown", "fox", "jumps", "over", "lazy", "dog",
         "north", "south", "value", "order", "late", "early", "fine", "broken", "returned", "café", "naïve"]
CITIES = ["Oslo", "Lyon", "Porto", "Gent", "Cork", "Brno", "Graz", "Turku", "Split", "Kaunas", "Bergen"]


def render_block(rng, first_id, rows):
    """CSV text of `rows` rows: integers, floats (with a few empty cells), booleans, texts with commas.
    Only float columns have empty cells: Dask's reader takes its types from the first rows, and an
    integer column with an empty cell later would fail it (see the mismatched file set)."""
    import numpy as np
    import pandas as pd

    def with_gaps(values, share):
        values = values.astype(object)
        values[rng.random(len(values)) < share] = None
        return values

    words = np.array(WORDS, dtype=object)
    comments = words[rng.integers(0, len(WORDS), rows)] + " " + words[rng.integers(0, len(WORDS), rows)]
    comments[rng.random(rows) < 0.1] += ", " + words[rng.integers(0, len(WORDS))]
    frame = pd.DataFrame({
        "id": np.arange(first_id, first_id + rows),
        "user_id": rng.integers(1, 2_000_000, rows),
        "qty": rng.integers(1, 50, rows),
        "price": np.round(rng.random(rows) * 500, 2),
        "score": with_gaps(np.round(rng.normal(50, 15, rows), 3), 0.05),
        "active": np.where(rng.random(rows) < 0.5, "true", "false"),
        "city": np.array(CITIES, dtype=object)[rng.integers(0, len(CITIES), rows)],
        "comment": comments,
        "day": [f"2024-{m:02d}-{d:02d}" for m, d in zip(rng.integers(1, 13, rows), rng.integers(1, 29, rows))],
    })
    return frame.to_csv(index=False, header=False, lineterminator="\n")


def ensure_files(gigabytes, count):
    """`count` files of about gigabytes/count GB each, made once and kept in bench/data/dask."""
    import numpy as np

    folder = DATA_DIR / f"{gigabytes:g}gb_{count}"
    done = folder / "complete"
    if done.exists():
        return sorted(folder.glob("part-*.csv"))
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    rng = np.random.default_rng(SEED)
    target = gigabytes * 1e9 / count
    print(f"generating {count} files of {target / 1e6:.0f} MB in {folder} ...", flush=True)
    first_id = 0
    for number in range(count):
        with open(folder / f"part-{number}.csv", "w", encoding="utf-8", newline="") as out:
            out.write("id,user_id,qty,price,score,active,city,comment,day\n")
            while out.tell() < target:
                out.write(render_block(rng, first_id, ROWS_PER_BLOCK))
                first_id += ROWS_PER_BLOCK
    done.write_text("")
    return sorted(folder.glob("part-*.csv"))


def mismatched_files():
    """Four files whose last one has a float in `qty` and a letter in `code`: Dask samples the first."""
    folder = DATA_DIR / "mismatched"
    folder.mkdir(parents=True, exist_ok=True)
    paths = []
    for number in range(4):
        rows = [f"{number * 1000 + i},{i % 7},{10000 + i}" for i in range(1000)]
        if number == 3:
            rows[-1] = f"{number * 1000 + 999},2.5,A-17"
        path = folder / f"part-{number}.csv"
        path.write_text("id,qty,code\n" + "\n".join(rows) + "\n")
        paths.append(str(path))
    return paths


def timed(read):
    """Seconds to build the frame and bring every row back to this process (len() alone would only
    count rows on the workers)."""
    start = time.perf_counter()
    rows = len(read().compute())
    return rows, time.perf_counter() - start


def timed_on_cluster(make):
    """Seconds to build the frame and read it into the workers' memory, nothing brought back."""
    import distributed

    start = time.perf_counter()
    frame = make().persist()
    distributed.wait(frame)
    return time.perf_counter() - start


def warm_cluster(client, size_mb):
    """One untimed transfer of about size_mb from a worker to this process."""
    import numpy as np

    client.submit(np.ones, int(size_mb * 1e6 / 8)).result()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--gb", type=float, default=1.0, help="total size of the timed files (default 1)")
    parser.add_argument("--files", type=int, default=8, help="number of timed files (default 8)")
    parser.add_argument("--workers", type=int, default=2, help="worker processes (default 2)")
    parser.add_argument("--rounds", type=int, default=3, help="turns each reader takes (default 3)")
    parser.add_argument("--keep-data", action="store_true", help="keep the generated files")
    args = parser.parse_args()

    import dask
    import dask.dataframe as dd
    import distributed

    import tulmo_dask

    paths = [str(p) for p in ensure_files(args.gb, args.files)]
    size_mb = sum(os.path.getsize(p) for p in paths) / 1e6
    odd = mismatched_files()
    print(f"dask {dask.__version__}, python {sys.version.split()[0]}, {os.cpu_count()} cores, "
          f"load average {os.getloadavg()[0]:.2f} before the runs")
    readers = {"tulmo_dask.read_csv": lambda: tulmo_dask.read_csv(paths),
               "dask.dataframe.read_csv": lambda: dd.read_csv(paths)}
    with distributed.LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                                  dashboard_address=None, silence_logs=logging.CRITICAL) as cluster, \
            distributed.Client(cluster) as client:
        tulmo_dask.read_csv(odd[:1]).compute()  # warm-up: libraries into the workers
        dd.read_csv(odd[:1]).compute()
        warm_cluster(client, size_mb)
        computed = {name: [] for name in readers}
        kept = {name: [] for name in readers}
        for round_number in range(args.rounds):
            order = list(readers) if round_number % 2 == 0 else list(reversed(readers))
            for name in order:
                rows, seconds = timed(readers[name])
                computed[name].append(seconds)
            for name in order:
                kept[name].append(timed_on_cluster(readers[name]))
        load = os.getloadavg()[0]
        print(f"\n{args.files} files, {size_mb:.0f} MB, {args.workers} worker processes x 1 thread, "
              f"median of {args.rounds} rounds, {rows} rows")
        print(f"{'reader':<38}{'seconds':>9}{'MB/s':>8}{'persist s':>11}{'MB/s':>8}   compute() runs")
        medians = {}
        for name in readers:
            medians[name] = statistics.median(computed[name]), statistics.median(kept[name])
            seconds, persist = medians[name]
            runs = " ".join(f"{value:.2f}" for value in computed[name])
            print(f"{name + '().compute()':<38}{seconds:>9.2f}{size_mb / seconds:>8.1f}"
                  f"{persist:>11.2f}{size_mb / persist:>8.1f}   {runs}")
        ours, theirs = medians["tulmo_dask.read_csv"], medians["dask.dataframe.read_csv"]
        print(f"ours/dask: {theirs[0] / ours[0]:.2f}x with compute(), {theirs[1] / ours[1]:.2f}x with persist() "
              f"(load average {load:.2f} after the runs)")

        print("\nmismatched types in a later file (qty: 2.5, code: A-17 in the last row of the last file):")
        try:
            dd.read_csv(odd).compute()
            print("  dask.dataframe.read_csv: read without error")
        except ValueError as error:
            print("  dask.dataframe.read_csv fails: " + str(error).strip().splitlines()[0])
        ours_frame = tulmo_dask.read_csv(odd)
        result = ours_frame.compute()
        print("  tulmo_dask.read_csv: " + ", ".join(f"{name} {dtype}" for name, dtype in ours_frame.dtypes.items())
              + f"; {len(result)} rows, last qty {result['qty'].iloc[-1]}, last code {result['code'].iloc[-1]}")
    if not args.keep_data:
        shutil.rmtree(DATA_DIR, ignore_errors=True)


if __name__ == "__main__":
    main()
