"""The Python surface of frames, columns, readers and configurations: repr, len, indexing,
iteration, to_numpy, path objects, keyword configurations, docstrings and the version."""

import pathlib
import re
import tomllib

import numpy as np
import pytest

import _tulmo_cpp as t

ROOT = pathlib.Path(__file__).resolve().parents[2]


@pytest.fixture
def frame():
    return t.Frame.from_dict({
        "id": [1, 2, None],
        "price": [1.5, None, float("nan")],
        "name": ["a", None, "日本"],
        "ok": [True, None, False],
        "nothing": [None, None, None],
    }, dtype_hints={"nothing": t.NULL_TYPE})


# ------------------------------------------------------------------ repr


def test_frame_repr_shows_shape_names_types_and_rows(frame):
    lines = repr(frame).splitlines()
    assert lines[0] == "Frame: 3 rows x 5 columns"
    assert lines[1].split() == ["id", "price", "name", "ok", "nothing"]
    assert lines[2].split() == ["int64", "float64", "string", "bool", "null"]
    assert [line.split() for line in lines[3:]] == [
        ["1", "1.5", "a", "true", "null"],
        ["2", "null", "null", "null", "null"],
        ["null", "NaN", "日本", "false", "null"],
    ]
    # Numbers are right-aligned under their names, texts left-aligned.
    assert lines[3].index("1.5") + len("1.5") == lines[1].index("price") + len("price")
    assert lines[5].index("日本") == lines[1].index("name")


@pytest.mark.parametrize("build, expected_lines", [
    # Only the first ten rows, then a count of the rest.
    (lambda: t.Frame.from_dict({"i": list(range(25))}), ["Frame: 25 rows x 1 column", "    i", "int64"]
     + [str(i).rjust(5) for i in range(10)] + ["… 15 more rows"]),
    # Wide frames show their first ten columns.
    (lambda: t.Frame.from_dict({f"c{i}": [i] for i in range(12)}),
     ["Frame: 1 row x 12 columns", "  ".join(f"c{i}".rjust(5) for i in range(10)) + "  …",
      "  ".join(["int64"] * 10) + "  …", "  ".join(str(i).rjust(5) for i in range(10)) + "  …",
      "… 2 more columns"]),
    (lambda: t.Frame(), ["Frame: 0 rows x 0 columns"]),
    (lambda: t.Frame.from_dict({"f": [2.0, 1e20, -0.0, float("-inf")]}),
     ["Frame: 4 rows x 1 column", "      f", "float64", "    2.0", "  1e+20", "   -0.0", "   -inf"]),
    # Control characters are escaped, long texts cut, bytes that are not UTF-8 shown escaped.
    (lambda: t.Frame.from_dict({"s": ["a\nb\tc", "x" * 30, b"\xff".decode("latin-1")]}),
     ["Frame: 3 rows x 1 column", "s", "string", "a\\nb\\tc", "x" * 23 + "…", "ÿ"]),
])
def test_frame_repr_layout(build, expected_lines):
    assert repr(build()).splitlines() == [line.rstrip() for line in expected_lines]


def test_repr_survives_texts_that_are_not_utf8():
    column = t.Column("s", t.STRING)
    column.push_back(b"ok\xff")
    frame = t.Frame()
    frame.add_column(column)
    assert "ok\\xff" in repr(frame) and "ok\\xff" in repr(column)


def test_column_repr_and_len(frame):
    assert repr(frame["name"]) == "Column 'name' (string, 3 rows): ['a', null, '日本']"
    assert repr(frame["price"]) == "Column 'price' (float64, 3 rows): [1.5, null, NaN]"
    long = t.Frame.from_dict({"i": list(range(12))})["i"]
    assert repr(long) == "Column 'i' (int64, 12 rows): [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, …]"
    assert [len(frame[name]) for name in frame] == [3] * 5
    assert len(t.Column("e", t.BOOL)) == 0


# ------------------------------------------------------------------ container protocols


def test_len_membership_and_iteration(frame):
    assert len(frame) == 3 and len(t.Frame(7)) == 7
    assert "price" in frame and "nope" not in frame and 0 not in frame
    assert list(frame) == ["id", "price", "name", "ok", "nothing"]


@pytest.mark.parametrize("key, name", [("name", "name"), (0, "id"), (4, "nothing"), (-1, "nothing"), (-5, "id")])
def test_columns_by_name_or_position(frame, key, name):
    column = frame[key]
    assert column.name() == name
    assert column.to_python_list() == frame.column_by_name(name).to_python_list()


@pytest.mark.parametrize("key, error", [
    ("missing", KeyError), (5, IndexError), (-6, IndexError), (2**70, IndexError), (1.0, TypeError), (None, TypeError),
])
def test_bad_keys_raise_the_python_error(frame, key, error):
    with pytest.raises(error):
        frame[key]


def test_a_column_taken_by_key_is_independent(frame):
    column = frame["id"]
    column.push_back(9)
    assert frame["id"].size() == 3 and column.size() == 4


