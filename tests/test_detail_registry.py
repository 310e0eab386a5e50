"""The "detail" of registry events: request fields, results and value data."""

import struct

import pytest

from tests.pml_payloads_other import (
    key_counts_record,
    key_name_record,
    open_result,
    reg_enum_key_payload,
    reg_enum_value_payload,
    reg_multi_sz,
    reg_open_payload,
    reg_query_key_payload,
    reg_query_value_payload,
    reg_second_string_payload,
    reg_set_info_key_payload,
    reg_set_value_payload,
    reg_sz,
    utf16,
    value_full_info,
    value_partial_info,
)
from tests.pml_writer import REGISTRY, PmlWriter, registry_payload

REG_NONE, REG_SZ, REG_EXPAND_SZ, REG_BINARY, REG_DWORD, REG_DWORD_BE, REG_MULTI_SZ, REG_QWORD = 0, 1, 2, 3, 4, 5, 7, 11
OPEN, CREATE, CLOSE, QUERY_KEY, SET_VALUE, QUERY_VALUE, ENUM_VALUE, ENUM_KEY, SET_INFO = 0, 1, 2, 3, 4, 5, 6, 7, 8
DELETE_VALUE, LOAD_KEY, RENAME_KEY = 10, 12, 14
FT = 0x01DA_5B3C_1234_5678
BIN200 = bytes(range(200))


def detail_items(open_log, operation, details, extra=None):
    w = PmlWriter()
    w.add_process(1, process_id=10)
    w.add_event(process_index=1, event_class=REGISTRY, operation=operation, details=details, extra=extra)
    row = open_log(w).read_events_batch([0], ["detail"], 0)[0]
    return list(row["detail"].items())


