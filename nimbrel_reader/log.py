"""The log object users open: `nimbrel_reader.open(path)` gives an `EventLog`."""

from __future__ import annotations

import builtins
import contextlib
import errno
import itertools
import os
import stat
import struct
from bisect import bisect_left, bisect_right
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, NamedTuple, Self, cast, overload

from nimbrel_reader._vellox import NimbrelReaderCore
from nimbrel_reader.closing import Closable
from nimbrel_reader.columnar import DEFAULT_SCAN_BATCH_SIZE, EventScan, zone
from nimbrel_reader.errors import FilterElementTypeError, FilterError, InvalidLogError
from nimbrel_reader.fields import (
    COLUMN_ONLY_FIELDS,
    DEFAULT_FIELDS,
    FIELDS,
    FilterTree,
    check_time_values,
    resolve_fields,
)
from nimbrel_reader.selection import TimeBound, with_window
from nimbrel_reader.stacks import StackResolver
from nimbrel_reader.unsafe_text import UNSAFE_RANGES
from nimbrel_reader.streams import (
    DEFAULT_BATCH_BYTES,
    DEFAULT_BATCH_SIZE,
    PYTHON_BATCH_BYTES,
    SkippedEventsWarning,
    SkippedReport,
    check_batching,
    decode_threads,
    default_threads,
    describe_skipped,
    fill_time_of_day,
    output_columns,
    scan_threads,
)

if TYPE_CHECKING:
    from nimbrel_reader.hunt.run import HuntResult, RulesArg
    import duckdb
    import pandas
    import polars
    import pyarrow

__all__ = ["DEFAULT_BATCH_BYTES", "DEFAULT_BATCH_SIZE", "EventLog", "EventStream", "MatchIndices", "ProcessTree",
           "SkippedEventsWarning", "default_threads", "describe_skipped", "open"]

#: Unreadable events kept with their messages in `EventStream.skipped`; any
#: further ones are only counted (`skipped_count`), so a log of millions of
#: damaged events cannot fill memory with reports.
MAX_SKIPPED_KEPT = 10_000

# The failures a damaged event can cause in the native reader.
_EVENT_ERRORS = (RuntimeError, IndexError, UnicodeError, MemoryError)


class MatchIndices(Sequence[int]):
    """Ascending event indices that a filter matched, held in the native
    scan's own int64 buffers (one per scan thread), not as Python ints.

    A read-only `Sequence[int]`: indexing, slicing (a slice with step 1 is
    another `MatchIndices` over the same buffers), iteration, `len`, and
    `in`/`index` by bisection. `buffers()` gives the underlying memoryviews
    (format "q"), one per non-empty part, in order.
    """

    __slots__ = ("_parts", "_starts", "_len")

    def __init__(self, parts: Sequence[Any] = ()) -> None:
        self._parts: list[memoryview] = [m for m in (memoryview(p) for p in parts) if len(m)]
        self._starts: list[int] = list(itertools.accumulate((len(m) for m in self._parts), initial=0))
        self._len: int = self._starts[-1]

    def buffers(self) -> list[memoryview]:
        """The int64 buffers holding the indices, in order (no copy)."""
        return list(self._parts)

    def __len__(self) -> int:
        return self._len

    @overload
    def __getitem__(self, i: int) -> int: ...
    @overload
    def __getitem__(self, i: slice) -> Sequence[int]: ...
    def __getitem__(self, i: int | slice) -> int | Sequence[int]:
        if isinstance(i, slice):
            start, stop, step = i.indices(self._len)
            if step != 1:
                return [self[k] for k in range(start, stop, step)]
            parts = []
            for m, first in zip(self._parts, self._starts):
                lo, hi = max(start - first, 0), min(stop - first, len(m))
                if lo < hi:
                    parts.append(m[lo:hi])
            return MatchIndices(parts)
        n = self._len
        if i < 0:
            i += n
        if not 0 <= i < n:
            raise IndexError("index out of range")
        k = bisect_right(self._starts, i) - 1
        return self._parts[k][i - self._starts[k]]

    def __iter__(self) -> Iterator[int]:
        for m in self._parts:
            for at in range(0, len(m), 65536):  # a block of Python ints at a time, not a whole part
                yield from m[at : at + 65536].tolist()

    def __contains__(self, value: object) -> bool:
        try:
            self.index(value)
        except ValueError:
            return False
        return True

    def index(self, value: Any, start: int = 0, stop: int | None = None) -> int:
        """Position of an event index (the indices are ascending, so found by bisection)."""
        if isinstance(value, int) and not isinstance(value, bool):
            n = self._len
            at = bisect_left(self, value, max(start + n if start < 0 else start, 0),
                             n if stop is None else max(min(stop + n if stop < 0 else stop, n), 0))
            if at < n and self[at] == value:
                return at
        raise ValueError(f"{value!r} is not in the matches")

    def count(self, value: Any) -> int:
        return 1 if value in self else 0

    def tolist(self) -> list[int]:
        return [i for m in self._parts for i in m.tolist()]

    def __eq__(self, other: object) -> bool:
        if isinstance(other, (MatchIndices, list, tuple, range)):
            return len(self) == len(other) and all(a == b for a, b in zip(self, other))
        return NotImplemented

    __hash__ = None  # type: ignore[assignment]

    def __repr__(self) -> str:
        head = ", ".join(map(str, itertools.islice(self, 10)))
        return f"MatchIndices([{head}{', ...' if self._len > 10 else ''}], len={self._len})"


