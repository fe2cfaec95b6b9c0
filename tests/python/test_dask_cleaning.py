"""tulmo_dask's cleaning against the single-machine transforms on the concatenated partitions: the same
rows in the same order, the same cells (NaN and signed zeros told apart), the same failures."""

import pytest

dd = pytest.importorskip("dask.dataframe")
distributed = pytest.importorskip("distributed")

import dask  # noqa: E402
import pyarrow as pa  # noqa: E402

import _tulmo_cpp as t  # noqa: E402
import tulmo_dask  # noqa: E402

KEYS = ["a", "b", None, "A", "b"]
FLOATS = ["0.0", "-0.0", "nan", "1.5", "", "-nan", "2"]
TEXTS = [" a ", "B", "b ", "", "Ab c", "\tx"]
FLAGS = ["true", "false", ""]


def rows():
    """Keys that repeat within and across partitions, floats with NaN, both zeros and nulls, texts with
    whitespace and mixed case."""
    lines = [b"k,x,f,s,flag"]
    for row in range(60):
        key = KEYS[row * 7 % len(KEYS)] or ""
        x = "" if row % 9 == 4 else str(row % 6)
        lines.append(",".join([key, x, FLOATS[row % len(FLOATS)], TEXTS[row * 5 % len(TEXTS)],
                               FLAGS[row % 3]]).encode())
    return b"\n".join(lines) + b"\n"


DATA = rows()


@pytest.fixture(autouse=True)
def synchronous():
    with dask.config.set(scheduler="synchronous"):
        yield


@pytest.fixture
def source(csv):
    """The data as one native frame, and as a Dask frame of several partitions."""
    path = csv.path(DATA)
    whole, _ = t.CsvReader().read(path)
    frame = tulmo_dask.read_csv(path, blocksize=150)
    assert frame.npartitions >= 4
    return whole, frame


def columns_of(table):
    return {name: table.column(name).to_pylist() for name in table.column_names}


def text_types_as_one(schema):
    """The types, texts as large_string: pandas holds its texts so, a native frame as string while they fit."""
    return [pa.large_string() if pa.types.is_string(type_) else type_ for type_ in schema.types]


def assert_same_cells(actual, expected, csv, label):
    """Same column names, types and cells, NaN equal to NaN and 0.0 unequal to -0.0."""
    actual_table = pa.Table.from_pandas(actual, preserve_index=False)
    expected_table = pa.table(expected)
    assert actual_table.schema.names == expected_table.schema.names, label
    assert text_types_as_one(actual_table.schema) == text_types_as_one(expected_table.schema), label
    for name, values in columns_of(expected_table).items():
        assert csv.same_cells(actual_table.column(name).to_pylist(), values), (label, name)


MAPPING = {"k": {"a": 1, "b": 2, "A": 3}}

