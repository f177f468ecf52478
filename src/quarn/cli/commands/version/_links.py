"""The files of a project page or a find-links location, and which of them pip would take.

A file counts for a project only as pip's finder counts it: its name belongs to the
project (a wheel's parsed name, an sdist's name part), its kind is one the `no-binary` and
`only-binary` settings allow, a wheel has a tag the target interpreter supports, the
version is valid, and the page's `Requires-Python` admits the target's Python version (a
specifier that does not parse is ignored, as pip ignores it). Yanked files are marked,
for the caller to leave out: pip takes a yanked file only for an exact `==` pin, which a
lookup never makes.

Of the files of one version pip takes the wheel whose tag the interpreter prefers most,
an sdist only where no wheel fits; versions go newest first, and with `prefer-binary`
every version with a wheel before any with an sdist alone (`preferred`). Where the page
does not say the chosen file's Requires-Python, pip learns it from the file's metadata:
`Link.metadata` says whether the index serves that metadata beside the file.
"""

import html.parser
import json
import os
import urllib.parse
from typing import Dict, Iterable, List, Optional, Tuple

from packaging import tags
from packaging.specifiers import InvalidSpecifier, SpecifierSet
from packaging.utils import InvalidWheelFilename, canonicalize_name, parse_wheel_filename
from packaging.version import InvalidVersion, Version

from quarn.cli.pip_settings import Target

JSON_TYPE = "application/vnd.pypi.simple.v1+json"
HTML_TYPES = ("application/vnd.pypi.simple.v1+html", "text/html")
# The archive kinds pip's finder accepts (wheels apart).
SDIST_SUFFIXES = (".tar.gz", ".tgz", ".tar", ".zip", ".tar.bz2", ".tbz", ".tar.xz", ".txz",
                  ".tlz", ".tar.lz", ".tar.lzma")  # fmt: skip


class Link:
    __slots__ = ("filename", "url", "requires_python", "yanked", "metadata")

    def __init__(
        self, url: str, requires_python: Optional[str], yanked: bool, metadata: bool = False
    ) -> None:
        self.url = url
        path = urllib.parse.urlsplit(url).path
        self.filename = urllib.parse.unquote(path.rsplit("/", 1)[-1])
        self.requires_python = requires_python  # None: the page does not say
        self.yanked = yanked
        self.metadata = metadata  # the index serves the file's metadata at URL + ".metadata"

    def __repr__(self) -> str:
        return f"Link({self.filename!r}, yanked={self.yanked})"


class _Anchors(html.parser.HTMLParser):
    def __init__(self, base: str) -> None:
        super().__init__(convert_charrefs=True)
        self.base = base
        self.links: List[Link] = []

    def handle_starttag(self, tag: str, attrs: List[Tuple[str, Optional[str]]]) -> None:
        values = dict(attrs)
        if tag == "base" and values.get("href"):
            self.base = urllib.parse.urljoin(self.base, values["href"] or "")
        elif tag == "a" and values.get("href"):
            url = urllib.parse.urljoin(self.base, values["href"] or "")
            # Any value of either name means the file is there (the older name is the
            # fall-back pip reads too); a hash in it is not checked here.
            metadata = "data-core-metadata" in values or "data-dist-info-metadata" in values
            self.links.append(
                Link(url, values.get("data-requires-python"), "data-yanked" in values, metadata)
            )


def html_links(text: str, base: str) -> List[Link]:
    parser = _Anchors(base)
    parser.feed(text)
    parser.close()
    return parser.links


def json_links(text: str, base: str) -> List[Link]:
    try:
        data = json.loads(text)
    except ValueError as exc:
        raise ValueError(f"the JSON page does not parse ({exc})") from None
    if not isinstance(data, dict) or not isinstance(data.get("files", []), list):
        raise ValueError("the JSON page is not a project page")
    links: List[Link] = []
    for entry in data.get("files", []):
        if not isinstance(entry, dict) or not isinstance(entry.get("url"), str):
            continue
        yanked = entry.get("yanked", False)
        requires = entry.get("requires-python")
        metadata = entry.get("core-metadata")
        if metadata is None:
            metadata = entry.get("dist-info-metadata")
        links.append(
            Link(
                urllib.parse.urljoin(base, entry["url"]),
                requires if isinstance(requires, str) else None,
                yanked is not False and yanked is not None,
                bool(metadata),  # true, or a mapping of hashes
            )
        )
    return links


def page_links(body: bytes, content_type: str, base: str) -> List[Link]:
    """The links of an index page in either form of the simple repository API."""
    text = body.decode("utf-8", "replace")
    if content_type == JSON_TYPE or content_type.endswith("json"):
        return json_links(text, base)
    if content_type not in HTML_TYPES:
        # pip skips such a page; for us it is no index page at all
        raise ValueError(f"its Content-Type {content_type} is not that of an index page")
    if "<" not in text and text.strip():
        raise ValueError("the page is not HTML")
    return html_links(text, base)