# Key order of system_details(): the header's own order (the native dict has none).
_SYSTEM_KEYS = ("Computer Name", "Operating System", "System Root", "Logical Processors", "Memory (RAM)", "System Type")


class ManyMatches(NamedTuple):
    """One tree's matches in a pass of several (`EventLog.matches_many`)."""

    indices: MatchIndices
    #: Index of the match with the smallest timestamp (the first of equals), None without matches.
    earliest: int | None
    #: Index of the match with the largest timestamp (the last of equals), None without matches.
    latest: int | None
    #: Process indices of the matches, distinct and ascending.
    process_indices: list[int]


def _within(costs: list[int], limit: int) -> int:
    """How many of the leading costs fit the limit together; at least one."""
    spent = 0
    for n, cost in enumerate(costs):
        spent += cost if cost > 0 else 0
        if spent > limit:
            return max(n, 1)
    return len(costs)


def _native_fields(fields: Sequence[str]) -> list[str]:
    """The fields the native reader reads for these: a derived field is read as its sources."""
    return list(dict.fromkeys(src for f in fields for src in FIELDS[f].derived_from or (f,)))


def batch_ends(core: NimbrelReaderCore, indices: Sequence[int], fields: Sequence[str],
               batch_bytes: int | None = None) -> list[int]:
    """Where an `EventStream` ends its batches among these events (one
    `batch_size` of them): the positions after each batch, as the decode
    costs of the events cut them."""
    costs = core.decode_costs(list(indices), _native_fields(fields))
    ends: list[int] = []
    at = 0
    while at < len(costs):
        at += _within(costs[at:], DEFAULT_BATCH_BYTES if batch_bytes is None else batch_bytes)
        ends.append(at)
    return ends


def _columns_available() -> bool:
    """Whether the column scan's batches can be read here (they are imported through pyarrow)."""
    try:
        import pyarrow  # noqa: F401
    except ImportError:
        return False
    return True


def _first_readable(core: NimbrelReaderCore, order: range) -> int | None:
    """The first index in this order whose record can be read, or None."""
    start, size = 0, 1  # nearly always the very first one
    while start < len(order):
        chunk = order[start : start + size]
        for i, cost in zip(chunk, core.decode_costs(list(chunk), [])):
            if cost >= 0:
                return i
        start, size = start + size, DEFAULT_BATCH_SIZE
    return None


# Header fields that place the parts of a log (offset in the header, what it places).
_HEADER_SIZE = 936
_PLACED_PARTS = ((0x240, "first event"), (0x248, "event offsets array"), (0x250, "process table"),
                 (0x258, "strings table"), (0x260, "icon table"), (0x3A0, "host and port tables"))


def truncation_hint(path: str) -> str | None:
    """Why a log looks truncated (its header places a table past the end of the file), or None.

    Only a regular file is looked at (reading a FIFO could block).
    """
    try:
        st = os.stat(path)
        if not stat.S_ISREG(st.st_mode) or st.st_size < _HEADER_SIZE:
            return None
        with builtins.open(path, "rb") as f:
            header = f.read(_HEADER_SIZE)
    except OSError:
        return None
    if len(header) < _HEADER_SIZE or header[:4] != b"PML_":
        return None
    size = st.st_size
    ends = [(struct.unpack_from("<Q", header, at)[0], name) for at, name in _PLACED_PARTS]
    events = struct.unpack_from("<I", header, 0x234)[0]
    array = struct.unpack_from("<Q", header, 0x248)[0]
    if events:
        ends.append((array + 5 * events, "end of the event offsets array"))
    end, name = max(ends)
    if end <= size:
        return None
    return f"the file looks truncated: it has {size:,} bytes, but its header places the {name} at byte {end:,}"


def _open_failure(path: str, message: str) -> str:
    """The native reader's message, with the file's name and a word on truncation."""
    text = message if path in message else f"{path}: {message}"
    hint = truncation_hint(path)
    return f"{text} ({hint})" if hint else text


