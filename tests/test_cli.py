"""The command line, end to end: output, files written, exit codes and error lines."""

import csv
import json
import os
import pty
import re
import shlex
import signal
import subprocess
import sys
import time
import tomllib
import tracemalloc
from pathlib import Path

import pytest

import nimbrel_reader
from nimbrel_reader import CSV_FIELDS, FIELDS, cli
from nimbrel_reader.expression import compile_expression, looks_like_json
from nimbrel_reader.fields import ALL_FIELDS
from tests.pml_writer import (
    FILE_SYSTEM,
    FILETIME_UNIX_EPOCH,
    Module,
    PmlWriter,
    filetime,
    fs_payload,
    sample_log,
)
from tests.test_api import CREATE_FILE_DETAIL, many_events

ROOT = Path(__file__).resolve().parent.parent


def run(*args, **kwargs):
    """Runs `python -m nimbrel_reader ARGS` from the repository root."""
    return subprocess.run([sys.executable, "-m", "nimbrel_reader", *map(str, args)], cwd=ROOT, capture_output=True,
                          encoding="utf-8", **kwargs)


#: The console script that set-up installs beside the interpreter.
SCRIPT = Path(sys.executable).parent / "nimbrel-reader"


def run_script(*args, cwd=ROOT, **kwargs):
    """Runs the installed `nimbrel-reader` command on this tree's package (the
    environment may be shared with other checkouts)."""
    env = {**os.environ, "PYTHONPATH": str(ROOT)}
    return subprocess.run([str(SCRIPT), *map(str, args)], cwd=cwd, env=env, capture_output=True,
                          encoding="utf-8", **kwargs)


def mixed_log():
    """Events of every class plus file-system events with awkward texts, times and processes."""
    w = sample_log()
    w.add_process(9, process_id=4242, parent_process_index=7, process_name='ev"il,na\nme.exe', is_virtualized=2,
                  user="ДОМЕН\\юзер", command_line="=cmd|' /C calc'!A0")
    t0 = filetime(2024, 3, 1, 10, 0, 0)
    paths = ['C:\\a,b "c"\r\nd.txt', "C:\\Пример\\файл.txt", "C:\\bad\ud800.txt", "C:\\emoji\U0001F600.txt", ""]
    for i in range(40):
        w.add_event(process_index=(7, 9, 99)[i % 3], tid=i, event_class=FILE_SYSTEM, operation=20,
                    timestamp=(t0 + i * 12345, 0, FILETIME_UNIX_EPOCH, filetime(2300, 1, 1))[i % 4],
                    result=(0, 0x103, 0xC0000034, 0x12345)[i % 4], duration=i * 1000,
                    details=fs_payload(paths[i % 5]), stack=[0xFFFF_8000_0000_1000 + i] * (i % 3))
    return w


@pytest.fixture
def log_path(write_log):
    return write_log(sample_log())


@pytest.fixture
def mixed(write_log):
    w = mixed_log()
    return w, write_log(w)


def one_error_line(result_err, code, returncode, pattern):
    assert returncode == code
    assert "Traceback" not in result_err
    lines = result_err.splitlines()
    assert len(lines) == 1, result_err
    assert lines[0].startswith("nimbrel-reader: error: ")
    assert pattern in lines[0]


# ---------------------------------------------------------------- entry points


def test_console_script_and_extra_are_declared():
    project = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]
    assert project["scripts"]["nimbrel-reader"] == "nimbrel_reader.cli:main"
    assert any(req.startswith("pyarrow") for req in project["optional-dependencies"]["arrow"])
    assert callable(cli.main)


def test_console_script_is_installed_with_one_version():
    assert SCRIPT.is_file() and os.access(SCRIPT, os.X_OK), "set-up installs .venv/bin/nimbrel-reader"
    result = run_script("--version")
    assert (result.returncode, result.stdout, result.stderr) == (0, f"nimbrel-reader {nimbrel_reader.__version__}\n", "")
    from importlib.metadata import version

    assert version("nimbrel-reader") == nimbrel_reader.__version__
    assert "version" in tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["dynamic"]


