"""The viewer's find and the timeline of a filtered view, over a big log, in the server's own process.

Find: a text found from the first event on (a native scan of the view and
the text over stretches of events that grow until one holds a match), and a
text that no event holds (the whole log scanned). Timeline of a view filtered by a detail regex: one filter per
event class (how it was counted before) against one scan that reads each
match's class. Each figure is the median of 3 runs, the two ways alternated.

Run: .venv/bin/python bench/bench_view_tools.py [N_EVENTS|LOG] [THREADS]   (default 5,000,000 events, 2 threads)
"""

from __future__ import annotations

import os
import statistics
import sys
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, ROOT)

from bench.biglog import cached_big_log  # noqa: E402

DETAIL = ["detail", "regex", "Offset: 4096"]


def ms(f):
    t = time.perf_counter()
    value = f()
    return (time.perf_counter() - t) * 1000, value


def main() -> None:
    from nimbrel_reader.viewer.data import ViewData

    given = sys.argv[1] if len(sys.argv) > 1 else "5000000"
    threads = int(sys.argv[2]) if len(sys.argv) > 2 else 2
    path = cached_big_log(int(given)) if given.isdigit() else given
    view = ViewData(path, threads=threads)
    try:
        import pyarrow  # noqa: F401
    except ImportError:
        sys.exit("the one-scan timeline needs pyarrow (the arrow extra)")
    print(f"log: {path} ({view.total:,} events); {threads} filter threads; load {os.getloadavg()[0]:.2f}")
    try:
        view.count(["event_index", "<", 0])  # the name lookups, built once
        view._arrow.ready = True
        for text in ("hosts", "no event holds this"):
            times = []
            for _ in range(3):
                t, got = ms(lambda: view.find(None, text, -1))
                times.append(t)
            print(f"find {text!r} from the first event: {statistics.median(times):,.0f} ms "
                  f"(found #{got.get('event_index', 'none')})")
        t, _ = ms(lambda: view.matches(DETAIL))
        print(f"the grid's filter {DETAIL}: {t:,.0f} ms")
        per_class, one_scan = [], []
        for _ in range(3):
            for ready, out in ((False, per_class), (True, one_scan)):
                view._timelines.clear()
                view._arrow.ready = ready
                t, _ = ms(lambda: view.timeline(DETAIL))
                out.append(t)
        print(f"timeline of that view: one filter per class {statistics.median(per_class):,.0f} ms, "
              f"one scan {statistics.median(one_scan):,.0f} ms")
    finally:
        view.close()


if __name__ == "__main__":
    main()
