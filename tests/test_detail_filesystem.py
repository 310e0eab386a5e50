"""File-system "detail" values: handler dispatch, I/O operations, information
queries and sets, volume queries and directory control.

Details are compared as the ordered (key, value) pairs of the parsed object,
which pins member order, keys, and text versus number values.
"""

import struct

import pytest

from tests import pml_payloads_fs as fs
from tests.pml_payloads_fs import (
    basic_info,
    fs_event,
    i64,
    query_info,
    query_volume,
    set_info,
    u32s,
)
from tests.pml_writer import PmlWriter, filetime

NOON = filetime(2024, 1, 1, 12)  # 1/1/2024 12:00:00 PM
LATER = filetime(2024, 3, 1, 9, 30, 15)  # 3/1/2024 9:30:15 AM
EPOCH_TEXT = "1/1/1601 12:00:00 AM"


@pytest.fixture(params=[8, 4], ids=["64-bit", "32-bit"])
def pvoid(request):
    return request.param


@pytest.fixture
def details(open_log):
    """The details of the given events, read from one log, as lists of (key, value)."""

    def read(events, *, pvoid=8, tz=0):
        w = PmlWriter(is_64bit=pvoid == 8)
        for e in events:
            w.add_event(**e)
        rows = open_log(w).read_events_batch(list(range(len(events))), ["detail"], tz)
        return [list(row["detail"].items()) for row in rows]

    return read


@pytest.fixture
def detail(details):
    def read(event, *, pvoid=8, tz=0):
        return details([event], pvoid=pvoid, tz=tz)[0]

    return read


def truncated(event, size):
    """The event with its details cut to `size` bytes."""
    return dict(event, details=event["details"][:size])


# ---------------------------------------------------------------- dispatch


@pytest.mark.parametrize(
    "event, expected",
    [
        (fs_event(0), []),
        (fs_event(99, extra=b"\1" * 64), []),
        (query_info(fs.QUERY_POSITION, b"\1" * 64), []),
        (set_info(0, b"\1" * 64), []),
        (query_volume(2, b"\1" * 64), []),
        (fs_event(fs.DIRECTORY_CONTROL, sub_operation=3, extra=b"\1" * 64), []),
        (fs_event(fs.LOCK_UNLOCK_FILE, sub_operation=200), [("Offset", "0"), ("Length", "0")]),
        (fs.read_write(fs.READ_FILE, length=7, sub_operation=9), [("Offset", "0"), ("Length", "7")]),
        # Payloads shorter than the header still dispatch; missing fields read 0.
        (dict(fs.read_write(), details=b"\x05\0"), [("Offset", "0"), ("Length", "0")]),
        (dict(query_info(fs.QUERY_INTERNAL, i64(0xAB)), details=bytes([fs.QUERY_INTERNAL])), [("IndexNumber", "0xab")]),
        (dict(fs.create_file(), details=b"\0\0\0"),
         [("Desired Access", "None 0x0"), ("Disposition", "Supersede"), ("Options", ""), ("Attributes", "n/a"),
          ("ShareMode", "None"), ("AllocationSize", 0)]),
        (dict(fs_event(fs.READ_FILE), details=b""), []),
    ],
    ids=["unknown-op-0", "unknown-op-99", "query-position", "set-sub-0", "volume-sub-2", "dir-sub-3",
         "lock-any-sub", "read-any-sub", "two-byte-payload", "one-byte-payload", "create-three-bytes", "no-payload"],
)
def test_dispatch(detail, event, expected):
    assert detail(event) == expected


# ---------------------------------------------------------------- read and write


@pytest.mark.parametrize(
    "build, expected",
    [
        (lambda pv: fs.read_write(fs.READ_FILE, pvoid=pv, offset=4096, length=512),
         [("Offset", "4096"), ("Length", "512")]),
        (lambda pv: fs.read_write(fs.WRITE_FILE, pvoid=pv, offset=-1, io_flags=0x400043, priority=5),
         [("Offset", "-1"), ("Length", "0"),
          ("I/O Flags", "Non-cached, Paging I/O, Synchronous Paging I/O, Write Through"), ("Priority", "Critical")]),
        # The transferred length in the extra block replaces the requested one.
        (lambda pv: fs.read_write(fs.READ_FILE2, pvoid=pv, length=512, transferred=100, priority=3),
         [("Offset", "0"), ("Length", "100"), ("Priority", "Normal")]),
        (lambda pv: fs.read_write(fs.READ_FILE, pvoid=pv, length=9, extra=b"\1\2\3", priority=1),
         [("Offset", "0"), ("Length", "9"), ("Priority", "Very Low")]),
        # 0x4 is kept by the mask but has no name; 0x100 is masked off.
        (lambda pv: fs.read_write(fs.WRITE_FILE2, pvoid=pv, io_flags=0x104, priority=6),
         [("Offset", "0"), ("Length", "0"), ("Priority", "0x6")]),
        (lambda pv: fs.read_write(fs.WRITE_FILE, pvoid=pv, offset=2**63 - 1, io_flags=0x2, priority=7),
         [("Offset", "9223372036854775807"), ("Length", "0"), ("I/O Flags", "Paging I/O"), ("Priority", "0x7")]),
    ],
    ids=["plain", "flags-critical", "transferred", "short-extra", "unnamed-flags-prio6", "prio7"],
)
def test_read_write(detail, pvoid, build, expected):
    assert detail(build(pvoid), pvoid=pvoid) == expected


