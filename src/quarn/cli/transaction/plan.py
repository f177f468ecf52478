"""The decisions of an update that is verified, and undone when it fails.

Before the question, pip fetches every pinned target (without its dependencies) into a
directory of their own; `Transaction` reads their metadata to say what the installation
changes beyond the pins (a dependency it adds, an installed one it replaces, a
downgrade). After the installation it compares pip's new listing with the plan; after a
failure it names what a restore must uninstall first, clears what a half-finished
installation left in the environment, and compares the restored environment with the
one before the update.

It reads files only, and deletes only inside the environment's own site-packages and
scripts directories; every pip command is run by the caller.
"""

from __future__ import annotations

import csv
import glob
import io
import os
import shutil
import tarfile
import zipfile
from typing import Any, Iterable, Iterator, Mapping, NamedTuple, Sequence

from packaging.requirements import InvalidRequirement, Requirement
from packaging.utils import canonicalize_name
from packaging.version import InvalidVersion, Version

from quarn.cli.transaction.copies import (
    INSTALLER_FILES,
    entry_point_scripts,
    environment_schemes,
    metadata_fields,
)

_SDIST_SUFFIXES = (".tar.gz", ".tgz", ".tar.bz2", ".tar.xz", ".tar", ".zip")
# The first metadata version whose sdist fields are as reliable as a wheel's (Dynamic).
_RELIABLE_SDIST_METADATA = Version("2.2")


class _Entry(NamedTuple):
    """One distribution of pip's listing."""

    name: str
    version: str
    editable: str | None  # the editable project's location, None when not editable


class _Fetched(NamedTuple):
    """A distribution as pip fetched it: a pinned target or one of its dependencies."""

    path: str
    name: str
    version: str
    requires: list[str] | None  # None: its metadata does not say (an sdist)
    is_wheel: bool


class _Need(NamedTuple):
    """A dependency of a pinned target that the installation adds or replaces."""

    name: str  # as installed when it is replaced, else as required
    requirement: Requirement
    by: str  # the target that requires it: "quarn.core 22.1.0"
    installed: str | None  # the version it replaces; None when it is added


class Conflict(NamedTuple):
    """A requirement of an installed distribution that the environment does not meet."""

    name: str  # the distribution that requires
    version: str
    requirement: Requirement
    required: str  # what it requires, as installed (or as required, when it is not)
    found: str | None  # the version installed of it; None: it is not installed

    @property
    def key(self) -> tuple[str, str, str]:
        return (canonicalize_name(self.name), self.version, str(self.requirement))

    def line(self) -> str:
        """ "myplugin 1.0 requires quarn<22: it will not work with quarn 22.1.0"."""
        why = f"{self.name} {self.version} requires {_shown(self.requirement)}"
        if self.found is None:
            return f"{why}: it will not work without {self.required}"
        return f"{why}: it will not work with {self.required} {self.found}"


# What pip sees installed: canonical name -> (its Name, its Version, its requirements).
_Installed = Mapping[str, "tuple[str, str, list[str]]"]
# What is installed, or planned: canonical name -> (its Name, its version; None: not known).
_State = Mapping[str, "tuple[str, str | None]"]


def _state(installed: _Installed) -> dict[str, tuple[str, str | None]]:
    return {key: (name, version) for key, (name, version, _) in installed.items()}


def _unmet(dists: _Installed, state: _State, environment: dict[str, str]) -> list[Conflict]:
    """Each requirement of `dists` that `state` does not meet, as pip's check decides it:
    one whose markers hold for the target (with no extra) on a name `state` lacks, or at a
    version its specifier does not contain (any pre-release counts). A version `state`
    does not know meets everything."""
    conflicts = []
    for name, version, requires in dists.values():
        for text in requires:
            try:
                requirement = Requirement(text)
            except InvalidRequirement:
                continue
            if not _applies(requirement, (), environment):
                continue
            held = state.get(canonicalize_name(requirement.name))
            if held is None:
                conflicts.append(Conflict(name, version, requirement, requirement.name, None))
            elif held[1] is not None and not _satisfies(requirement, held[1]):
                conflicts.append(Conflict(name, version, requirement, held[0], held[1]))
    return conflicts


