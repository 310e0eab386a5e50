"""Columnar reads against the dict path, on a big mixed log under /tmp.

Rows per second of `EventLog.scan()` for the header fields, the default
fields without detail and every field with detail (one decoding thread, and
two), the dict path (`events()`) for the same fields side by side, Parquet and
CSV export rates, the time Ctrl-C takes to end a columnar read, and the peak
anonymous memory (RssAnon, not RSS, which also counts the mapped log) of
`to_pandas()` on N_PANDAS events against the size of the DataFrame it gives.
The logs are written under /tmp and deleted afterwards.

Run: .venv/bin/python bench/bench_columnar.py [N_EVENTS [N_PANDAS]]
"""

from __future__ import annotations

import _thread
import os
import resource
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from bench.biglog import write_big_log  # noqa: E402
import nimbrel_reader  # noqa: E402

HEADER = ["event_class", "operation", "result", "timestamp", "duration", "tid", "pid"]
DEFAULT_NO_DETAIL = ["timestamp", "process_name", "pid", "operation", "path", "result"]
ALL = "all"


def best_of(runs: int, fn) -> float:
    return min(_timed(fn) for _ in range(runs))


def _timed(fn) -> float:
    t = time.perf_counter()
    fn()
    return time.perf_counter() - t


def cpu_seconds() -> float:
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def columnar_rate(log, fields, threads: int, runs: int = 3) -> tuple[float, float]:
    """Rows per second of wall time (best of `runs`) and per second of CPU time of the process
    (all its threads; on a loaded machine the second tells what the code costs)."""
    def read() -> None:
        for _ in log.scan(fields, threads=threads).batches():
            pass

    cpu = cpu_seconds()
    wall = best_of(runs, read)
    cpu = (cpu_seconds() - cpu) / runs
    return log.event_count / wall, log.event_count / cpu


def dict_rate(log, fields, limit: int) -> float:
    def read() -> None:
        for _ in log.events(fields, limit=limit).batches():
            pass

    return limit / best_of(1, read)


def export_rate(log, fmt: str, fields, out: str) -> float:
    def run() -> None:
        log.export(out, fmt, fields, overwrite=True, batch_size=65536)

    rate = log.event_count / best_of(2, run)
    os.remove(out)
    return rate


def interrupt_latency(log, threads: int) -> float:
    """Seconds from an interrupt to the KeyboardInterrupt of a columnar read of every field."""
    fired = []

    def fire() -> None:
        fired.append(time.perf_counter())
        _thread.interrupt_main()

    timer = threading.Timer(0.3, fire)
    timer.start()
    try:
        while True:
            log.to_arrow(ALL, threads=threads)
    except KeyboardInterrupt:
        return time.perf_counter() - fired[0]
    finally:
        timer.cancel()


PANDAS_CHILD = r"""
import os, sys, threading, time
import nimbrel_reader
import pandas, pyarrow  # their own memory is not the frame's
peak = [0]
done = threading.Event()
def anon():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("RssAnon:"):
                return int(line.split()[1]) * 1024
    return 0
def poll():
    while not done.is_set():
        peak[0] = max(peak[0], anon())
        time.sleep(0.005)
base = anon()
t = threading.Thread(target=poll); t.start()
with nimbrel_reader.open(sys.argv[1]) as log:
    frame = log.to_pandas(["timestamp", "process_name", "pid", "operation", "path", "result"])
done.set(); t.join()
peak[0] = max(peak[0], anon())
size = int(frame.memory_usage(deep=True).sum())
print(len(frame), size, peak[0] - base, base)
"""


def pandas_memory(path: str) -> tuple[int, int, int, int]:
    out = subprocess.run([sys.executable, "-c", PANDAS_CHILD, path], capture_output=True, text=True, check=True,
                         env={**os.environ, "PYTHONPATH": os.path.join(os.path.dirname(__file__), "..")})
    rows, size, peak, base = (int(x) for x in out.stdout.split())
    return rows, size, peak, base


def main() -> None:
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    n_pandas = int(sys.argv[2]) if len(sys.argv) > 2 else 5_000_000
    print(f"machine: {os.cpu_count()} cores, load average {os.getloadavg()[0]:.2f} at start (shared machine)")
    started = time.monotonic()
    with tempfile.TemporaryDirectory(dir="/tmp") as tmp:
        path = write_big_log(os.path.join(tmp, "big.pml"), n)
        with nimbrel_reader.open(path) as log:
            print(f"columnar reads of {n:,} events (rows/s, best of 3)")
            table = []
            dict_limit = min(n, 200_000)
            for label, fields in (("header fields", HEADER), ("default fields without detail", DEFAULT_NO_DETAIL),
                                  ("all fields with detail", ALL)):
                one, one_cpu = columnar_rate(log, fields, 1)
                two, two_cpu = columnar_rate(log, fields, 2)
                d = dict_rate(log, fields, dict_limit)
                table.append((label, d, one, two))
                print(f"  {label:32s} 1 thread {one:12,.0f} ({one_cpu:12,.0f} per CPU-s)   "
                      f"2 threads {two:12,.0f} ({two / one:.2f}x; {two_cpu:12,.0f} per CPU-s)")
            print(f"\ndict path (events(), {dict_limit:,} events) vs columnar (scan()), rows/s")
            print(f"  {'fields':32s} {'dict':>12s} {'columnar 1t':>14s} {'columnar 2t':>14s} {'speed-up 1t':>12s}")
            for label, d, one, two in table:
                print(f"  {label:32s} {d:12,.0f} {one:14,.0f} {two:14,.0f} {one / d:11.1f}x")
            print("\nexports (events/s, default threads, batches of 65,536)")
            for label, fmt, fields in (("parquet, default without detail", "parquet", DEFAULT_NO_DETAIL),
                                       ("parquet, default with detail", "parquet", [*DEFAULT_NO_DETAIL, "detail"]),
                                       ("csv, default without detail", "csv",
                                        ["time_of_day", *DEFAULT_NO_DETAIL[1:]]),
                                       ("csv, default with detail", "csv", None)):
                print(f"  {label:32s} {export_rate(log, fmt, fields, os.path.join(tmp, 'out.' + fmt)):14,.0f}")
            print("\nCtrl-C during to_arrow('all'): seconds to KeyboardInterrupt")
            for threads in (1, 2):
                print(f"  threads={threads}: {interrupt_latency(log, threads):.3f}")
        os.remove(path)
        if n_pandas:
            path = write_big_log(os.path.join(tmp, "pandas.pml"), n_pandas)
            rows, size, peak, base = pandas_memory(path)
            os.remove(path)
            print(f"\nto_pandas() of {rows:,} events, default fields without detail:")
            print(f"  DataFrame {size / 2**20:,.0f} MiB (memory_usage(deep=True)); peak RssAnon above the "
                  f"interpreter's {base / 2**20:,.0f} MiB (pandas and pyarrow imported): {peak / 2**20:,.0f} MiB "
                  f"= {peak / size:.2f}x the frame")
    print(f"load average {os.getloadavg()[0]:.2f} at the end, {time.monotonic() - started:.0f} s")


if __name__ == "__main__":
    main()
