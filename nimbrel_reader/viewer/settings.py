"""What the viewer remembers across runs, kept in one file on the user's machine.

The page's choices (columns and their widths, saved filters, highlight
rules) and each log's bookmarks are kept by the server in
``$XDG_CONFIG_HOME/nimbrel-reader/viewer.json`` (``~/.config`` by default),
not in the browser: a browser keeps its stores per origin, and every viewer
runs on a port of its own. The file is readable by its owner only and is
replaced whole (written to a temporary file, then renamed), so a crash never
leaves half of it. Its size is bounded: each value is at most
`MAX_VALUE_BYTES` of JSON, and the bookmarks of the `MAX_LOGS` logs used
last are kept.
"""

from __future__ import annotations

import json
import os
import tempfile
import threading
from typing import Any

__all__ = ["GLOBAL_KEYS", "LOG_KEYS", "MAX_LOGS", "MAX_VALUE_BYTES", "Settings", "default_path"]

#: What is remembered for every log alike.
GLOBAL_KEYS = frozenset({"columns", "widths", "filters", "highlights"})

#: What is remembered for one log.
LOG_KEYS = frozenset({"bookmarks"})

#: Largest value kept under one key, as JSON.
MAX_VALUE_BYTES = 256 * 1024

#: Logs whose own settings are kept (the ones used last).
MAX_LOGS = 200


def default_path() -> str:
    base = os.environ.get("XDG_CONFIG_HOME") or os.path.join(os.path.expanduser("~"), ".config")
    return os.path.join(base, "nimbrel-reader", "viewer.json")


def log_key(path: str) -> str:
    """What names a log among the remembered ones: its real path and its size."""
    real = os.path.realpath(path)
    try:
        size = os.stat(real).st_size
    except OSError:
        size = -1
    return f"{real}\0{size}"


class Settings:
    """The remembered settings: read once, written whole on each change."""

    def __init__(self, path: str | None = None) -> None:
        self.path = path or default_path()
        self._lock = threading.Lock()
        self._data: dict[str, Any] | None = None

    def _load(self) -> dict[str, Any]:
        if self._data is None:
            try:
                with open(self.path, encoding="utf-8") as f:
                    data = json.load(f)
            except (OSError, ValueError):
                data = None  # none yet, or unreadable: start afresh (the file is replaced on the next change)
            if not isinstance(data, dict) or not isinstance(data.get("logs"), dict):
                data = {"global": {}, "logs": {}}
            if not isinstance(data.get("global"), dict):
                data["global"] = {}
            self._data = data
        return self._data

    def get(self, log: str) -> dict[str, Any]:
        """{"global": {...}, "log": {...}}: what is kept for every log and for this one."""
        with self._lock:
            data = self._load()
            own = data["logs"].get(log_key(log))
            return {"global": dict(data["global"]), "log": dict(own) if isinstance(own, dict) else {}}

    def put(self, log: str, key: str, value: Any) -> None:
        """Keeps a value (None forgets it) and writes the file."""
        if key not in GLOBAL_KEYS | LOG_KEYS:
            raise ValueError(f"no setting {key!r}; settings are {', '.join(sorted(GLOBAL_KEYS | LOG_KEYS))}")
        if len(json.dumps(value)) > MAX_VALUE_BYTES:
            raise ValueError(f"the setting {key!r} is larger than {MAX_VALUE_BYTES} bytes")
        with self._lock:
            data = self._load()
            if key in GLOBAL_KEYS:
                place = data["global"]
            else:
                name = log_key(log)
                place = data["logs"].pop(name, None)
                if not isinstance(place, dict):
                    place = {}
                data["logs"][name] = place  # last used goes last
                while len(data["logs"]) > MAX_LOGS:
                    del data["logs"][next(iter(data["logs"]))]
            if value is None:
                place.pop(key, None)
            else:
                place[key] = value
            self._write(data)

    def _write(self, data: dict[str, Any]) -> None:
        folder = os.path.dirname(self.path)
        os.makedirs(folder, mode=0o700, exist_ok=True)
        fd, tmp = tempfile.mkstemp(prefix=".viewer-", suffix=".tmp", dir=folder)  # mode 0600
        try:
            with os.fdopen(fd, "w", encoding="utf-8") as f:
                json.dump(data, f)
                f.flush()
                os.fsync(f.fileno())
            os.replace(tmp, self.path)
        except BaseException:
            try:
                os.unlink(tmp)
            except OSError:
                pass
            raise
