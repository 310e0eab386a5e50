"""The Python API: nimbrel_reader.open(), EventLog, event streams, the process tree, Arrow."""

import decimal
import json
import os
import re
from pathlib import Path

import pytest

import nimbrel_reader
from nimbrel_reader import DEFAULT_FIELDS, FIELDS, EventLog, ProcessTree
from tests.pml_writer import FILE_SYSTEM, FILETIME_UNIX_EPOCH, PmlWriter, filetime, fs_payload, sample_log

README = Path(__file__).resolve().parent.parent / "README.md"


# The detail of a CreateFile payload whose request fields are all zero.
CREATE_FILE_DETAIL = (
    '{"Desired Access": "None 0x0", "Disposition": "Supersede", "Options": "", "Attributes": "n/a", "ShareMode": "None", "AllocationSize": 0}'
)


def many_events(n, is_64bit=True):
    """A log of n file-system events of two processes; event i has tid i and path C:\\f<i>.txt."""
    w = PmlWriter(is_64bit=is_64bit)
    w.add_process(1, process_id=100, process_name="a.exe")
    w.add_process(2, process_id=200, process_name="b.exe")
    t0 = filetime(2024, 1, 2, 3, 4, 5)
    for i in range(n):
        w.add_event(process_index=1 + i % 2, tid=i, event_class=FILE_SYSTEM, operation=20, timestamp=t0 + i,
                    details=fs_payload(f"C:\\f{i}.txt", pvoid=w.pvoid))
    return w


@pytest.fixture
def sample_path(write_log):
    return write_log(sample_log())


# ---------------------------------------------------------------- opening and closing


def test_open_gives_a_context_manager_that_closes(sample_path):
    with nimbrel_reader.open(sample_path) as log:
        assert isinstance(log, EventLog)
        assert log.event_count == 5
        assert list(log.system_details) == ["Computer Name", "Operating System", "System Root",
                                            "Logical Processors", "Memory (RAM)", "System Type"]
        assert log.system_details["Computer Name"] == "SANDBOX-01"
        assert "5 events" in repr(log)
    assert log.closed
    assert "closed" in repr(log)
    log.close()  # twice is harmless


@pytest.mark.parametrize("call", [
    lambda log: log.event_count,
    lambda log: log.system_details,
    lambda log: log.processes(),
    lambda log: log.process_modules(7),
    lambda log: log.process_tree(),
    lambda log: log.events(),
    lambda log: log.count(),
    lambda log: log.time_span(),
])
def test_closed_log_refuses_every_call(sample_path, call):
    log = nimbrel_reader.open(sample_path)
    log.close()
    with pytest.raises(ValueError, match="^the log is closed$"):
        call(log)


def test_closing_during_iteration_is_an_error_not_a_short_read(write_log):
    log = nimbrel_reader.open(write_log(many_events(10)))
    stream = log.events(batch_size=4)
    assert [next(stream)["event_index"] for _ in range(4)] == [0, 1, 2, 3]
    log.close()
    with pytest.raises(ValueError, match="closed"):
        next(stream)


def _fifo(tmp_path):
    os.mkfifo(tmp_path / "fifo.pml")
    return tmp_path / "fifo.pml"


@pytest.mark.parametrize("make, error, message", [
    (lambda d: d / "missing.pml", FileNotFoundError, "missing.pml"),  # a PathLike is accepted
    (lambda d: d, IsADirectoryError, "Is a directory"),
    (_fifo, nimbrel_reader.InvalidLogError, "not a regular file"),
    (lambda d: Path("/dev/null"), nimbrel_reader.InvalidLogError, "not a regular file"),
    (lambda d: (d / "notes.txt", (d / "notes.txt").write_text("not a log " * 200))[0], nimbrel_reader.InvalidLogError,
     "notes.txt"),
    (lambda d: (d / "empty.pml", (d / "empty.pml").write_bytes(b""))[0], nimbrel_reader.InvalidLogError, "empty.pml"),
])
def test_open_errors_are_the_ones_python_users_expect(tmp_path, make, error, message):
    with pytest.raises(error, match=re.escape(message)) as info:
        nimbrel_reader.open(make(tmp_path))
    if error is nimbrel_reader.InvalidLogError:
        assert isinstance(info.value, RuntimeError)  # what callers caught before


