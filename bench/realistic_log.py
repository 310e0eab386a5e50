"""Writes large logs that look like a real capture, for benchmarks.

Unlike `bench.biglog` (a few templates over eight processes), a realistic log
has hundreds of processes in a tree, each with 20-150 modules (shared DLLs at
the same bases in every process, the System process holding the drivers at
kernel addresses), tens of thousands of distinct file and registry paths
chosen with Zipf-like popularity, stack traces of 8-40 frames on nearly every
event (kernel frames in drivers first, then user frames in the process's own
modules, now and then an address no module holds) and uneven time gaps.
Events are assembled from pre-built payloads and stacks, so one million take
a few seconds.
"""

from __future__ import annotations

import itertools
import os
import random
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from tests import pml_payloads_fs as fs  # noqa: E402
from tests import pml_payloads_other as other  # noqa: E402
from tests.pml_writer import (  # noqa: E402
    NETWORK,
    PROCESS,
    PROFILING,
    REGISTRY,
    Module,
    PmlWriter,
    filetime,
    load_image_payload,
)

_EXE = ["svchost.exe", "chrome.exe", "explorer.exe", "powershell.exe", "cmd.exe", "conhost.exe", "msedge.exe",
        "OneDrive.exe", "Teams.exe", "winword.exe", "excel.exe", "rundll32.exe", "dllhost.exe", "taskhostw.exe",
        "MsMpEng.exe", "SearchIndexer.exe", "spoolsv.exe", "wmiprvse.exe", "notepad.exe", "python.exe"]
_DLL_DIRS = ["C:\\Windows\\System32", "C:\\Windows\\SysWOW64", "C:\\Program Files\\Common Files\\system",
             "C:\\Windows\\WinSxS\\amd64_microsoft.windows.common-controls_6595b64144ccf1df"]
_DIRS = ["C:\\Users\\analyst\\AppData\\Local\\Temp", "C:\\Users\\analyst\\Documents", "C:\\Windows\\System32",
         "C:\\Program Files\\Google\\Chrome\\Application", "C:\\ProgramData\\Microsoft\\Windows Defender\\Scans",
         "C:\\Users\\analyst\\AppData\\Roaming\\Microsoft\\Windows\\Recent", "C:\\Windows\\Prefetch",
         "C:\\Users\\analyst\\AppData\\Local\\Google\\Chrome\\User Data\\Default\\Cache\\Cache_Data",
         "C:\\Windows\\Temp", "C:\\Windows\\assembly\\NativeImages_v4.0.30319_64"]
_EXTS = [".dll", ".exe", ".tmp", ".log", ".dat", ".pf", ".json", ".docx", ".lnk", ""]
_HIVES = ["HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion", "HKCU\\Software\\Microsoft\\Office\\16.0",
          "HKLM\\System\\CurrentControlSet\\Services", "HKCU\\Software\\Classes\\CLSID",
          "HKLM\\SOFTWARE\\Policies\\Microsoft\\Windows Defender", "HKCU\\Software\\Microsoft\\Windows\\Shell\\Bags"]

KERNEL_BASE = 0xFFFFF80000000000


def _zipf_weights(n: int, s: float = 1.1) -> list[float]:
    return list(itertools.accumulate(1.0 / (k + 1) ** s for k in range(n)))


