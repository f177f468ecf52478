"""Local copies of installed distributions, so that an update can put them back without
an index.

Before an update asks its question, `keep_copies` rebuilds each of the product's
distributions as a wheel from its installed files (the ones its RECORD lists) into a
fresh directory of the user's cache; `Copies.keep` adds the other distributions the
installation will change. `pip install --no-deps --no-index --find-links DIR
'name==version'` then installs exactly what was there, offline, even for a distribution
that no index ever had, and an editable install as the editable install it was.

A distribution that cannot be copied because of what it is (an egg-info, an egg-link) is
named in `missing`; a dist-info without its RECORD, which pip could not uninstall either,
raises `NotRemovable`; a copy that fails because of the disk (no space, a file that
cannot be read or written) raises `CopyFailed`, with the directory already gone: the
update must not go on without it.

It reads files only: no process is started, and the site-packages directories of a
location are the ones `venv_config.site_packages` finds.
"""

import base64
import configparser
import contextlib
import csv
import hashlib
import io
import json
import os
import re
import shutil
import site
import stat
import sys
import sysconfig
import tempfile
import zipfile
from typing import Any, Dict, Iterable, Iterator, List, NamedTuple, Optional, Sequence, Set, Tuple

from packaging.utils import canonicalize_name
from packaging.version import InvalidVersion, Version

from quarn.cli.transaction.files import open_no_follow
from quarn.cli.venv_config import site_packages

# The files an installer writes of its own into a dist-info (pip writes them again when it
# installs the copy), and the signatures of a RECORD that is regenerated here.
INSTALLER_FILES = frozenset(
    {"INSTALLER", "REQUESTED", "direct_url.json", "RECORD", "RECORD.jws", "RECORD.p7s"}
)
_DEFAULT_WHEEL = (
    b"Wheel-Version: 1.0\nGenerator: quarn\nRoot-Is-Purelib: true\nTag: py3-none-any\n"
)
_CHUNK = 1 << 20
# A file at least this large is written with zip64 records.
_ZIP64_SIZE = (1 << 31) - 1


def metadata_fields(data: bytes) -> Dict[str, List[str]]:
    """The header block of a METADATA or WHEEL file: each field's values, in order."""
    fields: Dict[str, List[str]] = {}
    last: Optional[List[str]] = None
    # The body (a long description, often most of the file) is never decoded.
    end = min((i for i in (data.find(b"\n\n"), data.find(b"\n\r\n")) if i >= 0), default=-1)
    if end >= 0:
        data = data[: end + 1]
    for line in data.decode("utf-8", "surrogateescape").splitlines():
        if not line.strip():
            break
        if line[0] in " \t" and last:
            last[-1] += "\n" + line.strip()
            continue
        key, colon, value = line.partition(":")
        if not colon:
            continue
        last = fields.setdefault(key.strip().lower(), [])
        last.append(value.strip())
    return fields


def _field(fields: Dict[str, List[str]], key: str) -> str:
    values = fields.get(key.lower())
    return values[0] if values else ""


# Why a copy is missing when it was kept and is no longer there.
GONE = "its copy is gone"


class CopyError(Exception):
    """A distribution of which no copy can be made, by its kind; the text is the reason."""


class NotRemovable(Exception):
    """A distribution the update would remove that pip cannot uninstall: its dist-info has
    no RECORD, the list of the files pip removes. The text says so and what to do."""

    def __init__(self, name: str, version: str, dist_info: str) -> None:
        release = f"{name} {version}" if version else name
        pin = f"'{name}=={version}'" if version else name
        super().__init__(
            f"{release} cannot be removed: {dist_info} has no RECORD, the list of files pip "
            f"removes; nothing was changed. Install it again over itself, which writes its "
            f"RECORD (pip install --ignore-installed --no-deps {pin}), or remove it by hand, "
            "then run the update again"
        )
        self.name = name


class CopyFailed(OSError):
    """A copy that failed for an I/O reason; nothing was removed. Its text is one line
    that says what the tool was doing (by default keeping a copy of the distribution
    `name`) and the reason, which names the file; `errno` is the failure's."""

    def __init__(
        self, name: str, reason: str, errno: Optional[int] = None, doing: str = ""
    ) -> None:
        doing = doing or f"keep a local copy of {name}"
        text = f"cannot {doing} ({reason}); nothing was removed"
        super().__init__(errno, text)
        self.name = name

    def __str__(self) -> str:
        return self.strerror


