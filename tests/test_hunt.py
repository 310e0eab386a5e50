"""Sigma rules over logs: the mapping, the modifiers, unsupported constructs, one pass, the command."""

from __future__ import annotations

import csv
import io
import ipaddress
import json
import re
import socket

import pytest

pytest.importorskip("sigma")
yaml = pytest.importorskip("yaml")

import nimbrel_reader  # noqa: E402
from nimbrel_reader.cli import main  # noqa: E402
from nimbrel_reader.hunt import rules_from_yaml  # noqa: E402
from nimbrel_reader.hunt.cli import EXIT_RULES_FAILED  # noqa: E402
from nimbrel_reader.hunt.mapping import LOG_SOURCES  # noqa: E402
from tests.hunt_logs import EVENTS, hunt_log, named  # noqa: E402


def rule_yaml(title: str, category: str, detection: dict, *, level: str = "high", tags=("attack.t1059",),
              rule_id: str | None = None) -> str:
    number = abs(hash(title)) % 10**12
    return yaml.safe_dump({
        "title": title, "id": rule_id or f"00000000-0000-4000-8000-{number:012d}", "status": "test",
        "logsource": {"category": category, "product": "windows"}, "detection": detection, "level": level,
        "tags": list(tags)}, sort_keys=False)


@pytest.fixture(scope="module")
def log_path(tmp_path_factory):
    return hunt_log().write(tmp_path_factory.mktemp("hunt") / "hunt.pml")


@pytest.fixture(scope="module")
def log(log_path):
    with nimbrel_reader.open(log_path) as opened:
        yield opened


def sel(**items) -> dict:
    return {"selection": items, "condition": "selection"}


