"""The commands: each takes the parsed arguments and returns the exit code (or raises CliError)."""

from __future__ import annotations

import argparse
import os
import sys
import warnings
from collections.abc import Callable, Sequence
from typing import Any

from nimbrel_reader.cli.errors import EXIT_INTERRUPTED, EXIT_USAGE, CliError
from nimbrel_reader.cli.options import (
    field_names,
    first_matches,
    chosen_fields,
    filtered_events,
    log_paths,
    open_one_log,
    open_logs,
    report_skipped,
    scanned_events,
    where_of,
)
from nimbrel_reader.cli.progress import interrupt_flag, interrupt_noted, interrupts_deferred, progress_for
from nimbrel_reader.cli.render import (
    MAX_INDENT_DEPTH,
    NAME_COLUMN,
    shown_cell,
    indent,
    report_line,
    span_text,
    terminal_rich,
    json_line,
    json_lines,
    print_records,
    print_table,
    report_cut,
    shown,
    terminal_output,
)
from nimbrel_reader.columnar import EventScan, ManyEventScan
from nimbrel_reader.export import (
    FORMATS,
    NATIVE_COLUMNS,
    check_export,
    export_stream,
    format_from_path,
    output_format,
    stack_cell,
    write_stream,
)
from nimbrel_reader.fields import FIELDS, FilterTree, shown_ticks
from nimbrel_reader.log import EventLog, EventStream, batch_ends
from nimbrel_reader.many import LogSet, ManyEventStream, expand_paths
from nimbrel_reader.safe_output import OutputRefusedError, check_output
from nimbrel_reader.streams import SkippedEventsWarning, describe_skipped, output_columns


def cmd_info(args: argparse.Namespace) -> int:
    with open_one_log(args.log) as log:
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
            rows.append(("Time span", span_text(last - first)))
    width = max(len(k) for k, _ in rows) + 2
    for key, value in rows:
        print(f"{shown(key + ':'):<{width}}{shown(value)}")
    return 0


def cmd_processes(args: argparse.Namespace) -> int:
    with open_one_log(args.log) as log:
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
    if args.vertical:
        for n, (depth, p) in enumerate(order, start=1):
            row = dict(p)
            if args.tree:
                row["depth"] = depth
            lines = [[k, shown_cell(v)] for k, v in row.items()]
            lines += [[f"module {k}", f"0x{m['base_address']:016x} {m['size']:#x} " + shown(m["path"])]
                      for k, m in enumerate(modules.get(p["process_index"], ()))]
            print_records([k for k, _ in lines], [[v for _, v in lines]], n)
        return 0
    names = [indent(depth) + shown(p["process_name"]) for depth, p in order]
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


def _events_format(args: argparse.Namespace) -> str:
    """--format (--json: jsonl), else the suffix of -o, else a table on a terminal with rich (records with
    --vertical), else JSON lines."""
    if args.json:
        if args.format not in (None, "jsonl"):
            raise CliError(f"--json and --format {args.format} disagree: give one", EXIT_USAGE)
        return "jsonl"
    if args.format:
        return str(args.format)
    if args.output != "-":
        try:
            return output_format(args.output, None, "--format ")
        except ValueError as exc:
            raise CliError(str(exc), EXIT_USAGE) from None
    return "table" if args.vertical or terminal_rich() is not None else "jsonl"


