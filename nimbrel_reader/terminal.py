"""What the command line shows on a terminal: tables fitted to its width, colour and progress (rich).

Texts from a log are hostile: they reach rich only as plain `Text` objects
(never as markup, so a process named ``[red]x[/]`` or ``[link=...]`` prints
as written), after `cli.render.shown` has turned control characters and
bidirectional overrides into visible escapes. Styles come from this module
alone. Needs rich (the "terminal" extra); `available()` says whether it is
there, and the command line falls back to plain output without it.
"""

from __future__ import annotations

from collections.abc import Callable, Iterable, Sequence
from typing import IO, Any

__all__ = ["EventTable", "RichProgress", "available", "console", "print_table"]

try:
    from rich import box
    from rich.cells import cell_len
    from rich.console import Console
    from rich.progress import BarColumn, Progress, TaskProgressColumn, TextColumn, TimeRemainingColumn
    from rich.table import Table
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


def _text(value: str, style: str = "") -> Any:
    return Text(value, style=style, no_wrap=True, overflow="ellipsis")


def print_table(columns: Sequence[str], rows: Iterable[Sequence[str]], *, title: str | None = None,
                out: Any = None) -> None:
    """Rows of (already terminal-safe) texts as a table fitted to the terminal's width."""
    rows = [list(r) for r in rows]
    natural = [max([cell_len(c), *(cell_len(r[i]) for r in rows)]) for i, c in enumerate(columns)]
    least = [min(n, MIN_COLUMN) for n in natural]
    out = out or console()
    needed = sum(least) + 2 * (len(columns) - 1)
    if needed > out.width:  # too many columns to fit: wider than the terminal rather than unreadable
        out = console(out.file, width=needed)
    table = Table(title=_text(title, HEADER_STYLE) if title else None, title_justify="left", box=box.SIMPLE_HEAD,
                  show_edge=False, header_style=HEADER_STYLE, pad_edge=False, collapse_padding=True)
    for name, width in zip(columns, least):
        table.add_column(_text(name), overflow="ellipsis", no_wrap=True, min_width=width)
    for row in rows:
        table.add_row(*(_text(cell) for cell in row))
    out.print(table)


#: Columns of a table are never squeezed below this (or their own width).
MIN_COLUMN = 12


#: Event columns shown whole whatever the width (short, and read at a glance).
KEEP_WIDTH = frozenset({"event_index", "timestamp", "time_of_day", "pid", "tid", "parent_pid", "session", "result",
                        "duration"})


class EventTable:
    """Events as lines of columns fitted to the terminal, streamed batch by batch.

    The widths come from the first batch: numbers get what they need, texts
    share the rest of the width in proportion to their longest value, and
    longer cells end in an ellipsis. Results other than SUCCESS stand out.
    """

    def __init__(self, columns: Sequence[str], out: Any = None) -> None:
        self.columns = list(columns)
        self.out = out or console()
        self.widths: list[int] | None = None

    def _fit(self, rows: list[list[str]]) -> list[int]:
        total = max(self.out.width, 20)
        natural = [max([cell_len(c), *(cell_len(r[i]) for r in rows)]) for i, c in enumerate(self.columns)]
        space = total - 2 * (len(self.columns) - 1)
        if sum(natural) <= space:
            return natural
        # Short columns (numbers, names of a few letters) keep their width;
        # the wide ones share what is left, in proportion, down to a minimum.
        widths = list(natural)
        while sum(widths) > space:
            wide = [i for i, w in enumerate(widths) if w > MIN_COLUMN and self.columns[i] not in KEEP_WIDTH]
            if not wide:
                break
            excess = sum(widths) - space
            budget = sum(widths[i] for i in wide)
            for i in wide:
                widths[i] = max(MIN_COLUMN, widths[i] - max(1, excess * widths[i] // budget))
        return widths

    def write(self, rows: list[list[str]], results: list[str] | None = None) -> None:
        """Prints rows of terminal-safe texts; `results` are the rows' result texts (for highlighting)."""
        if self.widths is None:
            self.widths = self._fit(rows)
            header = Text("  ").join(self._cell(c, w, HEADER_STYLE) for c, w in zip(self.columns, self.widths))
            self.out.print(header, crop=True)
        at = self.columns.index("result") if "result" in self.columns else -1
        for n, row in enumerate(rows):
            failed = results is not None and results[n] != "SUCCESS"
            cells = [self._cell(c, w, FAILURE_STYLE if failed and i == at else "")
                     for i, (c, w) in enumerate(zip(row, self.widths))]
            self.out.print(Text("  ").join(cells), crop=True)

    @staticmethod
    def _cell(value: str, width: int, style: str) -> Any:
        text = Text(value, style=style, no_wrap=True)
        text.truncate(width, overflow="ellipsis", pad=True)
        return text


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