@pytest.mark.parametrize("command", ["events", "export", "count"])
def test_help_of_event_commands_shows_the_filter_grammar(command):
    result = run_script(command, "--help")
    assert result.returncode == 0 and result.stderr == ""
    examples = [shlex.split(line.split("--where ", 1)[1])[0] for line in result.stdout.splitlines()
                if line.startswith(("  --where '", '  --where "'))]
    assert {looks_like_json(e) for e in examples} == {True, False}  # trees and expressions
    for example in examples:  # each one is a valid tree or expression, as the shell passes it
        json.loads(example) if looks_like_json(example) else compile_expression(example)


@pytest.mark.parametrize("script", [["bench/biglog.py"], ["-m", "tests.pml_writer"]])
def test_development_scripts_take_help_as_help(tmp_path, script):
    result = subprocess.run([sys.executable, *(str(ROOT / s) if s.endswith(".py") else s for s in script), "--help"],
                            cwd=tmp_path if script[0] != "-m" else ROOT, capture_output=True, encoding="utf-8")
    assert result.returncode == 0 and "usage:" in result.stdout
    assert not (tmp_path / "--help").exists() and not (ROOT / "--help").exists()
    target = tmp_path / "x.pml"
    target.write_bytes(b"keep")
    again = subprocess.run([sys.executable, *(str(ROOT / s) if s.endswith(".py") else s for s in script), str(target)],
                           cwd=ROOT, capture_output=True, encoding="utf-8")
    assert again.returncode == 2 and "--force" in again.stderr and target.read_bytes() == b"keep"


def test_help_lists_the_commands():
    result = run("--help")
    assert result.returncode == 0 and result.stderr == ""
    for command in ("info", "processes", "events", "export", "fields"):
        assert command in result.stdout


# ---------------------------------------------------------------- info, processes, events, fields


def test_info(log_path):
    result = run("info", log_path, "--tz", "3600")
    assert result.returncode == 0 and result.stderr == ""
    lines = dict(line.split(":", 1) for line in result.stdout.splitlines())
    values = {k: v.strip() for k, v in lines.items()}
    assert values["Computer Name"] == "SANDBOX-01"
    assert values["System Type"] == "64-bit"
    assert values["Processes"] == "2" and values["Events"] == "5"
    assert values["First event"] == "2024-03-01T10:30:00.0000001"
    assert values["Last event"] == "2024-03-01T10:30:00.0000005"
    assert values["Time span"] == "0:00:00.0000004"
    as_json = json.loads(run("info", log_path, "--json").stdout)
    assert as_json["events"] == 5 and as_json["first_event"] == "2024-03-01T09:30:00.0000001"
    assert as_json["system"]["Computer Name"] == "SANDBOX-01"


def test_info_of_an_empty_log(write_log, capsys):
    assert cli.main(["info", write_log(PmlWriter())]) == 0
    out = capsys.readouterr().out
    assert "Events:" in out and "First event" not in out


def _tree_log():
    w = PmlWriter()
    w.add_process(4, process_id=4, process_name="System", start_time=filetime(2024, 1, 1))
    w.add_process(7, process_id=700, parent_process_id=4, parent_process_index=4, process_name="cmd.exe",
                  command_line="cmd /c x", session_number=1,
                  modules=[Module(0x7FF6_0000_0000, 0x38000, "C:\\cmd.exe", "10.0", "Microsoft")])
    w.add_process(8, process_id=800, parent_process_id=700, parent_process_index=7, process_name="evil\x1b[2J\u202etxt.exe")
    return w


def test_processes_table_tree_and_modules(write_log, capsys):
    path = write_log(_tree_log())
    assert cli.main(["processes", path]) == 0
    lines = capsys.readouterr().out.splitlines()
    assert lines[0].split() == ["INDEX", "PID", "PPID", "SESSION", "START", "PROCESS", "COMMAND", "LINE"]
    assert lines[2].split() == ["7", "700", "4", "1", "0", "cmd.exe", "cmd", "/c", "x"]
    # A hostile name cannot steer the terminal.
    assert "evil\\x1b[2J\\u202etxt.exe" in lines[3]
    assert cli.main(["processes", path, "--tree", "--modules"]) == 0
    out = capsys.readouterr().out
    assert "\x1b" not in out and "\u202e" not in out
    lines = out.splitlines()
    names = [line.split()[5] for line in lines[1:] if not line.lstrip().startswith("0x")]
    assert names == ["System", "cmd.exe", "evil\\x1b[2J\\u202etxt.exe"]
    assert "      cmd.exe" in lines[2] and "        evil" in lines[4]
    assert lines[3].split() == ["0x00007ff600000000", "0x38000", "C:\\cmd.exe", "10.0", "Microsoft"]