def cmd_events(args: argparse.Namespace) -> int:
    fmt = _events_format(args)
    if fmt == "table" and args.output != "-":
        raise CliError("a table is for the terminal: give --format csv, jsonl or parquet with -o", EXIT_USAGE)
    if fmt in FORMATS and (fmt != "jsonl" or args.output != "-"):
        # Files, and CSV on standard output, are written as export writes them.
        return _write_events(args, fmt)
    fields = chosen_fields(args.fields)
    terminal = terminal_rich() if fmt == "table" and not args.vertical else None
    if terminal is None and args.format == "table" and not args.vertical:  # asked for, though piped
        from nimbrel_reader import terminal as rich_terminal

        terminal = rich_terminal if rich_terminal.available() else None
    paths, as_set = log_paths(args.logs)
    with open_logs(paths, as_set, args.merge) as log:
        cut: Callable[[list[dict[str, Any]]], list[list[dict[str, Any]]]] | None = None
        if fmt == "jsonl" and not isinstance(log, LogSet) and all(f in NATIVE_COLUMNS for f in fields or ()):
            # JSON lines of one log are written natively, as the exports write them.
            scan, _ = scanned_events(log, args, fields, args.limit, indexed=bool(getattr(args, "context", 0)),
                                     text_rows="jsonl")
            sys.stdout.flush()
            out = sys.stdout.buffer
            for text in scan.texts():
                out.write(text)
            out.flush()
            report_skipped(scan)
            return 0
        if isinstance(log, LogSet) or any(f not in NATIVE_COLUMNS for f in fields or ()):
            # Sets and fields made in Python ("stack") are read as dicts.
            stream: EventStream | ManyEventStream | EventScan = filtered_events(log, args, fields, args.limit)
            batches = stream.batches()
        else:
            stream, selected = scanned_events(log, args, fields, args.limit,
                                               indexed=terminal is not None or bool(getattr(args, "context", 0)))
            batches = stream.python_rows()
            if selected is not None:
                cut = _batches_of_events(log, selected, stream.fields, args.batch_size)
        columns = output_columns(stream.fields)
        if fmt == "table" and args.vertical:
            shown_so_far = 0
            for rows in batches:
                print_records(columns, [[shown_cell(row[c]) for c in columns] for row in rows], shown_so_far + 1)
                shown_so_far += len(rows)
            sys.stdout.flush()
        elif terminal is not None:
            table = terminal.EventTable(columns)
            shown_rows = 0
            for rows in batches:
                # The table fits its columns to the first batch: the one `EventLog.events()` would read first.
                for part in cut(rows) if cut is not None and table.widths is None and rows else [rows]:
                    table.write([[shown_cell(row[c]) for c in columns] for row in part],
                                [row["result"] for row in part] if "result" in columns else None)
                    shown_rows += len(part)
            report_cut(table.cut)
            if not shown_rows:
                # An empty table prints nothing; say so where it does not mix with the rows.
                sys.stderr.write("0 events\n")
        else:
            out = sys.stdout
            for rows in batches:
                out.write(json_lines(rows))
            out.flush()
        report_skipped(stream)
    return 0


#: The fields `search` looks in.
SEARCHED_FIELDS = ("process_name", "command_line", "path", "detail_text")


def cmd_search(args: argparse.Namespace) -> int:
    """The events whose searched fields contain any of the texts (-e, -f, or the first argument), printed as
    `events` prints them."""
    texts = list(args.texts or [])
    for name in args.text_files or ():
        try:
            with open(name, encoding="utf-8") as f:
                texts += [line.strip() for line in f if line.strip()]
        except OSError as exc:
            raise CliError(f"cannot read {name}: {exc.strerror or exc}", EXIT_USAGE) from None
        except UnicodeDecodeError:
            raise CliError(f"cannot read {name}: not UTF-8 text", EXIT_USAGE) from None
    args.logs = list(args.words)
    if not args.texts and not args.text_files:
        texts.append(args.logs.pop(0))
    if not args.logs:
        raise CliError("no log given (search TEXT LOG...; with -e or -f every argument is a log)", EXIT_USAGE)
    if not texts:
        raise CliError("no text to search for (the files given hold none)", EXIT_USAGE)
    if any(not t for t in texts):
        raise CliError("an empty text would match every event", EXIT_USAGE)
    found: FilterTree = [list(SEARCHED_FIELDS), "contains", texts]
    args.search_tree = {"NOT": found} if args.invert else found
    return cmd_events(args)


