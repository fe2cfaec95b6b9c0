"""The tulmo command: look at a CSV file (inspect), fix it (clean), check it in a pipeline (validate)
against a schema that `tulmo schema` writes. FILE `-` reads standard input. Exit status: 0 done (validate:
the file keeps the schema), 1 a failure or a broken schema, 2 a usage error."""
from __future__ import annotations

import argparse
import codecs
import contextlib
import json
import os
import re
import shutil
import sys
import tempfile
import time
import warnings
from collections.abc import Iterator
from typing import Any, NamedTuple

import tulmo

PROG = "tulmo"
DELIMITER_CANDIDATES = ",;\t|"
# Files at least this large show a progress bar while read, when standard error is a terminal.
PROGRESS_BYTES = 64 << 20
# Rows of a text column looked at for texts that keep leading zeros (number-like texts such as zip codes).
LEADING_ZERO_ROWS = 10_000
LEADING_ZERO = re.compile(r"[+-]?0\d+")
# Bytes from the start of the file in which blank records are first looked for (the window grows as needed).
FIRST_WINDOW = 1 << 20
# A text column is searched for leading zeros when some of its first values are digit texts.
DIGIT_PROBE_ROWS = 100
EXAMPLES = 3
DTYPE_NAMES = ("string", "int64", "float64", "bool")


class UsageError(Exception):
    """Arguments that parse but do not make sense together or with the file (exit status 2)."""


class Failure(Exception):
    """A read that failed, said in one line with where it failed (exit status 1)."""

    def __init__(self, line: str, invalid_utf8: bool = False) -> None:
        super().__init__(line)
        self.invalid_utf8 = invalid_utf8


class Source(NamedTuple):
    """The file to read: a path the engine opens, the name to show, its size in bytes."""

    path: str
    name: str
    size: int


@contextlib.contextmanager
def open_source(name: str) -> Iterator[Source]:
    """The named file, or standard input (`-`) copied to a temporary file, since reads pass over it
    more than once. A file that cannot be opened raises OSError with the reason."""
    if name != "-":
        with open(name, "rb"):
            pass
        yield Source(name, name, os.path.getsize(name))
        return
    with tempfile.TemporaryDirectory(prefix="tulmo-") as folder:
        path = os.path.join(folder, "stdin.csv")
        with open(path, "wb") as copy:
            shutil.copyfileobj(sys.stdin.buffer, copy, 1 << 20)
        yield Source(path, "<stdin>", os.path.getsize(path))


# ------------------------------------------------------------------------------------------------
# Dialect: the reading options in use
# ------------------------------------------------------------------------------------------------


def first_line(path: str) -> bytes:
    """The file's first line with its line break (of the first 64 KiB)."""
    with open(path, "rb") as file:
        head = file.read(1 << 16)
    match = re.search(rb"\r\n|\r|\n", head)
    return head[: match.end()] if match else head


def unquoted(line: bytes) -> bytes:
    """The line without its quoted parts, where delimiters do not count."""
    return re.sub(rb'"(?:[^"]|"")*"?', b"", line)


def sniff_delimiter(line: bytes) -> str:
    """The candidate delimiter that occurs most often outside quotes in the first line (',' if none)."""
    outside = unquoted(line)
    counts = {c: outside.count(c.encode()) for c in DELIMITER_CANDIDATES}
    best = max(DELIMITER_CANDIDATES, key=lambda c: counts[c])
    return best if counts[best] > 0 else ","


def reading_options(args: argparse.Namespace, source: Source) -> dict[str, Any]:
    """read_csv's options from the command line; the delimiter, unless given, from the first line."""
    line = first_line(source.path)
    delimiter = args.delimiter if args.delimiter is not None else sniff_delimiter(line)
    if delimiter == "\\t":  # as a shell passes '\t'
        delimiter = "\t"
    options: dict[str, Any] = {"delimiter": delimiter, "has_header": not args.no_header,
                               "decimal": args.decimal, "thousands": args.thousands,
                               "encoding_errors": args.encoding_errors}
    if args.null_values is not None:
        options["null_values"] = split_names(args.null_values)
    return options


def dialect(args: argparse.Namespace, source: Source, options: dict[str, Any]) -> dict[str, Any]:
    """The dialect in use, as inspect and schema show it."""
    line = first_line(source.path)
    ending = "\\r\\n" if line.endswith(b"\r\n") else "\\r" if line.endswith(b"\r") else "\\n"
    return {"delimiter": options["delimiter"], "delimiter_detected": args.delimiter is None,
            "quote": '"', "has_header": options["has_header"], "line_terminator": ending,
            "decimal": options["decimal"], "thousands": options["thousands"],
            "encoding": "utf-8-sig" if line.startswith(b"\xef\xbb\xbf") else "utf-8",
            "encoding_errors": options["encoding_errors"]}