# ---------------------------------------------------------------- create


SYSTEM_SID = fs.sid(5, 18)


@pytest.mark.parametrize(
    "kw, expected",
    [
        (dict(desired_access=0x130089, disposition=1, options=0x110001, attributes=0x21E1, share_mode=3,
              allocation=4096),
         [("Desired Access", "Generic Read, Delete"), ("Disposition", "Open"),
          ("Options", "Directory, Reserve OpFilter, Open Requiring Oplock"), ("Attributes", "RATNNCI"),
          ("ShareMode", "Read, Write"), ("AllocationSize", "n/a")]),
        (dict(desired_access=0x1F01FF, disposition=3, allocation=8192, open_result=2),
         [("Desired Access", "All Access"), ("Disposition", "OpenIf"), ("Options", ""), ("Attributes", "n/a"),
          ("ShareMode", "None"), ("AllocationSize", 8192), ("OpenResult", "Created")]),
        (dict(disposition=9, open_result=9),
         [("Desired Access", "None 0x0"), ("Disposition", "9"), ("Options", ""), ("Attributes", "n/a"),
          ("ShareMode", "None"), ("AllocationSize", 0), ("OpenResult", "<unknown>")]),
        # An impersonation SID replaces the open result.
        (dict(desired_access=0x100080, disposition=5, impersonation=SYSTEM_SID, open_result=1),
         [("Desired Access", "Read Attributes, Synchronize"), ("Disposition", "OverwriteIf"), ("Options", ""),
          ("Attributes", "n/a"), ("ShareMode", "None"), ("AllocationSize", 0),
          ("Impersonating", "NT AUTHORITY\\SYSTEM")]),
        # A SID that runs past the payload shows neither.
        (dict(disposition=2, impersonation=SYSTEM_SID, sid_len=200, open_result=1),
         [("Desired Access", "None 0x0"), ("Disposition", "Create"), ("Options", ""), ("Attributes", "n/a"),
          ("ShareMode", "None"), ("AllocationSize", 0)]),
        (dict(desired_access=0xC0000000, disposition=0, options=0x1000, share_mode=0x10, attributes=0x4000),
         [("Desired Access", "Generic Read/Write"), ("Disposition", "Supersede"), ("Options", "Delete On Close"),
          ("Attributes", "E"), ("ShareMode", "0x10"), ("AllocationSize", 0)]),
    ],
    ids=["open", "openif-created", "unnamed", "impersonating", "sid-truncated", "supersede-no-extra"],
)
def test_create_file(detail, pvoid, kw, expected):
    assert detail(fs.create_file(pvoid=pvoid, **kw), pvoid=pvoid) == expected


@pytest.mark.parametrize(
    "sync_type, protection, expected",
    [
        (1, 0x204, [("SyncType", "SyncTypeCreateSection"), ("PageProtection", "PAGE_READWRITE|PAGE_NOCACHE")]),
        (7, 0x400, [("SyncType", "SyncType7")]),  # bits above 0x3FF are dropped
        (0, 0x420, [("SyncType", "SyncTypeOther"), ("PageProtection", "PAGE_EXECUTE_READ")]),
        (2, 0x3, [("SyncType", "SyncTypeCloseSection"), ("PageProtection", "0x003")]),
    ],
)
def test_create_file_mapping(detail, pvoid, sync_type, protection, expected):
    event = fs.create_file_mapping(pvoid=pvoid, sync_type=sync_type, protection=protection)
    assert detail(event, pvoid=pvoid) == expected


# ---------------------------------------------------------------- fast I/O, locks, control codes


