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
import io
import json
import os
from collections.abc import Callable, Iterator, Sequence
from operator import itemgetter
from typing import IO, TYPE_CHECKING, Any

from nimbrel_reader.columnar import EventScan, ManyEventScan
from nimbrel_reader.fields import CSV_FIELDS, DEFAULT_FIELDS, FIELDS, FilterTree, column, resolve_fields
from nimbrel_reader.safe_output import STDOUT, check_output, open_output, output_path
from nimbrel_reader.streams import DEFAULT_BATCH_SIZE, Progress, Stop, reported, reported_batches

if TYPE_CHECKING:
    from nimbrel_reader.log import EventLog, EventStream
    from nimbrel_reader.many import ManyEventStream

__all__ = ["FORMATS", "check_export", "csv_cell_converters", "csv_cells_before", "default_fields", "export_file", "export_stream", "format_from_path", "output_format", "stack_cell", "spreadsheet_safe",
           "write_csv", "write_csv_scan", "write_jsonl", "write_jsonl_scan", "write_stream"]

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


def _detail_cell(value: Any) -> str:
    if isinstance(value, str):
        return value
    return json.dumps(value, ensure_ascii=False) if value else ""


def stack_cell(value: Sequence[int]) -> str:
    """Stack addresses as text outputs show them: 0x and lower-case hexadecimal, separated by blanks."""
    return " ".join(f"0x{a:x}" for a in value)


def _frames_cell(value: list[str]) -> str:
    return " ".join(value)


def _safe_frames_cell(value: list[str]) -> str:
    return spreadsheet_safe(_frames_cell(value))


# First characters that make a spreadsheet read a cell as a formula (or, for
# tab and carriage return, hide one behind them).
_FORMULA_STARTS = frozenset("=+-@\t\r")


def spreadsheet_safe(text: str) -> str:
    """The text with a leading "'" when a spreadsheet would take it for a formula."""
    return "'" + text if text[:1] in _FORMULA_STARTS else text


def _safe_detail_cell(value: Any) -> str:
    return spreadsheet_safe(_detail_cell(value))


def csv_cells_before(cells: Sequence[str], raw: bool = False) -> str:
    """The CSV text of cells put in front of the rest of a row, their comma included: as `write_csv`
    writes text cells (spreadsheet-safe unless `raw`)."""
    out = io.StringIO()
    csv.writer(out).writerow([*(c if raw else spreadsheet_safe(c) for c in cells), ""])
    return out.getvalue()[:-2]  # less the row's end


def _safe_text_cell(value: Any) -> Any:
    return "'" + value if value.__class__ is str and value[:1] in _FORMULA_STARTS else value


def csv_cell_converters(columns: Sequence[str], raw: bool = False) -> list[tuple[str, Callable[[Any], Any]]]:
    """(column, converter) for the columns whose values are not written as they are.

    Without `raw`, texts that a spreadsheet would run as formulas get a
    leading "'" (see `spreadsheet_safe`).
    """
    known: dict[str, Callable[[Any], Any]] = {"detail": _detail_cell, "stacktrace": stack_cell,
                                              "stack": _frames_cell}
    if not raw:
        known["detail"] = _safe_detail_cell
        known["stack"] = _safe_frames_cell
        known.update((c, _safe_text_cell) for c in columns if column(c).type in ("str", "bool | str"))
    return [(c, known[c]) for c in columns if c in known]


def _row_getter(cols: list[str]) -> Callable[[dict[str, Any]], tuple[Any, ...]]:
    if len(cols) == 1:
        only = cols[0]
        return lambda row: (row[only],)
    if not cols:
        return lambda row: ()
    return itemgetter(*cols)


def write_csv(stream: EventStream | ManyEventStream, f: IO[str], columns: Sequence[str], *, raw: bool = False,
              progress: Progress | None = None, stop: Stop | None = None) -> int:
    """Writes a header row and the events of the stream as CSV rows; returns the number written.

    Texts a spreadsheet would run as formulas get a leading "'" unless `raw`.
    """
    writer = csv.writer(f)
    writer.writerow([column(c).title for c in columns])
    get = _row_getter(list(columns))
    converters = csv_cell_converters(columns, raw)
    written = 0
    for rows in reported_batches(stream, progress, stop):
        for name, convert in converters:
            if convert is _safe_text_cell:
                for row in rows:
                    value = row[name]
                    if value.__class__ is str and value[:1] in _FORMULA_STARTS:
                        row[name] = "'" + value
                continue
            for row in rows:
                row[name] = convert(row[name])
        writer.writerows(map(get, rows))
        written += len(rows)
    return written


