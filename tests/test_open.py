"""Opening a log: every check and its message, and the closed state."""

import os
import struct
import subprocess
import sys

import pytest

import nimbrel_reader
from nimbrel_reader import NimbrelReaderCore
from nimbrel_reader.log import truncation_hint
from tests.pml_writer import HEADER_SIZE, PmlWriter, sample_log
from tests.test_cli import one_error_line, run

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def test_missing_and_empty_files(tmp_path):
    missing = str(tmp_path / "nope.pml")
    with pytest.raises(RuntimeError, match=r"^Cannot open file: " + missing + "$"):
        NimbrelReaderCore(missing)
    empty = tmp_path / "empty.pml"
    empty.write_bytes(b"")
    with pytest.raises(RuntimeError, match=r"^File is empty: " + str(empty) + "$"):
        NimbrelReaderCore(str(empty))


def test_directory_cannot_be_mapped(tmp_path):
    with pytest.raises(RuntimeError, match=r"^Cannot mmap file: "):
        NimbrelReaderCore(str(tmp_path))


def test_fifo_fails_at_once(tmp_path):
    # Opened in a child, so that a reader that waited for a writer would end
    # the test by its timeout rather than hang the suite.
    fifo = tmp_path / "log.pml"
    os.mkfifo(fifo)
    code = "from nimbrel_reader import NimbrelReaderCore as R\ntry:\n    R(%r)\nexcept RuntimeError as e:\n    print(e)"
    done = subprocess.run([sys.executable, "-c", code % str(fifo)], capture_output=True, text=True, timeout=60,
                          cwd=ROOT)
    assert done.stdout == f"Cannot mmap file: {fifo}\n", done.stderr


def _with(data, offset, fmt, value):
    return PmlWriter.patch(data, offset, struct.pack(fmt, value))


def _good():
    return PmlWriter().build()


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda: _good()[: HEADER_SIZE - 1], "File too small to contain a valid PML header."),
        (lambda: b"PMX_" + _good()[4:], "Not a Process Monitor backing file (signature missing)."),
        (lambda: _with(_good(), 4, "<I", 8), "PML version 8 is not supported (only v9)."),
        (lambda: _with(_good(), 4, "<I", 10), "PML version 10 is not supported (only v9)."),
        # The signature is tested before the version.
        (lambda: b"XML_" + _with(_good(), 4, "<I", 10)[4:], "Not a Process Monitor backing file (signature missing)."),
        (lambda: _with(_good(), 0x260, "<Q", 0), "PML was not closed cleanly during capture and is corrupt."),
        (lambda: _with(_good(), 0x240, "<Q", 0), "PML was not closed cleanly during capture and is corrupt."),
        (lambda: _with(_good(), 0x3A0, "<Q", 0), "PML is corrupt and cannot be opened."),
        (lambda: _with(_good(), 0x398, "<Q", 935), "PML is corrupt and cannot be opened."),
        # Table offset 0 wins over a bad host offset: checks run in order.
        (lambda: _with(_with(_good(), 0x3A0, "<Q", 0), 0x250, "<Q", 0),
         "PML was not closed cleanly during capture and is corrupt."),
    ],
)
def test_header_checks(write_log, make, message):
    with pytest.raises(RuntimeError) as exc:
        NimbrelReaderCore(write_log(make()))
    assert str(exc.value) == message


def test_header_only_file_passes_header_checks(write_log):
    # 936 bytes of valid header whose tables lie beyond the file: the header
    # is accepted and the first table check fails.
    data = _good()[:HEADER_SIZE]
    data = _with(data, 0x248, "<Q", HEADER_SIZE)
    with pytest.raises(RuntimeError, match="^Invalid strings table region.$"):
        NimbrelReaderCore(write_log(data))


def test_event_offsets_array_must_fit(write_log):
    w = sample_log()
    data = w.build()
    n = len(w.events)
    # Point the array so that it ends exactly at the end of the file: accepted.
    exact = _with(data, 0x248, "<Q", len(data) - 5 * n)
    assert NimbrelReaderCore(write_log(exact)).event_count == n
    one_short = _with(data, 0x248, "<Q", len(data) - 5 * n + 1)
    with pytest.raises(RuntimeError, match="^Event offsets array extends beyond file.$"):
        NimbrelReaderCore(write_log(one_short))


def test_zero_events_need_no_array_but_a_valid_offset(write_log):
    w = PmlWriter()
    data = w.build()
    assert NimbrelReaderCore(write_log(data)).event_count == 0
    with pytest.raises(RuntimeError, match="^Event offsets array extends beyond file.$"):
        NimbrelReaderCore(write_log(_with(data, 0x248, "<Q", len(data) + 1)))


@pytest.mark.parametrize(
    "field, value, message",
    [
        (0x260, "end+1", "Invalid strings table region."),  # icon table past the end
        (0x260, "strings+4", "Invalid strings table region."),  # region of 4 bytes
        (0x260, "strings-8", "Invalid strings table region."),  # inverted
        (0x258, 1 << 63, "Invalid strings table region."),  # negative start
        (0x250, "strings", "Invalid process table region."),  # empty process region
        (0x250, "strings+16", "Invalid process table region."),  # inverted
    ],
)
def test_table_regions(write_log, field, value, message):
    w = sample_log()
    data = w.build()
    lay = w.layout
    if isinstance(value, str):
        base, _, delta = value.replace("-", "+-").partition("+")
        start = {"end": len(data), "strings": lay["strings_table_offset"]}[base]
        value = start + int(delta or 0)
    with pytest.raises(RuntimeError) as exc:
        NimbrelReaderCore(write_log(_with(data, field, "<Q", value)))
    assert str(exc.value) == message


