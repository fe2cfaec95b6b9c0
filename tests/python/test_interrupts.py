"""Ctrl-C during every long call: a real SIGINT sent from another process 0.2 s into the call must end it
with KeyboardInterrupt soon after (0.5 s is a generous bound, not a benchmark), with the input frame as
it was and no output file or temporary left behind.

Inputs are sized so that each call, left alone, runs for well over a second on a busy machine; wide
frames repeat one column's payload under many names, which costs the memory of one column."""

import os
import signal
import subprocess
import time
import types

import numpy as np
import pytest

import _tulmo_cpp as t

pa = pytest.importorskip("pyarrow")
pc = pytest.importorskip("pyarrow.compute")

ROWS = 10_000_000
SIGNAL_AFTER = 0.2  # seconds into the call
REACTION_BOUND = 0.5  # seconds from the signal to KeyboardInterrupt
CATEGORIES = [f"c{k}" for k in range(50)]


def interrupted(call):
    """Runs call() and has another process send this one SIGINT SIGNAL_AFTER seconds in; gives the
    seconds from the signal to the KeyboardInterrupt, and fails when the call ends without one. The
    sender is a process rather than a thread of this one, since calls that hold the interpreter lock
    would keep a Python thread from running until they end."""
    sender = subprocess.Popen(["sh", "-c", f"sleep {SIGNAL_AFTER}; date +%s.%N; kill -INT {os.getpid()}"],
                              stdout=subprocess.PIPE, text=True)
    try:
        call()
    except KeyboardInterrupt:
        reacted = time.time()
        return reacted - float(sender.communicate()[0])
    previous = signal.signal(signal.SIGINT, signal.SIG_IGN)  # the signal may still be on its way
    try:
        sender.communicate()
    finally:
        signal.signal(signal.SIGINT, previous)
    pytest.fail("the call ended without KeyboardInterrupt: make its input larger")


def base_table():
    rng = np.random.default_rng(7)
    ints = rng.integers(0, 1_000_000, ROWS)
    missing = ints % 7 == 0
    padded = pc.binary_join_element_wise(" K", pa.array(ints).cast(pa.string()), " ", "")
    return pa.table({
        "s": pc.if_else(pa.array(missing), pa.scalar(None, pa.string()), padded),
        "i": pa.array(ints, mask=missing),
        "f": pa.array(rng.random(ROWS)),
        "c": pc.take(pa.array(CATEGORIES), pa.array(rng.integers(0, len(CATEGORIES), ROWS))),
    })


def repeated(frame, name, copies):
    """A frame of `copies` columns name0, name1, ... sharing the payload of frame's column `name`."""
    wide = t.Frame()
    single = frame.select_columns([name])
    for k in range(copies):
        wide.add_column(t.rename_columns(single, {name: f"{name}{k}"}).column_by_index(0))
    return wide


@pytest.fixture(scope="module")
def table():
    return base_table()


@pytest.fixture(scope="module")
def frame(table):
    return t.Frame.from_arrow(table)


@pytest.fixture(scope="module")
def numbers():
    """Two float64 columns n and d of 6 * ROWS rows, sharing one payload."""
    single = t.Frame.from_arrow(pa.table({"n": np.linspace(-1.0, 1.0, 6 * ROWS)}))
    both = single.clone()
    both.add_column(t.rename_columns(single, {"n": "d"}).column_by_index(0))
    return both


@pytest.fixture(scope="module")
def big_csv(tmp_path_factory, frame):
    path = tmp_path_factory.mktemp("interrupts") / "big.csv"
    t.CsvWriter().write(frame, str(path))
    return str(path)


def fingerprint(frame):
    """What a change to a frame would alter: its shape, names and types, and per column its null count,
    the sum of its values (of its texts' lengths) and a sample of its cells."""
    table = pa.table(frame)
    sample = pa.array(np.linspace(0, frame.num_rows() - 1, 1000).astype(np.int64))
    digest = []
    for column in table.columns:
        text = pa.types.is_string(column.type) or pa.types.is_large_string(column.type)
        values = pc.binary_length(column) if text else column
        digest.append((column.null_count, pc.sum(values).as_py(), column.take(sample).to_pylist()))
    return frame.shape(), frame.column_names(), frame.dtypes(), digest


# case: (its input, built from the frames above, and the call on it)
TRANSFORMS = {
    "drop_nulls": (lambda inputs: repeated(inputs.frame, "s", 20), lambda x: t.drop_nulls(x)),
    "drop_duplicates": (lambda inputs: inputs.frame, lambda x: t.drop_duplicates(x)),
    "fill_nulls": (lambda inputs: repeated(inputs.frame, "s", 20), lambda x: t.fill_nulls(x, "x")),
    "strip_whitespace": (lambda inputs: repeated(inputs.frame, "s", 20), lambda x: t.strip_whitespace(x)),
    "normalize_case": (lambda inputs: repeated(inputs.frame, "s", 20),
                       lambda x: t.normalize_case(x, None, "title")),
    "cast_types": (lambda inputs: inputs.frame,
                   lambda x: t.cast_types(x, {"s": "int64", "f": "string", "c": "bool"}, "coerce")),
    "clip_numeric": (lambda inputs: repeated(inputs.frame, "f", 40), lambda x: t.clip_numeric(x, 0.25, 0.75)),
    "combine_columns": (lambda inputs: inputs.frame,
                        lambda x: t.combine_columns(x, ["s", "i", "f", "c"], "-", "out")),
    "safe_divide_columns": (lambda inputs: inputs.numbers, lambda x: t.safe_divide_columns(x, "n", "d", "out")),
    "encode_one_hot_native": (lambda inputs: inputs.frame, lambda x: t.encode_one_hot_native(x, ["c"])),
    "encode_ordinal_native": (lambda inputs: repeated(inputs.frame, "c", 20),
                              lambda x: t.encode_ordinal_native(x, x.column_names(), ordinal_codes(x))),
}


