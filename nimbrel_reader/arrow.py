"""Arrow record batches from event dicts, Parquet files, and the zone of an offset.

Needs pyarrow: ``pip install ".[arrow]"`` in a checkout of nimbrel_reader.

A single log's columns come from the native column reader with their natural
types (`EventLog.scan()`, see `nimbrel_reader.columnar`); this module converts
event dicts, as the exports of log sets read them. Column types here:
"timestamp" is timestamp[ns] in the zone UTC + tz_offset_seconds
(null for a time before 1677 or after 2262, including the raw number 0 of an
unset time); "duration" is duration[ns] (null when the duration is empty);
integer fields are int64; "virtualized" and "is_64_bit" are bool ("n/a" is
null); "stacktrace" is list<uint64>, "stack" list<utf8>; "detail" is its JSON text ("{}" when
empty); every other field is a string. Texts holding characters that UTF-8
cannot encode (unpaired surrogates, see the README) are stored with those
characters as backslash escapes such as ``\\udc80``.
"""

from __future__ import annotations

import calendar
import json
from collections.abc import Callable, Iterable, Iterator
from typing import Any

from nimbrel_reader.fields import FILETIME_UNIX_EPOCH, column
from nimbrel_reader.streams import DEFAULT_BATCH_BYTES, output_columns, reported, reported_batches

try:
    import pyarrow as pa
except ImportError as exc:  # pragma: no cover - depends on the installation
    raise ImportError('Arrow and Parquet output need pyarrow: pip install ".[arrow]" in a checkout of '
                      "nimbrel_reader") from exc

__all__ = ["LOG_TYPE", "batches", "log_column", "parquet_column_options", "record_batch", "schema", "table",
           "table_with_log", "with_log_column", "write_parquet", "write_parquet_scan", "zone"]

_INT64_MIN, _INT64_MAX = -(2**63), 2**63 - 1

#: Rows per Parquet row group.
ROW_GROUP_SIZE = 65536


from nimbrel_reader.columnar import log_column, log_field, with_log_column, zone  # noqa: E402 - re-exported

#: Arrow type of the "log" column in columnar output.
LOG_TYPE = log_field().type


def table_with_log(table: pa.Table, label: str) -> pa.Table:
    """The table of one log's events with the "log" column, holding `label`, first."""
    return table.add_column(0, log_field(), log_column(label, table.num_rows))


def _type(name: str, tz: str) -> pa.DataType:
    if name == "timestamp":
        return pa.timestamp("ns", tz=tz)
    if name == "duration":
        return pa.duration("ns")
    if name == "stacktrace":
        return pa.list_(pa.uint64())
    if name == "stack":
        return pa.list_(pa.string())
    kind = column(name).type
    if kind == "int":
        return pa.int64()
    if kind.startswith("bool"):
        return pa.bool_()
    return pa.string()


def schema(columns: Iterable[str], tz_offset_seconds: int = 0) -> pa.Schema:
    """The Arrow schema of these columns (field names) at this offset."""
    tz = zone(tz_offset_seconds)
    return pa.schema([pa.field(name, _type(name, tz)) for name in columns])


def timestamp_converter(tz_offset_seconds: int) -> Callable[[str], int | None]:
    seconds_of: dict[str, int] = {}

    def convert(text: str) -> int | None:
        head, dot, fraction = text.rpartition(".")
        if not dot or "T" not in head:
            # A time at or before 1970 is shown as its FILETIME number.
            try:
                ns = (int(text) - FILETIME_UNIX_EPOCH) * 100
            except ValueError:
                return None
            return ns if _INT64_MIN <= ns <= _INT64_MAX else None
        secs = seconds_of.get(head)
        if secs is None:
            date, _, time = head.partition("T")
            y, mo, d = date.split("-")
            h, mi, s = time.split(":")
            try:
                secs = calendar.timegm((int(y), int(mo), int(d), int(h), int(mi), int(s), 0, 0, 0))
            except ValueError:  # a year past 9999: far beyond what timestamp[ns] holds
                return None
            secs -= tz_offset_seconds
            if len(seconds_of) > 4096:
                seconds_of.clear()
            seconds_of[head] = secs
        ns = secs * 1_000_000_000 + int(fraction) * 100
        return ns if ns <= _INT64_MAX else None

    return convert


def _duration_ns(text: str) -> int | None:
    if not text:
        return None
    whole, _, fraction = text.partition(".")
    ns = (int(whole) * 10_000_000 + int(fraction[:7].ljust(7, "0"))) * 100
    return ns if ns <= _INT64_MAX else None


def _detail_text(value: Any) -> str:
    return value if isinstance(value, str) else json.dumps(value, ensure_ascii=False)


def _virtualized(value: Any) -> bool | None:
    return value if isinstance(value, bool) else None


def utf8_safe(values: list[Any]) -> list[Any]:
    def safe(v: Any) -> Any:
        if isinstance(v, str):
            return v.encode("utf-8", "backslashreplace").decode("utf-8")
        return [safe(x) for x in v] if isinstance(v, list) else v

    return [safe(v) for v in values]


