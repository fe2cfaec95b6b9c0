"""Frames and columns through the Arrow C data interface: export to pyarrow, polars, pandas and
DuckDB without copying, import back from any Arrow producer, and the lifetime of what crosses."""

import gc
import math
import os
import random
import re

import numpy as np
import pytest

import _tulmo_cpp as t

pa = pytest.importorskip("pyarrow")
pl = pytest.importorskip("polars")
pd = pytest.importorskip("pandas")

DTYPES = [t.INT64, t.FLOAT64, t.BOOL, t.STRING, t.NULL_TYPE]
TEXTS = ["", "a", "naïve", "日本語テキスト", "emoji 🎉", "a much longer text than twelve bytes", " padded ",
         "x,y\n\"z\""]
FLOATS = [0.0, -0.0, 1.5, -2.25, float("nan"), float("inf"), float("-inf"), 1e308, 5e-324]
INTS = [0, 1, -1, 2**63 - 1, -(2**63), 123456789]


def random_values(rng, dtype, rows, null_share):
    """One column's cells (None for null) of the given type."""
    pools = {t.INT64: INTS + [rng.randint(-10**6, 10**6)], t.FLOAT64: FLOATS, t.BOOL: [True, False], t.STRING: TEXTS}
    if dtype == t.NULL_TYPE:
        return [None] * rows
    return [None if rng.random() < null_share else rng.choice(pools[dtype]) for _ in range(rows)]


def random_frame(seed):
    rng = random.Random(seed)
    rows = rng.choice([0, 1, 2, 7, 100, 1000])
    columns, hints = {}, {}
    for k in range(rng.randint(1, 7)):
        dtype = rng.choice(DTYPES)
        null_share = rng.choice([0.0, 0.3, 1.0])  # 1.0: every row null
        columns[f"c{k}_{dtype.name.lower()}"] = random_values(rng, dtype, rows, null_share)
        hints[f"c{k}_{dtype.name.lower()}"] = dtype
    return t.Frame.from_dict(columns, dtype_hints=hints, row_count=rows)


def edge_frames():
    """Frames that random choice may miss: no columns, no rows, every type all-null, odd texts."""
    all_null = {f"{d.name.lower()}": [None, None, None] for d in DTYPES}
    return {
        "no columns": t.Frame(5),
        "no rows": t.Frame.from_dict({d.name: [] for d in DTYPES}, dtype_hints={d.name: d for d in DTYPES}),
        "all null": t.Frame.from_dict(all_null, dtype_hints={n: d for n, d in zip(all_null, DTYPES)}),
        "texts": t.Frame.from_dict({"s": TEXTS + [None]}),
        "floats": t.Frame.from_dict({"f": FLOATS + [None]}),
        "ints": t.Frame.from_dict({"i": INTS + [None]}),
    }


FRAMES = {**edge_frames(), **{f"random {seed}": random_frame(seed) for seed in range(12)}}


def same_cell(a, b):
    """Equality that holds for NaN and tells -0.0 from 0.0 and 1 from 1.0 or True."""
    if isinstance(a, float) and isinstance(b, float):
        return (math.isnan(a) and math.isnan(b)) or (a == b and math.copysign(1, a) == math.copysign(1, b))
    return type(a) is type(b) and a == b


def assert_same_frame(actual, expected):
    assert actual.shape() == expected.shape()
    assert list(actual) == list(expected)
    for name in expected:
        got, want = actual[name], expected[name]
        assert got.dtype() == want.dtype(), name
        assert got.get_null_mask().tolist() == want.get_null_mask().tolist(), name
        assert all(map(same_cell, got.to_python_list(), want.to_python_list())), name


# ------------------------------------------------------------------ round trips

ROUND_TRIPS = {
    "pyarrow table": lambda f: pa.table(f),
    "pyarrow record batch": lambda f: pa.record_batch(f),
    "polars": lambda f: pl.DataFrame(f),
    # pandas keeps Arrow types exactly only with Arrow-backed columns.
    "pandas via pyarrow": lambda f: pa.table(f).to_pandas(types_mapper=pd.ArrowDtype),
}


@pytest.mark.parametrize("frame_name", list(FRAMES))
@pytest.mark.parametrize("via", list(ROUND_TRIPS))
def test_round_trip_gives_an_equal_frame(frame_name, via):
    frame = FRAMES[frame_name]
    if via == "polars" and frame.num_cols() == 0:
        pytest.skip("a polars frame without columns has no rows")
    assert_same_frame(t.Frame.from_arrow(ROUND_TRIPS[via](frame)), frame)


