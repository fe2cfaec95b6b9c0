"""Hostile inputs through all three readers: each case gives its exact error or the correct result, and none
crashes the process or lets memory run away. The two largest inputs run in a child process (so a crash or
the memory peak is measured in isolation); their tests carry "slow" in their names (-k "not slow")."""

import functools
import json
import os
import subprocess
import sys
import textwrap
from typing import NamedTuple

import pytest

import _tulmo_cpp as t

S, I, F, B = t.STRING, t.INT64, t.FLOAT64, t.BOOL
UNTERMINATED = "Unterminated quoted field starting at line 1"
EMPTY_NAME = "CSV header contains an empty column name"
INVALID_UTF8 = "Invalid UTF-8 sequence encountered"


class Raised(NamedTuple):
    kind: type
    message: str


def make_config(fields):
    config = t.CsvConfig()
    for name, value in fields.items():
        setattr(config, name, value)
    return config


def bad_rows(bad):
    return [(b.row, b.expected, b.actual) for b in bad]


def cells(frame):
    return [frame.column_by_index(k).to_python_list() for k in range(frame.num_cols())]


def read(config, path, on_bad_lines):
    """(names, dtypes in column order, cells per column, bad rows)."""
    frame, bad = t.CsvReader(config).read(path, on_bad_lines)
    dtypes = [frame.column_by_index(k).dtype() for k in range(frame.num_cols())]
    return frame.column_names(), dtypes, cells(frame), bad_rows(bad)


def scan(config, path, on_bad_lines):
    """(column name -> type name as ordered pairs, warnings)."""
    columns, warnings = t.CsvReader(config).scan_schema(path, on_bad_lines)
    return list(columns.items()), warnings


def chunks(config, path, on_bad_lines, chunksize=2):
    """[(names, dtypes, cells per column, bad rows)] for every chunk until the end."""
    reader = t.CsvChunkReader(config)
    reader.open(path)
    found = []
    while (chunk := reader.next_chunk(chunksize, on_bad_lines)) is not None:
        frame = chunk[0]
        dtypes = [frame.column_by_index(k).dtype() for k in range(frame.num_cols())]
        found.append((frame.column_names(), dtypes, cells(frame), bad_rows(chunk[1])))
    reader.close()
    return found


CALLS = {"read": read, "scan": scan, "chunks": chunks}


def outcome(call, path, fields=None, on_bad_lines="error"):
    """What one reader call (a name of CALLS, or a function like them) gives: its result as plain values, or
    the exception it raised."""
    try:
        return CALLS.get(call, call)(make_config(fields or {}), path, on_bad_lines)
    except Exception as error:  # the exception is the outcome under test
        return Raised(type(error), str(error))


@pytest.fixture
def write(tmp_path):
    def write(data: bytes, name="input.csv") -> str:
        path = tmp_path / name
        path.write_bytes(data)
        return str(path)
    return write


# ------------------------------------------------------------------ files of only quote characters
# An odd count never closes the section the first quote opens. An even count 2k + 2 is one field holding k
# quotes: the first byte opens, each following pair is a literal quote, the last byte closes.

NO_HEADER = {"has_header": False}
QUOTE_CASES = [
    *[pytest.param(n, fields, call, Raised(RuntimeError, UNTERMINATED), id=f"{n}-{call}-{bool(fields)}")
      for n in (1, 3, 5, 2_000_001) for fields in ({}, NO_HEADER) for call in CALLS],
    pytest.param(2, {}, "read", Raised(RuntimeError, EMPTY_NAME)),
    pytest.param(2, {}, "scan", Raised(RuntimeError, EMPTY_NAME)),
    pytest.param(2, {}, "chunks", Raised(RuntimeError, EMPTY_NAME)),
    pytest.param(2, NO_HEADER, "read", (["col_0"], [S], [[None]], [])),
    pytest.param(2, NO_HEADER, "scan", ([("col_0", "string")], [])),
    pytest.param(2, NO_HEADER, "chunks", [(["col_0"], [S], [[None]], [])]),
    pytest.param(4, {}, "read", (['"'], [S], [[]], [])),
    pytest.param(4, {}, "scan", ([('"', "string")], [])),
    pytest.param(4, {}, "chunks", []),
    pytest.param(6, NO_HEADER, "read", (["col_0"], [S], [['""']], [])),
    pytest.param(6, NO_HEADER, "scan", ([("col_0", "string")], [])),
    pytest.param(6, NO_HEADER, "chunks", [(["col_0"], [S], [['""']], [])]),
    pytest.param(2_000_002, {}, "scan", ([('"' * 1_000_000, "string")], [])),
    pytest.param(2_000_002, NO_HEADER, "read", (["col_0"], [S], [['"' * 1_000_000]], [])),
]