class EventStream(SkippedReport, Iterator[dict[str, Any]]):
    """The events selected by `EventLog.events()`, read lazily in batches.

    Iterate it for one dict per event, or call `batches()` for lists of
    dicts. Both draw from the same position. `total` is the number of
    events selected; events that cannot be read (a damaged record) are left
    out: `skipped` lists them as (event index, message) pairs (the first
    `MAX_SKIPPED_KEPT`), `skipped_count` counts them all, and a
    `SkippedEventsWarning` is issued when the stream ends.

    The events come from the native column scan (decoded on a thread of its
    own while the previous batch is turned into dicts) when pyarrow is
    there and no field is made in Python ("stack"), else from
    `read_events_batch`; the rows are the same either way. Each batch of
    `batch_size` events is cut further by the decode costs of its events
    (`DEFAULT_BATCH_BYTES`).
    """

    def __init__(self, log: EventLog, indices: Sequence[int], fields: list[str], tz_offset_seconds: int,
                 batch_size: int, *, batch_bytes: int | None = None) -> None:
        self.total: int = len(indices)
        self.fields: list[str] = fields
        self.skipped: list[tuple[int, str]] = []
        self.skipped_count: int = 0
        self._log = log
        self._indices = indices
        self.tz_offset_seconds: int = tz_offset_seconds
        self._batch_size = batch_size
        self._batch_bytes = DEFAULT_BATCH_BYTES if batch_bytes is None else batch_bytes
        self._pos = 0
        self._ahead: list[int] = []  # decode costs of the events from _pos on, not yet read
        self._pending: Iterator[dict[str, Any]] = iter(())
        self._scan: EventScan | None = None  # the column scan, made at the first read
        self._scanned: Iterator[list[dict[str, Any]]] | None = None
        self._cut: list[list[dict[str, Any]]] = []  # batches of the scan's last batch not yet given out
        self._by_scan = "stack" not in fields and _columns_available()
        # Derived fields are read as their source fields and computed here;
        # rows are then rebuilt with the keys asked for, in their order.
        self._core_fields = _native_fields(fields)
        self._derived = [f for f in fields if FIELDS[f].derived_from]
        native = output_columns(self._core_fields)
        wanted = output_columns(fields)
        self._reorder = wanted if native != wanted else None

    def __iter__(self) -> Self:
        return self

    def __len__(self) -> int:
        """The number of events selected (`total`), however many have been read."""
        return self.total

    def __next__(self) -> dict[str, Any]:
        for row in self._pending:
            return row
        self._pending = iter(())  # let the spent batch go before the next is read
        batch = self._next_batch()
        if batch is None:
            raise StopIteration
        self._pending = iter(batch)
        return next(self._pending)

    def batches(self) -> Iterator[list[dict[str, Any]]]:
        """Yields the remaining events as lists of at most `batch_size` dicts."""
        rest = list(self._pending)
        self._pending = iter(())
        if rest:
            yield rest
        while (batch := self._next_batch()) is not None:
            yield batch

    @property
    def position(self) -> int:
        """Number of events read from the log so far (skipped ones included)."""
        return self._pos

    def _next_batch(self) -> list[dict[str, Any]] | None:
        """The next non-empty batch, or None at the end of the stream."""
        if self._by_scan:
            return self._next_scanned_batch()
        while self._pos < self.total:
            core = self._log._open_core()
            if not self._ahead:
                end = min(self._pos + self._batch_size, self.total)
                self._ahead = core.decode_costs(list(self._indices[self._pos : end]), self._core_fields)
            costs = self._ahead
            taken = _within(costs, self._batch_bytes)
            self._ahead = costs[taken:]
            chunk = list(self._indices[self._pos : self._pos + taken])
            rows = self._read_chunk(core, chunk, costs[:taken])
            self._pos += taken
            if rows:
                if self._derived:
                    self._fill_derived(rows)
                if self._reorder is not None:
                    keys = self._reorder
                    rows = [{k: row[k] for k in keys} for row in rows]
                return rows
        self.warn_skipped()
        return None

    def _next_scanned_batch(self) -> list[dict[str, Any]] | None:
        """The next non-empty batch read through the column scan, or None at the end."""
        while not self._cut:
            if self._scanned is None:
                self._scan = self._open_scan()
                self._scanned = self._scan.python_rows()
            scan = self._scan
            assert scan is not None
            rows = next(self._scanned, None)
            if scan.skipped_count != self.skipped_count:
                self.skipped_count = scan.skipped_count
                self.skipped = scan.skipped[:MAX_SKIPPED_KEPT]
            self._pos = scan.position
            if rows is None:
                self.warn_skipped()
                return None
            core = self._log._open_core()
            at = 0
            for end in batch_ends(core, [row["event_index"] for row in rows], self._core_fields, self._batch_bytes):
                self._cut.append(rows[at:end])
                at = end
        return self._cut.pop(0)

    def _open_scan(self) -> EventScan:
        """The column scan of the selected events: texts as rows show them, one decoding thread."""
        chosen = self._indices
        if isinstance(chosen, range) and chosen.step == 1:
            scan = self._log.column_scan(self.fields, None, self.tz_offset_seconds, self._batch_size, 1, as_text=True,
                                         event_range=(chosen.start, chosen.stop), workers=1)
        else:
            scan = self._log.column_scan(self.fields, None, self.tz_offset_seconds, self._batch_size, 1, as_text=True,
                                         indices=chosen, workers=1)
        scan.report_skipped_elsewhere()  # this stream warns, once
        return scan

    def _fill_derived(self, rows: list[dict[str, Any]]) -> None:
        if "time_of_day" in self._derived:
            fill_time_of_day(rows)
        if "stack" in self._derived:
            frames = self._log.stack_resolver().frames
            for row in rows:
                row["stack"] = frames(row["process_index"], row["stacktrace"])

    def _read(self, core: NimbrelReaderCore, indices: list[int]) -> list[dict[str, Any]]:
        """The rows of these events; a failing batch is read again in halves
        until each unreadable event stands alone and is skipped."""
        if not indices:
            return []
        try:
            return core.read_events_batch(indices, self._core_fields, self.tz_offset_seconds)
        except _EVENT_ERRORS as exc:
            if len(indices) == 1:
                self._note_skipped(indices[0], str(exc))
                return []
        half = len(indices) // 2
        return self._read(core, indices[:half]) + self._read(core, indices[half:])

    def _read_chunk(self, core: NimbrelReaderCore, chunk: list[int], costs: list[int]) -> list[dict[str, Any]]:
        """The rows of a chunk, in order. Events the cost pass found
        unreadable (cost -1) are read alone, for the native reader's own
        message, and only counted once `MAX_SKIPPED_KEPT` are kept."""
        if min(costs, default=0) >= 0:
            return self._read(core, chunk)
        rows: list[dict[str, Any]] = []
        start = 0
        for k, cost in enumerate(costs):
            if cost >= 0:
                continue
            rows += self._read(core, chunk[start:k])
            if len(self.skipped) < MAX_SKIPPED_KEPT:
                rows += self._read(core, [chunk[k]])
            else:
                self.skipped_count += 1
            start = k + 1
        rows += self._read(core, chunk[start:])
        return rows

    def _note_skipped(self, index: int, message: str) -> None:
        self.skipped_count += 1
        if len(self.skipped) < MAX_SKIPPED_KEPT:
            self.skipped.append((index, message))