@pytest.mark.parametrize(
    "build, expected",
    [
        (lambda pv: fs.mdl_complete(fs.MDL_READ_COMPLETE, pvoid=pv, mdl=0xFFFF_8000_1234_5678 if pv == 8 else 0x8123_4560),
         lambda pv: [("MDL", "0xffff800012345678" if pv == 8 else "0x81234560")]),
        (lambda pv: truncated(fs.mdl_complete(fs.MDL_WRITE_COMPLETE, pvoid=pv, mdl=1), fs.IO_BLOCK + 12 + pv - 1),
         lambda pv: []),
        (lambda pv: fs.check_if_possible(pvoid=pv, offset=-5, length=65536, op_flag=1),
         lambda pv: [("Operation", "Read"), ("Offset", "-5"), ("Length", "65536")]),
        (lambda pv: fs.check_if_possible(pvoid=pv, offset=7, length=-1, op_flag=2),
         lambda pv: [("Operation", "Write"), ("Offset", "7"), ("Length", "-1")]),
        (lambda pv: truncated(fs.check_if_possible(pvoid=pv, op_flag=1), fs.IO_BLOCK + 39), lambda pv: []),
        (lambda pv: fs.acquire_mod_write(pvoid=pv, ending_offset=0xFFFFFFFF),
         lambda pv: [("EndingOffset", "4294967295")]),
        (lambda pv: fs_event(fs.ACQUIRE_FOR_MOD_WRITE, pvoid=pv, after=b"\1\2\3"), lambda pv: []),
        (lambda pv: fs.lock_unlock(fs.LOCK_FILE, pvoid=pv, offset=100, length=-1, exclusive=True),
         lambda pv: [("Exclusive", "True"), ("Offset", "100"), ("Length", "-1"), ("Fail Immediately", "False")]),
        (lambda pv: fs.lock_unlock(fs.LOCK_FILE, pvoid=pv, fail_immediately=True),
         lambda pv: [("Exclusive", "False"), ("Offset", "0"), ("Length", "0"), ("Fail Immediately", "True")]),
        (lambda pv: fs.lock_unlock(fs.UNLOCK_FILE_SINGLE, pvoid=pv, offset=2**40, length=10, exclusive=True),
         lambda pv: [("Offset", "1099511627776"), ("Length", "10")]),
        # A block cut just before the flag bytes: the flags read False, the offset still shows.
        (lambda pv: truncated(fs.lock_unlock(fs.LOCK_FILE, pvoid=pv, offset=100, length=5, exclusive=True,
                                             fail_immediately=True), fs.IO_BLOCK + 4 * pv + 13),
         lambda pv: [("Exclusive", "False"), ("Offset", "100"), ("Length", "0"), ("Fail Immediately", "False")]),
        (lambda pv: fs.control(pvoid=pv, code=0x11C017, write_length=10, read_length=20),
         lambda pv: [("Control", "FSCTL_PIPE_TRANSCEIVE"), ("WriteLength", "10"), ("ReadLength", "20")]),
        (lambda pv: fs.control(fs.DEVICE_IO_CONTROL, pvoid=pv, code=0x90194, write_length=10),
         lambda pv: [("Control", "0x90194 (Device:0x9 Function:101 Method: 0)")]),
        (lambda pv: fs.control(pvoid=pv, code=0x10003C),
         lambda pv: [("Control", "0x10003c (Device:0x10 Function:15 Method: 0)")]),
        (lambda pv: fs.control(fs.DEVICE_IO_CONTROL, pvoid=pv, code=0x4D0014),
         lambda pv: [("Control", "IOCTL_MOUNTDEV_QUERY_DEVICE_NAME")]),
        (lambda pv: fs.control(pvoid=pv, code=0xFFFFFFFF),
         lambda pv: [("Control", "0xffffffff (Device:0xffff Function:4095 Method: 3)")]),
    ],
    ids=["mdl", "mdl-short-block", "check-read", "check-write", "check-short-block", "mod-write",
         "mod-write-short", "lock", "lock-fail-immediately", "unlock-single", "lock-short-block", "pipe-transceive",
         "unnamed-row", "no-name-row", "duplicate-name", "all-ones"],
)
def test_io_operations(detail, pvoid, build, expected):
    assert detail(build(pvoid), pvoid=pvoid) == expected(pvoid)


# ---------------------------------------------------------------- information queries


NETWORK_OPEN = fs.network_open_info(NOON, 0, LATER, LATER, 4096, 10, 0x20)
NETWORK_OPEN_TEXT = [
    ("CreationTime", "1/1/2024 12:00:00 PM"), ("LastAccessTime", "n/a"), ("LastWriteTime", "3/1/2024 9:30:15 AM"),
    ("ChangeTime", "3/1/2024 9:30:15 AM"), ("AllocationSize", "4096"), ("EndOfFile", "10"), ("FileAttributes", "A"),
]


