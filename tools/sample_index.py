"""A sample product index for the demo, the end-to-end tests and the benchmarks.

It makes throwaway product wheels (a wheel is a zip with its dist-info: no build
backend, no network) and lays them out as a simple repository, with an HTML page
(PEP 503) and a JSON page (PEP 691) for every project. Each wheel holds only its
dist-info, so installing or removing one never touches the host package's files, and
says Requires-Python >=3.8, as its page does. `make_pages` lays out files of other kinds
for the version index's tests: wheels of other tags, yanked ones, Requires-Python only in
a file's own metadata, a `.metadata` file beside a wheel, and sdists that pip can build
offline (their build backend is in the sdist itself and needs nothing installed).

    python tools/sample_index.py OUT_DIR            # make the index under OUT_DIR
    python tools/sample_index.py OUT_DIR --serve    # and serve it on 127.0.0.1

`serve(root)` serves a tree over HTTP on a free loopback port, and the same tree
under prefixes that misbehave on purpose:
  /broken/   the pages, but the 22.x wheels are ones pip fetches and then refuses to
             install (each holds a file outside the environment), so that an update to
             them fails after the removal, and the older releases can be put back;
  /html/     HTML pages only, whatever the client asks for;
  /garbage/  a JSON page that does not parse;
  /slow/     pages that come after SLOW_SECONDS;
  /auth/     pages only with the basic credentials user:s3cret;
  /quarn-empty/, /quarn-yanked/, /quarn-newer-python/
             the page of `quarn` with no file at all, with every file yanked, or with
             every file requiring a newer Python than any there is (the other pages as
             they are).
  /sdist/    the pages, but quarn.beta 22.1.0 is an sdist alone (`SDIST_ONLY`), whose
             build appends each hook it runs to the file named by $QUARN_SAMPLE_BUILD_MARKER
             and whose wheel build fails while $QUARN_SAMPLE_BUILD_FAILS is set.
Files are served in ranges (`Range: bytes=...`) unless `ranges=False`.
With `flaky=(502, 503)` (`--flaky 502,503`) the first requests for each project page are
answered with those statuses, one each, in order, and the next ones normally: an index
behind a gateway that fails for a moment. `answers` records the status of every request.
"""

import argparse
import base64
import contextlib
import hashlib
import html
import http.server
import json
import os
import re
import sys
import threading
import time
import zipfile
from typing import Any, Callable, Dict, Iterable, List, Optional, Sequence, Set, Tuple

from packaging.utils import canonicalize_name

# The catalogue's names (quarn.package_data), spelled as it spells them, and dravik.
PRODUCT_NAMES = ["quarn", "quarn.core", "quarn.alpha", "quarn.beta", "brask.one", "brask.two",
                 "dravik"]  # fmt: skip
RELEASES = ["19.6.0", "19.6.2", "21.1.0", "21.2.0", "21.3.0", "22.1.0", "22.2.0rc1"]
# What every wheel of `make_index` and its page say of Python.
INDEX_REQUIRES_PYTHON = ">=3.8"
JSON_TYPE = "application/vnd.pypi.simple.v1+json"
SLOW_SECONDS = 3.0
# The release /sdist/ serves as an sdist alone.
SDIST_ONLY = ("quarn.beta", "22.1.0")
CREDENTIALS = "Basic " + base64.b64encode(b"user:s3cret").decode()


def normalize(name: str) -> str:
    return canonicalize_name(name)