@pytest.mark.parametrize("shape", ["chain", "long name"])
def test_process_table_grows_linearly(write_log, capsys, shape):
    n = 20_000 if shape == "chain" else 2_000
    w = PmlWriter()
    for i in range(1, n + 1):
        name = "x" * 100_000 if shape == "long name" and i == 1 else f"p{i}.exe"
        w.add_process(i, process_id=i, parent_process_index=i - 1 if shape == "chain" else 0, process_name=name,
                      command_line="run")
    path = write_log(w)
    assert cli.main(["processes", path, "--tree"]) == 0
    lines = capsys.readouterr().out.splitlines()
    assert len(lines) == n + 1
    assert sum(map(len, lines)) - (100_000 if shape == "long name" else 0) < 150 * n
    if shape == "chain":
        assert lines[-1].split()[-2:] == [f"p{n}.exe", "run"] and f"[{n - 1}]" in lines[-1]
    else:
        assert lines[2].endswith(" p2.exe     run")  # padded to p2000.exe, not to the long name


def test_processes_json(write_log, capsys):
    assert cli.main(["processes", write_log(_tree_log()), "--json", "--tree", "--modules"]) == 0
    rows = [json.loads(line) for line in capsys.readouterr().out.splitlines()]
    assert [(r["process_index"], r["depth"], len(r["modules"])) for r in rows] == [(4, 0, 0), (7, 1, 1), (8, 2, 0)]
    assert rows[2]["process_name"] == "evil\x1b[2J\u202etxt.exe"  # escaped on screen, exact in JSON


def test_events(log_path):
    result = run("events", log_path, "--limit", "3", "--fields", "timestamp,pid", "--fields", "path", "--tz", "-60")
    assert result.returncode == 0 and result.stderr == ""
    rows = [json.loads(line) for line in result.stdout.splitlines()]
    assert rows == [
        {"event_index": 0, "timestamp": "2024-03-01T09:29:00.0000001", "pid": 1234,
         "path": "C:\\Windows\\System32\\ntdll.dll"},
        {"event_index": 1, "timestamp": "2024-03-01T09:29:00.0000002", "pid": 1234, "path": "HKLM\\Software\\Microsoft"},
        {"event_index": 2, "timestamp": "2024-03-01T09:29:00.0000003", "pid": 1234, "path": "C:\\Users\\analyst\\a.txt"},
    ]


def test_events_output_is_exact_json_and_safe_on_a_terminal(mixed, capsys):
    w, path = mixed
    assert cli.main(["events", path, "--fields", "all", "--batch-size", "7"]) == 0
    out = capsys.readouterr().out
    assert not set(out) & {"\x1b", "\u202e", "\ud800", "\r"}
    rows = [json.loads(line) for line in out.splitlines()]
    with nimbrel_reader.open(path) as log:
        assert rows == list(log.events("all"))


def test_fields_command(capsys):
    assert cli.main(["fields"]) == 0
    out = capsys.readouterr().out
    assert all(name in out for name in FIELDS)
    assert cli.main(["fields", "--json"]) == 0
    rows = [json.loads(line) for line in capsys.readouterr().out.splitlines()]
    assert [r["name"] for r in rows] == list(FIELDS)
    assert next(r for r in rows if r["name"] == "pid")["filter"] == ["==", "!=", "<", "<=", ">=", ">"]


# ---------------------------------------------------------------- exports


def _csv_cell(value):
    if isinstance(value, dict):
        text = json.dumps(value, ensure_ascii=False) if value else ""
    elif isinstance(value, list):
        text = " ".join(f"0x{a:x}" for a in value)
    else:
        text = str(value)
    return text.encode("utf-8", "backslashreplace").decode("utf-8")


