import itertools

import pytest

from nimbrel_reader import NimbrelReaderCore

_counter = itertools.count()


@pytest.fixture
def write_log(tmp_path):
    """Writes a PmlWriter (or raw bytes) to a fresh file and returns its path."""

    def write(source, name=None):
        path = tmp_path / (name or f"log{next(_counter)}.pml")
        data = source if isinstance(source, (bytes, bytearray)) else source.build()
        path.write_bytes(bytes(data))
        return str(path)

    return write


@pytest.fixture
def open_log(write_log):
    """Writes a log and opens it with the native reader; closed at teardown."""
    readers = []

    def open_(source):
        reader = NimbrelReaderCore(write_log(source))
        readers.append(reader)
        return reader

    yield open_
    for r in readers:
        r.close()
