"""The version lookup's connections to one server: how many at a time, kept and reused
where the server allows it, and a kept one the server dropped. Each server here is a small
threaded one of the test's own on 127.0.0.1 that counts, on its side, the connections it
accepts, how many are open at once and the requests each carries."""

import http.server
import json
import os
import socketserver
import threading
import time

import pytest
from conftest import isolated_pip_environment

from quarn.cli.commands.version import _http
from quarn.cli.commands.version.check_available import CheckAvailableVersions
from quarn.cli.pip_settings import Settings

NAMES = [f"quarn.pool{i}" for i in range(12)]
JSON_TYPE = "application/vnd.pypi.simple.v1+json"


def page(name):
    """A project page with one wheel at 1.0, whose Requires-Python the page says (so that
    the lookup reads pages and nothing else)."""
    stem = name.replace("-", "_").replace(".", "_")
    wheel = f"{stem}-1.0-py3-none-any.whl"
    files = [{"filename": wheel, "url": f"/files/{wheel}", "hashes": {},
              "requires-python": ">=3"}]  # fmt: skip
    return json.dumps({"meta": {"api-version": "1.0"}, "name": name, "files": files}).encode()


class Counts:
    def __init__(self):
        self.lock = threading.Lock()
        self.connections = 0  # accepted
        self.open = 0
        self.most_open = 0
        self.requests = []  # (connection number, path)


class CountingServer:
    """Serves /simple/NAME/ pages. `mode`: "keep" answers HTTP/1.1 and keeps connections
    open; "close" says it closes after each answer (HTTP/1.0); "drop" keeps them in the
    answer's words but closes each after its first answer without saying so; "drop-all"
    does that, and closes every later connection without answering. `delay` holds every
    answer, so that requests sent at the same time overlap."""

    def __init__(self, mode, delay=0.0):
        counts = self.counts = Counts()

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.0" if mode == "close" else "HTTP/1.1"

            def log_message(self, format, *args):  # noqa: A002
                pass

            def setup(self):
                super().setup()
                with counts.lock:
                    counts.connections += 1
                    self.number = counts.connections
                    counts.open += 1
                    counts.most_open = max(counts.most_open, counts.open)

            def finish(self):
                with counts.lock:
                    counts.open -= 1
                super().finish()

            def handle(self):
                if mode == "drop-all" and self.number > 1:
                    return  # closes without reading or answering
                super().handle()

            def do_GET(self):  # noqa: N802
                with counts.lock:
                    counts.requests.append((self.number, self.path))
                time.sleep(delay)
                name = self.path.strip("/").split("/")[-1]
                body = page(name)
                self.send_response(200)
                self.send_header("Content-Type", JSON_TYPE)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
                if mode in ("drop", "drop-all"):
                    self.close_connection = True  # unannounced: the client keeps it

        class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
            daemon_threads = True
            request_queue_size = 64

        self.httpd = Server(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}/simple/"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join()


@pytest.fixture
def server():
    made = []

    def start(mode, delay=0.0):
        made.append(CountingServer(mode, delay))
        return made[-1]

    yield start
    for each in made:
        each.close()


@pytest.fixture(autouse=True)
def fresh(monkeypatch, tmp_path):
    monkeypatch.setattr(CheckAvailableVersions, "_pages", {})
    for key in [k for k in os.environ if k.startswith("PIP_") or k.endswith("_proxy")]:
        monkeypatch.delenv(key)
    for key, value in isolated_pip_environment(tmp_path, PIP_RETRIES="0").items():
        monkeypatch.setenv(key, value)


def lookup(monkeypatch, url):
    monkeypatch.setenv("PIP_INDEX_URL", url)
    return CheckAvailableVersions.get_latest_version(NAMES)


@pytest.mark.parametrize("mode", ["keep", "close"])
def test_twelve_pages_over_at_most_the_limit_of_connections(server, monkeypatch, mode):
    index = server(mode, delay=0.05)
    assert lookup(monkeypatch, index.url) == {name: "1.0" for name in NAMES}
    counts = index.counts
    assert sorted(path for _, path in counts.requests) == sorted(
        f"/simple/{name.replace('.', '-')}/" for name in NAMES
    )
    # Never more than the limit at once, and not one at a time either.
    assert 1 < counts.most_open <= _http.MAX_PER_HOST
    if mode == "keep":
        assert counts.connections <= _http.MAX_PER_HOST < len(NAMES)
    else:  # a server that closes after each answer gets a connection for each
        assert counts.connections == len(NAMES)


def test_the_connections_kept_are_closed_when_the_lookup_ends(server, monkeypatch):
    index = server("keep")
    lookup(monkeypatch, index.url)
    deadline = time.monotonic() + 10
    while index.counts.open and time.monotonic() < deadline:
        time.sleep(0.01)
    assert index.counts.open == 0


def client(url):
    return _http.Client(Settings(None), [url])


def test_requests_one_after_another_share_one_connection(server):
    index = server("keep")
    http_client = client(index.url)
    try:
        for name in NAMES[:3]:
            assert http_client.get(index.url + name + "/", JSON_TYPE).status == 200
    finally:
        http_client.close()
    assert [number for number, _ in index.counts.requests] == [1, 1, 1]


def test_a_kept_connection_the_server_dropped_is_retried_once_on_a_new_one(server):
    index = server("drop")
    http_client = client(index.url)
    try:
        for name in NAMES[:3]:
            answer = http_client.get(index.url + name + "/", JSON_TYPE)
            assert answer.status == 200 and name.encode() in answer.body
    finally:
        http_client.close()
    # Each request after the first met a dropped connection and went on a new one.
    assert [number for number, _ in index.counts.requests] == [1, 2, 3]
    assert index.counts.connections == 3


def test_the_retry_on_a_new_connection_is_made_once_and_its_failure_is_an_error(server):
    index = server("drop-all")
    http_client = client(index.url)
    try:
        assert http_client.get(index.url + "quarn/", JSON_TYPE).status == 200
        with pytest.raises(_http.FetchError):
            http_client.get(index.url + "quarn-core/", JSON_TYPE)
    finally:
        http_client.close()
    # The kept connection, then one new one (PIP_RETRIES=0): no third.
    assert index.counts.connections == 2
