#!/usr/bin/env python3
"""Cleaning transforms and encoders next to their pandas equivalents, on one generated table.

    PYTHONPATH=build python3 bench/bench_transforms.py [--rows 2000000] [--repeat 5] [--only drop,cast,...] [--fresh]

A CSV of --rows rows is generated once into bench/data/ and loaded by both sides (ours with CsvReader when the
module has it, else Frame.from_dict from the pandas columns). Every operation gets its input prepared before the
clock starts: row operations work on the whole table on both sides; column operations on the columns they touch
(ours a frame of those columns, pandas the Series or sub-frame), so neither side pays for carrying unrelated
columns along. Each timing is the median of --repeat runs of the operation alone, both sides in one process; the
result is dropped between runs. Beside it stands the first call: the first run of the operation in this process, or
with --fresh the only run in an interpreter started for that operation (after loading the table, before any other
operation). "pandas/ours" above 1 means we are faster.
"""

import argparse
import gc
import math
import statistics
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pandas as pd

import _tulmo_cpp as t

DATA_DIR = Path(__file__).resolve().parent / "data"
SEED = 20240917
CATEGORIES = ["books", "garden", "toys", "music", "tools", "food", "sport", "health", "auto", "beauty",
              "office", "pets"]
FIRST = ["alice", "BOB", "Carla", "dmitri", "Eve", "frank", "GRACE", "Hana", "ivan", "Jules", "kofi", "Lena",
         "mateo", "Nora", "oskar", "Priya", "quinn", "Rosa", "sven", "Tariq"]
LAST = ["smith", "NGUYEN", "Garcia", "o'brien", "Muller", "kowalski", "ROSSI", "Tanaka", "silva", "Dubois"]
PADS = ["", "", "", " ", "  ", "\t", " \t "]
KEYS = ["category", "city", "den"]


def generate(path, rows):
    rng = np.random.default_rng(SEED)

    def pick(pool):
        return np.asarray(pool, dtype=object)[rng.integers(0, len(pool), rows)]

    def blank(values, share):
        values = values.astype(object)
        values[rng.random(rows) < share] = ""
        return values

    cities = [f"City{k:03d}" for k in range(400)]
    names = pick(PADS) + pick(FIRST) + " " + pick(LAST) + pick(PADS)
    numbers = np.char.mod("%.2f", rng.uniform(0, 1000, rows)).astype(object)
    numbers[rng.random(rows) < 0.03] = "bad"
    table = pd.DataFrame({
        "category": pick(CATEGORIES),
        "city": pick(cities),
        "name": names,
        "qty": blank(rng.integers(0, 1000, rows), 0.05),
        "price": blank(np.char.mod("%.2f", rng.uniform(0, 1000, rows)), 0.05),
        "den": rng.integers(0, 10, rows),
        "numtext": numbers,
    })
    DATA_DIR.mkdir(exist_ok=True)
    table.to_csv(path, index=False)


def load_ours(path, df):
    if hasattr(t, "CsvReader"):
        frame, bad_rows = t.CsvReader(t.CsvConfig()).read(str(path))
        assert not bad_rows
        return frame
    columns = {name: [None if isinstance(v, float) and math.isnan(v) else v for v in df[name].tolist()]
               for name in df.columns}
    return t.Frame.from_dict(columns)


def first_and_median_time(op, repeat):
    times = []
    for _ in range(repeat):
        gc.collect()
        start = time.perf_counter()
        result = op()
        times.append(time.perf_counter() - start)
        del result
    return times[0], statistics.median(times)


def fresh_first_times(rows, label):
    """Our and pandas' first call of one operation, each timed in an interpreter of its own."""
    times = []
    for side in ("ours", "pandas"):
        child = subprocess.run([sys.executable, __file__, "--rows", str(rows), "--first-call", label, "--side", side],
                               check=True, capture_output=True, text=True)
        times.append(float(child.stdout.split()[-1]))
    return times


