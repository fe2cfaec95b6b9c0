"""read_csv, scan_schema, read_csv_chunks and write_csv: the file-level calls."""
from __future__ import annotations

import io
import os
import re
import shutil
import tempfile
import warnings
from collections.abc import Iterable, Iterator
from contextlib import ExitStack, contextmanager
from typing import Any, BinaryIO, NamedTuple, Union

import _tulmo_cpp as _core

from . import _options
from ._errors import BadRowsWarning, engine_errors
from ._frame import BadRow, DTypes, Frame
from ._options import EncodingErrors, FloatFormat, OnBadLines
from ._progress import Progress, reporting

Source = Union[str, "os.PathLike[str]", BinaryIO]

# What a text file object given as a source is told.
_TEXT_FILE = "expected a binary file object, got a text one; open the file in binary mode ('rb')"
# Bytes of a file object that delimiter="auto" sniffs.
_SNIFF_BYTES = 1 << 16
# Reader options that read_csv passes on by their CsvConfig names.
_MORE_OPTIONS = ("encoding", "trim_headers", "sample_size", "mode", "header_names")


def _config(delimiter: str = ",", has_header: bool = True, null_values: Iterable[str] | None = None,
            dtype: DTypes | None = None, usecols: Iterable[str] | None = None,
            nrows: int | None = None, skip_rows: int = 0, encoding_errors: EncodingErrors = "strict",
            thousands: str | None = None, decimal: str = ".", threads: int | None = None,
            **more: Any) -> _core.CsvConfig:
    unknown = sorted(set(more) - set(_MORE_OPTIONS))
    if unknown:
        raise TypeError(f"unexpected keyword argument {unknown[0]!r}; options are delimiter, has_header, "
                        f"null_values, dtype, usecols, nrows, skip_rows, on_bad_lines, encoding_errors, "
                        f"thousands, decimal, threads, progress, {', '.join(_MORE_OPTIONS)}")
    if "mode" in more:
        more["mode"] = _options.check_word("mode", more["mode"], _options.MODE)
    if "encoding" in more:
        more["encoding"] = _options.check_encoding(more["encoding"])
    if "header_names" in more:
        more["header_names"] = _options.check_word("header_names", more["header_names"], _options.HEADER_NAMES)
    return _core.CsvConfig(
        delimiter=delimiter, has_header=has_header, null_values=null_values,
        dtype=None if dtype is None else _options.dtype_mapping("dtype", dtype),
        usecols=None if usecols is None else _options.names(usecols),
        nrows=nrows, skip_rows=skip_rows,
        encoding_errors=_options.check_word("encoding_errors", encoding_errors, _options.ENCODING_ERRORS),
        thousands_separator=thousands, decimal_separator=decimal, threads=0 if threads is None else threads,
        **more)


_URL = re.compile(r"^([A-Za-z][A-Za-z0-9+.-]*)://")


class _Input(NamedTuple):
    """What the engine reads: a local path it opens itself, or a binary file object read once as a stream,
    with the name that messages give it (None: the file object's own)."""

    path: str | bytes | None = None
    file: Any = None
    name: str | None = None

    def label(self) -> str | None:
        return os.fsdecode(self.path) if self.path is not None else self.name


@contextmanager
def _opened(source: Source, storage_options: dict[str, Any] | None) -> Iterator[_Input]:
    """The source as the engine reads it: a local path (file:// URLs too) as it stands, a URL of another
    scheme opened with fsspec, a binary file object as it is."""
    if isinstance(source, (str, bytes, os.PathLike)):
        text = os.fspath(source)
        url = _URL.match(text) if isinstance(text, str) else None
        if url is None or url.group(1).lower() == "file":
            if storage_options:
                raise ValueError("storage_options is for URLs that fsspec opens (s3://, gs://, http(s)://, "
                                 f"memory://, ...), not the local path {text!r}")
            yield _Input(path=text[len("file://"):] if url else text)
            return
        with _fsspec_open(text, storage_options) as remote:
            yield _Input(file=remote, name=text)
        return
    if storage_options:
        raise ValueError("storage_options is for URLs that fsspec opens, not for file objects")
    if not hasattr(source, "read") and not hasattr(source, "readinto"):
        raise TypeError(f"source must be a path, a URL or a binary file object, not {type(source).__name__}")
    yield _Input(file=source)


