"""Where the readers' bytes come from: paths, binary file objects read as streams, URLs through fsspec;
and errors in the source encoding, which name their record."""

import gzip
import io
import itertools
import os
import sys
import threading

import pytest

import _tulmo_cpp as t
import tulmo

TEXT = "id,city,price\n" + "".join(f"{i},{['Zürich', 'Málaga', 'Köln'][i % 3]},{i * 1.5}\n" for i in range(2000))


def frame_values(frame):
    return {name: (frame.dtypes[name], list(frame[name].to_python_list())) for name in frame.columns}


def chunk_values(chunks):
    return [frame_values(chunk) for chunk in chunks]


def every_read(source_of, **options):
    """What read_csv, scan_schema and read_csv_chunks give, each for a fresh source from source_of()."""
    def on_fresh(call):
        source = source_of()
        try:
            return call(source)
        finally:
            if hasattr(source, "close"):
                source.close()

    def chunks(source):
        with tulmo.read_csv_chunks(source, chunksize=700, **options) as reader:
            return chunk_values(reader)

    return (on_fresh(lambda source: frame_values(tulmo.read_csv(source, **options))),
            on_fresh(lambda source: tulmo.scan_schema(source, **options)),
            on_fresh(chunks))


class ReadOnly:
    """A binary stream with read() alone: no readinto, no seek, no name."""

    def __init__(self, data):
        self._data = io.BytesIO(data)

    def read(self, size=-1):
        return self._data.read(size)


class Counting(io.RawIOBase):
    """An unseekable stream of `repeats` copies of `body` after `head`, counting the bytes it gives."""

    def __init__(self, head, body, repeats):
        self._pieces = itertools.chain([head], itertools.repeat(body, repeats))
        self._pending = memoryview(b"")
        self.given = 0

    def readable(self):
        return True

    def readinto(self, buffer):
        while not self._pending:
            piece = next(self._pieces, None)
            if piece is None:
                return 0
            self._pending = memoryview(piece)
        count = min(len(buffer), len(self._pending))
        buffer[:count] = self._pending[:count]
        self._pending = self._pending[count:]
        self.given += count
        return count


class Failing(io.RawIOBase):
    """A stream that gives `data` and then raises `error`."""

    def __init__(self, data, error):
        self._data = io.BytesIO(data)
        self._error = error

    def readable(self):
        return True

    def readinto(self, buffer):
        count = self._data.readinto(buffer)
        if count == 0:
            raise self._error
        return count


@pytest.fixture
def write(tmp_path):
    names = itertools.count()

    def write(data: bytes, suffix=".csv") -> str:
        path = tmp_path / f"input{next(names)}{suffix}"
        path.write_bytes(data)
        return str(path)
    return write


# ------------------------------------------------------------------ file objects

@pytest.mark.parametrize("data, options", [
    (TEXT.encode(), {}),
    (gzip.compress(TEXT.encode()), {}),  # decompressed by its magic bytes, as a path is
    (TEXT.encode("utf-16"), {"encoding": "utf-16"}),  # the mark is read off the stream and not read again
    (b"\xef\xbb\xbf" + TEXT.encode(), {"encoding": "utf-8-sig"}),
    (TEXT.encode("cp1252"), {"encoding": "auto"}),  # the whole stream decides
    (gzip.compress(TEXT.encode("cp1252")), {"encoding": "cp1252", "threads": 2}),  # read ahead on a thread
    (TEXT.replace(",", ";").encode(), {"delimiter": "auto"}),
], ids=["plain", "gzip", "utf-16", "utf-8-sig", "auto", "gzip cp1252 threads", "auto delimiter"])
def test_file_objects_read_as_their_path(write, data, options):
    path = write(data)
    expected = every_read(lambda: path, **options)
    assert every_read(lambda: io.BytesIO(data), **options) == expected
    assert every_read(lambda: ReadOnly(data), **options) == expected
    assert every_read(lambda: open(path, "rb"), **options) == expected
    assert every_read(lambda: Counting(data, b"", 0), **options) == expected


