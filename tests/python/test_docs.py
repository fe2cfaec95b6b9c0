"""Every Python block of the user guide runs as written: the blocks of a page run in order, in one
interpreter, in an empty directory (each page writes the files it reads)."""

import os
import pathlib
import re
import subprocess
import sys

import pytest

import tulmo

ROOT = pathlib.Path(__file__).resolve().parents[2]
PAGES = sorted((ROOT / "docs").glob("*.md"))
PACKAGE_DIR = pathlib.Path(tulmo.__file__).resolve().parents[1]


def python_blocks(page):
    return re.findall(r"```python\n(.*?)```", page.read_text(encoding="utf-8"), re.S)


def test_the_guide_has_its_pages_and_code():
    assert {page.name for page in PAGES} >= {"index.md", "getting-started.md", "cookbook.md", "api.md"}
    cookbook = (ROOT / "docs" / "cookbook.md").read_text(encoding="utf-8")
    for recipe in ("Leading zeros", "European", "wrong number of fields", "UTF-8", "chunks", "DuckDB", "Dask"):
        assert recipe in cookbook
    assert len(python_blocks(ROOT / "docs" / "cookbook.md")) >= 10


@pytest.mark.parametrize("page", [page for page in PAGES if python_blocks(page)], ids=lambda page: page.name)
def test_page_blocks_run_as_written(page, tmp_path):
    for module in ("pandas", "polars", "pyarrow", "duckdb", "dask"):
        pytest.importorskip(module)
    blocks = python_blocks(page)
    # Each block's start is printed, so that a failure names its block.
    script = "".join(f"print('--- block {i}')\n{block}\n" for i, block in enumerate(blocks))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(PACKAGE_DIR), os.environ.get("PYTHONPATH", "")]))
    result = subprocess.run([sys.executable, "-c", script], cwd=tmp_path,
                            env=env, capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stdout[-2000:] + result.stderr
    assert result.stdout.count("--- block") == len(blocks)
