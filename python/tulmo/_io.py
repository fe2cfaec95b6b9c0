"""read_csv, scan_schema, read_csv_chunks and write_csv: the file-level calls."""
from __future__ import annotations

import os
import shutil
import tempfile
import warnings
from collections.abc import Iterable, Iterator
from contextlib import ExitStack, contextmanager
from typing import Any, BinaryIO, Union

import _tulmo_cpp as _core

from . import _options
from ._errors import BadRowsWarning, engine_errors
from ._frame import BadRow, DTypes, Frame
from ._options import EncodingErrors, FloatFormat, OnBadLines
from ._progress import Progress, reporting

Source = Union[str, "os.PathLike[str]", BinaryIO]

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


@contextmanager
def _readable_path(source: Source) -> Iterator[str | bytes]:
    """A path the engine can open: the source's own, or a temporary copy of a binary file object."""
    if isinstance(source, (str, bytes, os.PathLike)):
        yield os.fspath(source)
        return
    if not hasattr(source, "read"):
        raise TypeError(f"source must be a path or a binary file object, not {type(source).__name__}")
    with tempfile.TemporaryDirectory(prefix="tulmo-") as folder:
        path = os.path.join(folder, "source.csv")
        with open(path, "wb") as copy:
            shutil.copyfileobj(source, copy, 1 << 20)
        yield path


def _warn_bad_rows(bad_rows: list[BadRow], on_bad_lines: str) -> None:
    if on_bad_lines == "warn" and bad_rows:
        first = bad_rows[0]
        warnings.warn(BadRowsWarning(
            f"{len(bad_rows)} bad {'row' if len(bad_rows) == 1 else 'rows'} left out; first: row {first.row} "
            f"has {first.actual} fields, expected {first.expected}", bad_rows), stacklevel=3)


def _take_sniffed(config: _core.CsvConfig, path: str | bytes, encoding_unset: bool) -> None:
    """delimiter="auto": the sniffed delimiter, and the sniffed preamble, number style and encoding where
    the call left them at their defaults."""
    from .sniff import sniff

    found = sniff(path if isinstance(path, str) else os.fsdecode(path))
    config.delimiter = found.delimiter
    if not config.skip_rows:
        config.skip_rows = found.skip_rows
    if config.decimal_separator == "." and config.thousands_separator is None:
        config.decimal_separator = found.decimal_separator
        config.thousands_separator = found.thousands_separator
    if encoding_unset:
        config.encoding = found.encoding


def read_csv(source: Source, *, delimiter: str = ",", has_header: bool = True,
             null_values: Iterable[str] | None = None, dtype: DTypes | None = None,
             usecols: Iterable[str] | None = None, nrows: int | None = None, skip_rows: int = 0,
             on_bad_lines: OnBadLines = "error", encoding_errors: EncodingErrors = "strict",
             thousands: str | None = None,
             decimal: str = ".", threads: int | None = None, progress: Progress = False, **more: Any) -> Frame:
    """Reads a CSV file into a Frame, each column's type inferred from every row.

    source: a path (str or os.PathLike) or a binary file object (copied to a temporary file first).
    on_bad_lines: "error" raises CsvError at a record with the wrong field count; "skip" leaves such
    records out; "warn" leaves them out and warns (BadRowsWarning). Either way they are on
    ``frame.bad_rows``. encoding_errors: "strict" raises at invalid UTF-8, "replace" puts U+FFFD in
    its place, "ignore" drops the bytes. delimiter="auto" detects the dialect (tulmo.sniff): the
    delimiter, and the preamble rows, number style and encoding where they are left at their defaults.
    gzip, zstd, bzip2 and xz files are decompressed whatever their name. More options: encoding
    ("utf-8"; also "utf-8-sig", "latin-1", "cp1252", "utf-16", "utf-32" and their -le/-be forms, or
    "auto"), header_names ("strict"; "dedupe" renames empty and repeated names), trim_headers (True),
    sample_size, mode ("strict": short rows are bad; "pad": they get nulls).
    progress: True shows a bar (tqdm when installed, else a one-line meter on a terminal); a callable
    gets (bytes read, file size) every tenth of a second or so, and once at the end."""
    on_bad_lines = _options.check_word("on_bad_lines", on_bad_lines, _options.ON_BAD_LINES)
    config = _config("," if delimiter == "auto" else delimiter, has_header, null_values, dtype, usecols, nrows,
                     skip_rows, encoding_errors, thousands, decimal, threads, **more)
    with _readable_path(source) as path, reporting(progress, "B", "read_csv") as report, engine_errors():
        if delimiter == "auto":
            _take_sniffed(config, path, "encoding" not in more)
        native, bad_rows = _core.CsvReader(config).read(path, on_bad_lines, progress=report)
        if report is not None:
            size = os.path.getsize(path)
            report(size, size)
    frame = Frame._wrap(native, bad_rows)
    _warn_bad_rows(frame._bad_rows, on_bad_lines)
    return frame


