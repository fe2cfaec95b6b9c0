"""An S3 server on the loopback interface (moto's standalone server) with one bucket, for the tests and
the benchmarks that read through s3://. No other network is involved."""

import logging
import os


class LocalS3:
    """A running server and one bucket in it. `client` is a boto3 client of the server; `options` the
    fsspec storage options that reach it. Use as a context manager, or call stop()."""

    def __init__(self, bucket, credentials="test"):
        import boto3
        from moto.server import ThreadedMotoServer

        logging.getLogger("werkzeug").setLevel(logging.WARNING)  # no line per request
        self.bucket = bucket
        self.server = ThreadedMotoServer(ip_address="127.0.0.1", port=0, verbose=False)
        self.server.start()
        host, port = self.server.get_host_and_port()
        self.endpoint = f"http://{host}:{port}"
        self.client = boto3.client("s3", endpoint_url=self.endpoint, region_name="us-east-1",
                                   aws_access_key_id=credentials, aws_secret_access_key=credentials)
        self.client.create_bucket(Bucket=bucket)
        self.options = {"key": credentials, "secret": credentials,
                        "client_kwargs": {"endpoint_url": self.endpoint, "region_name": "us-east-1"}}

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def stop(self):
        self.server.stop()

    def put(self, key, data):
        """Stores bytes as the object `key`; gives its URL."""
        self.client.put_object(Bucket=self.bucket, Key=key, Body=data)
        return self.url(key)

    def upload(self, path, key=None):
        """Stores a local file as the object `key` (by default data/<its name>); gives its URL."""
        key = key if key is not None else "data/" + os.path.basename(path)
        self.client.upload_file(str(path), self.bucket, key)
        return self.url(key)

    def url(self, key):
        return f"s3://{self.bucket}/{key}"
