"""Hostile texts and values from a log reach SQL, summaries, datasets and the
terminal without breaking them: texts that are not valid Unicode, files
named in queries, out-of-range times, outputs inside a dataset, characters
that steer a terminal."""

import json
import re

import pytest

import nimbrel_reader
from nimbrel_reader import cli
from nimbrel_reader.unsafe_text import UNSAFE_CHARACTERS
from tests.pml_payloads_other import network_detail_payload, reg_set_value_payload, reg_sz
from tests.pml_writer import FILE_SYSTEM, NETWORK, REGISTRY, PmlWriter, filetime, fs_payload

pytest.importorskip("duckdb")

T0 = filetime(2024, 3, 1, 9, 30, 0)
REG_SET_VALUE, TCP_SEND = 4, 2


def _log(*events, first_time=T0, computer="WS-01"):
    """A small log: one process, a plain file event, then `events` (add_event keyword dicts)."""
    w = PmlWriter(computer_name=computer)
    w.add_process(1, process_id=100, process_name="a.exe")
    w.add_event(process_index=1, timestamp=first_time, event_class=FILE_SYSTEM, operation=20,
                details=fs_payload("C:\\plain.txt"))
    for k, e in enumerate(events, 1):
        w.add_event(process_index=1, timestamp=T0 + k, **e)
    return w


def _network(pairs):
    return dict(event_class=NETWORK, operation=TCP_SEND, details=network_detail_payload(60, pairs))


def _reg_sz(text):
    return dict(event_class=REGISTRY, operation=REG_SET_VALUE, details=reg_set_value_payload(1, reg_sz(text)))


# ---------------------------------------------------------------- invalid Unicode in detail JSON

# Lone surrogates (a key of a network pair, a REG_SZ value) and, with a
# single-byte text, bytes that are not UTF-8: the detail stays valid JSON.
BAD_DETAILS = {
    "network key": (_network([("\ud800", "v")]), "\\ud800"),
    "low surrogate value": (_network([("k", "x\udc00y")]), "x\\udc00y"),
    "REG_SZ": (_reg_sz("val\ud800ue"), "val\\ud800ue"),
}


def _texts(detail):
    return [*detail.keys(), *detail.values()]


def test_a_detail_that_is_not_unicode_is_valid_json_everywhere(write_log):
    cases = list(BAD_DETAILS.values())
    path = write_log(_log(*[event for event, _ in cases]))
    with nimbrel_reader.open(path) as log:
        # Strict JSON, whose value is the escaped form the string columns show.
        texts = log.to_arrow(["detail"])["detail"].to_pylist()[1:]
        assert [shown in _texts(json.loads(t)) for t, (_, shown) in zip(texts, cases)] == [True] * len(cases)
        assert log.sql("SELECT count(*) FROM events WHERE json_valid(detail)").fetchall() == [(4,)]
        got = log.sql("SELECT detail->>'$.Data' FROM events WHERE detail->>'$.Type' = 'REG_SZ'").fetchall()
        assert got == [(BAD_DETAILS["REG_SZ"][1],)]
        # The events dicts keep the core's text: the surrogate itself.
        details = [e["detail"] for e in log.events(["detail"])][1:]
        assert [shown.encode().decode("unicode_escape") in _texts(d) for d, (_, shown) in zip(details, cases)] \
            == [True] * len(cases)
        s = log.summary(registry=True, network=True)
        assert s["processes"][0]["events"] == 4 and [r["events"] for r in s["network"]] == [2]


# ---------------------------------------------------------------- one lockdown for every DuckDB connection


def _dataset(root, *logs):
    """A dataset of these logs (PmlWriters) in a new directory below root (the logs beside it)."""
    from nimbrel_reader import datasets

    root.mkdir()
    paths = []
    for k, w in enumerate(logs):
        paths.append(str(root / f"log{k}.pml"))
        w.write(paths[-1])
    out = root / "ds"
    results = datasets.convert(paths, out, ["timestamp", "process_name", "operation", "path", "detail"], jobs=1)
    assert {r.status for r in results} == {"converted"}
    return out