@pytest.mark.parametrize("frame_name", list(FRAMES))
def test_column_round_trips_through_a_pyarrow_array(frame_name):
    frame = FRAMES[frame_name]
    for name in frame:
        array = pa.array(frame[name])
        assert len(array) == frame.num_rows()
        assert all(map(same_cell, array.to_pylist(), frame[name].to_python_list()))
        back = t.Frame.from_arrow(pa.table({name: array}))
        assert_same_frame(back, frame.select_columns([name]))


# ------------------------------------------------------------------ consumers


def sample_frame():
    return t.Frame.from_dict({
        "id": [1, 2, None, 4],
        "price": [1.5, None, float("nan"), -0.0],
        "name": ["ä", "", None, "long text that is not inlined"],
        "ok": [True, None, False, True],
        "nothing": [None] * 4,
    }, dtype_hints={"nothing": t.NULL_TYPE})


def test_pyarrow_sees_the_types_names_and_nulls():
    table = pa.table(sample_frame())
    assert table.schema == pa.schema([("id", pa.int64()), ("price", pa.float64()), ("name", pa.string()),
                                      ("ok", pa.bool_()), ("nothing", pa.null())])
    assert table.column("id").to_pylist() == [1, 2, None, 4]
    assert table.column("name").to_pylist() == ["ä", "", None, "long text that is not inlined"]
    assert table.column("ok").to_pylist() == [True, None, False, True]
    price = table.column("price").to_pylist()
    assert price[0] == 1.5 and price[1] is None and math.isnan(price[2]) and math.copysign(1, price[3]) == -1
    assert [c.null_count for c in table.columns] == [1, 1, 1, 1, 4]


def test_polars_and_pandas_read_the_frame():
    frame = sample_frame()
    polars_frame = pl.DataFrame(frame)
    assert polars_frame.schema == {"id": pl.Int64, "price": pl.Float64, "name": pl.String, "ok": pl.Boolean,
                                   "nothing": pl.Null}
    assert polars_frame["name"].to_list() == ["ä", "", None, "long text that is not inlined"]
    reader = getattr(pd.DataFrame, "from_arrow", None) or (lambda f: pa.table(f).to_pandas())
    pandas_frame = reader(frame)
    assert list(pandas_frame.columns) == ["id", "price", "name", "ok", "nothing"]
    assert pandas_frame["id"].isna().tolist() == [False, False, True, False]
    assert pandas_frame["id"].fillna(0).tolist() == [1, 2, 0, 4]
    assert pandas_frame["name"].tolist()[:2] == ["ä", ""]


def test_duckdb_queries_the_frame():
    duckdb = pytest.importorskip("duckdb")
    frame = sample_frame()
    rows = duckdb.sql("select count(id), sum(id), count(name), max(name), count(*) from frame").fetchall()
    assert rows == [(3, 7, 3, "ä", 4)]


def test_a_column_exports_alone():
    column = sample_frame()["name"]
    schema_capsule = column.__arrow_c_schema__()
    assert pa.field(column).type == pa.string()  # through __arrow_c_schema__
    assert pa.array(column).to_pylist() == ["ä", "", None, "long text that is not inlined"]
    assert type(schema_capsule).__name__ == "PyCapsule"


# ------------------------------------------------------------------ no copies, lifetimes


def value_buffer_addresses(table):
    """Addresses of every buffer after the validity bitmap (which is built per export)."""
    return [b.address for column in table.columns for chunk in column.chunks for b in chunk.buffers()[1:]]


def test_values_and_texts_are_handed_over_not_copied():
    frame = sample_frame()
    # Two exports, and an export of a column taken from the frame, point at the same buffers: the frame's own.
    first, second = pa.table(frame), pa.table(frame)
    assert len(value_buffer_addresses(first)) == 5  # int, float, offsets + bytes, bool
    assert value_buffer_addresses(first) == value_buffer_addresses(second)
    names = pa.array(frame["name"])
    assert [b.address for b in names.buffers()[1:]] == [b.address for b in first.column("name").chunk(0).buffers()[1:]]


def available_memory():
    try:
        with open("/proc/meminfo") as meminfo:
            fields = dict(line.split(":", 1) for line in meminfo)
        return int(fields["MemAvailable"].split()[0]) * 1024
    except (OSError, KeyError):
        return 0


@pytest.mark.skipif(available_memory() < 8 << 30, reason="needs 8 GiB of available memory for 2 GiB of text")
def test_texts_past_2_gib_are_handed_over_as_large_strings():
    cell = "x" * (1 << 20)
    # 2047 MiB and one byte short of a MiB: exactly the most bytes 32-bit offsets address; then 2 bytes more.
    frame = t.Frame.from_dict({"s": [cell] * 2047 + [cell[1:], "", "yz"]})
    table = pa.table(frame)
    assert table.schema == pa.schema([("s", pa.large_string())])
    column = table.column("s")
    assert len(column) == 2050
    assert [column[i].as_py() for i in (0, 2047, 2048, 2049)] == [cell, cell[1:], "", "yz"]
    assert value_buffer_addresses(table) == value_buffer_addresses(pa.table(frame))  # shared, not copied
    del table, column, frame
    t.release_memory()