@pytest.mark.parametrize("count, fields, call, expected", QUOTE_CASES)
def test_file_of_only_quotes(write, count, fields, call, expected):
    assert outcome(call, write(b'"' * count), fields) == expected


# ------------------------------------------------------------------ a lone carriage return
# It is one line break ending one blank record. A header is never passed over, so it is one empty name;
# without a header the readers pass blank records over, while the scan samples the first record as it is.

@pytest.mark.parametrize("fields, call, expected", [
    ({}, "read", Raised(RuntimeError, EMPTY_NAME)),
    ({}, "scan", Raised(RuntimeError, EMPTY_NAME)),
    ({}, "chunks", Raised(RuntimeError, EMPTY_NAME)),
    (NO_HEADER, "read", ([], [], [], [])),
    (NO_HEADER, "scan", ([("col_0", "string")], [])),
    (NO_HEADER, "chunks", []),
])
def test_lone_carriage_return(write, fields, call, expected):
    assert outcome(call, write(b"\r"), fields) == expected


# ------------------------------------------------------------------ deeply ragged rows

RAGGED = b"\n".join([
    b"a,b,c",
    b"1",  # record 2: one field
    b"1,2",  # record 3
    b"1,2,3",  # record 4: the only well-formed one before the end
    b"1,2,3,4",  # record 5
    b",".join([b"9"] * 1_000),  # record 6
    b"",  # record 7: blank, passed over but counted
    b",".join([b"8"] * 100_000),  # record 8
    b"7,8,9",  # record 9
]) + b"\n"
LONG_ROWS = [(5, 3, 4), (6, 3, 1_000), (8, 3, 100_000)]
ALL_BAD = [(2, 3, 1), (3, 3, 2)] + LONG_ROWS
WARNINGS = [f"CSV row {row} has {actual} fields; expected {expected}" for row, expected, actual in ALL_BAD]
INT_SCHEMA = [("a", "int64"), ("b", "int64"), ("c", "int64")]
NAMES = ["a", "b", "c"]
PAD = {"mode": "pad"}


def ragged_cases():
    cases = []
    for mode, first_bad in (({}, ALL_BAD[0]), (PAD, LONG_ROWS[0])):
        message = "CSV row {} has {} fields; expected {}".format(first_bad[0], first_bad[2], first_bad[1])
        cases += [pytest.param(mode, "error", call, Raised(RuntimeError, message), id=f"{call}-error-{bool(mode)}")
                  for call in CALLS]
    for policy in ("warn", "skip", "anything"):
        cases += [
            pytest.param({}, policy, "read", (NAMES, [I, I, I], [[1, 7], [2, 8], [3, 9]], ALL_BAD)),
            pytest.param({}, policy, "chunks", [
                (NAMES, [S, S, S], [[], [], []], ALL_BAD[:2]),  # only bad rows: no rows, no evidence yet
                (NAMES, [I, I, I], [[1], [2], [3]], LONG_ROWS[:1]),
                (NAMES, [I, I, I], [[], [], []], LONG_ROWS[1:]),
                (NAMES, [I, I, I], [[7], [8], [9]], []),
            ]),
            # short rows are padded with empty fields, which are null
            pytest.param(PAD, policy, "read",
                         (NAMES, [I, I, I], [[1, 1, 1, 7], [None, 2, 2, 8], [None, None, 3, 9]], LONG_ROWS)),
            pytest.param(PAD, policy, "chunks", [
                (NAMES, [I, I, S], [[1, 1], [None, 2], [None, None]], []),  # c has no evidence yet: text
                (NAMES, [I, I, I], [[1], [2], [3]], LONG_ROWS[:1]),
                (NAMES, [I, I, I], [[], [], []], LONG_ROWS[1:]),
                (NAMES, [I, I, I], [[7], [8], [9]], []),
            ]),
        ]
    cases += [
        pytest.param({}, "warn", "scan", (INT_SCHEMA, WARNINGS)),
        pytest.param(PAD, "warn", "scan", (INT_SCHEMA, WARNINGS[2:])),
        pytest.param({}, "skip", "scan", (INT_SCHEMA, [])),
        pytest.param({}, "anything", "scan", (INT_SCHEMA, [])),  # sampled as they are: first fields only
    ]
    return cases


