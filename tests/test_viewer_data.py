"""What the viewer's page is told about a log: windows, counts, timeline, summaries, processes, one event."""

import json
import re
import time

import pytest

from nimbrel_reader.viewer import data as view_data
from nimbrel_reader.errors import FilterError
from nimbrel_reader.fields import FIELDS
from nimbrel_reader.selection import literal_pattern
from nimbrel_reader.viewer.data import ViewData
from tests.pml_writer import (FILE_SYSTEM, NETWORK, REGISTRY, Module, PmlWriter, filetime, fs_payload,
                              network_payload, registry_payload)
from tests.random_logs import random_log

T0 = filetime(2024, 6, 1, 8, 0, 0)
ODD_NAME = "we(i)rd [name]+.exe"


def mixed_log(n=60):
    """n events over 59 seconds: file-system events of a.exe, and registry events (a key opened, a value
    under it queried) of a process with an odd name."""
    w = PmlWriter()
    w.add_process(1, process_id=100, process_name="a.exe", command_line="a.exe /x",
                  modules=[Module(0x7FF600000000, 0x10000, "C:\\bin\\a.exe"), Module(0x7FFA00000000, 0x200000,
                                                                                     "C:\\Windows\\ntdll.dll")])
    w.add_process(2, process_id=200, parent_process_index=1, process_name=ODD_NAME)
    for i in range(n):
        if i % 3:
            w.add_event(process_index=1, tid=i, event_class=FILE_SYSTEM, operation=20, timestamp=T0 + i * 10**7,
                        details=fs_payload(f"C:\\f{i % 4}.txt", pvoid=w.pvoid),
                        stack=[0x7FF600000010 + i, 0x7FFA00001234, 0x1000])
        else:
            op, path = (0, "HKLM\\Software") if i % 2 == 0 else (5, "HKLM\\Software\\Value")  # RegOpenKey, RegQueryValue
            w.add_event(process_index=2, tid=i, event_class=REGISTRY, operation=op, timestamp=T0 + i * 10**7,
                        details=registry_payload(op, path))
    return w


@pytest.fixture
def view(write_log):
    d = ViewData(write_log(mixed_log()), threads=2)
    yield d
    d.close()


def test_windows_are_positions_within_the_matches_and_carry_both_counts(view):
    where = ["process_name", "regex", "^a\\.exe$"]
    w = view.window(where, 10, 5, ["time_of_day", "pid", "path"])
    assert (w["total"], w["matched"], w["start"]) == (60, 40, 10)
    assert [r["event_index"] for r in w["rows"]] == [16, 17, 19, 20, 22]
    assert w["rows"][0]["time_of_day"] == "08:00:16.0000000" and w["rows"][0]["pid"] == 100
    # past the end: an empty window at the end, never an error
    assert view.window(where, 10**9, 5)["rows"] == [] and view.window(None, 58, 100)["start"] == 58
    assert len(view.window(None, 0, 10**6)["rows"]) == 60
    # the resolved stack is a column like any other
    assert view.window(None, 4, 1, ["stack"])["rows"][0]["stack"] == ["a.exe+0x14", "ntdll.dll+0x1234", "0x1000"]


def test_locate_finds_the_position_of_an_event_among_the_matches(view):
    where = ["event_class", "==", "Registry"]
    assert [view.locate(where, i) for i in (0, 1, 3, 59, 60)] == [0, 1, 1, 20, 20]
    assert view.locate(None, 42) == 42


def test_only_the_last_two_filters_keep_their_matches(view):
    trees = [["tid", "==", k] for k in range(5)]
    for t in trees:
        assert view.count(t) == 1
    assert list(view._matches) == [view_data._key(t) for t in trees[-2:]]
    assert all(b.itemsize == 8 for m in view._matches.values() for b in m.buffers())


@pytest.mark.parametrize("where, message", [
    (["no_such_field", "==", 1], "no_such_field"),
    (["timestamp", ">=", "2024-06-01 08:00:00"], "joined by 'T'"),
    ({"XOR": []}, None),
])
def test_refused_filters_raise_filter_error_with_the_message(view, where, message):
    with pytest.raises(FilterError, match=message):
        view.count(where)