CASES = [
    # RegOpenKey / RegCreateKey: access mask, granted access only for MAXIMUM_ALLOWED, disposition
    ("open-no-extra", OPEN, reg_open_payload(0x20019), None, [("Desired Access", "Read")]),
    ("open-maximum-granted", OPEN, reg_open_payload(0x2000000), open_result(0x20019, 2),
     [("Desired Access", "Maximum Allowed"), ("Granted Access", "Read"), ("Disposition", "REG_OPENED_EXISTING_KEY")]),
    ("create-maximum-same", CREATE, reg_open_payload(0x2000000, operation=CREATE), open_result(0x2000000, 1),
     [("Desired Access", "Maximum Allowed"), ("Disposition", "REG_CREATED_NEW_KEY")]),
    ("create-disposition-only", CREATE, reg_open_payload(0xF003F, operation=CREATE), open_result(1),
     [("Desired Access", "All Access"), ("Disposition", "REG_CREATED_NEW_KEY")]),
    ("open-unnamed-disposition", OPEN, reg_open_payload(0x20019), open_result(0x1, 7), [("Desired Access", "Read")]),
    ("open-short-payload", OPEN, reg_open_payload(0x20019)[:6], None, [("Desired Access", "None 0x0")]),
    # RegQueryKey
    ("query-key-unnamed-class", QUERY_KEY, reg_query_key_payload(12), key_name_record("Run", 12), []),
    ("query-key-length", QUERY_KEY, reg_query_key_payload(2, length=60), None, [("Query", "Full"), ("Length", "60")]),
    ("query-key-trust-no-length", QUERY_KEY, reg_query_key_payload(8, length=60), None, [("Query", "Trust")]),
    ("query-key-basic", QUERY_KEY, reg_query_key_payload(0), key_name_record("Run", 12),
     [("Query", "Basic"), ("Name", "Run")]),
    ("query-key-node", QUERY_KEY, reg_query_key_payload(1), key_name_record("Nöde", 20),
     [("Query", "Node"), ("Name", "Nöde")]),
    ("query-key-name-too-long", QUERY_KEY, reg_query_key_payload(0), key_name_record("Run", 12, name_len=100),
     [("Query", "Basic")]),
    ("query-key-name-odd-length", QUERY_KEY, reg_query_key_payload(0), key_name_record("Run", 12, name_len=5),
     [("Query", "Basic"), ("Name", "Ru")]),
    ("query-key-full", QUERY_KEY, reg_query_key_payload(2), key_counts_record(20, 5, 32, 7, 36),
     [("Query", "Full"), ("SubKeys", 5), ("Values", 7)]),
    ("query-key-full-short", QUERY_KEY, reg_query_key_payload(2), key_counts_record(20, 5, 32, 7, 28),
     [("Query", "Full"), ("SubKeys", 5), ("Values", 0)]),
    ("query-key-cached", QUERY_KEY, reg_query_key_payload(4), key_counts_record(12, 3, 20, 9, 24),
     [("Query", "Cached"), ("SubKeys", 3), ("Values", 9)]),
    ("query-key-flags", QUERY_KEY, reg_query_key_payload(5), open_result(0x1F), [("Query", "Flags"), ("UserFlags", "0x1f")]),
    ("query-key-handle-tags-short", QUERY_KEY, reg_query_key_payload(7), b"\x01\x02",
     [("Query", "HandleTags"), ("HandleTags", "0x0")]),
    ("query-key-truncated", QUERY_KEY, reg_query_key_payload(2, length=60)[:6], None,
     [("Query", "Basic"), ("Length", "0")]),
    # RegEnumKey
    ("enum-key-no-extra", ENUM_KEY, reg_enum_key_payload(3, 0, length=40), None, [("Index", "3"), ("Length", "40")]),
    ("enum-key-name", ENUM_KEY, reg_enum_key_payload(1, 3), key_name_record("Sub", 0), [("Index", "1"), ("Name", "Sub")]),
    ("enum-key-basic", ENUM_KEY, reg_enum_key_payload(2, 0), key_name_record("B", 12), [("Index", "2"), ("Name", "B")]),
    ("enum-key-other-class", ENUM_KEY, reg_enum_key_payload(4, 2, length=9), open_result(1), [("Index", "4"), ("Length", "9")]),
    # RegSetValue: data after the path, or in the extra block
    ("set-dword-extra", SET_VALUE, reg_set_value_payload(REG_DWORD, length=4, data_length=4),
     struct.pack("<I", 0x12345678), [("Type", "REG_DWORD"), ("Length", "4"), ("Data", 0x12345678)]),
    ("set-sz", SET_VALUE, reg_set_value_payload(REG_SZ, reg_sz("hi")), None,
     [("Type", "REG_SZ"), ("Length", "6"), ("Data", "hi")]),
    ("set-sz-odd-bytes", SET_VALUE, reg_set_value_payload(REG_SZ, utf16("abc") + b"\0"), None,
     [("Type", "REG_SZ"), ("Length", "7"), ("Data", "abc")]),
    ("set-sz-captured-shorter", SET_VALUE, reg_set_value_payload(REG_EXPAND_SZ, reg_sz("%x%"), length=100), None,
     [("Type", "REG_EXPAND_SZ"), ("Length", "100"), ("Data", "%x%")]),
    ("set-sz-past-payload", SET_VALUE, reg_set_value_payload(REG_SZ, b"a\0", data_length=10, length=10), None,
     [("Type", "REG_SZ"), ("Length", "10")]),
    ("set-sz-nothing-captured", SET_VALUE, reg_set_value_payload(REG_SZ, length=8, data_length=0), None,
     [("Type", "REG_SZ"), ("Length", "8"), ("Data", "")]),
    ("set-binary", SET_VALUE, reg_set_value_payload(REG_BINARY, b"\x00\xab\xff"), None,
     [("Type", "REG_BINARY"), ("Length", "3"), ("Data", "00abff")]),
    ("set-binary-truncated", SET_VALUE, reg_set_value_payload(REG_BINARY, b"\x01\x02", length=10, data_length=10),
     None, [("Type", "REG_BINARY"), ("Length", "10"), ("Data", "0102")]),
    ("set-dword-short-length", SET_VALUE, reg_set_value_payload(REG_DWORD, b"\x01\x02"), None,
     [("Type", "REG_DWORD"), ("Length", "2")]),
    ("set-dword-big-endian", SET_VALUE, reg_set_value_payload(REG_DWORD_BE, b"\0\0\0\x05"), None,
     [("Type", "REG_DWORD_BIG_ENDIAN"), ("Length", "4")]),
    ("set-qword", SET_VALUE, reg_set_value_payload(REG_QWORD, struct.pack("<Q", 2**63 + 5)), None,
     [("Type", "REG_QWORD"), ("Length", "8"), ("Data", 2**63 + 5)]),
    ("set-none-empty", SET_VALUE, reg_set_value_payload(REG_NONE), None, [("Type", "REG_NONE"), ("Length", "0")]),
    ("set-multi-sz", SET_VALUE, reg_set_value_payload(REG_MULTI_SZ, reg_multi_sz(["a", "", "b"])), None,
     [("Type", "REG_MULTI_SZ"), ("Length", "12"), ("Data", "a, , b")]),
    ("set-unnamed-type", SET_VALUE, reg_set_value_payload(20, b"\1\2\3\4"), None, [("Type", "20"), ("Length", "4")]),
    ("set-extra-too-short", SET_VALUE, reg_set_value_payload(REG_SZ, length=10, data_length=10), b"a\0b\0",
     [("Type", "REG_SZ"), ("Length", "10")]),
    # RegQueryValue / RegEnumValue with basic or partial information
    ("query-value-no-extra", QUERY_VALUE, reg_query_value_payload(2, length=77), None, [("Length", "77")]),
    ("query-value-extra-short", QUERY_VALUE, reg_query_value_payload(2), b"\0" * 8, []),
    ("query-value-binary-212", QUERY_VALUE, reg_query_value_payload(2), value_partial_info(REG_BINARY, BIN200),
     [("Type", "REG_BINARY"), ("Length", "200"), ("Data", BIN200.hex())]),
    ("query-value-binary-216", QUERY_VALUE, reg_query_value_payload(2),
     value_partial_info(REG_BINARY, BIN200, tail=b"\0" * 4), [("Type", "REG_BINARY"), ("Length", "200"), ("Data", "")]),
    ("query-value-dword", QUERY_VALUE, reg_query_value_payload(2), value_partial_info(REG_DWORD, struct.pack("<I", 7)),
     [("Type", "REG_DWORD"), ("Length", "4"), ("Data", 7)]),
    ("query-value-basic", QUERY_VALUE, reg_query_value_payload(0), value_partial_info(REG_SZ, data_length=0),
     [("Type", "REG_SZ"), ("Length", "0")]),
    ("query-value-multi-sz-long", QUERY_VALUE, reg_query_value_payload(2),
     value_partial_info(REG_MULTI_SZ, reg_multi_sz(["x" * 150, "y"]), tail=b"\0" * 8),
     [("Type", "REG_MULTI_SZ"), ("Length", "308"), ("Data", "x" * 150 + ", y")]),
    ("enum-value-no-extra", ENUM_VALUE, reg_enum_value_payload(5, 1, length=3), None, [("Index", "5"), ("Length", "3")]),
    ("enum-value-basic", ENUM_VALUE, reg_enum_value_payload(5, 0), value_partial_info(REG_SZ, data_length=9),
     [("Index", "5"), ("Type", "REG_SZ")]),
    ("enum-value-partial", ENUM_VALUE, reg_enum_value_payload(0, 2), value_partial_info(REG_SZ, reg_sz("v")),
     [("Index", "0"), ("Type", "REG_SZ"), ("Length", "4"), ("Data", "v")]),
    # Full information: Name fitting, shown or withheld data
    ("enum-full-sz", ENUM_VALUE, reg_enum_value_payload(0, 1), value_full_info(REG_SZ, reg_sz("hello"), name="Val"),
     [("Index", "0"), ("Name", "Val"), ("Type", "REG_SZ"), ("Length", "12"), ("Data", "hello")]),
    ("enum-full-sz-300-not-fit", ENUM_VALUE, reg_enum_value_payload(1, 1),
     value_full_info(REG_SZ, reg_sz("s" * 149), name="Val", tail=b"\0\0"),
     [("Index", "1"), ("Name", "Val"), ("Type", "REG_SZ"), ("Length", "300"), ("Data", "")]),
    ("enum-full-sz-300-exact", ENUM_VALUE, reg_enum_value_payload(1, 1),
     value_full_info(REG_SZ, reg_sz("s" * 149), name="Val"),
     [("Index", "1"), ("Name", ""), ("Type", "REG_SZ"), ("Length", "300"), ("Data", "s" * 149)]),
    ("enum-full-expand-default-hive", ENUM_VALUE, reg_enum_value_payload(0, 1, path="HKU\\.DEFAULT\\Env"),
     value_full_info(REG_EXPAND_SZ, reg_sz("e" * 49), name="P", tail=b"\1\2\3\4"),
     [("Index", "0"), ("Name", "P"), ("Type", "REG_EXPAND_SZ"), ("Length", "100"), ("Data", "")]),
    ("enum-full-expand-other-hive", ENUM_VALUE, reg_enum_value_payload(0, 1, path="HKCU\\Env"),
     value_full_info(REG_EXPAND_SZ, reg_sz("e" * 49), name="P", tail=b"\1\2\3\4"),
     [("Index", "0"), ("Name", "P"), ("Type", "REG_EXPAND_SZ"), ("Length", "100"), ("Data", "e" * 49)]),
    ("enum-full-expand-ascii-default", ENUM_VALUE, reg_enum_value_payload(0, 1, path="HKU\\.Default", ascii=True),
     value_full_info(REG_EXPAND_SZ, reg_sz("e" * 49), name="P", tail=b"\1\2\3\4"),
     [("Index", "0"), ("Name", "P"), ("Type", "REG_EXPAND_SZ"), ("Length", "100"), ("Data", "")]),
    ("enum-full-expand-filler", ENUM_VALUE, reg_enum_value_payload(0, 1),
     value_full_info(REG_EXPAND_SZ, reg_sz("%p%"), name="P", tail=b"\xff\xff"),
     [("Index", "0"), ("Name", "P"), ("Type", "REG_EXPAND_SZ"), ("Length", "8"), ("Data", "")]),
    ("enum-full-multi-sz-limit", ENUM_VALUE, reg_enum_value_payload(2, 1),
     value_full_info(REG_MULTI_SZ, reg_multi_sz(["a", "x" * 49, "b"]), name="n" * 40),
     [("Index", "2"), ("Name", "n" * 40), ("Type", "REG_MULTI_SZ"), ("Length", "110"), ("Data", "a, , b")]),
    ("enum-full-multi-sz-long-name", ENUM_VALUE, reg_enum_value_payload(2, 1),
     value_full_info(REG_MULTI_SZ, reg_multi_sz(["a"]), name="n" * 81),
     [("Index", "2"), ("Name", ""), ("Type", "REG_MULTI_SZ"), ("Length", "6"), ("Data", "a")]),
    ("enum-full-binary-name-fit", ENUM_VALUE, reg_enum_value_payload(9, 1),
     value_full_info(REG_BINARY, bytes(40), name="b" * 26),
     [("Index", "9"), ("Name", "b" * 26), ("Type", "REG_BINARY"), ("Length", "40"), ("Data", "00" * 40)]),
    ("enum-full-binary-name-too-long", ENUM_VALUE, reg_enum_value_payload(9, 1),
     value_full_info(REG_BINARY, bytes(40), name="b" * 27),
     [("Index", "9"), ("Name", ""), ("Type", "REG_BINARY"), ("Length", "40"), ("Data", "00" * 40)]),
    ("enum-full-name-past-extra", ENUM_VALUE, reg_enum_value_payload(0, 1),
     value_full_info(REG_DWORD, struct.pack("<I", 3), name="x", data_offset=24, name_len=200),
     [("Index", "0"), ("Name", ""), ("Type", "REG_DWORD"), ("Length", "4"), ("Data", 3)]),
    ("enum-full-short-record", ENUM_VALUE, reg_enum_value_payload(0, 1), value_partial_info(REG_SZ, b"\0" * 4),
     [("Index", "0")]),
    ("enum-full-empty-data", ENUM_VALUE, reg_enum_value_payload(0, 1), value_full_info(REG_SZ, name="E"),
     [("Index", "0"), ("Name", "E"), ("Type", "REG_SZ"), ("Length", "0"), ("Data", "")]),
    ("enum-full-offset-outside", ENUM_VALUE, reg_enum_value_payload(0, 1),
     value_full_info(REG_DWORD, struct.pack("<I", 3), data_offset=40)[:30],
     [("Index", "0"), ("Name", ""), ("Type", "REG_DWORD"), ("Length", "4"), ("Data", "")]),
    # A block shorter than its 24-byte head allows no data at all, not data
    # up to the end of the file.
    ("enum-full-block-shorter-than-head", ENUM_VALUE, reg_enum_value_payload(0, 1),
     value_full_info(REG_MULTI_SZ, data_offset=16, data_length=0xFFFFFFFF)[:20],
     [("Index", "0"), ("Name", ""), ("Type", "REG_MULTI_SZ"), ("Length", "4294967295")]),
    ("query-full-block-shorter-than-head", QUERY_VALUE, reg_query_value_payload(1),
     value_full_info(REG_BINARY, b"\1\2\3\4", data_offset=16),
     [("Type", "REG_BINARY"), ("Length", "4")]),
    ("query-full-dword", QUERY_VALUE, reg_query_value_payload(1), value_full_info(REG_DWORD, struct.pack("<I", 9), name="ab"),
     [("Type", "REG_DWORD"), ("Length", "4"), ("Data", 9)]),
    ("query-full-qword", QUERY_VALUE, reg_query_value_payload(1), value_full_info(REG_QWORD, struct.pack("<Q", 1), name="ab"),
     [("Type", "REG_QWORD"), ("Length", "8"), ("Data", 1)]),
    ("query-full-expand-exact-200", QUERY_VALUE, reg_query_value_payload(1),
     value_full_info(REG_EXPAND_SZ, reg_sz("q" * 99), name="ab"),
     [("Type", "REG_EXPAND_SZ"), ("Length", "200"), ("Data", "q" * 99)]),
    ("query-full-unnamed-type", QUERY_VALUE, reg_query_value_payload(1), value_full_info(30, b"\1\2", name="ab"),
     [("Type", "30"), ("Length", "2"), ("Data", "")]),
    ("query-full-sz-odd-byte-count", QUERY_VALUE, reg_query_value_payload(1),
     value_full_info(REG_SZ, utf16("abcd"), tail=b"\0"),
     [("Type", "REG_SZ"), ("Length", "8"), ("Data", "ab")]),
    # RegSetInfoKey
    ("set-info-write-time", SET_INFO, reg_set_info_key_payload(0, 8, after=struct.pack("<Q", FT)), None,
     [("KeySetInformationClass", "KeyWriteTimeInformation"), ("Length", 8), ("LastWriteTime", FT)]),
    ("set-info-wow64-extra", SET_INFO, reg_set_info_key_payload(1, 4), struct.pack("<I", 0x200),
     [("KeySetInformationClass", "KeyWow64FlagsInformation"), ("Length", 4), ("Wow64Flags", 0x200)]),
    ("set-info-handle-tags-missing", SET_INFO, reg_set_info_key_payload(5, 4), None,
     [("KeySetInformationClass", "KeySetHandleTagsInformation"), ("Length", 4)]),
    ("set-info-write-time-short", SET_INFO, reg_set_info_key_payload(0, 8, after=b"\1\2\3\4"), None,
     [("KeySetInformationClass", "KeyWriteTimeInformation"), ("Length", 8), ("LastWriteTime", 0)]),
    ("set-info-unknown", SET_INFO, reg_set_info_key_payload(3, 4, after=b"\1\2\3\4"), None,
     [("KeySetInformationClass", "<Unknown>"), ("Length", 4)]),
    # RegLoadKey / RegRenameKey: the second string
    ("load-hive", LOAD_KEY, reg_second_string_payload(LOAD_KEY, "C:\\hive.dat"), None, [("Hive Path", "C:\\hive.dat")]),
    ("rename-ascii", RENAME_KEY, reg_second_string_payload(RENAME_KEY, "New\"Key", ascii=True), None,
     [("New Name", 'New"Key')]),
    ("rename-past-payload", RENAME_KEY, reg_second_string_payload(RENAME_KEY, "abc", count=50), None, []),
    ("rename-empty", RENAME_KEY, reg_second_string_payload(RENAME_KEY, ""), None, []),
    ("rename-short", RENAME_KEY, b"\x01\x00\x03", None, []),
    # Operations without details
    ("close", CLOSE, registry_payload(CLOSE, "HKLM\\X"), open_result(1, 2), []),
    ("delete-value", DELETE_VALUE, registry_payload(DELETE_VALUE, "HKLM\\X"), None, []),
    ("unknown-op", 20, registry_payload(20, "HKLM\\X"), None, []),
]


