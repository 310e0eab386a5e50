"""What every way of reading events shares: batch sizes, thread counts, the
order of output columns, the "time_of_day" value, progress per batch and the
report of events that could not be read.

Every module of the package may import this one; it imports only the field
list, so the log, its exports, Arrow output, log sets and the command line
build on it without importing each other in circles.
"""

from __future__ import annotations

import os
import warnings
from collections.abc import Callable, Iterable, Iterator, Sequence
from typing import TYPE_CHECKING, Any

from nimbrel_reader.fields import LOG_COLUMN

__all__ = ["DEFAULT_BATCH_BYTES", "DEFAULT_BATCH_SIZE", "PYTHON_BATCH_BYTES", "PACKAGE_DIR", "SkippedEventsWarning", "check_batching", "decode_threads", "default_threads",
           "describe_skipped", "fill_time_of_day", "output_columns", "reported", "reported_batches", "scan_threads",
           "SetSkippedReport", "SkippedReport"]

#: Events read per call into the native reader: large enough to keep the
#: per-call cost small, small enough to keep memory flat.
DEFAULT_BATCH_SIZE = 4096

#: What one batch may cost, in bytes, on every path that reads events in
#: batches: native texts and stacks of a column batch as they are produced
#: (every row counted, even rows that share one record), the Python objects
#: of a batch of dicts as the native reader estimates them from the events'
#: records (`decode_costs`), the rows of a Parquet row group. A batch holds
#: its count of events or fewer, so that a log whose events claim huge
#: payloads or stacks is read a few events at a time; a single event over
#: the limit is still read. Ordinary events cost a few kilobytes each.
DEFAULT_BATCH_BYTES = 48 * 2**20

#: The native bytes of a column batch whose rows become Python objects
#: (dicts, parsed details, JSON text): each native byte costs a few more
#: there, so such batches are cut at a quarter of the bound.
PYTHON_BATCH_BYTES = DEFAULT_BATCH_BYTES // 4

# Warnings name the caller's line, outside this package.
PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__))

Progress = Callable[[int, int], None]
Stop = Callable[[], bool]


def output_columns(fields: Sequence[str]) -> list[str]:
    """The columns of rows and batches for these fields: "log" when it is one
    of them, then "event_index", then the other fields in the order given."""
    log = LOG_COLUMN.name
    lead = [log] if log in fields else []
    return [*lead, "event_index", *(f for f in fields if f not in ("event_index", log))]


def check_batching(batch_size: int, limit: int | None = None) -> None:
    """Refuses (ValueError) a batch size below 1 and a negative limit."""
    if batch_size < 1:
        raise ValueError("batch_size must be at least 1")
    if limit is not None and limit < 0:
        raise ValueError("limit must not be negative")


def default_threads() -> int:
    """Scan threads when none are asked for: every CPU this process may run on."""
    return os.process_cpu_count() or 1


def scan_threads(threads: int | None) -> int:
    """Filter scan threads for a `threads=` argument: None is every CPU this process may use."""
    if threads is None:
        return default_threads()
    if threads < 1:
        raise ValueError("threads must be at least 1")
    return threads


def decode_threads(threads: int | None) -> int:
    """Native decoding threads for a `threads=` argument: None is every core this process may use;
    1 decodes on the calling thread (no extra thread, given to the native reader as 0)."""
    threads = scan_threads(threads)
    return 0 if threads == 1 else threads


def fill_time_of_day(rows: list[dict[str, Any]]) -> None:
    """Adds "time_of_day": the hh:mm:ss.fffffff part of "timestamp", or a raw FILETIME number as it is."""
    for row in rows:
        ts = row["timestamp"]
        date, sep, time = ts.partition("T")
        row["time_of_day"] = time if sep else ts


def reported[T](items: Iterable[T], stream: Any, progress: Progress | None = None, stop: Stop | None = None,
                cancel: Callable[[], None] | None = None) -> Iterator[T]:
    """The items (batches) a stream of events is read in. Once the caller has
    written each one, the stream's events done so far (unreadable ones skipped
    included) are reported and `stop` is asked whether to end there; `cancel`
    is then called (a columnar scan stops its decoding threads)."""
    for item in items:
        yield item
        if progress:
            progress(stream.position, stream.total)
        if stop and stop():
            if cancel:
                cancel()
            return


def reported_batches(stream: Any, progress: Progress | None = None,
                     stop: Stop | None = None) -> Iterator[list[dict[str, Any]]]:
    """The batches of an `EventStream` or a `ManyEventStream`, reported as `reported` says."""
    return reported(stream.batches(), stream, progress, stop)


class SkippedEventsWarning(UserWarning):
    """Events that could not be read were left out of a stream.

    Issued once, when the stream ends. `count` is how many were skipped and
    `skipped` the first of them as (event index, message) pairs.
    """

    def __init__(self, message: str, count: int = 0, skipped: Sequence[tuple[Any, str]] = ()) -> None:
        super().__init__(message)
        self.count = count
        self.skipped = list(skipped)


def _event_name(index: Any) -> str:
    """An event index, or a (log, event index) pair of a log set as "log #index"."""
    return f"{index[0]} #{index[1]}" if isinstance(index, tuple) else str(index)


def describe_skipped(count: int, skipped: Sequence[tuple[Any, str]], shown: int = 3) -> str:
    """One line naming the number of unreadable events and the first few with their error.

    The events are event indices, or (log, event index) pairs for a log set.
    """
    head = ", ".join(f"{_event_name(i)} ({message})" for i, message in skipped[:shown])
    more = ", ..." if count > min(shown, len(skipped)) else ""
    return f"skipped {count:,} unreadable event{'s' if count != 1 else ''}: {head}{more}"


class SkippedReport:
    """The `SkippedEventsWarning` of a stream, issued once: a subclass gives
    `skipped_count` and `skipped`, and calls `warn_skipped()` when it ends."""

    _warned = False

    if TYPE_CHECKING:  # read-only here: a subclass gives them as attributes or as properties
        @property
        def skipped_count(self) -> int: ...

        @property
        def skipped(self) -> Sequence[tuple[Any, str]]: ...

    def report_skipped_elsewhere(self) -> None:
        """No warning from this stream: its reader names the skipped events itself (a set, a piece, a row each)."""
        self._warned = True

    def warn_skipped(self) -> None:
        """Issues the `SkippedEventsWarning` (once) when events were skipped."""
        count = self.skipped_count
        if count and not self._warned:
            self._warned = True
            skipped = self.skipped
            warnings.warn(SkippedEventsWarning(describe_skipped(count, skipped), count, skipped),
                          skip_file_prefixes=(PACKAGE_DIR,))


class SetSkippedReport(SkippedReport):
    """The report of a stream read in `parts`, (log, stream) pairs, one per log
    of a set: the events they skipped, named by (log, event index)."""

    parts: list[tuple[str, Any]]

    @property
    def skipped_count(self) -> int:
        return sum(s.skipped_count for _, s in self.parts)

    @property
    def skipped(self) -> list[tuple[tuple[str, int], str]]:
        return [((label, i), message) for label, s in self.parts for i, message in s.skipped]
