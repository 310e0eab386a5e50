"""What an open log and a set of logs share as things to close."""

from __future__ import annotations

from types import TracebackType
from typing import Literal, Self

__all__ = ["Closable"]


class Closable:
    """Something that holds files until `close()`: usable in a ``with`` block, which closes it on the way out.

    A subclass gives `close()` (harmless when called twice) and `closed`.
    """

    def close(self) -> None:
        raise NotImplementedError

    @property
    def closed(self) -> bool:
        raise NotImplementedError

    def __enter__(self) -> Self:
        return self

    def __exit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                 tb: TracebackType | None) -> Literal[False]:
        self.close()
        return False