@pytest.mark.parametrize("fields, on_bad_lines, call, expected", ragged_cases())
def test_deeply_ragged_rows(write, fields, on_bad_lines, call, expected):
    assert outcome(call, write(RAGGED), fields, on_bad_lines) == expected


# ------------------------------------------------------------------ every byte as the delimiter


def first_without(byte, candidates):
    return next(c for c in candidates if byte not in c)


def test_every_usable_byte_works_as_delimiter(write):
    failures = []
    for value in range(1, 256):
        if value in b'"\r\n':
            continue  # quotes and line breaks take precedence over any delimiter
        d = bytes([value])
        names = first_without(d, [(b"a", b"b"), (b"m", b"n")])
        numbers = [first_without(d, [b"7", b"3"]), first_without(d, [b"-12", b"+40"])]
        texts = [first_without(d, [b"x", b"q"]), first_without(d, [b"y z", b"w.v"])]
        data = b"".join(first + d + second + b"\n" for first, second in [names, *zip(numbers, texts)])
        path = write(data, f"delimited_{value}.csv")
        header = [n.decode() for n in names]
        columns = [[int(n) for n in numbers], [s.decode() for s in texts]]
        expected = {
            "read": (header, [I, S], columns, []),
            "scan": ([(header[0], "int64"), (header[1], "string")], []),
            "chunks": [(header, [I, S], columns, [])],
        }
        fields = {"delimiter": chr(value)}
        failures += [(value, call, got) for call in CALLS
                     if (got := outcome(call, path, fields)) != expected[call]]
    assert failures == []


# ------------------------------------------------------------------ integers at and beyond 64 bits

MAX, MIN = 2**63 - 1, -2**63
THIRTY = "123456789012345678901234567890"


def forced_int_error(text):
    return Raised(RuntimeError, f"CsvReadError: Invalid token '{text}' for forced int64 column")


@pytest.mark.parametrize("text, inferred, forced_int, forced_float", [
    (str(MAX), (I, MAX), MAX, float(MAX)),
    ("+" + str(MAX), (I, MAX), MAX, float(MAX)),
    (str(MIN), (I, MIN), MIN, float(MIN)),
    (str(MAX + 1), (S, str(MAX + 1)), None, float(MAX + 1)),
    (str(MIN - 1), (S, str(MIN - 1)), None, float(MIN - 1)),
    (THIRTY, (S, THIRTY), None, float(THIRTY)),
    ("-" + THIRTY, (S, "-" + THIRTY), None, -float(THIRTY)),
    ("000" + str(MAX), (S, "000" + str(MAX)), MAX, float(MAX)),  # leading zeros: an identifier unless forced
    (THIRTY + ".5", (F, float(THIRTY)), None, float(THIRTY)),
])
def test_integers_at_and_beyond_64_bits(write, text, inferred, forced_int, forced_float):
    # A first row of 1 makes the column numeric, so only the value under test can turn it to text.
    path = write(b"n\n1\n" + text.encode() + b"\n")
    dtype, value = inferred
    first = {I: 1, F: 1.0, S: "1"}[dtype]
    assert outcome("read", path) == (["n"], [dtype], [[first, value]], [])
    assert outcome("scan", path) == ([("n", {I: "int64", F: "float64", S: "string"}[dtype])], [])
    int_result = forced_int_error(text) if forced_int is None else (["n"], [I], [[1, forced_int]], [])
    assert outcome("read", path, {"dtype": {"n": "int64"}}) == int_result
    assert outcome("read", path, {"dtype": {"n": "float64"}}) == (["n"], [F], [[1.0, forced_float]], [])
    # The chunk reader fixes int64 from the first row, so a later value must fit it.
    mismatch = Raised(RuntimeError, f"Type mismatch in chunk for column 'n': expected int64 but found "
                      f"incompatible value '{text}'. Please ensure consistent column types throughout the file, "
                      f"or use read_csv() to load the entire file at once if memory permits.")
    # A value a whole-file read would not keep as int64 (leading zeros included) mismatches.
    expected_chunks = mismatch if dtype != I else [(["n"], [I], [[1]], []), (["n"], [I], [[forced_int]], [])]
    assert outcome(functools.partial(chunks, chunksize=1), path) == expected_chunks


