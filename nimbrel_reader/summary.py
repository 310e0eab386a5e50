"""Summaries of a log or a set of logs, built on the SQL layer (`nimbrel_reader.sql`).

`summarize()` answers with a dict of sections, each a list of row dicts:

- "processes": per process (or per value of another field, `by`): events in
  total and by class, first and last time, and (per process) pid, name and
  command line;
- "operations": per operation and result, the number of events;
- "paths": the paths with the most events;
- with `files`: per file path, opens, reads and writes (with the bytes of
  the successful ones), deletes, and the results with their counts;
- with `registry`: per key (a value's path counts for its key), opens,
  queries, sets and deletes;
- with `network`: per endpoint pair, sends and receives with their bytes.

Every section is at most `top` rows, the busiest first. Each section is one
pass over the log that decodes only its columns of only the events it can
use (the native filter chooses them), so memory stays flat. The SQL is this
module's own text: the user's choices only pick among fixed column names or
are passed as parameters, never pasted into SQL.
"""

from __future__ import annotations

from collections.abc import Callable, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

from nimbrel_reader import sql
from nimbrel_reader.fields import FIELDS, FilterTree
from nimbrel_reader.results import batch_rows
from nimbrel_reader.selection import all_of, literal_pattern

if TYPE_CHECKING:
    from nimbrel_reader.log import EventLog
    from nimbrel_reader.many import LogSet
    from nimbrel_reader.selection import TimeBound

__all__ = ["BY_FIELDS", "summarize"]

#: Fields a summary can be grouped by (`by`): the scalar ones; the column names below are these constants.
BY_FIELDS: tuple[str, ...] = tuple(
    name for name in sql.EVENT_COLUMNS
    if name not in ("event_index", "timestamp", "time_of_day", "duration", "detail", "stacktrace", "stack")
)

_CLASSES = (("process", "Process"), ("registry", "Registry"), ("file_system", "File System"),
            ("profiling", "Profiling"), ("network", "Network"))
_BY_CLASS = ", ".join(f"count(*) FILTER (WHERE event_class = '{text}') AS {name}" for name, text in _CLASSES)


@dataclass(frozen=True)
class _Section:
    name: str
    columns: tuple[str, ...]
    sql: str
    where: FilterTree | None = None


def ops_filter(*names: str) -> FilterTree:
    """Events whose operation is one of these names (exact, as a shortcut option matches)."""
    leaves = [["operation", "regex", literal_pattern(n)] for n in names]
    return leaves[0] if len(leaves) == 1 else {"OR": leaves}


_LENGTH = "TRY_CAST(detail->>'$.Length' AS BIGINT)"

FILE_OPS = ("CreateFile", "ReadFile", "WriteFile", "SetDispositionInformationFile",
            "SetDispositionInformationEx")
_REG_OPEN = ("RegOpenKey", "RegCreateKey")
_REG_QUERY = ("RegQueryKey", "RegQueryValue", "RegEnumKey", "RegEnumValue", "RegQueryMultipleValueKey")
_REG_SET = ("RegSetValue", "RegSetInfoKey")
_REG_DELETE = ("RegDeleteKey", "RegDeleteValue")
VALUE_OPS = ("RegQueryValue", "RegSetValue", "RegDeleteValue")


def _in(names: Sequence[str]) -> str:
    return "operation IN (" + ", ".join(f"'{n}'" for n in names) + ")"  # this module's own constants


