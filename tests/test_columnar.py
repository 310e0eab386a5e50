"""Columnar reads (EventLog.scan and what is built on it) against the dict path:
every value equal on random logs, the same rows for filters, buffers that
outlive the log, Arrow consumers, interrupts."""

import _thread
import calendar
import gc
import json
import os
import threading
import time
import warnings

import pytest

import nimbrel_reader
from nimbrel_reader.fields import ALL_FIELDS
from tests.interrupts import no_collection
from tests.random_logs import random_log

pa = pytest.importorskip("pyarrow")

EPOCH = 116444736000000000
ALL = [*ALL_FIELDS, "timestamp_filetime"]


def _days_from_civil(y, m, d):
    y -= m <= 2
    era = (y if y >= 0 else y - 399) // 400
    yoe = y - era * 400
    doy = (153 * (m + (-3 if m > 2 else 9)) + 2) // 5 + d - 1
    doe = yoe * 365 + yoe // 4 - yoe // 100 + doy
    return era * 146097 + doe - 719468


def filetime_of(text, tz):
    """The FILETIME a shown timestamp text stands for."""
    if "T" not in text:
        return int(text)
    head, _, fraction = text.rpartition(".")
    date, _, clock = head.partition("T")
    y, mo, d = (int(x) for x in date.split("-"))
    h, mi, s = (int(x) for x in clock.split(":"))
    secs = _days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s - tz
    return secs * 10_000_000 + int(fraction) + EPOCH


def ns_of_filetime(ft):
    ns = (ft - EPOCH) * 100
    return ns if -(2**63) <= ns < 2**63 else None


def duration_ns_of(text):
    if not text:
        return None
    whole, _, fraction = text.partition(".")
    ns = (int(whole) * 10_000_000 + int(fraction)) * 100
    return ns if ns < 2**63 else None


def arrow_text(value):
    return value.encode("utf-8", "backslashreplace").decode("utf-8")


def expected(row, name, tz):
    """The column value of a field, from the dict path's value."""
    value = row.get(name)
    if name == "timestamp":
        return ns_of_filetime(filetime_of(value, tz))
    if name == "timestamp_filetime":
        return filetime_of(row["timestamp"], tz)
    if name == "duration":
        return duration_ns_of(value)
    if name == "virtualized":
        return value if isinstance(value, bool) else None
    if name == "detail":
        return value  # compared after parsing the column's JSON text
    if isinstance(value, str):
        return arrow_text(value)
    return value


def column_value(table, name, k):
    v = table[name][k]
    if name == "timestamp":
        return None if not v.is_valid else v.cast(pa.int64()).as_py()
    if name == "duration":
        return None if not v.is_valid else v.cast(pa.int64()).as_py()
    if name == "detail":
        return json.loads(v.as_py())
    return v.as_py()


@pytest.fixture
def dict_batches(monkeypatch):
    """`events()` read through `read_events_batch`, as without pyarrow: the reference of the column scan."""
    from nimbrel_reader import log as log_module

    monkeypatch.setattr(log_module, "_columns_available", lambda: False)


@pytest.mark.parametrize("seed, is_64bit, damaged", [(1, True, (5,)), (2, False, ()), (3, False, (0, 23)),
                                                     (4, True, (7, 8, 9))])
@pytest.mark.parametrize("tz, threads, batch_size", [(0, 1, 5), (5400, 2, 7), (-3600, 3, 65536)])
def test_every_value_equals_the_dict_path(write_log, dict_batches, seed, is_64bit, damaged, tz, threads,
                                          batch_size):
    path = write_log(random_log(seed, is_64bit, damaged=damaged))
    with nimbrel_reader.open(path) as log, warnings.catch_warnings(record=True):
        warnings.simplefilter("always")
        rows = list(log.events([*ALL_FIELDS], tz_offset_seconds=tz))
        scan = log.scan(ALL, tz_offset_seconds=tz, batch_size=batch_size, threads=threads)
        table = scan.read_all()
        assert scan.skipped == [(i, f"event {i} has invalid offset") for i in sorted(damaged)]
        assert scan.skipped_count == len(damaged) and scan.position == scan.total == 24
    assert table.column_names == ["event_index", *(f for f in ALL if f != "event_index")]
    assert table.num_rows == len(rows) == 24 - len(damaged)
    for name in table.column_names:
        got = [column_value(table, name, k) for k in range(table.num_rows)]
        want = [expected(row, name, tz) for row in rows]
        assert got == want, name


