"""Call stacks resolved against the modules of each process: ``ntdll.dll+0x1234``.

The native reader resolves them (the "stack" column of scans is formed there
too): a frame inside a module of the event's process is the last component of
the module's path, "+0x" and the offset in lower-case hexadecimal. A
kernel-mode address that no module of the process holds is looked up in the
modules of the System process, where logs list the drivers. Any other frame
is "0x" and the address. Where modules of a damaged log overlap, an address
belongs to the module with the highest base at or below it that still holds it.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

__all__ = ["StackResolver", "module_name"]


def module_name(path: str) -> str:
    """The last component of a module's path (Windows or POSIX separators)."""
    return path.rpartition("\\")[2].rpartition("/")[2]


class StackResolver:
    """Resolves return addresses to module+offset texts for the processes of one log."""

    def __init__(self, core: Any) -> None:
        """`core`: the log's native reader."""
        self._core = core

    def frames(self, process_index: int, addresses: Sequence[int]) -> list[str]:
        """The frames of one stack, in the order given."""
        return self._core.stack_frames(process_index, list(addresses)) if addresses else []
