"""The tulmo command, run as a user runs it (python -m tulmo in a subprocess) on small files."""

import json
import os
import pathlib
import subprocess
import sys

import pytest

import _tulmo_cpp as t
import tulmo

# The header is record 1; record 3 holds an ambiguous number ("12,34" is no grouping of thousands),
# record 4 one field too many.
MESSY = b'id,zip,amount,note\n1,02134,"1,234.5",ok\n2,00501,"12,34",fine\n3,10001,7,a,b\n4,60601,8,=SUM(A1)\n'


def run(args, stdin=None, cwd=None):
    env = dict(os.environ, PYTHONPATH=str(pathlib.Path(t.__file__).resolve().parent))
    return subprocess.run([sys.executable, "-m", "tulmo", *map(str, args)], input=stdin, cwd=cwd, env=env,
                          capture_output=True, timeout=120)


@pytest.fixture
def messy(tmp_path):
    path = tmp_path / "messy.csv"
    path.write_bytes(MESSY)
    return path


def inspect_json(path, *options, stdin=None):
    result = run(["inspect", path, "--thousands", ",", "--json", *options], stdin=stdin)
    assert result.returncode == 0, result.stderr.decode()
    return json.loads(result.stdout)


def test_inspect_shows_leading_zeros_nulled_number_and_bad_row_with_record_numbers(messy):
    result = run(["inspect", messy, "--thousands", ","])
    assert result.returncode == 0, result.stderr.decode()
    out = result.stdout.decode()
    assert "3 rows, 4 columns" in out and f"{len(MESSY):,} bytes" in out
    assert "delimiter ','" in out and "thousands ','" in out
    assert "leading zeros kept as text: '02134' at record 2" in out
    assert "nulled cells in 'amount' (float64): 1" in out and "record 3 '12,34'" in out
    assert "record 4: 5 fields, expected 4" in out


def test_inspect_json_parses_and_carries_the_same_facts(messy):
    report = inspect_json(messy)
    assert (report["rows"], report["bytes"], report["all_rows"]) == (3, len(MESSY), True)
    assert report["read_seconds"] >= 0
    columns = {c["name"]: c for c in report["columns"]}
    assert {name: c["type"] for name, c in columns.items()} == {
        "id": "int64", "zip": "string", "amount": "float64", "note": "string"}
    assert columns["amount"]["nulls"] == 1 and columns["id"]["examples"] == [1, 2, 4]
    assert columns["zip"]["leading_zeros"] == {"value": "02134", "record": 2}
    assert report["nulled_cells"] == [{"column": "amount", "type": "float64", "count": 1, "example": "12,34",
                                       "cells": [{"value": "12,34", "record": 3}]}]
    assert report["bad_row_count"] == 1 and report["bad_rows"] == [{"record": 4, "fields": 5, "expected": 4}]


# Records are not lines: a quoted line break keeps one record, a blank line is a record of its own.
@pytest.mark.parametrize("data, zero_record, bad_record", [
    (b"id,zip\n1,02134\n2,3,4\n", 2, 3),
    (b'id,zip\n"1\n1",5\n2,3,4\n3,02134\n', 4, 3),
    (b"id,zip\n\n1,5\n\n2,3,4\n3,02134\n\n\n", 6, 5),
    (b"id,zip\r\n\r\n1,5\r\n2,3,4\r\n3,02134\r\n", 5, 4),
], ids=["plain", "quoted-line-break", "blank-lines", "crlf-blank-line"])
def test_record_numbers_count_records_not_rows_or_lines(tmp_path, data, zero_record, bad_record):
    path = tmp_path / "f.csv"
    path.write_bytes(data)
    report = inspect_json(path)
    zip_column = next(c for c in report["columns"] if c["name"] == "zip")
    assert zip_column["leading_zeros"]["record"] == zero_record
    assert [b["record"] for b in report["bad_rows"]] == [bad_record]


def test_inspect_sample_reads_the_first_rows_only(messy):
    report = inspect_json(messy, "--sample", "1")
    assert (report["rows"], report["all_rows"], report["nulled_cells"]) == (1, False, [])


def test_stdin_gives_the_same_report_as_the_file(messy):
    from_file, from_stdin = inspect_json(messy), inspect_json("-", stdin=MESSY)
    assert from_stdin["file"] == "<stdin>"
    for report in (from_file, from_stdin):
        del report["file"], report["read_seconds"]
    assert from_stdin == from_file