def test_stream_blocks_cross_records_and_characters(write):
    # Records several MiB long, multi-byte characters and quoted line breaks cut by the 1 MiB blocks.
    cell = '"' + "é\n" * 700_000 + '"'
    data = f"a,b\n{cell},1\nx,2\n{cell},3\n".encode()
    frame = tulmo.read_csv(Counting(data, b"", 0))
    assert frame.to_dict() == tulmo.read_csv(write(data)).to_dict()
    assert frame["b"].to_python_list() == [1, 2, 3]


def test_chunks_and_the_schema_scan_hold_only_what_they_read():
    # 64 MiB of rows: a chunk or the sample needs a few blocks of the stream, never the whole of it.
    stream = Counting(b"n,s\n", b"1234567,abcdefgh\n" * 4096, 1000)
    with tulmo.read_csv_chunks(stream, chunksize=1000) as chunks:
        first = next(chunks)
    assert first.shape == (1000, 2)
    assert stream.given <= 4 << 20
    stream = Counting(b"n,s\n", b"1234567,abcdefgh\n" * 4096, 1000)
    assert tulmo.scan_schema(stream) == {"n": "int64", "s": "string"}
    assert stream.given <= 4 << 20


class Broken(Exception):
    pass


@pytest.mark.parametrize("data", [TEXT.encode(), gzip.compress(TEXT.encode())])
@pytest.mark.parametrize("threads", [1, 2])
def test_what_the_file_object_raises_comes_out_unchanged(data, threads):
    error = Broken("disk gone")
    calls = [
        lambda f: tulmo.read_csv(f, threads=threads),
        lambda f: tulmo.scan_schema(f, threads=threads, sample_size=10**6),
        lambda f: list(tulmo.read_csv_chunks(f, threads=threads)),
        lambda f: t.CsvReader(t.CsvConfig(threads=threads)).read_stream(f),
    ]
    for call in calls:
        with pytest.raises(Broken) as caught:
            call(Failing(data, error))
        assert caught.value is error


def test_text_file_objects_are_refused(write):
    path = write(TEXT.encode())
    for source in (io.StringIO(TEXT), open(path, encoding="utf-8")):
        with source:
            for call in (tulmo.read_csv, tulmo.scan_schema, tulmo.read_csv_chunks,
                         lambda f: tulmo.read_csv(f, delimiter="auto")):
                with pytest.raises(TypeError, match=r"binary file object, got a text one.*'rb'"):
                    call(source)
    with pytest.raises(TypeError, match="text one"):
        t.CsvReader().read_stream(ReadOnlyText())
    with pytest.raises(TypeError, match="binary file object"):
        t.CsvChunkReader().open_stream(42)


class ReadOnlyText:
    """A stream whose read() gives str."""

    def read(self, size=-1):
        return "a\n1\n"


def test_stream_errors_name_the_stream(write):
    data = gzip.compress(TEXT.encode())[:-20]
    with pytest.raises(tulmo.CsvFileError, match="gzip data is truncated in <file object>") as caught:
        tulmo.read_csv(io.BytesIO(data))
    assert caught.value.path == "<file object>"
    with pytest.raises(tulmo.CsvError, match="CSV row 3 has 3 fields") as caught, \
            open(write(b"a,b\n1,2\n3,4,5\n"), "rb") as file:
        tulmo.read_csv(file)
    assert caught.value.path.endswith(".csv") and caught.value.record == 3
    with pytest.raises(RuntimeError) as caught:
        t.CsvReader().read_stream(io.BytesIO(b"a,b\n1,2\n3\n"), name="inbox/today.csv")
    assert caught.value.path == "inbox/today.csv"


