"""Filter fields and leaves beyond the registry: detail_text (the detail as the viewer's grid shows it),
parent.FIELD (the parent process's fields) and [FIELDS, "contains", TEXTS]."""

import pytest

from nimbrel_reader import _vellox
from nimbrel_reader.fields import FIELDS
from nimbrel_reader.selection import literal_pattern
from tests.pml_payloads_other import network_detail_payload
from tests.pml_writer import FILE_SYSTEM, NETWORK, PmlWriter, filetime, fs_payload, sample_log


def grid_text(detail):
    """What the viewer's grid shows for a detail dict: Object.entries(v).map(([k, x]) => `${k}: ${x}`).join(", "),
    over the object JavaScript makes of it (array-index keys first, ascending)."""
    def js(value):
        return {True: "true", False: "false", None: "null"}.get(value, str(value)) \
            if not isinstance(value, (int, str)) or isinstance(value, bool) else str(value)

    def index(key):
        return key.isdigit() and (key == "0" or key[0] != "0") and int(key) < 2**32 - 1

    items = sorted((kv for kv in detail.items() if index(kv[0])), key=lambda kv: int(kv[0])) + \
        [kv for kv in detail.items() if not index(kv[0])]
    return ", ".join(f"{k}: {js(v)}" for k, v in items)


def details_log():
    """Events of every class, with network members whose keys a JavaScript object reorders."""
    w = sample_log()
    t0 = filetime(2024, 3, 1, 9, 31)
    pairs = [("mss", "1460"), ("7", "seven"), ("sackopt", "un\"quoted\\"), ("0", "zero"), ("01", "x")]
    w.add_event(process_index=7, event_class=NETWORK, operation=2, timestamp=t0, details=network_detail_payload(9, pairs))
    w.add_event(process_index=7, event_class=FILE_SYSTEM, operation=20, timestamp=t0 + 1,
                details=fs_payload("C:\\Users\\Пример\\b.txt"))
    return w


def test_detail_text_is_what_the_grid_shows(open_log):
    """For every event, detail_text matches exactly the grid's text of the detail the event dict carries."""
    r = open_log(details_log())
    rows = r.read_events_batch(list(range(r.event_count)), ["detail"], 0)
    shown = [grid_text(row["detail"]) for row in rows]
    assert "0: zero, 7: seven, Length: 9, mss: 1460, sackopt: un\"quoted\\, 01: x" in shown
    for i, text in enumerate(shown):
        exact = {"AND": [["event_index", "==", i], ["detail_text", "regex", literal_pattern(text)]]}
        assert r.filter_events(exact, 0) == [i], (i, text)


@pytest.mark.parametrize("detail_json, shown", [
    (b'{"Desired Access": "Read Data", "Length": 4096}', "Desired Access: Read Data, Length: 4096"),
    (b"{}", ""),
    (b'{"x": "\\ud800"}', "x: \ud800"),  # an unpaired surrogate comes back as it was
    (b"not an object", "not an object"),
])
def test_detail_text_function(detail_json, shown):
    assert _vellox.NimbrelReaderCore.detail_text(detail_json) == shown


def family_log():
    """winword (1) starts cmd (2), which starts conhost (3); 4 names itself as parent, 5 a missing index."""
    w = PmlWriter()
    procs = [(1, 10, 0, "winword.exe", "winword /q report.docm"), (2, 20, 1, "cmd.exe", "cmd /c Mimikatz.exe"),
             (3, 30, 2, "conhost.exe", ""), (4, 40, 4, "loop.exe", ""), (5, 50, 99, "orphan.exe", "")]
    for index, pid, parent, name, command_line in procs:
        w.add_process(index, process_id=pid, parent_process_index=parent, process_name=name,
                      command_line=command_line)
    t0 = filetime(2024, 3, 1, 9, 30)
    for i, (proc, path) in enumerate([(1, "C:\\doc\\a.docm"), (2, "C:\\tmp\\x.exe"), (3, "C:\\tmp\\MIMI.log"),
                                      (4, "C:\\a"), (5, "C:\\b"), (9, "C:\\unknown-process")]):
        w.add_event(process_index=proc, event_class=FILE_SYSTEM, operation=20, timestamp=t0 + i,
                    details=fs_payload(path))
    return w


