"""The viewer's listening socket and address, made before the server's own code is loaded.

`nimbrel-reader view` binds and prints the address first: a browser that
connects at once waits in the socket's queue while the rest starts up.
"""

from __future__ import annotations

import secrets
import socket

__all__ = ["Listener"]


class Listener:
    """A socket listening on 127.0.0.1 (a free port for 0) and the random token of its page's address."""

    def __init__(self, port: int = 0, token: str | None = None) -> None:
        # Reusing the address lets a viewer restart on the port it just left.
        self.socket = socket.create_server(("127.0.0.1", port), backlog=64)
        self.port: int = self.socket.getsockname()[1]
        self.token = token or secrets.token_urlsafe(32)

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}/?token={self.token}"

    def close(self) -> None:
        self.socket.close()
