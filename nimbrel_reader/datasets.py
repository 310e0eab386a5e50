"""Many logs into one Parquet dataset, converted in parallel, and queried with DuckDB.

`convert(paths, out_dir)` writes every log as Parquet files under
``computer=<name>/date=<first event's date>/`` (hive style; both values come
from the log, so they are percent-encoded and can never name a directory
outside `out_dir`). A log is cut into event ranges of `events_per_file`
events, one file each, named after the log and the range, so the same log
always gives the same files, and the ranges are decoded by worker processes:
many logs, or one large log, use every core.

A log's files are written under hidden temporary names and renamed into place
only when all of them are complete; only then is the log recorded in the
dataset's manifest (`MANIFEST`) with its size, modification time and a hash
of its header and event offsets. A re-run skips recorded logs that did not
change, so a conversion that was interrupted (Ctrl-C, a crash, a kill) is
finished by running it again. A log that fails is reported with its error
and leaves no file behind, while the others go on.

`dataset(out_dir)` opens the dataset in DuckDB with its events as the view
``events``; the partition columns ``computer`` and ``date`` can be used in
WHERE, and a query that names one computer reads only that computer's files.

Needs pyarrow, and DuckDB for queries: ``pip install nimbrel-reader[sql]``.
"""

from __future__ import annotations

import contextlib
import datetime
import errno
import fcntl
import hashlib
import json
import os
import re
import secrets
import signal
import stat
import struct
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any
from urllib.parse import quote

from nimbrel_reader.fields import resolve_fields
from nimbrel_reader.log import EventLog
from nimbrel_reader.many import PathsArg, expand_paths

if TYPE_CHECKING:
    import duckdb

__all__ = ["EVENTS_PER_FILE", "MANIFEST", "ROW_GROUP_SIZE", "ConvertError", "LogResult", "convert", "dataset",
           "partition_dir"]

#: The dataset's record of converted logs, at its top.
MANIFEST = "_nimbrel_manifest.json"
# Held while a conversion writes the dataset: two at once would remove each other's temporaries.
_LOCK = ".nimbrel-convert.lock"
#: Rows per Parquet row group in a dataset.
ROW_GROUP_SIZE = 128 * 1024
#: Events per file (and per unit of work) by default.
EVENTS_PER_FILE = 1_000_000
_MANIFEST_FORMAT = 1

# Temporary files: hidden, and not ending in ".parquet", so that no reader
# of the dataset ever takes one for data.
_TEMPORARY = re.compile(r"^\..+\.parquet\.[0-9a-f]{12}\.partial$")


class ConvertError(Exception):
    """A conversion that cannot start: the output directory is unusable, in use or was converted otherwise."""


@dataclass
class LogResult:
    """What happened to one log: "converted", "unchanged" (already in the dataset) or "failed"."""

    path: str
    status: str
    events: int = 0
    files: list[str] = field(default_factory=list)
    error: str | None = None
    skipped_events: int = 0


# ---------------------------------------------------------------- paths


def _encode(value: str) -> str:
    # Every character but letters, digits and "_.-~" is percent-encoded, so a
    # value holds no "/" and no "%" of its own; decoding gives it back exactly.
    return quote(value, safe="", errors="backslashreplace")


def partition_dir(computer: str, date: str) -> str:
    """The dataset-relative directory of a log's files: ``computer=<name>/date=<yyyy-mm-dd>``, values encoded."""
    return f"computer={_encode(computer)}/date={_encode(date)}"


def _inside(root: str, relative: str) -> str:
    """Creates the directories of `relative` under `root`, refusing any that is a link or not a directory;
    returns the absolute directory."""
    path = root
    for part in relative.split("/"):
        if part in ("", ".", "..") or os.sep in part:
            raise ConvertError(f"refusing directory name {part!r}")
        path = os.path.join(path, part)
        with contextlib.suppress(FileExistsError):
            os.mkdir(path)
        st = os.lstat(path)
        if not stat.S_ISDIR(st.st_mode):
            raise ConvertError(f"{path} is not a directory (a link or a file is in the way)")
    return path


def _log_id(path: str) -> str:
    """A short name for a log, from its real path: the stem of its files."""
    return hashlib.sha256(os.path.realpath(path).encode("utf-8", "surrogateescape")).hexdigest()[:16]


def _file_name(log_id: str, start: int, stop: int) -> str:
    return f"{log_id}-{start:010d}-{stop:010d}.parquet"