@pytest.mark.parametrize("tree, indices", [
    (["parent.process_name", "regex", "^winword\\.exe$"], [1]),
    (["parent.pid", "==", 20], [2]),
    (["parent.pid", ">=", 10], [1, 2]),  # 4 is its own parent, 5's parent is not in the table
    ({"NOT": ["parent.pid", "==", 20]}, [0, 1, 3, 4, 5]),
    (["parent.command_line", "regex", "mimikatz"], [2]),
    # Several fields, several texts, any case; process texts of the event's own process.
    ([["process_name", "command_line", "path"], "contains", ["MIMIKATZ", "docm"]], [0, 1]),
    ([["path"], "contains", "mimi"], [2]),
    (["path", "contains", ["\\TMP\\"]], [1, 2]),
    ([["parent.command_line", "detail_text"], "contains", "mimikatz"], [2]),
    ([["operation", "result", "category"], "contains", "createfile"], [0, 1, 2, 3, 4, 5]),
    ([["process_name"], "contains", ["orphan", "nothing"]], [4]),
    # An empty text is in every text, but an unknown process fails process rules as it does for regex leaves.
    (["process_name", "contains", ""], [0, 1, 2, 3, 4]),
    ({"AND": [["path", "contains", "tmp"], {"NOT": ["process_name", "contains", "cmd"]}]}, [2]),
])
def test_parent_fields_and_contains(open_log, tree, indices):
    r = open_log(family_log())
    assert r.filter_events(tree, 0) == indices
    assert r.filter_count(tree, 0) == len(indices)


def test_contains_on_a_log_without_processes(open_log):
    w = PmlWriter()
    w.add_event(event_class=FILE_SYSTEM, operation=20, details=fs_payload("C:\\x.txt"))
    r = open_log(w)
    assert r.filter_events([["process_name", "path"], "contains", "x.t"], 0) == [0]
    assert r.filter_events([["process_name", "path"], "contains", "nope"], 0) == []
    assert r.filter_events(["parent.pid", "==", 0], 0) == [0]  # no table: process rules accept every event


@pytest.mark.parametrize("tree, message", [
    (["parent.path", "regex", "x"], "Unknown field: 'parent.path'"),
    (["parent.process_index", "==", 1], "Unknown field: 'parent.process_index'"),
    (["parent.pid", "regex", "1"], "Operator 'regex' not supported for 'parent.pid'"),
    (["parent.pid", "==", "x"], "Invalid integer for 'parent.pid': 'x'"),
    (["detail_text", "==", "x"], "Operator '==' not supported for 'detail_text'"),
    (["pid", "contains", "1"], "Operator 'contains' not supported for 'pid'"),
    ([["path", "nope"], "contains", "1"], "Unknown field: 'nope'"),
    ([["path", "stacktrace"], "contains", "1"], "Field 'stacktrace' is not filterable"),
    (["path", "contains", []], "Operator 'contains' needs at least one text"),
    ([["path"], "regex", "x"], "A list of fields or texts needs the operator 'contains', not 'regex'"),
    (["path", "regex", ["x"]], "A list of fields or texts needs the operator 'contains', not 'regex'"),
    # What the registry refuses stays refused.
    (["process_name", "==", "x"], "Operator '==' not supported for 'process_name'"),
    (["path", "CONTAINS", "x"], "Unknown operator: 'CONTAINS'"),
])
def test_refusals(open_log, tree, message):
    r = open_log(family_log())
    with pytest.raises(ValueError) as caught:
        r.filter_events(tree, 0)
    assert str(caught.value) == message


def test_additions_are_filter_only(open_log):
    """Rows never carry the added names (the batch reader skips names it does not know)."""
    r = open_log(family_log())
    assert r.read_events_batch([1], ["detail_text", "parent.pid", "pid"], 0) == [{"event_index": 1, "pid": 20}]
    assert "detail_text" not in FIELDS and "parent.pid" not in FIELDS