def _batches_of_events(log: EventLog, selected: Sequence[int], fields: list[str],
                       batch_size: int) -> Callable[[list[dict[str, Any]]], list[list[dict[str, Any]]]]:
    """A function that cuts the rows of one batch of a scan over `selected`
    into the non-empty batches `EventLog.events()` reads them in (it keeps a
    batch's decode cost bounded, so costly events make smaller batches)."""

    def cut(rows: list[dict[str, Any]]) -> list[list[dict[str, Any]]]:
        begin = selected.index(rows[0]["event_index"]) // batch_size * batch_size
        covered = selected[begin : begin + batch_size]
        parts, at = [], 0
        for end in batch_ends(log.core, covered, fields)[:-1]:
            first_after = covered[end]
            k = at
            while k < len(rows) and rows[k]["event_index"] < first_after:
                k += 1
            parts.append(rows[at:k])
            at = k
        parts.append(rows[at:])
        return [p for p in parts if p]

    return cut


def cmd_export(args: argparse.Namespace) -> int:
    try:
        fmt = output_format(args.output, args.format, "--format ")
    except ValueError as exc:
        raise CliError(str(exc), EXIT_USAGE) from None
    return _write_events(args, fmt)


def _write_events(args: argparse.Namespace, fmt: str) -> int:
    """The chosen events written to -o in this format, by the export writers (`export`, `events -o`)."""
    paths, as_set = log_paths(args.logs)
    try:  # before anything is read
        fields = check_export(args.output, fmt, field_names(args.fields) or None, inputs=paths,
                              tz_offset_seconds=args.tz, overwrite=args.force, overwrite_hint="--force")
    except OutputRefusedError as exc:
        raise CliError(str(exc)) from None
    except ImportError as exc:
        raise CliError(str(exc)) from None
    except ValueError as exc:
        raise CliError(str(exc), EXIT_USAGE) from None
    with open_logs(paths, as_set, args.merge) as log:
        where = where_of(args)
        stream: EventScan | EventStream | ManyEventScan | ManyEventStream
        try:
            if isinstance(log, LogSet):
                stream = log.export_stream(fmt, fields, where, args.tz, args.batch_size, raw=args.raw,
                                           start=args.start, end=args.end, threads=args.threads, limit=args.limit)
            else:
                stream = export_stream(log, fmt, fields, where, args.tz, args.batch_size, args.threads, raw=args.raw,
                                       start=args.start, end=args.end, limit=args.limit)
        except (ValueError, RuntimeError) as exc:
            raise CliError(f"bad filter: {exc}", EXIT_USAGE) from None
        progress = progress_for(args)
        interrupted, restore = interrupt_flag()
        try:
            with terminal_output(args.output, fmt):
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
    report_skipped(stream)
    if interrupted.is_set():
        raise CliError(f"interrupted: wrote {written:,} of {stream.total:,} events to {args.output}", EXIT_INTERRUPTED)
    if progress:
        print(f"wrote {written:,} events to {shown(args.output)}", file=sys.stderr)
    return 0


def cmd_view(args: argparse.Namespace) -> int:
    from nimbrel_reader.viewer.data import ViewData
    from nimbrel_reader.viewer.listen import Listener, RedirectPage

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
    page: RedirectPage | None = None
    try:
        from nimbrel_reader.viewer.server import ViewServer

        server = ViewServer(data, listener=listener)
        report_line("viewing the log; press Ctrl-C to stop")
        if not args.no_browser:
            import webbrowser

            # The browser gets a private file that redirects, never the address with its token.
            page = RedirectPage(server.url)
            webbrowser.open(page.uri)
        server.serve_forever()
    except KeyboardInterrupt:
        report_line("stopped")
    finally:
        if page is not None:
            page.remove()
        if server is not None:
            server.server_close()
        else:
            listener.close()
        # A filter still running reads the mapped log: then the log is left for the exit to release.
        data.close(timeout=2.0)
    return 0


def cmd_count(args: argparse.Namespace) -> int:
    where = where_of(args)
    paths, as_set = log_paths(args.logs)
    with open_logs(paths, as_set) as log:
        try:
            n = log.count(where, args.tz, start=args.start, end=args.end, threads=args.threads)
        except (ValueError, RuntimeError) as exc:
            raise CliError(f"bad filter: {exc}", EXIT_USAGE) from None
    print(n if args.limit is None else min(n, args.limit))
    return 0


