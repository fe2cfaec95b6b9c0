"""The CSV readers as Python sees them: configuration, whole-file read, schema scan and chunked read."""

import os
import subprocess
import sys
import threading
import warnings

import pytest

import _tulmo_cpp as t

NAN = float("nan")
INF = float("inf")
MISMATCH_ADVICE = ("Please ensure consistent column types throughout the file, or use read_csv() to load the "
                   "entire file at once if memory permits.")


def single_column(cells):
    """A file with column v holding the cells (and a numbering column k, so an empty cell is no blank line).
    The delimiter is a semicolon, so commas stay inside the cells."""
    lines = [b"v;k"] + [cell.encode() + b";" + str(i).encode() for i, cell in enumerate(cells)]
    return b"\n".join(lines) + b"\n"


def bad_rows(bad):
    return [(b.row, b.expected, b.actual) for b in bad]


def all_chunks(reader, chunksize, on_bad_lines="error"):
    """Every chunk until the reader reports the end, as (frame, bad rows) pairs."""
    chunks = []
    while (chunk := reader.next_chunk(chunksize, on_bad_lines)) is not None:
        chunks.append(chunk)
    return chunks


def open_chunks(csv, data, **fields):
    reader = t.CsvChunkReader(csv.config(**fields))
    reader.open(csv.path(data))
    return reader


# --------------------------------------------------------------------------------------------------------
# CsvConfig and BadRow
# --------------------------------------------------------------------------------------------------------

CONFIG_DEFAULTS = [
    ("delimiter", ","), ("has_header", True), ("dtype", None), ("usecols", None), ("nrows", None),
    ("skip_rows", None), ("encoding", "utf-8"), ("trim_headers", True), ("decimal_separator", "."),
    ("thousands_separator", None), ("sample_size", None), ("mode", "strict"), ("encoding_errors", "strict"),
    ("null_values", None),
]


def test_config_defaults():
    config = t.CsvConfig()
    found = [(name, getattr(config, name)) for name, _ in CONFIG_DEFAULTS]
    assert found == CONFIG_DEFAULTS
    assert all(type(value) is type(default) for (_, value), (_, default) in zip(found, CONFIG_DEFAULTS))


def test_config_takes_only_field_keywords_and_no_new_attributes():
    with pytest.raises(TypeError):
        t.CsvConfig(";")
    with pytest.raises(TypeError, match="unexpected keyword argument 'delimeter'"):
        t.CsvConfig(delimeter=";")
    with pytest.raises(AttributeError):
        t.CsvConfig().delimeter = ";"


@pytest.mark.parametrize("field, value, change", [
    ("dtype", {"a": "int64"}, lambda d: d.__setitem__("b", "bool")),
    ("usecols", ["a", "b"], lambda names: names.append("c")),
    ("null_values", ["NA"], lambda tokens: tokens.append("")),
])
def test_config_containers_are_copied_in_and_out(field, value, change):
    config = t.CsvConfig()
    given = type(value)(value)
    setattr(config, field, given)
    change(given)  # the assigned object
    assert getattr(config, field) == value
    returned = getattr(config, field)
    assert returned == value
    change(returned)  # the object handed out
    assert getattr(config, field) == value


@pytest.mark.parametrize("field, value, stored", [
    ("has_header", 0, False),
    ("has_header", None, False),
    ("has_header", 1, True),
    ("delimiter", "\t", "\t"),
    ("delimiter", "é", "é"),  # stored as the single byte 0xE9
    ("thousands_separator", ",", ","),
    ("nrows", 0, 0),
    ("skip_rows", 2**64 - 1, 2**64 - 1),
    ("mode", "anything", "anything"),
])
def test_config_assignment_converts(field, value, stored):
    config = t.CsvConfig()
    setattr(config, field, value)
    assert getattr(config, field) == stored
    assert type(getattr(config, field)) is type(stored)


def test_config_none_clears_optional_fields():
    config = t.CsvConfig()
    config.thousands_separator = "."
    config.nrows = 3
    config.thousands_separator = None
    config.nrows = None
    assert (config.thousands_separator, config.nrows) == (None, None)


@pytest.mark.parametrize("field, value, error, message", [
    ("nrows", -1, TypeError, None),
    ("skip_rows", 1.5, TypeError, None),
    ("has_header", "yes", TypeError, None),
    ("usecols", "ab", TypeError, None),  # a string is not a list of names
    ("delimiter", "", ValueError, "Cannot convert empty string to a character"),
    ("delimiter", "ab", ValueError, "Expected a character, but multi-character string found"),
    ("delimiter", None, ValueError, "Cannot convert None to a character"),
    ("delimiter", "€", ValueError, "Character code point not in range(0x100)"),
])
def test_config_rejected_assignment_keeps_old_value(field, value, error, message):
    config = t.CsvConfig()
    before = getattr(config, field)
    with pytest.raises(error) as info:
        setattr(config, field, value)
    if message is not None:
        assert str(info.value) == message
    assert getattr(config, field) == before


def test_latin1_delimiter_is_one_byte(csv):
    frame, _ = csv.read(b"a\xe9b\n1\xe92\n", delimiter="é")
    assert csv.values(frame) == {"a": [1], "b": [2]}


def test_readers_keep_the_configuration_they_were_built_with(csv):
    config = csv.config(delimiter=";")
    reader = t.CsvReader(config)
    chunk_reader = t.CsvChunkReader(config=config)
    config.delimiter = ","
    path = csv.path(b"a;b\n1;2\n")
    assert reader.read(path)[0].column_names() == ["a", "b"]
    chunk_reader.open(path)
    assert chunk_reader.next_chunk(10)[0].column_names() == ["a", "b"]


def test_default_reader_and_keyword_arguments(csv):
    path = csv.path(b"a,b\n1,2\n3,4,5\n")
    with pytest.raises(RuntimeError, match="^CSV row 3 has 3 fields; expected 2$"):
        t.CsvReader().read(path)  # "error" is the default policy
    result = t.CsvReader(config=t.CsvConfig()).read(path=path, on_bad_lines="skip")
    assert type(result) is tuple and isinstance(result[0], t.Frame) and type(result[1]) is list
    assert bad_rows(result[1]) == [(3, 2, 3)]
    schema = t.CsvReader().scan_schema(path=path, on_bad_lines="skip")
    assert schema == ({"a": "int64", "b": "int64"}, [])


def test_binding_signatures_reject_wrong_arguments(csv):
    path = csv.path(b"a\n1\n")
    reader = t.CsvChunkReader()
    with pytest.raises(TypeError):
        reader.open(path=path)  # positional only
    reader.open(path)
    with pytest.raises(TypeError):
        reader.next_chunk(-1)
    assert reader.next_chunk(chunksize=5)[0].num_rows() == 1
    with pytest.raises(TypeError):
        t.CsvReader(t.CsvWriteConfig())
    with pytest.raises(TypeError):
        t.CsvReader().read(1)


def test_badrow_cannot_be_built_from_python():
    with pytest.raises(TypeError, match="BadRow: No constructor defined!$"):
        t.BadRow()


def test_badrow_fields_are_read_only_ints(csv):
    _, bad = csv.read(b"a,b\n1,2\n3,4,5\n", "skip")
    (row,) = bad
    assert [type(v) for v in (row.row, row.expected, row.actual)] == [int, int, int]
    assert (row.row, row.expected, row.actual) == (3, 2, 3)
    for field in ("row", "expected", "actual"):
        with pytest.raises(AttributeError):
            setattr(row, field, 7)
    assert row.row == 3


