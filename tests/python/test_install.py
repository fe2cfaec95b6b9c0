"""The path of `make demo` and the README: `pip install .` into a fresh virtual environment, then `import tulmo`
and the `tulmo` command from another directory. It compiles the extension once (without link-time
optimisation, through ccache where installed), so it is marked `install`: `-m "not install"` leaves it out."""

import json
import os
import pathlib
import shutil
import subprocess
import venv

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
pytestmark = pytest.mark.install

SMOKE = """
import pathlib, sys
import tulmo, _tulmo_cpp
prefix = pathlib.Path(sys.prefix).resolve()
for module in (tulmo, _tulmo_cpp):
    assert pathlib.Path(module.__file__).resolve().is_relative_to(prefix), module.__file__
frame = tulmo.read_csv(sys.argv[1], thousands=",", on_bad_lines="skip")
print(frame.shape, frame["zip"].to_python_list()[0], [b.row for b in frame.bad_rows])
"""


def install_settings(build_dir):
    """The build stays out of the checkout; ccache, where installed, keeps a rerun quick."""
    settings = [f"build-dir={build_dir}", "cmake.define.TULMO_LTO=OFF"]
    if shutil.which("ccache"):
        settings.append("cmake.define.CMAKE_CXX_COMPILER_LAUNCHER=ccache")
    return [f"--config-settings={setting}" for setting in settings]


def test_pip_install_gives_the_package_and_the_command_anywhere(tmp_path):
    env_dir = tmp_path / "env"
    # The build tools and NumPy come from this interpreter, so the install needs no network.
    venv.create(env_dir, with_pip=True, system_site_packages=True)
    python, command = env_dir / "bin" / "python", env_dir / "bin" / "tulmo"
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "VIRTUAL_ENV")}
    env.setdefault("CMAKE_BUILD_PARALLEL_LEVEL", "2")
    install = subprocess.run([python, "-m", "pip", "install", "-q", "--no-build-isolation", "--no-deps",
                              *install_settings(tmp_path / "build"), str(ROOT)],
                             env=env, capture_output=True, text=True, timeout=1800)
    assert install.returncode == 0, install.stderr[-4000:]

    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    messy = ROOT / "examples" / "messy.csv"
    result = subprocess.run([python, "-c", SMOKE, str(messy)], cwd=elsewhere, env=env, capture_output=True,
                            text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "(6, 7) 02134 [6]\n"

    inspected = subprocess.run([command, "inspect", "-", "--thousands", ",", "--json"], input=messy.read_bytes(),
                               cwd=elsewhere, env=env, capture_output=True, timeout=120)
    assert inspected.returncode == 0, inspected.stderr.decode()
    report = json.loads(inspected.stdout)
    assert (report["file"], report["rows"], [b["record"] for b in report["bad_rows"]]) == ("<stdin>", 6, [6])