def test_timeline_counts_each_class_over_equal_spans_and_sums_to_the_filters_counts(view):
    t = view.timeline(None, buckets=6)
    assert len(t["edges"]) == 7 and t["edges"][0] == "2024-06-01T08:00:00.0000000"
    assert sum(t["classes"]["File System"]) == 40 and sum(t["classes"]["Registry"]) == 20
    assert t["classes"]["File System"] == [6, 7, 7, 6, 7, 7] and sum(t["classes"]["Network"]) == 0
    narrowed = view.timeline(["tid", "<", 30], buckets=6)
    assert sum(map(sum, narrowed["classes"].values())) == 30 == view.count(["tid", "<", 30])
    assert sum(narrowed["classes"]["Registry"][3:]) == 0


def test_a_newer_timeline_request_stops_an_older_one(view):
    assert view.timeline(None, should_stop=lambda: True) is None


def test_a_new_grid_filter_stops_a_running_timeline_which_counts_at_low_priority(view, monkeypatch):
    import os
    import sys
    import threading

    real = view._filter
    seen = []

    def class_filter(where):
        if "event_class" not in json.dumps(where):  # the grid's own filter
            return real(where)
        seen.append(os.getpriority(os.PRIO_PROCESS, threading.get_native_id()))
        if len(seen) == 1:
            view.count(["tid", "<", 7])  # the grid asks for a new filter meanwhile
        return real(where)

    monkeypatch.setattr(view, "_filter", class_filter)
    assert view.timeline(["tid", "<", 30]) is None and len(seen) == 1
    if sys.platform.startswith("linux"):
        own = os.getpriority(os.PRIO_PROCESS, threading.get_native_id())
        assert seen[0] == min(19, own + view_data._BACKGROUND_NICE) > own
    drawn = view.timeline(["tid", "<", 30])
    assert sum(map(sum, drawn["classes"].values())) == 30 and len(seen) == 1 + len(view_data.CLASSES)
    # a timeline asked for again is the one kept: no filter runs
    monkeypatch.setattr(view, "_filter", None)
    assert view.timeline(["tid", "<", 30]) == drawn


def wait_for_summary(view):
    deadline = time.monotonic() + 120
    while not (s := view.summary())["finished"]:
        assert time.monotonic() < deadline
        time.sleep(0.05)
    assert s["error"] is None
    return s


def test_summary_rows_count_events_and_their_filters_match_as_many(view):
    pytest.importorskip("duckdb")
    tables = wait_for_summary(view)["tables"]
    assert [(r["value"], r["count"]) for r in tables["process"]] == [("a.exe (100)", 40), (f"{ODD_NAME} (200)", 20)]
    assert {r["value"]: r["count"] for r in tables["file"]} == {f"C:\\f{k}.txt": 10 for k in range(4)}
    assert {r["value"]: r["count"] for r in tables["operation"]} == {"CreateFile": 40, "RegOpenKey": 10, "RegQueryValue": 10}
    assert tables["registry"][0]["value"] == "HKLM\\Software" and tables["registry"][0]["count"] == 20
    assert "opens 10" in tables["file"][0]["note"]
    for name in ("process", "operation", "result", "path", "file", "registry"):
        assert tables[name]
        for row in tables[name]:
            assert view.count(row["filter"]) == row["count"], (name, row)


def test_process_tree_and_the_filter_to_one_process(view):
    tree = view.process_tree()
    assert [(p["depth"], p["process_name"]) for p in tree["processes"]] == [(0, "a.exe"), (1, ODD_NAME)]
    assert tree["counted"] is False and tree["processes"][0]["events"] is None
    assert view.count(view.process_filter(2)) == 20
    wait_for_summary(view)
    assert [p["events"] for p in view.process_tree()["processes"]] == [40, 20]


def test_event_has_every_field_its_process_and_modules_and_a_resolved_stack(view):
    e = view.event(4)
    assert e["event"]["event_index"] == 4 and e["event"]["path"] == "C:\\f0.txt"
    assert e["event"]["stacktrace"] == ["0x7ff600000014", "0x7ffa00001234", "0x1000"]
    assert [s["location"] for s in e["stack"]] == ["a.exe+0x14", "ntdll.dll+0x1234", "0x1000"]
    assert [s["module"] for s in e["stack"]] == ["C:\\bin\\a.exe", "C:\\Windows\\ntdll.dll", ""]
    assert e["process"]["command_line"] == "a.exe /x"
    assert [m["path"] for m in e["modules"]] == ["C:\\bin\\a.exe", "C:\\Windows\\ntdll.dll"]
    with pytest.raises(IndexError):
        view.event(60)


@pytest.mark.parametrize("text", [ODD_NAME, "a.b", "^$|\\", "x{2}-y/z", "(?i)"])
def test_process_filters_match_names_literally(view, text):
    # The odd process name is matched exactly by its literal pattern; other texts match nothing.
    expected = 20 if text == ODD_NAME else 0
    assert view.count(["process_name", "regex", literal_pattern(text)]) == expected