FAR_TIMES = {"2^63-1": (2**63 - 1, "30828-09-14T"), "2^64-1": (2**64 - 1, "60056-05-28T")}


@pytest.fixture(scope="module")
def sources(tmp_path_factory):
    """One log, a set of two, and a dataset (with logs dated past the year 9999): what `sql` reads, made once;
    the tests only read them."""
    root = tmp_path_factory.mktemp("sources")
    far = [_log(first_time=t, computer=f"FAR-{name}") for name, (t, _) in FAR_TIMES.items()]
    dataset = _dataset(root / "d", _log(), *far)
    a, b = str(root / "a.pml"), str(root / "b.pml")
    _log().write(a)
    _log(computer="WS-02").write(b)
    return {"log": [a], "set": [a, b], "dataset": [str(dataset)]}


def _touching_files(tmp_path):
    out = tmp_path / "written"
    secret = tmp_path / "secret.csv"
    secret.write_text("a,b\n1,2\n")
    return out, [
        f"SELECT * FROM read_csv('{secret}')",
        f"SELECT * FROM enable_profiling(format='json', save_location='{out}')",
        f"SELECT * FROM enable_logging(storage='file', storage_path='{out}')",
        f"COPY (SELECT 1) TO '{out}'",
        f"ATTACH '{out}' AS other",
        "LOAD httpfs",
        "SET enable_external_access = true",
    ]


@pytest.mark.parametrize("kind", ["log", "set", "dataset"])
def test_queries_that_touch_files_are_refused_alike_everywhere(sources, tmp_path, capsys, kind):
    out, queries = _touching_files(tmp_path)
    for query in queries:
        assert cli.main(["sql", *sources[kind], query, "--format", "csv"]) == 2, query
        err = capsys.readouterr().err
        assert err.startswith("nimbrel-reader: error: bad query: ") and err.count("\n") == 1, (query, err)
        assert not out.exists(), query
    # The tables still answer.
    assert cli.main(["sql", *sources[kind], "SELECT count(*) AS n FROM events", "--format", "jsonl"]) == 0
    assert json.loads(capsys.readouterr().out)["n"] == {"log": 1, "set": 2, "dataset": 3}[kind]


def test_a_log_relation_and_the_viewer_summaries_are_locked_too(write_log, tmp_path):
    from nimbrel_reader import sql

    out, queries = _touching_files(tmp_path)
    with nimbrel_reader.open(write_log(_log())) as log:
        for query in queries:
            with pytest.raises(sql.QueryError):
                log.sql(query).fetchall()
        # The summaries' connections: settings stay as locked.
        con, _ = sql.connect_columns(log, ["operation"])
        try:
            with pytest.raises(sql.duckdb.Error, match="locked"):
                con.execute("SET enable_external_access = true")
            assert con.sql("SELECT count(*) FROM events").fetchall() == [(1,)]
        finally:
            con.close()
    assert not out.exists()


# ---------------------------------------------------------------- outputs inside a dataset


def _tree(root):
    return {str(p.relative_to(root)): p.read_bytes() for p in sorted(root.rglob("*")) if p.is_file()}


def test_a_query_never_writes_inside_the_dataset_it_reads(sources, tmp_path, capsys):
    from pathlib import Path

    root = Path(sources["dataset"][0])
    before = _tree(root)
    data = next(p for p in root.rglob("*.parquet"))
    targets = [data, root / "_nimbrel_manifest.json", root / ".nimbrel-convert.lock", data.parent / "new.csv",
               root / "new.parquet", tmp_path / "link-to-ds" / "new.csv"]
    (tmp_path / "link-to-ds").symlink_to(root)
    for target in targets:
        fmt = "parquet" if target.suffix == ".parquet" else "csv"
        assert cli.main(["sql", str(root), "SELECT 42 AS x", "-o", str(target), "--format", fmt, "--force"]) == 1
        assert "which is being read" in capsys.readouterr().err
    assert _tree(root) == before
    assert cli.main(["sql", str(root), "SELECT 42 AS x", "-o", str(tmp_path / "fine.csv")]) == 0