# (id, log source, detection, names of the events the rule must hit)
RULES = [
    # process_creation: every mapped field, each modifier
    ("image_endswith", "process_creation", sel(**{"Image|endswith": "\\CMD.EXE"}), {"start_cmd"}),
    ("commandline_contains_all", "process_creation",
     sel(**{"CommandLine|contains|all": ["-nop", "hidden"]}), {"start_ps"}),
    ("commandline_list_or", "process_creation",
     sel(**{"CommandLine|contains": ["whoami", "x.dll"]}), {"start_cmd", "start_rundll"}),
    ("wildcards", "process_creation", sel(CommandLine="cmd.exe /c wh?ami*"), {"start_cmd"}),
    ("wildcard_spans_newline", "process_creation", sel(CommandLine="rundll32.exe*line"), {"start_rundll"}),
    ("startswith", "process_creation", sel(**{"CommandLine|startswith": "POWERSHELL"}), {"start_ps"}),
    ("windash", "process_creation", sel(**{"CommandLine|windash|contains": "-all"}), {"start_cmd"}),
    ("base64offset", "process_creation", sel(**{"CommandLine|base64offset|contains": "http://"}), {"start_ps"}),
    ("re_case_sensitive", "process_creation", sel(**{"CommandLine|re": "-NoP -w"}), {"start_ps"}),
    ("re_case_sensitive_miss", "process_creation", sel(**{"CommandLine|re": "-nop -w"}), set()),
    ("re_ignorecase_flag", "process_creation", sel(**{"CommandLine|re|i": "-nop -w"}), {"start_ps"}),
    ("cased", "process_creation", sel(**{"CommandLine|cased|contains": "NoP"}), {"start_ps"}),
    ("user_integrity", "process_creation", sel(User="LAB\\alice", IntegrityLevel="high"), {"start_cmd"}),
    ("pids", "process_creation", sel(ProcessId=200, ParentProcessId="100"), {"start_ps"}),
    ("current_directory", "process_creation", sel(**{"CurrentDirectory|endswith": "\\system32\\"}), {"start_ps"}),
    ("current_directory_quote", "process_creation", sel(CurrentDirectory='C:\\Temp\\"q"\\'), {"start_rundll"}),
    ("current_directory_null", "process_creation", sel(CurrentDirectory=None), set()),
    ("description_company", "process_creation", sel(Description="Cmd", Company="microsoft*"), {"start_cmd"}),
    ("one_of_all_of_not", "process_creation",
     {"sel_a": {"Image|endswith": "\\cmd.exe"}, "sel_b": {"Image|endswith": "\\rundll32.exe"},
      "filter_system": {"User|startswith": "NT AUTHORITY"}, "condition": "1 of sel_* and not filter_system"},
     {"start_cmd"}),
    ("all_of", "process_creation",
     {"sel_a": {"Image|endswith": "\\powershell.exe"}, "sel_b": {"CommandLine|contains": "-enc"},
      "condition": "all of sel_*"}, {"start_ps"}),
    ("or_condition", "process_creation",
     {"a": {"ProcessId": 100}, "b": {"ProcessId": 300}, "condition": "a or b"}, {"start_cmd", "start_rundll"}),
    # the parent process's fields (rundll32.exe's parent is not in the log)
    ("parent_image", "process_creation", sel(**{"ParentImage|endswith": "\\EXPLORER.EXE"}), {"start_cmd"}),
    ("parent_commandline_re", "process_creation", sel(**{"ParentCommandLine|re": "/c whoami /"}), {"start_ps"}),
    ("parent_user_and_own_image", "process_creation",
     sel(**{"ParentUser|startswith": "lab\\", "Image|endswith": "\\powershell.exe"}), {"start_ps"}),
    ("parent_null", "process_creation", sel(ParentImage=None), {"start_rundll"}),
    ("not_parent", "process_creation", {"sel": {"ParentCommandLine|contains": "explorer"}, "condition": "not sel"},
     {"start_ps", "start_rundll"}),
    # image_load
    ("image_loaded", "image_load", sel(**{"ImageLoaded|endswith": "\\amsi.dll", "Image|contains": "powershell"}),
     {"load_amsi"}),
    # files
    ("file_event_created", "file_event", sel(**{"TargetFilename|endswith": ".ps1"}), {"create_payload"}),
    ("file_event_not_opened", "file_event", sel(**{"TargetFilename|endswith": "win.ini"}), set()),
    ("file_access", "file_access", sel(**{"TargetFilename|contains": "\\windows\\"}), {"open_winini"}),
    ("file_delete", "file_delete", sel(**{"TargetFilename|contains": "\\Temp\\"}), {"delete_payload"}),
    # registry
    ("registry_set_run", "registry_set",
     sel(**{"TargetObject|contains": "\\CurrentVersion\\Run\\", "Details|endswith": ".exe"}), {"set_run"}),
    ("registry_long_root", "registry_set",
     sel(**{"TargetObject|startswith": "HKEY_LOCAL_MACHINE\\SOFTWARE\\Policies\\"}), {"set_defender"}),
    ("registry_dword", "registry_set", sel(Details="DWORD (0x00000001)"), {"set_defender"}),
    ("registry_dword_miss", "registry_set", sel(Details="DWORD (0x00000000)"), set()),
    ("registry_binary", "registry_set", sel(Details="Binary Data"), {"set_binary"}),
    ("registry_event_type", "registry_event", sel(EventType=["CreateKey", "deletevalue"]),
     {"create_key", "delete_value"}),
    ("registry_add", "registry_add", sel(**{"TargetObject|endswith": "\\Evil"}), {"create_key"}),
    ("registry_delete", "registry_delete", sel(**{"TargetObject|contains": "\\X\\"}), {"delete_value"}),
    # network
    ("destination_ip_port", "network_connection", sel(DestinationIp="93.184.216.34", DestinationPort=443),
     {"connect_https"}),
    ("source_cidr", "network_connection", sel(**{"SourceIp|cidr": "192.168.0.0/16"}), {"accept_smb"}),
    ("cidr_odd_prefix", "network_connection", sel(**{"DestinationIp|cidr": "93.184.216.0/22"}), {"connect_https"}),
    ("ipv6_normalised", "network_connection", sel(DestinationIp="fe80::1", SourcePort=60000), {"udp_dns6"}),
    ("ipv6_cidr", "network_connection", sel(**{"SourceIp|cidr": "::1/128"}), {"udp_dns6"}),
    ("ip_wildcard", "network_connection", sel(**{"DestinationIp|startswith": "192.168."}), {"accept_smb"}),
    ("initiated", "network_connection", sel(Initiated="true"), {"connect_https", "udp_dns6"}),
    ("not_initiated_protocol", "network_connection", sel(Initiated=False, Protocol="tcp"), {"accept_smb"}),
    ("null_endpoint_and_pid", "network_connection",
     {"a": {"DestinationIp": None}, "b": {"ProcessId": None}, "condition": "a or b"}, set()),
    ("not_null_endpoint", "network_connection", {"a": {"DestinationPort": None}, "condition": "not a"},
     {"connect_https", "accept_smb", "udp_dns6"}),
]


def _run(log, text):
    loaded = rules_from_yaml(text)
    assert not loaded.problems, loaded.problems
    return loaded, log.hunt(loaded, threads=1)


