"""The viewer's HTTP server: the page's own files and JSON about one log, on 127.0.0.1 only.

Every request must carry the random token, in the URL's query (the first
visit) or in the cookie set then; any other request gets 403. So does a Host
header other than 127.0.0.1:PORT or localhost:PORT, which keeps pages of
other sites out even when their name is made to resolve to this machine.
The files served are a fixed list: no part of a request becomes a path.
"""

from __future__ import annotations

import http.server
import json
import secrets
import socket
import threading
from collections.abc import Callable
from http import HTTPStatus
from http.cookies import CookieError, SimpleCookie
import os
from typing import Any
from urllib.parse import parse_qs, urlsplit

from nimbrel_reader.viewer.data import FilterError, ViewData
from nimbrel_reader.viewer.listen import Listener

__all__ = ["MAX_BODY", "ViewServer", "make_server"]

#: Largest request body accepted (a filter tree, a window request).
MAX_BODY = 1 << 20

# The page's files: URL path -> (file in this package's static folder, type).
_STATIC = {
    "/": ("index.html", "text/html; charset=utf-8"),
    "/viewer.js": ("viewer.js", "text/javascript; charset=utf-8"),
    "/viewer.css": ("viewer.css", "text/css; charset=utf-8"),
}

# The page runs only its own script and style, embeds nothing and is embedded nowhere.
_HEADERS = {
    "Content-Security-Policy": "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
                               "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'",
    "X-Content-Type-Options": "nosniff",
    "Referrer-Policy": "no-referrer",
    "Cache-Control": "no-store",
    "Cross-Origin-Resource-Policy": "same-origin",
}


_STATIC_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "static")


def _static(name: str) -> bytes:
    with open(os.path.join(_STATIC_DIR, name), "rb") as f:
        return f.read()


class _Handler(http.server.BaseHTTPRequestHandler):
    server: ViewServer
    protocol_version = "HTTP/1.1"
    server_version = "nimbrel-reader"
    sys_version = ""

    def log_message(self, format: str, *args: Any) -> None:  # requests are not logged
        pass

    # -- checks

    def _allowed(self) -> tuple[bool, bool]:
        """(request allowed, token came in the query)."""
        srv = self.server
        if self.headers.get("Host", "") not in srv.hosts:
            return False, False
        query = parse_qs(urlsplit(self.path).query)
        given = query.get("token", [""])[0]
        if given and secrets.compare_digest(given.encode(), srv.token.encode()):
            return True, True
        try:
            cookie = SimpleCookie(self.headers.get("Cookie", ""))
        except CookieError:
            return False, False
        morsel = cookie.get(srv.cookie_name)
        if morsel is not None and secrets.compare_digest(morsel.value.encode(), srv.token.encode()):
            return True, False
        return False, False

    def _origin_ok(self) -> bool:
        origin = self.headers.get("Origin")
        return origin is None or origin in {f"http://{h}" for h in self.server.hosts}

    # -- answers

    def _send(self, status: int, body: bytes, content_type: str, extra: dict[str, str] | None = None) -> None:
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for k, v in {**_HEADERS, **(extra or {})}.items():
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _json(self, value: Any, status: int = 200) -> None:
        # ASCII with escapes: a log's texts may hold lone surrogates, which UTF-8 cannot carry.
        self._send(status, json.dumps(value).encode("ascii"), "application/json; charset=utf-8")

    def _discard_body(self) -> None:
        """Lets the client read a refusal before the connection closes.

        Closing a socket whose unread input still holds the client's body
        resets the connection, and the client may then lose the answer it was
        sent. So the sending side is shut and a bounded amount of the body
        (in time and in bytes, never kept) is read away first.
        """
        try:
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_WR)
            self.connection.settimeout(1.0)
            left = 8 * MAX_BODY
            while left > 0 and (chunk := self.rfile.read1(min(1 << 16, left))):
                left -= len(chunk)
        except OSError:
            pass

    def _forbidden(self) -> None:
        self._send(HTTPStatus.FORBIDDEN, b"forbidden\n", "text/plain; charset=utf-8")

    # -- methods

    def do_GET(self) -> None:
        allowed, by_query = self._allowed()
        if not allowed:
            return self._forbidden()
        path = urlsplit(self.path).path
        if by_query:
            # Trade the token in the address for a cookie, and drop it from the address bar.
            cookie = f"{self.server.cookie_name}={self.server.token}; Path=/; HttpOnly; SameSite=Strict"
            return self._send(HTTPStatus.SEE_OTHER, b"", "text/plain", {"Location": path, "Set-Cookie": cookie})
        if path in _STATIC:
            name, content_type = _STATIC[path]
            return self._send(200, self.server.files[name], content_type)
        answer = _GETS.get(path)
        if answer is not None:
            return self._answer(answer, self.server.data)
        self._send(HTTPStatus.NOT_FOUND, b"not found\n", "text/plain; charset=utf-8")

    do_HEAD = do_GET

    def do_POST(self) -> None:
        allowed, _ = self._allowed()
        if not allowed or not self._origin_ok():
            return self._forbidden()
        try:
            length = int(self.headers.get("Content-Length", ""))
        except ValueError:
            return self._json({"error": "a body with Content-Length is needed"}, HTTPStatus.LENGTH_REQUIRED)
        if not 0 <= length <= MAX_BODY:
            self.close_connection = True
            self._json({"error": "request too large"}, HTTPStatus.REQUEST_ENTITY_TOO_LARGE)
            return self._discard_body()
        try:
            body = json.loads(self.rfile.read(length) or b"{}")
            if not isinstance(body, dict):
                raise ValueError("the body must be a JSON object")
        except (ValueError, RecursionError) as exc:
            return self._json({"error": f"bad request: {exc}"}, HTTPStatus.BAD_REQUEST)
        handler = _POSTS.get(urlsplit(self.path).path)
        if handler is None:
            return self._send(HTTPStatus.NOT_FOUND, b"not found\n", "text/plain; charset=utf-8")
        self._answer(handler, self.server.data, body)

    def _answer(self, handler: Callable[..., Any], *args: Any) -> None:
        try:
            value = handler(*args)
        except (FilterError, ValueError, TypeError, KeyError, IndexError) as exc:
            return self._json({"error": str(exc)}, HTTPStatus.BAD_REQUEST)
        except Exception as exc:  # a damaged log or a closed one: said to the page, not a traceback
            return self._json({"error": f"{type(exc).__name__}: {exc}"}, HTTPStatus.INTERNAL_SERVER_ERROR)
        self._json(value)


