"""The command line: ``nimbrel-reader`` (or ``python -m nimbrel_reader``).

Every failure is reported as one line on standard error with a non-zero exit
code: 1 for a file or log that cannot be read or written, 2 for a bad
command line or filter, 130 after an interrupt.
"""

from __future__ import annotations

import argparse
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

from nimbrel_reader._version import __version__
from nimbrel_reader.columnar import EventScan
from nimbrel_reader.export import FORMATS, export_stream, format_from_path, write_stream
from nimbrel_reader.fields import CSV_FIELDS, DEFAULT_FIELDS, FIELDS, FilterTree, resolve_fields, shown_ticks
from nimbrel_reader.log import DEFAULT_BATCH_SIZE, EventLog, EventStream, SkippedEventsWarning, describe_skipped
from nimbrel_reader.many import LogSet, ManyEventStream, expand_paths
from nimbrel_reader.safe_output import OutputRefusedError, check_output
from nimbrel_reader.selection import SHORTCUT_FIELDS, all_of, parse_tz_offset, shortcuts_tree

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


# ---------------------------------------------------------------- times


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


def _progress_for(args: argparse.Namespace) -> Any:
    """A progress display on standard error when that is a terminal (rich's, or a plain line without rich)."""
    if args.no_progress or not sys.stderr.isatty():
        return None
    from nimbrel_reader import terminal

    return terminal.RichProgress(sys.stderr) if terminal.available() else ProgressBar(sys.stderr)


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
        first, last = shown_ticks(span[0]), shown_ticks(span[1])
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


def _terminal_rich() -> Any:
    """The terminal module when standard output is a terminal and rich is there, else None."""
    if not sys.stdout.isatty():
        return None
    from nimbrel_reader import terminal

    return terminal if terminal.available() else None


def _cell(value: Any) -> str:
    if isinstance(value, dict):
        value = json.dumps(value, ensure_ascii=False) if value else ""
    elif isinstance(value, list):
        value = " ".join(f"0x{v:x}" if isinstance(v, int) else str(v) for v in value)
    return shown(str(value))


def cmd_events(args: argparse.Namespace) -> int:
    fields = _fields(args.fields)
    terminal = None if args.json else _terminal_rich()
    paths, as_set = _log_paths(args.logs)
    with _open_logs(paths, as_set) as log:
        stream = _filtered_events(log, args, fields, args.limit)
        if terminal is not None:
            lead = ["log"] if "log" in stream.fields else []
            columns = [*lead, "event_index", *(f for f in stream.fields if f not in ("event_index", "log"))]
            table = terminal.EventTable(columns)
            for rows in stream.batches():
                table.write([[_cell(row[c]) for c in columns] for row in rows],
                            [row["result"] for row in rows] if "result" in columns else None)
        else:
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
    paths, as_set = _log_paths(args.logs)
    try:  # before anything is read
        check_output(args.output, inputs=paths, overwrite=args.force, overwrite_hint="--force")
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
    with _open_logs(paths, as_set) as log:
        if isinstance(log, LogSet):
            stream = _filtered_events(log, args, fields)
        else:
            where = _selection(args)
            try:
                stream = export_stream(log, fmt, fields, where, args.tz, args.batch_size, raw=args.raw,
                                       start=args.start, end=args.end)
            except (ValueError, RuntimeError) as exc:
                raise CliError(f"bad filter: {exc}", EXIT_USAGE) from None
        progress = _progress_for(args)
        interrupted, restore = _interrupt_flag()
        try:
            written = write_stream(stream, args.output, fmt, inputs=paths, overwrite=args.force,
                                   overwrite_hint="--force",
                                   raw=args.raw, progress=progress, stop=interrupted.is_set)
        except OutputRefusedError as exc:
            raise CliError(str(exc)) from None
        except OSError as exc:
            if isinstance(exc, BrokenPipeError):
                raise
            raise CliError(f"cannot write {args.output}: {exc.strerror or exc}") from None
        finally:
            restore()
            if progress:
                progress.finish()
    _report_skipped(stream)
    if interrupted.is_set():
        raise CliError(f"interrupted: wrote {written:,} of {stream.total:,} events to {args.output}", EXIT_INTERRUPTED)
    if progress:
        print(f"wrote {written:,} events to {shown(args.output)}", file=sys.stderr)
    return 0


