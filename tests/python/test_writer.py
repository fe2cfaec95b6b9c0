import contextlib
import math
import os
import pathlib
import random
import struct
import subprocess
import sys
import textwrap

import pytest

import _tulmo_cpp as t
from lock_probe import ticks_during


def write_bytes(tmp_path, frame, config=None):
    path = tmp_path / "out.csv"
    writer = t.CsvWriter() if config is None else t.CsvWriter(config)
    assert writer.write(frame, str(path)) is None
    return path.read_bytes()


def make_config(**fields):
    config = t.CsvWriteConfig()
    for name, value in fields.items():
        setattr(config, name, value)
    return config


def test_config_defaults():
    config = t.CsvWriteConfig()
    assert config.delimiter == ","
    assert config.write_header is True
    assert config.line_terminator == "\n"
    assert config.escape_formulas is False


def test_config_takes_only_field_keywords():
    assert t.CsvWriteConfig(delimiter=";").delimiter == ";"
    with pytest.raises(TypeError, match="unexpected keyword argument 'quotechar'"):
        t.CsvWriteConfig(quotechar="'")
    with pytest.raises(TypeError):
        t.CsvWriteConfig(";")


def test_config_has_no_other_attributes():
    with pytest.raises(AttributeError):
        t.CsvWriteConfig().quotechar = "'"


@pytest.mark.parametrize(
    "value, message",
    [
        ("", "Cannot convert empty string to a character"),
        (";;", "Expected a character, but multi-character string found"),
        (None, "Cannot convert None to a character"),
        ("\u0100", "Character code point not in range(0x100)"),
    ],
)
def test_bad_delimiter_leaves_field_unchanged(value, message):
    config = make_config(delimiter=";")
    with pytest.raises(ValueError) as info:
        config.delimiter = value
    assert str(info.value) == message
    assert config.delimiter == ";"


def test_field_conversions():
    config = t.CsvWriteConfig()
    config.write_header = 0
    assert config.write_header is False
    config.escape_formulas = None
    assert config.escape_formulas is False
    with pytest.raises(TypeError):
        config.write_header = "yes"
    config.line_terminator = b"\r\n"
    assert config.line_terminator == "\r\n"
    config.delimiter = "\t"
    assert config.delimiter == "\t"


def test_default_writer(tmp_path):
    frame = t.Frame.from_dict({"a": [1, None], "b": ["x", "y,z"]})
    assert write_bytes(tmp_path, frame) == b'a,b\n1,x\n,"y,z"\n'


@pytest.mark.parametrize(
    "fields, data, expected",
    [
        ({"delimiter": "\t"}, {"a": ["x,y", "p\tq"], "b": [1, 2]}, b'a\tb\nx,y\t1\n"p\tq"\t2\n'),
        ({"line_terminator": "\r\n"}, {"s": ["a", "b\nc"]}, b's\r\na\r\n"b\nc"\r\n'),
        ({"line_terminator": ""}, {"i": [1, 2]}, b"i12"),
        ({"write_header": False}, {"b": [True, None, False]}, b'true\n""\nfalse\n'),  # a lone empty field is quoted
        (
            {"escape_formulas": True},
            {"=x": ["=SUM(A1)", "-5", "a=b", "+1,2"], "i": [-5, -5, -5, -5]},
            b"=x,i\n'=SUM(A1),-5\n'-5,-5\na=b,-5\n\"'+1,2\",-5\n",
        ),
        ({}, {"d": [0.1, 100.0, 1e-7, math.nan, -math.inf]}, b"d\n0.10000000000000001\n100\n9.9999999999999995e-08\nnan\n-inf\n"),
        ({}, {"s": ['he said "hi"', " pad ", ""]}, b's\n"he said ""hi"""\n pad \n""\n'),
    ],
)
def test_config_fields_reach_the_writer(tmp_path, fields, data, expected):
    assert write_bytes(tmp_path, t.Frame.from_dict(data), make_config(**fields)) == expected


def test_latin1_delimiter_is_written_as_one_byte(tmp_path):
    frame = t.Frame.from_dict({"a": [1], "b": ["x\xe9y"]})
    # The text holds the UTF-8 bytes C3 A9, not the single byte E9, so it is not quoted.
    assert write_bytes(tmp_path, frame, make_config(delimiter="\xe9")) == b"a\xe9b\n1\xe9x\xc3\xa9y\n"


def test_empty_frames(tmp_path):
    assert write_bytes(tmp_path, t.Frame(3)) == b"\n\n\n\n"
    assert write_bytes(tmp_path, t.Frame(), make_config(write_header=False)) == b""


def test_writer_keeps_its_own_copy_of_the_config(tmp_path):
    config = make_config(delimiter=";")
    writer = t.CsvWriter(config=config)
    config.delimiter = "|"
    config.write_header = False
    path = tmp_path / "out.csv"
    writer.write(t.Frame.from_dict({"a": [1], "b": [2]}), str(path))
    assert path.read_bytes() == b"a;b\n1;2\n"


