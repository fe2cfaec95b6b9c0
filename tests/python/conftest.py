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
    """An S3 server on the loopback interface for the test module, with the bucket S3_BUCKET (a LocalS3: its
    client, the storage_options that reach it, put and upload)."""
    pytest.importorskip("moto.server")
    pytest.importorskip("boto3")
    pytest.importorskip("s3fs")
    from local_s3 import LocalS3

    with LocalS3(S3_BUCKET) as server:
        server.options["use_listings_cache"] = False
        yield server


def pytest_configure(config):
    config.addinivalue_line("markers", "install: builds and installs the package into a scratch environment "
                                       "(compiles the extension once); -m 'not install' leaves it out")
