"""The product's available-version index: the versions pip would install, and from where.

For one environment it reads pip's settings as that environment's pip does (see
`quarn.cli.pip_settings`), asks the same locations (the index, the extra indexes and the
find-links locations, or find-links only under `no-index`) the same way (see `_http`)
and keeps the versions of the files pip would take for the environment's interpreter
(see `_links`: their tags, the page's Requires-Python, `no-binary`/`only-binary`), that
the constraint files allow (`_constraints`), and chooses among them as pip does: the
newest version first (with `prefer-binary`, the newest with a wheel), whose file's
metadata admits the interpreter where the page does not say (`_metadata`). One rule is
ours: pre-releases and development releases count only with `pre`, even where pip would
fall back on one.

Speed: every page is read once per process, each by a thread of its own, all started at
once, over at most `_http.MAX_PER_HOST` connections to one server at a time, kept alive
where the server allows it and closed when the lookup ends; `prefetch` starts them while
pip lists the environment. A file's metadata is read only
where the page does not say its Requires-Python, newest candidate first and only as far
as the first that admits the interpreter, the metadata of every name at once, each read
once per process. The HTTP stack and the link rules are imported once, by whichever
thread sets an environment up first and under a lock, before any page thread starts (the
metadata reader likewise, by the thread that starts the first read): no page thread ever
imports anything, so none can see a half-imported module.

Errors: a location that cannot be used (no answer within pip's timeout and retries, a
certificate pip would not trust, plain http to a host that is not trusted, a page that
is no index page) raises `IndexUnavailable` naming it; a required package that no
location has at all raises `ProjectNotFound` naming it and the locations asked. Neither
message shows a password. Why a name has no version at all is `unavailable_reasons`: each
file passed over with its reason (in the log at debug level), summed up in a few words;
`check_required` stops a run whose required package has none.
"""

import logging
import os
import sys
import threading
import time
from typing import (
    Any,
    Callable,
    Dict,
    Iterable,
    List,
    NamedTuple,
    Optional,
    Sequence,
    Set,
    Tuple,
)

from packaging.version import InvalidVersion, Version

from quarn.cli.signals import leave_to_the_main_thread
from quarn.cli.status_line import terminal

# At most this many page threads at the same time. Each page is one small request and the
# product has a few dozen names at most, so the cap only bounds a runaway list; how many
# requests one server gets at once is the HTTP client's limit (`_http.MAX_PER_HOST`).
MAX_WORKERS = 64
# How long a lookup may take before a terminal shows its progress.
PROGRESS_AFTER_SECONDS = 0.5

ACCEPT = (
    "application/vnd.pypi.simple.v1+json, "
    "application/vnd.pypi.simple.v1+html;q=0.2, text/html;q=0.1"
)
# The most a constraint file named by a URL may be (real ones are a few KB); a page's
# limits are `_links`', a metadata file's `_metadata`'s.
TEXT_LIMIT = 8 * 1024 * 1024

logger = logging.getLogger(__name__)


class IndexUnavailable(RuntimeError):
    """A package location pip would use cannot be read, or answered no index page."""


class ProjectNotFound(LookupError):
    """A required package is on none of the package locations pip would use."""


class ReleaseForbidden(LookupError):
    """A release asked for that exists, but whose every file pip's settings forbid."""


class RequiredPackageUnavailable(LookupError):
    """A package the product requires has nothing pip may install in this run: the update
    would remove it and put nothing back."""


def normalize_name(name: str) -> str:
    """The project name as the simple repository API spells it."""
    # Imported here, not with the module: packaging.utils brings packaging.tags (platform,
    # sysconfig...), which only the index's own thread needs, and the main thread imports
    # this module while it starts the run. By the time a page thread calls this, the
    # stack (`_stack`) has imported it: the statement is then a lookup.
    from packaging.utils import canonicalize_name

    return canonicalize_name(name)


def redact(url: str) -> str:
    """The URL with its user name and password replaced by ***."""
    from ._http import redact as _redact

    return _redact(url)


# ---- imports, once ---------------------------------------------------------------------------

_IMPORT_LOCK = threading.Lock()


