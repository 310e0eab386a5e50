"""The command line's arguments: the commands, their options and what each option accepts."""

from __future__ import annotations

import argparse
from typing import NoReturn

from nimbrel_reader._version import __version__
from nimbrel_reader.cli.commands import (
    cmd_convert,
    cmd_count,
    cmd_events,
    cmd_export,
    cmd_fields,
    cmd_info,
    cmd_processes,
    cmd_search,
    cmd_sql,
    cmd_stack,
    cmd_summary,
    cmd_view,
)
from nimbrel_reader.cli.errors import EXIT_USAGE, PROG, CliError
from nimbrel_reader.cli.options import NEGATE_NEXT, NegateNext, ShortcutValue
from nimbrel_reader.export import FORMATS
from nimbrel_reader.hunt.cli import add_hunt_parser
from nimbrel_reader.selection import SHORTCUT_FIELDS, parse_tz_offset
from nimbrel_reader.streams import DEFAULT_BATCH_SIZE

#: The formats of commands that print rows: a table on a terminal, or a file's.
RESULT_FORMATS: tuple[str, ...] = ("table", *FORMATS)


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        raise CliError(f"{message} (see {self.prog} --help)", EXIT_USAGE)


def _whole(text: str, least: int, refusal: str) -> int:
    """The whole number `text` names, refused with "`refusal`: `text`" when below `least`."""
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < least:
        raise argparse.ArgumentTypeError(f"{refusal}: {text}")
    return value


def _positive(text: str) -> int:
    return _whole(text, 1, "must be at least 1")


def _not_negative(text: str) -> int:
    return _whole(text, 0, "must not be negative")


def _port(text: str) -> int:
    value = _not_negative(text)
    if value > 65535:
        raise argparse.ArgumentTypeError(f"not a port number: {text}")
    return value


def _offset(text: str) -> int:
    try:
        return parse_tz_offset(text)
    except ValueError as exc:
        raise argparse.ArgumentTypeError(str(exc)) from None


def event_output(p: argparse.ArgumentParser) -> None:
    """The output options of the commands that print events as `events` does (`events`, `search`)."""
    p.add_argument("--format", choices=RESULT_FORMATS,
                   help="output format (default: a table on a terminal, else from the suffix of -o, else JSON "
                        "lines); csv and parquet are written as export writes them")
    p.add_argument("--json", action="store_true", help="JSON lines even on a terminal (--format jsonl)")
    p.add_argument("--vertical", action="store_true", help="one field per line, nothing shortened")
    p.add_argument("-o", "--output", default="-", metavar="OUT",
                   help="write the events to this file (default: standard output)")
    p.add_argument("--force", action="store_true", help="replace OUT if it exists (never the log itself)")
    p.add_argument("--raw", action="store_true", help="CSV: write every cell exactly (see export)")


#: The filter grammar, shown by --help of the commands that select events.
FILTER_HELP = r"""filters:
  --where takes an expression (or @FILE holding it):
    FIELD OP VALUE, joined with and, or, not and ( )
    texts: == != (exact, any case)  ~ !~ (regular expression)  contains
    numbers, times, durations, truth values: == != < <= >= >
    values in '...' or "..." as they stand (backslashes too; '' for a quote)
    fields: see the fields command; also detail_text (the detail as shown)
    and parent.FIELD (a process field of the parent process)
  or a filter tree as JSON:
    leaf     [FIELD, OP, VALUE]   OP is == != < <= >= > for numbers, times and
                                  durations, "regex" (case-insensitive search)
                                  for texts; see the fields command
    branch   {"AND": [TREE, TREE, ...]}  {"OR": [TREE, TREE, ...]}  {"NOT": TREE}
  times in trees are YYYY-MM-DDThh:mm:ss[.fffffff] at UTC plus --tz.
  --pid, --tid, --process, --operation, --result, --path and --category take
  an exact value (texts in any case), *TEXT* (contains TEXT), a value with
  * wildcards (notepad*), or ~REGEX; --not before one excludes its value.
  --from and --to (both ends included) take an ISO date-time ("T" or a
  space; a zone such as Z or +05:00 is converted to --tz), a time of day on
  the log's first day (09:30, 09:30:05.25) or an offset from the first event
  (+90s, +5m, +2h).

examples:
  --where "process_name == powershell.exe and path ~ '\.ps1$' and not result == SUCCESS"
  --where 'parent.process_name == winword.exe or detail_text contains "Desired Access: Generic Write"'
  --where '["process_name", "regex", "^notepad\\.exe$"]'
  --where '{"AND": [["pid", "==", 1234], ["path", "regex", "\\.txt$"]]}'
  --where '{"NOT": ["result", "regex", "^SUCCESS$"]}'
  --process notepad.exe --result '~^(?!SUCCESS$)' --from 09:30 --to +90s
  --process '*note*' --not --result SUCCESS
"""


