"""CSV files as Dask data frames, typed from every row of every partition.

`read_csv` reads one file per partition, or byte ranges of about `blocksize` bytes, in three steps:

1. scan: per partition, each column's type folded over all of its cells, its record count, its bad rows
   and the file's header;
2. combine: the names must agree across files, the types join with `promote_type`, the record counts give
   every partition its first record number, and split points are verified;
3. read: per partition, the values with the joined types (a cell that does not read as its type becomes
   null, forced `dtype` columns stay forced), handed to pandas through the Arrow interface.

The result equals one whole read of the file, or of the files' concatenation: record numbers run on from
file to file as if the data of every file followed the first file's header (the header and any
`skip_rows` records of the first file count, those of the later files do not; a file's last record ends
with a line break even where the file does not). Line numbers in messages count the same way; with
several files, a note on the exception names the file (and, for a line, the line in that file).

Split points are speculative: a partition's nominal start moves to just past the next line break, which
may lie inside a quoted field. The scan of the partition before it shows where records really start (it
reads its last record to the end, wherever that is); a partition whose start turns out wrong is scanned
again from there during the combine.

Dask needs a data frame's columns and types before it can build the frame, so steps 1 and 2 run when
`read_csv` is called (on the current scheduler, a distributed cluster included); step 3 runs when the
frame is computed. Where the rows fit in memory (about three times the files' size, within half of the
workers' memory, or of this machine's without a cluster), step 1 reads each partition with its own types
while it folds them, and keeps the rows where they were read: step 3 then reads again only a partition
whose joined types differ from its own, or whose start the combine moved.

Each file is read as it was when `read_csv` was called: its size, modification time and a hash of its
first and last 64 KiB are taken then, and every task that reads the file checks them before it reads (and
its size and modification time after). A file that changed fails the task with a `FileChangedError` naming
it, where a read would otherwise give fewer rows, rows of two versions or a misleading parse error. This
holds also where step 1 kept a partition's rows, so that a result never depends on which partitions were
kept (a lost worker's are read again). A change inside a file that keeps its size, its modification time
and its first and last 64 KiB goes unseen.

The index counts the rows of all partitions from 0, as one whole read's does, so the frame's divisions
are known. Pandas columns keep nulls exact: numbers and booleans are `pandas.ArrowDtype`s (a NaN read
from the file stays a NaN, distinct from null), texts `pandas.StringDtype("pyarrow")`. Partitions are
`transport.ArrowFrame`s, which Dask moves between processes as their Arrow buffers.
"""

from __future__ import annotations

import collections
import copy
import hashlib
import os
import stat

import _tulmo_cpp as _t

from .._errors import CsvError
from .._frame import BadRow  # a skipped record: its number across all files, the expected and actual counts
from . import remote

__all__ = ["BadRow", "FileChangedError", "cast", "drop_duplicates", "drop_nulls", "fill_nulls", "normalize_case",
           "one_hot", "ordinal", "read_csv", "strip_whitespace", "to_csv"]


class FileChangedError(RuntimeError):
    """A file changed between `read_csv` and the read of one of its partitions. The message names the
    file and what changed: "<path> changed after the Dask graph was built (size, modification time,
    content)", or "(removed)" for a file that is gone."""


# A partition of step 3: the byte range [start, stop) of the file at path, the records of the
# concatenation before it, the index of its read in step 1 (None without one), the rows before it and
# in it, and the file's snapshot.
_Part = collections.namedtuple("_Part", "path start stop first_record read first_row rows snapshot")

# A file as read_csv found it: size, modification time in nanoseconds, and a hash of its first and last
# _EDGE_BYTES; None for a path that is not a regular file (whose read fails, or reads a stream).
_Snapshot = collections.namedtuple("_Snapshot", "path size mtime_ns edges")
_EDGE_BYTES = 64 * 1024

_TO_END = 2**64 - 1


