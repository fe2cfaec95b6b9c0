"""The tulmo package: reads, writes and frames in the shape users know, option words checked before use,
typed errors and warnings, pickling, and the hand-offs."""

import io
import math
import pathlib
import pickle
import struct

import pytest

import _tulmo_cpp
import tulmo


@pytest.fixture
def write(tmp_path):
    """Writes bytes to a new file of the test's directory and gives its path."""
    count = iter(range(1000))

    def write_bytes(data: bytes) -> str:
        path = tmp_path / f"input{next(count)}.csv"
        path.write_bytes(data)
        return str(path)

    return write_bytes


def bits(x: float) -> bytes:
    return struct.pack("<d", x)


# ------------------------------------------------------------------------------------------------------
# One module under two names
# ------------------------------------------------------------------------------------------------------

def test_core_and_dask_layer_keep_their_old_names():
    import tulmo._core
    import tulmo.dask
    import tulmo_dask
    import tulmo_dask.transport

    assert tulmo._core is _tulmo_cpp
    assert tulmo_dask is tulmo.dask
    assert tulmo_dask.transport is tulmo.dask.transport
    assert issubclass(tulmo.CsvError, RuntimeError)
    assert issubclass(tulmo.CsvFileError, tulmo.CsvError)
    assert tulmo.NulledCellsWarning is _tulmo_cpp.NulledCellsWarning and issubclass(tulmo.NulledCellsWarning, UserWarning)


# ------------------------------------------------------------------------------------------------------
# Option words
# ------------------------------------------------------------------------------------------------------

def misspelt_calls(path, frame):
    """(option, misspelt word, call giving it): every option word of every call."""
    return [
        ("on_bad_lines", "raise", lambda: tulmo.read_csv(path, on_bad_lines="raise")),
        ("on_bad_lines", "warning", lambda: tulmo.scan_schema(path, on_bad_lines="warning")),
        ("on_bad_lines", "Skip", lambda: tulmo.read_csv_chunks(path, on_bad_lines="Skip")),
        ("mode", "padded", lambda: tulmo.read_csv(path, mode="padded")),
        ("encoding_errors", "replce", lambda: tulmo.read_csv(path, encoding_errors="replce")),
        ("encoding_errors", "drop", lambda: tulmo.read_csv_chunks(path, encoding_errors="drop")),
        ("encoding", "latin-9", lambda: tulmo.read_csv(path, encoding="latin-9")),
        ("dtype['a']", "int", lambda: tulmo.read_csv(path, dtype={"a": "int"})),
        ("dtype['a']", "date", lambda: tulmo.scan_schema(path, dtype={"a": "date"})),
        ("dtypes['a']", "integer", lambda: tulmo.Frame({"a": [1]}, dtypes={"a": "integer"})),
        ("types['a']", "Int64", lambda: frame.cast({"a": "Int64"})),
        ("errors", "ignore", lambda: frame.cast({"a": "string"}, errors="ignore")),
        ("keep", "any", lambda: frame.drop_duplicates(keep="any")),
        ("case", "capitalize", lambda: frame.normalize_case(case="capitalize")),
        ("float_format", "%.6g", lambda: tulmo.write_csv(frame, io.BytesIO(), float_format="%.6g")),
    ]


def test_every_option_refuses_a_misspelt_word_before_doing_anything(write, tmp_path):
    path = write(b"a,b\n1,x\n")
    frame = tulmo.read_csv(path)
    calls = misspelt_calls(path, frame)
    assert {option.split("[")[0] for option, _, _ in calls} == {
        "on_bad_lines", "mode", "encoding_errors", "encoding", "dtype", "dtypes", "types", "errors", "keep", "case",
        "float_format"}
    for option, word, call in calls:
        with pytest.raises(ValueError) as raised:
            call()
        message = str(raised.value)
        assert message.startswith(f"{option}={word!r} is not one of "), message
        assert "'" in message.split(" is not one of ")[1]


