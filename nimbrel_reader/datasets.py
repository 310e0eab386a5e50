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

import collections
import concurrent.futures as cf
import contextlib
import datetime
import errno
import fcntl
import functools
import hashlib
import json
import multiprocessing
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

__all__ = ["EVENTS_PER_FILE", "MANIFEST", "NO_DATE", "ROW_GROUP_SIZE", "ConvertError", "LogResult", "convert",
           "dataset", "partition_date", "partition_dir"]

#: The dataset's record of converted logs, at its top.
MANIFEST = "_nimbrel_manifest.json"
#: Rows per Parquet row group in a dataset.
ROW_GROUP_SIZE = 128 * 1024
#: Events per file (and per unit of work) by default.
EVENTS_PER_FILE = 1_000_000
_MANIFEST_FORMAT = 1

# Temporary files: hidden, and not ending in ".parquet", so that no reader
# of the dataset ever takes one for data.
_TEMPORARY = re.compile(r"^\..+\.parquet\.[0-9a-f]{12}\.partial$")


_GLOB_SPECIAL = re.compile(r"([\[*?])")


def _literal(path: str) -> str:
    """A glob pattern that matches exactly this path."""
    return _GLOB_SPECIAL.sub(r"[\1]", path)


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


def _inside(root: str, relative: str, created: list[str] | None = None) -> str:
    """Creates the directories of `relative` under `root`, refusing any that is a link or not a directory;
    returns the absolute directory. The directories made here are appended to `created`."""
    path = root
    for part in relative.split("/"):
        if part in ("", ".", "..") or os.sep in part:
            raise ConvertError(f"refusing directory name {part!r}")
        path = os.path.join(path, part)
        try:
            os.mkdir(path)
        except FileExistsError:
            pass
        else:
            if created is not None:
                created.append(path)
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


#: The partition value of a date no reader can hold as one: DuckDB, pyarrow
#: and Spark read this name as null.
NO_DATE = "__HIVE_DEFAULT_PARTITION__"


def _first_time(log: EventLog) -> str | None:
    """The timestamp text of the log's first readable event (UTC), or None when it has none."""
    span = log.time_span()
    return None if span is None else span[0]


