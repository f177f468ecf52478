"""Huge answers, made as they are sent: an index page (HTML or JSON) and a `.metadata` file
of any size, generated chunk by chunk so that the server never holds one whole, and a
server on 127.0.0.1 that sends them to the version index alone.

`HugeIndex(root)` serves the sample index made under `root` (tools/sample_index.py) as
its own server does, except to the version index's own requests (its User-Agent): those
get, for the project page of `project` and for the `.metadata` of its newest wheel, what
`page` and `metadata` say. pip never sees them, so an update that gets past the lookup
goes on against the ordinary index. Each answer is framed as `framing` says: with a
Content-Length ("length"), chunked ("chunked"), or ended by closing the connection
("close"); `short` ends the body that many bytes before the length it announced."""

import hashlib
import http.server
import json
import os
import threading
from typing import Iterator, List, Optional, Tuple

import sample_index

AGENT = "quarn-version-index"
CHUNK = 1 << 16
# The tags of the filler's wheels, as a big project ships them (sixteen a release, for
# five Pythons on three platforms of none of which the tests run, and one for any Python 3),
# so that every filler version has one file the lookup could choose.
PLATFORMS = [
    f"cp3{minor}-cp3{minor}-{platform}"
    for minor in range(9, 14)
    for platform in ("win_amd64", "macosx_11_0_arm64", "musllinux_1_2_aarch64")
]
PLATFORMS.append("py3-none-any")


def _digest(number: int) -> str:
    return hashlib.sha256(str(number).encode()).hexdigest()


def filler(project: str, distinct: bool = False, dense: bool = False) -> Iterator[Tuple[str, str]]:
    """(file name, URL) of files of old versions (0.N.0, older than any real release), as
    PyPI names them (with `dense`, as a bare file name): sixteen wheels a version, or with
    `distinct` one wheel a version."""
    stem = sample_index._stem(project)
    digest = _digest(0)
    number = 0
    while True:
        if distinct:
            version, tag = f"0.{number}.0", PLATFORMS[-1]
        else:
            version, tag = f"0.{number // len(PLATFORMS)}.0", PLATFORMS[number % len(PLATFORMS)]
        name = f"{stem}-{version}-{tag}.whl"
        if dense:
            yield name, name
        else:
            yield (
                name,
                f"https://files.example/packages/{digest[:2]}/{digest[2:4]}/{digest[4:]}/{name}",
            )
        number += 1


def _html_anchor(name: str, url: str, requires: Optional[str], metadata: bool) -> str:
    if url == name:  # dense: nothing but the link
        return f'<a href="{url}">{name}</a>\n'
    digest = _digest(1)
    attributes = f' data-requires-python="{requires.replace(">", "&gt;")}"' if requires else ""
    if metadata:
        attributes += f' data-dist-info-metadata="sha256={digest}"'
        attributes += f' data-core-metadata="sha256={digest}"'
    return f'<a href="{url}#sha256={digest}"{attributes}>{name}</a><br />\n'


def _json_entry(name: str, url: str, requires: Optional[str], metadata: bool) -> str:
    entry = {"filename": name, "url": url, "hashes": {"sha256": _digest(1)}, "yanked": False,
             "size": 12345, "upload-time": "2020-01-01T00:00:00.000000Z"}  # fmt: skip
    if requires:
        entry["requires-python"] = requires
    if metadata:
        entry["core-metadata"] = {"sha256": _digest(1)}
    return json.dumps(entry)


class Page:
    """A project page of `size` bytes (exactly): the real files of the project (`real`,
    (file name, URL, Requires-Python or None, whether its metadata is served)), then
    filler up to the size; `form` is "html" or "json", `distinct` and `dense` as `filler`
    takes them (`dense` files say nothing of Python)."""

    def __init__(self, form: str, size: int, real: List[tuple], project: str = "quarn",
                 distinct: bool = False, dense: bool = False) -> None:  # fmt: skip
        self.form, self.size, self.real = form, size, real
        self.project, self.distinct, self.dense = project, distinct, dense
        self.content_type = "text/html" if form == "html" else sample_index.JSON_TYPE

    def chunks(self) -> Iterator[bytes]:
        if self.form == "html":
            head = "<!DOCTYPE html>\n<html><head><title>Links for quarn</title></head><body>\n"
            tail, separator, make = "</body></html>\n", "", _html_anchor
        else:
            head = json.dumps({"meta": {"api-version": "1.1"}, "name": self.project})
            head = head[:-1] + ', "files": ['  # the files, then "]}"
            tail, separator, make = "]}\n", ", ", _json_entry
        items = (make(*file) for file in self.real)
        requires = None if self.dense else ">=3.8"
        files = filler(self.project, self.distinct, self.dense)
        more = ((name, url, requires, False) for name, url in files)
        left = self.size - len(head) - len(tail)
        buffer, held, first = [head], len(head), True
        for item in _chain(items, (make(*file) for file in more)):
            piece = item if first else separator + item
            if len(piece) > left:
                break
            first = False
            buffer.append(piece)
            held += len(piece)
            left -= len(piece)
            if held >= CHUNK:
                yield "".join(buffer).encode()
                buffer, held = [], 0
        buffer.append(" " * left + tail)  # white space up to the size, in either form
        yield "".join(buffer).encode()


