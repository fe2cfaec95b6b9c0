"""Dialect detection: what sniff proposes for files of known dialects, and that the proposal reads them."""

import csv
import gzip
import importlib.util
import io
import pathlib

import pytest

import _tulmo_cpp as t

_spec = importlib.util.spec_from_file_location(
    "tulmo_sniff", pathlib.Path(__file__).resolve().parents[2] / "python" / "tulmo" / "sniff.py")
sniff_module = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(sniff_module)
sniff = sniff_module.sniff

TABLE = [["city", "price", "count", "when"]] + [
    [name, f"{1000 + i * 37.25:.2f}", str(i * 3), f"2024-01-{i % 28 + 1:02d}"]
    for i, name in enumerate(["Zürich", "Lyon", "Oslo, Norway", "Rome", "Graz", "Bern", "Nice", "Ulm"] * 4)
]


def written(delimiter, table=TABLE, preamble=""):
    out = io.StringIO()
    out.write(preamble)
    csv.writer(out, delimiter=delimiter, lineterminator="\n").writerows(table)
    return out.getvalue()


def european(table):
    """Decimal commas and points between thousands."""
    def cell(text):
        if "." not in text or "-" in text:
            return text
        whole, fraction = text.split(".")
        return f"{int(whole):,}".replace(",", ".") + "," + fraction
    return [row if i == 0 else [cell(c) for c in row] for i, row in enumerate(table)]


# name, text, encoding written in, delimiter, skip_rows, has_header, decimal, thousands
CASES = [
    ("comma", written(","), "utf-8", ",", None, True, ".", None),
    ("semicolon, European numbers", written(";", european(TABLE)), "utf-8", ";", None, True, ",", "."),
    ("tab", written("\t"), "utf-8", "\t", None, True, ".", None),
    ("pipe", written("|"), "utf-8", "|", None, True, ".", None),
    ("no header", written(",", TABLE[1:]), "utf-8", ",", None, False, ".", None),
    ("title and blank line above", written(";", TABLE, "Sales report\nQ1 2024\n\n"), "utf-8", ";", 3, True, ".", None),
    ("cp1252 text", written(";", european(TABLE)), "cp1252", ";", None, True, ",", "."),
]


@pytest.mark.parametrize("name, text, encoding, delimiter, skip_rows, has_header, decimal, thousands", CASES)
def test_sniff_finds_the_dialect_and_is_sure(tmp_path, name, text, encoding, delimiter, skip_rows, has_header,
                                             decimal, thousands):
    path = tmp_path / "input.csv"
    path.write_bytes(text.encode(encoding))
    config = sniff(str(path))
    assert (config.delimiter, config.skip_rows, config.has_header, config.decimal_separator,
            config.thousands_separator) == (delimiter, skip_rows, has_header, decimal, thousands)
    assert config.encoding == encoding
    assert config.sure
    # The proposal reads the file: every column, with numbers as numbers.
    frame, _ = t.CsvReader(config).read(str(path))
    assert frame.num_cols() == 4 and frame.num_rows() == len(TABLE) - 1
    assert frame.column_by_index(1).dtype() == t.DType.FLOAT64


def test_sniff_reads_compressed_samples_and_file_objects(tmp_path):
    path = tmp_path / "input.csv.gz"
    path.write_bytes(gzip.compress(written("|").encode()))
    assert sniff(str(path)).delimiter == "|"
    assert sniff(io.BytesIO(written("\t").encode())).delimiter == "\t"


def test_sniff_is_never_wrong_where_it_is_sure(tmp_path):
    # Every case in every delimiter, cut to a few rows and to a short sample: where sniff says it is
    # sure, it is right; it is sure of most of them.
    checked = sure = 0
    for delimiter in sniff_module.DELIMITERS[:5]:
        for rows in (TABLE, TABLE[:3], [row[:2] for row in TABLE]):
            for sample_bytes in (1 << 16, 120):
                path = tmp_path / f"{checked}.csv"
                path.write_text(written(delimiter, rows))
                config = sniff(str(path), sample_bytes=sample_bytes)
                checked += 1
                if config.sure:
                    sure += 1
                    assert config.delimiter == delimiter, (delimiter, len(rows), sample_bytes)
                    assert config.has_header
    assert sure >= checked // 2


def test_a_single_column_is_not_split(tmp_path):
    path = tmp_path / "one.csv"
    path.write_text("name\nAnn\nBob\nCy\n")
    config = sniff(str(path))
    frame, _ = t.CsvReader(config).read(str(path))
    assert frame.column_names() == ["name"] and frame.num_rows() == 3
