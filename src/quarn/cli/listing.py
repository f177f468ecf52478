"""The listing `pip3 list --disable-pip-version-check --format json`, answered from the
environment's installed metadata without starting pip.

`answer` gives the very text the environment's own pip would print, or None whenever it
cannot be sure of it; the runner then runs pip as before. It is sure only of an
environment it can read whole, as pip's interpreter would see it: the directories on that
interpreter's `sys.path` (its script directory, the standard library, the site
directories in their order, and the paths their `.pth` files add as plain lines), each
distribution a `NAME-VERSION.dist-info` or `NAME[-VERSION...].egg-info` directory whose
metadata agrees with its directory's name. A `.pth` line that runs code counts only when
it is one of `KNOWN_CODE_LINES` (or setuptools' editable finder), which add no path.

The distributions are read through `importlib.metadata`, as pip's own listing reads them
on newer Pythons; where pips differ from one another, the rule is in `LISTING_RULES`.
"""

from __future__ import annotations

import json
import os
import re

from quarn.cli import installed, venv_config

# Only for the annotations: a run's start does not pay for importing typing.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Mapping

    from packaging.version import Version

# The `.pth` lines that run code which every pip listing is known to be unaffected by:
# setuptools' `distutils-precedence.pth` (56.0 to 58.x default to the standard library's
# distutils, 60.0 and later to their own), which only puts a finder on sys.meta_path.
KNOWN_CODE_LINES = frozenset(
    {
        "import os; var = 'SETUPTOOLS_USE_DISTUTILS'; enabled = os.environ.get(var, "
        "'stdlib') == 'local'; enabled and __import__('_distutils_hack').add_shim(); ",
        "import os; var = 'SETUPTOOLS_USE_DISTUTILS'; enabled = os.environ.get(var, "
        "'local') == 'local'; enabled and __import__('_distutils_hack').add_shim(); ",
    }
)
# setuptools' editable install through an import finder (`__editable__.NAME-VER.pth`):
# it puts the finder on sys.meta_path and, for namespace packages, a placeholder entry
# on sys.path that names no directory.
_EDITABLE_FINDER = re.compile(r"import (__editable___[A-Za-z0-9_]+_finder); \1\.install\(\)")
# The variables a pip listing is known not to depend on; any other PYTHON* one (a
# PYTHONPATH, PYTHONSAFEPATH, PYTHONWARNINGS...) leaves the listing to pip.
_HARMLESS_PYTHON_VARIABLES = frozenset(
    {
        "PYTHONDONTWRITEBYTECODE",
        "PYTHONUNBUFFERED",
        "PYTHONIOENCODING",
        "PYTHONHASHSEED",
        "PYTHONUTF8",
        "PYTHONNOUSERSITE",
        "PYTHONUSERBASE",
    }
)
# pip's options that change what `pip list` prints, as pip's files and PIP_* variables
# spell them ([global] and [list]).
_LISTING_OPTIONS = frozenset(
    {
        "local", "l", "user", "path", "editable", "e", "exclude-editable",
        "include-editable", "not-required", "outdated", "o", "uptodate", "u", "format",
        "list-format", "verbose", "v", "quiet", "q", "exclude", "python", "isolated",
    }
)  # fmt: skip
# pip's names of the standard library's own distributions, never listed.
_STDLIB_NAMES = frozenset({"python", "wsgiref", "argparse"})
# A valid project name (pip drops the others from its listing).
_PROJECT_NAME = re.compile(r"^([A-Z0-9]|[A-Z0-9][A-Z0-9._-]*[A-Z0-9])$", re.IGNORECASE)
# The entries of a directory that pip's readers (pkg_resources' or importlib.metadata's)
# take for a distribution.
_DISTRIBUTION_SUFFIXES = (".dist-info", ".egg-info", ".egg-link", ".egg")


class Unsure(Exception):
    """What keeps the listing from being answered here; its text says why, for the log."""