def already_installed(
    venv: str | None,
    listing: Iterable[Mapping[str, Any]],
    removed: Iterable[str],
    requirements: Iterable[str],
) -> bool:
    """Whether the update would leave the environment as pip's listing shows it, so that it
    may end before pip's fetch: every requirement it installs (a pin: at its version) is
    met by a listed distribution that is not an editable install; everything it removes is
    among what it installs; and every requirement of the product's installed distributions
    is met by the listing, as pip's check decides it (for the target interpreter). A
    requirement with extras, a marker or a URL is never taken as met: the update says."""
    from quarn.cli.installed import installed_requirements
    from quarn.package_data import is_product_package

    entries = _entries(listing)
    wanted = set()
    for text in requirements:
        try:
            requirement = Requirement(str(text))
        except InvalidRequirement:
            return False
        if requirement.extras or requirement.marker is not None or requirement.url:
            return False
        key = canonicalize_name(requirement.name)
        entry = entries.get(key)
        if entry is None or entry.editable is not None:
            return False
        if not _satisfies(requirement, entry.version):
            return False
        wanted.add(key)
    if any(canonicalize_name(name) not in wanted for name in removed):
        return False  # removed and not put back
    product = {
        key: dist
        for key, dist in installed_requirements(venv).items()
        if is_product_package(dist[0])
    }
    state = {key: (entry.name, entry.version) for key, entry in entries.items()}
    return not _unmet(product, state, _marker_environment(venv))


def _entries(listing: Iterable[Mapping[str, Any]]) -> dict[str, _Entry]:
    """pip's JSON listing by canonical name."""
    found: dict[str, _Entry] = {}
    for item in listing:
        location = item.get("editable_project_location")
        entry = _Entry(str(item["name"]), str(item["version"]), location and str(location))
        found[canonicalize_name(entry.name)] = entry
    return found


def _version(text: str) -> Version | None:
    try:
        return Version(text)
    except InvalidVersion:
        return None


def _same_version(one: str, other: str) -> bool:
    """Equal as versions (19.6 is 19.6.0), or as text when either is not a version."""
    first, second = _version(one), _version(other)
    if first is None or second is None:
        return one == other
    return first == second


def _satisfies(requirement: Requirement, version: str) -> bool:
    """Whether an installed `version` meets the requirement, as pip decides it: any
    pre-release counts, and a version that does not parse meets nothing but no specifier."""
    if not requirement.specifier:
        return True
    parsed = _version(version)
    return parsed is not None and requirement.specifier.contains(parsed, prereleases=True)


def _shown(requirement: Requirement) -> str:
    """The requirement without its marker: `brask.one>=22`, `x[y]==1`, `z @ URL`."""
    extras = "[{}]".format(",".join(sorted(requirement.extras))) if requirement.extras else ""
    if requirement.url:
        return f"{requirement.name}{extras} @ {requirement.url}"
    return f"{requirement.name}{extras}{requirement.specifier}"


def _pinned_version(requirement: Requirement) -> str | None:
    """The one version an exact pin (`==21.2.0`, `===19.6`) names; None for any other."""
    specifiers = list(requirement.specifier)
    if len(specifiers) != 1 or requirement.url:
        return None
    (specifier,) = specifiers
    if specifier.operator not in ("==", "===") or specifier.version.endswith(".*"):
        return None
    return specifier.version


def _differences(
    before: Mapping[str, _Entry], after: Mapping[str, _Entry], keys: Iterable[str]
) -> list[str]:
    """One line for each of `keys` whose distribution differs between the listings."""
    lines = []
    for key in keys:
        old, new = before.get(key), after.get(key)
        if old is None and new is None:
            continue
        if old is None:
            assert new is not None
            lines.append(f"{new.name} {new.version} is installed; it was not before")
        elif new is None:
            lines.append(f"{old.name} {old.version} is no longer installed")
        elif not _same_version(old.version, new.version):
            lines.append(f"{new.name} is at {new.version}; it was at {old.version}")
        elif _location(old.editable) != _location(new.editable):
            if new.editable is None:
                where = f"it was editable at {old.editable}"
                lines.append(f"{new.name} {new.version} is no longer editable ({where})")
            elif old.editable is None:
                lines.append(f"{new.name} {new.version} is editable at {new.editable}; it was not")
            else:
                lines.append(
                    f"{new.name} {new.version} is editable at {new.editable}; "
                    f"it was at {old.editable}"
                )
    return lines


def _location(path: str | None) -> str | None:
    return os.path.normpath(path) if path else None


