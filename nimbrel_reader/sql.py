"""SQL over a log with DuckDB (embedded): the tables events, processes and modules.

Needs DuckDB: ``pip install ".[sql]"`` in a checkout of nimbrel_reader.

    with nimbrel_reader.open("capture.pml") as log:
        log.sql("SELECT process_name, count(*) FROM events GROUP BY 1").df()

Tables:

- ``events``: one row per event, a column per field (`nimbrel_reader.FIELDS`,
  "stack" included), read by the native columnar scan (`EventLog.scan`)
  and typed as there except: "timestamp" is a TIMESTAMP_NS without zone
  holding the wall-clock time at the display offset (so times show and
  compare as events show them), "duration" is seconds as a DOUBLE, and ids
  and counts are BIGINT; texts are VARCHAR ("stacktrace" UBIGINT[], "stack"
  VARCHAR[], "virtualized" and "is_64_bit" BOOLEAN).
- ``processes``: one row per process, as `EventLog.processes()` gives them,
  with "start_time"/"end_time" as timestamps like events' (null when unset).
- ``modules``: one row per module of each process, with its "process_index"
  and "name" (the last component of its path).

Over several logs (a `LogSet`) the events are those of every log, in the
set's order, and every table starts with the column "log", the log's path as
given: (log, event_index) names an event and (log, process_index) a process.

Only the event columns a query uses are decoded: the query is first bound
and planned against a stand-in of the events table with every column, and
the columns of its scans (DuckDB's projection pushdown) are the ones read.
The query is the caller's own text and is run as it stands; nothing of a log
or of other arguments is ever pasted into SQL. Only a single SELECT statement
(with WITH, UNION and so on) is run: statements that write (COPY, CREATE,
ATTACH, INSTALL, ...) are refused, and DuckDB does not install or load
extensions on its own.
"""

from __future__ import annotations

import contextlib
import functools
import json
import weakref
from collections.abc import Collection, Iterator, Sequence
from typing import TYPE_CHECKING, Any, Union, cast

try:
    import duckdb
except ImportError as exc:  # pragma: no cover - depends on the installation
    raise ImportError('SQL needs DuckDB: pip install ".[sql]" in a checkout of nimbrel_reader') from exc

import pyarrow as pa
import pyarrow.compute as pc

from nimbrel_reader import arrow
from nimbrel_reader.fields import ALL_FIELDS, LOG_COLUMN, FilterTree
from nimbrel_reader.stacks import module_name
from nimbrel_reader.columnar import EventScan, ManyEventScan
from nimbrel_reader.streams import output_columns

if TYPE_CHECKING:
    from nimbrel_reader.log import EventLog
    from nimbrel_reader.many import LogSet
    from nimbrel_reader.selection import TimeBound

__all__ = ["EVENT_COLUMNS", "SET_EVENT_COLUMNS", "QueryError", "check_statement", "connect", "connect_columns",
           "event_columns_used", "lock_down", "new_connection", "query", "refusal"]

#: The columns of the events table.
EVENT_COLUMNS: tuple[str, ...] = tuple(output_columns([*ALL_FIELDS, "stack"]))
#: The columns of the events table of several logs: the log's path as given first.
SET_EVENT_COLUMNS: tuple[str, ...] = (LOG_COLUMN.name, *EVENT_COLUMNS)

#: What the tables are made of: one log, or a set of logs (`nimbrel_reader.many.LogSet`).
Source = Union["EventLog", "LogSet"]


def members(source: Source) -> tuple[list[EventLog], bool]:
    """The logs of a source, and whether it is a set (whose tables carry the "log" column)."""
    logs = getattr(source, "logs", None)
    if logs is None:
        return [cast("EventLog", source)], False
    return list(logs), True


def columns_of(source: Source) -> tuple[str, ...]:
    """The columns of the source's events table."""
    return SET_EVENT_COLUMNS if members(source)[1] else EVENT_COLUMNS


class QueryError(ValueError):
    """A query that cannot run: not one SELECT statement, or refused by DuckDB (syntax, names, types)."""


