"""The constraint files of pip's `constraint` setting, read as pip reads them.

A version that a constraint rejects is one pip will not install. Lines are read as in
pip's requirement files: a line ending in a backslash goes on on the next one, a `#` at
the start or after a blank begins a comment, `${NAME}` is the variable's value where it
is set, and a line that begins with an option is an option line. Of the options
`-c`/`--constraint` (a nested constraint file, relative to the file that names it) is
followed; the others are not, and each is told in a warning, since pip applies them (an
`--index-url` or `--only-binary` there changes what pip finds; `-r` adds requirements).
A requirement line's markers are evaluated for the target interpreter. A file that cannot
be read, or a line that is no requirement, is an error, as pip stops on it too.
"""

import logging
import os
import re
import shlex
import urllib.parse
from typing import Callable, Dict, Iterator, List, Sequence, Set, Tuple

from packaging.specifiers import SpecifierSet
from packaging.utils import canonicalize_name

from quarn.cli.pip_settings import SettingsError, Target, marker_environment

logger = logging.getLogger(__name__)

_COMMENT = re.compile(r"(^|\s+)#.*$")
_VARIABLE = re.compile(r"\$\{([A-Z0-9_]+)\}")


def read(
    files: Sequence[str], target: Target, fetch: Callable[[str], str]
) -> Dict[str, SpecifierSet]:
    """Each canonical project name the files constrain to the specifiers all its lines
    add up to; `fetch` reads a file given by an http(s) URL."""
    constraints: Dict[str, SpecifierSet] = {}
    seen: Set[str] = set()
    pending = [_local(entry) for entry in files]
    environment = marker_environment(target)
    while pending:
        where = pending.pop(0)
        if where in seen:
            continue
        seen.add(where)
        for number, line in _lines(_text(where, fetch)):
            requirement, options = _split(line)
            if requirement:
                name, specifier = _requirement(requirement, environment, where, number)
                if name:
                    constraints[name] = constraints.get(name, SpecifierSet()) & specifier
            else:
                nested = _nested(options)
                pending += [_relative(where, path) for path in nested]
                if not nested:
                    logger.warning(
                        f"The constraint file {where} sets {options!r} (line {number}), which "
                        "pip applies too: the versions offered do not follow it."
                    )
    return constraints


def _local(entry: str) -> str:
    if "://" in entry or entry.startswith("file:"):
        return entry
    return os.path.abspath(entry)


def _relative(parent: str, path: str) -> str:
    if "://" in path or path.startswith("file:"):
        return path
    if "://" in parent:
        return urllib.parse.urljoin(parent, path)
    return os.path.join(os.path.dirname(parent), path)


def _text(where: str, fetch: Callable[[str], str]) -> str:
    parts = urllib.parse.urlsplit(where)
    try:
        if parts.scheme in ("http", "https"):
            return fetch(where)
        path = urllib.parse.unquote(parts.path) if parts.scheme == "file" else where
        with open(path, "rb") as file:
            return file.read().decode("utf-8-sig")
    except OSError as exc:
        reason = exc.strerror or str(exc)
        raise SettingsError(f"cannot read the constraint file {where}: {reason}") from None
    except UnicodeDecodeError as exc:
        raise SettingsError(f"cannot read the constraint file {where}: {exc}") from None


def _lines(text: str) -> Iterator[Tuple[int, str]]:
    """The logical lines of a file, numbered by their first line, without comments."""
    joined: List[str] = []
    first = 0
    for number, line in enumerate(text.splitlines(), 1):
        if line.endswith("\\") and not _COMMENT.match(line):
            if not joined:
                first = number
            joined.append(line.strip("\\"))
            continue
        if _COMMENT.match(line):
            line = " " + line  # a comment line ends a continued line and adds nothing
        if joined:
            line, number = "".join(joined) + line, first
            joined = []
        yield from _cleaned(number, line)
    if joined:
        yield from _cleaned(first, "".join(joined))


def _cleaned(number: int, line: str) -> Iterator[Tuple[int, str]]:
    line = _COMMENT.sub("", line).strip()
    line = _VARIABLE.sub(lambda found: os.environ.get(found.group(1), found.group(0)), line)
    if line:
        yield number, line


def _split(line: str) -> Tuple[str, str]:
    """The requirement part of a line and its options: the words before and from the
    first one that begins with a dash."""
    words = line.split(" ")
    for index, word in enumerate(words):
        if word.startswith("-"):
            return " ".join(words[:index]), " ".join(words[index:])
    return line, ""


def _nested(options: str) -> List[str]:
    """The constraint files an option line names."""
    try:
        words = shlex.split(options)
    except ValueError:
        return []  # pip's option parser refuses it; nothing that constrains versions
    found = []
    for index, word in enumerate(words):
        if word in ("-c", "--constraint") and index + 1 < len(words):
            found.append(words[index + 1])
        elif word.startswith("--constraint="):
            found.append(word.split("=", 1)[1])
        elif word.startswith("-c") and len(word) > 2 and not word.startswith("--"):
            found.append(word[2:])
    return found


def _requirement(
    text: str, environment: Dict[str, str], where: str, number: int
) -> Tuple[str, SpecifierSet]:
    """The canonical name and specifier of a requirement line; no name where its markers
    leave it out for the target or it names a URL (which pip installs whatever version
    it holds)."""
    from packaging.requirements import InvalidRequirement, Requirement

    try:
        requirement = Requirement(text)
    except InvalidRequirement as exc:
        reason = (str(exc).splitlines() or ["invalid"])[0]
        raise SettingsError(
            f"the constraint file {where}, line {number}: {text!r} is no requirement ({reason})"
        ) from None
    if requirement.marker is not None and not requirement.marker.evaluate(environment):
        return "", SpecifierSet()
    if requirement.url:
        return "", SpecifierSet()
    return canonicalize_name(requirement.name), requirement.specifier
