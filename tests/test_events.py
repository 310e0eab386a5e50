"""Reading events in batches: header formatting, process fields, paths,
categories, stack traces and the batch contract."""

import struct

import pytest

from tests.pml_writer import (
    FILE_SYSTEM,
    FILETIME_UNIX_EPOCH,
    NETWORK,
    PROCESS,
    PROFILING,
    REGISTRY,
    Payload,
    PmlWriter,
    filetime,
    fs_payload,
    load_image_payload,
    network_payload,
    process_create_payload,
    registry_payload,
)


def one_event(open_log, fields, tz=0, is_64bit=True, processes=(), hosts=(), ports=(), **event):
    w = PmlWriter(is_64bit=is_64bit)
    for p in processes:
        w.add_process(**p)
    for h in hosts:
        w.add_host(*h)
    for p in ports:
        w.add_port(*p)
    w.add_event(**event)
    return open_log(w).read_events_batch([0], fields, tz)[0]


# ---------------------------------------------------------------- header values

T = filetime(2022, 6, 18, 4, 26, 40, ticks=123)


@pytest.mark.parametrize(
    "ticks, tz, expected",
    [
        (T, 0, "2022-06-18T04:26:40.0000123"),
        (T, 3600, "2022-06-18T05:26:40.0000123"),
        (filetime(2024, 1, 1, 0, 30, 0, ticks=5), -3600, "2023-12-31T23:30:00.0000005"),
        (filetime(2024, 3, 1, 0, 0, 0), -1, "2024-02-29T23:59:59.0000000"),
        (FILETIME_UNIX_EPOCH, 0, "116444736000000000"),
        (FILETIME_UNIX_EPOCH + 1, 0, "1970-01-01T00:00:00.0000001"),
        (0, 3600, "0"),
    ],
)
def test_timestamp(open_log, ticks, tz, expected):
    assert one_event(open_log, ["timestamp"], tz, timestamp=ticks)["timestamp"] == expected


@pytest.mark.parametrize(
    "result, duration, result_text, duration_text",
    [
        (0, 12345, "SUCCESS", "0.0012345"),
        (0, 0, "SUCCESS", "0.0000000"),
        (0x103, 999, "", ""),  # found, empty name: no duration either
        (0xC0000022, 10**7 * 3 + 1, "ACCESS DENIED", "3.0000001"),
        (0xC0000000, 5, "0xC0000000", "0.0000005"),
        (0x1, 5, "0x1", "0.0000005"),
        (0xC0190003, 0, "TRANSACTION_NOT_ACTIVE", "0.0000000"),
    ],
)
def test_result_and_duration(open_log, result, duration, result_text, duration_text):
    row = one_event(open_log, ["result", "duration"], result=result, duration=duration)
    assert (row["result"], row["duration"]) == (result_text, duration_text)


@pytest.mark.parametrize(
    "event_class, operation, details, expected",
    [
        (FILE_SYSTEM, 25, fs_payload("x", sub_operation=5), "QueryStandardInformationFile"),
        (FILE_SYSTEM, 25, fs_payload("x", sub_operation=200), "<Unknown>"),
        (FILE_SYSTEM, 25, fs_payload("x", sub_operation=0), "QueryInformationFile"),
        (FILE_SYSTEM, 25, b"", "QueryInformationFile"),  # no payload: no sub-operation
        # The sub-operation table is keyed by operation only; CreateFile has no sub-operations.
        (FILE_SYSTEM, 20, fs_payload("x", sub_operation=9), "CreateFile"),
        (FILE_SYSTEM, 47, fs_payload("x", sub_operation=14), "<Unknown>"),
        (FILE_SYSTEM, 47, fs_payload("x", sub_operation=15), "ReadConfig"),
        (REGISTRY, 19, b"", "RegRestorekey"),
        (PROCESS, 99, b"", "<Unknown: 99>"),
        (7, 3, b"", "<Unknown: 3>"),
        (NETWORK, 2, network_payload("1.2.3.4", 1, "5.6.7.8", 2, tcp=True), "TCP Send"),
        (NETWORK, 3, network_payload("1.2.3.4", 1, "5.6.7.8", 2, tcp=False), "UDP Receive"),
        (NETWORK, 3, b"\x04", "Receive"),  # one byte: no protocol
        (PROFILING, 2, b"", "Debug Output Profiling"),
    ],
)
def test_operation(open_log, event_class, operation, details, expected):
    row = one_event(open_log, ["operation"], event_class=event_class, operation=operation, details=details)
    assert row["operation"] == expected


