"""File-system event payloads for tests: fields in, bytes out.

Every builder returns the keyword arguments of `PmlWriter.add_event` for one
file-system event (`event_class`, `operation`, `details`, `extra`), laid out
for the pointer width `pvoid` (8 for a 64-bit log, 4 for a 32-bit one).
Builders of result blocks (`basic_info`, `dir_listing`, ...) return bytes for
an event's extra block or for the fields after its path.

Payload layout: sub-operation byte at 0, the I/O parameter block at 4
(5 * pvoid + 20 bytes), the path's info word and characters, then the fields
after the path.
"""

from __future__ import annotations

import struct

from tests.pml_writer import FILE_SYSTEM, Payload, fs_payload, pml_string, utf16

# Operation codes.
WRITE_FILE2 = 3
READ_FILE2 = 5
MDL_WRITE_COMPLETE = 2
MDL_READ_COMPLETE = 4
QUERY_OPEN = 6
CHECK_IF_POSSIBLE = 7
ACQUIRE_FOR_MOD_WRITE = 17
CREATE_FILE_MAPPING = 19
CREATE_FILE = 20
READ_FILE = 23
WRITE_FILE = 24
QUERY_INFORMATION_FILE = 25
SET_INFORMATION_FILE = 26
QUERY_VOLUME_INFORMATION = 30
DIRECTORY_CONTROL = 32
FILE_SYSTEM_CONTROL = 33
DEVICE_IO_CONTROL = 34
LOCK_UNLOCK_FILE = 37
QUERY_SECURITY_FILE = 40
SET_SECURITY_FILE = 41

# Sub-operation codes.
QUERY_BASIC, QUERY_STANDARD, QUERY_INTERNAL, QUERY_NAME = 4, 5, 6, 9
QUERY_POSITION, QUERY_ALL, QUERY_NETWORK_OPEN, QUERY_ATTRIBUTE_TAG = 14, 18, 34, 35
SET_BASIC, SET_RENAME, SET_LINK, SET_DISPOSITION = 4, 10, 11, 13
SET_ALLOCATION, SET_END_OF_FILE, SET_DISPOSITION_EX = 19, 20, 64
SET_RENAME_EX, SET_RENAME_EX_BYPASS = 65, 66
VOLUME_INFO, VOLUME_SIZE, VOLUME_DEVICE, VOLUME_ATTRIBUTE, VOLUME_FULL_SIZE = 1, 3, 4, 5, 7
QUERY_DIRECTORY, NOTIFY_CHANGE_DIRECTORY = 1, 2
LOCK_FILE, UNLOCK_FILE_SINGLE, UNLOCK_FILE_ALL = 1, 2, 3

IO_BLOCK = 4  # payload offset of the I/O parameter block
DEFAULT_PATH = "C:\\dir\\file.txt"

_M64 = 2**64 - 1


def io_block_size(pvoid: int) -> int:
    return 5 * pvoid + 20


def fs_event(operation, *, pvoid=8, sub_operation=0, path=DEFAULT_PATH, ascii=False, block=None, after=b"",
             extra=None):
    """One file-system event; `block` maps I/O block offsets to (kind, value), kind one of u8/u16/u32/u64."""
    fields = {}
    for off, (kind, value) in (block or {}).items():
        assert off < io_block_size(pvoid), "field outside the I/O parameter block"
        fields[IO_BLOCK + off] = (kind, value & _M64)
    details = fs_payload(path, pvoid=pvoid, sub_operation=sub_operation, ascii=ascii, fields=fields,
                         after=bytes(after))
    return dict(event_class=FILE_SYSTEM, operation=operation, details=details,
                extra=None if extra is None else bytes(extra))


def _ptr_kind(pvoid):
    return "u64" if pvoid == 8 else "u32"


def u32s(*values) -> bytes:
    return struct.pack(f"<{len(values)}I", *(v & 0xFFFFFFFF for v in values))


def i64(value) -> bytes:
    return struct.pack("<Q", value & _M64)


# ---------------------------------------------------------------- I/O operations


def read_write(operation=READ_FILE, *, pvoid=8, offset=0, length=0, io_flags=0, priority=0, transferred=None,
               extra=None, **kw):
    """Read/write: flags and priority (bits 17-19) at block +4, length at +12, offset at +20/+28."""
    block = {4: ("u32", io_flags | (priority << 17)), 12: ("u32", length),
             (28 if pvoid == 8 else 20): ("u64", offset)}
    if transferred is not None:
        extra = u32s(transferred)
    return fs_event(operation, pvoid=pvoid, block=block, extra=extra, **kw)


