"""Dicts per second of `EventLog.events()` with the default fields, through
the column scan (one native decoding thread beside the calling thread) and
through `read_events_batch` (the way without pyarrow), on a `bench/biglog.py`
log: three runs of each, alternated, and the median of each. Also printed:
events per second of CPU time of the process (all its threads), which tells
what the code costs when the machine is shared.

Run: .venv/bin/python bench/bench_event_dicts.py [N_EVENTS]
"""

from __future__ import annotations

import os
import resource
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from bench.biglog import cached_big_log  # noqa: E402
import nimbrel_reader  # noqa: E402
from nimbrel_reader import log as log_module  # noqa: E402


def cpu_seconds() -> float:
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def run(log: nimbrel_reader.EventLog, by_scan: bool) -> tuple[float, float]:
    """(events per second of wall time, per second of CPU time) of one pass over every event."""
    log_module._columns_available = lambda: by_scan  # type: ignore[attr-defined]
    wall, cpu = time.perf_counter(), cpu_seconds()
    n = sum(1 for _ in log.events())
    return n / (time.perf_counter() - wall), n / (cpu_seconds() - cpu)


def main() -> None:
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    path = cached_big_log(n)
    results: dict[bool, list[tuple[float, float]]] = {True: [], False: []}
    with nimbrel_reader.open(path) as log:
        for _ in range(3):
            for by_scan in (True, False):
                results[by_scan].append(run(log, by_scan))
    print(f"events() with the default fields over {n:,} events (median of 3 alternated runs)")
    for by_scan, label in ((True, "column scan, 1 decoding thread"), (False, "read_events_batch")):
        wall = statistics.median(r[0] for r in results[by_scan])
        cpu = statistics.median(r[1] for r in results[by_scan])
        print(f"  {label:32s} {wall:10,.0f} events/s   {cpu:10,.0f} per CPU second")


if __name__ == "__main__":
    main()