@pytest.mark.parametrize("event_class, text", [(0, "Unknown"), (3, "File System"), (5, "Network"), (6, "6")])
def test_event_class(open_log, event_class, text):
    assert one_event(open_log, ["event_class"], event_class=event_class)["event_class"] == text


# ---------------------------------------------------------------- process fields

PROC_FIELDS = ["process_index", "process_name", "pid", "parent_pid", "image_path", "command_line", "user", "company",
               "version", "description", "integrity", "session", "authentication_id", "virtualized", "is_64_bit"]


def test_process_fields(open_log):
    proc = dict(process_index=3, process_id=88, parent_process_id=4, process_name="a.exe", image_path="C:\\a.exe",
                command_line="a -x", user="u", company="c", version="v", description="d", integrity="Low",
                session_number=2, authentication_id=0x1_0000_03E7, is_virtualized=1, is_64bit=0)
    row = one_event(open_log, PROC_FIELDS, processes=[proc], process_index=3)
    assert list(row.items()) == [
        ("event_index", 0), ("process_index", 3), ("process_name", "a.exe"), ("pid", 88), ("parent_pid", 4),
        ("image_path", "C:\\a.exe"), ("command_line", "a -x"), ("user", "u"), ("company", "c"), ("version", "v"),
        ("description", "d"), ("integrity", "Low"), ("session", 2), ("authentication_id", "00000001:000003e7"),
        ("virtualized", True), ("is_64_bit", False),
    ]


def test_no_process_and_virtualized_na(open_log):
    w = PmlWriter()
    w.add_process(1, is_virtualized=2)
    w.add_event(process_index=1)
    w.add_event(process_index=42)
    rows = open_log(w).read_events_batch([0, 1], PROC_FIELDS, 0)
    assert rows[0]["virtualized"] == "n/a"
    assert rows[1] == {
        "event_index": 1, "process_index": 42, "process_name": "", "pid": 0, "parent_pid": 0, "image_path": "",
        "command_line": "", "user": "", "company": "", "version": "", "description": "", "integrity": "",
        "session": 0, "authentication_id": "00000000:00000000", "virtualized": False, "is_64_bit": False,
    }


# ---------------------------------------------------------------- paths


@pytest.fixture(params=[8, 4], ids=["64bit", "32bit"])
def pvoid(request):
    return request.param


def test_paths_by_class(open_log, pvoid):
    w = PmlWriter(is_64bit=pvoid == 8)
    cases = [
        (PROCESS, 1, process_create_payload("C:\\new.exe", block_a=b"\1" * 3, block_b=b"\2" * 5), "C:\\new.exe"),
        (PROCESS, 0, process_create_payload("C:\\def.exe", ascii=True), "C:\\def.exe"),
        (PROCESS, 5, load_image_payload("C:\\x.dll", pvoid=pvoid), "C:\\x.dll"),
        (PROCESS, 2, process_create_payload("C:\\exit.exe"), ""),  # other process operations: no path
        (REGISTRY, 0, registry_payload(0, "HKLM\\A"), "HKLM\\A"),
        (REGISTRY, 5, registry_payload(5, "HKLM\\B"), "HKLM\\B"),
        (REGISTRY, 4, registry_payload(4, "HKLM\\C"), "HKLM\\C"),
        (REGISTRY, 12, registry_payload(12, "HKLM\\D"), "HKLM\\D"),
        (REGISTRY, 2, registry_payload(2, "HKLM\\E"), "HKLM\\E"),
        (REGISTRY, 30, registry_payload(30, "HKLM\\F"), "HKLM\\F"),  # beyond the skip table: 0
        (FILE_SYSTEM, 20, fs_payload("C:\\f.txt", pvoid=pvoid), "C:\\f.txt"),
        (FILE_SYSTEM, 20, fs_payload("C:\\a.txt", pvoid=pvoid, ascii=True), "C:\\a.txt"),
        (FILE_SYSTEM, 32, fs_payload("C:\\Windows", pvoid=pvoid, sub_operation=1, name_filter="a.txt"), "C:\\Windows\\a.txt"),
        (FILE_SYSTEM, 32, fs_payload("D:\\", pvoid=pvoid, sub_operation=1, name_filter="b"), "D:\\b"),
        (FILE_SYSTEM, 32, fs_payload("D:\\x", pvoid=pvoid, sub_operation=2, name_filter="b"), "D:\\x"),
        (FILE_SYSTEM, 32, fs_payload("D:\\x", pvoid=pvoid, sub_operation=1, name_filter=""), "D:\\x"),
        (PROFILING, 0, b"\0" * 64, ""),
        (9, 0, b"\0" * 64, ""),
    ]
    for event_class, op, details, _ in cases:
        w.add_event(event_class=event_class, operation=op, details=details)
    rows = open_log(w).read_events_batch(list(range(len(cases))), ["path"], 0)
    assert [r["path"] for r in rows] == [c[3] for c in cases]


