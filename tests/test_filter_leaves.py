"""Filter leaves: field and operator checks, value conversion and the exact-name shortcuts."""

import math

import pytest

from tests.pml_writer import FILE_SYSTEM, NETWORK, PROCESS, REGISTRY, PmlWriter, filetime, fs_payload, network_payload

T0 = filetime(2024, 1, 15, 10, 30, 0)


def ids(reader, leaf, tz=0):
    return reader.filter_events(leaf, tz)


# ---------------------------------------------------------------- checks and their order


@pytest.fixture
def small(open_log):
    w = PmlWriter()
    w.add_process(1, process_id=4, process_name="System")
    for i in range(3):
        w.add_event(process_index=1, tid=i, timestamp=T0 + i)
    return open_log(w)


@pytest.mark.parametrize(
    "leaf, message",
    [
        (["Event_Index", "==", 1], "Unknown field: 'Event_Index'"),
        (["PID", "==", 1], "Unknown field: 'PID'"),
        ([" pid", "==", 1], "Unknown field: ' pid'"),
        (["nope", "~", "x"], "Unknown field: 'nope'"),  # the field is checked first
        (["process_index", "==", 1], "Field 'process_index' is not filterable"),
        (["stacktrace", "~", "x"], "Field 'stacktrace' is not filterable"),  # before the operator
        (["pid", "=", 1], "Unknown operator: '='"),
        (["pid", "eq", 1], "Unknown operator: 'eq'"),
        (["path", "REGEX", "x"], "Unknown operator: 'REGEX'"),
        (["pid", " == ", 1], "Unknown operator: ' == '"),
        (["pid", "~", "abc"], "Unknown operator: '~'"),  # before the value
        (["process_name", "==", "x"], "Operator '==' not supported for 'process_name'"),
        (["path", "<", "x"], "Operator '<' not supported for 'path'"),
        (["operation", "!=", "x"], "Operator '!=' not supported for 'operation'"),
        (["pid", "regex", "4"], "Operator 'regex' not supported for 'pid'"),
        (["timestamp", "regex", "(unclosed"], "Operator 'regex' not supported for 'timestamp'"),
        (["pid", "==", "abc"], "Invalid integer for 'pid': 'abc'"),
        (["tid", "==", ""], "Invalid integer for 'tid': ''"),
        (["event_index", ">", "x1"], "Invalid integer for 'event_index': 'x1'"),
        (["session", "==", " -1x"], "Invalid integer for 'session': ' -1x'"),
        (["parent_pid", "==", "99999999999999999999"], "Invalid integer for 'parent_pid': '99999999999999999999'"),
        (["pid", "==", 1e19], "Invalid integer for 'pid': '10000000000000000000.000000'"),
        (["pid", "==", math.nan], "Invalid integer for 'pid': 'nan'"),
        (["pid", "==", -1.5], "Invalid integer for 'pid': '-1.500000'"),  # -1 from a text other than "-1"
        (["authentication_id", "==", -1e19], "Invalid integer for 'authentication_id': '-10000000000000000000.000000'"),
        (["duration", ">", -1], "Invalid duration: '-1'"),
        (["duration", ">", "abc"], "Invalid duration: 'abc'"),
        (["duration", ">", -0.5], "Invalid duration: '-0.500000'"),
        (["duration", ">", 2**62], "Invalid duration: '4611686018427387904'"),
        (["duration", ">", "1e300"], "Invalid duration: '1e300'"),
        (["timestamp", ">=", 1700000000], "Invalid timestamp: '1700000000'"),
        (["timestamp", ">=", "2024-01-15"], "Invalid timestamp: '2024-01-15'"),
        (["timestamp", ">=", "yesterday"], "Invalid timestamp: 'yesterday'"),
        # a year or month whose calendar arithmetic would overflow names no time
        (["timestamp", ">=", "-2147483648-01-01T00:00:00"], "Invalid timestamp: '-2147483648-01-01T00:00:00'"),
        (["timestamp", ">=", "2024--2147483648-01T00:00:00"], "Invalid timestamp: '2024--2147483648-01T00:00:00'"),
        (["event_class", "==", "registry"], "Unknown event_class: 'registry'"),
        (["event_class", "==", "file system"], "Unknown event_class: 'file system'"),
        (["event_class", "==", "99999999999"], "Unknown event_class: '99999999999'"),
        (["event_class", "==", -2], "Unknown event_class: '-2'"),
        (["virtualized", "==", "yes"], "Invalid bool for 'virtualized': 'yes'"),
        (["is_64_bit", "==", ""], "Invalid bool for 'is_64_bit': ''"),
        ({"AND": [["pid", "==", 4], ["tid", "==", "q"]]}, "Invalid integer for 'tid': 'q'"),
        ({"OR": [["nope", "==", 4], ["tid", "==", "q"]]}, "Unknown field: 'nope'"),
    ],
)
def test_leaf_errors(small, leaf, message):
    with pytest.raises(ValueError) as info:
        small.filter_events(leaf, 0)
    assert str(info.value) == message