@pytest.mark.parametrize("option,words", [
    ("on_bad_lines", ["error", "skip", "warn"]), ("encoding_errors", ["strict", "replace", "ignore"]),
    ("mode", ["strict", "pad"]),
])
def test_the_valid_words_are_named_and_accepted(write, option, words):
    path = write(b"a,b\n1,x\n")
    with pytest.raises(ValueError) as raised:
        tulmo.read_csv(path, **{option: "nonsense"})
    assert str(raised.value).endswith(", ".join(repr(word) for word in words))
    for word in words:
        assert tulmo.read_csv(path, **{option: word}).shape == (1, 2)


def test_dtype_takes_names_and_dtype_members(write):
    path = write(b"id,v\n007,1\n")
    assert tulmo.read_csv(path, dtype={"id": "string", "v": tulmo.FLOAT64}).dtypes == {"id": "string", "v": "float64"}


def test_an_unknown_keyword_is_a_type_error(write):
    with pytest.raises(TypeError, match="'delimitor'"):
        tulmo.read_csv(write(b"a\n1\n"), delimitor=";")


# ------------------------------------------------------------------------------------------------------
# Typed errors and warnings
# ------------------------------------------------------------------------------------------------------

def test_a_bad_row_raises_csv_error_with_record_line_and_counts(write):
    path = write(b'a,b\n1,"two\nlines"\n2,x,extra\n')
    with pytest.raises(tulmo.CsvError) as raised:
        tulmo.read_csv(path)
    error = raised.value
    assert str(error) == "CSV row 3 has 3 fields; expected 2"
    assert (error.path, error.record, error.line, error.expected, error.actual, error.column) == (path, 3, 4, 2, 3, None)
    assert isinstance(error, RuntimeError) and not isinstance(error, tulmo.CsvFileError)
    assert error.__traceback__ is not None and error.__cause__ is None


def test_chunked_reads_and_the_engine_carry_the_same_facts(write):
    path = write(b"a,b\n1,x\n\n2\n")
    with pytest.raises(tulmo.CsvError) as chunked:
        list(tulmo.read_csv_chunks(path, chunksize=1))
    # The engine keeps raising RuntimeError itself, with the facts as attributes.
    with pytest.raises(RuntimeError) as engine:
        _tulmo_cpp.CsvReader().read(path)
    assert type(engine.value) is RuntimeError and str(engine.value) == str(chunked.value)
    assert engine.value.is_file_error is False
    for error in (chunked.value, engine.value):
        assert (error.record, error.line, error.expected, error.actual) == (4, 4, 2, 1)  # the blank one counts
        assert error.path == path


def test_unterminated_quotes_and_forced_types_carry_what_is_known(write):
    with pytest.raises(tulmo.CsvError) as unterminated:
        tulmo.read_csv(write(b'a\n1\n"open\n'))
    assert (unterminated.value.line, unterminated.value.record) == (3, None)
    with pytest.raises(tulmo.CsvError) as forced:
        tulmo.read_csv(write(b"a\n1\nx1\n"), dtype={"a": "int64"})
    assert (forced.value.expected, forced.value.actual) == ("int64", "x1")
    with pytest.raises(tulmo.CsvError) as mismatch:
        list(tulmo.read_csv_chunks(write(b"a\n1\n2\nyes\n"), chunksize=2))
    assert (mismatch.value.column, mismatch.value.expected, mismatch.value.actual) == ("a", "int64", "yes")


def test_file_problems_raise_csv_file_error(write, tmp_path):
    missing = str(tmp_path / "missing.csv")
    for call in (lambda: tulmo.read_csv(missing), lambda: tulmo.scan_schema(missing),
                 lambda: tulmo.read_csv_chunks(missing)):
        with pytest.raises(tulmo.CsvFileError, match="^Cannot open file: ") as raised:
            call()
        assert raised.value.path == missing
    with pytest.raises(tulmo.CsvFileError) as unwritable:
        tulmo.write_csv(tulmo.Frame({"a": [1]}), str(tmp_path / "no" / "such" / "dir.csv"))
    assert unwritable.value.path == str(tmp_path / "no" / "such" / "dir.csv")