@pytest.mark.parametrize(
    "details, expected",
    [
        (registry_payload(0, "", ascii=False), ""),  # count 0
        (registry_payload(0, "HKLM\\Run")[:-2], ""),  # characters reach past the payload
        (registry_payload(0, b"\0\0\0", ascii=True), ""),  # all-zero single-byte path
        (registry_payload(0, "ab\0\0"), "ab"),  # trailing NULs dropped
        (registry_payload(0, b"a\0b", ascii=True), "a\0b"),  # inner NUL of a single-byte text kept
        (registry_payload(0, "a\0b"), "a"),  # UTF-16 conversion stops at a zero unit
        (b"\x05", ""),  # shorter than the info word
    ],
)
def test_path_edges(open_log, details, expected):
    assert one_event(open_log, ["path"], event_class=REGISTRY, operation=0, details=details)["path"] == expected


def test_filesystem_path_needs_the_fixed_block(open_log, pvoid):
    short = fs_payload("C:\\x", pvoid=pvoid)[: 5 * pvoid + 27]
    assert one_event(open_log, ["path"], is_64bit=pvoid == 8, event_class=FILE_SYSTEM, operation=20,
                     details=short)["path"] == ""


@pytest.mark.parametrize(
    "src, dst, tcp, hosts, ports, expected",
    [
        ("192.168.1.10", "10.0.0.5", True, (), (), "192.168.1.10:555 -> 10.0.0.5:443"),
        ("::1", "fe80::1", False, (), (),
         "0000:0000:0000:0000:0000:0000:0000:0001:555 -> fe80:0000:0000:0000:0000:0000:0000:0001:443"),
        ("192.168.1.10", "10.0.0.5", True, [("10.0.0.5", "srv.local")], [(443, 1, "https"), (555, 0, "x")],
         "192.168.1.10:555 -> srv.local:https"),
        # Port names are per protocol: 443 is named for TCP only.
        ("192.168.1.10", "10.0.0.5", False, [], [(443, 1, "https"), (555, 0, "udp555")],
         "192.168.1.10:udp555 -> 10.0.0.5:443"),
        # A found but empty host name is not used; a found empty port name is.
        ("192.168.1.10", "10.0.0.5", True, [("192.168.1.10", "")], [(443, 1, "")], "192.168.1.10:555 -> 10.0.0.5:"),
    ],
)
def test_network_paths(open_log, src, dst, tcp, hosts, ports, expected):
    row = one_event(open_log, ["path"], hosts=hosts, ports=ports, event_class=NETWORK, operation=2,
                    details=network_payload(src, 555, dst, 443, tcp=tcp))
    assert row["path"] == expected


def test_network_path_needs_44_bytes(open_log):
    details = network_payload("1.2.3.4", 1, "5.6.7.8", 2)[:43]
    assert one_event(open_log, ["path"], event_class=NETWORK, operation=2, details=details)["path"] == ""


def test_host_and_port_tables(open_log):
    w = PmlWriter()
    w.add_host("10.0.0.1", "first")
    w.add_host("10.0.0.1", "second")  # same 16 bytes: the later one wins
    w.add_port(443, 0x0100, "tcp-by-flag")  # any non-zero flag means TCP
    w.add_event(event_class=NETWORK, operation=5, details=network_payload("10.0.0.2", 443, "10.0.0.1", 443))
    assert open_log(w).read_events_batch([0], ["path"], 0)[0]["path"] == "10.0.0.2:tcp-by-flag -> second:tcp-by-flag"


@pytest.mark.parametrize(
    "tweak",
    [
        lambda w: setattr(w, "host_count", 2_000_000),  # too many hosts: no names at all
        lambda w: setattr(w, "port_count", 0),  # no port names, hosts kept
        lambda w: setattr(w, "hosts_raw", b"\0\0"),  # region too small
    ],
)
def test_host_port_table_limits_never_fail(open_log, tweak):
    w = PmlWriter()
    w.add_host("10.0.0.1", "h")
    w.add_port(80, 1, "http")
    w.add_event(event_class=NETWORK, operation=5, details=network_payload("10.0.0.2", 80, "10.0.0.1", 80))
    tweak(w)
    path = open_log(w).read_events_batch([0], ["path"], 0)[0]["path"]
    assert path in ("10.0.0.2:80 -> h:80", "10.0.0.2:80 -> 10.0.0.1:80")


