"""The viewer's server: who may talk to it, what it serves, and the JSON it answers with."""

import json
import os
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request
from pathlib import Path

import pytest

from nimbrel_reader.viewer import data as view_data
from nimbrel_reader.viewer.server import MAX_BODY, ViewServer
from tests.pml_writer import sample_log
from tests.test_api import many_events

ROOT = Path(__file__).resolve().parent.parent


class _NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


_opener = urllib.request.build_opener(_NoRedirect)


def request(url, *, headers=None, body=None, method=None):
    """(status, headers, body bytes) of one request; errors are answers too."""
    data = None if body is None else (body if isinstance(body, bytes) else json.dumps(body).encode())
    req = urllib.request.Request(url, data=data, headers=headers or {}, method=method)
    try:
        with _opener.open(req, timeout=30) as r:
            return r.status, r.headers, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read()


@pytest.fixture
def served(write_log):
    """A viewer of a 10-event log of two processes, serving in a thread: (server, base URL, cookie header)."""
    data = view_data.ViewData(write_log(many_events(10)))
    server = ViewServer(data)
    server.serve_in_thread()
    base = server.base.rstrip("/")
    yield server, base, {"Cookie": f"{server.cookie_name}={server.token}"}
    server.shutdown()
    server.server_close()
    data.close()


def test_first_visit_trades_the_token_for_a_strict_cookie_and_drops_it_from_the_address(served):
    server, base, _ = served
    status, headers, _ = request(server.url)
    assert status == 303
    assert headers["Location"] == server.prefix
    cookie = headers["Set-Cookie"]
    assert cookie.startswith(f"{server.cookie_name}={server.token};")
    assert "HttpOnly" in cookie and "SameSite=Strict" in cookie
    assert f"Path={server.prefix};" in cookie and len(server.prefix) > 20
    status, headers, body = request(base + "/", headers={"Cookie": cookie.split(";")[0]})
    assert status == 200 and b"<html" in body
    assert headers["Content-Type"].startswith("text/html")
    assert "script-src 'self'" in headers["Content-Security-Policy"]
    assert headers["X-Content-Type-Options"] == "nosniff"


@pytest.mark.parametrize("case", ["no token", "wrong token", "wrong cookie", "other host", "other port",
                                  "host without port", "good token, other host"])
def test_requests_without_the_token_or_for_another_host_get_403(served, case):
    server, base, cookie = served
    port = server.port
    url, headers = {
        "no token": (base + "/", {}),
        "wrong token": (base + "/?token=" + "x" * len(server.token), {}),
        "wrong cookie": (base + "/api/info", {"Cookie": f"{server.cookie_name}=nope"}),
        "other host": (base + "/api/info", {**cookie, "Host": f"attacker.example:{port}"}),
        "other port": (base + "/api/info", {**cookie, "Host": f"127.0.0.1:{port + 1}"}),
        "host without port": (base + "/api/info", {**cookie, "Host": "localhost"}),
        "good token, other host": (server.url, {"Host": f"rebound.example:{port}"}),
    }[case]
    status, headers, body = request(url, headers=headers)
    assert status == 403
    assert b"total" not in body and "Set-Cookie" not in headers
    status, _, _ = request(base + "/api/rows", headers=headers, body={"start": 0})
    assert status == 403


def test_localhost_by_name_is_served_and_posts_from_another_origin_are_refused(served):
    server, base, cookie = served
    status, _, body = request(base + "/api/info", headers={**cookie, "Host": f"localhost:{server.port}"})
    assert status == 200 and json.loads(body)["total"] == 10
    status, _, _ = request(base + "/api/rows", headers={**cookie, "Origin": "http://evil.example"}, body={})
    assert status == 403


@pytest.mark.parametrize("path", ["/../../../../etc/passwd", "/static/../data.py", "/viewer.js/../../server.py",
                                  "/data.py", "/%2e%2e/server.py", "/index.html"])
def test_only_the_pages_own_files_are_served(served, path):
    _, base, cookie = served
    status, _, body = request(base + path, headers=cookie)
    assert status == 404
    assert b"import" not in body and b"root:" not in body


