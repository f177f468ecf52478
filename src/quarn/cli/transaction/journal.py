"""The journal of an update that is changing an environment.

From the moment the first command that changes the environment is about to start (the
removal) until the environment is consistent again (installed and verified, or
restored), `ENV/.quarn.journal` says what the run is doing: which process and since
when, the tool's version, pip's full listing before the run, the names removed, the pins
installed, the local copies' directory and the step reached. Whatever ends the process
in between, the next run on the environment finds it and puts the previous packages
back first (`quarn.cli.transaction.recovery`).

The journal and the copies are durable before the first command starts: every copy and
the journal are synced, the journal is written to a temporary file and renamed into
place, and both directories are synced. Each later step rewrites it the same way.
"""

from __future__ import annotations

import json
import os
import time

from quarn.cli.transaction.files import sync_directory, write_atomically

# Only for the annotations: a run's start does not pay for importing typing.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, Callable

JOURNAL_NAME = ".quarn.journal"
FORMAT = 1


class JournalError(RuntimeError):
    """A journal that cannot be written: nothing was changed."""


def path_in(directory: str) -> str:
    return os.path.join(directory, JOURNAL_NAME)


def read(directory: str) -> dict[str, Any] | None:
    """The journal of the environment at `directory`; None when there is none. A journal
    that cannot be read or understood raises JournalError."""
    try:
        with open(path_in(directory), encoding="utf-8") as f:
            data = json.load(f)
    except FileNotFoundError:
        return None
    except (OSError, ValueError) as exc:
        raise JournalError(
            f"the journal of an interrupted update, {path_in(directory)}, cannot be read "
            f"({exc}); nothing was changed"
        ) from exc
    fields = ("pid", "started", "listing", "removed", "pins", "copies", "step")
    if not isinstance(data, dict) or any(field not in data for field in fields):
        raise JournalError(
            f"the journal of an interrupted update, {path_in(directory)}, is not one this "
            "tool wrote; nothing was changed"
        )
    return data


def remove(directory: str) -> None:
    try:
        os.unlink(path_in(directory))
    except FileNotFoundError:
        return
    sync_directory(directory)


def step_of(words: list[str] | None, reached: str, copies: str) -> str:
    """The step a command that changes the environment starts, after the one `reached`:
    the removal, the installation, then the restore (anything after the installation, and
    the restore's own commands: an isolated removal, an installation from the copies)."""
    words = words or []
    action = words[1] if len(words) > 1 else ""
    restoring = "--isolated" in words or copies in words
    if reached in ("", "removal") and not restoring:
        if action == "uninstall":
            return "removal"
        if action == "install":
            return "installation"
    return "restore"


class Journal:
    """The journal one update keeps for its environment (`directory`, where its lock is)."""

    def __init__(
        self,
        directory: str,
        listing: list[Any],
        removed: list[str],
        pins: list[str],
        copies: str,
        sync_copies: Callable[[], None],
    ) -> None:
        from quarn import __version__

        self.directory = directory
        self.path = path_in(directory)
        self._sync_copies = sync_copies
        self.data: dict[str, Any] = {
            "format": FORMAT,
            "pid": os.getpid(),
            "started": time.strftime("%Y-%m-%d %H:%M:%S"),
            "tool": __version__,
            "listing": listing,
            "removed": removed,
            "pins": pins,
            "copies": copies,
            "step": "",
        }
        self.written = False
        self.finished = False
        self.failed = False

    def before_change(self, words: list[str] | None) -> None:
        """Called before each command that changes the environment starts: the first time,
        the copies and the journal are made durable; each time, the step is recorded."""
        if self.finished or self.failed:
            return
        step = step_of(words, self.data["step"], self.data["copies"])
        if self.written and step == self.data["step"]:
            return
        try:
            if not self.written:
                self._sync_copies()
            self.data["step"] = step
            write_atomically(self.path, json.dumps(self.data, indent=1, sort_keys=True) + "\n")
        except OSError as exc:
            if self.written:
                return  # the journal on disk names an earlier step: it restores all the same
            # Said once: the restore that follows runs without a journal.
            self.failed = True
            raise JournalError(
                f"the journal of the update cannot be written to {self.path} "
                f"({exc.strerror or exc}); nothing was removed"
            ) from exc
        self.written = True

    def finish(self) -> None:
        """The environment is consistent again: the journal goes."""
        if self.finished:
            return
        self.finished = True
        if self.written:
            try:
                remove(self.directory)
            except OSError:
                pass  # the next run finds it and checks: a restore over the same versions