def new_connection(threads: int | None = None) -> duckdb.DuckDBPyConnection:
    """A new in-memory DuckDB connection that finds no tables and loads no extensions on its own
    (`lock_down` it once its tables are set up)."""
    config: dict[str, Any] = {
        # Python variables are never tables: only what is registered here.
        "python_enable_replacements": False,
        # No extension is fetched or loaded behind the user's back.
        "autoinstall_known_extensions": False,
        "autoload_known_extensions": False,
        "allow_community_extensions": False,
    }
    if threads is not None:
        config["threads"] = max(1, threads)
    con = duckdb.connect(":memory:", config=config)
    # DuckDB draws its own progress bar on standard output during long
    # queries: into CSV or JSON written there, and into a server's output.
    con.execute("SET enable_progress_bar = false")
    con.execute("SET enable_progress_bar_print = false")  # also once a setting turns the bar back on
    _OPEN_CONNECTIONS.add(con)
    return con


# The connections made here, so that Ctrl-C can reach a query that runs
# without giving the interpreter a moment to raise it (see `interrupt_queries`).
_OPEN_CONNECTIONS: weakref.WeakSet[duckdb.DuckDBPyConnection] = weakref.WeakSet()


def interrupt_queries() -> None:
    """Asks every query of this package's connections to stop; safe from any thread. A query busy in
    DuckDB's own threads sees no signal handler run, so the command line calls this when Ctrl-C arrives."""
    for con in list(_OPEN_CONNECTIONS):
        with contextlib.suppress(Exception):  # closed meanwhile
            con.interrupt()


def lock_down(con: duckdb.DuckDBPyConnection, readable: Collection[str] = ()) -> None:
    """Locks a connection for queries from users and logs: no file is read
    (but those below the `readable` directories), no file is written (COPY,
    ATTACH, EXPORT, profiling and logging outputs), no extension is installed
    or loaded beyond those built in, and no setting changes afterwards.

    Arrow tables registered before or after still answer. Every connection
    this package opens for queries is locked the same way, so a query is
    refused or allowed alike over one log, a set of logs and a dataset.
    """
    if readable:
        con.execute("SET allowed_directories = ?", [sorted(readable)])
    con.execute("SET enable_external_access = false")
    con.execute("SET lock_configuration = true")


def refusal(exc: BaseException) -> QueryError | None:
    """The QueryError of a DuckDB error that `lock_down` caused (a file or a
    setting the query may not touch), else None."""
    permission = getattr(duckdb, "PermissionException", ())
    if (permission and isinstance(exc, permission)) or "configuration has been locked" in str(exc):
        return QueryError(_one_line(exc))
    return None


def _connection(tz_offset_seconds: int, threads: int | None) -> duckdb.DuckDBPyConnection:
    con = new_connection(threads)
    con.execute("SET TimeZone = 'UTC'")  # times are local wall-clock values already; keep functions of zones fixed
    lock_down(con)
    return con


#: Event and process times in SQL: wall-clock time at the display offset, no zone.
WALL_CLOCK = pa.timestamp("ns")


#: Durations in SQL: seconds as a double (DuckDB's INTERVAL keeps only microseconds of the log's 100 ns).
SECONDS = pa.float64()


def events_schema(columns: Sequence[str], tz_offset_seconds: int) -> pa.Schema:
    """The Arrow schema of these event columns in SQL tables."""
    schema = arrow.schema(columns, tz_offset_seconds)
    for name, typ in (("timestamp", WALL_CLOCK), ("duration", SECONDS)):
        if name in columns:
            schema = schema.set(schema.get_field_index(name), pa.field(name, typ))
    return schema


_INT64_MIN, _INT64_MAX = -(2**63), 2**63 - 1


def wall_clock(times: pa.Array, tz_offset_seconds: int) -> pa.Array:
    """Zone-aware times as the wall-clock times of the offset (nulls stay null).

    A time so near either end of what 64-bit nanoseconds hold that the
    offset carries it past that end is null, like any time they cannot hold
    (the plain sum would wrap around to a time centuries away).
    """
    ns = times.cast(pa.int64())
    shift = tz_offset_seconds * 1_000_000_000
    if shift:
        outside = (pc.greater(ns, _INT64_MAX - shift) if shift > 0 else pc.less(ns, _INT64_MIN - shift))
        ns = pc.if_else(outside, pa.scalar(None, pa.int64()), pc.add(ns, pa.scalar(shift, pa.int64())))
    return ns.cast(WALL_CLOCK)


