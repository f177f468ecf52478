"""What a virtual environment's files say, read without starting its interpreter: its
`pyvenv.cfg`, the Python version it records, its site-packages directories. (Whether a
location is an environment the tool may work on is the command's own check, which
start-up calls.)

The one reader of these for the whole tool: the console command, the version index and
the local copies all ask here, so that they never disagree about an environment.
"""

from __future__ import annotations

import os
import re

# `3.11.7` (venv, and virtualenv's `version`) or `3.11.7.final.0` (virtualenv's
# `version_info`): the numbers before any release level. A missing micro reads as 0.
_VERSION = re.compile(r"(\d+)\.(\d+)(?:\.(\d+))?(?!\d)", re.ASCII)
# The directories under lib/ that hold an interpreter's site-packages.
_LIBRARY_PREFIXES = ("python", "pypy")


def read_pyvenv_cfg(location: str) -> dict[str, str]:
    """Its `key = value` lines, keys in lower case and both sides stripped; {} when the
    file cannot be read."""
    values: dict[str, str] = {}
    try:
        with open(os.path.join(location, "pyvenv.cfg"), encoding="utf-8") as config:
            lines = config.read().splitlines()
    except (OSError, UnicodeDecodeError):
        return values
    for line in lines:
        key, sep, value = line.partition("=")
        if sep:
            values[key.strip().lower()] = value.strip()
    return values


def python_version(location: str) -> tuple[int, int, int] | None:
    """(major, minor, micro) of the environment's interpreter as its pyvenv.cfg records
    it; None when it records none that reads as a version.

    venv writes `version = 3.11.7`; virtualenv writes `version_info = 3.11.7.final.0`
    and, beside it, `version` as its first three numbers; other tools write
    `version_info` alone. When both are there and disagree, `version_info` wins: whoever
    wrote it copied the interpreter's whole `sys.version_info`, and neither tool
    rewrites one key of the file (each writes the whole file anew), so a `version` that
    differs is an edit made afterwards, not the interpreter's own record.
    """
    values = read_pyvenv_cfg(location)
    for key in ("version_info", "version"):
        match = _VERSION.match(values.get(key, ""))
        if match:
            major, minor, micro = match.groups()
            return int(major), int(minor), int(micro or 0)
    return None


def site_packages(location: str) -> list[str]:
    """The environment's site-packages directories that exist, normalised: those of the
    interpreter its pyvenv.cfg names first, then any other `lib*/python*` or
    `lib*/pypy*` one (a free-threaded or unknown interpreter, an older one left behind),
    each time lib/ before lib64/; a directory reached twice (lib64 -> lib) only once."""
    prefix = os.path.abspath(location)
    libraries = [os.path.join(prefix, lib) for lib in ("lib", "lib64")]
    own: list[str] = []
    version = python_version(prefix)
    if version is not None:
        short = f"{version[0]}.{version[1]}"
        own = [f"python{short}", f"python{short}t", f"pypy{short}"]
    candidates = [
        os.path.join(library, name, "site-packages") for library in libraries for name in own
    ]
    for library in libraries:
        try:
            names = sorted(os.listdir(library))
        except OSError:
            continue
        candidates.extend(
            os.path.join(library, name, "site-packages")
            for name in names
            if name.startswith(_LIBRARY_PREFIXES) and name not in own
        )
    found: list[str] = []
    seen = set()
    for path in candidates:
        if not os.path.isdir(path):
            continue
        real = os.path.realpath(path)
        if real not in seen:
            seen.add(real)
            found.append(os.path.normpath(path))
    return found
