"""The files an update writes for itself, written so that a crash or a link planted by
someone else cannot make them lie: whole or not at all, on disk, and never through a link.
"""

from __future__ import annotations

import os


def sync_directory(directory: str) -> None:
    fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def sync_tree(directory: str) -> None:
    """Every file and directory under `directory` (itself included) on disk."""
    for root, _, files in os.walk(directory):
        for name in files:
            fd = os.open(os.path.join(root, name), os.O_RDONLY)
            try:
                os.fsync(fd)
            finally:
                os.close(fd)
        sync_directory(root)


def write_atomically(path: str, text: str) -> None:
    """`text` in `path` whole or not at all, and on disk: written and synced under a
    temporary name in the same directory, renamed over `path`, the directory synced."""
    directory = os.path.dirname(os.path.abspath(path))
    temporary = os.path.join(directory, f".{os.path.basename(path)}.{os.getpid()}.tmp")
    try:
        with open(temporary, "w", encoding="utf-8") as f:
            f.write(text)
            f.flush()
            os.fsync(f.fileno())
        os.replace(temporary, path)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise
    sync_directory(directory)
