"""Filter scans over big mixed logs: wall time on 1 and 2 threads and the speed-up.

For each case and each log size the bench prints the wall time of
`EventLog.count(where, threads=t)` for t = 1 and 2 (median of 5 runs, after
one warm-up call that is not counted: it pays for the time-order check of a
timestamp filter and brings the log into the page cache), the ratio of the
two, and the rate per thread. Cases: (1) header compare, (2) exact operation
name, (3) process mask, (4) path substring, (5) path regex, (6) detail
substring, (7) a timestamp range narrowed by bisection, (8) a substring of
the detail as shown, (9) a parent-process field, (10) the leaf `search` runs
(any of four fields contains any of two texts).

Then, on the largest log: what the time-order check costs (the first
timestamp filter of an open log makes it, later ones do not), and a filter
that matches half of the events counted natively (`count`), kept as native
buffers (`indices`), and as the list of Python ints `filter_events` builds.

The floor printed first is a plain C++ pass that reads every event's 52-byte
header through the offsets (bench/bench_floor.cpp, built here with
-DNIMBREL_BENCH=ON): the memory-bound limit of any scan.

The machine may be shared: the load average is printed with the figures.

Run: .venv/bin/python bench/bench_filter.py [N_EVENTS ...]   (default 1,000,000 10,000,000)
Logs are written under $NIMBREL_BENCH_DIR (default /tmp/nimbrel-bench) and
removed at the end unless NIMBREL_BENCH_KEEP=1.
"""

from __future__ import annotations

import os
import shutil
import statistics
import subprocess
import sys
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, ROOT)

import nimbrel_reader  # noqa: E402
from bench.biglog import cached_big_log  # noqa: E402

REPEATS = 5
THREADS = (1, 2)


def build_floor_program():
    """Configures build/bench-cpp with the benchmark programs and builds bench_floor."""
    build = os.path.join(ROOT, "build", "bench-cpp")
    bindir = os.path.dirname(sys.executable)
    cmake = os.path.join(bindir, "cmake") if os.path.exists(os.path.join(bindir, "cmake")) else "cmake"
    if not os.path.exists(os.path.join(build, "build.ninja")):
        pybind11_dir = subprocess.check_output([sys.executable, "-m", "pybind11", "--cmakedir"], text=True).strip()
        subprocess.check_call(
            [cmake, "-S", ROOT, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release", "-DNIMBREL_BENCH=ON",
             f"-DPython_EXECUTABLE={sys.executable}", f"-Dpybind11_DIR={pybind11_dir}"],
            stdout=subprocess.DEVNULL,
        )
    subprocess.check_call([cmake, "--build", build, "--target", "bench_floor"], stdout=subprocess.DEVNULL)
    return os.path.join(build, "bench_floor")


def floor_rate(path):
    out = subprocess.check_output([build_floor_program(), path, str(REPEATS * 2)], text=True)
    for line in out.splitlines():
        if line.startswith("floor_events_per_sec "):
            return float(line.split()[1])
    raise RuntimeError(out)


def load():
    return "load average " + " ".join(f"{x:.2f}" for x in os.getloadavg()) + f" on {os.cpu_count()} CPUs"


def median_time(call, repeats=REPEATS):
    secs, _, result = median_times(call, repeats)
    return secs, result


def median_times(call, repeats=REPEATS):
    """Median wall time, median CPU time of the process (all threads), last result."""
    walls, cpus = [], []
    result = None
    for _ in range(repeats):
        t, c = time.perf_counter(), time.process_time()
        result = call()
        walls.append(time.perf_counter() - t)
        cpus.append(time.process_time() - c)
    return statistics.median(walls), statistics.median(cpus), result


def iso(seconds_after_noon):
    minute, second = divmod(seconds_after_noon, 60)
    return f"2024-05-01T{12 + minute // 60:02d}:{minute % 60:02d}:{second:02d}"


def cases(count):
    # The big log stamps event i at 12:00:00 + i * 100 us: 10,000 events a second.
    lo_s, hi_s = int(count * 0.45) // 10_000, int(count * 0.55) // 10_000
    return [
        ("(1) header compare tid > 1090", ["tid", ">", 1090]),
        ("(2) exact operation ^ReadFile$", ["operation", "regex", "^ReadFile$"]),
        ("(3) process mask ^svchost\\.exe$", ["process_name", "regex", "^svchost\\.exe$"]),
        ("(4) path substring windows|temp", ["path", "regex", "windows|temp"]),
        ("(5) path regex \\.dll$", ["path", "regex", "\\.dll$"]),
        ("(6) detail substring 'desired access'", ["detail", "regex", "desired access"]),
        ("(7) timestamp range (10% of the log)",
         {"AND": [["timestamp", ">=", iso(lo_s)], ["timestamp", "<=", iso(hi_s)], ["tid", ">", 1090]]}),
    ] + ADDITION_CASES


