"""Reading compressed CSV: the cost of each format against the plain read, ours beside the peers.

For a CSV file (default: a generated one of about 100 MB with numbers, dates and quoted texts), writes
its gzip (level 6), zstd, bzip2 and xz forms, then times each reader on each: the first call in a
fresh interpreter, and the median of repeated calls in one, wall and CPU seconds, imports outside
the timing. Ratios are against the same reader's plain read, first call to first call and
repeated to repeated.

    PYTHONPATH=build python3 bench/bench_compressed.py [file.csv] [--repeat N] [--formats gzip,zstd]
"""

import argparse
import bz2
import gzip
import lzma
import os
import random
import shutil
import subprocess
import sys
import tempfile

READERS = {
    "tulmo": "import _tulmo_cpp as t\nreader = t.CsvReader()\nrun = lambda path: reader.read(path)",
    "tulmo 1 thread": "import _tulmo_cpp as t\nreader = t.CsvReader(t.CsvConfig(threads=1))\n"
                      "run = lambda path: reader.read(path)",
    "pandas": "import pandas as pd\nrun = lambda path: pd.read_csv(path)",
    "polars": "import polars as pl\nrun = lambda path: pl.read_csv(path)",
    "pyarrow": "import pyarrow.csv as pc\nrun = lambda path: pc.read_csv(path)",
    "duckdb": "import duckdb\nrun = lambda path: duckdb.read_csv(path).arrow()",
}

TIMER = """
import sys, time, statistics
{setup}
path, repeat = sys.argv[1], int(sys.argv[2])
times = []
for _ in range(repeat):
    wall, cpu = time.perf_counter(), time.process_time()
    run(path)
    times.append((time.perf_counter() - wall, time.process_time() - cpu))
first = times[0]
rest = times[1:] or times
print(first[0], first[1], statistics.median(w for w, _ in rest), statistics.median(c for _, c in rest))
"""


def generated(path, rows=1_100_000):
    random.seed(7)
    cities = ["Zürich", "Lyon", "Oslo", "Madrid", "Rome", "Graz", "Bern"]
    with open(path, "w", encoding="utf-8") as f:
        f.write("id,city,price,qty,flag,day,note\n")
        for i in range(rows):
            f.write(f"{i},{random.choice(cities)},{random.random() * 1000:.2f},{random.randint(0, 500)},"
                    f"{random.choice(('true', 'false'))},2024-0{random.randint(1, 9)}-1{random.randint(0, 9)},"
                    f"\"text {random.randint(0, 99999)}, more\"\n")


def compressed_forms(path, formats, directory):
    data = open(path, "rb").read()
    forms = {"plain": path}
    # Names that tell the peers the format (they go by the name; we go by the bytes).
    suffixes = {"gzip": "gz", "zstd": "zst", "bzip2": "bz2", "xz": "xz"}
    makers = {"gzip": lambda d: gzip.compress(d, 6), "bzip2": bz2.compress, "xz": lzma.compress}
    for name in formats:
        target = os.path.join(directory, f"input.csv.{suffixes[name]}")
        if name == "zstd":
            if shutil.which("zstd") is None:
                continue
            subprocess.run(["zstd", "-q", "-f", path, "-o", target], check=True)
        else:
            with open(target, "wb") as f:
                f.write(makers[name](data))
        forms[name] = target
    return forms


def time_reader(name, path, repeat):
    script = TIMER.format(setup=READERS[name])
    done = subprocess.run([sys.executable, "-c", script, path, str(repeat)], capture_output=True, text=True)
    if done.returncode != 0:
        return None
    return tuple(float(x) for x in done.stdout.split())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("file", nargs="?")
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--formats", default="gzip,zstd,bzip2,xz")
    parser.add_argument("--readers", default=",".join(READERS))
    args = parser.parse_args()
    directory = tempfile.mkdtemp(prefix="bench-compressed-")
    path = args.file or os.path.join(directory, "input.csv")
    if not args.file:
        generated(path)
    forms = compressed_forms(path, args.formats.split(","), directory)
    print(f"input {os.path.getsize(path) / 1e6:.1f} MB; " +
          ", ".join(f"{k} {os.path.getsize(v) / 1e6:.1f} MB" for k, v in forms.items() if k != "plain"))
    print(f"{'reader':<16}{'format':<8}{'first wall':>11}{'first cpu':>10}{'wall':>8}{'cpu':>8}"
          f"{'first x plain':>15}{'wall x plain':>14}")
    for reader in args.readers.split(","):
        plain_first = plain_wall = None
        for form, form_path in forms.items():
            result = time_reader(reader, form_path, args.repeat)
            if result is None:
                print(f"{reader:<16}{form:<8}{'failed':>11}")
                continue
            first_wall, first_cpu, wall, cpu = result
            if form == "plain":
                plain_first, plain_wall = first_wall, wall
            first_ratio = f"{first_wall / plain_first:.2f}" if plain_first else "-"
            ratio = f"{wall / plain_wall:.2f}" if plain_wall else "-"
            print(f"{reader:<16}{form:<8}{first_wall:>11.3f}{first_cpu:>10.3f}{wall:>8.3f}{cpu:>8.3f}"
                  f"{first_ratio:>15}{ratio:>14}")
    shutil.rmtree(directory)


if __name__ == "__main__":
    main()
