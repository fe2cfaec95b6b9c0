"""Files that fsspec opens (s3://, gs://, http(s)://, memory://, ...) as the Dask layer reads them.

A remote file is a `RemotePath`: its URL as text, which messages show, carrying its file system, its
path there, its size and its tag (ETag, or modification time where the store gives no ETag). Local paths
and file:// URLs stay plain paths.

The native reader reads files, so a task that reads part of a remote file first copies that part into
a sparse file of its own in memory (a memfd where the system has them), at the same offsets: the head of
the file (up to its first data record, which a range needs for its names) and the byte range. Both are
fetched by one batch of ranged requests made at once (one request where they touch), a long range in
pieces of at least 64 MiB. Every offset the reader gives is then an offset of the remote file. A scan
reads its last record to the end, wherever that is: the range is fetched with a run-on of 64 KiB past
its end, and fetched further (four times the run-on each time) while the scan stops at the end of what
was fetched.
"""

from __future__ import annotations

import glob
import os
import tempfile

__all__ = ["RemotePath"]

_HEAD_BYTES = 64 * 1024
_RUN_ON_BYTES = 64 * 1024
# Long fetches go in pieces of at least _PIECE_BYTES, up to _MAX_PIECES requests at once.
_PIECE_BYTES = 64 << 20
_MAX_PIECES = 8
_LOCAL_PROTOCOLS = (None, "file", "local")
# Info keys that change with a file's content, first the ones that name it exactly.
_TAG_KEYS = (("ETag", "content"), ("etag", "content"), ("md5Hash", "content"), ("mtime", "modification time"),
             ("LastModified", "modification time"), ("last_modified", "modification time"),
             ("updated", "modification time"), ("created", "modification time"))


class RemotePath(str):
    """A remote file's URL, with its file system (`fs`), its path there (`path`), its size in bytes and
    its tag: (what a change of it means, its value)."""

    def __new__(cls, url, fs, path, size, tag):
        self = super().__new__(cls, url)
        self.fs, self.path, self.size, self.tag = fs, path, size, tag
        return self

    def __reduce__(self):
        return RemotePath, (str(self), self.fs, self.path, self.size, self.tag)


def expand(urlpaths, storage_options=None):
    """The files to read, in order: a path or URL, a glob of them or a list of those; a glob gives its
    matches sorted by name."""
    items = [urlpaths] if isinstance(urlpaths, (str, os.PathLike)) else list(urlpaths)
    files = []
    for item in items:
        text = os.fspath(item)
        if _protocol(text) in _LOCAL_PROTOCOLS:
            files.extend(_local_matches(text.removeprefix("file://").removeprefix("local://")))
        else:
            files.extend(_remote_matches(text, storage_options or {}))
    if not files:
        raise ValueError("read_csv needs at least one path")
    return files


def _protocol(text):
    return text.split("://", 1)[0] if "://" in text else None


def _local_matches(text):
    if not glob.has_magic(text):
        return [text]
    matches = sorted(glob.glob(text))
    if not matches:
        raise FileNotFoundError("No files match " + text)
    return matches


def _remote_matches(url, storage_options):
    from fsspec.core import url_to_fs

    fs, path = url_to_fs(url, **storage_options)
    paths = sorted(fs.glob(path)) if glob.has_magic(path) else [path]
    if not paths:
        raise FileNotFoundError("No files match " + url)
    return [_remote_path(fs, path) for path in paths]


def _remote_path(fs, path):
    info = fs.info(path)
    url = fs.unstrip_protocol(path)
    if info.get("type", "file") != "file" or info.get("size") is None:
        raise ValueError(f"{url} is not a file of known size, which reading it in byte ranges needs")
    return RemotePath(url, fs, path, int(info["size"]), _tag(info))


def _tag(info):
    for key, meaning in _TAG_KEYS:
        if info.get(key) is not None:
            return meaning, str(info[key])
    return None, None


def size(path):
    """The size of a file in bytes; 0 for a local path that is not a regular file."""
    if isinstance(path, RemotePath):
        return path.size
    return os.path.getsize(path) if os.path.isfile(path) else 0


def open_binary(path):
    """The file opened for reading bytes, in large blocks where it is remote."""
    if isinstance(path, RemotePath):
        return path.fs.open(path.path, "rb", block_size=8 << 20)
    return open(path, "rb")


def first_bytes(path, count):
    """The first `count` bytes of a remote file (fewer where it is shorter), in one request."""
    return path.fs.cat_file(path.path, start=0, end=min(count, path.size)) if path.size else b""


def changes(path):
    """What changed in a remote file since its RemotePath was made: "removed", "size", and "content" or
    "modification time" for its tag."""
    path.fs.invalidate_cache(path.path)
    try:
        info = path.fs.info(path.path)
    except FileNotFoundError:
        return ["removed"]
    found = []
    if int(info.get("size") or 0) != path.size:
        found.append("size")
    meaning, value = _tag(info)
    if (meaning, value) != path.tag:
        found.append(path.tag[0] or meaning)
    return found


