"""What the command line shows on a terminal: fitted tables, highlighted failures, log texts never markup."""

import fcntl
import json
import os
import pty
import re
import struct
import subprocess
import sys
import termios

import pytest

import nimbrel_reader
from tests.pml_writer import FILE_SYSTEM, PmlWriter, filetime, fs_payload
from tests.test_cli import ROOT, SCRIPT

pytest.importorskip("rich")

MARKUP_NAMES = ["[red]x[/]", "[link=https://example.invalid]y[/link]", "[bold]z"]
ANSI = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]|\x1b\]8;[^\x1b]*\x1b\\\\")


def markup_log():
    w = PmlWriter()
    for i, name in enumerate(MARKUP_NAMES, start=1):
        w.add_process(i, process_id=100 * i, process_name=name)
    t0 = filetime(2024, 3, 1, 9, 30, 0)
    for i in range(6):
        w.add_event(process_index=1 + i % 3, tid=i, event_class=FILE_SYSTEM, operation=20, timestamp=t0 + i,
                    result=0 if i % 2 else 0xC0000034,
                    details=fs_payload("C:\\[i]path[/i]\\" + "long" * 40 + f"{i}.txt"))
    return w


def on_terminal(args, columns=100, cwd=ROOT, with_stderr=False):
    """Runs the installed command (in `cwd`) with standard output on a terminal of this width; returns what it
    showed (and what it wrote to standard error, `with_stderr`)."""
    parent, child = pty.openpty()
    fcntl.ioctl(child, termios.TIOCSWINSZ, struct.pack("HHHH", 40, columns, 0, 0))
    env = {**os.environ, "PYTHONPATH": str(ROOT), "COLUMNS": str(columns), "TERM": "xterm-256color"}
    env.pop("NO_COLOR", None)
    proc = subprocess.Popen([str(SCRIPT), *map(str, args)], cwd=cwd, stdout=child, stderr=subprocess.PIPE, env=env)
    os.close(child)
    shown = b""
    while True:
        try:
            chunk = os.read(parent, 65536)
        except OSError:
            break
        if not chunk:
            break
        shown += chunk
    os.close(parent)
    errors = proc.stderr.read().decode()
    assert proc.wait() == 0, errors
    return (shown.decode(), errors) if with_stderr else shown.decode()


@pytest.fixture
def log_path(write_log):
    return write_log(markup_log())


def test_events_table_on_a_terminal(log_path):
    raw = on_terminal(["events", log_path, "--fields", "process_name,pid,result,path"])
    plain = ANSI.sub("", raw)
    lines = plain.replace("\r", "").splitlines()
    assert lines[0].split() == ["event_index", "process_name", "pid", "result", "path"]
    assert len(lines) == 7
    assert all(len(line) <= 100 for line in lines)  # fitted to the terminal
    wide = ANSI.sub("", on_terminal(["events", log_path, "--fields", "process_name,result"], columns=200))
    for name in MARKUP_NAMES:  # printed as written, never read as markup
        assert name in wide
    assert "…" in lines[1]  # the long path is cut to fit
    # A result other than SUCCESS stands out; SUCCESS does not.
    failing = next(line for line in raw.splitlines() if "NAME NOT FOUND" in line)
    succeeding = next(line for line in raw.splitlines()[1:] if "SUCCESS" in line)
    assert "\x1b[" in failing and "\x1b[" not in succeeding
    assert "\x1b]8;" not in raw  # no hyperlink was made from a log text


def test_events_on_a_terminal_as_json_when_asked(log_path):
    raw = on_terminal(["events", log_path, "--json", "--fields", "process_name"])
    rows = [json.loads(line) for line in raw.replace("\r", "").splitlines()]
    assert [r["process_name"] for r in rows[:3]] == MARKUP_NAMES


@pytest.mark.parametrize("args", [
    ["sql", "{log}", "SELECT process_name, count(*) AS n FROM events GROUP BY 1 ORDER BY 1"],
    ["summary", "{log}", "--top", "5"],
])
def test_tables_on_a_terminal_show_log_texts_as_written(log_path, args):
    pytest.importorskip("duckdb")
    plain = ANSI.sub("", on_terminal([a.replace("{log}", log_path) for a in args], columns=250))
    for name in MARKUP_NAMES:
        assert name in plain


# ---------------------------------------------------------------- tables never hide data