def cmd_view(args: argparse.Namespace) -> int:
    from nimbrel_reader.viewer.data import ViewData
    from nimbrel_reader.viewer.listen import Listener

    if not os.path.exists(args.log):
        raise CliError(f"no such file: {args.log}")
    data = ViewData(args.log, args.tz, args.threads)
    try:
        listener = Listener(args.port)
    except OSError as exc:
        data.close()
        raise CliError(f"cannot listen on 127.0.0.1 port {args.port}: {exc.strerror or exc}") from None
    # The address alone on the first line, for people and for scripts that
    # start the viewer; the server's code loads while a browser connects.
    print(listener.url, flush=True)
    server = None
    try:
        from nimbrel_reader.viewer.server import ViewServer

        server = ViewServer(data, listener=listener)
        _report("viewing the log; press Ctrl-C to stop")
        if not args.no_browser:
            import webbrowser

            webbrowser.open(server.url)
        server.serve_forever()
    except KeyboardInterrupt:
        _report("stopped")
    finally:
        if server is not None:
            server.server_close()
        else:
            listener.close()
        # A filter still running reads the mapped log: then the log is left for the exit to release.
        data.close(timeout=2.0)
    return 0


def cmd_count(args: argparse.Namespace) -> int:
    where = _selection(args)
    paths, as_set = _log_paths(args.logs)
    with _open_logs(paths, as_set) as log:
        try:
            n = log.count(where, args.tz, start=args.start, end=args.end)
        except (ValueError, RuntimeError) as exc:
            raise CliError(f"bad filter: {exc}", EXIT_USAGE) from None
    print(n)
    return 0


def cmd_stack(args: argparse.Namespace) -> int:
    with _open(args.log) as log:
        core = log.core
        if args.event_index >= core.event_count:
            raise CliError(f"no event {args.event_index}: the log has {core.event_count:,} events")
        row = core.read_events_batch([args.event_index], ["process_index", "stacktrace"], 0)[0]
        frames = log.stack_resolver().frames(row["process_index"], row["stacktrace"])
    if args.json:
        print(json_line({"event_index": args.event_index, "stack": frames, "stacktrace": row["stacktrace"]}))
        return 0
    width = max((len(shown(f)) for f in frames), default=0)
    for n, (frame, address) in enumerate(zip(frames, row["stacktrace"])):
        print(f"{n:>3}  {shown(frame):<{width}}  0x{address:016x}")
    return 0


def _sql_module() -> Any:
    try:
        from nimbrel_reader import sql
    except ImportError as exc:
        raise CliError(str(exc)) from None
    return sql


def _result_format(args: argparse.Namespace) -> str:
    """--format, or by default a table on a terminal, else the suffix of -o, else CSV."""
    if args.format:
        return str(args.format)
    if args.output != "-":
        return format_from_path(args.output) or "csv"
    return "table" if sys.stdout.isatty() else "csv"


def _check_result_output(args: argparse.Namespace) -> str:
    """The output format; refuses, before anything is read, what cannot be written."""
    fmt = _result_format(args)
    if fmt == "table" and args.output != "-":
        raise CliError("a table is for the terminal: give --format csv, jsonl or parquet with -o", EXIT_USAGE)
    if fmt == "parquet" and args.output == "-":
        raise CliError("Parquet cannot be written to standard output: give -o FILE", EXIT_USAGE)
    if args.output != "-":
        try:
            check_output(args.output, inputs=[args.log], overwrite=args.force, overwrite_hint="--force")
        except OutputRefusedError as exc:
            raise CliError(str(exc)) from None
    return fmt


def _emit_query(con: Any, query: str, fmt: str, args: argparse.Namespace) -> None:
    """Runs a query on a DuckDB connection and prints or writes its rows as the options ask."""
    from nimbrel_reader.results import query_rows, write_query

    if fmt == "table":
        columns, rows = query_rows(con, query, args.max_rows + 1)
        print_table(columns, list(rows), args.max_rows)
        return
    try:
        write_query(con, query, args.output, fmt, inputs=[args.log], overwrite=args.force, overwrite_hint="--force",
                    raw=args.raw)
    except OutputRefusedError as exc:
        raise CliError(str(exc)) from None


