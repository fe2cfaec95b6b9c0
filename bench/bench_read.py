#!/usr/bin/env python3
"""Throughput and memory of the CSV reader and writer, next to pandas, pyarrow and polars.

    PYTHONPATH=build python3 bench/bench_read.py [--mb 200] [--runs 2] [--only read|chunked|write|memory]
                                                 [--memory] [--keep-data] [--first-call]

Every measurement runs in a fresh subprocess, so page cache is the only thing the runs share. The readers run
on one thread in every library (POLARS_MAX_THREADS=1 is set before polars is imported). Throughput is the size
of the input file in MB (10^6 bytes) divided by the best wall time of --runs runs; "ours/peer" is our MB/s
over the peer's, so a value above 1 means we are faster. Peak RSS is the subprocess's VmHWM, the interpreter
and its imports included; "base" is the RSS before the file is touched, and growth/file is (peak - base) over
the file size.

The writer section writes the frame each library read from the mixed file and from a file of mostly doubles,
and times the write alone, in CPU seconds of the whole process (all its threads) and wall seconds: ours with
threads=1 and at its default (one thread per core), polars at one thread and at its default, pyarrow and
pandas at their defaults. "cpu ratio" is the peer's CPU time over ours with threads=1, "wall ratio" the peer's
wall time over ours at the default; above 1 means we use less.
"""

import argparse
import json
import os
import subprocess
import sys
import time
from pathlib import Path

BENCH_DIR = Path(__file__).resolve().parent
DATA_DIR = BENCH_DIR / "data"
CHUNK_ROWS = 100_000
GEN_BLOCK_ROWS = 250_000
SEED = 20240611

# ----------------------------------------------------------------------------------------------------------
# Data generation
# ----------------------------------------------------------------------------------------------------------

HEADER = ["id", "user_id", "qty", "price", "score", "active", "category", "city", "comment", "day",
          "note"]
CATEGORIES = ["books", "garden", "toys", "music", "tools", "food", "sport", "health", "auto", "beauty",
              "office", "pets"]
WORDS = ["lorem", "ipsum", "dolor", "sit", "amet", "quick", "brown", "fox", "jumps", "over", "lazy", "dog",
         "north", "south", "value", "order", "late", "early", "fine", "broken", "returned", "café", "naïve",
         "Ærø", "zoë"]


def csv_field(text):
    """Minimal quoting, as a careful writer would produce it."""
    if any(c in text for c in ',"\r\n'):
        return '"' + text.replace('"', '""') + '"'
    return text


def make_comment_pool(rng, size):
    """Long free-text cells; a few carry commas, quotes and line breaks of all three kinds."""
    pool = []
    for _ in range(size):
        words = rng.choice(WORDS, size=int(rng.integers(3, 20))).tolist()
        text = " ".join(words)
        roll = rng.random()
        if roll < 0.08:
            text = text.replace(" ", ", ", 2)
        elif roll < 0.10:
            text = f'he said "{words[0]}" twice'
        elif roll < 0.11:
            text = text.replace(" ", rng.choice(["\n", "\r\n", "\r"]), 1)
        pool.append(csv_field(text))
    return pool


def make_city_pool(rng, size):
    letters = list("abcdefghijklmnopqrstuvwxyz")
    return ["".join(rng.choice(letters, size=int(rng.integers(4, 11)))).title() for _ in range(size)]


def with_nulls(rng, values, null_share):
    """Blanks out a share of an object array of cell texts (an empty field is a null cell)."""
    values[rng.random(len(values)) < null_share] = ""
    return values


