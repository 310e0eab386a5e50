"""Writes Process Monitor logs (PML version 9) for tests: fields in, bytes out.

The writer lays a log out as header, events, event offsets, process table,
strings table, icon table and host/port tables, in that order. Every layout
decision a test may want to break is exposed: `header_overrides` patches header
fields after layout, `event_offsets` replaces the computed offsets, string
entries may be given as raw bytes, and `PmlWriter.patch` edits the finished
bytes.

Run as a module to write a small sample log:  python -m tests.pml_writer OUT
"""

from __future__ import annotations

import ipaddress
import struct
import sys
from dataclasses import dataclass, field

FILETIME_UNIX_EPOCH = 116444736000000000
HEADER_SIZE = 936

PROCESS, REGISTRY, FILE_SYSTEM, PROFILING, NETWORK = 1, 2, 3, 4, 5


def filetime(year, month, day, hour=0, minute=0, second=0, ticks=0):
    """FILETIME of a UTC date and time, plus extra 100-ns ticks."""
    import calendar

    secs = calendar.timegm((year, month, day, hour, minute, second, 0, 0, 0))
    return secs * 10_000_000 + FILETIME_UNIX_EPOCH + ticks


def utf16(text: str) -> bytes:
    return text.encode("utf-16-le", "surrogatepass")


class Payload:
    """A byte buffer written at explicit offsets; grows with zeros as needed."""

    def __init__(self, size: int = 0):
        self.buf = bytearray(size)

    def _at(self, off: int, data: bytes) -> "Payload":
        end = off + len(data)
        if end > len(self.buf):
            self.buf.extend(b"\0" * (end - len(self.buf)))
        self.buf[off:end] = data
        return self

    def u8(self, off, v):
        return self._at(off, struct.pack("<B", v))

    def u16(self, off, v):
        return self._at(off, struct.pack("<H", v))

    def u32(self, off, v):
        return self._at(off, struct.pack("<I", v))

    def u64(self, off, v):
        return self._at(off, struct.pack("<Q", v))

    def ptr(self, off, v, pvoid):
        return self.u64(off, v) if pvoid == 8 else self.u32(off, v)

    def raw(self, off, data: bytes):
        return self._at(off, bytes(data))

    def pad(self, size: int) -> "Payload":
        if size > len(self.buf):
            self.buf.extend(b"\0" * (size - len(self.buf)))
        return self

    def __len__(self):
        return len(self.buf)

    def bytes(self) -> bytes:
        return bytes(self.buf)


def pml_string(text, ascii: bool = False, count: int | None = None):
    """(info word, character bytes) of a counted string.

    `text` may be str or raw bytes (taken as the character bytes). `count`
    overrides the character count written into the info word.
    """
    if isinstance(text, (bytes, bytearray)):
        chars = bytes(text)
        n = len(chars) if ascii else len(chars) // 2
    elif ascii:
        chars = text.encode("latin-1")
        n = len(chars)
    else:
        chars = utf16(text)
        n = len(chars) // 2
    if count is not None:
        n = count
    info = (n & 0x7FFF) | (0x8000 if ascii else 0)
    return info, chars


# ---------------------------------------------------------------- payloads


def process_create_payload(path="", *, ascii=False, block_a=b"", block_b=b"", pvoid=8, fields=None):
    """Process Defined / Process Create: info word at 46, characters at 52 + A + B."""
    p = Payload(52)
    for off, (kind, value) in (fields or {}).items():
        getattr(p, kind)(off, value)
    info, chars = pml_string(path, ascii)
    p.u8(44, len(block_a)).u8(45, len(block_b)).u16(46, info)
    p.raw(52, block_a).raw(52 + len(block_a), block_b).raw(52 + len(block_a) + len(block_b), chars)
    return p.bytes()


def load_image_payload(path="", *, pvoid=8, image_base=0, image_size=0, ascii=False):
    """Load Image: image base, image size, info word at pvoid + 4, characters at pvoid + 8."""
    p = Payload(pvoid + 8)
    p.ptr(0, image_base, pvoid).u32(pvoid, image_size)
    info, chars = pml_string(path, ascii)
    p.u16(pvoid + 4, info).raw(pvoid + 8, chars)
    return p.bytes()


