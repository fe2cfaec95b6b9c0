#!/usr/bin/env python3
"""tulmo_dask.read_csv against dask.dataframe.read_csv on one local cluster of worker processes, from
local files and from a local S3 server; tulmo_dask's drop_duplicates and one_hot against Dask's own.

    PYTHONPATH=build python3 bench/bench_dask.py [--gb 1.0] [--files 8] [--workers 2] [--rounds 3]
                                                 [--first-calls 2] [--keep-data] [--only local,s3,cleaning]

Both readers run at their defaults on local clusters of --workers processes of one thread each. The time
is the call that builds the data frame plus `.compute()`, which brings every row back to this process.

- First call: each reader in --first-calls new interpreters, taking turns; after the cluster starts, the
  reader's import and its first read, as a user's script makes them.
- Repeated calls: one cluster for both. A small read loads the libraries into the workers, and one
  untimed transfer of as many bytes as the result warms the cluster (the first large transfer in a new
  cluster costs seconds more, whoever makes it). The readers take turns for --rounds rounds, the order
  swapped every round. A second figure is the call plus `.persist()`, which leaves the rows in the workers.

CPU is the user + system time of this process and the workers; peak memory, the largest sum of their
resident sets. Medians are reported; MB/s is the files' size in MB (10^6 bytes) over the wall time, and
"dask/ours" above 1 means we are faster (or use less memory).

From S3: the same files as objects of a local S3 server (moto's, on the loopback interface, started by
this script), read by both readers at their defaults with `storage_options` that reach it; first calls
in fresh interpreters and repeated calls as above. The server runs in this process: its CPU counts in
the repeated calls, not in the first calls, which run in other processes.

Cleaning: each library's own read, persisted in the workers, then `drop_duplicates(subset=["user_id"])`
(keep the first row of each key) and one-hot encoding of `city` (Dask: `get_dummies` after
`categorize`), each left in the workers with `.persist()`. The answers are checked to agree: the same
rows kept (their ids), and the same indicator columns "city_<value>" with their ones in the same rows
(per column, the count of ones and the sum of their rows' ids).

The timed files hold the same column types in every file, so that Dask's reader, which takes its types
from a sample of the first block, can read them. A second, small file set shows what happens when a later
file holds a float in an integer column and a letter in a numeric code column: Dask's reader fails with
mismatched dtypes, ours gives the types one read of the concatenated files gives.
"""

import argparse
import importlib
import json
import logging
import os
import shutil
import statistics
import subprocess
import sys
import threading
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


class Usage:
    """Wall and CPU seconds, and peak memory, of this process and its children (the cluster's workers)
    while the block runs. CPU is user + system time of each process; memory, the sum of their resident
    sets, sampled every 20 ms."""

    def __enter__(self):
        import psutil

        me = psutil.Process()
        self.processes = [me, *me.children(recursive=True)]
        self.peak, self.sampling = 0, True
        self.sampler = threading.Thread(target=self.sample)
        self.cpu0, self.wall0 = self.cpu(), time.perf_counter()
        self.sampler.start()
        return self

    def __exit__(self, *exc):
        self.wall = time.perf_counter() - self.wall0
        self.cpu_seconds = self.cpu() - self.cpu0
        self.sampling = False
        self.sampler.join()

    def cpu(self):
        return sum(sum(process.cpu_times()[:2]) for process in self.processes)

    def figures(self, **more):
        return {"wall": self.wall, "cpu": self.cpu_seconds, "peak": self.peak, **more}

    def sample(self):
        while self.sampling:
            self.peak = max(self.peak, sum(process.memory_info().rss for process in self.processes))
            time.sleep(0.02)


# Each reader by name, and the module whose read_csv it is.
READERS = {"tulmo_dask.read_csv": "tulmo_dask", "dask.dataframe.read_csv": "dask.dataframe"}
BUCKET = "tulmo-bench"


def read_csv_of(name, storage_options=None):
    read = importlib.import_module(READERS[name]).read_csv
    if storage_options is None:
        return read
    return lambda paths: read(paths, storage_options=storage_options)


def s3_server(paths):
    """A local S3 server holding the files as objects (see tests/python/local_s3.py); the server and the
    objects' URLs."""
    sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python"))
    from local_s3 import LocalS3

    server = LocalS3(BUCKET, credentials="bench")
    return server, [server.upload(path) for path in paths]


def turns(round_number):
    """The readers' order in a round: swapped every round."""
    return list(READERS) if round_number % 2 == 0 else list(reversed(READERS))


def local_cluster(workers):
    import distributed

    return distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                    dashboard_address=None, silence_logs=logging.CRITICAL)


def first_call(name, paths, workers, storage_options=None):
    """In this fresh interpreter, after the cluster starts: the reader's import and its first
    read_csv(paths).compute(), as a user's script makes them. Prints wall, CPU and peak memory."""
    import distributed

    with local_cluster(workers) as cluster, distributed.Client(cluster):
        with Usage() as usage:
            rows = len(read_csv_of(name, storage_options)(paths).compute())
    print(json.dumps(usage.figures(rows=rows)))