def render_mixed_block(rng, rows, pools):
    import numpy as np

    def pick(pool):
        return pool[rng.integers(0, len(pool), rows)]

    cents = rng.integers(0, 500_000, rows)
    columns = [
        np.strings.zfill(rng.integers(0, 10**8, rows).astype(str), 8).astype(object),   # leading zeros
        rng.integers(-10**12, 10**12, rows).astype(str).astype(object),
        with_nulls(rng, rng.integers(0, 1000, rows).astype(str).astype(object), 0.04),
        with_nulls(rng, np.char.add(np.char.add((cents // 100).astype(str), "."),
                                    np.strings.zfill((cents % 100).astype(str), 2)).astype(object), 0.03),
        rng.normal(0.0, 1000.0, rows).astype(str).astype(object),
        with_nulls(rng, pick(pools["bool"]), 0.02),
        pick(pools["category"]),
        pick(pools["city"]),
        with_nulls(rng, pick(pools["comment"]), 0.03),
        pick(pools["day"]),
        with_nulls(rng, pick(pools["note"]), 0.85),
    ]
    return "".join(line + "\n" for line in map(",".join, zip(*(c.tolist() for c in columns))))


def mixed_layout(rng):
    """Header and block renderer of the mixed file."""
    import numpy as np

    pools = {
        "bool": np.array(["true", "false"], dtype=object),
        "category": np.array(CATEGORIES, dtype=object),
        "city": np.array(make_city_pool(rng, 500), dtype=object),
        "comment": np.array(make_comment_pool(rng, 5000), dtype=object),
        "day": np.array([f"2024-{m:02d}-{d:02d}" for m in range(1, 13) for d in range(1, 29)], dtype=object),
        "note": np.array([csv_field(f"see ticket {i}, urgent") if i % 3 == 0 else f"ticket-{i}"
                          for i in range(300)], dtype=object),
    }
    return HEADER, lambda rows: render_mixed_block(rng, rows, pools)


DOUBLES_HEADER = ["id", "x", "y", "z", "price", "ratio", "tiny", "big", "score"]


def doubles_layout(rng):
    """Header and block renderer of the file of mostly doubles: eight float columns of assorted scales (prices
    with two decimals, values near 1e-6 and 1e9, a few nulls) beside an integer id."""
    import numpy as np

    def render(rows):
        columns = [
            rng.integers(0, 10**9, rows),
            rng.normal(0.0, 1.0, rows),
            rng.normal(0.0, 1000.0, rows),
            rng.uniform(-1e6, 1e6, rows),
            np.round(rng.uniform(0.0, 1000.0, rows), 2),
            rng.uniform(0.0, 1.0, rows),
            rng.normal(0.0, 1e-6, rows),
            rng.lognormal(20.0, 1.0, rows),
            rng.normal(50.0, 10.0, rows),
        ]
        texts = [c.astype(str).astype(object) for c in columns]
        with_nulls(rng, texts[-1], 0.05)
        return "".join(line + "\n" for line in map(",".join, zip(*(t.tolist() for t in texts))))

    return DOUBLES_HEADER, render


LAYOUTS = {"mixed": mixed_layout, "doubles": doubles_layout}


def generate_csv(path, megabytes, kind):
    """Writes a CSV of the given kind of about `megabytes` MB; returns its data row count."""
    import numpy as np

    header, render_block = LAYOUTS[kind](np.random.default_rng(SEED))
    target = int(megabytes * 1_000_000)
    rows = 0
    tmp = path.with_suffix(".tmp")
    with open(tmp, "w", encoding="utf-8", newline="") as out:
        out.write(",".join(header) + "\n")
        while out.tell() < target:
            block_rows = GEN_BLOCK_ROWS
            text = render_block(block_rows)
            encoded_len = len(text.encode("utf-8"))
            room = target - out.tell()
            if encoded_len > room:  # trim the last block to whole rows near the target size
                block_rows = max(1, int(block_rows * room / encoded_len))
                text = render_block(block_rows)
            out.write(text)
            rows += block_rows
    tmp.rename(path)
    path.with_suffix(".rows").write_text(str(rows))
    return rows


def ensure_data(megabytes, name_suffix="", kind="mixed"):
    DATA_DIR.mkdir(parents=True, exist_ok=True)
    path = DATA_DIR / f"{kind}_{megabytes:g}mb{name_suffix}.csv"
    rows_file = path.with_suffix(".rows")
    if path.exists() and rows_file.exists():
        return path, int(rows_file.read_text())
    print(f"generating {path.relative_to(BENCH_DIR.parent)} ({megabytes:g} MB) ...", flush=True)
    start = time.perf_counter()
    rows = generate_csv(path, megabytes, kind)
    print(f"  {rows} rows, {path.stat().st_size / 1e6:.1f} MB in {time.perf_counter() - start:.1f} s",
          flush=True)
    return path, rows


def remove_data(path):
    for p in (path, path.with_suffix(".rows"), path.with_suffix(".tmp")):
        p.unlink(missing_ok=True)

# ----------------------------------------------------------------------------------------------------------
# Tasks, each run inside a worker subprocess; each returns the number of data rows it handled
# ----------------------------------------------------------------------------------------------------------


def our_module():
    import _tulmo_cpp
    return _tulmo_cpp


def read_ours(path):
    m = our_module()
    frame, _bad = m.CsvReader(m.CsvConfig()).read(str(path))
    return frame.num_rows()


def read_pandas(path):
    import pandas as pd
    return len(pd.read_csv(path, engine="c"))


def read_pyarrow(path):
    import pyarrow.csv as pc
    # quoted cells may hold line breaks; without newlines_in_values its block splitter loses sync on them
    return pc.read_csv(path, read_options=pc.ReadOptions(use_threads=False),
                       parse_options=pc.ParseOptions(newlines_in_values=True)).num_rows


def read_polars(path):
    import polars as pl
    return pl.read_csv(path).height


def chunked_ours(path):
    m = our_module()
    reader = m.CsvChunkReader(m.CsvConfig())
    reader.open(str(path))
    rows = 0
    while (chunk := reader.next_chunk(CHUNK_ROWS)) is not None:
        rows += chunk[0].num_rows()
    reader.close()
    return rows


def chunked_pandas(path):
    import pandas as pd
    return sum(len(chunk) for chunk in pd.read_csv(path, engine="c", chunksize=CHUNK_ROWS))


def chunked_polars(path):
    import polars as pl
    if hasattr(pl, "read_csv_batched"):  # releases before 2.0
        reader = pl.read_csv_batched(path, batch_size=CHUNK_ROWS)
        rows = 0
        while (batches := reader.next_batches(1)) is not None:
            rows += sum(b.height for b in batches)
        return rows
    return sum(b.height for b in pl.scan_csv(path).collect_batches(chunk_size=CHUNK_ROWS))


def our_frame(path):
    """The frame to write: our reader's result, or built from pandas while the reader is missing."""
    m = our_module()
    if hasattr(m, "CsvReader"):
        return m.CsvReader(m.CsvConfig()).read(str(path))[0]
    import pandas as pd
    df = pd.read_csv(path, engine="c", dtype={"id": str})
    return m.Frame.from_dict({c: df[c].astype(object).where(df[c].notna(), None).tolist() for c in df})


def library(tool):
    """The library behind a tool name: "polars-1" is polars limited to one thread."""
    return tool.removesuffix("-1")


def write_prepare(tool, path):
    lib = library(tool)
    if lib == "ours":
        return our_frame(path)
    if lib == "pandas":
        import pandas as pd
        return pd.read_csv(path, engine="c")
    if lib == "pyarrow":
        import pyarrow.csv as pc
        return pc.read_csv(path, parse_options=pc.ParseOptions(newlines_in_values=True))
    import polars as pl
    return pl.read_csv(path)


def write_run(tool, data, out):
    lib = library(tool)
    if lib == "ours":
        m = our_module()
        config = m.CsvWriteConfig()
        if tool == "ours-1":
            config.threads = 1
        m.CsvWriter(config).write(data, str(out))
        return data.num_rows()
    if lib == "pandas":
        data.to_csv(out, index=False)
    elif lib == "pyarrow":
        import pyarrow.csv as pc
        pc.write_csv(data, out)
        return data.num_rows
    else:
        data.write_csv(out)
    return len(data)


READERS = {
    "read": {"ours": read_ours, "pandas": read_pandas, "pyarrow": read_pyarrow, "polars": read_polars},
    "chunked": {"ours": chunked_ours, "pandas": chunked_pandas, "polars": chunked_polars},
}
# Ours and polars on one thread and at their defaults; pyarrow and pandas at their defaults.
WRITERS = ["ours-1", "ours", "polars-1", "polars", "pyarrow", "pandas"]
LABELS = {
    ("read", "ours"): "tulmo CsvReader.read",
    ("read", "pandas"): "pandas read_csv (c)",
    ("read", "pyarrow"): "pyarrow read_csv (1 thr)",
    ("read", "polars"): "polars read_csv (1 thr)",
    ("chunked", "ours"): "tulmo CsvChunkReader",
    ("chunked", "pandas"): "pandas chunksize",
    ("chunked", "polars"): "polars batches (1 thr)",
    ("write", "ours-1"): "tulmo write (1 thr)",
    ("write", "ours"): "tulmo write (default)",
    ("write", "polars-1"): "polars write_csv (1 thr)",
    ("write", "polars"): "polars write_csv (default)",
    ("write", "pyarrow"): "pyarrow write_csv",
    ("write", "pandas"): "pandas to_csv",
}


def missing_our_class(task):
    """Why our side of a task cannot run yet (None when the module has what it needs)."""
    needed = {"read": ["CsvReader", "CsvConfig"], "chunked": ["CsvChunkReader", "CsvConfig"],
              "write": ["CsvWriter"]}[task]
    try:
        m = our_module()
    except ImportError as exc:
        return f"cannot import _tulmo_cpp ({exc})"
    missing = [name for name in needed if not hasattr(m, name)]
    return f"module has no {', '.join(missing)} yet" if missing else None


def vm_kb(field):
    """A kB figure of /proc/self/status: VmRSS now, VmHWM the peak so far."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"{field} missing from /proc/self/status")


def worker(task, tool, path):
    """Runs one task once in this (fresh) process and prints one JSON line: wall and CPU seconds (all threads
    of the process) of the timed part."""
    if library(tool) == "polars":
        import polars  # noqa: F401  imported before the clock starts, like the other libraries
    elif library(tool) in ("pandas", "pyarrow"):
        import pandas  # noqa: F401
        import pyarrow.csv  # noqa: F401
    else:
        our_module()
    base_kb = vm_kb("VmRSS")
    out_mb = None
    if task == "write":
        data = write_prepare(tool, path)
        out = path.with_name(f"out_{tool}_{path.stem}.csv")
        try:
            start, cpu_start = time.perf_counter(), time.process_time()
            rows = write_run(tool, data, out)
            seconds, cpu = time.perf_counter() - start, time.process_time() - cpu_start
            out_mb = out.stat().st_size / 1e6
        finally:
            out.unlink(missing_ok=True)
    else:
        start, cpu_start = time.perf_counter(), time.process_time()
        rows = READERS[task][tool](path)
        seconds, cpu = time.perf_counter() - start, time.process_time() - cpu_start
    print(json.dumps({"seconds": seconds, "cpu": cpu, "rows": rows, "peak_kb": vm_kb("VmHWM"),
                      "base_kb": base_kb, "out_mb": out_mb}))

# ----------------------------------------------------------------------------------------------------------
# Driver
# ----------------------------------------------------------------------------------------------------------


def run_worker(task, tool, path):
    one_thread = task != "write" or tool.endswith("-1")
    env = dict(os.environ, POLARS_MAX_THREADS="1", OMP_NUM_THREADS="1", ARROW_NUM_THREADS="1") if one_thread \
        else dict(os.environ)
    cmd = [sys.executable, str(Path(__file__).resolve()), "--worker", task, tool, str(path)]
    proc = subprocess.run(cmd, env=env, capture_output=True, text=True)
    if proc.returncode != 0:
        last = (proc.stderr.strip().splitlines() or ["(no message)"])[-1]
        return {"error": last[:160]}
    return json.loads(proc.stdout.strip().splitlines()[-1])


def best_results(task, tools, path, runs):
    """Best run of each tool. The tools take turns run by run, so a change in the machine's load (other jobs,
    page cache) hits all of them alike and the ratios stay fair."""
    results = {}
    for _ in range(runs):
        for tool in tools:
            if "error" in results.get(tool, {}):
                continue
            result = run_worker(task, tool, path)
            kept = results.get(tool)
            if kept is None or "error" in result:
                results[tool] = result
            else:
                peak_kb = max(kept["peak_kb"], result["peak_kb"])
                results[tool] = min(kept, result, key=lambda r: r["seconds"]) | {
                    "peak_kb": peak_kb, "cpu": min(kept["cpu"], result["cpu"])}
    return results


def print_throughput(title, task, tools, path, rows_expected, runs):
    size_mb = path.stat().st_size / 1e6
    print(f"\n== {title}: {path.name}, {size_mb:.1f} MB, {rows_expected} rows, best of {runs} ==")
    print(f"{'':26} {'seconds':>8} {'MB/s':>8} {'ours/peer':>10} {'rows':>10} {'peak RSS':>10}")
    missing = missing_our_class(task)
    results = best_results(task, [tool for tool in tools if tool != "ours" or not missing], path, runs)
    ours_rate = None
    for tool in tools:
        label = LABELS[(task, tool)]
        if tool == "ours" and missing:
            print(f"{label:26} skipped: {missing}")
            continue
        result = results[tool]
        if "error" in result:
            print(f"{label:26} failed: {result['error']}")
            continue
        rate = size_mb / result["seconds"]
        if tool == "ours":
            ours_rate = rate
            ratio = "-"
        else:
            ratio = f"{ours_rate / rate:.2f}x" if ours_rate else "n/a"
        flag = "" if result["rows"] == rows_expected else " !"
        print(f"{label:26} {result['seconds']:8.3f} {rate:8.1f} {ratio:>10} {result['rows']:>10}{flag:2}"
              f"{kb_to_mb(result['peak_kb']):7.0f} MB", flush=True)


def print_writes(path, rows_expected, runs):
    """The writers on the frame each library read from path: CPU against ours on one thread, wall against ours
    at its default."""
    size_mb = path.stat().st_size / 1e6
    print(f"\n== write: {path.name}, {size_mb:.1f} MB, {rows_expected} rows, best of {runs} ==")
    print(f"{'':28} {'cpu s':>7} {'wall s':>7} {'MB/s':>7} {'cpu ratio':>10} {'wall ratio':>11} {'rows':>9}"
          f" {'peak RSS':>9}  output")
    missing = missing_our_class("write")
    tools = [tool for tool in WRITERS if library(tool) != "ours" or not missing]
    results = best_results("write", tools, path, runs)
    ours_cpu = results.get("ours-1", {}).get("cpu")
    ours_wall = results.get("ours", {}).get("seconds")
    for tool in WRITERS:
        label = LABELS[("write", tool)]
        if library(tool) == "ours" and missing:
            print(f"{label:28} skipped: {missing}")
            continue
        result = results[tool]
        if "error" in result:
            print(f"{label:28} failed: {result['error']}")
            continue
        cpu_ratio = f"{result['cpu'] / ours_cpu:.2f}x" if ours_cpu and library(tool) != "ours" else "-"
        wall_ratio = f"{result['seconds'] / ours_wall:.2f}x" if ours_wall and library(tool) != "ours" else "-"
        flag = "" if result["rows"] == rows_expected else " !"
        print(f"{label:28} {result['cpu']:7.3f} {result['seconds']:7.3f} {size_mb / result['seconds']:7.1f}"
              f" {cpu_ratio:>10} {wall_ratio:>11} {result['rows']:>9}{flag:2}{kb_to_mb(result['peak_kb']):6.0f} MB"
              f"  {result['out_mb']:.1f} MB", flush=True)


def kb_to_mb(kib):
    return kib * 1024 / 1e6


def print_memory(path, rows_expected, groups):
    size_mb = path.stat().st_size / 1e6
    print(f"\n== peak memory: {path.name}, {size_mb:.1f} MB, {rows_expected} rows, one run per process ==")
    print(f"{'':26} {'peak RSS':>10} {'base':>8} {'peak-base':>10} {'growth/file':>12}")
    for task, tools in groups:
        for tool in tools:
            label = LABELS[(task, tool)]
            if tool == "ours" and (missing := missing_our_class(task)):
                print(f"{label:26} skipped: {missing}")
                continue
            result = run_worker(task, tool, path)
            if "error" in result:
                print(f"{label:26} failed: {result['error']}")
                continue
            peak, base = kb_to_mb(result["peak_kb"]), kb_to_mb(result["base_kb"])
            print(f"{label:26} {peak:7.0f} MB {base:5.0f} MB {peak - base:7.0f} MB {(peak - base) / size_mb:11.2f}x",
                  flush=True)


def versions():
    parts = [f"python {sys.version.split()[0]}"]
    for name in ("numpy", "pandas", "pyarrow", "polars"):
        probe = subprocess.run([sys.executable, "-c", f"import {name}; print({name}.__version__)"],
                               capture_output=True, text=True, env=dict(os.environ, POLARS_MAX_THREADS="1"))
        parts.append(f"{name} {probe.stdout.strip() or 'missing'}")
    return ", ".join(parts)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--mb", type=float, default=200, help="size of the generated CSV in MB (default 200)")
    parser.add_argument("--runs", type=int, default=2, help="runs per measurement, best is kept (default 2)")
    parser.add_argument("--only", choices=["read", "chunked", "write", "memory"], help="run one section")
    parser.add_argument("--memory", action="store_true",
                        help="also measure the chunked readers on a file ten times larger (deleted afterwards)")
    parser.add_argument("--keep-data", action="store_true", help="keep the generated file in bench/data")
    parser.add_argument("--first-call", action="store_true",
                        help="only the first read in a fresh interpreter, CPU and wall seconds, on the mixed file "
                             "and a file of short records (see bench_first_call.py)")
    parser.add_argument("--worker", nargs=3, metavar=("TASK", "TOOL", "PATH"), help=argparse.SUPPRESS)
    args = parser.parse_args()

    if args.worker:
        task, tool, path = args.worker
        worker(task, tool, Path(path))
        return

    print(versions())
    if args.first_call:
        import bench_first_call
        bench_first_call.run(max(args.runs, 3))
        return
    path, rows = ensure_data(args.mb)
    sections = [args.only] if args.only else ["read", "chunked", "write", "memory"]
    try:
        if "read" in sections:
            print_throughput("whole-file read", "read", READERS["read"], path, rows, args.runs)
        if "chunked" in sections:
            print_throughput(f"chunked read, {CHUNK_ROWS} rows per chunk", "chunked", READERS["chunked"], path,
                             rows, args.runs)
        if "write" in sections:
            print_writes(path, rows, args.runs)
            doubles_path, doubles_rows = ensure_data(args.mb, kind="doubles")
            try:
                print_writes(doubles_path, doubles_rows, args.runs)
            finally:
                if not args.keep_data:
                    remove_data(doubles_path)
        if "memory" in sections:
            print_memory(path, rows, [("read", READERS["read"]), ("chunked", READERS["chunked"])])
        if args.memory:
            big_path, big_rows = ensure_data(args.mb * 10, name_suffix="_x10")
            try:
                print_memory(big_path, big_rows, [("chunked", READERS["chunked"])])
            finally:
                remove_data(big_path)
    finally:
        if not args.keep_data:
            remove_data(path)


if __name__ == "__main__":
    main()