def _seconds(durations: pa.Array) -> pa.Array:
    # safe=False: a duration past 2^53 ns (a corrupt record) is rounded, as any double is, instead of refused
    return pc.divide(durations.cast(pa.int64()).cast(SECONDS, safe=False), 1e9)


def _sql_column(field: pa.Field, tz_offset_seconds: int) -> tuple[pa.Field, Any]:
    """The SQL form of a scanned column's field, and the function that converts
    one of its arrays (None: taken as it is)."""
    name, typ = field.name, field.type
    if name == "timestamp":
        return pa.field(name, WALL_CLOCK), lambda a: wall_clock(a, tz_offset_seconds)
    if name == "duration":
        return pa.field(name, SECONDS), _seconds
    if pa.types.is_integer(typ) and typ != pa.int64():
        # The native reader's narrow unsigned ids as BIGINT: DuckDB's unsigned
        # arithmetic refuses results below 0 (pid - 4 of pid 0, differences).
        return pa.field(name, pa.int64()), lambda a: a.cast(pa.int64())
    # Dictionary-encoded texts stay so: DuckDB reads them as VARCHAR, and keeps
    # their dictionaries for grouping instead of one text per row.
    return field, None



def event_reader(source: Source, columns: Sequence[str], where: FilterTree | None, tz_offset_seconds: int,
                 start: TimeBound | None, end: TimeBound | None,
                 threads: int | None = None) -> tuple[pa.RecordBatchReader, EventScan | ManyEventScan]:
    """The events (`columns` after "event_index") as a stream of Arrow batches.

    This is the one place the SQL layer reads events. They come from the
    native columnar scan (`EventLog.scan`, decoding on `threads` threads),
    each batch converted to the SQL column types with Arrow compute, and are
    streamed, so memory stays at a few batches whatever the log holds. The
    scan is returned too, for its skipped events. Of a set, the logs are read
    one after the other in the set's order, "log" (when asked for) holding
    each one's path as given; a time window is read against the set's first
    event.
    """
    logs, is_set = members(source)
    fields = [c for c in columns if c not in ("event_index", LOG_COLUMN.name)] or ["event_index"]
    if is_set:
        where = cast("LogSet", source).with_window(where, tz_offset_seconds, start, end)
        start = end = None
    # The first log's scan now: the filter's errors are raised by this call, and it gives the schema.
    first = logs[0].scan(fields, where, tz_offset_seconds, start=start, end=end, threads=threads)
    converted = [_sql_column(f, tz_offset_seconds) for f in first.schema]
    convert = [(k, fn) for k, (_, fn) in enumerate(converted) if fn is not None]
    schema = pa.schema([f for f, _ in converted])
    with_log = is_set and LOG_COLUMN.name in columns
    if with_log:
        schema = arrow.with_log_column(schema)

    def converted_batches(batches: Iterator[pa.RecordBatch], log_first: bool) -> Iterator[pa.RecordBatch]:
        for batch in batches:
            arrays = batch.columns
            log_values = arrays.pop(0) if log_first else None
            for k, fn in convert:
                arrays[k] = fn(arrays[k])
            if with_log:
                arrays.insert(0, log_values)
            yield pa.RecordBatch.from_arrays(arrays, schema=schema)

    if not is_set:
        return pa.RecordBatchReader.from_batches(schema, converted_batches(first.batches(), False)), first

    def scan_of(log: EventLog) -> EventScan:
        return first if log is logs[0] else log.scan(fields, where, tz_offset_seconds, threads=threads)

    # The logs one after the other, each one's filter run when it is reached.
    scans = ManyEventScan([(log.path, functools.partial(scan_of, log)) for log in logs], fields, tz_offset_seconds)
    return pa.RecordBatchReader.from_batches(schema, converted_batches(scans.batches(), True)), scans


def _scans(node: Any, out: list[dict[str, Any]]) -> list[dict[str, Any]]:
    stack = [node]
    while stack:
        n = stack.pop()
        if isinstance(n, list):
            stack.extend(n)
        elif isinstance(n, dict):
            if n.get("name") == "PYTHON_ARROW_SCAN" or (n.get("extra_info") or {}).get("Function") == "PYTHON_ARROW_SCAN":
                out.append(n.get("extra_info") or {})
            stack.extend(n.get("children") or [])
    return out


