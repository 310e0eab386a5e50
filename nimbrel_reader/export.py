"""Streaming exports of events to CSV, JSON lines and Parquet.

CSV: a header row of column titles (`Field.title`), then one row per event;
the columns are `CSV_FIELDS` unless chosen. Numbers are decimal, booleans
True/False, "detail" is its JSON text (empty when there are no details),
"stacktrace" the addresses in hexadecimal separated by blanks, "stack" its
frames separated by blanks.

JSON lines: one JSON object per event, "event_index" first, then the fields
with their Python values ("detail" an object, "stacktrace" a list of ints).

Parquet: see `nimbrel_reader.arrow`.

CSV is safe to open in a spreadsheet: a text cell that starts with "=", "+",
"-", "@", a tab or a carriage return (which a spreadsheet may run as a
formula) is written with a leading "'". With `raw` every cell is written
exactly. JSON lines and Parquet are always exact.

All formats are UTF-8. A text that UTF-8 cannot hold (an unpaired surrogate
from a damaged log, see the README) is written with backslash escapes such as
``\\udc80``; in JSON lines that is a JSON escape and reads back as the same str.

Files are written through `nimbrel_reader.safe_output`: the log being read and
existing files (unless overwriting is asked for) are never written, and the
target appears only once complete.
"""

from __future__ import annotations

import csv
import os
from collections.abc import Sequence
from typing import IO, TYPE_CHECKING, Any

from nimbrel_reader import dict_rows
from nimbrel_reader.columnar import EventScan, ManyEventScan
from nimbrel_reader.dict_rows import spreadsheet_safe
from nimbrel_reader.fields import CSV_FIELDS, DEFAULT_FIELDS, FIELDS, FilterTree, column, resolve_fields
from nimbrel_reader.safe_output import STDOUT, check_output, open_output, output_path
from nimbrel_reader.streams import DEFAULT_BATCH_SIZE, Progress, Stop, reported, reported_batches

if TYPE_CHECKING:
    from nimbrel_reader.log import EventLog
    from nimbrel_reader.many import ManyEventStream

__all__ = ["FORMATS", "check_export", "default_fields", "export_file", "export_stream", "format_from_path",
           "output_format", "spreadsheet_safe", "stack_cell", "write_csv_scan", "write_jsonl_scan", "write_stream"]

FORMATS: tuple[str, ...] = ("csv", "jsonl", "parquet")

_SUFFIXES = {".csv": "csv", ".jsonl": "jsonl", ".ndjson": "jsonl", ".parquet": "parquet", ".pq": "parquet"}

def format_from_path(path: str) -> str | None:
    """The export format named by a file's suffix, or None."""
    return _SUFFIXES.get(os.path.splitext(path)[1].lower())


def output_format(out: str | os.PathLike[str], format: str | None, hint: str = "format=") -> str:
    """The format to write `out` in: `format` when given, else CSV for standard output ("-"), else the one
    its suffix names. Raises ValueError when the suffix names none (`hint` says how to give one)."""
    if format is not None:
        return format
    name = os.fspath(out)
    if name == STDOUT:
        return "csv"
    inferred = format_from_path(name)
    if inferred is None:
        raise ValueError(f"cannot tell the format from {name!r}: give {hint}{'|'.join(FORMATS)}")
    return inferred


def stack_cell(value: Sequence[int]) -> str:
    """Stack addresses as text outputs show them: 0x and lower-case hexadecimal, separated by blanks."""
    return " ".join(f"0x{a:x}" for a in value)


def write_csv_scan(scan: EventScan | ManyEventScan, f: IO[str], columns: Sequence[str], *,
                   progress: Progress | None = None, stop: Stop | None = None) -> int:
    """Writes a header row and the CSV rows of a scan made with `text_rows="csv"` (spreadsheet-safe or raw as
    it was made); returns the number written. The same bytes as `write_csv` of the same events."""
    writer = csv.writer(f)
    writer.writerow([column(c).title for c in columns])
    return _write_texts(scan, f, progress, stop)