def test_exported_data_outlive_the_source_and_ignore_later_writes():
    rows = 200_000
    texts = [f"row {i} é" for i in range(rows)]
    frame = t.Frame.from_dict({"s": texts, "i": list(range(rows))})
    column = frame["i"]
    table = pa.table(frame)
    polars_frame = pl.DataFrame(frame)
    array = pa.array(column)
    column.push_back(-1)  # the column copies its shared data first
    del frame, column
    gc.collect()
    _ = [bytes(1000) for _ in range(10_000)]  # reuse freed memory, if any was freed
    assert table.column("s").to_pylist() == texts
    assert polars_frame["i"].to_list() == list(range(rows))
    assert len(array) == rows and array[-1].as_py() == rows - 1


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs /proc")
def test_released_exports_free_the_frame_data():
    rows = 8_000_000  # 64 MB of int64, freed only when no export holds it
    gc.collect()
    before = resident_bytes()
    frame = t.Frame.from_dict({"i": np.arange(rows)}, dtype_hints={"i": t.INT64})
    table, capsule = pa.table(frame), frame.__arrow_c_stream__()
    del frame
    gc.collect()
    assert resident_bytes() - before > 48_000_000  # the export still holds the data
    del table, capsule
    gc.collect()
    t.release_memory()  # freed buffers are kept for reuse until released
    assert resident_bytes() - before < 16_000_000


@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs /proc")
def test_many_exports_do_not_grow_memory():
    # Each export of this frame builds a validity bitmap of 125 kB, which leaks unless released.
    frame = t.Frame.from_dict({"i": [None if i % 3 == 0 else i for i in range(1_000_000)]})
    for _ in range(20):
        pa.table(frame)
    gc.collect()
    before = resident_bytes()
    for _ in range(300):
        pa.table(frame)
        frame.__arrow_c_stream__()  # a capsule no one consumed
        frame["i"].__arrow_c_array__()
    gc.collect()
    assert resident_bytes() - before < 20_000_000


# ------------------------------------------------------------------ import


def imported(arrow_object):
    frame = t.Frame.from_arrow(arrow_object)
    return {name: (frame[name].dtype(), frame[name].to_python_list()) for name in frame}


@pytest.mark.parametrize("arrow_type", [pa.int8(), pa.int16(), pa.int32(), pa.int64(), pa.uint8(), pa.uint16(),
                                        pa.uint32(), pa.uint64()])
def test_integers_become_int64(arrow_type):
    values = [0, None, 1, 100]
    assert imported(pa.table({"x": pa.array(values, arrow_type)})) == {"x": (t.INT64, values)}


def test_integer_extremes_and_uint64_beyond_int64():
    assert imported(pa.table({"x": pa.array([2**63 - 1, None], pa.uint64())})) == {"x": (t.INT64, [2**63 - 1, None])}
    assert imported(pa.table({"x": pa.array([-128, 127], pa.int8())}))["x"][1] == [-128, 127]
    with pytest.raises(ValueError, match="Column 'big' holds the uint64 value 9223372036854775808 at row 1"):
        t.Frame.from_arrow(pa.table({"big": pa.array([1, 2**63, None], pa.uint64())}))
    # A null row's slot may hold anything; it is not checked.
    masked = pa.Array.from_buffers(pa.uint64(), 2, [pa.py_buffer(bytes([2])), pa.py_buffer(np.array(
        [2**64 - 1, 5], dtype=np.uint64).tobytes())])
    assert imported(pa.table({"u": masked})) == {"u": (t.INT64, [None, 5])}


@pytest.mark.parametrize("numpy_type", [np.float16, np.float32, np.float64])
def test_floats_become_float64(numpy_type):
    values = np.array([1.5, -0.0, np.nan, np.inf, -np.inf, 0.25], dtype=numpy_type)
    dtype, cells = imported(pa.table({"f": pa.array(values)}))["f"]
    assert dtype == t.FLOAT64
    assert all(map(same_cell, cells, [float(v) for v in values]))
    with_null = pa.array([1.0, None], pa.float16() if numpy_type == np.float16 else pa.from_numpy_dtype(numpy_type))
    assert imported(pa.table({"f": with_null}))["f"] == (t.FLOAT64, [1.0, None])


