"""Writing output files without harming any file already there.

Every writer of the package (exports, and whatever else writes a file a user
names) goes through here:

- an output that is one of the inputs (the same file, however named: through
  a symbolic link, a hard link or another path), or lies anywhere below an
  input that is a directory (a dataset being read), is refused;
- an output that already exists is refused unless overwriting was asked for;
- an output that exists but is not a regular file (a device, a FIFO, a
  directory) is refused, even when overwriting was asked for;
- the data goes to a new temporary file in the target's directory, which
  replaces the target by a rename only once it is complete; on any failure
  the temporary file is removed and the target is left as it was. Nothing
  the writer did not create is ever truncated or deleted.

``-`` (`STDOUT`) names standard output; it is never checked or replaced.

    with open_output("out.csv", inputs=[log_path], overwrite=False) as f:
        f.write(...)
    with output_path("out.parquet", inputs=[log_path]) as tmp:
        writer = pq.ParquetWriter(tmp, schema)   # anything that writes a path
"""

from __future__ import annotations

import contextlib
import errno
import io
import os
import secrets
import stat
import sys
from collections.abc import Iterable, Iterator
from typing import IO, Any

__all__ = ["STDOUT", "OutputRefusedError", "check_output", "open_output", "output_path"]

#: The output name of standard output.
STDOUT = "-"

PathArg = str | os.PathLike[str]


class OutputRefusedError(OSError):
    """An output that may not be written: it is an input, exists, or is not a regular file.

    `reason` is "input", "exists" or "not a regular file"; `filename` is the
    output as given. The message is one line.
    """

    def __init__(self, message: str, reason: str, filename: str) -> None:
        super().__init__(message)
        self.reason = reason
        self.filename = filename

    def __str__(self) -> str:
        return str(self.args[0])


def _kind(mode: int) -> str:
    if stat.S_ISDIR(mode):
        return "a directory"
    if stat.S_ISFIFO(mode):
        return "a FIFO"
    if stat.S_ISCHR(mode) or stat.S_ISBLK(mode):
        return "a device"
    if stat.S_ISSOCK(mode):
        return "a socket"
    return "not a regular file"


def check_output(target: PathArg, *, inputs: Iterable[PathArg] = (), overwrite: bool = False,
                 overwrite_hint: str = "overwrite=True") -> str:
    """Refuses an output that may not be written; returns the path to replace.

    Raises `OutputRefusedError` when `target` is one of `inputs` (same device
    and inode), exists and `overwrite` is false, or exists and is not a regular
    file. A symbolic link is followed: with `overwrite` the file it points to
    is replaced (the link stays), so the returned path is the link's final
    target. Standard output (`STDOUT`) is refused only when it was sent
    into one of `inputs`, and is returned as it is.
    `overwrite_hint` names the way to ask for overwriting in the message
    (such as a command line option).
    """
    name = os.fspath(target)
    inputs = [inputs] if isinstance(inputs, (str, os.PathLike)) else list(inputs)  # one path, not its characters
    if name == STDOUT:
        _check_standard_output(inputs)
        return name
    _check_outside_directories(name, name, inputs)
    try:
        st = os.stat(name)
    except FileNotFoundError:
        if os.path.lexists(name):  # a link to nothing: writing would create a file elsewhere
            if not overwrite:
                raise OutputRefusedError(f"cannot write {name}: it exists, as a symbolic link (use {overwrite_hint}"
                                         " to write where it points)", "exists", name) from None
            return os.path.realpath(name)
        return name
    except NotADirectoryError:
        return name  # the open will report it
    if _input_at(st, inputs) is not None:
        raise OutputRefusedError(f"cannot write {name}: it is the file being read", "input", name)
    if not stat.S_ISREG(st.st_mode):
        raise OutputRefusedError(f"cannot write {name}: it is {_kind(st.st_mode)}, not a regular file",
                                 "not a regular file", name)
    if not overwrite:
        raise OutputRefusedError(f"cannot write {name}: it exists (use {overwrite_hint} to replace it)", "exists",
                                 name)
    return os.path.realpath(name)


def _create_temporary(final: str) -> tuple[int, str]:
    """A new empty file beside `final`, created exclusively (never an existing one): (descriptor, path)."""
    directory, base = os.path.split(final)
    stem, suffix = os.path.splitext(base)
    # Hidden, unique, and ending in the target's suffix, for writers that
    # infer the format from it.
    for _ in range(100):
        tmp = os.path.join(directory, f".{stem}.{secrets.token_hex(6)}.partial{suffix}")
        try:
            return os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666), tmp
        except FileExistsError:
            continue
    raise FileExistsError(errno.EEXIST, "no free temporary name", os.path.join(directory, base))


def _install(tmp: str, final: str, name: str, overwrite: bool, overwrite_hint: str) -> None:
    """Puts the finished temporary file in place of the target."""
    appeared = f"cannot write {name}: it appeared while it was being written (use {overwrite_hint} to replace it)"
    if overwrite:
        os.replace(tmp, final)
        return
    # Without overwriting, a file that appeared meanwhile must survive: a hard
    # link fails if the name exists, where a rename would replace it.
    try:
        os.link(tmp, final)
    except FileExistsError:
        raise OutputRefusedError(appeared, "exists", name) from None
    except OSError as exc:
        if exc.errno not in (errno.EPERM, errno.ENOTSUP, errno.EOPNOTSUPP, errno.EXDEV, errno.EMLINK, errno.ENOSYS):
            raise
        # A file system without hard links: check again and rename.
        if os.path.lexists(final):
            raise OutputRefusedError(appeared, "exists", name) from None
        os.replace(tmp, final)
        return
    os.unlink(tmp)


