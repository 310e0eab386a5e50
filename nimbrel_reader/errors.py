"""The exceptions of the Python layer, each a subclass of what older callers caught."""

from __future__ import annotations

__all__ = ["FilterElementTypeError", "FilterError", "InvalidLogError"]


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


class FilterElementTypeError(RuntimeError):
    """The native filter's refusal of a tree element (a field name, an
    operator or a value) of a type a filter cannot hold, such as None or a
    list; `element_type` is that element's type.

    A RuntimeError only (not a ValueError), as the native conversion failure
    it stands for; `EventLog` raises it as a `FilterError` in its own words.
    """

    def __init__(self, message: str, element_type: type | None = None) -> None:
        super().__init__(message)
        self.element_type = element_type
