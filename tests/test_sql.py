"""SQL over a log: the tables, the projection learned before reading, safety of what runs, the command."""

import collections
import csv
import io
import json
import subprocess
import sys
import warnings

import pytest

import nimbrel_reader
from tests.pml_writer import FILE_SYSTEM, Module, PmlWriter, filetime, fs_payload
from tests.test_cli import ROOT, run_script

duckdb = pytest.importorskip("duckdb")
pa = pytest.importorskip("pyarrow")
from nimbrel_reader import sql  # noqa: E402

T0 = filetime(2024, 3, 1, 9, 30, 0)
HOSTILE = "x'); DROP TABLE events; --"


def sql_log():
    w = PmlWriter()
    w.add_process(1, process_id=100, process_name="a.exe", command_line="a.exe /q", start_time=T0,
                  modules=[Module(0x1000_0000, 0x1000, "C:\\bin\\a.exe"), Module(0x7FF0_0000, 0x10000, "C:\\w\\ntdll.dll")])
    w.add_process(2, process_id=200, process_name=HOSTILE)
    for i in range(12):
        w.add_event(process_index=1 if i % 3 else 2, tid=i, event_class=FILE_SYSTEM, operation=20,
                    timestamp=T0 + i * 10_000_001, duration=i * 1234, result=0 if i % 2 else 0xC0000034,
                    details=fs_payload(f"C:\\f{i % 4}.txt", pvoid=w.pvoid),
                    stack=[0x1000_0010 + i, 0x7FF0_0100] if i % 3 else [])
    return w


@pytest.fixture
def log_path(write_log):
    return write_log(sql_log())


@pytest.mark.parametrize("query, columns, scans", [
    ("SELECT process_name, count(*) FROM events GROUP BY 1 ORDER BY 2 DESC LIMIT 10", ["process_name"], 1),
    ("SELECT count(*) FROM events", ["event_index"], 1),
    ("SELECT pid FROM events WHERE detail LIKE '%Supersede%'", ["pid", "detail"], 1),
    ("WITH e AS (SELECT * FROM events) SELECT max(duration) FROM e", ["duration"], 1),
    ("SELECT e.stack, m.name FROM events e JOIN modules m USING (process_index)", ["process_index", "stack"], 1),
    ("SELECT a.tid FROM events a JOIN events b USING (event_index) WHERE b.result = 'SUCCESS'",
     ["event_index", "tid", "result"], 2),
    ("SELECT * FROM events", list(sql.EVENT_COLUMNS), 1),
    ("SELECT 1", [], 0),
])
def test_projection_is_learned_before_reading(query, columns, scans):
    used, n = sql.event_columns_used(query)
    assert sorted(used) == sorted(columns) and n == scans


def test_only_the_columns_used_are_read(log_path, monkeypatch):
    asked = []
    real = sql.event_reader

    def spy(log, columns, *args):
        asked.append(list(columns))
        return real(log, columns, *args)

    monkeypatch.setattr(sql, "event_reader", spy)
    with nimbrel_reader.open(log_path) as log:
        rows = log.sql("SELECT process_name, count(*) AS n FROM events GROUP BY 1 ORDER BY 1").fetchall()
        expected = collections.Counter(e["process_name"] for e in log.events("process_name"))
    assert asked == [["process_name"]]
    assert rows == sorted(expected.items())