def ordinal_codes(frame):
    return {name: {category: k for k, category in enumerate(CATEGORIES)} for name in frame.column_names()}



@pytest.mark.parametrize("name", TRANSFORMS)
def test_transforms_stop_at_ctrl_c_and_leave_their_input(frame, numbers, name):
    build, call = TRANSFORMS[name]
    source = build(types.SimpleNamespace(frame=frame, numbers=numbers))
    before = fingerprint(source)
    assert interrupted(lambda: call(source)) < REACTION_BOUND
    assert fingerprint(source) == before


def test_from_arrow_stops_at_ctrl_c(table):
    wide = pa.table({f"s{k}": table.column("s") for k in range(8)})
    assert interrupted(lambda: t.Frame.from_arrow(wide)) < REACTION_BOUND


def range_types(path):
    return t.CsvReader().scan_range(path, 0, 1 << 20, "error")["types"]


READS = {
    "read": lambda path: t.CsvReader().read(path),
    "scan_schema": lambda path: t.CsvReader(t.CsvConfig(sample_size=1 << 40)).scan_schema(path),
    "scan_range": lambda path: t.CsvReader().scan_range(path, 0, os.path.getsize(path)),
    "read_range_inferred": lambda path: t.CsvReader().read_range_inferred(path, 0, os.path.getsize(path)),
    "read_range": lambda path: t.CsvReader().read_range(path, 0, os.path.getsize(path),
                                                        ["string", "int64", "float64", "string"], 0),
    "next_chunk, one thread": lambda path: opened(path, threads=1).next_chunk(2 * ROWS),
    "next_chunk, two threads": lambda path: opened(path, threads=2).next_chunk(2 * ROWS),
    "open with skip_rows": lambda path: t.CsvChunkReader(t.CsvConfig(skip_rows=1 << 40)).open(path),
}


def opened(path, **fields):
    reader = t.CsvChunkReader(t.CsvConfig(**fields))
    reader.open(path)
    return reader


@pytest.mark.parametrize("name", READS)
def test_reads_stop_at_ctrl_c(big_csv, name):
    assert interrupted(lambda: READS[name](big_csv)) < REACTION_BOUND


def test_an_interrupted_chunk_reader_is_closed_and_opens_again(big_csv):
    reader = opened(big_csv, threads=2)
    interrupted(lambda: reader.next_chunk(2 * ROWS))
    with pytest.raises(RuntimeError, match="not open"):
        reader.next_chunk(10)
    reader.open(big_csv)
    chunk, bad_rows = reader.next_chunk(3)
    assert chunk.num_rows() == 3 and chunk.column_names() == ["s", "i", "f", "c"] and bad_rows == []


def test_next_line_start_on_an_endless_input_stops_at_ctrl_c():
    assert interrupted(lambda: t.next_line_start("/dev/zero", 0)) < REACTION_BOUND


def test_next_line_start_ends_at_the_end_of_a_file_without_a_line_break(tmp_path):
    path = tmp_path / "no_break.csv"
    path.write_bytes(b"x" * 10_000 + b"\r")
    assert t.next_line_start(str(path), 5) == 10_001
    assert t.next_line_start(str(path), 20_000) == 20_000
    path.write_bytes(b"ab\r\ncd")
    assert [t.next_line_start(str(path), k) for k in range(6)] == [4, 4, 4, 4, 6, 6]


@pytest.mark.parametrize("threads", [1, 2])
def test_an_interrupted_write_keeps_the_old_file_and_leaves_no_temporary(tmp_path, frame, threads):
    wide = t.Frame()
    for name in ["s", "f", "c"]:
        copies = repeated(frame, name, 3)
        for k in range(copies.num_cols()):
            wide.add_column(copies.column_by_index(k))
    target = tmp_path / "out.csv"
    target.write_bytes(b"old,content\n1,2\n")
    writer = t.CsvWriter(t.CsvWriteConfig(threads=threads))
    assert interrupted(lambda: writer.write(wide, str(target))) < REACTION_BOUND
    assert target.read_bytes() == b"old,content\n1,2\n"
    assert os.listdir(tmp_path) == ["out.csv"]
    fresh = tmp_path / "new.csv"
    assert interrupted(lambda: writer.write(wide, str(fresh))) < REACTION_BOUND
    assert os.listdir(tmp_path) == ["out.csv"]
