"""Events per second of the native CSV and JSON-lines writers, and of the `events` command piped.

On a uniform log (`bench.biglog`) and a realistic one (`bench.realistic_log`:
hundreds of processes, distinct paths, deep stacks): CSV of the default
columns (with "detail", spreadsheet-safe), JSON lines of the default fields,
both with one decoding thread (the writing thread decodes) and with every
core, written to /dev/null and to a file; the `events` command's JSON lines
piped to /dev/null (its own default threads). Each figure is the median of
three runs, the cases alternated: events per second of wall time, and per
second of CPU time of the process (what a loaded machine still tells).
Run: .venv/bin/python bench/bench_text_rows.py [N_EVENTS [RUNS]]
"""

from __future__ import annotations

import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from bench.biglog import cached_big_log  # noqa: E402
from bench.realistic_log import cached_realistic_log  # noqa: E402
import nimbrel_reader  # noqa: E402
from nimbrel_reader.export import export_stream, write_csv_scan, write_jsonl_scan  # noqa: E402

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
TARGETS = {"csv": 1_500_000, "jsonl": 1_200_000, "events": 1_000_000}


def write(path: str, fmt: str, threads: int | None, out: str) -> tuple[float, float]:
    """Seconds of wall and CPU time to write every event of the log in this format to `out`."""
    t = time.perf_counter()
    cpu = time.process_time()
    with nimbrel_reader.open(path) as log, open(out, "w", encoding="utf-8", errors="backslashreplace",
                                                 newline="") as f:
        scan = export_stream(log, fmt, None, None, 0, 65536, threads)
        if fmt == "csv":
            write_csv_scan(scan, f, scan.fields)
        else:
            write_jsonl_scan(scan, f)
    return time.perf_counter() - t, time.process_time() - cpu


def events_piped(path: str) -> tuple[float, float]:
    t = time.perf_counter()
    before = os.times()
    with open(os.devnull, "wb") as null:
        subprocess.run([sys.executable, "-m", "nimbrel_reader", "events", path], stdout=null, check=True, cwd=ROOT)
    after = os.times()
    cpu = after.children_user + after.children_system - before.children_user - before.children_system
    return time.perf_counter() - t, cpu


def main() -> None:
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    logs = {"uniform": cached_big_log(n), "realistic": cached_realistic_log(n)}
    target_file = os.path.join(os.path.dirname(logs["uniform"]), "bench_text_rows.out")
    cases = []
    for log_name, path in logs.items():
        for fmt in ("csv", "jsonl"):
            for threads, label in ((1, "1 decoding thread"), (None, "every core")):
                for out, where in ((os.devnull, "/dev/null"), (target_file, "file")):
                    cases.append((f"{log_name:9s} {fmt:5s} {label:17s} to {where:9s}",
                                  lambda p=path, f=fmt, t=threads, o=out: write(p, f, t, o), fmt))
        cases.append((f"{log_name:9s} events command piped to /dev/null     ", lambda p=path: events_piped(p), "events"))
    times: dict[str, list[tuple[float, float]]] = {label: [] for label, _, _ in cases}
    for _ in range(runs):  # alternated: every case once, `runs` times over
        for label, run, _ in cases:
            times[label].append(run())
    if os.path.exists(target_file):
        os.remove(target_file)
    print(f"{n:,} events per log; median of {runs} alternated runs; {os.process_cpu_count()} cores")
    for label, _, kind in cases:
        seconds = statistics.median(wall for wall, _ in times[label])
        cpu = statistics.median(c for _, c in times[label])
        print(f"{label} {n / seconds:12,.0f} events/s {n / cpu:12,.0f} per CPU s  {seconds:6.2f} s"
              f"  (target >= {TARGETS[kind]:,})")


if __name__ == "__main__":
    main()