class _Scheme(NamedTuple):
    """Where an installer puts each kind of file of the distributions of one directory."""

    site: str  # the directory holding the dist-info (the wheel's root goes there)
    libs: Tuple[Tuple[str, str], ...]  # (directory, "purelib" / "platlib") other than `site`
    scripts: str
    data: str
    entries: List[str]  # the names in `site`, sorted (read once per call)


class Copies:
    """The wheels kept in `directory`, and the reason for each name left without one.

    `fetched` is the subdirectory where pip downloads the targets: `--find-links
    DIRECTORY` does not look into it, so a restore never mixes them with the copies."""

    def __init__(
        self, directory: str, missing: Dict[str, str], venv: Optional[str] = None
    ) -> None:
        self.directory = directory
        self.missing = missing
        self.fetched = os.path.join(directory, "fetched")
        self.venv = venv
        self._done: Set[str] = set()  # canonical names already asked for
        # The update that owns them (`transaction.steps.Update`): while its journal names
        # them, only it removes them.
        self.keeper: Optional[Any] = None

    def keep(self, names: Sequence[str]) -> Dict[str, str]:
        """Adds copies of more installed distributions (`names`), with the same rules as
        `keep_copies`; a name asked for before is skipped. Returns the names of this call
        that have no copy, with their reasons (also added to `missing`).

        Raises CopyFailed, once the whole directory is removed, when a copy fails for an
        I/O reason."""
        schemes = environment_schemes(self.venv)
        missing: Dict[str, str] = {}
        try:
            for name in names:
                key = canonicalize_name(name)
                if key in self._done:
                    continue
                self._done.add(key)
                try:
                    _copy(name, key, schemes, self.directory)
                except CopyError as exc:
                    missing[name] = str(exc)
                except ValueError as exc:  # what else a RECORD held (a NUL in a path)
                    missing[name] = f"cannot copy it: {_why(exc)}"
                except (OSError, zipfile.LargeZipFile) as exc:
                    raise CopyFailed(name, _why(exc), getattr(exc, "errno", None)) from exc
        except BaseException:
            self.discard()
            raise
        self.missing.update(missing)
        return missing

    def discard(self) -> None:
        """Removes the directory and the wheels in it; nothing to do when it is gone, or
        while a journal names it."""
        if self.keeper is None or self.keeper.may_discard():
            remove_copies(self.directory)

    def check_left(self, names: Iterable[str]) -> List[str]:
        """Those of `names` whose wheel is no longer in the directory (added to `missing`,
        "its copy is gone"), for a restore that must then ask the index for them."""
        have = _wheel_names(self.directory)
        gone = [n for n in names if n not in self.missing and canonicalize_name(n) not in have]
        for name in gone:
            self.missing[name] = GONE
        return gone

    def sync(self) -> None:
        """Every copy, and the directories that hold them, on disk: the cache directory
        too, which holds the copies' own directory's entry."""
        from quarn.cli.transaction.files import sync_directory, sync_tree

        sync_tree(self.directory)
        sync_directory(os.path.dirname(self.directory))

    def __repr__(self) -> str:
        return f"Copies(directory={self.directory!r}, missing={self.missing!r})"


def cache_directory() -> str:
    """The tool's directory in the user's cache: $XDG_CACHE_HOME/quarn, or ~/.cache/quarn."""
    base = os.environ.get("XDG_CACHE_HOME", "")
    if not os.path.isabs(base):  # unset, empty or relative: ignored, as the XDG rules say
        base = os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "quarn")


def keep_copies(names: Sequence[str], venv: Optional[str]) -> Copies:
    """A wheel of each of `names` installed in the environment at `venv` (None: the one
    this interpreter runs in), in a fresh directory `restore-XXXXXX` of the user's cache,
    with its empty `fetched` subdirectory.

    A name no copy can be made of by its kind gets an entry in `missing`. A copy that
    fails for an I/O reason raises CopyFailed once the directory is removed; a failure
    to make the directory raises its OSError.
    """
    parent = cache_directory()
    from quarn.cli.transaction.files import make_directories

    making = "make the directory of the local copies of the installed packages"
    try:
        make_directories(parent)  # each new directory's entry on disk, as the copies will be
    except OSError as exc:
        raise CopyFailed("", _why(exc, parent), exc.errno, making) from exc
    remove_ended(parent)
    try:
        directory = tempfile.mkdtemp(prefix="restore-", dir=parent)  # mode 0700
    except OSError as exc:
        raise CopyFailed("", _why(exc, parent), exc.errno, making) from exc
    copies = Copies(directory, {}, venv)
    try:
        os.mkdir(copies.fetched, 0o700)
    except BaseException as exc:
        copies.discard()
        if isinstance(exc, OSError):
            raise CopyFailed("", _why(exc, copies.fetched), exc.errno, making) from exc
        raise
    copies.keep(names)
    owner = os.path.join(directory, OWNER_NAME)
    try:
        with open(owner, "w", encoding="utf-8") as f:
            json.dump({"pid": os.getpid(), "started": _started(os.getpid()),
                       "venv": environment_path(venv)}, f)  # fmt: skip
    except BaseException as exc:
        copies.discard()
        if isinstance(exc, OSError):
            doing = "write the owner file of the local copies of the installed packages"
            raise CopyFailed("", _why(exc, owner), exc.errno, doing) from exc
        raise
    return copies