def _chain(*iterators: Iterator[str]) -> Iterator[str]:
    for iterator in iterators:
        yield from iterator


class Metadata:
    """A `.metadata` file of `size` bytes: the headers of `name` `version` with its
    Requires-Python, then a description of filler lines up to the size."""

    def __init__(self, size: int, name: str, version: str, requires_python: str) -> None:
        self.size = size
        self.head = sample_index.metadata_text(name, version, requires_python=requires_python)
        self.head += "Description-Content-Type: text/plain\n\n"
        self.content_type = "application/octet-stream"

    def chunks(self) -> Iterator[bytes]:
        line = ("a line of a long description " * 3).rstrip() + "\n"
        block = (line * (CHUNK // len(line))).encode()
        yield self.head.encode()
        left = self.size - len(self.head)
        while left > 0:
            piece = block[:left]
            left -= len(piece)
            yield piece


class HugeIndex:
    """The sample index under `root` on a free loopback port, with the huge answers (see the
    module's doc); `sent` counts the bytes of the huge bodies actually written."""

    def __init__(self, root: str, framing: str = "chunked", short: int = 0) -> None:
        self.page: Optional[Page] = None  # what the version index gets for /simple/PROJECT/
        self.project = "quarn"
        self.metadata: Optional[Tuple[str, Metadata]] = None  # (the path, what it gets)
        self.framing, self.short = framing, short
        self.sent = 0
        self.requests: List[Tuple[str, str]] = []  # (User-Agent, path)
        huge = self
        base = sample_index._make_handler(root)

        class Handler(base):  # type: ignore[misc, valid-type]
            protocol_version = "HTTP/1.1"

            def do_GET(self) -> None:  # noqa: N802
                agent = self.headers.get("User-Agent", "")
                path = self.path.split("?", 1)[0]
                huge.requests.append((agent, path))
                if agent.startswith(AGENT):
                    if huge.page is not None and path == f"/simple/{huge.project}/":
                        return self.send_huge(huge.page)
                    if huge.metadata is not None and path == huge.metadata[0]:
                        return self.send_huge(huge.metadata[1])
                return super().do_GET()

            def send_huge(self, answer: "Page | Metadata") -> None:
                self.send_response(200)
                self.send_header("Content-Type", answer.content_type)
                if huge.framing == "length":
                    self.send_header("Content-Length", str(answer.size))
                elif huge.framing == "chunked":
                    self.send_header("Transfer-Encoding", "chunked")
                else:
                    self.send_header("Connection", "close")
                    self.close_connection = True
                self.end_headers()
                left = answer.size - huge.short
                try:
                    for chunk in answer.chunks():
                        chunk = chunk[: max(left, 0)]
                        left -= len(chunk)
                        if not chunk:
                            break
                        if huge.framing == "chunked":
                            self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
                        else:
                            self.wfile.write(chunk)
                        huge.sent += len(chunk)
                    if huge.framing == "chunked" and not huge.short:
                        self.wfile.write(b"0\r\n\r\n")
                except (BrokenPipeError, ConnectionResetError):
                    pass  # the client stopped reading: what a limit does
                if huge.short:
                    self.close_connection = True

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}"
        self.simple = self.url + "/simple/"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def close(self) -> None:
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join()


def real_files(root: str, project: str, metadata_of: Optional[str] = None) -> List[tuple]:
    """The files of `project` in the sample index under `root`, as `Page` takes them: each
    says Requires-Python on the page, except the wheel named `metadata_of`, whose
    Requires-Python is only in its served `.metadata`."""
    files = sorted(os.listdir(os.path.join(root, "files")))
    stem = sample_index._stem(project) + "-"
    found = []
    for name in files:
        if name.startswith(stem) and name.endswith(".whl"):
            hidden = name == metadata_of
            requires = None if hidden else sample_index.INDEX_REQUIRES_PYTHON
            found.append((name, f"../../files/{name}", requires, hidden))
    return found