def test_csv_default_columns(log_path, tmp_path):
    out = tmp_path / "x.csv"
    result = run("export", log_path, "-o", out)
    assert result.returncode == 0 and result.stderr == "" and result.stdout == ""
    with open(out, newline="", encoding="utf-8") as f:
        rows = list(csv.reader(f))
    assert rows[0] == ["Time of Day", "Process Name", "PID", "Operation", "Path", "Result", "Detail"]
    assert rows[3] == ["09:30:00.0000003", "notepad.exe", "1234", "CreateFile", "C:\\Users\\analyst\\a.txt",
                       "NAME NOT FOUND", CREATE_FILE_DETAIL]
    assert len(rows) == 6
    assert out.read_bytes().endswith(b"\r\n")


@pytest.mark.parametrize("raw", [False, True])
def test_csv_round_trip(mixed, tmp_path, raw):
    _, path = mixed
    out = tmp_path / "all.csv"
    args = ["export", path, "-o", str(out), "--fields", "all", "--batch-size", "7", "--tz", "7200"]
    assert cli.main(args + ["--raw"] * raw) == 0
    with open(out, newline="", encoding="utf-8") as f:
        rows = list(csv.reader(f))
    assert rows[0] == [f.title for f in (FIELDS[n] for n in ALL_FIELDS)]

    def cell(value):
        text = _csv_cell(value)
        return text if raw or text[:1] not in ("=", "+", "-", "@", "\t", "\r") else "'" + text

    with nimbrel_reader.open(path) as log:
        expected = [[cell(e[name]) for name in ALL_FIELDS] for e in log.events("all", tz_offset_seconds=7200)]
    assert rows[1:] == expected
    assert len(expected) == 45
    assert ["C:\\bad\\ud800.txt", 'C:\\a,b "c"\r\nd.txt'] <= [r[list(ALL_FIELDS).index("path")] for r in rows]
    command_lines = {r[list(ALL_FIELDS).index("command_line")] for r in rows}
    assert ("=cmd|' /C calc'!A0" if raw else "'=cmd|' /C calc'!A0") in command_lines


def test_jsonl_round_trip(mixed, tmp_path):
    _, path = mixed
    out = tmp_path / "all.jsonl"
    assert cli.main(["export", path, "-o", str(out), "--fields", "all", "--batch-size", "7"]) == 0
    data = out.read_bytes()
    data.decode("utf-8")  # strict: valid UTF-8 throughout
    rows = [json.loads(line) for line in data.decode("utf-8").splitlines()]
    with nimbrel_reader.open(path) as log:
        assert rows == list(log.events("all"))  # the unpaired surrogate reads back as the same str
    assert "C:\\bad\ud800.txt" in [r["path"] for r in rows]


def test_parquet_round_trip(mixed, tmp_path):
    pa = pytest.importorskip("pyarrow")
    pq = pytest.importorskip("pyarrow.parquet")
    w, path = mixed
    out = tmp_path / "all.parquet"
    assert cli.main(["export", path, "-o", str(out), "--fields", "all", "--batch-size", "7", "--tz", "-18000"]) == 0
    table = pq.read_table(out)
    assert table.column_names == list(ALL_FIELDS)
    assert table.schema.field("timestamp").type == pa.timestamp("ns", tz="-05:00")
    with nimbrel_reader.open(path) as log:
        events = list(log.events("all", tz_offset_seconds=-18000))
    got = {name: table[name].to_pylist() for name in ALL_FIELDS if name not in ("timestamp", "duration")}
    for name in got:
        kind = FIELDS[name].type
        want = [e[name] for e in events]
        if name == "detail":
            want = [json.dumps(v, ensure_ascii=False) for v in want]
        elif name == "virtualized":
            want = [v if isinstance(v, bool) else None for v in want]
        elif kind == "str":
            want = [v.encode("utf-8", "backslashreplace").decode() for v in want]
        assert got[name] == want, name

    def ns(filetime_value):
        value = (filetime_value - FILETIME_UNIX_EPOCH) * 100
        return value if -(2**63) <= value < 2**63 else None

    assert table["timestamp"].cast(pa.int64()).to_pylist() == [ns(e.timestamp) for e in w.events]
    durations = [None if e["result"] == "" else round(float(e["duration"]) * 1e9) for e in events]
    assert table["duration"].cast(pa.int64()).to_pylist() == durations
    assert table.num_rows == 45 and None in durations