@pytest.mark.parametrize("seed, is_64bit, damaged", [(1, True, (5,)), (3, False, (0, 23)), (4, True, (7, 8, 9))])
@pytest.mark.parametrize("fields, options", [
    (None, {}),
    ("all", {"tz_offset_seconds": 5400, "batch_size": 5}),
    (["time_of_day", "detail", "virtualized", "timestamp"], {"tz_offset_seconds": -3601, "batch_size": 7}),
    (["path", "operation"], {"where": ["event_class", "!=", "Profiling"], "limit": 9}),
    (["tid", "stacktrace"], {"start": "+0s", "limit": 30}),
], ids=["default", "all", "derived-first", "where-limit", "window"])
def test_events_from_the_column_scan_equal_the_dict_batches(write_log, monkeypatch, seed, is_64bit, damaged,
                                                             fields, options):
    # Rows (values, their types and key order), batches, skipped events and the warning, both ways.
    from nimbrel_reader import log as log_module

    path = write_log(random_log(seed, is_64bit, damaged=damaged))

    def read(by_scan):
        monkeypatch.setattr(log_module, "_columns_available", lambda: by_scan)
        with nimbrel_reader.open(path) as log, warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            stream = log.events(fields, **options)
            first = repr(list(next(stream).items()))
            batches = [repr([list(row.items()) for row in rows]) for rows in stream.batches()]
            return first, batches, stream.skipped, stream.skipped_count, stream.position, stream.total, \
                [str(w.message) for w in caught]

    scanned = read(True)
    assert scanned == read(False)
    filtered = "where" in options or "start" in options  # a filter never matches an unreadable event
    assert scanned[5] > 0 and scanned[3] == (0 if filtered else len(damaged))


def test_types(write_log):
    with nimbrel_reader.open(write_log(random_log(1))) as log:
        schema = log.scan(ALL, tz_offset_seconds=-5400).schema
    dict_str = pa.dictionary(pa.int32(), pa.string())
    want = {"event_index": pa.int64(), "timestamp": pa.timestamp("ns", tz="-01:30"), "time_of_day": pa.string(),
            "event_class": dict_str, "operation": dict_str, "result": dict_str, "duration": pa.duration("ns"),
            "tid": pa.uint32(), "process_index": pa.uint32(), "process_name": dict_str, "pid": pa.uint32(),
            "parent_pid": pa.uint32(), "image_path": pa.string(), "command_line": pa.string(), "user": dict_str,
            "company": dict_str, "version": dict_str, "description": dict_str, "integrity": dict_str,
            "session": pa.uint32(), "authentication_id": dict_str, "virtualized": pa.bool_(),
            "is_64_bit": pa.bool_(), "path": pa.string(), "category": dict_str, "detail": pa.string(),
            "stacktrace": pa.list_(pa.uint64()), "timestamp_filetime": pa.uint64()}
    assert {f.name: f.type for f in schema} == want


WHERE = [
    ["operation", "regex", "^RegOpenKey$|^CreateFile$"],
    {"AND": [["pid", ">", 100], {"NOT": ["path", "regex", "System32"]}]},
    {"OR": [["event_class", "==", "Network"], ["tid", "<", 2**31]]},
    ["process_name", "regex", "^$"],
]


@pytest.mark.parametrize("where", WHERE)
@pytest.mark.parametrize("threads", [1, 2])
def test_where_reads_the_rows_of_indices(write_log, where, threads):
    with nimbrel_reader.open(write_log(random_log(5, n_events=200))) as log:
        got = log.scan(["tid"], where=where, batch_size=16, threads=threads).read_all()
        assert got["event_index"].to_pylist() == list(log.indices(where))
        assert got["tid"].to_pylist() == [e["tid"] for e in log.events(["tid"], where)]


def test_bad_where_is_raised_by_scan(write_log):
    with nimbrel_reader.open(write_log(random_log(5))) as log:
        with pytest.raises(ValueError, match="Unknown field"):
            log.scan(where=["nope", "==", 1])
        with pytest.raises(ValueError, match="joined by 'T'"):
            log.scan(where=["timestamp", ">", "2024-05-01 12:00:00"])
        with pytest.raises(ValueError, match="unknown field"):
            log.scan(["nope"])
        with pytest.raises(ValueError, match="whole minutes"):
            log.scan(tz_offset_seconds=30)


def test_buffers_outlive_the_log_and_reads_after_close_raise(write_log):
    path = write_log(random_log(6, n_events=300))
    log = nimbrel_reader.open(path)
    expected_paths = [arrow_text(e["path"]) for e in log.events(["path"])]
    table = log.to_arrow(["path", "detail", "operation", "stacktrace"], batch_size=64)
    scan = log.scan(["path"], batch_size=64)
    first = next(scan.batches())
    stream = log.scan(["path"]).__arrow_c_stream__()
    log.close()
    gc.collect()
    assert table["path"].to_pylist() == expected_paths
    assert first["path"].to_pylist() == expected_paths[:64]
    with pytest.raises(ValueError, match="closed"):
        next(scan.batches())
    with pytest.raises(ValueError, match="closed"):
        log.scan()
    with pytest.raises(ValueError, match="closed"):
        pa.table(scan)
    with pytest.raises(Exception, match="closed"):
        pa.RecordBatchReader._import_from_c_capsule(stream).read_all()


