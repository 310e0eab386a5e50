"""Pieces of logs as Arrow record batches: the unit that conversions and Dask hand to workers.

A piece is (log path, first event index, end event index): everything a
worker needs to decode it on its own, by opening the log itself. Nothing but
the path and the two numbers ever crosses a process boundary, so a piece costs
the same to send whatever the size of the log.

`PieceScan` is the one place that turns a piece into Arrow data; conversion
and Dask go through it. It reads through the native columnar scan
(`EventLog.scan`) over the piece's range of events, the filter's matches
among them when there is one (no pass over the other events). Without a
filter, events that cannot be read are reported as skipped, as by a scan of
the whole log; with one, they never match. Columns: "log" (the piece's label), then those of `EventLog.scan()`
with their types.

Needs pyarrow: ``pip install nimbrel-reader[arrow]``.
"""

from __future__ import annotations

from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass

import pyarrow as pa

from nimbrel_reader.arrow import LOG_TYPE, log_column, with_log_column
from nimbrel_reader.closing import Closable
from nimbrel_reader.columnar import DEFAULT_SCAN_BATCH_SIZE, EventScan
from nimbrel_reader.fields import COLUMN_ONLY_FIELDS, FilterTree, resolve_fields
from nimbrel_reader.log import EventLog

__all__ = ["LOG_TYPE", "Piece", "PieceScan", "read_piece_table", "split"]

@dataclass(frozen=True)
class Piece:
    """Events `start` (included) to `stop` (excluded) of the log at `path`, shown as `label` in the "log" column."""

    path: str
    start: int
    stop: int
    label: str

    def __post_init__(self) -> None:
        if not 0 <= self.start <= self.stop:
            raise ValueError(f"bad event range {self.start}..{self.stop}")


def split(path: str, event_count: int, events_per_piece: int, label: str | None = None) -> list[Piece]:
    """The log cut into consecutive pieces of `events_per_piece` events (the last may be shorter).

    The cut depends only on the count and the piece size, so the same log
    always gives the same pieces. A log without events gives no piece.
    """
    if events_per_piece < 1:
        raise ValueError("events_per_piece must be at least 1")
    shown = path if label is None else label
    return [Piece(path, start, min(start + events_per_piece, event_count), shown)
            for start in range(0, event_count, events_per_piece)]


class PieceScan(Closable):
    """An open piece: the schema of its batches, the batches, and the events left out as damaged.

    Opens the log itself; close it (or use it as a context manager) to
    release the file. `threads` as for `EventLog.scan()`: 1 by default, as
    pieces are decoded in parallel by processes already.
    """

    def __init__(self, piece: Piece, fields: str | Sequence[str] | None = None, where: FilterTree | None = None,
                 tz_offset_seconds: int = 0, batch_size: int = DEFAULT_SCAN_BATCH_SIZE, *, threads: int = 1) -> None:
        self.piece = piece
        self._log = EventLog(piece.path)
        try:
            # The range is clamped to the log natively (a log may have shrunk since it was split).
            self.scan: EventScan = self._log.column_scan(resolve_fields(fields), where, tz_offset_seconds, batch_size,
                                                         threads, extra=COLUMN_ONLY_FIELDS,
                                                         event_range=(piece.start, piece.stop))
        except BaseException:
            self._log.close()
            raise
        self.scan.report_skipped_elsewhere()  # the caller reports them, naming the piece
        self.schema: pa.Schema = with_log_column(self.scan.schema)

    def batches(self, stop: Callable[[], bool] | None = None) -> Iterator[pa.RecordBatch]:
        """The piece's events as record batches of `schema`. `stop()`, asked
        between batches, ends the piece early by raising KeyboardInterrupt."""
        label = self.piece.label
        for batch in self.scan.batches():
            if stop is not None and stop():
                raise KeyboardInterrupt
            yield pa.RecordBatch.from_arrays([log_column(label, batch.num_rows), *batch.columns], schema=self.schema)

    def read_all(self) -> pa.Table:
        """Every batch as one Table."""
        return pa.Table.from_batches(list(self.batches()), schema=self.schema)

    @property
    def position(self) -> int:
        """Events delivered or skipped so far."""
        return self.scan.position

    @property
    def skipped_count(self) -> int:
        return self.scan.skipped_count

    @property
    def skipped(self) -> list[tuple[int, str]]:
        return self.scan.skipped

    def close(self) -> None:
        self._log.close()

    @property
    def closed(self) -> bool:
        return self._log.closed


def read_piece_table(piece: Piece, fields: str | Sequence[str] | None = None, where: FilterTree | None = None,
                     tz_offset_seconds: int = 0, batch_size: int = DEFAULT_SCAN_BATCH_SIZE, *,
                     threads: int = 1) -> pa.Table:
    """The piece's events that match `where`, as one Table of `PieceScan.schema`."""
    with PieceScan(piece, fields, where, tz_offset_seconds, batch_size, threads=threads) as scan:
        return scan.read_all()