def test_close_waits_for_a_running_filter_and_later_filters_are_refused(view):
    import threading

    started, release = threading.Event(), threading.Event()
    real = view.log.indices

    def slow(*args, **kwargs):
        started.set()
        release.wait(30)
        return real(*args, **kwargs)

    view.log.indices = slow
    result = {}
    worker = threading.Thread(target=lambda: result.setdefault("n", view.count(["tid", "<", 5])))
    worker.start()
    assert started.wait(30)
    assert view.close(timeout=0.2) is False and not view.log.closed  # still filtering: the mapping stays
    release.set()
    worker.join(30)
    assert result["n"] == 5
    with pytest.raises(FilterError, match="closed"):
        view.count(["tid", "<", 6])
    assert view.close() is True and view.log.closed


@pytest.mark.parametrize("seed, is_64bit, damaged, tz", [(1, True, (5,), 0), (3, False, (0, 23), 5400),
                                                         (4, True, (7, 8, 9), -3600)])
def test_windows_decoded_into_columns_send_the_same_json_as_the_dict_reader(write_log, monkeypatch, seed, is_64bit,
                                                                             damaged, tz):
    pytest.importorskip("pyarrow")
    view = ViewData(write_log(random_log(seed, is_64bit, damaged=damaged)), tz, threads=2)
    try:
        asks = [(None, 0, 1000, list(FIELDS)), (None, 3, 9, ["time_of_day", "process_name", "pid", "path", "detail"]),
                (["event_class", "==", "Registry"], 0, 50, ["timestamp", "operation", "stack", "virtualized"])]

        def answers():
            windows = [view.window(*ask) for ask in asks]
            return json.dumps([windows, [view.event(i) for i in (0, 5, 7, 23)]])

        view._arrow.ready = False
        by_dicts = answers()
        view._arrow._load()
        assert view._arrow.ready
        monkeypatch.setattr(view, "_read_dicts", None)  # only the columns may be read now
        assert answers() == by_dicts
        skipped = [r for r in view.window(None, 0, 1000)["rows"] if "error" in r]
        assert [(r["event_index"], r["error"]) for r in skipped] == [(i, f"event {i} has invalid offset")
                                                                    for i in sorted(damaged)]
    finally:
        view.close()


@pytest.mark.parametrize("where, span", [
    (["tid", "<", 30], None),
    (["path", "regex", "f[12]|Value"], None),
    (["path", "regex", "f[12]|Value"], ("08:00:10", "08:00:40.5")),
    (None, ("08:00:05", "+20s")),
])
def test_a_filtered_timeline_is_one_scan_and_counts_as_one_filter_per_class_does(view, monkeypatch, where, span):
    pytest.importorskip("pyarrow")
    per_class = view.timeline(where, buckets=7, span=span)
    first, last = per_class["edges"][0], per_class["edges"][-1]
    if span is not None:  # a zoom counts the events of its stretch of time only
        assert first == "2024-06-01T08:00:" + ("10" if where else "05") + ".0000000"
        assert sum(map(sum, per_class["classes"].values())) == view.log.count(
            {"AND": [where or ["event_index", ">=", 0], ["timestamp", ">=", first], ["timestamp", "<", last]]})
    if where is None:
        return  # the whole log is counted by filters on the class alone, which cost little
    view._timelines.clear()
    view._arrow.ready = True
    runs = []
    real = view.log.column_scan
    monkeypatch.setattr(view.log, "column_scan", lambda *a, **k: runs.append(a[1]) or real(*a, **k))
    monkeypatch.setattr(view, "_filter", None)  # no filter per class may run
    assert view.timeline(where, buckets=7, span=span) == per_class
    assert runs == [where]


