"""tulmo_dask against one whole read: the same frame, the same bad rows with the same record numbers and
the same failures, for one file split into byte ranges and for several files read as their concatenation."""

import math
import os
import re
import subprocess
import sys

import pytest

dd = pytest.importorskip("dask.dataframe")
distributed = pytest.importorskip("distributed")

import dask  # noqa: E402
import pandas as pd  # noqa: E402
import pyarrow as pa  # noqa: E402

import _tulmo_cpp as t  # noqa: E402
import tulmo_dask  # noqa: E402

# Both reads warn alike about cells that did not read as their column's type.
pytestmark = pytest.mark.filterwarnings("ignore:cells that did not read:UserWarning")


@pytest.fixture(autouse=True)
def synchronous():
    with dask.config.set(scheduler="synchronous"):
        yield


def outcome(read):
    """("error", message) or ("ok", pandas frame, bad rows as tuples)."""
    try:
        frame, bad_rows = read()
    except RuntimeError as error:
        return "error", str(error)
    return "ok", frame, [(b.row, b.expected, b.actual) for b in bad_rows]


def whole_read(csv, data, on_bad_lines, config):
    def read():
        frame, bad_rows = t.CsvReader(config).read(csv.path(data), on_bad_lines)
        return tulmo_dask._to_pandas(pa.table(frame)), bad_rows
    return outcome(read)


def dask_read(paths, on_bad_lines, config, blocksize):
    def read():
        frame, bad_rows = tulmo_dask.read_csv(paths, config, blocksize=blocksize, on_bad_lines=on_bad_lines,
                                              return_bad_rows=True)
        return frame.compute(), bad_rows
    return outcome(read)


def assert_same(actual, expected, label):
    assert actual[0] == expected[0], (label, actual, expected)
    if expected[0] == "error":
        assert actual[1] == expected[1], label
        return
    pd.testing.assert_frame_equal(actual[1], expected[1], obj=str(label))
    assert actual[2] == expected[2], label


def concatenation(files, head_lines):
    """The files' bytes under the first file's head: later files lose their first head_lines lines, and
    every file's last record ends with a line break."""
    later = [data.split(b"\n", head_lines)[head_lines] if data.count(b"\n") >= head_lines else b""
             for data in files[1:]]
    return b"".join(data + b"\n" if data and not data.endswith((b"\n", b"\r")) else data
                    for data in [files[0], *later])


CRLF = b'a,b\r\n1,"x\r\ny"\r\n2,z\r\n\r\n"\r\n\r\n",3\r\n4,"5\r"\r\n'
QUOTED = b'a,b,c\n1,"x\ny",2\n2,z,\n\n3,"w""\r\n,",2.5\n4.5,"\n\n",1\n7,k\n"p\rq",",\n",\n8,"",9'