# ---------------------------------------------------------------- times no consumer can hold

def test_a_log_dated_past_the_year_9999_never_breaks_a_dataset(sources, capsys):
    from pathlib import Path

    from nimbrel_reader import datasets

    root = Path(sources["dataset"][0])
    assert {p.parent.name for p in root.rglob("*.parquet")} == {"date=2024-03-01", f"date={datasets.NO_DATE}"}
    manifest = json.loads((root / datasets.MANIFEST).read_text())["logs"].values()
    firsts = sorted(e["first_event"] for e in manifest if e["date"] == datasets.NO_DATE)
    assert [f[:12] for f in firsts] == [text for _, text in FAR_TIMES.values()]  # the timestamp text as it is
    for fmt in ("csv", "jsonl", "table"):
        assert cli.main(["sql", str(root), "SELECT * FROM events ORDER BY computer",
                         "--format", fmt]) == 0, capsys.readouterr().err
        assert capsys.readouterr().out.count("FAR-") == len(FAR_TIMES)
    con = nimbrel_reader.dataset(root)
    try:
        got = con.sql("SELECT computer, date FROM events WHERE event_index = 0 ORDER BY computer").fetchall()
        assert got == [("FAR-2^63-1", None), ("FAR-2^64-1", None), ("WS-01", __import__("datetime").date(2024, 3, 1))]
        assert con.sql("SELECT count(*) FROM events").df().iloc[0, 0] == 3
    finally:
        con.close()


def test_query_values_past_the_year_9999_are_shown_as_texts(write_log, capsys):
    path = write_log(_log())
    # A date past Python's, a time past 64-bit nanoseconds: one such value fails nothing.
    query = "SELECT DATE '30828-09-14' AS d, TIMESTAMP '2500-05-28 05:36:10.25' AS t, DATE '2024-03-01' AS ok"
    assert cli.main(["sql", path, query, "--format", "jsonl"]) == 0
    assert json.loads(capsys.readouterr().out) == {"d": "30828-09-14", "t": "2500-05-28 05:36:10.250000",
                                                   "ok": "2024-03-01"}


# ---------------------------------------------------------------- one escaping rule on a terminal

# Texts that steer a terminal or hide what is shown: title, clear screen, a
# link, a bell, bidirectional override, line separator and invisible characters.
STEERING = ["\x1b]0;owned\x07", "\x1b[2J", "\x1b]8;;https://x.invalid\x1b\\link\x1b]8;;\x1b\\", "\x07", "\u202e",
            "\u2028", "svc\u200bhost", "\u2060", "\ufeff", "soft\u00adhyphen", "\x9b31m", "cr\ronly"]
UNSAFE = re.compile(f"[{UNSAFE_CHARACTERS}]")


def _steering_log():
    w = PmlWriter()
    for k, text in enumerate(STEERING, 1):
        w.add_process(k, process_id=k, process_name=f"p{k}{text}.exe")
        w.add_event(process_index=k, timestamp=T0 + k, event_class=FILE_SYSTEM, operation=20,
                    details=fs_payload(f"C:\\{text}.txt"))
    return w


TERMINAL_COMMANDS = {
    "sql csv": ["sql", "{log}", "SELECT process_name, path FROM events", "--format", "csv"],
    "sql jsonl": ["sql", "{log}", "SELECT process_name, path FROM events", "--format", "jsonl"],
    "sql table": ["sql", "{log}", "SELECT process_name, path FROM events"],
    "export csv": ["export", "{log}", "-o", "-", "--format", "csv", "--fields", "process_name,path"],
    "export jsonl": ["export", "{log}", "-o", "-", "--format", "jsonl", "--fields", "process_name,path"],
    "events table": ["events", "{log}", "--fields", "process_name,path"],
    "events json": ["events", "{log}", "--fields", "process_name,path", "--json"],
}