def _stack() -> Any:
    """The modules the page threads use, imported once and completely, under a lock."""
    with _IMPORT_LOCK:
        # The socket layer looks the idna codec up (an import) on its first host name.
        import encodings.idna  # noqa: F401

        from quarn.cli import pip_settings as _pip_settings

        from . import _http, _links

        return _http, _links, _pip_settings


def _metadata_reader() -> Any:
    """The reader of a file's metadata (zip, tar and email parsing: some 15 ms of imports
    that a lookup whose pages say Requires-Python never needs), imported once under the
    lock by the thread that starts the first read, never by a read's own thread."""
    with _IMPORT_LOCK:
        from . import _metadata

        return _metadata


# ---- which locations -------------------------------------------------------------------------


def _pip_default_index() -> Optional[str]:
    with _IMPORT_LOCK:
        try:
            from pip._internal.models.index import PyPI  # pip's own default, not ours to write
        except ImportError:
            return None
    return str(PyPI.simple_url)


def _find_links_location(entry: str) -> str:
    """A find-links entry as a URL or an absolute path, as pip resolves it."""
    if "://" in entry or entry.startswith("file:"):
        return entry
    return os.path.abspath(os.path.expanduser(entry))


def index_urls(venv: Optional[str] = None) -> List[str]:
    """The indexes pip would ask for an environment: the main one, then the extra ones."""
    _, _, settings_module = _stack()
    settings = settings_module.Settings(venv)
    urls = settings.index_urls(None if settings.index_url else _pip_default_index())
    if not urls and not settings.no_index:
        raise IndexUnavailable("no package index is configured and pip's default index is unknown")
    return urls


def index_locations(venv: Optional[str] = None) -> List[str]:
    """The index URLs and find-links locations pip would use for the environment, in pip's
    order, with their passwords redacted (for messages)."""
    http, _, settings_module = _stack()
    settings = settings_module.Settings(venv)
    urls = settings.index_urls(None if settings.index_url else _pip_default_index())
    return [http.redact(u) for u in urls] + [
        http.redact(_find_links_location(entry)) for entry in settings.find_links
    ]


class _Setup:
    """Everything a lookup for one environment needs before its first page."""

    def __init__(self, venv: Optional[str]) -> None:
        self.http, self.links, settings_module = _stack()
        self.settings = settings = settings_module.Settings(venv)
        self.indexes = settings.index_urls(None if settings.index_url else _pip_default_index())
        if not self.indexes and not settings.no_index:
            raise IndexUnavailable(
                "no package index is configured and pip's default index is unknown"
            )
        self.find_links = [_find_links_location(entry) for entry in settings.find_links]
        self.client = self.http.Client(settings, self.indexes)
        self.budget = self.links.Budget()  # what the pages of this lookup keep, in all
        target = settings.target
        # None: no Requires-Python counts (ignore-requires-python).
        self.python_version: Optional[Version] = None
        if not settings.ignore_requires_python:
            self.python_version = Version(".".join(str(part) for part in target.version))
        self.supported = self.links.supported_tags(target, running=not venv)
        self.constraints: Dict[str, Any] = {}
        if settings.constraint_files:
            with _IMPORT_LOCK:
                from . import _constraints
            self.constraints = _constraints.read(settings.constraint_files, target, self._text)

    def _text(self, url: str) -> str:
        """A constraint file named by an http(s) URL, read as the pages are."""
        try:
            response = self.client.get(
                url, "text/plain, */*", None, TEXT_LIMIT, "a constraint file"
            )
        except self.http.FetchError as exc:
            raise OSError(f"{exc}") from None
        if response.status != 200:
            raise OSError(f"HTTP status {response.status}")
        return response.body.decode("utf-8", "replace")

    def locations(self) -> List[str]:
        return [self.http.redact(u) for u in self.indexes + self.find_links]


class _Once:
    """A value made once by the first thread that asks; the others wait for it."""

    def __init__(self) -> None:
        self.done = threading.Event()
        self.value: Any = None
        self.error: Optional[BaseException] = None

    def make(self, maker: Callable[[], Any]) -> None:
        try:
            self.value = maker()
        except BaseException as exc:  # handed to whoever waits for it
            self.error = exc
        finally:
            self.done.set()

    def result(self) -> Any:
        self.done.wait()
        if self.error is not None:
            raise self.error
        return self.value


# ---- reading pages ---------------------------------------------------------------------------