def _keys_in_order(*listings: Mapping[str, _Entry]) -> list[str]:
    keys: dict[str, None] = {}
    for listing in listings:
        keys.update(dict.fromkeys(listing))
    return list(keys)


# ---- the fetched targets -----------------------------------------------------------------


def _wheel_member(archive: zipfile.ZipFile, suffix: str, key: str) -> str | None:
    """The name of the top-level `*.dist-info/<suffix>` member, the one of the
    distribution `key` when there are several."""
    found = [
        name
        for name in archive.namelist()
        if name.count("/") == 1
        and name.endswith(f".dist-info/{suffix}")
        and not name.startswith("/")
    ]
    for name in found:
        if canonicalize_name(name.split("-", 1)[0]) == key:
            return name
    return found[0] if found else None


def _read_wheel(path: str) -> _Fetched | None:
    stem = os.path.basename(path).split("-", 1)[0]
    with zipfile.ZipFile(path) as archive:
        member = _wheel_member(archive, "METADATA", canonicalize_name(stem))
        if member is None:
            return None
        fields = metadata_fields(archive.read(member))
    name, version = _first(fields, "name"), _first(fields, "version")
    if not name or not version:
        return None
    return _Fetched(path, name, version, fields.get("requires-dist", []), True)


def _sdist_pkg_info(path: str) -> bytes | None:
    """The PKG-INFO at the top of an sdist (`NAME-VERSION/PKG-INFO`), never extracted."""
    if path.endswith(".zip"):
        with zipfile.ZipFile(path) as archive:
            for name in archive.namelist():
                if name.count("/") == 1 and name.endswith("/PKG-INFO"):
                    return archive.read(name)
        return None
    with tarfile.open(path) as archive:
        for member in archive:
            name = member.name
            if member.isfile() and name.count("/") == 1 and name.endswith("/PKG-INFO"):
                handle = archive.extractfile(member)
                return handle.read() if handle is not None else None
    return None


def _read_sdist(path: str) -> _Fetched | None:
    data = _sdist_pkg_info(path)
    if data is None:
        return None
    fields = metadata_fields(data)
    name, version = _first(fields, "name"), _first(fields, "version")
    if not name or not version:
        return None
    # Only metadata 2.2 and later promises that a field not marked Dynamic is what the
    # built distribution will say; an older PKG-INFO may simply leave the field out.
    requires: list[str] | None = None
    metadata_version = _version(_first(fields, "metadata-version"))
    dynamic = {value.strip().lower() for value in fields.get("dynamic", [])}
    if (
        metadata_version is not None
        and metadata_version >= _RELIABLE_SDIST_METADATA
        and "requires-dist" not in dynamic
    ):
        requires = fields.get("requires-dist", [])
    return _Fetched(path, name, version, requires, False)


def _first(fields: Mapping[str, list[str]], key: str) -> str:
    values = fields.get(key)
    return values[0] if values else ""


def _read_fetched(directory: str) -> dict[str, _Fetched]:
    """The distributions in `directory` by canonical name, a wheel before an sdist; a file
    whose metadata cannot be read is left out (nothing is said about it)."""
    try:
        names = sorted(os.listdir(directory))
    except OSError:
        return {}
    found: dict[str, _Fetched] = {}
    for filename in names:
        path = os.path.join(directory, filename)
        try:
            if filename.endswith(".whl"):
                fetched = _read_wheel(path)
            elif filename.endswith(_SDIST_SUFFIXES):
                fetched = _read_sdist(path)
            else:
                continue
        except Exception:  # whatever a damaged archive raises: nothing is said about it
            continue
        if fetched is None:
            continue
        key = canonicalize_name(fetched.name)
        if key not in found or fetched.is_wheel and not found[key].is_wheel:
            found[key] = fetched
    return found


def _marker_environment(venv: str | None) -> dict[str, str]:
    """The values markers are evaluated with: the target interpreter's, on this machine."""
    from quarn.cli.pip_settings import marker_environment, target_of

    return marker_environment(target_of(venv))


def _applies(requirement: Requirement, extras: Iterable[str], environment: dict[str, str]) -> bool:
    if requirement.marker is None:
        return True
    return any(
        requirement.marker.evaluate({**environment, "extra": extra}) for extra in ("", *extras)
    )


# ---- the files a half-finished installation leaves -------------------------------------


