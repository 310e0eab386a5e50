"""Seconds of SQL queries and summaries over big generated logs (DuckDB on one thread).

Run: .venv/bin/python bench/bench_sql.py [N_EVENTS ...]   (default 1000000 5000000)
The logs are written once into build/bench and reused.
"""

from __future__ import annotations

import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from bench.biglog import cached_big_log  # noqa: E402

import nimbrel_reader  # noqa: E402
from nimbrel_reader import sql  # noqa: E402

QUERIES = [
    ("group by process_name", "SELECT process_name, count(*) FROM events GROUP BY 1"),
    ("detail touched", "SELECT operation, count(*) FROM events WHERE detail LIKE '%Length%' GROUP BY 1"),
]


def timed(fn):
    t = time.perf_counter()
    result = fn()
    return time.perf_counter() - t, result


def main() -> None:
    sizes = [int(a) for a in sys.argv[1:]] or [1_000_000, 5_000_000]
    print(f"load average at start: {os.getloadavg()[0]:.2f} on {os.cpu_count()} cores")
    for n in sizes:
        path = cached_big_log(n)
        with nimbrel_reader.open(path) as log:
            for label, query in QUERIES:
                seconds, rows = timed(lambda: sql.connect(log, query, threads=1, materialize=False)[0]
                                      .execute(query).fetchall())
                print(f"{n:>10,} events  sql {label:24s} {seconds:8.2f} s  ({len(rows)} rows)")
            summary = getattr(log, "summary", None)
            if summary is not None:
                seconds, _ = timed(lambda: summary(threads=1))
                print(f"{n:>10,} events  summary {'':20s} {seconds:8.2f} s")
        print(f"load average now: {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