def reopen(directory: str, names: Sequence[str], venv: Optional[str]) -> Copies:
    """The copies an interrupted run kept in `directory`, for its restore: each of `names`
    without a wheel there is `missing` (all of them when the directory is gone)."""
    copies = Copies(directory, {}, venv)
    copies.check_left(names)
    return copies


def _wheel_names(directory: str) -> Set[str]:
    """The canonical names of the wheels in `directory` (none when it is gone)."""
    try:
        entries = os.listdir(directory)
    except OSError:
        return set()
    return {canonicalize_name(e.split("-", 1)[0]) for e in entries if e.endswith(".whl")}


# The file in each copies' directory that says whose it is: the process (its id and start
# time, so that a later process with the same id is not taken for it) and the environment.
OWNER_NAME = "owner.json"


def _started(pid: int) -> Optional[str]:
    """The process's start time, in clock ticks since boot; None when it is gone."""
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii", errors="replace") as f:
            return f.read().rsplit(")", 1)[1].split()[19]
    except (OSError, IndexError):
        return None


def environment_path(venv: Optional[str]) -> str:
    """The environment a run works on, as its copies' owner names it: the location given,
    or the one this interpreter runs in."""
    return os.path.abspath(venv) if venv is not None else sys.prefix


def read_owner(directory: str) -> Optional[Dict[str, Any]]:
    """The `owner.json` of a copies' directory when it is a regular file of this user
    (never through a link) that names a process and an environment; else None."""
    try:
        fd = open_no_follow(os.path.join(directory, OWNER_NAME), os.O_RDONLY | os.O_NONBLOCK)
    except OSError:
        return None
    try:
        status = os.fstat(fd)
        if not stat.S_ISREG(status.st_mode) or status.st_uid != os.geteuid():
            return None
        with os.fdopen(os.dup(fd), "rb") as f:
            owner = json.loads(f.read(1 << 16).decode("utf-8"))
    except (OSError, ValueError):
        return None
    finally:
        os.close(fd)
    if not isinstance(owner, dict) or type(owner.get("pid")) is not int:
        return None
    if not isinstance(owner.get("venv"), str):
        return None  # an older run's, which did not always say: not known whose
    return owner


def _ended(directory: str) -> bool:
    """Whether the run that kept the copies in `directory` is proven to have ended and no
    journal names them: then nobody will ever restore from them."""
    from quarn.cli.transaction import journal

    owner = read_owner(directory)
    if owner is None:
        return False  # not known whose: left alone
    pid = owner["pid"]
    if owner.get("started") is None or _started(pid) == owner["started"]:
        return False  # its run goes on, or nothing says it has ended
    try:
        found = journal.read(owner["venv"])
    except journal.JournalError:
        return False
    return found is None or os.path.realpath(found.copies) != os.path.realpath(directory)


def remove_ended(parent: str) -> None:
    """Removes the copies of runs that have ended, which no journal names."""
    try:
        entries = os.listdir(parent)
    except OSError:
        return
    for entry in entries:
        path = os.path.join(parent, entry)
        if entry.startswith("restore-") and own_directory(path) and _ended(path):
            remove_copies(path)


def remove_copies(directory: str) -> None:
    """Removes a copies' directory, its owner file last: a removal that is killed half
    way leaves a directory whose owner still says it has ended, for the next sweep."""
    try:
        entries = os.listdir(directory)
    except OSError:
        return
    for entry in entries:
        if entry != OWNER_NAME:
            path = os.path.join(directory, entry)
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path, ignore_errors=True)
            else:
                with contextlib.suppress(OSError):
                    os.unlink(path)
    shutil.rmtree(directory, ignore_errors=True)


