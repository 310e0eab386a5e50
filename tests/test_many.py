"""Several logs as one: open_many, the "log" column, and the multi-log events and export commands."""

import contextlib
import csv
import importlib.util
import json
import os
import warnings

import pytest

import nimbrel_reader
from nimbrel_reader import cli
from nimbrel_reader.columnar import ManyEventScan
from nimbrel_reader.safe_output import OutputRefusedError
from tests.many_logs import capture
from tests.pml_writer import FILE_SYSTEM, PmlWriter, filetime, fs_payload


@pytest.fixture
def rolled(tmp_path):
    """A capture rolled over into three files, whose names do not sort in capture order, plus their paths
    in capture order."""
    specs = [("cap-b.pml", (2024, 3, 1, 8), 5), ("cap-c.pml", (2024, 3, 1, 9), 7), ("cap-a.pml", (2024, 3, 1, 10), 3)]
    for name, start, n in specs:
        capture(start=(*start, 0, 0), events=n, tag=name).write(tmp_path / name)
    return [str(tmp_path / name) for name, _, _ in specs]


def test_logs_come_in_order_of_first_event_whatever_the_order_given(rolled):
    given = [rolled[2], rolled[0], rolled[1]]
    with nimbrel_reader.open_many(given) as logs:
        assert logs.paths == rolled
        rows = list(logs.events(["timestamp", "path"]))
        assert logs.event_count == 15 and len(rows) == 15
    assert [(r["log"], r["event_index"]) for r in rows] == [(p, i) for p, n in zip(rolled, (5, 7, 3)) for i in range(n)]
    assert [list(r)[:2] for r in rows[:1]] == [["log", "event_index"]]
    stamps = [r["timestamp"] for r in rows]
    assert stamps == sorted(stamps)
    assert all(os.path.basename(r["log"]) in r["path"] for r in rows)  # each row read from its own log
    assert logs.closed