@pytest.mark.parametrize("arrow_type", [pa.string(), pa.large_string(), pa.string_view()])
def test_texts_of_every_layout_become_string(arrow_type):
    values = TEXTS + [None, "x" * 13]
    assert imported(pa.table({"s": pa.array(values, arrow_type)})) == {"s": (t.STRING, values)}


def test_dictionary_encoded_texts_are_decoded():
    values = ["b", "a", None, "b", "日本"]
    encoded = pa.array(values).dictionary_encode()
    assert imported(pa.table({"d": encoded})) == {"d": (t.STRING, values)}
    # A null inside the dictionary, and 8-bit indices.
    with_null_entry = pa.DictionaryArray.from_arrays(pa.array([0, 1, 0], pa.int8()), pa.array(["x", None]))
    assert imported(pa.table({"d": with_null_entry})) == {"d": (t.STRING, ["x", None, "x"])}
    polars_categorical = pl.DataFrame({"c": pl.Series(["u", "v", None, "u"], dtype=pl.Categorical)})
    assert imported(polars_categorical) == {"c": (t.STRING, ["u", "v", None, "u"])}


def test_booleans_and_the_null_type():
    table = pa.table({"b": pa.array([True, None, False] * 5), "n": pa.nulls(15)})
    assert imported(table) == {"b": (t.BOOL, [True, None, False] * 5), "n": (t.NULL_TYPE, [None] * 15)}


def test_offsets_and_several_batches_are_honoured():
    rows = 1000
    table = pa.table({"i": [i if i % 5 else None for i in range(rows)],
                      "s": [f"v{i}" if i % 4 else None for i in range(rows)],
                      "b": [None if i % 7 == 0 else i % 3 == 0 for i in range(rows)],
                      "f": pa.array([float(i) if i % 6 else None for i in range(rows)], pa.float32())})
    # Slices start inside bitmap bytes and words, and batches end at odd rows, so bits are shifted
    # both when read and when appended.
    sliced = table.slice(13, 700)
    chunked = pa.concat_tables([table.slice(0, 7), sliced, table.slice(3, 1), table.slice(901)])
    assert len(chunked.column("i").chunks) == 4
    for arrow_table in (sliced, chunked):
        assert imported(arrow_table) == imported(pa.table(arrow_table.to_pydict()))
        assert imported(arrow_table)["b"][1] == arrow_table.column("b").to_pylist()


def test_unknown_null_count_and_struct_level_nulls():
    validity = pa.py_buffer(bytes([0b101]))
    values = pa.py_buffer(np.array([7, 8, 9], dtype=np.int64).tobytes())
    unknown = pa.Array.from_buffers(pa.int64(), 3, [validity, values], null_count=-1)
    assert imported(pa.table({"i": unknown})) == {"i": (t.INT64, [7, None, 9])}
    rows = pa.StructArray.from_arrays([pa.array([1, 2, 3]), pa.array(["a", None, "c"])], names=["i", "s"],
                                      mask=pa.array([False, True, False]))
    assert imported(rows) == {"i": (t.INT64, [1, None, 3]), "s": (t.STRING, ["a", None, "c"])}


def test_arrays_and_chunked_arrays_give_one_column():
    assert imported(pa.array([1, None])) == {"": (t.INT64, [1, None])}
    assert imported(pa.chunked_array([["a"], ["b", None]])) == {"": (t.STRING, ["a", "b", None])}


@pytest.mark.parametrize("arrow_type, format_text", [
    (pa.timestamp("us"), "tsu:"), (pa.date32(), "tdD"), (pa.list_(pa.int64()), "+l"), (pa.decimal128(5, 2), "d:5,2"),
    (pa.binary(), "z"),
])
def test_other_types_are_refused_naming_column_and_format(arrow_type, format_text):
    table = pa.table({"ok": [1], "when": pa.array([None], arrow_type)})
    with pytest.raises(ValueError, match=re.escape(f"Column 'when' has Arrow type '{format_text}'")):
        t.Frame.from_arrow(table)


def test_non_arrow_objects_and_duplicate_names_are_refused():
    with pytest.raises(TypeError, match="__arrow_c_stream__ or __arrow_c_array__, not dict"):
        t.Frame.from_arrow({"a": [1]})
    duplicated = pa.Table.from_arrays([pa.array([1]), pa.array([2])], names=["a", "a"])
    with pytest.raises(ValueError, match="Column 'a' already exists"):
        t.Frame.from_arrow(duplicated)


def test_import_copies_so_the_producer_may_go():
    table = pa.table({"s": [f"text {i}" for i in range(10_000)]})
    frame = t.Frame.from_arrow(table)
    del table
    gc.collect()
    assert frame["s"].at(9_999) == "text 9999"