def test_static_files_and_log_data_are_served_with_the_cookie(served):
    _, base, cookie = served
    for path, kind in [("/viewer.js", "text/javascript"), ("/viewer.css", "text/css")]:
        status, headers, _ = request(base + path, headers=cookie)
        assert status == 200 and headers["Content-Type"].startswith(kind)
    info = json.loads(request(base + "/api/info", headers=cookie)[2])
    assert info["total"] == 10 and info["span"][0].startswith("2024-01-02T03:04:05")
    rows = json.loads(request(base + "/api/rows", headers=cookie,
                              body={"where": ["process_name", "regex", "^b\\.exe$"], "start": 1, "count": 2,
                                    "fields": ["time_of_day", "pid", "path"]})[2])
    assert (rows["total"], rows["matched"], rows["start"]) == (10, 5, 1)
    assert [(r["event_index"], r["pid"], r["path"]) for r in rows["rows"]] == [(3, 200, "C:\\f3.txt"),
                                                                                (5, 200, "C:\\f5.txt")]
    assert rows["rows"][0]["time_of_day"].startswith("03:04:05")


@pytest.mark.parametrize("body, status, message", [
    ({"where": ["nope", "==", 1]}, 400, "nope"),
    ({"where": ["path", "regex", "("]}, 400, ""),
    ({"start": "zero"}, 400, "start"),
    ({"fields": ["no_such_field"]}, 400, "no_such_field"),
    ({"where": json.loads("[" * 100 + "]" * 100)}, 400, "deeper"),
    (b"[1, 2]", 400, "JSON object"),
    (b"{not json", 400, "bad request"),
])
def test_bad_requests_get_400_with_the_readers_message(served, body, status, message):
    _, base, cookie = served
    got, _, answer = request(base + "/api/rows", headers=cookie, body=body)
    assert got == status
    assert message in json.loads(answer)["error"]


def test_an_oversized_body_is_refused_unread(served):
    _, base, cookie = served
    status, _, answer = request(base + "/api/rows", headers=cookie, body=b" " * (MAX_BODY + 1))
    assert status == 413 and "too large" in json.loads(answer)["error"]


