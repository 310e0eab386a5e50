"""The command line: ``nimbrel-reader`` (or ``python -m nimbrel_reader``).

Every failure is reported as one line on standard error with a non-zero exit
code: 1 for a file or log that cannot be read or written, 2 for a bad
command line or filter, 130 after an interrupt.
"""

from __future__ import annotations

import argparse
import calendar
import json
import os
import re
import signal
import sys
import threading
import time
import warnings
from collections.abc import Callable, Sequence
from typing import IO, Any, NoReturn

from nimbrel_reader.columnar import EventScan
from nimbrel_reader.export import FORMATS, export_scan, format_from_path, write_stream
from nimbrel_reader.fields import CSV_FIELDS, DEFAULT_FIELDS, FIELDS, FilterTree, resolve_fields
from nimbrel_reader.log import DEFAULT_BATCH_SIZE, EventLog, EventStream, SkippedEventsWarning, describe_skipped
from nimbrel_reader.safe_output import OutputRefusedError, check_output

PROG = "nimbrel-reader"

EXIT_ERROR = 1
EXIT_USAGE = 2
EXIT_INTERRUPTED = 130
EXIT_BROKEN_PIPE = 141

# Characters that could steer a terminal or disguise text (controls, bidi
# overrides) or that UTF-8 cannot encode (surrogates). Log texts are hostile.
_UNSAFE = re.compile("[\x00-\x1f\x7f-\x9f\u061c\u200e\u200f\u2028\u2029\u202a-\u202e\u2066-\u2069\ud800-\udfff]")


def shown(text: str) -> str:
    """Text safe to print on a terminal: unsafe characters become \\xNN or \\uNNNN escapes."""
    return _UNSAFE.sub(lambda m: f"\\x{ord(m[0]):02x}" if ord(m[0]) < 0x100 else f"\\u{ord(m[0]):04x}", text)


def json_line(value: Any) -> str:
    """Compact-enough JSON on one line, with every unsafe character as a JSON escape."""
    return _UNSAFE.sub(lambda m: f"\\u{ord(m[0]):04x}", json.dumps(value, ensure_ascii=False))


class CliError(Exception):
    """A failure to report as one line, with its exit code."""

    def __init__(self, message: str, code: int = EXIT_ERROR) -> None:
        super().__init__(message)
        self.code = code


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        raise CliError(f"{message} (see {self.prog} --help)", EXIT_USAGE)


# ---------------------------------------------------------------- arguments


