import decimal
import enum
import math
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _tulmo_cpp as t

CAST_ERROR = "Unable to cast Python instance of type "


def column_of(dtype, values, name="c"):
    column = t.Column(name, dtype)
    for value in values:
        column.push_back(value)
    return column


def only_column(frame):
    assert frame.num_cols() == 1
    return frame.column_by_index(0)


# ---------------------------------------------------------------- module


def test_module_docstring():
    assert t.__doc__ == "tulmo C++ backend"


def test_registration_order():
    expected = ["DType", "STRING", "INT64", "FLOAT64", "BOOL", "NULL_TYPE", "Column", "Frame", "BadRow",
                "CsvConfig", "CsvReader", "CsvChunkReader", "CsvWriteConfig", "CsvWriter", "drop_nulls",
                "fill_nulls", "drop_duplicates", "strip_whitespace", "normalize_case", "rename_columns",
                "cast_types", "clip_numeric", "combine_columns", "safe_divide_columns", "encode_one_hot_native",
                "encode_ordinal_native"]
    registered = [name for name in vars(t) if name in expected]
    assert registered[:8] == expected[:8]
    assert registered == [name for name in expected if name in registered]


def run_python(code):
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                            check=True)
    return result.stdout.split()


def test_numpy_is_imported_only_by_the_first_array():
    out = run_python("""
        import sys
        import _tulmo_cpp as t
        print('numpy' in sys.modules)
        f = t.Frame.from_dict({'a': [1.5, None], 'b': ['x', 'y']})
        f.describe()
        f.column_by_index(0).to_python_list()
        print('numpy' in sys.modules)
        f.column_by_index(0).to_numpy_float()
        print('numpy' in sys.modules)
    """)
    assert out == ["False", "False", "True"]


# ---------------------------------------------------------------- DType


def test_dtype_members():
    members = [(t.STRING, "STRING", 0), (t.INT64, "INT64", 1), (t.FLOAT64, "FLOAT64", 2), (t.BOOL, "BOOL", 3),
               (t.NULL_TYPE, "NULL_TYPE", 4)]
    for member, name, value in members:
        assert member is getattr(t.DType, name)
        assert member.name == name
        assert member.value == value
        assert int(member) == value
        assert t.DType(value) == member


def test_dtype_is_not_an_integer():
    assert not (t.DType.INT64 == 1)
    assert t.DType.INT64 != 1
    assert t.DType(9).name == "???"
    assert str(t.DType.FLOAT64) == "DType.FLOAT64"
    assert repr(t.DType.FLOAT64) == "<DType.FLOAT64: 2>"


@pytest.mark.parametrize("dtype", [1, "int64", None])
def test_column_requires_a_dtype_member(dtype):
    with pytest.raises(TypeError):
        t.Column("a", dtype)


# ---------------------------------------------------------------- Column


class Small(enum.IntEnum):
    THREE = 3


class MyFloat(float):
    pass


@pytest.mark.parametrize(
    "dtype, value, stored",
    [
        (t.INT64, -(2**63), -(2**63)),
        (t.INT64, 2**63 - 1, 2**63 - 1),
        (t.INT64, True, 1),
        (t.INT64, "12", 0),  # text is not parsed; the row is present
        (t.INT64, -2.7, -2),
        (t.INT64, Small.THREE, 3),
        (t.FLOAT64, 1, 1.0),
        (t.FLOAT64, np.float64(0.5), 0.5),
        (t.FLOAT64, MyFloat(2.5), 2.5),
        (t.FLOAT64, 2**53 + 1, 2.0**53),
        (t.STRING, 1.5, "1.500000"),
        (t.STRING, -42, "-42"),
        (t.STRING, True, "true"),
        (t.STRING, b"ab", "ab"),
        (t.STRING, bytearray(b"cd"), "cd"),
        (t.STRING, "\u00e9\u4e2d", "\u00e9\u4e2d"),
        (t.BOOL, 2, True),
        (t.BOOL, -0.0, False),
        (t.BOOL, math.nan, True),
    ],
)
def test_push_back_conversions(dtype, value, stored):
    column = column_of(dtype, [value])
    assert column.size() == 1
    assert column.is_null(0) is False
    result = column.at(0)
    assert type(result) is type(stored)
    assert result == stored