def split_names(text: str) -> list[str]:
    return [name.strip() for name in text.split(",")] if text else []


# ------------------------------------------------------------------------------------------------
# Reading, with the cells the read nulled and the record number of any row
# ------------------------------------------------------------------------------------------------


class Nulled(NamedTuple):
    """Cells of one column that did not read as its type and became null."""

    column: str
    total: int
    example: str


class Read(NamedTuple):
    frame: tulmo.Frame
    nulled: list[Nulled]
    seconds: float


def read(source: Source, options: dict[str, Any], progress: str = "auto") -> Read:
    """read_csv with the nulled-cell warnings caught as data, and a progress bar on standard error: for
    large files on a terminal ("auto"), "always" or "never"."""
    with warnings.catch_warnings(record=True) as caught, failures_located(source, options), \
            ProgressBar(source, progress) as bar:
        warnings.simplefilter("always")
        start = time.perf_counter()
        frame = tulmo.read_csv(source.path, progress=bar.report, **options)
        seconds = time.perf_counter() - start
    nulled = [cells for warning in caught for cells in nulled_cells(warning.message)]
    for warning in caught:
        if not isinstance(warning.message, tulmo.NulledCellsWarning):
            print(f"{PROG}: warning: {warning.message}", file=sys.stderr)
    return Read(frame, nulled, seconds)


class ProgressBar:
    """A one-line bar on standard error, drawn from what read_csv reports (bytes read, file size) and
    blanked out when the read ends: for large files on a terminal ("auto"), "always" or "never"."""

    WIDTH = 30

    def __init__(self, source: Source, progress: str) -> None:
        self._source = source
        self._shown = progress == "always" or (
            progress == "auto" and source.size >= PROGRESS_BYTES and sys.stderr.isatty())
        self._drawn = 0  # the width of the longest line drawn

    @property
    def report(self) -> Any:
        """read_csv's progress argument."""
        return self._draw if self._shown else False

    def _draw(self, done: int, total: int) -> None:
        share = min(done / total, 1.0) if total else 1.0
        filled = int(share * self.WIDTH)
        line = (f"reading {self._source.name} [{'#' * filled}{'.' * (self.WIDTH - filled)}] {share:4.0%} "
                f"of {total / 1e6:,.1f} MB")
        sys.stderr.write("\r" + line.ljust(self._drawn))
        sys.stderr.flush()
        self._drawn = max(self._drawn, len(line))

    def __enter__(self) -> ProgressBar:
        return self

    def __exit__(self, *exc: object) -> None:
        if self._drawn:
            sys.stderr.write("\r" + " " * self._drawn + "\r")
            sys.stderr.flush()


def nulled_cells(warning: Warning | str) -> list[Nulled]:
    if not isinstance(warning, tulmo.NulledCellsWarning):
        return []
    every: list[Any] = warning.cells or [(warning.column, None, warning.count, warning.example)]
    return [Nulled(column, total, example) for column, _, total, example in every]


def nulled_rows(source: Source, options: dict[str, Any], frame: tulmo.Frame, column: str,
                limit: int) -> list[tuple[int, Any]]:
    """The first rows of `column` that the read nulled, with their texts: null as read, not null when the
    column is read as text. `options` are the read's own, so that the rows line up."""
    import numpy

    texts = tulmo.read_csv(source.path, **dict(options, usecols=[column], dtype={column: "string"}))[column]
    lost = frame[column].get_null_mask() & ~texts.get_null_mask()
    return [(int(row), texts.at(int(row))) for row in numpy.flatnonzero(lost)[:limit]]


@contextlib.contextmanager
def failures_located(source: Source, options: dict[str, Any]) -> Iterator[None]:
    """Turns the engine's read errors into a Failure whose line says where, while the file is still there
    to look at: the record number, or for invalid UTF-8 (which the engine reports without one) the record
    and byte offset found here."""
    try:
        yield
    except tulmo.CsvFileError:
        raise
    except tulmo.CsvError as error:
        message = " ".join(str(error).split())
        if not message.startswith("Invalid UTF-8"):
            raise Failure(with_record(message, error.record)) from None
        offset = first_invalid_utf8(source.path)
        where = f"record {record_at(source, options, offset)}, byte {offset}: " if offset is not None else ""
        raise Failure(where + message, invalid_utf8=True) from None


