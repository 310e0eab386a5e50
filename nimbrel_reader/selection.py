"""Time windows and shortcut filters, turned into ordinary filter trees.

`time_text` reads the forms a user gives for the ends of a window (an ISO
date-time with an optional zone, a time of day on the log's first day, an
offset from the first event, a `datetime`) and gives the filter's own
timestamp text at the display offset. `match_tree` turns a plain value into an
exact, case-insensitive match and ``~PATTERN`` into a regular expression, with
plain text escaped so that it can never act as a pattern. `all_of` joins
trees with AND.
"""

from __future__ import annotations

import calendar
import datetime as dt
import re
from collections.abc import Callable, Sequence
from typing import Any

from nimbrel_reader.errors import FilterError
from nimbrel_reader.fields import FilterTree

__all__ = ["TimeBound", "all_of", "match_tree", "wildcard_tree", "parse_tz_offset", "time_text", "window_tree", "with_window"]

#: What `start=` and `end=` take: a text (see `time_text`) or a `datetime`.
TimeBound = str | dt.datetime

_TICKS = 10_000_000  # 100-ns units per second

_ISO = re.compile(r"(\d{4})-(\d{2})-(\d{2})[T ](\d{1,2}):(\d{2})(?::(\d{2})(?:\.(\d{1,7}))?)?"
                  r"(Z|[+-]\d{2}(?::?\d{2})?)?", re.I)
_CLOCK = re.compile(r"(\d{1,2}):(\d{2})(?::(\d{2})(?:\.(\d{1,7}))?)?")
_OFFSET = re.compile(r"\+(\d+(?:\.\d+)?)(ms|s|m|min|h|d)?", re.I)
_UNIT_TICKS = {"ms": _TICKS // 1000, "s": _TICKS, "m": 60 * _TICKS, "min": 60 * _TICKS, "h": 3600 * _TICKS,
               "d": 86400 * _TICKS}
_SHOWN = re.compile(r"(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})\.(\d{7})")

FORMS = ("an ISO date-time such as 2024-03-01T09:30:00 or '2024-03-01 09:30:00.25+01:00', a time of day on "
         "the log's first day such as 09:30 or 09:30:05.25, or an offset from the first event such as +90s "
         "(units ms, s, m, h, d)")


def parse_tz_offset(text: str) -> int:
    """Seconds east of UTC from "3600", "-18000", "+01:00", "-05:30", "+0100" or "Z"; ValueError otherwise."""
    text = text.strip()
    if text.upper() in ("Z", "UTC"):
        return 0
    m = re.fullmatch(r"([+-])(\d{2}):?(\d{2})", text)
    if m:
        hours, minutes = int(m[2]), int(m[3])
        if minutes >= 60 or hours >= 24:
            raise ValueError(f"not a zone offset: {text!r}")
        value = (hours * 3600 + minutes * 60) * (-1 if m[1] == "-" else 1)
    else:
        try:
            value = int(text)
        except ValueError:
            raise ValueError(f"not an offset: {text!r} (give seconds such as 3600 or a zone such as +01:00)") from None
    if not -(2**31) <= value < 2**31:
        raise ValueError(f"offset out of range: {text}")
    return value


def _zone_seconds(zone: str) -> int:
    if zone.upper() == "Z":
        return 0
    sign = -1 if zone[0] == "-" else 1
    digits = zone[1:].replace(":", "")
    hours, minutes = int(digits[:2]), int(digits[2:] or 0)
    if hours >= 24 or minutes >= 60:
        raise ValueError(f"not a zone offset: {zone!r}")
    return sign * (hours * 3600 + minutes * 60)


def _ticks_of(year: int, month: int, day: int, hour: int, minute: int, second: int, fraction: str | None) -> int:
    """100-ns ticks since 1970 of a wall-clock time (no zone applied); ValueError for an impossible date."""
    dt.datetime(year, month, day, hour, minute, second)  # checks the calendar and the clock
    return calendar.timegm((year, month, day, hour, minute, second, 0, 0, 0)) * _TICKS + \
        int((fraction or "").ljust(7, "0"))


