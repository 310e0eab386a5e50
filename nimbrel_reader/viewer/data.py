"""What the viewer's page asks of a log, in one place.

The server knows nothing of the reader: it calls these methods and sends
their JSON-ready results. Every method is safe to call from several request
threads at once.

Memory stays bounded by the log's windows and matches: the indices of a
filter's matches stay in the native scan's int64 buffers (`MatchIndices`),
kept for the current filter and the one before it, and nothing else grows
with the number of events. The summaries are `EventLog.summary()`: a few
passes over the log that keep only their top rows.
"""

from __future__ import annotations

import bisect
import functools
import json
import os
import shutil
import sys
import tempfile
import threading
import time
from collections import Counter, OrderedDict
from collections.abc import Callable, Sequence
from typing import Any

from nimbrel_reader._vellox import NimbrelReaderCore
from nimbrel_reader.errors import FilterError
from nimbrel_reader.fields import DEFAULT_FIELDS, FIELDS, FilterTree, resolve_fields, shown_ticks
from nimbrel_reader.log import EventLog, ProcessTree, batch_ends
from nimbrel_reader.selection import literal_pattern, time_text
from nimbrel_reader.stacks import module_name
from nimbrel_reader.unsafe_text import UNSAFE_RANGES

__all__ = ["CLASSES", "MAX_WINDOW", "FilterError", "ViewData"]

#: Rows one window may hold: a screenful many times over.
MAX_WINDOW = 1000

#: Event classes in the order the timeline stacks them.
CLASSES = ("File System", "Registry", "Process", "Network", "Profiling")

#: Rows of each summary table sent to the page.
SUMMARY_ROWS = 200

#: Deepest filter tree accepted from the page.
MAX_TREE_DEPTH = 64

# Filters whose matches are kept: the current one and the one before it.
_KEPT_FILTERS = 2

# Timelines kept (a few hundred numbers each): going back to a filter, or to none, draws at once.
_KEPT_TIMELINES = 8

# Niceness added to the threads that count for the timeline and the summary (and
# of the native threads they start): the grid's requests come first, taking
# about three quarters of a core that both want. No more than that: on a
# machine busy with other work a thread much nicer than the rest would
# barely run, and the page would wait long for its timeline and summary.
_BACKGROUND_NICE = 5

#: Trees one request may count (the rows of a filter panel, to say why a view is empty).
MAX_COUNTS = 32

#: Text fields a find searches (the detail as the filter sees it: its JSON text).
FIND_FIELDS = ("process_name", "operation", "path", "result", "detail", "command_line")

# Events a find scans first; each further stretch is four times the one before.
_FIND_FIRST_STRETCH = 1 << 16

# What a download of each export format is sent as.
_EXPORT_TYPES = {"csv": "text/csv; charset=utf-8", "jsonl": "application/x-ndjson; charset=utf-8",
                 "parquet": "application/vnd.apache.parquet"}

# Rows each summary section keeps: enough that the operation and result
# totals summed from (operation, result) pairs are whole on any real log.
_SUMMARY_TOP = 10_000


def _depth(tree: Any, limit: int) -> None:
    """Raises FilterError when a JSON value nests deeper than the limit (without recursion)."""
    stack = [(tree, 1)]
    while stack:
        node, depth = stack.pop()
        if depth > limit:
            raise FilterError(f"the filter tree nests deeper than {limit} levels")
        if isinstance(node, dict):
            stack.extend((v, depth + 1) for v in node.values())
        elif isinstance(node, list):
            stack.extend((v, depth + 1) for v in node)


def _key(where: FilterTree | None) -> str:
    return json.dumps(where, sort_keys=True, separators=(",", ":"))


def _text(ticks: int) -> str:
    """The shown timestamp of 100-ns units since 1970 (the inverse of `shown_ticks`)."""
    seconds, fraction = divmod(ticks, 10_000_000)
    tm = time.gmtime(seconds)
    return f"{tm.tm_year:04d}-{tm.tm_mon:02d}-{tm.tm_mday:02d}T{tm.tm_hour:02d}:{tm.tm_min:02d}:{tm.tm_sec:02d}" \
           f".{fraction:07d}"


def _and(*trees: FilterTree | None) -> FilterTree | None:
    parts = [t for t in trees if t is not None]
    if not parts:
        return None
    return parts[0] if len(parts) == 1 else {"AND": parts}