# ---------------------------------------------------------------- fingerprint


def fingerprint(path: str) -> dict[str, Any]:
    """Size, modification time and a hash of the header and the event offsets array of a log.

    The offsets array places every event, so a log that was written further
    or replaced has another hash. Reads at most the header and the array
    (bounded by the file's size).
    """
    st = os.stat(path)
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        header = f.read(936)
        digest.update(header)
        if len(header) == 936:
            count = struct.unpack_from("<I", header, 0x234)[0]
            offset = struct.unpack_from("<Q", header, 0x248)[0]
            if offset < st.st_size:
                f.seek(offset)
                left = min(5 * count, st.st_size - offset)
                while left > 0 and (chunk := f.read(min(left, 1 << 20))):
                    digest.update(chunk)
                    left -= len(chunk)
    return {"size": st.st_size, "mtime_ns": st.st_mtime_ns, "sha256": digest.hexdigest()}


def _first_date(log: EventLog) -> str | None:
    """The UTC date of the log's first readable event, or None when it has none."""
    span = log.time_span()
    if span is None:
        return None
    date, sep, _ = span[0].partition("T")
    if sep:
        return date
    # A time at or before 1970 is shown as its FILETIME number.
    days = int(span[0]) // (86400 * 10_000_000)
    return (datetime.date(1601, 1, 1) + datetime.timedelta(days=days)).isoformat()


# ---------------------------------------------------------------- manifest


def _read_manifest(root: str) -> dict[str, Any]:
    path = os.path.join(root, MANIFEST)
    if os.path.islink(path):  # writing it would replace whatever it points to, maybe outside the dataset
        raise ConvertError(f"{path} is a symbolic link; the manifest must be a file of the dataset")
    try:
        with open(path, encoding="utf-8") as f:
            manifest = json.load(f)
    except FileNotFoundError:
        return {"format": _MANIFEST_FORMAT, "fields": None, "logs": {}}
    except (OSError, ValueError) as exc:
        raise ConvertError(f"cannot read the manifest {path}: {exc}") from None
    if not isinstance(manifest, dict) or manifest.get("format") != _MANIFEST_FORMAT \
            or not isinstance(manifest.get("logs"), dict):
        raise ConvertError(f"{path} is not a manifest this version writes")
    return manifest


def _write_manifest(root: str, manifest: dict[str, Any]) -> None:
    from nimbrel_reader.safe_output import open_output

    with open_output(os.path.join(root, MANIFEST), overwrite=True) as f:
        json.dump(manifest, f, indent=1, sort_keys=True)
        f.write("\n")


# ---------------------------------------------------------------- workers

_stop_event: Any = None
_events_done: Any = None


def _init_worker(stop_event: Any, events_done: Any) -> None:
    # Ctrl-C reaches every process of the terminal's group; the parent decides
    # what to do and tells the workers through the event.
    global _stop_event, _events_done
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    _stop_event = stop_event
    _events_done = events_done


def _count_done(events: int) -> None:
    """Adds to the events done by all workers, which the parent shows as progress."""
    if _events_done is not None:
        with _events_done.get_lock():
            _events_done.value += events


def _stopped() -> bool:
    return _stop_event is not None and _stop_event.is_set()


class _PieceFailed(Exception):
    """A piece that could not be written; carries the message only, so it always crosses back to the parent."""