# (name, distributed call, single-machine call)
CASES = [
    ("drop_nulls everywhere", lambda f: tulmo_dask.drop_nulls(f), lambda f: t.drop_nulls(f)),
    ("drop_nulls in a subset", lambda f: tulmo_dask.drop_nulls(f, ["x", "f"]), lambda f: t.drop_nulls(f, ["x", "f"])),
    ("fill_nulls with a number", lambda f: tulmo_dask.fill_nulls(f, 0, ["x", "f"]),
     lambda f: t.fill_nulls(f, 0, ["x", "f"])),
    ("fill_nulls with a text", lambda f: tulmo_dask.fill_nulls(f, "?", ["k", "s"]),
     lambda f: t.fill_nulls(f, "?", ["k", "s"])),
    ("strip_whitespace", lambda f: tulmo_dask.strip_whitespace(f), lambda f: t.strip_whitespace(f)),
    ("normalize_case upper", lambda f: tulmo_dask.normalize_case(f, ["s"], "upper"),
     lambda f: t.normalize_case(f, ["s"], "upper")),
    ("normalize_case title", lambda f: tulmo_dask.normalize_case(f, None, "title"),
     lambda f: t.normalize_case(f, None, "title")),
    ("ordinal", lambda f: tulmo_dask.ordinal(f, ["k"], MAPPING), lambda f: t.encode_ordinal_native(f, ["k"], MAPPING)),
    ("one_hot of two columns", lambda f: tulmo_dask.one_hot(f, ["k", "s"]),
     lambda f: t.encode_one_hot_native(f, ["k", "s"])),
    ("cast with coerce", lambda f: tulmo_dask.cast(f, {"x": "string", "s": "float64", "f": "int64"}, "coerce"),
     lambda f: t.cast_types(f, {"x": "string", "s": "float64", "f": "int64"}, "coerce")[0]),
    ("cast with report, frame", lambda f: tulmo_dask.cast(f, {"k": "bool", "f": "string"}, "report")[0],
     lambda f: t.cast_types(f, {"k": "bool", "f": "string"}, "report")[0]),
    *[(f"drop_duplicates on {subset} keeping {keep}", lambda f, s=subset, k=keep: tulmo_dask.drop_duplicates(f, s, k),
       lambda f, s=subset, k=keep: t.drop_duplicates(f, s, k))
      for subset in [None, ["k"], ["f"], ["k", "f"], ["flag", "x"]] for keep in ["first", "last", "none"]],
]


def check_case(csv, source, name, distributed_call, single_call):
    whole, frame = source
    result = distributed_call(frame)
    computed = result.compute()
    assert_same_cells(computed, single_call(whole), csv, name)
    # Rows keep their labels: positions of the input, rising, inside the input's divisions.
    labels = computed.index.tolist()
    assert labels == sorted(set(labels)) and set(labels) <= set(range(len(DATA.splitlines()) - 1)), name
    assert result.divisions == frame.divisions, name
    for number, part in enumerate(result.partitions):
        low, high = frame.divisions[number], frame.divisions[number + 1]
        assert all(low <= label <= high for label in part.compute().index), (name, number)


@pytest.mark.parametrize("name,distributed_call,single_call", CASES, ids=[case[0] for case in CASES])
def test_cleaning_equals_the_single_machine_transform(csv, source, name, distributed_call, single_call):
    check_case(csv, source, name, distributed_call, single_call)


@pytest.fixture(scope="module")
def cluster():
    with distributed.LocalCluster(processes=True, n_workers=2, threads_per_worker=1,
                                  dashboard_address=":0") as local, distributed.Client(local) as client:
        yield client


@pytest.mark.parametrize("name,distributed_call,single_call", CASES[::3], ids=[case[0] for case in CASES[::3]])
def test_cleaning_on_a_cluster_equals_the_single_machine_transform(csv, source, cluster, name, distributed_call,
                                                                   single_call):
    with dask.config.set(scheduler=cluster):
        check_case(csv, source, name, distributed_call, single_call)


def test_keep_last_keeps_the_globally_last_row_of_each_key(csv):
    # Each key's rows spread over every partition; the last one of "b" is in the first partition's
    # range only if the split were wrong.
    keys = ["a", "b", "c", "b", "a", "d"] * 10 + ["c", "a"]
    path = csv.path(b"key,n\n" + b"".join(b"%s,%d\n" % (key.encode(), n) for n, key in enumerate(keys)))
    frame = tulmo_dask.read_csv(path, blocksize=40)
    assert frame.npartitions >= 5
    for keep, pick in [("last", max), ("first", min)]:
        result = tulmo_dask.drop_duplicates(frame, ["key"], keep).compute()
        expected = sorted(pick(n for n, other in enumerate(keys) if other == key) for key in set(keys))
        assert result["n"].tolist() == expected and result.index.tolist() == expected, keep