def test_nulled_cells_warn_with_the_column_count_and_example(write):
    path = write(b"v;w\n12,34;1\n1,2345;1\n2;x\n")
    with pytest.warns(tulmo.NulledCellsWarning, match="^cells that did not read") as caught:
        frame = tulmo.read_csv(path, delimiter=";", thousands=",")
    assert len(caught) == 1
    warning = caught[0].message
    assert (warning.column, warning.count, warning.example) == ("v", 2, "12,34")
    assert warning.cells == [("v", "int64", 2, "12,34")]
    assert frame.to_dict() == {"v": [None, None, 2], "w": ["1", "1", "x"]}


def test_warn_on_bad_lines_warns_and_keeps_the_rows_on_the_frame(write):
    path = write(b"a,b\n1,x\n2\n3,y\n4,z,w\n")
    with pytest.warns(tulmo.BadRowsWarning, match="2 bad rows left out; first: row 3") as caught:
        frame = tulmo.read_csv(path, on_bad_lines="warn")
    expected = [tulmo.BadRow(3, 2, 1), tulmo.BadRow(5, 2, 3)]
    assert frame.bad_rows == expected == caught[0].message.rows
    assert tulmo.read_csv(path, on_bad_lines="skip").bad_rows == expected
    assert tulmo.read_csv(write(b"a\n1\n")).bad_rows == [] and frame.drop_nulls().bad_rows == []


# ------------------------------------------------------------------------------------------------------
# Sources, chunks and frames
# ------------------------------------------------------------------------------------------------------

def test_paths_path_objects_and_file_objects_read_alike(write, tmp_path):
    data = b"id,amount\n001,1.5\n002,\n"
    path = write(data)
    frames = [tulmo.read_csv(path), tulmo.read_csv(pathlib.Path(path)), tulmo.read_csv(io.BytesIO(data))]
    with open(path, "rb") as handle:
        frames.append(tulmo.read_csv(handle))
    assert all(frame == frames[0] for frame in frames)
    assert frames[0].to_dict() == {"id": ["001", "002"], "amount": [1.5, None]}  # leading zeros keep text
    assert tulmo.scan_schema(io.BytesIO(data)) == {"id": "string", "amount": "float64"}


def test_chunks_iterate_in_order_and_close_their_file(write):
    path = write(b"a,b\n" + b"".join(b"%d,x\n" % i for i in range(10)) + b"7\n")
    with tulmo.read_csv_chunks(path, chunksize=4, on_bad_lines="skip") as chunks:
        frames = list(chunks)
    assert [len(frame) for frame in frames] == [4, 4, 2]
    assert sum((frame["a"].to_python_list() for frame in frames), []) == list(range(10))
    assert [frame.bad_rows for frame in frames] == [[], [], [tulmo.BadRow(12, 2, 1)]]
    assert list(chunks) == []
    with pytest.raises(ValueError, match="chunksize"):
        tulmo.read_csv_chunks(path, chunksize=0)


def test_frame_properties_are_in_column_order(write):
    frame = tulmo.read_csv(write(b"z,a,m\n1,x,true\n2,y,false\n"))
    assert frame.shape == (2, 3) and len(frame) == 2
    assert frame.columns == ["z", "a", "m"]
    assert list(frame.dtypes.items()) == [("z", "int64"), ("a", "string"), ("m", "bool")]