def _write_piece(path: str, label: str, start: int, stop: int, fields: list[str], tmp: str) -> tuple[int, int, str]:
    """Writes events start..stop of a log to the new file `tmp`: (rows, skipped events, first skip message).

    The file is created exclusively; on any failure or a stop it is removed.
    """
    import pyarrow as pa
    import pyarrow.parquet as pq

    from nimbrel_reader.pieces import Piece, piece_schema, read_piece

    schema = piece_schema(fields)
    rows = counted = 0
    streams: list[Any] = []
    try:
        with open(tmp, "xb") as f, pq.ParquetWriter(f, schema, compression="zstd") as writer:
            pending: list[pa.RecordBatch] = []
            pending_rows = 0
            for batch in read_piece(Piece(path, start, stop, label), fields, stop=_stopped, streams=streams):
                _count_done(streams[0].position - counted)
                counted = streams[0].position
                pending.append(batch)
                pending_rows += batch.num_rows
                if pending_rows >= ROW_GROUP_SIZE:
                    table = pa.Table.from_batches(pending, schema=schema)
                    writer.write_table(table.slice(0, ROW_GROUP_SIZE), row_group_size=ROW_GROUP_SIZE)
                    rest = table.slice(ROW_GROUP_SIZE)
                    pending, pending_rows = rest.to_batches(), rest.num_rows
                    rows += ROW_GROUP_SIZE
            if pending_rows:
                writer.write_table(pa.Table.from_batches(pending, schema=schema), row_group_size=ROW_GROUP_SIZE)
                rows += pending_rows
    except BaseException as exc:
        with contextlib.suppress(OSError):
            os.unlink(tmp)
        if isinstance(exc, KeyboardInterrupt):
            return -1, 0, ""
        if isinstance(exc, Exception):
            raise _PieceFailed(f"events {start}..{stop}: {exc}") from None
        raise
    skipped = sum(s.skipped_count for s in streams)
    first = next((f"event {i}: {m}" for s in streams for i, m in s.skipped[:1]), "")
    return rows, skipped, first


# ---------------------------------------------------------------- conversion


@dataclass
class _Job:
    """A log being converted: its pieces' temporary and final names, and how many are still running."""

    result: LogResult
    key: str
    entry: dict[str, Any]
    directory: str
    log_id: str
    pieces: list[tuple[int, int, str, str]]  # start, stop, temporary path, final path
    left: int = 0
    failed: bool = False


def _plan(path: str, root: str, fields: list[str], events_per_file: int, token: str,
          manifest: dict[str, Any]) -> _Job | LogResult:
    """What converting this log takes, or its result when there is nothing to do."""
    key = os.path.realpath(path)
    try:
        print_ = fingerprint(path)
        old = manifest["logs"].get(key)
        if old is not None and all(old.get(k) == v for k, v in print_.items()):
            return LogResult(path, "unchanged", old.get("events", 0), list(old.get("files", [])))
        with EventLog(path) as log:
            count = log.event_count
            computer = log.system_details.get("Computer Name", "")
            date = _first_date(log)
    except (OSError, RuntimeError, ValueError) as exc:
        return LogResult(path, "failed", error=str(exc))
    relative = partition_dir(computer, date) if date is not None else ""
    try:
        directory = _inside(root, relative) if relative else root
    except (ConvertError, OSError) as exc:
        return LogResult(path, "failed", error=str(exc))
    log_id = _log_id(path)
    pieces = []
    for start in range(0, count if date is not None else 0, events_per_file):
        stop = min(start + events_per_file, count)
        name = _file_name(log_id, start, stop)
        pieces.append((start, stop, os.path.join(directory, f".{name}.{token}.partial"), os.path.join(directory, name)))
    entry = {"log": path, **print_, "events": count, "computer": computer, "date": date,
             "files": [f"{relative}/{os.path.basename(p[3])}" for p in pieces]}
    return _Job(LogResult(path, "converted"), key, entry, directory, log_id, pieces, len(pieces))


def _own_files(root: str, log_id: str) -> Iterator[str]:
    """Every data file of the dataset made from the log with this id (from any earlier run)."""
    pattern = re.compile(rf"^{log_id}-\d+-\d+\.parquet$")
    for top, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if not d.startswith(".")]
        for name in files:
            if pattern.match(name):
                yield os.path.join(top, name)


def _finish(job: _Job, root: str, manifest: dict[str, Any]) -> None:
    """Puts a completed log's files in place, removes what earlier runs left of it, and records it."""
    finals = set()
    for _, _, tmp, final in job.pieces:
        os.replace(tmp, final)
        finals.add(final)
    _write_manifest(root, {**manifest, "logs": {**manifest["logs"], job.key: job.entry}})
    manifest["logs"][job.key] = job.entry
    job.result.files = list(job.entry["files"])
    # Only now that the manifest no longer names them: the files an earlier
    # run made of this log that this one did not make again.
    for path in list(_own_files(root, job.log_id)):
        if path not in finals:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(path)


def _remove_temporaries(root: str, token: str | None = None) -> None:
    """Removes temporary files left in the dataset: this run's (`token`), or any conversion's."""
    for top, dirs, files in os.walk(root):
        for name in files:
            if _TEMPORARY.match(name) and (token is None or name.endswith(f".{token}.partial")):
                with contextlib.suppress(FileNotFoundError):
                    os.unlink(os.path.join(top, name))


