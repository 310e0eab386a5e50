"""The `hunt` command: Sigma rules over logs, the rules that hit and their events."""

from __future__ import annotations

import argparse
import csv
import json
from typing import Any

from nimbrel_reader.cli.errors import EXIT_USAGE, CliError
from nimbrel_reader.cli.render import json_lines, print_table, report_line
from nimbrel_reader.hunt.rules import LEVELS, RuleProblem
from nimbrel_reader.hunt.run import RULE_COLUMNS

__all__ = ["EXIT_RULES_FAILED", "add_hunt_parser", "cmd_hunt"]

#: Exit status when a rule file could not be read as Sigma (or, with
#: --strict, when any rule cannot run); the other rules still ran unless --strict.
EXIT_RULES_FAILED = 3

HUNT_HELP = """\
Each rule's log source picks the events it looks at (process_creation: Process
Start events; image_load: Load Image; file_event, file_delete, file_access:
CreateFile and SetDisposition events; registry_*: registry changes;
network_connection: TCP and UDP events); its fields read this log's fields
as the README's mapping table says. Rules that cannot be expressed are listed
with the reason on standard error and do not run.

exit status: 0 whether or not rules hit; 3 when a rule file could not be read
(or, with --strict, when any rule cannot run); 2 for a usage error.

output: a table of the rules that hit (title, id, level, tags, hits, first and
last time, processes); with --format jsonl, csv or parquet one row per (rule,
matching event): rule_id, rule_title, rule_level, then the event's fields.
"""


