"""The journal of an update that is changing an environment.

From the moment the first command that changes the environment is about to start until
the environment is consistent again (installed and verified, or restored),
`ENV/.quarn.journal` says what the run is doing: which process and since when, the tool's
version, pip's full listing before the run, the names removed, the pins installed, the
local copies' directory and the step reached. Whatever ends the process in between, the
next run on the environment finds it and undoes the update first
(`quarn.cli.transaction.recovery`).

The update's owner (`quarn.cli.transaction.steps.Update`) writes it as it enters each step;
nothing here guesses a step. A journal is read back as a typed `Record`, and only what a
journal of this tool can hold is accepted: anything else raises `JournalError` with the
reason, before anything runs.
"""

from __future__ import annotations

import errno
import json
import os
import re
import stat
import time
from typing import Any, NamedTuple

from quarn.cli.transaction.files import (
    open_no_follow,
    sync_directory,
    user_name,
    write_atomically,
)

JOURNAL_NAME = ".quarn.journal"
FORMAT = 1
# The steps a journal can name: the window's two changes, and the restore.
STEPS = ("removal", "installation", "restore")
# A journal is a few listings long; anything far larger is not one of ours.
_MAX_BYTES = 16 << 20

# A distribution name as the packaging rules allow it.
_NAME = re.compile(r"^([A-Za-z0-9]|[A-Za-z0-9][A-Za-z0-9._-]*[A-Za-z0-9])$")
# A version as pip's listing prints it: printable, no blank (a legacy version too).
_VERSION = re.compile(r"^[A-Za-z0-9][A-Za-z0-9.+!_-]*$")
# What a started time looks like ("2027-01-03 13:27:30").
_STARTED = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$")


class JournalError(RuntimeError):
    """A journal that cannot be read, believed or written; nothing was changed."""


def path_in(directory: str) -> str:
    return os.path.join(directory, JOURNAL_NAME)


def shown(text: object) -> str:
    """A value of a journal as it may be printed: control characters escaped."""
    return "".join(c if c.isprintable() else repr(c)[1:-1] for c in str(text))


class Record(NamedTuple):
    """A journal as it was read and checked."""

    pid: int
    started: str
    tool: str
    listing: list[dict[str, Any]]  # pip's items, as the plan reads them
    removed: list[str]
    pins: list[str]
    copies: str
    step: str

    def versions(self) -> dict[str, str]:
        return {item["name"]: item["version"] for item in self.listing}


def refusal(directory: str, why: str, uid: int | None = None) -> JournalError:
    """One line: what is wrong with the journal of the environment at `directory`, that
    nothing was changed, and what to do: undo it as the user `uid` when it is theirs, else
    look, and set the journal aside."""
    import shlex
    import sys

    journal = path_in(directory)
    text = f"the journal of an interrupted update, {journal}, {why}; nothing was changed. "
    if uid is not None and uid != os.geteuid():
        user = user_name(uid)
        where = "" if directory == sys.prefix else f" --venv {shlex.quote(directory)}"
        command = f"sudo -u {shlex.quote(user)} quarn{where} version update"
        return JournalError(
            f"{text}If it is {user}'s update, undo it as {user}: {command} (with --dry-run "
            "first, to see what it restores)"
        )
    moved = f"mv {shlex.quote(journal)} {shlex.quote(journal + '.bad')}"
    return JournalError(
        f"{text}Look at the environment, then move the journal aside ({moved}) and run again"
    )


def _pin(text: object) -> bool:
    """A requirement as an update installs it: a name and a version (`quarn==21.2.0`), or
    a caller's extra requirement; never a URL, nothing unprintable."""
    from packaging.requirements import InvalidRequirement, Requirement

    if not isinstance(text, str) or shown(text) != text:
        return False
    try:
        return Requirement(text).url is None
    except InvalidRequirement:
        return False


def _listing(value: object) -> list[dict[str, Any]] | None:
    """pip's items as the update listed them: a name, a version, maybe the absolute
    location of an editable project."""
    if not isinstance(value, list):
        return None
    items = []
    for item in value:
        if not isinstance(item, dict):
            return None
        name, version = item.get("name"), item.get("version")
        location = item.get("editable_project_location")
        if not isinstance(name, str) or not _NAME.match(name):
            return None
        if not isinstance(version, str) or not _VERSION.match(version):
            return None
        entry: dict[str, Any] = {"name": name, "version": version}
        if location is not None:
            if not isinstance(location, str) or not _absolute(location):
                return None
            entry["editable_project_location"] = location
        items.append(entry)
    return items