SQL_HELP = """\
tables:
  events     one row per selected event, a column per field (see the fields
             command; "stack" too); timestamp is the time as shown at --tz
  processes  one row per process (start_time, end_time as timestamps)
  modules    one row per module of each process (process_index, name, ...)
  Only the event columns the query uses are read. Needs DuckDB.

examples:
  "SELECT process_name, count(*) FROM events GROUP BY 1 ORDER BY 2 DESC LIMIT 10"
  "SELECT path, count(*) FROM events WHERE result <> 'SUCCESS' GROUP BY 1"
"""


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(prog=PROG, description="Read Process Monitor event logs (PML).")
    parser.add_argument("--version", action="version", version=f"{PROG} {__version__}")
    sub = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    def tz(p: argparse.ArgumentParser) -> None:
        p.add_argument("--tz", type=_offset, default=0, metavar="OFFSET",
                       help="show times at UTC plus this offset: seconds (3600) or a zone (+01:00, -05:30); "
                            "default 0")

    def filters(p: argparse.ArgumentParser) -> None:
        g = p.add_argument_group("selecting events (all given must hold)")
        g.add_argument("--where", metavar="FILTER",
                       help="filter expression, e.g. 'pid == 1234 and path ~ \"\\.txt$\"', or a tree as JSON "
                            "(or @FILE to read either from a file)")
        g.add_argument("--from", dest="start", metavar="TIME", help="events at or after TIME (see below)")
        g.add_argument("--to", dest="end", metavar="TIME", help="events at or before TIME")
        for name, (field, numeric) in SHORTCUT_FIELDS.items():
            what = "whole number" if numeric else "exact text (any case), *TEXT* (contains), * wildcards or ~REGEX"
            g.add_argument(f"--{name}", action=ShortcutValue, metavar="N" if numeric else "TEXT",
                           help=f"{field} is this {what}; repeat for any of several")
        g.add_argument("--not", dest=NEGATE_NEXT, nargs=0, action=NegateNext, default=False,
                       help="the shortcut option after it excludes its value (--not --result SUCCESS)")
        tz(p)

    def threads(p: argparse.ArgumentParser) -> None:
        p.add_argument("--threads", type=_positive, metavar="N",
                       help="threads that scan and decode events (DuckDB's own follow it); default: every core")

    def limit(p: argparse.ArgumentParser) -> None:
        p.add_argument("--limit", type=_not_negative, metavar="N", help="only the first N matching events")

    def merge(p: argparse.ArgumentParser) -> None:
        p.add_argument("--merge", action="store_true",
                       help="several logs: merge their events into one timeline by timestamp (equal times keep "
                            "each log's order; a log whose times go back keeps its own order)")

    def selection(p: argparse.ArgumentParser) -> None:
        p.add_argument("--fields", action="append", metavar="F,F,...",
                       help="fields to output, comma-separated ('all' for every field; see the fields command)")
        filters(p)
        p.add_argument("--batch-size", type=_positive, default=DEFAULT_BATCH_SIZE, metavar="N",
                       help=f"events read at a time (default {DEFAULT_BATCH_SIZE})")

    p = sub.add_parser("info", help="system details, counts and time span")
    p.add_argument("log", metavar="LOG")
    tz(p)
    p.add_argument("--json", action="store_true", help="print one JSON object")
    p.set_defaults(run=cmd_info)

    p = sub.add_parser("processes", help="the processes of the log")
    p.add_argument("log", metavar="LOG")
    p.add_argument("--modules", action="store_true", help="list the modules of each process")
    p.add_argument("--tree", action="store_true", help="show processes under their parents")
    tz(p)
    p.add_argument("--json", action="store_true", help="print one JSON object per process")
    p.add_argument("--vertical", action="store_true", help="one field per line, nothing shortened")
    p.set_defaults(run=cmd_processes)

    logs_help = "log files or glob patterns; several are read as one, in the order of their first event, " \
                "with a \"log\" column naming each event's log"
    p = sub.add_parser("events", help="print events: a table on a terminal, else JSON lines", epilog=FILTER_HELP,
                       formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("logs", nargs="+", metavar="LOG", help=logs_help)
    selection(p)
    limit(p)
    threads(p)
    merge(p)
    event_output(p)
    p.set_defaults(run=cmd_events, no_progress=True)

    p = sub.add_parser("search", help="events whose process name, command line, path or detail contain a text",
                       description="Prints the events whose process name, command line, path or detail (as\n"
                                   "shown) contain any of the texts, ignoring ASCII case, as the events command\n"
                                   "prints them. Network paths are searched with addresses and ports as numbers.",
                       epilog=FILTER_HELP, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("words", nargs="+", metavar="[TEXT] LOG",
                   help="the text to search for (unless -e or -f gives the texts), then the logs or patterns")
    p.add_argument("-e", dest="texts", action="append", metavar="TEXT", help="a text to search for; repeat for several")
    p.add_argument("-f", dest="text_files", action="append", metavar="FILE",
                   help="a file of texts to search for, one per line (blank lines skipped)")
    p.add_argument("-v", dest="invert", action="store_true", help="the events that contain none of the texts")
    p.add_argument("-C", dest="context", type=_not_negative, default=0, metavar="N",
                   help="also the N events before and after each match (one log)")
    selection(p)
    limit(p)
    threads(p)
    merge(p)
    event_output(p)
    p.set_defaults(run=cmd_search, no_progress=True)

    p = sub.add_parser("export", help="write events to a CSV, JSON lines or Parquet file", epilog=FILTER_HELP,
                       formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("logs", nargs="+", metavar="LOG", help=logs_help)
    p.add_argument("-o", "--output", required=True, metavar="OUT", help="output file ('-' for standard output)")
    p.add_argument("--format", choices=FORMATS,
                   help="output format (default: from the suffix of OUT; CSV for standard output)")
    p.add_argument("--force", action="store_true", help="replace OUT if it exists (never the log itself)")
    p.add_argument("--raw", action="store_true",
                   help="CSV: write every cell exactly (by default a text starting with = + - @ tab or CR, "
                        "which a spreadsheet may run as a formula, gets a leading ')")
    selection(p)
    limit(p)
    threads(p)
    merge(p)
    p.add_argument("--no-progress", action="store_true", help="no progress bar, even on a terminal")
    p.set_defaults(run=cmd_export)

    p = sub.add_parser("view", help="explore the log in a web browser (a local page on 127.0.0.1)")
    p.add_argument("log", metavar="LOG")
    p.add_argument("--port", type=_port, default=0, metavar="N", help="port to listen on (default: a free one)")
    p.add_argument("--no-browser", action="store_true", help="only print the page's address")
    p.add_argument("--threads", type=_not_negative, default=0, metavar="N",
                   help="threads that scan events (default 0: every core)")
    tz(p)
    p.set_defaults(run=cmd_view)

    p = sub.add_parser("count", help="print the number of matching events", epilog=FILTER_HELP,
                       formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("logs", nargs="+", metavar="LOG", help="log files or glob patterns (their counts are summed)")
    filters(p)
    limit(p)
    threads(p)
    p.set_defaults(run=cmd_count)

    def result_output(p: argparse.ArgumentParser) -> None:
        p.add_argument("--format", choices=RESULT_FORMATS,
                       help="output format (default: a table on a terminal, else from the suffix of -o, else CSV)")
        p.add_argument("-o", "--output", default="-", metavar="OUT",
                       help="write the rows to this file (default: standard output)")
        p.add_argument("--force", action="store_true", help="replace OUT if it exists (never the log itself)")
        p.add_argument("--raw", action="store_true",
                       help="CSV: write every cell exactly (by default a text starting with = + - @ tab or CR "
                            "gets a leading ')")
        p.add_argument("--max-rows", type=_positive, default=1000, metavar="N",
                       help="rows shown in a terminal table (default 1000)")
        p.add_argument("--vertical", action="store_true", help="a table: one field per line, nothing shortened")
        threads(p)

    p = sub.add_parser("sql", help="run an SQL query over the tables events, processes and modules",
                       epilog=SQL_HELP + "\n" + FILTER_HELP, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("logs", nargs="+", metavar="LOG|DIR",
                   help="logs or patterns (several: one set, every table with a log column), or a dataset "
                        "directory written by convert (its events, with computer and date)")
    p.add_argument("query", metavar="QUERY", help="one SELECT statement (or @FILE holding it), after the logs")
    filters(p)
    limit(p)
    result_output(p)
    p.set_defaults(run=cmd_sql)

    p = sub.add_parser("summary", help="events per process, operation, result and path (and files, registry, "
                                       "network)", epilog=FILTER_HELP,
                       formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("logs", nargs="+", metavar="LOG", help="logs or patterns (several: one set, processes by log)")
    filters(p)
    p.add_argument("--files", action="store_true", help="per file: opens, reads and writes with bytes, deletes, results")
    p.add_argument("--registry", action="store_true", help="per key: opens, queries, sets, deletes")
    p.add_argument("--network", action="store_true", help="per endpoint pair: sends and receives with bytes")
    p.add_argument("--top", type=_positive, default=10, metavar="N", help="rows per section (default 10)")
    p.add_argument("--by", metavar="FIELD", help="group the first table by this field instead of the process")
    limit(p)
    threads(p)
    p.add_argument("--vertical", action="store_true", help="one field per line, nothing shortened")
    p.add_argument("--json", action="store_true", help="print one JSON object")
    p.set_defaults(run=cmd_summary)

    p = sub.add_parser("stack", help="the call stack of one event, resolved to module+offset")
    p.add_argument("log", metavar="LOG")
    p.add_argument("event_index", metavar="EVENT_INDEX", type=_not_negative, help="the event's index (from 0)")
    p.add_argument("--json", action="store_true", help="print one JSON object")
    p.set_defaults(run=cmd_stack)

    p = sub.add_parser("convert", help="convert logs into a Parquet dataset, partitioned by computer and date")
    p.add_argument("logs", nargs="+", metavar="LOG", help="log files or glob patterns")
    p.add_argument("-o", "--output", required=True, metavar="DIR",
                   help="the dataset directory (created if missing); logs already in it are skipped")
    p.add_argument("--fields", action="append", metavar="F,F,...", help="fields to convert (default: all)")
    p.add_argument("--jobs", type=_positive, metavar="N", help="worker processes (default: the number of cores)")
    p.add_argument("--events-per-file", type=_positive, default=1_000_000, metavar="N",
                   help="events per Parquet file and per unit of work (default 1000000)")
    p.add_argument("--no-progress", action="store_true", help="no progress bar, even on a terminal")
    p.set_defaults(run=cmd_convert)

    add_hunt_parser(sub, _positive, tz)

    p = sub.add_parser("fields", help="list the event fields and their meaning")
    p.add_argument("--json", action="store_true", help="print one JSON object per field")
    p.set_defaults(run=cmd_fields)
    return parser
