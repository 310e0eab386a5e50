"""What the command line shows on a terminal: fitted tables, highlighted failures, log texts never markup."""

import fcntl
import json
import os
import pty
import re
import struct
import subprocess
import termios

import pytest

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


def on_terminal(args, columns=100, cwd=ROOT):
    """Runs the installed command (in `cwd`) with standard output on a terminal of this width; returns what it
    showed."""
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
    assert proc.wait() == 0, proc.stderr.read()
    return shown.decode()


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