@pytest.mark.parametrize("value", [2**63, -(2**63) - 1, [1], np.int64(3), np.bool_(True), decimal.Decimal(1), object()])
def test_push_back_rejects_unconvertible_values(value):
    column = t.Column("c", t.INT64)
    with pytest.raises(RuntimeError) as info:
        column.push_back(value)
    assert str(info.value).startswith(CAST_ERROR + str(type(value)))
    assert column.size() == 0


def test_push_back_none_and_push_null():
    for dtype in (t.STRING, t.INT64, t.FLOAT64, t.BOOL, t.NULL_TYPE):
        column = column_of(dtype, [None])
        column.push_null()
        assert column.size() == 2
        assert column.is_null(0) and column.is_null(1)
        assert column.at(0) is None


def test_null_type_column_refuses_values():
    column = column_of(t.NULL_TYPE, [None])
    with pytest.raises(ValueError) as info:
        column.push_back(0)
    assert str(info.value) == "Cannot push non-null value into a NULL_TYPE column"
    assert column.size() == 1


def test_invalid_utf8_text_fails_only_on_the_way_out():
    column = column_of(t.STRING, [b"\xff"])
    assert column.is_null(0) is False
    with pytest.raises(UnicodeDecodeError):
        column.at(0)
    with pytest.raises(UnicodeDecodeError):
        column.to_python_list()


def test_index_errors_and_positional_parameters():
    column = column_of(t.INT64, [1])
    for method in (column.at, column.is_null):
        with pytest.raises(IndexError) as info:
            method(1)
        assert str(info.value) == "Column index out of range"
        with pytest.raises(TypeError):
            method(-1)
    with pytest.raises(TypeError):
        column.push_back(value=1)
    with pytest.raises(TypeError):
        column.at(i=0)


def test_dtype_outside_the_enumeration_fails_checked_operations():
    column = t.Column("u", t.DType(9))
    message = "Column type inconsistency: dtype does not match data variant"
    for operation in (column.push_null, lambda: column.push_back(None), column.memory_usage, column.to_python_list):
        with pytest.raises(RuntimeError) as info:
            operation()
        assert str(info.value) == message
    assert column.size() == 0
    frame = t.Frame()
    frame.add_column(column)
    assert frame.dtypes() == {"u": "unknown"}
    with pytest.raises(RuntimeError) as info:
        frame.describe()
    assert str(info.value) == message


def test_column_accessors():
    column = t.Column(name="n\u00e9", dtype=t.BOOL)
    assert column.name() == "n\u00e9"
    assert column.dtype() == t.BOOL
    assert type(column.dtype()) is t.DType
    assert column.size() == 0
    empty_usage = column.memory_usage()
    assert isinstance(empty_usage, int) and empty_usage > 0
    with pytest.raises(AttributeError):
        column.extra = 1


# ---------------------------------------------------------------- Frame


def test_frame_constructors():
    assert t.Frame().shape() == (0, 0)
    assert t.Frame(3).shape() == (3, 0)
    assert t.Frame(row_count=4).shape() == (4, 0)
    for bad in (-1, 2.0, "3"):
        with pytest.raises(TypeError):
            t.Frame(bad)


def test_frame_basic_methods():
    frame = t.Frame()
    frame.add_column(column_of(t.INT64, [1, None], name="i"))
    assert frame.shape() == (2, 1)
    frame.add_column(column_of(t.STRING, ["x", "y"], name="s"))
    frame.add_column(column_of(t.NULL_TYPE, [None, None], name="n"))
    assert frame.num_rows() == 2 and frame.num_cols() == 3
    assert frame.column_names() == ["i", "s", "n"]
    assert frame.dtypes() == {"i": "int64", "s": "string", "n": "null"}
    assert frame.has_column("s") and not frame.has_column("S")
    assert frame.column_by_name("i").to_python_list() == [1, None]
    assert frame.column_by_index(1).name() == "s"
    assert isinstance(frame.memory_usage(), int) and frame.memory_usage() > t.Frame().memory_usage()
    with pytest.raises(AttributeError):
        frame.extra = 1


def test_add_column_errors():
    frame = t.Frame(3)
    with pytest.raises(ValueError) as info:
        frame.add_column(t.Column("c", t.INT64))
    assert str(info.value) == "Column 'c' has row count 0; expected 3"
    frame.add_column(column_of(t.INT64, [1, 2, 3], name="c"))
    with pytest.raises(ValueError) as info:
        frame.add_column(column_of(t.BOOL, [True, False, True], name="c"))
    assert str(info.value) == "Column 'c' already exists in Frame. Drop or rename it before adding."
    assert frame.shape() == (3, 1)
    with pytest.raises(TypeError):
        frame.add_column("c")