@dataclass(frozen=True)
class ProcessTree:
    """Parents and children of the processes of a log, by process index.

    A process whose parent index names no process of the log (or itself) is
    a root. A loop of parents (only a damaged log has one) has no root of its
    own; its lowest process index is then taken as a root, so `walk()` still
    reaches every process exactly once.
    """

    #: process index -> parent's process index, or None for a root.
    parents: dict[int, int | None]
    #: process index -> child process indices, ascending (every process has an entry).
    children: dict[int, list[int]]
    #: root process indices, ascending, then the roots taken from loops.
    roots: list[int] = field(default_factory=list)

    @classmethod
    def from_processes(cls, processes: Sequence[dict[str, Any]]) -> ProcessTree:
        """Builds the tree from dicts with "process_index" and "parent_process_index"."""
        given = {p["process_index"]: p["parent_process_index"] for p in processes}
        parents: dict[int, int | None] = {
            i: parent if parent != i and parent in given else None for i, parent in given.items()
        }
        children: dict[int, list[int]] = {i: [] for i in parents}
        for i, parent in parents.items():
            if parent is not None:
                children[parent].append(i)
        for kids in children.values():
            kids.sort()
        tree = cls(parents, children, sorted(i for i, p in parents.items() if p is None))
        seen: set[int] = set()
        for _ in tree._walk_from_roots(seen):
            pass
        for start in sorted(parents):
            if start in seen:
                continue
            # Every ancestor of a process not yet reached has a parent (else it
            # would hang below a root): climb until one repeats, it is on a loop.
            climbed: dict[int, None] = {}
            node = start
            while node not in climbed:
                climbed[node] = None
                node = cast(int, parents[node])
            order = list(climbed)
            root = min(order[order.index(node) :])
            tree.roots.append(root)
            for _ in tree._walk_from(root, seen):
                pass
        return tree

    def walk(self) -> Iterator[tuple[int, int]]:
        """Yields (depth, process index) depth-first from each root, children in ascending order."""
        yield from self._walk_from_roots(set())

    def _walk_from_roots(self, seen: set[int]) -> Iterator[tuple[int, int]]:
        for root in self.roots:
            yield from self._walk_from(root, seen)

    def _walk_from(self, root: int, seen: set[int]) -> Iterator[tuple[int, int]]:
        stack = [(0, root)]
        while stack:
            depth, node = stack.pop()
            if node in seen:
                continue
            seen.add(node)
            yield depth, node
            stack.extend((depth + 1, c) for c in reversed(self.children.get(node, ())))


def _check_log_file(path: str) -> None:
    """Raises the OSError a Python user expects for a path that is no readable
    file, or InvalidLogError for a file that is not a regular one (reading a
    FIFO could block, a device never ends)."""
    st = os.stat(path)  # FileNotFoundError, PermissionError on the way, ...
    if stat.S_ISDIR(st.st_mode):
        raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path)
    if not stat.S_ISREG(st.st_mode):
        raise InvalidLogError(f"{path}: not a regular file, so not a log")
    os.close(os.open(path, os.O_RDONLY))  # PermissionError, with the path


def _type_name(kind: type | None) -> str:
    """A type's name as Python shows it: qualified by its module unless built in."""
    if kind is None:
        return "unknown"
    return kind.__qualname__ if kind.__module__ == "builtins" else f"{kind.__module__}.{kind.__qualname__}"


