"""One run at a time per environment: an exclusive lock on a file inside it.

The lock is `fcntl.flock` on `<environment>/.quarn.lock`, held from before the listing
to the end of the process (the system releases it when the process ends, however it
ends). The holder writes its process id into the file, so that a run that finds the
environment busy can say who holds it while it waits.

The lock file is never opened through a link (a link there is refused: as root, a link to
any file would have it truncated), and the id is written only into a regular file of the
running user's own that no other name shares; any other lock file is held all the same,
but left as it is.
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


class LockRefused(RuntimeError):
    """The lock file is a symbolic link: nothing was run."""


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
    from quarn.cli.transaction.files import open_no_follow

    for flags in (os.O_RDWR | os.O_CREAT, os.O_RDONLY):
        try:
            return open_no_follow(path, flags, 0o644)
        except (FileNotFoundError, NotADirectoryError):
            return None  # no such environment: the run itself says so
        except OSError as exc:
            if os.path.islink(path):
                raise LockRefused(_refusal(path)) from exc
            continue  # not ours to write (a read-only environment): a read lock fd will do
    return None


def _refusal(path: str) -> str:
    try:
        target = f" to {os.readlink(path)}"
    except OSError:
        target = ""
    return (
        f"the lock file {path} is a symbolic link{target}, which quarn does not follow; "
        "nothing was run. Look at where it points, remove the link and run again"
    )


def _may_write(fd: int) -> bool:
    """Whether the id may be written into the lock file open at `fd`: a regular file of the
    running user's, with no other name (a hard link to another file is that file)."""
    import stat

    try:
        found = os.fstat(fd)
    except OSError:
        return False
    return stat.S_ISREG(found.st_mode) and found.st_uid == os.geteuid() and found.st_nlink == 1


def acquire(
    directory: str,
    timeout: float = DEFAULT_TIMEOUT,
    waiting: Callable[[str], None] | None = None,
) -> int | None:
    """Takes the environment's lock and returns its descriptor (kept open to hold it);
    None when no lock file can be made there. Raises `LockTimeout` after `timeout`, and
    `LockRefused` when the lock file is a symbolic link."""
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
    if _may_write(fd):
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
