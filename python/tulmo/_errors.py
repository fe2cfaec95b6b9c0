"""Errors and warnings of reads and writes.

The engine raises RuntimeError for every failure of a read or write, with the facts of the failure as
attributes of the exception; tulmo raises the same failure, with the same message and attributes, as
CsvError or CsvFileError (both RuntimeError subclasses, so ``except RuntimeError`` still catches them)."""
from __future__ import annotations

from collections.abc import Iterator
from contextlib import contextmanager

from _tulmo_cpp import NulledCellsWarning

__all__ = ["BadRowsWarning", "CsvError", "CsvFileError", "NulledCellsWarning", "engine_errors"]

_FACTS = ("path", "record", "line", "column", "expected", "actual")


class CsvError(RuntimeError):
    """A read or write that failed. The message is the engine's; the attributes say where, each None
    where unknown: path, record (the record number, as bad rows count them), line (the physical line
    where the record starts), column (a column name), expected and actual (the field counts of a bad
    row, or a type name and a cell's text)."""

    path: str | None = None
    record: int | None = None
    line: int | None = None
    column: str | None = None
    expected: int | str | None = None
    actual: int | str | None = None


class CsvFileError(CsvError):
    """A file that could not be opened, read or written."""


class BadRowsWarning(UserWarning):
    """Records left out by a read with on_bad_lines="warn": rows holds their BadRow records."""

    def __init__(self, message: str, rows: list) -> None:
        super().__init__(message)
        self.rows = rows


@contextmanager
def engine_errors(path: str | None = None) -> Iterator[None]:
    """Raises an engine failure that carries facts as CsvError or CsvFileError (path, when given, where
    the failure names no file)."""
    try:
        yield
    except CsvError:
        raise
    except RuntimeError as error:
        if not hasattr(error, "is_file_error"):
            raise
        translated = (CsvFileError if error.is_file_error else CsvError)(*error.args)
        for fact in _FACTS:
            setattr(translated, fact, getattr(error, fact))
        if translated.path is None:
            translated.path = path
        raise translated.with_traceback(error.__traceback__) from None