def read_csv(paths, config=None, *, blocksize=None, on_bad_lines="error", return_bad_rows=False, storage_options=None,
             include_path_column=False, usecols=None, dtype=None):
    """A Dask data frame of the CSV files at `paths` (a path or URL, a glob of them or a list of those),
    equal to one whole-file read of their concatenation. URLs go through fsspec (s3://, gs://, http(s)://,
    memory://, ..., with `storage_options`); a task reads only its byte range of a remote file, the file's
    head and the run-on of its last record. `usecols` and `dtype` set those fields of `config` (a
    CsvConfig); `include_path_column` (True for "path", or a name) adds a last text column naming each
    row's file. Each file is a partition, or with `blocksize` (bytes, or a
    text such as "64MB") each byte range of about that size. `on_bad_lines` "error" raises the whole
    read's message with the record number across all files; other values skip bad rows, which
    `return_bad_rows=True` gives as a second result (a list of `BadRow`). Files whose column names differ
    from the first file's fail with a RuntimeError naming the file; a file that changes after this call
    (size, modification time, or its first or last 64 KiB) fails the read of its partitions with
    `FileChangedError` naming it."""
    import dask

    files = remote.expand(paths, storage_options)
    snapshots = {path: _snapshot(path) for path in files}
    config = copy.copy(config) if config is not None else _t.CsvConfig()
    if usecols is not None:
        config.usecols = usecols
    if dtype is not None:
        config.dtype = dtype
    step = _block_bytes(blocksize)
    file_ranges = [_nominal_ranges(path, step if _splittable(path, config) else None) for path in files]
    ranges = [(path, begin, end) for path, pairs in zip(files, file_ranges) for begin, end in pairs]
    reads = None
    if _single_pass_fits(files):
        # The reads stay where they ran; the combine fetches only their scans.
        reads = dask.persist(*(dask.delayed(_read_partition_once)(config, snapshots[path], path, begin, end, index)
                               for index, (path, begin, end) in enumerate(ranges)))
        flat_scans = iter([dask.delayed(_scan_of)(read) for read in reads])
    else:
        flat_scans = iter([dask.delayed(_scan_partition)(config, snapshots[path], path, begin, end)
                           for path, begin, end in ranges])
    scans = [[next(flat_scans) for _ in pairs] for pairs in file_ranges]
    plan = dask.delayed(_combine)(config, on_bad_lines, files, scans, snapshots).compute()
    frame = _partitions_frame(config, on_bad_lines, plan, reads)
    if include_path_column:
        frame = remote.with_path_column(frame, [part.path for part in plan["parts"]] or [None],
                                        "path" if include_path_column is True else include_path_column)
    return (frame, plan["bad_rows"]) if return_bad_rows else frame


def to_csv(dataframe, pattern, config=None):
    """Writes each partition of a Dask data frame with `CsvWriter` (`config`: a CsvWriteConfig) to
    `pattern` with its `*` replaced by the partition number; gives the paths written."""
    import dask

    if "*" not in pattern:
        raise ValueError("to_csv needs a '*' in the pattern for the partition number: " + pattern)
    config = config if config is not None else _t.CsvWriteConfig()
    parts = dataframe.to_delayed()
    paths = [pattern.replace("*", str(number)) for number in range(len(parts))]
    dask.compute(*(dask.delayed(_write_partition, pure=True)(part, path, config) for part, path in zip(parts, paths)))
    return paths


# ----------------------------------------------------------------------------------------------------------
# Partitions and configurations
# ----------------------------------------------------------------------------------------------------------

def _block_bytes(blocksize):
    if blocksize is None:
        return None
    if isinstance(blocksize, str):
        from dask.utils import parse_bytes
        blocksize = parse_bytes(blocksize)
    if blocksize < 1:
        raise ValueError("blocksize must be at least 1 byte")
    return int(blocksize)


def _splittable(path, config):
    """Whether a file can be read in byte ranges: not compressed, and its text UTF-8 as it stands. Other
    files are decoded as they are read, front to back, so each is one partition."""
    encoding = config.encoding.lower().replace("_", "-")
    return _compression(path) == "none" and encoding in ("utf-8", "utf8")


# The first bytes of each compressed format the reader decodes.
_MAGIC = ((b"\x1f\x8b", "gzip"), (b"\x28\xb5\x2f\xfd", "zstd"), (b"BZh", "bzip2"), (b"\xfd7zXZ\x00", "xz"))