def test_lookup_errors():
    frame = t.Frame.from_dict({"a": [1, 2, 3]})
    with pytest.raises(IndexError) as info:
        frame.column_by_index(1)
    assert str(info.value) == "Column index out of range"
    for lookup in (frame.column_by_name, lambda name: frame.select_columns(["a", name])):
        with pytest.raises(IndexError) as info:
            lookup("zz")
        assert str(info.value) == "Column not found: zz"
    with pytest.raises(IndexError) as info:
        frame.select_rows(5, 1)
    assert str(info.value) == "Row start index out of range"
    with pytest.raises(TypeError):
        frame.select_columns("ab")
    with pytest.raises(TypeError):
        frame.select_rows(-1, 1)


def test_selections():
    frame = t.Frame.from_dict({"a": [1, 2, 3, 4, 5], "b": ["v", None, "x", "y", "z"]})
    rows = frame.select_rows(1, 1000)
    assert rows.shape() == (4, 2)
    assert rows.column_by_name("b").to_python_list() == [None, "x", "y", "z"]
    assert frame.select_rows(5, 10).shape() == (0, 2)
    assert frame.select_columns(("b", "a")).column_names() == ["b", "a"]
    assert frame.select_columns(name for name in ["a", "a"]).column_names() == ["a", "a"]
    assert frame.select_columns({"b"}).column_names() == ["b"]
    assert frame.select_columns({"a": 0}.keys()).column_names() == ["a"]
    assert frame.select_columns([]).shape() == (5, 0)


def test_columns_handed_out_and_taken_in_are_copies():
    frame = t.Frame.from_dict({"a": [1, 2]})
    taken = frame.column_by_index(0)
    taken.push_back(3)
    assert frame.column_by_name("a").size() == 2

    added = column_of(t.INT64, [1, 2], name="b")
    frame.add_column(added)
    added.push_back(3)
    assert frame.column_by_name("b").size() == 2

    clone = frame.clone()
    clone.add_column(column_of(t.INT64, [7, 8], name="c"))
    assert frame.column_names() == ["a", "b"]
    assert clone.column_names() == ["a", "b", "c"]


# ---------------------------------------------------------------- NumPy and list exchange


@pytest.mark.parametrize(
    "dtype, values, method, expected, element_type",
    [
        (t.FLOAT64, [1.5, None, -math.inf], "to_numpy_float", [1.5, 0.0, -math.inf], np.float64),
        (t.INT64, [-(2**63), None, 7], "to_numpy_int", [-(2**63), 0, 7], np.int64),
        (t.BOOL, [True, None, False, True], "to_numpy_bool", [True, False, False, True], np.bool_),
    ],
)
def test_typed_arrays(dtype, values, method, expected, element_type):
    column = column_of(dtype, values)
    array = getattr(column, method)()
    assert array.dtype == element_type
    assert array.ndim == 1
    assert array.flags.c_contiguous and array.flags.writeable and array.flags.owndata
    assert array.tolist() == expected
    assert column.get_null_mask().tolist() == [v is None for v in values]


@pytest.mark.parametrize(
    "method, message",
    [("to_numpy_float", "Not a FLOAT64 column"), ("to_numpy_int", "Not an INT64 column"),
     ("to_numpy_bool", "Not a BOOL column")],
)
def test_typed_arrays_require_their_exact_type(method, message):
    for dtype in (t.STRING, t.INT64, t.FLOAT64, t.BOOL, t.NULL_TYPE):
        column = column_of(dtype, [None])
        if message.endswith(dtype.name + " column"):
            continue
        with pytest.raises(RuntimeError) as info:
            getattr(column, method)()
        assert str(info.value) == message


def test_empty_arrays():
    assert t.Column("f", t.FLOAT64).to_numpy_float().shape == (0,)
    mask = t.Column("s", t.STRING).get_null_mask()
    assert mask.shape == (0,) and mask.dtype == np.bool_


def test_arrays_are_copies():
    column = column_of(t.INT64, [1, 2])
    array = column.to_numpy_int()
    array[0] = 99
    assert column.at(0) == 1
    column.push_back(3)
    assert array.tolist() == [99, 2]
    mask = column.get_null_mask()
    mask[0] = True
    assert column.is_null(0) is False