def write_jsonl_scan(scan: EventScan | ManyEventScan, f: IO[str], *, progress: Progress | None = None,
                     stop: Stop | None = None) -> int:
    """Writes the JSON lines of a scan made with `text_rows="jsonl"`; returns the number written. The same
    bytes as `write_jsonl` of the same events."""
    return _write_texts(scan, f, progress, stop)


def _write_texts(scan: EventScan | ManyEventScan, f: IO[str], progress: Progress | None,
                 stop: Stop | None) -> int:
    if not scan.text_rows:
        raise ValueError("the scan was not made with rows of text")
    written = 0
    f.flush()  # the header row first; the rows are UTF-8 already
    buffer = f.buffer  # type: ignore[attr-defined]  # a text file (open_output gives one)
    for text in reported(scan.texts(), scan, progress, stop, scan.cancel):
        buffer.write(text)
        written = scan.position - scan.skipped_count
    return written


def write_stream(stream: EventScan | ManyEventScan | ManyEventStream, out: str | os.PathLike[str], format: str, *,
                 inputs: Sequence[str | os.PathLike[str]] | None = None, overwrite: bool = False,
                 overwrite_hint: str = "overwrite=True", progress: Progress | None = None,
                 stop: Stop | None = None, raw: bool = False) -> int:
    """Writes an `EventScan` (or a set's `ManyEventScan`) to `out` ("-": standard output, not for Parquet);
    returns the number written. A scan for CSV or JSON lines must be made with rows of text of that format
    (`EventLog.column_scan(text_rows=...)`, spreadsheet-safe or raw as it was made), one for Parquet with typed
    columns. A set merged into one timeline comes as a stream of dicts, written by `dict_rows` (CSV cells
    exactly as read with `raw`).

    `out` must not be one of `inputs` (by default the stream's log), nor an
    existing file unless `overwrite`, nor a device or FIFO (see
    `nimbrel_reader.safe_output`). The events go to a temporary file beside
    `out` that replaces it once complete; on an error it is removed and `out`
    is left as it was. After `stop()` returned true the file is complete up
    to the last batch written and is put in place.
    """
    if format not in FORMATS:
        raise ValueError(f"unknown export format {format!r}; choose one of {', '.join(FORMATS)}")
    if not isinstance(stream, (EventScan, ManyEventScan)):  # a merged timeline: dicts
        return _write_dict_stream(stream, out, format, inputs=inputs, overwrite=overwrite,
                                  overwrite_hint=overwrite_hint, progress=progress, stop=stop, raw=raw)
    if format != "parquet" and stream.text_rows != format:
        raise ValueError(f"a {format} export needs a scan made with rows of {format}")
    out = os.fspath(out)
    if inputs is None:
        log = getattr(stream, "_log", None)
        inputs = [log.path] if log is not None else []
    if format == "parquet":
        from nimbrel_reader import arrow

        if out == STDOUT:
            raise ValueError("Parquet cannot be written to standard output")
        with output_path(out, inputs=inputs, overwrite=overwrite, overwrite_hint=overwrite_hint) as tmp:
            return arrow.write_parquet_scan(stream, tmp, progress=progress, stop=stop)
    with open_output(out, inputs=inputs, overwrite=overwrite, overwrite_hint=overwrite_hint) as f:
        if format == "csv":
            return write_csv_scan(stream, f, stream.fields, progress=progress, stop=stop)
        return write_jsonl_scan(stream, f, progress=progress, stop=stop)


