"""Memory that follows the data read rather than the limits asked for, reads that survive a thread
that cannot start, settings that contradict each other, and Arrow text that is not UTF-8."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

import _tulmo_cpp as t


def run_child(script, *args):
    """Runs the script in a fresh interpreter and returns the JSON it prints; a crash fails the test."""
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(script), *map(str, args)],
                            capture_output=True, text=True, env=dict(os.environ), timeout=900)
    assert result.returncode == 0, result.stderr[-3000:]
    return json.loads(result.stdout)


# ------------------------------------------------------------------ a header of a million columns

# The child's own peak: VmHWM starts afresh at exec, where getrusage's maximum keeps the parent's
# resident size when the child was started by vfork.
PEAK = """\
    def peak_bytes():
        status = open("/proc/self/status").read()
        return int(status.split("VmHWM:")[1].split()[0]) * 1024
"""

WIDE_PEAK = PEAK + """\
    import json, sys
    import _tulmo_cpp as t

    path, how = sys.argv[1], sys.argv[2]
    if how == "whole":
        frame, _ = t.CsvReader().read(path)
        shapes = [frame.shape()]
    else:
        reader = t.CsvChunkReader()
        reader.open(path)
        shapes = []
        while (chunk := reader.next_chunk(int(how))) is not None:
            shapes.append(chunk[0].shape())
    print(json.dumps({"shapes": shapes, "peak": peak_bytes()}))
"""


@pytest.fixture(scope="module")
def wide_file(tmp_path_factory):
    """A header of a million names and two rows of small numbers: 11.9 MB."""
    width = 1_000_000
    path = tmp_path_factory.mktemp("wide") / "wide.csv"
    with open(path, "w") as out:
        out.write(",".join(f"c{i}" for i in range(width)) + "\n")
        out.write(",".join("1" for _ in range(width)) + "\n")
        out.write(",".join("2" for _ in range(width)) + "\n")
    return path, width


@pytest.mark.parametrize("how, shapes", [
    ("whole", [[2, 1_000_000]]),
    ("1000", [[2, 1_000_000]]),  # a limit far above the rows the file holds
    ("1", [[1, 1_000_000], [1, 1_000_000]]),
])
def test_slow_wide_header_costs_memory_in_proportion_to_the_file(wide_file, how, shapes):
    path, width = wide_file
    found = run_child(WIDE_PEAK, path, how)
    assert found["shapes"] == shapes
    # Measured on 11.9 MB: the whole read peaks at 44x the file, the chunked reader at 68x
    # (1000-row chunks) and 93x (one-row chunks); a million columns cost about 400 bytes each in
    # the result alone. Before memory followed the data: 89x, and 730x for 1000-row chunks.
    assert found["peak"] < (50 if how == "whole" else 100) * os.path.getsize(path)


HUGE_CHUNK = PEAK + """\
    import json, sys
    import _tulmo_cpp as t

    reader = t.CsvChunkReader(t.CsvConfig(threads=int(sys.argv[2])))
    reader.open(sys.argv[1])
    sizes = []
    while (chunk := reader.next_chunk(int(sys.argv[3]))) is not None:
        sizes.append(chunk[0].num_rows())
    print(json.dumps({"sizes": sizes, "peak": peak_bytes()}))
"""


@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize("chunksize", [10**9, 2**62])
def test_chunk_far_beyond_the_file_takes_room_for_the_rows_read(tmp_path, threads, chunksize):
    path = tmp_path / "small.csv"
    path.write_text("a,b,c\n" + "".join(f"{i},{i / 2},x{i}\n" for i in range(50_000)))
    found = run_child(HUGE_CHUNK, path, threads, chunksize)
    assert found["sizes"] == [50_000]
    assert found["peak"] < 200 * 2**20


# ------------------------------------------------------------------ threads that cannot start

NO_THREADS = """\
    import json, resource, sys
    import _tulmo_cpp as t

    reader = t.CsvChunkReader(t.CsvConfig(threads=4))
    reader.open(sys.argv[1])
    first = reader.next_chunk(1000)  # makes the types final, so later chunks are converted in pieces
    # Room for this process's own allocations, but not for the stack of another thread.
    pages = int(open("/proc/self/statm").read().split()[0])
    limit = pages * resource.getpagesize() + 7 * 2**20
    resource.setrlimit(resource.RLIMIT_AS, (limit, resource.RLIM_INFINITY))
    sizes = []
    while (chunk := reader.next_chunk(50_000)) is not None:
        sizes.append(chunk[0].num_rows())
    print(json.dumps({"first": first[0].num_rows(), "sizes": sizes}))
