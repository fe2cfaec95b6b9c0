"""Load a messy CSV, clean it and write it back: the main job of tulmo on the bundled sample."""
import os
import sys

import _tulmo_cpp as tulmo

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.join(HERE, "messy.csv")
OUTPUT = os.path.join(HERE, "cleaned.csv")


def section(title):
    print(f"\n== {title} ==")


def show_frame(frame):
    types = frame.dtypes()
    print(f"shape {frame.shape()}")
    for name in frame.column_names():
        print(f"  {name:<10} {types[name]:<8} {frame.column_by_name(name).to_python_list()}")


config = tulmo.CsvConfig()
config.thousands_separator = ","
reader = tulmo.CsvReader(config)

section("schema scan")
schema, warnings = reader.scan_schema(SOURCE, on_bad_lines="warn")
print(schema)
for warning in warnings:
    print("  warning:", warning)

section("whole-file read")
frame, bad_rows = reader.read(SOURCE, on_bad_lines="skip")
show_frame(frame)
for bad in bad_rows:
    print(f"  skipped record {bad.row}: {bad.actual} fields, expected {bad.expected}")
print("summary:", frame.describe())

section("chunked read (3 records per chunk)")
chunks = tulmo.CsvChunkReader(config)
chunks.open(SOURCE)
while (chunk := chunks.next_chunk(3, on_bad_lines="skip")) is not None:
    part, part_bad = chunk
    print(f"  chunk shape {part.shape()}, bad rows {[b.row for b in part_bad]}")
chunks.close()

section("cleaning")
frame = tulmo.strip_whitespace(frame)
print("strip_whitespace ", frame.shape())
frame = tulmo.normalize_case(frame, subset=["customer"], case_type="title")
frame = tulmo.normalize_case(frame, subset=["city"], case_type="lower")
print("normalize_case   ", frame.shape())
frame = tulmo.drop_duplicates(frame, subset=["order_id"], keep="first")
print("drop_duplicates  ", frame.shape())
frame = tulmo.fill_nulls(frame, "unknown", subset=["zip", "notes"])
frame = tulmo.fill_nulls(frame, False, subset=["paid"])
print("fill_nulls       ", frame.shape())
# A trial cast reports what would not convert; zip codes stay text to keep their zeros.
_, failures = tulmo.cast_types(frame, {"zip": "int64"}, errors="report")
print("cast report      ", failures)
frame, _ = tulmo.cast_types(frame, {"order_id": "string"}, errors="raise")
print("cast_types       ", frame.shape())
frame = tulmo.encode_one_hot_native(frame, ["city"])
print("one-hot city     ", frame.shape())
show_frame(frame)

section("write with the formula guard")
write_config = tulmo.CsvWriteConfig()
write_config.escape_formulas = True
tulmo.CsvWriter(write_config).write(frame, OUTPUT)
with open(OUTPUT, encoding="utf-8") as written:
    sys.stdout.write(written.read())