def _jsonable(row: dict[str, Any]) -> dict[str, Any]:
    """A row the page can take: stack addresses as hex texts (JSON numbers lose bits past 2**53)."""
    if "stacktrace" in row:
        row["stacktrace"] = [f"0x{a:x}" for a in row["stacktrace"]]
    if "timestamp" in row:
        date, sep, clock = row["timestamp"].partition("T")
        row["time_of_day"] = clock if sep else row["timestamp"]
    return row


def shown_detail(detail: Any) -> str:
    """The Detail cell's text: what the filter's detail_text field matches, made by the same native code
    from the detail's JSON text (a dict keeps the order and values the reader gave it)."""
    text = detail if isinstance(detail, str) else json.dumps(detail, ensure_ascii=False)
    try:
        return str(NimbrelReaderCore.detail_text(text.encode("utf-8")))
    except UnicodeError:  # a lone surrogate from a damaged name: shown as it is, member by member
        return ", ".join(f"{k}: {v}" for k, v in detail.items()) if isinstance(detail, dict) else text


def lower_priority() -> None:
    """Lowers the calling thread's scheduling priority, and so that of the threads it starts.

    Linux only: there a thread has a niceness of its own, and new threads
    take their creator's. Elsewhere the thread keeps its priority.
    """
    if sys.platform.startswith("linux"):
        try:
            tid = threading.get_native_id()
            os.setpriority(os.PRIO_PROCESS, tid, min(19, os.getpriority(os.PRIO_PROCESS, tid) + _BACKGROUND_NICE))
        except OSError:
            pass


def _in_background(work: Callable[[], Any]) -> Any:
    """Runs `work` on a thread of lowered priority and returns what it returns (or raises what it raised)."""
    out: dict[str, Any] = {}

    def run() -> None:
        lower_priority()
        try:
            out["value"] = work()
        except BaseException as exc:  # handed to the waiting thread
            out["error"] = exc

    thread = threading.Thread(target=run, daemon=True, name="viewer-background")
    thread.start()
    thread.join()
    if "error" in out:
        raise out["error"]
    return out["value"]


class _ArrowImport:
    """pyarrow, imported on a thread of its own after the first window is sent.

    Windows are decoded into Arrow columns once it is there; until then (and
    without the Arrow extra) they are read as dicts, which give the same
    rows. So the first page waits neither for the import (a few tenths of a
    second) nor competes with it.
    """

    def __init__(self) -> None:
        self.ready = False
        self._started = False
        self._lock = threading.Lock()

    def start(self) -> None:
        with self._lock:
            if self._started:
                return
            self._started = True
        threading.Thread(target=self._load, daemon=True, name="viewer-arrow-import").start()

    def _load(self) -> None:
        try:
            import pyarrow  # noqa: F401
        except ImportError:
            return
        self.ready = True


class _Summary:
    """The state of the one summary computation of a log."""

    def __init__(self) -> None:
        self.started = time.monotonic()
        self.result: dict[str, list[dict[str, Any]]] | None = None
        self.error: str | None = None
        self.finished = False


