"""Many logs in parallel: conversion to a Parquet dataset and Dask, on one and two workers.

Writes 4 logs of N events and one of 4N events under a temporary directory
(in /tmp by default; all of it is deleted at the end), then measures:

- `convert` of the 4 logs with --jobs 1 and --jobs 2, and of the one large log
  (split into event ranges) with --jobs 1 and --jobs 2, of every field (what
  the command writes by default) and of 7 fields;
- `read_logs(...).groupby("process_name").size().compute()` over the 4 logs on
  a LocalCluster of 1 and of 2 worker processes: the first query of new
  workers (which import pandas, Dask and the reader for it) and the same
  query again (as on a cluster that runs);
- the peak resident memory of a worker in each run.

Logs are cut into pieces of `events_per_file` / `events_per_partition` events
by default (1M: one piece per small log, four for the large one); --per-piece
sets another size.

Python runs as from an installed package, whose modules are compiled to
bytecode once: the measured interpreters write the reader's bytecode beside
its modules (``__pycache__``, ignored by git) even where
PYTHONDONTWRITEBYTECODE is set; otherwise every worker would compile them
anew.

Each conversion runs in a fresh interpreter whose workers are its forked
children, so the peak memory reported is that of its largest worker, and
the CPU time that of all its workers. "cores busy" (CPU time over wall time)
shows how much of the machine the run got: on a Linux desktop or server with
scheduler autogroups, a session gets its fair share against other sessions
whatever its number of processes, so on a machine loaded by other sessions
two workers cannot run faster than one, and the rates say nothing of scaling. The machine's load average is printed before and after: on a shared
machine the rates move with what else runs.

    python bench/bench_many.py [N | --events N] [--fields F,F ...] [--dir /tmp] [--skip-dask] [--repeat R]
                               [--per-piece P]
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, ROOT)

# What `convert` writes by default, and a narrow choice: with fewer fields
# there is less work per event, and the fixed start-up of each worker (an
# interpreter that imports pyarrow) weighs more.
DEFAULT_FIELDS = ("all", "timestamp,process_name,pid,operation,path,result,duration")

_CONVERT = """
import json, multiprocessing, resource, sys, time
from nimbrel_reader import datasets
# Workers forked from this interpreter are its children, so their peak memory is counted below.
multiprocessing.set_start_method("fork")
logs, out, fields, jobs, per_file = json.loads(sys.argv[1])
t = time.perf_counter()
results = datasets.convert(logs, out, fields.split(","), jobs=jobs,
                           events_per_file=per_file or datasets.EVENTS_PER_FILE)
seconds = time.perf_counter() - t
assert all(r.status == "converted" for r in results), results
used = resource.getrusage(resource.RUSAGE_CHILDREN)
print(json.dumps({"seconds": seconds, "events": sum(r.events for r in results), "worker_peak_kib": used.ru_maxrss,
                  "cpu_seconds": used.ru_utime + used.ru_stime}))
"""


def _write_log(path: str, n: int) -> str:
    # In another interpreter: writing a log holds it in memory, and workers
    # started later would report this process's peak as theirs (Linux keeps
    # the peak across fork and exec).
    subprocess.run([sys.executable, os.path.join(ROOT, "bench", "biglog.py"), path, str(n)], check=True,
                   capture_output=True)
    return path


def _peak_kib() -> int:
    """This process's own peak resident memory (VmHWM starts anew at exec, unlike ru_maxrss)."""
    with open("/proc/self/status", encoding="ascii") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def load() -> str:
    one, five, fifteen = os.getloadavg()
    return f"load average {one:.2f} {five:.2f} {fifteen:.2f} on {os.cpu_count()} cores"


def compiled_python() -> None:
    """Measured interpreters (started from here, and the cluster's workers) use and write bytecode;
    the package is compiled once now, outside any measure."""
    os.environ.pop("PYTHONDONTWRITEBYTECODE", None)
    subprocess.run([sys.executable, "-m", "compileall", "-q", os.path.join(ROOT, "nimbrel_reader")], check=True)