def test_view_prints_the_url_alone_first_and_stops_on_ctrl_c(write_log):
    path = write_log(sample_log())
    proc = subprocess.Popen([sys.executable, "-m", "nimbrel_reader", "view", path, "--no-browser"], cwd=ROOT,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        url = proc.stdout.readline().rstrip("\n")
        assert url.startswith("http://127.0.0.1:") and "/?token=" in url and " " not in url
        token = url.rsplit("=", 1)[1]
        assert len(token) >= 32
        status, headers, _ = request(url)
        assert status == 303 and token in headers["Set-Cookie"]
        proc.send_signal(signal.SIGINT)
        assert proc.wait(timeout=30) == 0
        assert "stopped" in proc.stderr.read()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    with pytest.raises(urllib.error.URLError):
        urllib.request.urlopen(url, timeout=5)


def test_two_viewers_get_different_tokens_and_cookie_names(write_log):
    path = write_log(sample_log())
    a = ViewServer(view_data.ViewData(path))
    b = ViewServer(view_data.ViewData(path))
    try:
        assert a.token != b.token and a.cookie_name != b.cookie_name
        assert a.server_address[0] == "127.0.0.1"
    finally:
        for s in (a, b):
            s.server_close()
            s.data.close()


def test_view_of_a_missing_file_fails_with_one_line(tmp_path):
    proc = subprocess.run([sys.executable, "-m", "nimbrel_reader", "view", str(tmp_path / "none.pml"),
                           "--no-browser"], cwd=ROOT, capture_output=True, text=True, timeout=60,
                          env={**os.environ})
    assert proc.returncode == 1 and proc.stdout == ""
    assert proc.stderr.count("\n") == 1 and "no such file" in proc.stderr


def test_texts_utf8_cannot_carry_reach_the_page_as_json_escapes(write_log):
    from tests.pml_writer import FILE_SYSTEM, PmlWriter, fs_payload

    w = PmlWriter()
    w.add_process(1, process_id=5, process_name="bad\ud800.exe")
    w.add_event(process_index=1, event_class=FILE_SYSTEM, operation=20, details=fs_payload("C:\\bad\ud800.txt"))
    data = view_data.ViewData(write_log(w))
    server = ViewServer(data)
    server.serve_in_thread()
    try:
        cookie = {"Cookie": f"{server.cookie_name}={server.token}"}
        base = server.base.rstrip("/")
        status, _, body = request(base + "/api/rows", headers=cookie, body={"fields": ["process_name", "path"]})
        assert status == 200 and body.isascii()
        row = json.loads(body)["rows"][0]
        assert (row["process_name"], row["path"]) == ("bad\ud800.exe", "C:\\bad\ud800.txt")
        status, _, body = request(base + "/api/processes", headers=cookie)
        assert status == 200 and json.loads(body)["processes"][0]["process_name"] == "bad\ud800.exe"
    finally:
        server.shutdown()
        server.server_close()
        data.close()


@pytest.mark.parametrize("path", ["/", "/api/info", "/viewer.js", "/api/rows"])
def test_nothing_is_served_outside_the_servers_secret_path(served, path):
    server, _, cookie = served
    method = "POST" if path == "/api/rows" else None
    status, headers, body = request(f"http://127.0.0.1:{server.port}{path}", headers=cookie,
                                    body={} if method else None, method=method)
    assert status == 404 and b"total" not in body and "Set-Cookie" not in headers


def test_two_viewers_bind_their_cookies_to_different_secret_paths(write_log):
    path = write_log(sample_log())
    a = ViewServer(view_data.ViewData(path))
    b = ViewServer(view_data.ViewData(path))
    try:
        assert a.prefix != b.prefix and a.prefix.startswith("/") and a.prefix.endswith("/")
        assert a.prefix in a.url and a.token in a.url and a.token not in a.base
    finally:
        for s in (a, b):
            s.server_close()
            s.data.close()


def test_the_browser_is_given_a_private_redirecting_file_not_the_token(write_log, tmp_path):
    """The browser's command line (readable by every local user) holds a file name; the file, only its owner's."""
    seen = tmp_path / "seen.json"
    fake_browser = tmp_path / "browser.py"
    fake_browser.write_text(
        "import json, os, stat, sys\n"
        "target = sys.argv[1].removeprefix('file://')\n"
        "json.dump({'argv': sys.argv, 'page': open(target).read(), 'mode': stat.S_IMODE(os.stat(target).st_mode),\n"
        "           'dir_mode': stat.S_IMODE(os.stat(os.path.dirname(target)).st_mode)}, open(sys.argv[2], 'w'))\n")
    env = {**os.environ, "BROWSER": f"{sys.executable} {fake_browser} %s {seen}"}
    proc = subprocess.Popen([sys.executable, "-m", "nimbrel_reader", "view", write_log(sample_log())], cwd=ROOT,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    try:
        url = proc.stdout.readline().rstrip("\n")
        token = url.rsplit("=", 1)[1]
        for _ in range(600):
            if seen.exists() and seen.stat().st_size:
                break
            proc.poll()
            assert proc.returncode is None, proc.stderr.read()
            time.sleep(0.05)
        got = json.loads(seen.read_text())
        assert not any(token in a for a in got["argv"])
        assert got["mode"] == 0o600 and got["dir_mode"] == 0o700
        assert f'url={url.replace("&", "&amp;")}"' in got["page"]
        proc.send_signal(signal.SIGINT)
        assert proc.wait(timeout=30) == 0
        assert not os.path.exists(got["argv"][1].removeprefix("file://"))  # removed when the viewer stops
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def test_idle_connections_are_capped_and_never_starve_a_real_request(served):
    from nimbrel_reader.viewer.server import MAX_CONNECTIONS

    server, base, cookie = served
    before = threading.active_count()
    idle = [socket.create_connection(("127.0.0.1", server.port)) for _ in range(4 * MAX_CONNECTIONS)]
    try:
        status, _, body = request(base + "/api/info", headers=cookie)
        assert status == 200 and json.loads(body)["total"] == 10
        assert server.connection_count <= MAX_CONNECTIONS
        # the threads of the connections closed to make room end as soon as they are scheduled
        for _ in range(200):
            if threading.active_count() <= before + MAX_CONNECTIONS + 2:
                break
            time.sleep(0.05)
        assert threading.active_count() <= before + MAX_CONNECTIONS + 2
    finally:
        for s in idle:
            s.close()


def test_a_connection_that_sends_nothing_is_closed(served, monkeypatch):
    from nimbrel_reader.viewer import server as view_server

    server, _, _ = served
    monkeypatch.setattr(view_server._Handler, "timeout", 0.3)
    with socket.create_connection(("127.0.0.1", server.port)) as s:
        s.settimeout(30)
        assert s.recv(1) == b""  # closed by the server, not by this side's timeout


def test_clients_that_reset_mid_answer_leave_no_traceback(served, capfd):
    server, base, cookie = served
    body = json.dumps({"start": 0, "count": 1000, "fields": ["path", "detail"]}).encode()
    head = (f"POST {server.prefix}api/rows HTTP/1.1\r\nHost: 127.0.0.1:{server.port}\r\n"
            f"Cookie: {cookie['Cookie']}\r\nContent-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n")
    for k in range(20):
        s = socket.create_connection(("127.0.0.1", server.port))
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))  # close() resets
        s.sendall(head.encode() + (body if k % 2 else body[:5]))
        s.close()
    status, _, _ = request(base + "/api/info", headers=cookie)
    assert status == 200
    err = capfd.readouterr().err
    assert "Traceback" not in err and "Error" not in err
