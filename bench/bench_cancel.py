"""How soon Ctrl-C ends long calls on a big log.

A timer thread interrupts the main thread (as Ctrl-C does) half a second
into each call; the bench prints the time from the interrupt to the
KeyboardInterrupt, median and worst of 5. Calls: a filter that would take
minutes (twenty thousand substring tests of every event's detail text)
through EventLog.count and EventLog.indices on 1 and 2 threads, a runaway
regular expression (`(\\w|\\w\\w)*,$` on detail texts), reading every event
in batches, and a CSV export.

Run: .venv/bin/python bench/bench_cancel.py [N_EVENTS]   (default 1,000,000)
The log is written under $NIMBREL_BENCH_DIR (default /tmp/nimbrel-bench) and
removed at the end unless NIMBREL_BENCH_KEEP=1.
"""

from __future__ import annotations

import _thread
import os
import shutil
import statistics
import sys
import tempfile
import threading
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, ROOT)

import nimbrel_reader  # noqa: E402
from bench.biglog import cached_big_log  # noqa: E402

DELAY = 0.5
REPEATS = 5
ENDLESS = {"OR": [["detail", "regex", f"zq{k}qz"] for k in range(20_000)]}
RUNAWAY = ["detail", "regex", "(\\w|\\w\\w)*,$"]


def latency(call):
    """Seconds from the interrupt to the KeyboardInterrupt (None if the call ended first)."""
    timer = threading.Timer(DELAY, _thread.interrupt_main)
    start = time.perf_counter()
    timer.start()
    try:
        call()
        time.sleep(60)  # ended before the interrupt: the sleep takes it
    except KeyboardInterrupt:
        return time.perf_counter() - start - DELAY
    except RuntimeError as exc:  # a runaway pattern reached the engine's limits
        return exc, time.perf_counter() - start
    finally:
        timer.cancel()
    return None


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    directory = os.environ.get("NIMBREL_BENCH_DIR", "/tmp/nimbrel-bench")
    created = not os.path.exists(directory)
    out_dir = tempfile.mkdtemp()
    try:
        path = cached_big_log(n, directory=directory)
        print(f"Ctrl-C latency on {n:,} events, interrupt {DELAY} s into each call; load average "
              + " ".join(f"{x:.2f}" for x in os.getloadavg()))
        with nimbrel_reader.open(path) as log:
            out = os.path.join(out_dir, "out.csv")
            calls = [
                ("count, slow filter, 1 thread", lambda: log.count(ENDLESS, threads=1)),
                ("count, slow filter, 2 threads", lambda: log.count(ENDLESS, threads=2)),
                ("indices, slow filter, 2 threads", lambda: log.indices(ENDLESS, threads=2)),
                ("count, runaway regex on detail, 2 threads", lambda: log.count(RUNAWAY, threads=2)),
                ("events: batch reads of every event", lambda: [sum(1 for _ in log.events("all")) for _ in range(5)]),
                ("export to CSV", lambda: [log.export(out, "csv", fields="all", overwrite=True) for _ in range(5)]),
            ]
            print(f"{'call':44s} {'median':>9s} {'worst':>9s}")
            for label, call in calls:
                got = [latency(call) for _ in range(REPEATS)]
                failed = [x for x in got if isinstance(x, tuple)]
                if failed:
                    print(f"{label:44s} raised RuntimeError before the interrupt, after"
                          f" {statistics.median(t for _, t in failed) * 1e3:.1f} ms (median): {failed[0][0]}")
                    continue
                late = [x for x in got if x is not None]
                if len(late) < len(got):
                    print(f"{label:44s} ended before the interrupt in {len(got) - len(late)} of {len(got)} runs")
                if late:
                    print(f"{label:44s} {statistics.median(late) * 1e3:7.1f}ms {max(late) * 1e3:7.1f}ms")
    finally:
        shutil.rmtree(out_dir, ignore_errors=True)
        if created and os.environ.get("NIMBREL_BENCH_KEEP") != "1":
            shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    main()
