"""Writes large synthetic logs quickly for benchmarks and big tests.

A log of n events cycles through a fixed set of event templates (file system,
registry, process, network and profiling events with realistic paths) and
varies process, thread, duration and timestamp per event; timestamps never
decrease. One million events take a couple of seconds.
"""

from __future__ import annotations

import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from tests.pml_writer import (  # noqa: E402
    FILE_SYSTEM,
    NETWORK,
    PROCESS,
    PROFILING,
    REGISTRY,
    Event,
    Module,
    PmlWriter,
    filetime,
    fs_payload,
    load_image_payload,
    network_payload,
    registry_payload,
)

PROCESS_NAMES = ["System", "svchost.exe", "explorer.exe", "chrome.exe", "svchost.exe", "powershell.exe",
                 "lsass.exe", "notepad.exe"]

_FS_PATHS = [
    "C:\\Windows\\System32\\kernel32.dll",
    "C:\\Windows\\System32\\drivers\\etc\\hosts",
    "C:\\Users\\analyst\\AppData\\Local\\Temp\\tmp4F2A.tmp",
    "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe",
    "C:\\Users\\analyst\\Documents\\report.docx",
    "C:\\ProgramData\\Microsoft\\Windows Defender\\Scans\\mpcache.bin",
    "C:\\Windows\\Temp\\setup.log",
    "C:\\Users\\analyst\\Downloads\\invoice.pdf.exe",
]
_REG_PATHS = [
    "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run",
    "HKCU\\Software\\Classes\\CLSID\\{00021401-0000-0000-C000-000000000046}",
    "HKLM\\System\\CurrentControlSet\\Services\\Tcpip\\Parameters",
]
_FS_OPS = [20, 23, 24, 25, 38, 32, 26, 33]  # CreateFile, ReadFile, WriteFile, Query/SetInformationFile, ...


def _templates(pvoid: int) -> list[Event]:
    from tests import pml_payloads_fs as fs
    from tests import pml_payloads_other as other

    t = []
    ft = filetime(2024, 5, 1, 11, 0, 0)
    fs_events = [
        fs.create_file(pvoid=pvoid, path=_FS_PATHS[0], desired_access=0x120089, disposition=1, options=0x60,
                       attributes=0x80, share_mode=3, extra=struct.pack("<I", 1)),
        fs.read_write(fs.READ_FILE, pvoid=pvoid, path=_FS_PATHS[1], offset=4096, length=512, io_flags=0x43),
        fs.read_write(fs.WRITE_FILE, pvoid=pvoid, path=_FS_PATHS[2], offset=0, length=4096),
        fs.query_info(4, fs.basic_info(ft, ft, ft, ft, 0x20), pvoid=pvoid, path=_FS_PATHS[3]),
        fs.query_info(5, fs.standard_info(4096, 1234, 1), pvoid=pvoid, path=_FS_PATHS[4]),
        fs.query_directory(pvoid=pvoid, path="C:\\Windows\\System32", info_class=37, pattern="*.dll",
                           listing=fs.dir_listing(37, ["kernel32.dll", "ntdll.dll", "user32.dll"])),
        fs.set_info(4, fs.basic_info(ft, ft, ft, ft, 0x20), pvoid=pvoid, path=_FS_PATHS[6]),
        fs.control(fs.FILE_SYSTEM_CONTROL, pvoid=pvoid, path=_FS_PATHS[7], code=0x000900A8),
        fs.fs_event(38, pvoid=pvoid, path=_FS_PATHS[5]),  # CloseFile
    ]
    for i, e in enumerate(fs_events):
        t.append(Event(result=[0, 0xC0000034, 0, 0x80000006][i % 4],
                       stack=[(0x7FF800001000 if pvoid == 8 else 0x77001000) + 16 * k for k in range(i % 5)], **e))
    reg = [
        (0, other.reg_open_payload(0x20019, path=_REG_PATHS[0]), other.open_result(0x20019, 2)),
        (5, other.reg_query_value_payload(2, length=144, path=_REG_PATHS[1]),
         other.value_partial_info(1, "C:\\Program Files\\App\\app.exe".encode("utf-16-le") + b"\0\0")),
        (4, other.reg_set_value_payload(4, b"\x01\0\0\0", path=_REG_PATHS[2]), None),
    ]
    for op, details, extra in reg:
        t.append(Event(event_class=REGISTRY, operation=op, details=details, extra=extra))
    t.append(Event(event_class=PROCESS, operation=5,
                   details=load_image_payload("C:\\Windows\\System32\\ntdll.dll", pvoid=pvoid,
                                              image_base=0x7FFA00000000 if pvoid == 8 else 0x77A00000,
                                              image_size=0x1F0000)))
    t.append(Event(event_class=NETWORK, operation=2,
                   details=other.network_detail_payload(1460, [("seqnum", "0"), ("connid", "0")])))
    t.append(Event(event_class=NETWORK, operation=3,
                   details=network_payload("fe80::1", 5353, "ff02::fb", 5353, tcp=False, fields={4: ("u32", 320)})))
    t.append(Event(event_class=PROFILING, operation=0, details=other.profiling_payload(10**7, 5 * 10**6, 2**24, 2**23)))
    return t