def _on_terminal(args, monkeypatch):
    """Runs the command line in this process with standard output on a terminal; returns what it showed."""
    import os
    import pty
    import sys

    parent, child = pty.openpty()
    monkeypatch.setenv("COLUMNS", "400")
    tty = open(child, "w", encoding="utf-8", errors="backslashreplace", closefd=True)
    monkeypatch.setattr(sys, "stdout", tty)
    try:
        assert cli.main(args) == 0
        tty.flush()
    finally:
        monkeypatch.undo()
        tty.close()
    shown = b""
    os.set_blocking(parent, False)
    while True:
        try:
            chunk = os.read(parent, 1 << 16)
        except (BlockingIOError, OSError):
            break
        if not chunk:
            break
        shown += chunk
    os.close(parent)
    return shown.decode()


@pytest.fixture(scope="module")
def steering_log(tmp_path_factory):
    path = tmp_path_factory.mktemp("steering") / "steering.pml"
    path.write_bytes(_steering_log().build())
    return str(path)


@pytest.mark.parametrize("args", TERMINAL_COMMANDS.values(), ids=TERMINAL_COMMANDS)
def test_every_output_on_a_terminal_passes_one_escaping_rule(steering_log, monkeypatch, args):
    from tests.test_terminal import ANSI

    shown = ANSI.sub("", _on_terminal([a.replace("{log}", steering_log) for a in args], monkeypatch))
    shown = shown.replace("\r\r\n", "\n").replace("\r\n", "\n")  # CSV's and the terminal's own line ends
    assert UNSAFE.findall(shown.replace("\n", "")) == []
    if "json" in args[-1] or "jsonl" in args:
        rows = [json.loads(line) for line in shown.splitlines() if line.strip()]
        names = [r["process_name"] for r in rows]
        assert names == [f"p{k}{text}.exe" for k, text in enumerate(STEERING, 1)]  # escapes JSON reads back
    else:
        for text in ("svc\\u200bhost", "\\u202e", "\\x1b]0;owned\\x07", "cr\\x0donly"):
            assert text in shown


@pytest.mark.parametrize("args", [TERMINAL_COMMANDS["sql csv"], TERMINAL_COMMANDS["export jsonl"],
                                  TERMINAL_COMMANDS["events json"]], ids=["sql csv", "export jsonl", "events json"])
def test_files_and_pipes_keep_their_bytes(steering_log, capsys, args):
    assert cli.main([a.replace("{log}", steering_log) for a in args]) == 0
    out = capsys.readouterr().out
    if "csv" in args:
        assert "\x1b]0;owned\x07" in out and "\u202e" in out and "cr\ronly" in out
    elif "--json" in args:  # the events command's JSON lines keep their escapes, as before
        assert "\\u001b]0;owned\\u0007" in out and "\\u202e" in out
    else:  # JSON escapes its controls and nothing else
        assert "\\u001b]0;owned\\u0007" in out and "\u202e" in out


def test_a_summary_section_that_fails_is_reported_alone(write_log, capsys, monkeypatch):
    import dataclasses

    from nimbrel_reader import summary

    sections = summary._sections

    def one_failing(*args):
        return [dataclasses.replace(s, sql="SELECT error('refused by the engine') LIMIT $top") if s.name == "network" else s
                for s in sections(*args)]

    monkeypatch.setattr(summary, "_sections", one_failing)
    path = write_log(_log(_network([("k", "v")])))
    assert cli.main(["summary", path, "--files", "--network", "--registry"]) == 1
    out, err = capsys.readouterr()
    assert "Events per process" in out and "Files" in out and "Registry keys" in out
    assert err == "nimbrel-reader: error: the network section failed: Invalid Input Error: refused by the engine\n"