def _absolute(path: object) -> bool:
    return isinstance(path, str) and os.path.isabs(path) and shown(path) == path


def _record(directory: str, data: object) -> Record:
    """The journal's fields, each checked for what this tool writes there."""
    if not isinstance(data, dict):
        raise refusal(directory, "is not one this tool wrote")
    pid, started, tool = data.get("pid"), data.get("started"), data.get("tool", "")
    listing = _listing(data.get("listing"))
    removed, pins = data.get("removed"), data.get("pins")
    copies, step = data.get("copies"), data.get("step")
    problems = []
    if type(pid) is not int or pid <= 0:
        problems.append("its process id")
    if not isinstance(started, str) or not _STARTED.match(started):
        problems.append("its start time")
    if not isinstance(tool, str) or not _VERSION.match(tool or "0"):
        problems.append("the tool's version")
    if listing is None:
        problems.append("its listing")
    if not isinstance(removed, list) or not all(
        isinstance(name, str) and _NAME.match(name) for name in removed
    ):
        problems.append("the names it removes")
    if not isinstance(pins, list) or not all(_pin(pin) for pin in pins):
        problems.append("the pins it installs")
    if not _absolute(copies):
        problems.append("its copies' directory")
    if step not in STEPS:
        problems.append("its step")
    if problems:
        raise refusal(directory, f"is not one this tool wrote (wrong: {', '.join(problems)})")
    assert listing is not None and isinstance(removed, list) and isinstance(pins, list)
    from packaging.utils import canonicalize_name

    listed = {canonicalize_name(item["name"]) for item in listing}
    unlisted = [name for name in removed if canonicalize_name(name) not in listed]
    if unlisted:
        raise refusal(directory, f"removes what its listing never had ({', '.join(unlisted)})")
    return Record(pid, started, tool, listing, removed, pins, str(copies), str(step))


def read(directory: str) -> Record | None:
    """The journal of the environment at `directory`; None when there is none. A journal
    that is a link, not a regular file of the user running the tool, or that cannot be
    read or understood raises JournalError."""
    path = path_in(directory)
    try:
        fd = open_no_follow(path, os.O_RDONLY | os.O_NONBLOCK)
    except FileNotFoundError:
        return None
    except OSError as exc:
        if exc.errno == errno.ELOOP:
            raise refusal(directory, "is a symbolic link") from exc
        raise refusal(directory, f"cannot be read ({exc.strerror or exc})") from exc
    try:
        status = os.fstat(fd)
        if not stat.S_ISREG(status.st_mode):
            raise refusal(directory, "is not a regular file")
        if status.st_uid != os.geteuid():
            owner = user_name(status.st_uid)
            raise refusal(directory, f"belongs to the user {owner}", status.st_uid)
        with os.fdopen(os.dup(fd), "rb") as f:
            raw = f.read(_MAX_BYTES + 1)
    except OSError as exc:
        raise refusal(directory, f"cannot be read ({exc.strerror or exc})") from exc
    finally:
        os.close(fd)
    if len(raw) > _MAX_BYTES:
        raise refusal(directory, "is far larger than any journal this tool writes")
    try:
        data = json.loads(raw.decode("utf-8"))
    except ValueError as exc:
        raise refusal(directory, f"cannot be understood ({shown(exc)})") from exc
    return _record(directory, data)


def remove(directory: str) -> None:
    try:
        os.unlink(path_in(directory))
    except FileNotFoundError:
        return
    sync_directory(directory)


class Journal:
    """The journal one update keeps for its environment (`directory`, where its lock is).
    Written only by the update's owner, at each step it enters."""

    def __init__(
        self,
        directory: str,
        listing: list[Any],
        removed: list[str],
        pins: list[str],
        copies: str,
        pid: int | None = None,
        started: str | None = None,
    ) -> None:
        from quarn import __version__

        self.directory = directory
        self.path = path_in(directory)
        self.data: dict[str, Any] = {
            "format": FORMAT,
            "pid": os.getpid() if pid is None else pid,
            "started": time.strftime("%Y-%m-%d %H:%M:%S") if started is None else started,
            "tool": __version__,
            "listing": listing,
            "removed": removed,
            "pins": pins,
            "copies": copies,
            "step": "",
        }

    def write(self, step: str) -> None:
        """The journal on disk, naming `step`; raises the OSError of a write that failed."""
        self.data["step"] = step
        write_atomically(self.path, json.dumps(self.data, indent=1, sort_keys=True) + "\n")

    def remove(self) -> None:
        remove(self.directory)