def sid(authority, *sub_authorities, revision=1) -> bytes:
    """A packed security identifier."""
    return (struct.pack("<BB", revision, len(sub_authorities)) + authority.to_bytes(6, "big")
            + b"".join(struct.pack("<I", s) for s in sub_authorities))


def create_file(*, pvoid=8, desired_access=0, disposition=1, options=0, attributes=0, share_mode=0, allocation=0,
                impersonation=b"", sid_len=None, open_result=None, extra=None, **kw):
    """CreateFile: access, SID length and SID after the path; disposition/options, attributes,
    share mode and allocation in the block."""
    wide = pvoid == 8
    block = {(20 if wide else 16): ("u32", (disposition << 24) | options), (28 if wide else 20): ("u16", attributes),
             (30 if wide else 22): ("u16", share_mode), (52 if wide else 36): ("u32", allocation)}
    n = len(impersonation) if sid_len is None else sid_len
    after = Payload(8).u32(0, desired_access).u8(4, n).raw(8, impersonation).bytes()
    if open_result is not None:
        extra = u32s(open_result)
    return fs_event(CREATE_FILE, pvoid=pvoid, block=block, after=after, extra=extra, **kw)


def create_file_mapping(*, pvoid=8, sync_type=0, protection=0, **kw):
    return fs_event(CREATE_FILE_MAPPING, pvoid=pvoid, block={12: ("u32", sync_type), 20: ("u32", protection)}, **kw)


def mdl_complete(operation=MDL_READ_COMPLETE, *, pvoid=8, mdl=0, **kw):
    return fs_event(operation, pvoid=pvoid, block={12: (_ptr_kind(pvoid), mdl)}, **kw)


def check_if_possible(*, pvoid=8, offset=0, length=0, op_flag=0, **kw):
    block = {12: ("u64", offset), 20: ("u64", length), 36: ("u32", op_flag)}
    return fs_event(CHECK_IF_POSSIBLE, pvoid=pvoid, block=block, **kw)


def acquire_mod_write(*, pvoid=8, ending_offset=0, **kw):
    return fs_event(ACQUIRE_FOR_MOD_WRITE, pvoid=pvoid, after=u32s(ending_offset), **kw)


def lock_unlock(sub_operation=LOCK_FILE, *, pvoid=8, offset=0, length=0, exclusive=False, fail_immediately=False,
                **kw):
    """LockUnlockFile: byte offset at block + 3*pvoid + 4, flags at + 4*pvoid + 12/13, length after the path."""
    block = {3 * pvoid + 4: ("u64", offset), 4 * pvoid + 12: ("u8", int(fail_immediately)),
             4 * pvoid + 13: ("u8", int(exclusive))}
    return fs_event(LOCK_UNLOCK_FILE, pvoid=pvoid, sub_operation=sub_operation, block=block, after=i64(length), **kw)


def control(operation=FILE_SYSTEM_CONTROL, *, pvoid=8, code=0, write_length=0, read_length=0, **kw):
    block = {8: ("u32", write_length), 12: ("u32", read_length), (28 if pvoid == 8 else 20): ("u32", code)}
    return fs_event(operation, pvoid=pvoid, block=block, **kw)


def security(operation=QUERY_SECURITY_FILE, *, pvoid=8, information=0, **kw):
    return fs_event(operation, pvoid=pvoid, block={12: ("u32", information)}, **kw)


# ---------------------------------------------------------------- information blocks


def basic_info(creation=0, last_access=0, last_write=0, change=0, attributes=0) -> bytes:
    """The 36 bytes of basic information: four FILETIMEs and the attributes."""
    return struct.pack("<4QI", *(t & _M64 for t in (creation, last_access, last_write, change)), attributes)


def standard_info(allocation=0, end_of_file=0, links=0, delete_pending=False, directory=False) -> bytes:
    return Payload(24).u64(0, allocation).u64(8, end_of_file).u32(16, links) \
        .u8(20, int(delete_pending)).u8(21, int(directory)).bytes()


def all_info(creation=0, last_access=0, last_write=0, change=0, attributes=0, allocation=0, end_of_file=0,
             tail=b"") -> bytes:
    """The first 56 bytes of all information (basic, 4 unused bytes, sizes), then `tail`."""
    return (Payload(56).raw(0, basic_info(creation, last_access, last_write, change, attributes))
            .u64(40, allocation).u64(48, end_of_file).raw(56, tail).bytes())