# ---------------------------------------------------------------- categories


def _fs(op, sub=0, pvoid=8, **kw):
    details = fs_payload("C:\\f", pvoid=pvoid, sub_operation=sub, **kw)
    return dict(event_class=FILE_SYSTEM, operation=op, details=details, is_64bit=pvoid == 8)


@pytest.mark.parametrize(
    "event, expected",
    [
        (dict(event_class=REGISTRY, operation=1, details=registry_payload(1, "K"), extra=struct.pack("<II", 0, 1)), "Write"),
        (dict(event_class=REGISTRY, operation=0, details=registry_payload(0, "K"), extra=struct.pack("<II", 0, 1)), "Write"),
        (dict(event_class=REGISTRY, operation=1, details=registry_payload(1, "K"), extra=struct.pack("<II", 0, 2)), "Read"),
        (dict(event_class=REGISTRY, operation=1, details=registry_payload(1, "K")), "Read"),
        (dict(event_class=REGISTRY, operation=4, details=registry_payload(4, "K"), extra=struct.pack("<II", 0, 1)), "Write"),
        (dict(event_class=REGISTRY, operation=17, details=registry_payload(17, "K")), "Read Metadata"),
        (dict(event_class=REGISTRY, operation=2, details=registry_payload(2, "K")), ""),
        (dict(_fs(20), extra=struct.pack("<I", 1)), ""),
        (dict(_fs(20), extra=struct.pack("<I", 0)), "Write"),
        (dict(_fs(20), extra=struct.pack("<I", 3)), "Write"),
        (_fs(20, fields={27: ("u8", 1)}), ""),
        (_fs(20, fields={27: ("u8", 6)}), ""),
        (_fs(20, fields={27: ("u8", 5)}), "Write"),
        (_fs(20, fields={27: ("u8", 0)}), "Write"),
        (_fs(20, pvoid=4, fields={23: ("u8", 2), 27: ("u8", 1)}), "Write"),
        (_fs(26, sub=13, after=b"\x01"), "Write"),
        (_fs(26, sub=13, after=b"\x00"), "Write Metadata"),
        (_fs(26, sub=64, after=b"\x01\0\0\0"), "Write"),
        (_fs(26, sub=64, after=b"\x01\0\0"), "Write Metadata"),  # needs four bytes
        (_fs(26, sub=10), "Write"),
        (_fs(26, sub=11), "Write"),
        (_fs(26, sub=4), "Write Metadata"),
        (_fs(26, sub=0), "Write Metadata"),
        (_fs(32, sub=1), "Read Metadata"),
        (_fs(32, sub=2), "Read Metadata"),
        (_fs(32, sub=3), ""),
        (_fs(33, fields={32: ("u32", 0x0009C040)}), "Write Metadata"),
        (_fs(33, fields={32: ("u32", 0x000900A8)}), "Read"),
        (_fs(33, fields={32: ("u32", 0x12345)}), ""),
        (_fs(23), "Read"),
        (dict(event_class=FILE_SYSTEM, operation=23), "Read"),  # no payload: base category
        (dict(event_class=NETWORK, operation=2, details=network_payload("1.1.1.1", 1, "2.2.2.2", 2)), ""),
    ],
)
def test_category(open_log, event, expected):
    assert one_event(open_log, ["category"], **event)["category"] == expected


def test_filesystem_control_category_needs_40_bytes(open_log):
    details = fs_payload("", fields={32: ("u32", 0x0009C040)})[:39]
    row = one_event(open_log, ["category"], event_class=FILE_SYSTEM, operation=33, details=details)
    assert row["category"] == ""


# ---------------------------------------------------------------- batch contract


def test_batch_order_repeats_and_field_selection(open_log):
    w = PmlWriter()
    w.add_process(1, process_id=11)
    for i in range(6):
        w.add_event(process_index=1, tid=i)
    r = open_log(w)
    rows = r.read_events_batch([5, 5, 2], ["tid", "nope", "tid", "event_index", "Pid", "pid"], 0)
    assert [list(x.items()) for x in rows] == [
        [("event_index", 5), ("tid", 5), ("pid", 11)],
        [("event_index", 5), ("tid", 5), ("pid", 11)],
        [("event_index", 2), ("tid", 2), ("pid", 11)],
    ]
    assert r.read_events_batch([0], [], 0) == [{"event_index": 0}]
    assert r.read_events_batch([], ["pid"], 0) == []


