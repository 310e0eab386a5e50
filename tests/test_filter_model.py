"""Filter results against a plain Python evaluation of the same trees over the rows that
read_events_batch returns, on a small mixed log."""

import random
import re

import pytest

from tests.pml_writer import (
    FILE_SYSTEM,
    NETWORK,
    PROCESS,
    PROFILING,
    REGISTRY,
    PmlWriter,
    filetime,
    fs_payload,
    load_image_payload,
    network_payload,
    registry_payload,
)

T0 = filetime(2024, 1, 15, 10, 30, 0)
SECOND = 10_000_000
N_EVENTS = 80
FIELDS = ["tid", "operation", "result", "path", "process_name", "pid", "parent_pid", "session", "user",
          "image_path", "command_line", "integrity", "virtualized", "is_64_bit", "process_index"]

PATHS = ["C:\\Windows\\System32\\ntdll.dll", "C:\\Users\\ana\\AppData\\Local\\Temp\\x.tmp", "HKLM\\Software\\Run",
         "C:\\Program Files\\App\\app.exe", "D:\\data\\Report 2024.docx", "\\\\server\\share\\f.txt", ""]
RESULTS = [0, 0, 0, 0xC0000034, 0xC0000022, 0x80000006, 0xC00000BE, 0xC00000C1, 0x103, 0xBEEF]


