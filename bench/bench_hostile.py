"""Time and peak memory of crafted logs whose claimed sizes dwarf their bytes.

Each case of tests/crafted_logs.py is written to a temporary file and read in
a fresh interpreter: opened, its processes and modules listed, every event
streamed with every field, and a detail filter run. Printed per case: the file
size, the time of each step and the peak RSS growth over the whole run (the
files are small, so RSS is almost all anonymous memory).

With --paths, each path that reads events in batches (events(), scan(),
Parquet export, convert, the viewer's first window, the events command's
JSON lines) reads a Process Start with a megabyte of environment at 600
offsets and a process name of two million characters at 150, each in a
fresh interpreter: its time and peak RSS growth beyond the imports.
Run: .venv/bin/python bench/bench_hostile.py [CASE ... | --paths]
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import tempfile
import textwrap

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

from tests.crafted_logs import BATCH_PATHS, BUDGET_PRELUDE, CASES, long_process_name, one_record_many_offsets  # noqa: E402

CHILD = textwrap.dedent(
    """
    import json, resource, sys, time, warnings
    import nimbrel_reader
    warnings.simplefilter("ignore")
    base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    out = {}
    t = time.perf_counter()
    log = nimbrel_reader.open(sys.argv[1])
    out["open"] = time.perf_counter() - t
    t = time.perf_counter()
    modules = sum(len(log.process_modules(p["process_index"])) for p in log.processes())
    out["processes"] = time.perf_counter() - t
    t = time.perf_counter()
    stream = log.events("all")
    n = sum(len(rows) for rows in stream.batches())
    out["stream"] = time.perf_counter() - t
    t = time.perf_counter()
    log.count(["detail", "regex", "no such text"])
    out["filter"] = time.perf_counter() - t
    out["events"] = n
    out["modules"] = modules
    out["peak_mb"] = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - base) / 1024
    print(json.dumps(out))
    """
)


PATH_CHILD = """
import resource, sys, time, warnings
warnings.simplefilter("ignore")
import nimbrel_reader
path = (sys.argv[1:2], sys.argv[2])
""" + BUDGET_PRELUDE + """
t = time.perf_counter()
{code}
print("seconds", time.perf_counter() - t)
print("grew_kb", resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - base)
"""


def batch_paths() -> None:
    print(f"{'path':16s} {'log':12s} {'file':>9s} {'time':>7s} {'peak MB':>8s}")
    with tempfile.TemporaryDirectory() as tmp:
        logs = [one_record_many_offsets(events=600).write(os.path.join(tmp, "environment.pml")),
                long_process_name().write(os.path.join(tmp, "name.pml"))]
        for name, code in BATCH_PATHS.items():
            for log in logs:
                out = tempfile.mkdtemp(dir=tmp)
                child = PATH_CHILD.format(code=textwrap.dedent(code))
                done = subprocess.run([sys.executable, "-c", child, log, out], cwd=ROOT, capture_output=True,
                                      text=True)
                if done.returncode != 0:
                    print(f"{name:16s} failed: {done.stderr.strip().splitlines()[-1:]}")
                    continue
                seconds = float(done.stdout.split("seconds")[-1].split()[0])
                grew = int(done.stdout.split("grew_kb")[-1]) / 1024
                print(f"{name:16s} {os.path.basename(log):12s} {os.path.getsize(log) / 1024:8.0f}K {seconds:6.2f}s "
                      f"{grew:8.0f}")


def main() -> None:
    if sys.argv[1:] == ["--paths"]:
        batch_paths()
        return
    names = sys.argv[1:] or list(CASES)
    print(f"{'case':26s} {'file':>9s} {'open':>7s} {'procs':>7s} {'stream':>8s} {'filter':>7s} {'events':>7s} "
          f"{'peak MB':>8s}")
    with tempfile.TemporaryDirectory() as tmp:
        for name in names:
            path = CASES[name]().write(os.path.join(tmp, name + ".pml"))
            done = subprocess.run([sys.executable, "-c", CHILD, path], cwd=ROOT, capture_output=True, text=True)
            if done.returncode != 0:
                print(f"{name:26s} failed: {done.stderr.strip().splitlines()[-1:]}")
                continue
            r = json.loads(done.stdout)
            size = os.path.getsize(path)
            print(f"{name:26s} {size / 1024:8.0f}K {r['open']:6.2f}s {r['processes']:6.2f}s {r['stream']:7.2f}s "
                  f"{r['filter']:6.2f}s {r['events']:7d} {r['peak_mb']:8.0f}")


if __name__ == "__main__":
    main()