def big_log_writer(n_events: int, is_64bit: bool = True) -> PmlWriter:
    w = PmlWriter(is_64bit=is_64bit, computer_name="BENCH-HOST")
    t0 = filetime(2024, 5, 1, 12, 0, 0)
    for idx, name in enumerate(PROCESS_NAMES):
        w.add_process(idx, process_id=4 * (idx + 1), parent_process_id=4, process_name=name,
                      image_path=f"C:\\Windows\\System32\\{name}", command_line=f"{name} -k netsvcs",
                      user="NT AUTHORITY\\SYSTEM", integrity="System", start_time=t0 - 10**8,
                      modules=[Module(0x7FFA00000000, 0x1000, "C:\\Windows\\System32\\ntdll.dll")])
    w.add_host("93.184.216.34", "example.com")
    w.add_port(443, 1, "https")

    templates = [w._event_bytes(e) for e in _templates(w.pvoid)]
    sizes = [len(b) for b in templates]
    total = sum(sizes[i % len(templates)] for i in range(len(templates))) * (n_events // len(templates) + 1)
    blob = bytearray(total)
    offsets = [0] * n_events
    pos = 0
    pack = struct.pack_into
    nt = len(templates)
    nproc = len(PROCESS_NAMES)
    for i in range(n_events):
        k = (i * 7) % nt
        b = templates[k]
        end = pos + sizes[k]
        blob[pos:end] = b
        # process index, thread id; duration and timestamp
        pack("<II", blob, pos, (i * 5) % nproc, 1000 + (i % 97))
        pack("<QQ", blob, pos + 20, (i % 1000) * 13, t0 + i * 1000)
        offsets[i] = pos
        pos = end
    del blob[pos:]
    w.raw_events = (bytes(blob), offsets)
    return w


def write_big_log(path, n_events: int, is_64bit: bool = True) -> str:
    """Writes a log of n_events mixed events to path and returns the path."""
    return big_log_writer(n_events, is_64bit).write(path)


def cached_big_log(n_events: int, is_64bit: bool = True, directory: str | None = None) -> str:
    """A big log under build/bench, written once and reused by later runs."""
    directory = directory or os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build", "bench")
    os.makedirs(directory, exist_ok=True)
    path = os.path.join(directory, f"big_{n_events}_{64 if is_64bit else 32}.pml")
    if not os.path.exists(path):
        tmp = path + ".tmp"
        write_big_log(tmp, n_events, is_64bit)
        os.replace(tmp, path)
    return path


def main(argv: list[str] | None = None) -> int:
    import argparse

    parser = argparse.ArgumentParser(prog="python bench/biglog.py",
                                     description="Write a large synthetic log for benchmarks.")
    parser.add_argument("out", metavar="OUT.pml", help="file to write (refused if it exists, unless --force)")
    parser.add_argument("events", metavar="N", type=int, nargs="?", default=1_000_000,
                        help="number of events (default 1000000)")
    parser.add_argument("--32", dest="is_64bit", action="store_false", help="a log of a 32-bit system")
    parser.add_argument("--force", action="store_true", help="replace OUT if it exists")
    args = parser.parse_args(argv)
    if args.events < 0:
        parser.error("N must not be negative")
    if os.path.exists(args.out) and not args.force:
        parser.error(f"{args.out} exists (give --force to replace it)")
    print(write_big_log(args.out, args.events, args.is_64bit))
    return 0


if __name__ == "__main__":
    sys.exit(main())
