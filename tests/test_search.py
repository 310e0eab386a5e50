"""The search command, the shortcut options' wildcard and --not forms, and the empty result on a terminal."""

import json

import pytest

from nimbrel_reader import terminal
from nimbrel_reader.cli import commands, main
from tests.pml_payloads_other import network_detail_payload
from tests.pml_writer import FILE_SYSTEM, NETWORK, PmlWriter, filetime, fs_payload

CREATE_FILE, TCP_SEND = 20, 2


def indicators_log(offset=0):
    """Ten events: an indicator in a command line (process 2), in a path (event 5), in a network detail (event 8,
    shown as "Length: 7, sha: ..."), and nowhere else."""
    w = PmlWriter()
    w.add_process(1, process_id=100, process_name="explorer.exe", command_line="explorer.exe")
    w.add_process(2, process_id=200, parent_process_index=1, process_name="rundll32.exe",
                  command_line="rundll32.exe C:\\x\\MimiKatz.dll,Start")
    t0 = filetime(2024, 3, 1, 9, 30)
    for i in range(10):
        proc = 2 if i == 3 else 1
        path = "C:\\Users\\a\\9f86d081884c7d65.bin" if i == 5 else f"C:\\Users\\a\\file{i}.txt"
        if i == 8:
            w.add_event(process_index=proc, event_class=NETWORK, operation=TCP_SEND, timestamp=t0 + i,
                        details=network_detail_payload(7, [("sha", "DEADBEEF"), ("host", "10.1.2.3")]))
        else:
            w.add_event(process_index=proc, event_class=FILE_SYSTEM, operation=CREATE_FILE, timestamp=t0 + i + offset,
                        result=0xC0000034 if i % 2 else 0, details=fs_payload(path))
    return w


@pytest.fixture
def log_path(write_log):
    return write_log(indicators_log())


def found(capsys):
    return [json.loads(line)["event_index"] for line in capsys.readouterr().out.splitlines()]


@pytest.mark.parametrize("args, indices", [
    (["mimikatz", "LOG"], [3]),                                 # the command line, any case
    (["-e", "9F86D081", "-e", "mimikatz", "LOG"], [3, 5]),      # the path; several texts
    (["Length: 7, sha: deadbeef", "LOG"], [8]),                 # the detail as shown, not its JSON
    (["-e", "10.1.2.3", "LOG"], [8]),
    (["-v", "-e", "file", "LOG"], [5, 8]),                      # -v: none of the texts
    (["-C", "1", "mimikatz", "LOG"], [2, 3, 4]),                # -C: the events around a match
    (["-C", "2", "-e", "mimikatz", "-e", "9f86", "LOG"], [1, 2, 3, 4, 5, 6, 7]),
    (["-C", "3", "deadbeef", "LOG"], [5, 6, 7, 8, 9]),          # within the log
    (["--limit", "2", "-C", "1", "mimikatz", "LOG"], [2, 3]),
    (["--result", "SUCCESS", "-e", "file", "LOG"], [0, 2, 4, 6]),  # with the other filters
])
def test_search_one_log(log_path, capsys, args, indices):
    assert main(["search", *[log_path if a == "LOG" else a for a in args], "--fields", "pid"]) == 0
    assert found(capsys) == indices


def test_search_reads_texts_from_a_file(log_path, tmp_path, capsys):
    (tmp_path / "iocs.txt").write_text("\n  MimiKatz  \n\n9f86d081884c7d65\n")
    assert main(["search", "-f", str(tmp_path / "iocs.txt"), log_path, "--fields", "pid"]) == 0
    assert found(capsys) == [3, 5]


def test_search_a_set_of_logs(write_log, capsys):
    paths = [write_log(indicators_log()), write_log(indicators_log(offset=100))]
    assert main(["search", "deadbeef", *paths, "--fields", "pid"]) == 0
    rows = [json.loads(line) for line in capsys.readouterr().out.splitlines()]
    assert [(r["log"], r["event_index"]) for r in rows] == [(paths[0], 8), (paths[1], 8)]


@pytest.mark.parametrize("args, message", [
    (["mimikatz"], "no log given"),
    (["-e", "", "LOG"], "an empty text would match every event"),
    (["-f", "/nonexistent/iocs.txt", "LOG"], "cannot read /nonexistent/iocs.txt"),
    (["-C", "1", "x", "LOG", "LOG"], "-C"),
])
def test_search_refusals(log_path, capsys, args, message):
    assert main(["search", *[log_path if a == "LOG" else a for a in args]]) == 2
    assert message in capsys.readouterr().err


@pytest.mark.parametrize("args, count", [
    (["--path", "*FILE1*"], 1),                      # contains, any case
    (["--path", "*.TXT"], 8),                        # a wildcard: ends with
    (["--process", "rundll*"], 1),
    (["--process", "*dll32*", "--process", "explorer.exe"], 10),
    (["--not", "--result", "SUCCESS"], 5),
    (["--not", "--result", "SUCCESS", "--not", "--path", "*file*"], 1),
    (["--path", "*file*", "--not", "--result", "SUCCESS"], 4),
    (["--not", "--process", "explorer.exe", "--pid", "200"], 1),
])
def test_shortcut_wildcards_and_not(log_path, capsys, args, count):
    assert main(["count", log_path, *args]) == 0
    assert capsys.readouterr().out == f"{count}\n"


def test_not_must_come_before_a_shortcut(log_path, capsys):
    assert main(["count", log_path, "--pid", "100", "--not"]) == 2
    assert "--not must come before a shortcut option" in capsys.readouterr().err


@pytest.mark.parametrize("command", ["events", "search"])
def test_nothing_found_on_a_terminal(log_path, capsys, monkeypatch, command):
    monkeypatch.setattr(commands, "terminal_rich", lambda: terminal)
    args = [command, log_path, "--process", "notepad"] if command == "events" else [command, "nothing", log_path]
    assert main(args) == 0
    out, err = capsys.readouterr()
    assert (out, err) == ("", "0 events\n")
    assert main(["events", log_path, "--process", "*explorer*", "--limit", "1"]) == 0
    assert "explorer.exe" in capsys.readouterr().out
