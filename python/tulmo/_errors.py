"""Errors and warnings of reads and writes."""
from __future__ import annotations


class CsvError(RuntimeError):
    """A read or write that failed; the message is the engine's, and the attributes say where
    (None where unknown): path, record (the data record number), line (the physical line),
    column (name), expected and actual (field counts, or type and text of a cell)."""

    path = record = line = column = expected = actual = None


class CsvFileError(CsvError):
    """A file that could not be opened, read or written."""


class NulledCellsWarning(UserWarning):
    """Cells that did not read as their column's type and became null (a wrong decimal or thousands
    separator, text in a number column past the sample): column, count and example of the first such
    column; cells lists (column, count, example) for every one."""

    column = count = example = None
    cells: list = []


class BadRowsWarning(UserWarning):
    """Records left out by a read with on_bad_lines="warn": rows holds their BadRow records."""

    def __init__(self, message: str, rows: list) -> None:
        super().__init__(message)
        self.rows = rows