def test_tables_and_types(log_path):
    with nimbrel_reader.open(log_path) as log:
        events = log.sql("SELECT * FROM events ORDER BY event_index", tz_offset_seconds=3600).fetchall()
        names = log.sql("SELECT * FROM events").columns
        assert names == list(sql.EVENT_COLUMNS)
        row = dict(zip(names, events[4]))
        assert row["timestamp"].isoformat() == "2024-03-01T10:30:04"  # as shown at +01:00 (datetimes keep whole µs)
        assert row["duration"] == pytest.approx(4 * 1234 / 1e7)
        assert row["stack"] == ["a.exe+0x14", "ntdll.dll+0x100"] and row["stacktrace"] == [0x1000_0014, 0x7FF0_0100]
        assert json.loads(row["detail"])["Disposition"] == "Supersede"
        # Times compare as they are shown, at the offset.
        at = log.sql("SELECT event_index FROM events WHERE timestamp >= '2024-03-01 10:30:10.0000011'",
                     tz_offset_seconds=3600).fetchall()
        assert at == [(11,)]
        procs = log.sql("SELECT process_index, pid, process_name, start_time, end_time FROM processes "
                        "ORDER BY 1", tz_offset_seconds=3600).fetchall()
        assert [p[:3] for p in procs] == [(1, 100, "a.exe"), (2, 200, HOSTILE)]
        assert procs[0][3].isoformat() == "2024-03-01T10:30:00" and procs[0][4] is None
        mods = log.sql("SELECT process_index, name, base_address, size FROM modules ORDER BY base_address").fetchall()
        assert mods == [(1, "a.exe", 0x1000_0000, 0x1000), (1, "ntdll.dll", 0x7FF0_0000, 0x10000)]


def test_long_queries_draw_no_progress_bar_on_standard_output(log_path, capfd, monkeypatch):
    # DuckDB's own bar would land in CSV or JSON written to standard output (and a server's output).
    lock_down = sql.lock_down

    def without_delay(con, *args, **kwargs):
        con.execute("SET progress_bar_time = 0")  # any query is long enough to draw it
        lock_down(con, *args, **kwargs)

    monkeypatch.setattr(sql, "lock_down", without_delay)
    with nimbrel_reader.open(log_path) as log:
        con, _ = sql.connect_columns(log, ["pid"])
        try:
            assert con.execute("SELECT count(*) FROM events, range(3000000)").fetchone() == (36_000_000,)
        finally:
            con.close()
    assert capfd.readouterr() == ("", "")


def test_relation_runs_again_and_converts(log_path):
    pytest.importorskip("pandas")
    pytest.importorskip("polars")
    with nimbrel_reader.open(log_path) as log:
        rel = log.sql("SELECT tid FROM events WHERE tid < 3 ORDER BY tid")
        assert rel.fetchall() == rel.fetchall() == [(0,), (1,), (2,)]
        assert rel.df()["tid"].tolist() == [0, 1, 2]
        assert rel.pl()["tid"].to_list() == [0, 1, 2]
        assert rel.arrow().read_all()["tid"].to_pylist() == [0, 1, 2] if hasattr(rel.arrow(), "read_all") \
            else rel.arrow()["tid"].to_pylist() == [0, 1, 2]


def test_window_and_filter_choose_the_events(log_path):
    with nimbrel_reader.open(log_path) as log:
        assert log.sql("SELECT count(*) FROM events", start="+2s", end="+5s").fetchall() == [(3,)]
        assert log.sql("SELECT min(tid) FROM events", where=["pid", "==", 200]).fetchall() == [(0,)]


def test_log_texts_never_become_sql(log_path):
    with nimbrel_reader.open(log_path) as log:
        names = {r[0] for r in log.sql("SELECT DISTINCT process_name FROM events").fetchall()}
        assert names == {"a.exe", HOSTILE}
        assert log.sql("SELECT count(*) FROM events").fetchall() == [(12,)]


@pytest.mark.parametrize("query, message", [
    ("COPY (SELECT 1) TO 'out.csv'", "only SELECT"),
    ("ATTACH 'x.db'", "only SELECT"),
    ("INSTALL httpfs", "only SELECT"),
    ("CREATE TABLE t AS SELECT 1", "only SELECT"),
    ("SELECT 1; SELECT 2", "one SQL statement"),
    ("SELECT nope FROM events", "nope"),
    ("SELEC 1", "syntax"),
    ("SELECT * FROM callers_table", "callers_table"),  # Python variables are not tables
])
def test_refused_queries(log_path, query, message):
    callers_table = pa.table({"a": [1]})  # noqa: F841 - what a replacement scan would find
    with nimbrel_reader.open(log_path) as log:
        with pytest.raises(sql.QueryError, match=message) as info:
            log.sql(query)
    assert isinstance(info.value, ValueError)