def _discard(tmp: str) -> None:
    with contextlib.suppress(OSError):
        os.unlink(tmp)


@contextlib.contextmanager
def output_path(target: PathArg, *, inputs: Iterable[PathArg] = (), overwrite: bool = False,
                overwrite_hint: str = "overwrite=True") -> Iterator[str]:
    """Yields the path of a new, empty temporary file to write the output to.

    The checks of `check_output` run first. When the block ends normally the
    temporary file replaces `target` (its permissions are kept when an
    existing file is overwritten); when it raises (KeyboardInterrupt too), the
    temporary file is removed and `target` is untouched. `target` may not be
    standard output.
    """
    name = os.fspath(target)
    if name == STDOUT:
        raise ValueError("standard output has no path to write to")
    final = check_output(name, inputs=inputs, overwrite=overwrite, overwrite_hint=overwrite_hint)
    fd, tmp = _create_temporary(final)
    try:
        with contextlib.suppress(OSError):
            os.fchmod(fd, stat.S_IMODE(os.stat(final).st_mode) & 0o777)
        os.close(fd)
        yield tmp
        _install(tmp, final, name, overwrite, overwrite_hint)
    except BaseException:
        _discard(tmp)
        raise


@contextlib.contextmanager
def open_output(target: PathArg, mode: str = "w", *, inputs: Iterable[PathArg] = (), overwrite: bool = False,
                overwrite_hint: str = "overwrite=True", encoding: str | None = "utf-8",
                errors: str | None = "backslashreplace", newline: str | None = "",
                buffering: int = 1 << 20) -> Iterator[IO[Any]]:
    """Yields a file object to write `target` through (as `output_path` does).

    `mode` is "w" (text, with `encoding`, `errors` and `newline`) or "wb".
    `STDOUT` gives standard output (its buffer wrapped for text in "w" mode),
    which is flushed at the end and left open.
    """
    if mode not in ("w", "wb"):
        raise ValueError(f"mode must be 'w' or 'wb', not {mode!r}")
    text = mode == "w"
    if os.fspath(target) == STDOUT:
        check_output(STDOUT, inputs=inputs)
        with _standard_output(text, encoding, errors, newline) as f:
            yield f
        return
    with output_path(target, inputs=inputs, overwrite=overwrite, overwrite_hint=overwrite_hint) as tmp:
        if text:
            f = open(tmp, "w", encoding=encoding, errors=errors, newline=newline, buffering=buffering)
        else:
            f = open(tmp, "wb", buffering=buffering)
        try:
            yield f
        except BaseException:
            with contextlib.suppress(OSError):
                f.close()
            raise
        f.close()  # a failing flush (a full disk) fails the block before the rename


def _check_standard_output(inputs: Iterable[PathArg]) -> None:
    """Refuses a standard output that was sent into an input (``>> log``)."""
    try:
        st = os.fstat(sys.stdout.fileno())
    except (AttributeError, OSError, ValueError):  # no descriptor behind it: nothing to compare
        return
    source = _input_at(st, inputs)
    if source is not None:
        raise OutputRefusedError(f"cannot write standard output: it is the file being read ({os.fspath(source)})",
                                 "input", STDOUT)
    if stat.S_ISREG(st.st_mode):  # a file: where it lies, if the system says (Linux)
        try:
            path = os.readlink(f"/proc/self/fd/{sys.stdout.fileno()}")
        except (OSError, ValueError):
            return
        _check_outside_directories(path, "standard output", inputs)


def _check_outside_directories(path: str, name: str, inputs: Iterable[PathArg]) -> None:
    """Refuses a path below an input that is a directory (its files, links or not, are what is read)."""
    real = os.path.realpath(path)
    for source in inputs:
        if not os.path.isdir(source):
            continue
        top = os.path.realpath(source)
        if os.path.commonpath([real, top]) == top:
            raise OutputRefusedError(f"cannot write {name}: it is inside {os.fspath(source)}, which is being read",
                                     "input", name)


def _input_at(st: os.stat_result, inputs: Iterable[PathArg]) -> PathArg | None:
    """The first of `inputs` that is the file `st` describes (an input that cannot be looked at is passed over)."""
    for source in inputs:
        try:
            if os.path.samestat(st, os.stat(source)):
                return source
        except OSError:
            continue
    return None


@contextlib.contextmanager
def _standard_output(text: bool, encoding: str | None, errors: str | None,
                     newline: str | None) -> Iterator[IO[Any]]:
    buffer = getattr(sys.stdout, "buffer", None)
    if buffer is None:  # replaced by a text-only stream
        if not text:
            raise ValueError("standard output takes no bytes here")
        yield sys.stdout
        sys.stdout.flush()
        return
    sys.stdout.flush()
    if not text:
        yield buffer
        buffer.flush()
        return
    wrapper = io.TextIOWrapper(buffer, encoding=encoding, errors=errors, newline=newline)
    try:
        yield wrapper
    finally:
        try:
            wrapper.flush()
        finally:
            wrapper.detach()  # standard output stays open
