"""Summaries: per process, operation and result, paths, files, registry keys and network endpoints."""

import json

import pytest

import nimbrel_reader
from tests.pml_payloads_fs import READ_FILE, SET_DISPOSITION, WRITE_FILE, read_write, set_info
from tests.pml_payloads_other import reg_open_payload, reg_query_value_payload, reg_set_value_payload
from tests.pml_writer import NETWORK, REGISTRY, PmlWriter, filetime, network_payload, registry_payload
from tests.test_cli import run_script

pytest.importorskip("duckdb")

T0 = filetime(2024, 3, 1, 9, 30, 0)
REG_OPEN, REG_SET_VALUE, REG_QUERY_VALUE, REG_DELETE_KEY = 0, 4, 5, 9
SEND, RECEIVE = 2, 3


def summary_log():
    w = PmlWriter()
    w.add_process(1, process_id=100, process_name="a.exe", command_line="a.exe --go", user="U\\ann")
    w.add_process(2, process_id=200, process_name="[red]b[/]", command_line="b", user="U\\bob")
    events = [
        (1, read_write(READ_FILE, length=100, path="C:\\x.txt"), 0),
        (1, read_write(READ_FILE, length=100, path="C:\\x.txt"), 0),
        (1, read_write(READ_FILE, length=50, path="C:\\x.txt"), 0xC0000034),  # failed: no bytes
        (1, read_write(WRITE_FILE, length=30, path="C:\\x.txt"), 0),
        (1, set_info(SET_DISPOSITION, b"\x01", path="C:\\y.txt"), 0),
        (2, dict(event_class=REGISTRY, operation=REG_OPEN, details=reg_open_payload(0x20019, "HKLM\\K")), 0),
        (2, dict(event_class=REGISTRY, operation=REG_SET_VALUE, details=reg_set_value_payload(4, b"\1\0\0\0",
                                                                                           path="HKLM\\K\\V")), 0),
        (2, dict(event_class=REGISTRY, operation=REG_QUERY_VALUE, details=reg_query_value_payload(2, path="HKLM\\K\\V")),
         0),
        (2, dict(event_class=REGISTRY, operation=REG_DELETE_KEY, details=registry_payload(REG_DELETE_KEY, "HKLM\\K2")),
         0),
        (2, dict(event_class=NETWORK, operation=SEND,
                 details=network_payload("10.0.0.5", 49152, "10.0.0.9", 443, fields={4: ("u32", 1460)})), 0),
        (2, dict(event_class=NETWORK, operation=SEND,
                 details=network_payload("10.0.0.5", 49152, "10.0.0.9", 443, fields={4: ("u32", 40)})), 0),
        (2, dict(event_class=NETWORK, operation=RECEIVE,
                 details=network_payload("10.0.0.5", 49152, "10.0.0.9", 443, fields={4: ("u32", 100)})), 0),
    ]
    for i, (process, event, result) in enumerate(events):
        w.add_event(process_index=process, tid=i, timestamp=T0 + i * 10_000_000, result=result, **event)
    return w


@pytest.fixture
def log_path(write_log):
    return write_log(summary_log())


def test_summary_sections(log_path):
    with nimbrel_reader.open(log_path) as log:
        s = log.summary(files=True, registry=True, network=True)
    assert list(s) == ["processes", "operations", "paths", "files", "registry", "network"]
    b, a = s["processes"]  # busiest first
    assert (b["process_name"], b["events"], b["registry"], b["network"], b["file_system"]) == ("[red]b[/]", 7, 4, 3, 0)
    assert (a["pid"], a["events"], a["file_system"], a["command_line"]) == (100, 5, 5, "a.exe --go")
    assert (a["first"], a["last"]) == ("2024-03-01T09:30:00.0000000", "2024-03-01T09:30:04.0000000")
    ops = {(o["operation"], o["result"]): o["events"] for o in s["operations"]}
    assert ops[("ReadFile", "SUCCESS")] == 2 and ops[("ReadFile", "NAME NOT FOUND")] == 1
    assert s["paths"][0] == {"path": "C:\\x.txt", "events": 4}
    x = next(f for f in s["files"] if f["path"] == "C:\\x.txt")
    assert (x["reads"], x["read_bytes"], x["writes"], x["written_bytes"], x["deletes"]) == (3, 200, 1, 30, 0)
    assert x["results"] == {"SUCCESS": 3, "NAME NOT FOUND": 1}
    y = next(f for f in s["files"] if f["path"] == "C:\\y.txt")
    assert y["deletes"] == 1
    keys = {r["key"]: r for r in s["registry"]}
    assert (keys["HKLM\\K"]["opens"], keys["HKLM\\K"]["sets"], keys["HKLM\\K"]["queries"]) == (1, 1, 1)  # values count for their key
    assert keys["HKLM\\K2"]["deletes"] == 1
    (net,) = s["network"]
    assert (net["sends"], net["sent_bytes"], net["receives"], net["received_bytes"]) == (2, 1500, 1, 100)
    assert "10.0.0.9:443" in net["endpoints"]


@pytest.mark.parametrize("kwargs, check", [
    ({"top": 1}, lambda s: all(len(rows) <= 1 for rows in s.values())),
    ({"by": "user"}, lambda s: [(r["user"], r["events"]) for r in s["processes"]] == [("U\\bob", 7), ("U\\ann", 5)]),
    ({"end": "+2s"}, lambda s: [r["events"] for r in s["processes"]] == [3]),
    ({"where": ["pid", "==", 200]}, lambda s: [r["pid"] for r in s["processes"]] == [200]),
])
def test_summary_options(log_path, kwargs, check):
    with nimbrel_reader.open(log_path) as log:
        assert check(log.summary(**kwargs))


@pytest.mark.parametrize("by", ["detail", "nope", "stack"])
def test_summary_by_refuses_fields_it_cannot_group_by(log_path, by):
    with nimbrel_reader.open(log_path) as log, pytest.raises(ValueError, match="--by"):
        log.summary(by=by)


def test_summary_command(log_path):
    as_json = run_script("summary", log_path, "--json", "--files", "--top", "2")
    assert as_json.returncode == 0 and as_json.stderr == ""
    data = json.loads(as_json.stdout)
    assert list(data) == ["processes", "operations", "paths", "files"] and len(data["files"]) == 2
    table = run_script("summary", log_path, "--network", "--process", "[red]b[/]")
    assert table.returncode == 0 and table.stderr == ""
    lines = table.stdout.splitlines()
    assert lines[0] == "Events per process" and "[red]b[/]" in lines[3]
    assert "Network endpoints" in lines and "a.exe" not in table.stdout
    bad = run_script("summary", log_path, "--by", "detail")
    assert bad.returncode == 2 and "--by detail" in bad.stderr


def test_summary_command_names_skipped_events(write_log):
    from tests.test_skipped_events import damaged

    result = run_script("summary", write_log(damaged(40, {3, 39})), "--json", "--files")
    assert result.returncode == 0
    assert sum(r["events"] for r in json.loads(result.stdout)["processes"]) == 38
    assert result.stderr == ("nimbrel-reader: warning: skipped 2 unreadable events: 3 (event 3 has invalid offset), "
                             "39 (event 39 has invalid offset)\n")
