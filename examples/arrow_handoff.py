"""Hand a cleaned frame to pyarrow, polars, pandas and DuckDB without copying, and take one back.

Needs pyarrow and polars (pandas and DuckDB are used when installed); the module itself does not.
"""
import os

import polars as pl
import pyarrow as pa

import _tulmo_cpp as tulmo

HERE = os.path.dirname(os.path.abspath(__file__))

config = tulmo.CsvConfig(thousands_separator=",")
frame, _ = tulmo.CsvReader(config).read(os.path.join(HERE, "messy.csv"), on_bad_lines="skip")
frame = tulmo.drop_duplicates(tulmo.strip_whitespace(frame), subset=["order_id"])
print(frame, end="\n\n")

# Out: numbers and texts are the frame's own buffers, kept alive until the consumer lets go.
table = pa.table(frame)
print(table.schema, end="\n\n")
orders = pl.DataFrame(frame)
print(orders.group_by("paid").agg(pl.col("amount").sum()).sort("paid"), end="\n\n")

try:
    import pandas as pd

    print(pd.DataFrame.from_arrow(frame) if hasattr(pd.DataFrame, "from_arrow") else table.to_pandas(), end="\n\n")
except ImportError:
    pass

try:
    import duckdb

    print(duckdb.sql("select lower(city) as city, sum(amount) as total from frame group by all order by 1"), end="\n\n")
except ImportError:
    pass

# In: any Arrow table or data frame becomes a frame (values are copied).
large = tulmo.Frame.from_arrow(orders.filter(pl.col("amount") > 50))
print(large)
