"""Where the installed distributions that pip lists live.

pip lists every distribution on its interpreter's `sys.path`, not only those of the
environment's own site-packages: the PYTHONPATH directories, the user site (outside a
virtual environment, or in one made with `include-system-site-packages = true`) and, in
such an environment, the base interpreter's site-packages. pip removes only what lives in
the environment, though, and installs only there; `where_installed` tells the update which
listed distributions live elsewhere, and the Name each one's own metadata gives it (an old
pip lists `quarn-core` for a distribution whose metadata says `quarn.core`).

Read from files only: no process is started. The directories of an environment are those
`venv_config` reads; the metadata headers are read by the local copies' reader.
"""

from __future__ import annotations

import os
import sys

from quarn.cli import venv_config

# Only for the annotations: a run's start does not pay for importing typing.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Sequence

# The kinds of entry in a site-packages directory that make a distribution, in the order a
# name found as more than one kind is read.
_KINDS = ("dist-info", "egg-info", "egg-link")


def own_site_packages(venv: str | None) -> list[str]:
    """The environment's own site-packages directories: those `venv_config` finds for a
    location, and the running interpreter's purelib and platlib without one."""
    if venv is not None:
        return venv_config.site_packages(venv)
    import sysconfig

    paths = sysconfig.get_paths()
    found: list[str] = []
    for kind in ("purelib", "platlib"):
        path = os.path.normpath(paths[kind])
        if all(os.path.realpath(path) != os.path.realpath(other) for other in found):
            found.append(path)
    return found


def user_site(venv: str | None) -> str | None:
    """The user site the environment's interpreter puts on its path, when it puts one
    there (the directory need not exist); None when the user site is off for it."""
    if venv is None:
        import site

        return site.getusersitepackages() if site.ENABLE_USER_SITE else None
    if not _sees_the_base(venv) or os.environ.get("PYTHONNOUSERSITE"):
        return None
    if os.getuid() != os.geteuid() or os.getgid() != os.getegid():
        return None  # as site.check_enableusersite
    version = venv_config.python_version(venv)
    if version is None:
        return None
    short = f"{version[0]}.{version[1]}"
    # A free-threaded interpreter has a user site of its own (python3.13t).
    if os.path.exists(os.path.join(venv, "bin", f"python{short}t")):
        short += "t"
    base = os.environ.get("PYTHONUSERBASE") or os.path.join(os.path.expanduser("~"), ".local")
    return os.path.join(base, "lib", f"python{short}", "site-packages")


def _sees_the_base(venv: str) -> bool:
    values = venv_config.read_pyvenv_cfg(venv)
    return values.get("include-system-site-packages", "").lower() == "true"


def _base_prefix(venv: str, short: str) -> str | None:
    """The base interpreter's prefix: virtualenv's `base-prefix`, else the directory above
    `home` (the base interpreter's bin/) that holds its standard library, as the
    interpreter finds its own prefix."""
    values = venv_config.read_pyvenv_cfg(venv)
    if values.get("base-prefix"):
        return values["base-prefix"]
    home = values.get("home")
    if not home:
        return None
    for start in (os.path.abspath(home), os.path.realpath(home)):
        directory = start
        while True:
            for lib in ("lib", "lib64"):
                if os.path.isfile(os.path.join(directory, lib, f"python{short}", "os.py")):
                    return directory
            parent = os.path.dirname(directory)
            if parent == directory:
                break
            directory = parent
    return os.path.dirname(os.path.abspath(home))


def _base_site_packages(venv: str) -> list[str]:
    """The base interpreter's site-packages directories that an environment made with
    `include-system-site-packages = true` sees, in the order its interpreter adds them
    (Debian's dist-packages too)."""
    version = venv_config.python_version(venv)
    if version is None:
        return []
    short = f"{version[0]}.{version[1]}"
    prefix = _base_prefix(venv, short)
    if prefix is None:
        return []
    candidates = []
    if os.path.normpath(prefix) == "/usr":
        candidates.append(os.path.join(prefix, "local", "lib", f"python{short}", "dist-packages"))
    candidates += [
        os.path.join(prefix, "lib", "python3", "dist-packages"),
        os.path.join(prefix, "lib", f"python{short}", "dist-packages"),
        os.path.join(prefix, "lib", f"python{short}", "site-packages"),
        os.path.join(prefix, "lib64", f"python{short}", "site-packages"),
    ]
    return candidates


def places(venv: str | None) -> list[tuple[str, str]]:
    """The directories pip lists distributions from for the environment at `venv` (None:
    the one this interpreter runs in), in the order of its interpreter's `sys.path` (where
    a name is found first is where pip finds it), each with what it is: "" for the
    environment's own site-packages, else a short text that names it. Only directories
    that exist, each once."""
    own = own_site_packages(venv)
    found: list[tuple[str, str]] = [
        (path, f"the PYTHONPATH directory {path}")
        for path in (os.environ.get("PYTHONPATH") or "").split(os.pathsep)
        if path
    ]
    user = user_site(venv)
    users = [(user, f"the user site {user}")] if user else []
    if venv is not None or sys.prefix != sys.base_prefix:
        # A virtual environment puts its own site-packages before the user site.
        found += [(path, "") for path in own] + users
    else:
        found += users + [(path, "") for path in own]
    if venv is not None:
        if _sees_the_base(venv):
            found += [
                (path, f"the base interpreter's site-packages {path}")
                for path in _base_site_packages(venv)
            ]
    else:
        import site

        if sys.prefix != sys.base_prefix:
            label = "the base interpreter's site-packages"
        else:
            label = "the interpreter's other site-packages"
        found += [(path, f"{label} {path}") for path in site.getsitepackages()]
    own_real = {os.path.realpath(path) for path in own}
    result: list[tuple[str, str]] = []
    seen = set()
    for path, label in found:
        path = os.path.abspath(path)
        real = os.path.realpath(path)
        if real in seen or not os.path.isdir(path):
            continue
        seen.add(real)
        result.append((path, "" if real in own_real else label))
    return result


