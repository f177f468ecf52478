"""The status line: one line at the bottom of a terminal with the latest thing a command
said, on standard error, cleared when the command ends. Without a terminal there is none."""

from __future__ import annotations

import os
import re
import sys
import threading

# Only for the annotations: a run's start does not pay for importing typing.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import IO, Callable

# Terminal escapes and control characters: a status line shows text only.
_CONTROL = r"\x1b\[[0-9;?]*[A-Za-z]|[\x00-\x1f\x7f]"


def terminal(stream: IO[str] | None) -> bool:
    """Whether `stream` is a terminal that takes cursor movements (not TERM=dumb)."""
    try:
        return stream is not None and stream.isatty() and os.environ.get("TERM") != "dumb"
    except (AttributeError, ValueError, OSError):
        return False


class StatusLine:
    """One line at the bottom of a terminal with the latest thing a command said.

    Lines that must stay (pip's warnings and errors) are written above it."""

    def __init__(self, stream: IO[str]) -> None:
        self.stream = stream
        self.text = ""
        self.shown = False
        self._lock = threading.Lock()

    @classmethod
    def for_stderr(cls) -> StatusLine | None:
        """The status line of this process's standard error, when that is a terminal."""
        return cls(sys.stderr) if terminal(sys.stderr) else None

    def _width(self) -> int:
        try:
            columns = os.get_terminal_size(self.stream.fileno()).columns
        except (AttributeError, ValueError, OSError):
            columns = 0
        return columns if columns > 0 else 80  # a terminal that does not say its size

    def _draw(self) -> None:
        # One column short of the width: a full line would wrap on some terminals.
        text = self.text[: max(self._width() - 1, 0)]
        self.stream.write("\r" + text + "\x1b[K")
        self.stream.flush()
        self.shown = True

    def show(self, line: str) -> None:
        # The last of pip's own rewrites of a line (a progress bar) is what it shows now.
        text = re.sub(_CONTROL, "", line.rstrip("\r\n").rsplit("\r", 1)[-1].expandtabs()).strip()
        # A machine-readable answer (the listing's JSON) is no news for the user.
        if not text or text[0] in "[{":
            return
        with self._lock:
            self.text = "pip: " + text
            try:
                self._draw()
            except (OSError, ValueError):
                pass

    def write_above(self, line: str) -> None:
        self.around(lambda: self.stream.write(line))

    def around(self, write: Callable[[], None]) -> None:
        """Runs `write` (which writes lines for the user) with the status line out of its
        way, and draws it again below them."""
        with self._lock:
            try:
                if self.shown:
                    self.stream.write("\r\x1b[K")
                write()
                self.stream.flush()
                if self.shown:
                    self._draw()
            except (OSError, ValueError):
                pass  # the terminal went away

    def clear(self) -> None:
        with self._lock:
            if self.shown:
                try:
                    self.stream.write("\r\x1b[K")
                    self.stream.flush()
                except (OSError, ValueError):
                    pass
                self.shown = False
