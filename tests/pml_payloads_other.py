"""Payload builders for registry, process, network and profiling events.

Fields in, bytes out: each builder lays out one details payload (or extra
details block) from named values, on top of `Payload`, `pml_string` and the
path-level builders of `tests.pml_writer`. Offsets are those of the payload.
"""

from __future__ import annotations

from tests.pml_writer import (
    REGISTRY_SKIP,
    Payload,
    load_image_payload,
    network_payload,
    pml_string,
    process_create_payload,
    registry_payload,
    utf16,
)

__all__ = [
    "load_image_payload",
    "reg_open_payload", "reg_query_key_payload", "reg_enum_key_payload", "reg_set_value_payload",
    "reg_query_value_payload", "reg_enum_value_payload", "reg_set_info_key_payload", "reg_second_string_payload",
    "reg_sz", "reg_multi_sz", "open_result", "key_name_record", "key_counts_record", "value_full_info",
    "value_partial_info",
    "process_create_detail", "process_exit_payload", "thread_create_payload", "thread_exit_payload",
    "process_start_payload",
    "network_pairs", "network_detail_payload", "profiling_payload",
]

# ------------------------------------------------------------------ registry


def _reg(operation, path, fields, *, ascii=False, after=b""):
    """A registry payload whose request fields sit between the info word and the path.

    `fields` maps payload offsets (2 and up) to (kind, value) pairs.
    """
    skip = REGISTRY_SKIP.get(operation, 0)
    between = Payload(skip)
    for off, (kind, value) in fields.items():
        getattr(between, kind)(off - 2, value)
    return registry_payload(operation, path, ascii=ascii, between=between.bytes()[:skip], after=after)


def reg_open_payload(desired_access, path="HKLM\\Software", *, operation=0):
    """RegOpenKey (0) / RegCreateKey (1): desired access at 4, path at 8."""
    return _reg(operation, path, {4: ("u32", desired_access)})


def reg_query_key_payload(info_class, *, length=0, path="HKCU\\Key"):
    """RegQueryKey: length at 4, information class at 8, path at 12."""
    return _reg(3, path, {4: ("u32", length), 8: ("u32", info_class)})


def reg_enum_key_payload(index, info_class, *, length=0, path="HKCU\\Key"):
    """RegEnumKey: length at 4, index at 8, information class at 12, path at 16."""
    return _reg(7, path, {4: ("u32", length), 8: ("u32", index), 12: ("u32", info_class)})


def reg_set_value_payload(reg_type, data=b"", *, length=None, data_length=None, path="HKCU\\Key\\Value"):
    """RegSetValue: type at 4, length at 8, captured length at 12, path at 16, then the captured data."""
    length = len(data) if length is None else length
    data_length = len(data) if data_length is None else data_length
    return _reg(4, path, {4: ("u32", reg_type), 8: ("u32", length), 12: ("u16", data_length)}, after=data)


def reg_query_value_payload(info_class, *, length=0, path="HKCU\\Key\\Value", ascii=False):
    """RegQueryValue: length at 4, information class at 8, path at 12."""
    return _reg(5, path, {4: ("u32", length), 8: ("u32", info_class)}, ascii=ascii)


def reg_enum_value_payload(index, info_class, *, length=0, path="HKCU\\Key", ascii=False):
    """RegEnumValue: length at 4, index at 8, information class at 12, path at 16."""
    return _reg(6, path, {4: ("u32", length), 8: ("u32", index), 12: ("u32", info_class)}, ascii=ascii)


def reg_set_info_key_payload(info_class, set_info_length, *, path="HKCU\\Key", after=b""):
    """RegSetInfoKey: class at 4, length at 12, path at 16, then the new information."""
    return _reg(8, path, {4: ("u32", info_class), 12: ("u16", set_info_length)}, after=after)


def reg_second_string_payload(operation, second, *, path="HKLM\\Key", ascii=False, count=None):
    """RegLoadKey (12) / RegRenameKey (14): second info word at 2, path at 4, then the second string."""
    info, chars = pml_string(second, ascii, count)
    return _reg(operation, path, {2: ("u16", info)}, after=chars)


def reg_sz(text: str) -> bytes:
    """REG_SZ data: UTF-16LE with its terminating NUL."""
    return utf16(text) + b"\0\0"


def reg_multi_sz(items) -> bytes:
    """REG_MULTI_SZ data: each item NUL-terminated, then the closing NUL."""
    return b"".join(utf16(i) + b"\0\0" for i in items) + b"\0\0"


def open_result(*words) -> bytes:
    """RegOpenKey/RegCreateKey extra block: granted access and disposition (or the disposition alone)."""
    p = Payload()
    for i, w in enumerate(words):
        p.u32(4 * i, w)
    return p.bytes()


