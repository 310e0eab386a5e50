"""The event fields: every name, its value type, its column title and its meaning.

This is the one list of fields. `EventLog.events()`, the exports and the
command line take field names from it; filter trees (`where=`) name the same
fields, with the operators given in `Field.filter`.
"""

from __future__ import annotations

import calendar
import re
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any, TypeAlias

from nimbrel_reader.errors import FilterError

__all__ = [
    "COLUMN_ONLY_FIELDS",
    "ALL_FIELDS",
    "CSV_FIELDS",
    "DEFAULT_FIELDS",
    "FIELDS",
    "FILTER_ONLY_FIELDS",
    "PARENT_PREFIX",
    "PROCESS_FIELDS",
    "OPERATORS",
    "Field",
    "FilterTree",
    "LOG_COLUMN",
    "check_time_values",
    "column",
    "filter_operators",
    "resolve_fields",
]

#: A filter tree: a leaf ``[field, op, value]``, or a one-key dict
#: ``{"AND": [tree, tree, ...]}``, ``{"OR": [...]}`` or ``{"NOT": tree}``.
FilterTree: TypeAlias = dict[str, Any] | list[Any] | tuple[Any, ...]

#: Operators of filter leaves: the six comparisons for numbers, booleans,
#: times and durations; "regex" (case-insensitive search) for texts.
OPERATORS: tuple[str, ...] = ("==", "!=", "<", "<=", ">=", ">", "regex")

_COMPARE = "== != < <= >= >"


@dataclass(frozen=True)
class Field:
    """One event field."""

    name: str
    #: Python type of the value in an event dict: "int", "str", "bool",
    #: "bool | str", "list[int]" or "dict".
    type: str
    #: Column title in CSV exports (the titles log viewers use).
    title: str
    #: Operators accepted for this field in a filter leaf; "" when the field
    #: cannot be filtered on.
    filter: str
    meaning: str
    #: Computed in Python from other fields ("timestamp" for "time_of_day").
    derived_from: tuple[str, ...] | None = None
    #: Part of what fields="all" selects (a field computed from others only
    #: adds to an export when asked for by name).
    in_all: bool = True


_ROWS = [
    Field("event_index", "int", "Event Index", _COMPARE,
          "Position of the event in the log, from 0; always the first key of an event dict."),
    Field("timestamp", "str", "Date & Time", _COMPARE,
          "Date and time of the event as YYYY-MM-DDThh:mm:ss.fffffff (100-ns digits), at UTC plus "
          "tz_offset_seconds; a time at or before 1970-01-01 is the raw FILETIME number. Filter values "
          "are texts of the same form, read at the same offset."),
    Field("time_of_day", "str", "Time of Day", "",
          "The time part of timestamp, hh:mm:ss.fffffff (the raw number when timestamp is one).",
          derived_from=("timestamp",)),
    Field("event_class", "str", "Event Class", _COMPARE,
          "Process, Registry, File System, Profiling or Network (Unknown for 0, else the number). "
          "Filter values are these names or the numbers 0-5."),
    Field("operation", "str", "Operation", "regex",
          "Operation name, such as CreateFile, RegOpenKey, Load Image or TCP Send."),
    Field("result", "str", "Result", "regex",
          "Result of the operation, such as SUCCESS or NAME NOT FOUND; 0x... for an unnamed status code."),
    Field("duration", "str", "Duration", _COMPARE,
          "Duration in seconds with seven decimals; empty for operations that have not completed. "
          "Filter values are seconds."),
    Field("tid", "int", "TID", _COMPARE, "Thread id of the thread that caused the event."),
    Field("process_index", "int", "Process Index", "",
          "Index of the event's process in the process table (see processes())."),
    Field("process_name", "str", "Process Name", "regex", "Name of the process; empty when the process is unknown."),
    Field("pid", "int", "PID", _COMPARE, "Process id; 0 when the process is unknown."),
    Field("parent_pid", "int", "Parent PID", _COMPARE, "Process id of the parent process."),
    Field("image_path", "str", "Image Path", "regex", "Path of the process's executable."),
    Field("command_line", "str", "Command Line", "regex", "Command line of the process."),
    Field("user", "str", "User", "regex", "Account the process ran as, DOMAIN\\user."),
    Field("company", "str", "Company", "regex", "Company from the executable's version information."),
    Field("version", "str", "Version", "regex", "Version from the executable's version information."),
    Field("description", "str", "Description", "regex", "Description from the executable's version information."),
    Field("integrity", "str", "Integrity", "regex", "Integrity level of the process, such as Medium or System."),
    Field("session", "int", "Session", _COMPARE, "Terminal-services session id of the process."),
    Field("authentication_id", "str", "Authentication ID", _COMPARE,
          "Logon id of the process as hhhhhhhh:llllllll (hexadecimal)."),
    Field("virtualized", "bool | str", "Virtualized", _COMPARE,
          "Whether the process ran with file and registry virtualisation; \"n/a\" for an unexpected stored value."),
    Field("is_64_bit", "bool", "64-bit", _COMPARE, "Whether the process is a 64-bit process."),
    Field("path", "str", "Path", "regex",
          "Path the event acted on: file, registry key or value, image, or network endpoints "
          "(host:port -> host:port, with host and port names resolved; filters see the numbers)."),
    Field("category", "str", "Category", "regex", "Category of the operation, such as Read, Write or Read Metadata."),
    Field("detail", "dict", "Detail", "regex",
          "Class-specific details as a flat dict, mostly of texts (empty when there are none). "
          "Filters match against its JSON text."),
    Field("stacktrace", "list[int]", "Stack Trace", "", "Return addresses of the call stack, in the order the log holds them."),
    Field("stack", "list[str]", "Stack", "",
          "The call stack resolved with the modules of the event's process: module+0xoffset (e.g. "
          "ntdll.dll+0x1234), else 0xaddress; in the order of stacktrace. Not part of \"all\".",
          derived_from=("process_index", "stacktrace"), in_all=False),
]