def partition_date(first_time: str) -> str:
    """The partition's date for the timestamp text of a log's first event: its UTC date, yyyy-mm-dd.

    A time at or before 1970 is shown as its FILETIME number, and is dated
    from it. A date past 9999-12-31 (a FILETIME near 2^63 or 2^64 falls in
    the years 30828 and 60056), which Python's dates and so every DuckDB,
    pandas or Arrow consumer in Python cannot hold, is `NO_DATE`: the
    partition's date then reads as null, and the manifest keeps the first
    event's time as its text ("first_event").
    """
    date, sep, _ = first_time.partition("T")
    if not sep:
        days = int(first_time) // (86400 * 10_000_000)
        date = (datetime.date(1601, 1, 1) + datetime.timedelta(days=days)).isoformat()
    try:
        datetime.date.fromisoformat(date)
    except ValueError:
        return NO_DATE
    return date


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
    # A worker decodes and writes one piece at a time, on one core. The BLAS
    # library that numpy loads (with pyarrow) would otherwise start a thread
    # per core and keep them spinning a while: cycles taken from the workers.
    for name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS"):
        os.environ.setdefault(name, "1")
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
    Events come from the native columnar scan; each row group's dictionaries
    are unified first, so a text column is one dictionary per row group, and
    every file of a dataset has the same schema whatever its texts.
    """
    import pyarrow as pa
    import pyarrow.parquet as pq

    from nimbrel_reader.arrow import parquet_column_options, row_groups
    from nimbrel_reader.pieces import Piece, PieceScan

    rows = counted = 0
    try:
        with PieceScan(Piece(path, start, stop, label), fields) as piece, open(tmp, "xb") as f, \
                pq.ParquetWriter(f, piece.schema, compression="zstd", **parquet_column_options(piece.schema)) as writer:
            schema = piece.schema

            def write(table: pa.Table) -> None:
                writer.write_table(table.unify_dictionaries().combine_chunks(), row_group_size=ROW_GROUP_SIZE)

            def counted_batches() -> Iterator[pa.RecordBatch]:
                nonlocal counted
                for batch in piece.batches(stop=_stopped):
                    _count_done(piece.position - counted)
                    counted = piece.position
                    yield batch

            for table in row_groups(counted_batches(), schema, ROW_GROUP_SIZE, carry=True):
                write(table)
                rows += table.num_rows
            skipped = piece.skipped_count
            first = next((f"event {i}: {m}" for i, m in piece.skipped[:1]), "")
    except BaseException as exc:
        with contextlib.suppress(OSError):
            os.unlink(tmp)
        if isinstance(exc, KeyboardInterrupt):
            return -1, 0, ""
        if isinstance(exc, Exception):
            raise _PieceFailed(f"events {start}..{stop}: {exc}") from None
        raise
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
          manifest: dict[str, Any], created: list[str] | None = None) -> _Job | LogResult:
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
            first_time = _first_time(log)
            date = partition_date(first_time) if first_time is not None else None
    except (OSError, RuntimeError, ValueError) as exc:
        return LogResult(path, "failed", error=str(exc))
    relative = partition_dir(computer, date) if date is not None else ""
    try:
        directory = _inside(root, relative, created) if relative else root
    except (ConvertError, OSError) as exc:
        return LogResult(path, "failed", error=str(exc))
    log_id = _log_id(path)
    pieces = []
    for start in range(0, count if date is not None else 0, events_per_file):
        stop = min(start + events_per_file, count)
        name = _file_name(log_id, start, stop)
        pieces.append((start, stop, os.path.join(directory, f".{name}.{token}.partial"), os.path.join(directory, name)))
    entry = {"log": path, **print_, "events": count, "computer": computer, "date": date, "first_event": first_time,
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
    for top, _dirs, files in os.walk(root):
        for name in files:
            if _TEMPORARY.match(name) and (token is None or name.endswith(f".{token}.partial")):
                with contextlib.suppress(FileNotFoundError):
                    os.unlink(os.path.join(top, name))


@contextlib.contextmanager
def _locked(root: str) -> Iterator[None]:
    """Held while a conversion writes the dataset: two at once would remove each other's temporaries.

    The lock is on the directory itself, so nothing is left in it afterwards.
    """
    fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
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
        created: list[str] = []
        pool = _Pool(root, names, jobs, manifest, on_log)
        try:
            for path in logs:
                if stop is not None and stop():
                    raise KeyboardInterrupt
                plan = _plan(path, root, names, events_per_file, token, manifest, created)
                if isinstance(plan, LogResult):
                    results.append(plan)
                    if on_log:
                        on_log(plan)
                    continue
                results.append(plan.result)
                if plan.pieces:
                    # Its first pieces start at once: the workers start up
                    # while the next logs are planned.
                    pool.add(plan)
                else:
                    _record_empty(plan, root, manifest, on_log)
            pool.run(progress, stop)
        finally:
            pool.close()
            _remove_temporaries(root, token)
            _remove_empty(created)
    return results


def _remove_empty(created: list[str]) -> None:
    """Removes the partition directories this run made that hold nothing (their logs failed or were
    interrupted), deepest first; a directory anything was put in stays."""
    for path in reversed(created):
        with contextlib.suppress(OSError):
            os.rmdir(path)


def _record_empty(job: _Job, root: str, manifest: dict[str, Any], on_log: Callable[[LogResult], None] | None) -> None:
    """A log with nothing to write (no readable event): recorded at once."""
    try:
        _finish(job, root, manifest)
    except OSError as exc:
        _fail(job, f"cannot record it: {exc}", on_log)
        return
    if on_log:
        on_log(job.result)


_Task = tuple[_Job, tuple[int, int, str, str]]


class _Pool:
    """Runs the pieces on worker processes, and outlives a worker that dies.

    A worker that ends abruptly (a crash in the native decoder, killed by the
    system for memory) breaks a `ProcessPoolExecutor`: every piece then
    running fails with it, and no one knows which piece did it. So the pieces
    in flight are suspects: a new pool runs each suspect alone; one that
    kills its worker again fails its log (with the exit status), the others
    go on. Pieces are submitted no faster than workers take them, so the
    pieces in flight are the ones running. Logs are added as they are
    planned, and their pieces start at once; `run` sees them all through.
    """

    def __init__(self, root: str, fields: list[str], workers: int, manifest: dict[str, Any],
                 on_log: Callable[[LogResult], None] | None) -> None:
        self.root, self.fields, self.workers, self.manifest, self.on_log = root, fields, workers, manifest, on_log
        self.queue: collections.deque[_Task] = collections.deque()  # logs in order: the first logs finish first
        self.total = 0  # events of the pieces added
        self.suspects: collections.deque[_Task] = collections.deque()
        self.running: dict[cf.Future[tuple[int, int, str]], _Task] = {}
        self.alone: _Task | None = None
        self.context = multiprocessing.get_context()
        self.stop_event = self.context.Event()
        self.events_done = self.context.Value("q", 0)
        self.pool: cf.ProcessPoolExecutor | None = None

    def _submit(self, task: _Task) -> bool:
        """Starts the piece; false when the pool broke meanwhile (the pieces in flight will say so)."""
        job, (start, end, tmp, _) = task
        call = functools.partial(_write_piece, job.entry["log"], job.entry["log"], start, end, self.fields, tmp)
        try:
            future = self._executor().submit(call)
        except cf.process.BrokenProcessPool:
            if self.running:
                return False
            # A worker died while it ran no piece (killed by the system): no
            # piece went with it, so the rest go to a new pool.
            assert self.pool is not None
            self.pool.shutdown(wait=True)
            self.pool = None
            future = self._executor().submit(call)
        self.running[future] = task
        return True

    def _executor(self) -> cf.ProcessPoolExecutor:
        if self.pool is None:
            self.pool = cf.ProcessPoolExecutor(max_workers=self.workers, mp_context=self.context,
                                               initializer=_init_worker,
                                               initargs=(self.stop_event, self.events_done))
        return self.pool

    def _feed(self) -> None:
        if self.suspects:
            # Suspects run alone, once those in flight are done: a crash then names its piece.
            while not self.running and self.suspects:
                task = self.suspects.popleft()
                if not task[0].failed:
                    if not self._submit(task):
                        self.suspects.appendleft(task)
                        return
                    self.alone = task
            if self.running:
                return
        while self.queue and len(self.running) < self.workers:
            task = self.queue.popleft()
            if not task[0].failed and not self._submit(task):
                self.queue.appendleft(task)
                return

    def add(self, job: _Job) -> None:
        """Queues the log's pieces and starts as many as there are idle workers."""
        self.queue.extend((job, piece) for piece in job.pieces)
        self.total += sum(stop - start for start, stop, _, _ in job.pieces)
        self._feed()

    def run(self, progress: Callable[[int, int], None] | None, stop: Callable[[], bool] | None) -> None:
        """Runs every piece added to its end, the logs' results filled in as they complete."""
        total = self.total
        if progress:
            progress(0, total)
        try:
            while True:
                self._feed()
                if not self.running:
                    break
                finished, _ = cf.wait(self.running, timeout=0.2, return_when=cf.FIRST_COMPLETED)
                if stop is not None and stop():
                    raise KeyboardInterrupt
                if progress:  # events read so far, those of failed logs too
                    progress(min(self.events_done.value, total), total)
                crashed = [task for future in finished if self._settle(future, task := self.running.pop(future))]
                if crashed:
                    self._broken(crashed)
                elif not self.running:
                    self.alone = None  # it ran to its end
        except BaseException:
            self.stop_event.set()
            raise
        finally:
            self.close()
        if progress and total:
            progress(total, total)

    def close(self) -> None:
        """Stops the workers (those still running a piece end it early) and waits for them."""
        if self.pool is not None:
            if self.running:
                self.stop_event.set()
            self.pool.shutdown(wait=True, cancel_futures=True)
            self.pool = None

    def _broken(self, crashed: list[_Task]) -> None:
        """The pool lost a worker: every piece in flight ends with it; the pool is started anew."""
        assert self.pool is not None
        for future in cf.as_completed(list(self.running)):
            task = self.running.pop(future)
            if self._settle(future, task):
                crashed.append(task)
        self.pool.shutdown(wait=True)
        self.pool = None
        for _job, (_, _, tmp, _) in crashed:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(tmp)  # the dead worker left it half written
        if len(crashed) == 1 and crashed[0] is self.alone:
            job, (start, end, _, _) = crashed[0]
            _fail(job, f"events {start}..{end}: the worker process decoding them died", self.on_log)
        else:
            self.suspects.extend(t for t in crashed if not t[0].failed)
        self.alone = None

    def _settle(self, future: cf.Future[tuple[int, int, str]], task: _Task) -> bool:
        """Takes in a finished piece; true when its worker died (the piece is to be run again)."""
        job, _ = task
        if future.cancelled() or job.failed:
            return False
        try:
            rows, skipped, first = future.result()
        except cf.process.BrokenProcessPool:
            return True
        except (_PieceFailed, OSError, RuntimeError, ValueError) as exc:
            _fail(job, str(exc) or type(exc).__name__, self.on_log)
            return False
        if rows < 0:
            raise KeyboardInterrupt
        job.left -= 1
        job.result.events += rows
        job.result.skipped_events += skipped
        if skipped and job.result.error is None:
            job.result.error = first
        if job.left == 0:
            try:
                _finish(job, self.root, self.manifest)
            except OSError as exc:  # a full disk: files put in place but unrecorded are redone later
                _fail(job, f"cannot put its files in place: {exc}", self.on_log)
                return False
            if self.on_log:
                self.on_log(job.result)
        return False


