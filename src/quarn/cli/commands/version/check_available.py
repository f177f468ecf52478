"""The product's available-version index.

It asks the package index that pip would use for an environment (with pip's own
precedence of environment variables and configuration files), speaking the simple
repository API: the JSON form with the HTML form as fall-back, over http(s) or
from a `file://` index directory. Every page is fetched once per process, all of
them concurrently and with a timeout; `prefetch` starts fetching before the answer is
needed (the tool does while pip lists the environment). The HTTP machinery is imported
(urllib, html.parser, configparser) by the functions that need it, mostly in the
fetching threads, so that loading the index adds nothing to the command's start.
"""

import contextlib
import json
import os
import re
import sys
import threading
import time
from typing import Dict, Iterable, List, Optional, Sequence, Set, Tuple

from packaging.version import InvalidVersion, Version

TIMEOUT_SECONDS = 15.0
# At most this many pages are fetched at the same time.
MAX_WORKERS = 16
# How long a lookup may take before a terminal shows its progress.
PROGRESS_AFTER_SECONDS = 0.5

ACCEPT = (
    "application/vnd.pypi.simple.v1+json, "
    "application/vnd.pypi.simple.v1+html;q=0.2, text/html;q=0.1"
)
JSON_TYPE = "application/vnd.pypi.simple.v1+json"
SDIST_SUFFIXES = (".tar.gz", ".zip", ".tar.bz2", ".tar.xz", ".tgz", ".tar")


class IndexUnavailable(RuntimeError):
    """The package index could not be read, or answered something that is no index page."""


def normalize_name(name: str) -> str:
    """The project name as the simple repository API spells it."""
    return re.sub(r"[-_.]+", "-", name).lower()


def redact(url: str) -> str:
    """The URL without its user name and password."""
    import urllib.parse

    parts = urllib.parse.urlsplit(url)
    if parts.username is None and parts.password is None:
        return url
    host = parts.hostname or ""
    if parts.port is not None:
        host += f":{parts.port}"
    return urllib.parse.urlunsplit(parts._replace(netloc="***@" + host))


# ---- which index: pip's own precedence -------------------------------------------------------


def _config_files(venv: Optional[str]) -> List[str]:
    """pip's configuration files, the lowest priority first."""
    env_file = os.environ.get("PIP_CONFIG_FILE")
    if env_file == os.devnull:
        return []
    xdg_dirs = os.environ.get("XDG_CONFIG_DIRS") or "/etc/xdg"
    files = [os.path.join(d, "pip", "pip.conf") for d in xdg_dirs.split(os.pathsep) if d]
    files.append("/etc/pip.conf")
    if not (env_file and os.path.exists(env_file)):
        xdg_home = os.environ.get("XDG_CONFIG_HOME") or os.path.expanduser("~/.config")
        files.append(os.path.expanduser("~/.pip/pip.conf"))
        files.append(os.path.join(xdg_home, "pip", "pip.conf"))
    files.append(os.path.join(venv if venv else sys.prefix, "pip.conf"))
    if env_file:
        files.append(env_file)
    return files


def _pip_options(venv: Optional[str]) -> Dict[str, str]:
    """The `install` command's options from pip's files and environment variables."""
    import configparser

    merged: Dict[Tuple[str, str], str] = {}
    for path in _config_files(venv):
        parser = configparser.RawConfigParser()
        try:
            parser.read(path, encoding="utf-8")
        except (configparser.Error, OSError, UnicodeDecodeError):
            continue  # pip would refuse it; the index then falls back to the next source
        for section in parser.sections():
            for key, value in parser.items(section):
                merged[(section, key.replace("_", "-"))] = value
    options: Dict[str, str] = {}
    for wanted in ("global", "install"):
        for (section, key), value in merged.items():
            if section == wanted:
                options[key] = value
    for key, value in os.environ.items():
        if key.startswith("PIP_"):
            options[key[4:].lower().replace("_", "-")] = value
    return options


def _pip_default_index() -> str:
    try:
        from pip._internal.models.index import PyPI  # pip's own default, not ours to write
    except ImportError as exc:
        raise IndexUnavailable(
            "no package index is configured and pip's default index is unknown"
        ) from exc
    return PyPI.simple_url


def index_urls(venv: Optional[str] = None) -> List[str]:
    """The indexes pip would ask for an environment: the main one, then the extra ones."""
    options = _pip_options(venv)
    main = options.get("index-url") or _pip_default_index()
    extra = options.get("extra-index-url", "").split()
    urls: List[str] = []
    for url in [main] + extra:
        if url not in urls:
            urls.append(url)
    return urls


# ---- reading one project page ---------------------------------------------------------------