@pytest.mark.parametrize(
    "event, expected",
    [
        (fs_event(fs.QUERY_OPEN, extra=NETWORK_OPEN), NETWORK_OPEN_TEXT),
        (fs_event(fs.QUERY_OPEN, extra=NETWORK_OPEN[:51]), []),
        (query_info(fs.QUERY_NETWORK_OPEN, NETWORK_OPEN[:52]), NETWORK_OPEN_TEXT),
        (query_info(fs.QUERY_NETWORK_OPEN, NETWORK_OPEN[:51]), []),
        (query_info(fs.QUERY_BASIC, basic_info(NOON, 0, LATER, 1, 0x21)),
         [("CreationTime", "1/1/2024 12:00:00 PM"), ("LastAccessTime", "n/a"),
          ("LastWriteTime", "3/1/2024 9:30:15 AM"), ("ChangeTime", EPOCH_TEXT), ("FileAttributes", "RA")]),
        (query_info(fs.QUERY_BASIC, basic_info(NOON)[:35]), []),
        (query_info(fs.QUERY_STANDARD, fs.standard_info(4096, 10, 1, False, True)),
         [("AllocationSize", "4096"), ("EndOfFile", "10"), ("NumberOfLinks", "1"), ("DeletePending", "False"),
          ("Directory", "True")]),
        (query_info(fs.QUERY_STANDARD, fs.standard_info(4096, 10, 1)[:17]), []),
        # Short blocks read in sequence: the flags come from the bytes of the link count.
        (query_info(fs.QUERY_STANDARD, fs.standard_info(1, 2, 1, True, True)[:18]),
         [("AllocationSize", "1"), ("EndOfFile", "2"), ("NumberOfLinks", "0"), ("DeletePending", "True"),
          ("Directory", "False")]),
        (query_info(fs.QUERY_STANDARD, fs.standard_info(1, 2, 3, True, True)[:20]),
         [("AllocationSize", "1"), ("EndOfFile", "2"), ("NumberOfLinks", "3"), ("DeletePending", "False"),
          ("Directory", "False")]),
        (query_info(fs.QUERY_STANDARD, fs.standard_info(1, 2, 3, True, True)[:21]),
         [("AllocationSize", "1"), ("EndOfFile", "2"), ("NumberOfLinks", "3"), ("DeletePending", "True"),
          ("Directory", "False")]),
        (query_info(fs.QUERY_ALL, fs.all_info(NOON, 0, 0, LATER, 0x10, 2**20, 2**64 - 1, tail=b"\xff" * 40)),
         [("CreationTime", "1/1/2024 12:00:00 PM"), ("LastAccessTime", "n/a"), ("LastWriteTime", "n/a"),
          ("ChangeTime", "3/1/2024 9:30:15 AM"), ("FileAttributes", "D"), ("AllocationSize", "1048576"),
          ("EndOfFile", "18446744073709551615")]),
        (query_info(fs.QUERY_ALL, fs.all_info(NOON)[:55]), []),
        (query_info(fs.QUERY_INTERNAL, i64(0x1234ABCD5678)), [("IndexNumber", "0x1234abcd5678")]),
        (query_info(fs.QUERY_INTERNAL, i64(1)[:7]), []),
        (query_info(fs.QUERY_ATTRIBUTE_TAG, u32s(0x420, 0xA000000C)),
         [("Attributes", "ARP"), ("ReparseTag", "0xa000000c")]),
        (query_info(fs.QUERY_ATTRIBUTE_TAG, u32s(0x420, 1)[:7]), []),
    ],
    ids=["query-open", "query-open-51", "network-open", "network-open-51", "basic", "basic-35", "standard",
         "standard-17", "standard-18", "standard-20", "standard-21", "all", "all-55", "internal", "internal-7",
         "attribute-tag", "attribute-tag-7"],
)
def test_information_queries(detail, event, expected):
    assert detail(event) == expected


def test_times_follow_the_offset(detail):
    event = query_info(fs.QUERY_BASIC, basic_info(NOON, NOON, NOON, NOON, 0))
    assert [v for _, v in detail(event, tz=-13 * 3600)[:4]] == ["12/31/2023 11:00:00 PM"] * 4


@pytest.mark.parametrize(
    "block, expected",
    [
        (fs.name_info("\\dir\\a\"b\tc\x01.txt"), [("Name", "\\dir\\a\"b\tc\x01.txt")]),
        (fs.name_info("\\Programme\\Grüße €"), [("Name", "\\Programme\\Grüße €")]),
        (fs.name_info("\\dir\\file.txt", length=400), [("Name", "\\dir\\file.txt")]),  # cut to the block
        (fs.name_info("\\abc", length=5), [("Name", "\\a")]),  # an odd last byte is dropped
        (fs.name_info("ab\0cd"), [("Name", "ab")]),
        (fs.name_info("\0\0"), [("Name", "")]),
        (fs.name_info("x", length=1), []),
        (fs.name_info("", length=10), []),
        (fs.name_info("abc", length=0), []),
        (fs.name_info("x")[:3], []),
    ],
    ids=["escaped", "non-ascii", "longer-than-block", "odd-length", "inner-nul", "empty-text", "length-1",
         "no-bytes", "length-0", "short-block"],
)
def test_query_name(detail, block, expected):
    assert detail(query_info(fs.QUERY_NAME, block)) == expected


# ---------------------------------------------------------------- information sets


