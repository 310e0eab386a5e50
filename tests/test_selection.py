"""Time windows (--from/--to, start=/end=), shortcut filters and the count command."""

import datetime as dt

import pytest

import nimbrel_reader
from nimbrel_reader.selection import match_tree, parse_tz_offset, time_text
from tests.pml_writer import FILE_SYSTEM, PmlWriter, filetime, fs_payload
from tests.test_cli import run_script

T0 = filetime(2024, 3, 1, 9, 30, 0)
SECOND = 10_000_000


def window_log():
    """Events 0..9, one every 30 s from 09:30:00 UTC; processes and paths with awkward names."""
    w = PmlWriter()
    w.add_process(1, process_id=100, process_name="a.exe")
    w.add_process(2, process_id=200, process_name="axexe")  # what an unescaped "a.exe" would match too
    w.add_process(3, process_id=300, process_name="[red]x(y")
    paths = ["C:\\a.txt", "C:\\AXTXT", "C:\\(x].txt", "C:\\a.txt.bak"]
    for i in range(10):
        w.add_event(process_index=1 + i % 3, tid=i, event_class=FILE_SYSTEM, operation=20,
                    timestamp=T0 + i * 30 * SECOND, result=0 if i % 2 else 0xC0000034,
                    details=fs_payload(paths[i % 4], pvoid=w.pvoid))
    return w


@pytest.fixture
def log_path(write_log):
    return write_log(window_log())


FIRST = "2024-03-01T09:30:00.0000000"


@pytest.mark.parametrize("value, offset, expected", [
    ("2024-03-01T09:31:00", 0, "2024-03-01T09:31:00.0000000"),
    ("2024-03-01 09:31", 0, "2024-03-01T09:31:00.0000000"),
    ("2024-03-01T09:31:00.25", 0, "2024-03-01T09:31:00.2500000"),
    ("2024-03-01T09:31:00Z", 3600, "2024-03-01T10:31:00.0000000"),
    ("2024-03-01 10:31:00+01:00", 0, "2024-03-01T09:31:00.0000000"),
    ("2024-03-01T04:31:00-0500", 0, "2024-03-01T09:31:00.0000000"),
    ("2024-03-01T00:30:00+01:00", 0, "2024-02-29T23:30:00.0000000"),  # across a leap day
    ("09:45", 0, "2024-03-01T09:45:00.0000000"),
    ("9:45:05.1234567", 0, "2024-03-01T09:45:05.1234567"),
    ("+90s", 0, "2024-03-01T09:31:30.0000000"),
    ("+90", 0, "2024-03-01T09:31:30.0000000"),
    ("+1.5m", 0, "2024-03-01T09:31:30.0000000"),
    ("+250ms", 0, "2024-03-01T09:30:00.2500000"),
    ("+2h", 0, "2024-03-01T11:30:00.0000000"),
    ("+1d", 0, "2024-03-02T09:30:00.0000000"),
    (dt.datetime(2024, 3, 1, 9, 31, 0, 500), 0, "2024-03-01T09:31:00.0005000"),
    (dt.datetime(2024, 3, 1, 9, 31, tzinfo=dt.timezone.utc), 3600, "2024-03-01T10:31:00.0000000"),
    (dt.datetime(2024, 3, 1, 9, 31, tzinfo=dt.timezone(dt.timedelta(hours=-5))), 0, "2024-03-01T14:31:00.0000000"),
])
def test_time_forms(value, offset, expected):
    assert time_text(value, offset, lambda: FIRST) == expected


@pytest.mark.parametrize("value, message", [
    ("2024-02-30T09:00:00", "not a time"),
    ("25:00", "hour must be in"),
    ("2024-03-01T09:30:00+25:00", "zone offset"),
    ("2024-03-01", "give an ISO date-time"),
    ("yesterday", "give an ISO date-time"),
    ("+5 weeks", "give an ISO date-time"),
    ("2024-03-01T09:30:00.12345678", "give an ISO date-time"),
    (1709285400, "a str or a datetime"),
])
def test_bad_times_are_filter_errors(value, message):
    with pytest.raises(nimbrel_reader.FilterError, match=message):
        time_text(value, 0, lambda: FIRST)


def test_relative_times_need_an_event():
    with pytest.raises(nimbrel_reader.FilterError, match="no event"):
        time_text("+5s", 0, lambda: None)
    assert time_text("2024-01-01T00:00:00", 0, lambda: None) == "2024-01-01T00:00:00.0000000"


@pytest.mark.parametrize("text, seconds", [("3600", 3600), ("-18000", -18000), ("+01:00", 3600), ("-05:30", -19800),
                                           ("+0530", 19800), ("Z", 0)])
def test_tz_offsets(text, seconds):
    assert parse_tz_offset(text) == seconds


@pytest.mark.parametrize("text", ["+24:00", "01:00", "one", "+1:00", str(2**31)])
def test_bad_tz_offsets(text):
    with pytest.raises(ValueError):
        parse_tz_offset(text)


WINDOWS = [
    ({"start": "09:31", "end": "09:32"}, [2, 3, 4]),  # both ends included
    ({"start": "+60s", "end": "+2m"}, [2, 3, 4]),
    ({"start": "2024-03-01 09:33:00"}, [6, 7, 8, 9]),
    ({"end": "2024-03-01T10:30:00+01:00"}, [0]),
    ({"start": dt.datetime(2024, 3, 1, 9, 34, 30)}, [9]),
    ({"start": "09:31", "end": "09:32", "tz_offset_seconds": 3600}, []),
    ({"start": "10:31", "end": "10:32", "tz_offset_seconds": 3600}, [2, 3, 4]),
    ({"start": "2024-03-01T09:31:00Z", "end": "+2m", "tz_offset_seconds": 3600}, [2, 3, 4]),
    ({"start": "09:31", "where": ["tid", "<", 3]}, [2]),
]