# ------------------------------------------------------------------ to_numpy


def test_to_numpy_picks_the_array_type(frame):
    price = frame["price"].to_numpy()
    assert price.dtype == np.float64 and price[0] == 1.5 and np.isnan(price[1:]).all()
    ids = frame["id"].to_numpy()
    assert isinstance(ids, np.ma.MaskedArray) and ids.dtype == np.int64
    assert ids.mask.tolist() == [False, False, True] and ids.compressed().tolist() == [1, 2]
    ok = frame["ok"].to_numpy()
    assert ok.dtype == np.bool_ and ok.mask.tolist() == [False, True, False] and ok[0] and not ok[2]
    names = frame["name"].to_numpy()
    assert names.dtype == object and names.tolist() == ["a", None, "日本"]
    assert frame["nothing"].to_numpy().tolist() == [None, None, None]


def test_to_numpy_without_nulls_gives_plain_arrays():
    whole = t.Frame.from_dict({"i": [2**62, -1], "b": [True, False], "f": [0.5, -0.0]})
    for name, dtype in [("i", np.int64), ("b", np.bool_), ("f", np.float64)]:
        array = whole[name].to_numpy()
        assert type(array) is np.ndarray and array.dtype == dtype
    assert whole["i"].to_numpy().tolist() == [2**62, -1]


# ------------------------------------------------------------------ paths and readers

CSV = b"a,b\n1,x\n2,y\n3,z\n4,w\n5,v\n"


@pytest.fixture
def csv_path(tmp_path):
    path = tmp_path / "data.csv"
    path.write_bytes(CSV)
    return path


class FsPath:
    """A minimal os.PathLike that is not a pathlib object."""

    def __init__(self, path):
        self.path = str(path)

    def __fspath__(self):
        return self.path


@pytest.mark.parametrize("as_path", [str, pathlib.Path, FsPath, lambda p: str(p).encode()])
def test_every_path_argument_takes_path_objects(csv_path, tmp_path, as_path):
    frame, _ = t.CsvReader().read(as_path(csv_path))
    assert frame["a"].to_python_list() == [1, 2, 3, 4, 5]
    assert t.CsvReader().scan_schema(as_path(csv_path))[0] == {"a": "int64", "b": "string"}
    reader = t.CsvChunkReader()
    reader.open(as_path(csv_path))
    assert reader.next_chunk(10)[0].num_rows() == 5
    reader.close()
    out = tmp_path / "out.csv"
    t.CsvWriter().write(frame, as_path(out))
    assert out.read_bytes() == CSV


def test_non_path_objects_are_refused(csv_path):
    for call in (lambda p: t.CsvReader().read(p), lambda p: t.CsvChunkReader().open(p),
                 lambda p: t.CsvWriter().write(t.Frame(), p)):
        with pytest.raises(TypeError):
            call(5)


def test_chunk_reader_iterates_and_closes_in_a_with_block(csv_path):
    with t.CsvChunkReader() as reader:
        reader.open(csv_path)
        chunks = list(reader)
    assert [(type(f).__name__, f.num_rows(), bad) for f, bad in chunks] == [("Frame", 5, [])]
    with pytest.raises(RuntimeError):  # the with block closed the file
        reader.next_chunk(1)
    reader.open(csv_path)
    sizes = [frame.num_rows() for frame, _ in reader.iter_chunks(2)]
    assert sizes == [2, 2, 1]
    reader.close()


def test_with_block_closes_on_error_and_iterating_unopened_fails(csv_path):
    reader = t.CsvChunkReader()
    with pytest.raises(ZeroDivisionError):
        with reader:
            reader.open(csv_path)
            1 / 0
    with pytest.raises(RuntimeError):
        next(reader)


def test_iteration_reports_bad_rows_as_asked(tmp_path):
    path = tmp_path / "bad.csv"
    path.write_bytes(b"a,b\n1,2\n3\n4,5\n")
    reader = t.CsvChunkReader()
    reader.open(path)
    (frame, bad), = reader.iter_chunks(10, on_bad_lines="skip")
    assert frame["a"].to_python_list() == [1, 4] and [(b.row, b.actual) for b in bad] == [(3, 1)]
    reader.close()
    reader.open(path)
    with pytest.raises(RuntimeError):
        list(reader)  # plain iteration raises on bad rows, as next_chunk does by default


# ------------------------------------------------------------------ keyword configurations


def test_configurations_take_their_fields_by_keyword():
    config = t.CsvConfig(delimiter=";", usecols=("a",), nrows=3, thousands_separator=None, dtype={"a": "int64"})
    assert (config.delimiter, config.usecols, config.nrows, config.dtype) == (";", ["a"], 3, {"a": "int64"})
    assert t.CsvConfig().delimiter == ","  # defaults stay for the fields not given
    write = t.CsvWriteConfig(delimiter="\t", escape_formulas=True)
    assert (write.delimiter, write.escape_formulas, write.write_header) == ("\t", True, True)


