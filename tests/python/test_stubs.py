"""The type stub describes the module as built: names, parameters, defaults, and types a checker can use."""

import ast
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

import _tulmo_cpp as t

STUB_DIR = Path(__file__).resolve().parents[2] / "src" / "python"
STUB = STUB_DIR / "_tulmo_cpp.pyi"
MODULE_DIR = Path(t.__file__).resolve().parent


def run_mypy_tool(tmp_path, *args):
    """Runs a mypy entry point with the stub and the built module on the search paths."""
    env = dict(os.environ, MYPYPATH=str(STUB_DIR), PYTHONPATH=os.pathsep.join([str(MODULE_DIR), str(STUB_DIR)]))
    return subprocess.run([sys.executable, "-m", *args], cwd=tmp_path, env=env, capture_output=True, text=True)


def test_stubtest_finds_the_stub_consistent(tmp_path):
    result = run_mypy_tool(tmp_path, "mypy.stubtest", "_tulmo_cpp")
    assert result.returncode == 0, result.stdout + result.stderr


# ------------------------------------------------------------------ signatures
# The binding library gives its callables no introspectable signature, so stubtest cannot compare
# parameters. Its docstrings carry them instead; these tests hold the stub to those.


class Param:
    """One parameter: its keyword (None when positional-only) and its default (None when required)."""

    def __init__(self, keyword, default):
        self.keyword = keyword
        self.default = default

    def __eq__(self, other):
        return (self.keyword, self.default) == (other.keyword, other.default)

    def __repr__(self):
        text = self.keyword or "<positional>"
        return text if self.default is None else f"{text}={self.default}"


def default_text(node):
    """A literal default as its repr (typed, so 0 and 0.0 differ); anything else as '...'."""
    try:
        value = ast.literal_eval(node)
    except ValueError:
        return "..."
    return "..." if value is Ellipsis else f"{type(value).__name__}:{value!r}"


def params_of(arguments, skip_first):
    """Parameter list of an ast.arguments; positional-only ones lose their name."""
    positional = [(a, False) for a in arguments.posonlyargs] + [(a, True) for a in arguments.args]
    defaults = [None] * (len(positional) - len(arguments.defaults)) + list(arguments.defaults)
    params = [Param(a.arg if named else None, None if d is None else default_text(d))
              for (a, named), d in zip(positional, defaults)]
    params += [Param(a.arg, None if d is None else default_text(d))
               for a, d in zip(arguments.kwonlyargs, arguments.kw_defaults)]
    return params[1:] if skip_first else params


def runtime_signatures(name, doc, skip_self):
    """Signatures listed in a pybind11 docstring (several for an overloaded function)."""
    lines = [line for line in doc.splitlines() if re.match(rf"(\d+\. )?{name}\(", line)]
    if len(lines) > 1:
        lines = lines[1:]  # the first is the generic "(*args, **kwargs)" line of an overload set
    signatures = []
    for line in lines:
        text = re.sub(r"^\d+\. ", "", line)
        text = re.sub(r"<[^<>]* object at 0x[0-9a-f]+>", "...", text)  # a non-literal default
        tree = ast.parse(f"def {text}: pass").body[0]
        params = params_of(tree.args, skip_self)
        # Parameters that the module names arg0, arg1, ... take no keyword.
        signatures.append([Param(None, p.default) if re.fullmatch(r"arg\d+", p.keyword or "") else p
                           for p in params])
    return signatures


def stub_tree():
    return ast.parse(STUB.read_text())


def decorator_names(node):
    return {d.id if isinstance(d, ast.Name) else getattr(d, "attr", None) for d in node.decorator_list}


def stub_callables():
    """(qualified name, skip self, [signatures]) for every function and method the stub declares."""
    found = {}
    for node in stub_tree().body:
        if isinstance(node, ast.FunctionDef):
            found.setdefault(node.name, (False, []))[1].append(node)
        elif isinstance(node, ast.ClassDef):
            for member in node.body:
                if isinstance(member, ast.FunctionDef) and "property" not in decorator_names(member) \
                        and not any(d == "setter" for d in decorator_names(member)):
                    static = "staticmethod" in decorator_names(member)
                    found.setdefault(f"{node.name}.{member.name}", (not static, []))[1].append(member)
    return {name: (skip, defs) for name, (skip, defs) in found.items()}