def _shown_text(ticks: int) -> str:
    seconds, fraction = divmod(ticks, _TICKS)
    t = dt.datetime(1970, 1, 1) + dt.timedelta(seconds=seconds)
    return f"{t:%Y-%m-%dT%H:%M:%S}.{fraction:07d}"


def _shown_ticks(text: str) -> int | None:
    """Ticks of a timestamp as events show it, or None for a raw FILETIME number."""
    m = _SHOWN.fullmatch(text)
    if m is None:
        return None
    y, mo, d, h, mi, s, frac = m.groups()
    return _ticks_of(int(y), int(mo), int(d), int(h), int(mi), int(s), frac)


def time_text(value: TimeBound, tz_offset_seconds: int = 0,
              first_event: Callable[[], str | None] | None = None) -> str:
    """The filter's timestamp text (YYYY-MM-DDThh:mm:ss.fffffff at UTC + tz_offset_seconds) of a window end.

    `value` is a `datetime` (an aware one is converted, a naive one is taken
    as shown, at the offset), or a text: an ISO date-time with "T" or a space
    between date and time, seconds and up to seven decimals optional, and an
    optional zone ("Z", "+05:00", "-0530") from which it is converted; a time
    of day ("09:30", "09:30:05.25") on the day of the first event; or
    "+N[unit]", an offset from the first event (units ms, s, m, h, d; seconds
    when none). `first_event()` gives the first event's timestamp as shown at
    the offset (None for a log without events). Raises FilterError for
    anything else.
    """
    if isinstance(value, dt.datetime):
        if value.tzinfo is not None and value.utcoffset() is not None:
            offset = value.utcoffset()
            assert offset is not None
            value = (value - offset).replace(tzinfo=None) + dt.timedelta(seconds=tz_offset_seconds)
        return _shown_text(_ticks_of(value.year, value.month, value.day, value.hour, value.minute, value.second,
                                     f"{value.microsecond:06d}0"))
    if not isinstance(value, str):
        raise FilterError(f"a time must be a str or a datetime, not {type(value).__name__}")
    text = value.strip()
    try:
        if m := _ISO.fullmatch(text):
            y, mo, d, h, mi, s, frac, zone = m.groups()
            ticks = _ticks_of(int(y), int(mo), int(d), int(h), int(mi), int(s or 0), frac)
            if zone:
                ticks += (tz_offset_seconds - _zone_seconds(zone)) * _TICKS
            return _shown_text(ticks)
        relative = _CLOCK.fullmatch(text) or _OFFSET.fullmatch(text)
    except (ValueError, OverflowError) as exc:
        raise FilterError(f"not a time: {value!r} ({exc})") from None
    if relative is None:
        raise FilterError(f"not a time: {value!r}; give {FORMS}")
    first = first_event() if first_event else None
    base = _shown_ticks(first) if first else None
    if base is None:
        raise FilterError(f"{value!r} is relative to the first event, and this log has no event with a date")
    try:
        if relative.re is _CLOCK:
            h, mi, s, frac = relative.groups()
            day = _shown_text(base)[:10]
            y, mo, d = (int(x) for x in day.split("-"))
            return _shown_text(_ticks_of(y, mo, d, int(h), int(mi), int(s or 0), frac))
        amount, unit = relative.groups()
        whole, _, decimals = amount.partition(".")
        scale = _UNIT_TICKS[(unit or "s").lower()]
        ticks = int(whole) * scale + int(decimals.ljust(9, "0")[:9]) * scale // 10**9 if decimals else int(whole) * scale
        return _shown_text(base + ticks)
    except (ValueError, OverflowError) as exc:
        raise FilterError(f"not a time: {value!r} ({exc})") from None


def with_window(where: FilterTree | None, tz_offset_seconds: int, start: TimeBound | None, end: TimeBound | None,
                time_span: Callable[[int], tuple[str, str] | None]) -> FilterTree | None:
    """`where` and the time window from `start` to `end` joined by AND; a time
    of day or an offset is read against the first event `time_span` names."""
    if start is None and end is None:
        return where

    def first_event() -> str | None:
        span = time_span(tz_offset_seconds)
        return span[0] if span else None

    return all_of([where, window_tree(start, end, tz_offset_seconds, first_event)])


