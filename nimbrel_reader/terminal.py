"""What the command line shows on a terminal: tables fitted to its width, colour and progress (rich).

Texts from a log are hostile: they reach rich only as plain `Text` objects
(never as markup, so a process named ``[red]x[/]`` or ``[link=...]`` prints
as written), after `cli.render.shown` has turned control characters and
bidirectional overrides into visible escapes. Styles come from this module
alone. Needs rich (the "terminal" extra); `available()` says whether it is
there, and the command line falls back to plain output without it.
"""

from __future__ import annotations

import re
from collections.abc import Callable, Iterable, Sequence
from typing import IO, Any

__all__ = ["EventTable", "RichProgress", "available", "console", "fit_widths", "print_table"]

try:
    from rich.cells import cell_len
    from rich.console import Console
    from rich.progress import BarColumn, Progress, TaskProgressColumn, TextColumn, TimeRemainingColumn
    from rich.text import Text
except ImportError:  # pragma: no cover - depends on the installation
    Console = None  # type: ignore[assignment,misc]

#: The style of a result other than SUCCESS.
FAILURE_STYLE = "bold red"
HEADER_STYLE = "bold"


def available() -> bool:
    return Console is not None


def console(file: IO[str] | None = None, *, width: int | None = None) -> Any:
    """A console that reads no markup, emoji codes or highlighting into what it prints."""
    return Console(file=file, markup=False, emoji=False, highlight=False, width=width, soft_wrap=False)


#: Columns are never cut below this many characters (or their own width).
MIN_COLUMN = 8
#: Columns that say which event a row is: they get room before the long texts (detail, path).
IDENTIFYING = frozenset({"process_name", "operation", "result", "log"})
#: ... and are never cut below this (or their own width).
MIN_IDENTIFYING = 16
#: What a cut value ends in.
ELLIPSIS = "…"
GAP = 2


# Times (a time at or before 1970 shows as its FILETIME number) and numbers.
_WHOLE = re.compile(r"\d{4,}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?|\d\d:\d\d:\d\d(\.\d+)?|-?\d+(\.\d+)?")


def _whole(rows: Sequence[Sequence[str]]) -> list[bool]:
    """Which columns hold only times and numbers (or nothing): cut short they say nothing, so they are
    kept whole."""
    if not rows:
        return []
    return [any(r[i] for r in rows) and all(not r[i] or _WHOLE.fullmatch(r[i]) for r in rows)
            for i in range(len(rows[0]))]


def fit_widths(columns: Sequence[str], natural: Sequence[int], width: int,
               whole: Sequence[bool] = ()) -> list[int]:
    """Widths for columns whose longest values are `natural` wide, within `width` characters.

    Every column stays. When they do not fit, the widest are cut first, all
    to one common width (the largest that fits), and no column below its
    floor; the identifying columns have a higher floor, so they keep room
    before the long texts, and the columns marked `whole` (times) are not
    cut. When even the floors do not fit, the floors are returned and the
    lines are wider than the terminal.
    """
    space = width - GAP * (len(columns) - 1)
    if sum(natural) <= space:
        return list(natural)
    floors = [n if k < len(whole) and whole[k] else min(n, MIN_IDENTIFYING if c in IDENTIFYING else MIN_COLUMN)
              for k, (c, n) in enumerate(zip(columns, natural))]
    low, high = 0, max(natural)  # the largest common cap whose widths fit
    while low < high:
        cap = (low + high + 1) // 2
        if sum(max(f, min(n, cap)) for f, n in zip(floors, natural)) <= space:
            low = cap
        else:
            high = cap - 1
    return [max(f, min(n, low)) for f, n in zip(floors, natural)]


def _cell(value: str, width: int, style: str = "") -> Any:
    text = Text(value, style=style, no_wrap=True)
    text.truncate(width, overflow="ellipsis", pad=True)
    return text