def test_array_receivers():
    for receiver in (5, None):
        with pytest.raises(RuntimeError) as info:
            t.Column.to_numpy_bool(receiver)
        assert str(info.value).startswith(CAST_ERROR + str(type(receiver)))
    with pytest.raises(TypeError):
        t.Column.to_numpy_float(5)


def test_null_type_column_exchange():
    column = column_of(t.NULL_TYPE, [None, None, None])
    assert column.get_null_mask().tolist() == [True, True, True]
    assert column.to_python_list() == [None, None, None]


def test_python_list_types():
    values = {
        t.STRING: ["a", None, ""],
        t.INT64: [3, None, -1],
        t.FLOAT64: [math.inf, None, 0.25],
        t.BOOL: [False, None, True],
    }
    for dtype, items in values.items():
        result = column_of(dtype, items).to_python_list()
        assert result == items
        assert [type(v) for v in result] == [type(v) for v in items]


# ---------------------------------------------------------------- describe


def test_describe():
    frame = t.Frame.from_dict(
        {"i": [1, None, 3], "n": [None, None, None], "s": ["a", "a", None], "b": [True, False, True],
         "f": [1.0, math.nan, 3.0]},
        dtype_hints={"n": t.NULL_TYPE},
    )
    summary = frame.describe()
    assert list(summary) == ["i", "s", "b", "f"]
    assert summary["i"] == {"count": 2.0, "nulls": 1.0, "non_finite": 0.0, "mean": 2.0, "min": 1.0, "max": 3.0}
    assert list(summary["s"].items()) == [("count", 2.0), ("nulls", 1.0), ("unique", 1.0)]
    assert list(summary["b"]) == ["count", "nulls", "true", "false", "true_ratio"]
    assert summary["b"]["true_ratio"] == 2.0 / 3.0
    assert list(summary["f"]) == ["count", "nulls", "non_finite", "mean", "min", "max"]
    assert summary["f"]["non_finite"] == 1.0 and summary["f"]["mean"] == 2.0
    assert all(type(v) is float for stats in summary.values() for v in stats.values())


def test_describe_repeated_name_keeps_first_position_and_last_stats():
    frame = t.Frame.from_dict({"x": [1], "y": ["a"]}).select_columns(["x", "y", "x"])
    summary = frame.describe()
    assert list(summary) == ["x", "y"]
    assert summary["x"]["count"] == 1.0


# ---------------------------------------------------------------- from_dict


def test_from_dict_empty():
    assert t.Frame.from_dict({}).shape() == (0, 0)
    assert t.Frame.from_dict({}, row_count=5).shape() == (5, 0)
    frame = t.Frame.from_dict({})
    frame.add_column(column_of(t.INT64, [1, 2]))
    assert frame.shape() == (2, 1)


@pytest.mark.parametrize(
    "values, hints, dtype, stored",
    [
        ([None, None], {}, t.STRING, [None, None]),
        ([None, None], {"a": t.INT64}, t.INT64, [None, None]),
        ([], {}, t.STRING, []),
        ([None, True, 2], {}, t.BOOL, [None, True, True]),
        ([1, True], {}, t.INT64, [1, 1]),
        ([1.0, 2], {}, t.FLOAT64, [1.0, 2.0]),
        (["x", 1, b"b"], {}, t.STRING, ["x", "1", "b'b'"]),
        ([decimal.Decimal("1.5")], {}, t.STRING, ["1.5"]),
        ([Small.THREE], {}, t.INT64, [3]),
        ([MyFloat(0.5)], {}, t.FLOAT64, [0.5]),
        ([1, 0], {"a": t.BOOL}, t.BOOL, [True, False]),
        ([1, 2], {"a": t.FLOAT64}, t.FLOAT64, [1.0, 2.0]),
        ([1.5, 2], {"a": t.STRING}, t.STRING, ["1.5", "2"]),
        ([np.int64(4), decimal.Decimal(5)], {"a": t.INT64}, t.INT64, [4, 5]),
        ([None], {"a": t.NULL_TYPE}, t.NULL_TYPE, [None]),
        ([1], {"a": t.INT64, "other": "not even a DType"}, t.INT64, [1]),
    ],
)
def test_from_dict_column_types(values, hints, dtype, stored):
    column = only_column(t.Frame.from_dict({"a": values}, dtype_hints=hints))
    assert column.name() == "a"
    assert column.dtype() == dtype
    result = column.to_python_list()
    assert result == stored
    assert [type(v) for v in result] == [type(v) for v in stored]


