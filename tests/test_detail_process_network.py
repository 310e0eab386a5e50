"""The "detail" of process, network and profiling events."""

import pytest

from tests.pml_payloads_other import (
    load_image_payload,
    network_detail_payload,
    process_create_detail,
    process_exit_payload,
    process_start_payload,
    profiling_payload,
    thread_create_payload,
    thread_exit_payload,
    utf16,
)
from tests.pml_writer import NETWORK, PROCESS, PROFILING, PmlWriter

EVENT_TID = 4242


def read_rows(open_log, events, is_64bit=True, fields=("detail",)):
    """Writes one event per (class, operation, details) behind a two-frame stack and reads them back."""
    w = PmlWriter(is_64bit=is_64bit)
    w.add_process(1, process_id=10)
    for event_class, operation, details in events:
        w.add_event(process_index=1, tid=EVENT_TID, event_class=event_class, operation=operation, details=details,
                    stack=[0x1000, 0x2000])
    return open_log(w).read_events_batch(list(range(len(events))), list(fields), 0)


def detail_items(open_log, event_class, operation, details, is_64bit=True):
    return list(read_rows(open_log, [(event_class, operation, details)], is_64bit)[0]["detail"].items())


@pytest.fixture(params=[8, 4], ids=["64bit", "32bit"])
def pvoid(request):
    return request.param


EXIT = process_exit_payload(0xC0000005, kernel=12, user=10_000_001, working_set=4096, peak_working_set=8192,
                            private_bytes=100, peak_private_bytes=200)
EXIT_ITEMS = [("Exit Status", 0xC0000005), ("User Time", "1.0000001 seconds"), ("Kernel Time", "0.0000012 seconds"),
              ("Private Bytes", "100"), ("Peak Private Bytes", "200"), ("Working Set", "4096"),
              ("Peak Working Set", "8192")]
ZERO_STATS = [("User Time", "0.0000000 seconds"), ("Kernel Time", "0.0000000 seconds"), ("Private Bytes", "0"),
              ("Peak Private Bytes", "0"), ("Working Set", "0"), ("Peak Working Set", "0")]
A_EQ = "\n\n\tA=1\n\n\tB=2"

