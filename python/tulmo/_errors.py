"""Errors and warnings of reads and writes. CsvError, CsvFileError and NulledCellsWarning are the
engine's own classes, so that ``_tulmo_cpp`` and ``tulmo`` raise and warn with the same ones."""
from __future__ import annotations

from _tulmo_cpp import CsvError, CsvFileError, NulledCellsWarning

__all__ = ["BadRowsWarning", "CsvError", "CsvFileError", "NulledCellsWarning"]


class BadRowsWarning(UserWarning):
    """Records left out by a read with on_bad_lines="warn": rows holds their BadRow records."""

    def __init__(self, message: str, rows: list) -> None:
        super().__init__(message)
        self.rows = rows
