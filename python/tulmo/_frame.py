"""Frame: a table of typed nullable columns with chaining methods, hand-offs to Arrow, pandas and polars,
an HTML view for notebooks, and pickling through its Arrow buffers."""
from __future__ import annotations

import html
import math
from collections.abc import Iterable, Mapping
from typing import Any, Literal, NamedTuple, Union, overload

import _tulmo_cpp as _core

from . import _options
from ._options import Case, CastErrors, DTypeName, Keep

# Column name to type: a type name or a DType member (tulmo.INT64).
DTypes = Mapping[str, Union[DTypeName, _core.DType]]


class BadRow(NamedTuple):
    """A record a read left out: its record number, the field count expected and the count found."""

    row: int
    expected: int
    actual: int


class CastFailure(NamedTuple):
    """A cell that did not convert in Frame.cast(errors="report") and became null."""

    column: str
    row: int
    value: str
    target_dtype: str


_HTML_ROWS = 10


class Frame:
    """Columns of one length, each with a name and a type ("string", "int64", "float64" or "bool"),
    every cell possibly null. Methods return new frames and never change this one."""

    __slots__ = ("_native", "_bad_rows")
    # Iterating a frame would give no meaning a reader could guess (names? rows?): use .columns.
    __iter__ = None

    def __init__(self, data: Mapping[str, Iterable[Any]] | None = None, dtypes: DTypes | None = None) -> None:
        """A frame from a mapping of column names to sequences of cells (None for null), each column's
        type inferred from its cells unless dtypes names it."""
        hints = {name: getattr(_core, type_name.upper())
                 for name, type_name in _options.dtype_mapping("dtypes", dtypes or {}).items()}
        self._native = _core.Frame.from_dict(dict(data or {}), hints)
        self._bad_rows: list[BadRow] = []

    @classmethod
    def _wrap(cls, native: _core.Frame, bad_rows: Iterable[Any] = ()) -> Frame:
        frame = cls.__new__(cls)
        frame._native = native
        frame._bad_rows = [BadRow(row.row, row.expected, row.actual) for row in bad_rows]
        return frame

    # ------------------------------------------------------------------------------------------------
    # Shape and contents
    # ------------------------------------------------------------------------------------------------

    @property
    def shape(self) -> tuple[int, int]:
        """(rows, columns)."""
        return self._native.shape()

    @property
    def columns(self) -> list[str]:
        """The column names, in order."""
        return self._native.column_names()

    @property
    def dtypes(self) -> dict[str, str]:
        """Column name to type name, in column order."""
        native = self._native
        return {native.column_by_index(i).name(): native.column_by_index(i).dtype().name.lower()
                for i in range(native.num_cols())}

    @property
    def bad_rows(self) -> list[BadRow]:
        """The records the read that made this frame left out (on_bad_lines "skip" or "warn"); empty for
        frames made any other way."""
        return list(self._bad_rows)

    def __len__(self) -> int:
        return len(self._native)

    def __contains__(self, name: object) -> bool:
        return name in self._native

    def __getitem__(self, key: str | int) -> _core.Column:
        """A column by name or position."""
        return self._native[key]

    def to_dict(self) -> dict[str, list[Any]]:
        """Column name to a list of its cells (None for null)."""
        return {name: self._native[name].to_python_list() for name in self.columns}

    def head(self, n: int = 5) -> Frame:
        """The first n rows."""
        return Frame._wrap(self._native.select_rows(0, min(n, len(self))))

    def select(self, columns: Iterable[str]) -> Frame:
        """These columns, in this order."""
        return Frame._wrap(self._native.select_columns(_options.names(columns)))

    def describe(self) -> dict[str, dict[str, float]]:
        """Summary statistics per column."""
        return self._native.describe()

    def equals(self, other: object) -> bool:
        """Same names, types and cells (a NaN equals a NaN, a null only a null)."""
        if not isinstance(other, Frame):
            return False
        return (self.dtypes == other.dtypes and len(self) == len(other)
                and all(_same_cells(self[name].to_python_list(), other[name].to_python_list())
                        for name in self.columns))

    def __eq__(self, other: object) -> bool:
        return self.equals(other)

    __hash__ = None  # type: ignore[assignment]

    # ------------------------------------------------------------------------------------------------
    # Cleaning and encoding; each returns a new frame
    # ------------------------------------------------------------------------------------------------

    def drop_nulls(self, subset: Iterable[str] | str | None = None) -> Frame:
        """Without the rows that have a null in any column of subset (default: every column)."""
        return Frame._wrap(_core.drop_nulls(self._native, _options.subset(subset)))

    def drop_duplicates(self, subset: Iterable[str] | str | None = None, keep: Keep = "first") -> Frame:
        """Without repeated rows (compared on subset, default every column): keep "first", "last" or "none"
        of each group."""
        keep = _options.check_word("keep", keep, _options.KEEP)
        return Frame._wrap(_core.drop_duplicates(self._native, _options.subset(subset), keep))

    def fill_nulls(self, value: str | int | float | bool, subset: Iterable[str] | str | None = None) -> Frame:
        """Nulls of subset (default: every column) replaced by value, converted to each column's type."""
        if not isinstance(value, (str, int, float, bool)):
            raise TypeError(f"fill_nulls: value must be str, int, float or bool, not {type(value).__name__}")
        return Frame._wrap(_core.fill_nulls(self._native, value, _options.subset(subset)))

    def strip_whitespace(self, subset: Iterable[str] | str | None = None) -> Frame:
        """Text cells of subset (default: every text column) without leading and trailing whitespace."""
        return Frame._wrap(_core.strip_whitespace(self._native, _options.subset(subset)))

    def normalize_case(self, subset: Iterable[str] | str | None = None, case: Case = "lower") -> Frame:
        """Text cells of subset (default: every text column) in "lower", "upper" or "title" case."""
        case = _options.check_word("case", case, _options.CASE)
        return Frame._wrap(_core.normalize_case(self._native, _options.subset(subset), case))

    def rename(self, mapping: Mapping[str, str]) -> Frame:
        """Columns renamed from old name to new name."""
        return Frame._wrap(_core.rename_columns(self._native, dict(mapping)))

    @overload
    def cast(self, types: DTypes, errors: Literal["raise", "coerce"] = "raise") -> Frame: ...
    @overload
    def cast(self, types: DTypes, errors: Literal["report"]) -> tuple[Frame, list[CastFailure]]: ...

    def cast(self, types: DTypes, errors: CastErrors = "raise") -> Frame | tuple[Frame, list[CastFailure]]:
        """Columns converted to other types (name to "string", "int64", "float64" or "bool"). errors:
        "raise" stops at the first cell that does not convert, "coerce" makes it null, "report" makes it
        null and returns (frame, failures), a list of CastFailure."""
        mapping = _options.dtype_mapping("types", types)
        errors = _options.check_word("errors", errors, _options.CAST_ERRORS)
        native, failures = _core.cast_types(self._native, mapping, errors)
        frame = Frame._wrap(native)
        if errors != "report":
            return frame
        return frame, [CastFailure(str(f["column"]), int(f["row"]), str(f["value"]), str(f["target_dtype"]))
                       for f in failures]

    def clip(self, lower: float | None = None, upper: float | None = None,
             subset: Iterable[str] | str | None = None) -> Frame:
        """Numbers of subset (default: every numeric column) held within [lower, upper]."""
        return Frame._wrap(_core.clip_numeric(self._native, lower, upper, _options.subset(subset)))

    def combine_columns(self, subset: Iterable[str], separator: str, output_column: str) -> Frame:
        """With a text column output_column joining the cells of subset with separator."""
        return Frame._wrap(_core.combine_columns(self._native, _options.names(subset), separator,
                                                 output_column))

    def safe_divide(self, numerator: str, denominator: str, output_column: str, fill_value: float = 0.0) -> Frame:
        """With a float64 column output_column = numerator / denominator, fill_value where that is undefined."""
        return Frame._wrap(_core.safe_divide_columns(self._native, numerator, denominator, output_column,
                                                     fill_value))

    def one_hot(self, columns: Iterable[str] | str) -> Frame:
        """With, for each named text column and each of its values (in byte order), an int64 column
        "<name>_<value>" holding 1 where the row has that value, else 0. The named columns stay; the new
        ones follow all columns."""
        return Frame._wrap(_core.encode_one_hot_native(self._native, _options.names(columns)))

    def ordinal(self, mappings: Mapping[str, Mapping[str, int]]) -> Frame:
        """With, for each text column named in mappings, an int64 column "<name>_ordinal" holding the code
        its mapping gives each value (null stays null). The named columns stay; every non-null value
        needs a code."""
        mappings = {column: dict(codes) for column, codes in mappings.items()}
        return Frame._wrap(_core.encode_ordinal_native(self._native, list(mappings), mappings))

    # ------------------------------------------------------------------------------------------------
    # Hand-offs
    # ------------------------------------------------------------------------------------------------

    def __arrow_c_schema__(self) -> object:
        return self._native.__arrow_c_schema__()

    def __arrow_c_array__(self, requested_schema: object | None = None) -> tuple[object, object]:
        return self._native.__arrow_c_array__(requested_schema)

    def __arrow_c_stream__(self, requested_schema: object | None = None) -> object:
        return self._native.__arrow_c_stream__(requested_schema)

    def to_arrow(self) -> Any:
        """A pyarrow.Table sharing this frame's buffers (texts as string, large_string past 2 GiB)."""
        import pyarrow as pa

        return pa.table(self._native)

    def to_pandas(self) -> Any:
        """A pandas.DataFrame whose columns keep nulls exact: numbers and booleans as pandas.ArrowDtype
        (a NaN stays distinct from a null), texts as pandas.StringDtype("pyarrow")."""
        import pandas as pd
        import pyarrow as pa

        def column_type(arrow_type: Any) -> Any:
            text = pa.types.is_string(arrow_type) or pa.types.is_large_string(arrow_type)
            return pd.StringDtype("pyarrow") if text else pd.ArrowDtype(arrow_type)

        return self.to_arrow().to_pandas(types_mapper=column_type)

    def to_polars(self) -> Any:
        """A polars.DataFrame read through the Arrow stream interface."""
        import polars as pl

        return pl.DataFrame(self._native)

    # ------------------------------------------------------------------------------------------------
    # Display and pickling
    # ------------------------------------------------------------------------------------------------

    def __repr__(self) -> str:
        return repr(self._native)

    def _repr_html_(self) -> str:
        """An HTML table of the first rows, with the shape, names and types."""
        rows, cols = self.shape
        shown = min(rows, _HTML_ROWS)
        columns = [self._native.column_by_index(i) for i in range(cols)]
        head = "".join(f"<th>{html.escape(c.name())}<br><small>{c.dtype().name.lower()}</small></th>"
                       for c in columns)
        body = "".join("<tr>" + "".join(f"<td>{_html_cell(c.at(r))}</td>" for c in columns) + "</tr>"
                       for r in range(shown))
        more = f"<p>{rows - shown} more rows</p>" if rows > shown else ""
        return (f"<div><p>tulmo.Frame: {rows} rows &times; {cols} columns</p>"
                f"<table><thead><tr>{head}</tr></thead><tbody>{body}</tbody></table>{more}</div>")

    def __reduce__(self) -> tuple[Any, tuple[Any, ...]]:
        return (_unpickle_frame, (self.to_arrow(), [tuple(row) for row in self._bad_rows]))


def _unpickle_frame(table: Any, bad_rows: list[tuple[int, int, int]]) -> Frame:
    frame = Frame._wrap(_core.Frame.from_arrow(table))
    frame._bad_rows = [BadRow(*row) for row in bad_rows]
    return frame


def _html_cell(cell: object) -> str:
    return "<i>null</i>" if cell is None else html.escape(str(cell))


def _same_cells(a: list[Any], b: list[Any]) -> bool:
    return len(a) == len(b) and all(x == y or (isinstance(x, float) and isinstance(y, float)
                                                and math.isnan(x) and math.isnan(y))
                                    for x, y in zip(a, b))


def from_arrow(data: Any) -> Frame:
    """A frame from any Arrow producer (a pyarrow Table or RecordBatch, a polars or pandas frame with the
    Arrow stream interface)."""
    return Frame._wrap(_core.Frame.from_arrow(data))


def from_pandas(data: Any) -> Frame:
    """A frame from a pandas.DataFrame, through pyarrow; the index is left out."""
    import pyarrow as pa

    return from_arrow(pa.Table.from_pandas(data, preserve_index=False))


def from_polars(data: Any) -> Frame:
    """A frame from a polars.DataFrame, through the Arrow stream interface."""
    return from_arrow(data)