def convert(logs: list[str], out: str, fields: str, jobs: int, per_file: int | None) -> dict:
    shutil.rmtree(out, ignore_errors=True)
    done = subprocess.run([sys.executable, "-c", _CONVERT, json.dumps([logs, out, fields, jobs, per_file])],
                          cwd=ROOT, check=True, capture_output=True, text=True)
    shutil.rmtree(out, ignore_errors=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def dask_groupby(logs: list[str], fields: str, workers: int, per_partition: int | None) -> dict[str, dict]:
    """The query on new workers ("first") and again on the same workers ("again")."""
    import resource

    import distributed

    import nimbrel_reader.dask as nrd

    with distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                  dashboard_address=None, memory_limit=None) as cluster, \
            distributed.Client(cluster) as client:
        def cpu() -> float:
            used = resource.getrusage(resource.RUSAGE_SELF)
            return used.ru_utime + used.ru_stime

        results = {}
        for name in ("first", "again"):
            before = client.run(cpu)  # and the workers are up before the clock starts
            frame = nrd.read_logs(logs, fields.split(","),
                                  events_per_partition=per_partition or nrd.EVENTS_PER_PARTITION)
            t = time.perf_counter()
            sizes = frame.groupby("process_name").size().compute()
            seconds = time.perf_counter() - t
            after = client.run(cpu)
            peaks = client.run(_peak_kib)
            results[name] = {"seconds": seconds, "events": int(sizes.sum()), "worker_peak_kib": max(peaks.values()),
                             "cpu_seconds": sum(after[w] - before[w] for w in after)}
    return results


def line(name: str, result: dict) -> str:
    rate = result["events"] / result["seconds"]
    busy = result["cpu_seconds"] / result["seconds"]
    return (f"{name:<38} {result['seconds']:8.1f} s {rate:12,.0f} events/s   workers' CPU "
            f"{result['cpu_seconds']:6.1f} s ({busy:.2f} cores busy)   peak worker RSS "
            f"{result['worker_peak_kib'] / 1024:5.0f} MiB")


def _median(results: list[dict]) -> dict:
    """The run of median time."""
    return sorted(results, key=lambda r: r["seconds"])[len(results) // 2]


def _speed_up(runs: dict[int, list[dict]]) -> str:
    """Median over median, and the spread of the pairs run one after the other."""
    pairs = [one["seconds"] / two["seconds"] for one, two in zip(runs[1], runs[2])]
    return (f"{_median(runs[1])['seconds'] / _median(runs[2])['seconds']:.2f}x of the medians "
            f"(pairs {min(pairs):.2f}x to {max(pairs):.2f}x over {len(pairs)} runs)")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("events_given", nargs="?", type=int, metavar="N",
                        help="events per small log (the same as --events N)")
    parser.add_argument("--events", type=int, default=1_000_000, help="events per small log (default 1000000)")
    parser.add_argument("--fields", action="append",
                        help=f"fields converted, F,F or all; repeat for more runs (default {' and '.join(DEFAULT_FIELDS)})")
    parser.add_argument("--dir", default="/tmp", help="where the logs are written (deleted at the end)")
    parser.add_argument("--skip-dask", action="store_true")
    parser.add_argument("--repeat", type=int, default=3, help="runs of each setting, alternated (default 3)")
    parser.add_argument("--per-piece", type=int, default=None,
                        help="events per file and per partition (default: those of convert and read_logs, 1M)")
    args = parser.parse_args()
    n = args.events_given if args.events_given is not None else args.events
    if n < 1:
        parser.error("N must be at least 1")
    per_piece = args.per_piece  # None: the defaults of convert and read_logs
    work = tempfile.mkdtemp(prefix="bench_many_", dir=args.dir)
    try:
        print(f"before: {load()}", flush=True)
        t = time.perf_counter()
        small = [_write_log(os.path.join(work, f"small{k}.pml"), n) for k in range(4)]
        large = _write_log(os.path.join(work, "large.pml"), 4 * n)
        print(f"wrote 4 x {n:,} and 1 x {4 * n:,} events in {time.perf_counter() - t:.1f} s", flush=True)
        compiled_python()
        out = os.path.join(work, "dataset")
        # The two settings alternate, and each line shows the run of median
        # time: one run moves by a third from the next on a quiet machine.
        for fields in args.fields or DEFAULT_FIELDS:
            print(f"convert, fields {fields}", flush=True)
            for name, logs in (("4 logs", small), ("1 large log", [large])):
                runs = {1: [], 2: []}
                for _ in range(args.repeat):
                    for jobs in (1, 2):
                        runs[jobs].append(convert(logs, out, fields, jobs, per_piece))
                for jobs in (1, 2):
                    print(line(f"  {name}, --jobs {jobs}", _median(runs[jobs])), f"({load()})", flush=True)
                print(f"    speed-up with 2 jobs: {_speed_up(runs)}", flush=True)
        if not args.skip_dask:
            queries: dict[str, dict[int, list[dict]]] = {"first": {1: [], 2: []}, "again": {1: [], 2: []}}
            for _ in range(args.repeat):
                for workers in (1, 2):
                    for query, result in dask_groupby(small, "process_name", workers, per_piece).items():
                        queries[query][workers].append(result)
            for query, runs in queries.items():
                for workers in (1, 2):
                    key = f"dask groupby {query}, {workers} worker{'s' if workers > 1 else ''}"
                    print(line(key, _median(runs[workers])), f"({load()})", flush=True)
                print(f"  speed-up with 2 workers: {_speed_up(runs)}", flush=True)
        print(f"after: {load()}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
