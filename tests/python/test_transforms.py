"""The module-level cleaning and encoding functions: argument conversion, errors, results, lock policy."""

import inspect
import math
import sys
import threading
import time

import numpy as np
import pytest

import _tulmo_cpp as t

FUNCTIONS = ["drop_nulls", "fill_nulls", "drop_duplicates", "strip_whitespace", "normalize_case", "rename_columns",
             "cast_types", "clip_numeric", "combine_columns", "safe_divide_columns", "encode_one_hot_native",
             "encode_ordinal_native"]


def values(frame):
    """Column name -> list of cells (None for null), in column order."""
    columns = (frame.column_by_index(i) for i in range(frame.num_cols()))
    return {column.name(): column.to_python_list() for column in columns}


def types(frame):
    columns = (frame.column_by_index(i) for i in range(frame.num_cols()))
    return {column.name(): column.dtype() for column in columns}


def same_cells(actual, expected):
    """Equality that holds for NaN and tells 1 from 1.0 and True."""
    def same(a, b):
        if isinstance(a, float) and isinstance(b, float) and (math.isnan(a) or math.isnan(b)):
            return math.isnan(a) and math.isnan(b)
        return type(a) is type(b) and a == b
    return len(actual) == len(expected) and all(map(same, actual, expected))


@pytest.fixture
def frame():
    return t.Frame.from_dict({
        "s": [" a ", None, "B", " a "],
        "i": [1, None, 3, 1],
        "f": [1.5, 2.0, None, 1.5],
        "b": [True, None, False, True],
    })


# ---------------------------------------------------------------- signatures


def test_registered_in_order_with_named_parameters():
    registered = [name for name in vars(t) if name in FUNCTIONS]
    assert registered == FUNCTIONS
    # Every parameter is named: the whole call can be made by keyword.
    f = t.Frame.from_dict({"a": [4.0, 0.0], "b": [2, 0], "s": ["x", None]})
    calls = {
        "drop_nulls": dict(frame=f, subset=None),
        "fill_nulls": dict(frame=f, value="y", subset=["s"]),
        "drop_duplicates": dict(frame=f, subset=["a"], keep="none"),
        "strip_whitespace": dict(frame=f, subset=None),
        "normalize_case": dict(frame=f, subset=None, case_type="upper"),
        "rename_columns": dict(frame=f, mapping={"a": "z"}),
        "cast_types": dict(frame=f, mapping={"b": "string"}, errors="report"),
        "clip_numeric": dict(frame=f, lower=None, upper=3, subset=["a"]),
        "combine_columns": dict(frame=f, subset=["a", "s"], separator="/", output_column="c"),
        "safe_divide_columns": dict(frame=f, numerator="a", denominator="b", output_column="q", fill_value=-1),
        "encode_one_hot_native": dict(frame=f, column_names=["s"]),
        "encode_ordinal_native": dict(frame=f, column_names=["s"], ordinal_mappings={"s": {"x": 3}}),
    }
    for name, kwargs in calls.items():
        result = getattr(t, name)(**kwargs)
        result_frame = result[0] if name == "cast_types" else result
        assert isinstance(result_frame, t.Frame), name


def test_defaults(frame):
    assert values(t.drop_nulls(frame)) == {"s": [" a ", " a "], "i": [1, 1], "f": [1.5, 1.5], "b": [True, True]}
    assert t.drop_duplicates(frame).num_rows() == 3  # keep="first", all columns
    assert values(t.normalize_case(frame))["s"] == [" a ", None, "b", " a "]  # case_type="lower"
    assert values(t.strip_whitespace(frame))["s"] == ["a", None, "B", "a"]
    clipped = t.clip_numeric(frame, lower=0)  # 0 is taken as 0.0, no upper bound
    assert values(clipped)["i"] == [1, None, 3, 1]
    quotient = t.safe_divide_columns(frame, "f", "i", "q")  # fill_value 0.0
    assert same_cells(values(quotient)["q"], [1.5, 0.0, 0.0, 1.5])
    with pytest.raises(ValueError, match="^Cannot cast column 'b' value 'true' at row 1 to int64$"):
        t.cast_types(frame, {"b": "int64"})  # errors="raise"


