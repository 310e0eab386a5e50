"""How the command line shows things: texts made safe for a terminal, JSON lines, aligned tables."""

from __future__ import annotations

import contextlib
import io
import json
import re
import sys
from collections.abc import Iterator
from typing import IO, Any

from nimbrel_reader.cli.errors import PROG
from nimbrel_reader.export import stack_cell
from nimbrel_reader.unsafe_text import UNSAFE_BEYOND_C0, UNSAFE_CHARACTERS


_UNSAFE = re.compile(f"[{UNSAFE_CHARACTERS}]")
# The ones JSON leaves as they are (it escapes those below 0x20 itself, line breaks among them).
_UNSAFE_IN_JSON = re.compile(f"[{UNSAFE_BEYOND_C0}]")


def _escape(m: re.Match[str]) -> str:
    return f"\\x{ord(m[0]):02x}" if ord(m[0]) < 0x100 else f"\\u{ord(m[0]):04x}"


def shown(text: str) -> str:
    """Text safe to print on a terminal: unsafe characters become \\xNN or \\uNNNN escapes."""
    return _UNSAFE.sub(_escape, text)


def _json_escape(m: re.Match[str]) -> str:
    return f"\\u{ord(m[0]):04x}"


def json_line(value: Any) -> str:
    """Compact-enough JSON on one line, with every unsafe character as a JSON escape."""
    return _UNSAFE.sub(_json_escape, json.dumps(value, ensure_ascii=False))


_JSON = json.JSONEncoder(ensure_ascii=False)


def json_lines(values: list[Any]) -> str:
    """`json_line` of each value, each with its line break; the escaping runs once over them all."""
    if not values:
        return ""
    return _UNSAFE_IN_JSON.sub(_json_escape, "\n".join(map(_JSON.encode, values))) + "\n"


# Written text (CSV) on a terminal: the rule of `shown`, except the line
# breaks that end its records ("\n", "\r\n"), which steer nothing.
_UNSAFE_BUT_LINES = re.compile(f"\r(?!\n)|(?![\r\n])[{UNSAFE_CHARACTERS}]")


class TerminalText:
    """A text stream that passes what is written to `out` by the terminal rule:
    JSON lines as `json_lines` escapes them (the JSON stays valid), other
    text (CSV) as `shown` does, line breaks kept."""

    def __init__(self, out: IO[str], fmt: str) -> None:
        self.out = out
        self._json = fmt == "jsonl"
        self._held = ""  # a "\r" at the end of one write: its "\n" may start the next

    def write(self, text: str) -> int:
        n = len(text)
        if self._json:
            self.out.write(_UNSAFE_IN_JSON.sub(_json_escape, text))
            return n
        text = self._held + text
        self._held = "\r" if text.endswith("\r") else ""
        if self._held:
            text = text[:-1]
        self.out.write(_UNSAFE_BUT_LINES.sub(_escape, text))
        return n

    def flush(self) -> None:
        if self._held:
            self.out.write(shown(self._held))
            self._held = ""
        self.out.flush()

    def fileno(self) -> int:
        return self.out.fileno()

    @property
    def buffer(self) -> _TerminalBytes:
        """Where the native writers put their rows (UTF-8 bytes of whole rows): under the same rule."""
        return _TerminalBytes(self)

    def isatty(self) -> bool:
        return self.out.isatty()


class _TerminalBytes(io.RawIOBase):
    """The bytes face of a `TerminalText` (UTF-8 in, the terminal rule applied)."""

    def __init__(self, text: TerminalText) -> None:
        super().__init__()
        self._text = text

    def writable(self) -> bool:
        return True

    def write(self, data: Any) -> int:
        self._text.write(bytes(data).decode("utf-8", "surrogateescape"))
        return len(data)

    def flush(self) -> None:
        if not self.closed:
            self._text.flush()