def _fail(job: _Job, message: str, on_log: Callable[[LogResult], None] | None) -> None:
    """Marks the log failed (its pieces not yet started are not run) and removes its temporary files."""
    if job.failed:
        return
    job.failed = True
    job.result.status = "failed"
    job.result.error = message
    job.result.events = 0
    for _, _, tmp, _ in job.pieces:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(tmp)  # those still running remove theirs at the end of the run
    if on_log:
        on_log(job.result)


# ---------------------------------------------------------------- queries


def dataset(out_dir: str | os.PathLike[str], connection: duckdb.DuckDBPyConnection | None = None, *,
            confine: bool | None = None) -> duckdb.DuckDBPyConnection:
    """A DuckDB connection (a new in-memory one, or `connection`) with the dataset's events as the view ``events``.

    The view has the files' columns ("log", "event_index", the fields; ids
    as BIGINT, as in SQL over one log) and the
    partition columns "computer" (text) and "date" (DATE; null for a log
    whose first event lies past the year 9999, see `partition_date`); filters on them
    choose the files read. Only the files of logs recorded in the manifest
    are read. Raises FileNotFoundError when `out_dir` holds no converted events.

    `confine` (the default for a new connection, never for one passed in)
    locks the connection as every query connection of this package is
    (`nimbrel_reader.sql.lock_down`), except that the dataset's own files
    can be read: queries can read no other file, load no extension, and not
    change settings. DuckDB's own rule lets statements other than SELECT
    write below the directories a connection may read, so the commands
    (`sql DIR QUERY`) run one SELECT only, as over a log; a caller that runs
    other statements on this connection can write into the dataset. Pass
    ``confine=False`` to join other data.
    """
    root = os.fspath(out_dir)
    if not os.path.isfile(os.path.join(root, MANIFEST)):
        raise FileNotFoundError(errno.ENOENT, "not a converted dataset (no manifest)", root)
    try:
        manifest = _read_manifest(root)
    except ConvertError as exc:
        raise ValueError(str(exc)) from None
    # DuckDB reads every file name as a glob pattern: each character that
    # would act in one stands for itself only inside brackets. Without this, a
    # dataset under "runs[1]" would read the files of "runs1".
    top = os.path.join(os.path.realpath(root), "")
    files = sorted(_literal(os.path.join(top, *name.split("/")))
                   for entry in manifest["logs"].values() for name in entry.get("files", []))
    if not files:
        raise FileNotFoundError(errno.ENOENT, "no converted events in the dataset", root)
    from nimbrel_reader import sql

    con = connection if connection is not None else sql.new_connection()
    # The file names go in as values, never as SQL text; DuckDB takes the
    # partition columns from them.
    relation = con.sql("SELECT * FROM read_parquet($files, hive_partitioning = true, "
                       "hive_types = {'computer': VARCHAR, 'date': DATE})", params={"files": files})
    # The files keep the reader's narrow unsigned ids; in SQL they are BIGINT,
    # as over one log: DuckDB's unsigned arithmetic refuses results below 0
    # (pid - 4 of pid 0, differences). Only plain column names are ever
    # written into this text (the names come from the files).
    narrow = [name for name, typ in zip(relation.columns, relation.types)
              if str(typ) in ("UTINYINT", "USMALLINT", "UINTEGER") and re.fullmatch(r"[a-z_][a-z0-9_]*", name)]
    if narrow:
        relation = relation.project("* REPLACE (" + ", ".join(f'CAST("{n}" AS BIGINT) AS "{n}"' for n in narrow) + ")")
    relation.create_view("events", replace=True)
    if confine if confine is not None else connection is None:
        # The files are named by patterns (see above): DuckDB checks those names too.
        sql.lock_down(con, readable={top, _literal(top)})
    return con
