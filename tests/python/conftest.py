"""Shared helpers for the reader tests: CSV bytes on disk, configurations, frames as plain Python values."""

import math

import pytest

import _tulmo_cpp as t


class CsvFiles:
    """Writes CSV bytes into the test's temporary directory and reads them back."""

    def __init__(self, tmp_path):
        self.tmp_path = tmp_path
        self.count = 0

    def path(self, data: bytes) -> str:
        self.count += 1
        target = self.tmp_path / f"input{self.count}.csv"
        target.write_bytes(data)
        return str(target)

    @staticmethod
    def config(**fields) -> t.CsvConfig:
        config = t.CsvConfig()
        for name, value in fields.items():
            setattr(config, name, value)
        return config

    def read(self, data: bytes, on_bad_lines="error", **fields):
        return t.CsvReader(self.config(**fields)).read(self.path(data), on_bad_lines)

    @staticmethod
    def values(frame) -> dict:
        """Column name -> list of cells (None for null), in column order."""
        columns = (frame.column_by_index(i) for i in range(frame.num_cols()))
        return {column.name(): column.to_python_list() for column in columns}

    @staticmethod
    def types(frame) -> dict:
        """Column name -> DType, in column order."""
        columns = (frame.column_by_index(i) for i in range(frame.num_cols()))
        return {column.name(): column.dtype() for column in columns}

    @staticmethod
    def same_cell(a, b) -> bool:
        """Equality that also holds for NaN and tells 0.0 from -0.0 and 1 from 1.0 or True."""
        if isinstance(a, float) and isinstance(b, float):
            if math.isnan(a) or math.isnan(b):
                return math.isnan(a) and math.isnan(b)
            return a == b and math.copysign(1.0, a) == math.copysign(1.0, b)
        return type(a) is type(b) and a == b

    @classmethod
    def same_cells(cls, actual, expected) -> bool:
        return len(actual) == len(expected) and all(map(cls.same_cell, actual, expected))


@pytest.fixture
def csv(tmp_path):
    return CsvFiles(tmp_path)


S3_BUCKET = "tulmo-tests"


@pytest.fixture(scope="module")
def s3():
    """An S3 server on the loopback interface for the test module, with the bucket S3_BUCKET: its client and
    the storage_options (for s3fs) that reach it."""
    moto_server = pytest.importorskip("moto.server")
    boto3 = pytest.importorskip("boto3")
    pytest.importorskip("s3fs")
    server = moto_server.ThreadedMotoServer(ip_address="127.0.0.1", port=0, verbose=False)
    server.start()
    host, port = server.get_host_and_port()
    endpoint = f"http://{host}:{port}"
    client = boto3.client("s3", endpoint_url=endpoint, region_name="us-east-1", aws_access_key_id="test",
                          aws_secret_access_key="test")
    client.create_bucket(Bucket=S3_BUCKET)
    options = {"key": "test", "secret": "test", "use_listings_cache": False,
               "client_kwargs": {"endpoint_url": endpoint, "region_name": "us-east-1"}}
    yield client, options
    server.stop()


def pytest_configure(config):
    config.addinivalue_line("markers", "install: builds and installs the package into a scratch environment "
                                       "(compiles the extension once); -m 'not install' leaves it out")