def _html_files(text: str) -> List[Tuple[str, bool]]:
    """(file name, yanked) of every link of an HTML project page."""
    import html.parser
    import urllib.parse

    files: List[Tuple[str, bool]] = []

    class Links(html.parser.HTMLParser):
        def handle_starttag(self, tag: str, attrs: List[Tuple[str, Optional[str]]]) -> None:
            values = dict(attrs)
            href = values.get("href")
            if tag == "a" and href:
                path = urllib.parse.urlsplit(href).path
                filename = urllib.parse.unquote(path.rsplit("/", 1)[-1])
                files.append((filename, "data-yanked" in values))

    parser = Links()
    parser.feed(text)
    parser.close()
    return files


def version_from_filename(filename: str, project: str) -> Optional[str]:
    """The version part of a wheel or sdist file name of `project` (normalised)."""
    if filename.endswith(".whl"):
        parts = filename[:-4].split("-")
        return parts[1] if len(parts) in (5, 6) else None
    for suffix in SDIST_SUFFIXES:
        if filename.endswith(suffix):
            stem = filename[: -len(suffix)]
            for i, char in enumerate(stem):
                if char == "-" and normalize_name(stem[:i]) == project:
                    return stem[i + 1 :]
            return None
    return None


def parse_page(body: bytes, content_type: str, project: str) -> Set[Version]:
    """The versions offered on a project page: valid, and with a file that is not yanked."""
    text = body.decode("utf-8", "replace")
    if content_type == JSON_TYPE or content_type.endswith("json"):
        try:
            data = json.loads(text)
        except ValueError as exc:
            raise ValueError(f"the JSON page does not parse ({exc})") from None
        if not isinstance(data, dict):
            raise ValueError("the JSON page is not an object")
        if "files" in data:
            files = [
                (f.get("filename", ""), bool(f.get("yanked", False)))
                for f in data["files"]
                if isinstance(f, dict)
            ]
            texts = [version_from_filename(name, project) for name, yanked in files if not yanked]
        else:
            texts = [v for v in data.get("versions", []) if isinstance(v, str)]
    else:
        if "<" not in text and text.strip():
            raise ValueError("the page is not HTML")
        texts = [
            version_from_filename(name, project)
            for name, yanked in _html_files(text)
            if not yanked
        ]
    versions: Set[Version] = set()
    for value in texts:
        if value:
            with contextlib.suppress(InvalidVersion):  # not PEP 440: never offered
                versions.add(Version(value))
    return versions


def fetch_page(index: str, name: str) -> Set[Version]:
    """The versions of `name` on one index; an unknown project has none."""
    import base64
    import urllib.error
    import urllib.parse
    import urllib.request

    project = normalize_name(name)
    url = index.rstrip("/") + "/" + urllib.parse.quote(project) + "/"
    where = f"the package index {redact(index)} for {name}"
    parts = urllib.parse.urlsplit(url)
    try:
        if parts.scheme == "file":
            path = urllib.request.url2pathname(parts.path)
            if os.path.isdir(path):
                path = os.path.join(path, "index.html")
            try:
                with open(path, "rb") as page:
                    return parse_page(page.read(), "text/html", project)
            except FileNotFoundError:
                return set()
        if parts.scheme not in ("http", "https"):
            raise IndexUnavailable(f"{where}: unsupported URL scheme {parts.scheme!r}")
        headers = {"Accept": ACCEPT, "User-Agent": "quarn-version-index"}
        if parts.username is not None or parts.password is not None:
            user = urllib.parse.unquote(parts.username or "")
            password = urllib.parse.unquote(parts.password or "")
            token = base64.b64encode(f"{user}:{password}".encode()).decode()
            headers["Authorization"] = "Basic " + token
            host = parts.hostname or ""
            if parts.port is not None:
                host += f":{parts.port}"
            url = urllib.parse.urlunsplit(parts._replace(netloc=host))
        request = urllib.request.Request(url, headers=headers)
        try:
            with urllib.request.urlopen(request, timeout=TIMEOUT_SECONDS) as response:
                content_type = response.headers.get_content_type()
                body = response.read()
        except urllib.error.HTTPError as exc:
            exc.close()  # it holds the connection
            if exc.code in (404, 410):
                return set()
            raise IndexUnavailable(f"{where}: HTTP status {exc.code}") from None
        return parse_page(body, content_type, project)
    except IndexUnavailable:
        raise
    except (urllib.error.URLError, OSError) as exc:
        reason = getattr(exc, "reason", exc)
        raise IndexUnavailable(f"cannot reach {where}: {reason}") from None
    except ValueError as exc:
        raise IndexUnavailable(f"{where} answered garbage: {exc}") from None