def on_local(path, reader, start, end, call, stops_at=None):
    """call(local path) where the local path holds the bytes of `path` that a read of the range [start,
    end) takes: the file itself where it is local, else a sparse copy in memory of its head and of the
    range. stops_at(result) gives the offset where the call stopped reading: while that is the end of what
    was fetched, more is fetched and the call made again. Without it, the range is fetched to `end` alone."""
    if not isinstance(path, RemotePath):
        return call(path)
    with _SparseCopy(path) as copy:
        begin, run_on = min(start, path.size), _RUN_ON_BYTES if stops_at else 0
        limit = _limit(path, end, run_on)
        copy.hold_head(reader, (begin, limit))
        while True:
            try:
                result = call(copy.local)
            except RuntimeError:
                if limit == path.size:
                    raise
            else:
                if limit == path.size or stops_at is None or stops_at(result) < limit:
                    return result
            run_on = 4 * max(run_on, _RUN_ON_BYTES)
            limit = _limit(path, end, run_on)
            copy.hold([(begin, limit)])


def _limit(path, end, run_on):
    """Where a fetch of a range ending at `end` with `run_on` more bytes ends."""
    return path.size if end >= path.size - run_on else end + run_on


class _SparseCopy:
    """A file in memory with the bytes of a remote file at their own offsets where fetched, zeros
    between, and its end where the last fetch ended. `local` is a path the native reader opens; the
    copy is gone once closed."""

    def __init__(self, remote):
        self.remote = remote
        self.held = []  # fetched [begin, end) ranges, sorted and apart
        if hasattr(os, "memfd_create"):
            self.fd = os.memfd_create("tulmo-remote", os.MFD_CLOEXEC)
            self.local = f"/proc/self/fd/{self.fd}"
        else:
            self.fd, self.local = tempfile.mkstemp(prefix="tulmo-remote-", suffix=".csv")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        os.close(self.fd)
        if not self.local.startswith("/proc/"):
            os.unlink(self.local)

    def hold(self, ranges):
        """Fetches the bytes of the [begin, end) ranges not held yet, in pieces of at least _PIECE_BYTES
        requested at once."""
        wanted = _merged(ranges)
        self._fetch([piece for begin, end in wanted for gap in _gaps(begin, end, self.held)
                     for piece in _pieces(*gap)])
        self.held = _merged(self.held + wanted)
        os.ftruncate(self.fd, max((end for _, end in self.held), default=0))

    def _fetch(self, pieces):
        if pieces:
            blocks = self.remote.fs.cat_ranges([self.remote.path] * len(pieces), [begin for begin, _ in pieces],
                                               [end for _, end in pieces], on_error="raise")
            for (begin, _), block in zip(pieces, blocks):
                _write_at(self.fd, block, begin)

    def hold_head(self, reader, wanted):
        """Fetches the head of the file with the range `wanted`: its first _HEAD_BYTES, four times as
        many while its first data record does not start within them."""
        limit = min(_HEAD_BYTES, self.remote.size)
        self.hold([(0, limit), wanted])
        while limit < self.remote.size:
            try:
                if reader.scan_range(self.local, 0, 0, "skip")["start"] < limit:
                    return
            except RuntimeError:
                pass
            limit = min(4 * limit, self.remote.size)
            self.hold([(0, limit), wanted])


def _write_at(fd, data, offset):
    """Writes all of data at the offset (one write takes at most about 2 GiB)."""
    view = memoryview(data)
    while view:
        written = os.pwrite(fd, view, offset)
        view, offset = view[written:], offset + written


def _gaps(begin, end, held):
    """The parts of [begin, end) outside the held ranges."""
    position = begin
    for held_begin, held_end in held + [(end, end)]:
        if held_end <= position:
            continue
        if held_begin > position:
            yield position, min(held_begin, end)
        position = max(position, held_end)
        if position >= end:
            return


def _pieces(begin, end):
    """[begin, end) in about equal pieces of at least _PIECE_BYTES (one piece when shorter)."""
    count = max(1, min(_MAX_PIECES, (end - begin) // _PIECE_BYTES))
    bounds = [begin + (end - begin) * number // count for number in range(count + 1)]
    return list(zip(bounds, bounds[1:]))


def _merged(ranges):
    """The ranges sorted, those that overlap or touch joined."""
    merged = []
    for begin, end in sorted(ranges):
        if merged and begin <= merged[-1][1]:
            merged[-1] = (merged[-1][0], max(merged[-1][1], end))
        elif end > begin:
            merged.append((begin, end))
    return merged


def with_path_column(frame, paths, name):
    """The frame with a last text column `name` holding the file of each row; paths: each partition's."""
    import pandas as pd

    if name in frame.columns:
        raise ValueError(f"include_path_column: the files already have a column named {name!r}")
    meta = frame._meta.assign(**{name: pd.Series([], dtype=pd.StringDtype("pyarrow"), index=frame._meta.index)})
    return frame.map_partitions(_add_path, paths, name, meta=meta, align_dataframes=False, enforce_metadata=False)


def _add_path(part, paths, name, partition_info=None):
    import pandas as pd

    path = paths[partition_info["number"]] if partition_info is not None else None
    column = pd.array([None if path is None else str(path)] * len(part), dtype=pd.StringDtype("pyarrow"))
    return part.assign(**{name: pd.Series(column, index=part.index)})