@pytest.mark.parametrize("name,category,detection,expected", RULES, ids=[r[0] for r in RULES])
def test_rule_hits(log, name, category, detection, expected):
    loaded, result = _run(log, rule_yaml(name, category, detection))
    hits = {h.rule.title: h for h in result.hits}
    assert named(hits[name].matches[0][1] if name in hits else []) == expected


def test_all_rules_in_one_pass_equal_each_alone_and_the_slow_evaluation(log):
    """Every rule of the table: the one pass finds what the rule alone finds
    as a filter, and what an independent evaluation over events() rows finds."""
    text = "---\n".join(rule_yaml(name, cat, det) for name, cat, det, _ in RULES)
    loaded, result = _run(log, text)
    together = {h.rule.title: list(h.matches[0][1]) for h in result.hits}
    rows = _with_parents(log, log.events("all"))
    parsed = {r.title: r for r in _sigma_rules(text)}
    for rule in loaded.rules:
        alone = list(log.indices(rule.tree, threads=1))
        slow = [row["event_index"] for row in rows if _slow_match(parsed[rule.title], row)]
        assert together.get(rule.title, []) == alone == slow, rule.title


def test_one_pass_on_two_threads_equals_one_thread(tmp_path):
    """A log long enough for two scan slices: the slices' matches join in order."""
    from nimbrel_reader.hunt.run import scan_rules

    w = hunt_log()
    records = [w._event_bytes(e) for e in w.events]
    copies = 420_000 // len(records) + 1  # two slices need 400,000 events
    one_copy = b"".join(records)
    starts = [sum(len(r) for r in records[:k]) for k in range(len(records))]
    w.raw_events = (one_copy * copies, [c * len(one_copy) + s for c in range(copies) for s in starts])
    path = w.write(tmp_path / "big.pml")
    loaded = rules_from_yaml("---\n".join(rule_yaml(name, cat, det) for name, cat, det, _ in RULES[:8]))
    with nimbrel_reader.open(path) as big:
        one = [(list(m.indices), m.earliest, m.latest, m.process_indices)
               for m in scan_rules(big, loaded.rules, threads=1)]
        two = [(list(m.indices), m.earliest, m.latest, m.process_indices)
               for m in scan_rules(big, loaded.rules, threads=2)]
        alone = [list(big.indices(rule.tree, threads=2)) for rule in loaded.rules]
    assert one == two
    assert [m[0] for m in one] == alone
    assert [len(m[0]) for m in one] == [len(e) * copies for _, _, _, e in RULES[:8]]
    # Times rise with the index here: the earliest match is the first, the latest the last.
    assert [(m[1], m[2]) for m in one] == [(m[0][0], m[0][-1]) if m[0] else (None, None) for m in one]


UNSUPPORTED = [
    ("original_file_name", "process_creation", sel(OriginalFileName="cmd.exe"), "original file name"),
    ("keywords", "process_creation", {"keywords": ["whoami"], "condition": "keywords"}, "keyword"),
    ("unknown_field", "process_creation", sel(Hashes2="x"), "not mapped"),
    ("unmapped_source", "ps_script", sel(ScriptBlockText="x"), "not mapped"),
    ("dword_pattern", "registry_set", sel(**{"Details|startswith": "DWORD (0x0000"}), "DWORD"),
    ("detail_regex", "process_creation", sel(**{"CurrentDirectory|re": "x"}), "one member's value"),
    ("hostname", "network_connection", sel(DestinationHostname="x.test"), "host names"),
    ("not_an_ip", "network_connection", sel(DestinationIp="x.test"), "not an IP"),
    ("event_type", "registry_event", sel(EventType="Query"), "expects one of"),
]


@pytest.mark.parametrize("name,category,detection,reason", UNSUPPORTED, ids=[u[0] for u in UNSUPPORTED])
def test_unsupported_rules_are_reported_by_name_with_the_reason(log, name, category, detection, reason):
    result = log.hunt(rules_from_yaml(rule_yaml(name, category, detection)))
    assert result.rules == [] and result.hits == []
    [problem] = result.problems
    assert problem.title == name and reason in problem.reason and not problem.load_error
    with pytest.raises(nimbrel_reader.hunt.UnsupportedRulesError, match=name):
        log.hunt(rules_from_yaml(rule_yaml(name, category, detection)), strict=True)