def _fsspec_open(url: str, storage_options: dict[str, Any] | None) -> Any:
    """The file at a URL, opened for reading bytes in large blocks."""
    try:
        import fsspec.core
    except ImportError:
        raise ImportError(f"reading {url} needs fsspec: pip install 'tulmo[remote]' (s3:// also needs s3fs, "
                          "gs:// gcsfs, http(s):// aiohttp)") from None
    fs, path = fsspec.core.url_to_fs(url, **(storage_options or {}))
    return fs.open(path, "rb", block_size=8 << 20)


class _Replayed(io.RawIOBase):
    """A binary file object whose first bytes were read already (to sniff them): gives them again, then the
    rest of the file object."""

    def __init__(self, head: bytes, rest: Any) -> None:
        super().__init__()
        self._head = memoryview(head)
        self._rest = rest
        self.name = getattr(rest, "name", None)

    def readable(self) -> bool:
        return True

    def readinto(self, buffer: Any) -> int:
        if self._head:
            count = min(len(buffer), len(self._head))
            buffer[:count] = self._head[:count]
            self._head = self._head[count:]
            return count
        if hasattr(self._rest, "readinto"):
            return self._rest.readinto(buffer)
        data = self._rest.read(len(buffer))
        if isinstance(data, str):
            raise TypeError(_TEXT_FILE)
        buffer[:len(data)] = data
        return len(data)


def _warn_bad_rows(bad_rows: list[BadRow], on_bad_lines: str) -> None:
    if on_bad_lines == "warn" and bad_rows:
        first = bad_rows[0]
        warnings.warn(BadRowsWarning(
            f"{len(bad_rows)} bad {'row' if len(bad_rows) == 1 else 'rows'} left out; first: row {first.row} "
            f"has {first.actual} fields, expected {first.expected}", bad_rows), stacklevel=3)


def _take_sniffed(config: _core.CsvConfig, source: _Input, encoding_unset: bool) -> _Input:
    """delimiter="auto": the sniffed delimiter, and the sniffed preamble, number style and encoding where
    the call left them at their defaults. A file object's sample is given to the read again."""
    from .sniff import sniff

    if source.path is not None:
        found = sniff(os.fsdecode(source.path))
    else:
        if isinstance(source.file, io.TextIOBase):
            raise TypeError(_TEXT_FILE)
        head = source.file.read(_SNIFF_BYTES)
        if isinstance(head, str):
            raise TypeError(_TEXT_FILE)
        found = sniff(io.BytesIO(head), sample_bytes=_SNIFF_BYTES)
        source = source._replace(file=_Replayed(head, source.file))
    config.delimiter = found.delimiter
    if not config.skip_rows:
        config.skip_rows = found.skip_rows
    if config.decimal_separator == "." and config.thousands_separator is None:
        config.decimal_separator = found.decimal_separator
        config.thousands_separator = found.thousands_separator
    if encoding_unset:
        config.encoding = found.encoding
    return source


def _prepared(source: _Input, config: _core.CsvConfig, delimiter: str, more: dict[str, Any]) -> _Input:
    """The source after delimiter="auto" has sniffed the dialect into config (nothing otherwise)."""
    return _take_sniffed(config, source, "encoding" not in more) if delimiter == "auto" else source


def _stream_position(file: Any) -> int:
    """Bytes of a file object read so far, where it tells; 0 otherwise."""
    try:
        return int(file.tell())
    except (AttributeError, OSError, ValueError):
        return 0