#: Every field by name, in a sensible column order.
FIELDS: dict[str, Field] = {f.name: f for f in _ROWS}

#: Fields that filters know beside the event fields (no event dict or column
#: holds them): the detail as the viewer's grid shows it, one line of
#: "Key: value" members joined by ", ".
FILTER_ONLY_FIELDS: dict[str, Field] = {
    "detail_text": Field("detail_text", "str", "Detail Text", "regex",
                         "The detail as shown: its members as Key: value, joined by \", \" (filters only)."),
}

#: Process fields read from the event's parent process: "parent." followed by
#: a process field, e.g. "parent.process_name" (filters only).
PARENT_PREFIX = "parent."

#: The process fields, which "parent." may precede.
PROCESS_FIELDS: tuple[str, ...] = ("process_name", "pid", "parent_pid", "image_path", "command_line", "user",
                                   "company", "version", "description", "integrity", "session", "authentication_id",
                                   "virtualized", "is_64_bit")


def filter_operators(name: str) -> str | None:
    """The operators a filter leaf may use on this field name ("regex" for texts, the comparisons for the
    rest; "" when it cannot be filtered on), None for a name no filter knows. Texts also take "contains"."""
    if name in FIELDS:
        return FIELDS[name].filter
    if name in FILTER_ONLY_FIELDS:
        return FILTER_ONLY_FIELDS[name].filter
    if name.startswith(PARENT_PREFIX) and name[len(PARENT_PREFIX):] in PROCESS_FIELDS:
        return FIELDS[name[len(PARENT_PREFIX):]].filter
    return None


#: The column naming the log an event came from, in outputs that join several
#: logs (`nimbrel_reader.open_many`, datasets). Not a field of an event: it
#: cannot be read from one log or filtered on.
LOG_COLUMN = Field("log", "str", "Log", "", "The log the event came from, as its path was given.")


def column(name: str) -> Field:
    """The field behind an output column: an event field or `LOG_COLUMN`."""
    return LOG_COLUMN if name == LOG_COLUMN.name else FIELDS[name]


#: What ``fields="all"`` selects: every field but the ones computed from others only on request ("stack").
ALL_FIELDS: tuple[str, ...] = tuple(name for name, f in FIELDS.items() if f.in_all)

#: The common columns: what ``fields=None`` selects.
DEFAULT_FIELDS: tuple[str, ...] = ("timestamp", "process_name", "pid", "operation", "path", "result", "detail")

#: The columns of a CSV export by default, in the order log viewers export them.
CSV_FIELDS: tuple[str, ...] = ("time_of_day", "process_name", "pid", "operation", "path", "result", "detail")