@pytest.mark.parametrize("natural, width", [
    ([11, 27, 12, 5, 15, 60, 7, 200], 120),     # the events columns: path and detail are cut, nothing else
    ([3, 4, 5], 80),                             # fits: as they are
    ([40] * 29, 120),                            # SELECT *: even the floors are wider than the terminal
    ([30, 30, 30, 30], 20),
])
def test_fitted_widths_keep_every_column_and_cut_the_widest_first(natural, width):
    from nimbrel_reader.terminal import GAP, MIN_COLUMN, MIN_IDENTIFYING, fit_widths

    columns = ["event_index", "timestamp", "process_name", "pid", "operation", "path", "result", "detail",
               *(f"c{k}" for k in range(30))][:len(natural)]
    widths = fit_widths(columns, natural, width)
    assert len(widths) == len(columns)
    assert all(w <= n for w, n in zip(widths, natural))
    floors = [min(n, MIN_IDENTIFYING if c in ("process_name", "operation", "result") else MIN_COLUMN)
              for c, n in zip(columns, natural)]
    assert all(w >= f for w, f in zip(widths, floors))
    if sum(floors) + GAP * (len(columns) - 1) <= width:
        assert sum(widths) + GAP * (len(columns) - 1) <= width
        cut = [w for w, n in zip(widths, natural) if w < n]
        # The widest were cut, all to one width, and no column left whole is wider than that.
        assert len(set(cut)) <= 1 and all(w <= max(cut, default=w) for w in widths)
    else:
        assert widths == floors


@pytest.fixture
def shown_on(monkeypatch, capsys):
    """Runs a command in this process as if standard output were a terminal of this width (as rich
    sizes one it cannot ask: from COLUMNS); returns its standard output and standard error."""
    from nimbrel_reader import cli, terminal
    from nimbrel_reader.cli import commands, render

    def shown_on(args, columns):
        monkeypatch.setenv("COLUMNS", str(columns))
        for module in (commands, render):
            monkeypatch.setattr(module, "terminal_rich", lambda: terminal)
        capsys.readouterr()
        monkeypatch.setattr(sys.stdout, "isatty", lambda: True)
        assert cli.main(args) == 0
        out, err = capsys.readouterr()
        return ANSI.sub("", out), err

    return shown_on


def test_tables_keep_every_column_and_say_what_they_shortened(log_path, shown_on):
    pytest.importorskip("duckdb")
    wanted = ["event_index", "process_name", "pid", "operation", "path", "result", "detail"]
    query = f"SELECT {', '.join(wanted)} FROM events"
    every_field = list(dict.fromkeys(["event_index", *nimbrel_reader.fields.ALL_FIELDS]))
    for args, columns in ((["sql", log_path, query], wanted), (["sql", log_path, "SELECT * FROM events"], None),
                          (["events", log_path, "--fields", "all"], every_field)):
        shown, errors = shown_on(args, 120)
        header = shown.splitlines()[0].split()
        # Every column, each under its name or the start of it and "…".
        columns = columns or _sql_columns(log_path)
        assert len(header) == len(columns)
        assert all(h == c or (h.endswith("…") and c.startswith(h[:-1])) for h, c in zip(header, columns))
        assert "…" in shown and "shortened to fit the terminal" in errors and "--vertical" in errors


def _sql_columns(log_path):
    with nimbrel_reader.open(log_path) as log:
        return [d[0] for d in log.sql("SELECT * FROM events").description]


@pytest.mark.parametrize("args", [
    ["events", "{log}", "--vertical", "--fields", "process_name,path"],
    ["sql", "{log}", "SELECT process_name, path FROM events", "--vertical"],
    ["summary", "{log}", "--vertical"],
    ["processes", "{log}", "--vertical"],
])
def test_vertical_records_show_every_value_whole(log_path, shown_on, args):
    if args[0] in ("sql", "summary"):
        pytest.importorskip("duckdb")
    shown, errors = shown_on([a.replace("{log}", log_path) for a in args], 60)
    records = shown.count("-[ RECORD ")
    assert records >= 3
    assert "…" not in shown and errors == ""
    if args[0] in ("events", "sql"):
        assert records == 6
        assert "C:\\[i]path[/i]\\" + "long" * 40 + "5.txt" in shown  # whole, though wider than the terminal
        assert all(name in shown for name in MARKUP_NAMES)