def window_tree(start: TimeBound | None, end: TimeBound | None, tz_offset_seconds: int = 0,
                first_event: Callable[[], str | None] | None = None) -> FilterTree | None:
    """Leaves selecting events from `start` to `end`, both included (see `time_text`); None for no window."""
    leaves: list[FilterTree] = []
    if start is not None:
        leaves.append(["timestamp", ">=", time_text(start, tz_offset_seconds, first_event)])
    if end is not None:
        leaves.append(["timestamp", "<=", time_text(end, tz_offset_seconds, first_event)])
    return all_of(leaves)


# Characters that act in a pattern outside a character class; any other
# character stands for itself, so names keep the native exact-name shortcut.
_META = re.compile(r"([\\^$.|?*+()\[\]{}])")

#: The fields of the shortcut options, and whether they are numbers.
SHORTCUT_FIELDS: dict[str, tuple[str, bool]] = {
    "pid": ("pid", True), "tid": ("tid", True), "process": ("process_name", False),
    "operation": ("operation", False), "result": ("result", False), "path": ("path", False),
    "category": ("category", False),
}


def _escaped(text: str) -> str:
    """The text as a pattern that matches it and nothing else."""
    return _META.sub(r"\\\1", text)


def literal_pattern(text: str) -> str:
    """A pattern that matches exactly this text (the filter's matching ignores case)."""
    return "^" + _escaped(text) + "$"


def wildcard_tree(field: str, text: str) -> FilterTree:
    """The leaf of a value with * wildcards (any text, also none): "*X*" is a
    plain substring test ("contains"), any other form an anchored pattern of
    the escaped parts ("notepad*", "*.dll", "a*b"), ignoring case."""
    parts = text.split("*")
    if len(parts) == 3 and parts[0] == parts[2] == "":
        return [field, "contains", parts[1]]
    return [field, "regex", "^" + r"[\s\S]*".join(_escaped(p) for p in parts) + "$"]


def match_tree(field: str, values: str | int | Sequence[str | int]) -> FilterTree:
    """A tree matching `field` against any of the values.

    Numbers (pid, tid) take whole numbers ("0x1F" too). For texts a plain
    value is an exact match ignoring case, a value with "*" a wildcard match
    ("*X*" contains X, see `wildcard_tree`), and "~PATTERN" a regular
    expression (searched anywhere, ignoring case).
    """
    if isinstance(values, (str, int)):
        values = [values]
    numeric = field in ("pid", "tid", "parent_pid", "session", "event_index")
    leaves: list[FilterTree] = []
    for value in values:
        if numeric:
            if isinstance(value, str) and value.startswith("~"):
                raise FilterError(f"{field} takes numbers, not a pattern: {value!r}")
            number = value if isinstance(value, int) else _whole_number(field, value)
            leaves.append([field, "==", number])
        else:
            text = str(value)
            if text.startswith("~"):
                leaves.append([field, "regex", text[1:]])
            elif "*" in text:
                leaves.append(wildcard_tree(field, text))
            else:
                leaves.append([field, "regex", literal_pattern(text)])
    if not leaves:
        raise FilterError(f"no value given for {field}")
    return leaves[0] if len(leaves) == 1 else {"OR": leaves}


def _whole_number(field: str, text: str) -> int:
    text = text.strip()
    try:
        return int(text) if text.isdigit() else int(text, 0)  # "010" is ten, "0x1F" hexadecimal
    except ValueError:
        raise FilterError(f"{field} takes whole numbers, not {text!r}") from None


def all_of(trees: Sequence[FilterTree | None]) -> FilterTree | None:
    """The trees joined by AND, leaving out None; None when none is left."""
    kept = [t for t in trees if t is not None]
    if not kept:
        return None
    return kept[0] if len(kept) == 1 else {"AND": kept}


def shortcuts_tree(options: dict[str, Any], excluded: dict[str, Any] | None = None) -> FilterTree | None:
    """The tree of the shortcut options given (name in `SHORTCUT_FIELDS` -> list of values): each field
    matches any of its values, and none of its `excluded` values (the same form)."""
    return all_of([match_tree(SHORTCUT_FIELDS[name][0], values) for name, values in options.items() if values] +
                  [{"NOT": match_tree(SHORTCUT_FIELDS[name][0], values)}
                   for name, values in (excluded or {}).items() if values])