# (name, files, config fields, head lines of a file, block sizes): each case read with every block size
# and both policies, compared with one read of the concatenation.
CASES = [
    ("type changes in the last partition",
     [b"a,b\n" + b"1,2\n" * 40 + b"2.5,x\n"], {}, 1, [None, 8, 50]),
    ("type changes in the last file",
     [b"a,b\n1,2\n3,4\n", b"a,b\n5,6\n", b"a,b\n7,true\n8.5,9\n"], {}, 1, [None, 6]),
    ("a column null in one file only, another null everywhere",
     [b"a,b,c\n1,,\n2,,\n", b"a,b,c\n3,4,\n,5,\n"], {}, 1, [None, 5]),
    ("quoted line breaks across every split point",
     [QUOTED], {}, 1, [None, *range(1, len(QUOTED) + 2)]),
    ("CRLF records and quoted CRLF across every split point",
     [CRLF], {}, 1, [None, *range(1, len(CRLF) + 2)]),
    ("quoted line breaks in several files",
     [QUOTED, b"a,b,c\n\"\n1\n\",2,3\n", QUOTED], {}, 1, [None, 3, 7, 11]),
    ("bad rows in several partitions and files",
     [b"a,b\n1,2\n3\n4,5,6\n7,8\n9,10,11\n12,13\n", b"a,b\n\n14\n15,16\n"], {}, 1, [None, 4, 9, 17]),
    ("padded short rows",
     [b"a,b\n1,2\n3\n4,5\n", b"a,b\n6\n"], {"mode": "lenient"}, 1, [None, 5]),
    ("an empty file and a header-only file among others",
     [b"a,b\n1,x\n", b"", b"a,b\n", b"a,b\n2,y\n"], {}, 1, [None, 3]),
    ("only empty files", [b"", b""], {}, 1, [None, 2]),
    ("no header, skipped title lines, a selection and a forced type",
     [b"title\nnote\n1,2,3\n4,5,6\n7,8.5,x\n"],
     {"has_header": False, "skip_rows": 2, "usecols": ["col_2", "col_0"], "dtype": {"col_0": "float64"}},
     2, [None, 4, 9]),
    ("no header in several files", [b"1,2\n3,4\n", b"5,6.5\n", b"7,x\n"], {"has_header": False}, 0, [None, 3]),
    ("title lines above each file's header",
     [b"title\na,b\n1,2\n", b"other\na,b\n3,x\n"], {"skip_rows": 1}, 2, [None, 5]),
    ("a byte-order mark before a later file's header", [b"a,b\n1,2\n", b"\xef\xbb\xbfa,b\n3,4\n"], {}, 1, [None, 5]),
    ("a forced type that does not parse, late",
     [b"a,b\n1,2\n3,4\n", b"a,b\n5,x\n"], {"dtype": {"b": "int64"}}, 1, [None, 4]),
    ("an unterminated quote at the end",
     [b"a,b\n1,2\n3,\"4\n5,6\n7,8\n"], {}, 1, [None, 3, 7, 12]),
    ("a bad row before an unterminated quote, in one partition and in a later file",
     [b"a,b\n1,2\n", b"a,b\n\n3,4\n5,6,7\n8,\"9\n"], {}, 1, [None, 5, 40]),
    ("a NUL byte late in the file",
     [b"a,b\n1,2\n3,4\n5,\x006\n"], {}, 1, [None, 4]),
    ("null tokens, separators and another delimiter",
     [b"a;b\n1.234,5;NA\n2;x\n", b"a;b\nna;3\n"],
     {"delimiter": ";", "decimal_separator": ",", "thousands_separator": ".", "null_values": ["NA"]},
     1, [None, 5]),
]
INVALID_UTF8 = [b"a,b\n1,ok\n2,caf\xe9\n", b"a,b\n3,\xff\xfe\n"]


@pytest.fixture(params=["one pass", "scan, then read"])
def plan(request, monkeypatch):
    """Both plans of read_csv: partitions read while their types are folded (where the rows fit in memory),
    or a scan of every partition before any is read."""
    monkeypatch.setattr(tulmo_dask, "_single_pass_fits", lambda files: request.param == "one pass")
    return request.param


@pytest.mark.parametrize("on_bad_lines", ["skip", "error"])
@pytest.mark.parametrize("name,files,fields,head_lines,blocksizes", CASES, ids=[case[0] for case in CASES])
def test_partitions_read_as_one_whole_read(csv, plan, name, files, fields, head_lines, blocksizes, on_bad_lines):
    config = csv.config(**fields)
    expected = whole_read(csv, concatenation(files, head_lines), on_bad_lines, config)
    paths = [csv.path(data) for data in files]
    for blocksize in blocksizes:
        assert_same(dask_read(paths, on_bad_lines, config, blocksize), expected, (name, blocksize))


@pytest.mark.parametrize("policy", ["strict", "replace", "ignore"])
def test_invalid_utf8_follows_the_policy_as_a_whole_read(csv, policy):
    config = csv.config(encoding_errors=policy)
    expected = whole_read(csv, concatenation(INVALID_UTF8, 1), "error", config)
    assert expected[0] == ("error" if policy == "strict" else "ok")
    paths = [csv.path(data) for data in INVALID_UTF8]
    for blocksize in [None, 3, 9]:
        assert_same(dask_read(paths, "error", config, blocksize), expected, (policy, blocksize))


def test_invalid_text_names_the_record_and_line_of_the_concatenation(csv):
    files = [b"a,b\n1,x\n2,\"y\nz\"\n", b"a,b\n3,w\n4,\"v\nu\xff\"\n"]
    with pytest.raises(RuntimeError) as whole:
        t.CsvReader(t.CsvConfig()).read(csv.path(concatenation(files, 1)))
    assert (whole.value.record, whole.value.line) == (5, 6)
    paths = [csv.path(data) for data in files]
    for blocksize in [None, 3, 9]:
        with pytest.raises(RuntimeError) as split:
            tulmo_dask.read_csv(paths, blocksize=blocksize).compute()
        assert (str(split.value), split.value.record, split.value.line) == (str(whole.value), 5, 6), blocksize
        assert split.value.__notes__ == ["while reading " + paths[1] + " (line 3 of that file)"], blocksize