def test_chaining_calls_the_engine_functions(write):
    frame = tulmo.read_csv(write(b"k,v,s\n1, 5 ,A\n1, 5 ,A\n2,,b\n3,-7,c\n"), dtype={"v": "string"})
    cleaned = (frame.strip_whitespace().cast({"v": "int64"}).drop_nulls(["v"]).drop_duplicates()
               .normalize_case("s", case="upper").clip(lower=0, subset=["v"]).rename({"k": "key"}))
    assert cleaned.to_dict() == {"key": [1, 3], "v": [5, 0], "s": ["A", "C"]}
    assert frame.fill_nulls("?", "v").to_dict()["v"] == [" 5 ", " 5 ", "?", "-7"]
    encoded = cleaned.one_hot("s").ordinal({"s": {"A": 0, "C": 1}})
    assert encoded.dtypes == {"key": "int64", "v": "int64", "s": "string", "s_A": "int64", "s_C": "int64",
                              "s_ordinal": "int64"}
    assert encoded.to_dict()["s_C"] == [0, 1] and encoded.to_dict()["s_ordinal"] == [0, 1]
    assert frame.to_dict()["v"][0] == " 5 "  # the source frame is unchanged


def test_cast_report_returns_the_failures():
    frame = tulmo.Frame({"n": ["1", "x", "3"]})
    cast, failures = frame.cast({"n": "int64"}, errors="report")
    assert cast.to_dict() == {"n": [1, None, 3]}
    assert failures == [tulmo.CastFailure("n", 1, "x", "int64")]
    assert frame.cast({"n": "int64"}, errors="coerce") == cast


def test_a_frame_is_not_taken_for_a_list_of_its_names():
    pd = pytest.importorskip("pandas")
    frame = tulmo.Frame({"a": [1, 2]})
    with pytest.raises(TypeError):
        iter(frame)
    with pytest.raises((TypeError, ValueError)):
        pd.DataFrame(frame)


def test_html_view_shows_types_nulls_and_escapes_text():
    frame = tulmo.Frame({"name": ["<b>", None], "n": [1, 2]})
    page = frame._repr_html_()
    assert "&lt;b&gt;" in page and "<b>" not in page.replace("<br>", "")
    assert "<i>null</i>" in page and "string" in page and "int64" in page and "2 rows" in page


def test_frames_and_configs_pickle_and_unpickle_equal(write):
    pytest.importorskip("pyarrow")
    frame = tulmo.read_csv(write(b"t,f,i,b\nx,1.5,1,true\n,nan,,\n\xc3\xa9,-0.0,3,false\n1\n"),
                           on_bad_lines="skip")
    for protocol in (2, pickle.HIGHEST_PROTOCOL):
        back = pickle.loads(pickle.dumps(frame, protocol=protocol))
        assert back == frame and back.bad_rows == frame.bad_rows == [tulmo.BadRow(5, 4, 1)]
        assert back.dtypes == frame.dtypes
        assert bits(back["f"].at(2)) == bits(-0.0) and math.isnan(back["f"].at(1))
    assert frame != frame.drop_nulls()
    read = _tulmo_cpp.CsvConfig(delimiter=";", dtype={"a": "int64"}, usecols=["a"], nrows=5,
                                thousands_separator=".", mode="pad", null_values=["-"], threads=2)
    written = _tulmo_cpp.CsvWriteConfig(delimiter="\t", write_header=False, float_format="shortest",
                                        escape_formulas=True)
    for config in (read, written):
        back = pickle.loads(pickle.dumps(config))
        assert back == config and type(back) is type(config)
        assert back != type(config)()
    assert pickle.loads(pickle.dumps(read)).dtype == {"a": "int64"}


# ------------------------------------------------------------------------------------------------------
# Writing
# ------------------------------------------------------------------------------------------------------

ROUND_TRIP = [0.1, 12.8, 1.0, 1e300, 5e-324, -0.0, math.nan, math.inf, -math.inf, 123.0, 1e16, 2.5e-8,
              -1.2345678901234568e21, 1.7976931348623157e308, 2.2250738585072014e-308]


