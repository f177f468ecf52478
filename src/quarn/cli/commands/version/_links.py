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

A page is parsed as it comes (`read_page`), in either form, never held whole: the HTML as
the standard library's parser, pip's own, parses it, fed piece by piece (its plainest
tags, which it reads the same way in every version, are read by one regular expression
where it holds nothing back); the JSON by a reader of its own that walks the document as
it arrives and hands each file entry, small as they are, to the standard library's
decoder (so that it accepts and refuses what `json.loads` does). What a page may be (none of the biggest real
projects comes near, their pages being tens of MB, some 100,000 files): PAGE_LIMIT bytes,
MAX_FILES files, and no single construct (a tag, a comment, a JSON value) longer than
CONSTRUCT_LIMIT. What is kept of it (`Kept`): every file, while the lookup's pages keep
fewer than FOLD_AT in all; past that, of a project page, only the file pip would take of
each version (the files pip could never take, and those a better file of the same version
beats, are dropped as they are parsed). The lookup keeps at most MAX_KEPT in all. A page
past any of these is refused (`PageRefused`), with the limit in its message.
"""

import codecs
import html.parser
import json
import os
import re
import threading
import urllib.parse
from html import unescape
from typing import Any, Dict, Iterable, Iterator, List, Optional, Tuple

from packaging import tags
from packaging.specifiers import InvalidSpecifier, SpecifierSet
from packaging.utils import InvalidWheelFilename, canonicalize_name, parse_wheel_filename
from packaging.version import InvalidVersion, Version

from quarn.cli.pip_settings import Target

from ._http import size_text

JSON_TYPE = "application/vnd.pypi.simple.v1+json"
HTML_TYPES = ("application/vnd.pypi.simple.v1+html", "text/html")
# The archive kinds pip's finder accepts (wheels apart).
SDIST_SUFFIXES = (".tar.gz", ".tgz", ".tar", ".zip", ".tar.bz2", ".tbz", ".tar.xz", ".txz",
                  ".tlz", ".tar.lz", ".tar.lzma")  # fmt: skip

# The most an index page may be: some ten times the biggest real project pages (tens of MB),
# and still read within the tool's memory, as it is parsed as it comes.
PAGE_LIMIT = 256 * 1024 * 1024
# The most files a page may list: some ten times the most a real project has (about a
# hundred thousand, for those with a hundred wheels a release); the bound of a page's time.
MAX_FILES = 2_000_000
# The longest tag, comment, text of a <script> or JSON value a page may hold: a file's entry
# is a few hundred bytes; a longer construct is gathered whole by the parser before it ends.
CONSTRUCT_LIMIT = 1024 * 1024
# Files kept of the lookup's pages in all: the bound of its memory (each costs about a KB
# while the lookup chooses), some tens of times the versions of the biggest real project.
MAX_KEPT = 100_000
# Up to this many files in all, a page's files are kept as they are; past it, of each
# version of a project page only the file pip would take.
FOLD_AT = 20_000
# A body's bytes to text as they come (the codec found now: a page thread imports nothing).
_DECODER = codecs.getincrementaldecoder("utf-8")


class PageRefused(Exception):
    """A page past one of the lookup's limits; `str()` says which, after the page's URL."""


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
    def __init__(self, base: str, kept: "Kept") -> None:
        super().__init__(convert_charrefs=True)
        self.base = base
        self.links = kept

    def updatepos(self, i: int, j: int) -> int:
        # The parser counts lines and columns as it goes, for positions that only its own
        # errors would name: nothing here asks for them (`getpos`), and a page is long.
        return j

    def handle_starttag(self, tag: str, attrs: List[Tuple[str, Optional[str]]]) -> None:
        if tag not in ("a", "base"):
            return
        values = dict(attrs)
        if tag == "base" and values.get("href"):
            self.base = urllib.parse.urljoin(self.base, values["href"] or "")
        elif tag == "a" and values.get("href"):
            # Any value of either name means the file is there (the older name is the
            # fall-back pip reads too); a hash in it is not checked here.
            metadata = "data-core-metadata" in values or "data-dist-info-metadata" in values
            self.links.offer(
                values["href"] or "",
                self.base,
                values.get("data-requires-python"),
                "data-yanked" in values,
                metadata,
            )


def read_local_page(chunks: Iterable[bytes], base: str, kept: "Kept") -> None:
    """An HTML page of this machine (a find-links file, a file:// index) parsed as it is
    read, each link handed to `kept` (as pip reads such a page: HTML, whatever it holds)."""
    _html(_texts(chunks), base, kept, any_text=True)


# Text, then the plainest tags, which the standard library's parser reads the same way in
# every version (so that a page of them needs none of its work): a start tag of a letter and
# letters or digits, whose attributes are a name alone or a name="value" with no quote or
# "<" in the value (its character references replaced, as the parser does), one space
# apart; an end tag.
_SPACES = "[ \t\n\r\f]"
_PLAIN_TAG = re.compile(
    rf"[^<]*(?P<tag><(?:(?P<name>[a-zA-Z][a-zA-Z0-9]*)(?P<attrs>(?:{_SPACES}+[a-zA-Z_:]"
    rf'[-a-zA-Z0-9_:.]*(?:="[^"<]*")?)*){_SPACES}*/?|/[a-zA-Z][a-zA-Z0-9]*{_SPACES}*)>)'
)
_PLAIN_ATTR = re.compile(rf'{_SPACES}+([a-zA-Z_:][-a-zA-Z0-9_:.]*)(?:(=)"([^"<]*)")?')
# The elements whose text the parser reads otherwise (as CDATA or RCDATA, in some versions).
_TEXT_ELEMENTS = ("script", "style", "textarea", "title", "xmp", "iframe", "noembed",
                  "noframes", "noscript", "plaintext")  # fmt: skip


def _plain(parser: "_Anchors", text: str) -> int:
    """Reads the plain tags (`_PLAIN_TAG`) at the start of `text` as the parser would,
    handing the start tags to it; where they end."""
    at = 0
    match = _PLAIN_TAG.match
    handle = parser.handle_starttag
    while True:
        found = match(text, at)
        if found is None:
            return at
        name = found.group("name")
        if name is not None:
            name = name.lower()
            if name in _TEXT_ELEMENTS:
                return found.start("tag")
            if name in ("a", "base"):
                attrs = [(key.lower(), (unescape(value) if "&" in value else value) if equals
                          else None)
                         for key, equals, value in _PLAIN_ATTR.findall(found.group("attrs"))]  # fmt: skip
                handle(name, attrs)
        at = found.end()


def _html(texts: Iterable[str], base: str, kept: "Kept", any_text: bool = False) -> None:
    """Parses the page as the standard library's parser does, fed piece by piece: where
    the parser holds nothing back, the plain tags are read here (faster, and the same), up
    to anything else, which the parser reads until it holds nothing back again."""
    parser = _Anchors(base, kept)
    tags = text = False
    held = ""  # the start of a tag that the last piece ended in
    for piece in texts:
        tags = tags or "<" in piece
        text = text or bool(piece.strip())
        piece = held + piece
        held = ""
        if not parser.rawdata and getattr(parser, "cdata_elem", None) is None:
            at = piece.find("<", _plain(parser, piece))
            if at < 0:
                continue  # text alone
            piece = piece[at:]
            if ">" not in piece:
                held = piece
                _check(held)
                continue
        parser.feed(piece)
        _check(parser.rawdata)
        rest = parser.rawdata
        if (
            rest
            and getattr(parser, "cdata_elem", 0) is None
            and ("<" not in rest or (rest[0] == "<" and ">" not in rest))
        ):
            # Text the parser keeps for a character reference it may end in, or the start
            # of a tag: read on here.
            parser.rawdata = ""
            held = rest if rest[0] == "<" else ""
    if held:
        parser.feed(held)
    parser.close()
    if text and not tags and not any_text:
        raise ValueError("the page is not HTML")


def _check(held: str) -> None:
    # What is held back is one construct whose end has not come yet.
    if len(held) > CONSTRUCT_LIMIT:
        raise PageRefused(
            f"holds a tag, comment or script longer than {size_text(CONSTRUCT_LIMIT)}, "
            "the most the lookup reads of one"
        )


def html_links(text: str, base: str) -> List[Link]:
    kept = Kept()
    _html([text], base, kept, any_text=True)
    return kept.links()


def json_links(text: str, base: str) -> List[Link]:
    kept = Kept()
    _JsonPage(iter([text]), base, kept).parse()
    return kept.links()


def read_page(chunks: Iterable[bytes], content_type: str, base: str, kept: "Kept") -> None:
    """Parses an index page in either form of the simple repository API as its body comes
    (`chunks`, at most PAGE_LIMIT bytes in all: the reader's limit), each of its links
    handed to `kept`; ValueError where it is no index page, PageRefused past a limit."""
    is_json = content_type == JSON_TYPE or content_type.endswith("json")
    if not is_json and content_type not in HTML_TYPES:
        # pip skips such a page; for us it is no index page at all
        raise ValueError(f"its Content-Type {content_type} is not that of an index page")
    texts = _texts(chunks)
    if is_json:
        _JsonPage(texts, base, kept).parse()
    else:
        _html(texts, base, kept)


def _texts(chunks: Iterable[bytes]) -> Iterator[str]:
    """The body decoded as it comes, as one decode of the whole would decode it."""
    decoder = _DECODER("replace")
    for chunk in chunks:
        yield decoder.decode(chunk)
    yield decoder.decode(b"", True)


def page_links(body: bytes, content_type: str, base: str) -> List[Link]:
    """The links of an index page held whole, in either form of the simple repository API."""
    kept = Kept()
    read_page([body], content_type, base, kept)
    return kept.links()


# ---- the JSON form, as it comes ----------------------------------------------------------------

_SPACE = re.compile(r"[ \t\n\r]*")
# The keys of a file's entry that the lookup reads; the others are skipped.
_ENTRY_KEYS = ("url", "requires-python", "yanked", "core-metadata", "dist-info-metadata")
# A file entry up to this long is decoded whole, by the standard library's decoder; a
# longer one (nobody's) key by key, its values skipped as they come.
_WHOLE_ENTRY = 64 * 1024


class _Container:
    """A JSON array or object that was skipped: only whether it had anything in it."""

    __slots__ = ("filled",)

    def __init__(self, filled: bool) -> None:
        self.filled = filled

    def __bool__(self) -> bool:
        return self.filled


class _JsonPage:
    """A JSON project page read as it comes: `texts` gives its text in pieces; each file
    entry becomes a link handed to `kept`. It accepts and refuses what `json.loads` does
    (the last of two equal keys counting), without holding more than a piece of the text,
    one file entry and one value at a time."""

    def __init__(self, texts: Iterator[str], base: str, kept: "Kept") -> None:
        self.texts, self.base, self.kept = texts, base, kept
        self.text, self.at = "", 0  # the text not read yet starts at `at`
        self.offset = 0  # the page's characters before `text`
        self.done = False
        self.scan = json.JSONDecoder().scan_once

    # -- the text --------------------------------------------------------------------------

    def _more(self) -> bool:
        """The next piece of text after what is held; False at the end of the page."""
        while not self.done:
            try:
                piece = next(self.texts)
            except StopIteration:
                self.done = True
                return False
            if piece:
                if len(self.text) - self.at > CONSTRUCT_LIMIT:
                    raise PageRefused(
                        f"holds a JSON value longer than {size_text(CONSTRUCT_LIMIT)}, the "
                        "most the lookup reads of one"
                    )
                self.offset += self.at
                self.text = self.text[self.at :] + piece
                self.at = 0
                return True
        return False

    def _peek(self) -> str:
        """The next character after white space, or "" at the end of the page."""
        while True:
            self.at = _SPACE.match(self.text, self.at).end()  # type: ignore[union-attr]
            if self.at < len(self.text):
                return self.text[self.at]
            if not self._more():
                return ""

    def _error(self, message: str, at: Optional[int] = None) -> ValueError:
        where = self.offset + (self.at if at is None else at)
        return ValueError(f"the JSON page does not parse ({message}: char {where})")

    def _expect(self, char: str, message: str) -> None:
        if self._peek() != char:
            raise self._error(message)
        self.at += 1

    # -- values ----------------------------------------------------------------------------

    def _scalar(self) -> Any:
        """A string, number or constant, decoded by the standard library's decoder, once
        the text holds the whole of it."""
        while True:
            text, at = self.text, self.at
            try:
                value, end = self.scan(text, at)
            except StopIteration as stop:
                # Nothing that starts a value here; perhaps only the start of one so far.
                if len(text) - at < 10 and self._more():
                    continue
                raise self._error("Expecting value", stop.value) from None
            except json.JSONDecodeError as exc:
                unfinished = exc.msg.startswith("Unterminated") or exc.pos >= len(text) - 6
                if unfinished and self._more():
                    continue
                raise self._error(exc.msg, exc.pos) from None
            # A number may go on in the next piece ("1", "1.", "1e+" so far).
            if (
                end + 3 > len(text)
                and not isinstance(value, (str, bool))
                and value is not None
                and self._more()
            ):
                continue
            self.at = end
            return value

    def _value(self) -> Any:
        """The next value: a scalar as it is, an array or object skipped as it comes."""
        if self._peek() in ("{", "["):
            return self._skip()
        return self._scalar()

    def _skip(self) -> _Container:
        """Skips the array or object that starts here, however long or deep, checking it
        as the decoder would; says whether it held anything."""
        closing = {"{": "}", "[": "]"}
        stack = [closing[self.text[self.at]]]
        self.at += 1
        filled = False
        # "open": just after a bracket; "value": after a comma; "after": after a value.
        state = "open"
        while stack:
            char = self._peek()
            if state != "value" and char == stack[-1]:
                self.at += 1
                stack.pop()
                state = "after"
                continue
            if state == "after":
                if char != ",":
                    raise self._error("Expecting ',' delimiter")
                self.at += 1
                state = "value"
                continue
            filled = filled or len(stack) == 1
            if stack[-1] == "}":  # a key, then its value
                if char != '"':
                    raise self._error("Expecting property name enclosed in double quotes")
                self._scalar()
                self._expect(":", "Expecting ':' delimiter")
                char = self._peek()
            if char in ("{", "["):
                stack.append(closing[char])
                self.at += 1
                state = "open"
                continue
            self._scalar()
            state = "after"
        return _Container(filled)

    def _entry(self) -> Dict[str, Any]:
        """A file's entry (an object starts here): whole where it is short, as they are,
        else key by key, only the keys the lookup reads kept."""
        while True:
            text, at = self.text, self.at
            try:
                value, end = self.scan(text, at)
            except (StopIteration, json.JSONDecodeError) as exc:
                position = exc.pos if isinstance(exc, json.JSONDecodeError) else len(text)
                unfinished = position >= len(text) - 6 or str(exc).startswith("Unterminated")
                if unfinished and len(text) - at < _WHOLE_ENTRY and self._more():
                    continue
                break  # long, or wrong: read key by key, which says what is wrong
            self.at = end
            return value  # type: ignore[no-any-return]
        entry: Dict[str, Any] = {}
        self.at += 1
        if self._peek() == "}":
            self.at += 1
            return entry
        while True:
            if self._peek() != '"':
                raise self._error("Expecting property name enclosed in double quotes")
            key = self._scalar()
            self._expect(":", "Expecting ':' delimiter")
            value = self._value()
            if key in _ENTRY_KEYS:
                entry[key] = value
            char = self._peek()
            self.at += 1
            if char == "}":
                return entry
            if char != ",":
                self.at -= 1
                raise self._error("Expecting ',' delimiter")

    # -- the page --------------------------------------------------------------------------

    def parse(self) -> None:
        if self._peek() != "{":
            self._value()
            self._end()
            raise ValueError("the JSON page is not a project page")
        self.at += 1
        files_listed = True
        if self._peek() == "}":
            self.at += 1
        else:
            while True:
                if self._peek() != '"':
                    raise self._error("Expecting property name enclosed in double quotes")
                key = self._scalar()
                self._expect(":", "Expecting ':' delimiter")
                if key == "files":
                    self.kept.clear()  # the last of two "files" counts, as for json.loads
                    files_listed = self._peek() == "["
                    if files_listed:
                        self._files()
                    else:
                        self._value()
                else:
                    self._value()
                char = self._peek()
                self.at += 1
                if char == "}":
                    break
                if char != ",":
                    self.at -= 1
                    raise self._error("Expecting ',' delimiter")
        self._end()
        if not files_listed:
            raise ValueError("the JSON page is not a project page")

    def _end(self) -> None:
        if self._peek():
            raise self._error("Extra data")

    def _files(self) -> None:
        self.at += 1  # [
        if self._peek() == "]":
            self.at += 1
            return
        while True:
            if self._peek() == "{":
                _json_link(self._entry(), self.base, self.kept)
            else:
                self._value()
            char = self._peek()
            self.at += 1
            if char == "]":
                return
            if char != ",":
                self.at -= 1
                raise self._error("Expecting ',' delimiter")


def _json_link(entry: Dict[str, Any], base: str, kept: "Kept") -> None:
    url = entry.get("url")
    if not isinstance(url, str):
        return
    yanked = entry.get("yanked", False)
    requires = entry.get("requires-python")
    metadata = entry.get("core-metadata")
    if metadata is None:
        metadata = entry.get("dist-info-metadata")
    kept.offer(
        url,
        base,
        requires if isinstance(requires, str) else None,
        yanked is not False and yanked is not None,
        bool(metadata),  # true, or a mapping of hashes
    )


# What makes an href's file name other than the text after its last slash: white space or
# a control character (which the URL parser drops), a scheme without "//" after it.
_UNPLAIN = re.compile(r"[\x00-\x20\x7f]|^[^/]*:(?!//)")


def _plain_filename(href: str) -> Optional[str]:
    """The file name of the link `href` makes (`Link.filename`) where the href alone says
    it, without joining it to its base: None where that takes the URL parser."""
    end = len(href)
    for mark in ("?", "#"):
        found = href.find(mark)
        if 0 <= found < end:
            end = found
    path = href[:end]
    if _UNPLAIN.search(path):
        return None
    after = path.find("//") + 2 if path.startswith("//") or "://" in path else 0
    slash = path.rfind("/")
    if slash < after and after:  # a host and no path
        return None
    name = path[slash + 1 :]
    if name in ("", ".", ".."):
        return None
    return urllib.parse.unquote(name)


# ---- what is kept of a page --------------------------------------------------------------------


class Budget:
    """The files the pages of one lookup keep in all: at most MAX_KEPT; `folding` once
    they are more than FOLD_AT."""

    def __init__(self, limit: Optional[int] = None, fold_at: Optional[int] = None) -> None:
        self.limit = MAX_KEPT if limit is None else limit
        self.fold_at = FOLD_AT if fold_at is None else fold_at
        self.used = 0
        self._lock = threading.Lock()

    def take(self, count: int) -> None:
        with self._lock:
            if self.used + count > self.limit:
                raise PageRefused(
                    f"brings the files kept of the lookup's pages past {self.limit:,}, the "
                    "most it keeps"
                )
            self.used += count

    def give(self, count: int) -> None:
        with self._lock:
            self.used -= count

    @property
    def folding(self) -> bool:
        return self.used > self.fold_at


class Kept:
    """What is kept of one page's links as they are parsed (see the module's doc): for a
    project page (`project` and what decides whether pip could take a file of it), and
    for a find-links page (`project` None), whose files are all kept."""

    def __init__(
        self,
        budget: Optional[Budget] = None,
        project: Optional[str] = None,
        supported: Optional[Dict[tags.Tag, int]] = None,
        python_version: Optional[Version] = None,
        formats: Tuple[bool, bool] = (True, True),
    ) -> None:
        self.budget = budget if budget is not None else Budget(MAX_FILES, MAX_FILES)
        self.project, self.supported = project, supported or {}
        self.python_version, self.formats = python_version, formats
        self.files = 0  # seen on the page
        self._links: List[Link] = []  # kept as they are, before any folding
        self._best: Optional[Dict[Version, Candidate]] = None  # once folding
        # Once folding, what a wheel's tags (as its name spells them) and a Requires-Python
        # say for the target, found once for the page.
        self._ranks: Dict[str, Optional[int]] = {}
        self._admitted: Dict[str, bool] = {}

    def offer(
        self,
        href: str,
        base: str,
        requires_python: Optional[str],
        yanked: bool,
        metadata: bool,
    ) -> None:
        """The link `href` makes on a page of URL `base`, with its attributes: once
        folding, a file that pip could never take is dropped on its name alone."""
        if self._best is not None:
            filename = _plain_filename(href)
            if filename is not None and not self._may_fit(filename, requires_python, yanked):
                self._count()
                return
        self.add(Link(urllib.parse.urljoin(base, href), requires_python, yanked, metadata))

    def _may_fit(self, filename: str, requires_python: Optional[str], yanked: bool) -> bool:
        """False for a file that `_candidate` would pass over (or that is yanked): its
        kind, its wheel tags, or its Requires-Python do not fit."""
        wheels, sdists = self.formats
        if yanked:
            return False
        if requires_python and self.python_version is not None:
            admitted = self._admitted.get(requires_python)
            if admitted is None:
                admitted = self._admitted[requires_python] = admits(
                    requires_python, self.python_version
                )
            if not admitted:
                return False
        if not filename.endswith(".whl"):
            return sdists
        if not wheels or filename.count("-") not in (4, 5):
            return False
        spelt = "-".join(filename[:-4].rsplit("-", 3)[1:])
        if spelt not in self._ranks:
            try:
                found = [self.supported[tag] for tag in tags.parse_tag(spelt)
                         if tag in self.supported]  # fmt: skip
            except ValueError:
                found = []
            self._ranks[spelt] = min(found) if found else None
        return self._ranks[spelt] is not None

    def _count(self) -> None:
        self.files += 1
        if self.files > MAX_FILES:
            raise PageRefused(f"lists more than {MAX_FILES:,} files, the most a page may list")

    def add(self, link: Link) -> None:
        self._count()
        if self._best is not None:
            self._fold(link)
            return
        self.budget.take(1)
        self._links.append(link)
        if self.project is not None and self.budget.folding:
            self._best = {}
            links, self._links = self._links, []
            self.budget.give(len(links))
            for one in links:
                self._fold(one)

    def _fold(self, link: Link) -> None:
        """Keeps the link where it is the best file of its version so far."""
        assert self._best is not None and self.project is not None
        candidate = _candidate(
            link, self.project, self.supported, self.python_version, self.formats,
            self._admitted,
        )  # fmt: skip
        if candidate is None or candidate.yanked:
            return
        held = self._best.get(candidate.version)
        if held is None:
            self.budget.take(1)
            self._best[candidate.version] = candidate
        elif _file_key(candidate) > _file_key(held):
            self._best[candidate.version] = candidate

    def clear(self) -> None:
        self.budget.give(len(self._links) + len(self._best or ()))
        self._links = []  # (`files` goes on counting: the limit is of the page)
        if self._best is not None:
            self._best = {}

    def links(self) -> List[Link]:
        if self._best is not None:
            return [candidate.link for candidate in self._best.values()]
        return self._links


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
    found: List[Candidate] = []
    for link in links:
        candidate = _candidate(link, project, supported, python_version, formats)
        if candidate is not None:
            found.append(candidate)
    return found


def _candidate(
    link: Link,
    project: str,
    supported: Dict[tags.Tag, int],
    python_version: Optional[Version],
    formats: Tuple[bool, bool],
    admitted: Optional[Dict[str, bool]] = None,
) -> Optional[Candidate]:
    """The link as a file pip could install into the target, or None (see `candidates`);
    `admitted` keeps what each Requires-Python said, for the next link that says it."""
    wheels, sdists = formats
    name = link.filename
    rank: Optional[int] = None
    if name.endswith(".whl"):
        if not wheels:
            return None
        try:
            wheel_name, version, _build, wheel_tags = parse_wheel_filename(name)
        except (InvalidWheelFilename, InvalidVersion):
            return None
        ranks = [supported[tag] for tag in wheel_tags if tag in supported]
        if wheel_name != project or not ranks:
            return None
        rank = min(ranks)
    else:
        if not sdists:
            return None
        text = _sdist_version(name, project)
        if text is None:
            return None
        try:
            version = Version(text)
        except InvalidVersion:
            return None
    requires = link.requires_python
    if requires and python_version is not None:
        said = admitted.get(requires) if admitted is not None else None
        if said is None:
            said = admits(requires, python_version)
            if admitted is not None:
                admitted[requires] = said
        if not said:
            return None
    return Candidate(version, link.yanked, link, rank)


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