def test_record_numbers_run_on_across_files_and_partitions(csv):
    # Concatenation: header (1), 1,2 (2), bad (3), 3,4 (4), then the second file's blank line (5) and bad row (6).
    paths = [csv.path(b"a,b\n1,2\n9\n3,4\n"), csv.path(b"a,b\n\n5,6,7\n8,9\n")]
    frame, bad_rows = tulmo_dask.read_csv(paths, blocksize=5, on_bad_lines="skip", return_bad_rows=True)
    assert [(b.row, b.expected, b.actual) for b in bad_rows] == [(3, 2, 1), (6, 2, 3)]
    result = frame.compute()
    assert result["a"].tolist() == [1, 3, 8]
    # Ranges that hold only a bad row or a blank line give no partition; the index counts rows across files.
    assert result.index.tolist() == [0, 1, 2] and frame.divisions == (0, 1, 2, 2)
    with pytest.raises(RuntimeError) as raised:
        tulmo_dask.read_csv(paths, blocksize=5)
    assert (str(raised.value), raised.value.__notes__) == ("CSV row 3 has 1 fields; expected 2",
                                                           ["while reading " + paths[0]])
    clean_first = [csv.path(b"a,b\n1,2\n3,4\n"), paths[1]]
    with pytest.raises(RuntimeError) as raised:
        tulmo_dask.read_csv(clean_first, blocksize=5)
    assert (str(raised.value), raised.value.__notes__) == ("CSV row 5 has 3 fields; expected 2",
                                                           ["while reading " + paths[1]])


def test_a_file_with_other_column_names_is_named(csv):
    first, second, third = csv.path(b"a,b\n1,2\n"), csv.path(b"a,b\n3,4\n"), csv.path(b"a,c\n5,6\n")
    with pytest.raises(RuntimeError, match="Column names of .*input3.csv differ from those of .*input1.csv"):
        tulmo_dask.read_csv([first, second, third])


def test_a_failure_in_a_later_file_names_the_file(csv):
    paths = [csv.path(b"a,b\n1,2"), csv.path(b'a,b\n3,"4\n')]  # the first file ends without a line break
    with pytest.raises(RuntimeError) as raised:
        tulmo_dask.read_csv(paths, blocksize=3)
    assert str(raised.value) == "Unterminated quoted field starting at line 3"  # of the concatenation
    assert raised.value.__notes__ == ["while reading " + paths[1] + " (line 2 of that file)"]


def test_columns_and_nulls_reach_pandas_exactly(csv):
    path = csv.path(b"i,f,b,s,n\n1,nan,true,x,\n,2.5,,,\n")
    frame = tulmo_dask.read_csv(path, blocksize=12)
    assert frame.dtypes.astype(str).tolist() == ["int64[pyarrow]", "double[pyarrow]", "bool[pyarrow]", "string",
                                                 "string"]
    result = frame.compute().reset_index(drop=True)
    assert result.isna().values.tolist() == [[False, False, False, False, True], [True, False, True, True, True]]
    assert math.isnan(result["f"][0]) and result["i"][0] == 1 and result["b"][0] is True


def test_globs_and_lists_give_files_in_order(csv):
    paths = [csv.path(b"a\n1\n"), csv.path(b"a\n2\n"), csv.path(b"a\n3\n")]
    pattern = paths[0].replace("input1", "input*")
    assert tulmo_dask.read_csv(pattern).compute()["a"].tolist() == [1, 2, 3]
    assert tulmo_dask.read_csv(paths[::-1]).compute()["a"].tolist() == [3, 2, 1]
    with pytest.raises(FileNotFoundError, match="No files match"):
        tulmo_dask.read_csv(pattern.replace("input", "missing"))
    with pytest.raises(RuntimeError, match="Cannot open file: "):
        tulmo_dask.read_csv(paths[0] + ".missing", blocksize=10)


def test_to_csv_writes_each_partition_and_reads_back(csv, tmp_path):
    source = csv.path(b"a,b,c\n1,\"x,\ny\",true\n2,=1+1,\n" + b"3,z,false\n" * 5)
    frame = tulmo_dask.read_csv(source, blocksize=20)
    written = tulmo_dask.to_csv(frame, str(tmp_path / "part-*.csv"), t.CsvWriteConfig(escape_formulas=True))
    assert written == [str(tmp_path / f"part-{n}.csv") for n in range(frame.npartitions)] and len(written) > 2
    back = tulmo_dask.read_csv(written).compute().reset_index(drop=True)
    expected = frame.compute().reset_index(drop=True)
    expected["b"] = expected["b"].replace("=1+1", "'=1+1")
    pd.testing.assert_frame_equal(back, expected)
    with pytest.raises(ValueError, match="needs a '\\*'"):
        tulmo_dask.to_csv(frame, str(tmp_path / "out.csv"))