def with_record(message: str, record: int | None) -> str:
    return f"record {record}: {message}" if record is not None and f"row {record} " not in message else message


def first_invalid_utf8(path: str) -> int | None:
    """The byte offset of the file's first byte that is not valid UTF-8."""
    decoder = codecs.getincrementaldecoder("utf-8")()
    offset, final = 0, False
    with open(path, "rb") as file:
        while not final:
            block = file.read(1 << 20)
            final = not block
            pending = len(decoder.getstate()[0])
            try:
                decoder.decode(block, final=final)
            except UnicodeDecodeError as error:
                return offset - pending + error.start
            offset += len(block)
    return None


def record_at(source: Source, options: dict[str, Any], offset: int) -> int:
    """The number of the record in which the byte at offset lies."""
    config = core_config(dict(options, encoding_errors="replace"))
    scan = tulmo._core.CsvReader(config).scan_range(source.path, 0, offset + 1, "skip")
    if offset < scan["start"]:
        return 1
    return scan["first_record"] + scan["records"]


class RecordNumbers:
    """Record numbers of a read's rows. Records count from the start of the file: the header, bad rows
    and blank records count too, while a frame holds only the good rows."""

    def __init__(self, source: Source, options: dict[str, Any], bad_rows: list[Any]) -> None:
        self._source = source
        self._options = options
        self._first = 2 if options["has_header"] else 1
        self._bad = sorted(bad.row for bad in bad_rows)

    def of(self, rows: list[int]) -> dict[int, int]:
        """Row index to record number for each of `rows`."""
        rows = sorted(set(rows))
        if not rows:
            return {}
        if self._blank_records_before(rows[-1]):
            return self._counted(rows)
        numbers, shift, bad = {}, 0, iter(self._bad)
        next_bad = next(bad, None)
        for row in rows:
            record = self._first + row + shift
            while next_bad is not None and next_bad <= record:
                shift, record, next_bad = shift + 1, record + 1, next(bad, None)
            numbers[row] = record
        return numbers

    def _blank_records_before(self, row: int) -> bool:
        """Whether blank records come before the given row: counted by the engine over the file's first
        bytes, a window that grows until it holds the row."""
        reader = tulmo._core.CsvReader(core_config(self._options))
        end = FIRST_WINDOW
        while True:
            scan = reader.scan_range(self._source.path, 0, end, "skip")
            if scan["rows"] > row or scan["stop"] >= self._source.size:
                return scan["records"] > scan["rows"] + len(scan["bad_rows"])
            end *= 4

    def _counted(self, rows: list[int]) -> dict[int, int]:
        """Record numbers found by walking the records, where blank records shift them."""
        import csv

        wanted, numbers, bad, row = set(rows), {}, set(self._bad), -1
        with open(self._source.path, encoding="utf-8", errors="replace", newline="") as file:
            for record, fields in enumerate(csv.reader(file, delimiter=self._options["delimiter"]), 1):
                if record < self._first or not fields or record in bad:
                    continue
                row += 1
                if row in wanted:
                    numbers[row] = record
                    if len(numbers) == len(wanted):
                        break
        return numbers


def core_config(options: dict[str, Any]) -> Any:
    """The engine's configuration for read_csv's options as the command line sets them."""
    return tulmo._core.CsvConfig(
        delimiter=options["delimiter"], has_header=options["has_header"], decimal_separator=options["decimal"],
        thousands_separator=options["thousands"], encoding_errors=options["encoding_errors"],
        null_values=options.get("null_values"))


# ------------------------------------------------------------------------------------------------
# inspect
# ------------------------------------------------------------------------------------------------


def column_examples(column: Any, limit: int = EXAMPLES) -> list[Any]:
    """The first distinct values of a column."""
    seen: list[Any] = []
    for row in range(min(len(column), 1000)):
        value = column.at(row)
        if value is not None and value not in seen:
            seen.append(value)
            if len(seen) == limit:
                break
    return seen


def first_leading_zero(column: Any) -> int | None:
    """The first of the leading rows whose text is a number with leading zeros, kept as text; looked for
    only in columns with digit texts among their first values (zip codes, ids), not in words."""
    if not any(value.isdigit() for value in column_values(column, DIGIT_PROBE_ROWS)):
        return None
    for row in range(min(len(column), LEADING_ZERO_ROWS)):
        value = column.at(row)
        if value is not None and LEADING_ZERO.fullmatch(value):
            return row
    return None