def own_directory(path: str) -> bool:
    """Whether `path` is a directory of this user itself, not a link to one."""
    try:
        status = os.lstat(path)
    except OSError:
        return False
    return stat.S_ISDIR(status.st_mode) and status.st_uid == os.geteuid()


def environment_schemes(venv: Optional[str]) -> List["_Scheme"]:
    """Where the installer puts the files of the distributions of the environment at
    `venv` (None: the one this interpreter runs in), one scheme per site-packages."""
    return _venv_schemes(venv) if venv is not None else _own_schemes()


# ---- where the distributions are ---------------------------------------------------------


def _venv_schemes(venv: str) -> List[_Scheme]:
    prefix = os.path.abspath(venv)
    # An installer puts pure modules under lib/, and platform ones under the platform's
    # library directory, lib64/ where that is not lib/ (the same directory, mostly).
    libs = [
        (path, "platlib" if os.path.relpath(path, prefix).startswith("lib64") else "purelib")
        for path in site_packages(prefix)
    ]
    scripts = os.path.join(prefix, "bin")
    return [_scheme(path, libs, scripts, prefix) for path, _ in libs]


def _own_schemes() -> List[_Scheme]:
    paths = sysconfig.get_paths()
    purelib, platlib = (os.path.normpath(paths[kind]) for kind in ("purelib", "platlib"))
    libs = [(purelib, "purelib")]
    if os.path.realpath(platlib) != os.path.realpath(purelib):
        libs.append((platlib, "platlib"))
    schemes = [_scheme(path, libs, paths["scripts"], paths["data"]) for path, _ in libs]
    # pip lists the user's site-packages too, outside a virtual environment.
    if sys.prefix == sys.base_prefix and site.ENABLE_USER_SITE:
        user_site = os.path.normpath(site.getusersitepackages())
        if os.path.isdir(user_site) and all(user_site != path for path, _ in libs):
            base = site.getuserbase()
            user_libs = [(user_site, "purelib")]
            schemes.append(_scheme(user_site, user_libs, os.path.join(base, "bin"), base))
    return schemes


def _scheme(site_dir: str, libs: Sequence[Tuple[str, str]], scripts: str, data: str) -> _Scheme:
    real = os.path.realpath(site_dir)
    others = tuple((path, kind) for path, kind in libs if os.path.realpath(path) != real)
    try:
        entries = sorted(os.listdir(site_dir))
    except OSError:
        entries = []
    return _Scheme(site_dir, others, os.path.normpath(scripts), os.path.normpath(data), entries)


def _find(name: str, key: str, schemes: Sequence[_Scheme]) -> Tuple[_Scheme, str]:
    """The scheme and dist-info directory of the distribution `key` (canonical name)."""
    for scheme in schemes:
        others = []
        for entry in scheme.entries:
            stem, dot, suffix = entry.rpartition(".")
            if not dot or canonicalize_name(stem.split("-", 1)[0]) != key:
                continue
            path = os.path.join(scheme.site, entry)
            if suffix == "dist-info":
                found = _metadata_name(path)
                if found == key:
                    return scheme, path
                if found is None:
                    others.append("unreadable")
                continue
            others.append(suffix)
        if "unreadable" in others:
            raise CopyError("its METADATA cannot be read")
        if "egg-link" in others:
            raise CopyError("an editable install of the legacy kind (an .egg-link)")
        if "egg-info" in others:
            raise CopyError("installed without a RECORD (an egg-info)")
    raise CopyError("not installed in the environment")


def _metadata_name(dist_info: str) -> Optional[str]:
    """The canonical name in the dist-info's METADATA (None when it cannot be read)."""
    try:
        with open(os.path.join(dist_info, "METADATA"), "rb") as f:
            return canonicalize_name(_field(metadata_fields(f.read()), "Name"))
    except OSError:
        return None


def _is_editable(dist_info: str) -> bool:
    """Whether the dist-info's direct_url.json says it is an editable install (its
    `.pth` and finder are files its RECORD lists, copied like any other)."""
    try:
        with open(os.path.join(dist_info, "direct_url.json"), "rb") as f:
            direct_url = json.loads(f.read())
    except FileNotFoundError:
        return False
    except ValueError:  # not JSON: nothing that pip would read as editable either
        return False
    dir_info = direct_url.get("dir_info") if isinstance(direct_url, dict) else None
    return isinstance(dir_info, dict) and dir_info.get("editable") is True