@contextlib.contextmanager
def _filter_errors() -> Iterator[None]:
    """Raises the native refusal of a tree element's type as a `FilterError` in this package's words.

    The filter's other failures come as `FilterError` already; failures that
    are not the filter's keep their type.
    """
    try:
        yield
    except FilterElementTypeError as exc:
        raise FilterError(f"a filter tree holds a value of type {_type_name(exc.element_type)} where a field name, "
                          "operator or value belongs (values are str, int, float or bool; \"contains\" also takes lists of str)") from exc


class EventLog(Closable):
    """An open Process Monitor log (PML).

    Use it as a context manager, or call `close()`; after closing, every
    method raises ValueError. Results are plain Python objects that stay
    valid after closing.
    """

    def __init__(self, path: str | os.PathLike[str]) -> None:
        """Opens and checks the log.

        Raises FileNotFoundError for a missing file, IsADirectoryError for a
        directory, PermissionError when it may not be read, and
        `InvalidLogError` (a RuntimeError) for anything else that is not a
        regular file (a FIFO, a device) or not a readable log; that message
        names the file and, when the header places tables past the end of the
        file, says that it looks truncated.
        """
        self._core: NimbrelReaderCore | None = None
        self._stacks: StackResolver | None = None
        self.path: str = os.fspath(path)
        _check_log_file(self.path)
        try:
            self._core = NimbrelReaderCore(os.fsencode(self.path))  # any file name, text or not
        except InvalidLogError as exc:
            raise InvalidLogError(_open_failure(self.path, str(exc))) from exc

    # -- life cycle

    def close(self) -> None:
        """Releases the file. Closing twice is harmless."""
        if self._core is not None:
            self._core.close()
            self._core = None
            self._stacks = None

    @property
    def closed(self) -> bool:
        return self._core is None

    def __repr__(self) -> str:
        state = "closed" if self._core is None else f"{self._core.event_count} events"
        return f"<EventLog {self.path!r} ({state})>"

    def _open_core(self) -> NimbrelReaderCore:
        if self._core is None:
            raise ValueError("the log is closed")
        return self._core

    @property
    def core(self) -> NimbrelReaderCore:
        """The native reader underneath, for calls this class does not wrap."""
        return self._open_core()

    # -- system and processes

    @property
    def system_details(self) -> dict[str, str]:
        """Computer name, operating system, system root, processors, memory and system type."""
        raw = self._open_core().system_details()
        out = {k: raw.pop(k) for k in _SYSTEM_KEYS if k in raw}
        out.update(raw)
        return out

    @property
    def event_count(self) -> int:
        """Number of events in the log."""
        return self._open_core().event_count

    def processes(self, tz_offset_seconds: int = 0) -> list[dict[str, Any]]:
        """Every process as a dict, sorted by "process_index"; start and end times at UTC + offset."""
        return self._open_core().processes(tz_offset_seconds)

    def process_modules(self, index: int) -> list[dict[str, Any]]:
        """Modules loaded by the process with this process index (not pid); IndexError if there is none."""
        return self._open_core().process_modules(index)

    def process_tree(self) -> ProcessTree:
        """Parents and children of every process, by process index."""
        return ProcessTree.from_processes(self.processes())

    def stack_resolver(self) -> StackResolver:
        """The module tables of every process, built on first use and kept while the log is open."""
        core = self._open_core()
        if self._stacks is None:
            self._stacks = StackResolver(core)
        return self._stacks

    def stack(self, event_index: int) -> list[str]:
        """The call stack of one event resolved to module+0xoffset frames (the "stack" field).

        Raises IndexError for an index that is not an event of the log.
        """
        row = self._open_core().read_events_batch([event_index], ["process_index", "stacktrace"], 0)[0]
        return self.stack_resolver().frames(row["process_index"], row["stacktrace"])

    # -- events

    def indices(self, where: FilterTree | None = None, tz_offset_seconds: int = 0, *,
                threads: int | None = None, start: TimeBound | None = None,
                end: TimeBound | None = None) -> Sequence[int]:
        """Ascending indices of the events that match `where` (all events when None).

        Timestamp values in `where` are texts YYYY-MM-DDThh:mm:ss[.fffffff],
        read at UTC + tz_offset_seconds (a space for "T" or a zone suffix is
        refused). `start` and `end` keep the events from one time to another,
        both included: each is a `datetime` or a text, an ISO date-time
        ("T" or a space, an optional zone such as "Z" or "+05:00" converted to
        the offset), a time of day on the first event's day ("09:30:05.25")
        or an offset from the first event ("+90s"); see
        `nimbrel_reader.selection.time_text`. Raises `FilterError` (a
        ValueError and a RuntimeError) for a malformed tree, an unknown
        field, operator or value, a value that cannot be read, a time that
        cannot be read, and a regular expression that does not compile or
        makes the engine give up.
        The result is a `MatchIndices` backed by the scan's native buffers.
        `threads`: scan threads, by default every CPU this process may use.
        Ctrl-C (KeyboardInterrupt) ends the scan promptly.
        """
        core = self._open_core()
        where = self.with_window(where, tz_offset_seconds, start, end)
        if where is None:
            return range(core.event_count)
        with _filter_errors():
            check_time_values(where)
            return MatchIndices(core.filter_matches(where, tz_offset_seconds, scan_threads(threads)))

    def matches_many(self, trees: Sequence[FilterTree], tz_offset_seconds: int = 0, *,
                     threads: int | None = None) -> list[ManyMatches]:
        """The matches of each tree, all found in one pass over the log.

        Each event is tested only by the trees that do not rule out its event
        class (an ``["event_class", "==", C]`` leaf under AND nodes only), and
        the texts they read are made once per event. Per tree a `ManyMatches`:
        the ascending indices, the earliest and latest match by time, and the
        process indices of the matches. Errors as for `indices()`.
        """
        core = self._open_core()
        with _filter_errors():
            for tree in trees:
                check_time_values(tree)
            found = core.filter_many(list(trees), tz_offset_seconds, scan_threads(threads))
        return [ManyMatches(MatchIndices(parts), None if earliest < 0 else earliest, None if latest < 0 else latest,
                            processes) for parts, earliest, latest, processes in found]

    def with_window(self, where: FilterTree | None, tz_offset_seconds: int, start: TimeBound | None,
                    end: TimeBound | None) -> FilterTree | None:
        """`where` and the time window joined by AND."""
        return with_window(where, tz_offset_seconds, start, end, self.time_span)

    def count(self, where: FilterTree | None = None, tz_offset_seconds: int = 0, *,
              threads: int | None = None, start: TimeBound | None = None, end: TimeBound | None = None) -> int:
        """Number of events that match `where` within the window (all events when None).

        The native scan only counts: no index is kept. `threads`, `start` and `end` as for `indices()`.
        """
        core = self._open_core()
        where = self.with_window(where, tz_offset_seconds, start, end)
        if where is None:
            return core.event_count
        with _filter_errors():
            check_time_values(where)
            return core.filter_count(where, tz_offset_seconds, scan_threads(threads))

    def events(self, fields: str | Sequence[str] | None = None, where: FilterTree | None = None,
               tz_offset_seconds: int = 0, batch_size: int = DEFAULT_BATCH_SIZE, *,
               limit: int | None = None, threads: int | None = None, start: TimeBound | None = None,
               end: TimeBound | None = None) -> EventStream:
        """The events, as dicts of the chosen fields, in log order.

        `fields`: names from `nimbrel_reader.FIELDS`; None selects
        `DEFAULT_FIELDS`, "all" every field. Each dict starts with "event_index", then the fields
        in the order given. `where` filters first (see `indices()`; the filter
        runs now, so its errors are raised by this call), and `start`/`end`
        keep a time window (both ends included, see `indices()`). Times are shown at
        UTC + tz_offset_seconds. Events are read `batch_size` at a time, so
        memory stays flat however large the log. `limit` stops after that
        many events. `threads`: threads of the filter's scan (see `indices()`).
        """
        names = resolve_fields(fields)
        check_batching(batch_size, limit)
        selected = self.indices(where, tz_offset_seconds, threads=threads, start=start, end=end)
        if limit is not None:
            selected = selected[:limit]
        return EventStream(self, selected, names, tz_offset_seconds, batch_size)

    def events_at(self, indices: Sequence[int], fields: str | Sequence[str] | None = None,
                  tz_offset_seconds: int = 0, batch_size: int = DEFAULT_BATCH_SIZE) -> EventStream:
        """The events of these ascending indices (from `indices()` or `matches_many()`), as `events()` gives them."""
        names = resolve_fields(fields)
        check_batching(batch_size, None)
        self._open_core()
        return EventStream(self, indices, names, tz_offset_seconds, batch_size)

    def time_span(self, tz_offset_seconds: int = 0) -> tuple[str, str] | None:
        """Timestamps of the first and the last event, or None for a log without events.

        Events whose records are damaged are passed over: the span runs from
        the first to the last readable event (None when none is readable).
        """
        core = self._open_core()
        n = core.event_count
        first = _first_readable(core, range(n))
        if first is None:
            return None
        last = _first_readable(core, range(n - 1, first - 1, -1))
        assert last is not None
        a, b = core.read_events_batch([first, last], ["timestamp"], tz_offset_seconds)
        return a["timestamp"], b["timestamp"]

    # -- columnar

    def scan(self, fields: str | Sequence[str] | None = None, where: FilterTree | None = None,
             tz_offset_seconds: int = 0, batch_size: int = DEFAULT_SCAN_BATCH_SIZE, *,
             threads: int | None = None, start: TimeBound | None = None, end: TimeBound | None = None) -> EventScan:
        """The events as Arrow record batches, decoded natively on `threads` threads.

        The result implements the Arrow PyCapsule interface: give it to
        `pyarrow.table()`, `pyarrow.RecordBatchReader.from_stream()`,
        `polars.DataFrame()` or name it in a DuckDB query. `fields` as for
        `events()`, plus "timestamp_filetime" (the raw FILETIME); `where`
        runs the native filter first (its errors are raised by this call) and
        only the matches are read; `start`/`end` keep a time window (see
        `indices()`). `threads` None uses every core this process may use, 1
        decodes on the calling thread. Column types: see
        `nimbrel_reader.columnar`. tz_offset_seconds must be whole minutes.
        """
        return self.column_scan(fields, where, tz_offset_seconds, batch_size, threads, extra=COLUMN_ONLY_FIELDS,
                                start=start, end=end)

    def column_scan(self, fields: str | Sequence[str] | None, where: FilterTree | None, tz_offset_seconds: int,
                    batch_size: int, threads: int | None, *, as_text: bool = False,
                    default: tuple[str, ...] = DEFAULT_FIELDS, text_rows: str | None = None, csv_safe: bool = True,
                    label: str | None = None, terminal_safe: bool = False,
                    extra: tuple[str, ...] = (), start: TimeBound | None = None,
                    end: TimeBound | None = None, indices: Sequence[int] | None = None,
                    event_range: tuple[int, int] | None = None, workers: int | None = None) -> EventScan:
        """`scan()`; with `as_text`, "timestamp" and "duration" are the texts
        `events()` shows (any offset in seconds will do then). With
        `text_rows` ("csv" or "jsonl"), each batch is the text of its rows
        written natively, see `EventScan.text_rows` (the fields in the order
        given; CSV spreadsheet-safe when `csv_safe`; JSON with the characters
        unsafe on a terminal escaped when `terminal_safe`), each row led by
        the "log" cell of `label` when given.
        `indices` (ascending, from `indices()`) are the events to read, in
        place of `where`, `start` and `end`; `event_range` (first, end) keeps
        the events first..end (end excluded), the matches of `where` among
        them when given: without a filter, events that cannot be read are
        reported as skipped, as over the whole log. A batch ends early when
        its texts and stacks pass `DEFAULT_BATCH_BYTES`, or `PYTHON_BATCH_BYTES`
        for a text scan without CSV rows, whose values become Python objects.
        `workers`, when given, is the number of native decoding threads as it
        is (0: on the calling thread), in place of `threads`."""
        core = self._open_core()
        names = resolve_fields(fields, default, extra=extra)
        read = names
        check_batching(batch_size)
        tz = "+00:00" if as_text or text_rows else zone(tz_offset_seconds)
        workers = decode_threads(threads) if workers is None else workers
        where = self.with_window(where, tz_offset_seconds, start, end)
        if indices is not None and (where is not None or event_range is not None):
            raise ValueError("give the events to read as indices, or as a filter and a range, not both")
        row_columns = None
        if text_rows is not None:
            order = output_columns(names)
            row_columns = list(range(len(order))) if text_rows == "jsonl" else [order.index(f) for f in names]
        with _filter_errors():
            if where is not None:
                check_time_values(where)
            chosen: Any = None
            if isinstance(indices, MatchIndices):  # the scan's own int64 buffers, no int object per event
                chosen = b"".join(bytes(m) for m in indices.buffers())
            elif indices is not None:
                chosen = list(indices)
            first, stop = event_range if event_range is not None else (0, 2**63 - 1)
            scan = core.scan_columns(read, where, chosen, first, stop, tz_offset_seconds, batch_size, workers, tz,
                                     as_text or text_rows is not None, row_columns, text_rows or "csv", csv_safe,
                                     None if label is None else label.encode("utf-8", "surrogatepass"),
                                     list(UNSAFE_RANGES) if terminal_safe else [],
                                     PYTHON_BATCH_BYTES if as_text and text_rows is None else DEFAULT_BATCH_BYTES)
        return EventScan(self, scan, names, tz_offset_seconds, text_rows=text_rows)

    def to_arrow(self, fields: str | Sequence[str] | None = None, where: FilterTree | None = None,
                 tz_offset_seconds: int = 0, batch_size: int = DEFAULT_SCAN_BATCH_SIZE, *,
                 threads: int | None = None, start: TimeBound | None = None,
                 end: TimeBound | None = None) -> pyarrow.Table:
        """The events as a pyarrow Table (needs the "arrow" extra: pip install nimbrel-reader[arrow]).

        Columns: "event_index", then the fields, typed as `scan()` gives them.
        """
        return self.scan(fields, where, tz_offset_seconds, batch_size, threads=threads, start=start,
                         end=end).read_all()

    def to_pandas(self, fields: str | Sequence[str] | None = None, where: FilterTree | None = None,
                  tz_offset_seconds: int = 0, batch_size: int = DEFAULT_SCAN_BATCH_SIZE, *,
                  threads: int | None = None, start: TimeBound | None = None,
                  end: TimeBound | None = None) -> pandas.DataFrame:
        """The events as a pandas DataFrame (needs the "pandas" extra).

        Dictionary-encoded texts become categoricals, timestamps
        datetime64[ns, zone], durations timedelta64[ns]. The Arrow buffers are
        let go column by column while the frame is built, so memory peaks
        near the frame's own size.
        """
        table = self.to_arrow(fields, where, tz_offset_seconds, batch_size, threads=threads, start=start, end=end)
        return table.to_pandas(self_destruct=True, split_blocks=True)

    def to_polars(self, fields: str | Sequence[str] | None = None, where: FilterTree | None = None,
                  tz_offset_seconds: int = 0, batch_size: int = DEFAULT_SCAN_BATCH_SIZE, *,
                  threads: int | None = None, start: TimeBound | None = None,
                  end: TimeBound | None = None) -> polars.DataFrame:
        """The events as a polars DataFrame (needs the "polars" extra); texts of few values are Categorical."""
        import polars

        return polars.DataFrame(self.scan(fields, where, tz_offset_seconds, batch_size, threads=threads, start=start,
                                          end=end))

    def sql(self, query: str, where: FilterTree | None = None, tz_offset_seconds: int = 0, *,
            start: TimeBound | None = None, end: TimeBound | None = None,
            threads: int | None = None) -> duckdb.DuckDBPyRelation:
        """Runs a SELECT query over the tables events, processes and modules; returns a DuckDB relation.

        Needs the "sql" extra (pip install ".[sql]"). `.df()`, `.pl()`,
        `.arrow()`, `.fetchall()` and so on give the rows; the relation may be
        run again. `where`, `start` and `end` choose the events the events
        table holds (see `indices()`); only the columns the query uses are
        read. Times are wall-clock times at UTC + tz_offset_seconds. Raises
        `nimbrel_reader.sql.QueryError` (a ValueError) for a query DuckDB
        refuses or that is not one SELECT statement. See `nimbrel_reader.sql`.
        """
        from nimbrel_reader import sql

        relation, _ = sql.query(self, query, where, tz_offset_seconds, start=start, end=end, threads=threads)
        return relation

    def summary(self, where: FilterTree | None = None, tz_offset_seconds: int = 0, *,
                start: TimeBound | None = None, end: TimeBound | None = None, top: int = 10,
                by: str | None = None, files: bool = False, registry: bool = False, network: bool = False,
                threads: int | None = None) -> dict[str, list[dict[str, Any]]]:
        """Per process (or per value of the field `by`), per operation and result, and the top paths;
        with `files`, `registry`, `network` per file, registry key and endpoint pair. Each section is a
        list of at most `top` row dicts, busiest first. Needs the "sql" extra; see `nimbrel_reader.summary`.
        """
        from nimbrel_reader import summary

        return summary.summarize(self, where, tz_offset_seconds, start=start, end=end, top=top, by=by, files=files,
                                 registry=registry, network=network, threads=threads)

    def hunt(self, rules: RulesArg, tz_offset_seconds: int = 0, *, threads: int | None = None,
             min_level: str | None = None, strict: bool = False) -> HuntResult:
        """Runs Sigma rules over the log in one pass and returns which hit, on which events.

        `rules`: paths of YAML files or directories (searched recursively), a
        loaded `nimbrel_reader.hunt.RuleSet`, or compiled rules. Rules the
        mapping cannot express (and files that are not readable rules) are
        listed in the result's `problems`; `strict=True` raises
        `nimbrel_reader.hunt.UnsupportedRulesError` for them instead.
        `min_level` keeps the rules of that level and above. Needs the "sigma"
        extra (pySigma); nothing reaches the network.
        """
        from nimbrel_reader.hunt.run import hunt_log

        return hunt_log(self, rules, tz_offset_seconds, threads=threads, min_level=min_level, strict=strict)

    def export(self, out: str | os.PathLike[str], format: str | None = None,
               fields: str | Sequence[str] | None = None,
               where: FilterTree | None = None, tz_offset_seconds: int = 0,
               batch_size: int = DEFAULT_BATCH_SIZE, *, overwrite: bool = False, raw: bool = False,
               progress: Callable[[int, int], None] | None = None,
               stop: Callable[[], bool] | None = None, threads: int | None = None,
               start: TimeBound | None = None, end: TimeBound | None = None) -> int:
        """Writes the events to a "csv", "jsonl" or "parquet" file; returns the number written.

        `format` None takes it from the suffix of `out` (.csv, .jsonl or
        .ndjson, .parquet or .pq), CSV for "-" (standard output).

        Streams in batches. `fields` None selects `CSV_FIELDS` for CSV and
        `DEFAULT_FIELDS` otherwise. `progress(done, total)` is called after
        each batch; when `stop()` returns true the export ends after the
        current batch, leaving a complete file of the events written so far.

        The file is written beside `out` under a temporary name and renamed
        to `out` once complete; on a failure `out` is left as it was.
        `nimbrel_reader.safe_output.OutputRefusedError` (an OSError) is
        raised, before anything is read, when `out` is this log, exists
        (unless `overwrite`), or is not a regular file (a device, a FIFO).
        CSV cells that a spreadsheet would run as formulas (starting with
        "=", "+", "-", "@", tab or carriage return) get a leading "'";
        `raw=True` writes them exactly. JSON lines and Parquet are exact.
        `threads`: threads of the filter's scan (see `indices()`).
        `start`/`end`: a time window, see `indices()`.
        """
        from nimbrel_reader import export

        return export.export_file(self, out, format, fields, where, tz_offset_seconds, batch_size,
                                  overwrite=overwrite, raw=raw, progress=progress, stop=stop, threads=threads,
                                  start=start, end=end)


def open(path: str | os.PathLike[str]) -> EventLog:
    """Opens a Process Monitor log (PML, version 9). Use as ``with nimbrel_reader.open(p) as log:``."""
    return EventLog(path)