def column_values(column: Any, rows: int) -> list[Any]:
    """The values of the first rows, nulls left out."""
    return [value for value in map(column.at, range(min(len(column), rows))) if value is not None]


def null_count(column: Any) -> int:
    """A column's null count as its Arrow export states it: the C data interface's ArrowArray starts
    with two int64, length and null_count."""
    import ctypes

    _, array = column.__arrow_c_array__()
    get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
    get_pointer.restype, get_pointer.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
    count = ctypes.cast(get_pointer(array, b"arrow_array"), ctypes.POINTER(ctypes.c_int64))[1]
    return count if count >= 0 else int(column.get_null_mask().sum())


def inspect_report(args: argparse.Namespace, source: Source) -> dict[str, Any]:
    options = dict(reading_options(args, source), on_bad_lines="skip")
    if args.sample is not None:
        options["nrows"] = args.sample
    result = read(source, options, args.progress)
    frame = result.frame
    columns = [column_entry(name, dtype, frame[name]) for name, dtype in frame.dtypes.items()]
    nulled = [nulled_entry(source, options, frame, cells, args.first) for cells in result.nulled]
    rows_to_records(RecordNumbers(source, options, frame.bad_rows),
                    [c["leading_zeros"] for c in columns if "leading_zeros" in c] +
                    [cell for entry in nulled for cell in entry["cells"]])
    bad_rows = frame.bad_rows
    return {"file": source.name, "bytes": source.size, "rows": len(frame), "columns_count": len(columns),
            "read_seconds": round(result.seconds, 6), "all_rows": args.sample is None,
            "dialect": dialect(args, source, options), "columns": columns, "nulled_cells": nulled,
            "bad_row_count": len(bad_rows),
            "bad_rows": [{"record": b.row, "fields": b.actual, "expected": b.expected} for b in bad_rows[:args.first]]}


def column_entry(name: str, dtype: str, column: Any) -> dict[str, Any]:
    """A column's name, type, null count and examples; for text kept because of leading zeros, the first
    such value and its row."""
    entry = {"name": name, "type": dtype, "nulls": null_count(column), "examples": column_examples(column)}
    if dtype == "string" and (row := first_leading_zero(column)) is not None:
        entry["leading_zeros"] = {"value": column.at(row), "row": row}
    return entry


def nulled_entry(source: Source, options: dict[str, Any], frame: tulmo.Frame, cells: Nulled,
                 limit: int) -> dict[str, Any]:
    found = nulled_rows(source, options, frame, cells.column, limit)
    return {"column": cells.column, "type": frame.dtypes[cells.column], "count": cells.total,
            "example": cells.example, "cells": [{"value": text, "row": row} for row, text in found]}


def rows_to_records(numbers: RecordNumbers, entries: list[dict[str, Any]]) -> None:
    """Replaces each entry's row by its record number."""
    records = numbers.of([entry["row"] for entry in entries])
    for entry in entries:
        entry["record"] = records[entry.pop("row")]


def quoted(value: Any) -> str:
    return repr(value) if isinstance(value, str) else str(value)


def print_inspect(report: dict[str, Any]) -> None:
    scope = "every row" if report["all_rows"] else "a sample of the first rows"
    print(f"{report['file']}: {report['bytes']:,} bytes, {report['rows']:,} rows, {report['columns_count']} "
          f"columns, read in {report['read_seconds']:.3f} s (types from {scope})")
    d = report["dialect"]
    print(f"dialect: delimiter {d['delimiter']!r}{' (detected)' if d['delimiter_detected'] else ''}, quote "
          f"{d['quote']!r}, header {'yes' if d['has_header'] else 'no'}, line terminator {d['line_terminator']}, "
          f"decimal {d['decimal']!r}, thousands {d['thousands']!r}, {d['encoding']} "
          f"(invalid bytes: {d['encoding_errors']})")
    width = max((len(c["name"]) for c in report["columns"]), default=0)
    print("columns:")
    for c in report["columns"]:
        line = (f"  {c['name']:<{width}}  {c['type']:<7}  nulls {c['nulls']:<6}  "
                f"e.g. {', '.join(quoted(v) for v in c['examples'])}")
        if "leading_zeros" in c:
            z = c["leading_zeros"]
            line += f"  [leading zeros kept as text: {z['value']!r} at record {z['record']}]"
        print(line)
    for n in report["nulled_cells"]:
        cells = ", ".join(f"record {cell['record']} {cell['value']!r}" for cell in n["cells"])
        print(f"nulled cells in {n['column']!r} ({n['type']}): {n['count']} did not read as {n['type']} "
              f"(ambiguous or malformed numbers): {cells}")
    if report["bad_row_count"]:
        shown = len(report["bad_rows"])
        print(f"bad rows ({report['bad_row_count']}, first {shown}):" if shown < report["bad_row_count"]
              else f"bad rows ({report['bad_row_count']}):")
        for b in report["bad_rows"]:
            print(f"  record {b['record']}: {b['fields']} fields, expected {b['expected']}")
    else:
        print("bad rows: none")