@pytest.mark.parametrize(
    "event, expected",
    [
        # Sets show zero as the epoch and all ones as the step before it.
        (set_info(fs.SET_BASIC, basic_info(0, -1, NOON, 0, 0)),
         [("CreationTime", EPOCH_TEXT), ("LastAccessTime", "12/31/1600 11:59:59 PM"),
          ("LastWriteTime", "1/1/2024 12:00:00 PM"), ("ChangeTime", EPOCH_TEXT), ("FileAttributes", "n/a")]),
        (set_info(fs.SET_BASIC, basic_info(NOON)[:35]), []),
        (set_info(fs.SET_END_OF_FILE, i64(-1)), [("EndOfFile", "-1")]),
        (set_info(fs.SET_END_OF_FILE, i64(5)[:7]), []),
        (set_info(fs.SET_ALLOCATION, i64(2**32)), [("AllocationSize", "4294967296")]),
        (set_info(fs.SET_ALLOCATION, b""), []),
        (set_info(fs.SET_DISPOSITION, b""), [("Delete", "False")]),
        (set_info(fs.SET_DISPOSITION, b"\x01"), [("Delete", "True")]),
        (set_info(fs.SET_DISPOSITION, b"\x00\x01"), [("Delete", "False")]),
        (set_info(fs.SET_DISPOSITION_EX, u32s(3)), [("Delete", "True")]),
        (set_info(fs.SET_DISPOSITION_EX, u32s(2)), [("Delete", "False")]),
        (set_info(fs.SET_DISPOSITION_EX, b"\x01\0\0"), [("Delete", "False")]),
    ],
    ids=["basic", "basic-35", "eof", "eof-7", "allocation", "allocation-none", "disposition-none",
         "disposition-set", "disposition-clear", "disposition-ex-3", "disposition-ex-2", "disposition-ex-short"],
)
def test_information_sets(detail, event, expected):
    assert detail(event) == expected


@pytest.mark.parametrize(
    "sub_operation, path, ascii, name, kw, expected",
    [
        (fs.SET_RENAME, "C:\\dir\\a.txt", False, "b.txt", dict(replace=True),
         [("ReplaceIfExists", "True"), ("FileName", "C:\\dir\\b.txt")]),
        (fs.SET_LINK, "C:\\dir\\a.txt", False, "\\??\\C:\\x\\y.txt", {},
         [("ReplaceIfExists", "False"), ("FileName", "\\??\\C:\\x\\y.txt")]),
        (fs.SET_RENAME_EX, "a.txt", False, "b.txt", {}, [("ReplaceIfExists", "False"), ("FileName", "b.txt")]),
        (fs.SET_RENAME_EX_BYPASS, "C:\\d\\a.txt", True, "b", {},
         [("ReplaceIfExists", "False"), ("FileName", "C:\\d\\b")]),
        (fs.SET_RENAME, "C:\\Größe\\a.txt", False, "ü\"q", {},
         [("ReplaceIfExists", "False"), ("FileName", "C:\\Größe\\ü\"q")]),
        (fs.SET_RENAME, "C:\\dir\\a.txt", False, "bc", dict(length=3),
         [("ReplaceIfExists", "False"), ("FileName", "C:\\dir\\b")]),
        (fs.SET_RENAME, "C:\\dir\\a.txt", False, "\0x", {}, [("ReplaceIfExists", "False"), ("FileName", "")]),
        (fs.SET_RENAME, "C:\\dir\\a.txt", False, "b.txt", dict(length=0), [("ReplaceIfExists", "False")]),
        (fs.SET_RENAME, "C:\\dir\\a.txt", False, "b.txt", dict(length=11), [("ReplaceIfExists", "False")]),
    ],
    ids=["relative", "absolute", "no-source-dir", "ascii-source", "non-ascii", "odd-length", "empty-name",
         "length-0", "length-past-end"],
)
def test_rename_and_link(detail, pvoid, sub_operation, path, ascii, name, kw, expected):
    event = set_info(sub_operation, fs.rename_info(name, pvoid=pvoid, **kw), pvoid=pvoid, path=path, ascii=ascii)
    assert detail(event, pvoid=pvoid) == expected


def test_rename_without_input(detail):
    assert detail(set_info(fs.SET_RENAME, b"")) == []


@pytest.mark.parametrize(
    "operation, information, expected",
    [
        (fs.QUERY_SECURITY_FILE, 0x5, [("Information", "Owner, DACL")]),
        (fs.SET_SECURITY_FILE, 0x31000, [("Information", "Backup, Unprotected DACL, Unprotected SACL")]),
        (fs.SET_SECURITY_FILE, 0x1F8, [("Information", "SACL, Label, Attribute, Scope, Process Trust Label, "
                                                       "Access Filter")]),
        (fs.QUERY_SECURITY_FILE, 0x200, []),
    ],
)
def test_security(detail, pvoid, operation, information, expected):
    assert detail(fs.security(operation, pvoid=pvoid, information=information), pvoid=pvoid) == expected


def test_security_short_block(detail):
    assert detail(truncated(fs.security(information=1), fs.IO_BLOCK + 15)) == []


# ---------------------------------------------------------------- volume queries