def _mixed_log(seed=11):
    rng = random.Random(seed)
    w = PmlWriter()
    pv = w.pvoid
    w.add_process(1, process_id=4, process_name="System", user="NT AUTHORITY\\SYSTEM", integrity="System",
                  image_path="System", is_64bit=1)
    w.add_process(2, process_id=700, parent_process_id=600, process_name="svchost.exe", session_number=0,
                  user="NT AUTHORITY\\NETWORK SERVICE", integrity="System",
                  image_path="C:\\Windows\\System32\\svchost.exe", command_line="svchost.exe -k NetworkService")
    w.add_process(5, process_id=4242, parent_process_id=700, process_name="Explorer.EXE", session_number=1,
                  user="PC\\ana", integrity="Medium", image_path="C:\\Windows\\explorer.exe", is_virtualized=1,
                  is_64bit=0, command_line="C:\\Windows\\Explorer.EXE")
    ts = T0
    for _ in range(N_EVENTS):
        ts += rng.choice([0, SECOND // 2, SECOND])
        kind = rng.randrange(6)
        path = rng.choice(PATHS)
        proc = rng.choice([1, 2, 5, 5, 9])  # 9 is not in the process table
        common = dict(process_index=proc, tid=rng.randrange(90, 110), timestamp=ts, result=rng.choice(RESULTS),
                      duration=rng.choice([0, 5_000_000, 12_500_000]))
        if kind == 0:
            w.add_event(event_class=FILE_SYSTEM, operation=rng.choice([20, 23, 24, 38]),
                        details=fs_payload(path, pvoid=pv), **common)
        elif kind == 1:
            op = rng.choice([0, 2, 4, 5])
            w.add_event(event_class=REGISTRY, operation=op, details=registry_payload(op, path), **common)
        elif kind == 2:
            w.add_event(event_class=PROCESS, operation=5, details=load_image_payload(path, pvoid=pv), **common)
        elif kind == 3:
            w.add_event(event_class=NETWORK, operation=rng.choice([2, 3, 5]),
                        details=network_payload("10.0.0.5", 49152, "10.1.2.3", 443, tcp=rng.random() < 0.5), **common)
        elif kind == 4:
            w.add_event(event_class=PROFILING, operation=0, **common)
        else:
            w.add_event(event_class=FILE_SYSTEM, operation=99, **common)  # a code without a name
    return w


@pytest.fixture(scope="module")
def model(tmp_path_factory):
    from nimbrel_reader import NimbrelReaderCore

    w = _mixed_log()
    path = tmp_path_factory.mktemp("model") / "mixed.pml"
    w.write(path)
    r = NimbrelReaderCore(str(path))
    rows = r.read_events_batch(list(range(N_EVENTS)), FIELDS, 0)
    known = {p["process_index"] for p in r.processes(0)}
    for row, e in zip(rows, w.events):
        row["_event"] = e
        row["_known"] = row["process_index"] in known
    yield r, rows
    r.close()


def _compare(a, op, b):
    return {"==": a == b, "!=": a != b, "<": a < b, "<=": a <= b, ">": a > b, ">=": a >= b}[op]


def _evaluate(tree, row):
    if isinstance(tree, dict):
        (key, value), = tree.items()
        if key == "AND":
            return all(_evaluate(c, row) for c in value)
        if key == "OR":
            return any(_evaluate(c, row) for c in value)
        return not _evaluate(value, row)
    field, op, value = tree
    e = row["_event"]
    if field in ("operation", "result", "path"):
        return re.search(value, row[field], re.IGNORECASE | re.ASCII) is not None
    if field in ("process_name", "user", "image_path", "command_line", "integrity"):
        return row["_known"] and re.search(value, row[field], re.IGNORECASE | re.ASCII) is not None
    if field in ("pid", "parent_pid", "session"):
        return row["_known"] and _compare(row[field], op, value)
    if field in ("virtualized", "is_64_bit"):
        return row["_known"] and _compare(int(row[field]), op, int(value))
    if field == "tid":
        return _compare(e.tid, op, value)
    if field == "event_index":
        return _compare(row["event_index"], op, value)
    if field == "timestamp":
        return _compare(e.timestamp, op, T0 + value * SECOND // 2)
    if field == "duration":
        return _compare(e.duration, op, int(value * SECOND))
    if field == "event_class":
        return _compare(e.event_class, op, value)
    raise AssertionError(field)


def _filter_form(tree):
    """The tree as handed to the filter: timestamps as texts (half seconds after T0)."""
    if isinstance(tree, dict):
        (key, value), = tree.items()
        return {key: _filter_form(value)} if key == "NOT" else {key: [_filter_form(c) for c in value]}
    field, op, value = tree
    if field == "timestamp":
        secs, half = divmod(value, 2)
        minute, second = divmod(30 * 60 + secs, 60)
        value = f"2024-01-15T{10 + minute // 60:02d}:{minute % 60:02d}:{second:02d}" + (".5" if half else "")
    return [field, op, value]


OPS = ["==", "!=", "<", "<=", ">", ">="]
TEXT_LEAVES = [
    ("operation", "^CreateFile$"), ("operation", "^ReadFile$|^RegOpenKey$"), ("operation", "^tcp "),
    ("operation", "Reg|Load"), ("operation", "^<Unknown: 99>$"), ("operation", "^(Send|Receive)$"),
    ("result", "^SUCCESS$"), ("result", "^name not found$|^ACCESS DENIED$"), ("result", "^0x"), ("result", "^$"),
    ("result", "^BAD NETWORK PATH$"), ("result", "NO MORE|denied"),
    ("path", "windows|temp"), ("path", "\\.dll$"), ("path", "^C:\\\\"), ("path", "^$"), ("path", "\\d{4}"),
    ("path", "10\\.0\\.0\\.5:49152"), ("path", "report 2024"),
    ("process_name", "^svchost\\.exe$"), ("process_name", "explorer"), ("user", "^NT AUTHORITY\\\\"),
    ("image_path", "system32"), ("command_line", "-k \\w+$"), ("integrity", "^(medium|high)$"),
]


def _random_leaf(rng):
    k = rng.randrange(10)
    if k < 4:
        field, pattern = rng.choice(TEXT_LEAVES)
        return [field, "regex", pattern]
    op = rng.choice(OPS)
    return rng.choice([
        ["tid", op, rng.randrange(88, 112)],
        ["pid", op, rng.choice([4, 700, 4242, 0])],
        ["parent_pid", op, rng.choice([0, 600, 700])],
        ["session", op, rng.choice([0, 1])],
        ["virtualized", op, rng.choice([0, 1])],
        ["is_64_bit", op, rng.choice([True, False])],
        ["event_index", op, rng.randrange(-1, N_EVENTS + 2)],
        ["timestamp", op, rng.randrange(0, 2 * N_EVENTS)],
        ["duration", op, rng.choice([0, 0.5, 1.25, 2])],
        ["event_class", op, rng.choice([1, 2, 3, 4, 5])],
    ])


def _random_tree(rng, depth=0):
    if depth >= 3 or rng.random() < 0.35:
        return _random_leaf(rng)
    key = rng.choice(["AND", "OR", "NOT"])
    if key == "NOT":
        return {"NOT": _random_tree(rng, depth + 1)}
    return {key: [_random_tree(rng, depth + 1) for _ in range(rng.randrange(2, 4))]}


@pytest.mark.parametrize("field, pattern", TEXT_LEAVES)
def test_text_leaves_match_the_model(model, field, pattern):
    r, rows = model
    tree = [field, "regex", pattern]
    assert r.filter_events(tree, 0) == [row["event_index"] for row in rows if _evaluate(tree, row)]


def test_random_trees_match_the_model(model):
    r, rows = model
    rng = random.Random(2024)
    for _ in range(400):
        tree = _random_tree(rng)
        expected = [row["event_index"] for row in rows if _evaluate(tree, row)]
        assert r.filter_events(_filter_form(tree), 0) == expected, tree


def test_model_log_is_mixed(model):
    _, rows = model
    # guard against a log that makes the checks above trivial
    assert len({row["operation"] for row in rows}) >= 10
    assert any(not row["_known"] for row in rows) and any(row["path"] == "" for row in rows)