# ---- the wheel ---------------------------------------------------------------------------


def _copy(name: str, key: str, schemes: Sequence[_Scheme], directory: str) -> None:
    """Writes the wheel of one distribution. CopyError: no copy by its kind; OSError or
    LargeZipFile: the copy failed (no half-written wheel is left)."""
    scheme, dist_info = _find(name, key, schemes)
    record_path = os.path.join(dist_info, "RECORD")
    try:
        with open(record_path, encoding="utf-8", newline="") as f:
            rows = [row for row in csv.reader(f) if row]
    except FileNotFoundError:
        # Without its RECORD pip cannot uninstall it either: the removal would fail.
        try:
            version = _field(
                metadata_fields(_read(os.path.join(dist_info, "METADATA"))), "Version"
            )
        except OSError:
            version = ""
        raise NotRemovable(name, version, dist_info) from None
    except (UnicodeDecodeError, csv.Error) as exc:
        raise CopyError(f"its RECORD cannot be read: {_why(exc)}") from None
    metadata = _read(os.path.join(dist_info, "METADATA"))
    headers = metadata_fields(metadata)
    version = _field(headers, "Version")
    if not version:
        raise CopyError(f"no version in {dist_info}/METADATA")
    wheel_meta = _read_optional(os.path.join(dist_info, "WHEEL"))
    info_name = os.path.basename(dist_info)
    data_dir = info_name[: -len(".dist-info")] + ".data"
    wrappers = entry_point_scripts(_read_optional(os.path.join(dist_info, "entry_points.txt")))
    # An editable install keeps the direct_url.json that says so: the environment's pip
    # lists the copy, once installed, as editable at the same location.
    installer_files = (
        INSTALLER_FILES - {"direct_url.json"} if _is_editable(dist_info) else INSTALLER_FILES
    )
    files = list(_wheel_files(rows, scheme, info_name, data_dir, wrappers, installer_files))
    if wheel_meta is None:
        files.append((f"{info_name}/WHEEL", None, _DEFAULT_WHEEL))
    escaped = _escape_name(_field(headers, "Name") or name), escape_version(version)
    filename = "{}-{}-{}.whl".format(*escaped, _tag(wheel_meta))
    target = os.path.join(directory, filename)
    try:
        _write_wheel(target, files, f"{info_name}/RECORD", scheme)
    except BaseException as exc:
        try:
            os.unlink(target)  # no half-written wheel for pip to find
        except OSError:
            pass
        if isinstance(exc, OSError) and not exc.filename:
            exc.filename = target  # a write that failed: the wheel is the file it names
        raise


def _why(exc: BaseException, path: str = "") -> str:
    """An error's reason and the file it names (`path` where it names none)."""
    if isinstance(exc, OSError) and exc.strerror:
        filename = exc.filename or path
        return f"{exc.strerror}: {filename}" if filename else exc.strerror
    return str(exc) or type(exc).__name__


def _read(path: str) -> bytes:
    with open(path, "rb") as f:
        return f.read()


def _read_optional(path: str) -> Optional[bytes]:
    try:
        return _read(path)
    except FileNotFoundError:
        return None


def entry_point_scripts(text: Optional[bytes]) -> frozenset:
    """The names of the console and GUI scripts an installer makes from entry_points.txt."""
    if not text:
        return frozenset()
    parser = configparser.ConfigParser(delimiters=("=",), interpolation=None)
    parser.optionxform = str  # type: ignore[assignment,method-assign]
    try:
        parser.read_string(text.decode("utf-8", "replace"))
    except configparser.Error:
        return frozenset()
    names = set()
    for section in ("console_scripts", "gui_scripts"):
        if parser.has_section(section):
            names.update(parser.options(section))
    return frozenset(names)


