"""The files an update writes for itself, written so that a crash or a link planted by
someone else cannot make them lie: whole or not at all, on disk, and never through a link.

A file the tool makes is made new (O_CREAT|O_EXCL|O_NOFOLLOW) under a name nobody can
guess, beside the file it stands for, and renamed over it: a link planted at a name the
tool would write, in a directory others can write to, redirects nothing.
"""

from __future__ import annotations

import errno
import os

_CLOEXEC = getattr(os, "O_CLOEXEC", 0)
_ATTEMPTS = 100  # random names tried before giving up (each is 64 bits: one is enough)


def user_name(uid: int) -> str:
    """The name of the user `uid` owns a file as, or "uid N" when the system has none."""
    import pwd

    try:
        return pwd.getpwuid(uid).pw_name
    except KeyError:
        return f"uid {uid}"


def open_no_follow(path: str, flags: int, mode: int = 0o600) -> int:
    """`os.open` of `path` that never follows a link at its last component: a link there
    raises an OSError (ELOOP) whose text says that `path` is a symbolic link."""
    try:
        return os.open(path, flags | os.O_NOFOLLOW | _CLOEXEC, mode)
    except OSError as exc:
        # ELOOP is also what too many links among the path's directories give.
        if exc.errno == errno.ELOOP and os.path.islink(path):
            raise OSError(errno.ELOOP, f"{path} is a symbolic link", path) from None
        raise


def create_temporary(directory: str, name: str, suffix: str) -> tuple[int, str]:
    """A new file `.NAME.RANDOM SUFFIX` in `directory`, only for this process (mode 0600),
    open for writing; its descriptor and path. It is made new, never opened through a link
    or over a file that is there."""
    for _ in range(_ATTEMPTS):
        path = os.path.join(directory, f".{name}.{os.urandom(8).hex()}{suffix}")
        try:
            return open_no_follow(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), path
        except FileExistsError:
            continue
    raise FileExistsError(errno.EEXIST, f"no new temporary file could be made in {directory}")


def sync_directory(directory: str) -> None:
    """The entries of `directory` (made, renamed, removed) on disk."""
    fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY | _CLOEXEC)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def sync_tree(directory: str) -> None:
    """Every regular file and directory under `directory` (itself included) on disk. A link
    is neither followed nor opened: its entry is synced with the directory that holds it."""
    _sync_below(os.open(directory, os.O_RDONLY | os.O_DIRECTORY | _CLOEXEC))


def _sync_below(fd: int) -> None:
    """Syncs what the directory open at `fd` holds, then the directory; closes `fd`. Each
    entry is opened relative to it, without following a link, so that an entry replaced
    by a link meanwhile fails instead of leading elsewhere."""
    try:
        with os.scandir(fd) as entries:
            found = [
                (entry.name, entry.is_dir(follow_symlinks=False))
                for entry in entries
                if entry.is_dir(follow_symlinks=False) or entry.is_file(follow_symlinks=False)
            ]
        for name, is_directory in found:
            flags = os.O_RDONLY | os.O_NOFOLLOW | _CLOEXEC
            if is_directory:
                _sync_below(os.open(name, flags | os.O_DIRECTORY, dir_fd=fd))
                continue
            # O_NONBLOCK: a FIFO put in the file's place does not hang the open.
            child = os.open(name, flags | os.O_NONBLOCK, dir_fd=fd)
            try:
                os.fsync(child)
            finally:
                os.close(child)
        os.fsync(fd)
    finally:
        os.close(fd)


def make_directories(path: str, mode: int = 0o700) -> None:
    """`path` and its missing parents, as `os.makedirs(path, mode, exist_ok=True)` makes them
    (`mode` for `path` itself), each new entry on disk: the parent of every directory made
    is synced, so that after a power cut the directories made are all still there."""
    path = os.path.abspath(path)
    missing = []
    while not os.path.isdir(path):
        missing.append(path)
        parent = os.path.dirname(path)
        if parent == path:
            break
        path = parent
    for directory in reversed(missing):
        try:
            os.mkdir(directory, mode if directory == missing[0] else 0o777)
        except FileExistsError:
            if not os.path.isdir(directory):
                raise
            continue  # made meanwhile by another process, which syncs its own entry
        sync_directory(os.path.dirname(directory))


def write_atomically(path: str, text: str) -> None:
    """`text` in `path` whole or not at all, and on disk: written and synced in a new file
    of an unguessable name in the same directory (`create_temporary`), renamed over
    `path` (a link at `path` is replaced, not followed), the directory synced. The
    temporary file is removed when anything fails before the rename."""
    directory = os.path.dirname(os.path.abspath(path))
    fd, temporary = create_temporary(directory, os.path.basename(path), ".tmp")
    try:
        try:
            data = text.encode("utf-8")
            while data:
                data = data[os.write(fd, data) :]
            os.fsync(fd)
        finally:
            os.close(fd)
        os.replace(temporary, path)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise
    sync_directory(directory)
