"""A frame written by CsvWriter and read back with its column types forced comes back cell for cell, through
the whole-file reader and the chunked reader alike."""

import random

import pytest

import _tulmo_cpp as t

TYPE_NAMES = {t.STRING: "string", t.INT64: "int64", t.FLOAT64: "float64", t.BOOL: "bool"}
PIECES = ["a", "Z", "0", "7", " ", ",", ";", "|", "\t", '"', '""', "'", "\n", "\r", "\r\n", "é", "€", "😀", "=",
          "-", ".", "\ufeff"]
# texts that another column type or the null rule would claim if the type were not forced
TRICKY_TEXTS = ["007", "nan", "-inf", "true", "FALSE", " 42 ", "1,5", "1.2.3", "NA", "null", " ", '"', '""',
                "\n", "\r", "=1+2", "9223372036854775808"]
EXTREME_INTS = [0, 1, -1, 2**63 - 1, -2**63, 10**18]
EXTREME_FLOATS = [0.0, -0.0, 5e-324, -5e-324, 2.2250738585072014e-308, 1.7976931348623157e308,
                  -1.7976931348623157e308, 0.1, 1e16, 1e17, 1e-7, 123456789.125, float("inf"), float("-inf"),
                  float("nan")]
WRITE_LAYOUTS = [(",", "\n"), (";", "\r\n"), ("\t", "\n"), ("|", "\r"), (",", "\r\n")]


def random_text(rng):
    if rng.random() < 0.25:
        return rng.choice(TRICKY_TEXTS)
    return "".join(rng.choice(PIECES) for _ in range(rng.randint(1, 8)))  # never empty: "" reads back as null


def random_value(rng, dtype):
    if dtype == t.STRING:
        return random_text(rng)
    if dtype == t.INT64:
        return rng.choice(EXTREME_INTS) if rng.random() < 0.3 else rng.randint(-10**6, 10**6)
    if dtype == t.FLOAT64:
        if rng.random() < 0.3:
            return rng.choice(EXTREME_FLOATS)
        return rng.uniform(-1.0, 1.0) * 10.0 ** rng.randint(-300, 300)
    return rng.random() < 0.5


def random_frame(rng, max_rows):
    """At least two columns, so a row of nulls is never a blank line."""
    types = [rng.choice(list(TYPE_NAMES)) for _ in range(rng.randint(2, 6))]
    rows = rng.randint(0, max_rows)
    columns = {f"c{i}": [None if rng.random() < 0.15 else random_value(rng, dtype) for _ in range(rows)]
               for i, dtype in enumerate(types)}
    frame = t.Frame.from_dict(columns, {f"c{i}": dtype for i, dtype in enumerate(types)})
    return frame, columns, types


def read_config(delimiter, types):
    config = t.CsvConfig()
    config.delimiter = delimiter
    config.dtype = {f"c{i}": TYPE_NAMES[dtype] for i, dtype in enumerate(types)}
    return config


def read_in_chunks(config, path, chunksize):
    reader = t.CsvChunkReader(config)
    reader.open(path)
    columns = {}
    while (chunk := reader.next_chunk(chunksize)) is not None:
        frame, bad = chunk
        assert bad == []
        for i in range(frame.num_cols()):
            column = frame.column_by_index(i)
            columns.setdefault(column.name(), []).extend(column.to_python_list())
    reader.close()
    return columns


@pytest.mark.parametrize("seed, max_rows", [(seed, 30) for seed in range(40)] + [(1000 + s, 4000) for s in range(3)])
def test_written_frame_reads_back_equal(csv, tmp_path, seed, max_rows):
    rng = random.Random(seed)
    frame, columns, types = random_frame(rng, max_rows)
    delimiter, terminator = rng.choice(WRITE_LAYOUTS)
    write_config = t.CsvWriteConfig()
    write_config.delimiter = delimiter
    write_config.line_terminator = terminator
    path = str(tmp_path / "roundtrip.csv")
    t.CsvWriter(write_config).write(frame, path)

    config = read_config(delimiter, types)
    back, bad = t.CsvReader(config).read(path)
    assert bad == []
    assert back.column_names() == list(columns)
    assert list(csv.types(back).values()) == types
    for name, cells in columns.items():
        assert csv.same_cells(csv.values(back)[name], cells), name

    chunked = read_in_chunks(config, path, rng.randint(1, 7) if max_rows < 100 else 997)
    for name, cells in columns.items():
        assert csv.same_cells(chunked.get(name, []), cells), name
