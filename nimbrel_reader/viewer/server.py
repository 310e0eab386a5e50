"""The viewer's HTTP server: the page's own files and JSON about one log, on 127.0.0.1 only.

Every request must carry the random token, in the URL's query (the first
visit) or in the cookie set then; any other request gets 403. So does a Host
header other than 127.0.0.1:PORT or localhost:PORT, which keeps pages of
other sites out even when their name is made to resolve to this machine.
Everything is served under a random path of its own (`ViewServer.prefix`),
and the cookie is bound to that path: browsers send a 127.0.0.1 cookie to
every port of that address, but never to a path they were not given.
The files served are a fixed list: no part of a request becomes a path.

Connections are few and short-lived: at most `MAX_CONNECTIONS` at once, and
one that has not finished sending its request within `IDLE_SECONDS` is
closed. When all are taken, the one that has waited longest for a request is
closed to make room, so idle sockets can delay a real request but never
starve it. A client that goes away mid-answer is not an error of the server.
"""

from __future__ import annotations

import http.server
import json
import os
import secrets
import shutil
import socket
import sys
import threading
import time
from collections.abc import Callable
from http import HTTPStatus
from http.cookies import CookieError, SimpleCookie
from typing import Any
from urllib.parse import parse_qs, urlsplit

from nimbrel_reader.viewer.data import FilterError, ViewData
from nimbrel_reader.viewer.listen import LISTEN_BACKLOG, Listener, secret_prefix
from nimbrel_reader.viewer.settings import Settings

__all__ = ["IDLE_SECONDS", "MAX_BODY", "MAX_CONNECTIONS", "ViewServer", "make_server"]

#: Largest request body accepted (a filter tree, a window request).
MAX_BODY = 1 << 20

#: Connections served at once (a browser keeps about six to one server).
MAX_CONNECTIONS = 32

#: Seconds a connection may take to send a request (or wait between two) before it is closed.
IDLE_SECONDS = 20.0

# The page's files: path under the server's prefix -> (file in this package's static folder, type).
_STATIC = {
    "": ("index.html", "text/html; charset=utf-8"),
    "viewer.js": ("viewer.js", "text/javascript; charset=utf-8"),
    "viewer.css": ("viewer.css", "text/css; charset=utf-8"),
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
    timeout = IDLE_SECONDS

    def log_message(self, format: str, *args: Any) -> None:  # requests are not logged
        pass

    def handle_one_request(self) -> None:
        # Until its head is read, a connection is idle: the first to be closed when room is needed.
        self.server.connection_waits(self.connection, True)
        super().handle_one_request()

    def parse_request(self) -> bool:
        self.server.connection_waits(self.connection, False)
        return super().parse_request()

    def _route(self) -> str | None:
        """The request's path under the server's prefix, or None when it lies outside it."""
        path = urlsplit(self.path).path
        prefix = self.server.prefix
        if path == prefix[:-1]:
            return ""
        return path[len(prefix):] if path.startswith(prefix) else None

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
        self.close_connection = True  # a stranger gets one answer per connection
        self._send(HTTPStatus.FORBIDDEN, b"forbidden\n", "text/plain; charset=utf-8")

    def _not_found(self) -> None:
        self._send(HTTPStatus.NOT_FOUND, b"not found\n", "text/plain; charset=utf-8")

    # -- methods

    def do_GET(self) -> None:
        allowed, by_query = self._allowed()
        if not allowed:
            return self._forbidden()
        path = self._route()
        if path is None:
            return self._not_found()
        prefix = self.server.prefix
        if by_query or path == "" and not urlsplit(self.path).path.endswith("/"):
            # Trade the token in the address for a cookie sent only under this server's path,
            # and drop it from the address bar.
            extra = {"Location": prefix}
            if by_query:
                extra["Set-Cookie"] = f"{self.server.cookie_name}={self.server.token}; Path={prefix}; HttpOnly; " \
                                      "SameSite=Strict"
            return self._send(HTTPStatus.SEE_OTHER, b"", "text/plain", extra)
        if path in _STATIC:
            name, content_type = _STATIC[path]
            return self._send(200, self.server.files[name], content_type)
        if path == "api/settings":
            return self._answer(self.server.settings.get, self.server.data.log.path)
        answer = _GETS.get(path)
        if answer is not None:
            return self._answer(answer, self.server.data)
        self._not_found()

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
        path = self._route()
        if path == "api/settings":
            return self._answer(self._put_setting, body)
        if path == "api/export":
            return self._export(body)
        handler = _POSTS.get(path) if path is not None else None
        if handler is None:
            return self._not_found()
        self._answer(handler, self.server.data, body)

    def _put_setting(self, body: dict[str, Any]) -> Any:
        key = body.get("key")
        if not isinstance(key, str):
            raise ValueError("give the setting's key")
        self.server.settings.put(self.server.data.log.path, key, body.get("value"))
        return {"saved": key}

    def _export(self, body: dict[str, Any]) -> None:
        """The filtered view written by the export writers to a private temporary file, then sent as a download."""
        try:
            name, kind, tmp_dir, out = self.server.data.export(body.get("where"), body.get("format"),
                                                               body.get("fields"))
        except (FilterError, ValueError, TypeError, KeyError, ImportError) as exc:
            return self._json({"error": str(exc)}, HTTPStatus.BAD_REQUEST)
        except Exception as exc:  # a damaged log or a full disk: said to the page
            return self._json({"error": f"{type(exc).__name__}: {exc}"}, HTTPStatus.INTERNAL_SERVER_ERROR)
        try:
            with open(out, "rb") as f:
                size = os.fstat(f.fileno()).st_size
                self.send_response(200)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(size))
                self.send_header("Content-Disposition", f'attachment; filename="{name}"')
                for k, v in _HEADERS.items():
                    self.send_header(k, v)
                self.end_headers()
                while chunk := f.read(1 << 20):
                    self.wfile.write(chunk)
        finally:
            shutil.rmtree(tmp_dir, ignore_errors=True)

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