def key_name_record(name, len_off, *, name_len=None, size=None):
    """A key information record with a UTF-16LE name: length at len_off, name right after it."""
    chars = utf16(name) if isinstance(name, str) else bytes(name)
    p = Payload(len_off + 4).u32(len_off, len(chars) if name_len is None else name_len).raw(len_off + 4, chars)
    return p.pad(size or 0).bytes()[: size or None]


def key_counts_record(subkeys_off, subkeys, values_off, values, size):
    """Full or cached key information: the two counts at their offsets, cut to `size` bytes."""
    return Payload(size).u32(subkeys_off, subkeys).u32(values_off, values).bytes()[:size]


def value_full_info(reg_type, data=b"", *, name="", data_offset=None, data_length=None, name_len=None, tail=b""):
    """KEY_VALUE_FULL_INFORMATION: title index, type, data offset, data length, name length, name at 20.

    The data follows the name (or sits at `data_offset`); `tail` follows the data.
    """
    name_b = utf16(name)
    off = 20 + len(name_b) if data_offset is None else data_offset
    p = Payload(20).u32(4, reg_type).u32(8, off)
    p.u32(12, len(data) if data_length is None else data_length)
    p.u32(16, len(name_b) if name_len is None else name_len).raw(20, name_b)
    p.pad(off).raw(off, data).raw(off + len(data), tail)
    return p.bytes()


def value_partial_info(reg_type, data=b"", *, data_length=None, tail=b""):
    """KEY_VALUE_PARTIAL_INFORMATION (also the basic layout): title index, type, data length, data at 12."""
    p = Payload(12).u32(4, reg_type).u32(8, len(data) if data_length is None else data_length)
    return p.raw(12, data + tail).bytes()


# ------------------------------------------------------------------ process


def process_create_detail(pid, command_line=None, *, image_path="C:\\a.exe", ascii=False, block_a=b"",
                          block_b=b"", cmd_count=None, size=None):
    """Process Defined / Create: pid at 4, command line info word at 48, its characters after the image path."""
    base = process_create_payload(image_path, ascii=ascii, block_a=block_a, block_b=block_b,
                                  fields={4: ("u32", pid)})
    p = Payload().raw(0, base)
    if command_line is not None:
        info, chars = pml_string(command_line, ascii, cmd_count)
        p.u16(48, info).raw(len(base), chars)
    data = p.bytes()
    return data if size is None else data[:size]


def process_exit_payload(exit_status=0, kernel=0, user=0, working_set=0, peak_working_set=0, private_bytes=0,
                         peak_private_bytes=0):
    """Process Exit / Process Statistics: status, then six 64-bit values from offset 4."""
    p = Payload().u32(0, exit_status)
    for i, v in enumerate((kernel, user, working_set, peak_working_set, private_bytes, peak_private_bytes)):
        p.u64(4 + 8 * i, v)
    return p.bytes()


def thread_create_payload(thread_id):
    return Payload().u32(0, thread_id).bytes()


def thread_exit_payload(kernel=0, user=0):
    """Thread Exit: four bytes not read, kernel time at 4, user time at 12."""
    return Payload(4).u64(4, kernel).u64(12, user).bytes()


def process_start_payload(parent_pid, command_line="", current_dir="", env=(), *, env_units=None, ascii=False):
    """Process Start: parent pid, two info words, environment length in units, then the three blocks.

    `env` is a list of entries (each written NUL-terminated, then a final NUL)
    or raw bytes for the whole block.
    """
    cinfo, cchars = pml_string(command_line, ascii)
    dinfo, dchars = pml_string(current_dir, ascii)
    block = bytes(env) if isinstance(env, (bytes, bytearray)) else (
        b"".join(utf16(e) + b"\0\0" for e in env) + b"\0\0" if env else b"")
    units = len(block) // 2 if env_units is None else env_units
    p = Payload(12).u32(0, parent_pid).u16(4, cinfo).u16(6, dinfo).u32(8, units)
    return p.raw(12, cchars + dchars + block).bytes()


# ------------------------------------------------------------------ network and profiling


def network_pairs(pairs) -> bytes:
    """The pair list: key, NUL, value, NUL, ... as UTF-16LE; str items are encoded, bytes taken raw."""
    out = b""
    for item in pairs:
        out += item if isinstance(item, (bytes, bytearray)) else utf16(item) + b"\0\0"
    return out


def network_detail_payload(length, pairs=(), *, src="10.0.0.5", sport=49152, dst="93.184.216.34", dport=443,
                           tcp=True, raw_tail=b""):
    """Network: endpoints (see network_payload), length at 4, the flattened pairs from 44."""
    flat = [s for pair in pairs for s in pair]
    return network_payload(src, sport, dst, dport, tcp=tcp, fields={4: ("u32", length)},
                           extra=network_pairs(flat) + raw_tail)


def profiling_payload(user=0, kernel=0, working_set=0, private_bytes=0):
    """Profiling: user and kernel time, working set, private bytes (four 64-bit values)."""
    return Payload().u64(0, user).u64(8, kernel).u64(16, working_set).u64(24, private_bytes).bytes()