def _line(cells: Iterable[Any]) -> Any:
    return Text(" " * GAP).join(cells)


def _print_line(out: Any, line: Any) -> None:
    # Lines are fitted already; one wider than the terminal (too many
    # columns) is printed whole for the terminal to wrap, never cropped.
    line.rstrip()
    out.print(line, soft_wrap=True)


def print_table(columns: Sequence[str], rows: Iterable[Sequence[str]], *, title: str | None = None,
                out: Any = None) -> int:
    """Rows of (already terminal-safe) texts as a table fitted to the terminal's width.

    Every column is shown; values too wide for their column are cut and end
    in an ellipsis. Returns the number of values cut.
    """
    rows = [list(r) for r in rows]
    natural = [max([cell_len(c), *(cell_len(r[i]) for r in rows)]) for i, c in enumerate(columns)]
    out = out or console()
    widths = fit_widths(columns, natural, out.width, _whole(rows))
    if title:
        out.print(Text(title, style=HEADER_STYLE), soft_wrap=True)
    _print_line(out, _line(_cell(c, w, HEADER_STYLE) for c, w in zip(columns, widths)))
    _print_line(out, _line(Text("─" * w) for w in widths))
    for row in rows:
        _print_line(out, _line(_cell(c, w) for c, w in zip(row, widths)))
    return sum(cell_len(c) > w for row in rows for c, w in zip(row, widths))


class EventTable:
    """Events as lines of columns fitted to the terminal, streamed batch by batch.

    The widths come from the first batch (see `fit_widths`); a longer value
    of a later batch is cut to its column and ends in an ellipsis. `cut`
    counts the values cut so far. Results other than SUCCESS stand out.
    """

    def __init__(self, columns: Sequence[str], out: Any = None) -> None:
        self.columns = list(columns)
        self.out = out or console()
        self.widths: list[int] | None = None
        self.cut = 0

    def write(self, rows: list[list[str]], results: list[str] | None = None) -> None:
        """Prints rows of terminal-safe texts; `results` are the rows' result texts (for highlighting)."""
        if self.widths is None:
            natural = [max([cell_len(c), *(cell_len(r[i]) for r in rows)]) for i, c in enumerate(self.columns)]
            self.widths = fit_widths(self.columns, natural, max(self.out.width, 20), _whole(rows))
            _print_line(self.out, _line(_cell(c, w, HEADER_STYLE) for c, w in zip(self.columns, self.widths)))
        at = self.columns.index("result") if "result" in self.columns else -1
        for n, row in enumerate(rows):
            failed = results is not None and results[n] != "SUCCESS"
            cells = []
            for i, (c, w) in enumerate(zip(row, self.widths)):
                cells.append(_cell(c, w, FAILURE_STYLE if failed and i == at else ""))
                self.cut += cell_len(c) > w
            _print_line(self.out, _line(cells))


if Console is not None:
    from rich.progress import ProgressColumn

    class _Rate(ProgressColumn):
        """Events per second."""

        def render(self, task: Any) -> Any:
            speed = task.finished_speed or task.speed
            return Text(f"{speed:,.0f} events/s" if speed else "-- events/s")


class RichProgress:
    """A progress display on standard error: events done, rate and time left; called as progress(done, total)."""

    def __init__(self, file: IO[str]) -> None:
        self._progress = Progress(BarColumn(), TextColumn("{task.completed:,}/{task.total:,} events"),
                                  TaskProgressColumn(), _Rate(), TimeRemainingColumn(),
                                  console=console(file), transient=False)
        self._task: Any = None

    def __call__(self, done: int, total: int) -> None:
        if self._task is None:
            self._progress.start()
            self._task = self._progress.add_task("export", total=total)
        self._progress.update(self._task, completed=done, total=total)

    def finish(self) -> None:
        if self._task is not None:
            self._progress.stop()


ProgressFactory = Callable[[IO[str]], Any]