@pytest.mark.parametrize("columns", [False, True])
def test_find_steps_through_the_views_matches_from_the_selected_row_both_ways(view, monkeypatch, columns):
    if columns:
        pytest.importorskip("pyarrow")
    view._arrow.ready = columns  # stretch by stretch with the column reader, else every match at once
    monkeypatch.setattr(view_data, "_FIND_FIRST_STRETCH", 2)  # many stretches, growing, over 60 events
    where = ["process_name", "regex", "^a\\.exe$"]  # events i % 3 != 0, paths C:\fN.txt with N = i % 4
    shown = list(view.matches(where))
    holds = [i for i in shown if i % 4 == 2]  # "f2.txt"
    first = view.find(where, "F2.TXT", -1)
    assert first["event_index"] == holds[0] and shown[first["position"]] == holds[0]
    step = view.find(where, "f2.txt", first["position"])
    assert step["event_index"] == holds[1]
    back = view.find(where, "f2.txt", step["position"], backwards=True)
    assert back["event_index"] == holds[0]
    assert view.find(where, "f2.txt", shown.index(holds[-1]))["position"] == -1
    assert view.find(where, "f2.txt", shown.index(holds[0]), backwards=True)["position"] == -1
    assert view.find(where, "f2.txt", -1, backwards=True)["event_index"] == holds[-1]
    # the text is literal, and the detail and the command line are searched too
    assert view.find(None, "f.\\.txt", -1)["position"] == -1
    assert view.find(None, "a.exe /x", 30)["event_index"] == 31
    with pytest.raises(ValueError):
        view.find(None, "", 0)


def test_counts_of_several_trees_explain_an_empty_view(view):
    none = ["process_name", "regex", "^nobody$"]
    a = ["process_name", "regex", "^a\\.exe$"]
    assert view.count_each([none, a, {"AND": [a, none]}, None]) == [0, 40, 0, 60]
    with pytest.raises(ValueError):
        view.count_each([None] * (view_data.MAX_COUNTS + 1))
    with pytest.raises(FilterError):
        view.count_each([["nope", "==", 1]])


def test_a_process_with_its_children_and_times_of_day(view):
    family = view.process_filter(1, children=True)
    assert view.count(family) == 60 and view.count(view.process_filter(2, children=True)) == 20
    assert view.time_value("08:00:30") == "2024-06-01T08:00:30.0000000"
    assert view.time_value("+1.5s") == "2024-06-01T08:00:01.5000000"
    got = view.locate_time(["process_name", "regex", "^a\\.exe$"], "08:00:29.5")
    assert got["time"] == "2024-06-01T08:00:29.5000000"
    assert list(view.matches(["process_name", "regex", "^a\\.exe$"]))[got["position"]] == 31
    with pytest.raises(FilterError):
        view.time_value("half past eight")


@pytest.mark.parametrize("format", ["csv", "jsonl"])
def test_export_of_a_view_is_the_export_writers_file_in_a_private_folder(view, tmp_path, format):
    import os
    import shutil

    where = ["process_name", "regex", "^a\\.exe$"]
    name, kind, folder, out = view.export(where, format, ["time_of_day", "pid", "path"])
    try:
        assert name == f"{os.path.splitext(os.path.basename(view.log.path))[0]}-view.{format}"
        assert os.stat(folder).st_mode & 0o777 == 0o700
        view.log.export(tmp_path / "want", format, ["timestamp", "pid", "path"], where)
        assert open(out, "rb").read() == (tmp_path / "want").read_bytes()
        assert kind.startswith("text/csv" if format == "csv" else "application/x-ndjson")
    finally:
        shutil.rmtree(folder)
    with pytest.raises(ValueError):
        view.export(None, "xlsx", None)


def shown_log():
    """Sends from one named host to two others, on a named port, of 4096 or 1460 bytes."""
    w = PmlWriter()
    w.add_process(1, process_id=100, process_name="agent.exe", start_time=T0)
    w.add_host("10.0.0.5", "desk")
    w.add_host("93.184.216.34", "example.org")
    w.add_port(443, True, "https")
    for i in range(12):
        w.add_event(process_index=1, tid=10, event_class=NETWORK, operation=2, timestamp=T0 + i * 10**7,
                    details=network_payload("10.0.0.5", 49152 + i % 3, "93.184.216.34" if i % 2 else "10.0.0.9",
                                            443, fields={4: ("u32", 4096 if i % 3 == 0 else 1460)}))
    return w


def test_rows_carry_the_detail_and_network_path_as_the_filter_matches_them(write_log):
    view = ViewData(write_log(shown_log()), threads=2)
    try:
        rows = view.window(None, 0, 12, ["path", "detail", "event_class"])["rows"]
        for r in rows:
            this = ["event_index", "==", r["event_index"]]
            for field, text in (("detail_text", r["detail_text"]), ("path", r["path_matched"])):
                assert view.log.count({"AND": [this, [field, "regex", f"^{re.escape(text)}$"]]}) == 1, (field, text)
        assert rows[1]["path"] == "desk:49153 -> example.org:https"
        assert rows[1]["path_matched"] == "10.0.0.5:49153 -> 93.184.216.34:443"
        assert rows[0]["detail_text"].startswith("Length: 4096")
    finally:
        view.close()