@pytest.mark.skipif(os.geteuid() == 0, reason="root reads any file")
def test_open_unreadable_file_is_a_permission_error(tmp_path, sample_path):
    os.chmod(sample_path, 0)
    with pytest.raises(PermissionError):
        nimbrel_reader.open(sample_path)


def test_open_unreadable_file_is_a_permission_error_for_root_too(monkeypatch, sample_path):
    # Root passes permission bits, so the refusal is staged at the system call.
    real_open = os.open

    def refuse(path, flags, *args):
        if os.fspath(path) == sample_path:
            raise PermissionError(13, "Permission denied", path)
        return real_open(path, flags, *args)

    monkeypatch.setattr(os, "open", refuse)
    with pytest.raises(PermissionError, match="Permission denied"):
        nimbrel_reader.open(sample_path)


@pytest.mark.parametrize("where, message", [
    (["pid", "==", [1]], "value of type int"),  # a list holds texts, for "contains" only
    (["pid", "==", ["1"]], "A list of fields or texts needs the operator 'contains'"),
    ([1, "==", 1], "value of type int"),
    (["path", "==", decimal.Decimal(1)], "value of type decimal.Decimal"),
    (["path", "regex", "("], "Invalid regex"),
    (["nope", "==", 1], "Unknown field"),
    ({"AND": [["pid", "==", 1]]}, "at least 2 children"),
    (["pid", "==", "many"], "pid"),
    (["timestamp", "<", "2024-01-01 10:00:00"], "joined by 'T'"),
])
def test_filter_errors_are_filter_errors_of_both_old_kinds(sample_path, where, message):
    with nimbrel_reader.open(sample_path) as log:
        for call in (log.count, log.indices, log.events):
            with pytest.raises(nimbrel_reader.FilterError, match=re.escape(message)) as info:
                call(where=where)
            assert isinstance(info.value, ValueError) and isinstance(info.value, RuntimeError)


def _damaged_second_event():
    w = PmlWriter()
    w.add_event()
    w.add_event()
    w.build()
    w.event_offsets = [w.layout["event_offsets"][0], 2**32 + 5]
    return w


# Each native failure arrives as its own class (the package's, for the
# failures of the log and of the filter), never sorted by its message; each is
# still the class the native type always raised.
@pytest.mark.parametrize("call, error, message", [
    (lambda core, d: nimbrel_reader.NimbrelReaderCore(str(d / "none.pml")), nimbrel_reader.InvalidLogError,
     "Cannot open file: "),
    (lambda core, d: core.filter_count({"AND": [["pid", "==", 1]]}, 0), nimbrel_reader.FilterError,
     "'AND' requires at least 2 children"),
    (lambda core, d: core.filter_events(["nope", "==", 1], 0), nimbrel_reader.FilterError, "Unknown field: 'nope'"),
    (lambda core, d: core.filter_matches(["path", "regex", "("], 0), nimbrel_reader.FilterError, "Invalid regex '('"),
    (lambda core, d: core.filter_events(["pid", "==", None], 0), nimbrel_reader.FilterElementTypeError,
     "Unable to cast Python instance of type"),
    (lambda core, d: core.read_events_batch([0], [None], 0), RuntimeError, "Unable to cast Python instance of type"),
    (lambda core, d: core.read_events_batch([1], ["pid"], 0), RuntimeError, "event 1 has invalid offset"),
    (lambda core, d: core.process_modules(99), IndexError, "process_index 99 not found"),
], ids=["open", "tree", "leaf", "regex", "element-type", "batch-cast", "record", "process"])
def test_native_failures_come_typed(write_log, tmp_path, call, error, message):
    core = nimbrel_reader.NimbrelReaderCore(write_log(_damaged_second_event()))
    with pytest.raises(error) as info:
        call(core, tmp_path)
    assert type(info.value) is error and str(info.value).startswith(message)
    if error is nimbrel_reader.FilterElementTypeError:
        assert info.value.element_type is type(None) and not isinstance(info.value, ValueError)
    core.close()