class _PageResult:
    __slots__ = ("found", "links")

    def __init__(self, found: bool, links: List[Any]) -> None:
        self.found = found  # the location has a page for the project
        self.links = links


def _read_file_location(setup: _Setup, path: str, project_page: bool, kept: Any) -> _PageResult:
    links = setup.links
    if os.path.isdir(path):
        index_html = os.path.join(path, "index.html")
        if project_page:
            if not os.path.isfile(index_html):
                return _PageResult(False, [])
            path = index_html
        else:
            return _PageResult(True, links.directory_links(path))
    import urllib.parse  # imported by the stack already (see normalize_name)

    try:
        with open(path, "rb") as page:
            chunks = setup.http.file_chunks(page, path, links.PAGE_LIMIT, "an index page")
            links.read_local_page(chunks, "file://" + urllib.parse.quote(path), kept)
    except (FileNotFoundError, NotADirectoryError):
        return _PageResult(False, [])
    return _PageResult(True, kept.links())


def _read(setup: _Setup, url: str, name: Optional[str]) -> _PageResult:
    """The project page of `name` on the index `url`, or (`name` None) the find-links
    location `url`, as pip would read it, within the limits of `_links`."""
    if name is None:
        where = f"the find-links location {redact(url)}"
        kept = setup.links.Kept(setup.budget)
    else:
        where = f"the package index {redact(url)} for {name}"
        project = normalize_name(name)
        url = url.rstrip("/") + "/" + project + "/"
        formats = setup.settings.formats.allowed(project)
        kept = setup.links.Kept(
            setup.budget, project, setup.supported, setup.python_version, formats
        )
    project_page = name is not None
    try:
        if "://" not in url:
            return _read_file_location(setup, url, project_page, kept)
        import urllib.parse  # imported by the stack already (see normalize_name)

        parts = urllib.parse.urlsplit(url)
        if parts.scheme == "file":
            path = urllib.parse.unquote(parts.path)
            return _read_file_location(setup, path, project_page, kept)
        if parts.scheme not in ("http", "https"):
            raise IndexUnavailable(f"{where}: unsupported URL scheme {parts.scheme!r}")
        with setup.client.open(url, ACCEPT) as response:
            if response.status in (404, 410):
                return _PageResult(False, [])
            if response.status != 200:
                raise IndexUnavailable(f"cannot use {where}: HTTP status {response.status}")
            url = response.url
            chunks = response.chunks(setup.links.PAGE_LIMIT, "an index page")
            setup.links.read_page(chunks, response.content_type, url, kept)
    except setup.http.FetchError as exc:  # one past its size among them
        raise IndexUnavailable(f"cannot use {where}: {exc}") from None
    except setup.links.PageRefused as exc:
        raise IndexUnavailable(f"cannot use {where}: {redact(url)} {exc}") from None
    except ValueError as exc:
        raise IndexUnavailable(f"{where} answered garbage: {exc}") from None
    except OSError as exc:  # a client certificate that does not load, for one
        raise IndexUnavailable(f"cannot use {where}: {exc}") from None
    return _PageResult(True, kept.links())


class _Job:
    """One read, made once by a daemon thread of its own (a lookup nobody waits for never
    holds up the exit); at most MAX_WORKERS of them at the same time."""

    _slots = threading.BoundedSemaphore(MAX_WORKERS)

    def __init__(self, name: str, work: Callable[[], Any]) -> None:
        self.once = _Once()
        self._work = work
        threading.Thread(target=self._run, name=name, daemon=True).start()

    def _run(self) -> None:
        leave_to_the_main_thread()  # imported beforehand: a page thread imports nothing
        with self._slots:
            self.once.make(self._work)


class _Page(_Job):
    """One page of one location."""

    def __init__(self, setup: _Setup, url: str, name: Optional[str]) -> None:
        super().__init__(f"index {name or url}", lambda: _read(setup, url, name))


class _Metadata(_Job):
    """The Requires-Python of one file, from its metadata (None: it says none)."""

    def __init__(self, setup: _Setup, link: Any, what: str) -> None:
        super().__init__(
            f"index metadata of {link.filename}", lambda: _requires(setup, link, what)
        )