def module_callables():
    """Qualified name -> (runtime object, is a method with self) for the callables the module defines."""
    found = {}
    for name, obj in vars(t).items():
        if callable(obj) and not isinstance(obj, type) and not name.startswith("_"):
            found[name] = (obj, False)
        elif isinstance(obj, type):
            for member_name, member in vars(obj).items():
                if member_name.startswith("__") and member_name != "__init__":
                    continue  # the enumeration's protocol methods carry no parameters worth checking
                if isinstance(member, staticmethod):
                    found[f"{name}.{member_name}"] = (member.__func__, False)
                elif callable(member) and not isinstance(member, type) and not member_name.startswith("_"):
                    found[f"{name}.{member_name}"] = (member, True)
                elif member_name == "__init__" and (member.__doc__ or "").startswith("__init__("):
                    found[f"{name}.{member_name}"] = (member, True)
    return found


def test_stub_declares_exactly_the_module_callables():
    stub_names = {name for name in stub_callables() if not name.split(".")[-1].startswith("__")
                  or name.endswith(".__init__")}
    # BadRow's constructor exists in the stub only to refuse every call.
    assert stub_names - {"BadRow.__init__"} == set(module_callables())


@pytest.mark.parametrize("name", sorted(module_callables()))
def test_stub_parameters_match_the_module(name):
    runtime, skip_self = module_callables()[name]
    expected = runtime_signatures(name.split(".")[-1], runtime.__doc__, skip_self)
    stub_skip, stub_defs = stub_callables()[name]
    declared = [params_of(node.args, stub_skip) for node in stub_defs]
    assert declared == expected


@pytest.mark.parametrize("cls", ["BadRow", "CsvConfig", "CsvWriteConfig"])
def test_stub_fields_match_the_module_properties(cls):
    runtime = {name: member.fset is not None for name, member in vars(getattr(t, cls)).items()
               if isinstance(member, property)}
    node = next(n for n in stub_tree().body if isinstance(n, ast.ClassDef) and n.name == cls)
    declared = {}
    for member in node.body:
        if isinstance(member, ast.AnnAssign):
            declared[member.target.id] = True
        elif isinstance(member, ast.FunctionDef) and "property" in decorator_names(member):
            declared.setdefault(member.name, False)
        elif isinstance(member, ast.FunctionDef) and "setter" in decorator_names(member):
            declared[member.name] = True
    assert declared == runtime  # name -> writable
    assert list(declared) == list(runtime)  # and in registration order


def test_stub_dtype_members_and_module_aliases():
    tree = stub_tree()
    dtype = next(n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == "DType")
    class_vars = [m.target.id for m in dtype.body if isinstance(m, ast.AnnAssign) and m.target.id.isupper()]
    aliases = [n.target.id for n in tree.body if isinstance(n, ast.AnnAssign) and n.target.id.isupper()]
    assert class_vars == aliases == list(t.DType.__members__)


# ------------------------------------------------------------------ type checking
# Three snippets, checked in one run of the type checker: correct use, misuse, and exact result types.

TYPED_USE = """\
import numpy
from numpy.typing import NDArray

import _tulmo_cpp as t


def load(path: str) -> tuple[t.Frame, list[int]]:
    config = t.CsvConfig()
    config.delimiter = ";"
    config.usecols = ("a", "b")
    config.dtype = {"a": "int64"}
    config.nrows = 10
    config.thousands_separator = None
    frame, bad = t.CsvReader(config).read(path, on_bad_lines="skip")
    return frame, [row.row for row in bad]


def chunks(path: str) -> int:
    reader = t.CsvChunkReader()
    reader.open(path)
    total = 0
    while (chunk := reader.next_chunk(chunksize=100)) is not None:
        total += chunk[0].num_rows()
    reader.close()
    return total


def clean(frame: t.Frame) -> t.Frame:
    frame = t.drop_nulls(frame, subset={"a"})
    frame = t.fill_nulls(frame, 0)
    frame = t.clip_numeric(frame, lower=0, upper=numpy.float64(9.5))
    frame, failures = t.cast_types(frame, {"a": "float64"}, errors="report")
    rows: list[str | int] = [failure["row"] for failure in failures]
    frame = t.encode_ordinal_native(frame, ["s"], {"s": {"lo": 0, "hi": 1}})
    return t.safe_divide_columns(frame, "a", "b", "ratio", fill_value=-1)


def export(frame: t.Frame) -> NDArray[numpy.float64]:
    column = frame.column_by_name("a")
    cell: str | int | float | bool | None = column.at(0)
    mask: NDArray[numpy.bool_] = column.get_null_mask()
    stats: dict[str, float] = frame.describe()["a"]
    kinds: dict[str, t.DType] = {"a": t.INT64, "b": t.DType.BOOL}
    t.Frame.from_dict({"a": [1, None]}, dtype_hints=kinds, row_count=2)
    schema, warnings = t.CsvReader().scan_schema("x.csv")
    t.CsvWriter(t.CsvWriteConfig()).write(frame, "out.csv")
    return column.to_numpy_float()
"""