def _str(body: dict[str, Any], key: str) -> str:
    value = body.get(key)
    if not isinstance(value, str):
        raise ValueError(f"{key} must be a text")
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
    span = body.get("span")
    if span is not None and not (isinstance(span, list) and len(span) == 2 and all(isinstance(t, str) for t in span)):
        raise ValueError("span must be [from, to], two times")
    result = data.timeline(body.get("where"), _int(body, "buckets", 100), span=None if span is None else (span[0], span[1]))
    return result if result is not None else {"superseded": True}


def _process_filter(data: ViewData, body: dict[str, Any]) -> Any:
    return {"where": data.process_filter(_int(body, "process_index", 0), bool(body.get("children")))}


def _counts(data: ViewData, body: dict[str, Any]) -> Any:
    trees = body.get("trees")
    if not isinstance(trees, list):
        raise ValueError("trees must be a list of filter trees")
    return {"counts": data.count_each(trees)}


def _find(data: ViewData, body: dict[str, Any]) -> Any:
    return data.find(body.get("where"), _str(body, "text"), _int(body, "position", -1), bool(body.get("backwards")))


def _time(data: ViewData, body: dict[str, Any]) -> Any:
    return {"time": data.time_value(_str(body, "text"))}


def _locate_time(data: ViewData, body: dict[str, Any]) -> Any:
    return data.locate_time(body.get("where"), _str(body, "text"))


_GETS: dict[str, Callable[[ViewData], Any]] = {
    "api/info": ViewData.info,
    "api/processes": ViewData.process_tree,
    "api/summary": ViewData.summary,
}

_POSTS: dict[str, Callable[[ViewData, dict[str, Any]], Any]] = {
    "api/rows": _rows,
    "api/locate": _locate,
    "api/event": _event,
    "api/timeline": _timeline,
    "api/process_filter": _process_filter,
    "api/counts": _counts,
    "api/find": _find,
    "api/time": _time,
    "api/locate_time": _locate_time,
}


class ViewServer(http.server.ThreadingHTTPServer):
    """Serves the page and the data of one log on 127.0.0.1."""

    daemon_threads = True
    request_queue_size = LISTEN_BACKLOG

    def __init__(self, data: ViewData, port: int = 0, token: str | None = None,
                 listener: Listener | None = None, settings: Settings | None = None) -> None:
        """Binds 127.0.0.1:port, or takes the socket a `Listener` bound already (its port and token).
        `settings`: where the page's choices are remembered (by default the user's own file)."""
        self.data = data
        self.settings = settings or Settings()
        self.files = {name: _static(name) for name, _ in _STATIC.values()}
        if listener is None:
            self.token = token or secrets.token_urlsafe(32)
            self.prefix = secret_prefix()
            super().__init__(("127.0.0.1", port), _Handler)
        else:
            self.token = listener.token
            self.prefix = listener.prefix
            super().__init__(("127.0.0.1", listener.port), _Handler, bind_and_activate=False)
            self.socket.close()
            self.socket = listener.socket
            self.server_address = self.socket.getsockname()
            self.server_name, self.server_port = "127.0.0.1", listener.port
        self.port: int = self.server_address[1]
        self.hosts = {f"127.0.0.1:{self.port}", f"localhost:{self.port}"}
        # Cookies do not tell ports apart: one name per viewer, so two viewers do not evict each other,
        # and a path nobody else knows, so the browser sends the cookie to this server alone.
        self.cookie_name = f"nimbrel_view_{self.port}"
        self._connections: dict[socket.socket, float | None] = {}  # socket -> waiting for a request since
        self._connections_lock = threading.Lock()

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}{self.prefix}?token={self.token}"

    @property
    def base(self) -> str:
        """The address of the page, without the token."""
        return f"http://127.0.0.1:{self.port}{self.prefix}"

    # -- connections

    def process_request(self, request: Any, client_address: Any) -> None:
        with self._connections_lock:
            if len(self._connections) >= MAX_CONNECTIONS and not self._close_longest_waiting():
                self.shutdown_request(request)  # every connection is busy answering: this one waits no more
                return
            self._connections[request] = time.monotonic()
        super().process_request(request, client_address)

    def _close_longest_waiting(self) -> bool:
        waiting = [(since, conn) for conn, since in self._connections.items() if since is not None]
        if not waiting:
            return False
        _, conn = min(waiting, key=lambda pair: pair[0])
        del self._connections[conn]
        try:
            conn.shutdown(socket.SHUT_RDWR)  # its thread's read ends at once, and the thread with it
        except OSError:
            pass
        return True

    def connection_waits(self, conn: socket.socket, waiting: bool) -> None:
        """Marks a connection as waiting for a request (closable to make room) or as being answered."""
        with self._connections_lock:
            if conn in self._connections:
                self._connections[conn] = time.monotonic() if waiting else None

    def shutdown_request(self, request: Any) -> None:
        with self._connections_lock:
            self._connections.pop(request, None)
        super().shutdown_request(request)

    def server_close(self) -> None:
        """Stops listening and ends every open connection (a browser's kept-alive ones too)."""
        super().server_close()
        with self._connections_lock:
            open_now = list(self._connections)
        for conn in open_now:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    @property
    def connection_count(self) -> int:
        with self._connections_lock:
            return len(self._connections)

    def handle_error(self, request: Any, client_address: Any) -> None:
        """A client that reset, closed or went quiet is no fault of the server: nothing is printed for it."""
        exc = sys.exception()
        if isinstance(exc, OSError):
            return
        super().handle_error(request, client_address)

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