def _key(path: str) -> str:
    """A path as the same entry is reached by any route: its directory resolved, its own
    name kept (a symbolic link is the link, not what it points to)."""
    return os.path.join(os.path.realpath(os.path.dirname(path)), os.path.basename(path))


def _inside(path: str, roots: Sequence[str]) -> bool:
    """Whether `path` (resolved) lies below one of `roots` (resolved)."""
    return any(path != root and os.path.commonpath([path, root]) == root for root in roots)


def _owned(sites: Sequence[str]) -> set[str]:
    """The keys of every file that a distribution installed in `sites` lists: each
    dist-info's RECORD, each egg-info's installed-files.txt."""
    owned: set[str] = set()
    for site in sites:
        try:
            entries = os.listdir(site)
        except OSError:
            continue
        for entry in entries:
            base = os.path.join(site, entry)
            if entry.endswith(".dist-info"):
                paths = _record_paths(os.path.join(base, "RECORD"))
                owned.update(_key(os.path.normpath(os.path.join(site, p))) for p in paths)
            elif entry.endswith(".egg-info"):
                paths = _lines(os.path.join(base, "installed-files.txt"))
                owned.update(_key(os.path.normpath(os.path.join(base, p))) for p in paths)
    return owned


def _record_digest(path: str, algorithm: str) -> str | None:
    """A file's hash as a RECORD writes it (urlsafe base64 without its padding); None when
    the file cannot be read or the algorithm is unknown."""
    import base64
    import hashlib

    try:
        digest = hashlib.new(algorithm)
        with open(path, "rb") as f:
            for chunk in iter(lambda: f.read(1 << 20), b""):
                digest.update(chunk)
    except (OSError, ValueError):
        return None
    return base64.urlsafe_b64encode(digest.digest()).rstrip(b"=").decode()


# How many files of one distribution a difference names before it counts the rest.
_NAMED_FILES = 3


def _record_problems(sites: Sequence[str], key: str, entry: _Entry) -> list[str]:
    """The files the RECORD of the installed distribution `entry` names that are missing
    or differ from their hash there, and the files of its dist-info the RECORD does not
    name, in one line ("quarn 21.1.0: quarn/__init__.py is missing"); its dist-info
    without a readable RECORD is one too."""
    for site in sites:
        try:
            names = sorted(os.listdir(site))
        except OSError:
            continue
        for name in names:
            stem, dash, version = name[: -len(".dist-info")].partition("-")
            if not (name.endswith(".dist-info") and dash and canonicalize_name(stem) == key):
                continue
            if not _same_version(version, entry.version):
                continue
            record = os.path.join(site, name, "RECORD")
            try:
                with open(record, encoding="utf-8", newline="") as f:
                    rows = [row for row in csv.reader(f) if row]
            except (OSError, UnicodeDecodeError, csv.Error) as exc:
                why = exc.strerror if isinstance(exc, OSError) and exc.strerror else exc
                return [f"{entry.name} {entry.version}: its RECORD cannot be read ({why})"]
            wrong = []
            listed = {os.path.normpath(os.path.join(site, row[0])) for row in rows}
            # pip writes its own files into the dist-info and the RECORD that lists them
            # last: one it did not finish has files there that its RECORD does not name.
            for root, _dirs, files in os.walk(os.path.join(site, name)):
                for file in sorted(files):
                    path = os.path.normpath(os.path.join(root, file))
                    if path not in listed:
                        wrong.append(f"{os.path.relpath(path, site)} is not in its RECORD")
            for row in rows:
                path = os.path.normpath(os.path.join(site, row[0]))
                if not os.path.isfile(path):
                    wrong.append(f"{row[0]} is missing")
                elif len(row) > 1 and row[1]:
                    algorithm, _, expected = row[1].partition("=")
                    if _record_digest(path, algorithm) != expected:
                        wrong.append(f"{row[0]} differs from its RECORD")
            if not wrong:
                return []
            more = len(wrong) - _NAMED_FILES
            shown = ", ".join(wrong[:_NAMED_FILES]) + (f" and {more} more" if more > 0 else "")
            return [f"{entry.name} {entry.version}: {shown}"]
    return []


def _record_paths(path: str) -> list[str]:
    try:
        with open(path, encoding="utf-8", newline="") as f:
            return [row[0] for row in csv.reader(f) if row]
    except (OSError, UnicodeDecodeError, csv.Error):
        return []


