"""Damaged events are left out of streams, tables and exports, and reported;
every readable event around them is delivered."""

import csv
import json
import warnings

import pytest

import nimbrel_reader
from nimbrel_reader import SkippedEventsWarning, log as log_module
from tests.test_api import many_events


def damaged(n, bad):
    """many_events(n) whose events at the indices `bad` point past the end of the file."""
    w = many_events(n)
    w.build()
    w.event_offsets = [2**32 + 7 if i in bad else o for i, o in enumerate(w.layout["event_offsets"])]
    return w


@pytest.mark.parametrize("n, bad, batch_size", [
    (10_000, {9_999}, 4096),
    (30, {0}, 10),
    (30, {0, 1, 2}, 2),
    (30, {5, 17, 18, 29}, 4),
    (30, set(range(30)), 7),
])
def test_stream_delivers_every_readable_event(write_log, n, bad, batch_size):
    with nimbrel_reader.open(write_log(damaged(n, bad))) as log:
        stream = log.events(["tid"], batch_size=batch_size)
        with pytest.warns(SkippedEventsWarning) as caught:
            rows = [e["tid"] for e in stream]
        assert rows == [i for i in range(n) if i not in bad]
        first = min(bad)
        assert stream.skipped == [(i, f"event {i} has invalid offset") for i in sorted(bad)]
        assert stream.skipped_count == len(bad) == caught[0].message.count
        assert str(caught[0].message).startswith(
            f"skipped {len(bad):,} unreadable event{'s' if len(bad) > 1 else ''}: {first} (event {first} has invalid offset)")
        # The core type still fails the whole call.
        with pytest.raises(RuntimeError, match=f"^event {first} has invalid offset$"):
            log.core.read_events_batch(list(range(n)), ["tid"], 0)


def _read_export(path, fmt):
    if fmt == "csv":
        with open(path, newline="") as f:
            return [int(r[0]) for r in list(csv.reader(f))[1:]]
    if fmt == "jsonl":
        with open(path) as f:
            return [json.loads(line)["event_index"] for line in f]
    import pyarrow.parquet as pq

    return pq.read_table(path).column("event_index").to_pylist()


@pytest.mark.parametrize("consumer", ["to_arrow", "csv", "jsonl", "parquet"])
def test_tables_and_exports_leave_out_damaged_events(write_log, tmp_path, consumer):
    with nimbrel_reader.open(write_log(damaged(40, {3, 39}))) as log:
        with pytest.warns(SkippedEventsWarning) as caught:
            if consumer == "to_arrow":
                got = log.to_arrow(["tid"], batch_size=8).column("event_index").to_pylist()
            else:
                out = tmp_path / f"out.{consumer}"
                assert log.export(out, consumer, ["event_index", "tid"], batch_size=8) == 38
                got = _read_export(out, consumer)
    assert got == [i for i in range(40) if i not in (3, 39)]
    assert caught[0].message.skipped == [(3, "event 3 has invalid offset"), (39, "event 39 has invalid offset")]


class FailingCore:
    """The native reader, failing any batch that holds one of `bad` the way a damaged event would."""

    def __init__(self, core, bad):
        self.core, self.bad, self.calls = core, bad, 0

    def read_events_batch(self, indices, fields, tz):
        self.calls += 1
        for i in indices:
            if i in self.bad:
                raise MemoryError(f"event {i} is too big")
        return self.core.read_events_batch(indices, fields, tz)

    def __getattr__(self, name):
        return getattr(self.core, name)


def test_failing_batch_is_read_again_in_halves(write_log, monkeypatch):
    monkeypatch.setattr(log_module, "_columns_available", lambda: False)  # batches of read_events_batch
    log = nimbrel_reader.open(write_log(many_events(64)))
    failing = FailingCore(log._core, {21, 22, 50})
    log._core = failing
    with pytest.warns(SkippedEventsWarning):
        rows = [e["event_index"] for e in log.events(["tid"], batch_size=64)]
    assert rows == [i for i in range(64) if i not in (21, 22, 50)]
    assert log.events(["tid"]).skipped == []  # a new stream starts with no reports
    failing.calls = 0
    stream = log.events(["tid"], batch_size=64)
    with pytest.warns(SkippedEventsWarning):
        list(stream)
    assert stream.skipped == [(21, "event 21 is too big"), (22, "event 22 is too big"), (50, "event 50 is too big")]
    assert failing.calls < 64 // 2  # halves, not one event at a time
    failing.core.close()


@pytest.mark.parametrize("by_scan", [True, False], ids=["column-scan", "dict-batches"])
def test_reports_kept_are_capped_but_all_are_counted(write_log, monkeypatch, by_scan):
    monkeypatch.setattr(log_module, "_columns_available", lambda: by_scan)
    monkeypatch.setattr(log_module, "MAX_SKIPPED_KEPT", 3)
    with nimbrel_reader.open(write_log(damaged(20, set(range(10))))) as log:
        stream = log.events(["tid"], batch_size=4)
        with pytest.warns(SkippedEventsWarning, match=r"^skipped 10 unreadable events: 0 \(.*\), 1 .*, 2 .*, \.\.\.$"):
            assert [e["tid"] for e in stream] == list(range(10, 20))
        assert stream.skipped_count == 10 and [i for i, _ in stream.skipped] == [0, 1, 2]


def test_a_clean_stream_warns_nothing(write_log):
    with nimbrel_reader.open(write_log(many_events(5))) as log, warnings.catch_warnings():
        warnings.simplefilter("error")
        stream = log.events(["tid"])
        assert len(list(stream)) == 5 and stream.skipped == [] and stream.skipped_count == 0


@pytest.mark.parametrize("bad, span", [
    ({0, 9}, ("2024-01-02T03:04:05.0000001", "2024-01-02T03:04:05.0000008")),
    (set(range(10)), None),
])
def test_time_span_passes_over_damaged_events(write_log, bad, span):
    with nimbrel_reader.open(write_log(damaged(10, bad))) as log:
        assert log.time_span() == span