REGISTRY_SKIP = {0: 6, 1: 6, 18: 6, 19: 6, 20: 6, 3: 10, 5: 10, 4: 14, 6: 14, 7: 14, 8: 14, 12: 2, 14: 2}


def registry_payload(operation, path="", *, ascii=False, between=None, after=b""):
    """Registry: path info word at 0, characters after the operation's skip bytes."""
    skip = REGISTRY_SKIP.get(operation, 0)
    info, chars = pml_string(path, ascii)
    p = Payload(2 + skip).u16(0, info)
    if between is not None:
        p.raw(2, between[:skip])
    p.raw(2 + skip, chars)
    p.raw(len(p), after)
    return p.bytes()


def fs_payload(path="", *, pvoid=8, sub_operation=0, ascii=False, name_filter=None, fields=None, after=b"",
               count=None):
    """File system: sub-operation byte at 0, path info word at 5*pvoid + 24, characters after it.

    `fields` maps offsets to (kind, value) pairs written before the path, such
    as {27: ("u8", 2)} for the create disposition of a 64-bit log.
    """
    base = 5 * pvoid + 24
    p = Payload(base + 4).u8(0, sub_operation)
    for off, (kind, value) in (fields or {}).items():
        getattr(p, kind)(off, value)
    info, chars = pml_string(path, ascii, count)
    p.u16(base, info).raw(base + 4, chars)
    if name_filter is not None:
        finfo, fchars = pml_string(name_filter, ascii)
        p.u16(len(p), finfo)
        p.raw(len(p), fchars)
    p.raw(len(p), after)
    return p.bytes()


def _addr16(addr: str) -> tuple[bytes, bool]:
    ip = ipaddress.ip_address(addr)
    if ip.version == 4:
        return ip.packed + b"\0" * 12, True
    return ip.packed, False


def network_payload(src, sport, dst, dport, *, tcp=True, extra=b"", fields=None):
    """Network: flags, addresses at 8 and 24, ports at 40 and 42."""
    s, s4 = _addr16(src)
    d, d4 = _addr16(dst)
    flags = (1 if s4 else 0) | (2 if d4 else 0) | (4 if tcp else 0)
    p = Payload(44).u16(0, flags).raw(8, s).raw(24, d).u16(40, sport).u16(42, dport)
    for off, (kind, value) in (fields or {}).items():
        getattr(p, kind)(off, value)
    p.raw(44, extra)
    return p.bytes()


# ---------------------------------------------------------------- log records


@dataclass
class Module:
    base_address: int = 0
    size: int = 0
    path: str = ""
    version: str = ""
    company: str = ""
    description: str = ""
    timestamp: int = 0


@dataclass
class Process:
    process_index: int
    process_id: int = 0
    parent_process_id: int = 0
    parent_process_index: int = 0
    authentication_id: int = 0
    session_number: int = 0
    start_time: int = 0
    end_time: int = 0
    is_virtualized: int = 0
    is_64bit: int = 1
    integrity: str = ""
    user: str = ""
    process_name: str = ""
    image_path: str = ""
    command_line: str = ""
    company: str = ""
    version: str = ""
    description: str = ""
    modules: list = field(default_factory=list)
    # Overrides: raw string indices by field name, module count, raw record bytes.
    string_index_overrides: dict = field(default_factory=dict)
    module_count: int | None = None


@dataclass
class Event:
    process_index: int = 0
    tid: int = 0
    event_class: int = FILE_SYSTEM
    operation: int = 0
    duration: int = 0
    timestamp: int = 0
    result: int = 0
    stack: list = field(default_factory=list)
    details: bytes = b""
    extra: bytes | None = None
    stack_depth: int | None = None  # written depth, when it should differ from len(stack)
    details_size: int | None = None  # written size, when it should differ from len(details)
    extra_offset: int | None = None  # written extra offset, when it should differ


_PROCESS_STRING_FIELDS = (
    "integrity",
    "user",
    "process_name",
    "image_path",
    "command_line",
    "company",
    "version",
    "description",
)


