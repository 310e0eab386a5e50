"""The command line: ``nimbrel-reader`` (or ``python -m nimbrel_reader``).

Every failure is reported as one line on standard error with a non-zero exit
code: 1 for a file or log that cannot be read or written, 2 for a bad
command line or filter, 130 after an interrupt.

The package is laid out by job: `parser` (the arguments), `commands` (what
each command does), `options` (the logs, fields and filter the options
name), `render` (safe terminal text, JSON lines, tables), `progress` (the
progress line and the Ctrl-C flag) and `errors` (exit codes).
"""

from __future__ import annotations

import os
import sys
import warnings
from collections.abc import Sequence

from nimbrel_reader.cli.errors import EXIT_BROKEN_PIPE, EXIT_ERROR, EXIT_INTERRUPTED, EXIT_USAGE, PROG, CliError
from nimbrel_reader.cli.parser import build_parser
from nimbrel_reader.cli.progress import ProgressBar, noting_interrupts
from nimbrel_reader.cli.render import report_line, json_line, print_table, shown
from nimbrel_reader.log import SkippedEventsWarning

__all__ = [
    "EXIT_BROKEN_PIPE", "EXIT_ERROR", "EXIT_INTERRUPTED", "EXIT_USAGE", "PROG", "CliError", "ProgressBar",
    "build_parser", "json_line", "main", "print_table", "shown",
]


def _quiet_stdout() -> None:
    # Nothing more can reach a closed pipe; keep the interpreter's final flush quiet.
    if sys.stdout is sys.__stdout__ and sys.stdout is not None:
        try:
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, sys.stdout.fileno())
        except (OSError, ValueError):
            pass


def main(argv: Sequence[str] | None = None) -> int:
    """Runs the command line; returns the exit code."""
    if hasattr(sys.stdout, "reconfigure"):
        sys.stdout.reconfigure(errors="backslashreplace")
    with noting_interrupts() as interrupted:
        try:
            try:
                args = build_parser().parse_args(argv)
            except SystemExit as exc:  # --help
                return exc.code if isinstance(exc.code, int) else 0
            with warnings.catch_warnings():
                # Skipped events are reported by the commands, in their own words.
                warnings.simplefilter("ignore", SkippedEventsWarning)
                code: int = args.run(args)
            sys.stdout.flush()
            return code
        except BaseException as exc:
            if isinstance(exc, (SystemExit, GeneratorExit)):
                raise
            # Once Ctrl-C was pressed, whatever a library made of it (a query
            # "interrupted", a failed read, a KeyboardInterrupt inside another
            # error) ends the command the one way every command ends on it.
            stopped_cleanly = isinstance(exc, CliError) and exc.code == EXIT_INTERRUPTED
            failure = KeyboardInterrupt() if interrupted.is_set() and not stopped_cleanly else exc
    # Reported once the handler is back: an interrupt still pending cannot cut the report short.
    return _failed(failure)


def _failed(exc: BaseException) -> int:
    """Reports a failure as one line; returns its exit code."""
    if isinstance(exc, CliError):
        report_line(str(exc) if exc.code == EXIT_INTERRUPTED else f"error: {exc}")
        return exc.code
    if isinstance(exc, BrokenPipeError):
        _quiet_stdout()
        return EXIT_BROKEN_PIPE
    if isinstance(exc, KeyboardInterrupt):
        report_line("interrupted")
        return EXIT_INTERRUPTED
    if isinstance(exc, (OSError, RuntimeError, ValueError, IndexError, ImportError, UnicodeError, MemoryError)):
        report_line(f"error: {exc}")
        return EXIT_ERROR
    if not isinstance(exc, Exception):
        raise exc
    # Never a traceback for a user: name the failure instead.
    report_line(f"error: unexpected {type(exc).__name__}: {exc}")
    return EXIT_ERROR
