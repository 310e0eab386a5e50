"""The dict-row writers of CSV and JSON lines. They write `EventLog.events()`
dicts with Python's csv and json modules (the detail object through
json.dumps, texts UTF-8 cannot hold escaped by the file's backslashreplace).
Exports of one log or of a set in log order are written natively from the
column scan, byte for byte as these write the same rows (the tests hold the
native writers to them); a set merged into one timeline comes as dicts,
merged in Python, and is written by these."""

from __future__ import annotations

import csv
import json
from collections.abc import Callable, Iterable, Sequence
from operator import itemgetter
from typing import IO, Any

from nimbrel_reader._vellox import NimbrelReaderCore
from nimbrel_reader.fields import column


def _detail_cell(value: Any) -> str:
    if isinstance(value, str):
        return value
    return json.dumps(value, ensure_ascii=False) if value else ""


def _stack_cell(value: list[int]) -> str:
    return " ".join(f"0x{a:x}" for a in value)


def _frames_cell(value: list[str]) -> str:
    return " ".join(value)


def _safe_frames_cell(value: list[str]) -> str:
    return spreadsheet_safe(_frames_cell(value))


def spreadsheet_safe(text: str) -> str:
    """The text with a leading "'" when a spreadsheet would take it for a formula (the native writers' rule)."""
    if text and NimbrelReaderCore.spreadsheet_formula_start(text[:1].encode("utf-8", "surrogatepass")):
        return "'" + text
    return text


def _safe_detail_cell(value: Any) -> str:
    return spreadsheet_safe(_detail_cell(value))


def _safe_text_cell(value: Any) -> Any:
    return spreadsheet_safe(value) if value.__class__ is str else value


def csv_cell_converters(columns: Sequence[str], raw: bool = False) -> list[tuple[str, Callable[[Any], Any]]]:
    """(column, converter) for the columns whose values are not written as they are.

    Without `raw`, texts that a spreadsheet would run as formulas get a
    leading "'" (see `spreadsheet_safe`).
    """
    known: dict[str, Callable[[Any], Any]] = {"detail": _detail_cell, "stacktrace": _stack_cell,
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


def write_csv(batches: Iterable[list[dict[str, Any]]], f: IO[str], columns: Sequence[str], *,
              raw: bool = False) -> int:
    """Writes a header row and the events of the stream as CSV rows; returns the number written.

    Texts a spreadsheet would run as formulas get a leading "'" unless `raw`.
    """
    writer = csv.writer(f)
    writer.writerow([column(c).title for c in columns])
    get = _row_getter(list(columns))
    converters = csv_cell_converters(columns, raw)
    written = 0
    for rows in batches:
        for name, convert in converters:
            for row in rows:
                row[name] = convert(row[name])
        writer.writerows(map(get, rows))
        written += len(rows)
    return written


def write_jsonl(batches: Iterable[list[dict[str, Any]]], f: IO[str]) -> int:
    """Writes one JSON object per event; returns the number written."""
    encode = json.JSONEncoder(ensure_ascii=False, check_circular=False).encode
    written = 0
    for rows in batches:
        if rows:
            f.write("\n".join(map(encode, rows)))
            f.write("\n")
        written += len(rows)
    return written


def write_dicts(batches: Iterable[list[dict[str, Any]]], out: Any, fmt: str, columns: Sequence[str], *,
                raw: bool = False) -> int:
    """Writes the dict rows of these batches to the file `out` as an export of this format writes them."""
    with open(out, "w", encoding="utf-8", errors="backslashreplace", newline="") as f:
        if fmt == "csv":
            return write_csv(batches, f, columns, raw=raw)
        return write_jsonl(batches, f)