def read_csv(source: Source, *, delimiter: str = ",", has_header: bool = True,
             null_values: Iterable[str] | None = None, dtype: DTypes | None = None,
             usecols: Iterable[str] | None = None, nrows: int | None = None, skip_rows: int = 0,
             on_bad_lines: OnBadLines = "error", encoding_errors: EncodingErrors = "strict",
             thousands: str | None = None,
             decimal: str = ".", threads: int | None = None, progress: Progress = False,
             storage_options: dict[str, Any] | None = None, **more: Any) -> Frame:
    """Reads a CSV file into a Frame, each column's type inferred from every row.

    source: a path (str or os.PathLike), a URL, or a binary file object. A URL of a scheme fsspec knows
    (s3://, gs://, http(s)://, memory://, ...) is opened with fsspec (pip install 'tulmo[remote]'), with
    storage_options passed to it; file:// URLs are local paths. A file object or URL is read once, in
    blocks of 1 MiB, and its text is held in memory for the read; a path is read in place.
    on_bad_lines: "error" raises CsvError at a record with the wrong field count; "skip" leaves such
    records out; "warn" leaves them out and warns (BadRowsWarning). Either way they are on
    ``frame.bad_rows``. encoding_errors: "strict" raises at invalid UTF-8 (CsvError, whose record and line
    say where), "replace" puts U+FFFD in its place, "ignore" drops the bytes. delimiter="auto" detects
    the dialect (tulmo.sniff): the delimiter, and the preamble rows, number style and encoding where they
    are left at their defaults. gzip, zstd, bzip2 and xz files are decompressed whatever their name.
    More options: encoding ("utf-8"; also "utf-8-sig", "latin-1", "cp1252", "utf-16", "utf-32" and their
    -le/-be forms, or "auto"), header_names ("strict"; "dedupe" renames empty and repeated names),
    trim_headers (True), sample_size, mode ("strict": short rows are bad; "pad": they get nulls).
    progress: True shows a bar (tqdm when installed, else a one-line meter on a terminal); a callable
    gets (bytes read, file size) every tenth of a second or so, and once at the end (the size is 0 for
    a file object or URL)."""
    on_bad_lines = _options.check_word("on_bad_lines", on_bad_lines, _options.ON_BAD_LINES)
    config = _config("," if delimiter == "auto" else delimiter, has_header, null_values, dtype, usecols, nrows,
                     skip_rows, encoding_errors, thousands, decimal, threads, **more)
    with _opened(source, storage_options) as opened, reporting(progress, "B", "read_csv") as report, \
            engine_errors(opened.label()):
        opened = _prepared(opened, config, delimiter, more)
        reader = _core.CsvReader(config)
        if opened.path is not None:
            native, bad_rows = reader.read(opened.path, on_bad_lines, progress=report)
            size = os.path.getsize(opened.path) if report is not None else 0
        else:
            native, bad_rows = reader.read_stream(opened.file, on_bad_lines, progress=report, name=opened.name)
            size = _stream_position(opened.file) if report is not None else 0
        if report is not None:
            report(size, size)
    frame = Frame._wrap(native, bad_rows)
    _warn_bad_rows(frame._bad_rows, on_bad_lines)
    return frame


def scan_schema(source: Source, *, storage_options: dict[str, Any] | None = None, **options: Any) -> dict[str, str]:
    """Column name to type name ("string", "int64", "float64" or "bool"), in file order, from a bounded
    sample of the file. Takes read_csv's options and sources (delimiter="auto" too); a file object or URL
    is read no further than the sample."""
    on_bad_lines = _options.check_word("on_bad_lines", options.pop("on_bad_lines", "error"),
                                       _options.ON_BAD_LINES)
    options.pop("progress", None)
    delimiter = options.get("delimiter", ",")
    config = _config(**dict(options, delimiter="," if delimiter == "auto" else delimiter))
    with _opened(source, storage_options) as opened, engine_errors(opened.label()):
        opened = _prepared(opened, config, delimiter, options)
        reader = _core.CsvReader(config)
        if opened.path is not None:
            columns, _ = reader.scan_schema(opened.path, on_bad_lines)
        else:
            columns, _ = reader.scan_schema_stream(opened.file, on_bad_lines, name=opened.name)
    return columns


class ChunkReader:
    """Frames of up to chunksize rows each, in file order, from read_csv_chunks: an iterator, and a
    context manager that closes the file."""

    def __init__(self, source: Source, chunksize: int, on_bad_lines: str, config: _core.CsvConfig,
                 progress: Progress, storage_options: dict[str, Any] | None = None, delimiter: str = ",",
                 options: dict[str, Any] | None = None) -> None:
        self._open = False
        self._resources = ExitStack()
        if not isinstance(chunksize, int) or isinstance(chunksize, bool) or chunksize <= 0:
            raise ValueError(f"chunksize must be a positive int, not {chunksize!r}")
        self._chunksize = chunksize
        self._on_bad_lines = on_bad_lines
        # The open file (a URL's too), the progress bar: closed with the reader.
        self._resources = ExitStack()
        with self._resources:
            opened = self._resources.enter_context(_opened(source, storage_options))
            self._name = opened.label()
            self._report = self._resources.enter_context(reporting(progress, "B", "read_csv_chunks"))
            self._size = os.path.getsize(opened.path) if self._report is not None and opened.path is not None else 0
            with engine_errors(self._name):
                opened = _prepared(opened, config, delimiter, options or {})
                self._reader = _core.CsvChunkReader(config)
                if opened.path is not None:
                    self._reader.open(opened.path)
                else:
                    self._reader.open_stream(opened.file, name=opened.name)
            self._resources.callback(self._reader.close)
            self._resources = self._resources.pop_all()
        self._open = True

    def __iter__(self) -> ChunkReader:
        return self

    def __next__(self) -> Frame:
        if not self._open:
            raise StopIteration
        with engine_errors(self._name):
            chunk = self._reader.next_chunk(self._chunksize, self._on_bad_lines)
        if self._report is not None:
            self._report(self._reader.bytes_read() if chunk is not None else self._size, self._size)
        if chunk is None:
            raise StopIteration
        frame = Frame._wrap(*chunk)
        _warn_bad_rows(frame._bad_rows, self._on_bad_lines)
        return frame

    def close(self) -> None:
        """Closes the file (a URL's too); the reader gives no more chunks."""
        self._open = False
        self._resources.close()

    def __enter__(self) -> ChunkReader:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        self.close()


