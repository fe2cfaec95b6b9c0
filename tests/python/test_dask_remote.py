"""tulmo_dask.read_csv through fsspec: the table of cases read from a local S3 server as from local files,
byte ranges fetched alone, and the other URL kinds and keywords."""

import itertools
import re

import pytest

dd = pytest.importorskip("dask.dataframe")
distributed = pytest.importorskip("distributed")
pytest.importorskip("moto.server")
pytest.importorskip("boto3")
pytest.importorskip("s3fs")

import dask  # noqa: E402
import fsspec  # noqa: E402
import pandas as pd  # noqa: E402

import tulmo_dask  # noqa: E402
from test_dask import (CASES, QUOTED, ROWS, assert_same, concatenation, dask_read, outcome,  # noqa: E402,F401
                       plan, synchronous, truncated_at_a_line_break, whole_read)
from conftest import S3_BUCKET as BUCKET  # noqa: E402,F401
from tulmo_dask import remote  # noqa: E402

pytestmark = pytest.mark.filterwarnings("ignore:cells that did not read:UserWarning")

_names = itertools.count()


def upload(s3, files):
    """The files as objects under a new prefix; their URLs."""
    prefix = f"case{next(_names)}"
    return [s3.put(f"{prefix}/part-{number:02d}.csv", data) for number, data in enumerate(files)]


def s3_read(urls, on_bad_lines, config, blocksize, options):
    def read():
        frame, bad_rows = tulmo_dask.read_csv(urls, config, blocksize=blocksize, on_bad_lines=on_bad_lines,
                                              return_bad_rows=True, storage_options=options)
        return frame.compute(), bad_rows
    return outcome(read)


@pytest.mark.parametrize("on_bad_lines", ["skip", "error"])
@pytest.mark.parametrize("name,files,fields,head_lines,blocksizes", CASES, ids=[case[0] for case in CASES])
def test_cases_read_through_s3_as_one_whole_read(csv, s3, plan, name, files, fields, head_lines, blocksizes,
                                                 on_bad_lines):
    config = csv.config(**fields)
    expected = whole_read(csv, concatenation(files, head_lines), on_bad_lines, config)
    urls = upload(s3, files)
    for blocksize in blocksizes[:3]:
        assert_same(s3_read(urls, on_bad_lines, config, blocksize, s3.options), expected, (name, blocksize))


@pytest.fixture(scope="module")
def cluster():
    with distributed.LocalCluster(processes=True, n_workers=2, threads_per_worker=1,
                                  dashboard_address=":0") as local, distributed.Client(local) as client:
        yield client


@pytest.mark.parametrize("name,files,fields,head_lines,blocksizes", CASES, ids=[case[0] for case in CASES])
def test_cases_read_through_s3_on_a_cluster(csv, s3, cluster, name, files, fields, head_lines, blocksizes):
    config = csv.config(**fields)
    urls = upload(s3, files)
    with dask.config.set(scheduler=cluster):
        for on_bad_lines in ["skip", "error"]:
            expected = whole_read(csv, concatenation(files, head_lines), on_bad_lines, config)
            assert_same(s3_read(urls, on_bad_lines, config, blocksizes[-1], s3.options), expected, name)


def test_a_glob_of_s3_files_with_keywords_and_the_path_column(csv, s3):
    files = [b"a,b,c\n1,x,2\n", b"a,b,c\n3,y,4.5\n5,z,6\n"]
    urls = upload(s3, files)
    pattern = urls[0].replace("part-00", "part-*")
    frame = tulmo_dask.read_csv(pattern, storage_options=s3.options, usecols=["c", "a"], dtype={"a": "float64"},
                                include_path_column=True)
    result = frame.compute()
    assert result.columns.tolist() == ["c", "a", "path"]  # in the order usecols gives
    assert result["a"].tolist() == [1.0, 3.0, 5.0] and str(result["a"].dtype) == "double[pyarrow]"
    assert result["path"].tolist() == [urls[0], urls[1], urls[1]]
    named = tulmo_dask.read_csv(urls, storage_options=s3.options, include_path_column="source").compute()
    assert named["source"].tolist() == result["path"].tolist()
    with pytest.raises(ValueError, match="already have a column named 'a'"):
        tulmo_dask.read_csv(urls, storage_options=s3.options, include_path_column="a")
    with pytest.raises(FileNotFoundError, match="No files match"):
        tulmo_dask.read_csv(pattern.replace("part-", "none-"), storage_options=s3.options)


