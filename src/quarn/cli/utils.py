"""Utilities of the command-line framework: running commands, asking, tables."""

import collections
import functools
import os
import subprocess
import sys
import sysconfig
import threading
from typing import IO, Any, Deque, List, Mapping, Optional, Sequence

# How much of a failing command's standard error its error keeps.
STDERR_TAIL_LINES = 20


class CommandError(RuntimeError):
    """A command line that exited with a non-zero status."""

    def __init__(self, returncode: int, cmd: str, stderr_tail: str) -> None:
        self.returncode = returncode
        self.cmd = cmd
        self.stderr_tail = stderr_tail
        last = next((line for line in reversed(stderr_tail.splitlines()) if line.strip()), "")
        message = f"command exited with status {returncode}: {cmd}"
        if last:
            message += f" ({last.strip()})"
        super().__init__(message)


@functools.lru_cache(maxsize=None)
def _scripts_dir() -> str:
    return sysconfig.get_path("scripts") or os.path.dirname(sys.executable)


def command_environment(env: Optional[Mapping[str, str]] = None) -> dict:
    """The environment a command runs in: the tool's own scripts come first on PATH,
    so that a bare `pip3` is the one of the environment the tool runs in."""
    result = dict(os.environ if env is None else env)
    path = result.get("PATH", os.defpath)
    result["PATH"] = os.pathsep.join([_scripts_dir()] + ([path] if path else []))
    return result


def _forward(stream: IO[bytes], tail: Deque[str]) -> None:
    out = sys.stderr
    for raw in iter(stream.readline, b""):
        line = raw.decode("utf-8", "replace")
        tail.append(line)
        try:
            out.write(line)
            out.flush()
        except (OSError, ValueError):
            pass  # the user's terminal went away; the tail is still kept


def cmd(line: str, env: Optional[Mapping[str, str]] = None) -> str:
    """Run one shell command line to completion and return its standard output.

    The command gets no standard input, its standard error reaches the user as it
    comes, and a non-zero exit raises `CommandError` with the tail of standard error.
    """
    process = subprocess.Popen(
        line,
        shell=True,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        env=command_environment(env),
    )
    tail: Deque[str] = collections.deque(maxlen=STDERR_TAIL_LINES)
    assert process.stderr is not None and process.stdout is not None
    forwarder = threading.Thread(target=_forward, args=(process.stderr, tail), daemon=True)
    forwarder.start()
    try:
        output = process.stdout.read()
        process.wait()
    except BaseException:
        process.kill()
        process.wait()
        raise
    finally:
        forwarder.join()
        process.stdout.close()
        process.stderr.close()
    if process.returncode != 0:
        raise CommandError(process.returncode, line, "".join(tail))
    return output.decode("utf-8", "replace")


_ANSWERS = {"y": True, "yes": True, "n": False, "no": False}


def yes_or_no(question: str, default: str = "no") -> bool:
    """Ask a yes/no question on standard input; an empty answer takes the default.

    At the end of input (nothing more to read, as with no terminal) the default is
    taken and said, instead of waiting or failing.
    """
    if default not in ("yes", "no"):
        raise ValueError(f"default must be 'yes' or 'no', not {default!r}")
    choices = "[Y/n]" if default == "yes" else "[y/N]"
    while True:
        sys.stdout.write(f"{question} {choices} ")
        sys.stdout.flush()
        reply = sys.stdin.readline() if sys.stdin is not None else ""
        if not reply:
            sys.stdout.write(
                f"\nNo answer (end of input): taking the default, {default!r}. "
                "Pass --yes to go ahead without the question.\n"
            )
            sys.stdout.flush()
            return _ANSWERS[default]
        answer = reply.strip().lower()
        if not answer:
            return _ANSWERS[default]
        if answer in _ANSWERS:
            return _ANSWERS[answer]
        sys.stdout.write("Please answer yes or no (y/n).\n")


def format_table(rows: Sequence[Sequence[Any]], header: Sequence[Any]) -> List[str]:
    """The table as lines: columns aligned to the widest cell, a rule under the header."""
    cells = [[str(c) for c in header]] + [[str(c) for c in row] for row in rows]
    widths = [max(len(row[i]) for row in cells if i < len(row)) for i in range(len(cells[0]))]

    def render(row: List[str]) -> str:
        return "  ".join(cell.ljust(width) for cell, width in zip(row, widths)).rstrip()

    lines = [render(cells[0]), "  ".join("-" * width for width in widths)]
    lines.extend(render(row) for row in cells[1:])
    return lines


def keep_copies(names: Sequence[str], venv: Optional[str]) -> Any:
    """Local copies of installed distributions, for a restore that needs no index
    (see `quarn.cli.copies.keep_copies`)."""
    from quarn.cli.copies import keep_copies as keep

    return keep(names, venv)