def run_inspect(args: argparse.Namespace) -> int:
    with open_source(args.file) as source:
        report = inspect_report(args, source)
    if args.json:
        json.dump(report, sys.stdout, indent=2, ensure_ascii=False)
        print()
    else:
        print_inspect(report)
    return 0


# ------------------------------------------------------------------------------------------------
# clean
# ------------------------------------------------------------------------------------------------


def cast_pair(text: str) -> tuple[str, str]:
    """`column=type` from the command line."""
    column, sep, dtype = text.rpartition("=")
    if not sep or not column or dtype not in DTYPE_NAMES:
        raise argparse.ArgumentTypeError(f"expected column=type with type one of {', '.join(DTYPE_NAMES)}, "
                                         f"not {text!r}")
    return column, dtype


def check_columns(frame: tulmo.Frame, names: list[str], option: str) -> None:
    missing = [name for name in names if name not in frame]
    if missing:
        raise UsageError(f"{option}: no column {missing[0]!r} in the file; its columns are "
                         f"{', '.join(frame.columns)}")


def plural(count: int, word: str) -> str:
    return f"{count} {word if count == 1 else word + 's'}"


def strip_step(frame: tulmo.Frame) -> tuple[tulmo.Frame, str]:
    """Leading and trailing whitespace stripped from texts, and the cells that changed per column."""
    stripped = frame.strip_whitespace()
    changed = {name: int((frame[name].to_numpy() != stripped[name].to_numpy()).sum())
               for name, dtype in frame.dtypes.items() if dtype == "string" and len(frame)}
    return stripped, "strip: " + (", ".join(f"{count} in {name!r}" for name, count in changed.items() if count)
                                  or "no cell changed")


def cast_step(frame: tulmo.Frame, casts: dict[str, Any], numbers: RecordNumbers,
              limit: int) -> tuple[tulmo.Frame, list[str]]:
    """The columns converted, and per column the cells that did not convert, with their record numbers."""
    frame, failures = frame.cast(casts, errors="report")
    lines = []
    for column, dtype in casts.items():
        failed = [(f.row, f.value) for f in failures if f.column == column]
        line = f"cast {column!r} to {dtype}"
        if failed:
            records = numbers.of([row for row, _ in failed[:limit]])
            shown = ", ".join(f"record {records[row]} {value!r}" for row, value in failed[:limit])
            line += f": {plural(len(failed), 'cell')} did not convert and became null: {shown}"
        lines.append(line)
    return frame, lines


def drop_nulls_step(frame: tulmo.Frame, subset: list[str]) -> tuple[tulmo.Frame, str]:
    cleaned = frame.drop_nulls(subset or None)
    return cleaned, (f"drop nulls in {', '.join(subset) if subset else 'any column'}: "
                     f"{plural(len(frame) - len(cleaned), 'row')} removed")


def dedupe_step(frame: tulmo.Frame, subset: list[str], keep: Any) -> tuple[tulmo.Frame, str]:
    cleaned = frame.drop_duplicates(subset or None, keep=keep)
    return cleaned, (f"dedupe on {', '.join(subset) if subset else 'every column'} (keep {keep}): "
                     f"{plural(len(frame) - len(cleaned), 'row')} removed")


def read_lines(source: Source, result: Read, limit: int) -> list[str]:
    """What the read gave and what it left out or nulled."""
    frame = result.frame
    lines = [f"read {source.name}: {len(frame)} rows, {len(frame.columns)} columns"]
    if frame.bad_rows:
        shown = ", ".join(str(b.row) for b in frame.bad_rows[:limit])
        lines.append(f"skipped {plural(len(frame.bad_rows), 'bad row')} (wrong field count): records {shown}"
                     f"{', ...' if len(frame.bad_rows) > limit else ''}")
    lines += [f"{plural(cells.total, 'cell')} of {cells.column!r} did not read as {frame.dtypes[cells.column]} "
              f"and became null, first {cells.example!r}" for cells in result.nulled]
    return lines