# --------------------------------------------------------------------------------------------------------
# Whole-file read: types and values
# --------------------------------------------------------------------------------------------------------

INFERENCE_CASES = [
    # cells of column v, configuration, type, values
    (["1", "2", ""], {}, t.INT64, [1, 2, None]),
    (["1", "2.5"], {}, t.FLOAT64, [1.0, 2.5]),
    (["", ""], {}, t.STRING, [None, None]),
    (["42", "+42", "-42", "0", "-0"], {}, t.INT64, [42, 42, -42, 0, 0]),
    (["007", "8"], {}, t.STRING, ["007", "8"]),  # leading zeros mark an identifier
    (["00", "0000"], {}, t.STRING, ["00", "0000"]),
    (["9223372036854775807", "-9223372036854775808"], {}, t.INT64, [2**63 - 1, -2**63]),
    (["9223372036854775808", "1"], {}, t.STRING, ["9223372036854775808", "1"]),
    (["-9223372036854775809"], {}, t.STRING, ["-9223372036854775809"]),
    ([" 42 ", "7"], {}, t.INT64, [42, 7]),
    (["  ", "x"], {}, t.STRING, ["  ", "x"]),  # spaces are content, not null
    (["true", "FALSE", " True ", ""], {}, t.BOOL, [True, False, True, None]),
    (["yes", "no", "t", "f"], {}, t.STRING, ["yes", "no", "t", "f"]),
    (["1", "0"], {}, t.INT64, [1, 0]),
    (["true", "1"], {}, t.STRING, ["true", "1"]),
    (["1.5", "-1.5", ".5", "5.", "1e5", "1E-3"], {}, t.FLOAT64, [1.5, -1.5, 0.5, 5.0, 1e5, 0.001]),
    (["nan", "NaN", "inf", "-Inf", "+INF"], {}, t.FLOAT64, [NAN, NAN, INF, -INF, INF]),
    (["1", "nan"], {}, t.FLOAT64, [1.0, NAN]),
    (["infinity", "0x1A", "1e400", "1.5x", "1,5"], {}, t.STRING, ["infinity", "0x1A", "1e400", "1.5x", "1,5"]),
    (["0x1A", "1"], {}, t.STRING, ["0x1A", "1"]),
    (["NA", "null", "None"], {}, t.STRING, ["NA", "null", "None"]),
    (["NA", "na", "", "5"], {"null_values": ["NA", ""]}, t.INT64, [None, None, None, 5]),
    (["NA", "nA", "NULL", "", "NA "], {"null_values": ["NA", "null"]}, t.STRING, [None, None, None, "", "NA "]),
    (["", "a"], {"null_values": []}, t.STRING, ["", "a"]),
    (["1,234", "5"], {"thousands_separator": ","}, t.INT64, [1234, 5]),
    (["1,234,567.89"], {"thousands_separator": ","}, t.FLOAT64, [1234567.89]),
    (["12,34", "1,2345", "2"], {"thousands_separator": ","}, t.INT64, [None, None, 2]),
    (["12,34"], {"thousands_separator": ","}, t.STRING, ["12,34"]),  # no evidence at all ends as text
    (["1.234,5"], {"decimal_separator": ",", "thousands_separator": "."}, t.FLOAT64, [1234.5]),
    (["1,5", "1.5"], {"decimal_separator": ","}, t.FLOAT64, [1.5, None]),  # 1.5 is ambiguous here
    (["1.2.3", "192.168.0.1"], {}, t.STRING, ["1.2.3", "192.168.0.1"]),
    (["1.2.3", "2.5"], {}, t.FLOAT64, [None, 2.5]),
    (["1.2.3", "7"], {}, t.INT64, [None, 7]),
]


@pytest.mark.parametrize("cells, fields, dtype, values", INFERENCE_CASES)
def test_inferred_types_and_values(csv, cells, fields, dtype, values):
    tokens = [token.lower() for token in fields.get("null_values", [""])]
    nulled = [c for c, v in zip(cells, values) if v is None and c.lower() not in tokens]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        frame, bad = csv.read(single_column(cells), delimiter=";", **fields)
    # Cells that became nulls without being null tokens are reported, never silently lost.
    if nulled:
        type_name = frame.dtypes()["v"]
        plural = "s" if len(nulled) > 1 else ""
        assert [str(w.message) for w in caught] == [
            f"cells that did not read as their column's type became null: column 'v' ({type_name}): "
            f"{len(nulled)} cell{plural}, first '{nulled[0]}'."]
    else:
        assert caught == []
    assert bad == []
    assert csv.types(frame)["v"] == dtype
    assert csv.same_cells(csv.values(frame)["v"], values), csv.values(frame)["v"]


def test_mixed_columns_and_frame_shape(csv):
    frame, bad = csv.read(b"a,b,c,d\n1,x,true,\n2.5,y,false,\n")
    assert frame.shape() == (2, 4) and frame.column_names() == ["a", "b", "c", "d"]
    assert csv.types(frame) == {"a": t.FLOAT64, "b": t.STRING, "c": t.BOOL, "d": t.STRING}
    assert csv.values(frame) == {"a": [1.0, 2.5], "b": ["x", "y"], "c": [True, False], "d": [None, None]}
    assert bad == []


def test_type_comes_from_every_row_not_a_sample(csv):
    data = b"v\n" + b"1\n" * 5000 + b"word\n"
    frame, _ = csv.read(data)
    assert csv.types(frame) == {"v": t.STRING}
    assert csv.values(frame)["v"][-2:] == ["1", "word"]


