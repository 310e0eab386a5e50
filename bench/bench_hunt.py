"""Sigma rules over big logs: one pass for all rules against each rule counted alone.

The rule set is bench/rules/hunt_bench.yml (102 rules written for this
project: contains and wildcard rules on CommandLine and TargetFilename, `re`
rules, rules on the parent process's fields (ParentImage, ParentCommandLine,
ParentProcessId), rules on detail members, registry, network and image
loads). For each log the bench prints, on THREADS threads:

- pass: `scan_rules` (every supported rule in one native pass, the matches kept);
- hunt: `EventLog.hunt` (the pass, plus first/last time and processes of the hits);
- separate: the sum over the rules of `EventLog.count(rule)` (each rule its own scan);
- the ratio pass / separate (the target is at most 0.25).

Each figure is the median of REPEATS runs, the three kinds alternated, after
one warm-up pass. Logs:

- realistic: 400 processes in a tree (each names its parent's process index;
  a few have no parent in the log) with their own images and command lines, 6,000
  distinct event templates (Process Start with working directories, image
  loads, files created, opened and deleted under distinct paths, registry
  values set, keys created and deleted, TCP and UDP endpoints, reads and
  writes), stacks of 8 to 40 frames;
- biglog: the mixed log of bench/biglog.py.

Run: .venv/bin/python bench/bench_hunt.py [--threads 2] [--repeats 3] [--kind realistic|biglog] [N_EVENTS ...]
(default 10,000,000 events, both kinds). Logs are cached under build/bench.
"""

from __future__ import annotations

import argparse
import os
import random
import statistics
import struct
import sys
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, ROOT)

import nimbrel_reader  # noqa: E402
from bench.biglog import cached_big_log  # noqa: E402
from nimbrel_reader.hunt import load_rules  # noqa: E402
from nimbrel_reader.hunt.run import scan_rules  # noqa: E402
from tests import pml_payloads_fs as fs  # noqa: E402
from tests import pml_payloads_other as other  # noqa: E402
from tests.pml_writer import NETWORK, PROCESS, REGISTRY, Event, PmlWriter, filetime, network_payload  # noqa: E402

RULES = os.path.join(ROOT, "bench", "rules", "hunt_bench.yml")

_IMAGES = ["cmd.exe", "powershell.exe", "rundll32.exe", "svchost.exe", "chrome.exe", "winword.exe", "excel.exe",
           "certutil.exe", "net.exe", "wmic.exe", "schtasks.exe", "mshta.exe", "notepad.exe", "explorer.exe",
           "lsass.exe", "msedge.exe", "regsvr32.exe", "bitsadmin.exe", "whoami.exe", "conhost.exe"]
_DIRS = ["C:\\Windows\\System32\\", "C:\\Users\\bob\\Downloads\\", "C:\\Users\\bob\\AppData\\Local\\Temp\\",
         "C:\\Program Files\\App\\", "C:\\Users\\Public\\", "C:\\"]
_ARGS = ["-k netsvcs", "/c whoami /all", "-nop -w hidden -enc SQBFAFgAIAAoAE4AZQB3AC0ATwBiAGoAZQBjAHQAIABOAGUAdAAu",
         "-urlcache -f http://10.1.2.3/a.exe a.exe", "user backup P@ss /add", "process call create calc.exe",
         "/create /tn upd /tr C:\\Users\\Public\\u.bat", "https://example.test/index.html", "report.txt",
         "--type=renderer --field-trial-handle=1234", "localgroup administrators", "shell32.dll,Control_RunDLL"]
_EXTS = [".exe", ".dll", ".ps1", ".tmp", ".txt", ".docx", ".lnk", ".log", ".pdf.exe", ".hta", ".bat", ".dat"]
_FOLDERS = ["C:\\Users\\bob\\AppData\\Local\\Temp\\", "C:\\ProgramData\\", "C:\\Users\\bob\\Downloads\\",
            "C:\\Users\\Public\\", "C:\\Windows\\Prefetch\\", "C:\\Users\\bob\\Documents\\",
            "C:\\Users\\bob\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Startup\\"]
_KEYS = ["HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\\", "HKLM\\SOFTWARE\\Policies\\Microsoft\\"
         "Windows Defender\\", "HKLM\\System\\CurrentControlSet\\Services\\", "HKCU\\Software\\Classes\\CLSID\\",
         "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon\\", "HKCU\\Software\\App\\"]


