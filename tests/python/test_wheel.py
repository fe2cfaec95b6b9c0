"""The wheel that `make wheel` leaves in dist/ installs into a fresh virtual environment and works there.
Skipped when there is no wheel: building one takes minutes, more than the test suite should."""

import os
import pathlib
import subprocess
import venv
import zipfile

import pytest

import _tulmo_cpp as t

ROOT = pathlib.Path(__file__).resolve().parents[2]
WHEELS = sorted((ROOT / "dist").glob("tulmo-*manylinux*.whl"), key=lambda p: p.stat().st_mtime)
pytestmark = pytest.mark.skipif(not WHEELS, reason="no wheel in dist/ (make wheel)")

SMOKE = """
import pathlib, sys
import _tulmo_cpp as t
assert pathlib.Path(t.__file__).resolve().is_relative_to(pathlib.Path(sys.prefix).resolve()), t.__file__
frame, bad = t.CsvReader(t.CsvConfig(thousands_separator=",")).read(sys.argv[1], on_bad_lines="skip")
print(t.__version__, frame.shape(), len(bad), frame["amount"].to_numpy().dtype)
"""


def test_wheel_is_tagged_manylinux_and_carries_license_and_stub():
    with zipfile.ZipFile(WHEELS[-1]) as wheel:
        names = set(wheel.namelist())
        info = next(n for n in names if n.endswith(".dist-info/WHEEL"))
        metadata = wheel.read(info.replace("WHEEL", "METADATA")).decode()
        tags = wheel.read(info).decode()
    assert any(n.startswith("_tulmo_cpp.") and n.endswith(".so") for n in names)
    assert {"_tulmo_cpp.pyi", "_tulmo_cpp-stubs/__init__.pyi", "_tulmo_cpp-stubs/py.typed",
            "tulmo_dask/__init__.py"} <= names
    assert any(n.endswith(".dist-info/licenses/LICENSE") for n in names)
    assert "Tag: cp" in tags and "manylinux" in tags
    assert "License-Expression: Apache-2.0" in metadata and "Requires-Dist: numpy" in metadata


def test_wheel_installs_into_a_fresh_environment_and_imports(tmp_path):
    env_dir = tmp_path / "env"
    # NumPy, the one run-time dependency, comes from the system; the module only from the wheel.
    venv.create(env_dir, with_pip=True, system_site_packages=True)
    python = env_dir / "bin" / "python"
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    install = subprocess.run([python, "-m", "pip", "install", "-q", "--no-deps", "--no-index", str(WHEELS[-1])],
                             env=env, capture_output=True, text=True, timeout=300)
    assert install.returncode == 0, install.stderr
    result = subprocess.run([python, "-c", SMOKE, str(ROOT / "examples" / "messy.csv")], cwd=tmp_path, env=env,
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split(" ", 1) == [t.__version__, "(6, 7) 1 float64\n"]
