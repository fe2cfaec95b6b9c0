"""Calls that release the interpreter lock: shared readers and frames used from several threads at once give
the single-threaded results, and other Python threads run while a long read is under way."""

import random
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

import _tulmo_cpp as t
from lock_probe import ticks_during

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
    frame, ticks = ticks_during(lambda: call(path))
    assert frame.num_rows() == rows
    assert ticks > 10


# ------------------------------------------------------------------ a frame changed while it is being read

STRESS_ROWS = 30_000
STRESS_CYCLES = 6
ADDED_PER_CYCLE = 20  # the column vector grows past its capacity a few times in each cycle


def added_column(k: int):
    """Column extra_k holding k in every row: a half-added or torn column shows as a wrong name or value."""
    return t.Frame.from_dict({f"extra_{k}": [k] * STRESS_ROWS}).column_by_index(0)


def check_added_columns(frame, base_names):
    """The frame's columns are the base ones, then extra_0, extra_1, ... each whole; returns how many."""
    names = frame.column_names()
    assert names[: len(base_names)] == base_names
    added = names[len(base_names):]
    assert added == [f"extra_{k}" for k in range(len(added))]
    for k, name in enumerate(added):
        values = frame.column_by_name(name).to_numpy_int()
        assert len(values) == frame.num_rows() and (values == k).all()
    return len(added)


def test_transforms_and_writes_see_whole_frames_while_another_thread_changes_it(tmp_path):
    source, written = str(tmp_path / "stress.csv"), str(tmp_path / "written.csv")
    with open(source, "wb") as out:
        out.write(messy_csv(STRESS_ROWS, seed=11))
    reference, _ = t.CsvReader().read(source)
    base_names = reference.column_names()
    transforms = {
        "drop_nulls": lambda f: t.drop_nulls(f),
        "drop_duplicates": lambda f: t.drop_duplicates(f, keep="last"),
        "strip_whitespace": lambda f: t.strip_whitespace(f),
        "normalize_case": lambda f: t.normalize_case(f, case_type="title"),
        "fill_nulls": lambda f: t.fill_nulls(f, 0, subset=["i"]),
        "clip_numeric": lambda f: t.clip_numeric(f, lower=0, upper=100),
    }
    # What each transform gives on the unchanged frame; added columns (no nulls, one value) change none of it.
    expected = {name: frame_value(op(reference)) for name, op in transforms.items()}
    expected_read = frame_value(reference)
    failures, added_counts_seen = [], set()

    def reads_transforms_and_writes(frame, done):
        try:
            assert frame_value(t.CsvReader().read(source)[0]) == expected_read
            while not done.is_set():
                for name, op in transforms.items():
                    result = op(frame)
                    added_counts_seen.add(check_added_columns(result, base_names))
                    assert frame_value(result.select_columns(base_names)) == expected[name], name
            t.CsvWriter().write(frame, written)
            back, _ = t.CsvReader().read(written)
            assert back.num_rows() == STRESS_ROWS and check_added_columns(back, base_names) == ADDED_PER_CYCLE
        except Exception as error:  # the message is kept; the assertion below reports it
            failures.append(f"worker: {error!r}")

    def changes_the_frame(frame, done):
        try:
            for k in range(ADDED_PER_CYCLE):
                frame.add_column(added_column(k))
                picked = frame.select_columns(["s", f"extra_{k}"])
                assert picked.column_by_name(f"extra_{k}").at(0) == k
                taken = frame.column_by_name("s")
                taken.push_back("only in the taken column")
                assert frame.column_by_name("s").size() == STRESS_ROWS
                time.sleep(0.002)
        except Exception as error:
            failures.append(f"changer: {error!r}")
        finally:
            done.set()

    old_interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)  # hand the lock over often, so the two threads interleave finely
    try:
        for _ in range(STRESS_CYCLES):
            frame, done = t.CsvReader().read(source)[0], threading.Event()
            threads = [threading.Thread(target=work, args=(frame, done))
                       for work in (reads_transforms_and_writes, changes_the_frame)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
            assert check_added_columns(frame, base_names) == ADDED_PER_CYCLE
    finally:
        sys.setswitchinterval(old_interval)
    assert failures == []
    # The worker met the frames at several stages of their growth, not all before or all after it.
    assert len(added_counts_seen) > 3