# Each line marked "# wrong" must draw an error, and no other line may.
MISUSE = """\
import _tulmo_cpp as t

frame = t.Frame(3)
column = t.Column("a", 1)  # wrong: the type must be a DType member
column.at(i=0)  # wrong: positional-only
t.CsvChunkReader().open(path="x.csv")  # wrong: positional-only
t.CsvChunkReader().next_chunk(5)[0]  # wrong: None once the file is exhausted
t.drop_nulls(frame, subset=5)  # wrong: a list of names
t.clip_numeric(frame, "1")  # wrong: bounds are numbers
t.combine_columns(frame, ["a", "b"], "-")  # wrong: output_column is required
t.BadRow()  # wrong: records come only from the readers
config = t.CsvConfig()
config.delimiter = None  # wrong: a delimiter is one character
config.nrows = 2.5  # wrong: counts are integers
t.BadRow.row = 1  # wrong: read-only field
frame.dtypes()["a"] + 1  # wrong: type names are str
frame.shape()[2]  # wrong: shape has two entries
"""

# assert_type fails the check unless the inferred type is exactly the one given.
RESULT_TYPES = """\
import numpy
from numpy.typing import NDArray
from typing_extensions import assert_type

import _tulmo_cpp as t

frame = t.Frame()
column = frame.column_by_index(0)
assert_type(t.CsvReader().read("x.csv"), tuple[t.Frame, list[t.BadRow]])
assert_type(t.CsvReader().scan_schema("x.csv"), tuple[dict[str, str], list[str]])
assert_type(t.CsvChunkReader().next_chunk(1), tuple[t.Frame, list[t.BadRow]] | None)
assert_type(t.cast_types(frame, {})[1], list[dict[str, str | int]])
assert_type(column.to_numpy_int(), NDArray[numpy.int64])
assert_type(column.to_numpy_bool(), NDArray[numpy.bool_])
assert_type(column.at(0), str | int | float | bool | None)
assert_type(frame.shape(), tuple[int, int])
assert_type(t.FLOAT64, t.DType)
assert_type(t.DType.__members__, dict[str, t.DType])
assert_type(t.CsvConfig().usecols, list[str] | None)
assert_type(t.CsvConfig().thousands_separator, str | None)
"""
SNIPPETS = {"typed_use": TYPED_USE, "misuse": MISUSE, "result_types": RESULT_TYPES}


@pytest.fixture(scope="module")
def mypy_errors(tmp_path_factory):
    """Snippet name -> the line numbers of its errors, with the checker's whole report."""
    work = tmp_path_factory.mktemp("typing")
    for name, source in SNIPPETS.items():
        (work / f"{name}.py").write_text(source)
    result = run_mypy_tool(work, "mypy", "--strict", "--no-incremental", "--cache-dir", str(work / "cache"),
                           *(f"{name}.py" for name in SNIPPETS))
    assert f"checked {len(SNIPPETS)} source files" in result.stdout, result.stdout + result.stderr
    lines = {name: {int(n) for n in re.findall(rf"^{name}\.py:(\d+): error", result.stdout, re.M)}
             for name in SNIPPETS}
    return lines, result.stdout


def test_typed_use_of_the_module_checks_clean(mypy_errors):
    lines, report = mypy_errors
    assert lines["typed_use"] == set(), report


def test_misuse_of_the_module_is_reported(mypy_errors):
    lines, report = mypy_errors
    source = MISUSE.splitlines()
    assert lines["misuse"] == {number for number, line in enumerate(source, 1) if "# wrong" in line}, report


def test_checker_sees_precise_result_types(mypy_errors):
    lines, report = mypy_errors
    assert lines["result_types"] == set(), report