@pytest.mark.parametrize(
    "sub_operation, block, expected",
    [
        (fs.VOLUME_FULL_SIZE, fs.full_size_info(1000, 200, 300, 8, 512),
         [("TotalAllocationUnits", "1000"), ("CallerAvailableAllocationUnits", "200"),
          ("ActualAvailableAllocationUnits", "300"), ("SectorsPerAllocationUnit", "8"), ("BytesPerSector", "512")]),
        (fs.VOLUME_FULL_SIZE, fs.full_size_info(1)[:31], []),
        (fs.VOLUME_SIZE, fs.size_info(2**64 - 1, 200, 8, 4096),
         [("TotalAllocationUnits", "18446744073709551615"), ("AvailableAllocationUnits", "200"),
          ("SectorsPerAllocationUnit", "8"), ("BytesPerSector", "4096")]),
        (fs.VOLUME_SIZE, fs.size_info(1)[:23], []),
        (fs.VOLUME_DEVICE, fs.device_info(7, 0x21), [("DeviceType", "Disk"), ("Characteristics", "Removable, Mounted")]),
        (fs.VOLUME_DEVICE, fs.device_info(45, 0x1FF),
         [("DeviceType", "ACPI"), ("Characteristics", "Removable, Read-Only, Floppy, Write-Once, Remote, Mounted, "
                                                      "Virtual, Secure Open")]),
        (fs.VOLUME_DEVICE, fs.device_info(0x46, 0x100), [("DeviceType", "0x46")]),
        (fs.VOLUME_DEVICE, fs.device_info(0), [("DeviceType", "0x0")]),
        (fs.VOLUME_DEVICE, fs.device_info(7)[:7], []),
        (fs.VOLUME_ATTRIBUTE, fs.attribute_info(0x3, 255, "NTFS"),
         [("FileSystemAttributes", "Case Preserved, Case Sensitive"), ("MaximumComponentNameLength", "255"),
          ("FileSystemName", "NTFS")]),
        (fs.VOLUME_ATTRIBUTE, fs.attribute_info(0x2700FF, -1),
         [("FileSystemAttributes", "Case Preserved, Case Sensitive, Unicode, ACLs, Compression, Named Streams, EFS, "
                                   "Object IDs, Reparse Points, Sparse Files, Quotas, Transactions"),
          ("MaximumComponentNameLength", "-1")]),
        (fs.VOLUME_ATTRIBUTE, fs.attribute_info(0x1000003, 12, "FAT"),
         [("FileSystemAttributes", "Case Preserved, Case Sensitive, 0x1000000"),
          ("MaximumComponentNameLength", "12"), ("FileSystemName", "FAT")]),
        (fs.VOLUME_ATTRIBUTE, fs.attribute_info(0x1000100, 0, "FAT", name_length=5),  # odd length: 2 units
         [("FileSystemAttributes", "0x1000100"), ("MaximumComponentNameLength", "0"), ("FileSystemName", "FA")]),
        (fs.VOLUME_ATTRIBUTE, fs.attribute_info(0, 0, "FAT", name_length=100),
         [("FileSystemAttributes", "n/a"), ("MaximumComponentNameLength", "0")]),
        (fs.VOLUME_ATTRIBUTE, fs.attribute_info(0, 0, "FAT", name_length=0),
         [("FileSystemAttributes", "n/a"), ("MaximumComponentNameLength", "0")]),
        (fs.VOLUME_ATTRIBUTE, fs.attribute_info()[:11], []),
    ],
    ids=["full-size", "full-size-31", "size", "size-23", "device", "device-all", "device-unnamed", "device-0",
         "device-7", "attributes", "attributes-all", "attributes-remainder", "attributes-unnamed-only",
         "attributes-name-past-end", "attributes-no-name", "attributes-11"],
)
def test_volume_queries(detail, sub_operation, block, expected):
    assert detail(query_volume(sub_operation, block)) == expected


@pytest.mark.parametrize(
    "block, expected",
    [
        (fs.volume_info(0, 0x123400FF, "DATA", True),
         [("VolumeCreationTime", EPOCH_TEXT), ("VolumeSerialNumber", "1234-00FF"), ("SupportsObjects", "True"),
          ("VolumeLabel", "DATA")]),
        (fs.volume_info(NOON, 0xABCDEF01, "DATA", label_length=0),
         [("VolumeCreationTime", "1/1/2024 12:00:00 PM"), ("VolumeSerialNumber", "ABCD-EF01"),
          ("SupportsObjects", "False"), ("VolumeLabel", "")]),
        (fs.volume_info(0, 1, "DATA", True)[:17],
         [("VolumeCreationTime", EPOCH_TEXT), ("VolumeSerialNumber", "0000-0001"), ("SupportsObjects", "True"),
          ("VolumeLabel", "")]),
        (fs.volume_info(label="DATA", label_length=100)[:25],  # 7 label bytes left: 3 units
         [("VolumeCreationTime", EPOCH_TEXT), ("VolumeSerialNumber", "0000-0000"), ("SupportsObjects", "False"),
          ("VolumeLabel", "DAT")]),
        (fs.volume_info(label="DATA", label_length=0x80000000),
         [("VolumeCreationTime", EPOCH_TEXT), ("VolumeSerialNumber", "0000-0000"), ("SupportsObjects", "False"),
          ("VolumeLabel", "")]),
        (fs.volume_info(label="DATA")[:16], []),
    ],
    ids=["label", "label-length-0", "block-17", "label-cut", "label-length-negative", "block-16"],
)
def test_volume_information(detail, block, expected):
    assert detail(query_volume(fs.VOLUME_INFO, block)) == expected


# ---------------------------------------------------------------- directory control


