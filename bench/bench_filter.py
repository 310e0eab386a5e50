"""Filter scans over a big mixed log: events per second per thread, on 1 and 2 threads.

Cases: (1) header compare, (2) exact operation name, (3) process mask, (4) path
substring, (5) path regex, (6) detail substring, (7) a timestamp range narrowed
by bisection. The floor printed first is a plain C++ pass that reads every
event's 52-byte header through the offsets (bench/bench_floor.cpp, built here
with -DNIMBREL_BENCH=ON): the memory-bound limit of any scan.

Run: .venv/bin/python bench/bench_filter.py [N_EVENTS]   (default 1,000,000)
"""

from __future__ import annotations

import os
import subprocess
import sys
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, ROOT)

from bench.biglog import cached_big_log  # noqa: E402
from nimbrel_reader import NimbrelReaderCore  # noqa: E402

REPEATS = 5
THREADS = (1, 2)
# Per-thread targets, in events per second; a figure of the floor means "within 2x of it".
FLOOR = "floor"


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


def best_time(reader, tree, threads):
    best = float("inf")
    matches = 0
    for _ in range(REPEATS):
        t = time.perf_counter()
        matches = len(reader.filter_events(tree, 0, threads))
        best = min(best, time.perf_counter() - t)
    return best, matches


def iso(seconds_after_noon):
    minute, second = divmod(seconds_after_noon, 60)
    return f"2024-05-01T{12 + minute // 60:02d}:{minute % 60:02d}:{second:02d}"


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    path = cached_big_log(n)
    reader = NimbrelReaderCore(path)
    count = reader.event_count
    floor = floor_rate(path)
    # The big log stamps event i at 12:00:00 + i * 100 us: 10,000 events a second.
    lo_s, hi_s = int(count * 0.45) // 10_000, int(count * 0.55) // 10_000
    range_events = len(reader.filter_events({"AND": [["timestamp", ">=", iso(lo_s)],
                                                     ["timestamp", "<=", iso(hi_s)]]}, 0, 1))
    cases = [
        ("(1) header compare tid > 1090", ["tid", ">", 1090], FLOOR),
        ("(2) exact operation ^ReadFile$", ["operation", "regex", "^ReadFile$"], FLOOR),
        ("(3) process mask ^svchost\\.exe$", ["process_name", "regex", "^svchost\\.exe$"], FLOOR),
        ("(4) path substring windows|temp", ["path", "regex", "windows|temp"], 10_000_000),
        ("(5) path regex \\.dll$", ["path", "regex", "\\.dll$"], 5_000_000),
        ("(6) detail substring 'desired access'", ["detail", "regex", "desired access"], 1_000_000),
        ("(7) timestamp range (10% of the log)",
         {"AND": [["timestamp", ">=", iso(lo_s)], ["timestamp", "<=", iso(hi_s)], ["tid", ">", 1090]]}, FLOOR),
    ]
    print(f"filter_events over {count:,} events ({os.path.getsize(path) / 1e6:,.0f} MB), best of {REPEATS}")
    print(f"{'floor: C++ pass over every 52-byte header':44s} {floor:14,.0f} events/s")
    print(f"{'case':44s} {'threads':>7s} {'events/s/thread':>16s} {'time':>9s} {'matches':>9s}  target/thread")
    for label, tree, target in cases:
        scanned = range_events if label.startswith("(7)") else count
        for threads in THREADS:
            secs, matches = best_time(reader, tree, threads)
            per_thread = scanned / secs / threads
            if target == FLOOR:
                goal = f">= {floor / 2:,.0f} (floor / 2)"
            else:
                goal = f">= {target:,}"
            print(f"{label:44s} {threads:7d} {per_thread:16,.0f} {secs * 1e3:7.1f}ms {matches:9,d}  {goal}")
    print(f"(7) scans {range_events:,} of {count:,} events; its rate counts only those")


if __name__ == "__main__":
    main()