def add_hunt_parser(sub: Any, positive: Any, tz: Any) -> None:
    """Adds the `hunt` command to the command line's subparsers."""
    p = sub.add_parser("hunt", help="run Sigma detection rules over logs and list the rules that hit",
                       epilog=HUNT_HELP, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("logs", nargs="+", metavar="LOG", help="log files or glob patterns")
    p.add_argument("--rules", nargs="+", action="extend", required=True, metavar="PATH",
                   help="Sigma rule files (YAML) or directories searched for them")
    p.add_argument("--min-level", choices=LEVELS, help="only rules of this level or above")
    p.add_argument("--strict", action="store_true", help="refuse to run when any rule cannot run")
    p.add_argument("--format", choices=("table", "jsonl", "csv", "parquet"),
                   help="table (default) of the rules that hit, or one row per (rule, event)")
    p.add_argument("-o", "--output", default="-", metavar="OUT", help="write the rows to this file")
    p.add_argument("--force", action="store_true", help="replace OUT if it exists (never a log)")
    p.add_argument("--fields", action="append", metavar="F,F,...",
                   help="event fields of the hit rows (default: timestamp, process_name, pid, operation, path, "
                        "result, detail)")
    p.add_argument("--raw", action="store_true", help="CSV: write every cell exactly (no leading ' before =+-@)")
    p.add_argument("--threads", type=positive, metavar="N", help="scan threads (default: every core)")
    tz(p)
    p.set_defaults(run=cmd_hunt)


def _problem_text(p: RuleProblem) -> str:
    who = f"rule {p.title!r}" + (f" ({p.id})" if p.id else "") if p.title else p.source
    where = f" in {p.source}" if p.title else ""
    return f"{who}{where}: {p.reason}"


def _format(args: argparse.Namespace) -> str:
    if args.format:
        return str(args.format)
    if args.output != "-":
        from nimbrel_reader.export import format_from_path

        return format_from_path(args.output) or "jsonl"
    return "table"


def cmd_hunt(args: argparse.Namespace) -> int:
    from nimbrel_reader.cli.options import field_names, log_paths, open_logs
    from nimbrel_reader.hunt.rules import load_rules
    from nimbrel_reader.hunt.run import UnsupportedRulesError, run_hunt
    from nimbrel_reader.log import EventLog
    from nimbrel_reader.safe_output import OutputRefusedError, check_output

    fmt = _format(args)
    if fmt == "table" and args.output != "-":
        raise CliError("a table is for the terminal: give --format jsonl, csv or parquet with -o", EXIT_USAGE)
    if fmt == "parquet" and args.output == "-":
        raise CliError("Parquet cannot be written to standard output: give -o FILE", EXIT_USAGE)
    fields = field_names(args.fields)
    paths, _ = log_paths(args.logs)
    if args.output != "-":
        try:
            check_output(args.output, inputs=paths, overwrite=args.force, overwrite_hint="--force")
        except OutputRefusedError as exc:
            raise CliError(str(exc)) from None
    try:
        rules = load_rules(args.rules)
    except ImportError as exc:
        raise CliError(f"hunt needs pySigma: install the extra \"sigma\" ({exc})") from None
    with open_logs(paths, True) as opened:
        logs = [(opened.path, opened)] if isinstance(opened, EventLog) else [(log.path, log) for log in opened]
        try:
            result = run_hunt(logs, rules, args.tz, args.threads, args.min_level, args.strict)
        except UnsupportedRulesError as exc:
            _report_problems(exc.problems)
            raise CliError(f"{len(exc.problems)} rule(s) cannot run (--strict)", EXIT_RULES_FAILED) from None
        _report_problems(result.problems)
        if fmt == "table":
            _print_summary(result.summary_rows(), len(result.rules))
        else:
            _write_rows(logs, result, fields, fmt, args, paths)
    return EXIT_RULES_FAILED if result.load_errors else 0


def _report_problems(problems: list[RuleProblem]) -> None:
    for problem in problems:
        report_line(("error: " if problem.load_error else "not run: ") + _problem_text(problem))


def _print_summary(rows: list[dict[str, Any]], ran: int) -> None:
    columns = ["LEVEL", "HITS", "TITLE", "ID", "TAGS", "FIRST", "LAST", "PROCESSES"]
    table = [(r["rule_level"], f"{r['hits']:,}", r["rule_title"], r["rule_id"], " ".join(r["tags"]),
              r["first_time"] or "", r["last_time"] or "", ", ".join(r["processes"])) for r in rows]
    order = {level: i for i, level in enumerate(reversed(LEVELS))}
    table.sort(key=lambda t: order.get(str(t[0]), len(LEVELS)))
    print_table(columns, table, max(len(table), 1), title=f"{len(rows)} of {ran} rules hit")


def _write_rows(logs: list[tuple[str, Any]], result: Any, fields: list[str] | None, fmt: str,
                args: argparse.Namespace, paths: list[str]) -> None:
    from nimbrel_reader.hunt.run import hit_rows
    from nimbrel_reader.safe_output import open_output, output_path

    batches = hit_rows(logs, result, fields, with_log=len(logs) > 1)
    if fmt == "parquet":
        with output_path(args.output, inputs=paths, overwrite=args.force, overwrite_hint="--force") as tmp:
            _write_parquet(batches, tmp)
        return
    with open_output(args.output, "w", inputs=paths, overwrite=args.force, overwrite_hint="--force") as f:
        if fmt == "jsonl":
            for rows in batches:
                f.write(json_lines(rows))
        else:
            _write_csv(batches, f, args.raw)


def _write_csv(batches: Any, f: Any, raw: bool) -> None:
    """Hit rows as CSV: a header of column names, cells written as exports write them."""
    from nimbrel_reader.dict_rows import csv_cell_converters, spreadsheet_safe

    writer = csv.writer(f)
    converters: list[tuple[str, Any]] | None = None
    for rows in batches:
        if converters is None:
            names = list(rows[0])
            writer.writerow(names)
            events = [n for n in names if n not in RULE_COLUMNS and n != "log"]
            converters = csv_cell_converters(events, raw)
            if not raw:
                converters += [(n, spreadsheet_safe) for n in names if n not in events]
        for row in rows:
            for name, convert in converters:
                row[name] = convert(row[name])
            writer.writerow(row.values())


def _arrow_type(name: str) -> Any:
    import pyarrow as pa

    from nimbrel_reader.fields import column

    if name.startswith("rule_"):
        return pa.string()
    kind = column(name).type
    return {"int": pa.int64(), "bool": pa.bool_(), "list[int]": pa.list_(pa.uint64()),
            "list[str]": pa.list_(pa.string())}.get(kind, pa.string())


def _parquet_cell(value: Any) -> Any:
    if isinstance(value, dict):
        return json.dumps(value, ensure_ascii=False)
    if isinstance(value, bool) or value is None or isinstance(value, (int, list)):
        return value
    return str(value)


def _write_parquet(batches: Any, path: str) -> None:
    import pyarrow as pa
    import pyarrow.parquet as pq

    writer = None
    try:
        for rows in batches:
            if writer is None:
                schema = pa.schema([(name, _arrow_type(name)) for name in rows[0]])
                writer = pq.ParquetWriter(path, schema)
            columns = {name: [_parquet_cell(r[name]) for r in rows] for name in writer.schema.names}
            writer.write_table(pa.table(columns, schema=writer.schema))
        if writer is None:
            pq.write_table(pa.table({c: pa.array([], pa.string()) for c in ("rule_id", "rule_title", "rule_level")}),
                           path)
    finally:
        if writer is not None:
            writer.close()