class ViewData:
    """The viewer's questions to one log: windows of rows, counts, processes, timeline, summaries, one event."""

    def __init__(self, path: str, tz_offset_seconds: int = 0, threads: int = 0) -> None:
        self.log = EventLog(path)
        self.tz = tz_offset_seconds
        self.threads = threads
        self.total = self.log.event_count
        self._lock = threading.Lock()  # guards the kept matches and the summary state
        self._filter_lock = threading.Lock()  # one new filter at a time: they share the cores anyway
        self._matches: OrderedDict[str, Sequence[int]] = OrderedDict()
        self._summary: _Summary | None = None
        self._timeline_generation = 0
        self._grid_generation = 0  # counts the grid's new filters: each makes a running timeline stale
        self._timelines: OrderedDict[tuple[Any, ...], dict[str, Any]] = OrderedDict()
        self._processes = self.log.processes(self.tz)
        self._by_index = {p["process_index"]: p for p in self._processes}
        self._span = self.log.time_span(self.tz)
        self._arrow = _ArrowImport()
        # The first filter builds the reader's name lookups, which filters
        # running side by side must not do together: one filter builds them
        # (off the start-up path: it costs a pass over the offsets), and
        # every other filter waits for it.
        self._idle = threading.Condition()
        self._filters_running = 0
        self._closing = False
        self._warm = threading.Event()
        self._warming = False

    def _start_warm_up(self) -> None:
        """Starts building the name lookups, once: after the first window (the first page does not wait for
        that pass), or when a filter comes first."""
        with self._lock:
            if self._warming:
                return
            self._warming = True
        threading.Thread(target=self._warm_up, daemon=True, name="viewer-warm-up").start()

    def _warm_up(self) -> None:
        try:
            self._native_filter(lambda: self.log.count(["event_index", "<", 0], self.tz, threads=1))
        except (ValueError, RuntimeError):
            pass  # closed meanwhile
        finally:
            self._warm.set()

    def _native_filter(self, run: Callable[[], Any]) -> Any:
        """Runs a filter call, counted: it reads the mapping without the interpreter lock, so close() waits for it."""
        with self._idle:
            if self._closing:
                raise ValueError("the log is closed")
            self._filters_running += 1
        try:
            return run()
        finally:
            with self._idle:
                self._filters_running -= 1
                self._idle.notify_all()

    def _filter(self, where: FilterTree | None) -> Sequence[int]:
        """The native filter's matches, held in its int64 buffers; FilterError for a tree it refuses."""
        self._start_warm_up()
        self._warm.wait()
        try:
            return self._native_filter(lambda: self.log.indices(where, self.tz, threads=self.threads or None))
        except (ValueError, RuntimeError, TypeError) as exc:
            raise FilterError(str(exc)) from None

    def close(self, timeout: float = 10.0) -> bool:
        """Closes the log once no filter is running (they read the mapping without the interpreter lock).

        Returns False, leaving the log open for the process's exit to
        release, when a filter is still running after `timeout` seconds.
        """
        if self._summary is not None and not self._summary.finished:
            self._summary.error = "stopped"
        with self._idle:
            self._closing = True
            if not self._idle.wait_for(lambda: self._filters_running == 0, timeout):
                return False
        self.log.close()
        return True

    # -- matches

    def matches(self, where: FilterTree | None) -> Sequence[int]:
        """Ascending indices of the events that match (a range for no filter)."""
        if where is None:
            return range(self.total)
        key = _key(where)
        with self._lock:
            if key in self._matches:
                self._matches.move_to_end(key)
                return self._matches[key]
        _depth(where, MAX_TREE_DEPTH)
        with self._lock:
            self._grid_generation += 1
        with self._filter_lock:
            with self._lock:
                if key in self._matches:
                    return self._matches[key]
            found = self._filter(where)
            with self._lock:
                self._matches[key] = found
                while len(self._matches) > _KEPT_FILTERS:
                    self._matches.popitem(last=False)
        return found

    def count(self, where: FilterTree | None) -> int:
        return len(self.matches(where))

    def locate(self, where: FilterTree | None, event_index: int) -> int:
        """Position of the first match at or after this event index."""
        found = self.matches(where)
        return bisect.bisect_left(found, event_index)

    def count_each(self, trees: Sequence[FilterTree | None]) -> list[int]:
        """The number of matches of each tree (at a lower priority: these explain a view, they are not it)."""
        if not isinstance(trees, list) or len(trees) > MAX_COUNTS:
            raise ValueError(f"give a list of at most {MAX_COUNTS} filter trees")
        for t in trees:
            _depth(t, MAX_TREE_DEPTH)

        def run() -> list[int]:
            self._start_warm_up()
            self._warm.wait()
            out = []
            for t in trees:
                try:
                    out.append(self._native_filter(functools.partial(self.log.count, t, self.tz,
                                                                     threads=self.threads or None)))
                except (ValueError, RuntimeError, TypeError) as exc:
                    raise FilterError(str(exc)) from None
            return out

        return _in_background(run)

    # -- find

    def find(self, where: FilterTree | None, text: str, position: int, backwards: bool = False) -> dict[str, Any]:
        """The next match of `where` after `position` (before it when `backwards`) whose text fields hold `text`.

        The texts searched are `FIND_FIELDS`, ignoring case; the detail is
        searched as the filter sees it (its JSON text). The native filter
        scans from the selected event on, in stretches of events that grow
        fourfold (64 Ki events first), and stops at the first stretch with a
        match: a match close by is found at once, the whole log is scanned
        only when there is none. Returns the position in the view and the
        event index, or a position of -1 when there is none.
        """
        if not isinstance(text, str) or not text:
            raise ValueError("give a text to find")
        needle = literal_pattern(text)[1:-1]  # the text, escaped, matched anywhere
        tree = _and(where, {"OR": [[f, "regex", needle] for f in FIND_FIELDS]})
        assert tree is not None
        _depth(tree, MAX_TREE_DEPTH)
        view = self.matches(where)
        current = view[position] if 0 <= position < len(view) else (self.total if backwards else -1)
        index = self._nearest_match(tree, current, backwards)
        if index is None:
            return {"position": -1}
        return {"position": bisect.bisect_left(view, index), "event_index": index}

    def _nearest_match(self, tree: FilterTree, current: int, backwards: bool) -> int | None:
        """The first match of `tree` after event `current` (the last one before it when `backwards`)."""
        self._start_warm_up()
        self._warm.wait()
        if not self._arrow.ready:  # without the column reader: every match of the log, then a bisection
            every = self._filter(tree)
            k = bisect.bisect_left(every, current) - 1 if backwards else bisect.bisect_right(every, current)
            return every[k] if 0 <= k < len(every) else None
        chunk = _FIND_FIRST_STRETCH
        low, high = (max(0, min(current, self.total) - chunk), min(current, self.total)) if backwards else \
            (current + 1, min(self.total, current + 1 + chunk))
        while low < high:
            hit = self._matches_between(tree, low, high, last=backwards)
            if hit is not None:
                return hit
            chunk *= 4
            low, high = (max(0, low - chunk), low) if backwards else (high, min(self.total, high + chunk))
        return None

    def _matches_between(self, tree: FilterTree, first: int, end: int, last: bool) -> int | None:
        """The first (or the last) match of `tree` among events first..end-1, by a native scan of only those."""

        def run() -> int | None:
            scan = self.log.column_scan(["event_class"], tree, self.tz, 1 << 16, self.threads or None,
                                        event_range=(first, end))
            scan.report_skipped_elsewhere()
            hit = None
            for batch in scan.batches():
                if len(batch):
                    hit = batch.column("event_index")[-1 if last else 0].as_py()
                    if not last:
                        scan.cancel()
                        break
            return hit

        try:
            return self._native_filter(run)
        except (ValueError, RuntimeError, TypeError) as exc:
            raise FilterError(str(exc)) from None

    # -- time

    def time_value(self, text: str) -> str:
        """The filter's timestamp text of a time as a person gives it: a full date-time, a time of day
        on the log's first day, or an offset from the first event (as the command line takes them)."""
        if not isinstance(text, str):
            raise ValueError("a time is a text")
        return time_text(text, self.tz, lambda: self._span[0] if self._span else None)

    def locate_time(self, where: FilterTree | None, text: str) -> dict[str, Any]:
        """The first match of `where` at or after this time (see `time_value`)."""
        shown = self.time_value(text)
        ticks = shown_ticks(shown)
        if ticks is None:
            raise ValueError(f"not a time of the log: {text!r}")
        first = self._first_at(ticks)
        found = self.matches(where)
        return {"position": bisect.bisect_left(found, first), "matched": len(found), "time": shown}

    # -- rows

    def window(self, where: FilterTree | None, start: int, count: int,
               fields: Sequence[str] = DEFAULT_FIELDS) -> dict[str, Any]:
        """Rows `start` to `start + count` of the matches (fewer when their events are large: a window is
        one batch, see `batch_ends`), with the counts."""
        names = resolve_fields(list(fields))
        found = self.matches(where)
        start = max(0, min(start, len(found)))
        wanted = list(found[start : start + max(0, min(count, MAX_WINDOW))])
        core_fields = list(dict.fromkeys(g for f in names for g in (FIELDS[f].derived_from or (f,))))
        # A window is one batch: events with huge texts make it shorter (the
        # page asks for the rows after it as it does for any it lacks).
        wanted = wanted[: batch_ends(self.log.core, wanted, core_fields)[0]] if wanted else wanted
        rows = self._read(wanted, core_fields)
        # Work the first page need not wait for, started once it has its rows.
        self._start_warm_up()
        self._arrow.start()
        if "stack" in names:
            frames = self.log.stack_resolver().frames
            for r in rows:
                if "error" not in r:
                    r["stack"] = frames(r["process_index"], [int(a, 16) for a in r["stacktrace"]])
        if "path" in names:
            # The filter sees network endpoints as numbers: a filter on a network row's path needs that form
            # (the page always asks for event_class).
            network = [r for r in rows if r.get("event_class") == "Network"]
            for r, matched in zip(network, self.log.core.matched_paths([r["event_index"] for r in network])):
                r["path_matched"] = matched
        if "detail" in names:
            for r in rows:
                if "error" not in r:
                    r["detail_text"] = shown_detail(r["detail"])
        return {"total": self.total, "matched": len(found), "start": start, "rows": rows}

    def _read(self, indices: list[int], fields: list[str]) -> list[dict[str, Any]]:
        """The rows of these events (ascending), a damaged one as its index and the reader's message."""
        if not indices:
            return []
        if self._arrow.ready:
            return [_jsonable(r) for r in self._read_columns(indices, fields)]
        return [_jsonable(r) for r in self._read_dicts(indices, fields)]

    def _read_columns(self, indices: list[int], fields: list[str]) -> list[dict[str, Any]]:
        """The rows decoded natively into columns on this thread, then made into the dicts `events()` gives."""
        scan = self.log.column_scan(fields, None, self.tz, len(indices), 1, as_text=True, indices=indices)
        scan.report_skipped_elsewhere()  # a damaged event is a row of its own here
        rows = [row for batch in scan.python_rows() for row in batch]
        skipped = scan.skipped
        if skipped:
            failed = dict(skipped)
            read = iter(rows)
            rows = [{"event_index": i, "error": failed[i]} if i in failed else next(read) for i in indices]
        return rows

    def _read_dicts(self, indices: list[int], fields: list[str]) -> list[dict[str, Any]]:
        """The rows read as dicts (without the Arrow extra)."""
        core = self.log.core
        try:
            rows = core.read_events_batch(indices, fields, self.tz)
        except (RuntimeError, IndexError, UnicodeError):
            # A damaged event: read them one by one, marking the ones that fail.
            rows = []
            for i in indices:
                try:
                    rows += core.read_events_batch([i], fields, self.tz)
                except (RuntimeError, IndexError, UnicodeError) as exc:
                    rows.append({"event_index": i, "error": str(exc)})
        return rows

    def event(self, index: int) -> dict[str, Any]:
        """Every field of one event, its stack resolved, and its process with modules."""
        if not 0 <= index < self.total:
            raise IndexError(f"no event {index}")
        (row,) = self._read([index], [f for f in FIELDS if not FIELDS[f].derived_from])
        process = self._by_index.get(row.get("process_index", -1))
        modules = self.log.process_modules(process["process_index"]) if process else []
        addresses = [int(a, 16) for a in row.get("stacktrace", [])]
        frames = self.log.stack_resolver().frames(row.get("process_index", -1), addresses)
        paths: dict[str, str] = {}
        for m in modules:
            paths.setdefault(module_name(m["path"]).lower(), m["path"])
        stack = [{"frame": k, "location": f, "address": f"0x{a:x}",
                  "module": paths.get(f.rpartition("+0x")[0].lower(), "") if "+0x" in f else ""}
                 for k, (f, a) in enumerate(zip(frames, addresses))]
        return {"event": row, "stack": stack, "process": process,
                "modules": [{**m, "base_address": f"0x{m['base_address']:x}", "size": f"0x{m['size']:x}"}
                            for m in modules]}

    # -- processes

    def process_tree(self) -> dict[str, Any]:
        """Processes depth-first under their parents, with event counts once the summary pass has them."""
        counts = None
        with self._lock:
            if self._summary is not None and self._summary.result is not None:
                counts = {r["process_index"]: r["events"] for r in self._summary.result["processes"]}
        tree = ProcessTree.from_processes(self._processes)
        out = []
        for depth, i in tree.walk():
            p = self._by_index[i]
            out.append({"depth": depth, "process_index": i, "pid": p["pid"], "parent_pid": p["parent_pid"],
                        "process_name": p["process_name"], "command_line": p["command_line"],
                        "image_path": p["image_path"], "user": p["user"], "integrity": p["integrity"],
                        "start_time": p["start_time"], "end_time": p["end_time"],
                        "events": None if counts is None else counts.get(i, 0)})
        return {"processes": out, "counted": counts is not None}

    def process_filter(self, process_index: int, children: bool = False) -> FilterTree:
        """A filter tree for the events of one process: its pid and its exact name; with `children`,
        of it and every process below it in the tree."""
        if not children:
            p = self._by_index[process_index]
            return {"AND": [["pid", "==", p["pid"]], ["process_name", "regex", literal_pattern(p["process_name"])]]}
        if process_index not in self._by_index:
            raise KeyError(process_index)
        tree = ProcessTree.from_processes(self._processes)
        family, todo, seen = [], [process_index], set()
        while todo:
            i = todo.pop()
            if i in seen:
                continue
            seen.add(i)
            family.append(self.process_filter(i))
            todo.extend(reversed(tree.children.get(i, [])))
        return family[0] if len(family) == 1 else {"OR": family}

    # -- timeline

    def timeline(self, where: FilterTree | None, buckets: int = 100,
                 should_stop: Callable[[], bool] | None = None,
                 span: tuple[str, str] | None = None) -> dict[str, Any] | None:
        """Counts of the matching events per class in equal spans of time over the whole log.

        One native filter per class; its matches are counted per span by
        bisection at the first event of each span (events are in time order;
        a log out of order gets its events counted by position). A newer
        timeline request, or a new filter of the grid, stops an older one
        between filters (None is returned). The filters run at a lower
        priority than the grid's: a timeline is drawn after the rows it goes
        with, and must not slow the next filter down. The last few timelines
        are kept.
        """
        buckets = max(1, min(buckets, 400))
        _depth(where, MAX_TREE_DEPTH)
        ticks = None
        if span is not None:  # a zoom: the spans cover this stretch of time only
            ticks = (shown_ticks(self.time_value(span[0])), shown_ticks(self.time_value(span[1])))
        key = (_key(where), buckets, ticks)
        with self._lock:
            self._timeline_generation += 1
            generation = self._timeline_generation, self._grid_generation
            if key in self._timelines:
                self._timelines.move_to_end(key)
                return self._timelines[key]

        def stale() -> bool:
            with self._lock:
                if (self._timeline_generation, self._grid_generation) != generation:
                    return True
            return should_stop is not None and should_stop()

        result = _in_background(lambda: self._count_timeline(where, buckets, stale, ticks))
        if result is not None:
            with self._lock:
                self._timelines[key] = result
                while len(self._timelines) > _KEPT_TIMELINES:
                    self._timelines.popitem(last=False)
        return result

    def _count_timeline(self, where: FilterTree | None, buckets: int, stale: Callable[[], bool],
                        ticks: tuple[int | None, int | None] | None = None) -> dict[str, Any] | None:
        span = self._span
        first = shown_ticks(span[0]) if span else None
        last = shown_ticks(span[1]) if span else None
        if ticks is not None and first is not None:
            first, last = ticks
        if first is None or last is None or last < first:
            return {"edges": [], "classes": {c: [] for c in CLASSES}}
        width = max(1, -(-(last - first + 1) // buckets))
        unit = 10 ** max(0, len(str(width)) - 2)  # round spans up to two significant digits
        width = -(-width // unit) * unit
        edges = [first + k * width for k in range(buckets + 1)]
        cuts = [self._first_at(t) for t in edges]  # event index where each span begins
        if where is not None and self._arrow.ready:
            one_pass = self._count_classes_in_one_scan(where, cuts, stale)
            if one_pass is None:
                return None
            return {"edges": [_text(e) for e in edges], "classes": one_pass}
        counts: dict[str, list[int]] = {}
        for c in CLASSES:
            if stale():
                return None
            found = self._filter(_and(where, ["event_class", "==", c]))
            at = [bisect.bisect_left(found, i) for i in cuts]
            counts[c] = [at[k + 1] - at[k] for k in range(buckets)]
            del found
        return {"edges": [_text(e) for e in edges], "classes": counts}

    def _count_classes_in_one_scan(self, where: FilterTree, cuts: list[int],
                                   stale: Callable[[], bool]) -> dict[str, list[int]] | None:
        """Matches per class and span from one filtered scan that reads only each match's class.

        A filter the grid runs (a regular expression over the detail, say) is
        the costly part: it runs once here, not once per class.
        """
        buckets = len(cuts) - 1
        counts = {c: [0] * buckets for c in CLASSES}
        def run() -> bool:
            scan = self.log.column_scan(["event_class"], where, self.tz, 1 << 16, self.threads or None)
            scan.report_skipped_elsewhere()
            k = 0  # the span the next match falls in
            for batch in scan.batches():
                if stale():
                    scan.cancel()
                    return False
                index, classes = batch.column("event_index"), batch.column("event_class")
                n, at = len(index), 0
                def ending(cut: int, index: Any = index, n: int = n) -> int:
                    # the batch's first row at or past this event index
                    return bisect.bisect_left(range(n), cut, key=lambda j: index[j].as_py())

                at = ending(cuts[0])  # events before the first span are not counted
                while at < n:
                    while k < buckets and index[at].as_py() >= cuts[k + 1]:
                        k += 1
                    if k == buckets:
                        break  # past the last span
                    end = ending(cuts[k + 1])
                    found = classes.slice(at, end - at).value_counts()
                    for value, number in zip(found.field("values").to_pylist(), found.field("counts").to_pylist()):
                        if value in counts:
                            counts[value][k] += number
                    at = end
            return True

        try:
            finished = self._native_filter(run)
        except (ValueError, RuntimeError, TypeError) as exc:
            raise FilterError(str(exc)) from None
        if not finished:
            return None
        return counts

    def _first_at(self, ticks: int) -> int:
        """Index of the first event at or after this time, by bisection over the events' times."""
        core = self.log.core

        def when(i: int) -> int:
            try:
                (row,) = core.read_events_batch([i], ["timestamp"], self.tz)
            except (RuntimeError, IndexError, UnicodeError):
                return ticks - 1  # a damaged event: passed over as if earlier
            t = shown_ticks(row["timestamp"])
            return t if t is not None else ticks - 1

        return bisect.bisect_left(range(self.total), ticks, key=when)

    # -- summaries

    def summary(self) -> dict[str, Any]:
        """The summary tables once counted (the first call starts the count), else how long it has run."""
        with self._lock:
            s = self._summary
            if s is None:
                s = self._summary = _Summary()
                threading.Thread(target=self._summary_pass, args=(s,), daemon=True, name="summary").start()
            if not s.finished:
                return {"finished": False, "seconds": round(time.monotonic() - s.started, 1)}
        out: dict[str, Any] = {"finished": True, "seconds": round(time.monotonic() - s.started, 1), "error": s.error}
        if s.result is not None:
            out["tables"] = self._tables(s.result)
        return out

    def _summary_pass(self, s: _Summary) -> None:
        lower_priority()  # the whole log's counts must not hold up the grid
        try:
            top = max(_SUMMARY_TOP, len(self._processes))
            result = self.log.summary(None, self.tz, top=top, files=True, registry=True, network=True,
                                      threads=self.threads or None)
        except Exception as exc:  # the log closed under it, or the SQL extra is missing: said on the page
            with self._lock:
                s.error = f"{type(exc).__name__}: {exc}"
                s.finished = True
            return
        with self._lock:
            s.result = result
            s.finished = True

    def _tables(self, result: dict[str, list[dict[str, Any]]]) -> dict[str, list[dict[str, Any]]]:
        """The page's tables: rows of value, events, a note, and the filter a click applies (None: none fits)."""
        # What each section counts (imported here: the summaries need the SQL extra, the rest of the page does not).
        from nimbrel_reader.summary import FILE_OPS, VALUE_OPS, ops_filter

        file_ops = ops_filter(*FILE_OPS)
        fs = ["event_class", "==", "File System"]
        reg = ["event_class", "==", "Registry"]
        value_ops = {"OR": [["operation", "regex", literal_pattern(op)] for op in VALUE_OPS]}
        operations: Counter[str] = Counter()
        results: Counter[str] = Counter()
        for r in result["operations"]:
            operations[r["operation"]] += r["events"]
            results[r["result"]] += r["events"]

        def key_filter(key: str) -> FilterTree:
            """A key counts its own events, and for value operations those of the values right under it."""
            own = {"AND": [{"NOT": value_ops}, ["path", "regex", literal_pattern(key)]]}
            values = {"AND": [value_ops, ["path", "regex", literal_pattern(key)[:-1] + r"\\[^\\]*$"]]}
            return {"AND": [reg, {"OR": [own, values]}]}

        def row(value: Any, events: int, where: FilterTree | None, note: str = "") -> dict[str, Any]:
            return {"value": value, "count": events, "filter": where, "note": note}

        tables = {
            "process": [row(f"{r['process_name']} ({r['pid']})", r["events"],
                            self.process_filter(r["process_index"]) if r["process_index"] in self._by_index else None,
                            r["command_line"] or "") for r in result["processes"]],
            "operation": [row(op, n, ["operation", "regex", literal_pattern(op)])
                          for op, n in operations.most_common()],
            "result": [row(res, n, ["result", "regex", literal_pattern(res)]) for res, n in results.most_common()],
            "path": [row(r["path"], r["events"],
                         None if " -> " in r["path"] else ["path", "regex", literal_pattern(r["path"])])
                     for r in result["paths"]],
            "file": [row(r["path"], r["events"], {"AND": [fs, file_ops, ["path", "regex", literal_pattern(r["path"])]]},
                         f"opens {r['opens']}, reads {r['reads']} ({r['read_bytes']:,} B), "
                         f"writes {r['writes']} ({r['written_bytes']:,} B), deletes {r['deletes']}")
                     for r in result["files"]],
            "registry": [row(r["key"], r["events"], key_filter(r["key"]),
                             f"opens {r['opens']}, queries {r['queries']}, sets {r['sets']}, deletes {r['deletes']}")
                         for r in result["registry"]],
            # The filter sees endpoints as numbers and the table shows names: no filter matches a row exactly.
            "network": [row(r["endpoints"], r["events"], None,
                            f"sends {r['sends']} ({r['sent_bytes']:,} B), receives {r['receives']} "
                            f"({r['received_bytes']:,} B)") for r in result["network"]],
        }
        return {name: rows[:SUMMARY_ROWS] for name, rows in tables.items()}

    # -- export

    def export(self, where: FilterTree | None, format: Any, fields: Any) -> tuple[str, str, str, str]:
        """Writes the view's events with the export writers to a file in a new private directory.

        Returns (download name, content type, the directory, the file); the
        caller sends the file and removes the directory. The grid's
        "time_of_day" column is written as the full "timestamp".
        """
        from nimbrel_reader.export import FORMATS

        if format not in FORMATS:
            raise ValueError(f"choose a format of {', '.join(FORMATS)}")
        if fields is not None and not (isinstance(fields, list) and all(isinstance(f, str) for f in fields)):
            raise ValueError("fields must be a list of field names")
        names = None if not fields else list(dict.fromkeys("timestamp" if f == "time_of_day" else f for f in fields))
        _depth(where, MAX_TREE_DEPTH)
        folder = tempfile.mkdtemp(prefix="nimbrel-export-")
        out = os.path.join(folder, f"events.{format}")
        try:
            self._native_filter(lambda: self.log.export(out, format, names, where, self.tz,
                                                        threads=self.threads or None))
        except BaseException:
            shutil.rmtree(folder, ignore_errors=True)
            raise
        stem = os.path.splitext(os.path.basename(self.log.path))[0]
        safe_stem = "".join(c if c.isascii() and (c.isalnum() or c in "-_.") else "_" for c in stem) or "events"
        return f"{safe_stem}-view.{format}", _EXPORT_TYPES[format], folder, out

    # -- the log

    def info(self) -> dict[str, Any]:
        return {"path": self.log.path, "total": self.total, "system": self.log.system_details,
                "span": list(self._span) if self._span else None, "tz_offset_seconds": self.tz,
                "classes": list(CLASSES),
                "fields": [{"name": f.name, "title": f.title, "type": f.type, "filter": f.filter,
                            "meaning": f.meaning} for f in FIELDS.values()],
                "default_fields": ["time_of_day", "process_name", "pid", "operation", "path", "result", "detail"],
                "unsafe_ranges": [list(r) for r in UNSAFE_RANGES]}