def check_statement(con: duckdb.DuckDBPyConnection, text: str) -> None:
    """Raises QueryError unless `text` is one SELECT statement (with WITH, UNION, ...)."""
    try:
        statements = con.extract_statements(text)
    except duckdb.Error as exc:
        raise QueryError(_one_line(exc)) from None
    if len(statements) != 1:
        raise QueryError(f"give one SQL statement, not {len(statements)}")
    if statements[0].type != duckdb.StatementType.SELECT:
        raise QueryError(f"only SELECT queries are run, not {statements[0].type.name}")


def _one_line(exc: BaseException) -> str:
    return " ".join(str(exc).split())


_EXPLAIN = "EXPLAIN (FORMAT json) "


def event_columns_used(text: str, tz_offset_seconds: int = 0,
                       columns: tuple[str, ...] = EVENT_COLUMNS) -> tuple[list[str], int]:
    """The events columns a query reads, and how many times it scans events.

    The query is planned against a stand-in events table holding every
    column of `columns` (one row of nulls, so that no scan is planned away as
    empty); the projections of its scans are the columns needed. Raises
    QueryError when DuckDB refuses the query.
    """
    con = _connection(tz_offset_seconds, 1)
    try:
        check_statement(con, text)
        schema = events_schema(columns, tz_offset_seconds)
        stand_in = pa.table([pa.nulls(1, f.type) for f in schema], schema=schema)
        con.register("events", stand_in)
        _empty_side_tables(con, tz_offset_seconds, LOG_COLUMN.name in columns)
        try:
            rows = con.execute(_EXPLAIN + text).fetchall()
        except duckdb.Error as exc:
            raise QueryError(_one_line(exc).replace(_EXPLAIN, "")) from None
        scans: list[dict[str, Any]] = []
        for _, plan in rows:
            _scans(json.loads(plan), scans)
    finally:
        con.close()
    used: dict[str, None] = {}
    for scan in scans:
        projections = scan.get("Projections", [])
        if isinstance(projections, str):
            projections = [projections]
        for name in projections:
            if name in columns:
                used[name] = None
            else:  # a form of plan this code does not know: read every column
                return list(columns), len(scans)
    return [c for c in columns if c in used], len(scans)


_PROCESS_TIME_COLUMNS = ("start_time", "end_time")
_MODULE_COLUMNS = ("process_index", "name", "base_address", "size", "path", "version", "company", "description",
                   "timestamp")


_PROCESS_TYPES: dict[str, pa.DataType] = {
    "process_index": pa.int64(), "pid": pa.int64(), "parent_pid": pa.int64(), "parent_process_index": pa.int64(),
    "authentication_id": pa.uint64(), "session": pa.int64(), "start_time": pa.string(), "end_time": pa.string(),
    "virtualized": pa.int64(), "is_64_bit": pa.bool_(), "integrity": pa.string(), "user": pa.string(),
    "process_name": pa.string(), "image_path": pa.string(), "command_line": pa.string(), "company": pa.string(),
    "version": pa.string(), "description": pa.string(),
}


def _processes_table(log: EventLog | None, tz_offset_seconds: int) -> pa.Table:
    rows = log.processes(tz_offset_seconds) if log is not None else []
    convert = arrow.timestamp_converter(0)  # the shown texts, read as they stand: wall-clock times
    columns = {}
    for key, typ in _PROCESS_TYPES.items():
        values = [r[key] for r in rows]
        if key in _PROCESS_TIME_COLUMNS:  # an unset time (shown as 0) is null
            values, typ = [convert(v) if v != "0" else None for v in values], WALL_CLOCK
        columns[key] = _array(values, typ)
    return pa.table(columns)


def _modules_table(log: EventLog | None) -> pa.Table:
    values: dict[str, list[Any]] = {k: [] for k in _MODULE_COLUMNS}
    if log is not None:
        for p in log.processes():
            for m in log.process_modules(p["process_index"]):
                values["process_index"].append(p["process_index"])
                values["name"].append(module_name(m["path"]))
                for k in _MODULE_COLUMNS[2:]:
                    values[k].append(m[k])
    types = {"process_index": pa.int64(), "base_address": pa.uint64(), "size": pa.uint64(), "timestamp": pa.int64()}
    return pa.table({k: _array(v, types.get(k, pa.string())) for k, v in values.items()})


