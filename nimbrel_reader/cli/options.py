"""What the options of a command name: the logs, the fields, the filter; and reporting unread events."""

from __future__ import annotations

import argparse
import json
import os
from collections.abc import Sequence
from typing import Any

from nimbrel_reader.cli.errors import EXIT_USAGE, CliError
from nimbrel_reader.cli.render import _report
from nimbrel_reader.columnar import EventScan, ManyEventScan
from nimbrel_reader.fields import FilterTree, resolve_fields
from nimbrel_reader.log import EventLog, EventStream
from nimbrel_reader.many import LogSet, ManyEventStream, expand_paths
from nimbrel_reader.selection import SHORTCUT_FIELDS, all_of, shortcuts_tree
from nimbrel_reader.streams import describe_skipped


def _field_names(values: list[str] | None) -> list[str] | None:
    """The names given to --fields (each option may list several, comma-separated), not yet checked."""
    if not values:
        return None
    return [n.strip() for v in values for n in v.split(",") if n.strip()]


def _fields(values: list[str] | None) -> list[str] | None:
    names = _field_names(values)
    if names is None:
        return None
    try:
        return resolve_fields(names)
    except ValueError as exc:
        raise CliError(str(exc), EXIT_USAGE) from None


def _where(text: str | None) -> FilterTree | None:
    if text is None:
        return None
    if text.startswith("@"):
        try:
            with open(text[1:], encoding="utf-8") as f:
                text = f.read()
        except OSError as exc:
            raise CliError(f"cannot read filter file {text[1:]}: {exc.strerror}", EXIT_USAGE) from None
    try:
        tree: FilterTree | None = json.loads(text)
    except ValueError as exc:
        raise CliError(f"bad filter: not valid JSON: {exc}", EXIT_USAGE) from None
    return tree


def _open(path: str) -> EventLog:
    if not os.path.exists(path):
        raise CliError(f"no such file: {path}")
    try:
        return EventLog(path)
    except OSError as exc:
        raise CliError(f"cannot open {path}: {exc.strerror or exc}") from None


def _log_paths(given: list[str]) -> tuple[list[str], bool]:
    """The logs named on the command line (globs expanded), and whether they are read as a set.

    Several LOG arguments or a glob pattern make a set, whose rows carry the
    "log" column; one plain LOG reads as before.
    """
    try:
        paths = expand_paths(given)
    except FileNotFoundError as exc:
        raise CliError(f"no such file: {exc.filename}") from None
    for path in paths:
        if not os.path.exists(path):
            raise CliError(f"no such file: {path}")
    return paths, len(given) > 1 or paths != given


def _open_logs(paths: list[str], as_set: bool) -> EventLog | LogSet:
    if not as_set:
        return _open(paths[0])
    try:
        return LogSet(paths)
    except OSError as exc:
        raise CliError(f"cannot open {exc.filename}: {exc.strerror or exc}") from None


def _selection(args: argparse.Namespace) -> FilterTree | None:
    """--where and the shortcut options, joined by AND (the time window is passed on its own)."""
    try:
        shortcuts = shortcuts_tree({name: getattr(args, name) for name in SHORTCUT_FIELDS})
    except ValueError as exc:
        raise CliError(f"bad filter: {exc}", EXIT_USAGE) from None
    return all_of([_where(args.where), shortcuts])


def _filtered_events(log: EventLog | LogSet, args: argparse.Namespace, fields: list[str] | None,
                     limit: int | None = None) -> Any:
    where = _selection(args)
    try:
        return log.events(fields, where, args.tz, args.batch_size, limit=limit, start=args.start, end=args.end)
    except (ValueError, RuntimeError) as exc:
        raise CliError(f"bad filter: {exc}", EXIT_USAGE) from None


def _scanned_events(log: EventLog, args: argparse.Namespace, fields: list[str] | None, limit: int | None = None, *,
                    indexed: bool = False, text_rows: str | None = None) -> tuple[EventScan, Sequence[int] | None]:
    """The events `_filtered_events` gives, read by the native column reader
    (threads decode the next batches while one is shown) as the dicts
    `EventLog.events()` gives (`EventScan.python_rows()`). With `limit`, or
    when `indexed`, the matches are found first and only the first `limit`
    of them are read; they are returned beside the scan (else None). With `text_rows` ("jsonl"), the scan
    writes its rows natively, characters unsafe on a terminal escaped (see `EventScan.texts()`)."""
    where = _selection(args)
    try:
        terminal_safe = text_rows is not None
        if limit is None and not indexed:
            return log._scan(fields, where, args.tz, args.batch_size, None, as_text=True, start=args.start,
                             end=args.end, text_rows=text_rows, terminal_safe=terminal_safe), None
        selected = log.indices(where, args.tz, start=args.start, end=args.end)
        if limit is not None:
            selected = selected[:limit]
        return log._scan(fields, None, args.tz, args.batch_size, None, as_text=True, indices=selected,
                         text_rows=text_rows, terminal_safe=terminal_safe), selected
    except (ValueError, RuntimeError) as exc:
        raise CliError(f"bad filter: {exc}", EXIT_USAGE) from None


def _report_skipped(stream: EventStream | ManyEventStream | EventScan | ManyEventScan) -> None:
    """Names on standard error the events a damaged log kept from being read."""
    if stream.skipped_count:
        _report(f"warning: {describe_skipped(stream.skipped_count, stream.skipped)}")