def _positive(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1: {text}")
    return value


def _not_negative(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"must not be negative: {text}")
    return value


def _offset(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number of seconds: {text!r}") from None
    if not -(2**31) <= value < 2**31:
        raise argparse.ArgumentTypeError(f"offset out of range: {text}")
    return value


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
    return EventLog(path)


def _filtered_events(log: EventLog, args: argparse.Namespace, fields: list[str] | None,
                     limit: int | None = None) -> Any:
    where = _where(args.where)
    try:
        return log.events(fields, where, args.tz, args.batch_size, limit=limit)
    except (ValueError, RuntimeError) as exc:
        raise CliError(f"bad filter: {exc}", EXIT_USAGE) from None


def _report_skipped(stream: EventStream | EventScan) -> None:
    """Names on standard error the events a damaged log kept from being read."""
    if stream.skipped_count:
        _report(f"warning: {describe_skipped(stream.skipped_count, stream.skipped)}")


# ---------------------------------------------------------------- times


def _ticks(timestamp: str) -> int | None:
    """100-ns ticks since 1970 of a shown timestamp (the offset does not matter for differences)."""
    head, dot, fraction = timestamp.rpartition(".")
    date, t, clock = head.partition("T")
    if not dot or not t:
        return None
    try:
        y, mo, d = (int(x) for x in date.split("-"))
        h, mi, s = (int(x) for x in clock.split(":"))
        return calendar.timegm((y, mo, d, h, mi, s, 0, 0, 0)) * 10_000_000 + int(fraction)
    except ValueError:
        return None


def _span_text(ticks: int) -> str:
    seconds, fraction = divmod(ticks, 10_000_000)
    minutes, s = divmod(seconds, 60)
    hours, m = divmod(minutes, 60)
    days, h = divmod(hours, 24)
    text = f"{h}:{m:02d}:{s:02d}.{fraction:07d}"
    return f"{days} day{'s' if days != 1 else ''}, {text}" if days else text


# ---------------------------------------------------------------- progress


class ProgressBar:
    """A one-line progress display on a terminal: events done, rate and time left."""

    WIDTH = 24

    def __init__(self, stream: IO[str], interval: float = 0.2, clock: Callable[[], float] = time.monotonic) -> None:
        self.stream = stream
        self.interval = interval
        self.clock = clock
        self.start = clock()
        self.last = -interval
        self.done = 0
        self.total = 0
        self.shown = False

    def __call__(self, done: int, total: int) -> None:
        self.done, self.total = done, total
        now = self.clock()
        if now - self.last >= self.interval or done >= total:
            self.last = now
            self.stream.write("\r" + self.line(now) + "\x1b[K")
            self.stream.flush()
            self.shown = True

    def line(self, now: float) -> str:
        done, total = self.done, self.total
        elapsed = max(now - self.start, 1e-9)
        rate = done / elapsed
        part = done / total if total else 1.0
        filled = int(part * self.WIDTH)
        bar = "#" * filled + "." * (self.WIDTH - filled)
        if done >= total:
            eta = "done"
        elif rate > 0:
            eta = "ETA " + _clock(int((total - done) / rate))
        else:
            eta = "ETA --:--"
        return f"[{bar}] {done:,}/{total:,} events {part:4.0%}  {rate:,.0f} events/s  {eta}"

    def finish(self) -> None:
        if self.shown:
            self.stream.write("\n")
            self.stream.flush()


def _clock(seconds: int) -> str:
    m, s = divmod(seconds, 60)
    h, m = divmod(m, 60)
    return f"{h}:{m:02d}:{s:02d}" if h else f"{m:02d}:{s:02d}"


def _progress_for(args: argparse.Namespace) -> ProgressBar | None:
    """A progress bar on standard error when that is a terminal."""
    if args.no_progress or not sys.stderr.isatty():
        return None
    return ProgressBar(sys.stderr)


# ---------------------------------------------------------------- commands


def cmd_info(args: argparse.Namespace) -> int:
    with _open(args.log) as log:
        details = log.system_details
        processes = len(log.processes())
        events = log.event_count
        span = log.time_span(args.tz)
    if args.json:
        print(json_line({"log": args.log, "system": details, "processes": processes, "events": events,
                         "first_event": span[0] if span else None, "last_event": span[1] if span else None}))
        return 0
    rows = [("Log", args.log), *details.items(), ("Processes", f"{processes:,}"), ("Events", f"{events:,}")]
    if span:
        rows += [("First event", span[0]), ("Last event", span[1])]
        first, last = _ticks(span[0]), _ticks(span[1])
        if first is not None and last is not None and last >= first:
            rows.append(("Time span", _span_text(last - first)))
    width = max(len(k) for k, _ in rows) + 2
    for key, value in rows:
        print(f"{shown(key + ':'):<{width}}{shown(value)}")
    return 0


def cmd_processes(args: argparse.Namespace) -> int:
    with _open(args.log) as log:
        processes = log.processes(args.tz)
        by_index = {p["process_index"]: p for p in processes}
        if args.tree:
            order = [(depth, by_index[i]) for depth, i in log.process_tree().walk()]
        else:
            order = [(0, p) for p in processes]
        modules = {p["process_index"]: log.process_modules(p["process_index"]) for p in processes} if args.modules else {}
    if args.json:
        for depth, p in order:
            row = dict(p)
            if args.tree:
                row["depth"] = depth
            if args.modules:
                row["modules"] = modules[p["process_index"]]
            print(json_line(row))
        return 0
    names = [_indent(depth) + shown(p["process_name"]) for depth, p in order]
    # Only names up to a fixed width line up; a longer one pushes its line
    # out, so one hostile name does not pad every other line.
    name_width = max([len("PROCESS"), *(len(n) for n in names if len(n) <= NAME_COLUMN)])
    print(f"{'INDEX':>7} {'PID':>7} {'PPID':>7} {'SESSION':>7}  {'START':<27}  {'PROCESS':<{name_width}}  COMMAND LINE")
    for (depth, p), name in zip(order, names):
        print(f"{p['process_index']:>7} {p['pid']:>7} {p['parent_pid']:>7} {p['session']:>7}  "
              f"{shown(p['start_time']):<27}  {name:<{name_width}}  {shown(p['command_line'])}".rstrip())
        for m in modules.get(p["process_index"], ()):
            extra = "  ".join(shown(m[k]) for k in ("version", "company") if m[k])
            print(f"{'':>33}{'  ' * min(depth, MAX_INDENT_DEPTH)}0x{m['base_address']:016x} {m['size']:>#10x}  "
                  f"{shown(m['path'])}" + (f"  {extra}" if extra else ""))
    return 0


#: Tree levels shown by indentation; deeper processes are indented as deep
#: as this and carry their depth, so output stays linear in the process count.
MAX_INDENT_DEPTH = 20
#: The widest process name (with its indentation) the name column is padded to.
NAME_COLUMN = 48


def _indent(depth: int) -> str:
    if depth <= MAX_INDENT_DEPTH:
        return "  " * depth
    return "  " * MAX_INDENT_DEPTH + f"[{depth}] "


def cmd_events(args: argparse.Namespace) -> int:
    fields = _fields(args.fields)
    with _open(args.log) as log:
        stream = _filtered_events(log, args, fields, args.limit)
        out = sys.stdout
        for rows in stream.batches():
            out.write("".join(json_line(row) + "\n" for row in rows))
        out.flush()
        _report_skipped(stream)
    return 0


def cmd_export(args: argparse.Namespace) -> int:
    fmt = args.format or format_from_path(args.output)
    if fmt is None:
        raise CliError(f"cannot tell the format from {args.output!r}: give --format {'|'.join(FORMATS)}", EXIT_USAGE)
    try:  # before anything is read
        check_output(args.output, inputs=[args.log], overwrite=args.force, overwrite_hint="--force")
    except OutputRefusedError as exc:
        raise CliError(str(exc)) from None
    fields = _fields(args.fields) or list(CSV_FIELDS if fmt == "csv" else DEFAULT_FIELDS)
    if fmt == "parquet":
        try:
            from nimbrel_reader import arrow
        except ImportError as exc:
            raise CliError(str(exc)) from None
        try:
            arrow.zone(args.tz)
        except ValueError as exc:
            raise CliError(str(exc), EXIT_USAGE) from None
        if args.output == "-":
            raise CliError("Parquet cannot be written to standard output", EXIT_USAGE)
    with _open(args.log) as log:
        try:
            stream = export_scan(log, fmt, fields, _where(args.where), args.tz, args.batch_size, raw=args.raw)
        except (ValueError, RuntimeError) as exc:
            raise CliError(f"bad filter: {exc}", EXIT_USAGE) from None
        progress = _progress_for(args)
        interrupted = threading.Event()

        def on_interrupt(signum: int, frame: Any) -> None:
            if interrupted.is_set():
                raise KeyboardInterrupt  # a second interrupt stops at once
            interrupted.set()

        # Signal handlers can only be set on the main thread; a None handler was set outside Python.
        in_main = threading.current_thread() is threading.main_thread() and signal.getsignal(signal.SIGINT) is not None
        previous = signal.signal(signal.SIGINT, on_interrupt) if in_main else None
        try:
            written = write_stream(stream, args.output, fmt, overwrite=args.force, overwrite_hint="--force",
                                   raw=args.raw, progress=progress, stop=interrupted.is_set)
        except OutputRefusedError as exc:
            raise CliError(str(exc)) from None
        except OSError as exc:
            if isinstance(exc, BrokenPipeError):
                raise
            raise CliError(f"cannot write {args.output}: {exc.strerror or exc}") from None
        finally:
            if in_main:
                signal.signal(signal.SIGINT, previous)
            if progress:
                progress.finish()
    _report_skipped(stream)
    if interrupted.is_set():
        raise CliError(f"interrupted: wrote {written:,} of {stream.total:,} events to {args.output}", EXIT_INTERRUPTED)
    if progress:
        print(f"wrote {written:,} events to {shown(args.output)}", file=sys.stderr)
    return 0


def cmd_fields(args: argparse.Namespace) -> int:
    if args.json:
        for f in FIELDS.values():
            print(json_line({"name": f.name, "type": f.type, "title": f.title, "filter": f.filter.split(),
                             "meaning": f.meaning}))
        return 0
    width = max(map(len, FIELDS)) + 2
    for f in FIELDS.values():
        ops = f.filter or "not filterable"
        print(f"{f.name:<{width}}{f.type:<11}{ops}")
        print(f"{'':<{width}}{f.meaning}")
    return 0


# ---------------------------------------------------------------- parser


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(prog=PROG, description="Read Process Monitor event logs (PML).")
    sub = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    def tz(p: argparse.ArgumentParser) -> None:
        p.add_argument("--tz", type=_offset, default=0, metavar="SECONDS",
                       help="show times at UTC plus this many seconds (default 0)")

    def selection(p: argparse.ArgumentParser) -> None:
        p.add_argument("--fields", action="append", metavar="F,F,...",
                       help="fields to output, comma-separated ('all' for every field; see the fields command)")
        p.add_argument("--where", metavar="JSON",
                       help="filter tree as JSON, e.g. '[\"pid\", \"==\", 1234]' (or @FILE to read it from a file)")
        tz(p)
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
    p.set_defaults(run=cmd_processes)

    p = sub.add_parser("events", help="print events as JSON lines")
    p.add_argument("log", metavar="LOG")
    selection(p)
    p.add_argument("--limit", type=_not_negative, metavar="N", help="stop after N events")
    p.set_defaults(run=cmd_events)

    p = sub.add_parser("export", help="write events to a CSV, JSON lines or Parquet file")
    p.add_argument("log", metavar="LOG")
    p.add_argument("-o", "--output", required=True, metavar="OUT", help="output file ('-' for standard output)")
    p.add_argument("--format", choices=FORMATS, help="output format (default: from the suffix of OUT)")
    p.add_argument("--force", action="store_true", help="replace OUT if it exists (never the log itself)")
    p.add_argument("--raw", action="store_true",
                   help="CSV: write every cell exactly (by default a text starting with = + - @ tab or CR, "
                        "which a spreadsheet may run as a formula, gets a leading ')")
    selection(p)
    p.add_argument("--no-progress", action="store_true", help="no progress bar, even on a terminal")
    p.set_defaults(run=cmd_export)

    p = sub.add_parser("fields", help="list the event fields and their meaning")
    p.add_argument("--json", action="store_true", help="print one JSON object per field")
    p.set_defaults(run=cmd_fields)
    return parser


def _report(message: str) -> None:
    sys.stderr.write(f"{PROG}: {shown(message)}\n")
    sys.stderr.flush()


def _quiet_stdout() -> None:
    # Nothing more can reach a closed pipe; keep the interpreter's final flush quiet.
    if sys.stdout is sys.__stdout__ and sys.stdout is not None:
        try:
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, sys.stdout.fileno())
        except (OSError, ValueError):
            pass


def main(argv: Sequence[str] | None = None) -> int:
    """Runs the command line; returns the exit code."""
    if hasattr(sys.stdout, "reconfigure"):
        sys.stdout.reconfigure(errors="backslashreplace")
    try:
        args = build_parser().parse_args(argv)
    except CliError as exc:
        _report(f"error: {exc}")
        return exc.code
    except SystemExit as exc:  # --help
        return exc.code if isinstance(exc.code, int) else 0
    try:
        with warnings.catch_warnings():
            # Skipped events are reported by the commands, in their own words.
            warnings.simplefilter("ignore", SkippedEventsWarning)
            code: int = args.run(args)
        sys.stdout.flush()
        return code
    except CliError as exc:
        _report(str(exc) if exc.code == EXIT_INTERRUPTED else f"error: {exc}")
        return exc.code
    except BrokenPipeError:
        _quiet_stdout()
        return EXIT_BROKEN_PIPE
    except KeyboardInterrupt:
        _report("interrupted")
        return EXIT_INTERRUPTED
    except (OSError, RuntimeError, ValueError, IndexError, ImportError, UnicodeError, MemoryError) as exc:
        _report(f"error: {exc}")
        return EXIT_ERROR
    except Exception as exc:  # never a traceback for a user: name the failure instead
        _report(f"error: unexpected {type(exc).__name__}: {exc}")
        return EXIT_ERROR