def _requires(setup: _Setup, link: Any, what: str) -> Optional[str]:
    """`what` names the file's package and version in words ("quarn.beta 21.2.0"), for the
    error a user reads before its URL."""
    reader = _metadata_reader()  # imported by the thread that started this one
    try:
        return reader.requires_python(link, setup.client)  # type: ignore[no-any-return]
    except reader.Refused:
        # pip takes the file on what its page says and is refused it when it fetches it:
        # the file counts as one that says nothing, and the fetch before the question
        # ends the run with pip's own reason.
        return None
    except (reader.MetadataError, OSError) as exc:
        where = redact(link.url.split("#", 1)[0])
        raise IndexUnavailable(f"cannot read the metadata of {what} ({where}): {exc}") from None


class _Progress:
    """A line on a terminal while a lookup takes more than a moment."""

    def __init__(self, total: int) -> None:
        self.total = total
        self.start = time.monotonic()
        self.shown = False
        self.stream = sys.stderr
        self.enabled = terminal(self.stream)

    def update(self, done: int) -> None:
        if self.enabled and time.monotonic() - self.start >= PROGRESS_AFTER_SECONDS:
            self.stream.write(f"\rLooking up versions: {done}/{self.total}")
            self.stream.flush()
            self.shown = True

    def close(self) -> None:
        if self.shown:
            self.stream.write("\r\033[K")
            self.stream.flush()


def _unique(names: Sequence[str]) -> List[str]:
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


def _written_request(version: Version) -> Optional[str]:
    """The request as the user wrote it when it has a third release number and is read as
    the series of `version` ("22.1.0", "22.1.3" for 22.1); else None."""
    from quarn.cli.session_log import session

    written = session.requested if session.requested is not None else str(version)
    try:
        parsed = Version(written)
    except InvalidVersion:
        return None
    if len(parsed.release) < 3 or not _same_series(parsed, version):
        return None
    return written


def _say_series(version: Version, latest: Dict[str, Optional[str]]) -> None:
    """A request written with a third number means its whole series (22.1.0 is 22.1.x):
    said, with the release it installs, where any name has one."""
    written = _written_request(version)
    found = {name: v for name, v in latest.items() if v is not None}
    if written is None or not found:
        return
    release = tuple(version.release) + (0,)
    series = f"{release[0]}.{release[1]}"
    if len(set(found.values())) == 1:
        installs = f"{next(iter(found.values()))} is installed"
    else:
        installs = ", ".join(f"{name} {v}" for name, v in found.items()) + " are installed"
    logger.warning(f"{written} is read as the {series} series: {installs}")


def _required() -> Set[str]:
    try:
        from quarn.package_data import get_required_packages
    except ImportError:
        return set()
    return {normalize_name(name) for name in get_required_packages()}


# ---- why a name has nothing to offer ------------------------------------------------------


class _Passed(NamedTuple):
    """A file of a project that the lookup passed over, and why: `kind` is one of
    `_PASSED_OVER`, `detail` its specifier or file kind."""

    filename: str
    kind: str
    detail: str


_Why = Dict[str, List[_Passed]]

# Each reason a file is passed over, in the order a summary names them, with what it says
# of one file and of several.
_PASSED_OVER = {
    "yanked": ("is yanked", "are yanked"),
    "python": ("requires Python {detail}, not {python}", "require Python {detail}, not {python}"),
    "interpreter": (
        "is a wheel for another interpreter or platform than Python {python} here",
        "are wheels for another interpreter or platform than Python {python} here",
    ),
    "wheel": (
        "is a wheel, which pip's setting no-binary forbids",
        "are wheels, which pip's setting no-binary forbids",
    ),
    "sdist": (
        "is a source distribution, which pip's setting only-binary forbids",
        "are source distributions, which pip's setting only-binary forbids",
    ),
    "constraint": (
        "is a version the constraint {detail} rejects",
        "are versions the constraint {detail} rejects",
    ),
}