def read_csv_chunks(source: Source, *, chunksize: int = 65536, on_bad_lines: OnBadLines = "error",
                    progress: Progress = False, storage_options: dict[str, Any] | None = None,
                    **options: Any) -> ChunkReader:
    """Reads a CSV file as Frames of up to chunksize rows, each with its bad_rows. Takes read_csv's
    options and sources (delimiter="auto" too); a file object or URL is read front to back in blocks of
    1 MiB, never held whole. The types are fixed by the first chunks: a column's type is inferred from the rows read so
    far, and once every column has one a later cell that does not read as its column's type raises
    CsvError ("Type mismatch in chunk ..."); pass dtype to fix them yourself. progress: as for read_csv,
    reported after each chunk."""
    on_bad_lines = _options.check_word("on_bad_lines", on_bad_lines, _options.ON_BAD_LINES)
    delimiter = options.get("delimiter", ",")
    config = _config(**dict(options, delimiter="," if delimiter == "auto" else delimiter))
    return ChunkReader(source, chunksize, on_bad_lines, config, progress, storage_options, delimiter, options)


def write_csv(frame: Frame | _core.Frame, dest: str | os.PathLike[str] | BinaryIO, *, delimiter: str = ",",
              header: bool = True, line_terminator: str = "\n", escape_formulas: bool = False,
              float_format: FloatFormat = "shortest", threads: int | None = None,
              progress: Progress = False, compression: str = "infer") -> None:
    """Writes a frame as CSV: texts quoted only where needed, nulls as empty fields, floats in the
    shortest text that reads back as the same double ("17g": 17 significant digits). dest: a path (the
    file is replaced once complete) or a binary file object. progress: True shows a bar; a callable gets
    (rows written, rows) after each block of rows. compression: "infer" (from a path's ending: .gz, .zst,
    .bz2, .xz; none for other names and file objects), "none", "gzip", "zstd", "bz2" or "xz"."""
    float_format = _options.check_word("float_format", float_format, _options.FLOAT_FORMAT)
    compression = _options.check_word("compression", compression, _options.COMPRESSION)
    if compression == "infer":
        suffix = os.path.splitext(os.fsdecode(dest))[1].lower() if isinstance(dest, (str, bytes, os.PathLike)) else ""
        compression = _options.COMPRESSION_SUFFIXES.get(suffix, "none")
    native = frame._native if isinstance(frame, Frame) else frame
    config = _core.CsvWriteConfig(delimiter=delimiter, write_header=header, line_terminator=line_terminator,
                                  escape_formulas=escape_formulas, threads=0 if threads is None else threads,
                                  float_format=float_format, compression=compression)
    writer = _core.CsvWriter(config)
    if not isinstance(dest, (str, bytes, os.PathLike)) and not hasattr(dest, "write"):
        raise TypeError(f"dest must be a path or a binary file object, not {type(dest).__name__}")
    with reporting(progress, "rows", "write_csv") as report, engine_errors():
        if isinstance(dest, (str, bytes, os.PathLike)):
            writer.write(native, dest, progress=report)
            return
        with tempfile.TemporaryDirectory(prefix="tulmo-") as folder:
            path = os.path.join(folder, "out.csv")
            writer.write(native, path, progress=report)
            with open(path, "rb") as written:
                shutil.copyfileobj(written, dest, 1 << 20)
