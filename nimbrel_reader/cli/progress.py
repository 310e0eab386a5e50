"""Progress on a terminal and the Ctrl-C flag that lets long work end cleanly."""

from __future__ import annotations

import argparse
import contextlib
import os
import signal
import sys
import threading
import time
from collections.abc import Callable, Iterator
from typing import IO, Any


class ProgressBar:
    """A one-line progress display on a terminal: events done, rate and time left."""

    WIDTH = 24

    def __init__(self, stream: IO[str], interval: float = 0.2, clock: Callable[[], float] = time.monotonic) -> None:
        self.stream = stream
        self.interval = interval
        self.clock = clock
        self.start = clock()
        self.last = -interval
        self.done = 0
        self.total = 0
        self.shown = False

    def __call__(self, done: int, total: int) -> None:
        self.done, self.total = done, total
        now = self.clock()
        if now - self.last >= self.interval or done >= total:
            self.last = now
            self.stream.write("\r" + self.line(now) + "\x1b[K")
            self.stream.flush()
            self.shown = True

    def line(self, now: float) -> str:
        done, total = self.done, self.total
        elapsed = max(now - self.start, 1e-9)
        rate = done / elapsed
        part = done / total if total else 1.0
        filled = int(part * self.WIDTH)
        bar = "#" * filled + "." * (self.WIDTH - filled)
        if done >= total:
            eta = "done"
        elif rate > 0:
            eta = "ETA " + _clock(int((total - done) / rate))
        else:
            eta = "ETA --:--"
        return f"[{bar}] {done:,}/{total:,} events {part:4.0%}  {rate:,.0f} events/s  {eta}"

    def finish(self) -> None:
        if self.shown:
            self.stream.write("\n")
            self.stream.flush()


def _clock(seconds: int) -> str:
    m, s = divmod(seconds, 60)
    h, m = divmod(m, 60)
    return f"{h}:{m:02d}:{s:02d}" if h else f"{m:02d}:{s:02d}"


def progress_for(args: argparse.Namespace) -> Any:
    """A progress display on standard error when that is a terminal (rich's, or a plain line without rich)."""
    if args.no_progress or not sys.stderr.isatty():
        return None
    from nimbrel_reader import terminal

    return terminal.RichProgress(sys.stderr) if terminal.available() else ProgressBar(sys.stderr)


def interrupt_flag() -> tuple[threading.Event, Callable[[], object]]:
    """An event set by the first Ctrl-C (a second one stops at once), and the function that restores the handler."""
    interrupted = threading.Event()

    def on_interrupt(signum: int, frame: Any) -> None:
        if interrupted.is_set():
            raise KeyboardInterrupt
        interrupted.set()

    # Signal handlers can only be set on the main thread; a None handler was set outside Python.
    if threading.current_thread() is not threading.main_thread() or signal.getsignal(signal.SIGINT) is None:
        return interrupted, lambda: None
    previous = signal.signal(signal.SIGINT, on_interrupt)
    return interrupted, lambda: signal.signal(signal.SIGINT, previous)


@contextlib.contextmanager
def noting_interrupts() -> Iterator[threading.Event]:
    """Within the block, Ctrl-C raises KeyboardInterrupt as always and also sets the event it yields, so
    that the command can tell an interrupt from the failure a library made of it (DuckDB turns it into
    an error of its own). After the block, an interrupt still pending (one a library raised again for
    later) is run with a handler that only notes it, before the previous handler is put back."""
    global _noted
    interrupted = _noted = threading.Event()
    previous = signal.getsignal(signal.SIGINT)
    if threading.current_thread() is not threading.main_thread() or previous is not signal.default_int_handler:
        yield interrupted
        return

    def on_interrupt(signum: int, frame: Any) -> None:
        interrupted.set()
        raise KeyboardInterrupt

    signal.signal(signal.SIGINT, on_interrupt)
    watcher = _InterruptWatcher(interrupted)
    try:
        yield interrupted
    finally:
        watcher.close()
        signal.signal(signal.SIGINT, lambda signum, frame: interrupted.set())
        _run_pending_handlers()
        signal.signal(signal.SIGINT, previous)


class _InterruptWatcher:
    """Hears Ctrl-C at once, on a thread of its own, through the interpreter's wakeup descriptor: the main
    thread runs Python's handler only at its next bytecode, and a DuckDB query busy in its own threads may
    give it none until the query ends. The watcher notes the interrupt and asks the queries to stop; the
    handler then raises KeyboardInterrupt as always."""

    def __init__(self, interrupted: threading.Event) -> None:
        self._interrupted = interrupted
        self._read, self._write = os.pipe()
        os.set_blocking(self._write, False)
        self._previous = signal.set_wakeup_fd(self._write, warn_on_full_buffer=False)
        self._thread = threading.Thread(target=self._watch, name="interrupt-watcher", daemon=True)
        self._thread.start()

    def _watch(self) -> None:
        while True:
            try:
                data = os.read(self._read, 64)
            except OSError:
                return
            if not data:
                return
            if signal.SIGINT in data:
                self._interrupted.set()
                # Only once the module is loaded: an interrupt may land while it is imported.
                stop_queries = getattr(sys.modules.get("nimbrel_reader.sql"), "interrupt_queries", None)
                if stop_queries is not None:
                    stop_queries()

    def close(self) -> None:
        signal.set_wakeup_fd(self._previous)
        os.close(self._write)  # the reader sees the end
        self._thread.join()
        os.close(self._read)


_noted: threading.Event | None = None


def interrupt_noted() -> bool:
    """Whether Ctrl-C was pressed during the command that runs (see `noting_interrupts`)."""
    return _noted is not None and _noted.is_set()


def _run_pending_handlers() -> None:
    # The interpreter runs the handlers of signals that arrived at its next
    # check, which a call of Python code makes.
    (lambda: None)()


@contextlib.contextmanager
def interrupts_deferred() -> Iterator[None]:
    """Within the block, Ctrl-C is only noted, and raised as KeyboardInterrupt when the block ends: for
    imports of extension modules, some of which abort the process when an exception reaches their set-up."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    pressed = threading.Event()
    previous = signal.signal(signal.SIGINT, lambda signum, frame: pressed.set())
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)
    if pressed.is_set():
        raise KeyboardInterrupt