def cmd_stack(args: argparse.Namespace) -> int:
    with open_one_log(args.log) as log:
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
        print(f"{n:>3}  {shown(frame):<{width}}  {stack_cell([address]):>18}")
    return 0


def _sql_module() -> Any:
    try:
        with interrupts_deferred():  # DuckDB's set-up aborts the process when Ctrl-C lands inside it
            from nimbrel_reader import sql
    except ImportError as exc:
        raise CliError(str(exc)) from None
    return sql


def _result_format(args: argparse.Namespace) -> str:
    """--format, or by default a table on a terminal (or --vertical), else the suffix of -o, else CSV."""
    if args.format:
        return str(args.format)
    if args.output != "-":
        return format_from_path(args.output) or "csv"
    return "table" if args.vertical or sys.stdout.isatty() else "csv"


def _check_result_output(args: argparse.Namespace) -> str:
    """The output format; refuses, before anything is read, what cannot be written."""
    fmt = _result_format(args)
    if fmt == "table" and args.output != "-":
        raise CliError("a table is for the terminal: give --format csv, jsonl or parquet with -o", EXIT_USAGE)
    if fmt == "parquet" and args.output == "-":
        raise CliError("Parquet cannot be written to standard output: give -o FILE", EXIT_USAGE)
    if args.output != "-":
        try:
            check_output(args.output, inputs=args.inputs, overwrite=args.force, overwrite_hint="--force")
        except OutputRefusedError as exc:
            raise CliError(str(exc)) from None
    return fmt


def _emit_query(con: Any, query: str, fmt: str, args: argparse.Namespace) -> None:
    """Runs a query on a DuckDB connection and prints or writes its rows as the options ask."""
    from nimbrel_reader.results import query_rows, write_query

    if fmt == "table":
        columns, rows = query_rows(con, query, args.max_rows + 1)
        print_table(columns, list(rows), args.max_rows, vertical=args.vertical)
        return
    try:
        with terminal_output(args.output, fmt):
            write_query(con, query, args.output, fmt, inputs=args.inputs, overwrite=args.force,
                        overwrite_hint="--force", raw=args.raw)
    except OutputRefusedError as exc:
        raise CliError(str(exc)) from None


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
    where = where_of(args)
    directories = [p for p in args.logs if os.path.isdir(p)]
    if directories:
        if len(args.logs) > 1:
            raise CliError(f"{directories[0]} is a dataset directory: query it alone", EXIT_USAGE)
        args.log = directories[0]
        args.inputs = [directories[0]]
        return _sql_dataset(args, query, where, _check_result_output(args))
    # Several logs or a pattern: one set, whose tables lead with the "log" column.
    paths, as_set = log_paths(args.logs)
    args.inputs = paths
    fmt = _check_result_output(args)
    with open_logs(paths, as_set) as log:
        where = first_matches(log, args, where)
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
            raise _query_failure(sql, exc) from None
        finally:
            con.close()
    report_skipped(stream)
    return 0


def _query_failure(sql: Any, exc: Exception) -> CliError:
    """A failed query as the command line reports it: a refused one (a file or
    setting the query may not touch) like any bad query, else as failed."""
    refused = sql.refusal(exc)
    if refused is not None:
        return CliError(f"bad query: {refused}", EXIT_USAGE)
    return CliError(f"query failed: {' '.join(str(exc).split())}")


def _sql_dataset(args: argparse.Namespace, query: str, where: FilterTree | None, fmt: str) -> int:
    """A query over a converted dataset: its events, with "computer" and "date", are the view events."""
    from nimbrel_reader import datasets

    if where is not None or args.start is not None or args.end is not None or args.limit is not None:
        raise CliError("filter options select events of logs; over a dataset, say it in the query's WHERE",
                       EXIT_USAGE)
    sql = _sql_module()
    try:
        con = datasets.dataset(args.log)
    except (FileNotFoundError, ValueError) as exc:
        raise CliError(str(exc)) from None
    try:
        # As over a log: one SELECT, refused before it runs when DuckDB cannot bind it.
        try:
            sql.check_statement(con, query)
            con.sql(query)
        except sql.QueryError as exc:
            raise CliError(f"bad query: {exc}", EXIT_USAGE) from None
        except sql.duckdb.Error as exc:
            raise CliError(f"bad query: {sql.refusal(exc) or ' '.join(str(exc).split())}", EXIT_USAGE) from None
        _emit_query(con, query, fmt, args)
    except sql.duckdb.Error as exc:
        raise _query_failure(sql, exc) from None
    finally:
        con.close()
    return 0