def test_write_parameters_are_positional(tmp_path):
    frame = t.Frame.from_dict({"a": [1]})
    with pytest.raises(TypeError):
        t.CsvWriter().write(frame=frame, path=str(tmp_path / "out.csv"))


@pytest.mark.parametrize("bad_frame, bad_path", [("not a frame", "x.csv"), (None, "x.csv"), ("frame", 5)])
def test_write_argument_types(tmp_path, bad_frame, bad_path):
    frame = t.Frame.from_dict({"a": [1]}) if bad_frame == "frame" else bad_frame
    with pytest.raises(TypeError):
        t.CsvWriter().write(frame, bad_path)


def test_path_objects_are_paths_and_other_objects_are_refused(tmp_path):
    t.CsvWriter().write(t.Frame.from_dict({"a": [1]}), pathlib.Path(tmp_path / "out.csv"))
    assert (tmp_path / "out.csv").read_bytes() == b"a\n1\n"
    with pytest.raises(TypeError):
        t.CsvWriter().write(t.Frame(), 5)


def test_unopenable_path_raises_runtime_error(tmp_path):
    for path in (str(tmp_path / "missing" / "out.csv"), str(tmp_path)):
        with pytest.raises(RuntimeError) as info:
            t.CsvWriter().write(t.Frame(), path)
        assert str(info.value) == "Could not open file for writing: " + path


@pytest.mark.skipif(not pathlib.Path("/dev/full").exists(), reason="needs /dev/full")
def test_failed_write_raises_runtime_error():
    with pytest.raises(RuntimeError) as info:
        t.CsvWriter().write(t.Frame.from_dict({"a": [1]}), "/dev/full")
    assert str(info.value) == "Failed to write CSV file: /dev/full"


def test_doubles_match_the_general_17_format(tmp_path):
    rng = random.Random(7)
    values = [struct.unpack("<d", struct.pack("<Q", rng.getrandbits(64)))[0] for _ in range(2000)]
    values += [0.0, -0.0, 1.0, 1e16, 1e17, 5e-324, 1.7976931348623157e308, -math.nan, math.inf]
    lines = write_bytes(tmp_path, t.Frame.from_dict({"d": values})).decode().split("\n")
    assert lines[0] == "d" and lines[-1] == ""
    expected = ["nan" if math.isnan(v) else "%.17g" % v for v in values]
    assert lines[1:-1] == expected
    # Seventeen significant digits bring every finite value back exactly.
    assert all(float(text) == v for text, v in zip(lines[1:-1], values) if math.isfinite(v))


def test_one_column_rows_with_empty_cells_survive_a_round_trip(tmp_path):
    path = str(tmp_path / "one.csv")
    frame = t.Frame.from_dict({"s": ["a", None, "", "b"]})
    t.CsvWriter().write(frame, path)
    back, bad = t.CsvReader().read(path)
    assert bad == []
    # Empty text and null both come back as null, but no row is lost as a blank line.
    assert back.column_by_name("s").to_python_list() == ["a", None, None, "b"]


def test_threads_field():
    config = t.CsvWriteConfig()
    assert config.threads == 0
    config.threads = 3
    assert config.threads == 3
    with pytest.raises(TypeError):
        config.threads = -1
    assert config.threads == 3


def assorted_frame(rows):
    """Cells drawn in turn from pools of different lengths: quotes, line breaks, formula triggers, nulls and
    extreme doubles in every combination of neighbours."""
    texts = ["plain", 'he said "hi"', "a\nb", "c\r\nd", "x,y", "=SUM(A1)", "-5", "+1,2", "@x", "\tt", "", None,
             "w" * 15 + '"' + "w" * 20, "é" * 9 + ","]
    ints = [0, -1, -2**63, 2**63 - 1, None]
    doubles = [0.1, -0.0, 5e-324, 1.7976931348623157e308, math.nan, math.inf, 1e17, 1e-7, 2.0**-25, None]
    return t.Frame.from_dict({
        "s": [texts[r % len(texts)] for r in range(rows)],
        "i": [ints[r % len(ints)] for r in range(rows)],
        "d": [doubles[r % len(doubles)] for r in range(rows)],
        "b": [None if r % 3 == 0 else r % 2 == 0 for r in range(rows)],
    })


@pytest.mark.parametrize("fields", [{}, {"escape_formulas": True, "delimiter": ";", "line_terminator": "\r\n"}])
def test_same_bytes_at_any_thread_count(tmp_path, fields):
    frame = assorted_frame(40_000)  # several blocks of rows
    written = {threads: write_bytes(tmp_path, frame, make_config(threads=threads, **fields)) for threads in (1, 2, 7)}
    assert written[2] == written[1] and written[7] == written[1]
    assert written[1].count(b"'=SUM(A1)") == (len(range(5, 40_000, 14)) if fields else 0)  # rows with "=SUM(A1)"
    one_column = t.Frame.from_dict({"s": ["", None, "x"] * 20_000})
    assert write_bytes(tmp_path, one_column, make_config(threads=7)) == b's\n' + b'""\n""\nx\n' * 20_000


