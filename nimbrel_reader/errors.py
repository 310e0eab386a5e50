"""The exceptions of the Python layer, each a subclass of what older callers caught."""

from __future__ import annotations

__all__ = ["FilterError", "InvalidLogError"]


class InvalidLogError(RuntimeError):
    """The file is not a log this package can read: not a regular file, not a
    PML version 9 log, or damaged in its header or tables.

    A RuntimeError, as opening failures were before this class existed.
    """


class FilterError(ValueError, RuntimeError):
    """A filter that cannot run: a malformed tree, an unknown field or operator,
    a value that cannot be read for its field, an invalid regular expression,
    or one that makes the engine give up.

    Both a ValueError and a RuntimeError, so callers that caught either (the
    native filter raises both kinds) still catch it.
    """