#: Fields that only columnar reads (`EventLog.scan()`) offer: the raw FILETIME
#: of "timestamp" as an unsigned 64-bit number.
COLUMN_ONLY_FIELDS: tuple[str, ...] = ("timestamp_filetime",)


def resolve_fields(fields: str | Sequence[str] | None, default: tuple[str, ...] = DEFAULT_FIELDS,
                   extra: tuple[str, ...] = ()) -> list[str]:
    """The field names to read, validated, in order, without repeats.

    `fields` is None (the default set), "all" (every field but "stack"), one
    name, or a sequence of names; `extra` names are accepted too (never part
    of "all"). Raises ValueError for a name that is not a field.
    """
    if fields is None:
        return list(default)
    if fields == "all" or list(fields) == ["all"]:
        return list(ALL_FIELDS)
    if isinstance(fields, str):
        fields = [fields]
    out: list[str] = []
    for name in fields:
        if not isinstance(name, str):
            raise TypeError(f"field names must be str, not {type(name).__name__}")
        if name not in FIELDS and name not in extra:
            raise ValueError(f"unknown field {name!r}; known fields: {', '.join(FIELDS)}")
        if name not in out:
            out.append(name)
    return out


#: The form of "timestamp" values in filter trees.
TIMESTAMP_FORM = "YYYY-MM-DDThh:mm:ss[.fffffff]"

# A date and a time of day, the separator between them and what follows the
# time; texts that do not even look like this are left to the native filter.
_TIME_TEXT = re.compile(r"\s*[+-]?\d+-\d+-\d+(\s+|T)\d+:\d+:\d+(?:\.\d*)?(.*)", re.S)


def check_time_values(where: FilterTree | None) -> None:
    """Refuses "timestamp" leaves whose text the native filter would misread.

    The native reading takes any character between date and time, so a space
    instead of "T" moves the hour into the separator and leaves a time of
    00:00:00; and it drops a zone suffix ("Z", "+05:00") without applying it.
    Both would match other events than meant, so they raise FilterError (a ValueError) naming
    the accepted form. Other malformed trees are left to the native filter.
    """
    stack: list[object] = [where]
    seen: set[int] = set()  # each container once, however the tree shares or loops
    while stack:
        node = stack.pop()
        if isinstance(node, dict):
            if id(node) in seen:
                continue
            seen.add(id(node))
            for key, value in node.items():
                if isinstance(key, str) and key.upper() == "NOT":
                    stack.append(value)
                elif isinstance(value, (list, tuple)) and id(value) not in seen:
                    seen.add(id(value))
                    stack.extend(value)
        elif isinstance(node, (list, tuple)) and len(node) == 3 and node[0] == "timestamp" \
                and isinstance(node[2], str):
            _check_timestamp_text(node[2])


def _check_timestamp_text(text: str) -> None:
    m = _TIME_TEXT.match(text)
    if m is None:
        return
    if m[1] != "T":
        problem = "date and time must be joined by 'T'"
    elif m[2].strip():
        problem = f"no zone or other text may follow the time ({m[2].strip()!r}); times are read at " \
                  "UTC + tz_offset_seconds"
    else:
        return
    raise FilterError(f"Invalid timestamp: '{text}': {problem}; write {TIMESTAMP_FORM}")


#: FILETIME (100-ns units since 1601) of 1970-01-01T00:00:00.
FILETIME_UNIX_EPOCH = 116444736000000000


def shown_ticks(text: str) -> int | None:
    """100-ns ticks since 1970 (negative before) of a timestamp as events show it
    (YYYY-MM-DDThh:mm:ss.fffffff, at whatever offset it was shown), or None if unreadable.

    A time at or before 1970 is shown as its FILETIME number, which is read too.
    """
    head, dot, fraction = text.rpartition(".")
    date, t, clock = head.partition("T")
    try:
        if not dot or not t:
            return int(text) - FILETIME_UNIX_EPOCH
        y, mo, d = (int(x) for x in date.split("-"))
        h, mi, s = (int(x) for x in clock.split(":"))
        return calendar.timegm((y, mo, d, h, mi, s, 0, 0, 0)) * 10_000_000 + int(fraction)
    except ValueError:
        return None
