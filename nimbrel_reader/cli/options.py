"""What the options of a command name: the logs, the fields, the filter; and reporting unread events."""

from __future__ import annotations

import argparse
import json
import os
from array import array
from collections.abc import Sequence
from typing import Any

from nimbrel_reader.cli.errors import EXIT_USAGE, CliError
from nimbrel_reader.cli.render import report_line
from nimbrel_reader.columnar import EventScan, ManyEventScan
from nimbrel_reader.expression import FilterSyntaxError, compile_expression, looks_like_json
from nimbrel_reader.fields import FilterTree, resolve_fields
from nimbrel_reader.log import EventLog, EventStream
from nimbrel_reader.many import LogSet, ManyEventStream, expand_paths
from nimbrel_reader.selection import SHORTCUT_FIELDS, all_of, shortcuts_tree
from nimbrel_reader.streams import describe_skipped


#: The attribute --not sets: the next shortcut option excludes its value.
NEGATE_NEXT = "negate_next"


def excluded_dest(name: str) -> str:
    """The attribute holding the values given to the shortcut option --`name` after --not."""
    return f"not_{name}"


class ShortcutValue(argparse.Action):
    """Appends the value of a shortcut option, to the excluded values when --not came just before it."""

    def __call__(self, parser: argparse.ArgumentParser, namespace: argparse.Namespace, values: Any,
                 option_string: str | None = None) -> None:
        dest = self.dest
        if getattr(namespace, NEGATE_NEXT, False):
            dest = excluded_dest(self.dest)
            setattr(namespace, NEGATE_NEXT, False)
        setattr(namespace, dest, [*(getattr(namespace, dest, None) or []), values])


class NegateNext(argparse.Action):
    """--not: the shortcut option that follows excludes its value instead."""

    def __call__(self, parser: argparse.ArgumentParser, namespace: argparse.Namespace, values: Any,
                 option_string: str | None = None) -> None:
        setattr(namespace, NEGATE_NEXT, True)


def field_names(values: list[str] | None) -> list[str] | None:
    """The names given to --fields (each option may list several, comma-separated), not yet checked."""
    if not values:
        return None
    return [n.strip() for v in values for n in v.split(",") if n.strip()]


def chosen_fields(values: list[str] | None) -> list[str] | None:
    names = field_names(values)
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
    if not looks_like_json(text):
        try:
            return compile_expression(text)
        except FilterSyntaxError as exc:
            raise CliError(f"bad filter: {exc}", EXIT_USAGE) from None
    try:
        tree: FilterTree | None = json.loads(text)
    except ValueError as exc:
        hint = " (in JSON a backslash is written \\\\; or write an expression such as: path ~ '\\.txt$')" \
            if "escape" in str(exc) else ""
        raise CliError(f"bad filter: not valid JSON: {exc}{hint}", EXIT_USAGE) from None
    return tree


def open_one_log(path: str) -> EventLog:
    if not os.path.exists(path):
        raise CliError(f"no such file: {path}")
    try:
        return EventLog(path)
    except OSError as exc:
        raise CliError(f"cannot open {path}: {exc.strerror or exc}") from None


def log_paths(given: list[str]) -> tuple[list[str], bool]:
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


def open_logs(paths: list[str], as_set: bool, merge: bool = False) -> EventLog | LogSet:
    """The log, or the set of logs (merged into one timeline with `merge`), the command reads."""
    if not as_set:
        return open_one_log(paths[0])
    try:
        return LogSet(paths, order="time" if merge else "logs")
    except OSError as exc:
        raise CliError(f"cannot open {exc.filename}: {exc.strerror or exc}") from None


def where_of(args: argparse.Namespace) -> FilterTree | None:
    """--where and the shortcut options, joined by AND (the time window is passed on its own)."""
    if getattr(args, NEGATE_NEXT, False):
        raise CliError("--not must come before a shortcut option such as --result (see --help)", EXIT_USAGE)
    try:
        shortcuts = shortcuts_tree({name: getattr(args, name) for name in SHORTCUT_FIELDS},
                                   {name: getattr(args, excluded_dest(name), None) for name in SHORTCUT_FIELDS})
    except ValueError as exc:
        raise CliError(f"bad filter: {exc}", EXIT_USAGE) from None
    return all_of([_where(args.where), shortcuts, getattr(args, "search_tree", None)])