@contextlib.contextmanager
def terminal_output(output: str, fmt: str) -> Iterator[None]:
    """While the block runs, CSV or JSON lines written to standard output (`output` "-") pass the terminal
    rule when standard output is a terminal; files and pipes get the bytes as they are."""
    if output != "-" or fmt not in ("csv", "jsonl") or not sys.stdout.isatty():
        yield
        return
    real = sys.stdout
    sys.stdout = TerminalText(real, fmt)
    try:
        yield
    finally:
        try:
            sys.stdout.flush()
        finally:
            sys.stdout = real


def report_line(message: str) -> None:
    sys.stderr.write(f"{PROG}: {shown(message)}\n")
    sys.stderr.flush()


def span_text(ticks: int) -> str:
    seconds, fraction = divmod(ticks, 10_000_000)
    minutes, s = divmod(seconds, 60)
    hours, m = divmod(minutes, 60)
    days, h = divmod(hours, 24)
    text = f"{h}:{m:02d}:{s:02d}.{fraction:07d}"
    return f"{days} day{'s' if days != 1 else ''}, {text}" if days else text


#: Tree levels shown by indentation; deeper processes are indented as deep
#: as this and carry their depth, so output stays linear in the process count.
MAX_INDENT_DEPTH = 20


#: The widest process name (with its indentation) the name column is padded to.
NAME_COLUMN = 48


def indent(depth: int) -> str:
    if depth <= MAX_INDENT_DEPTH:
        return "  " * depth
    return "  " * MAX_INDENT_DEPTH + f"[{depth}] "


def terminal_rich() -> Any:
    """The terminal module when standard output is a terminal and rich is there, else None."""
    if not sys.stdout.isatty():
        return None
    from nimbrel_reader import terminal

    return terminal if terminal.available() else None


def shown_cell(value: Any) -> str:
    if isinstance(value, dict):
        value = json.dumps(value, ensure_ascii=False) if value else ""
    elif isinstance(value, list):  # stack addresses as exports write them, or the frames of "stack"
        value = " ".join(stack_cell([v]) if isinstance(v, int) else str(v) for v in value)
    return shown(str(value))


def report_cut(cut: int) -> None:
    """Says on standard error that a table shortened values to fit the terminal."""
    if cut:
        report_line(f"note: {cut:,} value{'s' if cut != 1 else ''} shortened to fit the terminal (they end in …); "
                "--vertical shows every value whole")


def print_records(columns: list[str], rows: list[list[str]], first: int = 1) -> None:
    """Rows of terminal-safe texts one field per line, as database shells show wide rows: nothing is cut."""
    width = max(map(len, columns), default=0)
    out = []
    for n, row in enumerate(rows, start=first):
        out.append(f"-[ RECORD {n} ]" + "-" * max(0, width - 8))
        out.extend(f"{name:<{width}} | {value}".rstrip() for name, value in zip(columns, row))
    if out:
        sys.stdout.write("\n".join(out) + "\n")


def print_table(columns: list[str], rows: list[tuple[Any, ...]], max_rows: int, title: str | None = None, *,
                vertical: bool = False) -> None:
    """Rows as an aligned table (fitted to a terminal with rich), or as records (`vertical`); texts are made safe
    for the terminal. Every column is shown; what a terminal table shortens is said on standard error."""
    from nimbrel_reader.results import cell_text

    shown_rows = [[shown(cell_text(v)) for v in row] for row in rows[:max_rows]]
    names = [shown(c) for c in columns]
    terminal = None if vertical else terminal_rich()
    if vertical:
        if title:
            print(title)
        print_records(names, shown_rows)
    elif terminal is not None:
        report_cut(terminal.print_table(names, shown_rows, title=title))
    else:
        if title:
            print(title)
        widths = [min(max([len(n), *(len(r[i]) for r in shown_rows)]), TABLE_CELL) for i, n in enumerate(names)]
        print("  ".join(n.ljust(w) for n, w in zip(names, widths)).rstrip())
        print("  ".join("-" * w for w in widths))
        for r in shown_rows:
            print("  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip())
    if len(rows) > max_rows:
        report_line(f"showing the first {max_rows:,} rows; --max-rows N shows more, --format csv|jsonl all")


#: The widest a plain table pads a column to; longer cells push their line out (nothing is cut).
TABLE_CELL = 60