def test_a_tree_the_native_filter_refuses_is_reported_and_the_others_run(log):
    from dataclasses import replace

    [good] = rules_from_yaml(rule_yaml("good", "process_creation", sel(ProcessId=100))).rules
    bad = replace(good, title="bad", tree={"AND": [good.tree, ["command_line", "regex", "(unclosed"]]})
    result = log.hunt([bad, good])
    assert [h.rule.title for h in result.hits] == ["good"]
    [problem] = result.problems
    assert problem.title == "bad" and "refuses" in problem.reason


def test_min_level_and_summary(log):
    text = "---\n".join([rule_yaml("low one", "process_creation", sel(ProcessId=100), level="low"),
                         rule_yaml("critical one", "process_creation", sel(ProcessId=200), level="critical",
                                   tags=("attack.execution", "attack.t1059.001"))])
    rows = log.hunt(rules_from_yaml(text), min_level="high").summary_rows()
    assert rows == [{"rule_title": "critical one", "rule_id": rows[0]["rule_id"], "rule_level": "critical",
                     "tags": ["attack.execution", "attack.t1059.001"], "hits": 1,
                     "first_time": "2024-05-01T12:00:01.0000000", "last_time": "2024-05-01T12:00:01.0000000",
                     "processes": ["powershell.exe (200)"]}]


def test_first_and_last_time_follow_the_times_not_the_order(tmp_path):
    w = hunt_log()
    stamps = [e.timestamp for e in w.events]
    for e, t in zip(w.events, reversed(stamps)):  # times run backwards
        e.timestamp = t
    path = w.write(tmp_path / "backwards.pml")
    rule = rule_yaml("two starts", "process_creation", sel(ProcessId=[100, 300]))
    with nimbrel_reader.open(path) as backwards:
        [row] = backwards.hunt(rules_from_yaml(rule)).summary_rows()
        times = {e["event_index"]: e["timestamp"] for e in backwards.events(["timestamp"])}
    assert (row["first_time"], row["last_time"]) == (times[EVENTS.index("start_rundll")],
                                                     times[EVENTS.index("start_cmd")])
    assert row["processes"] == ["cmd.exe (100)", "rundll32.exe (300)"]


def test_log_set_hunt_joins_the_logs(tmp_path, log_path):
    other = hunt_log()
    other.events = other.events[:1]  # start_cmd only
    second = other.write(tmp_path / "second.pml")
    rule = rule_yaml("cmd", "process_creation", sel(**{"Image|endswith": "\\cmd.exe"}))
    with nimbrel_reader.open_many([log_path, second]) as logs:
        result = logs.hunt(rules_from_yaml(rule))
    [hits] = result.hits
    assert [(name, list(found)) for name, found in hits.matches] == [(str(log_path), [0]), (str(second), [0])]
    assert hits.count == 2 and hits.processes == ["cmd.exe (100)"]


@pytest.fixture
def rules_dir(tmp_path):
    d = tmp_path / "rules"
    (d / "sub").mkdir(parents=True)
    (d / "cmd.yml").write_text(rule_yaml("cmd start", "process_creation", sel(**{"Image|endswith": "\\cmd.exe"}),
                                         rule_id="11111111-1111-4111-8111-111111111111"))
    (d / "sub" / "run.yaml").write_text(rule_yaml("run key", "registry_set",
                                                  sel(**{"TargetObject|contains": "\\Run\\"}), level="medium"))
    (d / "sub" / "hashes.yml").write_text(rule_yaml("hashes rule", "process_creation", sel(Hashes="x")))
    (d / "notes.txt").write_text("not a rule")
    return d


def test_hunt_command_table_and_jsonl(log_path, rules_dir, capsys, monkeypatch):
    # pySigma must not reach the network: every socket is refused.
    def refuse(*args, **kwargs):
        raise AssertionError("hunt tried to open a socket")

    monkeypatch.setattr(socket, "socket", refuse)
    monkeypatch.setattr(socket, "create_connection", refuse)
    assert main(["hunt", str(log_path), "--rules", str(rules_dir)]) == 0
    out, err = capsys.readouterr()
    assert "cmd start" in out and "run key" in out and "11111111-1111-4111-8111-111111111111" in out
    assert "not run: rule 'hashes rule'" in err and "does not record hashes" in err
    assert main(["hunt", str(log_path), "--rules", str(rules_dir), "--format", "jsonl", "--min-level", "high"]) == 0
    rows = [json.loads(line) for line in capsys.readouterr().out.splitlines()]
    assert [(r["rule_title"], r["rule_level"], r["event_index"], r["process_name"]) for r in rows] == \
        [("cmd start", "high", EVENTS.index("start_cmd"), "cmd.exe")]
    assert rows[0]["rule_id"] == "11111111-1111-4111-8111-111111111111" and rows[0]["detail"]["Parent PID"] == 500