def _write_dict_stream(stream: ManyEventStream, out: str | os.PathLike[str], format: str, *,
                       inputs: Sequence[str | os.PathLike[str]] | None, overwrite: bool, overwrite_hint: str,
                       progress: Progress | None, stop: Stop | None, raw: bool) -> int:
    out = os.fspath(out)
    if format == "parquet":
        from nimbrel_reader import arrow

        if out == STDOUT:
            raise ValueError("Parquet cannot be written to standard output")
        with output_path(out, inputs=inputs or [], overwrite=overwrite, overwrite_hint=overwrite_hint) as tmp:
            return arrow.write_parquet(stream, tmp, progress=progress, stop=stop)
    with open_output(out, inputs=inputs or [], overwrite=overwrite, overwrite_hint=overwrite_hint) as f:
        batches = reported_batches(stream, progress, stop)
        if format == "csv":
            return dict_rows.write_csv(batches, f, stream.fields, raw=raw)
        return dict_rows.write_jsonl(batches, f)


def default_fields(format: str) -> tuple[str, ...]:
    """What an export of this format writes when no fields are chosen."""
    return CSV_FIELDS if format == "csv" else DEFAULT_FIELDS


def check_export(out: str | os.PathLike[str], format: str, fields: str | Sequence[str] | None, *,
                 inputs: Sequence[str | os.PathLike[str]], tz_offset_seconds: int = 0, overwrite: bool = False,
                 overwrite_hint: str = "overwrite=True") -> list[str]:
    """Refuses, before any event is read, an export that could not be written; returns the fields it writes.

    Raises ValueError for an unknown format or field, an offset Parquet
    cannot hold (see `nimbrel_reader.columnar.zone`) and Parquet to standard
    output; `nimbrel_reader.safe_output.OutputRefusedError` (an OSError)
    when `out` may not be written (see `check_output`); ImportError for
    Parquet without pyarrow.
    """
    if format not in FORMATS:
        raise ValueError(f"unknown export format {format!r}; choose one of {', '.join(FORMATS)}")
    check_output(out, inputs=inputs, overwrite=overwrite, overwrite_hint=overwrite_hint)
    names = resolve_fields(fields, default_fields(format))
    if format == "parquet":
        from nimbrel_reader import arrow  # pyarrow is needed

        arrow.zone(tz_offset_seconds)
        if os.fspath(out) == STDOUT:
            raise ValueError("Parquet cannot be written to standard output")
    return names


def export_file(log: EventLog, out: str | os.PathLike[str], format: str | None,
                fields: str | Sequence[str] | None = None,
                where: FilterTree | None = None, tz_offset_seconds: int = 0, batch_size: int | None = None, *,
                overwrite: bool = False, raw: bool = False, progress: Progress | None = None,
                stop: Stop | None = None, threads: int | None = None, start: Any = None, end: Any = None) -> int:
    """Writes the chosen events of a log to `out`; see `EventLog.export`."""
    format = output_format(out, format)
    names = check_export(out, format, fields, inputs=[log.path], tz_offset_seconds=tz_offset_seconds,
                         overwrite=overwrite)  # before the filter runs
    stream = export_stream(log, format, names, where, tz_offset_seconds, batch_size or DEFAULT_BATCH_SIZE, threads,
                           raw=raw, start=start, end=end)
    return write_stream(stream, out, format, inputs=[log.path], overwrite=overwrite, progress=progress, stop=stop)


def export_stream(log: EventLog, format: str, fields: str | Sequence[str] | None, where: FilterTree | None,
                  tz_offset_seconds: int, batch_size: int, threads: int | None = None, *, raw: bool = False,
                  start: Any = None, end: Any = None, limit: int | None = None) -> EventScan:
    """What an export of this format reads: a columnar scan, with rows of text written natively for CSV and
    JSON lines (spreadsheet-safe CSV unless `raw`), typed columns for Parquet. `limit`: the first so many of
    the chosen events."""
    names = resolve_fields(fields, default_fields(format))
    options: dict[str, Any] = {"start": start, "end": end}
    if limit is not None:
        chosen = log.indices(where, tz_offset_seconds, threads=threads, start=start, end=end)[:limit]
        where, options = None, {"indices": chosen}
    return log.column_scan(names, where, tz_offset_seconds, batch_size, threads,
                           text_rows=None if format == "parquet" else format, csv_safe=not raw, **options)


#: The fields the native column reader forms: every one.
NATIVE_COLUMNS = frozenset(FIELDS)