def _templates(rng: random.Random, pvoid: int) -> list[Event]:
    out = []
    for k in range(6000):
        kind = k % 12
        name = f"{rng.randrange(16**8):08x}"
        if kind == 0:
            cmd = f"{rng.choice(_IMAGES)} {rng.choice(_ARGS)} {name}"
            e = dict(event_class=PROCESS, operation=7,
                     details=other.process_start_payload(rng.randrange(4, 9000), cmd, rng.choice(_DIRS)))
        elif kind == 1:
            dll = rng.choice(["amsi", "dbghelp", "clr", "ntdll", "kernel32", name])
            e = dict(event_class=PROCESS, operation=5,
                     details=other.load_image_payload(f"{rng.choice(_FOLDERS)}{dll}.dll", pvoid=pvoid))
        elif kind in (2, 3, 4):
            path = f"{rng.choice(_FOLDERS)}{name}{rng.choice(_EXTS)}"
            e = fs.create_file(pvoid=pvoid, path=path, disposition=rng.choice([1, 2, 3, 5]),
                               open_result=rng.choice([1, 1, 1, 2, 3]))
        elif kind == 5:
            e = fs.fs_event(fs.SET_INFORMATION_FILE, pvoid=pvoid, sub_operation=fs.SET_DISPOSITION,
                            path=f"{rng.choice(_FOLDERS)}{name}.tmp", after=b"\x01")
        elif kind == 6:
            path = f"{rng.choice(_KEYS)}{rng.choice(['DisableAntiSpyware', 'Updater', 'InprocServer32', name])}"
            if rng.random() < 0.5:
                details = other.reg_set_value_payload(4, struct.pack("<I", rng.randrange(2)), path=path)
            else:
                details = other.reg_set_value_payload(1, other.reg_sz(f"{rng.choice(_FOLDERS)}{name}.exe"),
                                                      path=path)
            e = dict(event_class=REGISTRY, operation=4, details=details)
        elif kind == 7:
            e = dict(event_class=REGISTRY, operation=rng.choice([1, 9, 10]),
                     details=other.reg_open_payload(0xF003F, f"{rng.choice(_KEYS)}{name}", operation=1))
        elif kind == 8:
            dst = rng.choice(["93.184.216.34", f"10.0.{rng.randrange(256)}.{rng.randrange(256)}",
                              f"192.168.1.{rng.randrange(256)}", "ff02::fb"])
            e = dict(event_class=NETWORK, operation=rng.choice([2, 3, 4, 5]),
                     details=network_payload("10.0.0.5" if ":" not in dst else "fe80::1", rng.randrange(1024, 65535),
                                             dst, rng.choice([443, 445, 53, 80, 3389]), tcp=rng.random() < 0.8,
                                             fields={4: ("u32", 100)}))
        else:
            op = rng.choice([fs.READ_FILE, fs.WRITE_FILE])
            e = fs.read_write(op, pvoid=pvoid, path=f"{rng.choice(_FOLDERS)}{name}.dat", length=4096)
        stack = [0x7FF800001000 + 16 * j for j in range(rng.randrange(8, 41))]
        out.append(Event(stack=stack, **e))
    return out


def realistic_log(n_events: int) -> str:
    directory = os.path.join(ROOT, "build", "bench")
    os.makedirs(directory, exist_ok=True)
    path = os.path.join(directory, f"hunt_tree_{n_events}.pml")
    if os.path.exists(path):
        return path
    rng = random.Random(7)
    w = PmlWriter(computer_name="HUNT-HOST")
    t0 = filetime(2024, 5, 1, 12, 0, 0)
    nproc = 400
    for idx in range(nproc):
        image = rng.choice(_IMAGES)
        folder = "C:\\Windows\\System32\\" if rng.random() < 0.7 else rng.choice(_DIRS)
        parent = rng.randrange(1, idx + 2) - 2  # an earlier process, or -1: none in the log
        w.add_process(idx, process_id=4 * (idx + 2), parent_process_id=4 * (parent + 2),
                      parent_process_index=parent if parent >= 0 else nproc,
                      process_name=image, image_path=folder + image,
                      command_line=f"{image} {rng.choice(_ARGS)} {idx}",
                      user=rng.choice(["NT AUTHORITY\\SYSTEM", "LAB\\bob"]),
                      integrity=rng.choice(["System", "High", "Medium"]), start_time=t0 - 10**8)
    records = [w._event_bytes(e) for e in _templates(rng, w.pvoid)]
    blob = bytearray()
    offsets = [0] * n_events
    nt = len(records)
    pos = 0
    pack = struct.pack_into
    chunk = bytearray()
    for i in range(n_events):
        k = (i * 7919) % nt
        start = len(chunk)
        chunk += records[k]
        pack("<I", chunk, start, (i * 31) % nproc)
        pack("<Q", chunk, start + 28, t0 + i * 1000)
        offsets[i] = pos + start
        if len(chunk) > 1 << 24:
            blob += chunk
            pos += len(chunk)
            chunk = bytearray()
    blob += chunk
    w.raw_events = (bytes(blob), offsets)
    tmp = path + ".tmp"
    w.write(tmp)
    os.replace(tmp, path)
    return path


def measure(path: str, threads: int, repeats: int) -> dict:
    rules = load_rules([RULES])
    with nimbrel_reader.open(path) as log:
        scan_rules(log, rules.rules, threads=threads)  # warm-up: page cache
        times: dict[str, list[float]] = {"pass": [], "hunt": [], "separate": []}
        hits = 0
        for _ in range(repeats):
            t = time.perf_counter()
            found = scan_rules(log, rules.rules, threads=threads)
            times["pass"].append(time.perf_counter() - t)
            hits = sum(len(f.indices) for f in found)
            t = time.perf_counter()
            log.hunt(rules, threads=threads)
            times["hunt"].append(time.perf_counter() - t)
            t = time.perf_counter()
            for rule in rules.rules:
                log.count(rule.tree, threads=threads)
            times["separate"].append(time.perf_counter() - t)
        events = log.event_count
    med = {k: statistics.median(v) for k, v in times.items()}
    return dict(events=events, rules=len(rules.rules), unsupported=len(rules.problems), hits=hits, **med)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("sizes", nargs="*", type=int, default=[10_000_000])
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--kind", choices=("realistic", "biglog"), action="append")
    args = parser.parse_args()
    print(f"load average {os.getloadavg()[0]:.2f} on {os.cpu_count()} CPUs; {args.threads} threads, "
          f"median of {args.repeats}")
    for kind in args.kind or ["realistic", "biglog"]:
        for n in args.sizes:
            path = realistic_log(n) if kind == "realistic" else cached_big_log(n)
            r = measure(path, args.threads, args.repeats)
            print(f"{kind:>9} {r['events']:>11,} events  {r['rules']} rules ({r['unsupported']} reported)  "
                  f"{r['hits']:,} hits  pass {r['pass']:.2f}s  hunt {r['hunt']:.2f}s  "
                  f"separate {r['separate']:.2f}s  pass/separate {r['pass'] / r['separate']:.3f}")


if __name__ == "__main__":
    main()