def test_runaway_regex_is_a_filter_error(write_log):
    w = PmlWriter()
    w.add_process(1, process_id=1, process_name="a" * 40 + "!")
    w.add_event(process_index=1, event_class=FILE_SYSTEM, operation=20, details=fs_payload("C:\\x"))
    with nimbrel_reader.open(write_log(w)) as log:
        with pytest.raises(nimbrel_reader.FilterError, match="Regex match failed"):
            log.count(["process_name", "regex", "^(a|aa)+$"])


def test_len_of_an_event_stream(write_log):
    with nimbrel_reader.open(write_log(many_events(10))) as log:
        stream = log.events(where=["tid", "<", 7])
        assert len(stream) == 7
        next(stream)
        assert len(stream) == 7 and len(list(stream)) == 6
        assert len(log.events(limit=3)) == 3 and len(log.events(where=["tid", ">", 99])) == 0


def test_processes_and_modules(sample_path):
    with nimbrel_reader.open(sample_path) as log:
        assert [p["process_name"] for p in log.processes()] == ["System", "notepad.exe"]
        assert log.processes(3600)[1]["start_time"] == "2024-03-01T10:30:00.0000000"
        assert log.process_modules(7)[0]["path"] == "C:\\Windows\\System32\\notepad.exe"
        with pytest.raises(IndexError):
            log.process_modules(1234)  # a pid, not a process index


# ---------------------------------------------------------------- process tree


def _procs(pairs):
    return [{"process_index": i, "parent_process_index": p} for i, p in pairs]


@pytest.mark.parametrize("pairs, roots, walk", [
    # 1 -> 2 -> {3, 5}; 4 has a parent that is not in the log
    ([(1, 0), (2, 1), (5, 2), (3, 2), (4, 77)], [1, 4], [(0, 1), (1, 2), (2, 3), (2, 5), (0, 4)]),
    # a process that names itself as parent is a root
    ([(3, 3), (8, 3)], [3], [(0, 3), (1, 8)]),
    # a loop 6 -> 9 -> 6 with 2 below it: the loop's lowest index becomes a root
    ([(9, 6), (6, 9), (2, 9), (1, 1)], [1, 6], [(0, 1), (0, 6), (1, 9), (2, 2)]),
    # two loops, one of three processes
    ([(1, 3), (3, 2), (2, 1), (10, 11), (11, 10)], [1, 10], [(0, 1), (1, 2), (2, 3), (0, 10), (1, 11)]),
    ([], [], []),
])
def test_process_tree(pairs, roots, walk):
    tree = ProcessTree.from_processes(_procs(pairs))
    assert tree.roots == roots
    assert list(tree.walk()) == walk
    assert sorted(i for _, i in tree.walk()) == sorted(i for i, _ in pairs)  # each exactly once
    for i, parent in tree.parents.items():
        if parent is not None:
            assert i in tree.children[parent]


def test_process_tree_of_a_log(write_log):
    w = PmlWriter()
    w.add_process(4, process_id=4, parent_process_index=0)
    w.add_process(7, process_id=1234, parent_process_index=4)
    w.add_process(8, process_id=1300, parent_process_index=7)
    with nimbrel_reader.open(write_log(w)) as log:
        tree = log.process_tree()
    assert tree.parents == {4: None, 7: 4, 8: 7}
    assert tree.children == {4: [7], 7: [8], 8: []}
    assert list(tree.walk()) == [(0, 4), (1, 7), (2, 8)]


def test_deep_process_chain_walks_without_recursion():
    n = 5000
    tree = ProcessTree.from_processes(_procs([(i, i - 1) for i in range(1, n + 1)]))
    assert list(tree.walk())[-1] == (n - 1, n)


# ---------------------------------------------------------------- events