def _lines(path: str) -> list[str]:
    try:
        with open(path, encoding="utf-8") as f:
            return [line.strip() for line in f if line.strip()]
    except (OSError, UnicodeDecodeError):
        return []


def _wheel_targets(
    path: str, sites: Sequence[str], scripts: Sequence[str], data: Sequence[str]
) -> Iterator[str]:
    """Every place a file of the wheel at `path` may have been installed at, with the
    files pip adds of its own (its dist-info's installer files, the entry points'
    scripts)."""
    with zipfile.ZipFile(path) as archive:
        key = canonicalize_name(os.path.basename(path).split("-", 1)[0])
        record = _wheel_member(archive, "RECORD", key)
        if record is None:
            return
        text = archive.read(record).decode("utf-8")
        entry_points = _wheel_member(archive, "entry_points.txt", key)
        wrappers = entry_point_scripts(archive.read(entry_points) if entry_points else None)
    info = record.split("/", 1)[0]
    data_dir = info[: -len(".dist-info")] + ".data/"
    paths = [row[0] for row in csv.reader(io.StringIO(text)) if row]
    paths.extend(f"{info}/{name}" for name in sorted(INSTALLER_FILES))
    for recorded in paths:
        if recorded.startswith(data_dir):
            kind, _, rest = recorded[len(data_dir) :].partition("/")
            roots = {"purelib": sites, "platlib": sites, "scripts": scripts, "data": data}
            for root in roots.get(kind, ()):  # headers: outside site-packages and bin
                yield os.path.join(root, rest)
        else:
            for site in sites:
                yield os.path.join(site, recorded)
    for name in sorted(wrappers):
        for root in scripts:
            yield os.path.join(root, name)


# ---- the transaction ---------------------------------------------------------------------