def _passed_over(setup: _Setup, project: str, links: List[Any], taken: List[Any]) -> List[_Passed]:
    """Why the finder passed over each file of the project that it did not take: its rules
    let through one at a time, by `_links.candidates` itself, their one owner."""
    from ._links import belongs, candidates

    kept = {id(f.link) for f in taken}
    rest = [link for link in links if id(link) not in kept and belongs(link, project)]
    if not rest:
        return []
    fits = {id(f.link) for f in candidates(rest, project, setup.supported, None)}
    python = setup.python_version
    admitted = {id(f.link) for f in candidates(rest, project, setup.supported, python)}
    passed = []
    for link in rest:
        if id(link) not in fits:
            passed.append(_Passed(link.filename, "interpreter", ""))
        elif id(link) not in admitted:
            passed.append(_Passed(link.filename, "python", link.requires_python or ""))
        else:
            kind = "wheel" if link.filename.endswith(".whl") else "sdist"
            passed.append(_Passed(link.filename, kind, ""))
    return passed


def _said(kind: str, detail: str, python: str, several: bool) -> str:
    return _PASSED_OVER[kind][several].format(detail=detail, python=python)


def _summary(passed: List[_Passed], python: str) -> str:
    """What the files passed over of one name say, in a few words: "all 7 of its files are
    yanked", "of its 3 files, 2 are yanked and 1 requires Python >=3.99, not 3.8.18"."""
    groups: Dict[Tuple[str, str], int] = {}
    for one in passed:
        key = (one.kind, one.detail)
        groups[key] = groups.get(key, 0) + 1
    order = list(_PASSED_OVER)
    keys = sorted(groups, key=lambda key: (order.index(key[0]), key[1]))
    total = len(passed)
    if len(keys) == 1:
        kind, detail = keys[0]
        if total == 1:
            return "its only file " + _said(kind, detail, python, False)
        return f"all {total} of its files " + _said(kind, detail, python, True)
    parts = [f"{groups[key]} " + _said(key[0], key[1], python, groups[key] > 1) for key in keys]
    return f"of its {total} files, " + ", ".join(parts[:-1]) + " and " + parts[-1]


def check_required(
    names: Sequence[str],
    required: Sequence[str],
    index: Any,
    pre: bool = False,
    venv: Optional[str] = None,
) -> None:
    """Stops a run before its plan when a package the product requires (`required`) is
    among `names`, those its lookup found no version for, and the version index (`index`)
    says the run may install no file of it at all: the update would remove it and put
    nothing back. An optional package, or a required one that lacks only the release asked
    for, is left to the plan, which names it as skipped."""
    wanted = {normalize_name(name) for name in required}
    missing = [name for name in names if normalize_name(str(name)) in wanted]
    if not missing:
        return
    reasons = index.unavailable_reasons(missing, pre=pre, venv=venv)
    for name in missing:
        why = reasons.get(name)
        if why:
            raise RequiredPackageUnavailable(
                f"{name}, a package the product requires, has no release pip may install: "
                f"{why}; nothing was changed"
            )


def _refuse_forbidden_release(
    index: Any, names: Sequence[str], version: Version, pre: bool, venv: Optional[str]
) -> None:
    """A release asked for that no name has a file of pip may take, where a binary rule of
    pip's settings is what forbids one: the run stops and says so, instead of calling the
    release one that does not exist."""
    reasons = index.unavailable_reasons(names, pre=pre, venv=venv, version=version)
    for name in names:
        why = reasons.get(name)
        if why:
            raise ReleaseForbidden(
                f"{name} {version} has no file pip may install: {why}; nothing was changed"
            )


def _file_version(filename: str, project: str) -> Optional[Version]:
    """The version a file's name gives, for the project; None where it gives none."""
    from packaging.utils import InvalidWheelFilename, parse_wheel_filename

    from ._links import _sdist_version

    try:
        if filename.endswith(".whl"):
            return parse_wheel_filename(filename)[1]
        text = _sdist_version(filename, project)
        return Version(text) if text is not None else None
    except (InvalidWheelFilename, InvalidVersion):
        return None


