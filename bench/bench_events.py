"""Events per second of the `events` command's two ways of reading, on a big mixed log.

Each way reads the events and renders JSON lines (what the command prints
when piped) into memory: the dict path (`EventLog.events()`, one native
call per batch making Python dicts) and the column path the command uses
for one log (`EventScan.python_rows()`: the native column reader decodes
on worker threads, texts as the dict path shows them); then the command
itself, piped to /dev/null. One run each; say the load average beside the
figures.
Run: .venv/bin/python bench/bench_events.py [N_EVENTS]
"""

from __future__ import annotations

import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from bench.biglog import cached_big_log  # noqa: E402
import nimbrel_reader  # noqa: E402
from nimbrel_reader.cli.render import json_lines  # noqa: E402

FIELD_SETS = [("default fields", None), ("default fields without detail",
                                          ["timestamp", "process_name", "pid", "operation", "path", "result"])]


def rendered(batches) -> int:
    n = 0
    for rows in batches:
        json_lines(rows)
        n += len(rows)
    return n


def main(argv: list[str]) -> int:
    n_events = int(argv[0]) if argv else 1_000_000
    path = cached_big_log(n_events)
    print(f"log: {n_events:,} events; load average {os.getloadavg()[0]:.1f}")
    with nimbrel_reader.open(path) as log:
        for label, fields in FIELD_SETS:
            for way, threads in (("dict path", None), ("column path, 1 thread", 1), ("column path, all cores", None)):
                t = time.perf_counter()
                if way == "dict path":
                    n = rendered(log.events(fields).batches())
                else:
                    n = rendered(log.column_scan(fields, None, 0, 4096, threads, as_text=True).python_rows())
                print(f"{label:32} {way:24} {n / (time.perf_counter() - t):>12,.0f} events/s")
    t = time.perf_counter()
    with open(os.devnull, "w") as null:
        subprocess.run([sys.executable, "-m", "nimbrel_reader", "events", path], stdout=null, check=True)
    print(f"{'events command, piped':57} {n_events / (time.perf_counter() - t):>12,.0f} events/s "
          f"(load average {os.getloadavg()[0]:.1f})")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
