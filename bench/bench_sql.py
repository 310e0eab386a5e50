"""Seconds of SQL queries and summaries over big generated logs (one core: DuckDB on one
thread, the columnar scan decoding on the calling thread).

Run: .venv/bin/python bench/bench_sql.py [N_EVENTS ...]   (default 1000000 5000000)
The logs are written once into build/bench and reused. DuckDB's one-time
start-up in a process (about a second on a loaded machine) is paid before the
first figure and shown on its own line; each query's figure includes planning
it against the stand-in table (learning its columns), the scan and the query.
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
    ("group by op, result", "SELECT operation, result, count(*) FROM events GROUP BY ALL"),
    ("detail touched", "SELECT operation, count(*) FROM events WHERE detail LIKE '%Length%' GROUP BY 1"),
    ("detail JSON length", "SELECT sum(TRY_CAST(detail->>'$.Length' AS BIGINT)) FROM events"),
]


def timed(fn):
    t = time.perf_counter()
    result = fn()
    return time.perf_counter() - t, result


def run(log, query):
    con, _ = sql.connect(log, query, threads=1, materialize=False)
    try:
        return con.execute(query).fetchall()
    finally:
        con.close()


def main() -> None:
    sizes = [int(a) for a in sys.argv[1:]] or [1_000_000, 5_000_000]
    print(f"load average at start: {os.getloadavg()[0]:.2f} on {os.cpu_count()} cores")
    seconds, _ = timed(lambda: sql.event_columns_used("SELECT 1"))
    print(f"{'':>10}         DuckDB start-up (once per process) {seconds:8.2f} s")
    for n in sizes:
        path = cached_big_log(n)
        with nimbrel_reader.open(path) as log:
            seconds, _ = timed(lambda: sql.event_columns_used(QUERIES[0][1]))
            print(f"{n:>10,} events  planning a query alone        {seconds:8.2f} s")
            for label, query in QUERIES:
                seconds, rows = timed(lambda: run(log, query))
                print(f"{n:>10,} events  sql {label:26s} {seconds:8.2f} s  ({len(rows)} rows, "
                      f"{n / seconds / 1e6:.1f}M events/s)")
            for label, kwargs in (("summary", {}), ("summary --files --registry --network",
                                                    {"files": True, "registry": True, "network": True})):
                seconds, _ = timed(lambda: log.summary(threads=1, **kwargs))
                print(f"{n:>10,} events  {label:30s} {seconds:8.2f} s")
        print(f"load average now: {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
