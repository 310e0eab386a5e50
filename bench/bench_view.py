"""The viewer over a big log: first paint, row windows anywhere, filters, timeline, summary and the server's memory.

Starts `nimbrel-reader view LOG --no-browser --threads T` as a separate
process and talks to it over HTTP as the page does, so every figure includes
the server's JSON. Memory is read from /proc: RssAnon is the server's own
memory; RssFile counts pages of the mapped log, shared with the page cache.
With chromium installed, the first paint in a headless browser is timed too.

Run: .venv/bin/python bench/bench_view.py [N_EVENTS|LOG] [THREADS]   (default 10,000,000 events, 2 threads;
a LOG path is used as it is, e.g. one written by bench/biglog.py)
"""

from __future__ import annotations

import json
import os
import random
import statistics
import subprocess
import sys
import time
import urllib.request

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, ROOT)

from bench.biglog import cached_big_log  # noqa: E402

WINDOW = 200
FIELDS = ["time_of_day", "process_name", "pid", "operation", "path", "result", "detail", "timestamp", "event_class"]
FILTERS = [
    ("header: event_class == Registry", ["event_class", "==", "Registry"]),
    ("process: process_name ^chrome\\.exe$", ["process_name", "regex", "^chrome\\.exe$"]),
    ("path: path regex hosts", ["path", "regex", "hosts"]),
    ("path: right-click include (exact)", ["path", "regex", "^C:\\\\Windows\\\\System32\\\\kernel32\\.dll$"]),
    ("detail: detail regex Offset: 4096", ["detail", "regex", "Offset: 4096"]),
]


def memory(pid: int) -> dict[str, int]:
    """VmRSS, VmHWM, RssAnon and RssFile of a process, in MiB."""
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM", "RssAnon", "RssFile"):
                out[key] = int(value.split()[0]) // 1024
    return out


class Client:
    def __init__(self, url: str) -> None:
        base, _, token = url.partition("?token=")
        self.base = base.rstrip("/")  # the server's own random path: "/api/..." is asked for under it
        port = base.split("/")[2].rsplit(":", 1)[1]
        self.headers = {"Cookie": f"nimbrel_view_{port}={token}", "Content-Type": "application/json"}

    def call(self, path: str, body: dict | None = None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, headers=self.headers)
        with urllib.request.urlopen(req, timeout=600) as r:
            return json.loads(r.read()) if path.startswith("/api/") else r.read()