def clean_frame(args: argparse.Namespace, source: Source) -> tuple[tulmo.Frame, list[str]]:
    """The cleaned frame and a line per change: read, strip, cast, drop nulls, dedupe, in this order
    (casts before any row goes, so their record numbers are the file's)."""
    options = reading_options(args, source)
    result = read(source, dict(options, on_bad_lines=args.on_bad_lines), args.progress)
    frame = result.frame
    casts = dict(pair for group in args.cast or [] for pair in group)
    drop_subset, dedupe_subset = split_names(args.drop_nulls or ""), split_names(args.dedupe or "")
    for option, names in (("--cast", list(casts)), ("--drop-nulls", drop_subset), ("--dedupe", dedupe_subset)):
        check_columns(frame, names, option)
    report = read_lines(source, result, args.first)
    if args.strip:
        frame, line = strip_step(frame)
        report.append(line)
    if casts:
        frame, lines = cast_step(frame, casts, RecordNumbers(source, options, result.frame.bad_rows), args.first)
        report += lines
    if args.drop_nulls is not None:
        frame, line = drop_nulls_step(frame, drop_subset)
        report.append(line)
    if args.dedupe is not None:
        frame, line = dedupe_step(frame, dedupe_subset, args.keep)
        report.append(line)
    return frame, report


def parquet_writer(output: str, guard_formulas: bool) -> Any:
    """pyarrow.parquet for an output name ending in .parquet (None for CSV), checked before anything is read."""
    if not output.endswith(".parquet"):
        return None
    if guard_formulas:
        raise UsageError("--guard-formulas applies to CSV output only")
    try:
        import pyarrow.parquet
    except ImportError:
        raise UsageError("writing Parquet needs pyarrow (pip install pyarrow)") from None
    return pyarrow.parquet


def write_output(frame: tulmo.Frame, output: str, guard_formulas: bool, parquet: Any) -> None:
    """CSV to a file or standard output (-), or Parquet."""
    if parquet is not None:
        parquet.write_table(frame.to_arrow(), output)
    elif output == "-":
        tulmo.write_csv(frame, sys.stdout.buffer, escape_formulas=guard_formulas)
        sys.stdout.buffer.flush()
    else:
        tulmo.write_csv(frame, output, escape_formulas=guard_formulas)


def run_clean(args: argparse.Namespace) -> int:
    parquet = parquet_writer(args.output, args.guard_formulas)
    with open_source(args.file) as source:
        frame, report = clean_frame(args, source)
    write_output(frame, args.output, args.guard_formulas, parquet)
    guard = ", formulas guarded" if args.guard_formulas else ""
    report.append(f"wrote {'<stdout>' if args.output == '-' else args.output}: {len(frame)} rows, "
                  f"{len(frame.columns)} columns{guard}")
    print("\n".join(report), file=sys.stderr if args.output == "-" else sys.stdout)
    return 0


# ------------------------------------------------------------------------------------------------
# schema and validate
# ------------------------------------------------------------------------------------------------


def schema_of(args: argparse.Namespace, source: Source) -> dict[str, Any]:
    """The dialect and each column's type, folded over every record (or the first --sample ones)."""
    options = reading_options(args, source)
    with failures_located(source, options):
        types = tulmo.scan_schema(source.path, sample_size=args.sample or sys.maxsize, on_bad_lines="skip",
                                  **options)
    d = dialect(args, source, options)
    return {"dialect": {key: d[key] for key in ("delimiter", "has_header", "decimal", "thousands")},
            "columns": types}


def run_schema(args: argparse.Namespace) -> int:
    with open_source(args.file) as source:
        schema = schema_of(args, source)
    json.dump(schema, sys.stdout, indent=2, ensure_ascii=False)
    print()
    return 0


def load_schema(path: str) -> dict[str, Any]:
    """A schema as `tulmo schema` writes it; anything else is a usage error."""
    try:
        with open(path, encoding="utf-8") as file:
            schema = json.load(file)
    except (OSError, ValueError) as error:
        raise UsageError(f"cannot read schema {path}: {error}") from None
    columns = schema.get("columns") if isinstance(schema, dict) else None
    if not isinstance(columns, dict) or not all(t in DTYPE_NAMES for t in columns.values()):
        raise UsageError(f"schema {path}: expected {{\"columns\": {{name: type}}}} with types "
                         f"{', '.join(DTYPE_NAMES)}")
    return schema