def test_default_fields(sample_path):
    with nimbrel_reader.open(sample_path) as log:
        events = list(log.events())
    assert [list(e) for e in events] == [["event_index", *DEFAULT_FIELDS]] * 5
    assert events[2] == {
        "event_index": 2, "timestamp": "2024-03-01T09:30:00.0000003", "process_name": "notepad.exe", "pid": 1234,
        "operation": "CreateFile", "path": "C:\\Users\\analyst\\a.txt", "result": "NAME NOT FOUND",
        "detail": json.loads(CREATE_FILE_DETAIL),
    }


@pytest.mark.parametrize("fields, keys", [
    (["pid"], ["event_index", "pid"]),
    ("pid", ["event_index", "pid"]),
    ([], ["event_index"]),
    (["path", "pid", "path", "event_index"], ["event_index", "path", "pid"]),
    (["time_of_day", "pid"], ["event_index", "time_of_day", "pid"]),
    (["timestamp", "time_of_day", "tid"], ["event_index", "timestamp", "time_of_day", "tid"]),
    (["tid", "time_of_day", "timestamp"], ["event_index", "tid", "time_of_day", "timestamp"]),
    ("all", ["event_index", *(f for f in FIELDS if f not in ("event_index", "stack"))]),
])
def test_field_selection_and_order(sample_path, fields, keys):
    with nimbrel_reader.open(sample_path) as log:
        events = list(log.events(fields, tz_offset_seconds=-3600))
    assert all(list(e) == keys for e in events)
    if "time_of_day" in keys:
        assert events[0]["time_of_day"] == "08:30:00.0000001"


def test_time_of_day_of_a_raw_timestamp(write_log):
    w = PmlWriter()
    w.add_event(timestamp=0)
    w.add_event(timestamp=FILETIME_UNIX_EPOCH + 1)
    with nimbrel_reader.open(write_log(w)) as log:
        assert [e["time_of_day"] for e in log.events("time_of_day")] == ["0", "00:00:00.0000001"]


@pytest.mark.parametrize("kwargs, error", [
    ({"fields": ["pid", "nope"]}, "unknown field 'nope'"),
    ({"fields": ["PID"]}, "unknown field 'PID'"),
    ({"batch_size": 0}, "batch_size"),
    ({"limit": -1}, "limit"),
])
def test_bad_event_arguments(sample_path, kwargs, error):
    with nimbrel_reader.open(sample_path) as log:
        with pytest.raises(ValueError, match=error):
            log.events(**kwargs)


class RecordingCore:
    """Wraps a native reader and records the indices of every batch read."""

    def __init__(self, core):
        self.core = core
        self.batches = []

    def read_events_batch(self, indices, fields, tz):
        self.batches.append(list(indices))
        return self.core.read_events_batch(indices, fields, tz)

    def __getattr__(self, name):
        return getattr(self.core, name)


@pytest.mark.parametrize("by_scan", [True, False], ids=["column-scan", "dict-batches"])
def test_events_are_read_in_batches(write_log, monkeypatch, by_scan):
    from nimbrel_reader import log as log_module

    monkeypatch.setattr(log_module, "_columns_available", lambda: by_scan)
    log = nimbrel_reader.open(write_log(many_events(23)))
    recorder = RecordingCore(log._core)
    log._core = recorder
    stream = log.events(["tid"], batch_size=5)
    assert stream.total == 23 and stream.position == 0 and recorder.batches == []  # nothing read before iteration
    assert [[e["tid"] for e in b] for b in stream.batches()] == [list(range(s, min(s + 5, 23))) for s in range(0, 23, 5)]
    assert stream.position == 23
    if not by_scan:
        assert recorder.batches == [list(range(s, min(s + 5, 23))) for s in range(0, 23, 5)]
    log.close()


def test_rows_and_batches_share_one_position(write_log):
    with nimbrel_reader.open(write_log(many_events(12))) as log:
        stream = log.events("tid", batch_size=5)
        assert next(stream)["tid"] == 0
        assert [[e["tid"] for e in b] for b in stream.batches()] == [[1, 2, 3, 4], [5, 6, 7, 8, 9], [10, 11]]
        assert stream.position == 12
        assert list(stream) == []


@pytest.mark.parametrize("limit, expected", [(0, []), (3, [0, 1, 2]), (99, list(range(7)))])
def test_limit(write_log, limit, expected):
    with nimbrel_reader.open(write_log(many_events(7))) as log:
        stream = log.events("tid", limit=limit, batch_size=2)
        assert stream.total == len(expected)
        assert [e["tid"] for e in stream] == expected