def directory_links(path: str) -> List[Link]:
    """A find-links directory: each file in it (not in its subdirectories) is a link."""
    links: List[Link] = []
    for entry in sorted(os.listdir(path)):
        full = os.path.join(path, entry)
        if os.path.isfile(full):
            links.append(Link("file://" + urllib.parse.quote(os.path.abspath(full)), None, False))
    return links


def supported_tags(target: Target, running: bool) -> Dict[tags.Tag, int]:
    """The wheel tags the target interpreter accepts, on this machine's platform, each
    with its rank (0 the one it prefers most)."""
    if running:
        found = list(tags.sys_tags())
    else:
        major, minor = target.version[:2]
        platforms = list(tags.platform_tags())
        found = []
        if target.implementation == "cpython":
            abi = "cp{}{}{}".format(major, minor, "t" if target.threaded else "")
            found += tags.cpython_tags((major, minor), [abi], platforms)
            interpreter = f"cp{major}{minor}"
        else:
            short = {"pypy": "pp", "ironpython": "ip", "jython": "jy"}.get(target.implementation)
            interpreter = f"{short or target.implementation}{major}{minor}"
            found += tags.generic_tags(interpreter, ["none"], platforms)
        found += tags.compatible_tags((major, minor), interpreter, platforms)
    ranks: Dict[tags.Tag, int] = {}
    for tag in found:
        ranks.setdefault(tag, len(ranks))
    return ranks


def _sdist_version(filename: str, project: str) -> Optional[str]:
    lower = filename.lower()
    for suffix in SDIST_SUFFIXES:
        if lower.endswith(suffix):
            stem = filename[: -len(suffix)]
            # pip's rule: the name is the part before the first dash that spells it.
            for i, char in enumerate(stem):
                if char == "-" and canonicalize_name(stem[:i]) == project:
                    return stem[i + 1 :]
            return None
    return None


class Candidate:
    __slots__ = ("version", "yanked", "link", "rank")

    def __init__(self, version: Version, yanked: bool, link: Link, rank: Optional[int]) -> None:
        self.version = version
        self.yanked = yanked
        self.link = link
        self.rank = rank  # of a wheel, its best tag's rank; None for an sdist

    def __repr__(self) -> str:
        return f"Candidate({self.link.filename!r})"


def belongs(link: Link, project: str) -> bool:
    """Whether the file is the project's at all, whatever its tags or version."""
    if link.filename.endswith(".whl"):
        try:
            return parse_wheel_filename(link.filename)[0] == project
        except (InvalidWheelFilename, InvalidVersion):
            stem = link.filename.split("-", 1)[0]
            return canonicalize_name(stem) == project
    return _sdist_version(link.filename, project) is not None


def admits(requires_python: str, python_version: Version) -> bool:
    """Whether a Requires-Python admits the Python version; one that does not parse
    admits every version, as pip ignores it."""
    try:
        return python_version in SpecifierSet(requires_python)
    except InvalidSpecifier:
        return True


def candidates(
    links: Iterable[Link],
    project: str,
    supported: Dict[tags.Tag, int],
    python_version: Optional[Version],
    formats: Tuple[bool, bool] = (True, True),
) -> List[Candidate]:
    """The files pip could install into the target from these links: `formats` says
    whether wheels and sdists may count, and the page's Requires-Python is checked
    against `python_version` (None: not at all, under `ignore-requires-python`)."""
    wheels, sdists = formats
    found: List[Candidate] = []
    for link in links:
        name = link.filename
        rank: Optional[int] = None
        if name.endswith(".whl"):
            if not wheels:
                continue
            try:
                wheel_name, version, _build, wheel_tags = parse_wheel_filename(name)
            except (InvalidWheelFilename, InvalidVersion):
                continue
            ranks = [supported[tag] for tag in wheel_tags if tag in supported]
            if wheel_name != project or not ranks:
                continue
            rank = min(ranks)
        else:
            if not sdists:
                continue
            text = _sdist_version(name, project)
            if text is None:
                continue
            try:
                version = Version(text)
            except InvalidVersion:
                continue
        requires = link.requires_python
        if requires and python_version is not None and not admits(requires, python_version):
            continue
        found.append(Candidate(version, link.yanked, link, rank))
    return found


def preferred(found: Iterable[Candidate], prefer_binary: bool) -> List[Candidate]:
    """The file pip takes for each version, the version pip tries first first."""
    best: Dict[Version, Candidate] = {}
    for candidate in found:
        held = best.get(candidate.version)
        if held is None or _file_key(candidate) > _file_key(held):
            best[candidate.version] = candidate

    def order(candidate: Candidate) -> Tuple[bool, Version]:
        return (prefer_binary and candidate.rank is not None, candidate.version)

    return sorted(best.values(), key=order, reverse=True)


def _file_key(candidate: Candidate) -> Tuple[bool, int]:
    # A wheel over an sdist; of two wheels, the better-ranked tag.
    if candidate.rank is None:
        return (False, 0)
    return (True, -candidate.rank)
