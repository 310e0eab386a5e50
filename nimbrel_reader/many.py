"""Several logs read as one: `nimbrel_reader.open_many(paths)` gives a `LogSet`.

A capture that rolls over writes a set of files, and a fleet of hosts writes
one log each; a `LogSet` reads them as one sequence of events. The logs are
taken in the order of their first event (so a rolled-over set given in any
order comes out in capture order); every event row carries the path of its
log, as it was given, under "log", so (log, event_index) names an event
across the set. Processes and system details stay per log.

    with nimbrel_reader.open_many(["capture-*.pml"]) as logs:
        for event in logs.events(["timestamp", "process_name", "path"]):
            print(event["log"], event["event_index"], event["path"])

With ``order="time"`` the events of the logs are merged into one timeline
instead (captures of several hosts at once): see `ManyEventStream`.
"""

from __future__ import annotations

import errno
import glob
import heapq
import itertools
import os
import re
from collections.abc import Callable, Iterable, Iterator, Sequence
from typing import TYPE_CHECKING, Any, Literal, Self

from nimbrel_reader.closing import Closable
from nimbrel_reader.columnar import DEFAULT_SCAN_BATCH_SIZE, EventScan, ManyEventScan
from nimbrel_reader.fields import COLUMN_ONLY_FIELDS, LOG_COLUMN, FilterTree, resolve_fields, shown_ticks
from nimbrel_reader.log import EventLog, EventStream
from nimbrel_reader.selection import TimeBound, with_window
from nimbrel_reader.streams import DEFAULT_BATCH_SIZE, SetSkippedReport, check_batching

if TYPE_CHECKING:
    import duckdb
    import pyarrow

    from nimbrel_reader.hunt.run import HuntResult, RulesArg

__all__ = ["LogSet", "ManyEventStream", "expand_paths", "open_many"]

_GLOB_MAGIC = re.compile(r"[*?\[]")

#: How a set orders its events: log after log, or merged by time.
ORDERS: tuple[str, ...] = ("logs", "time")
Order = Literal["logs", "time"]

PathsArg = str | os.PathLike[str] | Iterable[str | os.PathLike[str]]


def expand_paths(paths: PathsArg) -> list[str]:
    """The log paths named by `paths`: each one as given, or the files its glob pattern matches (sorted).

    A name that exists is taken as it is, even when it holds glob characters;
    a pattern (``*``, ``?``, ``[...]``, ``**`` for any depth) that matches no
    file raises FileNotFoundError. A file named twice (also through another
    path or a link) is read once, where it first appears.
    """
    if isinstance(paths, (str, os.PathLike)):
        paths = [paths]
    out: list[str] = []
    seen: set[object] = set()
    for given in paths:
        name = os.fspath(given)
        if os.path.lexists(name) or not _GLOB_MAGIC.search(name):
            matches = [name]
        else:
            matches = sorted(m for m in glob.glob(name, recursive=True) if not os.path.isdir(m))
            if not matches:
                raise FileNotFoundError(errno.ENOENT, f"no log matches {name}", name)
        for path in matches:
            try:
                st = os.stat(path)
                key: object = (st.st_dev, st.st_ino)
            except OSError:
                key = path  # opening it will say what is wrong
            if key not in seen:
                seen.add(key)
                out.append(path)
    if not out:
        raise ValueError("no logs given")
    return out


def first_event_ticks(log: EventLog) -> int | None:
    """Ticks of the log's first readable event, or None when it has none."""
    span = log.time_span()
    return None if span is None else shown_ticks(span[0])