def test_format_option_and_standard_output(log_path, tmp_path):
    out = tmp_path / "events.txt"
    assert run("export", log_path, "-o", out, "--format", "jsonl").returncode == 0
    to_stdout = run("export", log_path, "-o", "-", "--format", "jsonl")
    assert to_stdout.returncode == 0
    assert to_stdout.stdout == out.read_text(encoding="utf-8")
    assert len(to_stdout.stdout.splitlines()) == 5


@pytest.mark.parametrize("suffix", [".csv", ".jsonl", ".ndjson", ".parquet"])
def test_one_vocabulary_the_format_from_the_suffix_everywhere(log_path, tmp_path, suffix, capsys):
    """export -o, events -o and EventLog.export(path) name the format by the suffix alike, and write the
    same bytes: events writes files through the export writers."""
    if suffix == ".parquet":
        pytest.importorskip("pyarrow")
    files = [tmp_path / f"export{suffix}", tmp_path / f"events{suffix}", tmp_path / f"python{suffix}"]
    assert cli.main(["export", log_path, "-o", str(files[0]), "--limit", "3", "--threads", "1"]) == 0
    assert cli.main(["events", log_path, "-o", str(files[1]), "--limit", "3", "--threads", "1"]) == 0
    with nimbrel_reader.open(log_path) as log:
        log.export(files[2], where=["event_index", "<", 3])
        with pytest.raises(ValueError, match="cannot tell the format"):
            log.export(tmp_path / "events.txt")
    if suffix == ".parquet":
        import pyarrow.parquet as pq

        tables = [pq.read_table(f) for f in files]
        assert tables[0].num_rows == 3 and all(t.equals(tables[0]) for t in tables)
    else:
        assert files[0].read_bytes() == files[1].read_bytes() == files[2].read_bytes()
        assert len(files[0].read_bytes().splitlines()) == 3 + (suffix == ".csv")


@pytest.mark.parametrize("logs", [["{log}"], ["{log}", "{other}"]], ids=["log", "set"])
def test_events_as_csv_is_the_export(write_log, tmp_path, logs, capfd):
    other = tmp_path / "other.pml"
    sample_log().write(other)
    names = {"{log}": write_log(mixed_log()), "{other}": str(other)}
    logs = [names[n] for n in logs]
    where = ["--fields", "all", "--where", '["pid", "!=", 4242]']
    assert cli.main(["events", *logs, "--format", "csv", *where]) == 0
    events = capfd.readouterr()
    assert cli.main(["export", *logs, "-o", "-", *where]) == 0
    export = capfd.readouterr()
    assert events.err == "" and events.out == export.out
    assert export.out.startswith("Log," if len(logs) > 1 else "Event Index,") and len(export.out) > 1000


def test_export_of_a_log_larger_than_a_batch_keeps_memory_flat(write_log, tmp_path):
    def peak(n):
        log = nimbrel_reader.open(write_log(many_events(n)))
        tracemalloc.start()
        try:
            written = log.export(tmp_path / f"{n}.csv", "csv", fields="all", batch_size=250)
            return written, tracemalloc.get_traced_memory()[1]
        finally:
            tracemalloc.stop()
            log.close()

    small, big = peak(1000), peak(8000)
    assert small[0] == 1000 and big[0] == 8000
    assert big[1] < small[1] * 1.5
    with open(tmp_path / "8000.csv", newline="") as f:
        assert sum(1 for _ in csv.reader(f)) == 8001


# ---------------------------------------------------------------- progress and interrupts


def test_progress_bar_line():
    clock = iter([0.0, 2.0, 2.05, 4.0])
    out = []

    class Stream:
        def write(self, text):
            out.append(text)

        def flush(self):
            pass

    bar = cli.ProgressBar(Stream(), interval=0.2, clock=lambda: next(clock))
    bar(100, 300)  # at 2 s: 50 events/s, 200 left
    bar(110, 300)  # 0.05 s later: not redrawn
    bar(300, 300)  # the end is always drawn
    bar.finish()
    assert len(out) == 3
    assert out[0].startswith("\r[########................] 100/300 events  33%  50 events/s  ETA 00:04")
    assert "300/300 events 100%  75 events/s  done" in out[1]
    assert out[2] == "\n"