def _compression(path):
    """The compression told by a file's first bytes, "none" where there is none; a remote file's head is
    fetched for it."""
    if not isinstance(path, remote.RemotePath):
        return _t.file_compression(path)
    head = remote.first_bytes(path, 6)
    return next((name for magic, name in _MAGIC if head.startswith(magic)), "none")


def _nominal_ranges(path, step):
    """(begin, end) of each partition of a file, end None for the last; the whole file without a step."""
    size = remote.size(path) if step is not None else 0
    begins = list(range(0, size, step)) if step is not None and size > 0 else [0]
    return list(zip(begins, begins[1:] + [None]))


def _single_pass_fits(files):
    """Whether every partition's rows may wait in memory until the combine: about three times the files'
    size, within half of the memory of the current client's workers, or of this machine without one."""
    size = sum(remote.size(path) for path in files)
    try:
        from distributed import default_client
        memory = sum(worker.get("memory_limit") or 0
                     for worker in default_client().scheduler_info()["workers"].values())
    except (ImportError, ValueError):
        memory = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
    return 3 * size <= memory // 2


def _reader(config):
    return _t.CsvReader(config)


# ----------------------------------------------------------------------------------------------------------
# Snapshots of the files
# ----------------------------------------------------------------------------------------------------------

def _snapshot(path):
    if isinstance(path, remote.RemotePath):
        return _Snapshot(path, path.size, path.tag, None)
    try:
        info = os.stat(path)
    except OSError:
        return None
    if not stat.S_ISREG(info.st_mode):
        return None
    return _Snapshot(path, info.st_size, info.st_mtime_ns, _edges_hash(path, info.st_size))


def _edges_hash(path, size):
    """A hash of the file's first and last _EDGE_BYTES (of all of it when it is no longer than twice that)."""
    digest = hashlib.blake2b(digest_size=16)
    with open(path, "rb") as source:
        digest.update(source.read(_EDGE_BYTES))
        if size > _EDGE_BYTES:
            source.seek(max(_EDGE_BYTES, size - _EDGE_BYTES))
            digest.update(source.read(_EDGE_BYTES))
    return digest.hexdigest()


def _check_unchanged(snapshot, content=True):
    """Raises FileChangedError when the file differs from its snapshot in size or modification time, or
    (with content) in the hash of its edges."""
    if snapshot is None:
        return
    if isinstance(snapshot.path, remote.RemotePath):
        changes = remote.changes(snapshot.path)
    else:
        changes = _local_changes(snapshot, content)
    if changes:
        raise FileChangedError(f"{snapshot.path} changed after the Dask graph was built ({', '.join(changes)})")


def _local_changes(snapshot, content):
    try:
        info = os.stat(snapshot.path)
    except FileNotFoundError:
        changes = ["removed"]
    else:
        changes = [name for name, changed in (("size", info.st_size != snapshot.size),
                                              ("modification time", info.st_mtime_ns != snapshot.mtime_ns))
                   if changed]
        if content and _edges_hash(snapshot.path, info.st_size) != snapshot.edges:
            changes.append("content")
    return changes


def _while_unchanged(snapshot, read):
    """read() between a whole check of the file against its snapshot and a check of its size and
    modification time; a failure of read() in a file that changed meanwhile gives way to FileChangedError."""
    _check_unchanged(snapshot)
    try:
        result = read()
    except Exception:
        _check_unchanged(snapshot, content=False)
        raise
    _check_unchanged(snapshot, content=False)
    return result


# ----------------------------------------------------------------------------------------------------------
# Step 1: scan
# ----------------------------------------------------------------------------------------------------------

def _scan_partition(config, snapshot, path, begin, end):
    """The scan of a partition from just past the first line break at or after its nominal start (or the
    file's start) to the same point after its nominal end. Bad rows are skipped and kept: whether they
    fail the read is the combine's decision, once it knows where records really start."""
    reader = _reader(config)
    return _while_unchanged(snapshot, lambda: remote.on_local(
        path, reader, begin, _TO_END if end is None else end,
        lambda local: _scan(reader, local, *_partition_bounds(local, begin, end)), _scan_stop))


