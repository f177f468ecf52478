"""What one run shares: the session log file, the dry run, the interrupts seen.

The log receives every command line, all of its output and the tool's messages, one line
each, with the time.
"""

from __future__ import annotations

import os
import threading
import time

# Only for the annotations: a run's start does not pay for importing typing.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Callable


def _now() -> str:
    now = time.time()
    return time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(now)) + f".{int(now % 1 * 1000):03d}"


class Log:
    """A file the run appends to, one stamped line per line of text; writes from any thread."""

    def __init__(self, path: str) -> None:
        self.path = os.path.abspath(path)
        self._file = open(self.path, "a", encoding="utf-8", errors="replace")  # noqa: SIM115
        self._lock = threading.Lock()

    def write(self, kind: str, text: str) -> None:
        stamp = _now()
        lines = text.rstrip("\n").split("\n") if text.strip("\n") else [""]
        with self._lock:
            self._file.write("".join(f"{stamp} {kind:7} {line}\n" for line in lines))
            self._file.flush()

    def close(self) -> None:
        with self._lock:
            self._file.close()


class Session:
    """The run's shared settings: the log file, the dry run, the interrupts seen."""

    def __init__(self) -> None:
        self.log: Log | None = None
        self.dry_run = False
        self.interrupts = 0  # Ctrl-Cs seen while a command ran
        self.stopped = False  # the user asked to stop at once: nothing more runs
        # Called once, as soon as the first command has started: what the tool says
        # before that command's result is worked out while the command runs.
        self.first_started: Callable[[], None] | None = None


session = Session()


def open_log(path: str) -> Log:
    """Makes `path` the run's log file (appended to)."""
    session.log = Log(path)
    return session.log


def log_event(kind: str, text: str) -> None:
    if session.log is not None:
        session.log.write(kind, text)
