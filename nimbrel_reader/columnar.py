"""Events as Arrow columns, decoded natively and handed over without a Python object per event.

`EventLog.scan()` gives an `EventScan`. It implements the Arrow PyCapsule
interface (`__arrow_c_stream__`), so any Arrow consumer takes it as it is::

    pyarrow.table(scan)                     # or pyarrow.RecordBatchReader.from_stream(scan)
    polars.DataFrame(scan)                  # or polars.from_arrow(...)
    duckdb.sql("select operation, count(*) from scan group by all")

Column types: "event_index" int64; "timestamp" timestamp[ns] in the zone
UTC + tz_offset_seconds (null for a time that nanoseconds since 1970 cannot
hold in 64 bits, such as an unset 0) and "timestamp_filetime" the raw FILETIME
as uint64; "duration" duration[ns] (null when the duration is shown empty);
"tid", "pid", "parent_pid", "process_index", "session" uint32; "virtualized"
and "is_64_bit" bool ("n/a" is null); "stacktrace" list<uint64>; "stack"
list<utf8> (resolved natively, see `nimbrel_reader.stacks`); "detail"
the decoder's JSON text; "path", "image_path", "command_line" and
"time_of_day" strings; every other text dictionary-encoded strings. Texts
that UTF-8 cannot hold are stored with those characters as backslash escapes
such as ``\\udc80``, as everywhere in Arrow and Parquet output.

pyarrow is needed only for `batches()`, `read_all()` and the schema; pandas
and polars only for `EventLog.to_pandas()` and `to_polars()`.
"""

from __future__ import annotations

import functools
import json
import struct
from collections.abc import Callable, Iterator
from typing import TYPE_CHECKING, Any, cast

from nimbrel_reader.fields import LOG_COLUMN
from nimbrel_reader.streams import SetSkippedReport, SkippedReport, decode_threads, fill_time_of_day, output_columns

if TYPE_CHECKING:
    import pyarrow

    from nimbrel_reader.log import EventLog

__all__ = ["DEFAULT_SCAN_BATCH_SIZE", "EventScan", "ManyEventScan", "decode_threads", "log_column", "log_field",
           "with_log_column", "zone"]

_DICTIONARY_TYPE_ID = 29  # pyarrow's type id of dictionary arrays (checked below when pyarrow is there)


def _detail_value(text: str) -> Any:
    """A detail text as the dict path gives it: the parsed object, or the text when it is not one."""
    if text == "{}":
        return {}
    if text[:1] == "{" and text[-1:] == "}":
        try:
            return json.loads(text)
        except ValueError:
            pass
    return text


def _detail_values(texts: list[str]) -> list[Any]:
    """`_detail_value` of each text. Texts repeat (a log holds a few thousand distinct details among
    millions of events): each distinct one is parsed once per batch and every row gets a dict of its
    own, equal to what `json.loads` gives (a copy: the members are texts, which are never shared
    mutably; a text whose members are not all plain values is parsed for each of its rows)."""
    parsed = {text: _detail_value(text) for text in set(texts)}
    objects = [v for v in parsed.values() if type(v) is dict]
    if not all(all(m is None or isinstance(m, (str, int, float)) for m in v.values()) for v in objects):
        return [_detail_value(text) for text in texts]
    if len(objects) == len(parsed):
        return list(map(dict, map(parsed.__getitem__, texts)))
    return [dict(v) if type(v) is dict else v for v in map(parsed.__getitem__, texts)]


@functools.lru_cache(maxsize=64)
def _row_maker(keys: tuple[str, ...]) -> Callable[[list[list[Any]]], list[dict[str, Any]]]:
    """A function that turns the columns of these keys, in this order, into one dict per row. Written
    as a dict display with the keys as constants, the quickest way to build many dicts of one shape."""
    names = [f"v{k}" for k in range(len(keys))]
    display = ", ".join(f"{key!r}: {name}" for key, name in zip(keys, names))
    source = f"lambda columns: [{{{display}}} for {', '.join(names)}{',' if len(names) == 1 else ''} in zip(*columns)]"
    return cast(Callable[[list[list[Any]]], list[dict[str, Any]]], eval(source, {"zip": zip}))

#: Events per record batch of a scan.
DEFAULT_SCAN_BATCH_SIZE = 65536


def log_field() -> pyarrow.Field:
    """The "log" column of columnar output: a plain text (one that tables can sort and group by; Parquet
    stores its repeats once anyway)."""
    import pyarrow as pa

    return pa.field(LOG_COLUMN.name, pa.string())


def with_log_column(schema: pyarrow.Schema) -> pyarrow.Schema:
    """A schema with the "log" column first."""
    return schema.insert(0, log_field())


def log_column(label: str, rows: int) -> pyarrow.Array:
    """The "log" column of `rows` rows of one log.

    Built from buffers, not from Python values: pyarrow converts a Python
    value only after importing pandas, which would cost every worker process
    of a conversion half a second. A character UTF-8 cannot hold (a path
    decoded with surrogate escapes) is stored as its backslash escape, as in
    every other text column.
    """
    import pyarrow as pa

    text = label.encode("utf-8", "backslashreplace")
    one = pa.StringArray.from_buffers(1, pa.py_buffer(struct.pack("<ii", 0, len(text))), pa.py_buffer(text))
    return pa.repeat(one[0], rows)