class PmlWriter:
    """Collects the contents of one log and lays them out as PML bytes."""

    def __init__(
        self,
        *,
        is_64bit: bool = True,
        computer_name: str = "WORKSTATION",
        system_root: str = "C:\\Windows",
        windows: tuple = (10, 0, 19045, 2965),
        service_pack: str = "",
        processors: int = 4,
        ram: int = 16 * 2**30,
        version: int = 9,
    ):
        self.is_64bit = is_64bit
        self.computer_name = computer_name
        self.system_root = system_root
        self.windows = windows
        self.service_pack = service_pack
        self.processors = processors
        self.ram = ram
        self.version = version
        self.strings: list = []  # str, or raw bytes for the whole entry (length field included)
        self._string_index: dict = {}
        self.processes: list[Process] = []
        self.events: list[Event] = []
        self.hosts: list = []  # (16 address bytes, name)
        self.ports: list = []  # (port, is_tcp or raw flag, name)
        self.header_overrides: dict = {}  # offset -> (struct format, value)
        self.event_offsets: list | None = None  # replaces the computed offsets (int, or (low32, flags))
        self.string_count: int | None = None
        self.process_count: int | None = None
        self.host_count: int | None = None
        self.port_count: int | None = None
        self.hosts_raw: bytes | None = None  # replaces the whole host/port region
        self.layout: dict = {}
        # Pre-laid events for big logs: (bytes of all records, offset of each
        # record within those bytes). Used instead of `events` when set.
        self.raw_events: tuple | None = None

    @property
    def pvoid(self) -> int:
        return 8 if self.is_64bit else 4

    # -- contents

    def add_string(self, text) -> int:
        if isinstance(text, str) and text in self._string_index:
            return self._string_index[text]
        self.strings.append(text)
        idx = len(self.strings) - 1
        if isinstance(text, str):
            self._string_index[text] = idx
        return idx

    def add_process(self, process_index: int, **kw) -> Process:
        p = Process(process_index, **kw)
        self.processes.append(p)
        return p

    def add_event(self, **kw) -> Event:
        e = Event(**kw)
        self.events.append(e)
        return e

    def add_host(self, address, name: str):
        key = address if isinstance(address, (bytes, bytearray)) else _addr16(address)[0]
        self.hosts.append((bytes(key), name))

    def add_port(self, port: int, tcp, name: str):
        self.ports.append((port, tcp, name))

    # -- layout

    def _event_bytes(self, e: Event) -> bytes:
        pv = self.pvoid
        depth = len(e.stack) if e.stack_depth is None else e.stack_depth
        details = bytes(e.details)
        size = len(details) if e.details_size is None else e.details_size
        stack = b"".join(struct.pack("<Q" if pv == 8 else "<I", a) for a in e.stack)
        body_len = 52 + len(stack) + len(details)
        extra_off = 0
        extra = b""
        if e.extra is not None:
            extra_off = body_len
            extra = struct.pack("<H", len(e.extra)) + bytes(e.extra)
        if e.extra_offset is not None:
            extra_off = e.extra_offset
        rec = struct.pack(
            "<IIIH6sQQIH2sII",
            e.process_index,
            e.tid,
            e.event_class,
            e.operation,
            b"\0" * 6,
            e.duration,
            e.timestamp,
            e.result,
            depth,
            b"\0" * 2,
            size,
            extra_off,
        )
        assert len(rec) == 52
        return rec + stack + details + extra

    def _strings_table(self) -> bytes:
        n = len(self.strings)
        count = n if self.string_count is None else self.string_count
        entries = []
        for s in self.strings:
            if isinstance(s, (bytes, bytearray)):
                entries.append(bytes(s))
            else:
                data = utf16(s)
                entries.append(struct.pack("<I", len(data)) + data)
        offs = []
        pos = 4 + 4 * n
        for e in entries:
            offs.append(pos)
            pos += len(e)
        table = struct.pack("<I", count) + b"".join(struct.pack("<I", o) for o in offs) + b"".join(entries)
        # A region of 4 bytes or less is invalid; an empty table still has room.
        return table.ljust(8, b"\0")

    def _process_record(self, p: Process) -> bytes:
        pv = self.pvoid
        idx = {}
        for name in _PROCESS_STRING_FIELDS:
            idx[name] = p.string_index_overrides.get(name, None)
            if idx[name] is None:
                idx[name] = self.add_string(getattr(p, name))
        rec = Payload(100 + pv)
        rec.u32(0, p.process_index).u32(4, p.process_id).u32(8, p.parent_process_id)
        rec.u32(12, p.parent_process_index).u64(16, p.authentication_id).u32(24, p.session_number)
        rec.u64(32, p.start_time).u64(40, p.end_time).u32(48, p.is_virtualized).u32(52, p.is_64bit)
        for i, name in enumerate(_PROCESS_STRING_FIELDS):
            rec.u32(56 + 4 * i, idx[name])
        rec.u32(96 + pv, len(p.modules) if p.module_count is None else p.module_count)
        pos = 100 + pv
        for m in p.modules:
            rec.ptr(pos + pv, m.base_address, pv).u32(pos + 2 * pv, m.size)
            rec.u32(pos + 2 * pv + 4, self.add_string(m.path))
            rec.u32(pos + 2 * pv + 8, self.add_string(m.version))
            rec.u32(pos + 2 * pv + 12, self.add_string(m.company))
            rec.u32(pos + 2 * pv + 16, self.add_string(m.description))
            rec.u32(pos + 2 * pv + 20, m.timestamp)
            pos += 2 * pv + 48
        rec.pad(pos)
        return rec.bytes()

    def _process_table(self) -> bytes:
        records = [self._process_record(p) for p in self.processes]
        n = len(records)
        count = n if self.process_count is None else self.process_count
        head = struct.pack("<I", count) + b"".join(struct.pack("<I", p.process_index) for p in self.processes)
        pos = len(head) + 4 * n
        offs = []
        for r in records:
            offs.append(pos)
            pos += len(r)
        return (head + b"".join(struct.pack("<I", o) for o in offs) + b"".join(records)).ljust(8, b"\0")

    def _hosts_and_ports(self) -> bytes:
        if self.hosts_raw is not None:
            return self.hosts_raw
        out = [struct.pack("<I", len(self.hosts) if self.host_count is None else self.host_count)]
        for key, name in self.hosts:
            data = utf16(name)
            out.append(key + struct.pack("<I", len(data)) + data)
        out.append(struct.pack("<I", len(self.ports) if self.port_count is None else self.port_count))
        for port, tcp, name in self.ports:
            data = utf16(name)
            out.append(struct.pack("<HHI", port, int(tcp), len(data)) + data)
        return b"".join(out)

    def build(self) -> bytes:
        pos = HEADER_SIZE
        events_offset = pos
        if self.raw_events is not None:
            blob, relative = self.raw_events
            events = [blob]
            offsets = [events_offset + r for r in relative]
        else:
            events = [self._event_bytes(e) for e in self.events]
            offsets = []
            for eb in events:
                offsets.append(pos)
                pos += len(eb)
        pos = events_offset + sum(len(e) for e in events)
        event_count = len(offsets)
        offsets_array_offset = pos
        given = self.event_offsets if self.event_offsets is not None else offsets
        arr = bytearray(5 * len(given))
        for i, o in enumerate(given):
            if isinstance(o, tuple):
                struct.pack_into("<IB", arr, 5 * i, *o)
            else:
                struct.pack_into("<IB", arr, 5 * i, o & 0xFFFFFFFF, (o >> 32) & 0xFF)
        arr = bytes(arr)
        pos += len(arr)
        # The process table resolves its texts into the strings table, so it
        # is laid out first.
        process_table = self._process_table()
        strings_table = self._strings_table()
        process_table_offset = pos
        pos += len(process_table)
        strings_table_offset = pos
        pos += len(strings_table)
        icon_table = b"\0" * 8
        icon_table_offset = pos
        pos += len(icon_table)
        hosts_offset = pos
        hosts = self._hosts_and_ports()

        h = Payload(HEADER_SIZE)
        h.raw(0, b"PML_").u32(4, self.version).u32(8, 1 if self.is_64bit else 0)
        h.raw(0x0C, utf16(self.computer_name)[:32]).raw(0x2C, utf16(self.system_root)[:520])
        h.u32(0x234, event_count).u64(0x240, events_offset).u64(0x248, offsets_array_offset)
        h.u64(0x250, process_table_offset).u64(0x258, strings_table_offset).u64(0x260, icon_table_offset)
        major, minor, build, after = self.windows
        h.u32(0x274, major).u32(0x278, minor).u32(0x27C, build).u32(0x280, after)
        h.raw(0x284, utf16(self.service_pack)[:50])
        h.u32(0x38C, self.processors).u64(0x390, self.ram).u64(0x398, HEADER_SIZE).u64(0x3A0, hosts_offset)
        for off, (fmt, value) in self.header_overrides.items():
            h.raw(off, struct.pack(fmt, value))
        self.layout = dict(
            events_offset=events_offset,
            event_offsets=offsets,
            offsets_array_offset=offsets_array_offset,
            process_table_offset=process_table_offset,
            strings_table_offset=strings_table_offset,
            icon_table_offset=icon_table_offset,
            hosts_offset=hosts_offset,
        )
        data = h.bytes()[:HEADER_SIZE] + b"".join(events) + arr + process_table + strings_table + icon_table + hosts
        return data

    def write(self, path) -> str:
        data = self.build()
        with open(path, "wb") as f:
            f.write(data)
        return str(path)

    @staticmethod
    def patch(data: bytes, offset: int, new: bytes) -> bytes:
        """The log bytes with `new` written at `offset`."""
        return data[:offset] + new + data[offset + len(new) :]