def test_count_time_span_and_indices_without_filter(write_log):
    with nimbrel_reader.open(write_log(many_events(4))) as log:
        assert log.count() == 4
        assert list(log.indices()) == [0, 1, 2, 3]
        assert log.time_span(3600) == ("2024-01-02T04:04:05.0000000", "2024-01-02T04:04:05.0000003")
    with nimbrel_reader.open(write_log(PmlWriter())) as log:
        assert log.time_span() is None
        assert list(log.events()) == []


def _looped_tree():
    tree = {"AND": []}
    tree["AND"] += [tree, tree]
    return tree


@pytest.mark.parametrize("where, message", [
    ({"AND": [["pid", "==", 1]]}, "'AND' requires at least 2 children"),
    (_looped_tree(), "nested too deeply"),
    ({"xor": [["pid", "==", 1], ["pid", "==", 2]]}, "Unknown filter key: 'XOR'"),
    (["pid", "=="], "Leaf rule must be"),
])
def test_malformed_where_raises_value_error_at_call(sample_path, where, message):
    with nimbrel_reader.open(sample_path) as log:
        with pytest.raises(ValueError, match=re.escape(message)):
            log.events(where=where)
        with pytest.raises(ValueError, match=re.escape(message)):
            log.count(where)


# -- with the native filter


def test_where_filters_first(write_log):
    with nimbrel_reader.open(write_log(many_events(20))) as log:
        events = list(log.events(["pid", "tid"], where=["pid", "==", 200], batch_size=3))
        assert [e["tid"] for e in events] == list(range(1, 20, 2))
        assert {e["pid"] for e in events} == {200}
        assert log.count(["pid", "==", 200]) == 10
        assert log.count(["path", "regex", "f1[0-9]\\.txt$"]) == 10
        both = {"AND": [["pid", "==", 100], ["path", "regex", "\\\\f1"]]}
        assert [e["tid"] for e in log.events("tid", where=both)] == [10, 12, 14, 16, 18]
        assert [e["tid"] for e in log.events("tid", where={"NOT": ["pid", "==", 100]}, limit=2)] == [1, 3]


def test_where_reads_times_at_the_offset(write_log):
    with nimbrel_reader.open(write_log(many_events(3))) as log:
        # The events are at 03:04:05 UTC, 04:04:05 at +3600.
        assert log.count(["timestamp", ">=", "2024-01-02T04:04:05"], tz_offset_seconds=3600) == 3
        assert log.count(["timestamp", ">=", "2024-01-02T04:04:05"], tz_offset_seconds=0) == 0


@pytest.mark.parametrize("text, accepted", [
    ("2024-01-02T03:04:05", True),
    (" 2024-01-02T03:04:05.0000001 ", True),
    ("2024-01-02 03:04:05", False),  # read natively as 2024-01-02T00:00:00
    ("2024-01-02\t03:04:05.5", False),
    ("2024-01-02T03:04:05Z", False),  # read natively with the zone dropped
    ("2024-01-02T03:04:05+05:00", False),
    ("2024-01-02T03:04:05.25-0300", False),
    ("2024-01-02T03:04:05 UTC", False),
])
@pytest.mark.parametrize("shape", [
    lambda leaf: leaf,
    lambda leaf: {"AND": [["pid", ">=", 0], {"NOT": leaf}]},
    lambda leaf: {"or": [["tid", "==", 7], tuple(leaf)]},
], ids=["leaf", "nested", "tuple leaf"])
def test_where_time_texts(write_log, text, accepted, shape):
    with nimbrel_reader.open(write_log(many_events(3))) as log:
        where = shape(["timestamp", ">=", text])
        if accepted:
            assert log.count(where) >= 0
            return
        with pytest.raises(ValueError, match=r"^Invalid timestamp: .* write YYYY-MM-DDThh:mm:ss\[\.fffffff\]$"):
            log.count(where)
        with pytest.raises(ValueError, match="Invalid timestamp"):
            log.events(where=where)
        log.core.filter_events(where, 0)  # the native type keeps its own reading