def test_delimiter_is_detected_from_the_first_line(tmp_path):
    path = tmp_path / "semi.csv"
    path.write_bytes(b'a;"b;c";d\n1;2;3\n')
    report = inspect_json(path)
    assert report["dialect"]["delimiter"] == ";" and report["dialect"]["delimiter_detected"]
    assert [c["name"] for c in report["columns"]] == ["a", "b;c", "d"]


def read_back(path):
    return tulmo.read_csv(path).to_dict()


def test_clean_applies_each_step_and_reports_it(tmp_path):
    source = tmp_path / "in.csv"
    source.write_bytes(b"id,name,qty,note\n1, ann ,2,=A1\n2,bob,x,\n1,ann,3,ok\n3,cy,4,a,b\n4,,5,ok\n")
    out = tmp_path / "out.csv"
    result = run(["clean", source, "-o", out, "--on-bad-lines", "skip", "--strip", "--cast", "qty=int64",
                  "--drop-nulls", "name", "--dedupe", "id", "--guard-formulas"])
    assert result.returncode == 0, result.stderr.decode()
    report = result.stdout.decode()
    assert "skipped 1 bad row (wrong field count): records 5" in report
    assert "strip: 1 in 'name'" in report
    assert "cast 'qty' to int64: 1 cell did not convert and became null: record 3 'x'" in report
    assert "drop nulls in name: 1 row removed" in report
    assert "dedupe on id (keep first): 1 row removed" in report
    assert "wrote" in report and "2 rows, 4 columns, formulas guarded" in report
    assert read_back(out) == {"id": [1, 2], "name": ["ann", "bob"], "qty": [2, None], "note": ["'=A1", None]}


def test_clean_to_standard_output_reports_on_standard_error(messy):
    result = run(["clean", "-", "-o", "-", "--thousands", ",", "--on-bad-lines", "skip"], stdin=MESSY)
    assert result.returncode == 0, result.stderr.decode()
    assert result.stdout.decode().splitlines()[0] == "id,zip,amount,note"
    assert b"02134" in result.stdout and b"wrote <stdout>: 3 rows" in result.stderr


def test_clean_writes_parquet_by_extension(messy, tmp_path):
    parquet = pytest.importorskip("pyarrow.parquet")
    out = tmp_path / "out.parquet"
    result = run(["clean", messy, "-o", out, "--thousands", ",", "--on-bad-lines", "skip"])
    assert result.returncode == 0, result.stderr.decode()
    table = parquet.read_table(out)
    assert table.column("zip").to_pylist() == ["02134", "00501", "60601"]
    assert table.column("amount").to_pylist() == [1234.5, None, 8.0]


GOOD = b"id,price,when,flag\n1,2.5,x,true\n2,3,y,false\n"


@pytest.fixture
def schema(tmp_path):
    source = tmp_path / "good.csv"
    source.write_bytes(GOOD)
    result = run(["schema", source])
    assert result.returncode == 0, result.stderr.decode()
    path = tmp_path / "schema.json"
    path.write_bytes(result.stdout)
    return path


def test_schema_names_every_column_type(schema):
    assert json.loads(schema.read_text())["columns"] == {
        "id": "int64", "price": "float64", "when": "string", "flag": "bool"}


def test_validate_passes_a_file_that_keeps_the_schema(schema, tmp_path):
    kept = tmp_path / "kept.csv"
    kept.write_bytes(b"id,price,when,flag\n7,8,z,\n9,,,true\n")  # int64 fits float64; nulls fit anything
    result = run(["validate", kept, "--schema", schema])
    assert result.returncode == 0, result.stdout.decode()
    assert result.stdout.decode().strip().endswith("keeps the schema")


@pytest.mark.parametrize("data, problem", [
    (b"id,price,when,flag\n1,2,x,true\n\n2.5,3,y,false\n",
     "record 4: column 'id' expects int64, reads as float64: '2.5'"),
    (b"id,price,when,flag\n1,2,x,true\n2,3,y,false,extra\n", "record 3: 5 fields, expected 4"),
    (b"id,price,when,flag\n1,2,x\xff,true\n", "invalid UTF-8: record 2, byte 24"),
    (b"id,price,when\n1,2,x\n", "missing column 'flag'"),
    (b"id,price,when,flag\n1,2,x,maybe\n", "record 2: column 'flag' expects bool, reads as string: 'maybe'"),
    (b"id,price,when,flag\n1,2,x,true\n2,1.2.3,y,true\n",
     "record 3: column 'price' expects float64: '1.2.3' does not read as float64 (1 such cell)"),
], ids=["type", "field-count", "utf-8", "column", "bool", "float"])
def test_validate_fails_a_file_that_breaks_the_schema(schema, tmp_path, data, problem):
    broken = tmp_path / "broken.csv"
    broken.write_bytes(data)
    result = run(["validate", broken, "--schema", schema])
    assert result.returncode == 1
    assert problem in result.stdout.decode()