# The SQL types of the events table: numbers as BIGINT whatever their width
# in the columnar scan, texts (dictionary-encoded or not) as VARCHAR.
SQL_TYPES = {
    "event_index": "BIGINT", "timestamp": "TIMESTAMP_NS", "time_of_day": "VARCHAR", "duration": "DOUBLE",
    "tid": "BIGINT", "process_index": "BIGINT", "pid": "BIGINT", "parent_pid": "BIGINT", "session": "BIGINT",
    "virtualized": "BOOLEAN", "is_64_bit": "BOOLEAN", "stacktrace": "UBIGINT[]", "stack": "VARCHAR[]",
}


def test_column_types_and_signed_arithmetic(log_path):
    with nimbrel_reader.open(log_path) as log:
        con, _ = sql.connect_columns(log, sql.EVENT_COLUMNS)
        try:
            described = {r[0]: r[1] for r in con.execute("DESCRIBE events").fetchall()}
        finally:
            con.close()
        assert described == {c: SQL_TYPES.get(c, "VARCHAR") for c in sql.EVENT_COLUMNS}
        # Ids are signed: differences below zero are numbers, not overflow errors.
        assert log.sql("SELECT min(pid) - 200, min(tid) - 1 FROM events").fetchall() == [(-100, -1)]


def _sql_expected(row, name, tz):
    """A column value of the events table, from the dict path's value of the field."""
    from tests.test_columnar import arrow_text, expected

    if name == "timestamp":
        ns = expected(row, name, tz)
        return None if ns is None or not -(2**63) <= ns + tz * 10**9 < 2**63 else ns + tz * 10**9
    if name == "duration":
        ns = expected(row, name, tz)
        return None if ns is None else ns / 1e9
    if name == "stack":
        return [arrow_text(f) for f in row[name]]
    return expected(row, name, tz)


@pytest.mark.parametrize("seed, is_64bit, damaged, tz", [(1, True, (5,), 0), (2, False, (), 5400),
                                                          (3, False, (0, 23), -3600), (4, True, (), 3600)])
def test_every_value_equals_the_dict_path(write_log, seed, is_64bit, damaged, tz):
    from tests.random_logs import random_log

    path = write_log(random_log(seed, is_64bit, damaged=damaged))
    with nimbrel_reader.open(path) as log:
        with pytest.warns(nimbrel_reader.SkippedEventsWarning) if damaged else warnings.catch_warnings():
            rows = list(log.events(list(sql.EVENT_COLUMNS), tz_offset_seconds=tz))
        with pytest.warns(nimbrel_reader.SkippedEventsWarning) if damaged else warnings.catch_warnings():
            if not damaged:
                warnings.simplefilter("error")
            table = log.sql("SELECT * FROM events ORDER BY event_index", tz_offset_seconds=tz).to_arrow_table()
    assert table.num_rows == len(rows) == 24 - len(damaged)
    for name in sql.EVENT_COLUMNS:
        column = table[name]
        if name in ("timestamp", "duration"):
            column = column.cast(pa.int64()) if name == "timestamp" else column
        got = column.to_pylist()
        if name == "detail":
            got = [json.loads(t) for t in got]
        assert got == [_sql_expected(row, name, tz) for row in rows], name


@pytest.mark.parametrize("tz, shown", [(3600, None), (0, "2262-04-11 23:47:16.854775"),
                                       (-3600, "2262-04-11 22:47:16.854775")])
def test_times_the_offset_carries_past_the_end_are_null(write_log, tz, shown):
    w = PmlWriter()
    w.add_process(1, process_id=100, process_name="a.exe")
    latest = 116444736000000000 + (2**63 - 1) // 100  # the last FILETIME 64-bit nanoseconds since 1970 hold
    w.add_event(process_index=1, tid=1, event_class=FILE_SYSTEM, operation=20, timestamp=latest,
                details=fs_payload("C:\\x", pvoid=w.pvoid))
    with nimbrel_reader.open(write_log(w)) as log:
        got = log.sql("SELECT CAST(timestamp AS VARCHAR) FROM events", tz_offset_seconds=tz).fetchall()
    assert got == [(None,)] if shown is None else got[0][0].startswith(shown)