def test_grouped_integers_at_the_64_bit_limit(write):
    path = write(b'n\n"9,223,372,036,854,775,807"\n"9,223,372,036,854,775,808"\n')
    grouped = {"thousands_separator": ","}
    assert outcome("read", path, grouped) == (
        ["n"], [S], [["9,223,372,036,854,775,807", "9,223,372,036,854,775,808"]], [])
    single = write(b'n\n"9,223,372,036,854,775,807"\n', "single.csv")
    assert outcome("read", single, grouped) == (["n"], [I], [[MAX]], [])


# ------------------------------------------------------------------ invalid UTF-8 under each policy

STRICT, REPLACE, DROP = "strict", "replace", "drop"
UTF8_CASES = [
    # header name: checked by the whole-file reader and the scan
    (b"a\xff,b\n1,2\n", {}, STRICT, "read", Raised(RuntimeError, INVALID_UTF8)),
    (b"a\xff,b\n1,2\n", {}, STRICT, "scan", Raised(RuntimeError, INVALID_UTF8)),
    (b"a\xff,b\n1,2\n", {}, REPLACE, "read", (["a\ufffd", "b"], [I, I], [[1], [2]], [])),
    (b"a\xff,b\n1,2\n", {}, REPLACE, "scan", ([("a\ufffd", "int64"), ("b", "int64")], [])),
    (b"a\xff,b\n1,2\n", {}, DROP, "read", (["a", "b"], [I, I], [[1], [2]], [])),
    (b"a\xff,b\n1,2\n", {}, DROP, "scan", ([("a", "int64"), ("b", "int64")], [])),
    # cell: checked by every reader
    *[(b"a,b\n1,x\xffy\n", {}, STRICT, call, Raised(RuntimeError, INVALID_UTF8)) for call in CALLS],
    (b"a,b\n1,x\xffy\n", {}, REPLACE, "read", (["a", "b"], [I, S], [[1], ["x\ufffdy"]], [])),
    (b"a,b\n1,x\xffy\n", {}, REPLACE, "chunks", [(["a", "b"], [I, S], [[1], ["x\ufffdy"]], [])]),
    (b"a,b\n1,x\xffy\n", {}, DROP, "read", (["a", "b"], [I, S], [[1], ["xy"]], [])),
    (b"a,b\n1,\xff\xfe\n", {}, DROP, "read", (["a", "b"], [I, S], [[1], [None]], [])),  # nothing left: null
    # a column left out by usecols: the whole-file reader still infers it, the chunk reader does not
    (b"a,b\n1,\xff\n", {"usecols": ["a"]}, STRICT, "read", Raised(RuntimeError, INVALID_UTF8)),
    (b"a,b\n1,\xff\n", {"usecols": ["a"]}, STRICT, "chunks", [(["a"], [I], [[1]], [])]),
    # a delimiter byte inside a multi-byte character splits it
    (b"caf\xc3\xa9\n", {"delimiter": "\xa9"}, STRICT, "read", Raised(RuntimeError, INVALID_UTF8)),
    (b"caf\xc3\xa9\n", {"delimiter": "\xa9"}, REPLACE, "read", Raised(RuntimeError, EMPTY_NAME)),
]
# Records that are skipped (a bad row, skip_rows records) are never checked, whatever the policy.
WITH_BAD_ROW = b"a,b\n1,2\n\xff,\xfe,\xfd\n3,4\n"
SKIPPED_RECORD_CASES = [
    (WITH_BAD_ROW, {}, "read", (["a", "b"], [I, I], [[1, 3], [2, 4]], [(3, 2, 3)])),
    (WITH_BAD_ROW, {}, "scan", ([("a", "int64"), ("b", "int64")], [])),
    # the bad row takes one of the chunk's two places
    (WITH_BAD_ROW, {}, "chunks", [(["a", "b"], [I, I], [[1], [2]], [(3, 2, 3)]),
                                  (["a", "b"], [I, I], [[3], [4]], [])]),
    (b"title\xff\na,b\n1,2\n", {"skip_rows": 1}, "read", (["a", "b"], [I, I], [[1], [2]], [])),
    (b"a,b\n\xff,\xfe\n1,2\n", {"skip_rows": 1}, "chunks", [(["a", "b"], [I, I], [[1], [2]], [])]),
]
UTF8_CASES += [(data, fields, policy, call, expected) for policy in (STRICT, REPLACE, DROP)
               for data, fields, call, expected in SKIPPED_RECORD_CASES]