@pytest.mark.parametrize("fields, error, message", [
    ({"nrows": -1}, TypeError, None),
    ({"delimiter": ""}, ValueError, "Cannot convert empty string to a character"),
    ({"delimiter": "ab"}, ValueError, "Expected a character, but multi-character string found"),
    ({"delimeter": ";"}, TypeError, "CsvConfig() got an unexpected keyword argument 'delimeter'"),
    ({"read": 1}, TypeError, "unexpected keyword argument 'read'"),  # a method is not a field
])
def test_keyword_fields_convert_as_assignments_do(fields, error, message):
    with pytest.raises(error) as info:
        t.CsvConfig(**fields)
    if message:
        assert message in str(info.value)


def test_keyword_configuration_reads_like_assigned_one(csv_path):
    assigned = t.CsvConfig()
    assigned.usecols = ["b"]
    assigned.nrows = 2
    by_keyword, _ = t.CsvReader(t.CsvConfig(usecols=["b"], nrows=2)).read(csv_path)
    by_assignment, _ = t.CsvReader(assigned).read(csv_path)
    assert by_keyword["b"].to_python_list() == by_assignment["b"].to_python_list() == ["x", "y"]


# ------------------------------------------------------------------ type checking

TYPED_SURFACE = """\
from pathlib import Path
from typing import Any

import numpy
from numpy.typing import NDArray
from typing_extensions import assert_type

import _tulmo_cpp as t

frame, _ = t.CsvReader(t.CsvConfig(delimiter=";", usecols=["a"], nrows=3)).read(Path("x.csv"))
assert_type(frame["a"], t.Column)
assert_type(frame[0], t.Column)
assert_type(len(frame), int)
assert_type([name for name in frame], list[str])
assert_type(frame["a"].to_numpy(), NDArray[Any])
assert_type(t.Frame.from_arrow(frame), t.Frame)
with t.CsvChunkReader() as reader:
    reader.open(Path("x.csv"))
    for chunk, bad in reader.iter_chunks(100, on_bad_lines="skip"):
        assert_type(chunk, t.Frame)
    for chunk, bad in reader:
        assert_type(bad, list[t.BadRow])
t.CsvWriter(t.CsvWriteConfig(escape_formulas=True)).write(frame, Path("out.csv"))
assert_type(t.__version__, str)
"""

# Each line marked "# wrong" must draw an error, and no other line may.
SURFACE_MISUSE = """\
import _tulmo_cpp as t

t.CsvConfig(delimeter=";")  # wrong: no such field
t.CsvConfig(nrows="3")  # wrong: counts are integers
t.CsvWriteConfig(write_header=1.5)  # wrong: a bool field
t.Frame()[1.5]  # wrong: names or positions
t.Frame.from_arrow([1, 2])  # wrong: not an Arrow producer
t.CsvReader().read(3)  # wrong: a path
"""


def test_the_stub_types_the_new_surface(tmp_path):
    from test_stubs import run_mypy_tool

    for name, source in {"typed_surface": TYPED_SURFACE, "surface_misuse": SURFACE_MISUSE}.items():
        (tmp_path / f"{name}.py").write_text(source)
    result = run_mypy_tool(tmp_path, "mypy", "--strict", "--no-incremental", "--cache-dir", str(tmp_path / "cache"),
                           "typed_surface.py", "surface_misuse.py")
    errors = {(f, int(n)) for f, n in re.findall(r"^(\w+)\.py:(\d+): error", result.stdout, re.M)}
    wrong = {("surface_misuse", n) for n, line in enumerate(SURFACE_MISUSE.splitlines(), 1) if "# wrong" in line}
    assert errors == wrong, result.stdout


# ------------------------------------------------------------------ docstrings and version


def documented_objects():
    for name, obj in vars(t).items():
        if name.startswith("_") or isinstance(obj, t.DType):
            continue
        yield name, obj
        if isinstance(obj, type) and obj is not t.DType:  # the enumeration's methods are the library's
            for member_name, member in vars(obj).items():
                public = not member_name.startswith("_") or member_name in (
                    "__init__", "__len__", "__getitem__", "__iter__", "__next__", "__enter__", "__exit__",
                    "__contains__", "__repr__", "__arrow_c_stream__", "__arrow_c_array__", "__arrow_c_schema__")
                if public and callable(getattr(member, "__func__", member)) and member_name != "__members__":
                    yield f"{name}.{member_name}", member


def description(obj):
    """The docstring without the signature lines that the binding library writes itself."""
    doc = getattr(obj, "__func__", obj).__doc__ or ""
    lines = [line for line in doc.splitlines() if line.strip() and not re.match(r"^(\d+\. )?\w+\(.*\) ->", line)
             and line.strip() != "Overloaded function."]
    return " ".join(lines)


@pytest.mark.parametrize("name, obj", list(documented_objects()), ids=lambda v: v if isinstance(v, str) else "")
def test_every_class_and_function_has_a_docstring(name, obj):
    assert len(description(obj)) > 10, name


def test_version_is_the_package_version():
    project = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]
    assert t.__version__ == project["version"]