@pytest.mark.parametrize("pattern", ["(unclosed", "a{2,1}", "[z-a]", "\\", "(?<n>a)(?<n>b)"])
def test_bad_pattern_is_a_runtime_error_naming_it(small, pattern):
    with pytest.raises(RuntimeError) as info:
        small.filter_events(["path", "regex", pattern], 0)
    assert str(info.value).startswith(f"Invalid regex '{pattern}': ")
    assert " at offset " in str(info.value)


# ---------------------------------------------------------------- converters, seen through results


@pytest.fixture
def timed(open_log):
    w = PmlWriter()
    w.add_process(1)
    for ts in [
        filetime(2024, 1, 15, 0, 30, 0),
        filetime(2024, 1, 15, 9, 30, 0),
        filetime(2024, 1, 15, 10, 30, 0),
        filetime(2024, 1, 15, 10, 30, 0, ticks=2_500_000),
        filetime(2024, 1, 15, 10, 30, 0, ticks=5_000_000),
    ]:
        w.add_event(process_index=1, timestamp=ts)
    return open_log(w)


@pytest.mark.parametrize(
    "tz, text, expected",
    [
        (0, "2024-01-15T10:30:00", [2]),
        (3600, "2024-01-15T10:30:00", [1]),  # local time one hour east of UTC
        (-3600, "2024-01-15T09:30:00", [2]),
        (0, "2024-01-15T10:30:00.5Z", [4]),
        (0, "2024-01-15T10:30:00.5+02:00", [4]),  # the zone text is dropped, not applied
        (0, "2024-01-15T10:30:00.25-05:00", [3]),
        (0, "2024-01-15T10:30:00.", [2]),  # a lone dot: fraction 0
        (0, "2024-01-15 10:30:00", [0]),  # the blank is skipped and "1" is taken as separator
        (0, "2024-01-15 10:30:00.5", [0]),  # no T: no fraction
        (0, "2024/01/15T10:30:00", [2]),  # any separator character
        (0, " 2024 - 01 - 15 T 10 : 30 : 00", [2]),
        (0, "2024-01-14T34:30:00", [2]),  # normalised by timegm
        (0, "2023-13-15T10:30:00", [2]),  # month 13 is January of the next year
        (0, "2024--2147483647-01T00:00:00", []),  # far out of range, still normalised
        (0, "2024-01-15T10:30:00garbage", [2]),
    ],
)
def test_timestamp_texts(timed, tz, text, expected):
    assert ids(timed, ["timestamp", "==", text], tz) == expected


@pytest.mark.parametrize(
    "op, expected",
    [("<", [0, 1]), ("<=", [0, 1, 2]), (">", [3, 4]), (">=", [2, 3, 4]), ("!=", [0, 1, 3, 4]), ("==", [2])],
)
def test_timestamp_operators(timed, op, expected):
    assert ids(timed, ["timestamp", op, "2024-01-15T10:30:00"]) == expected


@pytest.fixture
def durations(open_log):
    w = PmlWriter()
    w.add_process(1)
    for d in [0, 2_500_000, 10_000_000, 15_000_000]:
        w.add_event(process_index=1, duration=d, timestamp=T0)
    return open_log(w)


@pytest.mark.parametrize(
    "op, value, expected",
    [
        ("==", 1.5, [3]),
        ("==", "1.5", [3]),
        ("==", " 1.5s", [3]),  # leading blanks allowed, trailing text ignored
        ("==", 0.25, [1]),
        (">", "0.25", [2, 3]),
        (">=", 1, [2, 3]),
        ("<", "1e0", [0, 1]),
        ("==", 0, [0]),
        ("!=", "0", [1, 2, 3]),
        ("<", 2**30, [0, 1, 2, 3]),
    ],
)
def test_duration_values(durations, op, value, expected):
    assert ids(durations, ["duration", op, value]) == expected