# (id, operation, payload of pvoid, expected items of pvoid)
PROCESS_CASES = [
    ("create-command-line", 1,
     lambda pv: process_create_detail(1234, "cmd /c \"x\"", block_a=b"\1\2", block_b=b"\3"),
     lambda pv: [("PID", 1234), ("Command line", 'cmd /c "x"')]),
    ("defined-ascii", 0, lambda pv: process_create_detail(8, "a.exe -q", image_path="C:\\a.exe", ascii=True),
     lambda pv: [("PID", 8), ("Command line", "a.exe -q")]),
    ("create-51-bytes", 1, lambda pv: process_create_detail(77, "x")[:51], lambda pv: [("PID", 77)]),
    ("create-no-command-line", 1, lambda pv: process_create_detail(5, ""), lambda pv: [("PID", 5)]),
    ("create-nul-command-line", 1, lambda pv: process_create_detail(5, "\0\0"),
     lambda pv: [("PID", 5), ("Command line", "")]),
    ("create-command-line-past-end", 1, lambda pv: process_create_detail(5, "abc", cmd_count=100),
     lambda pv: [("PID", 5)]),
    ("create-6-bytes", 1, lambda pv: process_create_detail(5)[:6], lambda pv: [("PID", 0)]),
    ("exit", 2, lambda pv: EXIT, lambda pv: EXIT_ITEMS),
    ("statistics", 8, lambda pv: EXIT, lambda pv: EXIT_ITEMS),
    ("exit-3-bytes", 2, lambda pv: EXIT[:3], lambda pv: [("Exit Status", 0)] + ZERO_STATS),
    ("exit-cut-in-peak-working-set", 2, lambda pv: EXIT[:30],
     lambda pv: EXIT_ITEMS[:3] + [("Private Bytes", "0"), ("Peak Private Bytes", "0"), ("Working Set", "4096"),
                                  ("Peak Working Set", "0")]),
    ("thread-create", 3, lambda pv: thread_create_payload(12), lambda pv: [("Thread ID", 12)]),
    ("thread-create-short", 3, lambda pv: b"\1\2\3", lambda pv: [("Thread ID", 0)]),
    ("thread-exit", 4, lambda pv: thread_exit_payload(kernel=12, user=25_000_000),
     lambda pv: [("Thread ID", EVENT_TID), ("User Time", "2.5000000"), ("Kernel Time", "0.0000012")]),
    ("thread-exit-short", 4, lambda pv: thread_exit_payload(kernel=12, user=5)[:11],
     lambda pv: [("Thread ID", EVENT_TID), ("User Time", "0.0000000"), ("Kernel Time", "0.0000000")]),
    ("load-image", 5,
     lambda pv: load_image_payload("C:\\x.dll", pvoid=pv, image_base=0x7FF6_0000_ABC if pv == 8 else 0xABC,
                                   image_size=0x80),
     lambda pv: [("Image Base", "0x7ff60000abc" if pv == 8 else "0xabc"), ("Image Size", "0x80")]),
    ("load-image-6-bytes", 5, lambda pv: load_image_payload(pvoid=pv, image_base=0xABC, image_size=0x80)[:6],
     lambda pv: [("Image Base", "0xabc" if pv == 4 else "0x0"), ("Image Size", "0x0")]),
    ("start", 7, lambda pv: process_start_payload(600, "a.exe -x", "C:\\dir\\", ["A=1", "B=2"]),
     lambda pv: [("Parent PID", 600), ("Command line", "a.exe -x"), ("Current directory", "C:\\dir\\"),
                 ("Environment", A_EQ)]),
    ("start-last-entry-unterminated", 7,
     lambda pv: process_start_payload(1, env=utf16("A=1") + b"\0\0" + utf16("B=2")),
     lambda pv: [("Parent PID", 1), ("Environment", A_EQ)]),
    ("start-env-past-end", 7, lambda pv: process_start_payload(1, "c", env=["A=1"], env_units=50),
     lambda pv: [("Parent PID", 1), ("Command line", "c")]),
    ("start-empty-first-entry", 7, lambda pv: process_start_payload(1, env=b"\0\0" + utf16("A=1") + b"\0\0"),
     lambda pv: [("Parent PID", 1)]),
    ("start-directory-only", 7, lambda pv: process_start_payload(2, "", "D:\\", ascii=True),
     lambda pv: [("Parent PID", 2), ("Current directory", "D:\\")]),
    ("start-3-bytes", 7, lambda pv: process_start_payload(0x0A0B0C, "abc", ascii=True)[:3],
     lambda pv: [("Parent PID", 0)]),
    ("thread-profile", 6, lambda pv: EXIT, lambda pv: []),
    ("system-statistics", 9, lambda pv: EXIT, lambda pv: []),
]


@pytest.mark.parametrize("operation, payload, expected", [c[1:] for c in PROCESS_CASES],
                         ids=[c[0] for c in PROCESS_CASES])
def test_process_detail(open_log, pvoid, operation, payload, expected):
    assert detail_items(open_log, PROCESS, operation, payload(pvoid), is_64bit=pvoid == 8) == expected(pvoid)


SEND, RECEIVE, ACCEPT, CONNECT = 2, 3, 4, 5
TCP_KEYS = [("sndwinscale", "8"), ("seqnum", "42"), ("connid", "0"), ("b", "x")]
NET = network_detail_payload(512, [("seqnum", "42"), ("b", "x")])