# ---- the index ------------------------------------------------------------------------------


def _unique(names: Iterable[str]) -> List[str]:
    seen: List[str] = []
    for name in names:
        if name not in seen:
            seen.append(name)
    return seen


def _same_series(candidate: Version, requested: Version) -> bool:
    def series(v: Version) -> Tuple[int, int, int]:
        release = tuple(v.release) + (0, 0)
        return (v.epoch, release[0], release[1])

    return series(candidate) == series(requested)


class _Progress:
    """A line on a terminal while a lookup takes more than a moment."""

    def __init__(self, total: int) -> None:
        self.total = total
        self.start = time.monotonic()
        self.shown = False
        self.stream = sys.stderr
        self.enabled = bool(
            self.stream and hasattr(self.stream, "isatty") and self.stream.isatty()
        )

    def update(self, done: int) -> None:
        if self.enabled and time.monotonic() - self.start >= PROGRESS_AFTER_SECONDS:
            self.stream.write(f"\rLooking up versions: {done}/{self.total}")
            self.stream.flush()
            self.shown = True

    def close(self) -> None:
        if self.shown:
            self.stream.write("\r\033[K")
            self.stream.flush()


class _Page:
    """One project page of one index, fetched once by a thread of its own.

    The threads are daemons: a lookup nobody waits for never holds up the exit."""

    _slots = threading.BoundedSemaphore(MAX_WORKERS)

    def __init__(self, index: str, name: str) -> None:
        self.index, self.name = index, name
        self.done = threading.Event()
        self.versions: Set[Version] = set()
        self.error: Optional[BaseException] = None
        threading.Thread(target=self._fetch, name="index " + name, daemon=True).start()

    def _fetch(self) -> None:
        try:
            with self._slots:
                self.versions = fetch_page(self.index, self.name)
        except BaseException as exc:  # handed to whoever waits for the page
            self.error = exc
        finally:
            self.done.set()

    def result(self) -> Set[Version]:
        self.done.wait()
        if self.error is not None:
            raise self.error
        return self.versions


class CheckAvailableVersions:
    """Versions of the product's packages, as the environment's package index offers them.

    Used as the class itself: the operations are class methods, and the pages read
    are kept for the life of the process.
    """

    _pages: Dict[Tuple[str, str], _Page] = {}
    _lock = threading.Lock()

    @classmethod
    def _start(cls, names: Sequence[str], venv: Optional[str]) -> Dict[str, List[_Page]]:
        indexes = index_urls(venv)
        pages: Dict[str, List[_Page]] = {}
        with cls._lock:
            for name in _unique(names):
                pages[name] = []
                for index in indexes:
                    key = (index, normalize_name(name))
                    if key not in cls._pages:
                        cls._pages[key] = _Page(index, name)
                    pages[name].append(cls._pages[key])
        return pages

    @classmethod
    def prefetch(cls, names: Sequence[str], venv: Optional[str] = None) -> None:
        """Starts fetching the pages of `names`; any error waits for the lookup itself."""
        with contextlib.suppress(Exception):
            cls._start(names, venv)

    @classmethod
    def _available(
        cls, names: Sequence[str], pre: bool, venv: Optional[str]
    ) -> Dict[str, List[Version]]:
        pages = cls._start(names, venv)
        every = [page for group in pages.values() for page in group]
        progress = _Progress(len(every))
        try:
            while not all(page.done.wait(0.1) for page in every):
                progress.update(sum(page.done.is_set() for page in every))
        finally:
            progress.close()
        result: Dict[str, List[Version]] = {}
        for name, group in pages.items():
            found: Set[Version] = set()
            for page in group:
                found |= page.result()
            result[name] = sorted(v for v in found if pre or not v.is_prerelease)
        return result

    @classmethod
    def get_latest_version(
        cls,
        names: Sequence[str],
        version: Optional[Version] = None,
        pre: bool = False,
        venv: Optional[str] = None,
    ) -> Dict[str, Optional[str]]:
        """For each name, its newest version (of the requested series), or None."""
        available = cls._available(names, pre, venv)
        if version is not None and not isinstance(version, Version):
            version = Version(str(version))
        latest: Dict[str, Optional[str]] = {}
        for name, versions in available.items():
            if version is not None:
                versions = [v for v in versions if _same_series(v, version)]
            latest[name] = str(versions[-1]) if versions else None
        return latest

    @classmethod
    def get_all_available_versions(
        cls, names: Sequence[str], pre: bool = False, venv: Optional[str] = None
    ) -> Dict[str, List[str]]:
        """Each name to its versions, ascending."""
        return {
            name: [str(v) for v in versions]
            for name, versions in cls._available(names, pre, venv).items()
        }