@pytest.fixture
def procs(open_log):
    """One event per process; process values chosen for the integer, id and bool converters."""
    w = PmlWriter()
    rows = [
        # index, pid, parent pid, session, authentication id, virtualized, 64-bit
        (1, 4, 0, 0, 0x3E7, 0, 1),
        (2, 16, 4, 1, 1 << 32, 1, 0),
        (3, 1234, 16, 2, 2**53 + 1, 0, 1),
        (4, 0xFFFFFFFF, 1234, 0xFFFFFFFF, 2**64 - 1, 2, 0),
    ]
    for idx, pid, ppid, session, auth, virt, wide in rows:
        w.add_process(idx, process_id=pid, parent_process_id=ppid, session_number=session, authentication_id=auth,
                      is_virtualized=virt, is_64bit=wide)
    for idx, *_ in rows:
        w.add_event(process_index=idx, tid=100 * idx, timestamp=T0)
    return open_log(w)


@pytest.mark.parametrize(
    "leaf, expected",
    [
        (["pid", "==", "0x10"], [1]),
        (["pid", "==", "0X10"], [1]),
        (["pid", "==", " 1234 "], [2]),
        (["pid", "==", "1234abc"], [2]),
        (["pid", "==", 16.9], [1]),
        (["pid", "==", "-1"], []),
        (["pid", "!=", -1], [0, 1, 2, 3]),
        (["pid", ">", 4], [1, 2, 3]),
        (["pid", "==", 0xFFFFFFFF], [3]),
        (["pid", "==", 2**63 - 1], []),
        (["pid", "<", 2**63 - 1], [0, 1, 2, 3]),  # exact, not rounded up to 2**63
        (["pid", ">", -(2**63)], [0, 1, 2, 3]),
        (["parent_pid", "<=", 16], [0, 1, 2]),
        (["session", ">=", "1"], [1, 2, 3]),
        (["tid", "==", "0x64"], [0]),
        (["tid", ">", 2**63 - 1], []),
        (["tid", "<", -1], [0, 1, 2, 3]),  # header values compare unsigned: -1 is the largest
        (["authentication_id", "==", "00000000:000003e7"], [0]),
        (["authentication_id", "==", "0x3e7"], [0]),
        (["authentication_id", "==", "999"], [0]),
        (["authentication_id", "==", " 0:3e7 "], [0]),
        (["authentication_id", "==", 999], [0]),
        (["authentication_id", "==", "1:0"], [1]),
        (["authentication_id", "==", 2**53 + 1], [2]),  # beyond a double's precision
        (["authentication_id", "==", str(2**53 + 1)], [2]),
        (["authentication_id", "==", "zz:1"], [3]),  # unreadable: all bits set
        (["authentication_id", "==", -1], [3]),
        (["virtualized", "==", True], [1]),
        (["virtualized", "==", 1], [1]),
        (["virtualized", "==", 0.5], [1]),
        (["virtualized", "==", math.nan], [1]),
        (["virtualized", "==", " TRUE "], [1]),
        (["virtualized", "==", "1"], [1]),
        (["virtualized", "==", False], [0, 2]),
        (["virtualized", "==", "false"], [0, 2]),
        (["virtualized", ">", 1], [3]),
        (["is_64_bit", "==", True], [0, 2]),
        (["is_64_bit", "!=", "0"], [0, 2]),
    ],
)
def test_process_number_values(procs, leaf, expected):
    assert ids(procs, leaf) == expected


@pytest.fixture
def classes(open_log):
    w = PmlWriter()
    w.add_process(1)
    for ec in [PROCESS, REGISTRY, FILE_SYSTEM, 4, NETWORK, 7]:
        w.add_event(process_index=1, event_class=ec, timestamp=T0)
    return open_log(w)


@pytest.mark.parametrize(
    "op, value, expected",
    [
        ("==", "Registry", [1]),
        ("==", " File System ", [2]),
        ("==", "Profiling", [3]),
        ("==", "5", [4]),
        ("==", " 7", [5]),
        ("==", 2, [1]),
        ("==", 2.7, [1]),  # "2.700000" read as an int stops at the dot
        ("==", "Unknown", []),
        (">=", "Network", [4, 5]),
        ("!=", "Process", [1, 2, 3, 4, 5]),
    ],
)
def test_event_class_values(classes, op, value, expected):
    assert ids(classes, ["event_class", op, value]) == expected


# ---------------------------------------------------------------- names and shortcuts