def test_cast_report_lists_the_failures_of_one_machine(csv, source):
    whole, frame = source
    types = {"k": "int64", "s": "bool", "x": "bool", "f": "int64"}
    _, expected = t.cast_types(whole, types, "report")
    cast, failures = tulmo_dask.cast(frame, types, "report")
    assert len(expected) > 20 and {f["row"] for f in expected} > set(range(50, 60))
    assert failures == expected


def test_failures_carry_the_single_machine_message(csv, source):
    """Errors found only in a later partition, and argument errors found when the call is made."""
    whole, frame = source

    def message(call, argument):
        with pytest.raises(Exception) as raised:
            result = call(argument)
            if hasattr(result, "compute"):
                result.compute()
        return type(raised.value), str(raised.value)

    cases = [
        (lambda f: tulmo_dask.cast(f, {"s": "int64", "f": "bool"}), lambda f: t.cast_types(f, {"s": "int64",
                                                                                               "f": "bool"})),
        (lambda f: tulmo_dask.cast(f, {"f": "date"}, "report"), lambda f: t.cast_types(f, {"f": "date"}, "report")),
        (lambda f: tulmo_dask.one_hot(f, ["x"]), lambda f: t.encode_one_hot_native(f, ["x"])),
        (lambda f: tulmo_dask.one_hot(f, ["missing"]), lambda f: t.encode_one_hot_native(f, ["missing"])),
        (lambda f: tulmo_dask.fill_nulls(f, "text", ["x"]), lambda f: t.fill_nulls(f, "text", ["x"])),
        (lambda f: tulmo_dask.drop_duplicates(f, [], "first"), lambda f: t.drop_duplicates(f, [], "first")),
        (lambda f: tulmo_dask.drop_duplicates(f, ["k"], "middle"), lambda f: t.drop_duplicates(f, ["k"], "middle")),
        (lambda f: tulmo_dask.normalize_case(f, None, "snake"), lambda f: t.normalize_case(f, None, "snake")),
        (lambda f: tulmo_dask.ordinal(f, ["s"], MAPPING), lambda f: t.encode_ordinal_native(f, ["s"], MAPPING)),
    ]
    for distributed_call, single_call in cases:
        assert message(distributed_call, frame) == message(single_call, whole)
    # A category met only in the last partitions makes a name that an input column already has.
    path = csv.path(DATA.replace(b"Ab c", b"Ab_c").replace(b"k,x,", b"k,s_Ab_c,"))
    late_conflict = tulmo_dask.read_csv(path, blocksize=150)
    whole_conflict, _ = t.CsvReader().read(path)
    assert message(lambda f: tulmo_dask.one_hot(f, ["s"]), late_conflict) == \
        message(lambda f: t.encode_one_hot_native(f, ["s"]), whole_conflict)



def test_key_hashes_agree_for_equal_keys_in_every_process():
    """The bucket of a key must not depend on the process: NaNs of either sign, both zeros, equal texts
    and nulls hash alike, here and in a fresh interpreter with another string-hash seed."""
    import ast
    import os
    import subprocess
    import sys

    columns = "{'f': [float('nan'), -float('nan'), 0.0, -0.0, None, 1.5], 's': ['x', 'x', 'y', 'y', None, 'z']}"
    code = f"import _tulmo_cpp as t; print(t.key_hashes(t.Frame.from_dict({columns})).tolist())"
    env = dict(os.environ, PYTHONPATH=os.path.dirname(t.__file__), PYTHONHASHSEED="12345")
    elsewhere = ast.literal_eval(subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                                                check=True, env=env).stdout)
    frame = t.Frame.from_dict({"f": [float("nan"), -float("nan"), 0.0, -0.0, None, 1.5],
                               "s": ["x", "x", "y", "y", None, "z"]})
    hashes = t.key_hashes(frame).tolist()
    assert hashes == elsewhere
    assert hashes[0] == hashes[1] and hashes[2] == hashes[3] and len(set(hashes)) == 4
    texts = t.key_hashes(frame, ["s"]).tolist()
    assert texts[0] == texts[1] and texts[2] == texts[3] and len(set(texts)) == 4
