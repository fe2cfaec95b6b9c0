"""Every Python block of the README, and every example script, runs as written on the bundled sample."""

import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

import _tulmo_cpp as t

ROOT = pathlib.Path(__file__).resolve().parents[2]
BLOCKS = re.findall(r"```python\n(.*?)```", (ROOT / "README.md").read_text(encoding="utf-8"), re.S)


@pytest.fixture
def checkout(tmp_path):
    """A directory laid out like the repository root, holding a copy of examples/."""
    shutil.copytree(ROOT / "examples", tmp_path / "examples", ignore=shutil.ignore_patterns("cleaned.csv"))
    return tmp_path


def run_python(args, cwd):
    env = dict(os.environ, PYTHONPATH=str(pathlib.Path(t.__file__).resolve().parent))
    return subprocess.run([sys.executable, *args], cwd=cwd, env=env, capture_output=True, text=True, timeout=300)


def test_readme_shows_reading_chunks_and_arrow():
    assert len(BLOCKS) >= 3
    assert any("Frame.from_arrow" in block and "pa.table(frame)" in block for block in BLOCKS)


@pytest.mark.parametrize("block", BLOCKS, ids=[f"block{i}" for i in range(len(BLOCKS))])
def test_readme_block_runs_as_written(checkout, block):
    result = run_python(["-c", block], checkout)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip(), "every block shows something"


@pytest.mark.parametrize("script", sorted(p.name for p in (ROOT / "examples").glob("*.py")))
def test_example_script_runs(checkout, script):
    result = run_python([str(checkout / "examples" / script)], checkout)
    assert result.returncode == 0, result.stderr
    assert "Frame:" in result.stdout or "shape" in result.stdout


def test_first_example_keeps_leading_zeros_and_lists_real_cast_failures(checkout):
    first = BLOCKS[0]
    assert first.startswith("import tulmo\n") and "tulmo.read_csv(" in first
    result = run_python(["-c", first], checkout)
    assert result.returncode == 0, result.stderr
    printed = result.stdout.splitlines()
    # What the block's comments promise.
    assert "['02134', '00501', None, '10001', '00501', '60601']" in printed
    assert "[BadRow(row=6, expected=7, actual=8)]" in printed
    assert "[(0, '1,234.50'), (3, '12,000.00')]" in printed
    written = (checkout / "examples" / "cleaned.csv").read_text(encoding="utf-8")
    assert {"02134", "00501"} <= {line.split(",")[1] for line in written.splitlines()[1:] if "," in line}