def validation_options(args: argparse.Namespace, source: Source, schema: dict[str, Any]) -> dict[str, Any]:
    """The schema's dialect, where the command line does not give another."""
    options = reading_options(args, source)
    given = schema.get("dialect", {})
    if args.delimiter is None and "delimiter" in given:
        options["delimiter"] = given["delimiter"]
    if not args.no_header and "has_header" in given:
        options["has_header"] = bool(given["has_header"])
    for key, default in (("decimal", "."), ("thousands", None)):
        if getattr(args, key) == default and key in given:
            options[key] = given[key]
    return options


def fits(expected: str, found: str) -> bool:
    """Whether cells read as `found` keep a column of type `expected`."""
    return found in (expected, "null") or expected == "string" or (expected, found) == ("float64", "int64")


def validation_problems(source: Source, options: dict[str, Any], schema: dict[str, Any], limit: int,
                        progress: str) -> list[str]:
    """What in the file breaks the schema: invalid UTF-8, columns, field counts, types."""
    problems: list[str] = []
    try:
        result = read(source, dict(options, on_bad_lines="skip"), progress)
    except Failure as failure:
        if not failure.invalid_utf8 or options["encoding_errors"] != "strict":
            return [str(failure)]
        problems.append(f"invalid UTF-8: {failure}")
        options = dict(options, encoding_errors="replace")
        result = read(source, dict(options, on_bad_lines="skip"), progress)
    frame, expected = result.frame, schema["columns"]
    problems += [f"missing column {name!r}" for name in expected if name not in frame]
    problems += [f"column {name!r} is not in the schema" for name in frame.columns if name not in expected]
    problems += [f"record {b.row}: {b.actual} fields, expected {b.expected}" for b in frame.bad_rows[:limit]]
    if len(frame.bad_rows) > limit:
        problems.append(f"... {len(frame.bad_rows) - limit} more bad rows")
    problems += [first_mismatch(source, options, name, dtype, frame.dtypes[name])
                 for name, dtype in expected.items() if name in frame and not fits(dtype, frame.dtypes[name])]
    problems += [nulled_problem(source, dict(options, on_bad_lines="skip"), frame, cells, expected[cells.column])
                 for cells in result.nulled if expected.get(cells.column, "string") != "string"]
    return problems


def nulled_problem(source: Source, options: dict[str, Any], frame: tulmo.Frame, cells: Nulled, dtype: str) -> str:
    """Cells of a column the schema types that the read nulled, from the first one."""
    found = nulled_rows(source, options, frame, cells.column, 1)
    where = (f"record {RecordNumbers(source, options, frame.bad_rows).of([found[0][0]])[found[0][0]]}: "
             if found else "")
    return (f"{where}column {cells.column!r} expects {dtype}: {cells.example!r} does not read as {dtype} "
            f"({plural(cells.total, 'such cell')})")


def first_mismatch(source: Source, options: dict[str, Any], name: str, expected: str, found: str) -> str:
    """The first cell of a column that breaks its schema type, found by reading the column as that type."""
    problem = f"column {name!r} expects {expected}, reads as {found}"
    options = dict(options, usecols=[name], on_bad_lines="skip")
    try:
        tulmo.read_csv(source.path, **dict(options, dtype={name: expected}))
    except tulmo.CsvError as error:
        frame = tulmo.read_csv(source.path, **dict(options, dtype={name: "string"}))
        texts = frame[name].to_python_list()
        if error.actual not in texts:
            return f"{problem}: {' '.join(str(error).split())}"
        row = texts.index(error.actual)
        record = RecordNumbers(source, options, frame.bad_rows).of([row])[row]
        return f"record {record}: {problem}: {error.actual!r}"
    return problem


def run_validate(args: argparse.Namespace) -> int:
    schema = load_schema(args.schema)
    with open_source(args.file) as source:
        problems = validation_problems(source, validation_options(args, source, schema), schema, args.first,
                                       args.progress)
    for problem in problems:
        print(f"{source.name}: {problem}")
    if not problems:
        print(f"{source.name}: keeps the schema")
    return 1 if problems else 0


# ------------------------------------------------------------------------------------------------
# The command line
# ------------------------------------------------------------------------------------------------