@pytest.mark.parametrize("data, fields, policy, call, expected", UTF8_CASES)
def test_invalid_utf8(write, data, fields, policy, call, expected):
    assert outcome(call, write(data), dict(fields, encoding_errors=policy), "skip") == expected


# ------------------------------------------------------------------ paths that are not readable files


@pytest.mark.parametrize("call", CALLS)
def test_directory_is_not_a_file(tmp_path, call):
    assert outcome(call, str(tmp_path)) == Raised(RuntimeError, "Cannot open file: " + str(tmp_path))


@pytest.mark.skipif(os.geteuid() == 0, reason="root reads files without read permission")
@pytest.mark.parametrize("call", CALLS)
def test_file_without_read_permission(write, call):
    path = write(b"a\n1\n", "secret.csv")
    os.chmod(path, 0)
    assert outcome(call, path) == Raised(RuntimeError, "Cannot open file: " + path)


# ------------------------------------------------------------------ the two largest inputs, in a child process


def run_child(script, *args):
    """Runs the script in a fresh interpreter and returns the JSON it prints; a crash fails the test."""
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(script), *map(str, args)],
                            capture_output=True, text=True, env=dict(os.environ))
    assert result.returncode == 0, result.stderr[-2000:]
    return json.loads(result.stdout)


HUGE_FIELD = """\
    import json, os, resource, sys
    import _tulmo_cpp as t

    path, size = sys.argv[1], int(sys.argv[2])
    def peak():  # bytes; the kernel reports kilobytes
        return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    def current():
        return int(open("/proc/self/statm").read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

    base = peak()
    frame, bad = t.CsvReader().read(path)
    column = frame.column_by_index(0)
    value = column.at(0)
    read = [frame.shape(), column.dtype().name, len(value), value[:12], value == value[:10] * (size // 10), len(bad)]
    del frame, column, value
    after_read = current()
    schema = t.CsvReader().scan_schema(path)
    reader = t.CsvChunkReader()
    reader.open(path)
    chunk, _ = reader.next_chunk(5)
    chunked = [chunk.shape(), len(chunk.column_by_index(0).at(0))]
    del chunk
    reader.close()
    print(json.dumps({"read": read, "schema": schema, "chunked": chunked, "base": base, "peak": peak(),
                      "after_read": after_read}))
"""


def test_slow_huge_single_field(tmp_path):
    size = 100_000_000
    path = tmp_path / "huge_field.csv"
    block = b"abcdefghij" * 100_000
    with open(path, "wb") as out:
        out.write(b"v\n")
        for _ in range(size // len(block)):
            out.write(block)
        out.write(b"\n")
    found = run_child(HUGE_FIELD, path, size)
    path.unlink()
    assert found["read"] == [[1, 1], "STRING", size, "abcdefghijab", True, 0]
    assert found["schema"] == [{"v": "string"}, []]
    assert found["chunked"] == [[1, 1], size]
    # Memory stays a small multiple of the field, and freeing the frame gives the field's copies back.
    assert found["peak"] - found["base"] < 8 * size
    assert found["after_read"] - found["base"] < size // 2


WIDE = """\
    import json, sys
    import _tulmo_cpp as t

    path, width = sys.argv[1], int(sys.argv[2])
    frame, bad = t.CsvReader().read(path)
    names = frame.column_names()
    last = frame.column_by_name(f"c{width - 1}")
    columns, warnings = t.CsvReader().scan_schema(path)
    print(json.dumps({
        "shape": frame.shape(), "bad": len(bad), "names_in_order": names == [f"c{i}" for i in range(width)],
        "last": [last.dtype().name, last.to_python_list()],
        "schema_size": len(columns), "schema_types": sorted(set(columns.values())), "warnings": warnings,
        "schema_in_order": list(columns) == names,
    }))
"""


def test_slow_header_of_a_million_columns(tmp_path):
    width = 1_000_000
    path = tmp_path / "wide.csv"
    path.write_text(",".join(f"c{i}" for i in range(width)) + "\n" + ",".join(str(i % 10) for i in range(width)) + "\n")
    found = run_child(WIDE, path, width)
    assert found == {
        "shape": [1, width], "bad": 0, "names_in_order": True, "last": ["INT64", [(width - 1) % 10]],
        "schema_size": width, "schema_types": ["int64"], "warnings": [], "schema_in_order": True,
    }
