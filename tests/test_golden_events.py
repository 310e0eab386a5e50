"""What the `events` command prints for small random logs stays byte for byte
what it printed when these golden files were written (tests/golden/): JSON
lines when piped or asked for, the fitted table on a terminal, with filters,
--limit, several logs, damaged events and the warning that names them."""

from pathlib import Path

import pytest

from tests.random_logs import hostile_log, random_log
from tests.test_cli import run_script

GOLDEN = Path(__file__).resolve().parent / "golden"

A = (1, True, (5,))  # (seed, 64-bit, damaged events) of random_log
B = (2, False, ())
C = (3, False, (0, 23))
H = "hostile"  # hostile_log(), 64-bit
ODD = ["--fields", "time_of_day,process_name,result,duration,stacktrace"]
FAILED = ["--result", "~^(?!SUCCESS$)"]

# (golden file, logs, arguments after the logs, terminal width or None for a pipe)
CASES = [
    ("events_all.jsonl", [A], ["--fields", "all", "--tz", "3600", "--batch-size", "7"], None),
    ("events_default_limit.jsonl", [B], ["--limit", "5", "--tz=-01:30"], None),
    ("events_limit_zero.jsonl", [A], ["--limit", "0"], None),
    ("events_where.jsonl", [C], ["--fields", "process_name,pid,operation,result,path,detail", "--batch-size", "4",
                                 "--where", '["operation", "regex", "reg|create"]'], None),
    ("events_shortcuts_limit.jsonl", [A], [*FAILED, "--limit", "6", "--batch-size", "2", *ODD], None),
    ("events_stack.jsonl", [A], ["--fields", "stack,pid", "--limit", "12"], None),
    ("events_set.jsonl", [A, B], ["--fields", "pid,operation,path", "--limit", "30", "--batch-size", "8"], None),
    ("events_hostile.jsonl", [H], ["--batch-size", "5"], None),
    ("events_hostile_all.jsonl", [H], ["--fields", "all", "--batch-size", "5"], None),
    ("events_default.table", [A], ["--batch-size", "7"], 120),
    ("events_all.table", [B], ["--fields", "all", "--tz", "3600"], 200),
    ("events_limit_where.table", [C], [*ODD, "--limit", "9", "--batch-size", "4", *FAILED], 100),
    ("events_set.table", [A, C], ["--fields", "process_name,result", "--limit", "40"], 100),
    ("events_json_flag.table", [B], ["--json", "--fields", "virtualized,duration,timestamp"], 100),
]


def events_output(tmp_path, logs, args, columns):
    """What `events` prints for these logs (named a.pml, b.pml... in the working folder): standard
    output, then a line "-- stderr --" and standard error, or what a terminal of this width showed."""
    names = []
    for n, recipe in enumerate(logs):
        name = f"{'abc'[n]}.pml"
        log = hostile_log() if recipe == H else random_log(recipe[0], recipe[1], damaged=recipe[2])
        (tmp_path / name).write_bytes(bytes(log.build()))
        names.append(name)
    if columns is not None:
        from tests.test_terminal import on_terminal

        return on_terminal(["events", *names, *args], columns=columns, cwd=tmp_path).encode()
    result = run_script("events", *names, *args, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    return (result.stdout + "-- stderr --\n" + result.stderr).encode()


@pytest.mark.parametrize("name, logs, args, columns", CASES, ids=[c[0] for c in CASES])
def test_events_output_matches_the_golden_files(tmp_path, name, logs, args, columns):
    if columns is not None:
        pytest.importorskip("rich")
    assert events_output(tmp_path, logs, args, columns) == (GOLDEN / name).read_bytes()


def test_the_table_fits_its_columns_to_the_batch_read_first(write_log, monkeypatch):
    """Costly events are read a few at a time; whichever way `events` reads
    them, the table fits its columns to the rows the dict path reads first."""
    import nimbrel_reader
    from nimbrel_reader import cli, log as log_module
    from nimbrel_reader.cli import commands

    path = write_log(random_log(1, True, n_events=60, damaged=(0, 1, 7)))
    monkeypatch.setattr(log_module, "DEFAULT_BATCH_BYTES", 20_000)  # a few events of these a batch
    with nimbrel_reader.open(path) as log, pytest.warns(nimbrel_reader.SkippedEventsWarning):
        batches = [[[commands.shown_cell(v) for v in row.values()] for row in rows]
                   for rows in log.events("all", batch_size=16).batches()]
    # The cost made batches smaller than the 13 readable events of the first 16.
    assert 1 < len(batches[0]) < 13 and len(batches) > 60 // 16 + 1
    written = []

    class Table:
        def __init__(self, columns):
            self.widths = None
            self.cut = 0

        def write(self, rows, results=None):
            self.widths = self.widths or "fitted to these rows"
            written.append(rows)

    monkeypatch.setattr(commands, "terminal_rich", lambda: type("Terminal", (), {"EventTable": Table}))
    monkeypatch.setattr(nimbrel_reader.EventLog, "events", None)  # read by the column reader
    for limit in ([], ["--limit", "40"]):
        written.clear()
        assert cli.main(["events", path, "--fields", "all", "--batch-size", "16", *limit]) == 0
        assert written[0] == batches[0]
        assert sum(written, []) == [row for row in sum(batches, []) if not limit or int(row[0]) < 40]


def test_json_lines_escape_as_json_line_does():
    from nimbrel_reader.cli.render import json_line, json_lines
    from tests.random_logs import HOSTILE_TEXTS

    values = [{"text": t, "list": [t, 1]} for t in [*HOSTILE_TEXTS, "\x00\x1f\x7f\x85\u061c\u202e\u2028\u2066 x"]]
    assert json_lines(values) == "".join(json_line(v) + "\n" for v in values)
    assert json_lines([]) == ""
