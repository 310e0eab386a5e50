"""Runs every benchmark in turn on one generated log of 1,000,000 events."""

from __future__ import annotations

import os
import runpy
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    sys.path.insert(0, os.path.dirname(HERE))
    # bench_sql also takes 5000000 (python bench/bench_sql.py 1000000 5000000).
    for name, args in (("bench_read", []), ("bench_filter", []), ("bench_cancel", []), ("bench_export", []),
                       ("bench_events", []), ("bench_columnar", []), ("bench_hostile", []), ("bench_sql", ["1000000"]),
                       ("bench_text_rows", [])):
        path = os.path.join(HERE, name + ".py")
        if not os.path.exists(path):
            continue
        print(f"== {name}")
        sys.argv = [path, *args]
        runpy.run_path(path, run_name="__main__")
        print()


if __name__ == "__main__":
    main()