def _read_partition_once(config, snapshot, path, begin, end, index):
    """The scan of a partition, as _scan_partition gives it, and its rows read with the types it folds
    (an Arrow table; None where the read failed, to be read again and fail with the right numbers)."""
    import pyarrow as pa

    reader = _reader(config)

    def read(local):
        start, stop = _partition_bounds(local, begin, end)
        try:
            scan, frame = reader.read_range_inferred(local, start, stop, "skip")
        except RuntimeError:
            return {"scan": _scan(reader, local, start, stop), "table": None}
        table = pa.table(frame)
        return {"scan": dict(_plain_scan(scan, start, stop), read=index, schema=table.schema), "table": table}

    return _while_unchanged(snapshot, lambda: remote.on_local(path, reader, begin, _TO_END if end is None else end,
                                                              read, lambda result: _scan_stop(result["scan"])))


def _scan_of(read):
    return read["scan"]


def _partition_bounds(path, begin, end):
    """The offsets of a partition's records: just past the first line break at or after its nominal start
    (or the file's start), and the same point after its nominal end (or the file's end)."""
    start = 0 if begin == 0 else _t.next_line_start(path, begin)
    stop = _TO_END if end is None else _t.next_line_start(path, end)
    return start, stop


def _scan_stop(scan):
    """Where a scan stopped reading; a failed scan may have stopped anywhere."""
    return _TO_END if scan["error"] is not None else scan["stop"]


def _scan(reader, path, start, end):
    """scan_range as plain values; a failure is kept as the value, since a speculative start may have
    caused it."""
    try:
        return _plain_scan(reader.scan_range(path, start, end, "skip"), start, end)
    except RuntimeError as error:
        return {"start": start, "end": end, "error": error}


def _plain_scan(scan, start, end):
    """A range scan with its bad rows as tuples. start: where the scan was asked to begin, as the
    split-point check compares it; first: the offset of its first record (later than start when the
    range begins before the first data record)."""
    scan["bad_rows"] = [(row.row, row.expected, row.actual) for row in scan["bad_rows"]]
    return dict(scan, start=start, end=end, first=scan["start"], error=None)


# ----------------------------------------------------------------------------------------------------------
# Step 2: combine
# ----------------------------------------------------------------------------------------------------------

def _combine(config, on_bad_lines, files, scans, snapshots):
    """Verifies the split points, checks the names, joins the types and numbers the records; raises the
    first failure a whole read of the concatenation would raise. Gives the plan of step 3."""
    for path in files:
        _check_unchanged(snapshots[path])
    reader = _reader(config)
    names, owner, owner_number, types = None, None, None, None
    next_record = None  # records of the concatenation before the next partition
    next_row = 0  # and its rows
    parts, bad_rows = [], []
    for number, (path, file_scans) in enumerate(zip(files, scans)):
        verified = _verified_scans(reader, path, file_scans)
        for index, scan in enumerate(verified):
            if scan["error"] is not None:
                raise _located_error(reader, on_bad_lines, files, number, scan, next_record,
                                     owner_number in (None, number))
            if index == 0:
                if not scan["names"]:
                    break  # an empty file adds nothing
                if names is None:
                    names, owner, owner_number, next_record = scan["names"], path, number, scan["first_record"]
                    types = ["null"] * len(names)
                elif scan["names"] != names:
                    raise _csv_error(f"Column names of {path} differ from those of {owner}: "
                                     f"{scan['names']} against {names}", path=path)
            shift = next_record - scan["first_record"]
            rows = [BadRow(row + shift, expected, actual) for row, expected, actual in scan["bad_rows"]]
            if rows and on_bad_lines == "error":
                error = _bad_row_error(rows[0], path)
                if len(files) > 1:
                    error.add_note("while reading " + path)
                raise error
            bad_rows.extend(rows)
            types = [_t.promote_type(a, b) for a, b in zip(types, scan["types"])]
            if scan["rows"]:
                parts.append(_Part(path, scan["first"], scan["stop"], next_record, scan.get("read"), next_row,
                                   scan["rows"], snapshots[path]))
            next_record += scan["records"]
            next_row += scan["rows"]
    schema = _schema(reader, owner, types, [scan for file_scans in scans for scan in file_scans])
    return {"types": types, "parts": parts, "bad_rows": bad_rows, "schema": schema}