def print_table(columns: list[str], rows: list[tuple[Any, ...]], max_rows: int, title: str | None = None) -> None:
    """Rows as an aligned table (fitted to a terminal with rich); texts are made safe for the terminal."""
    from nimbrel_reader.results import cell_text

    shown_rows = [[shown(cell_text(v)) for v in row] for row in rows[:max_rows]]
    names = [shown(c) for c in columns]
    terminal = _terminal_rich()
    if terminal is not None:
        terminal.print_table(names, shown_rows, title=title)
        if len(rows) > max_rows:
            _report(f"showing the first {max_rows:,} rows; --max-rows N shows more, --format csv|jsonl all")
        return
    if title:
        print(title)
    widths = [min(max([len(n), *(len(r[i]) for r in shown_rows)]), TABLE_CELL) for i, n in enumerate(names)]
    print("  ".join(n.ljust(w) for n, w in zip(names, widths)).rstrip())
    print("  ".join("-" * w for w in widths))
    for r in shown_rows:
        print("  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip())
    if len(rows) > max_rows:
        _report(f"showing the first {max_rows:,} rows; --max-rows N shows more, --format csv|jsonl all")


#: The widest a terminal table pads a column to; longer cells push their line out.
TABLE_CELL = 60


def _query_text(text: str) -> str:
    if text.startswith("@"):
        try:
            with open(text[1:], encoding="utf-8") as f:
                return f.read()
        except OSError as exc:
            raise CliError(f"cannot read query file {text[1:]}: {exc.strerror}", EXIT_USAGE) from None
    return text


def cmd_sql(args: argparse.Namespace) -> int:
    sql = _sql_module()
    query = _query_text(args.query)
    where = _selection(args)
    fmt = _check_result_output(args)
    if os.path.isdir(args.log):
        return _sql_dataset(args, query, where, fmt)
    with _open(args.log) as log:
        try:
            con, stream = sql.connect(log, query, where, args.tz, start=args.start, end=args.end,
                                      threads=args.threads, materialize=False)
        except sql.QueryError as exc:
            raise CliError(f"bad query: {exc}", EXIT_USAGE) from None
        except (ValueError, RuntimeError) as exc:
            raise CliError(f"bad filter: {exc}", EXIT_USAGE) from None
        try:
            _emit_query(con, query, fmt, args)
        except sql.duckdb.Error as exc:
            raise CliError(f"query failed: {' '.join(str(exc).split())}") from None
        finally:
            con.close()
    _report_skipped(stream)
    return 0


def _sql_dataset(args: argparse.Namespace, query: str, where: FilterTree | None, fmt: str) -> int:
    """A query over a converted dataset: its events, with "computer" and "date", are the view events."""
    from nimbrel_reader import datasets

    if where is not None or args.start is not None or args.end is not None:
        raise CliError("filter options select events of logs; over a dataset, say it in the query's WHERE",
                       EXIT_USAGE)
    try:
        con = datasets.dataset(args.log)
    except (FileNotFoundError, ValueError) as exc:
        raise CliError(str(exc)) from None
    try:
        _emit_query(con, query, fmt, args)
    except sql_error() as exc:
        raise CliError(f"query failed: {' '.join(str(exc).split())}") from None
    finally:
        con.close()
    return 0


def sql_error() -> type[Exception]:
    import duckdb

    return duckdb.Error


def _interrupt_flag() -> tuple[threading.Event, Callable[[], None]]:
    """An event set by the first Ctrl-C (a second one stops at once), and the function that restores the handler."""
    interrupted = threading.Event()

    def on_interrupt(signum: int, frame: Any) -> None:
        if interrupted.is_set():
            raise KeyboardInterrupt
        interrupted.set()

    # Signal handlers can only be set on the main thread; a None handler was set outside Python.
    if threading.current_thread() is not threading.main_thread() or signal.getsignal(signal.SIGINT) is None:
        return interrupted, lambda: None
    previous = signal.signal(signal.SIGINT, on_interrupt)
    return interrupted, lambda: signal.signal(signal.SIGINT, previous)


def cmd_convert(args: argparse.Namespace) -> int:
    from nimbrel_reader import datasets as dataset

    fields = _fields(args.fields) or "all"
    try:
        paths = expand_paths(args.logs)
    except FileNotFoundError as exc:
        raise CliError(f"no such file: {exc.filename}") from None
    progress = _progress_for(args)
    failed: list[str] = []

    def on_log(result: dataset.LogResult) -> None:
        if progress and getattr(progress, "shown", False):
            sys.stderr.write("\r\x1b[K")
        if result.status == "failed":
            failed.append(result.path)
            _report(f"error: {result.path}: {result.error}" if result.path not in (result.error or "")
                    else f"error: {result.error}")
            return
        files = len(result.files)
        what = "already in the dataset" if result.status == "unchanged" else "converted"
        print(f"{what}: {shown(result.path)} ({result.events:,} events, {files} file{'s' if files != 1 else ''})",
              flush=True)
        if result.skipped_events:
            _report(f"warning: {result.path}: skipped {result.skipped_events:,} unreadable events: {result.error}")

    interrupted, restore = _interrupt_flag()
    try:
        results = dataset.convert(paths, args.output, fields, jobs=args.jobs, events_per_file=args.events_per_file,
                                  progress=progress, on_log=on_log, stop=interrupted.is_set)
    except dataset.ConvertError as exc:
        raise CliError(str(exc)) from None
    except KeyboardInterrupt:
        raise CliError("interrupted: the logs reported as converted are in the dataset; run the same command "
                       "again to convert the others", EXIT_INTERRUPTED) from None
    finally:
        restore()
        if progress:
            progress.finish()
    if failed:
        raise CliError(f"{len(failed)} of {len(results)} logs failed")
    return 0


def cmd_summary(args: argparse.Namespace) -> int:
    _sql_module()
    from nimbrel_reader import summary

    where = _selection(args)
    if args.by is not None and args.by not in summary.BY_FIELDS:
        raise CliError(f"--by {args.by}: choose one of {', '.join(summary.BY_FIELDS)}", EXIT_USAGE)
    with _open(args.log) as log, warnings.catch_warnings(record=True) as caught:
        # Each section warns of the events it could not read; the one that
        # read the most names them all (the first section reads every event chosen).
        warnings.simplefilter("always", SkippedEventsWarning)
        try:
            result = log.summary(where, args.tz, start=args.start, end=args.end, top=args.top, by=args.by,
                                 files=args.files, registry=args.registry, network=args.network,
                                 threads=args.threads)
        except (ValueError, RuntimeError) as exc:
            raise CliError(f"bad filter: {exc}", EXIT_USAGE) from None
    for w in caught:
        if not isinstance(w.message, SkippedEventsWarning):
            warnings.showwarning(w.message, w.category, w.filename, w.lineno, w.file, w.line)
    skipped = [w.message for w in caught if isinstance(w.message, SkippedEventsWarning)]
    if skipped:
        most = max(skipped, key=lambda m: m.count)
        _report(f"warning: {describe_skipped(most.count, most.skipped)}")
    if args.json:
        from nimbrel_reader.results import json_value

        print(json_line(json_value(result)))
        return 0
    for n, (name, rows) in enumerate(result.items()):
        if n:
            print()
        columns = list(rows[0]) if rows else ["(no events)"]
        print_table(columns, [tuple(r.values()) for r in rows], len(rows), SUMMARY_TITLES.get(name, name))
    return 0


SUMMARY_TITLES = {
    "processes": "Events per process", "operations": "Events per operation and result", "paths": "Top paths",
    "files": "Files", "registry": "Registry keys", "network": "Network endpoints",
}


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


#: The filter grammar, shown by --help of the commands that select events.
FILTER_HELP = r"""filters:
  --where takes a filter tree as JSON (or @FILE holding it):
    leaf     [FIELD, OP, VALUE]   OP is == != < <= >= > for numbers, times and
                                  durations, "regex" (case-insensitive search)
                                  for texts; see the fields command
    branch   {"AND": [TREE, TREE, ...]}  {"OR": [TREE, TREE, ...]}  {"NOT": TREE}
  times in trees are YYYY-MM-DDThh:mm:ss[.fffffff] at UTC plus --tz.
  --pid, --tid, --process, --operation, --result, --path and --category take
  an exact value (texts in any case) or ~REGEX; --from and --to (both ends
  included) take an ISO date-time ("T" or a space; a zone such as Z or +05:00
  is converted to --tz), a time of day on the log's first day (09:30,
  09:30:05.25) or an offset from the first event (+90s, +5m, +2h).

examples:
  --where '["process_name", "regex", "^notepad\\.exe$"]'
  --where '{"AND": [["pid", "==", 1234], ["path", "regex", "\\.txt$"]]}'
  --where '{"NOT": ["result", "regex", "^SUCCESS$"]}'
  --process notepad.exe --result '~^(?!SUCCESS$)' --from 09:30 --to +90s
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
        g.add_argument("--where", metavar="JSON",
                       help="filter tree as JSON, e.g. '[\"pid\", \"==\", 1234]' (or @FILE to read it from a file)")
        g.add_argument("--from", dest="start", metavar="TIME", help="events at or after TIME (see below)")
        g.add_argument("--to", dest="end", metavar="TIME", help="events at or before TIME")
        for name, (field, numeric) in SHORTCUT_FIELDS.items():
            what = "whole number" if numeric else "exact text (any case) or ~REGEX"
            g.add_argument(f"--{name}", action="append", metavar="N" if numeric else "TEXT",
                           help=f"{field} is this {what}; repeat for any of several")
        tz(p)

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
    p.set_defaults(run=cmd_processes)

    logs_help = "log files or glob patterns; several are read as one, in the order of their first event, " \
                "with a \"log\" column naming each event's log"
    p = sub.add_parser("events", help="print events: a table on a terminal, else JSON lines", epilog=FILTER_HELP,
                       formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("logs", nargs="+", metavar="LOG", help=logs_help)
    selection(p)
    p.add_argument("--limit", type=_not_negative, metavar="N", help="stop after N events")
    p.add_argument("--json", action="store_true", help="JSON lines even on a terminal")
    p.set_defaults(run=cmd_events)

    p = sub.add_parser("export", help="write events to a CSV, JSON lines or Parquet file", epilog=FILTER_HELP,
                       formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("logs", nargs="+", metavar="LOG", help=logs_help)
    p.add_argument("-o", "--output", required=True, metavar="OUT", help="output file ('-' for standard output)")
    p.add_argument("--format", choices=FORMATS, help="output format (default: from the suffix of OUT)")
    p.add_argument("--force", action="store_true", help="replace OUT if it exists (never the log itself)")
    p.add_argument("--raw", action="store_true",
                   help="CSV: write every cell exactly (by default a text starting with = + - @ tab or CR, "
                        "which a spreadsheet may run as a formula, gets a leading ')")
    selection(p)
    p.add_argument("--no-progress", action="store_true", help="no progress bar, even on a terminal")
    p.set_defaults(run=cmd_export)

    p = sub.add_parser("view", help="explore the log in a web browser (a local page on 127.0.0.1)")
    p.add_argument("log", metavar="LOG")
    p.add_argument("--port", type=_port, default=0, metavar="N", help="port to listen on (default: a free one)")
    p.add_argument("--no-browser", action="store_true", help="only print the page's address")
    p.add_argument("--threads", type=_not_negative, default=0, metavar="N",
                   help="filter threads (default 0: one per core)")
    tz(p)
    p.set_defaults(run=cmd_view)

    p = sub.add_parser("count", help="print the number of matching events", epilog=FILTER_HELP,
                       formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("logs", nargs="+", metavar="LOG", help="log files or glob patterns (their counts are summed)")
    filters(p)
    p.set_defaults(run=cmd_count)

    def result_output(p: argparse.ArgumentParser) -> None:
        p.add_argument("--format", choices=("table", "csv", "jsonl", "parquet"),
                       help="output format (default: a table on a terminal, else from the suffix of -o, else CSV)")
        p.add_argument("-o", "--output", default="-", metavar="OUT",
                       help="write the rows to this file (default: standard output)")
        p.add_argument("--force", action="store_true", help="replace OUT if it exists (never the log itself)")
        p.add_argument("--raw", action="store_true",
                       help="CSV: write every cell exactly (by default a text starting with = + - @ tab or CR "
                            "gets a leading ')")
        p.add_argument("--max-rows", type=_positive, default=1000, metavar="N",
                       help="rows shown in a terminal table (default 1000)")
        p.add_argument("--threads", type=_positive, metavar="N", help="threads DuckDB may use (default: all)")

    p = sub.add_parser("sql", help="run an SQL query over the tables events, processes and modules",
                       epilog=SQL_HELP + "\n" + FILTER_HELP, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("log", metavar="LOG|DIR",
                   help="a log, or a dataset directory written by convert (its events, with computer and date)")
    p.add_argument("query", metavar="QUERY", help="one SELECT statement (or @FILE holding it)")
    filters(p)
    result_output(p)
    p.set_defaults(run=cmd_sql)

    p = sub.add_parser("summary", help="events per process, operation, result and path (and files, registry, "
                                       "network)", epilog=FILTER_HELP,
                       formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("log", metavar="LOG")
    filters(p)
    p.add_argument("--files", action="store_true", help="per file: opens, reads and writes with bytes, deletes, results")
    p.add_argument("--registry", action="store_true", help="per key: opens, queries, sets, deletes")
    p.add_argument("--network", action="store_true", help="per endpoint pair: sends and receives with bytes")
    p.add_argument("--top", type=_positive, default=10, metavar="N", help="rows per section (default 10)")
    p.add_argument("--by", metavar="FIELD", help="group the first table by this field instead of the process")
    p.add_argument("--threads", type=_positive, metavar="N", help="threads DuckDB may use (default: all)")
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
