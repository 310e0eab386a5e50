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


def pytest_configure(config):
    """Under `make sanitize` the suite must run against the sanitizer build it
    was given, not a release build found first on the path: stop otherwise."""
    import filecmp
    import os

    expected = os.environ.get("NIMBREL_EXPECT_EXTENSION")
    if expected is None:
        return
    from nimbrel_reader import _vellox

    if not os.path.isfile(expected) or not filecmp.cmp(_vellox.__file__, expected, shallow=False):
        pytest.exit(f"the suite imported {_vellox.__file__}, not the build {expected}", returncode=3)