@pytest.mark.parametrize(
    "completion_filter, expected",
    [
        (0x3, "FILE_NOTIFY_CHANGE_FILE_NAME, FILE_NOTIFY_CHANGE_DIR_NAME"),
        (0xF80, "FILE_NOTIFY_CHANGE_SECURITY, FILE_NOTIFY_CHANGE_STREAM_NAME, FILE_NOTIFY_CHANGE_STREAM_SIZE, "
                "FILE_NOTIFY_CHANGE_STREAM_WRITE"),
        (0, "0x0"),
        (0x80, "0x80"),
    ],
)
def test_notify_change_directory(detail, pvoid, completion_filter, expected):
    event = fs.notify_change(pvoid=pvoid, completion_filter=completion_filter)
    assert detail(event, pvoid=pvoid) == [("Filter", expected)]


TEN = [f"file{i}.txt" for i in range(10)]
ENTRY_38 = len(fs.dir_listing(38, ["b"]))  # size of a one-letter entry


@pytest.mark.parametrize(
    "kw, expected",
    [
        (dict(info_class=2), [("FileInformationClass", "FileFullDirectoryInformation")]),
        (dict(info_class=2, pattern="*.txt"),
         [("FileInformationClass", "FileFullDirectoryInformation"), ("Filter", "*.txt")]),
        (dict(info_class=60, listing=fs.dir_listing(1, ["a"])), [("FileInformationClass", 60)]),
        (dict(info_class=1, listing=fs.dir_listing(1, TEN)),
         [("FileInformationClass", "FileDirectoryInformation")] + [(str(i + 1), TEN[i]) for i in range(6)]),
        (dict(info_class=1, pattern="file*", listing=fs.dir_listing(1, TEN)),
         [("FileInformationClass", "FileDirectoryInformation"), ("Filter", "file*")]
         + [(str(i + 2), TEN[i]) for i in range(6)]),
        # Keys count entries without names too.
        (dict(info_class=12, listing=fs.dir_listing(12, ["a", "b", "c"], name_lengths=[None, 0, None])),
         [("FileInformationClass", "FileNamesInformation"), ("1", "a"), ("3", "c")]),
        (dict(info_class=12, listing=fs.dir_listing(12, ["a", "b", "c"], name_lengths=[None, 1000, None])),
         [("FileInformationClass", "FileNamesInformation"), ("1", "a"), ("3", "c")]),
        (dict(info_class=3, listing=fs.dir_listing(3, ["a", "b", "c"], next_offsets=[0, None, None])),
         [("FileInformationClass", "FileBothDirectoryInformation"), ("1", "a")]),
        (dict(info_class=3, listing=fs.dir_listing(3, ["a", "b"], next_offsets=[0xFFFFFFFF, None])),
         [("FileInformationClass", "FileBothDirectoryInformation"), ("1", "a")]),
        # The last entry's name no longer fits; an entry shorter than the minimum ends the walk.
        (dict(info_class=37, listing=fs.dir_listing(37, ["a", "b", "c"])[:-9]),
         [("FileInformationClass", "FileIdBothDirectoryInformation"), ("1", "a"), ("2", "b")]),
        (dict(info_class=38, listing=fs.dir_listing(38, ["a", "b"], next_offsets=[None, ENTRY_38]) + b"\0" * 63),
         [("FileInformationClass", "FileIdFullDirectoryInformation"), ("1", "a"), ("2", "b")]),
        (dict(info_class=1, pattern=b"a*\0\0", pattern_ascii=True),
         [("FileInformationClass", "FileDirectoryInformation"), ("Filter", "a*")]),
        (dict(info_class=1, pattern=b"\0\0", pattern_ascii=True, listing=fs.dir_listing(1, ["x"])),
         [("FileInformationClass", "FileDirectoryInformation"), ("1", "x")]),
        (dict(info_class=1, pattern="\0*", listing=fs.dir_listing(1, ["x"])),
         [("FileInformationClass", "FileDirectoryInformation"), ("1", "x")]),
    ],
    ids=["class-only", "pattern", "unlisted-class", "six-of-ten", "six-of-ten-after-pattern", "empty-name-keeps-key",
         "name-past-end", "next-0", "next-huge", "last-name-cut", "short-tail", "ascii-pattern",
         "all-zero-ascii-pattern", "pattern-leading-nul"],
)
def test_query_directory(detail, pvoid, kw, expected):
    assert detail(fs.query_directory(pvoid=pvoid, **kw), pvoid=pvoid) == expected


@pytest.mark.parametrize("info_class", sorted(fs.DIR_CLASSES))
def test_directory_entry_layouts(detail, info_class):
    names = ["alpha", "Ünïcødé"]
    event = fs.query_directory(info_class=info_class, listing=fs.dir_listing(info_class, names))
    assert detail(event)[1:] == [("1", "alpha"), ("2", "Ünïcødé")]


def test_query_directory_pattern_past_end(detail):
    event = fs.query_directory(pattern="*.txt")
    assert detail(truncated(event, len(event["details"]) - 1)) == [
        ("FileInformationClass", "FileDirectoryInformation")]


# ---------------------------------------------------------------- short and cut payloads


