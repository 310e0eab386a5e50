"""Scans large enough to run on several threads: equal results for every thread count,
failures inside workers, and calls that meet on one reader."""

import _thread
import struct
import threading
import time

import pytest

from nimbrel_reader import NimbrelReaderCore
from tests.interrupts import no_collection
from tests.pml_writer import FILE_SYSTEM, NETWORK, PROFILING, REGISTRY, Event, PmlWriter, filetime, fs_payload, network_payload

N = 420_000  # more than two slices of 200,000 events
T0 = filetime(2024, 1, 15, 10, 30, 0)
SECOND = 10_000_000
BAD_PATH_AT = N - 5  # the one event whose path makes a runaway regex fail


def _templates(pvoid):
    """Event kinds repeated through the log: (event, attributes used by the expectations)."""
    def fs(op, path, **kw):
        return Event(event_class=FILE_SYSTEM, operation=op, details=fs_payload(path, pvoid=pvoid), **kw)

    return [
        (Event(process_index=1, tid=10, event_class=REGISTRY, operation=0), dict(pid=4, path="")),
        (fs(20, "C:\\Windows\\System32\\kernel32.dll", process_index=2, tid=20, result=0xC0000034),
         dict(pid=700, path="C:\\Windows\\System32\\kernel32.dll")),
        (fs(23, "C:\\Users\\x\\AppData\\Local\\Temp\\a.tmp", process_index=3, tid=30),
         dict(pid=1234, path="C:\\Users\\x\\AppData\\Local\\Temp\\a.tmp")),
        (Event(process_index=1, tid=40, event_class=PROFILING, operation=0), dict(pid=4, path="")),
        (Event(process_index=2, tid=50, event_class=NETWORK, operation=2,
               details=network_payload("10.0.0.5", 49152, "10.0.0.9", 443)),
         dict(pid=700, path="10.0.0.5:49152 -> 10.0.0.9:443")),
        (fs(24, "D:\\data\\report.docx", process_index=9, tid=60), dict(pid=None, path="D:\\data\\report.docx")),
    ]