@pytest.mark.parametrize("count, ok", [(1_000_000, True), (1_000_001, False)])
def test_process_count_limit(write_log, count, ok):
    w = sample_log()
    w.process_count = count
    path = write_log(w)
    if ok:
        NimbrelReaderCore(path).close()
    else:
        with pytest.raises(RuntimeError, match="^Corrupt PML: process count too large$"):
            NimbrelReaderCore(path)


def test_closed_reader_answers_as_empty(open_log):
    r = open_log(sample_log())
    assert r.event_count == 5
    assert r.close() is None
    assert r.close() is None
    assert r.event_count == 0
    assert r.system_details() == {}
    assert r.processes(0) == []
    with pytest.raises(IndexError, match="^process_index 0 not found$"):
        r.process_modules(0)
    assert r.read_events_batch([0, 1], ["pid"], 0) == []
    with pytest.raises(RuntimeError):
        r.read_events_batch(["x"], ["pid"], 0)


def test_results_outlive_close(open_log):
    r = open_log(sample_log())
    procs = r.processes(0)
    rows = r.read_events_batch([2], ["path", "detail"], 0)
    r.close()
    assert procs[1]["process_name"] == "notepad.exe"
    assert rows[0]["path"] == "C:\\Users\\analyst\\a.txt"


@pytest.mark.parametrize(
    "call",
    [
        lambda r: r.read_events_batch((0, 1), ["pid"], 0),
        lambda r: r.read_events_batch([0], ("pid",), 0),
        lambda r: r.process_modules(-1),
        lambda r: r.processes(2**31),
        lambda r: r.processes(1.5),
        lambda r: r.filter_events(None),
    ],
)
def test_argument_type_errors(open_log, call):
    r = open_log(sample_log())
    with pytest.raises(TypeError):
        call(r)


def test_keyword_arguments_and_module_surface(open_log):
    import nimbrel_reader._vellox as v

    r = open_log(sample_log())
    assert r.read_events_batch(indices=[0], select_fields=["tid"], tz_offset_seconds=0) == [{"event_index": 0, "tid": 100}]
    assert r.processes(tz_offset_seconds=0)
    assert r.process_modules(process_index=7)
    assert v.__doc__.endswith("Provides PML file reading, filtering, and formatted event output.\n")
    assert v.__doc__.count("\n") == 2
    assert [n for n in dir(v) if not n.startswith("_")] == ["NimbrelReaderCore"]


def test_many_readers_at_once(write_log):
    path = write_log(sample_log())
    readers = [NimbrelReaderCore(path) for _ in range(50)]
    assert {r.event_count for r in readers} == {5}
    del readers
    assert os.path.exists(path)


# ---------------------------------------------------------------- what the Python layer adds


def _cut(part, delta):
    """A sample log cut `delta` bytes into one of its parts; (bytes, offset of its last part)."""
    w = sample_log()
    data = w.build()
    return data[: w.layout[part] + delta], w.layout["hosts_offset"]


def _tiny_strings_region():
    w = sample_log()
    data = w.build()
    return _with(data, 0x260, "<Q", w.layout["strings_table_offset"] + 4)


@pytest.mark.parametrize("part, delta, message", [
    ("events_offset", 20, "Event offsets array extends beyond file."),
    ("offsets_array_offset", 3, "Event offsets array extends beyond file."),
    ("process_table_offset", 10, "Invalid strings table region."),
    ("strings_table_offset", 6, "Invalid strings table region."),
])
def test_a_truncated_log_is_named_and_called_truncated(write_log, part, delta, message):
    data, last = _cut(part, delta)
    path = write_log(data)
    with pytest.raises(RuntimeError) as native:
        NimbrelReaderCore(path)
    assert str(native.value) == message  # the native message stays as it is
    with pytest.raises(RuntimeError) as exc:
        nimbrel_reader.open(path)
    assert str(exc.value) == (f"{path}: {message} (the file looks truncated: it has {len(data):,} bytes, but its "
                              f"header places the host and port tables at byte {last:,})")
    result = run("info", path)
    one_error_line(result.stderr, 1, result.returncode, f"error: {path}: {message} (the file looks truncated: ")


@pytest.mark.parametrize("make, message", [
    (lambda: b"PMX_" + _good()[4:], "Not a Process Monitor backing file (signature missing)."),
    (_tiny_strings_region, "Invalid strings table region."),
    (lambda: _good()[: HEADER_SIZE - 1], "File too small to contain a valid PML header."),
], ids=["signature", "strings region", "short header"])
def test_other_damage_is_named_but_not_called_truncated(write_log, make, message):
    path = write_log(make())
    with pytest.raises(RuntimeError) as exc:
        nimbrel_reader.open(path)
    assert str(exc.value) == f"{path}: {message}"


def test_a_fifo_is_not_read_for_the_hint(tmp_path):
    fifo = tmp_path / "pipe.pml"
    os.mkfifo(fifo)
    assert truncation_hint(str(fifo)) is None  # returns at once: nothing opens the FIFO