def late_changes_file(rows=60_000):
    """Columns whose cells change the type late in a read block and in a later one, with the values expected
    of them: a holds integers, then a decimal, then a word; b integers, then a decimal; c integers, then a
    code with a leading zero; d empty cells, then integers; e integers written in forms the plain loops leave
    to the general rules; f decimals in such forms too; g 17-digit decimals; h true and false, then a word;
    i true and false in several spellings, with empty cells."""
    columns = {name: [] for name in "abcdefghi"}
    for i in range(rows):
        columns["a"].append("2.5" if i == rows // 2 else "x" if i == rows - 10 else str(i))
        columns["b"].append("2.5" if i == 2 * rows // 3 else str(-i))
        columns["c"].append("007" if i == rows - 1 else str(i % 1000))
        columns["d"].append("" if i < 5 * rows // 6 else str(i))
        columns["e"].append({0: "-0", 1: "+5", 2: "-007", 3: "00"}.get(i % 5000, str(i)))
        columns["f"].append({0: "1e5", 1: "-0", 2: "+.5", 3: "1234567890.12345678901"}.get(i % 5000, f"{i}.25"))
        columns["g"].append(repr(0.1 + i / 7))
        columns["h"].append("maybe" if i == rows - 3 else ("true", "false")[i % 2])
        columns["i"].append(("true", "FALSE", " True ", "")[i % 4])
    data = "a,b,c,d,e,f,g,h,i\n" + "".join(",".join(cells) + "\n" for cells in zip(*columns.values()))
    expected_types = {"a": t.STRING, "b": t.FLOAT64, "c": t.STRING, "d": t.INT64, "e": t.STRING, "f": t.FLOAT64,
                      "g": t.FLOAT64, "h": t.STRING, "i": t.BOOL}
    expected = {
        "a": columns["a"],
        "b": [float(x) for x in columns["b"]],
        "c": columns["c"],
        "d": [int(x) if x else None for x in columns["d"]],
        "e": columns["e"],
        "f": [float(x) for x in columns["f"]],
        "g": [float(x) for x in columns["g"]],
        "h": columns["h"],
        "i": [{"true": True, "false": False, "": None}[x.strip().lower()] for x in columns["i"]],
    }
    return data.encode(), expected_types, expected


# Two threads split a file of over 8 MB into runs.
@pytest.mark.parametrize("threads, rows", [(1, 60_000), (2, 300_000)])
@pytest.mark.parametrize("usecols", [None, ["f", "c", "a"], ["d", "i"]])
def test_late_type_changes_in_and_across_blocks(csv, threads, rows, usecols):
    data, expected_types, expected = late_changes_file(rows)
    path = csv.path(data)
    frame, bad = t.CsvReader(csv.config(threads=threads, usecols=usecols)).read(path)
    names = usecols or list(expected)
    assert bad == [] and frame.column_names() == names
    assert csv.types(frame) == {name: expected_types[name] for name in names}
    values = csv.values(frame)
    for name in names:
        assert csv.same_cells(values[name], expected[name]), name
    scan = t.CsvReader(csv.config()).scan_range(path, 0, len(data))
    assert dict(zip(scan["names"], scan["types"])) == {name: dtype.name.lower() for name, dtype in expected_types.items()}


# --------------------------------------------------------------------------------------------------------
# Forced types
# --------------------------------------------------------------------------------------------------------

@pytest.mark.parametrize("cells, name, dtype, values", [
    (["007", "8"], "int64", t.INT64, [7, 8]),  # no leading-zero rule under a forced type
    (["1", "2"], "string", t.STRING, ["1", "2"]),
    (["1", ""], "float64", t.FLOAT64, [1.0, None]),
    (["TRUE", " false ", ""], "bool", t.BOOL, [True, False, None]),
    (["1", "x"], "text", t.STRING, ["1", "x"]),  # an unknown type name delivers text
    (["1", "2"], "Int64", t.STRING, ["1", "2"]),  # names are case-sensitive
])
def test_forced_types(csv, cells, name, dtype, values):
    frame, _ = csv.read(single_column(cells), delimiter=";", dtype={"v": name})
    assert csv.types(frame)["v"] == dtype
    assert csv.values(frame)["v"] == values


@pytest.mark.parametrize("cells, name, fields, message", [
    (["1", "x"], "int64", {}, "CsvReadError: Invalid token 'x' for forced int64 column"),
    (["1.5"], "int64", {}, "CsvReadError: Invalid token '1.5' for forced int64 column"),
    (["9223372036854775808"], "int64", {},
     "CsvReadError: Invalid token '9223372036854775808' for forced int64 column"),
    (["  "], "int64", {}, "CsvReadError: Invalid token '  ' for forced int64 column"),
    (["12,34"], "int64", {"thousands_separator": ","}, "CsvReadError: Invalid token '12,34' for forced int64 column"),
    (["abc"], "float64", {}, "CsvReadError: Invalid token 'abc' for forced float64 column"),
    (["1.5"], "float64", {"decimal_separator": ","}, "CsvReadError: Invalid token '1.5' for forced float64 column"),
    (["yes"], "bool", {}, "CsvReadError: Invalid token 'yes' for forced bool column"),
])
def test_forced_type_rejects_unparseable_cell(csv, cells, name, fields, message):
    with pytest.raises(RuntimeError) as info:
        csv.read(single_column(cells), delimiter=";", dtype={"v": name}, **fields)
    assert str(info.value) == message


@pytest.mark.parametrize("fields, message", [
    ({"dtype": {"zz": "int64"}}, "Column not found in dtype mapping: zz"),
    ({"usecols": ["a"], "dtype": {"b": "int64"}}, "dtype specified for non-selected column: b"),
    ({"usecols": ["zz"]}, "Column not found: zz"),
    ({"usecols": ["A"]}, "Column not found: A"),  # names are case-sensitive
])
def test_column_selection_errors(csv, fields, message):
    with pytest.raises(RuntimeError) as info:
        csv.read(b"a,b\n1,2\n", **fields)
    assert str(info.value) == message


def test_selection_errors_without_header_wait_for_the_first_record(csv):
    frame, _ = csv.read(b"", has_header=False, usecols=["zz"], dtype={"yy": "int64"})
    assert frame.shape() == (0, 0)
    with pytest.raises(RuntimeError, match="^Column not found: zz$"):
        csv.read(b"1,2\n", has_header=False, usecols=["zz"])


@pytest.mark.parametrize("fields", [
    {"dtype": {"a": "int64", "b": "int64"}},
    {"dtype": {"a": "int64"}, "usecols": ["a"]},
    {"dtype": {"b": "string"}},
])
def test_bad_row_is_reported_once_whatever_is_forced(csv, fields):
    data = b"a,b\n1,2\n3,4,5\n6,7\n"
    frame, bad = csv.read(data, "skip", **fields)
    assert bad_rows(bad) == [(3, 2, 3)]
    assert csv.values(frame)["a"] == [1, 6]
    with pytest.raises(RuntimeError, match="^CSV row 3 has 3 fields; expected 2$"):
        csv.read(data, **fields)


# --------------------------------------------------------------------------------------------------------
# Column selection, row limits, skipping and padding
# --------------------------------------------------------------------------------------------------------

@pytest.mark.parametrize("data, fields, names, values", [
    (b"a,b,c\n1,x,2\n", {"usecols": ["c", "a"]}, ["c", "a"], [[2], [1]]),
    (b"a,b\n1,2\n", {"usecols": ["a", "a"]}, ["a", "a"], [[1], [1]]),
    (b"1,2,3\n4,5,6\n", {"has_header": False, "usecols": ["col_2"]}, ["col_2"], [[3, 6]]),
    (b" a ,b\n1,2\n", {"usecols": ["a"]}, ["a"], [[1]]),  # names are matched after trimming
])
def test_usecols_order(csv, data, fields, names, values):
    frame, _ = csv.read(data, **fields)
    assert frame.column_names() == names
    assert [frame.column_by_index(i).to_python_list() for i in range(frame.num_cols())] == values


def test_empty_usecols_returns_no_columns(csv):
    frame, _ = csv.read(b"a,b\n1,2\n", usecols=[])
    assert frame.shape() == (0, 0)


@pytest.mark.parametrize("data, fields, on_bad_lines, values, bad", [
    (b"a,b\n1,2\n3,4\n", {"nrows": 0}, "error", {"a": [], "b": []}, []),
    (b"a,b\n1,2\n3\n4,5\n", {"nrows": 2}, "skip", {"a": [1], "b": [2]}, [(3, 2, 1)]),  # bad rows count
    (b"a\n1\n\n\n2\n3\n", {"nrows": 2}, "error", {"a": [1, 2]}, []),  # blank lines do not
    (b"a\n1\n2\n", {"nrows": 9}, "error", {"a": [1, 2]}, []),
    (b"title\na,b\n1,2\n", {"skip_rows": 1}, "error", {"a": [1], "b": [2]}, []),
    (b"x\ny\na,b\n1,2\n3,4,5\n", {"skip_rows": 2}, "skip", {"a": [1], "b": [2]}, [(5, 2, 3)]),
    (b"x\ny\na,b\n1,2\n\n3,4,5\n", {"skip_rows": 2}, "skip", {"a": [1], "b": [2]}, [(6, 2, 3)]),
    (b"x,y,z\nbad \xff\na,b\n1,2\n", {"skip_rows": 2}, "error", {"a": [1], "b": [2]}, []),  # not checked
    (b'"multi\nline",x\na\n1\n2,3\n', {"skip_rows": 1}, "skip", {"a": [1]}, [(4, 1, 2)]),
    (b"a,b,c\n1,2\n", {"mode": "lenient"}, "error", {"a": [1], "b": [2], "c": [None]}, []),
    (b"a,b,c\n1,2\n", {"mode": ""}, "error", {"a": [1], "b": [2], "c": [None]}, []),
    (b"a,b\n1,2\n3\n", {"mode": "pad", "null_values": ["NA"]}, "error", {"a": [1, 3], "b": ["2", ""]}, []),
    (b"a,b\n1,2\n3,4,5\n", {"mode": "lenient"}, "skip", {"a": [1], "b": [2]}, [(3, 2, 3)]),
])
def test_limits_skipping_and_padding(csv, data, fields, on_bad_lines, values, bad):
    frame, found = csv.read(data, on_bad_lines, **fields)
    assert csv.values(frame) == values
    assert bad_rows(found) == bad


def test_nrows_zero_gives_string_columns(csv):
    frame, _ = csv.read(b"a,b\n1,2.5\n", nrows=0)
    assert frame.shape() == (0, 2)
    assert csv.types(frame) == {"a": t.STRING, "b": t.STRING}


def test_skip_rows_past_the_end_gives_an_empty_frame(csv):
    frame, bad = csv.read(b"a\n1\n", skip_rows=5)
    assert frame.shape() == (0, 0) and bad == []


@pytest.mark.parametrize("policy", ["skip", "warn", "anything else"])
def test_bad_rows_are_left_out_and_reported(csv, policy):
    frame, bad = csv.read(b"a,b\n1,2\nx,4,5\n6\n7,8\n", policy)
    assert csv.values(frame) == {"a": [1, 7], "b": [2, 8]}  # the bad rows took no part in inference
    assert bad_rows(bad) == [(3, 2, 3), (4, 2, 1)]


@pytest.mark.parametrize("data, fields, message", [
    (b"a,b\n1,2\n3,4,5\n", {}, "CSV row 3 has 3 fields; expected 2"),
    (b"a,b,c\n1,2\n", {}, "CSV row 2 has 2 fields; expected 3"),  # short rows are bad when strict
    (b"a,b\n1,2,3\n", {"mode": "lenient"}, "CSV row 2 has 3 fields; expected 2"),
    (b'a,b\n"x\ny",1\n\n1,2,3\n', {}, "CSV row 4 has 3 fields; expected 2"),  # records, not lines
    (b"1,2\n3\n", {"has_header": False}, "CSV row 2 has 1 fields; expected 2"),
])
def test_bad_row_error_message(csv, data, fields, message):
    with pytest.raises(RuntimeError) as info:
        csv.read(data, **fields)
    assert str(info.value) == message


# --------------------------------------------------------------------------------------------------------
# Header, empty input and byte-order mark
# --------------------------------------------------------------------------------------------------------

@pytest.mark.parametrize("data, fields, names", [
    (b" a \t, b\n1,2\n", {}, ["a", "b"]),
    (b" a \t, b\n1,2\n", {"trim_headers": False}, [" a \t", " b"]),
    (b"\xef\xbb\xbfid,v\n1,2\n", {}, ["id", "v"]),
    (b"title\n\xef\xbb\xbfid\n1\n", {"skip_rows": 1}, ["id"]),  # the header is after the skipped records
    (b"1,2\n", {"has_header": False}, ["col_0", "col_1"]),
    (b" 1, 2\n", {"has_header": False}, ["col_0", "col_1"]),
])
def test_column_names(csv, data, fields, names):
    frame, _ = csv.read(data, **fields)
    assert frame.column_names() == names


def test_header_only_and_empty_inputs(csv):
    frame, _ = csv.read(b"a,b\n")
    assert frame.shape() == (0, 2) and csv.types(frame) == {"a": t.STRING, "b": t.STRING}
    frame, _ = csv.read(b"a,b")  # no line break at all
    assert frame.column_names() == ["a", "b"]
    for data, has_header in [(b"", True), (b"", False), (b"\n\r\n\n", False)]:
        frame, bad = csv.read(data, has_header=has_header)
        assert frame.shape() == (0, 0) and bad == []


def test_byte_order_mark_stays_without_header(csv):
    frame, _ = csv.read(b"\xef\xbb\xbf1,2\n3,4\n", has_header=False)
    assert csv.types(frame) == {"col_0": t.STRING, "col_1": t.INT64}
    assert csv.values(frame) == {"col_0": ["\ufeff1", "3"], "col_1": [2, 4]}


def test_byte_order_mark_inside_data_is_content(csv):
    frame, _ = csv.read(b"a\n\xef\xbb\xbfx\n")
    assert csv.values(frame) == {"a": ["\ufeffx"]}


HEADER_ERRORS = [
    (b"\na,b\n1,2\n", {}, "CSV header contains an empty column name"),  # a blank first record
    (b"\n\n", {}, "CSV header contains an empty column name"),
    (b"a,b,\n1,2,3\n", {}, "CSV header contains an empty column name"),
    (b" ,b\n1,2\n", {}, "CSV header contains an empty column name"),  # empty once trimmed
    (b"a,a\n1,2\n", {}, "Duplicate column name: a"),
    (b"a,b,a\n", {}, "Duplicate column name: a"),
    (b" a,a\n1,2\n", {}, "Duplicate column name: a"),
    (b" a,a\n1,2\n", {"trim_headers": False}, 'Duplicate column name after trimming whitespace: "a"'),
]


@pytest.mark.parametrize("call", ["read", "scan_schema", "open"])
@pytest.mark.parametrize("data, fields, message", HEADER_ERRORS)
def test_header_errors(csv, call, data, fields, message):
    path = csv.path(data)
    config = csv.config(**fields)
    with pytest.raises(RuntimeError) as info:
        if call == "open":
            t.CsvChunkReader(config).open(path)
        else:
            getattr(t.CsvReader(config), call)(path)
    assert str(info.value) == message


@pytest.mark.parametrize("call", ["read", "scan_schema", "open"])
def test_missing_file(csv, tmp_path, call):
    path = str(tmp_path / "no_such_dir" / "missing.csv")
    with pytest.raises(RuntimeError) as info:
        if call == "open":
            t.CsvChunkReader().open(path)
        else:
            getattr(t.CsvReader(), call)(path)
    assert str(info.value) == "Cannot open file: " + path
    # the lock came back after the failure: another thread still runs
    ran = []
    worker = threading.Thread(target=ran.append, args=(1,))
    worker.start()
    worker.join()
    assert ran == [1]


# --------------------------------------------------------------------------------------------------------
# Record and field grammar
# --------------------------------------------------------------------------------------------------------

FIELD_CASES = [
    # one record, its fields (an empty field is null)
    (b"a,b,c", ["a", "b", "c"]),
    (b"a,,c", ["a", None, "c"]),
    (b"a,b,", ["a", "b", None]),
    (b'"a,b",c', ["a,b", "c"]),
    (b'"a""b"', ['a"b']),
    (b'""""', ['"']),
    (b'"",x', [None, "x"]),
    (b'a"b"c', ['a"b"c']),  # a quote inside an unquoted field is content
    (b' "q"', [' "q"']),  # a space before the quote: no quoted section
    (b'"ab"cd', ["abcd"]),  # text after the closing quote joins the field
    (b'"x\ny",z', ["x\ny", "z"]),
    (b'"x\r\ny",z', ["x\r\ny", "z"]),
    (b'"x\ry",z', ["x\ry", "z"]),
    (b'"a,""b""\n\n,c",d', ['a,"b"\n\n,c', "d"]),
]


@pytest.mark.parametrize("terminator", [b"\n", b"\r\n", b"\r"])
@pytest.mark.parametrize("record, fields", FIELD_CASES)
def test_fields_of_a_record(csv, record, fields, terminator):
    header = b",".join(b"c%d" % i for i in range(len(fields)))
    frame, _ = csv.read(header + terminator + record + terminator)
    assert [frame.column_by_index(i).to_python_list() for i in range(frame.num_cols())] == [[f] for f in fields]


def test_semicolon_delimiter_keeps_commas(csv):
    frame, _ = csv.read(b"a;b\n1,5;x,y\n", delimiter=";")
    assert csv.values(frame) == {"a": ["1,5"], "b": ["x,y"]}


def test_mixed_line_breaks_and_missing_last_break(csv):
    frame, _ = csv.read(b"v\n1\r\n2\r3\n\r\n4")
    assert csv.values(frame) == {"v": [1, 2, 3, 4]}
    frame, _ = csv.read(b"v\r\n1\r\n")
    assert csv.values(frame) == {"v": [1]}


@pytest.mark.parametrize("line_break", [b"\r\n", b"\r"])
def test_line_break_across_read_blocks(csv, line_break):
    # The carriage return is the last byte of the first 65,536-byte block; with "\r\n" the line feed opens
    # the next block. A misread break would add a blank record and shift the record number of the bad row.
    header = b"v,w\n"
    first = b"x" * (65536 - len(header) - 1 - 2) + b",1"
    data = header + first + line_break + b"y,2" + line_break + b"1,2,3" + line_break
    assert data.index(b"\r") == 65535
    frame, bad = csv.read(data, "skip")
    assert csv.values(frame)["w"] == [1, 2] and csv.values(frame)["v"][1] == "y"
    assert bad_rows(bad) == [(4, 2, 3)]


@pytest.mark.parametrize("data, line", [
    (b'a\n1\n"abc\n2\n', 3),
    (b'a\n"x\ny"\n"open\n', 4),  # the multi-line record before counts its physical lines
    (b'a\r\n"x\r\ny"\r\n"open\r\n', 4),
    (b'a\r"x\ry"\r"open', 4),
])
def test_unterminated_quote_names_its_first_line(csv, data, line):
    with pytest.raises(RuntimeError) as info:
        csv.read(data)
    assert str(info.value) == f"Unterminated quoted field starting at line {line}"


@pytest.mark.parametrize("data", [b"a\n1\x002\n", b'a\n"x\x00y"\n', b"\x00"])
def test_nul_bytes_are_refused(csv, data):
    with pytest.raises(RuntimeError) as info:
        csv.read(data)
    assert str(info.value) == "CSV input contains NUL bytes and appears to be binary or corrupted"


def test_bytes_after_nrows_are_not_examined(csv):
    frame, _ = csv.read(b'a\n1\n2\n\x00"\n', nrows=2)
    assert csv.values(frame) == {"a": [1, 2]}


# --------------------------------------------------------------------------------------------------------
# UTF-8 checking
# --------------------------------------------------------------------------------------------------------

@pytest.mark.parametrize("cell, policy, value", [
    (b"caf\xc3\xa9", "strict", "café"),
    (b"caf\xe9", "replace", "caf\ufffd"),
    (b"caf\xe9", "ignore", "caf"),
    (b"\xc0\x80", "replace", "\ufffd" * 2),  # overlong NUL
    (b"\xed\xa0\x80", "replace", "\ufffd" * 3),  # surrogate
    (b"\xf4\x90\x80\x80", "replace", "\ufffd" * 4),  # above U+10FFFF
    (b"\x80", "replace", "\ufffd"),
    (b"x\xe2\x82", "replace", "x\ufffd\ufffd"),  # cut short at the end of the cell
    (b"\xed\xa0\x80x\xff", "drop", "x"),
    (b"\xf0\x9f\x98\x80", "strict", "\U0001F600"),
])
def test_utf8_policies(csv, cell, policy, value):
    frame, _ = csv.read(b"v,k\n" + cell + b",0\n", encoding_errors=policy)
    assert csv.values(frame)["v"] == [value]


def test_cell_of_only_invalid_bytes_becomes_null_when_dropped(csv):
    frame, _ = csv.read(b"v,k\n\xff\xfe,1\n5,2\n", encoding_errors="drop")
    assert csv.types(frame)["v"] == t.INT64
    assert csv.values(frame)["v"] == [None, 5]


@pytest.mark.parametrize("data, fields", [
    (b"v\ncaf\xe9\n", {}),
    (b"a\xff,b\n1,2\n", {}),  # header name
    (b"a,b\n1,\xff\n", {"usecols": ["a"]}),  # every position is inferred, selected or not
])
def test_strict_utf8_failures(csv, data, fields):
    with pytest.raises(RuntimeError) as info:
        csv.read(data, **fields)
    assert str(info.value) == "Invalid UTF-8 sequence encountered"


def test_header_names_are_repaired(csv):
    frame, _ = csv.read(b"a\xff,b\n1,2\n", encoding_errors="replace")
    assert frame.column_names() == ["a\ufffd", "b"]


# --------------------------------------------------------------------------------------------------------
# Schema scan
# --------------------------------------------------------------------------------------------------------

def scan(csv, data, on_bad_lines="error", **fields):
    return t.CsvReader(csv.config(**fields)).scan_schema(csv.path(data), on_bad_lines)


def test_scan_samples_one_hundred_records_by_default(csv):
    data = b"v,w\n" + b"1,2.5\n" * 100 + b"word,true\n"
    columns, warnings = scan(csv, data)
    assert columns == {"v": "int64", "w": "float64"} and warnings == []
    assert scan(csv, data, sample_size=101)[0] == {"v": "string", "w": "string"}
    assert csv.types(csv.read(data)[0]) == {"v": t.STRING, "w": t.STRING}


@pytest.mark.parametrize("data, fields, columns", [
    (b"", {}, {}),
    (b"", {"has_header": False}, {}),
    (b"a,b\n", {}, {"a": "string", "b": "string"}),
    (b"a,b\n1,true\n", {"sample_size": 0}, {"a": "string", "b": "string"}),
    (b"a,b,c\n1,x,\n2,y,\n", {}, {"a": "int64", "b": "string", "c": "string"}),
    (b"1,a\n2,b\n", {"has_header": False}, {"col_0": "int64", "col_1": "string"}),
    (b"1,a\nx,b\n", {"has_header": False, "sample_size": 0}, {"col_0": "int64", "col_1": "string"}),
    (b"\xef\xbb\xbf1,a\n", {"has_header": False}, {"col_0": "int64", "col_1": "string"}),
    (b"\xef\xbb\xbfid\n1\n", {}, {"id": "int64"}),
    (b"a,b,c\n1,2\n", {"mode": "lenient"}, {"a": "int64", "b": "int64", "c": "string"}),
    (b"a\n1\n\n\n2.5\n", {"sample_size": 2}, {"a": "float64"}),  # blank records are not samples
    (b"a\n1\n\x00\n", {"sample_size": 1}, {"a": "int64"}),  # nothing after the sample is read
    (b'a\n1\n"open\n', {"sample_size": 1}, {"a": "int64"}),
    (b"v;w\n1.234;1,5\n", {"delimiter": ";", "thousands_separator": ".", "decimal_separator": ","},
     {"v": "int64", "w": "float64"}),
])
def test_scan_schema_types(csv, data, fields, columns):
    found, warnings = scan(csv, data, **fields)
    assert found == columns and list(found) == list(columns)
    assert warnings == []


def test_scan_ignores_reading_options(csv):
    data = b"b,a\n1,x\n2.5,y\n"
    plain = scan(csv, data)
    assert scan(csv, data, skip_rows=1, nrows=1, usecols=["a"], dtype={"b": "string"}) == plain
    assert list(plain[0]) == ["b", "a"] and plain[0] == {"b": "float64", "a": "string"}


BAD_SCAN = b"a,b,c\n1,2,3\nx,2,3,4\n5,6,7\n"  # record 3 has four fields


@pytest.mark.parametrize("policy, columns, warnings", [
    ("warn", {"a": "int64", "b": "int64", "c": "int64"}, ["CSV row 3 has 4 fields; expected 3"]),
    ("skip", {"a": "int64", "b": "int64", "c": "int64"}, []),
    ("keep", {"a": "string", "b": "int64", "c": "int64"}, []),  # sampled as it stands
])
def test_scan_bad_record_policies(csv, policy, columns, warnings):
    # a skipped record does not count toward the sample of two records
    assert scan(csv, BAD_SCAN, policy, sample_size=2) == (columns, warnings)


def test_scan_bad_record_error_and_strict_short_record(csv):
    with pytest.raises(RuntimeError, match="^CSV row 3 has 4 fields; expected 3$"):
        scan(csv, BAD_SCAN)
    assert scan(csv, b"a,b,c\n1,2\n", "warn") == ({"a": "string", "b": "string", "c": "string"},
                                                  ["CSV row 2 has 2 fields; expected 3"])


@pytest.mark.parametrize("data", [b"a\xff\n1\n", b"a\nx\xff\n"])
def test_scan_strict_utf8(csv, data):
    with pytest.raises(RuntimeError, match="^Invalid UTF-8 sequence encountered$"):
        scan(csv, data)


# --------------------------------------------------------------------------------------------------------
# Chunked reader
# --------------------------------------------------------------------------------------------------------

def test_chunk_reader_must_be_open(csv):
    reader = t.CsvChunkReader()
    for chunksize in (10, 0):  # the open state is checked first
        with pytest.raises(RuntimeError, match="^CsvChunkReader is not open$"):
            reader.next_chunk(chunksize)
    reader.open(csv.path(b"a\n1\n"))
    with pytest.raises(RuntimeError, match="^chunksize must be greater than 0$"):
        reader.next_chunk(0)
    reader.close()
    with pytest.raises(RuntimeError, match="^CsvChunkReader is not open$"):
        reader.next_chunk(10)


@pytest.mark.parametrize("fields, chunksize, sizes", [
    ({}, 2, [2, 2, 1]),
    ({}, 5, [5]),
    ({}, 100, [5]),
    ({"nrows": 3}, 2, [2, 1]),
    ({"nrows": 0}, 2, []),
    ({"skip_rows": 1}, 2, [2, 2]),
    ({"skip_rows": 9}, 2, []),
    ({"skip_rows": 1, "nrows": 3}, 2, [2, 1]),  # skipped records do not count toward nrows
])
def test_chunk_sizes(csv, fields, chunksize, sizes):
    reader = open_chunks(csv, b"v\n1\n2\n\n3\n4\n5\n", **fields)
    chunks = all_chunks(reader, chunksize)
    assert [frame.num_rows() for frame, _ in chunks] == sizes
    first = 1 + fields.get("skip_rows", 0)
    assert sum((frame.column_by_index(0).to_python_list() for frame, _ in chunks), []) == \
        list(range(first, first + sum(sizes)))
    assert reader.next_chunk(chunksize) is None  # and again after the end


def test_chunk_reader_on_empty_and_header_only_files(csv):
    for data, fields in [(b"", {}), (b"", {"has_header": False}), (b"a,b\n", {}), (b"\n\n", {"has_header": False})]:
        assert open_chunks(csv, data, **fields).next_chunk(3) is None


@pytest.mark.parametrize("later, dtype, text", [
    (b"x", "int64", "x"),
    (b"abc", "float64", "abc"),
    (b"maybe", "bool", "maybe"),
    (b"1.2.3", "int64", "1.2.3"),  # no evidence while inferring, but a mismatch once final
])
def test_final_types_reject_later_values(csv, later, dtype, text):
    first = {"int64": b"1\n2\n", "float64": b"1.5\n2\n", "bool": b"true\nfalse\n"}[dtype]
    reader = open_chunks(csv, b"v\n" + first + later + b"\n")
    frame, _ = reader.next_chunk(2)
    assert frame.column_by_index(0).dtype() == {"int64": t.INT64, "float64": t.FLOAT64, "bool": t.BOOL}[dtype]
    with pytest.raises(RuntimeError) as info:
        reader.next_chunk(2)
    assert str(info.value) == (f"Type mismatch in chunk for column 'v': expected {dtype} but found incompatible "
                               f"value '{text}'. " + MISMATCH_ADVICE)


def test_chunk_that_makes_types_final_is_checked_too(csv):
    reader = open_chunks(csv, b"v\n1\n1.2.3\n")
    with pytest.raises(RuntimeError) as info:
        reader.next_chunk(5)
    assert str(info.value) == ("Type mismatch in chunk for column 'v': expected int64 but found incompatible "
                               "value '1.2.3'. " + MISMATCH_ADVICE)


def test_null_tokens_pass_final_types(csv):
    reader = open_chunks(csv, b'v,k\n1,a\n2,b\n,c\nNA,d\n3,e\n', null_values=["", "NA"])
    assert [c[0].column_by_index(0).to_python_list() for c in all_chunks(reader, 2)] == [[1, 2], [None, None], [3]]
    # under null tokens without the empty string, an empty cell is text that does not fit int64
    reader = open_chunks(csv, b'v,k\n1,a\n2,b\n,c\n', null_values=["NA"])
    reader.next_chunk(2)
    with pytest.raises(RuntimeError) as info:
        reader.next_chunk(2)
    assert str(info.value) == ("Type mismatch in chunk for column 'v': expected int64 but found incompatible "
                               "value ''. " + MISMATCH_ADVICE)


def test_types_stay_open_until_every_column_has_evidence(csv):
    reader = open_chunks(csv, b'a,b\n1,\n2.5,3\n4,5\nx,6\n')
    frame, _ = reader.next_chunk(1)
    assert csv.types(frame) == {"a": t.INT64, "b": t.STRING} and csv.values(frame) == {"a": [1], "b": [None]}
    frame, _ = reader.next_chunk(1)  # a widens; b gets its type, so the types are now final
    assert csv.types(frame) == {"a": t.FLOAT64, "b": t.INT64} and csv.values(frame) == {"a": [2.5], "b": [3]}
    frame, _ = reader.next_chunk(1)
    assert csv.types(frame) == {"a": t.FLOAT64, "b": t.INT64} and csv.values(frame) == {"a": [4.0], "b": [5]}
    with pytest.raises(RuntimeError, match="^Type mismatch in chunk for column 'a': expected float64 but found "
                                           "incompatible value 'x'"):
        reader.next_chunk(1)


def test_unknown_forced_type_keeps_chunks_lenient(csv):
    # the column forced to an unknown type name never gets a type, so the others can still widen
    reader = open_chunks(csv, b"a,b\n1,2\n3,x\n", dtype={"a": "text"})
    frame, _ = reader.next_chunk(1)
    assert csv.types(frame) == {"a": t.STRING, "b": t.INT64} and csv.values(frame) == {"a": ["1"], "b": [2]}
    frame, _ = reader.next_chunk(1)
    assert csv.types(frame) == {"a": t.STRING, "b": t.STRING} and csv.values(frame) == {"a": ["3"], "b": ["x"]}


def test_empty_first_chunk_is_null_strings_then_typed(csv):
    reader = open_chunks(csv, b'v\n""\n""\n1\n2\nx\n')
    frame, _ = reader.next_chunk(2)
    assert csv.types(frame) == {"v": t.STRING} and csv.values(frame) == {"v": [None, None]}
    frame, _ = reader.next_chunk(2)
    assert csv.types(frame) == {"v": t.INT64} and csv.values(frame) == {"v": [1, 2]}
    with pytest.raises(RuntimeError, match="^Type mismatch in chunk for column 'v'"):
        reader.next_chunk(2)


def test_chunk_of_only_bad_rows(csv):
    reader = open_chunks(csv, b"a,b\n1,2,3\n4,5,6\n7,8\n")
    chunks = all_chunks(reader, 2, "skip")
    assert [(frame.shape(), frame.column_names(), bad_rows(bad)) for frame, bad in chunks] == [
        ((0, 2), ["a", "b"], [(2, 2, 3), (3, 2, 3)]),
        ((1, 2), ["a", "b"], []),
    ]
    assert csv.values(chunks[1][0]) == {"a": [7], "b": [8]}
    # nrows counts bad rows too
    reader = open_chunks(csv, b"a,b\n1,2,3\n4,5,6\n7,8\n", nrows=2)
    assert [frame.num_rows() for frame, _ in all_chunks(reader, 5, "warn")] == [0]


def test_chunk_bad_row_error_and_record_numbers(csv):
    data = b'a\n1\n"x\ny"\n\n2,3\n'
    reader = open_chunks(csv, data)
    with pytest.raises(RuntimeError, match="^CSV row 5 has 2 fields; expected 1$"):
        all_chunks(reader, 10)
    frame, bad = open_chunks(csv, data).next_chunk(10, "skip")
    assert frame.column_by_index(0).to_python_list() == ["1", "x\ny"] and bad_rows(bad) == [(5, 1, 2)]


def test_chunk_reader_skip_rows_after_header(csv):
    # the skipped record is the first data record, not a line above the header
    reader = open_chunks(csv, b"a\n1\n2\n3,4\n", skip_rows=1)
    frame, bad = reader.next_chunk(10, "skip")
    assert csv.values(frame) == {"a": [2]} and bad_rows(bad) == [(4, 1, 2)]
    with pytest.raises(RuntimeError, match="^CSV row 2 has 2 fields; expected 1$"):
        open_chunks(csv, b"a\n1,2\n3\n", skip_rows=1)


def test_chunk_reader_without_header(csv):
    frame, bad = open_chunks(csv, b"1,x\n2,y\n3\n", has_header=False).next_chunk(10, "skip")
    assert csv.values(frame) == {"col_0": [1, 2], "col_1": ["x", "y"]} and bad_rows(bad) == [(3, 2, 1)]
    # the skipped first record fixes the expected field count
    frame, bad = open_chunks(csv, b"1,2\n3\n4,5\n", has_header=False, skip_rows=1).next_chunk(10, "skip")
    assert csv.values(frame) == {"col_0": [4], "col_1": [5]} and bad_rows(bad) == [(2, 2, 1)]
    reader = open_chunks(csv, b"1,2,3\n", has_header=False, usecols=["col_2", "col_0"])
    assert csv.values(reader.next_chunk(10)[0]) == {"col_2": [3], "col_0": [1]}
    with pytest.raises(RuntimeError, match="^Column not found: zz$"):
        open_chunks(csv, b"1,2\n", has_header=False, usecols=["zz"]).next_chunk(10)


@pytest.mark.parametrize("fields, message", [
    ({"usecols": ["zz"]}, "Column not found: zz"),
    ({"dtype": {"zz": "int64"}}, "Column not found in dtype mapping: zz"),
    ({"usecols": ["a"], "dtype": {"b": "int64"}}, "dtype specified for non-selected column: b"),
])
def test_chunk_reader_selection_errors_at_open(csv, fields, message):
    with pytest.raises(RuntimeError) as info:
        open_chunks(csv, b"a,b\n1,2\n", **fields)
    assert str(info.value) == message


def test_chunk_reader_selection_forcing_and_padding(csv):
    reader = open_chunks(csv, b"a,b,c\n1,2,3\n4,5\n", usecols=["c", "a"], dtype={"a": "string"}, mode="pad")
    frame, _ = reader.next_chunk(10)
    assert csv.types(frame) == {"c": t.INT64, "a": t.STRING}
    assert csv.values(frame) == {"c": [3, None], "a": ["1", "4"]}
    with pytest.raises(RuntimeError, match="^CsvReadError: Invalid token 'x' for forced int64 column$"):
        open_chunks(csv, b"v\n1\nx\n", dtype={"v": "int64"}).next_chunk(10)


def test_chunk_reader_checks_only_selected_cells(csv):
    # unlike the whole-file reader, neither the header names nor unselected cells are UTF-8 checked
    frame, _ = open_chunks(csv, b"a,b\n1,\xff\n", usecols=["a"]).next_chunk(10)
    assert csv.values(frame) == {"a": [1]}
    frame, _ = open_chunks(csv, b"a\xff\n1\n").next_chunk(10)
    assert frame.column_by_index(0).to_python_list() == [1]
    with pytest.raises(RuntimeError, match="^Invalid UTF-8 sequence encountered$"):
        open_chunks(csv, b"a\n\xff\n").next_chunk(10)


def test_chunk_reader_byte_order_mark(csv):
    frame, _ = open_chunks(csv, b"\xef\xbb\xbfid\n1\n").next_chunk(10)
    assert csv.values(frame) == {"id": [1]}


def test_chunk_reader_unterminated_quote_line(csv):
    data = b'v\n1\n"a\nb"\n2\n3\n"open\n4\n'  # the quote opens on physical line 7
    reader = open_chunks(csv, data)
    with pytest.raises(RuntimeError) as info:
        all_chunks(reader, 2)
    assert str(info.value) == "Unterminated quoted field starting at line 7"


def test_chunk_reader_reopen_starts_afresh(csv):
    reader = open_chunks(csv, b"a\n1\n2\n")
    reader.next_chunk(1)
    reader.open(csv.path(b"x,y\nfoo,true\n"))
    frame, _ = reader.next_chunk(10)
    assert csv.values(frame) == {"x": ["foo"], "y": [True]}
    assert reader.next_chunk(10) is None
    reader.close()
    reader.open(csv.path(b"a\n1\n2\n"))
    assert [frame.num_rows() for frame, _ in all_chunks(reader, 1)] == [1, 1]


def test_chunks_agree_with_whole_file_when_types_are_known_early(csv):
    rows = [f"{i},{i}.5,{'true' if i % 3 else 'false'},s{i},{'' if i % 4 == 0 else -i}" for i in range(1, 24)]
    data = ("i,f,b,s,n\n" + "\n".join(rows) + "\n").encode()
    whole, _ = csv.read(data)
    chunks = all_chunks(open_chunks(csv, data), 5)
    assert [frame.num_rows() for frame, _ in chunks] == [5, 5, 5, 5, 3]
    assert all(csv.types(frame) == csv.types(whole) for frame, _ in chunks)
    joined = {name: sum((csv.values(frame)[name] for frame, _ in chunks), []) for name in whole.column_names()}
    assert joined == csv.values(whole)


# --------------------------------------------------------------------------------------------------------
# Interpreter lock
# --------------------------------------------------------------------------------------------------------

# The reading call gets its input from a FIFO that only a Python thread of the same process feeds. Opening
# a FIFO blocks until the other end is opened, so the call can finish only if it lets that thread run. The
# feeder starts late, so the call is already waiting when it first needs the lock.
LOCK_SCRIPT = r"""
import os, sys, threading, time
import _tulmo_cpp as t

fifo, call = os.path.realpath(sys.argv[1]), sys.argv[2]
done = threading.Event()

def reader_fds(own):
    found = set()
    for fd in os.listdir("/proc/self/fd"):
        try:
            if int(fd) != own and os.readlink(f"/proc/self/fd/{fd}") == fifo:
                found.add(fd)
        except OSError:
            pass
    return found

def feed():
    # once per opening by the reader: wait for it to hold the FIFO, write the file in two parts, and wait
    # until it lets go
    time.sleep(0.5)
    while not done.is_set():
        try:
            fd = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
        except OSError:
            time.sleep(0.001)
            continue
        while not reader_fds(fd) and not done.is_set():
            time.sleep(0.001)
        os.set_blocking(fd, True)
        try:
            os.write(fd, b"a,b\n")
            time.sleep(0.1)
            os.write(fd, b"1,x\n2,y\n")
        except BrokenPipeError:
            pass
        os.close(fd)
        while reader_fds(-1) and not done.is_set():
            time.sleep(0.001)

feeder = threading.Thread(target=feed, daemon=True)
feeder.start()
if call == "read":
    result = t.CsvReader().read(fifo)[0].num_rows()
elif call == "scan_schema":
    result = t.CsvReader().scan_schema(fifo)[0]
else:
    reader = t.CsvChunkReader()
    reader.open(fifo)
    result = []
    while (chunk := reader.next_chunk(1)) is not None:
        result.append(chunk[0].num_rows())
    reader.close()
done.set()
feeder.join()
print(result)
"""


@pytest.mark.parametrize("call, output", [
    ("read", "2"),
    ("scan_schema", "{'a': 'int64', 'b': 'string'}"),
    ("chunks", "[1, 1]"),
])
def test_reading_lets_other_threads_run(tmp_path, call, output):
    fifo = tmp_path / "input.csv"
    os.mkfifo(fifo)
    module_dir = os.path.dirname(t.__file__)  # the child imports the module this test runs against
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [module_dir, os.environ.get("PYTHONPATH")])))
    try:
        done = subprocess.run([sys.executable, "-c", LOCK_SCRIPT, str(fifo), call], capture_output=True,
                              text=True, timeout=60, env=env)
    except subprocess.TimeoutExpired:
        pytest.fail(f"{call} kept the interpreter lock: the thread feeding its input never ran")
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == output