def test_floats_written_by_write_csv_read_back_as_the_same_doubles(tmp_path):
    frame = tulmo.Frame({"x": ROUND_TRIP})
    path = str(tmp_path / "floats.csv")
    tulmo.write_csv(frame, path)
    lines = pathlib.Path(path).read_text().splitlines()
    assert lines[1:4] == ["0.1", "12.8", "1.0"] and "-0.0" in lines
    back = tulmo.read_csv(path)
    assert back.dtypes == {"x": "float64"}
    assert [bits(x) for x in back["x"].to_python_list()] == [bits(x) for x in ROUND_TRIP]
    whole = tulmo.Frame({"w": [1.0, 2.0, -3.0]})
    tulmo.write_csv(whole, path)
    assert tulmo.read_csv(path).dtypes == {"w": "float64"}


def test_the_engine_keeps_seventeen_digits_unless_asked(tmp_path):
    frame = tulmo.Frame({"x": [12.8, 1.0]})
    path = str(tmp_path / "out.csv")
    _tulmo_cpp.CsvWriter().write(frame._native, path)
    assert pathlib.Path(path).read_text() == "x\n12.800000000000001\n1\n"
    tulmo.write_csv(frame, path, float_format="17g")
    assert pathlib.Path(path).read_text() == "x\n12.800000000000001\n1\n"
    _tulmo_cpp.CsvWriter(_tulmo_cpp.CsvWriteConfig(float_format="shortest")).write(frame._native, path)
    assert pathlib.Path(path).read_text() == "x\n12.8\n1.0\n"
    with pytest.raises(ValueError, match="float_format"):
        _tulmo_cpp.CsvWriteConfig(float_format="short")


def test_write_csv_takes_paths_and_file_objects(tmp_path):
    frame = tulmo.Frame({"a": ["=1+1", "x,y"], "b": [1, None]})
    target = io.BytesIO()
    tulmo.write_csv(frame, target, delimiter=";", escape_formulas=True, line_terminator="\r\n")
    assert target.getvalue() == b"a;b\r\n'=1+1;1\r\nx,y;\r\n"
    tulmo.write_csv(frame, tmp_path / "out.csv", header=False)
    assert (tmp_path / "out.csv").read_bytes() == b'=1+1,1\n"x,y",\n'


# ------------------------------------------------------------------------------------------------------
# Hand-offs
# ------------------------------------------------------------------------------------------------------

def test_arrow_pandas_and_polars_round_trips(write):
    pa = pytest.importorskip("pyarrow")
    pd = pytest.importorskip("pandas")
    pl = pytest.importorskip("polars")
    frame = tulmo.read_csv(write(b"s,i,f,b\nx,1,1.5,true\n,,,\n"))
    table = frame.to_arrow()
    assert isinstance(table, pa.Table) and table.column("i").to_pylist() == [1, None]
    df = frame.to_pandas()
    assert df["i"].isna().tolist() == [False, True] and str(df["i"].dtype) == "int64[pyarrow]"
    assert frame.to_polars()["f"].to_list() == [1.5, None]
    assert tulmo.from_arrow(table) == frame
    assert tulmo.from_pandas(df) == frame
    assert tulmo.from_polars(pl.DataFrame(frame)) == frame
    assert tulmo.from_pandas(pd.DataFrame({"a": [1, 2]}, index=[5, 6])).to_dict() == {"a": [1, 2]}


