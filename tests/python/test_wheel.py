"""The wheels that `make wheel` (x86-64) and `make wheel-aarch64` leave in dist/: tagged manylinux_2_28
or older, needing no glibc symbol newer than 2.28 and no C++ runtime or compression library from the
system, exporting nothing but the module's entry point, carrying the module, its stubs and the Python
packages. The one for this machine installs into a fresh virtual environment, the other one is unpacked
for its own Python under qemu (`make python-aarch64`); there each reads, writes and reads back a file,
reads and writes every compression, and reads numbers as the module built here does. Each test is
skipped when its wheel (or the emulated Python) is not there."""

import os
import pathlib
import platform
import dataclasses
import json
import re
import shutil
import subprocess
import sys
import venv
import zipfile

import pytest
from packaging.utils import parse_wheel_filename

import _tulmo_cpp as t

ROOT = pathlib.Path(__file__).resolve().parents[2]
GLIBC_LIMIT = (2, 28)
ARCHITECTURES = ("x86_64", "aarch64")
# The libraries every manylinux system provides; anything else would have to travel in the wheel.
SYSTEM_LIBRARIES = {"libc.so.6", "libm.so.6", "libpthread.so.0", "libdl.so.2", "librt.so.1",
                    "ld-linux-x86-64.so.2", "ld-linux-aarch64.so.1"}
# The platform tags from before PEP 600, as the glibc release each stands for.
LEGACY_TAGS = {"manylinux1": (2, 5), "manylinux2010": (2, 12), "manylinux2014": (2, 17)}
PYTHON_TAG = f"cp{sys.version_info[0]}{sys.version_info[1]}"


def newest_wheel(arch):
    """The newest wheel of this version of the package for this Python and architecture, or None."""
    wheels = [p for p in (ROOT / "dist").glob(f"tulmo-{t.__version__}-{PYTHON_TAG}-*.whl")
              if p.name.endswith(f"_{arch}.whl")]
    return max(wheels, key=lambda p: p.stat().st_mtime, default=None)


def wheel_of(arch):
    wheel = newest_wheel(arch)
    if wheel is None:
        target = "wheel" if arch == "x86_64" else f"wheel-{arch}"
        pytest.skip(f"no {arch} wheel of tulmo {t.__version__} for {PYTHON_TAG} in dist/ (make {target})")
    return wheel


def glibc_of_tag(platform_tag, arch):
    """The glibc release a manylinux platform tag of this architecture stands for."""
    legacy, _, tag_arch = platform_tag.partition("_")
    if legacy in LEGACY_TAGS:
        assert tag_arch == arch, platform_tag
        return LEGACY_TAGS[legacy]
    match = re.fullmatch(rf"manylinux_(\d+)_(\d+)_{arch}", platform_tag)
    assert match, f"{platform_tag} is not a manylinux tag for {arch}"
    return int(match[1]), int(match[2])


def extract_module(wheel, arch, directory):
    with zipfile.ZipFile(wheel) as archive:
        name = f"_tulmo_cpp.cpython-{sys.version_info[0]}{sys.version_info[1]}-{arch}-linux-gnu.so"
        assert name in archive.namelist(), f"{wheel.name} has no {name}"
        return pathlib.Path(archive.extract(name, directory))


def readelf(*args):
    if shutil.which("readelf") is None:
        pytest.skip("readelf (binutils) is not installed")
    result = subprocess.run(["readelf", "--wide", *args], capture_output=True, text=True, check=True)
    return result.stdout


@pytest.mark.parametrize("arch", ARCHITECTURES)
def test_wheel_is_tagged_manylinux_2_28_or_older_and_says_so_inside(arch):
    wheel = wheel_of(arch)
    _, _, _, tags = parse_wheel_filename(wheel.name)
    assert {(tag.interpreter, tag.abi) for tag in tags} == {(PYTHON_TAG, PYTHON_TAG)}
    for tag in tags:
        assert glibc_of_tag(tag.platform, arch) <= GLIBC_LIMIT, wheel.name
    with zipfile.ZipFile(wheel) as archive:
        info = next(n for n in archive.namelist() if n.endswith(".dist-info/WHEEL"))
        inside = set(re.findall(r"^Tag: (\S+)$", archive.read(info).decode(), re.MULTILINE))
    assert inside == {str(tag) for tag in tags}


@pytest.mark.parametrize("arch", ARCHITECTURES)
def test_wheel_carries_module_stubs_packages_and_license(arch):
    with zipfile.ZipFile(wheel_of(arch)) as archive:
        names = set(archive.namelist())
        metadata = archive.read(next(n for n in names if n.endswith(".dist-info/METADATA"))).decode()
    assert {"_tulmo_cpp.pyi", "_tulmo_cpp-stubs/__init__.pyi", "_tulmo_cpp-stubs/py.typed",
            "tulmo/__init__.py", "tulmo_dask/__init__.py"} <= names
    # Every Python file of the packages is in the wheel, and nothing compiled from them.
    sources = {p.relative_to(ROOT / "python").as_posix() for p in (ROOT / "python").rglob("*.py")}
    assert sources <= names
    assert not [n for n in names if n.endswith(".pyc")]
    assert any(n.endswith(".dist-info/licenses/LICENSE") for n in names)
    assert "License-Expression: Apache-2.0" in metadata and "Requires-Dist: numpy" in metadata


