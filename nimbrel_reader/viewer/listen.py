"""The viewer's listening socket and address, made before the server's own code is loaded.

`nimbrel-reader view` binds and prints the address first: a browser that
connects at once waits in the socket's queue while the rest starts up.
"""

from __future__ import annotations

import html
import os
import secrets
import shutil
import socket
import tempfile

__all__ = ["LISTEN_BACKLOG", "Listener", "RedirectPage", "secret_prefix"]


#: Connections the kernel holds for the server to accept.
LISTEN_BACKLOG = 512


def secret_prefix() -> str:
    """A random path for one viewer's page: its cookie is sent under this path and nowhere else."""
    return f"/{secrets.token_urlsafe(18)}/"


class Listener:
    """A socket listening on 127.0.0.1 (a free port for 0) and the random token of its page's address."""

    def __init__(self, port: int = 0, token: str | None = None) -> None:
        # Reusing the address lets a viewer restart on the port it just left.
        # A long queue: a burst of connections (idle ones among them) must not push a real one out.
        self.socket = socket.create_server(("127.0.0.1", port), backlog=LISTEN_BACKLOG)
        self.port: int = self.socket.getsockname()[1]
        self.token = token or secrets.token_urlsafe(32)
        self.prefix = secret_prefix()

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}{self.prefix}?token={self.token}"

    def close(self) -> None:
        self.socket.close()


class RedirectPage:
    """A private local file that sends the browser on to the viewer's address.

    A browser started with the address itself would carry the token in its
    command line, which every local user may read (/proc/PID/cmdline). The
    browser is started with this file instead: it lies in a directory only
    this user may enter, readable by this user alone, and holds the address.
    `remove()` deletes it (the viewer does when it stops).
    """

    def __init__(self, url: str) -> None:
        self.directory = tempfile.mkdtemp(prefix="nimbrel-view-")  # mode 0700
        self.path = os.path.join(self.directory, "open-viewer.html")
        quoted = html.escape(url, quote=True)
        page = (f'<!doctype html><meta charset="utf-8"><meta http-equiv="refresh" content="0;url={quoted}">'
                f'<title>nimbrel-reader</title><p>Opening the viewer: <a href="{quoted}">continue</a>.</p>\n')
        fd = os.open(self.path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600)
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(page)

    @property
    def uri(self) -> str:
        return "file://" + self.path

    def remove(self) -> None:
        shutil.rmtree(self.directory, ignore_errors=True)