def positive(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value <= 0:
        raise argparse.ArgumentTypeError(f"expected a positive whole number, not {text!r}")
    return value


def reading_arguments() -> argparse.ArgumentParser:
    """The options every subcommand reads a file with."""
    common = argparse.ArgumentParser(add_help=False)
    common.add_argument("file", metavar="FILE", help="the CSV file; - reads standard input")
    group = common.add_argument_group("reading")
    group.add_argument("-d", "--delimiter", help="field delimiter (default: detected from the first line)")
    group.add_argument("--no-header", action="store_true", help="the first record is data; columns are col_0, ...")
    group.add_argument("--thousands", metavar="SEP", help="thousands separator in numbers, e.g. ','")
    group.add_argument("--decimal", metavar="SEP", default=".", help="decimal separator (default '.')")
    group.add_argument("--null-values", metavar="LIST", help="comma-separated texts read as null")
    group.add_argument("--encoding-errors", choices=("strict", "replace", "ignore"), default="strict",
                       help="invalid UTF-8: fail (default), replace with U+FFFD, or drop the bytes")
    group.add_argument("--progress", choices=("auto", "always", "never"), default="auto",
                       help="a progress bar on standard error: for large files on a terminal (auto), or always, "
                            "or never")
    group.add_argument("--first", metavar="N", type=positive, default=10,
                       help="list at most N bad rows, cells or failures of each kind (default 10)")
    return common


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog=PROG, description="Look at, clean and check messy CSV files.")
    parser.add_argument("--version", action="version", version=f"{PROG} {tulmo.__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    common = reading_arguments()

    inspect = commands.add_parser("inspect", parents=[common], help="dialect, columns, types, nulls, bad rows",
                                  description="Show the dialect in use, each column's type, null count and "
                                              "examples, the cells nulled as ambiguous numbers and the bad rows.")
    scope = inspect.add_mutually_exclusive_group()
    scope.add_argument("--all-rows", action="store_true", help="types from every row (the default)")
    scope.add_argument("--sample", metavar="N", type=positive, help="read only the first N data records")
    inspect.add_argument("--json", action="store_true", help="the report as JSON")
    inspect.set_defaults(run=run_inspect)

    clean = commands.add_parser("clean", parents=[common], help="strip, dedupe, drop nulls, cast; write CSV or Parquet",
                                description="Apply the transforms in one pass (strip, cast, drop nulls, dedupe) and "
                                            "report what changed.")
    clean.add_argument("-o", "--output", required=True, metavar="OUT",
                       help="output file: CSV, or Parquet for a .parquet name (needs pyarrow); - writes CSV to "
                            "standard output")
    clean.add_argument("--strip", action="store_true", help="strip leading and trailing whitespace from texts")
    clean.add_argument("--dedupe", nargs="?", const="", metavar="KEYS",
                       help="drop rows whose KEYS (comma-separated; default every column) repeat an earlier row")
    clean.add_argument("--keep", choices=("first", "last", "none"), default="first", help="which duplicate --dedupe keeps")
    clean.add_argument("--drop-nulls", nargs="?", const="", metavar="COLS",
                       help="drop rows with a null in COLS (comma-separated; default any column)")
    clean.add_argument("--cast", nargs="+", action="append", type=cast_pair, metavar="COL=TYPE",
                       help="convert columns (string, int64, float64, bool); cells that do not convert become null "
                            "and are reported")
    clean.add_argument("--on-bad-lines", choices=("error", "skip"), default="error",
                       help="records with the wrong field count: fail (default) or skip and report them")
    clean.add_argument("--guard-formulas", action="store_true",
                       help="prefix texts that a spreadsheet would run as formulas with a quote")
    clean.set_defaults(run=run_clean)

    validate = commands.add_parser("validate", parents=[common], help="check a file against a schema (exit 0/1)",
                                   description="Exit 0 when the file keeps the schema, 1 with the first problems "
                                               "listed: field counts, types, invalid UTF-8, columns.")
    validate.add_argument("--schema", required=True, metavar="SCHEMA.json", help="a schema from `tulmo schema`")
    validate.set_defaults(run=run_validate)

    schema = commands.add_parser("schema", parents=[common], help="write a schema (JSON) for validate",
                                 description="Print the dialect and each column's type as JSON.")
    schema.add_argument("--sample", metavar="N", type=positive, help="types from the first N records only")
    schema.set_defaults(run=run_schema)
    return parser


def main(argv: list[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    try:
        return args.run(args)
    except UsageError as error:
        parser.exit(2, f"{PROG} {args.command}: error: {error}\n")
    except Failure as failure:
        print_error(args.file, str(failure))
    except OSError as error:
        print_error(error.filename if error.filename is not None else args.file, error.strerror or str(error))
    except tulmo.CsvError as error:
        print_error(args.file, with_record(" ".join(str(error).split()), error.record))
    except ValueError as error:
        print_error(args.file, str(error))
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=sys.stderr)
        return 130
    return 1


def print_error(file: str, message: str) -> None:
    print(f"{PROG}: error: {'<stdin>' if file == '-' else file}: {message}", file=sys.stderr)