@pytest.mark.parametrize("arch", ARCHITECTURES)
def test_module_needs_no_glibc_newer_than_2_28_and_no_cpp_runtime(arch, tmp_path):
    module = extract_module(wheel_of(arch), arch, tmp_path)
    header = readelf("--file-header", module)
    assert ("AArch64" if arch == "aarch64" else "X86-64") in header
    # The version-needs section lists, per library, each symbol version the module requires.
    needs = readelf("--version-info", module).partition("Version needs section")[2]
    glibc = {tuple(int(part) for part in v.split(".")) for v in re.findall(r"Name: GLIBC_([\d.]+)", needs)}
    assert glibc, f"no glibc symbol versions found in {module.name}"
    assert max(glibc) <= GLIBC_LIMIT, f"{module.name} needs glibc {'.'.join(map(str, max(glibc)))}"
    needed = set(re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", readelf("--dynamic", module)))
    assert "libc.so.6" in needed
    assert needed <= SYSTEM_LIBRARIES, f"{module.name} needs {sorted(needed - SYSTEM_LIBRARIES)}"


@pytest.mark.parametrize("arch", ARCHITECTURES)
def test_module_exports_only_its_entry_point(arch, tmp_path):
    # The C++ runtime and the compression libraries inside stay private to the module.
    module = extract_module(wheel_of(arch), arch, tmp_path)
    rows = [line.split() for line in readelf("--dyn-syms", module).splitlines()]
    # Num: Value Size Type Bind Vis Ndx Name
    defined = {row[7] for row in rows if len(row) == 8 and row[0].rstrip(":").isdigit() and row[6] != "UND"}
    assert defined == {"PyInit__tulmo_cpp"}


SMOKE = """
import pathlib, sys
import _tulmo_cpp as t, tulmo, tulmo_dask
installed, source, copy = sys.argv[1:]
for module in (t, tulmo, tulmo_dask):
    assert pathlib.Path(module.__file__).resolve().is_relative_to(pathlib.Path(installed).resolve()), module.__file__
frame, bad = t.CsvReader(t.CsvConfig(thousands_separator=",")).read(source, on_bad_lines="skip")
t.CsvWriter().write(frame, copy)
again, bad_again = t.CsvReader(t.CsvConfig(thousands_separator=",")).read(copy, on_bad_lines="skip")
assert again.dtypes() == frame.dtypes(), (again.dtypes(), frame.dtypes())
for name in frame.column_names():
    assert again[name].to_python_list() == frame[name].to_python_list(), name
print(t.__version__, frame.shape(), len(bad), len(bad_again), frame["amount"].to_numpy().dtype)
"""


# Where an architecture other than this machine's runs its wheel: qemu-user with that architecture's
# Python unpacked in a directory (`make python-aarch64`).
EMULATED_PYTHONS = {"aarch64": ROOT / "build-wheel" / "python-aarch64-run"}
PYTHON_VERSION = f"{sys.version_info[0]}.{sys.version_info[1]}"


@dataclasses.dataclass
class InstalledWheel:
    command: list  # runs the Python that has the wheel
    env: dict
    location: pathlib.Path  # where the wheel's files went


def install_in_fresh_environment(wheel, directory):
    env_dir = directory / "env"
    # NumPy, the one run-time dependency, comes from the system; the module only from the wheel.
    venv.create(env_dir, with_pip=True, system_site_packages=True)
    python = env_dir / "bin" / "python"
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    install = subprocess.run([python, "-m", "pip", "install", "-q", "--no-deps", "--no-index", str(wheel)],
                             env=env, capture_output=True, text=True, timeout=300)
    assert install.returncode == 0, install.stderr
    return InstalledWheel([str(python)], env, env_dir)


def unpack_for_emulated_python(wheel, arch, directory):
    root = EMULATED_PYTHONS.get(arch)
    python = root and root / "usr" / "bin" / f"python{PYTHON_VERSION}"
    if python is None or not python.exists() or shutil.which(f"qemu-{arch}") is None:
        pytest.skip(f"no {arch} Python {PYTHON_VERSION} to run under qemu-{arch} (make python-{arch})")
    # A wheel is its files in place: unpacked on the path, the emulated Python imports them from there.
    location = directory / "site"
    with zipfile.ZipFile(wheel) as archive:
        archive.extractall(location)
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env["PYTHONPATH"] = str(location)
    return InstalledWheel([f"qemu-{arch}", "-L", str(root), str(python)], env, location)


@pytest.fixture(scope="module", params=ARCHITECTURES)
def installed_wheel(request, tmp_path_factory):
    """This machine's wheel installed into a fresh virtual environment, or another architecture's wheel
    unpacked for its Python under qemu."""
    arch = request.param
    wheel = wheel_of(arch)
    directory = tmp_path_factory.mktemp(f"wheel-{arch}")
    if arch == platform.machine():
        return install_in_fresh_environment(wheel, directory)
    return unpack_for_emulated_python(wheel, arch, directory)


def run_in_wheel(installed, script, *args, cwd):
    result = subprocess.run([*installed.command, "-c", script, *map(str, args)], cwd=cwd, env=installed.env,
                            capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stderr
    return result.stdout


def test_wheel_installs_and_round_trips_a_file(installed_wheel, tmp_path):
    out = run_in_wheel(installed_wheel, SMOKE, installed_wheel.location, ROOT / "examples" / "messy.csv",
                       tmp_path / "copy.csv", cwd=tmp_path)
    assert out.split(" ", 1) == [t.__version__, "(6, 7) 1 0 float64\n"]


def described(frame):
    """Types and values of a frame, floats by their exact hexadecimal form."""
    return {name: [frame.dtypes()[name], [v.hex() if isinstance(v, float) else v for v in frame[name].to_python_list()]]
            for name in frame.column_names()}


DESCRIBE = """
import json, sys
import _tulmo_cpp as t
def described(frame):
    return {name: [frame.dtypes()[name], [v.hex() if isinstance(v, float) else v for v in frame[name].to_python_list()]]
            for name in frame.column_names()}
"""

# Numbers at the ends of the double range: underflows read as signed zeros and subnormals, the
# largest doubles read exactly, an overflow makes its column text.
RANGE_ENDS = {
    "tiny": ["1e-400", "-1e-400", "5e-324", "-5e-324", "2.4703282292062327e-324", "2.4703282292062328e-324", "1e-320",
             "2.2250738585072011e-308", "0.0000000000000000000000000000001e-300"],
    "huge": ["1.7976931348623157e308", "-1.7976931348623158e308", "1e308", "179769313486231570" + "0" * 291 + ".0", "1e22",
             "9007199254740993", "0.1", "1e23", "1e-22"],
    "over": ["1e309", "-1e309", "1.7976931348623159e308", "1e400", "1", "2", "3", "4", "5"],
}


def test_wheel_reads_the_ends_of_the_float_range_as_the_module_built_here(installed_wheel, tmp_path):
    path = tmp_path / "range.csv"
    rows = zip(*RANGE_ENDS.values())
    path.write_text(",".join(RANGE_ENDS) + "\n" + "".join(",".join(row) + "\n" for row in rows))
    here = described(t.CsvReader().read(str(path))[0])
    for name in ("tiny", "huge"):
        assert here[name] == ["float64", [float(text).hex() for text in RANGE_ENDS[name]]], name
    assert here["over"] == ["string", RANGE_ENDS["over"]]
    script = DESCRIBE + "print(json.dumps(described(t.CsvReader().read(sys.argv[1])[0])))"
    assert json.loads(run_in_wheel(installed_wheel, script, path, cwd=tmp_path)) == here


COMPRESSIONS = {"gzip": ".gz", "zstd": ".zst", "bz2": ".bz2", "xz": ".xz"}


def test_wheel_reads_and_writes_every_compression_as_the_module_built_here(installed_wheel, tmp_path):
    frame, _ = t.CsvReader().read(str(ROOT / "examples" / "messy.csv"), on_bad_lines="skip")
    here = described(frame)
    for word, suffix in COMPRESSIONS.items():
        t.CsvWriter(t.CsvWriteConfig(compression=word)).write(frame, str(tmp_path / f"here{suffix}"))
    script = DESCRIBE + """
directory, words = sys.argv[1], sys.argv[2:]
read = {}
for word, suffix in zip(words[::2], words[1::2]):
    frame, _ = t.CsvReader().read(f"{directory}/here{suffix}")
    read[word] = described(frame)
    t.CsvWriter(t.CsvWriteConfig(compression=word)).write(frame, f"{directory}/wheel{suffix}")
    read[word + " threads"] = described(t.CsvReader(t.CsvConfig(threads=2)).read(f"{directory}/here{suffix}")[0])
print(json.dumps(read))
"""
    words = [part for item in COMPRESSIONS.items() for part in item]
    read = json.loads(run_in_wheel(installed_wheel, script, tmp_path, *words, cwd=tmp_path))
    assert read == {key: here for word in COMPRESSIONS for key in (word, word + " threads")}
    for word, suffix in COMPRESSIONS.items():
        written = tmp_path / f"wheel{suffix}"
        assert t.file_compression(str(written)) == ("bzip2" if word == "bz2" else word)
        assert described(t.CsvReader().read(str(written))[0]) == here, word