def network_open_info(creation=0, last_access=0, last_write=0, change=0, allocation=0, end_of_file=0,
                      attributes=0) -> bytes:
    """Network-open information: four times, the sizes at 32 and 40, attributes at 48 (56 bytes)."""
    return struct.pack("<6QI4x", creation, last_access, last_write, change, allocation, end_of_file, attributes)


def name_info(name, length=None) -> bytes:
    data = utf16(name)
    return u32s(len(data) if length is None else length) + data


def rename_info(name, *, pvoid=8, replace=False, length=None) -> bytes:
    """Rename and link input: replace flag, alignment, root handle, name length and name."""
    data = utf16(name)
    at = 2 * pvoid
    return Payload(at + 4).u8(0, int(replace)).u32(at, len(data) if length is None else length) \
        .raw(at + 4, data).bytes()


def query_info(sub_operation, extra, *, pvoid=8, **kw):
    return fs_event(QUERY_INFORMATION_FILE, pvoid=pvoid, sub_operation=sub_operation, extra=extra, **kw)


def set_info(sub_operation, after=b"", *, pvoid=8, **kw):
    return fs_event(SET_INFORMATION_FILE, pvoid=pvoid, sub_operation=sub_operation, after=after, **kw)


# ---------------------------------------------------------------- volume blocks


def full_size_info(total=0, caller_available=0, actual_available=0, sectors_per_unit=0, bytes_per_sector=0):
    return struct.pack("<3Q2I", total, caller_available, actual_available, sectors_per_unit, bytes_per_sector)


def size_info(total=0, available=0, sectors_per_unit=0, bytes_per_sector=0):
    return struct.pack("<2Q2I", total, available, sectors_per_unit, bytes_per_sector)


def device_info(device_type=0, characteristics=0):
    return u32s(device_type, characteristics)


def attribute_info(attributes=0, max_component_length=0, name="", name_length=None):
    data = utf16(name)
    return u32s(attributes, max_component_length, len(data) if name_length is None else name_length) + data


def volume_info(creation=0, serial=0, label="", supports_objects=False, label_length=None):
    data = utf16(label)
    n = len(data) if label_length is None else label_length
    return struct.pack("<QIIBx", creation, serial, n, int(supports_objects)) + data


def query_volume(sub_operation, extra, *, pvoid=8, **kw):
    return fs_event(QUERY_VOLUME_INFORMATION, pvoid=pvoid, sub_operation=sub_operation, extra=extra, **kw)


# ---------------------------------------------------------------- directory control

# Information class -> (name length offset, name offset, minimum entry size).
DIR_CLASSES = {1: (60, 64, 64), 2: (60, 68, 64), 3: (60, 94, 64), 12: (8, 12, 12), 37: (60, 104, 64), 38: (60, 80, 64)}


def dir_listing(info_class, names, *, next_offsets=None, name_lengths=None) -> bytes:
    """A chain of directory entries of one information class.

    Each entry is padded to a multiple of 8 and links to the next; the last
    links to nothing. `next_offsets` and `name_lengths` override the written
    values per entry (None keeps the computed one).
    """
    length_at, name_at, minimum = DIR_CLASSES[info_class]
    entries = []
    for i, name in enumerate(names):
        data = utf16(name)
        size = max(minimum, name_at + len(data))
        size += -size % 8
        n = len(data) if name_lengths is None or name_lengths[i] is None else name_lengths[i]
        entries.append(Payload(size).u32(4, i).u32(length_at, n).raw(name_at, data))
    out = Payload()
    for i, e in enumerate(entries):
        nxt = len(e) if i + 1 < len(entries) else 0
        if next_offsets is not None and next_offsets[i] is not None:
            nxt = next_offsets[i]
        e.u32(0, nxt)
        out.raw(len(out), e.bytes())
    return out.bytes()


def notify_change(*, pvoid=8, completion_filter=0, **kw):
    return fs_event(DIRECTORY_CONTROL, pvoid=pvoid, sub_operation=NOTIFY_CHANGE_DIRECTORY,
                    block={(20 if pvoid == 8 else 16): ("u32", completion_filter)}, **kw)


def query_directory(*, pvoid=8, info_class=1, pattern=None, pattern_ascii=False, listing=None, **kw):
    """QueryDirectory: class at block +20/+28, the search pattern right after the path, the listing as extra."""
    after = b""
    if pattern is not None:
        info, chars = pml_string(pattern, pattern_ascii)
        after = struct.pack("<H", info) + chars
    return fs_event(DIRECTORY_CONTROL, pvoid=pvoid, sub_operation=QUERY_DIRECTORY,
                    block={(28 if pvoid == 8 else 20): ("u32", info_class)}, after=after, extra=listing, **kw)