#: The leaves beyond the registry: the detail as shown, a parent-process field, and what `search` runs.
ADDITION_CASES = [
    ("(8) detail_text substring 'desired access'", ["detail_text", "regex", "desired access"]),
    ("(9) parent.process_name ^System$", ["parent.process_name", "regex", "^System$"]),
    ("(10) search: 4 fields contain 1 of 2 texts",
     [["process_name", "command_line", "path", "detail_text"], "contains", ["mimikatz", "10.0.0.99"]]),
]


def bench_size(n, directory):
    path = cached_big_log(n, directory=directory)
    print(f"\n== {n:,} events ({os.path.getsize(path) / 1e6:,.0f} MB); {load()}")
    print(f"{'floor: C++ pass over every 52-byte header':44s} {floor_rate(path):14,.0f} events/s (1 thread)")
    print("Wall: median wall time; CPU: median CPU time of all threads, whose growth from 1 to 2 threads is")
    print("work lost to sharing (cache lines, memory bandwidth) whatever else runs on the machine.")
    print(f"{'case (EventLog.count, median of 5)':44s} {'1 thread':>9s} {'2 threads':>10s} {'ratio':>6s}"
          f" {'ev/s/thread (1)':>16s} {'ev/s/thread (2)':>16s} {'CPU 1':>8s} {'CPU 2':>8s} {'matches':>10s}")
    with nimbrel_reader.open(path) as log:
        for label, where in cases(n):
            scanned = n
            if label.startswith("(7)"):
                scanned = log.count({"AND": where["AND"][:2]}, threads=2)
            row = {}
            for t in THREADS:
                log.count(where, threads=t)  # warm-up, not counted
                row[t] = median_times(lambda: log.count(where, threads=t))
            (s1, c1, m1), (s2, c2, m2) = row[1], row[2]
            assert m1 == m2
            print(f"{label:44s} {s1 * 1e3:7.1f}ms {s2 * 1e3:8.1f}ms {s1 / s2:5.2f}x"
                  f" {scanned / s1:16,.0f} {scanned / s2 / 2:16,.0f} {c1 * 1e3:6.0f}ms {c2 * 1e3:6.0f}ms {m1:10,d}")
        print(f"(7) scans {scanned:,} of {n:,} events; its rates count only those")
    print(f"after {n:,}: {load()}")
    return path


def bench_order_check(path):
    """The time-order check: the first timestamp filter of an open log pays for it."""
    where = ["timestamp", ">=", "2099-01-01T00:00:00"]  # bisects to nothing: the call is all check
    firsts, laters = [], []
    for _ in range(3):
        with nimbrel_reader.open(path) as log:
            t = time.perf_counter()
            log.count(where, threads=1)
            firsts.append(time.perf_counter() - t)
            laters.append(median_time(lambda: log.count(where, threads=1))[0])
    first, later = statistics.median(firsts), statistics.median(laters)
    print(f"time-order check (median of 3 fresh opens): first timestamp filter {first * 1e3:.1f} ms,"
          f" later ones {later * 1e3:.2f} ms: the check costs {(first - later) * 1e3:.1f} ms")


def bench_half(path, n):
    where = ["path", "regex", "windows|temp"]  # half of the big log's events
    with nimbrel_reader.open(path) as log:
        print(f"\nhalf-matching filter {where} on {n:,} events, 2 threads, median of {REPEATS}; {load()}")
        log.count(where, threads=2)
        secs, matches = median_time(lambda: log.count(where, threads=2))
        print(f"  EventLog.count (native count, no index kept)        {secs * 1e3:8.1f} ms  {matches:,} matches")
        secs, got = median_time(lambda: log.indices(where, threads=2))
        print(f"  EventLog.indices (native int64 buffers, no Python int) {secs * 1e3:6.1f} ms  {len(got):,} indices")
        del got
        secs, got = median_time(lambda: log.core.filter_events(where, 0, 2))
        print(f"  filter_events (joined vector, list of Python ints)  {secs * 1e3:8.1f} ms  {len(got):,} ints")
        del got


def main():
    sizes = [int(a) for a in sys.argv[1:]] or [1_000_000, 10_000_000]
    directory = os.environ.get("NIMBREL_BENCH_DIR", "/tmp/nimbrel-bench")
    keep = os.environ.get("NIMBREL_BENCH_KEEP") == "1"
    created = not os.path.exists(directory)
    try:
        print(f"filter scans; {load()}")
        path = None
        for n in sizes:
            path = bench_size(n, directory)
        bench_order_check(path)
        bench_half(path, max(sizes))
    finally:
        if not keep and created:
            shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    main()
