"""Files as they arrive: compressed by other tools, in legacy encodings. Every reader gives what the
plain UTF-8 text gives."""

import bz2
import gzip
import lzma
import shutil
import subprocess

import pytest

import _tulmo_cpp as t

TEXT = (
    "id,city,price,note\n"
    + "".join(f'{i},{["Zürich", "Málaga", "Łódź", "Köln"][i % 4]},{i * 1.25},"line {i}, ""q"""\n' for i in range(3000))
    + '9999,São Paulo,1e3,"two\nlines"\n'
)


def zstd_compress(data: bytes) -> bytes:
    if shutil.which("zstd") is None:
        pytest.skip("no zstd command")
    return subprocess.run(["zstd", "-q", "-c"], input=data, stdout=subprocess.PIPE, check=True).stdout


COMPRESSORS = {
    "gzip": gzip.compress,
    "zstd": zstd_compress,
    "bzip2": bz2.compress,
    "xz": lzma.compress,
}


def contents(frame):
    """Column name -> (type, cells), in column order."""
    columns = (frame.column_by_index(i) for i in range(frame.num_cols()))
    return {c.name(): (str(c.dtype()), c.to_python_list()) for c in columns}


def read_every_way(path, **fields):
    """What each reader gives: whole reads on one and two threads, chunks of 1000 rows, the schema scan."""
    results = {}
    for threads in (1, 2):
        config = t.CsvConfig(threads=threads, **fields)
        frame, bad_rows = t.CsvReader(config).read(path)
        results[f"whole, {threads} threads"] = (contents(frame), [(b.row, b.actual) for b in bad_rows])
        chunks = []
        reader = t.CsvChunkReader(config)
        reader.open(path)
        for chunk, _ in reader.iter_chunks(1000):
            chunks.append(contents(chunk))
        reader.close()
        results[f"chunks, {threads} threads"] = chunks
    results["schema"] = t.CsvReader(t.CsvConfig(**fields)).scan_schema(path)
    return results


@pytest.fixture
def write(tmp_path):
    count = 0

    def write(data: bytes, name="input.csv") -> str:
        nonlocal count
        count += 1
        target = tmp_path / f"{count}-{name}"
        target.write_bytes(data)
        return str(target)

    return write


@pytest.mark.parametrize("format", COMPRESSORS)
def test_compressed_files_read_as_their_text_in_every_reader(write, format):
    data = TEXT.encode()
    plain = read_every_way(write(data))
    # Named as plain text: the format is told by the bytes.
    packed = write(COMPRESSORS[format](data), "input.csv")
    assert t.file_compression(packed) == format
    assert read_every_way(packed) == plain
    # Two streams one after the other read as one text.
    twice = write(COMPRESSORS[format](data[:1000]) + COMPRESSORS[format](data[1000:]))
    assert read_every_way(twice) == plain


@pytest.mark.parametrize("format", COMPRESSORS)
@pytest.mark.parametrize("damage", ["truncated", "corrupt"])
def test_damaged_compressed_files_fail_naming_the_format(write, format, damage):
    packed = COMPRESSORS[format](TEXT.encode())
    if damage == "truncated":
        path = write(packed[: len(packed) - 7])
    else:
        middle = len(packed) // 2
        path = write(packed[:middle] + bytes(b ^ 0xFF for b in packed[middle : middle + 32]) + packed[middle + 32 :])
    for threads in (1, 2):
        with pytest.raises(RuntimeError, match=rf"^{format} data is {damage} in "):
            t.CsvReader(t.CsvConfig(threads=threads)).read(path)
    reader = t.CsvChunkReader(t.CsvConfig())
    with pytest.raises(RuntimeError, match=rf"^{format} data is {damage} in "):
        reader.open(path)
        list(reader.iter_chunks(100000))


@pytest.mark.parametrize(
    "word, decompress",
    [("gzip", gzip.decompress), ("zstd", None), ("bz2", bz2.decompress), ("xz", lzma.decompress)],
)
def test_written_compressed_files_read_back_equal(write, tmp_path, word, decompress):
    frame, _ = t.CsvReader().read(write(TEXT.encode()))
    target = str(tmp_path / f"out.{word}")
    t.CsvWriter(t.CsvWriteConfig(compression=word)).write(frame, target)
    plain_target = str(tmp_path / "out.csv")
    t.CsvWriter().write(frame, plain_target)
    with open(target, "rb") as f, open(plain_target, "rb") as g:
        packed, plain = f.read(), g.read()
    if decompress is not None:  # another tool reads the same text
        assert decompress(packed) == plain
    assert contents(t.CsvReader().read(target)[0]) == contents(frame)