#: A tree no event matches.
NO_EVENT: FilterTree = {"NOT": ["event_index", ">=", 0]}


def first_matches(log: EventLog | LogSet, args: argparse.Namespace, where: FilterTree | None) -> FilterTree | None:
    """`where`, narrowed to the first --limit of its matches (by event index, so the tree says it to
    every reader: the SQL layer's scan, the summary's sections). Only for one log: the logs of a set
    share one tree."""
    if args.limit is None:
        return where
    if isinstance(log, LogSet):
        raise CliError("--limit reads the first events of one log; over several logs, say LIMIT in a query",
                       EXIT_USAGE)
    try:
        chosen = log.indices(where, args.tz, start=args.start, end=args.end, threads=args.threads)
    except (ValueError, RuntimeError) as exc:
        raise CliError(f"bad filter: {exc}", EXIT_USAGE) from None
    if args.limit == 0 or not chosen:
        return NO_EVENT
    return all_of([where, ["event_index", "<=", chosen[min(args.limit, len(chosen)) - 1]]])


def filtered_events(log: EventLog | LogSet, args: argparse.Namespace, fields: list[str] | None,
                    limit: int | None = None) -> Any:
    if getattr(args, "context", 0):
        raise CliError("events around the matches (-C) are shown for one log, without the stack field", EXIT_USAGE)
    where = where_of(args)
    try:
        return log.events(fields, where, args.tz, args.batch_size, limit=limit, start=args.start, end=args.end,
                          threads=args.threads)
    except (ValueError, RuntimeError) as exc:
        raise CliError(f"bad filter: {exc}", EXIT_USAGE) from None


def scanned_events(log: EventLog, args: argparse.Namespace, fields: list[str] | None, limit: int | None = None, *,
                   indexed: bool = False, text_rows: str | None = None) -> tuple[EventScan, Sequence[int] | None]:
    """The events `filtered_events` gives, read by the native column reader
    (threads decode the next batches while one is shown) as the dicts
    `EventLog.events()` gives (`EventScan.python_rows()`). With `limit`, or
    when `indexed`, the matches are found first and only the first `limit`
    of them are read; they are returned beside the scan (else None). With `text_rows` ("jsonl"), the scan
    writes its rows natively, characters unsafe on a terminal escaped (see `EventScan.texts()`)."""
    where = where_of(args)
    try:
        terminal_safe = text_rows is not None
        if limit is None and not indexed:
            return log.column_scan(fields, where, args.tz, args.batch_size, args.threads, as_text=True,
                                   start=args.start, end=args.end, text_rows=text_rows,
                                   terminal_safe=terminal_safe), None
        selected = log.indices(where, args.tz, start=args.start, end=args.end, threads=args.threads)
        if getattr(args, "context", 0):
            selected = with_context(selected, args.context, log.event_count)
        if limit is not None:
            selected = selected[:limit]
        return log.column_scan(fields, None, args.tz, args.batch_size, args.threads, as_text=True, indices=selected,
                               text_rows=text_rows, terminal_safe=terminal_safe), selected
    except (ValueError, RuntimeError) as exc:
        raise CliError(f"bad filter: {exc}", EXIT_USAGE) from None


def with_context(selected: Sequence[int], around: int, event_count: int) -> Sequence[int]:
    """The ascending indices `selected` with the `around` events before and after each (within the log)."""
    out = array("q")
    end = 0  # every index below this is in out already
    for i in selected:
        first = max(i - around, end)
        last = min(i + around + 1, event_count)
        if first < last:
            out.extend(range(first, last))
            end = last
    return out


def report_skipped(stream: EventStream | ManyEventStream | EventScan | ManyEventScan) -> None:
    """Names on standard error the events a damaged log kept from being read."""
    if stream.skipped_count:
        report_line(f"warning: {describe_skipped(stream.skipped_count, stream.skipped)}")
