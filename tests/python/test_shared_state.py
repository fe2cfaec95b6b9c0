"""Objects shared between Python threads, and Python objects that change what the module is reading.

Each case once crashed the interpreter or read freed memory: a column grown by another thread while its
first NumPy array was being made, one chunk reader used by several threads and closed under them, and
from_dict input whose elements empty their own list when converted. `make test` also runs this file
against the module built with AddressSanitizer."""

import json
import os
import subprocess
import sys
import textwrap
import threading

import pytest

import _tulmo_cpp as t

# ------------------------------------------------------------------ a column grown during its first NumPy call

FIRST_ARRAY = """\
    import json, sys, threading
    import _tulmo_cpp as t

    method, type_name = sys.argv[1], sys.argv[2]
    value = {"INT64": 7, "FLOAT64": 0.5, "BOOL": True}[type_name]
    column = t.Column("c", getattr(t.DType, type_name))
    for _ in range(100_000):
        column.push_back(value)
    before = column.size()
    stop = threading.Event()

    def grow():
        while not stop.is_set():
            column.push_null()

    sys.setswitchinterval(1e-6)  # the grower runs whenever the import lets the lock go
    grower = threading.Thread(target=grow)
    grower.start()
    try:
        array = getattr(column, method)()  # the process's first array: NumPy is imported here
    finally:
        stop.set()
        grower.join()
    import numpy as np
    array = np.ma.getdata(array)
    rows = len(array)
    masked = method == "get_null_mask"
    head, tail = array[:before], array[before:]
    print(json.dumps({
        "before": before, "rows": rows, "after": column.size(),
        "head": bool((head == (False if masked else value)).all()),
        "tail": bool(np.isnan(tail).all() if method == "to_numpy" else (tail == (True if masked else 0)).all()),
    }))
"""


def run_child(script, *args):
    """Runs the script in a fresh interpreter (environment and preloads included) and returns its JSON."""
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(script), *map(str, args)],
                            capture_output=True, text=True, env=dict(os.environ), timeout=300)
    assert result.returncode == 0, result.stderr[-3000:]
    return json.loads(result.stdout)


@pytest.mark.parametrize("method, type_name", [
    ("to_numpy_int", "INT64"),
    ("to_numpy_float", "FLOAT64"),
    ("to_numpy_bool", "BOOL"),
    ("get_null_mask", "INT64"),
    ("to_numpy", "FLOAT64"),
])
def test_first_array_while_another_thread_grows_the_column(method, type_name):
    found = run_child(FIRST_ARRAY, method, type_name)
    # The array is the column as it was at one moment: its values, then some of the nulls added since.
    assert found["before"] <= found["rows"] <= found["after"]
    assert found["head"] and found["tail"]


# ------------------------------------------------------------------ one chunk reader, several threads

ROWS = 60_000


@pytest.fixture(scope="module")
def numbered(tmp_path_factory):
    """id,twice: the row number and its double, so every chunk tells where it came from."""
    path = tmp_path_factory.mktemp("shared") / "numbered.csv"
    path.write_text("id,twice\n" + "".join(f"{i},{2 * i}\n" for i in range(ROWS)))
    return str(path)


def chunk_ids(frame):
    ids, twice = frame.column_by_name("id").to_python_list(), frame.column_by_name("twice").to_python_list()
    assert twice == [2 * i for i in ids]
    assert ids == list(range(ids[0], ids[0] + len(ids))) if ids else True  # one contiguous run of rows
    return ids


def run_threads(*targets):
    failures = []

    def guarded(target):
        try:
            target()
        except BaseException as error:  # reported below
            failures.append(repr(error))

    old_interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    try:
        threads = [threading.Thread(target=guarded, args=(target,)) for target in targets]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    finally:
        sys.setswitchinterval(old_interval)
    assert failures == []


def test_threads_sharing_a_chunk_reader_take_each_row_once(numbered):
    reader = t.CsvChunkReader(t.CsvConfig(threads=2))
    reader.open(numbered)
    taken = [[], [], []]

    def take(mine):
        while (chunk := reader.next_chunk(997)) is not None:
            mine.append(chunk_ids(chunk[0]))

    run_threads(*(lambda mine=mine: take(mine) for mine in taken))
    every = sorted(i for mine in taken for ids in mine for i in ids)
    assert every == list(range(ROWS))
    assert sum(len(mine) > 0 for mine in taken) >= 1


def test_close_and_open_while_other_threads_read(numbered):
    reader = t.CsvChunkReader(t.CsvConfig(threads=2))
    reader.open(numbered)
    closing_done = threading.Event()
    chunks_seen = []

    def read():
        while not closing_done.is_set():
            try:
                chunk = reader.next_chunk(1500)
            except RuntimeError as error:
                assert str(error) == "CsvChunkReader is not open"
                continue
            if chunk is not None:
                chunks_seen.append(len(chunk_ids(chunk[0])))

    def close_and_reopen():
        try:
            for k in range(60):
                reader.close()
                if k % 2 == 0:
                    reader.open(numbered)
        finally:
            closing_done.set()

    run_threads(read, read, close_and_reopen)
    # A reader opened afresh reads from the first row again.
    reader.open(numbered)
    first, _ = reader.next_chunk(5)
    assert chunk_ids(first) == [0, 1, 2, 3, 4]
    with reader:
        pass
    with pytest.raises(RuntimeError, match="^CsvChunkReader is not open$"):
        reader.next_chunk(1)
    assert all(0 < n <= 1500 for n in chunks_seen)


# ------------------------------------------------------------------ from_dict input that changes as it is read


class Emptier:
    """Empties the list (and the dict) it sits in the moment it is converted, then gives its value."""

    def __init__(self, value, victims):
        self.value, self.victims = value, victims

    def empty_victims(self):
        for victim in self.victims:
            victim.clear()

    def __str__(self):
        self.empty_victims()
        return str(self.value)

    def __index__(self):
        self.empty_victims()
        return self.value

    def __float__(self):
        self.empty_victims()
        return float(self.value)

    def __bool__(self):
        self.empty_victims()
        return bool(self.value)


class Grower:
    """Makes its list far longer the moment it is converted, so the list's storage moves."""

    def __init__(self, victim):
        self.victim = victim

    def __str__(self):
        self.victim.extend(["late"] * 10_000)
        return "grower"


@pytest.mark.parametrize("hint, first, rest, expected", [
    (None, "x", ["b", "c"], ["x", "b", "c"]),  # __str__ of a STRING column's element
    (t.INT64, 5, [2, 3], [5, 2, 3]),  # __index__
    (t.FLOAT64, 1.5, [2.0, None], [1.5, 2.0, None]),  # __float__
    (t.BOOL, 1, [False, True], [True, False, True]),  # __bool__
])
def test_from_dict_reads_the_input_as_it_was_when_called(hint, first, rest, expected):
    values = [None] + rest
    cols = {"a": values, "b": [10, 20, 30]}
    values[0] = Emptier(first, [values, cols])
    hints = {"a": hint} if hint is not None else {}
    frame = t.Frame.from_dict(cols, dtype_hints=hints)
    assert frame.column_names() == ["a", "b"]
    assert frame.column_by_name("a").to_python_list() == expected
    assert frame.column_by_name("b").to_python_list() == [10, 20, 30]
    assert values == [] and cols == {}  # the callbacks did run


def test_from_dict_element_that_grows_its_list():
    values = ["a", None, "c"]
    values[1] = Grower(values)
    frame = t.Frame.from_dict({"s": values})
    assert frame.column_by_name("s").to_python_list() == ["a", "grower", "c"]
    assert len(values) == 3 + 10_000