def cpu_seconds(pid: int) -> float:
    """User and system time of a process so far (all its threads)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def timed(f):
    t = time.perf_counter()
    value = f()
    return (time.perf_counter() - t) * 1000, value


def browser_first_paint(url: str) -> float | None:
    """Milliseconds from navigating to the page until its grid and counts are shown, in headless chromium."""
    if not (os.access("/usr/bin/chromium", os.X_OK) and os.access("/usr/bin/chromedriver", os.X_OK)):
        return None
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for arg in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--window-size=1280,760"):
        options.add_argument(arg)
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver", env=env), options=options)
    try:
        t = time.perf_counter()
        driver.get(url)
        while not driver.execute_script("return document.body.dataset.ready === '1'"):
            time.sleep(0.01)
        return (time.perf_counter() - t) * 1000
    finally:
        driver.quit()


def main() -> None:
    given = sys.argv[1] if len(sys.argv) > 1 else "10000000"
    threads = int(sys.argv[2]) if len(sys.argv) > 2 else 2
    t = time.perf_counter()
    if given.isdigit():
        n = int(given)
        path = cached_big_log(n)
    else:
        import nimbrel_reader

        path = given
        with nimbrel_reader.open(path) as log:
            n = log.event_count
    print(f"log: {path} ({os.path.getsize(path) / 2**30:.2f} GiB, {n:,} events; ready in {time.perf_counter() - t:.1f} s)")
    print(f"machine: {os.cpu_count()} cores, load average {os.getloadavg()[0]:.2f} at start; {threads} filter threads")

    start = time.perf_counter()
    proc = subprocess.Popen([sys.executable, "-m", "nimbrel_reader", "view", path, "--no-browser", "--threads",
                             str(threads)], cwd=ROOT, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        url = proc.stdout.readline().strip()
        listening = (time.perf_counter() - start) * 1000
        cpu_listening = cpu_seconds(proc.pid) * 1000
        c = Client(url)
        ms_page, _ = timed(lambda: (c.call("/"), c.call("/viewer.js"), c.call("/api/info")))
        ms_rows, first = timed(lambda: c.call("/api/rows", {"where": None, "start": 0, "count": WINDOW, "fields": FIELDS}))
        painted = (time.perf_counter() - start) * 1000
        cpu_painted = cpu_seconds(proc.pid) * 1000
        print(f"first paint: command start -> URL line and listening {listening:.0f} ms (server CPU "
              f"{cpu_listening:.0f} ms); page+info {ms_page:.0f} ms, first window {ms_rows:.0f} ms; command start "
              f"-> first window and counts ({first['matched']:,} of {first['total']:,}) answered {painted:.0f} ms "
              f"(server CPU {cpu_painted:.0f} ms)")
        print(f"  memory after first paint: {memory(proc.pid)} MiB")

        rng = random.Random(1)
        times = [timed(lambda: c.call("/api/rows", {"where": None, "start": rng.randrange(n - WINDOW),
                                                    "count": WINDOW, "fields": FIELDS}))[0] for _ in range(30)]
        print(f"row window of {WINDOW} anywhere (30 random positions): median {statistics.median(times):.1f} ms, "
              f"max {max(times):.1f} ms")
        times = [timed(lambda: c.call("/api/rows", {"where": None, "start": rng.randrange(n - 40), "count": 40,
                                                    "fields": FIELDS}))[0] for _ in range(30)]
        print(f"row window of 40 (a screenful) anywhere: median {statistics.median(times):.1f} ms, max {max(times):.1f} ms")

        for name, tree in FILTERS:
            ms, answer = timed(lambda: c.call("/api/rows", {"where": tree, "start": 0, "count": WINDOW, "fields": FIELDS}))
            at = rng.randrange(max(1, answer["matched"] - WINDOW))
            ms_w, _ = timed(lambda: c.call("/api/rows", {"where": tree, "start": at, "count": WINDOW, "fields": FIELDS}))
            print(f"filter {name}: {answer['matched']:,} matches, filter + first window {ms:.0f} ms; "
                  f"then a window anywhere {ms_w:.1f} ms; memory {memory(proc.pid)} MiB")

        ms, _ = timed(lambda: c.call("/api/timeline", {"where": None, "buckets": 100}))
        print(f"timeline, no filter: {ms:.0f} ms")
        # The page asks for a filter's timeline once its rows are shown; a new
        # filter then arrives while that timeline still counts.
        import threading

        alone = {"NOT": {"NOT": {"NOT": FILTERS[2][1]}}}  # the same matches under another key: not kept yet
        ms_alone, _ = timed(lambda: c.call("/api/rows", {"where": alone, "start": 0, "count": WINDOW,
                                                         "fields": FIELDS}))
        stale = threading.Thread(target=c.call, args=("/api/timeline", {"where": FILTERS[0][1], "buckets": 100}))
        stale.start()
        time.sleep(0.05)
        tree = {"NOT": FILTERS[2][1]}
        ms, answer = timed(lambda: c.call("/api/rows", {"where": tree, "start": 0, "count": WINDOW, "fields": FIELDS}))
        ms_stale, _ = timed(stale.join)
        print(f"filter path NOT hosts while the header filter's timeline counts: {answer['matched']:,} matches, "
              f"filter + first window {ms:.0f} ms (alone: {ms_alone:.0f} ms); the stale timeline ended "
              f"{ms_stale:.0f} ms later")
        ms, _ = timed(lambda: c.call("/api/timeline", {"where": FILTERS[1][1], "buckets": 100}))
        print(f"timeline, process filter: {ms:.0f} ms")
        ms, _ = timed(lambda: c.call("/api/event", {"event_index": n // 2}))
        print(f"properties of one event: {ms:.1f} ms")

        t = time.perf_counter()
        c.call("/api/summary")  # starts the pass
        during = [timed(lambda: c.call("/api/rows", {"where": None, "start": rng.randrange(n - WINDOW),
                                                     "count": WINDOW, "fields": FIELDS}))[0] for _ in range(10)]
        while not c.call("/api/summary")["finished"]:
            time.sleep(0.5)
        print(f"summary pass: {time.perf_counter() - t:.1f} s; row windows while it ran: median "
              f"{statistics.median(during):.1f} ms, max {max(during):.1f} ms; memory {memory(proc.pid)} MiB")

        paint = browser_first_paint(url)
        if paint is not None:
            print(f"headless chromium: navigation to grid and counts shown {paint:.0f} ms")
        print(f"memory at the end: {memory(proc.pid)} MiB; load average {os.getloadavg()[0]:.2f}")
    finally:
        proc.send_signal(2)
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()


if __name__ == "__main__":
    main()
