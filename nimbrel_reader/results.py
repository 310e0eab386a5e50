"""Tabular results (SQL queries, summaries) written as CSV, JSON lines, Parquet or a terminal table.

Files go through `nimbrel_reader.safe_output` like every export; CSV cells
that a spreadsheet would run as formulas get a leading "'" unless `raw`.
"""

from __future__ import annotations

import csv
import datetime as dt
import decimal
import json
import os
import uuid
from collections.abc import Iterable, Iterator, Sequence
from typing import IO, Any

from nimbrel_reader.export import spreadsheet_safe, stack_cell
from nimbrel_reader.safe_output import STDOUT, open_output, output_path

__all__ = ["RESULT_FORMATS", "cell_text", "json_value", "batch_rows", "query_rows", "write_query", "write_rows"]

RESULT_FORMATS: tuple[str, ...] = ("csv", "jsonl", "parquet")


def json_value(value: Any) -> Any:
    """A JSON-ready form of a value DuckDB returns (times as ISO texts, decimals and ids as texts)."""
    if isinstance(value, (dt.datetime, dt.date, dt.time)):
        return value.isoformat()
    if isinstance(value, dt.timedelta):
        return value.total_seconds()
    if isinstance(value, (decimal.Decimal, uuid.UUID)):
        return str(value)
    if isinstance(value, bytes):
        return value.decode("utf-8", "backslashreplace")
    if isinstance(value, dict):
        return {str(k): json_value(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [json_value(v) for v in value]
    return value


class Addresses(list[int]):
    """The values of a list<uint64> column (stack addresses): integers in JSON, hexadecimal in text, as
    exports and the stack command write them."""


def cell_text(value: Any) -> str:
    """The text of a value in CSV and on a terminal: empty for null, ISO times, stack addresses in
    hexadecimal separated by blanks, JSON for other lists and maps."""
    if value is None:
        return ""
    if isinstance(value, str):
        return value
    if isinstance(value, Addresses):
        return stack_cell(value)
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, (list, tuple, dict)):
        return json.dumps(json_value(value), ensure_ascii=False)
    if isinstance(value, (dt.datetime, dt.date, dt.time)):
        return value.isoformat()  # the one time form of every text output: a "T" between date and time
    return str(value)


def write_rows(columns: Sequence[str], rows: Iterable[Sequence[Any]], f: IO[str], fmt: str, *,
               raw: bool = False) -> int:
    """Writes rows as CSV (a header of the column names first) or JSON lines; returns the number written."""
    written = 0
    if fmt == "csv":
        writer = csv.writer(f)
        safe = (lambda t: t) if raw else spreadsheet_safe
        writer.writerow([safe(c) for c in columns])
        for row in rows:
            writer.writerow([safe(cell_text(v)) for v in row])
            written += 1
        return written
    if fmt == "jsonl":
        encode = json.JSONEncoder(ensure_ascii=False, check_circular=False).encode
        for row in rows:
            f.write(encode({c: json_value(v) for c, v in zip(columns, row)}))
            f.write("\n")
            written += 1
        return written
    raise ValueError(f"unknown format {fmt!r}; choose one of {', '.join(RESULT_FORMATS)}")


def write_query(con: Any, query: str, out: str | os.PathLike[str], fmt: str, *, inputs: Sequence[str] = (),
                overwrite: bool = False, overwrite_hint: str = "overwrite=True", raw: bool = False) -> int:
    """Runs a query on a DuckDB connection and writes its rows to `out` ("-": standard output, not for
    Parquet), streaming them; returns the row count."""
    name = os.fspath(out)
    if fmt == "parquet":
        import pyarrow.parquet as pq

        if name == STDOUT:
            raise ValueError("Parquet cannot be written to standard output")
        written = 0
        with output_path(name, inputs=inputs, overwrite=overwrite, overwrite_hint=overwrite_hint) as tmp:
            reader = con.sql(query).to_arrow_reader(65536)
            schema = _storable_schema(reader.schema)
            with pq.ParquetWriter(tmp, schema) as writer:
                for batch in reader:
                    writer.write_batch(_storable(batch, schema))
                    written += batch.num_rows
        return written
    if fmt not in RESULT_FORMATS:
        raise ValueError(f"unknown format {fmt!r}; choose one of {', '.join(RESULT_FORMATS)}")
    with open_output(name, inputs=inputs, overwrite=overwrite, overwrite_hint=overwrite_hint) as f:
        columns, rows = query_rows(con, query)
        return write_rows(columns, rows, f, fmt, raw=raw)


def query_rows(con: Any, query: str, limit: int | None = None) -> tuple[list[str], Iterator[tuple[Any, ...]]]:
    """The column names and rows of a query, streamed in Arrow batches. Times without a zone are
    texts with all seven decimals of the log's 100-ns ticks (a datetime would keep six)."""
    relation = con.sql(query)
    if limit is not None:
        relation = relation.limit(limit)
    reader = relation.to_arrow_reader(4096)
    return list(reader.schema.names), batch_rows(reader)


def batch_rows(reader: Any) -> Iterator[tuple[Any, ...]]:
    """The rows of an Arrow stream as tuples of Python values (times without zone as texts, see `query_rows`)."""
    for batch in reader:
        columns = [_python_values(column) for column in batch.columns]
        yield from zip(*columns)


def _python_values(column: Any) -> list[Any]:
    import pyarrow as pa
    import pyarrow.compute as pc

    typ = column.type
    if pa.types.is_timestamp(typ) and typ.tz is None:
        try:
            texts = pc.strftime(column.cast(pa.timestamp("ns")), "%Y-%m-%dT%H:%M:%S").to_pylist()
        except pa.ArrowInvalid:  # past what nanoseconds hold (a query's own value): Arrow's texts, as below
            return list(column.cast(pa.string()).to_pylist())
        return [t[:-2] if t is not None else None for t in texts]  # nine decimals, the last two always 0
    if typ == pa.month_day_nano_interval():
        return [None if v is None else _interval_seconds(v) for v in column.to_pylist()]
    if pa.types.is_map(typ):  # (key, value) pairs: a dict, as JSON shows a map
        return [None if v is None else dict(v) for v in column.to_pylist()]
    if pa.types.is_list(typ) and typ.value_type == pa.uint64():  # stack addresses
        return [None if v is None else Addresses(v) for v in column.to_pylist()]
    if pa.types.is_temporal(typ):
        try:
            return list(column.to_pylist())
        except (OverflowError, ValueError):
            # A date or time past what Python's datetime holds (the year 9999):
            # the column as Arrow's ISO texts, so that one such value fails nothing.
            return list(column.cast(pa.string()).to_pylist())
    return list(column.to_pylist())


_DAY_NS = 86_400 * 10**9


def _interval_ns(v: Any) -> int:
    # A month counts 30 days, as DuckDB's own epoch() of an interval does.
    return (v.months * 30 + v.days) * _DAY_NS + v.nanoseconds


def _interval_seconds(v: Any) -> float:
    return _interval_ns(v) / 1e9


def _storable_schema(schema: Any) -> Any:
    """The schema with intervals (which Parquet cannot hold) as durations in nanoseconds."""
    import pyarrow as pa

    fields = [pa.field(f.name, pa.duration("ns")) if f.type == pa.month_day_nano_interval() else f for f in schema]
    return pa.schema(fields)


def _storable(batch: Any, schema: Any) -> Any:
    import pyarrow as pa

    if batch.schema.equals(schema):
        return batch
    arrays = []
    for column, _field in zip(batch.columns, schema):
        if column.type == pa.month_day_nano_interval():
            column = pa.array([None if v is None else _interval_ns(v) for v in column.to_pylist()], pa.duration("ns"))
        arrays.append(column)
    return pa.RecordBatch.from_arrays(arrays, schema=schema)