def test_a_type_checker_catches_misspelt_words_and_passes_the_package(tmp_path):
    import os
    import subprocess
    import sys

    pytest.importorskip("mypy")
    stub_dir = pathlib.Path(__file__).resolve().parents[2] / "src" / "python"
    package_dir = pathlib.Path(tulmo.__file__).resolve().parents[1]
    (tmp_path / "use.py").write_text(
        "import tulmo\n"
        "frame = tulmo.read_csv('a.csv', on_bad_lines='skip', dtype={'a': 'int64', 'b': tulmo.BOOL})\n"
        "cast, failures = frame.cast({'a': 'float64'}, errors='report')\n"
        "rows: int = failures[0].row + cast.shape[0]\n"
        "tulmo.read_csv('a.csv', on_bad_lines='raise')\n"
        "frame.drop_duplicates(keep='any')\n"
        "tulmo.read_csv('a.csv', dtype={'a': 'int'})\n"
        "tulmo.write_csv(frame, 'b.csv', float_format='%g')\n")
    env = dict(os.environ, MYPYPATH=os.pathsep.join([str(stub_dir), str(package_dir)]))
    result = subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", "--cache-dir", os.devnull,
                             "--ignore-missing-imports", "use.py"], cwd=tmp_path, env=env, capture_output=True,
                            text=True)
    errors = [line for line in result.stdout.splitlines() if ": error:" in line]
    assert [line.split(":")[:2] for line in errors] == [["use.py", "5"], ["use.py", "6"], ["use.py", "7"],
                                                        ["use.py", "8"]], result.stdout


# ------------------------------------------------------------------------------------------------------
# Progress
# ------------------------------------------------------------------------------------------------------

@pytest.fixture
def large_file(write):
    rows = b"".join(b"%d,name %d,%d.25\n" % (i, i, i) for i in range(200_000))
    return write(b"a,b,c\n" + rows)


def assert_progress(calls, total):
    assert calls, "progress was reported"
    assert all(t == total for _, t in calls)
    done = [d for d, _ in calls]
    assert done == sorted(done) and done[-1] == total and 0 <= done[0]


def test_reads_and_writes_report_progress_to_a_callable(large_file, tmp_path):
    import os

    size = os.path.getsize(large_file)
    calls = []
    frame = tulmo.read_csv(large_file, progress=lambda done, total: calls.append((done, total)))
    assert_progress(calls, size)
    calls = []
    with tulmo.read_csv_chunks(large_file, chunksize=50_000, progress=lambda *c: calls.append(c)) as chunks:
        assert sum(len(chunk) for chunk in chunks) == len(frame)
    assert_progress(calls, size)
    assert len(calls) >= 4 and calls[0][0] < size
    calls = []
    tulmo.write_csv(frame, tmp_path / "out.csv", progress=lambda *c: calls.append(c), threads=2)
    assert_progress(calls, len(frame))
    assert len(calls) > 1


def test_a_failing_progress_callable_stops_the_read_or_write(large_file, tmp_path):
    frame = tulmo.read_csv(large_file)

    def refuse(done, total):
        raise KeyError("stop")

    with pytest.raises(KeyError):
        tulmo.read_csv(large_file, progress=refuse)
    target = tmp_path / "out.csv"
    with pytest.raises(KeyError):
        tulmo.write_csv(frame, target, progress=refuse)
    assert not target.exists()


def test_progress_true_shows_a_bar_and_false_calls_nothing(large_file, monkeypatch, capsys):
    from tulmo import _progress

    assert tulmo.read_csv(large_file, progress=False) == tulmo.read_csv(large_file, progress=True)
    with pytest.raises(TypeError, match="progress"):
        tulmo.read_csv(large_file, progress="yes")
    # Without tqdm: a one-line meter, on a terminal only.
    monkeypatch.setattr(_progress, "_tqdm_bar", lambda unit, description: None)
    monkeypatch.setattr(_progress.sys.stderr, "isatty", lambda: True, raising=False)
    tulmo.read_csv(large_file, progress=True)
    shown = capsys.readouterr().err
    assert shown.startswith("\rread_csv:") and "100.0 %" in shown and shown.endswith("\n")
    monkeypatch.setattr(_progress.sys.stderr, "isatty", lambda: False, raising=False)
    tulmo.read_csv(large_file, progress=True)
    assert capsys.readouterr().err == ""