def _threads_of_process():
    return len(os.listdir("/proc/self/task"))


@pytest.mark.parametrize("consume", ["batches", "stream"])
def test_close_stops_the_decoding_threads_of_a_running_scan(write_log, consume):
    path = write_log(random_log(9, n_events=400))
    log = nimbrel_reader.open(path)
    before = _threads_of_process()
    scan = log.scan(["path", "detail", "pid"], batch_size=4, threads=2)
    # More batches than the workers may decode ahead: they wait for room, mid-scan.
    if consume == "batches":
        batches = scan.batches()
        next(batches)
    else:
        reader = pa.RecordBatchReader._import_from_c_capsule(scan.__arrow_c_stream__())
        reader.read_next_batch()
    assert _threads_of_process() > before
    log.close()
    deadline = time.monotonic() + 10
    while _threads_of_process() > before and time.monotonic() < deadline:
        time.sleep(0.01)
    assert _threads_of_process() == before
    with pytest.raises(ValueError, match="closed"):
        next(scan.batches())
    with pytest.raises(Exception, match="closed"):
        reader.read_next_batch() if consume == "stream" else next(batches)


def test_arrow_consumers_take_a_scan(write_log):
    path = write_log(random_log(7, n_events=100))
    with nimbrel_reader.open(path) as log:
        want = log.to_arrow(["pid", "operation", "path"], batch_size=16)
        reader = pa.RecordBatchReader.from_stream(log.scan(["pid", "operation", "path"], batch_size=16))
        assert reader.read_all().equals(want)
        assert pa.table(log.scan(["pid", "operation", "path"])).to_pylist() == want.to_pylist()
        polars = pytest.importorskip("polars")
        df = polars.DataFrame(log.scan(["pid", "operation", "path"], batch_size=16))
        assert df["operation"].to_list() == want["operation"].to_pylist()
        assert log.to_polars(["pid"])["pid"].to_list() == want["pid"].to_pylist()
        duckdb = pytest.importorskip("duckdb")
        scan = log.scan(["operation"], batch_size=16)  # noqa: F841 - named in the query
        got = duckdb.sql("select operation, count(*) as n from scan group by operation order by operation").fetchall()
        counts = {}
        for op in want["operation"].to_pylist():
            counts[op] = counts.get(op, 0) + 1
        assert got == sorted(counts.items())
        pd = pytest.importorskip("pandas")
        frame = log.to_pandas(["timestamp", "operation", "pid"])
        assert isinstance(frame["operation"].dtype, pd.CategoricalDtype)
        assert frame["pid"].tolist() == want["pid"].to_pylist()


@pytest.fixture(scope="module")
def big_log(tmp_path_factory):
    from bench.biglog import write_big_log

    return write_big_log(str(tmp_path_factory.mktemp("columnar") / "big.pml"), 300_000)


@pytest.mark.parametrize("threads", [1, 2])
def test_interrupt_ends_a_columnar_read(big_log, threads):
    with nimbrel_reader.open(big_log) as log:
        timer = threading.Timer(0.05, _thread.interrupt_main)
        with no_collection():
            start = time.monotonic()
            timer.start()
            try:
                with pytest.raises(KeyboardInterrupt):
                    for _ in range(20):  # far longer than the timer, however fast the machine
                        log.to_arrow("all", batch_size=4096, threads=threads)
            finally:
                timer.cancel()
        assert time.monotonic() - start < 10  # generous: it ends, it does not finish twenty reads


def test_stack_is_resolved_beside_the_columns(write_log, tmp_path):
    with nimbrel_reader.open(write_log(random_log(8, n_events=30))) as log:
        table = log.to_arrow(["pid", "stack"], batch_size=7)
        assert table.column_names == ["event_index", "pid", "stack"]
        want = list(log.events(["pid", "stack"]))
        assert table["stack"].to_pylist() == [e["stack"] for e in want]
        assert pa.table(log.scan(["stack"])).column_names == ["event_index", "stack"]
        assert log.export(tmp_path / "s.jsonl", "jsonl", ["pid", "stack"]) == 30
    assert [json.loads(line) for line in (tmp_path / "s.jsonl").read_text().splitlines()] == \
        [json.loads(json.dumps(e)) for e in want]
