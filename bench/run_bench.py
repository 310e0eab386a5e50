"""Runs every benchmark in turn on one generated log of 1,000,000 events."""

from __future__ import annotations

import os
import runpy
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    sys.path.insert(0, os.path.dirname(HERE))
    for name in ("bench_read", "bench_filter", "bench_export", "bench_columnar", "bench_hostile"):
        path = os.path.join(HERE, name + ".py")
        if not os.path.exists(path):
            continue
        print(f"== {name}")
        sys.argv = [path]
        runpy.run_path(path, run_name="__main__")
        print()


if __name__ == "__main__":
    main()