def first_calls(paths, workers, runs, storage_options=None):
    """Per reader, the figures of first_call in `runs` new interpreters, the readers taking turns."""
    results = {name: [] for name in READERS}
    server = ["--storage-options", json.dumps(storage_options)] if storage_options else []
    for run in range(runs):
        for name in turns(run):
            child = subprocess.run([sys.executable, __file__, "--first-call", name, "--workers", str(workers),
                                    *server, *paths], capture_output=True, text=True, check=True)
            results[name].append(json.loads(child.stdout.strip().splitlines()[-1]))
    return results


def repeated_calls(client, paths, odd, size_mb, rounds, storage_options=None):
    """Per reader, Usage of read_csv(paths).compute() and of .persist() on a warm cluster, `rounds`
    times, the readers taking turns and the order swapped every round."""
    import distributed

    readers = {name: read_csv_of(name, storage_options) for name in READERS}
    for read in read_csv_of("tulmo_dask.read_csv"), read_csv_of("dask.dataframe.read_csv"):
        read(odd[:1]).compute()  # warm-up: libraries into the workers
    warm_cluster(client, size_mb)
    computed = {name: [] for name in readers}
    kept = {name: [] for name in readers}
    for round_number in range(rounds):
        for name in turns(round_number):
            with Usage() as usage:
                rows = len(readers[name](paths).compute())
            computed[name].append(usage.figures(rows=rows))
        for name in turns(round_number):
            with Usage() as usage:
                distributed.wait(readers[name](paths).persist())
            kept[name].append(usage.figures())
    return computed, kept


def warm_cluster(client, size_mb):
    """One untimed transfer of about size_mb from a worker to this process."""
    import numpy as np

    client.submit(np.ones, int(size_mb * 1e6 / 8)).result()


def report(title, results, size_mb):
    """Medians per reader (or call), and the ratios of Dask's medians over ours (above 1: we are faster);
    ours is the first entry of results, Dask's the second."""
    print(f"\n{title}")
    print(f"{'call':<30}{'wall s':>8}{'MB/s':>8}{'CPU s':>8}{'peak MB':>9}   wall of each run")
    medians = {}
    for name, runs in results.items():
        medians[name] = {key: statistics.median(run[key] for run in runs) for key in ("wall", "cpu", "peak")}
        figures = medians[name]
        print(f"{name:<30}{figures['wall']:>8.2f}{size_mb / figures['wall']:>8.1f}{figures['cpu']:>8.2f}"
              f"{figures['peak'] / 1e6:>9.0f}   " + " ".join(f"{run['wall']:.2f}" for run in runs))
    ours, theirs = list(medians.values())
    print(f"dask/ours: wall {theirs['wall'] / ours['wall']:.2f}x, CPU {theirs['cpu'] / ours['cpu']:.2f}x, "
          f"peak memory {theirs['peak'] / ours['peak']:.2f}x")


# Each cleaning call by name: (ours, Dask's, what their answers must agree on), each call given its own
# library's read of the files.
def cleaning_calls():
    import dask.dataframe as dd

    import tulmo_dask

    return {
        "drop_duplicates(['user_id'])": (lambda frame: tulmo_dask.drop_duplicates(frame, ["user_id"]),
                                         lambda frame: frame.drop_duplicates(subset=["user_id"]),
                                         kept_ids),
        "one-hot of city": (lambda frame: tulmo_dask.one_hot(frame, ["city"]),
                            lambda frame: dd.get_dummies(frame.categorize(columns=["city"]), columns=["city"]),
                            indicator_sums),
    }


def kept_ids(result):
    """The ids of the rows kept, sorted: Dask's answer keeps its rows in an order of its own."""
    return tuple(sorted(result["id"].compute().to_numpy(dtype="int64").tolist()))


def indicator_sums(result):
    """Per indicator column "city_<value>": its ones, and the sum of the ids of their rows."""
    import dask

    names = sorted(str(column) for column in result.columns if str(column).startswith("city_"))
    ids = result["id"].astype("int64")
    sums = dask.compute(*[(result[name].astype("int64").sum(), (ids * result[name].astype("int64")).sum())
                          for name in names])
    return tuple((name, int(ones), int(id_sum)) for name, (ones, id_sum) in zip(names, sums))