def _int(body: dict[str, Any], key: str, default: int) -> int:
    value = body.get(key, default)
    if not isinstance(value, int) or isinstance(value, bool):
        raise ValueError(f"{key} must be a whole number")
    return value


def _rows(data: ViewData, body: dict[str, Any]) -> Any:
    return data.window(body.get("where"), _int(body, "start", 0), _int(body, "count", 100),
                       body.get("fields") or data.info()["default_fields"])


def _locate(data: ViewData, body: dict[str, Any]) -> Any:
    where = body.get("where")
    return {"position": data.locate(where, _int(body, "event_index", 0)), "matched": data.count(where)}


def _event(data: ViewData, body: dict[str, Any]) -> Any:
    return data.event(_int(body, "event_index", 0))


def _timeline(data: ViewData, body: dict[str, Any]) -> Any:
    result = data.timeline(body.get("where"), _int(body, "buckets", 100))
    return result if result is not None else {"superseded": True}


def _process_filter(data: ViewData, body: dict[str, Any]) -> Any:
    return {"where": data.process_filter(_int(body, "process_index", 0))}


_GETS: dict[str, Callable[[ViewData], Any]] = {
    "/api/info": ViewData.info,
    "/api/processes": ViewData.process_tree,
    "/api/summary": ViewData.summary,
}

_POSTS: dict[str, Callable[[ViewData, dict[str, Any]], Any]] = {
    "/api/rows": _rows,
    "/api/locate": _locate,
    "/api/event": _event,
    "/api/timeline": _timeline,
    "/api/process_filter": _process_filter,
}


class ViewServer(http.server.ThreadingHTTPServer):
    """Serves the page and the data of one log on 127.0.0.1."""

    daemon_threads = True

    def __init__(self, data: ViewData, port: int = 0, token: str | None = None,
                 listener: Listener | None = None) -> None:
        """Binds 127.0.0.1:port, or takes the socket a `Listener` bound already (its port and token)."""
        self.data = data
        self.files = {name: _static(name) for name, _ in _STATIC.values()}
        if listener is None:
            self.token = token or secrets.token_urlsafe(32)
            super().__init__(("127.0.0.1", port), _Handler)
        else:
            self.token = listener.token
            super().__init__(("127.0.0.1", listener.port), _Handler, bind_and_activate=False)
            self.socket.close()
            self.socket = listener.socket
            self.server_address = self.socket.getsockname()
            self.server_name, self.server_port = "127.0.0.1", listener.port
        self.port: int = self.server_address[1]
        self.hosts = {f"127.0.0.1:{self.port}", f"localhost:{self.port}"}
        # Cookies do not tell ports apart: one name per viewer, so two viewers do not evict each other.
        self.cookie_name = f"nimbrel_view_{self.port}"

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}/?token={self.token}"

    def serve_in_thread(self) -> threading.Thread:
        thread = threading.Thread(target=self.serve_forever, daemon=True, name="viewer-server")
        thread.start()
        return thread


def make_server(path: str, port: int = 0, tz_offset_seconds: int = 0, threads: int = 0) -> ViewServer:
    """Opens the log and binds the server (not yet serving)."""
    data = ViewData(path, tz_offset_seconds, threads)
    try:
        return ViewServer(data, port)
    except BaseException:
        data.close()
        raise
