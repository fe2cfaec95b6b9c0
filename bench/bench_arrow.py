#!/usr/bin/env python3
"""Arrow hand-off: a frame of ints, floats and texts out to pyarrow and polars and back in, next to the
same conversions between pyarrow and pandas (and polars' own, for reference).

    PYTHONPATH=build python3 bench/bench_arrow.py [--rows 3000000] [--repeat 5]

The table is generated in memory (5% nulls in every column). Each timing is the best of --repeat runs of
the conversion alone, results dropped between runs. Exports are timed at a tenth of --rows and at --rows:
a hand-over without copies takes the same time at both sizes. Imports copy the values; their speed is
given in GB/s of Arrow buffers read. Peers run at their defaults.
"""

import argparse
import gc
import math
import time

import numpy as np
import pandas as pd
import polars as pl
import pyarrow as pa
import pyarrow.compute as pc

import _tulmo_cpp as t

SEED = 20251215


def arrow_table(rows):
    rng = np.random.default_rng(SEED)
    nulls = lambda: rng.random(rows) < 0.05  # noqa: E731
    ints = pa.array(rng.integers(-10**9, 10**9, rows), mask=nulls())
    floats = pa.array(rng.normal(0, 1000, rows), mask=nulls())
    # Texts of 6 to 20 bytes: "item-<number>" with a varying tail.
    numbers = pa.array(rng.integers(0, 10**12, rows))
    texts = pc.binary_join_element_wise("item-", pc.cast(numbers, pa.string()), "")
    texts = pc.if_else(pa.array(nulls()), pa.scalar(None, pa.string()), texts)
    return pa.table({"ints": ints, "floats": floats, "texts": pc.cast(texts, pa.large_string())})


def best_time(op, repeat):
    best = math.inf
    for _ in range(repeat):
        gc.collect()
        start = time.perf_counter()
        result = op()
        best = min(best, time.perf_counter() - start)
        del result
    return best


def arrow_bytes(table):
    return sum(buffer.size for column in table.columns for chunk in column.chunks for buffer in chunk.buffers()
               if buffer is not None)


def fmt_ms(seconds):
    return f"{seconds * 1e3:9.3f} ms"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=3_000_000)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()

    print(f"pyarrow {pa.__version__}, polars {pl.__version__}, pandas {pd.__version__}; best of {args.repeat}")
    small_rows = args.rows // 10
    tables = {n: arrow_table(n) for n in (small_rows, args.rows)}
    frames = {n: t.Frame.from_arrow(table) for n, table in tables.items()}

    print(f"\nexport (hand-over) at {small_rows:,} and {args.rows:,} rows")
    exports = {
        "tulmo -> pyarrow  pa.table(frame)": lambda n: (lambda: pa.table(frames[n])),
        "tulmo -> polars   pl.DataFrame(frame)": lambda n: (lambda: pl.DataFrame(frames[n])),
        "tulmo -> pandas   pd.DataFrame.from_arrow(frame)": lambda n: (lambda: pd.DataFrame.from_arrow(frames[n])),
        "pyarrow -> pandas table.to_pandas()": lambda n: (lambda: tables[n].to_pandas()),
        "pyarrow -> polars pl.from_arrow(table)": lambda n: (lambda: pl.from_arrow(tables[n])),
    }
    results = {}
    for label, make in exports.items():
        small, large = (best_time(make(n), args.repeat) for n in (small_rows, args.rows))
        results[label] = large
        print(f"  {label:<50} {fmt_ms(small)} {fmt_ms(large)}   x{large / small:5.2f} for 10x the rows")

    table = tables[args.rows]
    polars_frame = pl.from_arrow(table)
    pandas_frame = table.to_pandas()
    size = arrow_bytes(table)
    print(f"\nimport (copy) at {args.rows:,} rows, {size / 1e6:.0f} MB of Arrow buffers")
    imports = {
        "pyarrow -> tulmo  Frame.from_arrow(table)": lambda: t.Frame.from_arrow(table),
        "polars -> tulmo   Frame.from_arrow(polars_frame)": lambda: t.Frame.from_arrow(polars_frame),
        "pandas -> tulmo   Frame.from_arrow(pandas_frame)": lambda: t.Frame.from_arrow(pandas_frame),
        "pandas -> pyarrow pa.Table.from_pandas(df)": lambda: pa.Table.from_pandas(pandas_frame),
        "polars -> pyarrow polars_frame.to_arrow()": lambda: polars_frame.to_arrow(),
    }
    for label, op in imports.items():
        seconds = best_time(op, args.repeat)
        results[label] = seconds
        print(f"  {label:<50} {fmt_ms(seconds)}   {size / seconds / 1e9:6.2f} GB/s")

    print("\nratios (peer time / ours; above 1: ours is faster)")
    pairs = [
        ("export to pyarrow vs pyarrow -> pandas", "pyarrow -> pandas table.to_pandas()",
         "tulmo -> pyarrow  pa.table(frame)"),
        ("export to polars vs pyarrow -> polars", "pyarrow -> polars pl.from_arrow(table)",
         "tulmo -> polars   pl.DataFrame(frame)"),
        ("import from pyarrow vs pandas -> pyarrow", "pandas -> pyarrow pa.Table.from_pandas(df)",
         "pyarrow -> tulmo  Frame.from_arrow(table)"),
        ("import from pandas vs pandas -> pyarrow", "pandas -> pyarrow pa.Table.from_pandas(df)",
         "pandas -> tulmo   Frame.from_arrow(pandas_frame)"),
    ]
    for label, peer, ours in pairs:
        print(f"  {label:<45} {results[peer] / results[ours]:8.2f}")


if __name__ == "__main__":
    main()
