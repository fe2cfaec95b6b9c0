"""Dialect detection: the delimiter, header, preamble and number style of a CSV file, from a sample.

Each candidate dialect (a delimiter and a number of preamble lines to skip) splits the sample into
rows; it scores pattern consistency (rows of one width, and wide ones, score high: the sum over the
row widths L met N times of N * (L - 1) / L, divided by the number of distinct widths) times type
consistency (the share of cells that read as a number, date, time, boolean, null word or empty).
The best score wins; `confidence` says how far ahead of the runner-up it is and how regular the
rows are. The result only proposes a configuration: it reads nothing else of the file.
"""

from __future__ import annotations

import bz2
import csv
import gzip
import io
import lzma
import os
import re
from collections import Counter

import _tulmo_cpp as _t

__all__ = ["sniff", "SniffedConfig", "DELIMITERS"]

# Candidates, commonest first: ties go to the earlier one.
DELIMITERS = (",", ";", "\t", "|", ":", "^", "~", " ")
# Preamble lines (titles, notes) a dialect may skip.
_MAX_PREAMBLE = 12
# Rows a dialect is judged on.
_MAX_ROWS = 400
# How sure a result must be for sniff to call it sure.
SURE = 0.5

_NUMBER = re.compile(
    r"^[-+]?(?:[$€£¥]\s?)?(?:\d+|\d{1,3}(?:[,. '\u00a0]\d{3})+)(?:[.,]\d+)?(?:[eE][-+]?\d+)?\s?%?$|^[-+]?[.,]\d+$"
)
_DATE = re.compile(r"^\d{1,4}[-/.]\d{1,2}[-/.]\d{1,4}(?:[ T]\d{1,2}:\d{2}(?::\d{2}(?:\.\d+)?)?(?:Z|[-+]\d{2}:?\d{2})?)?$")
_TIME = re.compile(r"^\d{1,2}:\d{2}(?::\d{2}(?:\.\d+)?)?(?:\s?[aApP][mM])?$")
_WORDS = {"true", "false", "yes", "no", "t", "f", "na", "n/a", "nan", "null", "none", "-", "inf", "-inf"}
# Decimal comma, optionally with points between thousands; points between thousands alone.
_DECIMAL_COMMA = re.compile(r"^[-+]?(?:\d{1,3}(?:\.\d{3})+|\d+)?,\d+(?:[eE][-+]?\d+)?$")
_GROUPED_POINTS = re.compile(r"^[-+]?\d{1,3}(?:\.\d{3}){2,}$")
_GROUPED_COMMAS = re.compile(r"^[-+]?\d{1,3}(?:,\d{3})+(?:\.\d+)?$")
_DECIMAL_POINT = re.compile(r"^[-+]?\d*\.\d+(?:[eE][-+]?\d+)?$")


class SniffedConfig(_t.CsvConfig):
    """A CsvConfig proposed by `sniff`, with how sure it is (`confidence`, 0 to 1; `sure` from 0.5)
    and the scores of the candidates it weighed (`scores`: (delimiter, skip_rows) -> score)."""

    confidence: float
    sure: bool
    scores: dict

    def __repr__(self):
        return (f"SniffedConfig(delimiter={self.delimiter!r}, has_header={self.has_header}, "
                f"skip_rows={self.skip_rows}, decimal_separator={self.decimal_separator!r}, "
                f"thousands_separator={self.thousands_separator!r}, encoding={self.encoding!r}, "
                f"confidence={self.confidence:.2f})")


