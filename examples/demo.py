"""Load a messy CSV, clean it and write it back: the main job of tulmo on the bundled sample."""
import os
import sys

import tulmo

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.join(HERE, "messy.csv")
OUTPUT = os.path.join(HERE, "cleaned.csv")


def section(title):
    print(f"\n== {title} ==")


def show_frame(frame):
    print(f"shape {frame.shape}")
    for name, dtype in frame.dtypes.items():
        print(f"  {name:<10} {dtype:<8} {frame[name].to_python_list()}")


section("schema scan")
print(tulmo.scan_schema(SOURCE, thousands=",", on_bad_lines="skip"))

section("whole-file read")
frame = tulmo.read_csv(SOURCE, thousands=",", on_bad_lines="skip")
show_frame(frame)
for bad in frame.bad_rows:
    print(f"  skipped record {bad.row}: {bad.actual} fields, expected {bad.expected}")
print("zip codes keep their leading zeros:", frame["zip"].to_python_list())
print("summary:", frame.describe())

section("chunked read (3 records per chunk)")
with tulmo.read_csv_chunks(SOURCE, chunksize=3, thousands=",", on_bad_lines="skip") as chunks:
    for chunk in chunks:
        print(f"  chunk shape {chunk.shape}, bad rows {[b.row for b in chunk.bad_rows]}")

section("cleaning")
frame = frame.strip_whitespace()
print("strip_whitespace ", frame.shape)
frame = frame.normalize_case(subset=["customer"], case="title").normalize_case(subset=["city"], case="lower")
print("normalize_case   ", frame.shape)
frame = frame.drop_duplicates(subset=["order_id"], keep="first")
print("drop_duplicates  ", frame.shape)
frame = frame.fill_nulls("unknown", subset=["zip", "notes"]).fill_nulls(False, subset=["paid"])
print("fill_nulls       ", frame.shape)
# A trial cast reports the cells that would not convert: amounts with cents are not whole numbers.
_, failures = frame.cast({"amount": "int64"}, errors="report")
for failure in failures:
    print(f"  cast report: row {failure.row} {failure.column}={failure.value!r} is not {failure.target_dtype}")
frame = frame.cast({"order_id": "string"})
print("cast             ", frame.dtypes)
frame = frame.one_hot("city")
print("one-hot city     ", frame.shape)
show_frame(frame)

section("write with the formula guard")
tulmo.write_csv(frame, OUTPUT, escape_formulas=True)
with open(OUTPUT, encoding="utf-8") as written:
    sys.stdout.write(written.read())
