"""Logs as a Dask DataFrame, decoded on the workers of a cluster.

    from distributed import Client
    import nimbrel_reader.dask

    client = Client("tcp://scheduler.example:8786")
    events = nimbrel_reader.dask.read_logs(["/shared/captures/*.pml"], fields=["process_name", "operation"])
    print(events.groupby("process_name").size().compute())

Every partition is one piece of one log: a range of at most
`events_per_partition` events. A worker decodes its piece itself, opening the
log by its path, so only the path and the range travel to it, never events;
each worker needs the package installed and the logs readable at the same
path (a shared or replicated file system). Memory on a worker is bounded by
the partitions it holds at once.

Needs the "dask" extra: ``pip install nimbrel-reader[dask]``.
"""

from __future__ import annotations

import os
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any

from nimbrel_reader.fields import FilterTree, check_time_values, resolve_fields
from nimbrel_reader.many import LogSet, PathsArg
from nimbrel_reader.pieces import Piece, PieceScan, read_piece_table, split

try:
    import dask.dataframe as dd
except ImportError as exc:  # pragma: no cover - depends on the installation
    raise ImportError("read_logs needs Dask: pip install nimbrel-reader[dask]") from exc

if TYPE_CHECKING:
    import pandas
    import pyarrow

__all__ = ["EVENTS_PER_PARTITION", "load_piece", "pieces_of", "read_logs"]

#: Events per partition by default: a few hundred MB of decoded rows at most.
EVENTS_PER_PARTITION = 1_000_000


def pieces_of(paths: PathsArg, events_per_partition: int = EVENTS_PER_PARTITION) -> list[Piece]:
    """The pieces of these logs (paths or glob patterns), logs in the order of their first event.

    Paths are made absolute here, where they were given, for workers that may
    run elsewhere; the "log" column keeps them as given.
    """
    if events_per_partition < 1:
        raise ValueError("events_per_partition must be at least 1")
    with LogSet(paths) as logs:
        counts = [(log.path, log.event_count) for log in logs]
    return [piece for path, count in counts
            for piece in split(os.path.abspath(path), count, events_per_partition, label=path)]


def _pandas_type(arrow_type: pyarrow.DataType) -> Any:
    # Lists (the stack trace) stay Arrow lists; as plain objects Dask would
    # take them for texts and turn them into strings.
    import pandas as pd
    import pyarrow as pa

    return pd.ArrowDtype(arrow_type) if pa.types.is_list(arrow_type) else None


def _to_pandas(table: pyarrow.Table) -> pandas.DataFrame:
    """A piece's table as the partition's frame.

    Dictionary-encoded texts become plain texts: as categoricals, each
    partition would carry its own categories (its log's dictionary), and the
    frame's columns would change type from one partition to the next.
    """
    import pyarrow as pa

    plain = pa.schema([pa.field(f.name, f.type.value_type) if pa.types.is_dictionary(f.type) else f
                       for f in table.schema])
    return table.cast(plain).to_pandas(types_mapper=_pandas_type)


def load_piece(piece: Piece, fields: list[str], where: FilterTree | None, tz_offset_seconds: int) -> pandas.DataFrame:
    """One partition: the piece's events as a pandas DataFrame (run on a worker)."""
    return _to_pandas(read_piece_table(piece, fields, where, tz_offset_seconds))


def _first_log(paths: PathsArg) -> Piece:
    """An empty piece of the first of these logs (for logs that have no events)."""
    with LogSet(paths) as logs:
        first = logs.logs[0].path
    return Piece(os.path.abspath(first), 0, 0, first)


def read_logs(paths: PathsArg, fields: str | Sequence[str] | None = None, where: FilterTree | None = None,
              events_per_partition: int = EVENTS_PER_PARTITION, *, tz_offset_seconds: int = 0) -> dd.DataFrame:
    """The events of these logs as a Dask DataFrame: "log", "event_index", then the fields.

    Column types as in `EventLog.to_arrow()` converted to pandas, the same
    in every partition: ids uint32, "timestamp" datetime64[ns, zone],
    "duration" timedelta64[ns], texts (dictionary-encoded ones too, and
    "log") pandas strings, "stacktrace" an Arrow list. `where` filters on the workers;
    it is checked here first, so a malformed tree fails this call. Nothing is
    read until the frame is computed.
    """
    names = resolve_fields(fields)
    pieces = pieces_of(paths, events_per_partition)
    if where is not None:
        check_time_values(where)
    # An empty range of the first log: the native filter judges the tree
    # now, and the scan's schema gives the frame's columns.
    first = pieces[0] if pieces else _first_log(paths)
    with PieceScan(Piece(first.path, 0, 0, first.label), names, where, tz_offset_seconds) as empty:
        meta = _to_pandas(empty.schema.empty_table())
    if not pieces:
        return dd.from_pandas(meta, npartitions=1)
    return dd.from_map(load_piece, pieces, fields=names, where=where, tz_offset_seconds=tz_offset_seconds,
                       meta=meta, enforce_metadata=False, label="read-logs")