def _record_hash(data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=")
    return "sha256=" + digest.decode()


def metadata_text(
    name: str, version: str, requires: Sequence[str] = (), requires_python: Optional[str] = None
) -> str:
    """A distribution's core metadata (a wheel's METADATA, an sdist's PKG-INFO)."""
    metadata = f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n"
    if requires_python:
        metadata += f"Requires-Python: {requires_python}\n"
    return metadata + "".join(f"Requires-Dist: {r}\n" for r in requires)


def _stem(name: str) -> str:
    return re.sub(r"[^\w\d.]+", "_", name, flags=re.UNICODE).replace(".", "_")


def make_wheel(
    directory: str,
    name: str,
    version: str,
    requires: Sequence[str] = (),
    tag: str = "py3-none-any",
    requires_python: Optional[str] = None,
    padding: int = 0,
) -> str:
    """A wheel of `name` at `version` holding only its dist-info (after `padding` bytes
    of a data file that does not compress, as the files of a real wheel come before its
    dist-info); returns its file name."""
    stem = _stem(name)
    dist_info = f"{stem}-{version}.dist-info"
    metadata = metadata_text(name, version, requires, requires_python)
    files: Dict[str, bytes] = {}
    if padding:
        files[f"{stem}/padding.bin"] = _noise(padding)
    files.update({
        dist_info + "/METADATA": metadata.encode(),
        dist_info + "/WHEEL": b"Wheel-Version: 1.0\nGenerator: sample_index\n"
        b"Root-Is-Purelib: true\n" + "".join(f"Tag: {t}\n" for t in _expand(tag)).encode(),
    })  # fmt: skip
    filename = f"{stem}-{version}-{tag}.whl"
    _write_wheel(os.path.join(directory, filename), dist_info, files, lambda path: 0o644)
    return filename


def _write_wheel(
    path: str, dist_info: str, files: Dict[str, bytes], mode: Callable[[str], int]
) -> None:
    """`files` and their RECORD zipped at `path`, each file with the permissions `mode`
    gives its name."""
    record = "".join(f"{name},{_record_hash(data)},{len(data)}\n" for name, data in files.items())
    files = {**files, dist_info + "/RECORD": (record + dist_info + "/RECORD,,\n").encode()}
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as wheel:
        for name, data in files.items():
            # A fixed date keeps the wheels, and so their hashes, the same from run to run.
            info = zipfile.ZipInfo(name, date_time=(2020, 1, 1, 0, 0, 0))
            info.external_attr = mode(name) << 16
            wheel.writestr(info, data)


def _noise(size: int) -> bytes:
    """`size` bytes that deflate cannot shrink, the same at every run."""
    blocks = [hashlib.sha256(str(i).encode()).digest() for i in range(size // 32 + 1)]
    return b"".join(blocks)[:size]


# The build backend of the sdists of `make_sdist`, in the sdist itself: its wheel holds
# only the dist-info, with the PKG-INFO as its METADATA.
_BACKEND = """\
import base64, hashlib, os, zipfile


def _ran(hook):
    # Code from the index at work: said where a test looks for it.
    marker = os.environ.get("QUARN_SAMPLE_BUILD_MARKER")
    if marker:
        with open(marker, "a") as out:
            out.write(hook + "\\n")


with open("PKG-INFO", encoding="utf-8") as _file:
    METADATA = _file.read()
_FIELDS = dict(line.split(": ", 1) for line in METADATA.splitlines() if ": " in line)
DIST_INFO = "{}-{}.dist-info".format(_FIELDS["Name"].replace(".", "_").replace("-", "_"),
                                     _FIELDS["Version"])


def _files():
    return {DIST_INFO + "/METADATA": METADATA.encode(),
            DIST_INFO + "/WHEEL": b"Wheel-Version: 1.0\\nGenerator: sample_index\\n"
            b"Root-Is-Purelib: true\\nTag: py3-none-any\\n"}


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    _ran("prepare_metadata_for_build_wheel")
    os.makedirs(os.path.join(metadata_directory, DIST_INFO))
    for name, data in _files().items():
        with open(os.path.join(metadata_directory, name), "wb") as out:
            out.write(data)
    return DIST_INFO


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    _ran("build_wheel")
    if os.environ.get("QUARN_SAMPLE_BUILD_FAILS"):
        raise RuntimeError("the sample build fails on purpose")
    filename = DIST_INFO[: -len(".dist-info")] + "-py3-none-any.whl"
    files = _files()
    record = ""
    for name, data in files.items():
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=")
        record += "{},sha256={},{}\\n".format(name, digest.decode(), len(data))
    files[DIST_INFO + "/RECORD"] = (record + DIST_INFO + "/RECORD,,\\n").encode()
    with zipfile.ZipFile(os.path.join(wheel_directory, filename), "w") as wheel:
        for name, data in files.items():
            wheel.writestr(name, data)
    return filename
"""


def make_sdist(
    directory: str, name: str, version: str, requires_python: Optional[str] = None
) -> str:
    """An sdist of `name` at `version` that pip builds with no network and nothing
    installed (its backend is in it); returns its file name."""
    import io
    import tarfile

    top = f"{name}-{version}"
    files = {
        "PKG-INFO": metadata_text(name, version, requires_python=requires_python),
        "pyproject.toml": '[build-system]\nrequires = []\nbuild-backend = "sample_backend"\n'
        'backend-path = ["."]\n',
        "sample_backend.py": _BACKEND,
    }
    filename = f"{top}.tar.gz"
    with tarfile.open(os.path.join(directory, filename), "w:gz") as sdist:
        for relative, text in files.items():
            data = text.encode()
            info = tarfile.TarInfo(f"{top}/{relative}")
            info.size, info.mtime, info.mode = len(data), 1577836800, 0o644
            sdist.addfile(info, io.BytesIO(data))
    return filename


def _expand(tag: str) -> List[str]:
    interpreters, abis, platforms = tag.split("-")
    return [f"{i}-{a}-{p}" for i in interpreters.split(".") for a in abis.split(".")
            for p in platforms.split(".")]  # fmt: skip


def make_index(
    root: str,
    projects: Optional[Dict[str, Iterable[str]]] = None,
    yanked: Iterable[Tuple[str, str]] = (),
    make: Optional[Callable[[str, str, str], str]] = None,
) -> str:
    """Lays out the wheels under `root`; returns the simple index directory `root/simple`.
    `make(directory, name, version)` writes each wheel and returns its file name (by
    default `make_wheel`'s, a dist-info alone)."""
    if projects is None:
        projects = {name: RELEASES for name in PRODUCT_NAMES}
    gone: Set[Tuple[str, str]] = set(yanked)
    files_dir = os.path.join(root, "files")
    simple = os.path.join(root, "simple")
    os.makedirs(files_dir, exist_ok=True)
    os.makedirs(simple, exist_ok=True)
    names: List[str] = []
    for name, versions in projects.items():
        project = normalize(name)
        names.append(project)
        links: List[str] = []
        entries: List[dict] = []
        for version in versions:
            if make is None:
                filename = make_wheel(
                    files_dir, name, version, requires_python=INDEX_REQUIRES_PYTHON
                )
            else:
                filename = make(files_dir, name, version)
            with open(os.path.join(files_dir, filename), "rb") as wheel:
                digest = hashlib.sha256(wheel.read()).hexdigest()
            url = f"../../files/{filename}#sha256={digest}"
            is_yanked = (name, version) in gone
            links.append(
                '<a href="{}" data-requires-python="{}"{}>{}</a><br/>'.format(
                    html.escape(url),
                    html.escape(INDEX_REQUIRES_PYTHON),
                    ' data-yanked=""' if is_yanked else "",
                    html.escape(filename),
                )  # fmt: skip
            )
            entries.append(
                {
                    "filename": filename,
                    "url": url.split("#")[0],
                    "hashes": {"sha256": digest},
                    "requires-python": INDEX_REQUIRES_PYTHON,
                    "yanked": is_yanked,
                }  # fmt: skip
            )
        page_dir = os.path.join(simple, project)
        os.makedirs(page_dir, exist_ok=True)
        with open(os.path.join(page_dir, "index.html"), "w") as page:
            page.write(
                "<!DOCTYPE html>\n<html><body>\n{}\n</body></html>\n".format("\n".join(links))
            )
        with open(os.path.join(page_dir, "index.json"), "w") as page:
            json.dump({"meta": {"api-version": "1.0"}, "name": project, "files": entries}, page)
    with open(os.path.join(simple, "index.html"), "w") as page:
        page.write(
            "<!DOCTYPE html>\n<html><body>\n{}\n</body></html>\n".format(
                "\n".join(f'<a href="{n}/">{n}</a><br/>' for n in sorted(names))
            )
        )
    name, version = SDIST_ONLY
    if version in projects.get(name, ()):
        _sdist_only_page(root, name, version)
    return simple


def _sdist_only_page(root: str, name: str, version: str) -> None:
    """The page /sdist/ serves for `name`: its page, with an sdist in place of the wheel of
    `version` (under `root/sdist-pages`)."""
    project = normalize(name)
    filename = make_sdist(os.path.join(root, "files"), name, version, INDEX_REQUIRES_PYTHON)
    with open(os.path.join(root, "files", filename), "rb") as sdist:
        digest = hashlib.sha256(sdist.read()).hexdigest()
    with open(os.path.join(root, "simple", project, "index.json")) as page:
        data = json.load(page)
    wheel = f"{_stem(name)}-{version}-"
    files = [entry for entry in data["files"] if not entry["filename"].startswith(wheel)]
    files.append({"filename": filename, "url": f"../../files/{filename}",
                  "hashes": {"sha256": digest}, "requires-python": INDEX_REQUIRES_PYTHON,
                  "yanked": False})  # fmt: skip
    data["files"] = files
    page_dir = os.path.join(root, "sdist-pages", project)
    os.makedirs(page_dir, exist_ok=True)
    with open(os.path.join(page_dir, "index.json"), "w") as page:
        json.dump(data, page)
    links = [
        '<a href="{}#sha256={}" data-requires-python="{}">{}</a><br/>'.format(
            html.escape(entry["url"]),
            entry["hashes"].get("sha256", ""),
            html.escape(INDEX_REQUIRES_PYTHON),
            html.escape(entry["filename"]),
        )  # fmt: skip
        for entry in files
    ]
    with open(os.path.join(page_dir, "index.html"), "w") as page:
        page.write("<!DOCTYPE html>\n<html><body>\n{}\n</body></html>\n".format("\n".join(links)))


def _no_hash(found: "re.Match[bytes]") -> bytes:
    return b'"hashes": {}' if found.group(0).startswith(b'"') else b""


def _empty_page(page: bytes, is_json: bool) -> bytes:
    if is_json:
        data = json.loads(page)
        return json.dumps({**data, "files": []}).encode()
    return b"<!DOCTYPE html>\n<html><body>\n</body></html>\n"


def _yanked_page(page: bytes, is_json: bool) -> bytes:
    if is_json:
        data = json.loads(page)
        return json.dumps(
            {**data, "files": [{**f, "yanked": True} for f in data["files"]]}
        ).encode()
    return page.replace(b"<a href=", b'<a data-yanked="" href=')


NEWER_PYTHON = ">=3.99"


def _newer_python_page(page: bytes, is_json: bool) -> bytes:
    if is_json:
        data = json.loads(page)
        files = [{**f, "requires-python": NEWER_PYTHON} for f in data["files"]]
        return json.dumps({**data, "files": files}).encode()
    return re.sub(
        rb'data-requires-python="[^"]*"',
        b'data-requires-python="' + html.escape(NEWER_PYTHON).encode() + b'"',
        page,
    )


# The prefixes that serve the page of `quarn` otherwise, with what makes it.
_QUARN_PAGES: Dict[str, Callable[[bytes, bool], bytes]] = {
    "quarn-empty": _empty_page,
    "quarn-yanked": _yanked_page,
    "quarn-newer-python": _newer_python_page,
}


def _unsafe_wheel(path: str) -> bytes:
    """The wheel at `path` with one more file, whose path leads outside the environment:
    pip fetches it and reads its metadata, and refuses it only when it installs it."""
    import io

    out = io.BytesIO()
    with zipfile.ZipFile(path) as source, zipfile.ZipFile(out, "w") as wheel:
        for item in source.infolist():
            wheel.writestr(item, source.read(item.filename))
        wheel.writestr("../../outside-the-environment.py", b"")
    return out.getvalue()


class _Handler(http.server.SimpleHTTPRequestHandler):
    """Static files, the JSON page where the client asks for it, and /broken/."""

    def log_message(self, format: str, *args: object) -> None:  # noqa: A002
        pass  # quiet: the tests read pip's output, not the server's

    requests: List[str] = []
    answers: List[Tuple[str, int]] = []  # (the path asked for, the status answered)

    proxy_for: Optional[str] = None
    ranges = True  # files are served in ranges where asked
    latency = 0.0  # added to every answer (a far-away index, for the benchmarks)
    flaky: Tuple[int, ...] = ()  # the first answers of each project page
    page_requests: Dict[str, int] = {}  # project page directory -> requests so far
    lock = threading.Lock()

    def send_response(self, code: int, message: Optional[str] = None) -> None:
        self.answers.append((self.path.split("?", 1)[0], code))
        super().send_response(code, message)

    def _flaky_status(self, path: str) -> Optional[int]:
        """The status a project page answers this time, while it has flaky ones left."""
        local = self.translate_path(path).rstrip(os.sep)
        if not (os.path.isdir(local) and os.path.basename(os.path.dirname(local)) == "simple"):
            return None
        with self.lock:
            count = self.page_requests.get(local, 0)
            self.page_requests[local] = count + 1
        return self.flaky[count] if count < len(self.flaky) else None

    def _range(self, size: int) -> Optional[Tuple[int, int]]:
        """The first and last byte a `Range: bytes=...` header asks for, where ranges are
        served and it names one range within the file."""
        found = re.fullmatch(r"bytes=(\d*)-(\d*)", self.headers.get("Range", "").strip())
        if not (self.ranges and found and any(found.groups()) and size):
            return None
        first_text, last_text = found.groups()
        if not first_text:  # the last N bytes
            return max(size - int(last_text), 0), size - 1
        first = int(first_text)
        last = min(int(last_text), size - 1) if last_text else size - 1
        return (first, last) if first <= last else None

    def do_GET(self) -> None:  # noqa: N802
        path = self.path.split("?", 1)[0]
        if self.proxy_for is not None:
            # A proxy that alone knows the host `proxy_for`: absolute-form requests for it.
            prefix = f"http://{self.proxy_for}"
            if not path.startswith(prefix + "/"):
                self.send_error(502 if "://" in path else 400, "not a request this proxy serves")
                return None
            path = path[len(prefix) :]
        self.requests.append(path)
        mode = path.split("/")[1] if path.count("/") > 1 else ""
        if mode in ("broken", "html", "garbage", "slow", "auth", "sdist") or mode in _QUARN_PAGES:
            path = path[len(mode) + 1 :]
        if mode == "sdist" and path.startswith("/simple/"):
            project = path[len("/simple/") :].strip("/")
            if project and os.path.isdir(self.translate_path(f"/sdist-pages/{project}")):
                path = f"/sdist-pages/{project}/"
        if mode == "broken" and "/files/" in path and "-22." in path:
            return self._send_bytes(
                _unsafe_wheel(self.translate_path(path)), "application/octet-stream"
            )
        status = self._flaky_status(path) if self.flaky else None
        if status is not None:
            self.send_error(status, "flaky on purpose")
            return None
        if mode == "garbage":
            self.send_response(200)
            self.send_header("Content-Type", JSON_TYPE)
            self.end_headers()
            self.wfile.write(b"{not json")
            return None
        if mode == "slow":
            time.sleep(SLOW_SECONDS)
        if self.latency:
            time.sleep(self.latency)
        if mode == "auth" and self.headers.get("Authorization") != CREDENTIALS:
            self.send_error(401)
            return None
        local = self.translate_path(path)
        if os.path.isdir(local):
            wants_json = mode != "html" and JSON_TYPE in self.headers.get("Accept", "")
            json_page = os.path.join(local, "index.json")
            html_page = os.path.join(local, "index.html")
            if mode == "broken":  # the hashes would not be those of the wheels served
                chosen = json_page if wants_json and os.path.exists(json_page) else html_page
                with open(chosen, "rb") as page:
                    text = re.sub(rb'#sha256=[0-9a-f]+|"hashes": \{[^}]*\}', _no_hash, page.read())
                return self._send_bytes(text, JSON_TYPE if chosen == json_page else "text/html")
            if mode in _QUARN_PAGES and os.path.basename(local.rstrip(os.sep)) == "quarn":
                chosen = json_page if wants_json and os.path.exists(json_page) else html_page
                with open(chosen, "rb") as page:
                    text = _QUARN_PAGES[mode](page.read(), chosen == json_page)
                return self._send_bytes(text, JSON_TYPE if chosen == json_page else "text/html")
            if wants_json and os.path.exists(json_page):
                return self._send(json_page, JSON_TYPE)
            if os.path.exists(html_page):
                return self._send(html_page, "text/html")
            self.send_error(404)
            return None
        if os.path.isfile(local):
            kind = "text/html" if local.endswith(".html") else "application/octet-stream"
            return self._send(local, kind)
        self.send_error(404)
        return None

    def _send(self, path: str, content_type: str) -> None:
        with open(path, "rb") as f:
            self._send_bytes(f.read(), content_type)

    def _send_bytes(self, body: bytes, content_type: str) -> None:
        span = self._range(len(body)) if content_type != "text/html" else None
        if span is not None:
            first, last = span
            self.send_response(206)
            self.send_header("Content-Range", f"bytes {first}-{last}/{len(body)}")
            body = body[first : last + 1]
        else:
            self.send_response(200)
        if self.ranges:
            self.send_header("Accept-Ranges", "bytes")
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        try:
            self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the client gave up (a timeout test does, on purpose)


class _Server(http.server.ThreadingHTTPServer):
    # Room for every client that connects at once (socketserver's default is 5, and a
    # full backlog costs a client a one-second retransmit).
    request_queue_size = 128


class IndexServer:
    """A simple-repository server on a free loopback port, in a thread of this process.

    With an `ssl.SSLContext` it speaks HTTPS; with `proxy_for` it is an HTTP proxy that
    answers only for that (made-up) host name, from the same tree."""

    def __init__(
        self,
        root: str,
        context: Any = None,
        proxy_for: Optional[str] = None,
        latency: float = 0.0,
        flaky: Sequence[int] = (),
        ranges: bool = True,
    ) -> None:
        handler = _make_handler(root)
        handler.proxy_for = proxy_for
        handler.ranges = ranges
        handler.latency = latency
        handler.flaky = tuple(flaky)
        self.requests: List[str] = handler.requests
        self.answers: List[Tuple[str, int]] = handler.answers
        self.httpd = _Server(("127.0.0.1", 0), handler)
        self.httpd.daemon_threads = True
        if context is not None:
            self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
        scheme = "https" if context is not None else "http"
        self.url = f"{scheme}://127.0.0.1:{self.httpd.server_address[1]}"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def close(self) -> None:
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join()


def _make_handler(root: str) -> type:
    class Handler(_Handler):
        requests: List[str] = []
        answers: List[Tuple[str, int]] = []
        page_requests: Dict[str, int] = {}
        lock = threading.Lock()

        def __init__(self, *args: object, **kwargs: object) -> None:
            super().__init__(*args, directory=root, **kwargs)  # type: ignore[misc]

    return Handler


def serve(
    root: str,
    context: Any = None,
    proxy_for: Optional[str] = None,
    latency: float = 0.0,
    flaky: Sequence[int] = (),
    ranges: bool = True,
) -> IndexServer:
    return IndexServer(root, context, proxy_for, latency, flaky, ranges)


@contextlib.contextmanager
def serving_process(root: str, latency: float = 0.0) -> Any:
    """The index made before under `root`, served by a process of its own (so that what
    the caller measures does not share an interpreter with the server); yields its URL."""
    import subprocess

    process = subprocess.Popen(
        [sys.executable, os.path.abspath(__file__), root, "--serve", "--existing",
         "--latency", str(latency)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
    )  # fmt: skip
    try:
        assert process.stdout is not None
        process.stdout.readline()  # the file:// form
        yield process.stdout.readline().strip()
    finally:
        assert process.stdin is not None
        process.stdin.close()  # the server ends when its input does
        process.wait(timeout=30)


# ---- pages of files with attributes (the version index's tests) -----------------------------


class File:
    """One file of a project page: a wheel (with its tag) or an sdist, with its attributes.

    `requires_python` is on the page and in the file's metadata; `hidden_requires_python`
    only in the file's metadata, as on an index whose pages never say it. `metadata_file`
    ("core" or "dist-info") serves the metadata beside the file, named on the HTML page by
    that attribute (data-core-metadata, data-dist-info-metadata) and, for "core", on the
    JSON page. `padding` puts that many bytes before a wheel's dist-info."""

    def __init__(
        self,
        version: str,
        tag: str = "py3-none-any",
        requires_python: Optional[str] = None,
        yanked: bool = False,
        name: Optional[str] = None,
        sdist: bool = False,
        filename: Optional[str] = None,
        hidden_requires_python: Optional[str] = None,
        metadata_file: Optional[str] = None,
        padding: int = 0,
    ) -> None:
        self.version, self.tag, self.requires_python = version, tag, requires_python
        self.yanked, self.name, self.sdist, self.filename = yanked, name, sdist, filename
        self.hidden_requires_python = hidden_requires_python
        self.metadata_file, self.padding = metadata_file, padding

    def make(self, directory: str, project: str) -> str:
        name = self.name or project
        requires_python = self.requires_python or self.hidden_requires_python
        if self.filename:
            with open(os.path.join(directory, self.filename), "wb") as f:
                f.write(b"not an archive: never the chosen file")
            return self.filename
        if self.sdist:
            filename = make_sdist(directory, name, self.version, requires_python)
        else:
            filename = make_wheel(directory, name, self.version, tag=self.tag,
                                  requires_python=requires_python, padding=self.padding)  # fmt: skip
        if self.metadata_file:
            metadata = metadata_text(name, self.version, requires_python=requires_python)
            with open(os.path.join(directory, filename + ".metadata"), "w") as f:
                f.write(metadata)
        return filename


def make_pages(root: str, pages: Dict[str, Sequence[File]]) -> str:
    """Like `make_index`, for files with tags, Requires-Python and yanked marks of their
    own; returns the simple index directory."""
    files_dir = os.path.join(root, "files")
    simple = os.path.join(root, "simple")
    os.makedirs(files_dir, exist_ok=True)
    for project, files in pages.items():
        links: List[str] = []
        entries: List[dict] = []
        for item in files:
            filename = item.make(files_dir, project)
            url = f"../../files/{filename}"
            attributes = ""
            entry: Dict[str, Any] = {"filename": filename, "url": url, "hashes": {},
                                     "yanked": item.yanked}  # fmt: skip
            if item.requires_python:
                attributes += f' data-requires-python="{html.escape(item.requires_python)}"'
                entry["requires-python"] = item.requires_python
            if item.yanked:
                attributes += ' data-yanked=""'
            if item.metadata_file:
                with open(os.path.join(files_dir, filename + ".metadata"), "rb") as f:
                    digest = hashlib.sha256(f.read()).hexdigest()
                attributes += f' data-{item.metadata_file}-metadata="sha256={digest}"'
                if item.metadata_file == "core":
                    # The JSON form has only the new name: pip before 23.1 fails on a
                    # mapping under the old one, and indexes no longer send it there.
                    entry["core-metadata"] = {"sha256": digest}
            links.append(
                f'<a href="{html.escape(url)}"{attributes}>{html.escape(filename)}</a><br/>'
            )
            entries.append(entry)
        page_dir = os.path.join(simple, normalize(project))
        os.makedirs(page_dir, exist_ok=True)
        with open(os.path.join(page_dir, "index.html"), "w") as page:
            page.write(
                "<!DOCTYPE html>\n<html><body>\n{}\n</body></html>\n".format("\n".join(links))
            )
        with open(os.path.join(page_dir, "index.json"), "w") as page:
            json.dump({"meta": {"api-version": "1.0"}, "name": normalize(project),
                       "files": entries}, page)  # fmt: skip
    return simple


def make_links_page(directory: str, filenames: Iterable[str], page: str = "links.html") -> str:
    """An HTML page of links to files beside it (a find-links page); returns its path."""
    path = os.path.join(directory, page)
    with open(path, "w") as out:
        out.write("<html><body>\n")
        for filename in filenames:
            out.write(f'<a href="{html.escape(filename)}">{html.escape(filename)}</a>\n')
        out.write("</body></html>\n")
    return path


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out", help="directory to make the index in")
    parser.add_argument("--serve", action="store_true", help="serve it on 127.0.0.1 until ^C")
    parser.add_argument(
        "--existing", action="store_true", help="serve an index made before instead of a new one"
    )
    parser.add_argument("--latency", type=float, default=0.0, help="seconds added to every answer")
    parser.add_argument(
        "--flaky",
        type=lambda text: tuple(int(status) for status in text.split(",") if status),
        default=(),
        metavar="STATUS,...",
        help="the first answers of each project page (such as 502,503)",
    )
    options = parser.parse_args(argv)
    simple = os.path.join(options.out, "simple") if options.existing else make_index(options.out)
    print("file://" + os.path.abspath(simple) + "/", flush=True)
    if options.serve:
        server = serve(options.out, latency=options.latency, flaky=options.flaky)
        print(server.url + "/simple/", flush=True)
        with contextlib.suppress(KeyboardInterrupt):
            # Until stdin closes (the process that started us is gone) or ^C.
            sys.stdin.read() if not sys.stdin.isatty() else threading.Event().wait()
        server.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())


def make_full_wheel(directory: str, name: str, version: str) -> str:
    """A wheel of `name` at `version` with real files, as a locally built plugin has: a
    package with a module and a data file, a console script (`<name>-hello`, from its
    entry points), a script of its own and a data file; returns its file name."""
    stem = re.sub(r"[^\w\d.]+", "_", name, flags=re.UNICODE).replace(".", "_")
    module = stem.lower()
    command = normalize(name) + "-hello"
    dist_info = f"{stem}-{version}.dist-info"
    data = f"{stem}-{version}.data"
    metadata = f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n"
    entry_points = f"[console_scripts]\n{command} = {module}:main\n"
    files = {
        f"{module}/__init__.py": (
            f"VERSION = {version!r}\n\n\ndef main() -> None:\n    print({name!r}, VERSION)\n"
        ).encode(),
        f"{module}/resources/greeting.txt": f"hello from {name}\n".encode(),
        f"{data}/scripts/{normalize(name)}-tool": (
            b"#!python\nimport sys\nprint('tool', sys.argv[1:])\n"
        ),
        f"{data}/data/share/{module}/notes.txt": f"notes of {name} {version}\n".encode(),
        dist_info + "/METADATA": metadata.encode(),
        dist_info + "/WHEEL": b"Wheel-Version: 1.0\nGenerator: sample_index\n"
        b"Root-Is-Purelib: true\nTag: py3-none-any\n",
        dist_info + "/entry_points.txt": entry_points.encode(),
    }
    filename = f"{stem}-{version}-py3-none-any.whl"
    _write_wheel(
        os.path.join(directory, filename),
        dist_info,
        files,
        lambda path: 0o100755 if "/scripts/" in path else 0o100644,  # scripts run
    )
    return filename


def make_payload_wheel(
    directory: str,
    name: str,
    version: str,
    modules: int = 300,
    blob: int = 300_000,
    requires: Sequence[str] = (),
) -> str:
    """A wheel of `name` at `version` as heavy as a real one, so that pip takes a while to
    write and to remove it: a package of `modules` modules, a blob of `blob` bytes that
    does not compress, a subpackage named after the major version, a console script and
    a data file; returns its file name.

    The module numbers of an odd major start a third further on than those of an even
    one: two such versions share two thirds of their module names (with other contents)
    and differ in the rest, so that an installation half done leaves files of both."""
    stem = _stem(name)
    package = stem.lower()
    major = int(version.split(".")[0])
    first = (major % 2) * (modules // 3)
    dist_info = f"{stem}-{version}.dist-info"
    data = f"{stem}-{version}.data"
    command = normalize(name) + "-payload"
    files: Dict[str, bytes] = {
        f"{package}/__init__.py": f"VERSION = {version!r}\n\n\ndef main() -> None:\n"
        f"    print({name!r}, VERSION)\n".encode(),
        f"{package}/modules/__init__.py": b"",
        f"{package}/v{major}/__init__.py": f"MAJOR = {major}\n".encode(),
        f"{package}/blob.bin": _noise_of(f"{name} {version}", blob),
        f"{data}/data/share/{package}/notes.txt": f"notes of {name} {version}\n".encode(),
    }
    for number in range(first, first + modules):
        files[f"{package}/modules/m{number:04d}.py"] = (
            f"# {name} {version}\nNUMBER = {number}\nVERSION = {version!r}\n".encode()
        )
    files.update({
        dist_info + "/METADATA": metadata_text(name, version, requires,
                                               INDEX_REQUIRES_PYTHON).encode(),
        dist_info + "/WHEEL": b"Wheel-Version: 1.0\nGenerator: sample_index\n"
        b"Root-Is-Purelib: true\nTag: py3-none-any\n",
        dist_info + "/entry_points.txt": f"[console_scripts]\n{command} = {package}:main\n".encode(),
    })  # fmt: skip
    filename = f"{stem}-{version}-py3-none-any.whl"
    _write_wheel(os.path.join(directory, filename), dist_info, files, lambda path: 0o100644)
    return filename


def _noise_of(seed: str, size: int) -> bytes:
    """`size` bytes that deflate cannot shrink, of their own for each `seed`."""
    blocks = [hashlib.sha256(f"{seed} {i}".encode()).digest() for i in range(size // 32 + 1)]
    return b"".join(blocks)[:size]