def test_reading_a_stream_lets_other_threads_run():
    # The lock is held only for the file object's calls: once the stream has given its last bytes, the
    # read goes on without it, and a thread that needs it keeps running meanwhile.
    ticks = []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(1)
            stop.wait(0.001)

    class Ending(Counting):
        def readinto(self, buffer):
            count = super().readinto(buffer)
            if count == 0:
                self.ticks_at_end = len(ticks)
            return count

    stream = Ending(b"n,x\n", b"12345,6.5\n" * (1 << 16), 48)
    ticker = threading.Thread(target=tick)
    ticker.start()
    try:
        assert tulmo.read_csv(stream, threads=1).shape == (48 << 16, 2)
        ticks_after = len(ticks)
    finally:
        stop.set()
        ticker.join()
    assert ticks_after > stream.ticks_at_end


# ------------------------------------------------------------------ URLs

def test_memory_urls_read_as_paths(write):
    fsspec = pytest.importorskip("fsspec")
    data = gzip.compress(TEXT.replace(",", "|").encode())
    with fsspec.open("memory://tulmo/sources/a.csv.gz", "wb") as f:
        f.write(data)
    path = write(data)
    url = "memory://tulmo/sources/a.csv.gz"
    assert every_read(lambda: url, delimiter="auto") == every_read(lambda: path, delimiter="auto")
    with pytest.raises(FileNotFoundError):
        tulmo.read_csv("memory://tulmo/sources/missing.csv")


def test_file_urls_are_local_paths(write):
    path = write(TEXT.encode())
    assert tulmo.read_csv("file://" + path).to_dict() == tulmo.read_csv(path).to_dict()
    with pytest.raises(ValueError, match="storage_options is for URLs"):
        tulmo.read_csv(path, storage_options={"anon": True})
    with pytest.raises(ValueError, match="storage_options is for URLs"):
        tulmo.scan_schema(io.BytesIO(b"a\n1\n"), storage_options={"anon": True})


def test_urls_without_fsspec_name_the_extra(monkeypatch):
    monkeypatch.setitem(sys.modules, "fsspec", None)
    for call in (tulmo.read_csv, tulmo.scan_schema, tulmo.read_csv_chunks):
        with pytest.raises(ImportError, match=r"s3://bucket/a.csv needs fsspec: pip install 'tulmo\[remote\]'"):
            call("s3://bucket/a.csv")


def test_s3_urls_read_with_storage_options(s3, write):
    from conftest import S3_BUCKET

    client, options = s3.client, s3.options
    data = "a;b\n1;é\n2,5;y\n3;x\n".encode("cp1252")
    client.put_object(Bucket=S3_BUCKET, Key="sources/eu.csv", Body=data)
    url = f"s3://{S3_BUCKET}/sources/eu.csv"
    path = write(data)
    for options_read in ({"delimiter": "auto"}, {"delimiter": ";", "encoding": "cp1252", "decimal": ","}):
        got = every_read(lambda: url, storage_options=options, **options_read)
        assert got == every_read(lambda: path, **options_read)
    assert got[0]["b"] == ("string", ["é", "y", "x"])
    with pytest.raises(FileNotFoundError):
        tulmo.read_csv(f"s3://{S3_BUCKET}/sources/missing.csv", storage_options=options)


# ------------------------------------------------------------------ delimiter="auto"

@pytest.mark.parametrize("text, options, delimiter", [
    ("a\tb\n1\t2,5\n3\t4\n", {}, "\t"),
    ("name;price\nCafé;1.234,50\nBar;12,75\n", {}, ";"),
    ("x|y\n1|a\n2|b\n", {"usecols": ["y"]}, "|"),
])
def test_auto_delimiter_in_the_scan_and_the_chunks(write, text, options, delimiter):
    data = text.encode("cp1252")
    path = write(data)
    sniffed = tulmo.sniff(path)
    assert sniffed.delimiter == delimiter
    fixed = dict(options, delimiter=delimiter, skip_rows=sniffed.skip_rows, encoding=sniffed.encoding,
                 decimal=sniffed.decimal_separator, thousands=sniffed.thousands_separator)
    expected = every_read(lambda: path, **fixed)
    assert every_read(lambda: path, delimiter="auto", **options) == expected
    assert every_read(lambda: io.BytesIO(data), delimiter="auto", **options) == expected
    assert len(expected[1]) > 1 or options


