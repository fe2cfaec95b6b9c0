"""Dialect detection accuracy on a corpus of real files with known dialects, beside Python's csv.Sniffer
and DuckDB's sniff_csv.

The corpus: CSV and TSV files that installed packages ship as test data (numpy, scipy, statsmodels,
vega_datasets, Debian's distro-info), kept where the delimiter their name declares splits every line
into the same number (2 or more) of fields; and each of them rewritten in other dialects whose truth
is known by construction (semicolons with decimal commas, tabs, pipes, a title preamble).

    PYTHONPATH=build python3 bench/bench_sniff.py [corpus_dir]
"""

import csv
import importlib.util
import io
import os
import pathlib
import site
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
_spec = importlib.util.spec_from_file_location("tulmo_sniff", ROOT / "python" / "tulmo" / "sniff.py")
sniff_module = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(sniff_module)

SEARCH = [pathlib.Path(p) for p in site.getsitepackages()] + [pathlib.Path("/usr/share/distro-info")]
MAX_BYTES = 2 << 20


def real_files():
    """(path, delimiter, rows) of the shipped files whose declared delimiter makes every line as wide."""
    for base in SEARCH:
        for path in sorted(base.rglob("*")):
            if path.suffix not in (".csv", ".tsv") or not path.is_file() or path.stat().st_size > MAX_BYTES:
                continue
            if "tulmo" in str(path):
                continue
            delimiter = "\t" if path.suffix == ".tsv" else ","
            try:
                text = path.read_text(encoding="utf-8")
                rows = [row for row in csv.reader(io.StringIO(text), delimiter=delimiter) if row]
            except (UnicodeDecodeError, csv.Error):
                continue
            if len(rows) >= 3 and len({len(row) for row in rows}) == 1 and len(rows[0]) >= 2:
                yield path, delimiter, rows


def variants(rows):
    """(name, text, delimiter, skip_rows, decimal) rewrites of a table in other dialects."""
    def write(delimiter, table, preamble=""):
        out = io.StringIO()
        out.write(preamble)
        csv.writer(out, delimiter=delimiter, lineterminator="\n").writerows(table)
        return out.getvalue()

    def comma_decimals(table):
        return [[cell.replace(".", ",") if sniff_module._DECIMAL_POINT.match(cell) else cell for cell in row]
                for row in table]

    commas = comma_decimals(rows)
    yield "semicolon, decimal comma", write(";", commas), ";", 0, "," if commas != rows else None
    yield "tab", write("\t", rows), "\t", 0, "."
    yield "pipe", write("|", rows), "|", 0, "."
    yield "title preamble", write(",", rows, "Exported table\nsource: test data\n\n"), ",", 3, "."


def build_corpus(directory):
    """Writes the corpus; returns (file, truth) pairs, truth = (delimiter, skip_rows, decimal or None)."""
    corpus = []
    for index, (path, delimiter, rows) in enumerate(real_files()):
        target = directory / f"{index:03d}-real{path.suffix}"
        target.write_bytes(path.read_bytes())
        corpus.append((target, (delimiter, 0, None), str(path)))
        for name, text, variant_delimiter, skip, decimal in variants(rows[:400]):
            target = directory / f"{index:03d}-{name.replace(' ', '_').replace(',', '')}.csv"
            target.write_text(text, encoding="utf-8")
            corpus.append((target, (variant_delimiter, skip, decimal), f"{path} as {name}"))
    return corpus


def ours(path):
    config = sniff_module.sniff(str(path))
    return (config.delimiter, config.skip_rows or 0, config.decimal_separator), config.sure


def python_sniffer(path):
    sample = path.read_text(encoding="utf-8", errors="replace")[: 1 << 16]
    try:
        dialect = csv.Sniffer().sniff(sample, delimiters=",;\t|:^~ ")
        return (dialect.delimiter, None, None), None
    except csv.Error:
        return (None, None, None), None


def duckdb_sniffer(connection):
    def sniff(path):
        try:
            row = connection.execute("SELECT Delimiter, SkipRows FROM sniff_csv(?)", [str(path)]).fetchone()
            return (row[0], row[1], None), None
        except Exception:
            return (None, None, None), None
    return sniff


def score(corpus, sniffer):
    delimiter_right = full_right = sure = sure_wrong = 0
    started = time.perf_counter()
    for path, truth, _ in corpus:
        (delimiter, skip, decimal), is_sure = sniffer(path)
        right = delimiter == truth[0]
        delimiter_right += right
        whole = right and (skip is None or skip == truth[1]) and (decimal is None or truth[2] is None or decimal == truth[2])
        full_right += whole
        if is_sure:
            sure += 1
            sure_wrong += not whole
    return delimiter_right, full_right, sure, sure_wrong, time.perf_counter() - started


def main():
    import duckdb

    directory = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else pathlib.Path(tempfile.mkdtemp(prefix="sniff-corpus-"))
    directory.mkdir(parents=True, exist_ok=True)
    corpus = build_corpus(directory)
    real = sum(1 for _, _, origin in corpus if " as " not in origin)
    print(f"corpus: {len(corpus)} files ({real} shipped files, {len(corpus) - real} rewrites) in {directory}")
    print(f"{'sniffer':<22}{'delimiter':>12}{'dialect':>12}{'sure':>8}{'sure, wrong':>13}{'seconds':>9}")
    for name, sniffer in (("tulmo.sniff", ours), ("csv.Sniffer", python_sniffer),
                          ("duckdb sniff_csv", duckdb_sniffer(duckdb.connect()))):
        delimiter, full, sure, sure_wrong, seconds = score(corpus, sniffer)
        n = len(corpus)
        sure_text = f"{sure}" if name == "tulmo.sniff" else "-"
        wrong_text = f"{sure_wrong}" if name == "tulmo.sniff" else "-"
        print(f"{name:<22}{delimiter / n:>11.1%} {full / n:>11.1%}{sure_text:>8}{wrong_text:>13}{seconds:>9.2f}")
    print("delimiter: share of files whose delimiter is right; dialect: delimiter, and where the sniffer says"
          " them, preamble rows and decimal mark too (csv.Sniffer says neither)")
    for path, truth, origin in corpus:
        got, is_sure = ours(path)
        if got[0] != truth[0] or got[1] != truth[1] or (truth[2] and got[2] != truth[2]):
            print(f"  tulmo wrong{' (sure)' if is_sure else ''}: {origin}: got {got}, truth {truth}")


if __name__ == "__main__":
    main()