def sample_log(is_64bit: bool = True) -> PmlWriter:
    """A small log with a few processes and one event of each class."""
    w = PmlWriter(is_64bit=is_64bit, computer_name="SANDBOX-01")
    t0 = filetime(2024, 3, 1, 9, 30, 0)
    w.add_process(
        4, process_id=4, process_name="System", image_path="System", user="NT AUTHORITY\\SYSTEM",
        integrity="System", start_time=t0 - 10**9,
    )
    w.add_process(
        7, process_id=1234, parent_process_id=4, parent_process_index=4, process_name="notepad.exe",
        image_path="C:\\Windows\\System32\\notepad.exe", command_line='"C:\\Windows\\System32\\notepad.exe" a.txt',
        user="SANDBOX-01\\analyst", integrity="Medium", company="Microsoft Corporation", version="10.0.19041.1",
        description="Notepad", authentication_id=0x3E7, session_number=1, start_time=t0,
        modules=[Module(0x7FF6_0000_0000 if is_64bit else 0x0040_0000, 0x38000, "C:\\Windows\\System32\\notepad.exe", "10.0", "Microsoft Corporation", "Notepad", 0x5F000000)],
    )
    pv = w.pvoid
    w.add_event(process_index=7, tid=100, event_class=PROCESS, operation=5, timestamp=t0 + 1,
                details=load_image_payload("C:\\Windows\\System32\\ntdll.dll", pvoid=pv,
                                           image_base=0x7FFB_1A2B_0000 if is_64bit else 0x7712_0000,
                                           image_size=0x1F8000))
    # RegOpenKey asking for read access (at payload offset 4), opened an existing key.
    w.add_event(process_index=7, tid=100, event_class=REGISTRY, operation=0, timestamp=t0 + 2,
                details=registry_payload(0, "HKLM\\Software\\Microsoft", between=struct.pack("<HI", 0, 0x20019)),
                extra=struct.pack("<II", 0x20019, 2), result=0)
    w.add_event(process_index=7, tid=100, event_class=FILE_SYSTEM, operation=20, timestamp=t0 + 3, duration=1234,
                details=fs_payload("C:\\Users\\analyst\\a.txt", pvoid=pv), result=0xC0000034, stack=[0x7FF600001000, 0x7FF600002000] if is_64bit else [0x77001000, 0x77002000])
    w.add_event(process_index=7, tid=100, event_class=NETWORK, operation=2, timestamp=t0 + 4,
                details=network_payload("10.0.0.5", 49152, "93.184.216.34", 443, tcp=True, fields={4: ("u32", 1460)}))
    w.add_event(process_index=7, tid=100, event_class=PROFILING, operation=0, timestamp=t0 + 5)
    return w


def main(argv: list[str] | None = None) -> int:
    import argparse
    import os

    parser = argparse.ArgumentParser(prog="python -m tests.pml_writer",
                                     description="Write a small sample log: a few processes, one event of each class.")
    parser.add_argument("out", metavar="OUT.pml", help="file to write (refused if it exists, unless --force)")
    parser.add_argument("--32", dest="is_64bit", action="store_false", help="a log of a 32-bit system")
    parser.add_argument("--force", action="store_true", help="replace OUT if it exists")
    args = parser.parse_args(argv)
    if os.path.exists(args.out) and not args.force:
        parser.error(f"{args.out} exists (give --force to replace it)")
    print(sample_log(args.is_64bit).write(args.out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