def scan_schema(source: Source, **options: Any) -> dict[str, str]:
    """Column name to type name ("string", "int64", "float64" or "bool"), in file order, from a bounded
    sample of the file. Takes read_csv's options."""
    on_bad_lines = _options.check_word("on_bad_lines", options.pop("on_bad_lines", "error"),
                                       _options.ON_BAD_LINES)
    options.pop("progress", None)
    config = _config(**options)
    with _readable_path(source) as path, engine_errors():
        columns, _ = _core.CsvReader(config).scan_schema(path, on_bad_lines)
    return columns


class ChunkReader:
    """Frames of up to chunksize rows each, in file order, from read_csv_chunks: an iterator, and a
    context manager that closes the file."""

    def __init__(self, source: Source, chunksize: int, on_bad_lines: str, config: _core.CsvConfig,
                 progress: Progress) -> None:
        self._open = False
        self._resources = ExitStack()
        if not isinstance(chunksize, int) or isinstance(chunksize, bool) or chunksize <= 0:
            raise ValueError(f"chunksize must be a positive int, not {chunksize!r}")
        self._chunksize = chunksize
        self._on_bad_lines = on_bad_lines
        self._reader = _core.CsvChunkReader(config)
        # The open file, a temporary copy of a file object, the progress bar: closed with the reader.
        self._resources = ExitStack()
        with self._resources:
            self._path = self._resources.enter_context(_readable_path(source))
            self._report = self._resources.enter_context(reporting(progress, "B", "read_csv_chunks"))
            self._size = os.path.getsize(self._path) if self._report is not None else 0
            with engine_errors():
                self._reader.open(self._path)
            self._resources.callback(self._reader.close)
            self._resources = self._resources.pop_all()
        self._open = True

    def __iter__(self) -> ChunkReader:
        return self

    def __next__(self) -> Frame:
        if not self._open:
            raise StopIteration
        with engine_errors(os.fsdecode(self._path)):
            chunk = self._reader.next_chunk(self._chunksize, self._on_bad_lines)
        if self._report is not None:
            self._report(self._reader.bytes_read() if chunk is not None else self._size, self._size)
        if chunk is None:
            raise StopIteration
        frame = Frame._wrap(*chunk)
        _warn_bad_rows(frame._bad_rows, self._on_bad_lines)
        return frame

    def close(self) -> None:
        """Closes the file (and removes a temporary copy); the reader gives no more chunks."""
        self._open = False
        self._resources.close()

    def __enter__(self) -> ChunkReader:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        self.close()


def read_csv_chunks(source: Source, *, chunksize: int = 65536, on_bad_lines: OnBadLines = "error",
                    progress: Progress = False, **options: Any) -> ChunkReader:
    """Reads a CSV file as Frames of up to chunksize rows, each with its bad_rows. Takes read_csv's
    options. The types are fixed by the first chunks: a column's type is inferred from the rows read so
    far, and once every column has one a later cell that does not read as its column's type raises
    CsvError ("Type mismatch in chunk ..."); pass dtype to fix them yourself. progress: as for read_csv,
    reported after each chunk."""
    on_bad_lines = _options.check_word("on_bad_lines", on_bad_lines, _options.ON_BAD_LINES)
    return ChunkReader(source, chunksize, on_bad_lines, _config(**options), progress)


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