def test_hunt_command_exit_statuses(log_path, rules_dir, tmp_path, capsys):
    bad = tmp_path / "bad.yml"
    bad.write_text("title: [unclosed\n")
    assert main(["hunt", str(log_path), "--rules", str(rules_dir), str(bad)]) == EXIT_RULES_FAILED
    assert "error:" in capsys.readouterr().err
    assert main(["hunt", str(log_path), "--rules", str(rules_dir), "--strict"]) == EXIT_RULES_FAILED
    assert main(["hunt", str(log_path), "--rules", str(tmp_path / "missing")]) == EXIT_RULES_FAILED


def test_hunt_command_csv_is_spreadsheet_safe(log_path, tmp_path, capsys):
    rules = tmp_path / "formula.yml"
    rules.write_text(rule_yaml("=HYPERLINK(1)", "process_creation", sel(ProcessId=100)))
    assert main(["hunt", str(log_path), "--rules", str(rules), "--format", "csv", "--fields", "pid,detail"]) == 0
    header, row = list(csv.reader(io.StringIO(capsys.readouterr().out)))
    assert header == ["rule_id", "rule_title", "rule_level", "event_index", "pid", "detail"]
    assert row[1:5] == ["'=HYPERLINK(1)", "high", "0", "100"] and json.loads(row[5])["Parent PID"] == 500


def test_hunt_command_parquet(log_path, rules_dir, tmp_path):
    pq = pytest.importorskip("pyarrow.parquet")
    out = tmp_path / "hits.parquet"
    assert main(["hunt", str(log_path), "--rules", str(rules_dir), "-o", str(out)]) == 0
    table = pq.read_table(out)
    assert table.column_names[:4] == ["rule_id", "rule_title", "rule_level", "event_index"]
    assert sorted(table.column("rule_title").to_pylist()) == ["cmd start", "run key"]


def test_mapping_table_is_in_the_readme():
    readme = open("README.md", encoding="utf-8").read()
    for category, source in LOG_SOURCES.items():
        assert f"`{category}`" in readme
        for name in source.fields:
            assert f"`{name}`" in readme, name


# ---------------------------------------------------------------- the slow evaluation
#
# Independent of the compiler: it reads the events() rows as shown, with the
# mapping table's meaning of each field, and evaluates pySigma's condition
# tree directly, folding ASCII case as the native filter does.

def _sigma_rules(text):
    from sigma.collection import SigmaCollection

    return SigmaCollection.from_yaml(text).rules


_SOURCE_EVENTS = {
    "process_creation": lambda r: r["operation"] == "Process Start",
    "image_load": lambda r: r["operation"] == "Load Image",
    "file_event": lambda r: r["operation"] == "CreateFile" and
    r["detail"].get("OpenResult") in ("Created", "Overwritten", "Superseded"),
    "file_access": lambda r: r["operation"] == "CreateFile",
    "file_delete": lambda r: r["operation"].startswith("SetDisposition") and r["result"] == "SUCCESS" and
    r["detail"].get("Delete") == "True",
    "registry_set": lambda r: r["operation"] == "RegSetValue" and r["result"] == "SUCCESS",
    "registry_add": lambda r: r["operation"] == "RegCreateKey" and r["result"] == "SUCCESS",
    "registry_delete": lambda r: r["operation"] in ("RegDeleteKey", "RegDeleteValue") and r["result"] == "SUCCESS",
    "registry_event": lambda r: r["operation"] in ("RegCreateKey", "RegSetValue", "RegDeleteKey", "RegDeleteValue",
                                                   "RegRenameKey") and r["result"] == "SUCCESS",
    "network_connection": lambda r: r["operation"] in ("TCP Connect", "TCP Reconnect", "TCP Accept", "UDP Send",
                                                       "UDP Receive") and r["result"] == "SUCCESS",
}


def _with_parents(log, rows):
    """The rows, each with "parent": the process dict of its process's parent, or None."""
    processes = {p["process_index"]: p for p in log.processes()}
    out = []
    for row in rows:
        own = processes.get(row["process_index"])
        parent_index = own["parent_process_index"] if own else None
        row["parent"] = processes.get(parent_index) if parent_index != row["process_index"] else None
        out.append(row)
    return out


