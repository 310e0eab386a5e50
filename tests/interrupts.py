"""Helpers for tests that interrupt the main thread as Ctrl-C does."""

from __future__ import annotations

import contextlib
import gc
from collections.abc import Iterator


@contextlib.contextmanager
def no_collection() -> Iterator[None]:
    """Keeps the cyclic garbage collector from running inside the block.

    A collection runs finalizers (`__del__` of garbage left by earlier tests)
    on the main thread, and a pending interrupt that the interpreter handles
    while one of them runs is raised inside it and dropped as unraisable, so
    the code under test never sees the Ctrl-C it is meant to answer. Garbage
    is collected first, then collection waits until the block ends.
    """
    gc.collect()
    gc.disable()
    try:
        yield
    finally:
        gc.enable()