@contextlib.contextmanager
def _locked(root: str) -> Iterator[None]:
    fd = os.open(os.path.join(root, _LOCK), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC | os.O_NOFOLLOW, 0o666)
    try:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            raise ConvertError(f"another conversion is writing {root}") from None
        yield
    finally:
        os.close(fd)


def _prepare_root(out_dir: str | os.PathLike[str], paths: Sequence[str]) -> str:
    root = os.fspath(out_dir)
    try:
        os.makedirs(root, exist_ok=True)
    except FileExistsError:
        raise ConvertError(f"{root} exists and is not a directory") from None
    except OSError as exc:
        raise ConvertError(f"cannot create {root}: {exc.strerror or exc}") from None
    if not os.path.isdir(root):
        raise ConvertError(f"{root} is not a directory")
    for path in paths:
        if os.path.realpath(path).startswith(os.path.realpath(root) + os.sep):
            raise ConvertError(f"the log {path} lies inside the output directory {root}")
    return os.path.realpath(root)


def convert(paths: PathsArg, out_dir: str | os.PathLike[str], fields: str | Sequence[str] | None = "all", *,
            jobs: int | None = None, events_per_file: int = EVENTS_PER_FILE,
            progress: Callable[[int, int], None] | None = None,
            on_log: Callable[[LogResult], None] | None = None,
            stop: Callable[[], bool] | None = None) -> list[LogResult]:
    """Converts logs (paths or glob patterns) into the Parquet dataset `out_dir`; returns one result per log.

    `fields`: the columns besides "log" and "event_index" (every field by
    default); a dataset keeps the fields of its first conversion. `jobs`:
    worker processes (default: the number of cores). `progress(done, total)`
    counts events of the logs being converted; `on_log(result)` is called as
    each log is done. When `stop()` turns true (checked a few times a second),
    the workers stop, their temporary files are removed, and
    KeyboardInterrupt is raised; the logs completed so far stay recorded. A
    KeyboardInterrupt in the caller does the same.
    Raises `ConvertError` when the conversion cannot start.
    """
    names = resolve_fields(fields)
    if events_per_file < 1:
        raise ValueError("events_per_file must be at least 1")
    jobs = jobs or os.process_cpu_count() or 1
    if jobs < 1:
        raise ValueError("jobs must be at least 1")
    logs = expand_paths(paths)
    root = _prepare_root(out_dir, logs)
    results: list[LogResult] = []
    with _locked(root):
        _remove_temporaries(root)  # left by a conversion that was killed
        manifest = _read_manifest(root)
        if manifest["fields"] is not None and manifest["fields"] != names:
            raise ConvertError(f"{root} holds the fields {','.join(manifest['fields'])}; convert into another "
                               "directory for other fields")
        manifest["fields"] = names
        token = secrets.token_hex(6)
        planned: list[_Job] = []
        for path in logs:
            plan = _plan(path, root, names, events_per_file, token, manifest)
            if isinstance(plan, LogResult):
                results.append(plan)
                if on_log:
                    on_log(plan)
            else:
                results.append(plan.result)
                planned.append(plan)
        try:
            _run(planned, root, names, jobs, manifest, progress, on_log, stop)
        finally:
            _remove_temporaries(root, token)
    return results