def _wheel_files(
    rows: Iterable[List[str]],
    scheme: _Scheme,
    info_name: str,
    data_dir: str,
    wrappers: frozenset,
    installer_files: frozenset,
) -> Iterator[Tuple[str, Optional[str], Optional[bytes]]]:
    """(path in the wheel, installed file or None, content or None) for each file to keep."""
    roots = [(scheme.site, "")]
    roots.extend((lib, f"{data_dir}/{kind}/") for lib, kind in scheme.libs)
    roots.append((scheme.scripts, f"{data_dir}/scripts/"))
    roots.append((scheme.data, f"{data_dir}/data/"))
    # The deepest directory that holds a file says what kind of file it is.
    roots.sort(key=lambda root: len(root[0]), reverse=True)
    seen = set()
    for row in rows:
        recorded = row[0]
        installed = os.path.normpath(os.path.join(scheme.site, recorded))
        if installed in seen:
            continue
        seen.add(installed)
        parts = recorded.replace("\\", "/").split("/")
        if parts[-1].endswith(".pyc") and "__pycache__" in parts:
            continue  # pip compiles them again
        if len(parts) == 2 and parts[0] == info_name and parts[1] in installer_files:
            continue
        place = next(((r, p) for r, p in roots if installed.startswith(r + os.sep)), None)
        if place is None:
            raise CopyError(f"a file outside the environment: {installed}")
        relative = os.path.relpath(installed, place[0]).replace(os.sep, "/")
        if place[0] == scheme.scripts and relative in wrappers:
            continue  # an entry point's wrapper: the installer writes it again
        yield place[1] + relative, installed, None


def _tag(wheel_meta: Optional[bytes]) -> str:
    """The compressed tag set of the WHEEL file's `Tag` lines (py3-none-any if none)."""
    if not wheel_meta:
        return "py3-none-any"
    parts: Tuple[List[str], List[str], List[str]] = ([], [], [])
    for tag in metadata_fields(wheel_meta).get("tag", ()):
        pieces = tag.strip().split("-")
        if len(pieces) != 3:
            continue
        for piece, seen in zip(pieces, parts):
            for item in piece.split("."):
                if item not in seen:
                    seen.append(item)
    if not parts[0]:
        return "py3-none-any"
    return "-".join(".".join(items) for items in parts)


def _escape_name(name: str) -> str:
    """The name part of a wheel's file name: the canonical name with - spelt _."""
    return canonicalize_name(name).replace("-", "_")


def escape_version(version: str) -> str:
    try:
        text = str(Version(version))
    except InvalidVersion:
        text = version
    return re.sub(r"[^\w\d.+!]+", "_", text)


_SHEBANG = re.compile(rb"#!(.+?)\s*\r?\n")


def _script(data: bytes, scripts: str) -> bytes:
    """A script the installer gave the environment's interpreter, with the `#!python` line it
    was shipped with, so that installing the copy gives it that interpreter again."""
    match = _SHEBANG.match(data)
    if match is None:
        return data
    interpreter = os.fsdecode(match.group(1).strip(b"'\""))
    if os.path.dirname(interpreter) == scripts and os.path.basename(interpreter).startswith(
        "python"
    ):
        return b"#!python" + data[match.end(1) :]
    return data


def _hash(digest: "hashlib._Hash") -> str:
    return "sha256=" + base64.urlsafe_b64encode(digest.digest()).rstrip(b"=").decode()


def _write_wheel(
    target: str,
    files: Sequence[Tuple[str, Optional[str], Optional[bytes]]],
    record_name: str,
    scheme: _Scheme,
) -> None:
    record = io.StringIO()
    writer = csv.writer(record, lineterminator="\n")
    scripts_marker = ".data/scripts/"
    # Stored, not deflated: the wheel lives a few minutes on a local disk, and storing is
    # several times faster.
    with open(target, "xb") as out, zipfile.ZipFile(out, "w", zipfile.ZIP_STORED) as wheel:
        for arcname, installed, content in files:
            mode = 0o644
            if installed is not None:
                status = os.stat(installed)
                mode = status.st_mode & 0o777 | 0o600
                if scripts_marker in arcname:
                    content = _script(_read(installed), scheme.scripts)
            info = zipfile.ZipInfo(arcname, date_time=(1980, 1, 1, 0, 0, 0))
            info.external_attr = (0o100000 | mode) << 16
            digest = hashlib.sha256()
            if content is not None:
                digest.update(content)
                wheel.writestr(info, content)
                size = len(content)
            else:
                assert installed is not None
                size = 0
                with open(installed, "rb") as source, wheel.open(
                    info, "w", force_zip64=status.st_size >= _ZIP64_SIZE
                ) as sink:
                    for chunk in iter(lambda: source.read(_CHUNK), b""):
                        digest.update(chunk)
                        sink.write(chunk)
                        size += len(chunk)
            writer.writerow([arcname, _hash(digest), size])
        writer.writerow([record_name, "", ""])
        info = zipfile.ZipInfo(record_name, date_time=(1980, 1, 1, 0, 0, 0))
        info.external_attr = (0o100644) << 16
        wheel.writestr(info, record.getvalue().encode("utf-8"))
