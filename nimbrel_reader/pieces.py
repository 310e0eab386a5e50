"""Pieces of logs as Arrow record batches: the unit that conversions and Dask hand to workers.

A piece is (log path, first event index, end event index): everything a
worker needs to decode it on its own, by opening the log itself. Nothing but
the path and the two numbers ever crosses a process boundary, so a piece costs
the same to send whatever the size of the log.

`read_piece` is the one place that turns a piece into Arrow data; conversion,
Dask and the multi-log columnar output all go through it.

Needs pyarrow: ``pip install nimbrel-reader[arrow]``.
"""

from __future__ import annotations

from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass

import pyarrow as pa

from nimbrel_reader import arrow
from nimbrel_reader.fields import LOG_COLUMN, FilterTree, resolve_fields
from nimbrel_reader.log import DEFAULT_BATCH_SIZE, EventLog, EventStream
from nimbrel_reader.streams import output_columns

__all__ = ["Piece", "piece_schema", "read_piece", "split"]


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


def piece_columns(fields: str | Sequence[str] | None) -> list[str]:
    """The columns of a piece's batches: "log", "event_index", then the fields."""
    names = resolve_fields(fields)
    return output_columns([LOG_COLUMN.name, *names])


def piece_schema(fields: str | Sequence[str] | None, tz_offset_seconds: int = 0) -> pa.Schema:
    """The Arrow schema of the batches `read_piece` yields for these fields."""
    return arrow.schema(piece_columns(fields), tz_offset_seconds)


def _selected(log: EventLog, piece: Piece, where: FilterTree | None, tz_offset_seconds: int) -> Sequence[int]:
    """Indices of the piece's events that match `where`, ascending."""
    stop = min(piece.stop, log.event_count)
    if where is None:
        return range(piece.start, max(stop, piece.start))
    # The filter narrows its scan to the index range before it looks at events;
    # one thread, as pieces are decoded in parallel by processes already.
    bounded = {"AND": [["event_index", ">=", piece.start], ["event_index", "<", stop], where]}
    return log.indices(bounded, tz_offset_seconds, threads=1)


def read_piece(piece: Piece, fields: str | Sequence[str] | None = None, where: FilterTree | None = None,
               tz_offset_seconds: int = 0, batch_size: int = DEFAULT_BATCH_SIZE, *,
               stop: Callable[[], bool] | None = None, streams: list[EventStream] | None = None
               ) -> Iterator[pa.RecordBatch]:
    """The piece's events that match `where`, as record batches of `piece_schema(fields)`.

    Opens the log itself and closes it when the batches end (or the iterator
    is closed). Unreadable events are left out as in `EventLog.events()`;
    each stream read is appended to `streams`, when given, for its
    `skipped` events. `stop()`, asked between batches, ends the piece early
    by raising KeyboardInterrupt.
    """
    columns = piece_columns(fields)
    schema = arrow.schema(columns, tz_offset_seconds)
    with EventLog(piece.path) as log:
        selected = _selected(log, piece, where, tz_offset_seconds)
        stream = EventStream(log, selected, columns[2:], tz_offset_seconds, batch_size)
        if streams is not None:
            streams.append(stream)
        for rows in stream.batches():
            if stop is not None and stop():
                raise KeyboardInterrupt
            batch = arrow.record_batch(rows, columns[1:], tz_offset_seconds)
            label = pa.array([piece.label] * batch.num_rows, pa.string())
            yield pa.RecordBatch.from_arrays([label, *batch.columns], schema=schema)


def read_piece_table(piece: Piece, fields: str | Sequence[str] | None = None, where: FilterTree | None = None,
                     tz_offset_seconds: int = 0, batch_size: int = DEFAULT_BATCH_SIZE) -> pa.Table:
    """All of `read_piece` as one Table."""
    schema = piece_schema(fields, tz_offset_seconds)
    return pa.Table.from_batches(list(read_piece(piece, fields, where, tz_offset_seconds, batch_size)), schema=schema)