class ManyEventStream(SetSkippedReport, Iterator[dict[str, Any]]):
    """The events of a `LogSet`, log after log, each dict starting with "log" and "event_index".

    Like `EventStream`: iterate it or call `batches()`; `total` is the number
    of events selected; unreadable events are left out, listed in `skipped`
    as ((log, event_index), message) pairs and counted in `skipped_count`,
    with one `SkippedEventsWarning` when the stream ends.
    """

    def __init__(self, parts: list[tuple[str, EventStream]], fields: list[str], tz_offset_seconds: int, *,
                 merged: bool = False, limit: int | None = None, batch_size: int = DEFAULT_BATCH_SIZE) -> None:
        self.fields: list[str] = [LOG_COLUMN.name, *fields]
        self.tz_offset_seconds = tz_offset_seconds
        self.total: int = sum(s.total for _, s in parts)
        if limit is not None:
            self.total = min(self.total, limit)
        self.parts = parts
        for _, s in parts:
            s.report_skipped_elsewhere()  # the set warns once, naming the logs
        self._rows = self._all_rows()
        self._batches = self._merged_batches(limit, batch_size) if merged else self._all_batches()

    @property
    def position(self) -> int:
        return sum(s.position for _, s in self.parts)

    def __iter__(self) -> Self:
        return self

    def __next__(self) -> dict[str, Any]:
        return next(self._rows)

    def _all_rows(self) -> Iterator[dict[str, Any]]:
        for rows in self._batches:
            yield from rows

    def batches(self) -> Iterator[list[dict[str, Any]]]:
        """Yields the remaining events as lists of dicts (a list never spans two logs)."""
        return self._batches

    def _all_batches(self) -> Iterator[list[dict[str, Any]]]:
        key = LOG_COLUMN.name
        for label, stream in self.parts:
            for rows in stream.batches():
                yield [{key: label, **row} for row in rows]
        self.warn_skipped()

    def _merged_batches(self, limit: int | None, batch_size: int) -> Iterator[list[dict[str, Any]]]:
        """The events of every log merged into one timeline, streamed: each step takes the earliest of
        the logs' next events (on equal times the log earlier in the set first), so each log keeps its
        own order (a log whose times go back is not sorted) and only one batch per log is held."""
        drop_time = "timestamp" not in self.fields
        rows = heapq.merge(*(_timed_rows(label, stream, drop_time) for label, stream in self.parts),
                           key=_time_key)
        taken = itertools.islice(rows, limit)
        while batch := [row for _, row in itertools.islice(taken, batch_size)]:
            yield batch
        self.warn_skipped()



def _time_key(item: tuple[int, dict[str, Any]]) -> int:
    return item[0]


def _timed_rows(label: str, stream: EventStream, drop_time: bool) -> Iterator[tuple[int, dict[str, Any]]]:
    """The rows of one log's stream with "log" first, each with the ticks it is merged by. A time that
    cannot be read takes the one before it, so the event stays where its log has it."""
    key = LOG_COLUMN.name
    last = -(1 << 63)
    for rows in stream.batches():
        for row in rows:
            ticks = shown_ticks(row["timestamp"])
            if ticks is not None:
                last = ticks
            out = {key: label, **row}
            if drop_time:
                del out["timestamp"]
            yield last, out