def realistic_log_writer(n_events: int, *, processes: int = 300, file_paths: int = 30000,
                         registry_paths: int = 20000, seed: int = 7) -> PmlWriter:
    """The writer of a realistic 64-bit log of `n_events` events (see the module's text)."""
    rng = random.Random(seed)
    w = PmlWriter(is_64bit=True, computer_name="WORKSTATION-17")
    pv = w.pvoid
    t0 = filetime(2024, 5, 1, 9, 0, 0)

    # Shared DLLs: one base each, the same in every process that loads them.
    dlls = [Module(0x7FF800000000 + k * 0x400000, rng.randrange(0x20000, 0x3F0000),
                   f"{rng.choice(_DLL_DIRS)}\\lib{k:03d}{rng.choice(['', 'base', 'core', 'svc'])}.dll")
            for k in range(400)]
    drivers = [Module(KERNEL_BASE + k * 0x200000, rng.randrange(0x10000, 0x1F0000),
                      f"\\SystemRoot\\System32\\drivers\\drv{k:03d}.sys") for k in range(120)]
    system = w.add_process(0, process_id=4, process_name="System", image_path="System",
                           user="NT AUTHORITY\\SYSTEM", integrity="System", start_time=t0 - 10**10,
                           modules=drivers)
    procs = [system]
    for idx in range(1, processes):
        parent = rng.randrange(idx)
        name = rng.choice(_EXE)
        exe = Module(0x7FF700000000 + idx * 0x100000, 0x80000, f"C:\\Program Files\\App{idx}\\{name}")
        mods = [exe, *rng.sample(dlls, rng.randrange(19, 150))]
        procs.append(w.add_process(idx, process_id=4 * idx + 100, parent_process_id=procs[parent].process_id,
                                   parent_process_index=parent, process_name=name, image_path=exe.path,
                                   command_line=f"\"{exe.path}\" --type=worker{idx}", user="CORP\\analyst",
                                   integrity=rng.choice(["Medium", "High", "System"]),
                                   start_time=t0 - rng.randrange(10**10), modules=mods))
    w.add_host("93.184.216.34", "example.com")
    w.add_port(443, 1, "https")

    # Stacks: per process a pool of 8-40 frames, kernel frames first.
    def frame(m: Module) -> bytes:
        return struct.pack("<Q", m.base_address + rng.randrange(m.size))

    stacks = []
    for p in procs:
        user = p.modules if p.process_index else drivers
        pool = []
        for _ in range(24):
            depth = rng.randrange(8, 41)
            kernel = rng.randrange(2, min(depth, 12))
            frames = [frame(rng.choice(drivers)) for _ in range(kernel)]
            frames += [frame(rng.choice(user)) for _ in range(depth - kernel)]
            if rng.random() < 0.1:
                frames[-1] = struct.pack("<Q", 0x10000 + rng.randrange(1 << 20))  # no module holds it
            pool.append((depth, b"".join(frames)))
        stacks.append(pool)

    # Payloads: one per distinct path, pre-built.
    files = [f"{rng.choice(_DIRS)}\\f{k:05d}_{rng.randrange(10**6):06d}{rng.choice(_EXTS)}" for k in range(file_paths)]
    keys = [f"{rng.choice(_HIVES)}\\K{k:05d}\\Value{rng.randrange(100)}" for k in range(registry_paths)]
    ft = filetime(2024, 4, 30)
    file_kinds = [
        lambda p: fs.create_file(pvoid=pv, path=p, desired_access=0x120089, disposition=1, options=0x60,
                                 attributes=0x80, share_mode=3, extra=struct.pack("<I", 1)),
        lambda p: fs.read_write(fs.READ_FILE, pvoid=pv, path=p, offset=4096, length=512, io_flags=0x43),
        lambda p: fs.read_write(fs.WRITE_FILE, pvoid=pv, path=p, offset=0, length=4096),
        lambda p: fs.query_info(4, fs.basic_info(ft, ft, ft, ft, 0x20), pvoid=pv, path=p),
        lambda p: fs.query_info(5, fs.standard_info(4096, 1234, 1), pvoid=pv, path=p),
        lambda p: fs.fs_event(38, pvoid=pv, path=p),
    ]
    payloads = []  # (event class, operation, details + extra block, extra offset within it or 0)
    for p in files:
        e = rng.choice(file_kinds)(p)
        payloads.append((e["event_class"], e["operation"], e["details"], e["extra"]))
    for k in keys:
        op = rng.choice([0, 5, 4])
        if op == 0:
            payloads.append((REGISTRY, 0, other.reg_open_payload(0x20019, path=k), other.open_result(0x20019, 2)))
        elif op == 5:
            payloads.append((REGISTRY, 5, other.reg_query_value_payload(2, length=144, path=k),
                             other.value_partial_info(1, "C:\\Program Files\\App\\app.exe".encode("utf-16-le"))))
        else:
            payloads.append((REGISTRY, 4, other.reg_set_value_payload(4, b"\x01\0\0\0", path=k), None))
    rare = [
        (PROCESS, 5, load_image_payload(dlls[0].path, pvoid=pv, image_base=dlls[0].base_address,
                                        image_size=dlls[0].size), None),
        (NETWORK, 2, other.network_detail_payload(1460, [("mss", "1460"), ("rcvwin", "65535")]), None),
        (PROFILING, 0, other.profiling_payload(10**7, 5 * 10**6, 2**24, 2**23), None),
    ]
    file_w = _zipf_weights(file_paths)
    key_w = _zipf_weights(registry_paths)
    n_files = int(n_events * 0.62)
    n_keys = int(n_events * 0.33)
    chosen = rng.choices(range(file_paths), cum_weights=file_w, k=n_files)
    chosen += rng.choices(range(file_paths, file_paths + registry_paths), cum_weights=key_w, k=n_keys)
    chosen += [len(payloads) + rng.randrange(len(rare)) for _ in range(n_events - n_files - n_keys)]
    rng.shuffle(chosen)
    payloads += rare
    # Busy processes: a few make most of the events.
    owners = rng.choices(range(processes), cum_weights=_zipf_weights(processes, 0.9), k=n_events)

    # Each event's parts, then one buffer filled in place (no object per event kept).
    tails = [b"" if extra is None else struct.pack("<H", len(extra)) + extra for _, _, _, extra in payloads]
    picks = [stacks[owners[i]][i % 24] if pick < 0.97 else (0, b"")
             for i, pick in enumerate(rng.random() for _ in range(n_events))]
    sizes = [52 + 8 * picks[i][0] + len(payloads[chosen[i]][2]) + len(tails[chosen[i]]) for i in range(n_events)]
    offsets = list(itertools.accumulate(sizes, initial=0))
    blob = bytearray(offsets[-1])
    del offsets[-1]
    pack_into = struct.Struct("<IIIH6xQQIH2xII").pack_into
    gaps = [rng.choice((1, 3, 40, 700, 15_000, 2_000_000)) for _ in range(4096)]
    t = t0
    for i in range(n_events):
        k = chosen[i]
        cls, op, details, extra = payloads[k]
        depth, stack = picks[i]
        t += gaps[i & 4095]
        pos = offsets[i]
        body = 52 + 8 * depth + len(details)
        pack_into(blob, pos, owners[i], 1000 + (i * 7919) % 5000, cls, op, (i % 997) * 11, t, 0, depth, len(details),
                  body if extra is not None else 0)
        at = pos + 52
        blob[at:at + len(stack)] = stack
        at += len(stack)
        blob[at:at + len(details)] = details
        at += len(details)
        tail = tails[k]
        blob[at:at + len(tail)] = tail
    w.raw_events = (bytes(blob), offsets)
    return w


