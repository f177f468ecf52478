"""What one run shares: the session log file, the dry run, the interrupts seen.

The log receives every command line, all of its output and the tool's messages, one line
each, with the time. It never decides how a run ends: a log that cannot be opened, or
written at all, is an error before anything runs (`open_log`); a write that fails later (a
full disk, an I/O error) is said once on standard error, and the run goes on without a log.
"""

from __future__ import annotations

import os
import sys
import threading
import time

# Only for the annotations: a run's start does not pay for importing typing.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import IO, Any, Callable


def _now() -> str:
    now = time.time()
    return time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(now)) + f".{int(now % 1 * 1000):03d}"


def _reason(exc: BaseException) -> str:
    if isinstance(exc, OSError) and exc.strerror:
        return exc.strerror
    return str(exc) or type(exc).__name__


class LogError(RuntimeError):
    """The log asked for cannot be opened or written: the run stops before anything runs."""


class Log:
    """A file the run appends to, one stamped line per line of text; writes from any thread.

    The first write that fails closes the file: `stopped` then says why, `on_failure` is
    called once with the reason, and later writes are dropped."""

    def __init__(self, path: str, on_failure: Callable[[Log, str], None] | None = None) -> None:
        self.path = os.path.abspath(path)
        self._file: IO[str] | None = open(  # noqa: SIM115
            self.path, "a", encoding="utf-8", errors="replace"
        )
        self._lock = threading.Lock()
        self._on_failure = on_failure
        self.stopped = ""  # why the log stopped; "" while it is written

    def _write(self, kind: str, text: str) -> None:
        """Writes and flushes the lines; raises what the file raises. Under the lock."""
        stamp = _now()
        lines = text.rstrip("\n").split("\n") if text.strip("\n") else [""]
        assert self._file is not None
        self._file.write("".join(f"{stamp} {kind:7} {line}\n" for line in lines))
        self._file.flush()

    def write(self, kind: str, text: str) -> None:
        with self._lock:
            if self._file is None:
                return
            try:
                self._write(kind, text)
                return
            except Exception as exc:  # whatever the file says, the run does not end on it
                self.stopped = _reason(exc)
                self._close()
        if self._on_failure is not None:
            self._on_failure(self, self.stopped)

    def write_first(self, kind: str, text: str) -> None:
        """The first line, whose failure is the caller's: it raises what the file raises."""
        with self._lock:
            self._write(kind, text)

    def _close(self) -> None:
        file, self._file = self._file, None
        if file is not None:
            try:
                file.close()  # the descriptor is closed even when the last flush fails
            except Exception:  # noqa: S110 - the failure was the write's, already said
                pass

    def close(self) -> None:
        with self._lock:
            self._close()


class Session:
    """The run's shared settings: the log file, the dry run, the interrupts seen."""

    def __init__(self) -> None:
        self.log: Log | None = None
        self.dry_run = False
        self.if_needed = False  # --if-needed: a run that would change nothing ends early
        self.journal_found = False  # an interrupted update's journal waited for this run
        self.interrupts = 0  # Ctrl-Cs seen while a command ran
        self.stopped = False  # the user asked to stop at once: nothing more runs
        self.ending_signal = 0  # the first ending signal, Ctrl-C's SIGINT too; 0 for none
        # The command that runs now (the runner's), for Ctrl-Z to stop with the tool.
        self.running: Any = None
        self.lock_fd: int | None = None  # the environment's lock, which every command inherits
        self.copies: Any = None  # the update's local copies, once kept
        self.sources: Any = None  # the update's source distributions, once looked up
        # Called once, as soon as the first command has started: what the tool says
        # before that command's result is worked out while the command runs.
        self.first_started: Callable[[], None] | None = None
        # Writes a line for the user on standard error while a command shows its status
        # line (above it); None: straight to standard error.
        self.write_above: Callable[[str], None] | None = None
        # The release asked for as the user wrote it ("22.1.0"), before the command reads
        # it as its series; None when the command line named none.
        self.requested: str | None = None
        # --debug: what a command prints that only a developer reads (pip's traceback)
        # reaches the screen too, not only the log.
        self.debug = False


session = Session()


def say_on_stderr(line: str) -> None:
    """A line for the user on standard error, above the status line when one is shown."""
    write_above = session.write_above
    if write_above is not None:
        write_above(line)
        return
    try:
        sys.stderr.write(line)
        sys.stderr.flush()
    except (AttributeError, OSError, ValueError):
        pass  # the user's terminal went away


def _say_stopped(log: Log, reason: str) -> None:
    say_on_stderr(
        f"quarn: warning: the log {log.path} can no longer be written ({reason}); logging stops\n"
    )


def open_log(path: str, first_line: tuple[str, str] | None = None) -> Log:
    """Makes `path` the run's log file (appended to), with `first_line` (kind, text) written
    into it; raises `LogError` when it cannot be opened or that line cannot be written."""
    try:
        log = Log(path, _say_stopped)
    except OSError as exc:
        raise LogError(
            f"the log {os.path.abspath(path)} cannot be opened ({_reason(exc)})"
        ) from exc
    if first_line is not None:
        try:
            log.write_first(*first_line)
        except Exception as exc:
            log.close()
            raise LogError(f"the log {log.path} cannot be written ({_reason(exc)})") from exc
    session.log = log
    return log


def log_event(kind: str, text: str) -> None:
    if session.log is not None:
        session.log.write(kind, text)


def logging_stopped() -> bool:
    """Whether a log was asked for and can no longer be written."""
    return session.log is not None and bool(session.log.stopped)