def test_progress_bar_on_a_terminal(write_log, tmp_path):
    path = write_log(many_events(40))
    parent, child = pty.openpty()
    proc = subprocess.Popen([sys.executable, "-m", "nimbrel_reader", "export", path, "-o", str(tmp_path / "x.csv"),
                             "--batch-size", "10"], cwd=ROOT, stderr=child, stdout=subprocess.DEVNULL)
    os.close(child)
    shown = b""
    while True:
        try:
            chunk = os.read(parent, 4096)
        except OSError:  # the terminal's other end is gone
            break
        if not chunk:
            break
        shown += chunk
    os.close(parent)
    assert proc.wait() == 0
    text = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", shown.decode())  # without the terminal's colours
    assert re.search(r"40/40 events +100%", text) and "events/s" in text
    assert text.rstrip().endswith("wrote 40 events to " + str(tmp_path / "x.csv"))
    # Without a terminal nothing is shown.
    assert run("export", path, "-o", tmp_path / "y.csv").stderr == ""


def _interrupting_progress(times):
    def make(args):
        def progress(done, total):
            if done == 10:
                for _ in range(times):
                    os.kill(os.getpid(), signal.SIGINT)

        progress.finish = lambda: None
        return progress

    return make


def test_interrupt_stops_cleanly_after_the_batch(write_log, tmp_path, monkeypatch, capsys):
    path = write_log(many_events(35))
    out = tmp_path / "x.csv"
    monkeypatch.setattr(cli.commands, "progress_for", _interrupting_progress(1))
    before = signal.getsignal(signal.SIGINT)
    assert cli.main(["export", path, "-o", str(out), "--batch-size", "10"]) == 130
    assert capsys.readouterr().err == f"nimbrel-reader: interrupted: wrote 10 of 35 events to {out}\n"
    with open(out, newline="") as f:
        rows = list(csv.reader(f))
    assert len(rows) == 11 and rows[-1][2] == "200"  # header and ten whole rows
    assert signal.getsignal(signal.SIGINT) is before


def test_second_interrupt_stops_at_once_and_removes_the_file(write_log, tmp_path, monkeypatch, capsys):
    path = write_log(many_events(35))
    out = tmp_path / "x.jsonl"
    monkeypatch.setattr(cli.commands, "progress_for", _interrupting_progress(2))
    assert cli.main(["export", path, "-o", str(out), "--batch-size", "10"]) == 130
    assert capsys.readouterr().err == "nimbrel-reader: interrupted\n"
    assert not out.exists()