def cases(frame, df):
    """(label, our operation, pandas operation), inputs bound outside the timed calls."""
    sub = frame.select_columns
    name_f, name_s = sub(["name"]), df["name"].copy()
    num_f, num_df = sub(["qty", "price"]), df[["qty", "price"]].copy()
    text_f, text_s = sub(["numtext"]), df["numtext"].copy()
    price_f, price_s = sub(["price"]), df["price"].copy()
    div_f, div_df = sub(["price", "den"]), df[["price", "den"]].copy()
    cat_f, cat_s = sub(["category"]), df["category"].copy()
    codes = {c: k for k, c in enumerate(sorted(CATEGORIES))}
    return [
        ("drop_nulls / dropna", lambda: t.drop_nulls(frame), lambda: df.dropna()),
        ("drop_duplicates keys first", lambda: t.drop_duplicates(frame, KEYS, "first"),
         lambda: df.drop_duplicates(KEYS, keep="first")),
        ("drop_duplicates keys last", lambda: t.drop_duplicates(frame, KEYS, "last"),
         lambda: df.drop_duplicates(KEYS, keep="last")),
        ("drop_duplicates keys none", lambda: t.drop_duplicates(frame, KEYS, "none"),
         lambda: df.drop_duplicates(KEYS, keep=False)),
        ("drop_duplicates all columns", lambda: t.drop_duplicates(frame), lambda: df.drop_duplicates()),
        ("fill_nulls / fillna", lambda: t.fill_nulls(num_f, 0), lambda: num_df.fillna(0)),
        ("strip_whitespace / str.strip", lambda: t.strip_whitespace(name_f), lambda: name_s.str.strip()),
        ("normalize_case / str.lower", lambda: t.normalize_case(name_f, case_type="lower"),
         lambda: name_s.str.lower()),
        ("cast_types / to_numeric", lambda: t.cast_types(text_f, {"numtext": "float64"}, "coerce"),
         lambda: pd.to_numeric(text_s, errors="coerce")),
        ("clip_numeric / clip", lambda: t.clip_numeric(price_f, 10, 500), lambda: price_s.clip(10, 500)),
        ("safe_divide_columns / division", lambda: t.safe_divide_columns(div_f, "price", "den", "ratio"),
         lambda: div_df["price"] / div_df["den"]),
        ("one-hot / get_dummies", lambda: t.encode_one_hot_native(cat_f, ["category"]),
         lambda: pd.get_dummies(cat_s, dtype=np.int64)),
        ("ordinal / map", lambda: t.encode_ordinal_native(cat_f, ["category"], {"category": codes}),
         lambda: cat_s.map(codes)),
    ]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=2_000_000)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--only", help="comma-separated label prefixes to run")
    parser.add_argument("--fresh", action="store_true", help="take each first call in a fresh interpreter")
    parser.add_argument("--first-call", help=argparse.SUPPRESS)  # child of --fresh: time this label once
    parser.add_argument("--side", choices=("ours", "pandas"), help=argparse.SUPPRESS)
    args = parser.parse_args()

    path = DATA_DIR / f"transforms_{args.rows}.csv"
    if not path.exists():
        print(f"generating {path} ...", flush=True)
        generate(path, args.rows)
    df = pd.read_csv(path)
    start = time.perf_counter()
    frame = load_ours(path, df)
    if args.first_call:
        ours, theirs = next((o, p) for label, o, p in cases(frame, df) if label == args.first_call)
        op = ours if args.side == "ours" else theirs
        print(first_and_median_time(op, 1)[0])
        return
    print(f"{args.rows} rows, our frame loaded in {time.perf_counter() - start:.2f} s; pandas {pd.__version__} "
          f"(text dtype {df['name'].dtype!r}); median of {args.repeat}; frame types {frame.dtypes()}")

    wanted = args.only.split(",") if args.only else None
    first = "first (fresh)" if args.fresh else "first"
    print(f"{'':34} {'median of repeated calls':>32}  {first + ' call':>32}")
    print(f"{'operation':34} {'ours s':>9} {'pandas s':>9} {'pandas/ours':>12}  {'ours s':>9} {'pandas s':>9} "
          f"{'pandas/ours':>12}")
    for label, ours, theirs in cases(frame, df):
        if wanted and not any(label.startswith(prefix) for prefix in wanted):
            continue
        our_first, our_time = first_and_median_time(ours, args.repeat)
        their_first, their_time = first_and_median_time(theirs, args.repeat)
        if args.fresh:
            our_first, their_first = fresh_first_times(args.rows, label)
        print(f"{label:34} {our_time:9.4f} {their_time:9.4f} {their_time / our_time:12.2f}  {our_first:9.4f} "
              f"{their_first:9.4f} {their_first / our_first:12.2f}", flush=True)


if __name__ == "__main__":
    main()
