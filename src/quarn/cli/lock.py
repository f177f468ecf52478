"""One run at a time per environment: an exclusive lock on a file inside it.

The lock is `fcntl.flock` on `<environment>/.quarn.lock`, held from before the listing
to the end of the process (the system releases it when the process ends, however it
ends). The holder writes its process id into the file, so that a run that finds the
environment busy can say who holds it while it waits.
"""

from __future__ import annotations

import os
import time

# Only for the annotations: a run's start does not pay for importing typing.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Callable

LOCK_NAME = ".quarn.lock"
DEFAULT_TIMEOUT = 300.0
POLL_SECONDS = 0.1


class LockTimeout(RuntimeError):
    """Another run held the environment for longer than the wait allowed."""


def _holder(fd: int) -> str:
    try:
        text = os.pread(fd, 64, 0).decode("ascii", "replace").strip()
    except OSError:
        text = ""
    if text.isdigit():
        try:
            os.kill(int(text), 0)
            return f"process {text}"
        except PermissionError:
            return f"process {text}"
        except OSError:
            pass  # the id of a run that has ended: the new holder has not written its own yet
    return ""


def _open(path: str) -> int | None:
    for flags in (os.O_RDWR | os.O_CREAT, os.O_RDONLY):
        try:
            return os.open(path, flags, 0o644)
        except (FileNotFoundError, NotADirectoryError):
            return None  # no such environment: the run itself says so
        except OSError:
            continue  # not ours to write (a read-only environment): a read lock fd will do
    return None


def acquire(
    directory: str,
    timeout: float = DEFAULT_TIMEOUT,
    waiting: Callable[[str], None] | None = None,
) -> int | None:
    """Takes the environment's lock and returns its descriptor (kept open to hold it);
    None when no lock file can be made there. Raises `LockTimeout` after `timeout`."""
    import fcntl

    path = os.path.join(directory, LOCK_NAME)
    fd = _open(path)
    if fd is None:
        return None
    start = time.monotonic()
    deadline = start + timeout
    told = False
    try:
        while True:
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                break
            except BlockingIOError:
                known = _holder(fd)
                holder = known or "a process that has not said its id"
                now = time.monotonic()
                if now >= deadline:
                    raise LockTimeout(
                        f"another quarn run ({holder}) is still working on {directory} "
                        f"after {timeout:g} s; nothing was run. Try again when it has ended, "
                        "or wait longer with --lock-timeout SECONDS"
                    ) from None
                # Said once, with the holder's id as soon as it has written it.
                if waiting is not None and not told and (known or now - start > 1):
                    waiting(
                        f"Another quarn run ({holder}) is working on {directory}; "
                        f"waiting up to {timeout:g} s for it to end..."
                    )
                    told = True
                time.sleep(min(POLL_SECONDS, max(deadline - time.monotonic(), 0.0)))
    except BaseException:
        os.close(fd)
        raise
    try:
        os.ftruncate(fd, 0)
        os.pwrite(fd, f"{os.getpid()}\n".encode(), 0)
    except OSError:
        pass  # a read-only lock file: held all the same, only the id is not said
    return fd


def release(fd: int | None) -> None:
    if fd is not None:
        try:
            os.close(fd)  # closing the last descriptor releases the lock
        except OSError:
            pass