def _sections(by: str | None, files: bool, registry: bool, network: bool, of_set: bool = False) -> list[_Section]:
    if by is None and of_set:
        # Process indices belong to their log: a process is (log, process_index).
        processes = _Section("processes", ("log", "process_index", "event_class", "timestamp"), f"""
            SELECT e.log, e.process_index, p.pid, p.process_name, count(*) AS events, {_BY_CLASS},
                   min(e.timestamp) AS first, max(e.timestamp) AS last, p.command_line
            FROM events e LEFT JOIN processes p USING (log, process_index)
            GROUP BY e.log, e.process_index, p.pid, p.process_name, p.command_line
            ORDER BY events DESC, e.log, e.process_index LIMIT $top""")
    elif by is None:
        processes = _Section("processes", ("process_index", "event_class", "timestamp"), f"""
            SELECT e.process_index, p.pid, p.process_name, count(*) AS events, {_BY_CLASS},
                   min(e.timestamp) AS first, max(e.timestamp) AS last, p.command_line
            FROM events e LEFT JOIN processes p USING (process_index)
            GROUP BY e.process_index, p.pid, p.process_name, p.command_line
            ORDER BY events DESC, e.process_index LIMIT $top""")
    else:
        column = BY_FIELDS[BY_FIELDS.index(by)]  # a constant of this module, never the caller's text
        processes = _Section("processes", (column, "event_class", "timestamp"), f"""
            SELECT "{column}", count(*) AS events, {_BY_CLASS},
                   min(timestamp) AS first, max(timestamp) AS last
            FROM events GROUP BY 1 ORDER BY events DESC, 1 LIMIT $top""")
    out = [
        processes,
        _Section("operations", ("operation", "result"), """
            SELECT operation, result, count(*) AS events FROM events
            GROUP BY 1, 2 ORDER BY events DESC, 1, 2 LIMIT $top"""),
        _Section("paths", ("path",), """
            SELECT path, count(*) AS events FROM events WHERE path <> ''
            GROUP BY 1 ORDER BY events DESC, 1 LIMIT $top"""),
    ]
    if files:
        out.append(_Section("files", ("operation", "path", "result", "detail"), f"""
            SELECT path,
                   count(*) FILTER (WHERE operation = 'CreateFile') AS opens,
                   count(*) FILTER (WHERE operation = 'ReadFile') AS reads,
                   CAST(coalesce(sum({_LENGTH}) FILTER (WHERE operation = 'ReadFile' AND result = 'SUCCESS'), 0)
                        AS BIGINT) AS read_bytes,
                   count(*) FILTER (WHERE operation = 'WriteFile') AS writes,
                   CAST(coalesce(sum({_LENGTH}) FILTER (WHERE operation = 'WriteFile' AND result = 'SUCCESS'), 0)
                        AS BIGINT) AS written_bytes,
                   count(*) FILTER (WHERE (operation LIKE 'SetDispositionInformation%'
                                           AND detail->>'$.Delete' = 'True')
                                       OR (operation = 'CreateFile'
                                           AND detail->>'$.Options' LIKE '%Delete On Close%')) AS deletes,
                   count(*) AS events,
                   histogram(result) AS results
            FROM events WHERE path <> '' GROUP BY 1 ORDER BY events DESC, 1 LIMIT $top""",
            {"AND": [["event_class", "==", "File System"], ops_filter(*FILE_OPS)]}))
    if registry:
        key = f"CASE WHEN {_in(VALUE_OPS)} THEN regexp_replace(path, '\\\\[^\\\\]*$', '') ELSE path END"
        out.append(_Section("registry", ("operation", "path"), f"""
            SELECT {key} AS key,
                   count(*) FILTER (WHERE {_in(_REG_OPEN)}) AS opens,
                   count(*) FILTER (WHERE {_in(_REG_QUERY)}) AS queries,
                   count(*) FILTER (WHERE {_in(_REG_SET)}) AS sets,
                   count(*) FILTER (WHERE {_in(_REG_DELETE)}) AS deletes,
                   count(*) AS events
            FROM events GROUP BY 1 ORDER BY events DESC, 1 LIMIT $top""",
            ["event_class", "==", "Registry"]))
    if network:
        out.append(_Section("network", ("operation", "path", "detail"), f"""
            SELECT path AS endpoints,
                   count(*) FILTER (WHERE operation LIKE '%Send') AS sends,
                   CAST(coalesce(sum({_LENGTH}) FILTER (WHERE operation LIKE '%Send'), 0) AS BIGINT) AS sent_bytes,
                   count(*) FILTER (WHERE operation LIKE '%Receive') AS receives,
                   CAST(coalesce(sum({_LENGTH}) FILTER (WHERE operation LIKE '%Receive'), 0) AS BIGINT) AS received_bytes,
                   count(*) AS events
            FROM events GROUP BY 1 ORDER BY events DESC, 1 LIMIT $top""",
            ["event_class", "==", "Network"]))
    return out


def _rows(con: Any, text: str, top: int) -> list[dict[str, Any]]:
    # Through Arrow, so that times keep the seven decimals of the log (texts).
    reader = con.sql(text, params={"top": top}).to_arrow_reader(4096)
    names = reader.schema.names
    return [dict(zip(names, row)) for row in batch_rows(reader)]


def summarize(log: EventLog | LogSet, where: FilterTree | None = None, tz_offset_seconds: int = 0, *,
              start: TimeBound | None = None, end: TimeBound | None = None, top: int = 10,
              by: str | None = None, files: bool = False, registry: bool = False, network: bool = False,
              threads: int | None = None,
              on_section_error: Callable[[str, Exception], None] | None = None) -> dict[str, Any]:
    """The summary of the chosen events (see the module's text); times are wall-clock at the offset.

    Of a set of logs, every section counts the events of all of them, and a
    process is named by its log and process index ("log" leads its rows); a
    time window is read against the set's first event.

    A section whose query fails (DuckDB refuses what a log holds) raises,
    unless `on_section_error` is given: it is then called with the
    section's name and the error, the section is left out and the others
    are made.
    """
    if top < 1:
        raise ValueError("top must be at least 1")
    if by is not None and by not in BY_FIELDS:
        known = FIELDS.get(by)
        reason = "cannot group by it" if known else "no such field"
        raise ValueError(f"--by {by!r}: {reason}; choose one of {', '.join(BY_FIELDS)}")
    # Resolve a relative window once, so that every section sees the same events.
    where = log.with_window(where, tz_offset_seconds, start, end)
    result: dict[str, Any] = {}
    for section in _sections(by, files, registry, network, sql.members(log)[1]):
        con, _ = sql.connect_columns(log, section.columns, all_of([where, section.where]), tz_offset_seconds,
                                     threads=threads, materialize=False)
        try:
            result[section.name] = _rows(con, section.sql, top)
        except sql.duckdb.Error as exc:
            if on_section_error is None:
                raise
            on_section_error(section.name, exc)
        finally:
            con.close()
    return result