class LogSet(Closable):
    """Several logs read as one, in the order of their first event; see `open_many`.

    `logs` are the open `EventLog`s in that order and `paths` their paths as
    given. A log without a readable event comes last. `order` is how
    `events()` and `export()` order the events: "logs" (log after log) or
    "time" (merged by timestamp). Close the set (or use it as a context
    manager) to release every file.
    """

    def __init__(self, paths: PathsArg, *, order: Order = "logs") -> None:
        if order not in ORDERS:
            raise ValueError(f"order must be one of {', '.join(map(repr, ORDERS))}, not {order!r}")
        self.order: Order = order
        names = expand_paths(paths)
        opened: list[tuple[int | None, int, EventLog]] = []
        try:
            for n, name in enumerate(names):
                log = EventLog(name)
                opened.append((None, n, log))
                opened[-1] = (first_event_ticks(log), n, log)
        except BaseException:
            for _, _, log in opened:
                log.close()
            raise
        opened.sort(key=lambda item: (item[0] is None, item[0] or 0, item[1]))
        self.logs: list[EventLog] = [log for _, _, log in opened]
        self.paths: list[str] = [log.path for log in self.logs]

    # -- life cycle

    def close(self) -> None:
        """Releases every file. Closing twice is harmless."""
        for log in self.logs:
            log.close()

    @property
    def closed(self) -> bool:
        return all(log.closed for log in self.logs)

    def __repr__(self) -> str:
        return f"<LogSet of {len(self.logs)} logs>"

    def __len__(self) -> int:
        return len(self.logs)

    def __iter__(self) -> Iterator[EventLog]:
        return iter(self.logs)

    def __getitem__(self, key: int | str) -> EventLog:
        """A log by position in the set or by its path as given."""
        if isinstance(key, str):
            for log in self.logs:
                if log.path == key:
                    return log
            raise KeyError(key)
        return self.logs[key]

    # -- per log

    @property
    def system_details(self) -> dict[str, dict[str, str]]:
        """The system details of each log, by path."""
        return {log.path: log.system_details for log in self.logs}

    def processes(self, tz_offset_seconds: int = 0) -> dict[str, list[dict[str, Any]]]:
        """The processes of each log, by path (process indices belong to their own log)."""
        return {log.path: log.processes(tz_offset_seconds) for log in self.logs}

    # -- events

    @property
    def event_count(self) -> int:
        """Number of events in all the logs."""
        return sum(log.event_count for log in self.logs)

    def with_window(self, where: FilterTree | None, tz_offset_seconds: int, start: TimeBound | None,
                    end: TimeBound | None) -> FilterTree | None:
        """`where` and the time window joined by AND; a time of day or an offset is read against the
        set's first event, so the window is the same span of time in every log."""
        return with_window(where, tz_offset_seconds, start, end, self.time_span)

    def count(self, where: FilterTree | None = None, tz_offset_seconds: int = 0, *,
              threads: int | None = None, start: TimeBound | None = None, end: TimeBound | None = None) -> int:
        """Number of events of all the logs that match `where` (other arguments as for `EventLog.count`;
        a time of day or an offset in `start`/`end` is read against the set's first event)."""
        where = self.with_window(where, tz_offset_seconds, start, end)
        return sum(log.count(where, tz_offset_seconds, threads=threads) for log in self.logs)

    def time_span(self, tz_offset_seconds: int = 0) -> tuple[str, str] | None:
        """Timestamps of the earliest and the latest readable event of the set, or None."""
        spans = [s for log in self.logs if (s := log.time_span(tz_offset_seconds)) is not None]
        if not spans:
            return None

        def ticks(text: str) -> int:
            value = shown_ticks(text)
            return 0 if value is None else value

        return min((s[0] for s in spans), key=ticks), max((s[1] for s in spans), key=ticks)

    def events(self, fields: str | Sequence[str] | None = None, where: FilterTree | None = None,
               tz_offset_seconds: int = 0, batch_size: int = DEFAULT_BATCH_SIZE, *,
               limit: int | None = None, threads: int | None = None, start: TimeBound | None = None,
               end: TimeBound | None = None) -> ManyEventStream:
        """The events of every log, log after log (or merged by time, see `order`), as dicts: "log",
        "event_index", then the fields.

        Arguments as for `EventLog.events()` (`threads`: the filter's scan
        threads; a time of day or an offset in `start`/`end` is read against
        the set's first event); the filter runs on every log now,
        so its errors are raised by this call. `limit` counts over the set.
        """
        names = resolve_fields(fields)
        check_batching(batch_size, limit)
        parts: list[tuple[str, EventStream]] = []
        merged = self.order == "time"
        read = names if not merged or "timestamp" in names else [*names, "timestamp"]
        left = limit
        where = self.with_window(where, tz_offset_seconds, start, end)
        for log in self.logs:
            selected = log.indices(where, tz_offset_seconds, threads=threads)
            if left is not None:
                selected = selected[:left]  # merged, the first `limit` of the set are among these too
                if not merged:
                    left -= len(selected)
            parts.append((log.path, EventStream(log, selected, read, tz_offset_seconds, batch_size)))
        return ManyEventStream(parts, names, tz_offset_seconds, merged=merged, limit=limit, batch_size=batch_size)

    def scan(self, fields: str | Sequence[str] | None = None, where: FilterTree | None = None,
             tz_offset_seconds: int = 0, batch_size: int = DEFAULT_SCAN_BATCH_SIZE, *,
             threads: int | None = None, start: TimeBound | None = None,
             end: TimeBound | None = None) -> ManyEventScan:
        """The events of every log as Arrow record batches, "log" first, log after log: what
        `EventLog.scan()` gives for one log (arguments as there; a time of day or an offset in
        `start`/`end` is read against the set's first event). The filter runs on every log now, so
        its errors are raised by this call; each log is decoded once the one before it has ended."""
        names = resolve_fields(fields, extra=COLUMN_ONLY_FIELDS)
        check_batching(batch_size)
        where = self.with_window(where, tz_offset_seconds, start, end)
        parts: list[tuple[str, Callable[[], EventScan]]] = []
        total = 0
        for log in self.logs:
            # Without a filter a log is read whole, its unreadable events reported; with one they never match.
            chosen = None if where is None else log.indices(where, tz_offset_seconds, threads=threads)

            def scan(log: EventLog = log, chosen: Sequence[int] | None = chosen) -> EventScan:
                return log.column_scan(names, None, tz_offset_seconds, batch_size, threads, extra=COLUMN_ONLY_FIELDS,
                                       indices=chosen)

            parts.append((log.path, scan))
            total += log.event_count if chosen is None else len(chosen)
        return ManyEventScan(parts, names, tz_offset_seconds, total)

    def to_arrow(self, fields: str | Sequence[str] | None = None, where: FilterTree | None = None,
                 tz_offset_seconds: int = 0, batch_size: int | None = None, *,
                 threads: int | None = None) -> pyarrow.Table:
        """The events of every log as one pyarrow Table: "log", then the columns of `EventLog.to_arrow()`."""
        import pyarrow as pa

        from nimbrel_reader.arrow import table_with_log

        tables = []
        for log in self.logs:
            options: dict[str, Any] = {"threads": threads}
            if batch_size is not None:
                options["batch_size"] = batch_size
            table = log.to_arrow(fields, where, tz_offset_seconds, **options)
            tables.append(table_with_log(table, log.path))
        return pa.concat_tables(tables)

    def sql(self, query: str, where: FilterTree | None = None, tz_offset_seconds: int = 0, *,
            start: TimeBound | None = None, end: TimeBound | None = None,
            threads: int | None = None) -> duckdb.DuckDBPyRelation:
        """Runs a SELECT query over the tables events, processes and modules of every log; see `EventLog.sql`.

        Each table starts with the column "log" (the path as given); the
        events table holds the events of every log in the set's order. A time
        of day or an offset in `start`/`end` is read against the set's first
        event.
        """
        from nimbrel_reader import sql

        relation, _ = sql.query(self, query, where, tz_offset_seconds, start=start, end=end, threads=threads)
        return relation

    def summary(self, where: FilterTree | None = None, tz_offset_seconds: int = 0, *,
                start: TimeBound | None = None, end: TimeBound | None = None, top: int = 10,
                by: str | None = None, files: bool = False, registry: bool = False, network: bool = False,
                threads: int | None = None) -> dict[str, list[dict[str, Any]]]:
        """The summary of the events of every log, as `EventLog.summary` gives it for one; rows of the
        "processes" section (per process) start with "log", as processes belong to their own log."""
        from nimbrel_reader import summary

        return summary.summarize(self, where, tz_offset_seconds, start=start, end=end, top=top, by=by, files=files,
                                 registry=registry, network=network, threads=threads)

    def hunt(self, rules: RulesArg, tz_offset_seconds: int = 0, *, threads: int | None = None,
             min_level: str | None = None, strict: bool = False) -> HuntResult:
        """Runs Sigma rules over every log of the set, one pass per log and returns which hit, on which events.

        `rules`: paths of YAML files or directories (searched recursively), a
        loaded `nimbrel_reader.hunt.RuleSet`, or compiled rules. Rules the
        mapping cannot express (and files that are not readable rules) are
        listed in the result's `problems`; `strict=True` raises
        `nimbrel_reader.hunt.UnsupportedRulesError` for them instead.
        `min_level` keeps the rules of that level and above. Needs the "sigma"
        extra (pySigma); nothing reaches the network.
        """
        from nimbrel_reader.hunt.run import hunt_set

        return hunt_set(self, rules, tz_offset_seconds, threads=threads, min_level=min_level, strict=strict)

    def export(self, out: str | os.PathLike[str], format: str | None = None,
               fields: str | Sequence[str] | None = None,
               where: FilterTree | None = None, tz_offset_seconds: int = 0,
               batch_size: int = DEFAULT_BATCH_SIZE, *, overwrite: bool = False, raw: bool = False,
               progress: Callable[[int, int], None] | None = None,
               stop: Callable[[], bool] | None = None) -> int:
        """Writes the events of every log to one file, with a "log" column first; see `EventLog.export`."""
        from nimbrel_reader import export

        format = export.output_format(out, format)
        names = export.check_export(out, format, fields, inputs=self.paths, tz_offset_seconds=tz_offset_seconds,
                                    overwrite=overwrite)  # before any filter runs
        stream = self.export_stream(format, names, where, tz_offset_seconds, batch_size, raw=raw)
        return export.write_stream(stream, out, format, inputs=self.paths, overwrite=overwrite,
                                   progress=progress, stop=stop)

    def export_stream(self, format: str, names: list[str], where: FilterTree | None, tz_offset_seconds: int,
                      batch_size: int, *, raw: bool = False, start: TimeBound | None = None,
                      end: TimeBound | None = None, threads: int | None = None,
                      limit: int | None = None) -> ManyEventScan | ManyEventStream:
        """What an export of the set reads: each log through its column reader (rows of text written natively
        for CSV and JSON lines, each led by its log's cell; typed columns for Parquet), or, for a set merged
        into one timeline, its stream of dicts. The filter runs on every log now, so its errors are raised
        by this call."""
        if self.order == "time":  # merged: one stream of dicts
            return self.events(names, where, tz_offset_seconds, batch_size, threads=threads, start=start, end=end,
                               limit=limit)
        check_batching(batch_size, limit)
        text_rows = None if format == "parquet" else format
        where = self.with_window(where, tz_offset_seconds, start, end)
        parts: list[tuple[str, Callable[[], EventScan]]] = []
        total = 0
        left = limit
        for log in self.logs:
            # Without a filter a log is read whole, its unreadable events reported; with one they never match.
            chosen = None
            if where is not None or left is not None:
                chosen = log.indices(where, tz_offset_seconds, threads=threads)
                if left is not None:
                    chosen = chosen[:left]
                    left -= len(chosen)

            def scan(log: EventLog = log, chosen: Sequence[int] | None = chosen) -> EventScan:
                return log.column_scan(names, None, tz_offset_seconds, batch_size, threads,
                                       as_text=text_rows is not None, indices=chosen, text_rows=text_rows,
                                       csv_safe=not raw, label=log.path if text_rows else None)

            parts.append((log.path, scan))
            total += log.event_count if chosen is None else len(chosen)
        return ManyEventScan(parts, names, tz_offset_seconds, total, text_rows=text_rows)


def open_many(paths: PathsArg, *, order: Order = "logs") -> LogSet:
    """Opens several logs (paths or glob patterns) as one `LogSet`, ordered by first event.

    Use as ``with nimbrel_reader.open_many(["a.pml", "b-*.pml"]) as logs:``.
    ``order="time"`` merges the events of the logs into one timeline (see
    `ManyEventStream`). A log that cannot be opened raises as `open()` does,
    and none stays open.
    """
    return LogSet(paths, order=order)