def test_write_releases_the_lock(tmp_path):
    frame = assorted_frame(400_000)
    path = str(tmp_path / "big.csv")
    _, ticks = ticks_during(lambda: t.CsvWriter(make_config(threads=1)).write(frame, path))
    assert ticks > 10
    assert pathlib.Path(path).read_bytes() == write_bytes(tmp_path, frame)


# ----------------------------------------------------------------------------------------------------------
# Failed writes: the old file survives whole and no temporary file is left
# ----------------------------------------------------------------------------------------------------------

OLD_CONTENT = b"old content\n"


def run_or_skip(command, reason):
    try:
        succeeded = subprocess.run(command, capture_output=True).returncode == 0
    except FileNotFoundError:  # no such program here
        succeeded = False
    if not succeeded:
        pytest.skip(reason)


def mount_tmpfs(directory, options, undo):
    run_or_skip(["mount", "-t", "tmpfs", "-o", options, "tmpfs", str(directory)], "cannot mount a tmpfs here")
    undo.callback(subprocess.run, ["umount", "-l", str(directory)], check=True)


def put_old_file(directory, undo=None):
    (directory / "old.csv").write_bytes(OLD_CONTENT)


def on_full_disk(directory, undo):
    mount_tmpfs(directory, "size=64k", undo)
    put_old_file(directory)


def without_free_inodes(directory, undo):
    mount_tmpfs(directory, "nr_inodes=8", undo)
    put_old_file(directory)
    with pytest.raises(OSError):
        for number in range(8):
            (directory / f"filler{number}").touch()


def in_immutable_directory(directory, undo):
    # Root passes over permission bits, but not over an immutable directory.
    put_old_file(directory)
    run_or_skip(["chattr", "+i", str(directory)], "cannot make a directory immutable here")
    undo.callback(subprocess.run, ["chattr", "-i", str(directory)], check=True)


def with_second_hard_link(directory, undo):
    put_old_file(directory)
    os.link(directory / "old.csv", directory / "second.csv")


def write_here(path):
    t.CsvWriter().write(t.Frame.from_dict({"s": ["row %d with a little text" % r for r in range(50_000)]}), path)


def write_under_size_limit(path):
    """A write of about 50 KB in a child process whose files may not pass 4 KiB: a write past that fails with
    EFBIG."""
    code = textwrap.dedent(f"""
        import resource, signal, sys
        import _tulmo_cpp as t
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (4096, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
        try:
            t.CsvWriter().write(t.Frame.from_dict({{"i": list(range(10_000))}}), sys.argv[1])
        except RuntimeError as error:
            sys.exit(str(error))
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    child = subprocess.run([sys.executable, "-c", code, path], capture_output=True, text=True, env=env)
    assert child.returncode == 1
    raise RuntimeError(child.stderr.strip())


@pytest.mark.parametrize("prepare, write, message", [
    pytest.param(on_full_disk, write_here, "Failed to write CSV file: {}", id="disk full"),
    pytest.param(put_old_file, write_under_size_limit, "Failed to write CSV file: {}", id="file size limit"),
    pytest.param(without_free_inodes, write_here, "Could not open file for writing: {} (no temporary file can be made "
                 "in its directory: No space left on device)", id="no free inode"),
    pytest.param(in_immutable_directory, write_here, "Could not open file for writing: {} (no temporary file can be "
                 "made in its directory: Operation not permitted)", id="immutable directory"),
    pytest.param(with_second_hard_link, write_here, "Could not open file for writing: {} (it has 2 hard links; only a "
                 "file with one name is replaced)", id="second hard link"),
])
def test_failed_write_keeps_the_old_file_and_leaves_no_temporary(tmp_path, prepare, write, message):
    # A directory that vanishes during the write is covered by the native tests, which can act between
    # the last byte and the rename.
    directory = tmp_path / "out"
    directory.mkdir()
    with contextlib.ExitStack() as undo:
        prepare(directory, undo)
        names = sorted(os.listdir(directory))
        path = str(directory / "old.csv")
        with pytest.raises(RuntimeError) as info:
            write(path)
        assert str(info.value) == message.format(path)
        assert (directory / "old.csv").read_bytes() == OLD_CONTENT
        assert sorted(os.listdir(directory)) == names


@pytest.mark.parametrize("links", [
    [("link.csv", "target.csv")],
    [("link.csv", "sub/middle.csv"), ("sub/middle.csv", "../target.csv")],
], ids=["one link", "a chain of links"])
def test_symbolic_link_stays_and_its_target_is_replaced(tmp_path, links):
    (tmp_path / "sub").mkdir()
    (tmp_path / "target.csv").write_bytes(OLD_CONTENT)
    for name, target in links:
        (tmp_path / name).symlink_to(target)
    names = sorted(str(path.relative_to(tmp_path)) for path in tmp_path.rglob("*"))
    t.CsvWriter().write(t.Frame.from_dict({"a": [1]}), str(tmp_path / links[0][0]))
    assert (tmp_path / "target.csv").read_bytes() == b"a\n1\n"
    assert all(os.readlink(tmp_path / name) == target for name, target in links)
    assert sorted(str(path.relative_to(tmp_path)) for path in tmp_path.rglob("*")) == names