def cmd_convert(args: argparse.Namespace) -> int:
    from nimbrel_reader import datasets as dataset

    fields = chosen_fields(args.fields) or "all"
    try:
        paths = expand_paths(args.logs)
    except FileNotFoundError as exc:
        raise CliError(f"no such file: {exc.filename}") from None
    progress = progress_for(args)
    failed: list[str] = []

    def on_log(result: dataset.LogResult) -> None:
        if progress and getattr(progress, "shown", False):
            sys.stderr.write("\r\x1b[K")
        if result.status == "failed":
            failed.append(result.path)
            report_line(f"error: {result.path}: {result.error}" if result.path not in (result.error or "")
                        else f"error: {result.error}")
            return
        files = len(result.files)
        what = "already in the dataset" if result.status == "unchanged" else "converted"
        print(f"{what}: {shown(result.path)} ({result.events:,} events, {files} file{'s' if files != 1 else ''})",
              flush=True)
        if result.skipped_events:
            report_line(f"warning: {result.path}: skipped {result.skipped_events:,} unreadable events: {result.error}")

    interrupted, restore = interrupt_flag()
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

    where = where_of(args)
    if args.by is not None and args.by not in summary.BY_FIELDS:
        raise CliError(f"--by {args.by}: choose one of {', '.join(summary.BY_FIELDS)}", EXIT_USAGE)
    with open_logs(*log_paths(args.logs)) as log, warnings.catch_warnings(record=True) as caught:
        # Each section warns of the events it could not read; the one that
        # read the most names them all (the first section reads every event chosen).
        warnings.simplefilter("always", SkippedEventsWarning)
        where = first_matches(log, args, where)
        failed: list[tuple[str, Exception]] = []

        def section_failed(name: str, exc: Exception) -> None:
            if interrupt_noted():  # DuckDB's answer to Ctrl-C: the command ends as interrupted
                raise KeyboardInterrupt
            failed.append((name, exc))

        try:
            # A section that fails is reported alone; the others print.
            result = summary.summarize(log, where, args.tz, start=args.start, end=args.end, top=args.top, by=args.by,
                                       files=args.files, registry=args.registry, network=args.network,
                                       threads=args.threads, on_section_error=section_failed)
        except (ValueError, RuntimeError) as exc:
            raise CliError(f"bad filter: {exc}", EXIT_USAGE) from None
    for w in caught:
        if not isinstance(w.message, SkippedEventsWarning):
            warnings.showwarning(w.message, w.category, w.filename, w.lineno, w.file, w.line)
    skipped = [w.message for w in caught if isinstance(w.message, SkippedEventsWarning)]
    if skipped:
        most = max(skipped, key=lambda m: m.count)
        named = [(f"{i[0]} #{i[1]}" if isinstance(i, tuple) else i, message) for i, message in most.skipped]
        report_line(f"warning: {describe_skipped(most.count, named)}")
    if args.json:
        from nimbrel_reader.results import json_value

        print(json_line(json_value(result)))
    else:
        for n, (name, rows) in enumerate(result.items()):
            if n:
                print()
            columns = list(rows[0]) if rows else ["(no events)"]
            print_table(columns, [tuple(r.values()) for r in rows], len(rows), SUMMARY_TITLES.get(name, name),
                        vertical=args.vertical)
    if failed:
        sys.stdout.flush()
        for name, error in failed:
            report_line(f"error: the {name} section failed: {' '.join(str(error).split())}")
        return 1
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