def _verified_scans(reader, path, file_scans):
    """The scans of one file, each starting where the one before really stopped: a partition whose
    speculative start fell inside a quoted field is scanned again from the true record start."""
    verified = []
    for scan in file_scans:
        previous = verified[-1] if verified else None
        if previous is not None and previous["stop"] != scan["start"]:
            start, end = previous["stop"], scan["end"]
            scan = remote.on_local(path, reader, start, end, lambda local: _scan(reader, local, start, end), _scan_stop)
        verified.append(scan)
        if scan["error"] is not None:
            break  # a failure at a true start ends the file's read
    return verified


def _located_error(reader, on_bad_lines, files, index, scan, next_record, first_file):
    """A scan's failure as one read of the concatenation reports it. Under "error" a bad row before the
    failure comes first, so the partition is scanned once more under that policy. A range counts its
    records and lines from the file's start when it starts at the first data record, else from its own
    start; the message gets the concatenation's numbers, and with several files a note names the file
    and the line in it."""
    path = files[index]
    error = scan["error"]
    if on_bad_lines == "error":
        try:
            remote.on_local(path, reader, scan["start"], scan["end"],
                            lambda local: reader.scan_range(local, scan["start"], scan["end"], "error"),
                            lambda found: found["stop"])
        except RuntimeError as first:
            error = first
    # The engine's failures carry their record and line: a bad row both, with the field counts; text not
    # valid in its encoding both; an unterminated quote a line.
    record = getattr(error, "record", None)
    bad = record is not None and isinstance(getattr(error, "expected", None), int)
    invalid_text = record is not None and not bad
    unterminated = record is None and getattr(error, "line", None) is not None
    note = "while reading " + path
    if record is not None or unterminated:
        # The failed range read the file's head, so this scan of where the data starts cannot fail.
        head = _head(reader, path)
        from_file_start = scan["start"] <= head["start"]
        local_first = head["first_record"] if from_file_start else 0
        base = head["first_record"] if next_record is None else next_record

    def concatenated_line(local_line):
        """The line of the concatenation, and of the file, where a line of the range is."""
        file_line = local_line + (0 if from_file_start else _lines_started_before(path, scan["start"]))
        line = file_line
        if not first_file:  # the head of a later file is not part of the concatenation
            line += _concatenated_lines(reader, files[:index]) - _lines_started_before(path, head["start"])
        return line, file_line

    if bad:
        error = _bad_row_error(BadRow(record - local_first + base, error.expected, error.actual), path)
    elif invalid_text:
        error.record = record - local_first + base
        if error.line is not None:
            error.line, file_line = concatenated_line(error.line)
            note += f" (line {file_line} of that file)"
    elif unterminated:
        line, file_line = concatenated_line(error.line)
        error = _csv_error(f"Unterminated quoted field starting at line {line}", path=path, line=line)
        note += f" (line {file_line} of that file)"
    if len(files) > 1:
        error.add_note(note)
    return error


def _concatenated_lines(reader, files):
    """The physical lines that files add to their concatenation: all of the first one with a header,
    the data lines of the others."""
    lines, first = 0, True
    for path in files:
        head = _head(reader, path)
        if not head["names"]:
            continue
        lines += _lines_started_before(path, remote.size(path))
        lines -= 0 if first else _lines_started_before(path, head["start"])
        first = False
    return lines


def _head(reader, path):
    """The scan of the file's head: its names and where its first data record starts."""
    return remote.on_local(path, reader, 0, 0, lambda local: reader.scan_range(local, 0, 0, "skip"))


def _lines_started_before(path, offset):
    """Physical lines that start before a line start or the end of the file: "\n", "\r\n" and a lone
    "\r" each end one, and a last line without a line break counts too."""
    lines, last = 0, b""
    with remote.open_binary(path) as source:
        remaining = offset
        while remaining > 0:
            block = source.read(min(remaining, 1 << 20))
            if not block:
                break
            lines += block.count(b"\n") + block.count(b"\r") - block.count(b"\r\n")
            lines -= last == b"\r" and block[:1] == b"\n"
            last, remaining = block[-1:], remaining - len(block)
    return lines + (last not in (b"", b"\n", b"\r"))