@pytest.mark.parametrize("where, error", [
    (["nope", "regex", "x"], ValueError),
    (["pid", "regex", "1"], ValueError),
    (["path", "regex", "("], RuntimeError),
])
def test_where_errors(sample_path, where, error):
    with nimbrel_reader.open(sample_path) as log:
        with pytest.raises(error):
            log.events(where=where)


# ---------------------------------------------------------------- Arrow


@pytest.fixture
def pa():
    return pytest.importorskip("pyarrow")


def test_to_arrow_types_and_values(write_log, pa):
    w = PmlWriter()
    w.add_process(1, process_id=42, is_virtualized=2, process_name="v.exe")
    t = filetime(2024, 1, 2, 3, 4, 5, ticks=1234567)
    w.add_event(process_index=1, tid=9, event_class=FILE_SYSTEM, operation=20, timestamp=t, duration=12345,
                details=fs_payload("C:\\x.txt"), stack=[0xFFFF_8000_0000_1000, 1])
    w.add_event(process_index=1, timestamp=0, result=0x103, duration=5)  # unset time, pending result
    w.add_event(process_index=5, timestamp=FILETIME_UNIX_EPOCH)
    w.add_event(timestamp=filetime(2262, 4, 12))  # past what timestamp[ns] holds
    with nimbrel_reader.open(write_log(w)) as log:
        table = log.to_arrow(["timestamp", "duration", "tid", "virtualized", "stacktrace", "path", "detail"],
                             tz_offset_seconds=5400)
    assert str(table.schema) == str(pa.schema([
        ("event_index", pa.int64()), ("timestamp", pa.timestamp("ns", tz="+01:30")), ("duration", pa.duration("ns")),
        ("tid", pa.uint32()), ("virtualized", pa.bool_()), ("stacktrace", pa.list_(pa.uint64())),
        ("path", pa.string()), ("detail", pa.string()),
    ]))
    unix_ns = (t - FILETIME_UNIX_EPOCH) * 100
    assert table["timestamp"].cast(pa.int64()).to_pylist() == [unix_ns, None, 0, None]
    assert table["duration"].cast(pa.int64()).to_pylist() == [1234500, None, 0, 0]
    assert table["tid"].to_pylist() == [9, 0, 0, 0]
    assert table["virtualized"].to_pylist() == [None, None, False, False]
    assert table["stacktrace"].to_pylist() == [[0xFFFF_8000_0000_1000, 1], [], [], []]
    assert table["path"].to_pylist()[0] == "C:\\x.txt"
    # Detail as the decoder's JSON text; events without a payload have none.
    assert table["detail"].to_pylist() == [CREATE_FILE_DETAIL, "{}", "{}", "{}"]


@pytest.mark.parametrize("offset, zone", [(0, "+00:00"), (-12600, "-03:30"), (86340, "+23:59")])
def test_arrow_zones(pa, offset, zone):
    from nimbrel_reader import arrow

    assert arrow.zone(offset) == zone


@pytest.mark.parametrize("offset", [30, 86400, -86400, 3601])
def test_arrow_refuses_offsets_it_cannot_name(pa, sample_path, offset):
    with nimbrel_reader.open(sample_path) as log:
        with pytest.raises(ValueError, match="whole minutes"):
            log.to_arrow(tz_offset_seconds=offset)


def test_arrow_escapes_texts_utf8_cannot_hold(pa, write_log):
    w = PmlWriter()
    w.add_event(event_class=FILE_SYSTEM, operation=20, details=fs_payload("C:\\bad\ud800.txt"))
    with nimbrel_reader.open(write_log(w)) as log:
        assert next(log.events("path"))["path"] == "C:\\bad\ud800.txt"
        assert log.to_arrow("path")["path"].to_pylist() == ["C:\\bad\\ud800.txt"]


# ---------------------------------------------------------------- README


def test_readme_lists_every_field():
    text = README.read_text(encoding="utf-8")
    for name in FIELDS:
        assert f"| `{name}` |" in text
