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
"""

from __future__ import annotations

import errno
import glob
import os
import re
from collections.abc import Callable, Iterable, Iterator, Sequence
from typing import TYPE_CHECKING, Any, Self

from nimbrel_reader.closing import Closable
from nimbrel_reader.columnar import DEFAULT_SCAN_BATCH_SIZE, EventScan, ManyEventScan
from nimbrel_reader.fields import COLUMN_ONLY_FIELDS, LOG_COLUMN, FilterTree, resolve_fields, shown_ticks
from nimbrel_reader.log import EventLog, EventStream
from nimbrel_reader.selection import TimeBound, with_window
from nimbrel_reader.streams import DEFAULT_BATCH_SIZE, SetSkippedReport, check_batching

if TYPE_CHECKING:
    import duckdb
    import pyarrow

__all__ = ["LogSet", "ManyEventStream", "expand_paths", "open_many"]

_GLOB_MAGIC = re.compile(r"[*?\[]")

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

    def __init__(self, parts: list[tuple[str, EventStream]], fields: list[str], tz_offset_seconds: int) -> None:
        self.fields: list[str] = [LOG_COLUMN.name, *fields]
        self.tz_offset_seconds = tz_offset_seconds
        self.total: int = sum(s.total for _, s in parts)
        self.parts = parts
        for _, s in parts:
            s.report_skipped_elsewhere()  # the set warns once, naming the logs
        self._rows = self._all_rows()
        self._batches = self._all_batches()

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



class LogSet(Closable):
    """Several logs read as one, in the order of their first event; see `open_many`.

    `logs` are the open `EventLog`s in that order and `paths` their paths as
    given. A log without a readable event comes last. Close the set (or use
    it as a context manager) to release every file.
    """

    def __init__(self, paths: PathsArg) -> None:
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

    def _with_window(self, where: FilterTree | None, tz_offset_seconds: int, start: TimeBound | None,
                     end: TimeBound | None) -> FilterTree | None:
        """`where` and the time window joined by AND; a time of day or an offset is read against the
        set's first event, so the window is the same span of time in every log."""
        return with_window(where, tz_offset_seconds, start, end, self.time_span)

    def count(self, where: FilterTree | None = None, tz_offset_seconds: int = 0, *,
              threads: int | None = None, start: TimeBound | None = None, end: TimeBound | None = None) -> int:
        """Number of events of all the logs that match `where` (other arguments as for `EventLog.count`;
        a time of day or an offset in `start`/`end` is read against the set's first event)."""
        where = self._with_window(where, tz_offset_seconds, start, end)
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
        """The events of every log, log after log, as dicts: "log", "event_index", then the fields.

        Arguments as for `EventLog.events()` (`threads`: the filter's scan
        threads; a time of day or an offset in `start`/`end` is read against
        the set's first event); the filter runs on every log now,
        so its errors are raised by this call. `limit` counts over the set.
        """
        names = resolve_fields(fields)
        check_batching(batch_size, limit)
        parts: list[tuple[str, EventStream]] = []
        left = limit
        where = self._with_window(where, tz_offset_seconds, start, end)
        for log in self.logs:
            selected = log.indices(where, tz_offset_seconds, threads=threads)
            if left is not None:
                selected = selected[:left]
                left -= len(selected)
            parts.append((log.path, EventStream(log, selected, names, tz_offset_seconds, batch_size)))
        return ManyEventStream(parts, names, tz_offset_seconds)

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
        where = self._with_window(where, tz_offset_seconds, start, end)
        parts: list[tuple[str, Callable[[], EventScan]]] = []
        total = 0
        for log in self.logs:
            # Without a filter a log is read whole, its unreadable events reported; with one they never match.
            chosen = None if where is None else log.indices(where, tz_offset_seconds, threads=threads)

            def scan(log: EventLog = log, chosen: Sequence[int] | None = chosen) -> EventScan:
                return log._scan(names, None, tz_offset_seconds, batch_size, threads, extra=COLUMN_ONLY_FIELDS,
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

    def export(self, out: str | os.PathLike[str], format: str, fields: str | Sequence[str] | None = None,
               where: FilterTree | None = None, tz_offset_seconds: int = 0,
               batch_size: int = DEFAULT_BATCH_SIZE, *, overwrite: bool = False, raw: bool = False,
               progress: Callable[[int, int], None] | None = None,
               stop: Callable[[], bool] | None = None) -> int:
        """Writes the events of every log to one file, with a "log" column first; see `EventLog.export`."""
        from nimbrel_reader import export

        names = export.check_export(out, format, fields, inputs=self.paths, tz_offset_seconds=tz_offset_seconds,
                                    overwrite=overwrite)  # before any filter runs
        stream = self._export_stream(format, names, where, tz_offset_seconds, batch_size, raw=raw)
        return export.write_stream(stream, out, format, inputs=self.paths, overwrite=overwrite,
                                   raw=raw, progress=progress, stop=stop)

    def _export_stream(self, format: str, names: list[str], where: FilterTree | None, tz_offset_seconds: int,
                       batch_size: int, *, raw: bool = False, start: TimeBound | None = None,
                       end: TimeBound | None = None, threads: int | None = None) -> ManyEventScan | ManyEventStream:
        """What an export of the set reads: each log through its column reader (texts for CSV and JSON
        lines, typed columns for Parquet; CSV without "detail" comes written natively, each row led by
        its log's cell), or as dicts when a field is computed in Python ("stack"). The filter runs on
        every log now, so its errors are raised by this call."""
        from nimbrel_reader.export import NATIVE_COLUMNS, csv_cells_before

        if any(n not in NATIVE_COLUMNS for n in names):
            return self.events(names, where, tz_offset_seconds, batch_size, threads=threads, start=start, end=end)
        check_batching(batch_size)
        native_csv = format == "csv" and "detail" not in names
        where = self._with_window(where, tz_offset_seconds, start, end)
        parts: list[tuple[str, Callable[[], EventScan]]] = []
        total = 0
        for log in self.logs:
            # Without a filter a log is read whole, its unreadable events reported; with one they never match.
            chosen = None if where is None else log.indices(where, tz_offset_seconds, threads=threads)

            def scan(log: EventLog = log, chosen: list[int] | None = chosen) -> EventScan:
                return log._scan(names, None, tz_offset_seconds, batch_size, threads, as_text=format != "parquet",
                                 indices=chosen, csv_safe=(not raw) if native_csv else None,
                                 csv_prefix=csv_cells_before([log.path], raw) if native_csv else "")

            parts.append((log.path, scan))
            total += log.event_count if chosen is None else len(chosen)
        return ManyEventScan(parts, names, tz_offset_seconds, total, csv_rows=native_csv)


def open_many(paths: PathsArg) -> LogSet:
    """Opens several logs (paths or glob patterns) as one `LogSet`, ordered by first event.

    Use as ``with nimbrel_reader.open_many(["a.pml", "b-*.pml"]) as logs:``.
    A log that cannot be opened raises as `open()` does, and none stays open.
    """
    return LogSet(paths)