@pytest.mark.parametrize(
    "indices, exc, message",
    [
        ([0, 6], IndexError, "event index 6 out of range [0, 6)"),
        ([-1], IndexError, "event index -1 out of range [0, 6)"),
        (["0"], RuntimeError, "Unable to cast Python instance of type"),
        ([1.0], RuntimeError, "Unable to cast Python instance of type"),
    ],
)
def test_batch_errors(open_log, indices, exc, message):
    w = PmlWriter()
    for _ in range(6):
        w.add_event()
    with pytest.raises(exc) as e:
        open_log(w).read_events_batch(indices, ["pid"], 0)
    assert str(e.value).startswith(message)


def test_field_name_must_be_text(open_log):
    w = PmlWriter()
    w.add_event()
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type"):
        open_log(w).read_events_batch([0], [1], 0)


@pytest.mark.parametrize("offset", [2**32 + 5, 0xFFFFFFFF, "straddle"])
def test_invalid_event_offset(open_log, offset):
    w = PmlWriter()
    w.add_event()
    w.add_event()
    data = w.build()
    if offset == "straddle":
        offset = len(data) - 51
    w.event_offsets = [w.layout["event_offsets"][0], offset]
    r = open_log(w)
    assert r.read_events_batch([0], ["tid"], 0) == [{"event_index": 0, "tid": 0}]
    with pytest.raises(RuntimeError, match="^event 1 has invalid offset$"):
        r.read_events_batch([0, 1], ["tid"], 0)


def test_stacktrace(open_log, pvoid):
    top = 0xFFFF_8000_0000_1234 if pvoid == 8 else 0x8000_1234
    row = one_event(open_log, ["stacktrace"], is_64bit=pvoid == 8, stack=[top, 1, 2])
    assert row["stacktrace"] == [top, 1, 2]


def test_stacktrace_cut_by_end_of_file(write_log):
    from nimbrel_reader import NimbrelReaderCore

    w = PmlWriter()
    w.add_event(stack_depth=3, stack=[9, 10])
    data = w.build()
    first = w.layout["event_offsets"][0]
    # A copy of the record placed so that the file ends inside its second frame.
    tail = data[first : first + 52 + 8 + 4]
    moved = len(data)
    data = PmlWriter.patch(data + tail, w.layout["offsets_array_offset"], struct.pack("<IB", moved, 0))
    r = NimbrelReaderCore(write_log(data))
    assert r.read_events_batch([0], ["stacktrace"], 0)[0]["stacktrace"] == [9, 0, 0]
    r.close()


def test_detail_without_payload_is_empty_dict(open_log):
    row = one_event(open_log, ["detail", "detail"], event_class=FILE_SYSTEM, operation=20)
    assert row == {"event_index": 0, "detail": {}}


def test_values_computed_once_per_event(open_log):
    row = one_event(open_log, ["path", "category", "path", "category"], event_class=FILE_SYSTEM, operation=23,
                    details=fs_payload("C:\\r"))
    assert list(row.items()) == [("event_index", 0), ("path", "C:\\r"), ("category", "Read")]


# ---------------------------------------------------------------- texts that are not UTF-8


def test_undecodable_texts_do_not_cost_the_call(open_log):
    w = PmlWriter(computer_name="PC\ud800")
    w.add_process(1, process_name="evil\udc00.exe")
    w.add_event(process_index=1, event_class=REGISTRY, operation=0,
                details=registry_payload(0, b"HKLM\\caf\xe9", ascii=True))
    w.add_event(process_index=1, event_class=REGISTRY, operation=0, details=registry_payload(0, "ok"))
    r = open_log(w)
    assert r.system_details()["Computer Name"] == "PC\ud800"
    assert r.processes(0)[0]["process_name"] == "evil\udc00.exe"
    rows = r.read_events_batch([0, 1], ["process_name", "path"], 0)
    assert rows[0]["process_name"] == "evil\udc00.exe"
    assert rows[0]["path"] == "HKLM\\caf\udce9"
    assert rows[0]["path"].encode("utf-8", "surrogateescape") == b"HKLM\\caf\xe9"
    assert rows[1]["path"] == "ok"