def _endpoints(path):
    src, dst = path.split(" -> ")
    (sip, sport), (dip, dport) = src.rsplit(":", 1), dst.rsplit(":", 1)
    return sip, int(sport), dip, int(dport)


def _field_value(row, field):
    simple = {"Image": "image_path", "CommandLine": "command_line", "User": "user", "IntegrityLevel": "integrity",
              "ProcessId": "pid", "ParentProcessId": "parent_pid", "Description": "description",
              "Company": "company", "ImageLoaded": "path", "TargetFilename": "path", "TargetObject": "path"}
    if field in simple:
        return row[simple[field]]
    parent = {"ParentImage": "image_path", "ParentCommandLine": "command_line", "ParentUser": "user"}
    if field in parent:
        return row["parent"][parent[field]] if row["parent"] else None
    if field == "CurrentDirectory":
        return row["detail"].get("Current directory")
    if field == "Details":
        d = row["detail"]
        if d.get("Type") == "REG_DWORD":
            return f"DWORD (0x{d['Data']:08x})"
        if d.get("Type") == "REG_BINARY":
            return "Binary Data"
        return d.get("Data")
    if field == "EventType":
        return row["operation"].removeprefix("Reg")
    if field in ("SourceIp", "SourcePort", "DestinationIp", "DestinationPort"):
        sip, sport, dip, dport = _endpoints(row["path"])
        return {"SourceIp": sip, "SourcePort": sport, "DestinationIp": dip, "DestinationPort": dport}[field]
    if field == "Initiated":
        return row["operation"] in ("TCP Connect", "TCP Reconnect", "UDP Send")
    if field == "Protocol":
        return row["operation"].split()[0].lower()
    raise AssertionError(field)


def _fold(text):
    return text.translate(str.maketrans("ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz"))


def _value_match(value, actual):
    from sigma.types import (SigmaBool, SigmaCasedString, SigmaCIDRExpression, SigmaExpansion, SigmaNull,
                             SigmaNumber, SigmaRegularExpression, SigmaRegularExpressionFlag, SigmaString,
                             SpecialChars)

    if isinstance(value, SigmaExpansion):
        return any(_value_match(v, actual) for v in value.values)
    if isinstance(value, SigmaNull):
        return actual is None or actual == ""
    if actual is None:
        return False
    if isinstance(value, SigmaNumber):
        return str(actual) == str(value.number)
    if isinstance(value, SigmaBool):
        return actual == value.boolean
    if isinstance(value, SigmaCIDRExpression):
        return ipaddress.ip_address(actual) in value.network
    if isinstance(value, SigmaRegularExpression):
        flags = re.I | re.A if SigmaRegularExpressionFlag.IGNORECASE in value.flags else 0
        return re.search(value.regexp.original, str(actual), flags) is not None
    if isinstance(actual, bool):
        return str(value).lower() == str(actual).lower()
    text = str(actual)
    if isinstance(value, SigmaString) and actual is not None and ":" in text and value.s and \
            all(isinstance(p, str) for p in value.s):
        try:  # an address given in another form
            return ipaddress.ip_address(text) == ipaddress.ip_address(str(value))
        except ValueError:
            pass
    pattern = "".join(".*" if p is SpecialChars.WILDCARD_MULTI else "." if p is SpecialChars.WILDCARD_SINGLE
                      else re.escape(p if isinstance(value, SigmaCasedString) else _fold(p)) for p in value.s)
    for long, short in (("HKEY_LOCAL_MACHINE", "HKLM"),):
        pattern = pattern.replace(long.lower(), short.lower())
    subject = text if isinstance(value, SigmaCasedString) else _fold(text)
    return re.fullmatch(pattern, subject, re.S) is not None


def _eval(node, row):
    from sigma.conditions import ConditionAND, ConditionFieldEqualsValueExpression, ConditionNOT, ConditionOR

    if isinstance(node, ConditionAND):
        return all(_eval(a, row) for a in node.args)
    if isinstance(node, ConditionOR):
        return any(_eval(a, row) for a in node.args)
    if isinstance(node, ConditionNOT):
        return not _eval(node.args[0], row)
    assert isinstance(node, ConditionFieldEqualsValueExpression)
    return _value_match(node.value, _field_value(row, node.field))


def _slow_match(rule, row):
    if not _SOURCE_EVENTS[rule.logsource.category](row):
        return False
    return any(_eval(c.parsed, row) for c in rule.detection.parsed_condition)