def sniff(source, sample_bytes: int = 1 << 16, encoding: str = "auto") -> SniffedConfig:
    """The dialect of the CSV text at `source` (a path or a binary file object), from its first
    `sample_bytes` bytes: delimiter, has_header, skip_rows, decimal_separator, thousands_separator and
    (with encoding="auto") the encoding. gzip, bzip2 and xz files are decompressed first."""
    raw = _sample(source, sample_bytes)
    text, found_encoding = _decode(raw, encoding)
    truncated = len(raw) >= sample_bytes
    lines = text.splitlines(keepends=True)
    if truncated and len(lines) > 1:
        lines = lines[:-1]  # the last line may be cut short
    sample = "".join(lines[: _MAX_PREAMBLE + _MAX_ROWS])

    scores = {}
    best = None
    for delimiter in DELIMITERS:
        rows, starts = _split(sample, delimiter)
        for skip in range(_preamble_rows(rows) + 1):
            score, regularity = _score(rows[skip:])
            scores[(delimiter, starts[skip] if skip < len(starts) else skip)] = score
            if best is None or score > best[0] * 1.05 + 1e-12:
                best = (score, delimiter, starts[skip] if skip < len(starts) else 0, regularity, rows[skip:])
    assert best is not None  # the first candidate always scores
    score, delimiter, skip, regularity, rows = best
    runner_up = max((s for (d, _), s in scores.items() if d != delimiter), default=0.0)

    config = SniffedConfig()
    config.delimiter = delimiter
    config.skip_rows = skip or None
    config.encoding = found_encoding
    config.has_header = _has_header(rows)
    decimal, thousands = _number_style(rows[1:] if config.has_header else rows, delimiter)
    config.decimal_separator = decimal
    config.thousands_separator = thousands
    lead = 1.0 - runner_up / score if score > 0 else 0.0
    config.confidence = round(max(0.0, min(1.0, lead)) * regularity * min(1.0, len(rows) / 3), 4)
    config.sure = config.confidence >= SURE
    config.scores = scores
    return config


def _sample(source, size):
    """The first `size` bytes of the text, decompressed where the bytes say so."""
    if isinstance(source, (str, os.PathLike)):
        with open(source, "rb") as f:
            head = f.read(6)
            f.seek(0)
            return _decompressed_head(f, head, size)
    head = source.read(size)
    return _decompressed_head(io.BytesIO(head), head[:6], size)


def _decompressed_head(f, head, size):
    if head.startswith(b"\x1f\x8b"):
        return _read_some(gzip.GzipFile(fileobj=f), size)
    if head.startswith(b"BZh"):
        return _read_some(bz2.BZ2File(f), size)
    if head.startswith(b"\xfd7zXZ\x00"):
        return _read_some(lzma.LZMAFile(f), size)
    if head.startswith(b"\x28\xb5\x2f\xfd"):
        raise ValueError("sniff cannot read zstd samples; pass the dialect's options instead")
    return f.read(size)


def _read_some(stream, size):
    """Up to `size` bytes of a decompressing stream; a sample cut short by the end is what there is."""
    out = bytearray()
    try:
        while len(out) < size:
            block = stream.read(size - len(out))
            if not block:
                break
            out += block
    except EOFError:
        pass
    return bytes(out)


def _decode(raw, encoding):
    """The sample as text and the encoding word that reads it."""
    if encoding != "auto":
        return raw.decode(_python_codec(encoding), errors="replace"), encoding
    for mark, word, codec in (
        (b"\xff\xfe\x00\x00", "utf-32", "utf-32"),
        (b"\x00\x00\xfe\xff", "utf-32", "utf-32"),
        (b"\xef\xbb\xbf", "utf-8-sig", "utf-8-sig"),
        (b"\xff\xfe", "utf-16", "utf-16"),
        (b"\xfe\xff", "utf-16", "utf-16"),
    ):
        if raw.startswith(mark):
            return raw.decode(codec, errors="replace"), word
    for cut in range(4):  # a character cut by the sample's end
        try:
            return raw[: len(raw) - cut].decode("utf-8"), "utf-8"
        except UnicodeDecodeError:
            continue
    return raw.decode("cp1252", errors="replace"), "cp1252"


def _python_codec(word):
    return {"utf-16-le": "utf-16-le", "utf-16-be": "utf-16-be", "latin-1": "latin-1"}.get(word, word)