@pytest.fixture
def named(open_log):
    """Events whose operation and result names exercise the exact-name shortcuts."""
    w = PmlWriter()
    w.add_process(1, process_id=4)
    pv = w.pvoid
    rows = [
        (PROCESS, 0, 0, b""),  # 0 Process Defined (operation code 0 of another class)
        (REGISTRY, 0, 0, b""),  # 1 RegOpenKey
        (REGISTRY, 2, 0xC0000034, b""),  # 2 RegCloseKey, NAME NOT FOUND
        (FILE_SYSTEM, 20, 0xC00000BE, fs_payload("C:\\a", pvoid=pv)),  # 3 CreateFile, BAD NETWORK PATH
        (FILE_SYSTEM, 20, 0xC00000C1, fs_payload("C:\\b", pvoid=pv)),  # 4 CreateFile, BAD NETWORK PATH (other code)
        (FILE_SYSTEM, 25, 0, fs_payload("C:\\c", pvoid=pv, sub_operation=5)),  # 5 shown as QueryStandardInformationFile
        (FILE_SYSTEM, 25, 0, fs_payload("C:\\d", pvoid=pv, sub_operation=99)),  # 6 shown as <Unknown>
        (FILE_SYSTEM, 25, 0, fs_payload("C:\\e", pvoid=pv)),  # 7 sub-operation 0: QueryInformationFile
        (NETWORK, 2, 0, network_payload("10.0.0.1", 1, "10.0.0.2", 2, tcp=True)),  # 8 TCP Send
        (NETWORK, 3, 0, network_payload("10.0.0.1", 1, "10.0.0.2", 2, tcp=False)),  # 9 UDP Receive
        (PROCESS, 1, 0x103, b""),  # 10 Process Create; result named by an empty text
        (FILE_SYSTEM, 99, 0xDEAD, b""),  # 11 unnamed operation and result
        (7, 0, 0, b""),  # 12 unknown event class
    ]
    for ec, op, result, details in rows:
        w.add_event(process_index=1, event_class=ec, operation=op, result=result, details=details, timestamp=T0)
    return open_log(w)


@pytest.mark.parametrize(
    "pattern, expected",
    [
        ("^CreateFile$", [3, 4]),
        ("^createfile$", [3, 4]),
        ("^RegOpenKey$", [1]),  # code 0 of class 2 only
        ("^RegOpenKey$|^RegCloseKey$", [1, 2]),
        ("^Process_Create$", [10]),  # underscore form of "Process Create"
        ("^process create$", [10]),
        ("^QueryInformationFile$", [5, 6, 7]),  # by code, whatever the sub-operation shows
        ("^QueryInformationFile$|^NoSuchOp$", [7]),  # no shortcut: the shown names are matched
        ("^Send$", [8]),
        ("^Send$|^Receive$", [8, 9]),
        ("^TCP Send$", [8]),  # not a table name: matched as text
        ("^UDP ", [9]),
        ("^No Such Op$", []),
        ("^QueryStandardInformationFile$", [5]),  # a sub-operation name is no operation name
        ("^<Unknown>$", [6]),
        ("Unknown", [6, 11, 12]),
        ("^<Unknown: 99>$", [11]),
        ("^<Unknown: 0>$", [12]),
        ("reg", [1, 2]),
        ("REG|send", [1, 2, 8]),
    ],
)
def test_operation_patterns(named, pattern, expected):
    assert ids(named, ["operation", "regex", pattern]) == expected


@pytest.mark.parametrize(
    "pattern, expected",
    [
        ("^SUCCESS$", [0, 1, 5, 6, 7, 8, 9, 12]),
        ("^SUCCESS$|^NAME NOT FOUND$", [0, 1, 2, 5, 6, 7, 8, 9, 12]),
        ("^name not found$", [2]),
        ("^NAME_NOT_FOUND$", []),  # no underscore form for results
        ("^BAD NETWORK PATH$", [3, 4]),  # one name, two codes
        ("^bad network path$|^SUCCESS$", [0, 1, 3, 4, 5, 6, 7, 8, 9, 12]),
        ("BAD NETWORK", [3, 4]),
        ("^0x", [11]),
        ("^0xDEAD$", [11]),
        ("^$", [10]),
        ("^$|^0xDEAD$", [10, 11]),
    ],
)
def test_result_patterns(named, pattern, expected):
    assert ids(named, ["result", "regex", pattern]) == expected


def test_shortcut_and_text_match_agree_where_names_are_plain(named):
    rows = named.read_events_batch(list(range(13)), ["operation", "result"], 0)
    for name in ["CreateFile", "RegOpenKey", "Process Create", "NAME NOT FOUND", "SUCCESS"]:
        field = "result" if name.isupper() else "operation"
        expected = [r["event_index"] for r in rows if r[field].upper() == name.upper()]
        assert ids(named, [field, "regex", f"^{name}$"]) == expected
        assert ids(named, {"NOT": {"NOT": [field, "regex", f"^(?:{name})$"]}}) == expected
