"""tulmo: messy CSV files into typed nullable columns, cleaned, encoded and handed to NumPy, Arrow,
pandas, polars, DuckDB and Dask.

    import tulmo
    frame = tulmo.read_csv("data.csv", on_bad_lines="skip")
    frame.bad_rows, frame.dtypes, frame.to_pandas()

The engine is the extension module ``_tulmo_cpp``; ``tulmo._core`` is the same module.
"""
import sys

import _tulmo_cpp as _core

sys.modules[__name__ + "._core"] = _core

from _tulmo_cpp import BOOL, FLOAT64, INT64, NULL_TYPE, STRING, Column, DType, keep_memory, release_memory  # noqa: E402

from ._errors import BadRowsWarning, CsvError, CsvFileError, NulledCellsWarning  # noqa: E402
from ._frame import BadRow, CastFailure, Frame, from_arrow, from_pandas, from_polars  # noqa: E402
from ._io import ChunkReader, read_csv, read_csv_chunks, scan_schema, write_csv  # noqa: E402
from .sniff import SniffedConfig, sniff  # noqa: E402

__version__ = _core.__version__

__all__ = [
    "BOOL", "FLOAT64", "INT64", "NULL_TYPE", "STRING", "BadRow", "BadRowsWarning", "CastFailure", "ChunkReader",
    "Column", "CsvError", "CsvFileError", "DType", "Frame", "NulledCellsWarning", "from_arrow", "from_pandas",
    "from_polars", "keep_memory", "read_csv", "read_csv_chunks", "release_memory", "scan_schema", "SniffedConfig",
    "sniff", "write_csv",
]