@pytest.mark.parametrize("operation, details, extra, expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_registry_detail(open_log, operation, details, extra, expected):
    assert detail_items(open_log, operation, details, extra) == expected


def _log_with_extra_at_file_end(block, tail_after=b""):
    """A RegQueryValue event whose extra block is the last thing in the file, followed by `tail_after`."""
    w = PmlWriter()
    w.add_process(1)
    e = w.add_event(process_index=1, event_class=REGISTRY, operation=QUERY_VALUE, details=reg_query_value_payload(1))
    w.hosts_raw = struct.pack("<II", 0, 0) + struct.pack("<H", len(block)) + block + tail_after
    w.build()
    e.extra_offset = w.layout["hosts_offset"] + 8 - w.layout["event_offsets"][0]
    return w


@pytest.mark.parametrize("tail_after, shown", [(b"", 10), (b"\xaa" * 4, 14), (b"\xaa" * 40, 30)])
def test_value_data_stops_at_end_of_file(open_log, tail_after, shown):
    # 30 bytes of data declared at offset 50 of a 60-byte block: the data runs
    # past the block into the following file bytes, never past the file end.
    block = value_full_info(REG_BINARY, bytes(range(1, 11)), data_offset=50, data_length=30)
    row = open_log(_log_with_extra_at_file_end(block, tail_after)).read_events_batch([0], ["detail"], 0)[0]
    following = bytes(range(1, 11)) + tail_after
    assert list(row["detail"].items()) == [("Type", "REG_BINARY"), ("Length", "30"), ("Data", following[:shown].hex())]
