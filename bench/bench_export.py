"""Events per second of exports on a big mixed log, one core.

CSV of the default columns, with and without "detail", spreadsheet-safe
(the default) and raw; JSON lines of the default fields; Parquet of the
default fields when pyarrow is installed.
Run: .venv/bin/python bench/bench_export.py [N_EVENTS]
"""

from __future__ import annotations

import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from bench.biglog import cached_big_log  # noqa: E402
import nimbrel_reader  # noqa: E402
from nimbrel_reader import CSV_FIELDS, DEFAULT_FIELDS  # noqa: E402

CASES = [
    # label, format, fields, raw CSV cells, target rate
    ("csv, default columns without detail", "csv", [f for f in CSV_FIELDS if f != "detail"], False, 200_000),
    ("csv, same, raw", "csv", [f for f in CSV_FIELDS if f != "detail"], True, None),
    ("csv, default columns", "csv", list(CSV_FIELDS), False, None),
    ("csv, default columns, raw", "csv", list(CSV_FIELDS), True, None),
    ("jsonl, default fields", "jsonl", ["event_index", *DEFAULT_FIELDS], False, None),
    ("parquet, default fields", "parquet", ["event_index", *DEFAULT_FIELDS], False, None),
]


def rate(log: nimbrel_reader.EventLog, fmt: str, fields: list[str], raw: bool, out: str) -> tuple[float, int]:
    t = time.perf_counter()
    n = log.export(out, fmt, fields, raw=raw)
    elapsed = time.perf_counter() - t
    size = os.path.getsize(out)
    os.remove(out)
    return n / elapsed, size


def main() -> None:
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    path = cached_big_log(n)
    out_dir = os.path.dirname(path)
    try:
        import pyarrow  # noqa: F401

        cases = CASES
    except ImportError:
        cases = [c for c in CASES if c[1] != "parquet"]
        print("pyarrow is not installed: no Parquet figure")
    with nimbrel_reader.open(path) as log:
        print(f"exports of {log.event_count:,} events, batches of {nimbrel_reader.DEFAULT_BATCH_SIZE:,}")
        for label, fmt, fields, raw, target in cases:
            best, size = max(rate(log, fmt, fields, raw, os.path.join(out_dir, f"export.{fmt}")) for _ in range(2))
            goal = f"  (target >= {target:,})" if target else ""
            print(f"{label:38s} {best:12,.0f} events/s  {size / n:6.1f} bytes/event{goal}")


if __name__ == "__main__":
    main()