@pytest.mark.parametrize("call", [
    lambda f: t.drop_nulls(f, "s"),                       # a str is not a list of names
    lambda f: t.drop_duplicates(f, keep=None),
    lambda f: t.strip_whitespace(f, subset=[1]),
    lambda f: t.clip_numeric(f, "1"),
    lambda f: t.clip_numeric(f, upper=[1]),
    lambda f: t.combine_columns(f, ["s", "i"], "-"),      # output_column missing
    lambda f: t.rename_columns(f, ["s"]),
    lambda f: t.rename_columns(f, {"s": 1}),
    lambda f: t.cast_types(f, {"s": t.INT64}),
    lambda f: t.fill_nulls(f),
    lambda f: t.safe_divide_columns(f, "i", "f", "q", fill_value="0"),
    lambda f: t.encode_one_hot_native(f, "s"),
    lambda f: t.encode_ordinal_native(f, ["s"], {"s": {"a": 1.5}}),
    lambda f: t.encode_ordinal_native(f, ["s"], {"s": {"a": 2 ** 63}}),
    lambda f: t.encode_ordinal_native(f, ["s"], {"s": ["a"]}),
    lambda f: t.drop_nulls({"s": [1]}),
])
def test_arguments_that_do_not_convert_raise_type_error(frame, call):
    with pytest.raises(TypeError):
        call(frame)


def test_sequences_and_mappings_are_converted(frame):
    assert t.drop_nulls(frame, ("i",)).num_rows() == 3
    assert t.drop_nulls(frame, {"i"}).num_rows() == 3
    assert t.drop_nulls(frame, (name for name in ["s", "f"])).num_rows() == 2
    renamed = t.rename_columns(frame, {b"s": "t", "i": b"j"})
    assert renamed.column_names() == ["t", "j", "f", "b"]
    codes = {"s": {" a ": np.int64(-1), "B": True}}  # int-like codes convert
    assert values(t.encode_ordinal_native(frame, ["s"], codes))["s_ordinal"] == [-1, None, 1, -1]


# ---------------------------------------------------------------- errors


@pytest.mark.parametrize("call, error, message", [
    (lambda f: t.drop_nulls(f, []), ValueError, "drop_nulls subset cannot be empty"),
    (lambda f: t.drop_duplicates(f, [], keep="bad"), ValueError, "drop_duplicates subset cannot be empty"),
    (lambda f: t.drop_duplicates(f, keep="First"), ValueError, "keep must be 'first', 'last', or 'none'"),
    (lambda f: t.drop_nulls(f, ["x"]), IndexError, "Column not found: x"),
    (lambda f: t.normalize_case(f, ["x"], "bad"), IndexError, "Column not found: x"),
    (lambda f: t.normalize_case(f, case_type="Lower"), ValueError, "case must be 'lower', 'upper', or 'title'"),
    (lambda f: t.fill_nulls(f, "x", ["i"]), ValueError, "Fill value is incompatible with target column type"),
    (lambda f: t.fill_nulls(f, 2.5, ["i"]), ValueError,
     "Lossy or non-finite numeric fill values are not permitted for integer columns."),
    (lambda f: t.fill_nulls(f, math.inf, ["f"]), ValueError,
     "Non-finite numeric fill values are not permitted for float columns."),
    (lambda f: t.cast_types(f, {"s": "Int64"}), ValueError, "Unknown target dtype for column 's': Int64"),
    (lambda f: t.clip_numeric(f, 0.5), ValueError, "lower must be a finite integral value within int64 range."),
    (lambda f: t.clip_numeric(f, upper=math.nan), ValueError,
     "upper must be a finite integral value within int64 range."),
    (lambda f: t.safe_divide_columns(f, "s", "i", "q"), ValueError,
     "safe_divide_columns native path requires INT64 or FLOAT64 columns"),
    (lambda f: t.safe_divide_columns(f, "x", "y", "q"), IndexError, "Column not found: x"),
    (lambda f: t.combine_columns(f, ["s", "y"], "-", "c"), IndexError, "Column not found: y"),
    (lambda f: t.encode_one_hot_native(f, ["i"]), ValueError,
     "encode_one_hot_native: column 'i' is not STRING dtype. One-Hot encoding only supports STRING columns."),
    (lambda f: t.encode_ordinal_native(f, ["s"], {}), ValueError,
     "encode_ordinal_native: no ordinal mapping provided for column 's'."),
    (lambda f: t.encode_ordinal_native(f, ["s"], {"s": {" a ": 1}}), ValueError,
     "encode_ordinal_native: value 'B' in column 's' has no mapping entry."),
    (lambda f: t.encode_ordinal_native(f, ["s", "s"], {}), ValueError,
     "encode_categorical: generated column name 's_ordinal' conflicts with an existing or generated column."),
])
def test_operation_errors_keep_class_and_message(frame, call, error, message):
    before = values(frame)
    with pytest.raises(error) as info:
        call(frame)
    assert str(info.value) == message
    assert same_cells(sum(values(frame).values(), []), sum(before.values(), []))