def test_closed_pipe_ends_quietly(write_log):
    path = write_log(many_events(3000))
    proc = subprocess.Popen([sys.executable, "-m", "nimbrel_reader", "events", path, "--batch-size", "100"], cwd=ROOT,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    proc.stdout.readline()
    proc.stdout.close()
    assert proc.wait() == cli.EXIT_BROKEN_PIPE
    assert proc.stderr.read() == b""
    proc.stderr.close()


# ---------------------------------------------------------------- errors


def _bad_offset_log():
    w = many_events(30)
    w.build()
    offsets = list(w.layout["event_offsets"])
    offsets[25] = 10**9
    w.event_offsets = offsets
    return w


@pytest.mark.parametrize("args, code, message", [
    (["info", "{missing}"], 1, "no such file: "),
    (["processes", "{bad}"], 1, "Not a Process Monitor backing file (signature missing)."),
    (["events", "{log}", "--where", "[1,"], 2, "bad filter: not valid JSON"),
    (["events", "{log}", "--where", '{"AND": [["pid", "==", 1]]}'], 2, "bad filter: 'AND' requires at least 2 children"),
    (["export", "{log}", "-o", "{out}.csv", "--where", '{"OR": 5}'], 2, "bad filter: 'OR' value must be a list"),
    (["events", "{log}", "--where", "@{missing}"], 2, "cannot read filter file"),
    (["events", "{log}", "--fields", "pid,nope"], 2, "unknown field 'nope'"),
    (["events", "{log}", "--limit", "-1"], 2, "must not be negative"),
    (["events", "{log}", "--tz", "1h"], 2, "not an offset"),
    (["export", "{log}", "-o", "{out}.txt"], 2, "cannot tell the format"),
    (["events", "{log}", "-o", "{out}.txt"], 2, "cannot tell the format"),
    (["events", "{log}", "--format", "table", "-o", "{out}.csv"], 2, "a table is for the terminal"),
    (["events", "{log}", "--json", "--format", "csv"], 2, "disagree"),
    (["export", "{log}", "-o", "{out}.parquet", "--tz", "30"], 2, "whole minutes"),
    (["export", "{log}", "-o", "-", "--format", "parquet"], 2, "standard output"),
    (["export", "{log}", "-o", "{missing}/x.csv"], 1, "cannot write"),
    (["export", "{log}"], 2, "-o/--output"),
    (["frobnicate"], 2, "invalid choice"),
    (["info"], 2, "LOG"),
])
def test_errors_are_one_line(write_log, tmp_path, args, code, message):
    bad = tmp_path / "bad.pml"
    bad.write_bytes(b"NOTPML" * 200)
    names = {"missing": tmp_path / "missing", "bad": bad, "log": write_log(sample_log()), "out": tmp_path / "out"}
    for key, value in names.items():
        args = [a.replace("{%s}" % key, str(value)) for a in args]
    result = run(*args)
    one_error_line(result.stderr, code, result.returncode, message)
    assert result.stdout == ""
    assert not list(tmp_path.glob("out*"))


@pytest.mark.parametrize("command", [
    ["events", "{log}", "--fields", "tid"],
    ["export", "{log}", "-o", "{out}.csv"],
    ["export", "{log}", "-o", "{out}.jsonl"],
    ["export", "{log}", "-o", "{out}.parquet"],
])
def test_damaged_event_is_skipped_and_named(write_log, tmp_path, command):
    path = write_log(_bad_offset_log())
    out = tmp_path / "x"
    args = [a.format(log=path, out=out) for a in command] + ["--batch-size", "10"]
    result = run(*args)
    assert result.returncode == 0, result.stderr
    assert result.stderr.splitlines() == [
        "nimbrel-reader: warning: skipped 1 unreadable event: 25 (event 25 has invalid offset)"]
    readable = [i for i in range(30) if i != 25]
    if command[0] == "events":
        assert [json.loads(line)["event_index"] for line in result.stdout.splitlines()] == readable
    elif args[3].endswith(".csv"):
        with open(args[3], newline="") as f:
            assert len(list(csv.reader(f))) == 1 + len(readable)
    elif args[3].endswith(".jsonl"):
        with open(args[3]) as f:
            assert [json.loads(line)["event_index"] for line in f] == readable
    else:
        import pyarrow.parquet as pq

        assert pq.read_table(args[3]).column("event_index").to_pylist() == readable


def test_info_of_a_log_whose_events_are_all_unreadable(write_log):
    w = many_events(3)
    w.build()
    w.event_offsets = [10**9] * 3
    result = run("info", write_log(w))
    assert result.returncode == 0, result.stderr
    assert "Events:" in result.stdout and "3" in result.stdout and "Computer Name:" in result.stdout
    assert "First event" not in result.stdout


# ---------------------------------------------------------------- with the native filter


def test_events_and_export_with_where(write_log, tmp_path):
    path = write_log(many_events(30))
    result = run("events", path, "--where", '["pid", "==", 200]', "--fields", "tid", "--limit", "4")
    assert result.returncode == 0
    assert [json.loads(line)["tid"] for line in result.stdout.splitlines()] == [1, 3, 5, 7]
    where = tmp_path / "where.json"
    where.write_text('{"AND": [["pid", "==", 100], ["path", "regex", "\\\\.txt$"]]}')
    out = tmp_path / "x.csv"
    assert run("export", path, "-o", out, "--where", f"@{where}", "--batch-size", "4").returncode == 0
    with open(out, newline="") as f:
        rows = list(csv.reader(f))
    assert len(rows) == 16 and {r[2] for r in rows[1:]} == {"100"}


@pytest.mark.parametrize("where, message", [
    ('["nope", "regex", "x"]', "bad filter: "),
    ('["path", "regex", "("]', "bad filter: "),
])
def test_where_errors_from_the_filter(log_path, where, message):
    result = run("events", log_path, "--where", where)
    one_error_line(result.stderr, 2, result.returncode, message)


def test_csv_default_field_list_is_the_viewer_set():
    assert [FIELDS[f].title for f in CSV_FIELDS] == ["Time of Day", "Process Name", "PID", "Operation", "Path",
                                                      "Result", "Detail"]


def _readme_steps():
    """The README's Python blocks and command lines, in the order it shows them."""
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    for language, block in re.findall(r"```(python|sh)\n(.*?)```", text, re.S):
        if language == "python":
            yield "python", block
        else:
            yield from (("sh", line) for line in block.splitlines()
                        if line.startswith(("nimbrel-reader ", ".venv/bin/nimbrel-reader ")))


def _wait_until_served(url, proc):
    import urllib.error
    import urllib.request

    while proc.poll() is None:
        try:
            with urllib.request.urlopen(url, timeout=5):
                return
        except urllib.error.HTTPError:  # an answer all the same
            return
        except OSError:
            time.sleep(0.05)
    raise AssertionError(f"the viewer ended before it served: {proc.stderr.read()}")


def _run_readme_command(line, cwd):
    args = shlex.split(line, comments=True)[1:]
    if args[0] == "view":  # serves until Ctrl-C: run it aside, with a browser command that does nothing
        proc = subprocess.Popen([str(SCRIPT), *args], cwd=cwd, text=True, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env={**os.environ, "BROWSER": "true", "PYTHONPATH": str(ROOT)})
        try:
            url = proc.stdout.readline().strip()
            assert url.startswith("http://127.0.0.1:"), line
            # Ctrl-C once the server answers: not while it starts or the browser is launched.
            _wait_until_served(url, proc)
            proc.send_signal(signal.SIGINT)
            assert proc.wait(timeout=60) == 0, line
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        return
    result = run_script(*args, cwd=cwd)
    assert (result.returncode, result.stderr) == (0, ""), line


def test_readme_runs_in_order_from_a_directory_of_its_own(tmp_path, monkeypatch):
    """Every Python block (each alone: no names carried over) and every command line of the README, as
    written and in its order, from a directory holding only the log `make demo` writes: a block or
    command that needs another's names, or that a file an earlier one wrote makes fail, fails here.
    Nothing is written into the checkout."""
    for extra in ("pyarrow", "duckdb", "polars", "pandas"):
        pytest.importorskip(extra)
    (tmp_path / "build" / "demo").mkdir(parents=True)
    sample_log().write(tmp_path / "build" / "demo" / "capture.pml")
    monkeypatch.chdir(tmp_path)
    before = sorted(os.listdir(ROOT))
    for language, step in _readme_steps():
        if language == "python":
            exec(compile(step, "README.md", "exec"), {"__name__": "readme"})
        else:
            _run_readme_command(step, tmp_path)
    assert sorted(os.listdir(ROOT)) == before


@pytest.mark.parametrize("args, read", [
    (["count"], lambda out: int(out)),
    (["events", "--format", "jsonl"], lambda out: [json.loads(line)["event_index"] for line in out.splitlines()]),
    (["export", "-o", "-", "--fields", "event_index"], lambda out: [int(r[0]) for r in csv.reader(out.splitlines()[1:])]),
    (["sql", "SELECT list(event_index ORDER BY event_index) AS i FROM events", "--format", "jsonl"],
     lambda out: json.loads(out)["i"] or []),
    (["summary", "--json"], lambda out: sum(p["events"] for p in json.loads(out)["processes"])),
], ids=lambda a: a[0] if isinstance(a, list) else "")
@pytest.mark.parametrize("limit, matches", [("3", [0, 1, 3]), ("0", []), ("9", [0, 1, 3, 4])])
def test_limit_and_threads_mean_the_same_on_every_command(log_path, capsys, args, read, limit, matches):
    """--limit N is the first N events the filter chooses (not the first N of the log), on every command
    that reads events; --threads is accepted by each."""
    if args[0] in ("sql", "summary"):
        pytest.importorskip("duckdb")
    logs_then_query = [args[0], log_path, *args[1:2]] if args[0] == "sql" else [args[0], log_path]
    rest = args[2:] if args[0] == "sql" else args[1:]
    assert cli.main([*logs_then_query, *rest, "--result", "SUCCESS", "--limit", limit, "--threads", "1"]) == 0
    got = read(capsys.readouterr().out)
    expected = {"count": len(matches), "summary": len(matches)}.get(args[0], matches)
    assert got == expected