NETWORK_CASES = [
    ("7-bytes", SEND, NET[:7], []),
    ("8-bytes", SEND, NET[:8], [("Length", 512)]),
    ("45-bytes", SEND, NET[:45], [("Length", 512)]),
    ("send", SEND, NET, [("Length", 512), ("seqnum", 42), ("b", "x")]),
    ("connect-leaves-out-tcp-keys", CONNECT, network_detail_payload(1, TCP_KEYS), [("Length", 1), ("b", "x")]),
    ("accept-leaves-out-tcp-keys", ACCEPT, network_detail_payload(1, TCP_KEYS), [("Length", 1), ("b", "x")]),
    ("receive-keeps-tcp-keys", RECEIVE, network_detail_payload(1, TCP_KEYS),
     [("Length", 1), ("sndwinscale", 8), ("seqnum", 42), ("connid", 0), ("b", "x")]),
    ("value-forms", SEND,
     network_detail_payload(0, [("a", "007"), ("b", "12a"), ("c", "-5"), ("d", ""), ("e", "18446744073709551617")]),
     [("Length", 0), ("a", 7), ("b", "12a"), ("c", "-5"), ("d", ""), ("e", 1)]),
    ("starts-with-nul", SEND, network_detail_payload(3, raw_tail=b"\0\0" + utf16("a\0b\0")), [("Length", 3)]),
    ("key-without-value", SEND, network_detail_payload(3, raw_tail=utf16("k\0")), [("Length", 3)]),
    ("unterminated-key", SEND, network_detail_payload(3, raw_tail=utf16("key")), [("Length", 3)]),
    ("unterminated-value-odd-byte", SEND, network_detail_payload(3, raw_tail=utf16("k\0v") + b"\x00"),
     [("Length", 3), ("k", "v")]),
    ("ipv6", SEND, network_detail_payload(9, [("mss", "1460")], src="::1", dst="fe80::2", tcp=False),
     [("Length", 9), ("mss", 1460)]),
]


@pytest.mark.parametrize("operation, payload, expected", [c[1:] for c in NETWORK_CASES],
                         ids=[c[0] for c in NETWORK_CASES])
def test_network_detail(open_log, operation, payload, expected):
    assert detail_items(open_log, NETWORK, operation, payload) == expected


def test_network_keys_from_the_log_are_escaped(open_log):
    # A key must not close its own string: escaped, it stays one member.
    hostile = [('a": 1, "b', "x"), ('q"', "5"), ("c\\d\x01\n", "y")]
    items = detail_items(open_log, NETWORK, SEND, network_detail_payload(0, hostile))
    assert items == [("Length", 0), ('a": 1, "b', "x"), ('q"', 5), ("c\\d\x01\n", "y")]


def test_network_pair_cannot_repeat_a_member(open_log):
    # The first value of a key is the only one, in the detail text itself:
    # the filter, which matches the text, sees no second value either.
    pairs = [("Length", "9999"), ("mss", "1"), ("mss", "x2"), ("k", "v")]
    w = PmlWriter()
    w.add_process(1)
    w.add_event(process_index=1, event_class=NETWORK, operation=SEND, details=network_detail_payload(5, pairs))
    r = open_log(w)
    assert list(r.read_events_batch([0], ["detail"], 0)[0]["detail"].items()) == [("Length", 5), ("mss", 1),
                                                                                   ("k", "v")]
    assert r.filter_events(["detail", "regex", "9999|x2"], 0) == []
    assert r.filter_events(["detail", "regex", '^\\{"Length": 5, "mss": 1, "k": "v"\\}$'], 0) == [0]


def test_network_path_and_detail_v4_v6(open_log):
    rows = read_rows(open_log, [
        (NETWORK, SEND, network_detail_payload(7, [("k", "1")], src="192.168.1.10", sport=555, dst="10.0.0.5",
                                               dport=8443)),
        (NETWORK, SEND, network_detail_payload(7, [("k", "1")], src="::1", sport=1, dst="10.0.0.5", dport=2)),
    ], fields=("path", "detail"))
    assert [(r["path"], r["detail"]) for r in rows] == [
        ("192.168.1.10:555 -> 10.0.0.5:8443", {"Length": 7, "k": 1}),
        ("0000:0000:0000:0000:0000:0000:0000:0001:1 -> 10.0.0.5:2", {"Length": 7, "k": 1}),
    ]


PROFILING_CASES = [
    ("31-bytes", profiling_payload()[:31], []),
    ("zeros", profiling_payload(), [("User Time", "0.0000000 seconds"), ("Kernel Time", "0.0000000 seconds"),
                                    ("Private Bytes", "0"), ("Working Set", "0")]),
    ("values", profiling_payload(user=12, kernel=12_345_678, working_set=4096, private_bytes=2**64 - 1),
     [("User Time", "0.0000012 seconds"), ("Kernel Time", "1.2345678 seconds"),
      ("Private Bytes", "18446744073709551615"), ("Working Set", "4096")]),
]


@pytest.mark.parametrize("payload, expected", [c[1:] for c in PROFILING_CASES], ids=[c[0] for c in PROFILING_CASES])
def test_profiling_detail(open_log, payload, expected):
    assert detail_items(open_log, PROFILING, 0, payload) == expected