def _entries(directory: str) -> dict[str, list[str]]:
    """The distributions of one directory: canonical name to its entries there."""
    from packaging.utils import canonicalize_name

    found: dict[str, list[str]] = {}
    try:
        names = sorted(os.listdir(directory))
    except OSError:
        return found
    for entry in names:
        stem, dot, kind = entry.rpartition(".")
        if not dot or kind not in _KINDS:
            continue
        # NAME-VERSION.dist-info, NAME-VERSION[-pyX.Y].egg-info, NAME.egg-info; an
        # .egg-link is named after the project alone, which may hold dashes.
        name = stem if kind == "egg-link" else stem.split("-", 1)[0]
        found.setdefault(canonicalize_name(name), []).append(entry)
    for entries in found.values():
        entries.sort(key=lambda entry: _KINDS.index(entry.rpartition(".")[2]))
    return found


def _read_headers(path: str) -> str | None:
    """The Name of a METADATA or PKG-INFO file; None when it cannot be read."""
    from quarn.cli.transaction.copies import metadata_fields

    try:
        with open(path, "rb") as f:
            names = metadata_fields(f.read()).get("name")
        return names[0] if names and names[0] else None
    except OSError:
        return None


def _metadata_name(directory: str, entry: str) -> str | None:
    """The Name that the distribution's own metadata gives; None when none can be read."""
    path = os.path.join(directory, entry)
    kind = entry.rpartition(".")[2]
    if kind == "dist-info":
        return _read_headers(os.path.join(path, "METADATA"))
    if kind == "egg-info":  # a directory with PKG-INFO, or (distutils) the file itself
        return _read_headers(os.path.join(path, "PKG-INFO") if os.path.isdir(path) else path)
    # An .egg-link names the project directory, whose NAME.egg-info has the metadata.
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            project = f.readline().strip()
    except OSError:
        return None
    if not project:
        return None
    project = os.path.join(directory, project)
    stem = entry[: -len(".egg-link")]
    for candidate in (stem, stem.replace("-", "_")):
        name = _read_headers(os.path.join(project, f"{candidate}.egg-info", "PKG-INFO"))
        if name:
            return name
    return None


class _Lookup:
    """Names looked up in places (directory, label), each directory read the first time a
    name is asked."""

    def __init__(self, where: list[tuple[str, str]]) -> None:
        self.places = where
        self._entries: dict[str, dict[str, list[str]]] = {}

    def find(self, name: str) -> tuple[str, str] | None:
        """(the Name its metadata gives, the place's label) where pip finds `name` first;
        None when no place holds it. An entry whose readable metadata names another
        distribution is not it; one whose metadata cannot be read is, under the name asked
        for."""
        from packaging.utils import canonicalize_name

        key = canonicalize_name(name)
        for directory, label in self.places:
            if directory not in self._entries:
                self._entries[directory] = _entries(directory)
            for entry in self._entries[directory].get(key, []):
                found = _metadata_name(directory, entry)
                if found is None:
                    return name, label
                if canonicalize_name(found) == key:
                    return found, label
        return None


def where_installed(names: Sequence[str], venv: str | None) -> dict[str, tuple[str, str]]:
    """For each of `names` (as pip's listing spells them), (the Name as the distribution's
    own metadata spells it, where it lives): "" for the environment's own site-packages,
    else a short text naming the place ("the user site /root/.local/lib/python3.11/
    site-packages", "the base interpreter's site-packages /usr/lib/python3/dist-packages").
    A name found nowhere gets (the name, "")."""
    lookup = _Lookup(places(venv))
    result: dict[str, tuple[str, str]] = {}
    for name in names:
        if name not in result:
            result[name] = lookup.find(name) or (name, "")
    return result


def installed_in(directory: str, names: Sequence[str]) -> list[str]:
    """Those of `names` (compared canonically) that have a distribution in `directory`,
    each as its metadata spells it, in the order of `names`."""
    lookup = _Lookup([(directory, "")])
    found: list[str] = []
    for name in names:
        spelt = lookup.find(name)
        if spelt is not None and spelt[0] not in found:
            found.append(spelt[0])
    return found


def installed_requirements(venv: str | None) -> dict[str, tuple[str, str, list[str]]]:
    """Every distribution pip sees for the environment at `venv` (in its places, the first
    of each name), by canonical name: (its Name, its Version, its requirements as its
    metadata states them: Requires-Dist, or an egg-info's requires.txt). Read from the
    files through `importlib.metadata`, which imports nothing of them; a distribution
    whose metadata cannot be read is left out."""
    import importlib.metadata

    from packaging.utils import canonicalize_name

    found: dict[str, tuple[str, str, list[str]]] = {}
    for directory, _ in places(venv):
        try:
            entries = sorted(os.listdir(directory))
        except OSError:
            continue
        for entry in entries:
            if not entry.endswith((".dist-info", ".egg-info")):
                continue
            try:
                distribution = importlib.metadata.Distribution.at(os.path.join(directory, entry))
                metadata = distribution.metadata
                name, version = metadata["Name"], metadata["Version"]
                requires = [str(text) for text in distribution.requires or ()]
            except Exception:  # whatever damaged metadata raises: nothing is said of it
                continue
            if name and version:
                found.setdefault(canonicalize_name(name), (str(name), str(version), requires))
    return found
