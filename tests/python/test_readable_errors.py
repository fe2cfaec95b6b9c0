"""Errors and names that quote bytes which are not UTF-8 stay readable from Python."""
import pytest

import _tulmo_cpp as tulmo


def write(tmp_path, data: bytes) -> str:
    path = tmp_path / "input.csv"
    path.write_bytes(data)
    return str(path)


@pytest.mark.parametrize(
    "data, forced, message",
    [
        (b"a\nx\xff\n", "int64", "CsvReadError: Invalid token 'x\\xff' for forced int64 column"),
        (b"a\n\xc3\n", "bool", "CsvReadError: Invalid token '\\xc3' for forced bool column"),
    ],
)
def test_forced_token_messages_escape_invalid_bytes(tmp_path, data, forced, message):
    config = tulmo.CsvConfig()
    config.encoding_errors = "replace"
    config.dtype = {"a": forced}
    with pytest.raises(RuntimeError) as caught:
        tulmo.CsvReader(config).read(write(tmp_path, data))
    assert str(caught.value) == message


def test_chunk_type_mismatch_escapes_invalid_bytes(tmp_path):
    config = tulmo.CsvConfig()
    config.encoding_errors = "replace"
    reader = tulmo.CsvChunkReader(config)
    reader.open(write(tmp_path, b"v\n1\nbad\xfe\n"))
    reader.next_chunk(1)
    with pytest.raises(RuntimeError, match=r"found incompatible value 'bad\\xfe'"):
        reader.next_chunk(1)


def test_duplicate_header_message_escapes_invalid_bytes(tmp_path):
    reader = tulmo.CsvChunkReader()  # header names are taken as they stand here
    with pytest.raises(RuntimeError) as caught:
        reader.open(write(tmp_path, b"n\xff,n\xff\n1,2\n"))
    assert str(caught.value) == "Duplicate column name: n\\xff"


def test_unchecked_names_remain_readable(tmp_path):
    reader = tulmo.CsvChunkReader()
    reader.open(write(tmp_path, b"a\xff,b\n1,2\n"))
    frame, _ = reader.next_chunk(10)
    assert frame.column_names() == ["a\\xff", "b"]
    assert set(frame.dtypes()) == {"a\\xff", "b"}
    assert frame.column_by_index(0).name() == "a\\xff"
    assert list(frame.describe()) == ["a\\xff", "b"]
    assert frame.column_by_index(0).to_python_list() == [1]


def test_valid_messages_keep_their_usual_translation(tmp_path):
    with pytest.raises(RuntimeError, match="^Cannot open file: "):
        tulmo.CsvReader().read(str(tmp_path / "missing.csv"))
    with pytest.raises(IndexError, match="^Column not found: zz$"):
        tulmo.Frame().column_by_name("zz")