class _Found:
    """One distribution as pip lists it, with what each pip's rules need of it."""

    def __init__(self, directory_name: str, name: str, version: str, editable: str | None):
        self.directory_name = directory_name  # the name part of its directory's name
        self.name = name  # its metadata's Name
        self.version = version  # as pip prints it
        self.editable = editable  # the project's directory of an editable install

    def safe_name(self) -> str:
        """pkg_resources' name for it: from its directory's name."""
        return re.sub(r"[^A-Za-z0-9.]+", "-", self.directory_name)


def answer(location: str, env: Mapping[str, str] | None = None) -> tuple[str | None, str]:
    """(the text pip's listing of the environment at `location` prints, what was done):
    ("[...]\\n", "answered from the environment's metadata"), or (None, "by pip (WHY)")
    when it cannot be sure of the text."""
    try:
        text = _listing(os.path.abspath(location), dict(os.environ if env is None else env))
    except Unsure as unsure:
        return None, f"by pip ({unsure})"
    return text, "answered from the environment's metadata"


def _listing(location: str, env: dict[str, str]) -> str:
    from quarn.cli import pip_settings as _pip_settings

    _check_variables(env)
    pip_version = _pip_version(location)
    if not _pip_settings.listing_knows(pip_version):
        raise Unsure(f"pip {pip_version} lists in ways not described here")
    python = venv_config.python_version(location) or (0, 0, 0)
    if python >= (3, 12) and not _pip_settings.listing_follows(
        "listing-runs-on-python-3.12", pip_version
    ):
        raise Unsure(f"pip {pip_version} cannot list on Python {python[0]}.{python[1]}")
    _check_pip_settings(location)
    _check_script(location)
    found = _read_path(location, pip_version)
    return _format(found, pip_version)


def _check_variables(env: dict[str, str]) -> None:
    # The tool's own variables too: the directories are found through them.
    for key in sorted(set(env) | set(os.environ)):
        if key.startswith("PYTHON") and key not in _HARMLESS_PYTHON_VARIABLES:
            raise Unsure(f"the variable {key} is set")
        if key.startswith("_PIP_"):
            raise Unsure(f"the variable {key} is set")
    # The user site is read from the tool's own variables: the command's must agree.
    for key in ("HOME", "PYTHONNOUSERSITE", "PYTHONUSERBASE"):
        if env.get(key) != os.environ.get(key):
            raise Unsure(f"the variable {key} differs from the tool's own")


def _pip_version(location: str) -> Version:
    from packaging.version import InvalidVersion, Version

    found = []
    for directory in venv_config.site_packages(location):
        try:
            entries = os.listdir(directory)
        except OSError:
            continue
        found += [e for e in entries if e.lower().startswith("pip-") and e.endswith(".dist-info")]
    if len(found) != 1:
        raise Unsure("no one pip in the environment's site-packages")
    try:
        return Version(found[0][len("pip-") : -len(".dist-info")])
    except InvalidVersion:
        raise Unsure(f"pip's version cannot be read from {found[0]}") from None


def _check_pip_settings(location: str) -> None:
    from quarn.cli.pip_settings import _pip_key, file_entries

    for path, section, key, _ in file_entries(location, ("global", "list")):
        if _pip_key(key) in _LISTING_OPTIONS:
            raise Unsure(f"pip's setting {key} in the file {path}, section [{section}]")
    for name in sorted(os.environ):
        if name.startswith("PIP_") and _pip_key(name[4:]) in _LISTING_OPTIONS:
            raise Unsure(f"the variable {name} is set")