class CheckAvailableVersions:
    """Versions of the product's packages, as pip would find them for an environment.

    Used as the class itself: the operations are class methods, and the pages read are
    kept for the life of the process (`_pages.clear()` forgets them, and the settings).
    """

    _pages: Dict[Tuple[Any, ...], Any] = {}
    _lock = threading.Lock()

    @classmethod
    def _setup(cls, venv: Optional[str]) -> _Setup:
        key = ("setup", venv)
        with cls._lock:
            once = cls._pages.get(key)
            mine = once is None
            if mine:
                once = cls._pages[key] = _Once()
        if mine:
            once.make(lambda: _Setup(venv))
        return once.result()  # type: ignore[no-any-return]

    @classmethod
    def _start(
        cls, names: Sequence[str], venv: Optional[str]
    ) -> Tuple[_Setup, Dict[str, List[_Page]], List[_Page]]:
        setup = cls._setup(venv)
        pages: Dict[str, List[_Page]] = {}
        with cls._lock:
            find_links = []
            for location in setup.find_links:
                key = ("find-links", venv, location)
                if key not in cls._pages:
                    cls._pages[key] = _Page(setup, location, None)
                find_links.append(cls._pages[key])
            for name in _unique(names):
                pages[name] = []
                for index in setup.indexes:
                    key = ("page", venv, index, normalize_name(name))
                    if key not in cls._pages:
                        cls._pages[key] = _Page(setup, index, name)
                    pages[name].append(cls._pages[key])
        return setup, pages, find_links

    @classmethod
    def _close(cls, venv: Optional[str]) -> None:
        """The end of a lookup: the connections it kept open are closed."""
        with cls._lock:
            once = cls._pages.get(("setup", venv))
        if once is not None and once.done.is_set() and once.error is None:
            once.value.client.close()

    @classmethod
    def prefetch(cls, names: Sequence[str], venv: Optional[str] = None) -> None:
        """Starts reading the pages of `names` and returns at once: the settings, the
        imports and the page threads are all done by a thread of its own. Any error waits
        for the lookup itself."""

        def run() -> None:
            leave_to_the_main_thread()
            try:
                cls._start(names, venv)
            except Exception:  # noqa: S110 - the lookup meets the same error and says it
                pass

        names = list(names)
        threading.Thread(target=run, name="prefetch of versions", daemon=True).start()

    @classmethod
    def _candidates(
        cls, names: Sequence[str], venv: Optional[str], why: Optional[_Why] = None
    ) -> Tuple[_Setup, Dict[str, List[Any]]]:
        """Each name to the files pip could take, one for each version (pre-releases
        included), in the order pip tries them; the metadata is not read yet. With `why`,
        each file passed over is added to `why[name]` with its reason."""
        from ._links import belongs, candidates, preferred

        setup, pages, find_links = cls._start(names, venv)
        every = [page for group in pages.values() for page in group] + find_links
        progress = _Progress(len(every))
        try:
            while not all(page.once.done.wait(0.1) for page in every):
                progress.update(sum(page.once.done.is_set() for page in every))
        finally:
            progress.close()
        flat = [link for page in find_links for link in page.once.result().links]
        required = _required()
        settings = setup.settings
        result: Dict[str, List[Any]] = {}
        for name, group in pages.items():
            project = normalize_name(name)
            links = list(flat)
            found = any(belongs(link, project) for link in flat)
            for page in group:
                answer = page.once.result()
                found = found or answer.found
                links += answer.links
            if not found and project in required:
                raise ProjectNotFound(
                    f"{name} is on none of the package locations pip would use: "
                    + (", ".join(setup.locations()) or "none (no-index and no find-links)")
                )
            formats = settings.formats.allowed(project)
            taken = candidates(links, project, setup.supported, setup.python_version, formats)
            files = [f for f in taken if not f.yanked]
            constraint = setup.constraints.get(project)
            if constraint is not None:
                allowed = [f for f in files if constraint.contains(f.version, prereleases=True)]
                for rejected in {f.version for f in files} - {f.version for f in allowed}:
                    logger.debug(f"{name} {rejected}: the constraint {constraint} rejects it")
                if why is not None:
                    kept = {id(f) for f in allowed}
                    why[name] += [
                        _Passed(f.link.filename, "constraint", str(constraint))
                        for f in files
                        if id(f) not in kept
                    ]
                files = allowed
            if why is not None:
                why[name] += [_Passed(f.link.filename, "yanked", "") for f in taken if f.yanked]
                why[name] += _passed_over(setup, project, links, taken)
            result[name] = preferred(files, settings.prefer_binary)
        return setup, result

    @classmethod
    def _admitted(
        cls,
        setup: _Setup,
        venv: Optional[str],
        ranked: Dict[str, List[Any]],
        first_only: bool,
        why: Optional[_Why] = None,
    ) -> Dict[str, List[Any]]:
        """Of each name's files, those whose metadata admits the target's Python, where the
        page did not say: with `first_only`, only the first such (checking the files in
        order, as far as needed), else all; the metadata of every name read at once."""
        from ._links import admits

        position = {name: 0 for name in ranked}
        admitted: Dict[str, List[Any]] = {name: [] for name in ranked}
        while position:
            reads = {}
            for name, at in position.items():
                step = 1 if first_only else len(ranked[name])
                files = ranked[name][at : at + step]
                reads[name] = [(f, cls._metadata(setup, venv, f, name)) for f in files]
            for name, pairs in reads.items():
                position[name] += len(pairs)
                for candidate, read in pairs:
                    requires = read.once.result() if read is not None else None
                    if requires is None or admits(requires, setup.python_version):
                        admitted[name].append(candidate)
                    else:
                        logger.debug(
                            f"{candidate.link.filename}: its metadata's Requires-Python "
                            f"{requires} does not admit Python {setup.python_version}"
                        )
                        if why is not None:
                            why[name].append(_Passed(candidate.link.filename, "python", requires))
                done = position[name] >= len(ranked[name])
                if done or (first_only and admitted[name]):
                    del position[name]
        return admitted

    @classmethod
    def _metadata(
        cls, setup: _Setup, venv: Optional[str], candidate: Any, name: str
    ) -> Optional[_Job]:
        """The read of the file's Requires-Python from its metadata (a file of `name`),
        started where it is needed: not where the page says it or none counts."""
        if candidate.link.requires_python or setup.python_version is None:
            return None
        key = ("metadata", venv, candidate.link.url.split("#", 1)[0])
        _metadata_reader()  # here, before the read's thread starts
        with cls._lock:
            if key not in cls._pages:
                what = f"{name} {candidate.version}"
                cls._pages[key] = _Metadata(setup, candidate.link, what)
            return cls._pages[key]  # type: ignore[no-any-return]

    @classmethod
    def _hint(cls, choices: Dict[str, List[Version]], version: Optional[Version]) -> None:
        """Tells where only pre-releases match, since they count only with --pre."""
        only_pre = []
        for name, versions in choices.items():
            matching = [v for v in versions if version is None or _same_series(v, version)]
            if matching and all(v.is_prerelease for v in matching):
                only_pre.append(f"{name} {max(matching)}")
        if only_pre:
            what = str(version) if version is not None else "a release"
            logger.warning(
                f"Only pre-releases match {what} ({', '.join(only_pre)}): "
                "add --pre to install them."
            )

    @classmethod
    def get_latest_version(
        cls,
        names: Sequence[str],
        version: Optional[Version] = None,
        pre: bool = False,
        venv: Optional[str] = None,
    ) -> Dict[str, Optional[str]]:
        """For each name, the version pip would take (of the requested series), or None."""
        if version is not None and not isinstance(version, Version):
            version = Version(str(version))
        try:
            latest = cls._latest(names, version, pre, venv)
        finally:
            cls._close(venv)
        if version is not None:
            if latest and all(found is None for found in latest.values()):
                _refuse_forbidden_release(cls, names, version, pre, venv)
            _say_series(version, latest)
        return latest

    @classmethod
    def _latest(
        cls, names: Sequence[str], version: Optional[Version], pre: bool, venv: Optional[str]
    ) -> Dict[str, Optional[str]]:
        setup, found = cls._candidates(names, venv)
        ranked = {
            name: [
                f for f in files
                if (version is None or _same_series(f.version, version))
                and (pre or not f.version.is_prerelease)
            ]
            for name, files in found.items()
        }  # fmt: skip
        chosen = cls._admitted(setup, venv, ranked, first_only=True)
        latest: Dict[str, Optional[str]] = {
            name: str(files[0].version) if files else None for name, files in chosen.items()
        }
        if not pre:
            cls._hint(
                {n: _versions(files) for n, files in found.items() if latest[n] is None}, version
            )
        return latest

    @classmethod
    def unavailable_reasons(
        cls,
        names: Sequence[str],
        pre: bool = False,
        venv: Optional[str] = None,
        version: Optional[Version] = None,
    ) -> Dict[str, Optional[str]]:
        """For each name, why this run may install no file of it at all, whatever the
        version (pre-releases count only with `pre`): a few words for a message, made of
        the reason of each file passed over (each also in the log, at debug level). None
        for a name that some file of some version is there for.

        With `version`, only the files of its series count, and a name has a reason only
        where a binary rule (`no-binary`, `only-binary`) passed over one of them: the
        release is there, and the settings forbid it."""
        try:
            why: _Why = {name: [] for name in names}
            setup, found = cls._candidates(names, venv, why)
            if version is not None:
                found = {n: [f for f in files if _same_series(f.version, version)]
                         for n, files in found.items()}  # fmt: skip
                for name in names:
                    project = normalize_name(name)
                    why[name] = [
                        one for one in why[name]
                        if (v := _file_version(one.filename, project)) is not None
                        and _same_series(v, version)
                    ]  # fmt: skip
            final = {n: [f for f in files if pre or not f.version.is_prerelease]
                     for n, files in found.items()}  # fmt: skip
            admitted = cls._admitted(setup, venv, final, first_only=True, why=why)
            rest = {n: [f for f in files if f not in final[n]]
                    for n, files in found.items() if not admitted[n]}  # fmt: skip
            pre_only = cls._admitted(setup, venv, rest, first_only=True, why=why)
        finally:
            cls._close(venv)
        python = ".".join(str(part) for part in setup.settings.target.version)
        reasons: Dict[str, Optional[str]] = {}
        for name in found:
            for one in why[name]:
                logger.debug(
                    f"{name}: {one.filename} " + _said(one.kind, one.detail, python, False)
                )
            if admitted[name]:
                reasons[name] = None
            elif version is not None:
                forbidden = any(one.kind in ("wheel", "sdist") for one in why[name])
                reasons[name] = _summary(why[name], python) if forbidden else None
            elif pre_only.get(name):
                reasons[name] = (
                    f"it has only pre-releases ({pre_only[name][0].version}), which count "
                    "only with --pre"
                )
            elif why[name]:
                reasons[name] = _summary(why[name], python)
            else:
                locations = ", ".join(setup.locations()) or "none"
                reasons[name] = f"no package location pip would use has a file of it ({locations})"
        return reasons

    @classmethod
    def get_all_available_versions(
        cls, names: Sequence[str], pre: bool = False, venv: Optional[str] = None
    ) -> Dict[str, List[str]]:
        """Each name to the versions pip could take, ascending."""
        try:
            setup, found = cls._candidates(names, venv)
            ranked = {
                name: [f for f in files if pre or not f.version.is_prerelease]
                for name, files in found.items()
            }
            admitted = cls._admitted(setup, venv, ranked, first_only=False)
        finally:
            cls._close(venv)
        available = {name: [str(v) for v in _versions(files)] for name, files in admitted.items()}
        # Asked only when a request matches no version: the run's report says which exist.
        from quarn.cli import report

        report.note_available(v for versions in available.values() for v in versions)
        return available