def write_jsonl(stream: EventStream | ManyEventStream, f: IO[str], *, progress: Progress | None = None,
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


def reported_scan_columns(scan: EventScan | ManyEventScan, progress: Progress | None = None,
                          stop: Stop | None = None) -> Iterator[dict[str, list[Any]]]:
    """`reported_batches` for a columnar scan: its batches as lists of Python values per column."""
    return reported(scan.python_columns(), scan, progress, stop, scan.cancel)


def write_csv_scan(scan: EventScan | ManyEventScan, f: IO[str], columns: Sequence[str], *, raw: bool = False,
                   progress: Progress | None = None, stop: Stop | None = None) -> int:
    """`write_csv` for a columnar scan read `as_text`; the same bytes. A scan
    with `csv_rows` brings its rows written natively (spreadsheet-safe or raw
    as it was made; `raw` is not looked at then)."""
    writer = csv.writer(f)
    writer.writerow([column(c).title for c in columns])
    if scan.csv_rows:
        written = 0
        for batch in reported(scan.batches(), scan, progress, stop, scan.cancel):
            f.write(batch.column(0)[0].as_py())
            written = scan.position - scan.skipped_count
        return written
    converters = dict(csv_cell_converters(columns, raw))
    written = 0
    for values in reported_scan_columns(scan, progress, stop):
        lists = []
        for name in columns:
            col = values[name]
            convert = converters.get(name)
            if convert is _safe_text_cell:
                col = ["'" + v if v.__class__ is str and v[:1] in _FORMULA_STARTS else v for v in col]
            elif convert is not None:
                col = list(map(convert, col))
            lists.append(col)
        writer.writerows(zip(*lists))
        written += len(values["event_index"])
    return written


def write_jsonl_scan(scan: EventScan | ManyEventScan, f: IO[str], *, progress: Progress | None = None,
                     stop: Stop | None = None) -> int:
    """`write_jsonl` for a columnar scan read `as_text`; the same bytes."""
    encode = json.JSONEncoder(ensure_ascii=False, check_circular=False).encode
    keys = scan.columns
    written = 0
    for values in reported_scan_columns(scan, progress, stop):
        lists = [values[k] for k in keys]
        n = len(values["event_index"])
        if n:
            f.write("\n".join(encode(dict(zip(keys, row))) for row in zip(*lists)))
            f.write("\n")
        written += n
    return written


def write_stream(stream: EventStream | ManyEventStream | EventScan | ManyEventScan, out: str | os.PathLike[str],
                 format: str, *, inputs: Sequence[str | os.PathLike[str]] | None = None, overwrite: bool = False,
                 overwrite_hint: str = "overwrite=True", raw: bool = False, progress: Progress | None = None,
                 stop: Stop | None = None) -> int:
    """Writes an `EventStream` or an `EventScan` to `out` ("-": standard output, not for Parquet); returns the
    number written. A scan for CSV or JSON lines must be read with texts (`EventLog.column_scan(as_text=True)`), one
    for Parquet with typed columns.

    `out` must not be one of `inputs` (by default the stream's log), nor an
    existing file unless `overwrite`, nor a device or FIFO (see
    `nimbrel_reader.safe_output`). The events go to a temporary file beside
    `out` that replaces it once complete; on an error it is removed and `out`
    is left as it was. After `stop()` returned true the file is complete up
    to the last batch written and is put in place. `raw`: CSV cells exactly as
    read (see `write_csv`).
    """
    if format not in FORMATS:
        raise ValueError(f"unknown export format {format!r}; choose one of {', '.join(FORMATS)}")
    out = os.fspath(out)
    if inputs is None:
        log = getattr(stream, "_log", None)
        inputs = [log.path] if log is not None else []
    if format == "parquet":
        from nimbrel_reader import arrow

        if out == STDOUT:
            raise ValueError("Parquet cannot be written to standard output")
        with output_path(out, inputs=inputs, overwrite=overwrite, overwrite_hint=overwrite_hint) as tmp:
            if isinstance(stream, (EventScan, ManyEventScan)):
                return arrow.write_parquet_scan(stream, tmp, progress=progress, stop=stop)
            return arrow.write_parquet(stream, tmp, progress=progress, stop=stop)
    with open_output(out, inputs=inputs, overwrite=overwrite, overwrite_hint=overwrite_hint) as f:
        if isinstance(stream, (EventScan, ManyEventScan)):
            if format == "csv":
                return write_csv_scan(stream, f, stream.fields, raw=raw, progress=progress, stop=stop)
            return write_jsonl_scan(stream, f, progress=progress, stop=stop)
        if format == "csv":
            return write_csv(stream, f, stream.fields, raw=raw, progress=progress, stop=stop)
        return write_jsonl(stream, f, progress=progress, stop=stop)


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
    return write_stream(stream, out, format, inputs=[log.path], overwrite=overwrite, raw=raw, progress=progress,
                        stop=stop)


def export_stream(log: EventLog, format: str, fields: str | Sequence[str] | None, where: FilterTree | None,
                  tz_offset_seconds: int, batch_size: int, threads: int | None = None, *, raw: bool = False,
                  start: Any = None, end: Any = None, limit: int | None = None) -> EventScan | EventStream:
    """What an export of this format reads: a columnar scan (texts for CSV and JSON lines, typed columns
    for Parquet; CSV without "detail", whose cells are the parsed object written again, comes written
    natively), or the dict stream when a field is computed in Python ("stack"). `limit`: the first so
    many of the chosen events."""
    names = resolve_fields(fields, default_fields(format))
    if any(n not in NATIVE_COLUMNS for n in names):
        return log.events(names, where, tz_offset_seconds, batch_size, threads=threads, start=start, end=end,
                          limit=limit)
    native_csv = format == "csv" and "detail" not in names
    options: dict[str, Any] = {"start": start, "end": end}
    if limit is not None:
        chosen = log.indices(where, tz_offset_seconds, threads=threads, start=start, end=end)[:limit]
        where, options = None, {"indices": chosen}
    return log.column_scan(names, where, tz_offset_seconds, batch_size, threads, as_text=format != "parquet",
                           csv_safe=(not raw) if native_csv else None, **options)


#: The fields the native column reader forms (every other one is computed in Python from them).
NATIVE_COLUMNS = frozenset(f for f in FIELDS if f != "stack")