ROWS = b"a,b\n" + b"".join(b"%d,text %d\n" % (r, r) for r in range(2000))  # about 26 KB
LATER = 10**9  # a modification time one second on


def truncated_at_a_line_break(data):
    return data[:data.index(b"\n", len(data) // 2) + 1]


def same_size_other_content(data):
    return data.replace(b"text 1999", b"TEXT 1999")


def rewritten_longer(data):
    return data + b"2000,text 2000\n"


# (how the file changes, how far its modification time moves, what the message names)
FILE_CHANGES = [
    (truncated_at_a_line_break, LATER, "size, modification time, content"),
    (same_size_other_content, 0, "content"),
    (same_size_other_content, LATER, "modification time, content"),
    (rewritten_longer, LATER, "size, modification time, content"),
]


def change_file(path, change, mtime_step):
    """Rewrites the file in place with change(its bytes), its modification time moved on by mtime_step ns."""
    before = os.stat(path)
    with open(path, "r+b") as file:
        data = change(file.read())
        file.seek(0)
        file.write(data)
        file.truncate()
    os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns + mtime_step))


@pytest.mark.parametrize("blocksize", [None, 5000])
@pytest.mark.parametrize("change, mtime_step, changes", FILE_CHANGES,
                         ids=[f"{c[0].__name__}, time +{c[1]}" for c in FILE_CHANGES])
def test_a_file_changed_after_read_csv_fails_compute_naming_it(csv, plan, change, mtime_step, changes, blocksize):
    """Also where step 1 kept the rows: a result must not depend on which partitions were kept."""
    path = csv.path(ROWS)
    frame = tulmo_dask.read_csv(path, blocksize=blocksize)
    assert len(frame.compute()) == 2000  # computing again reads the same file
    change_file(path, change, mtime_step)
    with pytest.raises(tulmo_dask.FileChangedError) as info:
        frame.compute()
    assert str(info.value) == f"{path} changed after the Dask graph was built ({changes})"


def test_a_file_removed_after_read_csv_fails_compute_naming_it(csv, plan):
    path = csv.path(ROWS)
    frame = tulmo_dask.read_csv(path, blocksize=5000)
    os.remove(path)
    with pytest.raises(tulmo_dask.FileChangedError, match=re.escape(f"{path} changed after the Dask graph was "
                                                                     "built (removed)")):
        frame.compute()


def test_a_file_that_changes_while_read_csv_runs_is_named(csv, plan, monkeypatch):
    """The tasks that scan (and, in one pass, read) the partitions check the file too."""
    path = csv.path(ROWS)
    take_snapshot = tulmo_dask._snapshot

    def snapshot_then_change(name):
        snapshot = take_snapshot(name)
        change_file(name, truncated_at_a_line_break, LATER)
        return snapshot

    monkeypatch.setattr(tulmo_dask, "_snapshot", snapshot_then_change)
    with pytest.raises(tulmo_dask.FileChangedError, match=re.escape(f"{path} changed after the Dask graph")):
        tulmo_dask.read_csv(path, blocksize=5000)


def test_only_the_changed_file_is_named(csv, plan):
    paths = [csv.path(ROWS), csv.path(ROWS)]
    frame = tulmo_dask.read_csv(paths)
    change_file(paths[1], rewritten_longer, LATER)
    with pytest.raises(tulmo_dask.FileChangedError, match=re.escape(paths[1])):
        frame.compute()


def test_the_module_imports_without_dask():
    code = "import sys, _tulmo_cpp, tulmo_dask; assert not [m for m in sys.modules if m.startswith('dask')]"
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr


@pytest.fixture(scope="module")
def cluster():
    """Two worker processes, shared by the module's cluster tests; its web server takes any free port."""
    with distributed.LocalCluster(processes=True, n_workers=2, threads_per_worker=1,
                                  dashboard_address=":0") as local, distributed.Client(local) as client:
        yield client


@pytest.mark.parametrize("on_bad_lines", ["skip", "error"])
@pytest.mark.parametrize("name,files,fields,head_lines,blocksizes", CASES, ids=[case[0] for case in CASES])
def test_cases_read_on_a_cluster_as_one_whole_read(csv, cluster, plan, name, files, fields, head_lines, blocksizes,
                                                   on_bad_lines):
    """The table of cases on worker processes, whose partitions reach this process through Dask's
    serialization: the whole file and the first block size."""
    config = csv.config(**fields)
    expected = whole_read(csv, concatenation(files, head_lines), on_bad_lines, config)
    paths = [csv.path(data) for data in files]
    with dask.config.set(scheduler=cluster):
        for blocksize in blocksizes[:2]:
            assert_same(dask_read(paths, on_bad_lines, config, blocksize), expected, (name, blocksize))


