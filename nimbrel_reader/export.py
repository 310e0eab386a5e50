"""Streaming exports of events to CSV, JSON lines and Parquet.

CSV: a header row of column titles (`Field.title`), then one row per event;
the columns are `CSV_FIELDS` unless chosen. Numbers are decimal, booleans
True/False, "detail" is its JSON text (empty when there are no details),
"stacktrace" the addresses in hexadecimal separated by blanks.

JSON lines: one JSON object per event, "event_index" first, then the fields
with their Python values ("detail" an object, "stacktrace" a list of ints).

Parquet: see `nimbrel_reader.arrow`.

All formats are UTF-8. A text that UTF-8 cannot hold (an unpaired surrogate
from a damaged log, see the README) is written with backslash escapes such as
``\\udc80``; in JSON lines that is a JSON escape and reads back as the same str.
"""

from __future__ import annotations

import csv
import io
import json
import os
import sys
from collections.abc import Callable, Iterator, Sequence
from operator import itemgetter
from typing import IO, TYPE_CHECKING, Any

from nimbrel_reader.fields import CSV_FIELDS, DEFAULT_FIELDS, FIELDS, FilterTree

if TYPE_CHECKING:
    from nimbrel_reader.log import EventLog, EventStream

__all__ = ["FORMATS", "csv_cell_converters", "export_file", "format_from_path", "write_csv", "write_jsonl",
           "write_stream"]

FORMATS: tuple[str, ...] = ("csv", "jsonl", "parquet")

_SUFFIXES = {".csv": "csv", ".jsonl": "jsonl", ".ndjson": "jsonl", ".parquet": "parquet", ".pq": "parquet"}

Progress = Callable[[int, int], None]
Stop = Callable[[], bool]


def format_from_path(path: str) -> str | None:
    """The export format named by a file's suffix, or None."""
    return _SUFFIXES.get(os.path.splitext(path)[1].lower())


def _detail_cell(value: Any) -> str:
    if isinstance(value, str):
        return value
    return json.dumps(value, ensure_ascii=False) if value else ""


def _stack_cell(value: list[int]) -> str:
    return " ".join(f"0x{a:x}" for a in value)


def csv_cell_converters(columns: Sequence[str]) -> list[tuple[str, Callable[[Any], str]]]:
    """(column, converter) for the columns whose values are not written as they are."""
    known = {"detail": _detail_cell, "stacktrace": _stack_cell}
    return [(c, known[c]) for c in columns if c in known]


def _row_getter(cols: list[str]) -> Callable[[dict[str, Any]], tuple[Any, ...]]:
    if len(cols) == 1:
        only = cols[0]
        return lambda row: (row[only],)
    if not cols:
        return lambda row: ()
    return itemgetter(*cols)


def reported_batches(stream: EventStream, progress: Progress | None = None,
                     stop: Stop | None = None) -> Iterator[list[dict[str, Any]]]:
    """The stream's batches. Once the caller has written each one, the events
    written so far are reported and `stop` is asked whether to end there."""
    written = 0
    for rows in stream.batches():
        yield rows
        written += len(rows)
        if progress:
            progress(written, stream.total)
        if stop and stop():
            return


def write_csv(stream: EventStream, f: IO[str], columns: Sequence[str], *, progress: Progress | None = None,
              stop: Stop | None = None) -> int:
    """Writes a header row and the events of the stream as CSV rows; returns the number written."""
    writer = csv.writer(f)
    writer.writerow([FIELDS[c].title for c in columns])
    get = _row_getter(list(columns))
    converters = csv_cell_converters(columns)
    written = 0
    for rows in reported_batches(stream, progress, stop):
        for name, convert in converters:
            for row in rows:
                row[name] = convert(row[name])
        writer.writerows(map(get, rows))
        written += len(rows)
    return written


def write_jsonl(stream: EventStream, f: IO[str], *, progress: Progress | None = None,
                stop: Stop | None = None) -> int:
    """Writes one JSON object per event; returns the number written."""
    encode = json.JSONEncoder(ensure_ascii=False, check_circular=False).encode
    written = 0
    for rows in reported_batches(stream, progress, stop):
        if rows:
            f.write("\n".join(map(encode, rows)))
            f.write("\n")
        written += len(rows)
    return written


def _text_output(out: str) -> tuple[IO[str], Callable[[], None]]:
    """A UTF-8 text stream for `out` ("-" is standard output) and how to let go of it."""
    if out == "-":
        buffer = getattr(sys.stdout, "buffer", None)
        if buffer is None:
            return sys.stdout, sys.stdout.flush
        sys.stdout.flush()
        wrapper = io.TextIOWrapper(buffer, encoding="utf-8", errors="backslashreplace", newline="")

        def release() -> None:
            wrapper.flush()
            wrapper.detach()  # standard output stays open

        return wrapper, release
    f = open(out, "w", encoding="utf-8", errors="backslashreplace", newline="", buffering=1 << 20)
    return f, f.close


def write_stream(stream: EventStream, out: str | os.PathLike[str], format: str, *,
                 progress: Progress | None = None, stop: Stop | None = None) -> int:
    """Writes an `EventStream` to `out` ("-": standard output, not for Parquet); returns the number written.

    On an error the partly written file is removed; after `stop()` returned
    true the file is complete up to the last batch written.
    """
    if format not in FORMATS:
        raise ValueError(f"unknown export format {format!r}; choose one of {', '.join(FORMATS)}")
    out = os.fspath(out)
    if format == "parquet":
        from nimbrel_reader import arrow

        if out == "-":
            raise ValueError("Parquet cannot be written to standard output")
        try:
            return arrow.write_parquet(stream, out, progress=progress, stop=stop)
        except BaseException:
            _remove(out)
            raise
    f, release = _text_output(out)
    try:
        if format == "csv":
            n = write_csv(stream, f, stream.fields, progress=progress, stop=stop)
        else:
            n = write_jsonl(stream, f, progress=progress, stop=stop)
        release()
    except BaseException:
        try:
            release()
        finally:
            if out != "-":
                _remove(out)
        raise
    return n


def export_file(log: EventLog, out: str | os.PathLike[str], format: str, fields: str | Sequence[str] | None = None,
                where: FilterTree | None = None, tz_offset_seconds: int = 0, batch_size: int | None = None, *,
                progress: Progress | None = None, stop: Stop | None = None) -> int:
    """Writes the chosen events of a log to `out`; see `EventLog.export`."""
    from nimbrel_reader.log import DEFAULT_BATCH_SIZE

    if format not in FORMATS:
        raise ValueError(f"unknown export format {format!r}; choose one of {', '.join(FORMATS)}")
    if format == "parquet":
        from nimbrel_reader import arrow

        arrow.zone(tz_offset_seconds)  # refuse an unusable offset before the filter runs
    if fields is None:
        fields = CSV_FIELDS if format == "csv" else DEFAULT_FIELDS
    stream = log.events(fields, where, tz_offset_seconds, batch_size or DEFAULT_BATCH_SIZE)
    return write_stream(stream, out, format, progress=progress, stop=stop)


def _remove(path: str) -> None:
    try:
        os.remove(path)
    except OSError:
        pass