class Transaction:
    """One update of the environment at `venv` (None: the one this interpreter runs in):
    pip's listing before it (`pip list --format json`: each item's `name`, `version` and
    maybe `editable_project_location`), the names it uninstalls, the requirements it
    installs (`quarn==21.2.0`), and the directory pip fetched those into.

    Names are compared canonically, versions as versions. The plan is read once, here:
    a pin that is not a requirement raises packaging's InvalidRequirement (a ValueError),
    an item of a listing without its name or version a KeyError; a fetched file that
    cannot be read is passed over, and nothing is said about it."""

    def __init__(
        self,
        venv: str | None,
        listing: Iterable[Mapping[str, Any]],
        removed: Iterable[str],
        pins: Iterable[str],
        fetched: str,
    ) -> None:
        self.venv = venv
        self.fetched = fetched
        self._before = _entries(listing)
        self._removed = {canonicalize_name(name) for name in removed}
        self._pins = [Requirement(pin) for pin in pins]
        self._pinned = {canonicalize_name(pin.name): pin for pin in self._pins}
        # Everything the cleaning could not remove: "path (reason)".
        self.not_cleared: list[str] = []
        # What pip sees installed before the update, with the requirements of each: read
        # with the plan's lines, before the question (see `dependents`).
        self._installed_before: dict[str, tuple[str, str, list[str]]] | None = None
        self.replan()

    def replan(self) -> None:
        """The plan made from what is in the fetch directory now (again, once pip has
        fetched anew after building the source distributions)."""
        # pip fetches the pins with their dependencies: the pins' metadata says what they
        # need, and the metadata of each dependency the installation adds or replaces says
        # what that one needs in turn.
        self._fetched = _read_fetched(self.fetched)
        self._targets = {key: found for key, found in self._fetched.items() if key in self._pinned}
        self._needs: dict[str, _Need] = {}
        self._requirements: list[tuple[str, Requirement]] = []  # (by, a dependency)
        self._conflicts: list[str] = []
        self._environment = _marker_environment(self.venv)
        self._plan(self._environment)
        self._broken: list[Conflict] | None = None  # what the plan breaks: made anew

    def _plan(self, environment: dict[str, str]) -> None:
        walked: set[str] = set()
        for pin in self._pins:
            self._walk(self._targets.get(canonicalize_name(pin.name)), pin.extras, environment)
        # What the pins need that the installation adds or replaces needs things too: each
        # such dependency's own fetched metadata, once, until nothing new is needed.
        while True:
            pending = [key for key in self._needs if key not in walked]
            if not pending:
                return
            for key in pending:
                walked.add(key)
                need = self._needs[key]
                self._walk(self._fetched.get(key), need.requirement.extras, environment)

    def _walk(
        self, target: _Fetched | None, extras: Iterable[str], environment: dict[str, str]
    ) -> None:
        if target is None or target.requires is None:
            return
        by = f"{target.name} {target.version}"
        for text in target.requires:
            try:
                requirement = Requirement(text)
            except InvalidRequirement:
                continue
            if not _applies(requirement, extras, environment):
                continue
            self._need(by, requirement)

    def _need(self, by: str, requirement: Requirement) -> None:
        key = canonicalize_name(requirement.name)
        pinned = self._pinned.get(key)
        if pinned is not None:
            version = self._targets.get(key)
            shown = version.version if version is not None else _pinned_version(pinned)
            if shown is not None and not _satisfies(requirement, shown):
                self._conflicts.append(
                    f"{by} requires {_shown(requirement)}, but {pinned} is pinned"
                )
            return
        self._requirements.append((by, requirement))
        installed = self._before.get(key)
        if installed is not None and key not in self._removed:
            if key in self._needs or _satisfies(requirement, installed.version):
                return
            self._needs[key] = _Need(installed.name, requirement, by, installed.version)
        elif key not in self._needs:
            self._needs[key] = _Need(requirement.name, requirement, by, None)

    # -- before the question

    def plan_lines(self) -> list[str]:
        """What the installation changes beyond the target table: each pin older than
        the version installed, each dependency it installs or replaces, each requirement
        that a pin contradicts; before those, each removed editable install, which the
        update does not put back as one. Empty when there is nothing to say."""
        lines = self._editable_lines()
        for pin in self._pins:
            installed = self._before.get(canonicalize_name(pin.name))
            pinned = _pinned_version(pin)
            if installed is None or pinned is None:
                continue
            old, new = _version(installed.version), _version(pinned)
            if old is not None and new is not None and new < old:
                lines.append(f"{installed.name} {installed.version} -> {pinned} is a downgrade")
        for need in self._needs.values():
            why = f"{need.by} requires {_shown(need.requirement)}"
            if need.installed is None:
                lines.append(f"{need.name} will be installed: {why}")
            else:
                lines.append(f"{need.name} {need.installed} will be replaced: {why}")
        lines.extend(self._conflicts)
        lines.extend(conflict.line() for conflict in self.broken_dependents())
        return lines

    def broken_dependents(self) -> list[Conflict]:
        """Each requirement of an installed distribution outside the product, neither
        removed nor replaced, that the environment meets now and the planned set would
        not (its pins, the dependencies it adds or replaces, without what it removes).
        The environment's metadata is read the first time, before the installation."""
        if self._broken is None:
            from quarn.cli.installed import installed_requirements
            from quarn.package_data import is_product_package

            installed = self._installed_before = installed_requirements(self.venv)
            before = _state(installed)
            planned = {key: held for key, held in before.items() if key not in self._removed}
            for key, pin in self._pinned.items():
                target = self._targets.get(key)
                version = target.version if target is not None else _pinned_version(pin)
                planned[key] = (target.name if target is not None else pin.name, version)
            for key, need in self._needs.items():
                fetched = self._fetched.get(key)
                planned[key] = (need.name, fetched.version if fetched is not None else None)
            changed = self._planned()
            dependents = {
                key: dist
                for key, dist in installed.items()
                if key not in changed and not is_product_package(dist[0])
            }
            already = {c.key for c in _unmet(dependents, before, self._environment)}
            broken = _unmet(dependents, planned, self._environment)
            self._broken = [c for c in broken if c.key not in already]
        return self._broken

    def dependents(self) -> list[str]:
        """The names of the installed distributions the plan breaks (`broken_dependents`),
        each once, for the question."""
        return list(dict.fromkeys(c.name for c in self.broken_dependents()))

    def _editable_lines(self) -> list[str]:
        """One line for each removed distribution that is an editable install: its project
        directory stops being the installed one (the directory itself is not touched)."""
        lines = []
        for key, entry in self._before.items():
            if key not in self._removed or entry.editable is None:
                continue
            pin = self._pinned.get(key)
            fate = "it is removed" if pin is None else f"{pin} is installed in its place"
            lines.append(
                f"{entry.name} {entry.version} is editable at {entry.editable}: {fate}"
                " (the project directory is left as it is)"
            )
        return lines

    @property
    def replaced(self) -> list[str]:
        """The installed distributions, not among the removed ones, that the installation
        will change (as the listing names them): to be copied before the removal."""
        return [need.name for need in self._needs.values() if need.installed is not None]

    @property
    def added(self) -> list[str]:
        """The dependencies the installation will install that are not installed (or are
        among the removed ones), as the targets name them."""
        return [need.name for need in self._needs.values() if need.installed is None]

    @property
    def installs(self) -> list[str]:
        """Each name the installation puts in: the pins and the dependencies it adds."""
        return [pin.name for pin in self._pins] + self.added

    def dependency_changes(self) -> list[tuple[str, str | None, str | None]]:
        """For the report: each dependency the installation adds or replaces, with the
        version pip fetched for it (None if none was fetched) and the installed one (None
        when it is added)."""
        changes = []
        for key, need in self._needs.items():
            fetched = self._fetched.get(key)
            changes.append((need.name, fetched.version if fetched else None, need.installed))
        return changes

    def needs(self) -> list[tuple[str, str | None, list[Requirement]]]:
        """Each dependency the installation adds or replaces: its name, the version pip
        fetched for it (None if none was fetched) and every requirement on it."""
        found = []
        for key, need in self._needs.items():
            fetched = self._fetched.get(key)
            on_it = [r for _, r in self._requirements if canonicalize_name(r.name) == key]
            found.append((need.name, fetched.version if fetched else None, on_it))
        return found

    def _planned(self) -> set[str]:
        return {*self._removed, *self._pinned, *self._needs}

    # -- after the installation

    def check(self, after: Iterable[Mapping[str, Any]]) -> list[str]:
        """The problems of the environment that pip now lists (`after`), empty when it is
        what the plan said: each pin installed at a version it allows, each dependency
        of the targets met, no removed name left that nothing puts back, and nothing
        else changed."""
        now = _entries(after)
        problems = []
        for pin in self._pins:
            entry = now.get(canonicalize_name(pin.name))
            if entry is None:
                problems.append(f"{pin.name} is not installed ({pin} was to be)")
            elif not _satisfies(pin, entry.version):
                problems.append(f"{entry.name} {entry.version} is installed, not {pin}")
        for by, requirement in self._requirements:
            entry = now.get(canonicalize_name(requirement.name))
            needed = f"{by} requires {_shown(requirement)}"
            if entry is None:
                problems.append(f"{requirement.name} is not installed, and {needed}")
            elif not _satisfies(requirement, entry.version):
                problems.append(f"{entry.name} {entry.version} is installed, and {needed}")
        for key in self._removed:
            entry = now.get(key)
            if entry is not None and key not in self._pinned and key not in self._needs:
                problems.append(f"{entry.name} {entry.version} is still installed")
        planned = self._planned()
        others = [key for key in _keys_in_order(self._before, now) if key not in planned]
        problems.extend(_differences(self._before, now, others))
        return problems

    def created_conflicts(self) -> list[Conflict]:
        """After the installation: each requirement of an installed distribution that the
        environment, read again from its metadata, no longer meets and met before the
        update. Empty when the environment before was never read (see
        `broken_dependents`)."""
        if self._installed_before is None:
            return []
        from quarn.cli.installed import installed_requirements

        before = self._installed_before
        now = installed_requirements(self.venv)
        already = {c.key for c in _unmet(before, _state(before), self._environment)}
        return [c for c in _unmet(now, _state(now), self._environment) if c.key not in already]

    # -- the restore

    def leftovers(self, after: Iterable[Mapping[str, Any]]) -> list[str]:
        """The names pip now lists (`after`) that a restore uninstalls first: those the
        update touched (removed, pinned, replaced or added) that are not exactly as they
        were before it."""
        planned = self._planned()
        names = []
        for key, entry in _entries(after).items():
            if key in planned and _differences(self._before, {key: entry}, [key]):
                names.append(entry.name)
        return names

    def clear_leftovers(self) -> None:
        """Removes what a half-finished installation left once pip has uninstalled the
        leftovers: each file the fetched targets' wheels list (and pip's own files of
        their dist-infos, their scripts, the bytecode of their modules) that no
        distribution still installed lists, then the directories that left empty, and
        pip's stash directories (`~name`) in site-packages.

        Only site-packages and the scripts directory of the environment are touched, and
        no symbolic link is followed out of them. What cannot be removed is noted in
        `not_cleared`; nothing raises."""
        schemes = environment_schemes(self.venv)
        sites = list(dict.fromkeys(scheme.site for scheme in schemes))  # each site-packages
        scripts = list(dict.fromkeys(scheme.scripts for scheme in schemes))
        data = list(dict.fromkeys(scheme.data for scheme in schemes))
        roots = list(dict.fromkeys(os.path.realpath(path) for path in [*sites, *scripts]))
        owned = _owned(sites)
        candidates: dict[str, None] = {}
        for target in self._targets.values():
            if not target.is_wheel:
                continue  # an sdist says nothing of the files it installs
            try:
                for path in _wheel_targets(target.path, sites, scripts, data):
                    candidates[os.path.normpath(path)] = None
            except Exception as exc:  # a damaged archive: its files are not known
                self.not_cleared.append(f"{target.path} ({exc})")
        script_dirs = {os.path.normpath(path) for path in scripts}
        for path in list(candidates):
            directory, name = os.path.split(path)
            if name in INSTALLER_FILES or directory in script_dirs:
                # The files pip writes itself go under a temporary name first (NAME,
                # random letters, .tmp) and are renamed once whole: a killed pip leaves it.
                candidates.update(dict.fromkeys(glob.glob(glob.escape(path) + "?*.tmp")))
            if path.endswith(".py"):
                directory, name = os.path.split(path)
                stem = os.path.join(glob.escape(directory), "__pycache__", glob.escape(name[:-3]))
                # The module's bytecode, and the temporary file of a compile that was killed
                # while it wrote (importlib writes NAME.TAG.pyc.NUMBER, then renames it).
                for compiled in (".*.pyc", ".*.pyc.[0-9]*"):
                    candidates.update(dict.fromkeys(glob.glob(stem + compiled)))
        emptied: dict[str, None] = {}
        for path in candidates:
            key = _key(path)
            if key in owned or not _inside(key, roots) or not os.path.lexists(key):
                continue
            if os.path.isdir(key) and not os.path.islink(key):
                continue  # only files; directories go once they are empty
            try:
                os.unlink(key)
            except FileNotFoundError:
                continue
            except OSError as exc:
                self.not_cleared.append(f"{key} ({exc.strerror or exc})")
                continue
            emptied[os.path.dirname(key)] = None
        self._remove_empty(emptied, roots)
        for site in sites:
            self._remove_stashes(site, roots)

    def _remove_empty(self, directories: Iterable[str], roots: Sequence[str]) -> None:
        """Each of `directories` and its parents below the roots, while they are empty."""
        for directory in sorted(directories, key=len, reverse=True):
            while _inside(directory, roots) and not os.path.islink(directory):
                try:
                    os.rmdir(directory)
                except OSError:
                    break  # not empty (or gone): its parents hold something too
                directory = os.path.dirname(directory)

    def _remove_stashes(self, site: str, roots: Sequence[str]) -> None:
        real = os.path.realpath(site)
        try:
            entries = os.listdir(real)
        except OSError:
            return
        for entry in entries:
            path = os.path.join(real, entry)
            if not entry.startswith("~") or not _inside(path, roots):
                continue
            try:
                if os.path.islink(path):
                    os.unlink(path)
                elif os.path.isdir(path):
                    shutil.rmtree(path)  # never follows the links inside
            except OSError as exc:
                self.not_cleared.append(f"{path} ({exc.strerror or exc})")

    def compare_restored(self, after: Iterable[Mapping[str, Any]]) -> list[str]:
        """What differs between the listing before the update and the one pip now gives
        (`after`): names, versions, editable locations; and, once those are the same, each
        file that a restored distribution's RECORD names and that is not there with its
        hash (a restore whose pip failed half way may have put back the dist-info alone).
        Empty when the environment is as it was."""
        now = _entries(after)
        differences = _differences(self._before, now, _keys_in_order(self._before, now))
        if differences:
            return differences
        restored = self._removed | {
            key for key, need in self._needs.items() if need.installed is not None
        }
        sites = list(dict.fromkeys(scheme.site for scheme in environment_schemes(self.venv)))
        for key in sorted(restored):
            entry = self._before.get(key)
            if entry is not None:
                differences += _record_problems(sites, key, entry)
        return differences