@pytest.mark.parametrize("kwargs, expected", WINDOWS)
def test_windows_in_python(log_path, kwargs, expected):
    with nimbrel_reader.open(log_path) as log:
        assert list(log.indices(**kwargs)) == expected
        assert log.count(**kwargs) == len(expected)
        assert [e["event_index"] for e in log.events("tid", **kwargs)] == expected


def _columnar_indices(log, consumer, kwargs):
    if consumer == "scan":
        import pyarrow

        return pyarrow.table(log.scan("tid", **kwargs))["event_index"].to_pylist()
    column = getattr(log, consumer)("tid", **kwargs)["event_index"]
    return column.to_pylist() if consumer == "to_arrow" else column.tolist() if consumer == "to_pandas" \
        else column.to_list()


@pytest.mark.parametrize("consumer, module", [("scan", "pyarrow"), ("to_arrow", "pyarrow"),
                                              ("to_pandas", "pandas"), ("to_polars", "polars")])
@pytest.mark.parametrize("kwargs, expected", WINDOWS)
def test_windows_on_columnar_reads(log_path, consumer, module, kwargs, expected):
    pytest.importorskip(module)
    with nimbrel_reader.open(log_path) as log:
        assert _columnar_indices(log, consumer, kwargs) == list(log.indices(**kwargs)) == expected


def test_windows_on_exports_and_arrow(log_path, tmp_path):
    pytest.importorskip("pyarrow")
    with nimbrel_reader.open(log_path) as log:
        assert log.to_arrow("tid", start="09:31", end="09:32")["tid"].to_pylist() == [2, 3, 4]
        assert log.export(tmp_path / "w.jsonl", "jsonl", "tid", start="+4m") == 2


@pytest.mark.parametrize("field, value, expected", [
    ("process_name", "a.exe", [0, 3, 6, 9]),  # the dot is a dot
    ("process_name", "A.EXE", [0, 3, 6, 9]),  # any case
    ("process_name", "~^a.exe$", [0, 1, 3, 4, 6, 7, 9]),
    ("process_name", "[red]x(y", [2, 5, 8]),
    ("path", "c:\\a.txt", [0, 4, 8]),  # exact: not the .bak
    ("path", "C:\\(x].txt", [2, 6]),
    ("path", "~\\.bak$", [3, 7]),
    ("pid", "0x64", [0, 3, 6, 9]),
    ("pid", "0100", [0, 3, 6, 9]),
    ("pid", ["100", "300"], [0, 2, 3, 5, 6, 8, 9]),
    ("result", "name not found", [0, 2, 4, 6, 8]),
])
def test_shortcut_matches(log_path, field, value, expected):
    with nimbrel_reader.open(log_path) as log:
        assert list(log.indices(match_tree(field, value))) == expected


@pytest.mark.parametrize("args, expected", [
    ([], "10"),
    (["--from", "09:31", "--to", "09:32"], "3"),
    (["--from", "2024-03-01 10:31:00+01:00", "--to", "+2m"], "3"),
    (["--tz", "+01:00", "--from", "10:31", "--to", "10:32"], "3"),
    (["--tz=-05:30", "--from", "04:01", "--to", "04:02"], "3"),
    (["--process", "a.exe"], "4"),
    (["--process", "a.exe", "--process", "axexe"], "7"),
    (["--process", "~^a", "--result", "SUCCESS"], "4"),
    (["--pid", "100", "--tid", "3"], "1"),
    (["--path", "C:\\(x].txt", "--where", '["tid", ">", 2]'], "1"),
    (["--operation", "~.", "--from", "+270s"], "1"),
])
def test_count_command(log_path, args, expected):
    result = run_script("count", log_path, *args)
    assert (result.returncode, result.stdout, result.stderr) == (0, expected + "\n", "")


@pytest.mark.parametrize("command", ["events", "export"])
def test_events_and_export_take_the_same_selection(log_path, tmp_path, command):
    args = ["--process", "a.exe", "--from", "09:31", "--fields", "tid"]
    if command == "export":
        args += ["-o", str(tmp_path / "out.jsonl")]
    result = run_script(command, log_path, *args)
    assert result.returncode == 0, result.stderr
    text = result.stdout if command == "events" else (tmp_path / "out.jsonl").read_text()
    assert [line for line in text.splitlines()] == ['{"event_index": 3, "tid": 3}', '{"event_index": 6, "tid": 6}',
                                                    '{"event_index": 9, "tid": 9}']


@pytest.mark.parametrize("args, message", [
    (["--from", "25:00"], "not a time"),
    (["--pid", "~1"], "takes numbers"),
    (["--pid", "x"], "whole numbers"),
    (["--tz", "+25:00"], "zone offset"),
    (["--where", '["pid", "=="]'], "bad filter"),
])
def test_count_errors(log_path, args, message):
    result = run_script("count", log_path, *args)
    assert result.returncode == 2 and result.stdout == ""
    assert result.stderr.startswith("nimbrel-reader: error: ") and message in result.stderr
