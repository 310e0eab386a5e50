"""Call stacks resolved against the modules of each process: ``ntdll.dll+0x1234``.

A `StackResolver` holds, per process index, the process's modules sorted by
base address; it is built once per log on first use (from the process table,
which the log holds in full) and answers each frame with a binary search. A
frame inside a module is the last component of the module's path, "+0x" and
the offset in lower-case hexadecimal; any other frame is "0x" and the address.
"""

from __future__ import annotations

import bisect
import heapq
from collections.abc import Callable, Iterable, Sequence
from typing import Any

__all__ = ["StackResolver", "module_name"]

#: Resolved frames remembered per resolver; stacks repeat the same return
#: addresses over and over, and the cap keeps memory flat on any log.
_CACHE_LIMIT = 1 << 18



def module_name(path: str) -> str:
    """The last component of a module's path (Windows or POSIX separators)."""
    return path.rpartition("\\")[2].rpartition("/")[2]


class _Modules:
    """The modules of one process as disjoint address ranges, for finding the one holding an address.

    A well-formed log lists modules that do not overlap; a damaged one may.
    An address then belongs to the module with the highest base at or below
    it that still holds it. A sweep over the module bounds cuts the address
    space into ranges with one owner each (O(n log n) once), so every frame
    costs one binary search whatever the table holds.
    """

    __slots__ = ("bases", "names", "owners", "starts")

    def __init__(self, modules: Iterable[dict[str, Any]]) -> None:
        rows = sorted((m["base_address"], m["base_address"] + m["size"], module_name(m["path"]))
                      for m in modules if m["size"] > 0)
        self.bases = [base for base, _, _ in rows]
        self.names = [name for _, _, name in rows]
        self.starts: list[int] = []  # range starts, ascending
        self.owners: list[int] = []  # module of each range (row number), -1 for none
        points = sorted({x for base, end, _ in rows for x in (base, end)})
        active: list[tuple[int, int, int]] = []  # (-base, end, row): highest base on top
        j = 0
        for point in points:
            while j < len(rows) and rows[j][0] <= point:
                heapq.heappush(active, (-rows[j][0], rows[j][1], j))
                j += 1
            while active and active[0][1] <= point:  # ended; lower ones are dropped when they surface
                heapq.heappop(active)
            owner = active[0][2] if active else -1
            if not self.owners or self.owners[-1] != owner:
                self.starts.append(point)
                self.owners.append(owner)

    def frame(self, address: int) -> str:
        k = bisect.bisect_right(self.starts, address) - 1
        owner = self.owners[k] if k >= 0 else -1
        if owner < 0:
            return f"0x{address:x}"
        return f"{self.names[owner]}+0x{address - self.bases[owner]:x}"


class StackResolver:
    """Resolves return addresses to module+offset texts for the processes of one log."""

    def __init__(self, processes: Sequence[dict[str, Any]], modules_of: Callable[[int], list[dict[str, Any]]]) -> None:
        """`processes`: dicts with "process_index"; `modules_of(process_index)`: that process's module dicts."""
        self._tables: dict[int, _Modules] = {}
        for p in processes:
            modules = modules_of(p["process_index"])
            if modules:
                self._tables[p["process_index"]] = _Modules(modules)
        self._cache: dict[tuple[int, int], str] = {}

    def frames(self, process_index: int, addresses: Sequence[int]) -> list[str]:
        """The frames of one stack, in the order given."""
        table = self._tables.get(process_index)
        if table is None:
            return [f"0x{a:x}" for a in addresses]
        cache = self._cache
        out = []
        for a in addresses:
            text = cache.get((process_index, a))
            if text is None:
                if len(cache) >= _CACHE_LIMIT:
                    cache.clear()
                text = cache[(process_index, a)] = table.frame(a)
            out.append(text)
        return out