def _csv_error(message, **facts):
    """A CsvError with the given facts (the others None)."""
    error = CsvError(message)
    for name, value in facts.items():
        setattr(error, name, value)
    return error


def _bad_row_error(row, path):
    return _csv_error(f"CSV row {row.row} has {row.actual} fields; expected {row.expected}", path=path,
                      record=row.row, expected=row.expected, actual=row.actual)


def _schema(reader, owner, types, scans):
    """The Arrow schema of the result: that of a step 1 read whose types are the joined ones (none
    without evidence), else an empty range read with the joined types, so that column selection and
    forced types apply exactly as in the reads."""
    import pyarrow as pa

    if owner is None:
        return pa.schema([])
    if "null" not in types:
        for scan in scans:
            if scan.get("schema") is not None and scan["types"] == types:
                return scan["schema"]
    frame, _ = remote.on_local(owner, reader, _TO_END, _TO_END,
                               lambda local: reader.read_range(local, _TO_END, _TO_END, types, 0, "skip"))
    return pa.table(frame).schema


# ----------------------------------------------------------------------------------------------------------
# Step 3: read
# ----------------------------------------------------------------------------------------------------------

def _partitions_frame(config, on_bad_lines, plan, reads):
    import dask
    import dask.dataframe as dd

    meta = _to_pandas(plan["schema"].empty_table())
    parts = plan["parts"] or [None]
    # The index runs over all rows, as in one whole read: each partition's first row is known.
    divisions = None
    if plan["parts"]:
        last = parts[-1]
        divisions = tuple(part.first_row for part in parts) + (last.first_row + last.rows - 1,)
    if reads is None:
        return dd.from_map(_read_partition, parts, config=config, on_bad_lines=on_bad_lines, types=plan["types"],
                           schema=plan["schema"], meta=meta, divisions=divisions, enforce_metadata=False,
                           label="tulmo-read-csv")
    step_one = [None if part is None or part.read is None else reads[part.read] for part in parts]
    return dd.from_delayed([dask.delayed(_read_partition, pure=True)(part, config, on_bad_lines, plan["types"],
                                                                     plan["schema"], read)
                            for part, read in zip(parts, step_one)], meta=meta, divisions=divisions,
                           verify_meta=False, prefix="tulmo-read-csv")


def _read_partition(part, config, on_bad_lines, types, schema, read=None):
    """The partition's rows with the joined types: step 1's read where its types are those (once the file
    is found unchanged), else a read of its range."""
    if part is None:
        return _to_pandas(schema.empty_table())
    import pyarrow as pa

    if read is not None and read["table"] is not None and read["table"].schema.equals(schema):
        _check_unchanged(part.snapshot)
        return _to_pandas(read["table"], part.first_row)
    reader = _reader(config)
    frame, _ = _while_unchanged(part.snapshot, lambda: remote.on_local(
        part.path, reader, part.start, part.stop,
        lambda local: reader.read_range(local, part.start, part.stop, types, part.first_record, on_bad_lines)))
    return _to_pandas(pa.table(frame), part.first_row)


def _to_pandas(table, first_row=0):
    """Pandas columns that keep nulls exact: Arrow-backed numbers and booleans, and Arrow-backed strings
    as pandas' own string type (the one Dask converts text columns to). The index counts rows from
    first_row."""
    import pandas as pd
    import pyarrow as pa

    from tulmo.dask.transport import ArrowFrame

    def column_type(arrow_type):
        text = pa.types.is_string(arrow_type) or pa.types.is_large_string(arrow_type)
        return pd.StringDtype("pyarrow") if text else pd.ArrowDtype(arrow_type)

    frame = ArrowFrame(table.to_pandas(types_mapper=column_type), copy=False)
    frame.index = pd.RangeIndex(first_row, first_row + table.num_rows)
    return frame


def _write_partition(part, path, config):
    import pyarrow as pa

    frame = _t.Frame.from_arrow(pa.Table.from_pandas(part, preserve_index=False))
    _t.CsvWriter(config).write(frame, path)
    return path


from .cleaning import (cast, drop_duplicates, drop_nulls, fill_nulls, normalize_case, one_hot,  # noqa: E402
                       ordinal, strip_whitespace)