def test_validate_reads_standard_input(schema):
    assert run(["validate", "-", "--schema", schema], stdin=GOOD).returncode == 0
    assert run(["validate", "-", "--schema", schema], stdin=GOOD + b"x,1,2,true\n").returncode == 1


def test_missing_file_is_one_clear_line(tmp_path):
    result = run(["inspect", tmp_path / "nope.csv"])
    assert result.returncode == 1 and result.stdout == b""
    lines = result.stderr.decode().splitlines()
    assert len(lines) == 1 and "nope.csv" in lines[0] and "No such file" in lines[0]


@pytest.mark.parametrize("data, command, where", [
    (b'a,b\n1,2\n3,"open\n4,5\n', "inspect", "Unterminated quoted field starting at line 3"),
    (b"a,b\n1,2\n\n3,x\xff\n", "inspect", "record 4, byte 12: Invalid UTF-8"),
    (b"a,b\n1,2\n\n3,x\xff\n", "schema", "record 4, byte 12: Invalid UTF-8"),
    (b"a,b\n1,2\n3,4,5\n", "clean", "CSV row 3 has 3 fields; expected 2"),
], ids=["quote", "utf-8", "utf-8-schema", "field-count"])
def test_malformed_input_is_one_line_that_says_where(tmp_path, data, command, where):
    path = tmp_path / "bad.csv"
    path.write_bytes(data)
    result = run([command, path, *(["-o", tmp_path / "out.csv"] if command == "clean" else [])])
    assert result.returncode == 1 and result.stdout == b""
    lines = result.stderr.decode().splitlines()
    assert len(lines) == 1 and lines[0].startswith(f"tulmo: error: {path}: ") and where in lines[0]
    assert not (tmp_path / "out.csv").exists()


@pytest.mark.parametrize("args", [
    [],
    ["inspect"],
    ["frobnicate", "x.csv"],
    ["inspect", "{messy}", "--sample", "0"],
    ["clean", "{messy}"],
    ["clean", "{messy}", "-o", "out.csv", "--cast", "amount"],
    ["clean", "{messy}", "-o", "out.csv", "--on-bad-lines", "skip", "--dedupe", "nope"],
    ["validate", "{messy}"],
    ["validate", "{messy}", "--schema", "{messy}"],
], ids=["no-command", "no-file", "unknown-command", "sample-0", "no-output", "cast-word", "unknown-column",
        "no-schema", "not-a-schema"])
def test_usage_errors_exit_2(messy, tmp_path, args):
    result = run([arg.format(messy=messy) for arg in args], cwd=tmp_path)
    assert result.returncode == 2, result.stderr.decode()
    assert result.stderr and not (tmp_path / "out.csv").exists()


def test_inspect_imports_no_data_frame_library(messy):
    code = ("import sys, tulmo.cli; tulmo.cli.main(['inspect', sys.argv[1], '--thousands', ',']); "
            "print(sorted(m for m in ('pandas', 'pyarrow', 'polars', 'dask') if m in sys.modules))")
    env = dict(os.environ, PYTHONPATH=str(pathlib.Path(t.__file__).resolve().parent))
    result = subprocess.run([sys.executable, "-c", code, str(messy)], env=env, capture_output=True, text=True,
                            timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[-1] == "[]"


@pytest.mark.parametrize("progress, drawn", [("always", True), ("never", False), ("auto", False)])
def test_progress_bar_draws_while_a_read_runs_and_clears_its_line(tmp_path, progress, drawn):
    path = tmp_path / "f.csv"
    path.write_bytes(b"a,b\n" + b"1,2\n" * 300_000)
    result = run(["inspect", path, "--progress", progress])  # standard error is no terminal: auto shows nothing
    assert result.returncode == 0, result.stderr.decode()
    lines = result.stderr.decode().split("\r")
    assert (len(lines) > 1) == drawn
    if drawn:
        assert lines[1].startswith(f"reading {path} [") and "% of 1.2 MB" in lines[1]
        assert "100% of 1.2 MB" in lines[-3] and lines[-2].strip() == "" and lines[-1] == ""