def one_event_per_row(pv):
    """A full event for every row of the handler table."""
    rename = fs.rename_info("b.txt", pvoid=pv, replace=True)
    return [
        query_volume(fs.VOLUME_FULL_SIZE, fs.full_size_info(1, 2, 3, 4, 5), pvoid=pv),
        query_volume(fs.VOLUME_DEVICE, fs.device_info(7, 0x21), pvoid=pv),
        query_volume(fs.VOLUME_SIZE, fs.size_info(1, 2, 3, 4), pvoid=pv),
        query_volume(fs.VOLUME_ATTRIBUTE, fs.attribute_info(3, 255, "NTFS"), pvoid=pv),
        query_volume(fs.VOLUME_INFO, fs.volume_info(NOON, 5, "DATA", True), pvoid=pv),
        fs.query_directory(pvoid=pv, info_class=37, pattern="*", listing=fs.dir_listing(37, TEN[:8])),
        fs.notify_change(pvoid=pv, completion_filter=0x3),
        set_info(fs.SET_BASIC, basic_info(NOON, 1, 2, 3, 0x20), pvoid=pv),
        set_info(fs.SET_ALLOCATION, i64(7), pvoid=pv),
        set_info(fs.SET_END_OF_FILE, i64(7), pvoid=pv),
        set_info(fs.SET_RENAME, rename, pvoid=pv),
        set_info(fs.SET_RENAME_EX, rename, pvoid=pv),
        set_info(fs.SET_RENAME_EX_BYPASS, rename, pvoid=pv),
        set_info(fs.SET_LINK, rename, pvoid=pv),
        set_info(fs.SET_DISPOSITION, b"\1", pvoid=pv),
        set_info(fs.SET_DISPOSITION_EX, u32s(1), pvoid=pv),
        query_info(fs.QUERY_BASIC, basic_info(NOON, 1, 2, 3, 0x20), pvoid=pv),
        query_info(fs.QUERY_ALL, fs.all_info(NOON, 1, 2, 3, 0x20, 4, 5), pvoid=pv),
        query_info(fs.QUERY_STANDARD, fs.standard_info(1, 2, 3, True, True), pvoid=pv),
        query_info(fs.QUERY_INTERNAL, i64(9), pvoid=pv),
        query_info(fs.QUERY_NETWORK_OPEN, NETWORK_OPEN, pvoid=pv),
        query_info(fs.QUERY_NAME, fs.name_info("\\dir\\file.txt"), pvoid=pv),
        query_info(fs.QUERY_ATTRIBUTE_TAG, u32s(0x420, 7), pvoid=pv),
        fs.read_write(fs.READ_FILE, pvoid=pv, offset=1, length=2, io_flags=1, priority=2, transferred=3),
        fs.read_write(fs.WRITE_FILE, pvoid=pv, offset=1, length=2),
        fs.read_write(fs.READ_FILE2, pvoid=pv, offset=1, length=2),
        fs.read_write(fs.WRITE_FILE2, pvoid=pv, offset=1, length=2),
        fs.create_file(pvoid=pv, desired_access=0x120089, disposition=3, options=0x20, attributes=0x20,
                       share_mode=7, allocation=100, impersonation=SYSTEM_SID),
        fs.create_file_mapping(pvoid=pv, sync_type=1, protection=0x4),
        fs_event(fs.QUERY_OPEN, pvoid=pv, extra=NETWORK_OPEN),
        fs.mdl_complete(fs.MDL_WRITE_COMPLETE, pvoid=pv, mdl=0x1000),
        fs.mdl_complete(fs.MDL_READ_COMPLETE, pvoid=pv, mdl=0x1000),
        fs.check_if_possible(pvoid=pv, offset=1, length=2, op_flag=1),
        fs.acquire_mod_write(pvoid=pv, ending_offset=5),
        fs.control(fs.FILE_SYSTEM_CONTROL, pvoid=pv, code=0x11C017, write_length=1, read_length=2),
        fs.control(fs.DEVICE_IO_CONTROL, pvoid=pv, code=0x4D0008),
        fs.lock_unlock(fs.LOCK_FILE, pvoid=pv, offset=1, length=2, exclusive=True, fail_immediately=True),
        fs.security(fs.QUERY_SECURITY_FILE, pvoid=pv, information=0x5),
        fs.security(fs.SET_SECURITY_FILE, pvoid=pv, information=0x5),
    ]


def test_every_row_has_a_handler(details, pvoid):
    events = one_event_per_row(pvoid)
    assert len(events) == 39
    assert all(details(events, pvoid=pvoid))


def test_cut_payloads_and_extra_blocks(details, pvoid):
    """Every cut of the payload or the extra block still gives an object."""
    events = []
    for e in one_event_per_row(pvoid):
        events += [truncated(e, n) for n in range(1, len(e["details"]))]
        if e["extra"]:
            events += [dict(e, extra=e["extra"][:n]) for n in range(len(e["extra"]))]
    results = details(events, pvoid=pvoid)
    assert len(results) == len(events)
    assert all(isinstance(r, list) for r in results)
