"""Rows per second of read_events_batch on a big mixed log, one core.

(a) header fields only, (b) header + process + path, (c) all fields with detail.
Run: make bench   (or .venv/bin/python bench/bench_read.py [N_EVENTS])
"""

from __future__ import annotations

import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from bench.biglog import cached_big_log  # noqa: E402
from nimbrel_reader import NimbrelReaderCore  # noqa: E402

HEADER = ["timestamp", "event_class", "operation", "result", "duration", "tid"]
PROCESS = ["process_name", "pid", "image_path", "user"]
ALL = HEADER + PROCESS + ["parent_pid", "command_line", "company", "version", "description", "integrity",
                          "session", "authentication_id", "virtualized", "is_64_bit", "process_index",
                          "path", "category", "detail", "stacktrace"]
BATCH = 10_000


def rate(reader, fields, n, tz=0):
    t = time.perf_counter()
    for start in range(0, n, BATCH):
        reader.read_events_batch(list(range(start, min(n, start + BATCH))), fields, tz)
    return n / (time.perf_counter() - t)


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    path = cached_big_log(n)
    r = NimbrelReaderCore(path)
    print(f"read_events_batch over {r.event_count:,} events, batches of {BATCH:,}")
    cases = [
        ("(a) header fields", HEADER, 1_000_000),
        ("(b) header + process + path", HEADER + PROCESS + ["path"], 500_000),
        ("(c) all fields incl. detail", ALL, 100_000),
        ("    detail only", ["detail"], None),
    ]
    for label, fields, target in cases:
        best = max(rate(r, fields, r.event_count) for _ in range(2))
        goal = f"  (target >= {target:,})" if target else ""
        print(f"{label:32s} {best:12,.0f} rows/s{goal}")


if __name__ == "__main__":
    main()
