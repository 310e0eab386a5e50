"""What the options of a command name: the logs, the fields, the filter; and reporting unread events."""

from __future__ import annotations

import argparse
import json
import os
from typing import Any

from nimbrel_reader.cli.errors import EXIT_USAGE, CliError
from nimbrel_reader.cli.render import _report
from nimbrel_reader.columnar import EventScan
from nimbrel_reader.fields import FilterTree, resolve_fields
from nimbrel_reader.log import EventLog, EventStream, describe_skipped
from nimbrel_reader.many import LogSet, ManyEventStream, expand_paths
from nimbrel_reader.selection import SHORTCUT_FIELDS, all_of, shortcuts_tree


def _fields(values: list[str] | None) -> list[str] | None:
    if not values:
        return None
    names = [n.strip() for v in values for n in v.split(",") if n.strip()]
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


def _report_skipped(stream: EventStream | ManyEventStream | EventScan) -> None:
    """Names on standard error the events a damaged log kept from being read."""
    if stream.skipped_count:
        skipped = [(f"{i[0]} #{i[1]}" if isinstance(i, tuple) else i, message) for i, message in stream.skipped]
        _report(f"warning: {describe_skipped(stream.skipped_count, skipped)}")