def cleaning(paths, rounds):
    """Per cleaning call, Usage of ours and Dask's on their persisted reads, `rounds` times in turns;
    the answers must agree (after the timing): the same rows kept (by id), the same indicator columns
    with their ones in the same rows."""
    import distributed

    frames = {}
    for name in READERS:
        frames[name] = read_csv_of(name)(paths).persist()
        distributed.wait(frames[name])
    results = {}
    for title, (*calls, answer) in cleaning_calls().items():
        results[title] = {f"{title} {name.split('.')[0]}": [] for name in READERS}
        answers = {}
        for round_number in range(rounds):
            for name in turns(round_number):
                call = calls[list(READERS).index(name)]
                with Usage() as usage:
                    result = call(frames[name]).persist()
                    distributed.wait(result)
                results[title][f"{title} {name.split('.')[0]}"].append(usage.figures())
                answers.setdefault(name, answer(result))
                del result
        if len(set(answers.values())) != 1:
            raise AssertionError(f"{title}: the answers differ")
        print(f"{title}: the same answer from both ({len(next(iter(answers.values())))} "
              f"{'rows' if answer is kept_ids else 'indicator columns'})")
    return results


def local_reads(paths, odd, size_mb, args):
    """The readers on local files: first calls, repeated calls, and the file set of mismatched types."""
    import dask.dataframe as dd
    import distributed

    import tulmo_dask

    firsts = first_calls(paths, args.workers, args.first_calls)
    rows = firsts["tulmo_dask.read_csv"][0]["rows"]
    report(f"read_csv(paths).compute(), first call in a fresh interpreter and cluster, median of "
           f"{args.first_calls} ({rows} rows)", firsts, size_mb)
    with local_cluster(args.workers) as cluster, distributed.Client(cluster) as client:
        computed, kept = repeated_calls(client, paths, odd, size_mb, args.rounds)
        report(f"read_csv(paths).compute(), repeated calls on a warm cluster, median of {args.rounds}",
               computed, size_mb)
        report(f"read_csv(paths).persist(): rows left in the workers, median of {args.rounds}", kept, size_mb)
        print(f"(load average {os.getloadavg()[0]:.2f} after the runs)")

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


def s3_reads(urls, storage_options, odd, size_mb, args):
    """The readers on the files as objects of the local S3 server: first and repeated calls."""
    import distributed

    firsts = first_calls(urls, args.workers, args.first_calls, storage_options)
    report(f"from S3: read_csv(urls).compute(), first call in a fresh interpreter and cluster, median of "
           f"{args.first_calls}", firsts, size_mb)
    with local_cluster(args.workers) as cluster, distributed.Client(cluster) as client:
        computed, kept = repeated_calls(client, urls, odd, size_mb, args.rounds, storage_options)
        report(f"from S3: read_csv(urls).compute(), repeated calls on a warm cluster, median of {args.rounds}",
               computed, size_mb)
        report(f"from S3: read_csv(urls).persist(), median of {args.rounds}", kept, size_mb)
    print(f"(load average {os.getloadavg()[0]:.2f} after the runs)")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--gb", type=float, default=1.0, help="total size of the timed files (default 1)")
    parser.add_argument("--files", type=int, default=8, help="number of timed files (default 8)")
    parser.add_argument("--workers", type=int, default=2, help="worker processes (default 2)")
    parser.add_argument("--rounds", type=int, default=3, help="turns each reader takes (default 3)")
    parser.add_argument("--first-calls", type=int, default=2, help="fresh interpreters per reader (default 2)")
    parser.add_argument("--keep-data", action="store_true", help="keep the generated files")
    parser.add_argument("--only", default="local,s3,cleaning", help="parts to run (default local,s3,cleaning)")
    parser.add_argument("--first-call", choices=list(READERS), help=argparse.SUPPRESS)
    parser.add_argument("--storage-options", type=json.loads, help=argparse.SUPPRESS)
    parser.add_argument("paths", nargs="*", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.first_call:
        first_call(args.first_call, args.paths, args.workers, args.storage_options)
        return
    parts = set(args.only.split(","))

    import dask
    import distributed

    paths = [str(p) for p in ensure_files(args.gb, args.files)]
    size_mb = sum(os.path.getsize(p) for p in paths) / 1e6
    odd = mismatched_files()
    print(f"dask {dask.__version__}, python {sys.version.split()[0]}, {os.cpu_count()} cores, "
          f"load average {os.getloadavg()[0]:.2f} before the runs")
    print(f"{args.files} files, {size_mb:.0f} MB, {args.workers} worker processes x 1 thread")
    if "local" in parts:
        local_reads(paths, odd, size_mb, args)
    if "s3" in parts:
        server, urls = s3_server(paths)
        try:
            s3_reads(urls, server.options, odd, size_mb, args)
        finally:
            server.stop()
    if "cleaning" in parts:
        with local_cluster(args.workers) as cluster, distributed.Client(cluster):
            for title, results in cleaning(paths, args.rounds).items():
                report(f"{title}, persisted, on each library's persisted read, median of {args.rounds}",
                       results, size_mb)
        print(f"(load average {os.getloadavg()[0]:.2f} after the runs)")
    if not args.keep_data:
        shutil.rmtree(DATA_DIR, ignore_errors=True)


if __name__ == "__main__":
    main()