def test_globs_expand_sorted_and_each_file_is_read_once(rolled, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with nimbrel_reader.open_many(["cap-*.pml", "cap-b.pml", str(tmp_path / "cap-c.pml")]) as logs:
        assert logs.paths == ["cap-b.pml", "cap-c.pml", "cap-a.pml"]  # names as given, capture order
        assert logs.event_count == 15
    with pytest.raises(FileNotFoundError, match="no log matches"):
        nimbrel_reader.open_many(["nothing-*.pml"])
    with pytest.raises(ValueError, match="no logs"):
        nimbrel_reader.open_many([])


def test_the_log_column_is_the_same_in_rows_and_columns(rolled):
    pa = pytest.importorskip("pyarrow")
    fields = ["timestamp", "pid", "path", "duration", "detail"]
    where = ["process_name", "regex", "notepad"]
    with nimbrel_reader.open_many(rolled) as logs:
        rows = list(logs.events(fields, where))
        table = logs.to_arrow(fields, where)
        scan = logs.scan(fields, where, batch_size=2, threads=2)
        assert scan.total == len(rows) and scan.columns == ["log", "event_index", *fields]
        scanned = pa.table(scan)  # through the Arrow stream interface, batch after batch
        single = [nimbrel_reader.open(p).to_arrow(fields, where) for p in rolled]
    assert scanned.equals(table)
    assert table.column_names == ["log", "event_index", *fields]
    assert table.schema.field("log").type == pa.string()
    assert table["log"].to_pylist() == [r["log"] for r in rows]
    assert table["event_index"].to_pylist() == [r["event_index"] for r in rows]
    # Apart from the "log" column, the same as reading each log alone.
    assert table.drop_columns(["log"]).equals(pa.concat_tables(single))
    assert table.num_rows == sum(t.num_rows for t in single) > 0


def test_a_log_named_by_bytes_that_are_no_text_is_escaped_in_columns(tmp_path):
    pytest.importorskip("pyarrow")
    name = os.fsdecode(os.path.join(os.fsencode(tmp_path), b"cap-\x80.pml"))  # "\udc80" in the name
    capture(events=3, tag="x").write(name)
    with nimbrel_reader.open_many([name]) as logs:
        assert {r["log"] for r in logs.events(["pid"])} == {name}
        table = logs.to_arrow(["pid"])
    assert set(table["log"].to_pylist()) == {name.replace("\udc80", "\\udc80")}


def test_count_limit_and_per_log_parts(rolled):
    with nimbrel_reader.open_many(rolled) as logs:
        where = ["operation", "regex", "^RegOpenKey$"]
        assert logs.count(where) == sum(nimbrel_reader.open(p).count(where) for p in rolled) == 1 + 1 + 0
        limited = list(logs.events("path", limit=6))
        assert [(r["log"], r["event_index"]) for r in limited] == [(rolled[0], i) for i in range(5)] + [(rolled[1], 0)]
        processes = logs.processes()
        assert list(processes) == rolled and all(len(p) == 3 for p in processes.values())
        assert logs.system_details[rolled[1]]["Computer Name"] == "WS-01"
        assert logs.time_span() == ("2024-03-01T08:00:00.0000000", "2024-03-01T10:00:00.0020000")
        assert logs[rolled[2]] is logs[2]


def test_a_log_without_events_comes_last(tmp_path, rolled):
    empty = str(PmlWriter().write(tmp_path / "empty.pml"))
    with nimbrel_reader.open_many([empty, *rolled]) as logs:
        assert logs.paths == [*rolled, empty]


def test_a_log_that_cannot_be_opened_names_itself(tmp_path, rolled):
    bad = tmp_path / "bad.pml"
    bad.write_bytes(b"not a log at all")
    with pytest.raises(RuntimeError, match="bad.pml"):
        nimbrel_reader.open_many([*rolled, str(bad)])


@pytest.mark.parametrize("fmt", ["csv", "jsonl", "parquet"])
def test_export_of_a_set_has_the_log_column(rolled, tmp_path, fmt):
    if fmt == "parquet":
        pq = pytest.importorskip("pyarrow.parquet")
    out = tmp_path / f"all.{fmt}"
    with nimbrel_reader.open_many(rolled) as logs:
        assert logs.export(out, fmt, ["pid", "path"]) == 15
        with pytest.raises(OutputRefusedError, match="being read"):
            logs.export(rolled[1], fmt, overwrite=True)
    if fmt == "csv":
        with open(out, newline="", encoding="utf-8") as f:
            table = list(csv.reader(f))
        assert table[0] == ["Log", "PID", "Path"]
        assert [r[0] for r in table[1:]] == [p for p, n in zip(rolled, (5, 7, 3)) for _ in range(n)]
    elif fmt == "jsonl":
        rows = [json.loads(line) for line in out.read_text(encoding="utf-8").splitlines()]
        assert [list(r) for r in rows[:1]] == [["log", "event_index", "pid", "path"]]
        assert rows[5]["log"] == rolled[1] and rows[5]["event_index"] == 0
    else:
        table = pq.read_table(out)
        assert table.column_names == ["log", "event_index", "pid", "path"]
        assert table["log"].to_pylist()[5] == rolled[1]


@pytest.mark.parametrize("fmt, raw, detail", [("csv", False, True), ("csv", True, True), ("csv", False, False),
                                              ("csv", True, False), ("jsonl", False, True)])
@pytest.mark.parametrize("where", [None, ["event_class", "!=", "Registry"]], ids=["all", "filtered"])
def test_a_sets_export_writes_what_its_dict_rows_say(tmp_path, fmt, raw, detail, where):
    # Logs of hostile texts (formula starts, texts UTF-8 cannot hold) and unreadable events, under
    # names a CSV cell must quote, make safe or escape, written natively through each log's column
    # reader: the same bytes as the set's rows written as dicts by Python's csv and json modules.
    from nimbrel_reader import export
    from nimbrel_reader.dict_rows import write_dicts
    from tests.random_logs import random_log
    from tests.test_skipped_events import damaged

    odd = os.fsdecode(os.path.join(os.fsencode(tmp_path), b'=r,"4"\x80.pml'))
    paths = [str(random_log(3, n_events=40).write(tmp_path / "r3.pml")), str(random_log(4, n_events=40).write(odd))]
    paths.append(str(damaged(30, {4, 17}).write(tmp_path / "damaged.pml")))
    names = export.resolve_fields("all" if fmt == "jsonl" else None, export.default_fields(fmt))
    names = [n for n in names if n != "stack" and (detail or n != "detail")]
    with nimbrel_reader.open_many(paths) as logs:
        with pytest.warns(nimbrel_reader.SkippedEventsWarning) if where is None else contextlib.nullcontext():
            written = logs.export(tmp_path / f"scan.{fmt}", fmt, names, where, raw=raw)
        dicts = logs.events(names, where)
        assert isinstance(logs.export_stream(fmt, names, where, 0, 100), ManyEventScan)
        assert logs.export_stream(fmt, names, where, 0, 100).text_rows == fmt
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", nimbrel_reader.SkippedEventsWarning)
            assert write_dicts(dicts.batches(), tmp_path / f"dict.{fmt}", fmt, dicts.fields, raw=raw) == written
    assert (tmp_path / f"scan.{fmt}").read_bytes() == (tmp_path / f"dict.{fmt}").read_bytes()
    assert written == sum(nimbrel_reader.open(p).count(where) for p in paths) - (2 if where is None else 0)


def test_a_sets_parquet_export_holds_its_columnar_rows(tmp_path):
    pq = pytest.importorskip("pyarrow.parquet")
    from tests.random_logs import random_log

    paths = [str(random_log(seed, n_events=40).write(tmp_path / f"r{seed}.pml")) for seed in (3, 4)]
    with nimbrel_reader.open_many(paths) as logs:
        assert logs.export(tmp_path / "all.parquet", "parquet", "all") == 80
        expected = logs.to_arrow("all")
    table = pq.read_table(tmp_path / "all.parquet")
    assert table.column_names == expected.column_names
    assert table.to_pylist() == expected.to_pylist()


def test_cli_events_and_export_take_several_logs(rolled, tmp_path, capsys, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert cli.main(["events", "cap-a.pml", "cap-c.pml", "cap-b.pml", "--fields", "pid"]) == 0
    rows = [json.loads(line) for line in capsys.readouterr().out.splitlines()]
    assert [(r["log"], r["event_index"]) for r in rows][:6] == [("cap-b.pml", i) for i in range(5)] + [("cap-c.pml", 0)]
    assert cli.main(["events", "cap-*.pml", "--limit", "1"]) == 0  # a pattern makes a set, even of one match
    assert json.loads(capsys.readouterr().out)["log"] == "cap-b.pml"
    assert cli.main(["events", "cap-a.pml", "--limit", "1"]) == 0  # one log reads as ever
    assert "log" not in json.loads(capsys.readouterr().out)
    assert cli.main(["export", "cap-*.pml", "-o", "all.jsonl", "--fields", "pid"]) == 0
    assert len((tmp_path / "all.jsonl").read_text().splitlines()) == 15
    assert cli.main(["export", "cap-*.pml", "-o", "cap-a.pml", "--format", "csv", "--force"]) == 1
    assert "being read" in capsys.readouterr().err
    assert cli.main(["count", "cap-*.pml"]) == 0
    assert capsys.readouterr().out == "15\n"
    assert cli.main(["count", "cap-a.pml", "cap-b.pml", "--operation", "RegOpenKey"]) == 0
    assert capsys.readouterr().out == "1\n"
    assert cli.main(["events", "cap-a.pml", "nothing-*.pml"]) == 1
    assert "no such file: nothing-*.pml" in capsys.readouterr().err


def test_unreadable_events_of_a_set_are_named_by_log_and_index(rolled, tmp_path, capsys):
    from tests.test_skipped_events import damaged

    bad = str(damaged(30, {4, 17}).write(tmp_path / "damaged.pml"))
    with nimbrel_reader.open_many([*rolled, bad]) as logs:
        stream = logs.events("path")
        with pytest.warns(nimbrel_reader.SkippedEventsWarning, match="damaged.pml #4") as caught:
            rows = list(stream)
    assert len(rows) == 15 + 28 and stream.skipped_count == 2
    assert [i for i, _ in stream.skipped] == [(bad, 4), (bad, 17)]
    assert caught[0].message.count == 2
    if importlib.util.find_spec("pyarrow"):
        with nimbrel_reader.open_many([*rolled, bad]) as logs:
            scan = logs.scan("path")
            with pytest.warns(nimbrel_reader.SkippedEventsWarning, match="damaged.pml #4"):
                assert sum(b.num_rows for b in scan.batches()) == 15 + 28
        assert [i for i, _ in scan.skipped] == [(bad, 4), (bad, 17)]
    for argv in (["events", *rolled, bad, "--fields", "pid"], ["summary", *rolled, bad],
                 ["sql", *rolled, bad, "SELECT count(*) FROM events"]):
        assert cli.main(argv) == 0
        assert "damaged.pml #4" in capsys.readouterr().err, argv


def test_sql_over_a_set_has_the_log_column_in_every_table(rolled):
    pytest.importorskip("duckdb")
    with nimbrel_reader.open_many(rolled) as logs:
        counts = logs.sql("SELECT log, count(*) FROM events GROUP BY log ORDER BY min(timestamp)").fetchall()
        keys = logs.sql("SELECT log, event_index FROM events").fetchall()
        # Process indices belong to their log: joined on (log, process_index) each event finds its own process.
        joined = logs.sql("SELECT e.log, e.event_index, e.process_name, p.process_name FROM events e "
                          "JOIN processes p USING (log, process_index)").fetchall()
        side = [logs.sql(f"SELECT * FROM {t}").columns[:2] for t in ("processes", "modules")]
        rows = list(logs.events(["process_name"]))
    assert counts == [(rolled[0], 5), (rolled[1], 7), (rolled[2], 3)]
    assert sorted(keys) == sorted((r["log"], r["event_index"]) for r in rows)
    assert len(joined) == 15 and all(a == b for _, _, a, b in joined)
    assert side == [["log", "process_index"]] * 2


def test_summary_of_a_set_names_processes_by_log(rolled):
    pytest.importorskip("duckdb")
    with nimbrel_reader.open_many(rolled) as logs:
        result = logs.summary(top=20)
    processes = result["processes"]
    assert list(processes[0])[:2] == ["log", "process_index"]
    assert sorted((p["log"], p["process_index"]) for p in processes) == sorted((log, k) for log in rolled
                                                                               for k in range(3))
    assert sum(p["events"] for p in processes) == 15
    assert sum(r["events"] for r in result["operations"]) == 15


@pytest.mark.parametrize("start, end, expected", [
    ("+1h", None, 7 + 3),                     # from 09:00, the second log's start: not each log's own first event
    (None, "09:00:00.002", 5 + 3),            # a time of day on the set's first day
    ("+59m", "+60m", 1),                      # 08:59 to 09:00 exactly, both included: the second log's first event
], ids=["offset", "time-of-day", "span"])
def test_a_relative_window_is_read_against_the_sets_first_event(rolled, start, end, expected):
    pytest.importorskip("duckdb")
    with nimbrel_reader.open_many(rolled) as logs:
        assert logs.count(start=start, end=end) == expected
        assert len(list(logs.events("pid", start=start, end=end))) == expected
        assert logs.scan("pid", start=start, end=end).read_all().num_rows == expected
        assert logs.sql("SELECT count(*) FROM events", start=start, end=end).fetchall() == [(expected,)]
        assert sum(p["events"] for p in logs.summary(start=start, end=end, top=50)["processes"]) == expected


def test_cli_sql_and_summary_take_several_logs(rolled, tmp_path, capsys, monkeypatch):
    pytest.importorskip("duckdb")
    monkeypatch.chdir(tmp_path)

    def jsonl(*argv):
        assert cli.main([*argv, "--format", "jsonl"]) == 0
        return [json.loads(line) for line in capsys.readouterr().out.splitlines()]

    query = "SELECT log, count(*) AS n FROM events GROUP BY log ORDER BY min(timestamp)"
    assert jsonl("sql", "cap-*.pml", query) == [{"log": "cap-b.pml", "n": 5}, {"log": "cap-c.pml", "n": 7},
                                                {"log": "cap-a.pml", "n": 3}]
    # An offset counts from the set's first event (08:00 in cap-b), not from each log's own.
    assert jsonl("sql", "cap-a.pml", "cap-b.pml", "SELECT count(*) AS n FROM events", "--from", "+1h") == [{"n": 3}]
    assert "log" not in jsonl("sql", "cap-a.pml", "SELECT * FROM events LIMIT 1")[0]  # one log reads as ever
    assert cli.main(["summary", "cap-*.pml", "--json", "--top", "20"]) == 0
    processes = json.loads(capsys.readouterr().out)["processes"]
    assert {(p["log"], p["process_index"]) for p in processes} == {(f"cap-{c}.pml", k) for c in "abc" for k in range(3)}
    assert cli.main(["summary", "cap-a.pml", "cap-c.pml"]) == 0
    assert "Events per process" in capsys.readouterr().out
    (tmp_path / "ds").mkdir()
    assert cli.main(["sql", "cap-a.pml", "ds", "SELECT 1"]) == 2  # a dataset is queried alone
    assert "dataset" in capsys.readouterr().err


# ---------------------------------------------------------------- one timeline


@pytest.fixture
def hosts(tmp_path):
    """Three logs captured at once, their times in milliseconds from one start; "c" goes back once."""
    times = {"a": [0, 20, 20, 40], "b": [10, 20, 30], "c": [15, 5, 50]}
    t0 = filetime(2024, 3, 1, 9, 0, 0)
    for name, offsets in times.items():
        w = PmlWriter()
        w.add_process(0, process_id=7, process_name=f"{name}.exe")
        for ms in offsets:
            w.add_event(process_index=0, event_class=FILE_SYSTEM, operation=20, timestamp=t0 + ms * 10_000,
                        details=fs_payload(f"C:\\{name}\\{ms}.txt"))
        w.write(tmp_path / f"{name}.pml")
    return {name: str(tmp_path / f"{name}.pml") for name in times}


# Earliest next event first; equal times: the log earlier in the set ("a", first event 0) first;
# "c" going back from 15 to 5 keeps its order instead of being sorted.
MERGED = [("a", 0), ("b", 0), ("c", 0), ("c", 1), ("a", 1), ("a", 2), ("b", 1), ("b", 2), ("a", 3), ("c", 2)]


@pytest.mark.parametrize("fields, limit", [(["timestamp", "path"], None), (["path"], None), (["path"], 4),
                                           (["stack"], 3)])
def test_a_merged_set_streams_one_timeline(hosts, fields, limit):
    given = [hosts["c"], hosts["a"], hosts["b"]]
    with nimbrel_reader.open_many(given, order="time") as logs:
        stream = logs.events(fields, limit=limit, batch_size=3)
        batches = list(stream.batches())
    rows = [r for b in batches for r in b]
    expected = MERGED[:limit]
    assert [(os.path.basename(r["log"])[0], r["event_index"]) for r in rows] == expected
    assert all(len(b) <= 3 for b in batches) and stream.total == len(expected)
    assert [list(r) for r in rows[:1]] == [["log", "event_index", *fields]]  # the time read to merge is not shown
    if "path" in fields:
        assert all(f"\\{os.path.basename(r['log'])[0]}\\" in r["path"] for r in rows)


def test_merge_on_the_command_line_and_in_exports(hosts, tmp_path, capsys):
    logs = [hosts["c"], hosts["a"], hosts["b"]]
    assert cli.main(["events", *logs, "--merge", "--fields", "path", "--format", "jsonl"]) == 0
    rows = [json.loads(line) for line in capsys.readouterr().out.splitlines()]
    assert [(os.path.basename(r["log"])[0], r["event_index"]) for r in rows] == MERGED
    assert cli.main(["export", *logs, "--merge", "--limit", "5", "-o", str(tmp_path / "m.csv")]) == 0
    with open(tmp_path / "m.csv", newline="", encoding="utf-8") as f:
        exported = list(csv.DictReader(f))
    assert [(os.path.basename(r["Log"])[0], r["Path"]) for r in exported] == \
        [(r["log"][-5], r["path"]) for r in rows[:5]]
    with nimbrel_reader.open_many(logs, order="time") as merged:
        merged.export(tmp_path / "m.jsonl", fields="path")
    with open(tmp_path / "m.jsonl", encoding="utf-8") as f:
        assert [json.loads(line) for line in f] == rows
    with pytest.raises(ValueError, match="order"):
        nimbrel_reader.open_many(logs, order="timestamp")
