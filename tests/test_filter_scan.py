"""The scan: index narrowing, tree evaluation, process masks and events that cannot be read."""

import random

import pytest

from tests.pml_writer import (
    FILE_SYSTEM,
    NETWORK,
    REGISTRY,
    PmlWriter,
    filetime,
    fs_payload,
    network_payload,
    registry_payload,
)

T0 = filetime(2024, 1, 15, 10, 30, 0)
SECOND = 10_000_000


def iso(ticks_after_t0):
    """The filter's timestamp text for T0 plus whole or half seconds."""
    secs, rest = divmod(ticks_after_t0, SECOND)
    assert rest in (0, SECOND // 2)
    minute, second = divmod(30 * 60 + secs, 60)
    hour, minute = divmod(minute, 60)
    return f"2024-01-15T{10 + hour:02d}:{minute:02d}:{second:02d}" + (".5" if rest else "")


@pytest.fixture
def ten(open_log):
    """Ten events, one every half second; even ones by pid 4, odd ones by pid 8."""
    w = PmlWriter()
    w.add_process(1, process_id=4)
    w.add_process(2, process_id=8)
    for i in range(10):
        w.add_event(process_index=1 + i % 2, tid=i, timestamp=T0 + i * SECOND // 2)
    return open_log(w)


@pytest.mark.parametrize(
    "tree, expected",
    [
        (["event_index", "==", 5], [5]),
        (["event_index", "==", 10], []),
        (["event_index", "==", -1], []),
        (["event_index", "<", 3], [0, 1, 2]),
        (["event_index", "<=", 2], [0, 1, 2]),
        (["event_index", ">", 7], [8, 9]),
        (["event_index", "!=", 0], list(range(1, 10))),
        (["event_index", ">=", -1], []),  # compared unsigned: -1 is above every index
        (["event_index", ">", -1], []),
        (["event_index", "<=", -1], list(range(10))),
        (["event_index", "<", -2], list(range(10))),
        ({"AND": [["event_index", ">", 2], ["event_index", "<", 5]]}, [3, 4]),
        (["event_index", "<=", 2**63 - 1], list(range(10))),
        (["event_index", "==", 2**63 - 1], []),
        ({"AND": [["event_index", ">=", 3], ["event_index", "<=", 2**63 - 1]]}, list(range(3, 10))),
        ({"AND": [["event_index", ">=", 3], ["event_index", "<=", 6], ["pid", "==", 8]]}, [3, 5]),
        ({"AND": [["event_index", ">=", 6], ["event_index", "<=", 3]]}, []),
        ({"OR": [["event_index", "==", 2], ["event_index", "==", 7]]}, [2, 7]),
        ({"NOT": ["event_index", ">=", 3]}, [0, 1, 2]),
        ({"AND": [["timestamp", ">=", iso(SECOND)], ["timestamp", "<=", iso(3 * SECOND)]]}, [2, 3, 4, 5, 6]),
        ({"AND": [["timestamp", ">", iso(SECOND)], ["timestamp", "<", iso(3 * SECOND)]]}, [3, 4, 5]),
        (["timestamp", "==", iso(SECOND // 2)], [1]),
        (["timestamp", "==", iso(SECOND // 2 + SECOND)], [3]),
        ({"OR": [["timestamp", ">=", iso(4 * SECOND)], ["pid", "==", 8]]}, [1, 3, 5, 7, 8, 9]),
        ({"NOT": ["timestamp", "<", iso(4 * SECOND)]}, [8, 9]),
        ({"AND": [["timestamp", "<=", iso(2 * SECOND)], {"NOT": ["pid", "==", 4]}]}, [1, 3]),
        ({"AND": [{"AND": [["event_index", ">", 1], ["timestamp", ">=", iso(SECOND)]]}, ["tid", "<", 5]]}, [2, 3, 4]),
    ],
)
def test_index_and_time_leaves(ten, tree, expected):
    assert ten.filter_events(tree, 0) == expected


def _defeat_narrowing(tree):
    """The same filter with every leaf below a double NOT, where narrowing does not look."""
    if isinstance(tree, dict):
        (key, value), = tree.items()
        if key == "NOT":
            return {"NOT": _defeat_narrowing(value)}
        return {key: [_defeat_narrowing(c) for c in value]}
    return {"NOT": {"NOT": tree}}


@pytest.mark.parametrize("unreadable", [0.0, 0.3, 0.9], ids=["readable", "some-unreadable", "most-unreadable"])
def test_narrowing_never_changes_results_on_ordered_logs(open_log, unreadable):
    rng = random.Random(7)
    w = PmlWriter()
    w.add_process(1, process_id=4)
    ts = T0
    n = 300
    for i in range(n):
        ts += rng.choice([0, 0, SECOND // 2, SECOND])  # runs of equal timestamps
        w.add_event(process_index=1, tid=rng.randrange(4), timestamp=ts)
    if unreadable:
        w.build()
        w.event_offsets = [(o, 1) if rng.random() < unreadable else o for o in w.layout["event_offsets"]]
    r = open_log(w)
    span = (ts - T0) // (SECOND // 2)
    ops = ["==", "<=", ">=", "<", ">", "!="]
    for _ in range(150):
        leaves = []
        for _ in range(rng.randrange(1, 4)):
            if rng.random() < 0.5:
                leaves.append(["timestamp", rng.choice(ops), iso(rng.randrange(-2, span + 3) * (SECOND // 2))])
            else:
                leaves.append(["event_index", rng.choice(ops), rng.randrange(-2, n + 5)])
        leaves.append(["tid", "!=", rng.randrange(5)])
        tree = {"AND": leaves}
        assert r.filter_events(tree, 0) == r.filter_events(_defeat_narrowing(tree), 0), tree


def test_timestamp_text_uses_the_offset(ten):
    # The same instant written in a zone one hour east.
    assert ten.filter_events(["timestamp", "==", "2024-01-15T11:30:01"], 3600) == [2]


@pytest.fixture
def bad_offsets(open_log):
    """Events 1 and 3 have offsets past the end of the file."""
    w = PmlWriter()
    w.add_process(1, process_id=4)
    for i in range(5):
        w.add_event(process_index=1, tid=i, timestamp=T0 + i)
    w.build()
    good = w.layout["event_offsets"]
    w.event_offsets = [good[0], (good[1], 1), good[2], (0xFFFFFFFF, 0), good[4]]
    return open_log(w)


@pytest.mark.parametrize(
    "tree, expected",
    [
        (None, [0, 1, 2, 3, 4]),  # no tree: no scan
        (["pid", "==", 4], [0, 2, 4]),
        ({"NOT": ["pid", "==", 4]}, []),
        ({"NOT": ["tid", "==", 99]}, [0, 2, 4]),
        ({"OR": [["event_index", "==", 1], ["event_index", "==", 2]]}, [2]),
        (["event_index", "==", 3], []),
        # an unreadable event does not move the bisected range past readable ones
        ({"AND": [["timestamp", ">=", "2000-01-01T00:00:00"], ["event_index", "<", 5]]}, [0, 2, 4]),
        (["timestamp", ">=", "2100-01-01T00:00:00"], []),
        (["timestamp", "<=", "2100-01-01T00:00:00"], [0, 2, 4]),
        (["timestamp", "<=", "2000-01-01T00:00:00"], []),
    ],
)
def test_events_with_bad_offsets_never_match(bad_offsets, tree, expected):
    assert bad_offsets.filter_events(tree, 0) == expected


@pytest.mark.parametrize(
    "leaf",
    [["pid", "==", 4], ["pid", "!=", 4], ["process_name", "regex", "nothing"], ["is_64_bit", "==", False]],
)
def test_empty_process_table_accepts_every_event(open_log, leaf):
    w = PmlWriter()
    for i in range(3):
        w.add_event(process_index=i, timestamp=T0)
    r = open_log(w)
    assert r.filter_events(leaf, 0) == [0, 1, 2]
    assert r.filter_events({"NOT": leaf}, 0) == []


@pytest.mark.parametrize(
    "indices",
    [[0, 1, 7], [5, 4_000_000_000], [2**32 - 1, 3]],
    ids=["dense", "sparse", "max-index"],
)
def test_process_masks(open_log, indices):
    """Events by each process in the table and by one that is not in it."""
    w = PmlWriter()
    for n, idx in enumerate(indices):
        w.add_process(idx, process_id=100 + n, process_name=f"p{n}.exe")
    missing = 6 if 6 not in indices else 9
    for idx in indices + [missing]:
        w.add_event(process_index=idx, timestamp=T0)
    r = open_log(w)
    k = len(indices)
    assert r.filter_events(["pid", ">=", 100], 0) == list(range(k))
    assert r.filter_events(["pid", "==", 101], 0) == [1]
    assert r.filter_events(["process_name", "regex", "^p0\\.exe$|^p2"], 0) == [i for i in (0, 2) if i < k]
    assert r.filter_events({"NOT": ["pid", "==", 101]}, 0) == [i for i in range(k + 1) if i != 1]
    # the event of the missing process fails every process rule, also a "!="
    assert r.filter_events(["pid", "!=", 1], 0) == list(range(k))


def test_text_fields_of_the_scan(open_log):
    w = PmlWriter()
    w.add_process(1, process_id=4)
    pv = w.pvoid
    w.add_host("93.184.216.34", "example.org")
    w.add_event(process_index=1, event_class=REGISTRY, operation=0, timestamp=T0,
                details=registry_payload(0, "HKLM\\Software"))
    w.add_event(process_index=1, event_class=FILE_SYSTEM, operation=20, timestamp=T0,
                details=fs_payload("C:\\Windows\\a.dll", pvoid=pv))
    w.add_event(process_index=1, event_class=NETWORK, operation=2, timestamp=T0,
                details=network_payload("10.0.0.5", 49152, "93.184.216.34", 443))
    w.add_event(process_index=1, event_class=FILE_SYSTEM, operation=20, timestamp=T0)  # no payload
    r = open_log(w)
    # the path is matched without host and port names
    assert r.filter_events(["path", "regex", "93\\.184\\.216\\.34:443$"], 0) == [2]
    assert r.filter_events(["path", "regex", "example"], 0) == []
    assert r.read_events_batch([2], ["path"], 0)[0]["path"].endswith("example.org:443")
    # the category is the table's entry, without the refinement that batch reading applies
    assert r.filter_events(["category", "regex", "^Read$"], 0) == [0]
    assert r.filter_events(["category", "regex", "^$"], 0) == [1, 2, 3]
    assert r.filter_events(["path", "regex", "^$"], 0) == [3]
    assert r.filter_events(["detail", "regex", "^\\{.*\\}$"], 0) == [0, 1, 2, 3]
    assert 3 in r.filter_events(["detail", "regex", "^[{]}$"], 0)  # no payload: an empty object


def test_expensive_leaf_after_a_cheap_one(open_log):
    w = PmlWriter()
    w.add_process(1, process_id=4)
    for i in range(6):
        w.add_event(process_index=1, tid=i, event_class=FILE_SYSTEM, operation=20, timestamp=T0,
                    details=fs_payload(f"C:\\dir{i}\\f.txt", pvoid=w.pvoid))
    r = open_log(w)
    tree = {"AND": [["tid", ">", 2], ["path", "regex", "dir[45]"], {"NOT": ["path", "regex", "dir5"]}]}
    assert r.filter_events(tree, 0) == [4]
    tree = {"OR": [["path", "regex", "dir0"], ["tid", "==", 3], ["path", "regex", "DIR1\\\\"]]}
    assert r.filter_events(tree, 0) == [0, 1, 3]


def _exact_bytes_pattern(text):
    """A pattern matching exactly the UTF-8 bytes of text (with lone surrogates as their own sequences)."""
    return "^" + "".join(f"\\x{b:02x}" for b in text.encode("utf-8", "surrogatepass")) + "$"


@pytest.mark.parametrize("ascii_chars", [False, True], ids=["utf16", "single-byte"])
def test_paths_are_matched_as_their_exact_texts(open_log, ascii_chars):
    if ascii_chars:
        paths = ["", "a", "abc", "abcd", "abcde", "C:\\Windows\\System32\\x.dll", "C:\\caf\xe9\x7f", "tail\0\0"]
    else:
        paths = ["", "a", "abcd", "abcdefgh", "abcdefghi", "C:\\Users\\Jos\u00e9\\\u65e5\u672c\\x.txt",
                 "emoji \U0001F600 end", "lone \ud800 high", "lone \udc00 low", "high at end \ud83d",
                 "cut\0after zero", "abc\0", "\u0080\u07ff\u0800\uffff", "ab\u00e9cdefgh"]
    w = PmlWriter()
    w.add_process(1, process_id=4)
    for p in paths:
        w.add_event(process_index=1, event_class=FILE_SYSTEM, operation=23, timestamp=T0,
                    details=fs_payload(p.encode("latin-1") if ascii_chars else p, pvoid=w.pvoid, ascii=ascii_chars))
    r = open_log(w)

    def shown(p):
        # single-byte texts are taken byte for byte and lose trailing NULs; UTF-16 stops at the first NUL
        return p.rstrip("\0") if ascii_chars else p.split("\0")[0]

    for i, p in enumerate(paths):
        text = shown(p)
        if ascii_chars:
            pattern = "^" + "".join(f"\\x{ord(c):02x}" for c in text) + "$"
            expected = [j for j, q in enumerate(paths) if shown(q) == text]
        else:
            pattern = _exact_bytes_pattern(text)
            expected = [j for j, q in enumerate(paths) if shown(q) == text]
        assert r.filter_events(["path", "regex", pattern], 0) == expected, p


@pytest.fixture(scope="module")
def one_out_of_order(tmp_path_factory):
    """1,000 events a second apart from 12:00 on, but event 700 dated 11:00
    (times chosen by whoever wrote the log may go back)."""
    w = PmlWriter()
    w.add_process(1, process_id=4)
    noon = filetime(2024, 1, 15, 12, 0, 0)
    for i in range(1000):
        ts = filetime(2024, 1, 15, 11, 0, 0) if i == 700 else noon + i * SECOND
        w.add_event(process_index=1, tid=i, timestamp=ts)
    path = tmp_path_factory.mktemp("order") / "order.pml"
    path.write_bytes(w.build())
    return str(path)


@pytest.mark.parametrize(
    "tree, expected",
    [
        ({"AND": [["timestamp", ">=", "2024-01-15T10:30:00"], ["timestamp", "<=", "2024-01-15T11:30:00"]]}, [700]),
        ({"OR": [["timestamp", ">=", "2024-01-15T10:30:00"], ["timestamp", "<=", "2024-01-15T11:30:00"]]},
         list(range(1000))),
        ({"AND": [["timestamp", ">=", "2024-01-15T10:30:00"], ["timestamp", "<=", "2024-01-15T11:30:00"],
                  ["tid", ">=", 0]]}, [700]),
        (["timestamp", "==", "2024-01-15T11:00:00"], [700]),
        (["timestamp", "<=", "2024-01-15T12:00:01"], [0, 1, 700]),
        ({"AND": [["timestamp", ">=", "2024-01-15T12:11:39"], ["event_index", "<=", 701]]}, [699, 701]),
    ],
)
def test_times_that_go_back_are_scanned_not_bisected(one_out_of_order, tree, expected):
    from nimbrel_reader import NimbrelReaderCore

    r = NimbrelReaderCore(one_out_of_order)
    for _ in range(2):  # the order is checked once and kept
        for threads in (1, 2):
            assert r.filter_events(tree, 0, threads) == expected
            assert r.filter_count(tree, 0, threads) == len(expected)
    r.close()