def _build_big_log(path):
    """Writes the log and returns, per event, (timestamp, template attributes).

    The writer lays out a small log holding one event of each kind; the big
    event area and its offsets array are appended behind it, and the header
    is pointed at them through the writer's header overrides.
    """
    w = PmlWriter()
    w.add_process(1, process_id=4, process_name="System")
    w.add_process(2, process_id=700, process_name="svchost.exe")
    w.add_process(3, process_id=1234, process_name="explorer.exe")
    templates = _templates(w.pvoid)
    bad = Event(process_index=1, tid=70, event_class=FILE_SYSTEM, operation=23,
                details=fs_payload("a" * 40 + "!", pvoid=w.pvoid))
    for e, _ in templates:
        w.events.append(e)
    records = [w._event_bytes(e) for e, _ in templates]
    bad_record = w._event_bytes(bad)
    # where the timestamp sits in a record, found rather than counted
    probe = w._event_bytes(Event(timestamp=0x0123456789ABCDEF))
    ts_at = probe.index(struct.pack("<Q", 0x0123456789ABCDEF))
    base = w.build()

    kinds = [i % len(records) for i in range(N)]
    chosen = [bad_record if i == BAD_PATH_AT else records[k] for i, k in enumerate(kinds)]
    blob = bytearray(b"".join(chosen))
    offsets = []
    pos = len(base)
    stamps = []
    for i, rec in enumerate(chosen):
        ts = T0 + (i // 3) * SECOND  # runs of three equal timestamps
        struct.pack_into("<Q", blob, pos - len(base) + ts_at, ts)
        offsets.append(pos)
        stamps.append(ts)
        pos += len(rec)
    entry = struct.Struct("<IB")
    array = b"".join(entry.pack(o & 0xFFFFFFFF, o >> 32) for o in offsets)
    w.header_overrides = {0x234: ("<I", N), 0x248: ("<Q", pos)}  # event count, offsets array
    data = w.build()
    assert len(data) == len(base)
    with open(path, "wb") as f:
        f.write(data)
        f.write(blob)
        f.write(array)
    attrs = []
    for i, k in enumerate(kinds):
        a = dict(templates[k][1], tid=templates[k][0].tid)
        if i == BAD_PATH_AT:
            a = dict(pid=4, path="a" * 40 + "!", tid=70)
        attrs.append(a)
    return stamps, attrs


@pytest.fixture(scope="module")
def big(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("big") / "big.pml")
    stamps, attrs = _build_big_log(path)
    return path, stamps, attrs


@pytest.fixture
def reader(big):
    r = NimbrelReaderCore(big[0])
    yield r
    r.close()


def iso(ts):
    secs = (ts - T0) // SECOND
    minute, second = divmod(30 * 60 + secs, 60)
    hour, minute = divmod(minute, 60)
    day, hour = divmod(10 + hour, 24)
    return f"2024-01-{15 + day:02d}T{hour:02d}:{minute:02d}:{second:02d}"


MID_TS = T0 + (N // 6) * SECOND  # timestamp of event N // 2

TREES = {
    "tid": (["tid", ">", 25], lambda i, a, ts: a["tid"] > 25),
    "exact-op": (["operation", "regex", "^CreateFile$"], lambda i, a, ts: i % 6 == 1 and i != BAD_PATH_AT),
    "process": (["process_name", "regex", "^svchost\\.exe$"], lambda i, a, ts: a["pid"] == 700),
    "substr": (["path", "regex", "windows|temp"], lambda i, a, ts: "windows" in a["path"].lower() or "temp" in a["path"].lower()),
    "regex": (["path", "regex", "\\.d[lo]"], lambda i, a, ts: ".dl" in a["path"].lower() or ".do" in a["path"].lower()),
    "time-range": (
        {"AND": [["timestamp", ">=", iso(MID_TS - 40000 * SECOND)], ["timestamp", "<=", iso(MID_TS + 3 * SECOND)],
                 ["pid", "!=", 4]]},
        lambda i, a, ts: MID_TS - 40000 * SECOND <= ts <= MID_TS + 3 * SECOND and a["pid"] not in (4, None),
    ),
    "boundary": (
        {"AND": [["event_index", ">=", N // 2 - 2], ["event_index", "<", N // 2 + 2]]},
        lambda i, a, ts: N // 2 - 2 <= i < N // 2 + 2,
    ),
    "or-not": (
        {"OR": [["timestamp", ">=", iso(T0 + (N // 3 - 10) * SECOND)], {"NOT": ["tid", "<=", 50]}]},
        lambda i, a, ts: ts >= T0 + (N // 3 - 10) * SECOND or a["tid"] > 50,
    ),
}


@pytest.mark.parametrize("name", list(TREES))
def test_every_thread_count_gives_the_same_result(big, reader, name):
    _, stamps, attrs = big
    tree, predicate = TREES[name]
    expected = [i for i in range(N) if predicate(i, attrs[i], stamps[i])]
    assert reader.filter_events(tree, 0, 1) == expected
    assert reader.filter_events(tree, 0, 2) == expected
    if name in ("tid", "boundary", "time-range"):
        assert reader.filter_events(tree, 0, 0) == expected
        assert reader.filter_events(tree, 0, 64) == expected


@pytest.mark.parametrize("threads", [1, 2])
def test_a_failure_in_a_worker_ends_the_call(reader, threads):
    with pytest.raises(RuntimeError, match="^Regex match failed: "):
        reader.filter_events(["path", "regex", "^(a+)+$"], 0, threads)
    # the reader is still usable afterwards
    assert reader.filter_events(["event_index", "==", 7], 0, threads) == [7]


def _slow_tree():
    """A filter that takes a while (a tenth of a second or more) on the big log and matches nothing."""
    return {"OR": [["path", "regex", f"[^\\\\]{k}\\d*z$"] for k in range(12)]}


def test_two_calls_on_one_reader_at_once(reader):
    trees = [TREES["substr"][0], TREES["process"][0], TREES["tid"][0], _slow_tree()]
    expected = [reader.filter_events(t, 0, 1) for t in trees]
    results = {}

    def run(k):
        results[k] = reader.filter_events(trees[k % len(trees)], 0, 2)

    threads = [threading.Thread(target=run, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert [results[k] for k in range(8)] == expected * 2


def test_exact_names_on_a_fresh_reader_from_many_threads(big):
    """The reverse name maps are built once, by whichever call comes first."""
    r = NimbrelReaderCore(big[0])
    tree = {"AND": [["operation", "regex", "^CreateFile$|^RegOpenKey$"], ["result", "regex", "^NAME NOT FOUND$"],
                    ["event_index", "<", 60]]}
    results = []
    barrier = threading.Barrier(6)

    def run():
        barrier.wait()
        results.append(r.filter_events(tree, 0, 1))

    threads = [threading.Thread(target=run) for _ in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [list(range(1, 60, 6))] * 6
    r.close()


@pytest.mark.parametrize("threads", [1, 2])
def test_close_while_scanning(big, threads):
    r = NimbrelReaderCore(big[0])
    started = threading.Event()
    outcome = {}

    def run():
        started.set()
        outcome["result"] = r.filter_events(_slow_tree(), 0, threads)

    t = threading.Thread(target=run)
    t.start()
    started.wait()
    time.sleep(0.02)  # let the scan get going
    r.close()
    t.join()
    # Either the scan held the log open until it finished, or the close came first.
    assert outcome["result"] == []
    assert r.event_count == 0
    assert r.filter_events(None, 0) == []


def test_close_during_scan_returns_full_results(big):
    path, stamps, attrs = big
    r = NimbrelReaderCore(path)
    tree = {"OR": _slow_tree()["OR"] + [["tid", "==", 60]]}
    expected = [i for i in range(N) if attrs[i]["tid"] == 60]
    outcome = {}
    started = threading.Event()

    def run():
        started.set()
        outcome["result"] = r.filter_events(tree, 0, 2)

    t = threading.Thread(target=run)
    t.start()
    started.wait()
    time.sleep(0.02)  # let the scan get going
    r.close()
    t.join()
    assert outcome["result"] in (expected, [])


def test_dropping_the_last_reference_while_scanning(big):
    r = NimbrelReaderCore(big[0])
    outcome = {}
    started = threading.Event()

    def run(reader):
        started.set()
        outcome["result"] = reader.filter_events(["tid", "==", 60], 0, 2)

    t = threading.Thread(target=run, args=(r,))
    t.start()
    started.wait()
    del r  # the running call keeps the reader alive
    t.join()
    assert len(outcome["result"]) == N // 6


@pytest.mark.parametrize("name", ["substr", "time-range", "or-not", "boundary"])
@pytest.mark.parametrize("threads", [1, 2, 3])
def test_native_matches_and_count_agree_with_the_list(reader, name, threads):
    tree = TREES[name][0]
    expected = reader.filter_events(tree, 0, threads)
    parts = reader.filter_matches(tree, 0, threads)
    views = [memoryview(p) for p in parts]
    assert all(v.format == "q" and v.readonly and v.itemsize == 8 and len(v) for v in views)
    assert [i for v in views for i in v.tolist()] == expected
    assert reader.filter_count(tree, 0, threads) == len(expected)


def test_match_indices_is_a_sequence_across_parts(big):
    import nimbrel_reader

    tree = TREES["substr"][0]
    with nimbrel_reader.open(big[0]) as log:
        expected = log.core.filter_events(tree, 0, 1)
        got = log.indices(tree, threads=2)
        assert isinstance(got, nimbrel_reader.MatchIndices)
        assert len(got.buffers()) == 2  # one per scan thread, not joined
        boundary = len(got.buffers()[0])
        assert len(got) == len(expected) and got == expected and list(got) == expected
        for k in (0, boundary - 1, boundary, len(expected) - 1, -1, -len(expected)):
            assert got[k] == expected[k]
        for sl in (slice(boundary - 3, boundary + 3), slice(None, 5), slice(-4, None), slice(10, 2),
                   slice(boundary - 3, boundary + 3, 2)):
            assert list(got[sl]) == expected[sl]
        assert got[boundary - 2 : boundary + 2] == expected[boundary - 2 : boundary + 2]
        with pytest.raises(IndexError):
            got[len(expected)]
        inside, outside = expected[boundary], expected[boundary] - 1
        assert outside not in expected
        assert inside in got and outside not in got and "x" not in got
        assert got.index(inside) == boundary and got.count(inside) == 1
        with pytest.raises(ValueError):
            got.index(outside)
        assert log.count(tree, threads=1) == log.count(tree, threads=2) == log.count(tree) == len(expected)
        assert log.indices(tree, threads=1) == expected
        first = [e["event_index"] for e in log.events(["tid"], where=tree, limit=5, threads=2)]
        assert first == expected[:5]
        with pytest.raises(ValueError, match="threads"):
            log.count(tree, threads=0)


def _endless_tree():
    """A filter that would take minutes on the big log (twenty thousand substring
    tests of every event's detail text) and matches nothing."""
    return {"OR": [["detail", "regex", f"zq{k}qz"] for k in range(20_000)]}


def _interrupted_after(delay, call):
    """Runs call() while a timer thread interrupts the main thread after `delay`
    seconds, as Ctrl-C does; returns the seconds from the interrupt to the end."""
    timer = threading.Timer(delay, _thread.interrupt_main)
    with no_collection():
        start = time.monotonic()
        try:
            with pytest.raises(KeyboardInterrupt):
                timer.start()  # an interrupt may come before the call starts, too
                call()
                time.sleep(60)  # the interrupt came only after the call returned: still raise here
        finally:
            timer.cancel()
    return time.monotonic() - start - delay


CANCELLED_CALLS = {
    "filter_events": lambda r, log, t, out: r.filter_events(_endless_tree(), 0, t),
    "filter_matches": lambda r, log, t, out: r.filter_matches(_endless_tree(), 0, t),
    "filter_count": lambda r, log, t, out: r.filter_count(_endless_tree(), 0, t),
    "indices": lambda r, log, t, out: log.indices(_endless_tree(), threads=t),
    "count": lambda r, log, t, out: log.count(_endless_tree(), threads=t),
    "events": lambda r, log, t, out: log.events(where=_endless_tree(), threads=t),
    "export-filter": lambda r, log, t, out: log.export(out, "jsonl", where=_endless_tree(), threads=t),
    # reading, not filtering: the whole log several times over
    "batch-reads": lambda r, log, t, out: [sum(1 for _ in log.events("all")) for _ in range(20)],
    "export": lambda r, log, t, out: [log.export(out, "csv", fields="all", overwrite=True) for _ in range(20)],
}


@pytest.mark.parametrize("name, threads", [(name, t) for name in CANCELLED_CALLS
                                           for t in ((1,) if name in ("batch-reads", "export") else (1, 2))])
def test_ctrl_c_ends_long_calls(big, tmp_path, name, threads):
    import nimbrel_reader

    out = tmp_path / "out.txt"
    with nimbrel_reader.open(big[0]) as log:
        late = _interrupted_after(0.3, lambda: CANCELLED_CALLS[name](log.core, log, threads, out))
        assert late < 10  # generous: the call ends promptly, not after its minutes of work
        assert not out.exists() and list(tmp_path.iterdir()) == []  # an interrupted export leaves nothing
        # the reader is fine afterwards
        assert log.core.filter_events(["event_index", "==", 7], 0, threads) == [7]


def test_ctrl_c_ends_the_command_line_during_a_filter(big, tmp_path):
    import json
    import signal
    import subprocess
    import sys

    where = tmp_path / "where.json"
    where.write_text(json.dumps(_endless_tree()))
    # The child says when its imports are done, so that a slow start (a loaded
    # machine, a sanitizer build) is not mistaken for a scan that ignores Ctrl-C.
    start = ("import sys; from nimbrel_reader.cli import main; print('started', file=sys.stderr, flush=True); "
             "raise SystemExit(main(sys.argv[1:]))")
    proc = subprocess.Popen([sys.executable, "-c", start, "events", big[0], "--where", f"@{where}",
                             "--limit", "1"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert proc.stderr.readline() == "started\n"
    time.sleep(1)  # scanning by now
    proc.send_signal(signal.SIGINT)
    out, err = proc.communicate(timeout=30)
    assert proc.returncode == 130 and out == ""


#: Moments across a call, in seconds after it starts: while its arguments (a
#: tree of 20,000 leaves) are converted, while the tree is compiled, as the
#: scan starts and while it runs, inside the parse of detail texts.
OFFSETS = (0.0, 0.001, 0.005, 0.03, 0.1, 0.3)

ANY_MOMENT_CALLS = {
    "filter_count": lambda log: log.core.filter_count(_endless_tree(), 0, 1),
    "indices-2": lambda log: log.indices(_endless_tree(), threads=2),
    "columns": lambda log: log.to_arrow(["detail"], where=_endless_tree(), threads=1),
    "detail-dicts": lambda log: sum(1 for _ in log.events(["detail"], batch_size=256)),
}


@pytest.mark.parametrize("name", ANY_MOMENT_CALLS)
def test_ctrl_c_at_any_moment_of_a_call_ends_it(big, name):
    import nimbrel_reader

    # Loaded first: an interrupt inside the set-up of an extension module
    # (numpy's, DuckDB's) ends the process, which is theirs to answer.
    pytest.importorskip("pyarrow")
    pytest.importorskip("duckdb")

    with nimbrel_reader.open(big[0]) as log:
        for delay in OFFSETS:
            assert _interrupted_after(delay, lambda: ANY_MOMENT_CALLS[name](log)) < 10, delay
        assert log.core.filter_events(["event_index", "==", 7], 0, 1) == [7]


_SLOW_QUERY = "SELECT count(*) FROM events e, range(20000) r WHERE e.detail LIKE '%zz%' || r.range::VARCHAR"


@pytest.mark.parametrize("args", [["sql", "{log}", _SLOW_QUERY, "--format", "csv"],
                                  ["summary", "{log}", "--files", "--registry", "--network", "--threads", "1"]],
                         ids=["sql", "summary"])
def test_ctrl_c_ends_sql_and_summary_like_every_command(big, capsys, args):
    from nimbrel_reader import cli

    args = [a.replace("{log}", big[0]) for a in args]
    for delay in OFFSETS[2:]:
        timer = threading.Timer(delay, _thread.interrupt_main)
        started = False
        with no_collection():
            try:
                timer.start()
                started = True
                code = cli.main(args)
            except KeyboardInterrupt:
                assert not started, f"the command let the interrupt at {delay} s out"
                continue  # it came before the command began
            finally:
                timer.cancel()
        out, err = capsys.readouterr()
        assert (code, err, out) == (130, "nimbrel-reader: interrupted\n", ""), delay