# ------------------------------------------------------------------ errors in the source encoding

INVALID = "Invalid UTF-8 sequence encountered"
QUOTED = 'a,b\n1,"two\nlines"\n'  # record 2 spans lines 2 and 3


@pytest.mark.parametrize("data, encoding, record, line", [
    (b"a,b\n1,x\n2,y\xff\n", "utf-8", 3, 3),
    ((QUOTED + "3,x").encode("cp1252") + b"\x81\n", "cp1252", 3, 4),  # a byte cp1252 leaves unassigned
    ((QUOTED + "\n3,").encode("utf-16-le") + b"\x00\xd8" + "\n".encode("utf-16-le"), "utf-16-le", 4, 5),
    (b"\xfe\xff" + "a,b\n1,x\n2,".encode("utf-16-be") + b"\xdc\x00" + "\n".encode("utf-16-be"), "utf-16", 3, 3),
    ("a,b\n1,".encode("utf-32-le") + (0x110000).to_bytes(4, "little") + "\n".encode("utf-32-le"), "utf-32-le", 2, 2),
    (gzip.compress(b"a,b\n" + b"1,x\n" * 3000 + b"2,\x81\n"), "cp1252", 3002, 3002),
    ("a,b\n1,x\n2,y".encode("utf-16-le") + b"z", "utf-16-le", 3, 3),  # cut inside a code unit at the end
    (b"a,\x9d\n1,2\n", "cp1252", 1, 1),  # in the header
])
def test_encoding_errors_name_the_record(write, data, encoding, record, line):
    path = write(data)
    calls = {
        "whole, 1 thread": lambda c: t.CsvReader(c).read(path),
        "whole, 2 threads": lambda c: t.CsvReader(t.CsvConfig(encoding=encoding, threads=2)).read(path),
        "string forced": lambda c: t.CsvReader(t.CsvConfig(encoding=encoding, dtype={"b": "string"})).read(path),
        "schema": lambda c: t.CsvReader(c).scan_schema(path),
        "stream": lambda c: t.CsvReader(c).read_stream(io.BytesIO(data)),
        "chunks": lambda c: list(chunks(c, path)),
    }
    for name, call in calls.items():
        if name == "chunks" and record == 1:
            continue  # the chunked reader takes header names as they stand
        if name == "schema" and record > 100:
            continue  # past the sample
        with pytest.raises(RuntimeError) as caught:
            call(t.CsvConfig(encoding=encoding))
        assert (str(caught.value), caught.value.record, caught.value.line) == (INVALID, record, line), name


def chunks(config, path):
    reader = t.CsvChunkReader(config)
    reader.open(path)
    return reader.iter_chunks(1000)


def test_encoding_errors_in_parallel_chunks_name_their_record(write):
    # Chunks of 40000 rows on two threads are converted in pieces by workers.
    rows = [f"{i},x{i}\n" for i in range(40_000)]
    rows[35_000] = "35000,\x81\n"
    path = write(("a,b\n" + "".join(rows)).encode("latin-1"))
    reader = t.CsvChunkReader(t.CsvConfig(encoding="cp1252", threads=2))
    reader.open(path)
    with pytest.raises(RuntimeError) as caught:
        list(reader.iter_chunks(40_000))
    assert (caught.value.record, caught.value.line) == (35_002, 35_002)


def test_tulmo_errors_carry_the_record(write):
    path = write(b"a,b\n1,x\n2,\x81\n")
    with pytest.raises(tulmo.CsvError, match=f"^{INVALID}$") as caught:
        tulmo.read_csv(path, encoding="cp1252")
    assert (caught.value.record, caught.value.line, caught.value.path) == (3, 3, path)
    frame = tulmo.read_csv(path, encoding="cp1252", encoding_errors="replace")
    assert frame["b"].to_python_list() == ["x", "\ufffd"]