def zone(tz_offset_seconds: int) -> str:
    """The Arrow zone text of an offset, "+hh:mm"; ValueError unless it is a whole number of minutes under a day."""
    if tz_offset_seconds % 60 or abs(tz_offset_seconds) >= 86400:
        raise ValueError(f"a time zone offset for Arrow must be whole minutes under 24 hours, not {tz_offset_seconds}")
    sign = "-" if tz_offset_seconds < 0 else "+"
    minutes = abs(tz_offset_seconds) // 60
    return f"{sign}{minutes // 60:02d}:{minutes % 60:02d}"


class EventScan(SkippedReport):
    """The events chosen by `EventLog.scan()`, as Arrow record batches.

    Take it with any Arrow consumer (it has `__arrow_c_stream__`), or
    iterate `batches()`. Batches are decoded ahead on worker threads while
    the previous one is consumed; a few at most are held. The data is read
    once: a second consumer gets what the first left. Events whose records
    are damaged are left out: `skipped` lists them as (event index, message)
    pairs and `skipped_count` counts them; `batches()` issues a
    `SkippedEventsWarning` at the end. The buffers belong to the batches and
    stay valid after the log is closed; closing the log stops the decoding
    threads, and reading the scan after `close()` raises ValueError.
    """

    def __init__(self, log: EventLog, core: Any, fields: list[str], tz_offset_seconds: int, *,
                 text_rows: str | None = None) -> None:
        self._log = log
        self._core = core
        self.fields: list[str] = fields
        self.tz_offset_seconds = tz_offset_seconds
        #: "csv" or "jsonl" for a scan made by a text writer: each batch is
        #: then one column "rows" of one value, the text of the batch's rows
        #: (see `texts()`); else None.
        self.text_rows = text_rows

    @property
    def columns(self) -> list[str]:
        """Column names: "event_index", then the fields."""
        return output_columns(self.fields)

    @property
    def total(self) -> int:
        """Number of events chosen (damaged ones included)."""
        return int(self._core.total)

    @property
    def position(self) -> int:
        """Events delivered or skipped so far."""
        return int(self._core.position)

    @property
    def skipped(self) -> list[tuple[int, str]]:
        return list(self._core.skipped())

    @property
    def skipped_count(self) -> int:
        return int(self._core.skipped_count)

    def _check_open(self) -> None:
        if self._log.closed:
            raise ValueError("the log is closed")

    def __arrow_c_stream__(self, requested_schema: object = None) -> object:
        self._check_open()
        return self._core.__arrow_c_stream__(requested_schema)

    @property
    def schema(self) -> pyarrow.Schema:
        import pyarrow as pa

        return pa.Schema._import_from_c_capsule(self._core.schema())

    def batches(self) -> Iterator[pyarrow.RecordBatch]:
        """The record batches, in log order."""
        for batch, _ in self.batches_with_escapes():
            yield batch

    def batches_with_escapes(self) -> Iterator[tuple[pyarrow.RecordBatch, list[str]]]:
        """The record batches, each with the names of its columns in which a
        text was escaped (it held what UTF-8 cannot)."""
        import pyarrow as pa

        self._check_open()
        schema = self._core.schema
        while True:
            self._check_open()
            capsule = self._core.next_batch()
            if capsule is None:
                break
            batch = pa.RecordBatch._import_from_c_capsule(schema(), capsule)
            escaped = [batch.schema.names[k] for k in self._core.escaped_columns()]
            yield batch, escaped
        self.warn_skipped()

    def texts(self) -> Iterator[bytes]:
        """The rows of each batch as UTF-8 text, for a scan with `text_rows` (no pyarrow needed)."""
        self._check_open()
        while True:
            self._check_open()
            text = self._core.next_text()
            if text is None:
                break
            yield text
        self.warn_skipped()

    def python_columns(self) -> Iterator[dict[str, list[Any]]]:
        """Each batch as lists of the values `EventLog.events()` gives for
        the same events: texts as str (those UTF-8 cannot hold read again
        through the dict path, so they are the same str), "detail" a dict,
        "virtualized" a bool or "n/a"."""
        for batch, escaped in self.batches_with_escapes():
            out: dict[str, list[Any]] = {}
            for name, column in zip(batch.schema.names, batch.columns):
                if column.type.id == _DICTIONARY_TYPE_ID:
                    values = column.dictionary.to_pylist()
                    out[name] = [values[i] for i in column.indices.to_pylist()]
                else:
                    out[name] = column.to_pylist()
            if "virtualized" in out:
                out["virtualized"] = ["n/a" if v is None else v for v in out["virtualized"]]
            if "detail" in out:
                out["detail"] = _detail_values(out["detail"])
            if escaped:
                wanted = [("timestamp" if n == "time_of_day" else n) for n in escaped]
                # "stack" is not a field of batch rows: formed from the process and addresses.
                wanted = [w for n in wanted for w in (("process_index", "stacktrace") if n == "stack" else (n,))]
                rows = self._log._open_core().read_events_batch(out["event_index"], list(dict.fromkeys(wanted)),
                                                                self.tz_offset_seconds)
                if "time_of_day" in escaped:
                    fill_time_of_day(rows)
                if "stack" in escaped:
                    frames = self._log.stack_resolver().frames
                    for row in rows:
                        row["stack"] = frames(row["process_index"], row["stacktrace"])
                for name in escaped:
                    out[name] = [row[name] for row in rows]
            yield out

    def python_rows(self) -> Iterator[list[dict[str, Any]]]:
        """Each batch as the dicts `EventLog.events()` gives for the same events: "event_index", then the
        fields, with the values of `python_columns()`."""
        keys = self.columns
        rows = _row_maker(tuple(keys))
        for values in self.python_columns():
            yield rows([values[k] for k in keys])

    def read_all(self) -> pyarrow.Table:
        """Every remaining batch as one Table."""
        import pyarrow as pa

        return pa.Table.from_batches(list(self.batches()), schema=self.schema)

    def cancel(self) -> None:
        """Stops the decoding threads; the scan ends."""
        self._core.cancel()