def _split(sample, delimiter):
    """The sample's rows under a delimiter (double quotes quote), blank lines left out, and the number
    of lines before each (the records a reader skips to reach it)."""
    reader = csv.reader(io.StringIO(sample), delimiter=delimiter, quotechar='"', skipinitialspace=False, strict=False)
    rows, starts = [], []
    try:
        while len(rows) < _MAX_PREAMBLE + _MAX_ROWS:
            start = reader.line_num
            row = next(reader)
            if row and any(cell for cell in row):
                rows.append(row)
                starts.append(start)
    except (StopIteration, csv.Error):
        pass
    return rows, starts


def _preamble_rows(rows):
    """How many leading rows may be a preamble: rows of at most half the commonest width (titles,
    notes), before the table starts."""
    if len(rows) < 2:
        return 0
    width = Counter(len(row) for row in rows).most_common(1)[0][0]
    count = 0
    while count < min(_MAX_PREAMBLE, len(rows) - 1) and len(rows[count]) <= max(1, width // 2) < width:
        count += 1
    return count


def _is_typed(cell):
    value = cell.strip()
    if not value or value.lower() in _WORDS:
        return True
    return bool(_NUMBER.match(value) or _DATE.match(value) or _TIME.match(value))


def _score(rows):
    """(pattern consistency x type consistency, share of rows of the commonest width)."""
    if not rows:
        return 0.0, 0.0
    widths = Counter(len(row) for row in rows)
    pattern = sum(count * (width - 1) / width for width, count in widths.items()) / len(widths)
    cells = [cell for row in rows for cell in row]
    typed = sum(1 for cell in cells if _is_typed(cell)) / len(cells) if cells else 0.0
    # A text column is a type of its own when it is consistent: cells of a column that are all
    # words count half, so that files of text alone still prefer the delimiter that makes columns.
    width, count = widths.most_common(1)[0]
    regular = [row for row in rows if len(row) == width]
    text_columns = 0.0
    if width > 1:
        for j in range(width):
            column = [row[j] for row in regular]
            if not any(_is_typed(cell) for cell in column):
                text_columns += len(column)
        typed = min(1.0, typed + 0.5 * text_columns / max(len(cells), 1))
    return pattern * max(typed, 1e-3), count / len(rows)


def _has_header(rows):
    """Whether the first row names the columns: it differs in type from the rows below in some
    column (a word above numbers), and none of its cells is a number."""
    if len(rows) < 2:
        return True
    first, rest = rows[0], rows[1:]
    if any(_NUMBER.match(cell.strip()) or _DATE.match(cell.strip()) for cell in first if cell.strip()):
        return False
    votes = 0
    for j, name in enumerate(first):
        column = [row[j] for row in rest if j < len(row) and row[j].strip()]
        if column and all(_is_typed(cell) for cell in column) and not _is_typed(name):
            votes += 1
    if votes > 0:
        return True
    # Text columns alone: a header's names are distinct and none repeats a value below.
    below = {cell for row in rest[:50] for cell in row}
    return len(set(first)) == len(first) and not (set(first) & below)


def _number_style(rows, delimiter):
    """(decimal separator, thousands separator or None) from the shapes of numeric cells."""
    counts = Counter()
    for row in rows[:_MAX_ROWS]:
        for cell in row:
            value = cell.strip()
            if delimiter != "," and _DECIMAL_COMMA.match(value):
                counts["decimal comma"] += 1
                if "." in value:
                    counts["thousands point"] += 1
            elif _GROUPED_POINTS.match(value):
                counts["thousands point"] += 1
            elif delimiter != "," and _GROUPED_COMMAS.match(value) and not _DECIMAL_COMMA.match(value):
                counts["thousands comma"] += 1
            elif _DECIMAL_POINT.match(value):
                counts["decimal point"] += 1
    if counts["decimal comma"] > counts["decimal point"]:
        return ",", "." if counts["thousands point"] > 0 else None
    if counts["thousands comma"] > 0 and counts["thousands comma"] >= counts["decimal comma"]:
        return ".", ","
    return ".", None