def write_realistic_log(path: str, n_events: int, **kw: int) -> str:
    """Writes a realistic log of n_events events to path and returns the path."""
    return realistic_log_writer(n_events, **kw).write(path)


def cached_realistic_log(n_events: int, directory: str | None = None) -> str:
    """A realistic log under build/bench, written once and reused by later runs."""
    directory = directory or os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build", "bench")
    os.makedirs(directory, exist_ok=True)
    path = os.path.join(directory, f"realistic_{n_events}.pml")
    if not os.path.exists(path):
        tmp = path + ".tmp"
        write_realistic_log(tmp, n_events)
        os.replace(tmp, path)
    return path


def main(argv: list[str] | None = None) -> int:
    import argparse

    parser = argparse.ArgumentParser(prog="python bench/realistic_log.py",
                                     description="Write a large log that looks like a real capture.")
    parser.add_argument("out", metavar="OUT.pml", help="file to write (refused if it exists, unless --force)")
    parser.add_argument("events", metavar="N", type=int, nargs="?", default=1_000_000,
                        help="number of events (default 1000000)")
    parser.add_argument("--force", action="store_true", help="replace OUT if it exists")
    args = parser.parse_args(argv)
    if args.events < 0:
        parser.error("N must not be negative")
    if os.path.exists(args.out) and not args.force:
        parser.error(f"{args.out} exists (give --force to replace it)")
    print(write_realistic_log(args.out, args.events))
    return 0


if __name__ == "__main__":
    sys.exit(main())