def _array(values: list[Any], typ: pa.DataType) -> pa.Array:
    try:
        return pa.array(values, type=typ)
    except UnicodeEncodeError:  # texts UTF-8 cannot hold, written with escapes as in every Arrow output
        return pa.array(arrow.utf8_safe(values), type=typ)


def _load_side_tables(con: duckdb.DuckDBPyConnection, logs: Sequence[EventLog | None], tz_offset_seconds: int,
                      is_set: bool) -> None:
    """processes and modules as DuckDB tables (small: the process tables of the logs). Of a set,
    each row starts with its log's path, as process indices belong to their own log."""
    for name, make in (("processes", lambda log: _processes_table(log, tz_offset_seconds)),
                       ("modules", _modules_table)):
        tables = [make(log) for log in logs]
        if is_set:
            tables = [arrow.table_with_log(t, log.path if log is not None else "") for t, log in zip(tables, logs)]
        con.register("nimbrel_side_table", pa.concat_tables(tables))
        con.execute(f"CREATE TABLE {name} AS SELECT * FROM nimbrel_side_table")  # fixed names only
        con.unregister("nimbrel_side_table")


def _empty_side_tables(con: duckdb.DuckDBPyConnection, tz_offset_seconds: int, is_set: bool = False) -> None:
    _load_side_tables(con, [None], tz_offset_seconds, is_set)


def connect(log: Source, query_text: str, where: FilterTree | None = None, tz_offset_seconds: int = 0, *,
            start: TimeBound | None = None, end: TimeBound | None = None, threads: int | None = None,
            materialize: bool = True) -> tuple[duckdb.DuckDBPyConnection, EventScan | ManyEventScan]:
    """A DuckDB connection holding the tables for this query (see the module's text).

    With `materialize` the needed event columns are read into an Arrow
    table (the relation can then run any number of times); without it they
    are streamed, for a query run once, unless the query scans events
    more than once.
    """
    columns, scans = event_columns_used(query_text, tz_offset_seconds, columns_of(log))
    return connect_columns(log, columns, where, tz_offset_seconds, start=start, end=end, threads=threads,
                           materialize=materialize or scans > 1)


def connect_columns(log: Source, columns: Sequence[str], where: FilterTree | None = None,
                    tz_offset_seconds: int = 0, *, start: TimeBound | None = None, end: TimeBound | None = None,
                    threads: int | None = None,
                    materialize: bool = True) -> tuple[duckdb.DuckDBPyConnection, EventScan | ManyEventScan]:
    """A DuckDB connection whose events table holds these columns (for queries this package writes).

    `threads`: DuckDB's threads and the scan's decoding threads (None: every
    core this process may use; 1: all on the calling thread).
    """
    unknown = [c for c in columns if c not in columns_of(log)]
    if unknown:
        raise ValueError(f"unknown event columns: {', '.join(unknown)}")
    reader, scan = event_reader(log, list(columns) or ["event_index"], where, tz_offset_seconds, start, end,
                                threads)
    con = _connection(tz_offset_seconds, threads)
    source: pa.RecordBatchReader | pa.Table = reader.read_all() if materialize else reader
    con.register("events", source)
    logs, is_set = members(log)
    _load_side_tables(con, logs, tz_offset_seconds, is_set)
    return con, scan


def query(log: Source, query_text: str, where: FilterTree | None = None, tz_offset_seconds: int = 0, *,
          start: TimeBound | None = None, end: TimeBound | None = None, threads: int | None = None,
          materialize: bool = True) -> tuple[duckdb.DuckDBPyRelation, EventScan | ManyEventScan]:
    """The query's relation over the tables of the log (or set of logs), and the event scan it reads
    (for skipped events)."""
    if not isinstance(query_text, str):
        raise TypeError(f"a query is a str, not {type(query_text).__name__}")
    con, stream = connect(log, query_text, where, tz_offset_seconds, start=start, end=end, threads=threads,
                          materialize=materialize)
    try:
        return con.sql(query_text), stream
    except duckdb.Error as exc:
        raise QueryError(_one_line(exc)) from None