# The interpreter lines of a pip script: pip's /bin/sh form for a path too long for the
# kernel, or `#!PYTHON`.
_SHEBANG = re.compile(r"#!/bin/sh\n'''exec' (\S+)[^\n]*\n' '''\n|#!(\S+)[^\n]*\n")
# The rest of the script that every pip from 20.3 on writes for itself (distlib's
# template; pip 26 names its entry point `cli`). Any other script, such as a wrapper that
# runs code of its own around pip, leaves the listing to pip.
_PIP_SCRIPTS = tuple(
    "# -*- coding: utf-8 -*-\nimport re\nimport sys\n"
    f"from pip._internal.cli.main import {entry}\n"
    "if __name__ == '__main__':\n"
    "    sys.argv[0] = re.sub(r'(-script\\.pyw|\\.exe)?$', '', sys.argv[0])\n"
    f"    sys.exit({entry}())\n"
    for entry in ("main", "cli")
)


def _check_script(location: str) -> None:
    """bin/pip3 must be pip's own script for the environment's interpreter."""
    script = os.path.join(location, "bin", "pip3")
    try:
        with open(script, encoding="utf-8") as f:
            text = f.read(8192)
    except (OSError, UnicodeDecodeError):
        raise Unsure(f"{script} cannot be read") from None
    match = _SHEBANG.match(text)
    python = (match.group(1) or match.group(2)).strip("'\"") if match else ""
    bin_dir = os.path.realpath(os.path.join(location, "bin"))
    if match is None or os.path.realpath(os.path.dirname(python)) != bin_dir:
        raise Unsure(f"{script} does not run the environment's interpreter")
    if text[match.end() :] not in _PIP_SCRIPTS:
        raise Unsure(f"{script} is not pip's own script")


def _stdlib_directories(location: str) -> list[str]:
    """The base interpreter's standard library directories on its `sys.path`."""
    version = venv_config.python_version(location)
    if version is None:
        raise Unsure("pyvenv.cfg records no Python version")
    short = f"{version[0]}.{version[1]}"
    prefix = installed._base_prefix(location, short)
    if prefix is None:
        raise Unsure("the base interpreter cannot be found from pyvenv.cfg")
    library = os.path.join(prefix, "lib", f"python{short}")
    if not os.path.isfile(os.path.join(library, "os.py")):
        raise Unsure(f"no standard library at {library}")
    if version >= (3, 11):
        # A distributor can make pip list through pkg_resources by a mark in the library.
        try:
            with open(os.path.join(library, "importlib", "metadata", "__init__.py")) as f:
                if "_PIP_USE_IMPORTLIB_METADATA" in f.read():
                    raise Unsure("the interpreter chooses pip's metadata reader")
        except OSError:
            raise Unsure("the standard library's importlib.metadata cannot be read") from None
    return [
        os.path.join(prefix, "lib", f"python{version[0]}{version[1]}.zip"),
        library,
        os.path.join(library, "lib-dynload"),
    ]


def _read_path(location: str, pip_version: Version) -> list[_Found]:
    """The distributions pip lists, in the order of its interpreter's `sys.path`, each the
    first of its name."""
    from quarn.cli.pip_settings import listing_follows

    sites = [path for path, _ in installed.places(location)]
    path = [os.path.join(location, "bin")] + _stdlib_directories(location)
    for site in sites:
        path.append(site)
        path += _pth_paths(site)
    python = venv_config.python_version(location) or (0, 0, 0)
    through_importlib = python >= (3, 11) and listing_follows(
        "listing-through-importlib-metadata", pip_version
    )
    found: list[_Found] = []
    seen: dict[str, str] = {}  # canonical name -> pkg_resources' key of the first one
    for directory in _unique(path):
        if not os.path.exists(directory):
            continue
        if not os.path.isdir(directory):
            raise Unsure(f"{directory} on the path is not a directory")
        is_site = directory in sites
        if not is_site:
            _check_customize(directory)
        for one in _read_directory(directory, pip_version, through_importlib):
            from packaging.utils import canonicalize_name

            key = canonicalize_name(one.directory_name)
            if key in seen:
                if seen[key] != one.safe_name().lower():
                    raise Unsure(f"{one.name} is on the path twice under different names")
                continue
            seen[key] = one.safe_name().lower()
            found.append(one)
    return found