@pytest.mark.parametrize("errors", ["Raise", "raise ", "", "ignore", "RAISE"])
def test_cast_errors_word_is_checked_by_the_binding(frame, errors):
    with pytest.raises(ValueError) as info:
        t.cast_types(frame, {"nope": "whatever"}, errors=errors)
    assert str(info.value) == f"errors must be 'raise', 'coerce', or 'report', got: '{errors}'"


def test_fill_int_outside_int64_is_a_cast_error(frame):
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type <class 'int'>"):
        t.fill_nulls(frame, 2 ** 63)


# ---------------------------------------------------------------- results


def test_cast_report_dicts(frame):
    copy, failures = t.cast_types(frame, {}, errors="report")
    assert failures == [] and values(copy) == values(frame)
    f = t.Frame.from_dict({"b": ["x", "1", None, "y"], "a": ["1.5", "2", "3", "nan"]})
    result, failures = t.cast_types(f, {"a": "float64", "b": "int64", "zz": "junk"}, errors="report")
    assert failures == [
        {"column": "b", "row": 0, "value": "x", "target_dtype": "int64"},
        {"column": "a", "row": 3, "value": "nan", "target_dtype": "float64"},
        {"column": "b", "row": 3, "value": "y", "target_dtype": "int64"},
    ]
    assert all(list(entry) == ["column", "row", "value", "target_dtype"] for entry in failures)
    assert all(type(entry["row"]) is int for entry in failures)
    assert types(result) == {"b": t.INT64, "a": t.FLOAT64}
    assert values(result) == {"b": [None, 1, None, None], "a": [1.5, 2.0, 3.0, None]}
    coerced, none = t.cast_types(f, {"b": "int64"}, errors="coerce")
    assert none == [] and values(coerced)["b"] == [None, 1, None, None]


def test_cast_report_value_with_invalid_utf8_raises_unicode_error():
    column = t.Column("c", t.STRING)
    column.push_back(b"\xff")
    f = t.Frame()
    f.add_column(column)
    with pytest.raises(UnicodeDecodeError):
        t.cast_types(f, {"c": "int64"}, errors="report")


@pytest.mark.parametrize("value, expected", [
    ("x", {"s": [" a ", "x", "B", " a "], "i": [1, None, 3, 1], "f": [1.5, 2.0, None, 1.5],
           "b": [True, None, False, True]}),
    (None, None),
    (b"x", None),           # bytes fill nothing
    (np.int64(3), None),    # nor do NumPy scalars that are not float subclasses
    ([1], None),
])
def test_fill_value_conversion(frame, value, expected):
    result = t.fill_nulls(frame, value, subset=["s"])
    assert values(result) == (expected if expected is not None else values(frame))


@pytest.mark.parametrize("value, filled", [
    (True, {"s": "true", "i": 1, "f": 1.0, "b": True}),
    (1, {"s": "1", "i": 1, "f": 1.0, "b": True}),
    (0.0, {"s": "0.000000", "i": 0, "f": 0.0, "b": False}),
    (np.float64(2.0), {"s": "2.000000", "i": 2, "f": 2.0, "b": True}),
    ("1", {"s": "1", "i": 1, "f": 1.0, "b": True}),
])
def test_fill_value_kinds_reach_every_type(frame, value, filled):
    result = values(t.fill_nulls(frame, value))
    assert {name: cells[1 if name != "f" else 2] for name, cells in result.items()} == filled
    assert all(type(result[name][r]) is type(filled[name]) for name, r in [("s", 1), ("i", 1), ("f", 2), ("b", 1)])


