"""Exit codes of the command line and the failure it reports as one line."""

from __future__ import annotations


PROG = "nimbrel-reader"


EXIT_ERROR = 1


EXIT_USAGE = 2


EXIT_INTERRUPTED = 130


EXIT_BROKEN_PIPE = 141


class CliError(Exception):
    """A failure to report as one line, with its exit code."""

    def __init__(self, message: str, code: int = EXIT_ERROR) -> None:
        super().__init__(message)
        self.code = code
