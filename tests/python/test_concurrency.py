"""Calls that release the interpreter lock: shared readers and frames used from several threads at once give
the single-threaded results, and other Python threads run while a long read is under way."""

import random
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

import _tulmo_cpp as t

ROWS = 20_000
CATEGORIES = ["red", "green", "blue", "Red", ""]


def messy_csv(rows: int, seed: int) -> bytes:
    """Rows with nulls, padded and mixed-case text, categories, booleans and repeated records."""
    rng = random.Random(seed)
    lines = ["id,i,f,s,cat,flag"]
    for n in range(rows):
        if n % 7 == 3:
            lines.append(lines[-1])  # an exact duplicate for drop_duplicates
            continue
        i = "" if n % 11 == 0 else str(rng.randint(-50, 1000))
        f = "" if n % 13 == 0 else f"{rng.uniform(-10, 600):.2f}"
        s = rng.choice(["  Alpha ", "beta", " GAMMA", "42", " 7 ", "", "MiXeD case "])
        cat = rng.choice(CATEGORIES)
        flag = rng.choice(["true", "false", "", "TRUE"])
        lines.append(f"{n % 5000},{i},{f},{s},{cat},{flag}")
    return ("\n".join(lines) + "\n").encode()


def frame_value(frame):
    """Everything a frame shows to Python, as plain values."""
    columns = [frame.column_by_index(k) for k in range(frame.num_cols())]
    return frame.column_names(), frame.dtypes(), [column.to_python_list() for column in columns]


def read_in_chunks(path, config):
    """Each thread owns its chunk reader; only the file is shared."""
    reader = t.CsvChunkReader(config)
    reader.open(path)
    chunks = []
    while (chunk := reader.next_chunk(3_000)) is not None:
        chunks.append((frame_value(chunk[0]), [(b.row, b.expected, b.actual) for b in chunk[1]]))
    reader.close()
    return chunks


@pytest.fixture(scope="module")
def workload(tmp_path_factory):
    """Named calls over shared readers and one shared frame; each returns plain values to compare."""
    path = str(tmp_path_factory.mktemp("concurrency") / "messy.csv")
    with open(path, "wb") as out:
        out.write(messy_csv(ROWS, seed=7))
    plain = t.CsvReader()
    configured = t.CsvConfig()
    configured.null_values = ["", "NA"]
    configured.usecols = ["s", "i", "cat"]
    configured.dtype = {"i": "float64"}
    selective = t.CsvReader(configured)
    frame, _ = plain.read(path)
    ordinal = {"cat": {c: k for k, c in enumerate(CATEGORIES)}}

    def with_failures(result):
        return frame_value(result[0]), result[1]

    return {
        "read": lambda: frame_value(plain.read(path)[0]),
        "read_selected": lambda: frame_value(selective.read(path, on_bad_lines="skip")[0]),
        "scan_schema": lambda: plain.scan_schema(path),
        "scan_schema_sampled": lambda: selective.scan_schema(path, on_bad_lines="warn"),
        "chunks": lambda: read_in_chunks(path, configured),
        "drop_nulls": lambda: frame_value(t.drop_nulls(frame)),
        "drop_nulls_subset": lambda: frame_value(t.drop_nulls(frame, subset=["i", "f"])),
        "drop_duplicates": lambda: frame_value(t.drop_duplicates(frame, keep="last")),
        "drop_duplicates_none": lambda: frame_value(t.drop_duplicates(frame, subset=["id", "s"], keep="none")),
        "strip_whitespace": lambda: frame_value(t.strip_whitespace(frame)),
        "normalize_case": lambda: frame_value(t.normalize_case(frame, case_type="upper")),
        "cast_types": lambda: with_failures(t.cast_types(frame, {"s": "int64", "i": "float64"}, errors="report")),
        "cast_types_coerce": lambda: with_failures(t.cast_types(frame, {"flag": "string"}, errors="coerce")),
        "clip_numeric": lambda: frame_value(t.clip_numeric(frame, lower=0, upper=500)),
        "combine_columns": lambda: frame_value(t.combine_columns(frame, ["s", "cat", "i"], "|", "joined")),
        "safe_divide_columns": lambda: frame_value(t.safe_divide_columns(frame, "f", "i", "ratio", fill_value=-1.0)),
        "encode_one_hot_native": lambda: frame_value(t.encode_one_hot_native(frame, ["cat", "s"])),
        "encode_ordinal_native": lambda: frame_value(t.encode_ordinal_native(frame, ["cat"], ordinal)),
        "shared_frame_unchanged": lambda: frame_value(frame),
    }


def test_concurrent_calls_match_single_threaded_results(workload):
    expected = {name: call() for name, call in workload.items()}
    # Every call four times, in a shuffled order, so different operations overlap on the shared objects.
    jobs = [name for name in workload for _ in range(4)]
    random.Random(3).shuffle(jobs)
    with ThreadPoolExecutor(max_workers=4) as pool:
        results = list(zip(jobs, pool.map(lambda name: workload[name](), jobs)))
    mismatched = sorted({name for name, result in results if result != expected[name]})
    assert mismatched == []


def test_workload_results_are_meaningful(workload):
    # Guards the comparison above against trivial results (empty frames, all-null columns).
    names, dtypes, cells = workload["read"]()
    assert names == ["id", "i", "f", "s", "cat", "flag"]
    assert dtypes == {"id": "int64", "i": "int64", "f": "float64", "s": "string", "cat": "string", "flag": "bool"}
    assert len(cells[0]) == ROWS
    assert len(workload["drop_duplicates"]()[2][0]) < ROWS
    assert len(workload["cast_types"]()[1]) > 0
    assert "cat_red" in workload["encode_one_hot_native"]()[0]


# ------------------------------------------------------------------ other threads run during a read


def big_csv(path, megabytes: int):
    block = "".join(f"{n},{n * 0.25},word{n % 97},{'true' if n % 2 else 'false'}\n" for n in range(20_000))
    with open(path, "w") as out:
        out.write("a,b,c,d\n")
        written = 0
        while written < megabytes * 1_000_000:
            out.write(block)
            written += len(block)
    return written // len(block) * 20_000


def read_whole(path):
    return t.CsvReader().read(path)[0]


def read_one_chunk(path):
    reader = t.CsvChunkReader()
    reader.open(path)
    frame, _ = reader.next_chunk(10_000_000)
    reader.close()
    return frame


@pytest.mark.parametrize("call", [read_whole, read_one_chunk])
def test_other_threads_run_during_a_long_read(tmp_path, call):
    path = str(tmp_path / "big.csv")
    rows = big_csv(path, megabytes=30)
    counter = [0]
    started, finished = threading.Event(), threading.Event()
    seen = {}

    def reader_thread():
        started.set()
        before = counter[0]
        frame = call(path)
        seen["increments"] = counter[0] - before
        seen["rows"] = frame.num_rows()
        finished.set()

    # With a switch interval far longer than the read, the interpreter never takes the lock from the reading
    # thread by force: the counter below can advance between "before" and the end of the call only if the
    # call itself lets the lock go. sleep(0) hands the lock back so the reading thread is never kept waiting.
    old_interval = sys.getswitchinterval()
    sys.setswitchinterval(60.0)
    try:
        worker = threading.Thread(target=reader_thread)
        worker.start()
        started.wait()
        while not finished.is_set():
            counter[0] += 1
            time.sleep(0)
        worker.join()
    finally:
        sys.setswitchinterval(old_interval)
    assert seen["rows"] == rows
    assert seen["increments"] > 10