def test_unknown_compression_word_is_refused():
    with pytest.raises(ValueError, match="Unknown compression 'zip': expected one of none, gzip, zstd, bz2, xz"):
        t.CsvWriter(t.CsvWriteConfig(compression="zip"))


# The same text in each encoding, with and without a byte-order mark where one exists.
ENCODED_TEXT = "name,price,symbol\nCafé,3.5,€\nŽofie,4,‘x’\nNaïve,5,…\n"
ENCODINGS = [
    ("utf-8", "utf-8", b""),
    ("utf-8-sig", "utf-8", b"\xef\xbb\xbf"),
    ("utf-8-sig", "utf-8", b""),
    ("cp1252", "cp1252", b""),
    ("windows-1252", "cp1252", b""),
    ("utf-16", "utf-16-le", b"\xff\xfe"),
    ("utf-16", "utf-16-be", b"\xfe\xff"),
    ("utf-16", "utf-16-le", b""),
    ("utf-16-le", "utf-16-le", b""),
    ("UTF_16BE", "utf-16-be", b""),
    ("utf-32", "utf-32-le", b"\xff\xfe\x00\x00"),
    ("utf-32", "utf-32-be", b"\x00\x00\xfe\xff"),
    ("utf-32-le", "utf-32-le", b""),
    ("utf-32-be", "utf-32-be", b""),
]


@pytest.mark.parametrize("encoding, codec, mark", ENCODINGS)
def test_each_encoding_reads_as_the_utf8_text(write, encoding, codec, mark):
    expected = read_every_way(write(ENCODED_TEXT.encode()))
    path = write(mark + ENCODED_TEXT.encode(codec))
    assert read_every_way(path, encoding=encoding) == expected
    # Compressed, the text decodes first and transcodes after.
    assert read_every_way(write(gzip.compress(mark + ENCODED_TEXT.encode(codec))), encoding=encoding) == expected


def test_latin1_reads_its_own_characters(write):
    text = "a,b\nÀ bientôt,ÿ\n"
    frame, _ = t.CsvReader(t.CsvConfig(encoding="latin-1")).read(write(text.encode("latin-1")))
    assert contents(frame) == {"a": ("DType.STRING", ["À bientôt"]), "b": ("DType.STRING", ["ÿ"])}
    frame, _ = t.CsvReader(t.CsvConfig(encoding="iso-8859-1")).read(write(b"a\n\x80\n"))
    assert contents(frame) == {"a": ("DType.STRING", ["\x80"])}


@pytest.mark.parametrize(
    "data, expected",
    [
        (ENCODED_TEXT.encode("utf-8"), "utf-8"),
        (b"\xef\xbb\xbf" + ENCODED_TEXT.encode("utf-8"), "utf-8-sig"),
        (b"\xff\xfe" + ENCODED_TEXT.encode("utf-16-le"), "utf-16-le"),
        (b"\xfe\xff" + ENCODED_TEXT.encode("utf-16-be"), "utf-16-be"),
        (b"\xff\xfe\x00\x00" + ENCODED_TEXT.encode("utf-32-le"), "utf-32-le"),
        (ENCODED_TEXT.encode("cp1252"), "cp1252"),
        # Valid UTF-8 up to the very last byte: the whole text decides.
        (ENCODED_TEXT.encode("utf-8") * 2000 + "Ende,1,\xe9\n".encode("cp1252"), "cp1252"),
    ],
)
def test_auto_encoding_picks_the_right_one(write, data, expected):
    path = write(data)
    assert read_every_way(path, encoding="auto") == read_every_way(path, encoding=expected)


def test_cp1252_text_read_as_utf8_keeps_the_utf8_error(write):
    path = write(ENCODED_TEXT.encode("cp1252"))
    with pytest.raises(RuntimeError, match="^Invalid UTF-8 sequence encountered$"):
        t.CsvReader(t.CsvConfig(encoding="utf-8")).read(path)