def _unique(paths: list[str]) -> list[str]:
    result: list[str] = []
    for path in paths:
        if path not in result:
            result.append(path)
    return result


def _check_customize(directory: str) -> None:
    try:
        entries = os.listdir(directory)
    except OSError:
        raise Unsure(f"{directory} cannot be read") from None
    for entry in entries:
        if entry.startswith(("sitecustomize", "usercustomize")):
            raise Unsure(f"a {entry} in {directory}")


def _pth_paths(site: str) -> list[str]:
    """The directories the `.pth` files of a site directory add to `sys.path`, as the
    interpreter's `site` reads them."""
    _check_customize(site)
    added: list[str] = []
    for name in sorted(os.listdir(site)):
        if not name.endswith(".pth") or name.startswith("."):
            continue
        try:
            with open(os.path.join(site, name), "rb") as f:
                text = f.read().decode("utf-8-sig")
        except (OSError, UnicodeDecodeError):
            raise Unsure(f"the file {name} in {site} cannot be read") from None
        for line in text.splitlines():
            if line.startswith("#") or not line.strip():
                continue
            if line.startswith(("import ", "import\t")):
                if line in KNOWN_CODE_LINES or _known_finder(site, line):
                    continue
                raise Unsure(f"a .pth file that runs code: {name}")
            directory = os.path.abspath(os.path.join(site, line.rstrip()))
            if os.path.exists(directory):
                added.append(directory)
    return added


def _known_finder(site: str, line: str) -> bool:
    """Whether `line` starts setuptools' editable finder, a module of its own beside it."""
    match = _EDITABLE_FINDER.fullmatch(line.rstrip())
    if match is None:
        return False
    try:
        with open(os.path.join(site, match.group(1) + ".py"), encoding="utf-8") as f:
            text = f.read()
    except (OSError, UnicodeDecodeError):
        return False
    return "PATH_PLACEHOLDER" in text and "class _EditableFinder" in text


def _read_directory(directory: str, pip_version: Version, through_importlib: bool) -> list[_Found]:
    """The distributions of one directory on the path (a site directory, or a directory
    a `.pth` file or the interpreter adds), as a pip of `pip_version` finds them (through
    importlib.metadata or pkg_resources)."""
    from quarn.cli.pip_settings import listing_follows

    try:
        entries = sorted(os.listdir(directory))
    except OSError:
        raise Unsure(f"{directory} cannot be read") from None
    infos = []
    for entry in entries:
        lower = entry.lower()
        if not lower.endswith(_DISTRIBUTION_SUFFIXES):
            continue
        if lower.endswith(".egg-link"):
            raise Unsure(f"a legacy .egg-link install: {entry}")
        if lower.endswith(".egg"):
            raise Unsure(f"an egg on the path: {entry}")
        if entry.startswith("~"):
            if not listing_follows("listing-ignores-tilde-leftovers", pip_version) or (
                through_importlib
                and not listing_follows("listing-leftover-names-from-directory", pip_version)
            ):
                raise Unsure(f"pip's leftover {entry}")
            continue
        if not os.path.isdir(os.path.join(directory, entry)):
            raise Unsure(f"{entry} is not a directory")
        infos.append(entry)
    if not infos:
        return []
    found = [_read_one(directory, entry) for entry in infos]
    _check_reader(directory, infos)
    names = [one.directory_name for one in found]
    from packaging.utils import canonicalize_name

    if len({canonicalize_name(name) for name in names}) != len(names):
        raise Unsure(f"one name twice in {directory}")
    return [one for one in found if canonicalize_name(one.name) not in _STDLIB_NAMES]