@pytest.mark.parametrize("later, final", [("09005", "int64"), ("007", "float64"), ("+5", "int64")])
def test_chunks_refuse_cells_a_whole_read_would_keep_as_text(tmp_path, later, final):
    # The first chunk fixes the type; a later identifier with leading zeros must not turn into a number.
    first = "1" if final == "int64" else "1.5"
    path = tmp_path / "ids.csv"
    path.write_text(f"id\n{first}\n{later}\n")
    whole, _ = t.CsvReader(t.CsvConfig()).read(str(path))
    reader = t.CsvChunkReader(t.CsvConfig())
    reader.open(str(path))
    reader.next_chunk(1)
    if whole.dtypes()["id"] == "string":
        with pytest.raises(RuntimeError, match=f"expected {final} but found incompatible value '{later}'"):
            reader.next_chunk(1)
    else:
        frame, _ = reader.next_chunk(1)
        assert frame.column_by_name("id").to_python_list() == whole.column_by_name("id").to_python_list()[1:]


def test_chunks_and_dotted_decimals_warn_once_per_call(tmp_path):
    # A comma-decimal configuration meeting dotted decimals loses them to nulls: each call says so once.
    path = tmp_path / "dots.csv"
    path.write_text('v,w\n"1,5",\n2.5,\n"3,25",c\n10.0.0.1,d\n')
    config = t.CsvConfig()
    config.decimal_separator = ","
    with pytest.warns(UserWarning, match=r"column 'v' \(float64\): 2 cells, first '2.5'\.$") as caught:
        frame, _ = t.CsvReader(config).read(str(path))
    assert len(caught) == 1
    assert frame.column_by_name("v").to_python_list() == [1.5, None, 3.25, None]
    reader = t.CsvChunkReader(config)
    reader.open(str(path))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        reader.next_chunk(1)  # "1,5" alone: nothing lost
    with pytest.warns(UserWarning, match="first '2.5'"):
        reader.next_chunk(1)  # w has no type yet, so the chunk is not checked strictly