# ---------------------------------------------------------------- command line


def test_sql_command_formats(log_path, tmp_path):
    query = "SELECT process_name, count(*) AS n FROM events GROUP BY 1 ORDER BY 1"
    piped = run_script("sql", log_path, query)  # not a terminal: CSV
    assert piped.returncode == 0 and piped.stderr == ""
    assert list(csv.reader(io.StringIO(piped.stdout))) == [["process_name", "n"], ["a.exe", "8"], [HOSTILE, "4"]]
    table = run_script("sql", log_path, query, "--format", "table")
    lines = table.stdout.splitlines()
    assert lines[0].split() == ["process_name", "n"] and lines[2].split() == ["a.exe", "8"]
    assert lines[3].endswith("4") and HOSTILE in lines[3]
    jsonl = run_script("sql", log_path, "SELECT timestamp, duration FROM events WHERE tid = 3", "--format", "jsonl")
    assert json.loads(jsonl.stdout) == {"timestamp": "2024-03-01T09:30:03.0000003", "duration": 0.0003702}
    out = tmp_path / "r.parquet"
    assert run_script("sql", log_path, "SELECT * FROM events", "-o", out).returncode == 0
    import pyarrow.parquet as pq

    assert pq.read_table(out).num_rows == 12
    again = run_script("sql", log_path, "SELECT 1", "-o", out)
    assert again.returncode == 1 and "--force" in again.stderr
    assert run_script("sql", log_path, "SELECT 1 AS one", "-o", out, "--force", "--format", "csv").returncode == 0
    assert out.read_text() == "one\n1\n"


def test_sql_command_selection_and_formula_safety(log_path):
    result = run_script("sql", log_path, "SELECT '=1+1' AS f, count(*) AS n FROM events", "--process", "a.exe",
                        "--to", "+5s")
    assert list(csv.reader(io.StringIO(result.stdout))) == [["f", "n"], ["'=1+1", "3"]]
    raw = run_script("sql", log_path, "SELECT '=1+1' AS f", "--raw")
    assert raw.stdout.splitlines()[1] == "=1+1"


@pytest.mark.parametrize("args, code, message", [
    (["COPY (SELECT 1) TO 'x.csv'"], 2, "bad query: only SELECT"),
    (["SELECT nope FROM events"], 2, "bad query"),
    (["SELECT 1", "--from", "soon"], 2, "not a time"),
    (["SELECT 1", "--format", "parquet"], 2, "Parquet cannot be written to standard output"),
    (["SELECT 1", "-o", "{log}"], 1, "it is the file being read"),
])
def test_sql_command_errors(log_path, args, code, message):
    result = run_script("sql", log_path, *(a.replace("{log}", log_path) for a in args))
    assert result.returncode == code and result.stdout == ""
    lines = result.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("nimbrel-reader: error: ") and message in lines[0]


def test_sql_without_duckdb_is_one_clear_line(log_path):
    code = ("import sys; sys.modules['duckdb'] = None\n"
            "from nimbrel_reader.cli import main\n"
            f"sys.exit(main(['sql', {log_path!r}, 'SELECT 1']))")
    result = subprocess.run([sys.executable, "-c", code], cwd=ROOT, capture_output=True, encoding="utf-8")
    assert result.returncode == 1
    assert result.stderr == 'nimbrel-reader: error: SQL needs DuckDB: pip install ".[sql]" in a checkout of nimbrel_reader\n'


def test_sql_command_names_skipped_events(write_log):
    from tests.test_skipped_events import damaged

    path = write_log(damaged(40, {3, 39}))
    result = run_script("sql", path, "SELECT count(*) AS n, sum(tid) AS s FROM events")
    assert result.returncode == 0
    assert result.stdout.splitlines() == ["n,s", f"38,{sum(range(40)) - 3 - 39}"]
    assert result.stderr == ("nimbrel-reader: warning: skipped 2 unreadable events: 3 (event 3 has invalid offset), "
                             "39 (event 39 has invalid offset)\n")