def _check_reader(directory: str, infos: list[str]) -> None:
    """importlib.metadata must find the very entries read here."""
    import importlib.metadata

    names = (
        os.path.basename(str(getattr(dist, "_path", "")))
        for dist in importlib.metadata.distributions(path=[directory])
    )
    seen = sorted(name for name in names if not name.startswith("~"))
    if seen != sorted(infos):
        raise Unsure(f"the distributions of {directory} read in two ways differ")


def _read_one(directory: str, entry: str) -> _Found:
    """One `.dist-info` or `.egg-info` directory, when its name and metadata agree."""
    import importlib.metadata

    from packaging.utils import canonicalize_name
    from packaging.version import InvalidVersion, Version

    path = os.path.join(directory, entry)
    stem, _, kind = entry.rpartition(".")
    if kind.lower() == "dist-info":
        name, dash, version = stem.partition("-")
        if not dash or "-" in version:
            raise Unsure(f"{entry} is not named NAME-VERSION.dist-info")
        metadata_file = "METADATA"
    else:
        name, _, rest = stem.partition("-")
        version = rest.split("-", 1)[0]
        metadata_file = "PKG-INFO"
    if not _PROJECT_NAME.match(canonicalize_name(name)):
        raise Unsure(f"{entry} names no valid project")
    if not os.path.isfile(os.path.join(path, metadata_file)):
        raise Unsure(f"{entry} has no {metadata_file}")
    distribution = importlib.metadata.Distribution.at(path)
    try:
        metadata = distribution.metadata
        given_name, given_version = metadata["Name"], metadata["Version"]
    except (OSError, UnicodeDecodeError):
        raise Unsure(f"the metadata of {entry} cannot be read") from None
    if not given_name or not given_version:
        raise Unsure(f"the metadata of {entry} has no Name or no Version")
    if canonicalize_name(given_name) != canonicalize_name(name):
        raise Unsure(f"{entry} holds the metadata of {given_name}")
    try:
        parsed = Version(given_version)
        if version and Version(version) != parsed:
            raise Unsure(f"{entry} holds the metadata of version {given_version}")
    except InvalidVersion:
        raise Unsure(f"{entry} has an invalid version, which pips list differently") from None
    return _Found(name, given_name, str(parsed), _editable_location(distribution, entry))


def _editable_location(distribution: object, entry: str) -> str | None:
    """The project directory of an editable install, from its direct_url.json."""
    from urllib.parse import unquote, urlsplit

    try:
        text = distribution.read_text("direct_url.json")  # type: ignore[attr-defined]
    except (OSError, UnicodeDecodeError):
        raise Unsure(f"the direct_url.json of {entry} cannot be read") from None
    if text is None:
        return None
    try:
        data = json.loads(text)
        url, editable = data["url"], data.get("dir_info", {}).get("editable", False)
    except (ValueError, KeyError, AttributeError, TypeError):
        raise Unsure(f"the direct_url.json of {entry} cannot be read") from None
    if editable is not True or not isinstance(url, str) or not url.startswith("file:"):
        return None
    parts = urlsplit(url)
    if parts.netloc not in ("", "localhost"):
        raise Unsure(f"the editable install {entry} names another host's files")
    return unquote(parts.path)


def _format(found: list[_Found], pip_version: Version) -> str:
    """The JSON pip prints for `found`, in pip's order and with its fields."""
    from packaging.utils import canonicalize_name

    from quarn.cli.pip_settings import listing_follows

    data = []
    if listing_follows("listing-names-from-metadata", pip_version):
        rows = sorted(found, key=lambda one: canonicalize_name(one.name))
        named = [(one, one.name) for one in rows]
    else:
        rows = sorted(found, key=lambda one: one.safe_name().lower())
        named = [(one, one.safe_name()) for one in rows]
    with_location = listing_follows("listing-editable-location", pip_version)
    for one, name in named:
        info = {"name": name, "version": one.version}
        if with_location and one.editable:
            info["editable_project_location"] = one.editable
        data.append(info)
    return json.dumps(data) + "\n"