@pytest.mark.parametrize("field", [b"a quoted field, with a comma", b"a quoted field\nover two lines"])
def test_byte_ranges_fetch_their_range_the_head_and_the_run_on(csv, s3, plan, monkeypatch, field):
    """Every fetch lies in the file's head or in one partition's range and the run-on past its end. Where
    the split points fall between records, the bytes fetched add up to about the file's size per read;
    where they fall inside quoted fields, the combine scans each range once more."""
    data = b"id,text\n" + b"".join(b'%d,"%d: %s"\n' % (n, n, field) for n in range(120_000))
    urls = upload(s3, [data])
    fetched = []
    fetch = remote._SparseCopy._fetch
    monkeypatch.setattr(remote._SparseCopy, "_fetch", lambda copy, pieces: (fetched.extend(pieces),
                                                                             fetch(copy, pieces)))
    blocksize, run_on = 1 << 20, 64 * 1024
    frame = tulmo_dask.read_csv(urls[0], blocksize=blocksize, storage_options=s3.options)
    result = frame.compute()
    assert len(result) == 120_000 and result["text"].iloc[-1] == "119999: " + field.decode()
    for begin, end in fetched:
        nominal = begin // blocksize * blocksize
        assert end <= run_on or end <= nominal + blocksize + run_on + 1024, (begin, end)
    reads = (1 if plan == "one pass" else 2) + (b"\n" in field)
    assert sum(end - begin for begin, end in fetched) < reads * len(data) * 1.3


def test_a_changed_s3_object_fails_compute_naming_it(csv, s3, plan):
    urls = upload(s3, [ROWS])
    frame = tulmo_dask.read_csv(urls[0], blocksize=5000, storage_options=s3.options)
    assert len(frame.compute()) == 2000
    s3.client.put_object(Bucket=BUCKET, Key=urls[0].split("/", 3)[3], Body=truncated_at_a_line_break(ROWS))
    with pytest.raises(tulmo_dask.FileChangedError,
                       match=re.escape(f"{urls[0]} changed after the Dask graph was built (size, content)")):
        frame.compute()
    s3.client.delete_object(Bucket=BUCKET, Key=urls[0].split("/", 3)[3])
    with pytest.raises(tulmo_dask.FileChangedError, match=re.escape("(removed)")):
        frame.compute()


def test_memory_and_file_urls(csv, tmp_path):
    files = [QUOTED, b"a,b,c\n9,\"\n\",1\n"]
    expected = whole_read(csv, concatenation(files, 1), "skip", csv.config())
    memory = fsspec.filesystem("memory")
    urls = []
    for number, data in enumerate(files):
        memory.pipe(f"/tulmo-tests/m{number}.csv", data)
        urls.append(f"memory:///tulmo-tests/m{number}.csv")
    for blocksize in [None, 9]:
        assert_same(dask_read(urls, "skip", csv.config(), blocksize), expected, ("memory", blocksize))
        local = ["file://" + csv.path(data) for data in files]
        assert_same(dask_read(local, "skip", csv.config(), blocksize), expected, ("file", blocksize))
    frame = tulmo_dask.read_csv("memory:///tulmo-tests/m*.csv", include_path_column=True, on_bad_lines="skip").compute()
    assert pd.unique(frame["path"]).tolist() == ["memory:///tulmo-tests/m0.csv", "memory:///tulmo-tests/m1.csv"]