class ManyEventScan(SetSkippedReport):
    """The scans of several logs read one after the other, each row led by "log", its log's label: the
    columnar reading of a `LogSet`.

    `parts` are (label, make the scan) pairs, in the set's order; a log's
    scan is made when the one before it has ended, so the decoding threads
    and batches of one log at most are held. The first is made at once: its
    schema is that of every log (with "log" first). `total` is the number of
    events chosen, when the caller knows it (for progress; else the total of
    the scans made so far). Read it as an `EventScan`: `batches()` or
    `python_columns()`; `skipped` names events by (log, event index), and one
    warning is issued at the end. With `text_rows`, the scans were made with
    rows of text that start with their log's cell, and `batches()` passes
    their batches on as they are.
    """

    def __init__(self, parts: list[tuple[str, Callable[[], EventScan]]], fields: list[str],
                 tz_offset_seconds: int, total: int | None = None, *, text_rows: str | None = None) -> None:
        self.fields: list[str] = [LOG_COLUMN.name, *fields]
        self.tz_offset_seconds = tz_offset_seconds
        self.text_rows = text_rows
        self._total = total
        self._makers = parts
        self._first = parts[0][1]()
        self.parts: list[tuple[str, EventScan]] = []  # the scans made so far
        self._cancelled = False

    @property
    def columns(self) -> list[str]:
        """Column names: "log", "event_index", then the fields."""
        return output_columns(self.fields)

    @property
    def schema(self) -> pyarrow.Schema:
        return self._first.schema if self.text_rows else with_log_column(self._first.schema)

    @property
    def total(self) -> int:
        """Number of events chosen (damaged ones included)."""
        return self._total if self._total is not None else sum(scan.total for _, scan in self.parts)

    @property
    def position(self) -> int:
        """Events delivered or skipped so far."""
        return sum(scan.position for _, scan in self.parts)

    def _scans(self) -> Iterator[tuple[str, EventScan]]:
        for k, (label, make) in enumerate(self._makers):
            if self._cancelled:
                return
            scan = self._first if k == 0 else make()
            scan.report_skipped_elsewhere()  # the set warns once, naming the logs
            self.parts.append((label, scan))
            yield label, scan
        self.warn_skipped()

    def batches(self) -> Iterator[pyarrow.RecordBatch]:
        """The record batches of every log, "log" first."""
        import pyarrow as pa

        schema = self.schema
        for label, scan in self._scans():
            if self.text_rows:
                yield from scan.batches()
                continue
            for batch in scan.batches():
                yield pa.RecordBatch.from_arrays([log_column(label, batch.num_rows), *batch.columns], schema=schema)

    def texts(self) -> Iterator[bytes]:
        """The rows of each batch as UTF-8 text, for scans with `text_rows`."""
        for _, scan in self._scans():
            yield from scan.texts()

    def __arrow_c_stream__(self, requested_schema: object = None) -> object:
        import pyarrow as pa

        reader = pa.RecordBatchReader.from_batches(self.schema, self.batches())
        return reader.__arrow_c_stream__(requested_schema)

    def read_all(self) -> pyarrow.Table:
        """Every remaining batch as one Table."""
        import pyarrow as pa

        return pa.Table.from_batches(list(self.batches()), schema=self.schema)

    def python_columns(self) -> Iterator[dict[str, list[Any]]]:
        """Each batch as `EventScan.python_columns()` gives it, "log" first."""
        key = LOG_COLUMN.name
        for label, scan in self._scans():
            for values in scan.python_columns():
                yield {key: [label] * len(values["event_index"]), **values}

    def cancel(self) -> None:
        """Stops the scan being read; the logs after it are not read."""
        self._cancelled = True
        if self.parts:
            self.parts[-1][1].cancel()