def test_text_that_is_not_of_its_encoding_follows_encoding_errors(write):
    # A lone surrogate in UTF-16, cp1252's unassigned byte 0x81, a UTF-16 text cut in a code unit.
    for data, encoding in [
        ("a\nx".encode("utf-16-le") + b"\x00\xd8" + "\n".encode("utf-16-le"), "utf-16-le"),
        (b"a\nx\x81\n", "cp1252"),
        ("a\nx".encode("utf-16-le") + b"z", "utf-16-le"),
    ]:
        path = write(data)
        with pytest.raises(RuntimeError, match="^Invalid UTF-8 sequence encountered$"):
            t.CsvReader(t.CsvConfig(encoding=encoding)).read(path)
        frame, _ = t.CsvReader(t.CsvConfig(encoding=encoding, encoding_errors="replace")).read(path)
        assert contents(frame) == {"a": ("DType.STRING", ["x\ufffd"])}


def test_unknown_encoding_is_refused(write):
    path = write(b"a\n1\n")
    for call in (
        lambda: t.CsvReader(t.CsvConfig(encoding="bogus")).read(path),
        lambda: t.CsvReader(t.CsvConfig(encoding="bogus")).scan_schema(path),
        lambda: t.CsvChunkReader(t.CsvConfig(encoding="bogus")).open(path),
    ):
        with pytest.raises(ValueError, match="^Unknown encoding 'bogus': expected one of utf-8, "):
            call()


def test_header_names_dedupe_renames_where_strict_fails(write):
    path = write(b"a,b,a,\n1,2,3,4\n")
    with pytest.raises(RuntimeError, match="^Duplicate column name: a$"):
        t.CsvReader().read(path)
    frame, _ = t.CsvReader(t.CsvConfig(header_names="dedupe")).read(path)
    assert frame.column_names() == ["a", "b", "a.1", "column_3"]
    assert t.CsvConfig().header_names == "strict"
    with pytest.raises(ValueError, match="^Unknown header_names 'pandas': expected strict or dedupe$"):
        t.CsvReader(t.CsvConfig(header_names="pandas")).read(path)


@pytest.mark.parametrize("format, encoding", [("gzip", "utf-8"), ("xz", "utf-8"), (None, "cp1252")])
def test_dask_reads_a_decoded_file_as_one_partition(write, format, encoding):
    dd = pytest.importorskip("dask.dataframe")
    tulmo_dask = pytest.importorskip("tulmo_dask")
    header, body = ENCODED_TEXT.split("\n", 1)
    data = (TEXT if encoding == "utf-8" else header + "\n" + body * 50).encode(encoding)
    path = write(COMPRESSORS[format](data) if format else data)
    expected = write(data.decode(encoding).encode())
    config = t.CsvConfig(encoding=encoding)
    frame = tulmo_dask.read_csv(path, config, blocksize=256)
    assert frame.npartitions == 1
    plain = tulmo_dask.read_csv(expected, t.CsvConfig(), blocksize=256)
    assert plain.npartitions > 1
    assert frame.compute().equals(plain.compute())


def test_front_door_takes_the_new_options(write, tmp_path):
    tulmo = pytest.importorskip("tulmo")
    eu = write(("Sales\n\n" + "name;price\nCafé;1.234,50\nBar;12,75\n").encode("cp1252"))
    frame = tulmo.read_csv(eu, delimiter="auto")
    assert frame.columns == ["name", "price"] and frame.dtypes == {"name": "string", "price": "float64"}
    assert tulmo.sniff(eu).encoding == "cp1252"
    frame = tulmo.read_csv(write(b"a,,a\n1,2,3\n"), header_names="dedupe")
    assert frame.columns == ["a", "column_1", "a.1"]
    target = tmp_path / "out.csv.gz"
    tulmo.write_csv(frame, target)
    assert target.read_bytes()[:2] == b"\x1f\x8b"
    assert tulmo.read_csv(target).columns == ["a", "column_1", "a.1"]
    with pytest.raises(ValueError, match="header_names"):
        tulmo.read_csv(eu, header_names="pandas")
    assert tulmo.read_csv(write("x\né\n".encode("utf-16")), encoding="UTF16").shape == (1, 1)
