"""Native reader of Process Monitor logs (PML, version 9).

Provides PML file reading, filtering, and formatted event output.
"""

from typing import Any

class _MatchPart:
    """One part of a filter's matches: ascending event indices as a read-only int64 buffer (format "q").

    `memoryview(part)` reads them without a copy.
    """

    def __len__(self) -> int: ...
    def __buffer__(self, flags: int, /) -> memoryview: ...

class NimbrelReaderCore:
    """One open log: the file is mapped read-only and parsed when constructed."""

    def __init__(self, file_path: str | bytes) -> None:
        """Opens and checks the log; RuntimeError names what is wrong with a missing or damaged file.
        A name given as bytes is used as they are (file names need not be text)."""

    def close(self) -> None:
        """Releases the mapping. Afterwards every member answers as for an empty log."""

    def system_details(self) -> dict[str, str]:
        """Computer Name, Operating System, System Root, Logical Processors, Memory (RAM), System Type."""

    def processes(self, tz_offset_seconds: int) -> list[dict[str, Any]]:
        """Every process as a dict, sorted by "process_index"; start and end times at UTC + offset."""

    def process_modules(self, process_index: int) -> list[dict[str, Any]]:
        """Modules of one process by its process index; IndexError when there is no such process."""

    @staticmethod
    def spreadsheet_formula_start(text: bytes) -> bool:
        """Whether a spreadsheet would take a cell of this UTF-8 text for a formula."""

    @staticmethod
    def detail_text(detail_json: bytes) -> str:
        """The detail as one line of text, "Key: value, ...", from its JSON text in UTF-8: what the
        filter's detail_text field matches and the viewer's Detail cells show."""

    def stack_frames(self, process_index: int, addresses: list[int]) -> list[str]:
        """The frames of a stack of this process: module+0xoffset, else 0xaddress (see nimbrel_reader.stacks)."""

    def matched_paths(self, indices: list[int]) -> list[str]:
        """The paths of these events as the filter's path leaf matches them (network endpoints as numbers);
        "" for an index past the log or an unreadable record."""

    @property
    def event_count(self) -> int:
        """Number of events in the log (0 after close())."""

    def filter_events(self, filter_tree: Any, tz_offset_seconds: int, num_threads: int = 0) -> list[int]:
        """Ascending indices of the events matching the tree (every index for None).

        ValueError for a malformed tree or an unknown field, operator or value;
        RuntimeError for a regular expression that does not compile or gives up on
        an event (runaway backtracking). The scan runs on worker threads without
        the interpreter lock; an exception raised by a signal handler meanwhile
        (Ctrl-C: KeyboardInterrupt) ends it within a fraction of a second.
        """

    def filter_matches(self, filter_tree: Any, tz_offset_seconds: int, num_threads: int = 0) -> list[_MatchPart]:
        """The matches of `filter_events`, as the scan threads found them: one part per thread that
        found any, in order, so the parts one after the other are the ascending indices. No Python
        int is made per match and the parts are not joined."""

    def filter_count(self, filter_tree: Any, tz_offset_seconds: int, num_threads: int = 0) -> int:
        """Number of events matching the tree; the scan only counts and keeps no index."""

    def filter_many(self, trees: list[Any], tz_offset_seconds: int, num_threads: int = 0) -> list[list[Any]]:
        """The matches of each tree, found in one pass: per tree, its index buffers as filter_matches gives them."""

    def read_events_batch(
        self, indices: list[int], select_fields: list[str], tz_offset_seconds: int
    ) -> list[dict[str, Any]]:
        """One dict per index, in order: "event_index", then the selected fields.

        Unknown field names are ignored; IndexError for an index out of range.
        """

    def decode_costs(self, indices: list[int], select_fields: list[str]) -> list[int]:
        """What reading each event with these fields costs, in bytes of native and Python objects,
        judged from its record alone (payload and extra block sizes, stack depth, process texts).

        -1 for an index out of range or an event whose record does not lie in the file.
        """

    def scan_columns(
        self,
        fields: list[str],
        where: Any,
        indices: list[int] | None,
        first: int,
        end: int,
        tz_offset_seconds: int,
        batch_size: int,
        threads: int,
        zone: str,
        as_text: bool = False,
        row_columns: list[int] | None = None,
        row_format: str = "csv",
        csv_safe: bool = True,
        label: bytes | None = None,
        unsafe: list[tuple[int, int]] = [],
        batch_bytes: int = ...,
    ) -> _ColumnScanCore:
        """The events (the matches of `where`, else those of `indices`, else events `first` to `end`,
        end excluded and both clamped to the log) as Arrow columns.

        `threads` decoding threads, 0 to decode on the calling thread; `zone` the
        timestamps' zone ("+hh:mm"). `as_text`: timestamp and duration as texts.
        `row_columns` (positions among event_index and the fields): each batch is the text of
        its rows, `row_format` "csv" (spreadsheet-safe when `csv_safe`) or "jsonl" (code points
        within the `unsafe` ranges as \\uXXXX escapes), each row led by the "log" cell of
        `label` (UTF-8, surrogates as their three-byte sequences) when given.
        The batches decoded ahead hold at most about `batch_bytes` of texts and stacks together
        (48 MB by default): a batch ends early when its events' texts are large, counting every row
        even when rows share one record.
        ValueError for an unknown field or a bad filter, as filter_events.
        """

class _ColumnScanCore:
    """A native column scan: batches decoded ahead on worker threads."""

    def schema(self) -> Any:
        """An "arrow_schema" capsule: a struct of the columns."""

    def next_text(self) -> bytes | None:
        """The text of the next batch of a scan of rows of text, or None after the last."""
    def next_batch(self) -> Any | None:
        """The next batch as an "arrow_array" capsule, or None at the end; KeyboardInterrupt cancels."""

    def __arrow_c_stream__(self, requested_schema: Any = None) -> Any:
        """An "arrow_array_stream" capsule over the rest of the scan."""

    def escaped_columns(self) -> list[int]:
        """Positions of the columns of the last batch in which a text had to be escaped."""

    def cancel(self) -> None: ...
    @property
    def total(self) -> int: ...
    @property
    def position(self) -> int: ...
    @property
    def skipped_count(self) -> int: ...
    def skipped(self) -> list[tuple[int, str]]: ...