def test_on_a_cluster_of_two_worker_processes(csv, cluster, plan, tmp_path):
    files = [QUOTED, b"a,b,c\n9,\"\n\",1\n5,6\n", QUOTED]
    expected = whole_read(csv, concatenation(files, 1), "skip", csv.config())
    paths = [csv.path(data) for data in files]
    with dask.config.set(scheduler=cluster):
        assert_same(dask_read(paths, "skip", csv.config(), 9), expected, "cluster")
        written = tulmo_dask.to_csv(tulmo_dask.read_csv(paths, blocksize=9, on_bad_lines="skip"),
                                    str(tmp_path / "out-*.csv"))
        failure = dask_read(paths, "error", csv.config(), 9)
    assert failure == whole_read(csv, concatenation(files, 1), "error", csv.config())
    back = tulmo_dask.read_csv(written).compute().reset_index(drop=True)
    pd.testing.assert_frame_equal(back, expected[1])


def test_a_changed_file_fails_on_a_cluster(csv, cluster, plan):
    path = csv.path(ROWS)
    with dask.config.set(scheduler=cluster):
        frame = tulmo_dask.read_csv(path, blocksize=5000)
        change_file(path, truncated_at_a_line_break, LATER)
        with pytest.raises(tulmo_dask.FileChangedError, match=re.escape(f"{path} changed after the Dask graph")):
            frame.compute()


def test_partitions_travel_as_their_arrow_buffers():
    """Dask sends a partition's Arrow chunks as their buffers and rebuilds the columns around the bytes it
    received; a small slice of large buffers sends its own bytes only, and other columns go by pickle."""
    import numpy as np
    from distributed.protocol import deserialize, serialize
    from tulmo_dask.transport import ArrowFrame

    def arrow(*chunks):
        return pd.arrays.ArrowExtensionArray(pa.chunked_array(chunks))

    large = pa.array(range(100_000), pa.int64())
    frame = ArrowFrame({
        "i": arrow(pa.array([1, None, 3]), pa.array([4, 5, None])),
        "s": pd.arrays.ArrowStringArray(pa.chunked_array([pa.array(["x", None, "z"], pa.large_string()),
                                                          pa.array(["", "v", "w"], pa.large_string())]),
                                        dtype=pd.StringDtype("pyarrow")),
        "b": arrow(pa.array([True, None, False]), pa.array([True, False, None])),
        "sliced": arrow(pa.array([0, 1, 2, 3, 4, 5, 6, 7]).slice(2, 6)),
        "small slice of a large array": arrow(large.slice(500, 6)),
        "null": arrow(pa.nulls(6)),
        "dictionary": arrow(pa.array(["a", "b", "a", "c", "b", "a"]).dictionary_encode()),
        "numpy": np.arange(6),
        "objects": np.array(["a", 1, None, 2.5, "b", ()], dtype=object),
    }, index=pd.Index([10, 11, 12, 13, 14, 15]))
    frame.columns = ["i", "s", "b", "i", "small slice", "null", "dictionary", "numpy", "objects"]  # a label twice
    frame.attrs = {"source": "test"}

    header, frames = serialize(frame, serializers=["dask"])
    assert header["serializer"] == "dask"
    assert sum(memoryview(f).nbytes for f in frames) < large.nbytes
    back = deserialize(header, frames)
    assert type(back) is ArrowFrame and back.attrs == frame.attrs
    pd.testing.assert_frame_equal(back, frame)
    received = {pa.py_buffer(f).address for f in frames}
    strings = back.iloc[:, 1].array.__arrow_array__()
    assert strings.num_chunks == 2  # not joined into one new array
    assert {buffer.address for chunk in strings.chunks for buffer in chunk.buffers() if buffer} <= received


def test_a_frame_sent_to_a_worker_arrives_equal(cluster):
    import tulmo

    frame = tulmo.Frame({"s": ["x", None, "é"], "f": [1.5, float("nan"), -0.0], "i": [1, None, 3],
                         "b": [True, None, False]})
    seen_there = cluster.submit(lambda received: (received.shape, received.dtypes, received == frame), frame).result()
    assert seen_there == (frame.shape, frame.dtypes, True)
    assert cluster.submit(lambda received: received, frame).result() == frame