"""


def test_chunks_are_read_when_no_thread_can_start(tmp_path):
    path = tmp_path / "tall.csv"
    path.write_text("n\n" + "".join(f"{i}\n" for i in range(41_000)))
    found = run_child(NO_THREADS, path)
    assert found == {"first": 1000, "sizes": [40_000]}


# ------------------------------------------------------------------ separators that clash

def clash_calls(path, config):
    reader = t.CsvReader(config)
    return {
        "read": lambda: reader.read(path),
        "scan_schema": lambda: reader.scan_schema(path),
        "scan_range": lambda: reader.scan_range(path, 0, 100),
        "read_range_inferred": lambda: reader.read_range_inferred(path, 0, 100),
        "read_range": lambda: reader.read_range(path, 0, 100, ["string"], 0),
        "chunked": lambda: t.CsvChunkReader(config).open(path),
    }


@pytest.mark.parametrize("fields, message", [
    ({"thousands_separator": "."}, "thousands_separator and decimal_separator are both '.'"),
    ({"delimiter": ";", "decimal_separator": ",", "thousands_separator": ","},
     "thousands_separator and decimal_separator are both ','"),
    ({"decimal_separator": '"'}, "decimal_separator '\"' is also the quote character"),
    ({"thousands_separator": '"'}, "thousands_separator '\"' is also the quote character"),
    ({"delimiter": ";", "decimal_separator": ";", "thousands_separator": ";"},
     "thousands_separator and decimal_separator are both ';'"),
])
def test_separators_that_clash_are_refused_by_every_reader(tmp_path, fields, message):
    path = tmp_path / "v.csv"
    path.write_text("v\n1.5\n")
    for name, call in clash_calls(str(path), t.CsvConfig(**fields)).items():
        with pytest.raises(ValueError) as raised:
            call()
        assert str(raised.value).startswith(message), name


@pytest.mark.parametrize("data, fields, expected", [
    ("v;w\n1.234,5;2\n", {"delimiter": ";", "decimal_separator": ",", "thousands_separator": "."}, 1234.5),
    ('v,w\n"1.234,5",2\n', {"decimal_separator": ",", "thousands_separator": "."}, 1234.5),  # quoted: not a clash
    ('v,w\n"1,234.5",2\n', {"thousands_separator": ","}, 1234.5),
])
def test_separators_apart_read_as_numbers(tmp_path, data, fields, expected):
    path = tmp_path / "v.csv"
    path.write_text(data)
    frame, _ = t.CsvReader(t.CsvConfig(**fields)).read(str(path))
    assert frame.column_by_name("v").to_python_list() == [expected]


# ------------------------------------------------------------------ Arrow text that is not UTF-8

def invalid_text_arrays(pa):
    """(name, array, bad row): each array holds bytes that are not UTF-8 in one valid row."""
    cells = [b"plain", "naïve".encode(), b"\xff\xfe", b"after"]
    offsets = [0]
    for cell in cells:
        offsets.append(offsets[-1] + len(cell))
    data = pa.py_buffer(b"".join(cells))

    def strings(kind, width):
        buffer = pa.py_buffer(b"".join(o.to_bytes(width, "little") for o in offsets))
        return pa.Array.from_buffers(kind, len(cells), [None, buffer, data])

    cut = "日本".encode()[:4]  # a character cut short
    dictionary = pa.DictionaryArray.from_arrays(pa.array([0, 2, 1], pa.int32()), strings(pa.string(), 4))
    return [
        ("utf8", strings(pa.string(), 4), 2),
        ("large_utf8", strings(pa.large_string(), 8), 2),
        ("cut", pa.Array.from_buffers(pa.string(), 2, [None, pa.py_buffer(b"\0\0\0\0\x01\0\0\0\x05\0\0\0"),
                                                        pa.py_buffer(b"a" + cut)]), 1),
        ("dictionary", dictionary, 1),
    ]


def test_from_arrow_refuses_text_that_is_not_utf8():
    pa = pytest.importorskip("pyarrow")
    for name, array, row in invalid_text_arrays(pa):
        table = pa.table({"ok": pa.array(range(len(array))), name: array})
        with pytest.raises(ValueError, match=f"^Column '{name}' holds invalid UTF-8 at row {row}$"):
            t.Frame.from_arrow(table)


def test_from_arrow_takes_valid_text_and_ignores_the_bytes_of_null_rows():
    pa = pytest.importorskip("pyarrow")
    validity = pa.py_buffer(bytes([0b1011]))  # row 2, the one with invalid bytes, is null
    cells = [b"plain", "naïve".encode(), b"\xff", "日本".encode()]
    offsets = [0]
    for cell in cells:
        offsets.append(offsets[-1] + len(cell))
    array = pa.Array.from_buffers(pa.string(), 4, [validity, pa.py_buffer(b"".join(o.to_bytes(4, "little") for o in offsets)),
                                                  pa.py_buffer(b"".join(cells))], null_count=1)
    frame = t.Frame.from_arrow(pa.table({"s": array}))
    assert frame.column_by_name("s").to_python_list() == ["plain", "naïve", None, "日本"]