@pytest.mark.parametrize(
    "values, expected",
    [
        ((x for x in [1, 2]), [1, 2]),
        ((1, None), [1, None]),
        (range(3), [0, 1, 2]),
        (np.array([1.5, 2.5]), [1.5, 2.5]),
        ("ab", ["a", "b"]),
    ],
)
def test_from_dict_accepts_iterables(values, expected):
    assert only_column(t.Frame.from_dict({"a": values})).to_python_list() == expected


def test_from_dict_bytes_key():
    assert t.Frame.from_dict({b"k": [1]}).column_names() == ["k"]
    hinted = only_column(t.Frame.from_dict({b"k": [1]}, dtype_hints={"k": t.FLOAT64}))
    assert hinted.dtype() == t.FLOAT64
    with pytest.raises(ValueError) as info:
        t.Frame.from_dict({"a": [1], b"a": [2]})
    assert str(info.value) == "Column 'a' already exists in Frame. Drop or rename it before adding."


@pytest.mark.parametrize(
    "kwargs",
    [
        {"cols_dict": {"a": [1, 2.5]}},  # a float is never an integer
        {"cols_dict": {"a": [2**63]}},
        {"cols_dict": {"a": ["1.5"]}, "dtype_hints": {"a": t.FLOAT64}},
        {"cols_dict": {"a": ["x"]}, "dtype_hints": {"a": t.BOOL}},
        {"cols_dict": {"a": [1]}, "dtype_hints": {"a": "int64"}},
        {"cols_dict": {"a": [1]}, "dtype_hints": {"a": 1}},
        {"cols_dict": {"a": [1]}, "dtype_hints": {"a": None}},
        {"cols_dict": {1: [1]}},
        {"cols_dict": {"a": [1]}, "row_count": -1},
        {"cols_dict": {"a": [1]}, "row_count": 2**64},
        {"cols_dict": {"a": [1]}, "row_count": "1"},
        {"cols_dict": {"a": [1]}, "row_count": 1.0},
    ],
)
def test_from_dict_cast_errors(kwargs):
    with pytest.raises(RuntimeError) as info:
        t.Frame.from_dict(**kwargs)
    assert str(info.value).startswith(CAST_ERROR)


def test_from_dict_row_count_errors():
    with pytest.raises(ValueError) as info:
        t.Frame.from_dict({"a": [1, 2]}, row_count=3)
    assert str(info.value) == "Column 'a' has row count 2; expected 3"
    with pytest.raises(ValueError) as info:
        t.Frame.from_dict({"a": [1, 2], "b": [1]})
    assert str(info.value) == "Column 'b' has row count 1; expected 2"
    assert t.Frame.from_dict({"a": [1, 2]}, row_count=2).shape() == (2, 1)


def test_from_dict_null_type_hint_refuses_values():
    with pytest.raises(ValueError) as info:
        t.Frame.from_dict({"a": [None, 0]}, dtype_hints={"a": t.NULL_TYPE})
    assert str(info.value) == "Cannot push non-null value into a NULL_TYPE column"


def test_from_dict_python_errors_pass_through():
    class Unprintable:
        def __str__(self):
            raise KeyError("boom")

    with pytest.raises(TypeError):
        t.Frame.from_dict({"a": 5})
    with pytest.raises(KeyError):
        t.Frame.from_dict({"a": ["x", Unprintable()]})


@pytest.mark.parametrize("args", [([("a", [1])],), ({"a": [1]}, [("a", t.INT64)]), ({"a": [1]}, None)])
def test_from_dict_requires_dicts(args):
    with pytest.raises(TypeError):
        t.Frame.from_dict(*args)


def test_from_dict_leaves_arguments_unchanged():
    values = [1, 2]
    hints = {"a": t.INT64}
    with pytest.raises(ValueError):
        t.Frame.from_dict({"a": values}, dtype_hints=hints, row_count=3)
    assert values == [1, 2] and hints == {"a": t.INT64}


def test_from_dict_row_count_reserves_exactly():
    # memory_usage counts capacity: exact reservation holds 8 bytes a value, growth leaves slack.
    values = list(range(1000))
    reserved = t.Frame.from_dict({"a": values}, row_count=1000)
    grown = t.Frame.from_dict({"a": values})
    exact = t.Frame.from_dict({"a": values[:1]}, row_count=1).memory_usage() + 999 * 8
    assert abs(reserved.memory_usage() - exact) < 200
    assert grown.memory_usage() > reserved.memory_usage()