INTERRUPT_SCRIPT = r"""
import os, signal, sys, threading, time
import _tulmo_cpp as t

fifo = sys.argv[1]

def feed():
    # An endless file: the read can only end by being interrupted.
    with open(fifo, "w") as out:
        out.write("a,b\n")
        try:
            while True:
                out.write("1,x\n" * 10000)
        except (BrokenPipeError, ValueError):
            pass

threading.Thread(target=feed, daemon=True).start()
threading.Timer(0.5, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
start = time.monotonic()
try:
    t.CsvReader(t.CsvConfig()).read(fifo)
except KeyboardInterrupt:
    print(f"interrupted after {time.monotonic() - start:.2f}")
"""


def test_ctrl_c_interrupts_a_long_read(tmp_path):
    fifo = tmp_path / "endless.csv"
    os.mkfifo(fifo)
    module_dir = os.path.dirname(t.__file__)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [module_dir, os.environ.get("PYTHONPATH")])))
    done = subprocess.run([sys.executable, "-c", INTERRUPT_SCRIPT, str(fifo)], capture_output=True, text=True,
                          timeout=60, env=env)
    assert done.stdout.startswith("interrupted after"), (done.stdout, done.stderr)


def test_repeated_reads_reuse_kept_buffers_and_release_them(csv):
    """Large column buffers freed by one read are kept for the next (keeping is on at start): the next read's
    frame holds its own cells only, and release_memory hands the kept buffers back (then nothing is left to hand
    back). With keep_memory off, nothing is kept."""
    assert t.keep_memory(True) is True
    read_three_times_and_release(csv)
    assert t.keep_memory(False) is True
    try:
        frame, _bad = t.CsvReader(csv.config()).read(csv.path(b"n\n" + b"1234567\n" * 300_000))
        del frame
        assert t.release_memory() == 0
    finally:
        assert t.keep_memory(True) is False


def read_three_times_and_release(csv):
    rows = 200_000
    data = b"n,x,s\n" + b"".join(b"%d,%d.5,w%d\n" % (i, i % 7, i % 13) if i % 5 else b",,\n" for i in range(rows))
    path = csv.path(data)
    config = csv.config(threads=1)
    values = None
    for _ in range(3):
        frame, _bad = t.CsvReader(config).read(path)
        got = [frame.column_by_index(i).to_python_list() for i in range(3)]
        if values is None:
            values = got
            assert values[0][:6] == [None, 1, 2, 3, 4, None] and values[2][6] == "w6"
        assert got == values
        del frame
    assert t.release_memory() > 0
    assert t.release_memory() == 0