def test_fill_none_still_resolves_subset(frame):
    with pytest.raises(IndexError, match="^Column not found: q$"):
        t.fill_nulls(frame, None, ["q"])


def test_row_filters(frame):
    assert values(t.drop_duplicates(frame, ["s"], keep="last")) == {
        "s": [None, "B", " a "], "i": [None, 3, 1], "f": [2.0, None, 1.5], "b": [None, False, True]}
    assert t.drop_duplicates(frame, keep="none").num_rows() == 2
    assert types(t.drop_nulls(frame)) == types(frame)
    nans = t.Frame.from_dict({"f": [math.nan, -0.0, 0.0, math.nan]})
    assert t.drop_duplicates(nans).num_rows() == 2
    assert t.drop_nulls(nans).num_rows() == 4


def test_text_and_numeric_results(frame):
    assert values(t.normalize_case(t.Frame.from_dict({"s": ["mary-jane o'neil", "1st"]}), case_type="title")) == {
        "s": ["Mary-Jane O'neil", "1St"]}
    combined = t.combine_columns(frame, ["s", "i", "f", "b"], "|", "s")
    assert combined.column_names() == ["s", "i", "f", "b", "s"]
    assert combined.column_by_name("s").to_python_list() == [" a |1|1.5|True", "||2.0|", "B|3||False", " a |1|1.5|True"]
    assert values(t.clip_numeric(frame, 1, 2))["f"] == [1.5, 2.0, None, 1.5]
    divided = t.safe_divide_columns(frame, "i", "f", "i", fill_value=math.nan)
    assert types(divided)["i"] == t.FLOAT64
    assert same_cells(values(divided)["i"], [1 / 1.5, math.nan, math.nan, 1 / 1.5])


def test_encoders(frame):
    one_hot = t.encode_one_hot_native(frame, ["s"])
    assert one_hot.column_names() == ["s", "i", "f", "b", "s_ a ", "s_B"]
    assert values(one_hot)["s_ a "] == [1, 0, 0, 1]
    assert types(one_hot)["s_B"] == t.INT64
    ordinal = t.encode_ordinal_native(frame, ["s"], {"s": {" a ": 2, "B": -5}})
    assert values(ordinal)["s_ordinal"] == [2, None, -5, 2]


def test_non_utf8_results_raise_on_the_way_out():
    column = t.Column("c", t.STRING)
    column.push_back(b"\xc3")
    f = t.Frame()
    f.add_column(column)
    result = t.strip_whitespace(f)
    assert result.column_by_index(0).size() == 1
    with pytest.raises(UnicodeDecodeError):
        result.column_by_index(0).at(0)


@pytest.mark.parametrize("name", FUNCTIONS)
def test_input_frame_is_unchanged(frame, name):
    calls = {
        "drop_nulls": lambda f: t.drop_nulls(f),
        "fill_nulls": lambda f: t.fill_nulls(f, "1"),
        "drop_duplicates": lambda f: t.drop_duplicates(f, keep="last"),
        "strip_whitespace": lambda f: t.strip_whitespace(f),
        "normalize_case": lambda f: t.normalize_case(f, case_type="upper"),
        "rename_columns": lambda f: t.rename_columns(f, {"s": "i", "i": "s"}),
        "cast_types": lambda f: t.cast_types(f, {"s": "int64", "f": "string"}, "report")[0],
        "clip_numeric": lambda f: t.clip_numeric(f, 2, 2),
        "combine_columns": lambda f: t.combine_columns(f, ["s", "b"], "-", "s"),
        "safe_divide_columns": lambda f: t.safe_divide_columns(f, "f", "i", "f"),
        "encode_one_hot_native": lambda f: t.encode_one_hot_native(f, ["s"]),
        "encode_ordinal_native": lambda f: t.encode_ordinal_native(f, ["s"], {"s": {" a ": 0, "B": 1}}),
    }
    before_values, before_types = values(frame), types(frame)
    result = calls[name](frame)
    assert result is not frame
    assert values(frame) == before_values and types(frame) == before_types
    assert frame.column_names() == ["s", "i", "f", "b"]