def _versions(files: Iterable[Any]) -> List[Version]:
    return sorted({f.version for f in files})


class FileTaken(NamedTuple):
    """The file pip would take for a requirement: its version, and whether it is an sdist
    (which pip builds, running its code)."""

    version: str
    sdist: bool


def files_taken(
    requirements: Sequence[str], venv: Optional[str] = None
) -> Dict[str, Optional[FileTaken]]:
    """For each requirement text (`quarn.beta==22.1.0`, `brask.one>=22`), the file pip would
    install for it alone into the environment: from the same locations, under the same
    settings (`no-binary`/`only-binary` included) and by the same choice as the lookup,
    with pre-releases only where the specifier names one or nothing else matches, as pip
    takes them. None where no file matches (pip's own error then says why)."""
    from packaging.requirements import Requirement

    wanted = {text: Requirement(text) for text in requirements}
    index = CheckAvailableVersions
    try:
        setup, found = index._candidates([r.name for r in wanted.values()], venv)
        ranked: Dict[str, List[Any]] = {}
        for text, requirement in wanted.items():
            files = found[requirement.name]
            matching = set(requirement.specifier.filter(f.version for f in files))
            ranked[text] = [f for f in files if f.version in matching]
        chosen = index._admitted(setup, venv, ranked, first_only=True)
    finally:
        index._close(venv)
    return {
        text: FileTaken(str(files[0].version), files[0].rank is None) if files else None
        for text, files in chosen.items()
    }