def record_batch(rows: list[dict[str, Any]], columns: list[str], tz_offset_seconds: int = 0,
                 arrow_schema: pa.Schema | None = None) -> pa.RecordBatch:
    """One RecordBatch from event dicts (as `EventLog.events()` yields them)."""
    arrow_schema = arrow_schema or schema(columns, tz_offset_seconds)
    arrays = []
    for name in columns:
        values = [row[name] for row in rows]
        if name == "timestamp":
            convert = timestamp_converter(tz_offset_seconds)
            values = [convert(v) for v in values]
        elif name == "duration":
            values = [_duration_ns(v) for v in values]
        elif name == "detail":
            values = [_detail_text(v) for v in values]
        elif name == "virtualized":
            values = [_virtualized(v) for v in values]
        typ = arrow_schema.field(name).type
        try:
            arrays.append(pa.array(values, type=typ))
        except UnicodeEncodeError:
            arrays.append(pa.array(utf8_safe(values), type=typ))
    return pa.RecordBatch.from_arrays(arrays, schema=arrow_schema)


def batches(stream: Any) -> Iterator[pa.RecordBatch]:
    """RecordBatches of an `EventStream`, one per batch it reads; columns "event_index" and its fields."""
    columns = output_columns(stream.fields)
    tz = stream.tz_offset_seconds
    arrow_schema = schema(columns, tz)
    for rows in stream.batches():
        yield record_batch(rows, columns, tz, arrow_schema)


def table(stream: Any) -> pa.Table:
    """All events of an `EventStream` as one Table."""
    columns = output_columns(stream.fields)
    arrow_schema = schema(columns, stream.tz_offset_seconds)
    return pa.Table.from_batches(list(batches(stream)), schema=arrow_schema)


def write_parquet(stream: Any, out: Any, *, progress: Callable[[int, int], None] | None = None,
                  stop: Callable[[], bool] | None = None) -> int:
    """Writes an `EventStream` to a Parquet file in row groups; returns the number of events written."""
    columns = output_columns(stream.fields)
    tz = stream.tz_offset_seconds
    arrow_schema = schema(columns, tz)
    return _write_row_groups(out, arrow_schema, (record_batch(rows, columns, tz, arrow_schema)
                                                 for rows in reported_batches(stream, progress, stop)))


def write_parquet_scan(scan: Any, out: Any, *, progress: Callable[[int, int], None] | None = None,
                       stop: Callable[[], bool] | None = None) -> int:
    """Writes a columnar `EventScan` (typed columns) to a Parquet file in row groups; returns the number written."""
    return _write_row_groups(out, scan.schema, reported(scan.batches(), scan, progress, stop, scan.cancel))


# Columns that only grow, one value per event: a dictionary for them would be
# built and dropped in every row group (most of the time spent writing a
# file); their differences, bit-packed, take a fraction of the bytes.
_GROWING = ("event_index", "timestamp", "timestamp_filetime")
# Texts that differ from event to event.
_DISTINCT = ("time_of_day",)


def parquet_column_options(arrow_schema: pa.Schema) -> dict[str, Any]:
    """The encodings of the event columns, as keyword arguments of `pyarrow.parquet.ParquetWriter`."""
    growing = [f.name for f in arrow_schema
               if f.name in _GROWING and (pa.types.is_integer(f.type) or pa.types.is_timestamp(f.type))]
    return {"use_dictionary": [n for n in arrow_schema.names if n not in growing and n not in _DISTINCT],
            "column_encoding": dict.fromkeys(growing, "DELTA_BINARY_PACKED")}


def row_groups(batches: Iterable[pa.RecordBatch], arrow_schema: pa.Schema, rows: int, *, carry: bool = False,
               max_bytes: int = DEFAULT_BATCH_BYTES) -> Iterator[pa.Table]:
    """The batches gathered into tables to write as Parquet row groups: once
    they hold `rows` rows, or `max_bytes` bytes before that (a row group is
    encoded whole in memory, so events with huge texts make smaller groups;
    one batch over the bound is a table of its own). With `carry`, a table
    holds at most `rows` rows and the rows past them start the next one;
    without it, the writer cuts a longer table itself. The last table may be
    shorter."""
    pending: list[pa.RecordBatch] = []
    pending_rows = pending_bytes = 0
    for batch in batches:
        pending.append(batch)
        pending_rows += batch.num_rows
        pending_bytes += batch.nbytes
        if pending_rows >= rows or pending_bytes >= max_bytes:
            table = pa.Table.from_batches(pending, schema=arrow_schema)
            pending, pending_rows, pending_bytes = [], 0, 0
            if carry and table.num_rows > rows:
                rest = table.slice(rows)
                table = table.slice(0, rows)
                pending, pending_rows, pending_bytes = rest.to_batches(), rest.num_rows, rest.nbytes
            yield table
    if pending_rows:
        yield pa.Table.from_batches(pending, schema=arrow_schema)


def _write_row_groups(out: Any, arrow_schema: pa.Schema, batches: Iterable[pa.RecordBatch]) -> int:
    """Writes the batches to a Parquet file in row groups of `ROW_GROUP_SIZE` rows (fewer when they are large,
    see `row_groups`); returns the number of rows."""
    import pyarrow.parquet as pq

    written = 0
    with pq.ParquetWriter(out, arrow_schema, **parquet_column_options(arrow_schema)) as writer:
        for table in row_groups(batches, arrow_schema, ROW_GROUP_SIZE):
            writer.write_table(table, row_group_size=ROW_GROUP_SIZE)
            written += table.num_rows
    return written