# ---------------------------------------------------------------- interpreter lock

HOLDS_LOCK = {"fill_nulls", "rename_columns"}


CATEGORIES = 37


def big_frame(n=100_000):
    # Column n has nulls, so drop_nulls has rows to drop (a frame without any it returns at once, sharing
    # every column, too fast for the lock test below to see another thread run).
    return t.Frame.from_dict({
        "s": [f" Item {k % CATEGORIES} " for k in range(n)],
        "i": [k % 1013 for k in range(n)],
        "f": [float(k % 89) for k in range(n)],
        "n": [None if k % 10 == 3 else k for k in range(n)],
    })


def run_on(name, f):
    calls = {
        "drop_nulls": lambda: t.drop_nulls(f),
        "fill_nulls": lambda: t.fill_nulls(f, 0),
        "drop_duplicates": lambda: t.drop_duplicates(f, ["s", "i"], "none"),
        "strip_whitespace": lambda: t.strip_whitespace(f),
        "normalize_case": lambda: t.normalize_case(f, case_type="title"),
        "rename_columns": lambda: t.rename_columns(f, {"s": "t"}),
        "cast_types": lambda: t.cast_types(f, {"s": "int64", "i": "float64"}, "report")[0],
        "clip_numeric": lambda: t.clip_numeric(f, 5, 50),
        "combine_columns": lambda: t.combine_columns(f, ["s", "i", "f"], ",", "c"),
        "safe_divide_columns": lambda: t.safe_divide_columns(f, "i", "f", "q"),
        "encode_one_hot_native": lambda: t.encode_one_hot_native(f, ["s"]),
        "encode_ordinal_native": lambda: t.encode_ordinal_native(
            f, ["s"], {"s": {f" Item {k} ": k for k in range(CATEGORIES)}}),
    }
    return calls[name]()


@pytest.fixture(scope="module")
def shared_frame():
    return big_frame()


@pytest.mark.parametrize("name", FUNCTIONS)
def test_lock_policy(shared_frame, name):
    """With a huge switch interval another thread runs only while a call gives the lock away.

    The other thread may need a moment to be scheduled, so a releasing call gets several tries."""
    ticks = [0]
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks[0] += 1
            time.sleep(0)

    old_interval = sys.getswitchinterval()
    sys.setswitchinterval(1000)
    thread = threading.Thread(target=ticker)
    try:
        thread.start()
        time.sleep(0.01)  # let the ticker start; sleeping hands it the lock
        during = 0
        for _ in range(3 if name in HOLDS_LOCK else 50):
            before = ticks[0]
            run_on(name, shared_frame)
            during += ticks[0] - before
            if during:
                break
    finally:
        stop.set()
        sys.setswitchinterval(old_interval)
        thread.join()
    if name in HOLDS_LOCK:
        assert during == 0
    else:
        assert during > 0


@pytest.mark.parametrize("name", sorted(set(FUNCTIONS) - HOLDS_LOCK))
def test_concurrent_calls_give_serial_results(shared_frame, name):
    expected = values(run_on(name, shared_frame))
    results = [None] * 3

    def work(k):
        results[k] = run_on(name, shared_frame)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(3)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert all(values(result) == expected for result in results)


def test_error_in_released_call_leaves_interpreter_usable(shared_frame):
    with pytest.raises(ValueError):
        t.cast_types(shared_frame, {"s": "int64"})
    done = []
    thread = threading.Thread(target=lambda: done.append(True))
    thread.start()
    thread.join()
    assert done == [True]


def test_signatures_name_every_parameter():
    docs = {name: inspect.getdoc(getattr(t, name)).splitlines()[0] for name in FUNCTIONS}
    assert docs["drop_duplicates"].startswith("drop_duplicates(frame: _tulmo_cpp.Frame, subset: ")
    assert "keep: str = 'first'" in docs["drop_duplicates"]
    assert "case_type: str = 'lower'" in docs["normalize_case"]
    assert "errors: str = 'raise'" in docs["cast_types"]
    assert "fill_value: typing.SupportsFloat | typing.SupportsIndex = 0.0" in docs["safe_divide_columns"] \
        or "fill_value: float = 0.0" in docs["safe_divide_columns"]
    assert "arg0" not in " ".join(docs.values())