def _run(planned: list[_Job], root: str, fields: list[str], jobs: int, manifest: dict[str, Any],
         progress: Callable[[int, int], None] | None, on_log: Callable[[LogResult], None] | None,
         stop: Callable[[], bool] | None) -> None:
    # Imported here, not with the module: they cost a tenth of a second that
    # every command (the viewer's start above all) would otherwise pay.
    import concurrent.futures as cf
    import multiprocessing

    total = sum(p[1] - p[0] for job in planned for p in job.pieces)
    if progress:
        progress(0, total)
    for job in planned:
        if not job.pieces:  # nothing to write: recorded at once
            try:
                _finish(job, root, manifest)
            except OSError as exc:
                _fail(job, f"cannot record it: {exc}", {}, on_log)
                continue
            if on_log:
                on_log(job.result)
    work = [job for job in planned if job.pieces]
    if not work:
        return
    context = multiprocessing.get_context()
    stop_event = context.Event()
    events_done = context.Value("q", 0)
    owner: dict[cf.Future[tuple[int, int, str]], tuple[_Job, tuple[int, int, str, str]]] = {}
    with cf.ProcessPoolExecutor(max_workers=min(jobs, sum(len(j.pieces) for j in work)), mp_context=context,
                                initializer=_init_worker, initargs=(stop_event, events_done)) as pool:
        try:
            # Logs in order, each log's pieces in order: the first logs finish first.
            for job in work:
                for piece in job.pieces:
                    start, end, tmp, _ = piece
                    owner[pool.submit(_write_piece, job.entry["log"], job.entry["log"], start, end, fields, tmp)] = \
                        (job, piece)
            pending = set(owner)
            while pending:
                finished, pending = cf.wait(pending, timeout=0.2, return_when=cf.FIRST_COMPLETED)
                if stop is not None and stop():
                    raise KeyboardInterrupt
                if progress:  # events read so far, those of failed logs too
                    progress(min(events_done.value, total), total)
                for future in finished:
                    job, piece = owner[future]
                    job.left -= 1
                    if future.cancelled():
                        continue
                    try:
                        rows, skipped, first = future.result()
                    except (_PieceFailed, cf.process.BrokenProcessPool, OSError, RuntimeError, ValueError) as exc:
                        _fail(job, str(exc) or type(exc).__name__, owner, on_log)
                        continue
                    if rows < 0:
                        raise KeyboardInterrupt
                    job.result.events += rows
                    job.result.skipped_events += skipped
                    if skipped and job.result.error is None:
                        job.result.error = first
                    if job.left == 0 and not job.failed:
                        try:
                            _finish(job, root, manifest)
                        except OSError as exc:  # a full disk: files put in place but unrecorded are redone later
                            _fail(job, f"cannot put its files in place: {exc}", owner, on_log)
                            continue
                        if on_log:
                            on_log(job.result)
        except BaseException:
            stop_event.set()
            for future in owner:
                future.cancel()
            raise
    if progress:
        progress(total, total)


def _fail(job: _Job, message: str, owner: dict[Any, Any], on_log: Callable[[LogResult], None] | None) -> None:
    if job.failed:
        return
    job.failed = True
    job.result.status = "failed"
    job.result.error = message
    job.result.events = 0
    for future, (other, _) in owner.items():
        if other is job:
            future.cancel()
    for _, _, tmp, _ in job.pieces:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(tmp)  # those still running remove theirs at the end of the run
    if on_log:
        on_log(job.result)


# ---------------------------------------------------------------- queries


def dataset(out_dir: str | os.PathLike[str], connection: duckdb.DuckDBPyConnection | None = None, *,
            confine: bool | None = None) -> duckdb.DuckDBPyConnection:
    """A DuckDB connection (a new in-memory one, or `connection`) with the dataset's events as the view ``events``.

    The view has the files' columns ("log", "event_index", the fields) and the
    partition columns "computer" (text) and "date" (DATE); filters on them
    choose the files read. Only the files of logs recorded in the manifest
    are read. Raises FileNotFoundError when `out_dir` holds no converted events.

    `confine` (the default for a new connection, never for one passed in)
    locks the connection to reading the dataset: queries can read no other
    file, write none, and not change that setting. Pass ``confine=False`` to
    join other data.
    """
    import duckdb

    root = os.fspath(out_dir)
    if not os.path.isfile(os.path.join(root, MANIFEST)):
        raise FileNotFoundError(errno.ENOENT, "not a converted dataset (no manifest)", root)
    try:
        manifest = _read_manifest(root)
    except ConvertError as exc:
        raise ValueError(str(exc)) from None
    files = sorted(os.path.join(root, *name.split("/")) for entry in manifest["logs"].values()
                   for name in entry.get("files", []))
    if not files:
        raise FileNotFoundError(errno.ENOENT, "no converted events in the dataset", root)
    con = connection if connection is not None else duckdb.connect()
    # The file names go in as values, never as SQL text; DuckDB takes the
    # partition columns from them.
    relation = con.sql("SELECT * FROM read_parquet($files, hive_partitioning = true, "
                       "hive_types = {'computer': VARCHAR, 'date': DATE})", params={"files": files})
    relation.create_view("events", replace=True)
    if confine if confine is not None else connection is None:
        con.execute("SET allowed_directories = [?]", [os.path.join(os.path.realpath(root), "")])
        con.execute("SET enable_external_access = false")
        con.execute("SET lock_configuration = true")
    return con
