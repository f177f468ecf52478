"""Utilities of the command-line framework: running commands, asking, tables.

`cmd` runs each command line in a process group of its own. While it runs, a terminal
shows pip's latest line of output on one status line (on standard error), cleared when
the command ends; a log file given with `open_log` receives every command line and all
of its output with times. Ctrl-C is handed to the command the way a terminal would hand
it (SIGINT to its group), so that pip stops the way it does, rolling back its own
unfinished step; a second Ctrl-C stops it at once. A command line can be started ahead
(`start_early`): the `cmd` that asks for that very line takes it over and sees all of it,
as if it had started it; otherwise it is stopped unseen.
"""

from __future__ import annotations

import collections
import os
import re
import signal
import subprocess
import sys
import threading
import time

# Only for the annotations: a run's start does not pay for importing typing.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import IO, Any, Callable, Mapping, Sequence

# How much of a failing command's standard error its error keeps.
STDERR_TAIL_LINES = 20
# How long the first Ctrl-C lets a command (pip rolling back its step) take to stop.
INTERRUPT_WAIT_SECONDS = 30.0
# How long the output of a command that has ended may keep coming (from a process it
# left behind holding the pipes) before the tool stops reading it.
DRAIN_SECONDS = 5.0


class CommandError(RuntimeError):
    """A command line that exited with a non-zero status.

    Its text says in words what failed and pip's last error line; `cmd` keeps the
    whole command line and `stderr_tail` the end of its standard error."""

    def __init__(self, returncode: int, cmd: str, stderr_tail: str) -> None:
        self.returncode = returncode
        self.cmd = cmd
        self.stderr_tail = stderr_tail
        last = last_error_line(stderr_tail)
        what = describe_command(cmd)
        message = f"{what}: {last}" if last else f"{what} (exit status {returncode})"
        super().__init__(message)


class DryRunEnd(SystemExit):
    """The end of a dry run: the question is where it stops, an orderly end (status 0)."""

    def __init__(self) -> None:
        super().__init__(0)


def last_error_line(stderr: str) -> str:
    """pip's last error line ("ERROR: ..." without the prefix), else the last line."""
    lines = [line.strip() for line in stderr.splitlines() if line.strip()]
    for line in reversed(lines):
        if line.startswith("ERROR:"):
            return line[len("ERROR:") :].strip()
    return lines[-1] if lines else ""


# pip's options that take a value, so that the value is not read as a package.
_VALUE_OPTIONS = {"-f", "--find-links", "-i", "--index-url", "--extra-index-url", "-r",
                  "--requirement", "-c", "--constraint", "-t", "--target", "--prefix"}  # fmt: skip


def _pip_words(line: str) -> list[str]:
    """The words of the pip command of a line, also inside the `bash -c "..."` form."""
    import shlex

    try:
        words = shlex.split(line)
        if len(words) == 3 and words[:2] == ["bash", "-c"]:
            lexer = shlex.shlex(words[2], posix=True, punctuation_chars=";&|")
            lexer.whitespace_split = True
            words = list(lexer)
        while ";" in words:  # the last command of the line: pip after the activation
            words = words[words.index(";") + 1 :]
    except ValueError:
        words = line.split()
    return words


def describe_command(line: str) -> str:
    """What a command line does, in words: "pip could not install quarn==22.1.0"."""
    words = _pip_words(line)
    if len(words) < 2 or os.path.basename(words[0]) not in ("pip", "pip3"):
        program = os.path.basename(words[0]) if words else "the command"
        return f"{program} failed"
    action, names, skip = words[1], [], False
    for word in words[2:]:
        if skip:
            skip = False
        elif word.startswith("-"):
            skip = word in _VALUE_OPTIONS
        else:
            names.append(word)
    listed = ", ".join(names)
    if action == "install":
        return f"pip could not install {listed}" if listed else "pip could not install"
    if action == "uninstall":
        return f"pip could not remove {listed}" if listed else "pip could not remove"
    if action == "list":
        return "pip could not list the installed packages"
    return f"pip {action} failed"


# ---- what a run shares: the log, the dry run, the interrupts ---------------------------------


def _now() -> str:
    now = time.time()
    return time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(now)) + f".{int(now % 1 * 1000):03d}"


class Log:
    """A file that receives every command line, all of its output and the tool's messages,
    one line each, with the time. Appends; writes from any thread."""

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
        # A command line started ahead of the `cmd` that will ask for it (`start_early`).
        self.early: _Running | None = None


session = Session()


def open_log(path: str) -> Log:
    """Makes `path` the run's log file (appended to)."""
    session.log = Log(path)
    return session.log


def log_event(kind: str, text: str) -> None:
    if session.log is not None:
        session.log.write(kind, text)


# ---- the status line -------------------------------------------------------------------------

# Terminal escapes and control characters: a status line shows text only.
_CONTROL = r"\x1b\[[0-9;?]*[A-Za-z]|[\x00-\x1f\x7f]"


def _status_stream() -> IO[str] | None:
    stream = sys.stderr
    try:
        if stream is not None and stream.isatty() and os.environ.get("TERM") != "dumb":
            return stream
    except (AttributeError, ValueError, OSError):
        pass
    return None


class StatusLine:
    """One line at the bottom of a terminal with the latest thing a command said.

    Lines that must stay (pip's warnings and errors) are written above it."""

    def __init__(self, stream: IO[str]) -> None:
        self.stream = stream
        self.text = ""
        self.shown = False
        self._lock = threading.Lock()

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
        with self._lock:
            try:
                if self.shown:
                    self.stream.write("\r\x1b[K")
                self.stream.write(line)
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


# ---- running a command -----------------------------------------------------------------------


def _scripts_dir() -> str:
    global _SCRIPTS
    if _SCRIPTS is None:
        if sys.prefix != sys.base_prefix:  # a virtual environment: its scripts are in bin/
            _SCRIPTS = os.path.join(sys.prefix, "bin")
        else:
            import sysconfig

            _SCRIPTS = sysconfig.get_path("scripts") or os.path.dirname(sys.executable)
    return _SCRIPTS


_SCRIPTS: str | None = None


def command_environment(env: Mapping[str, str] | None = None) -> dict:
    """The environment a command runs in: the tool's own scripts come first on PATH,
    so that a bare `pip3` is the one of the environment the tool runs in."""
    result = dict(os.environ if env is None else env)
    path = result.get("PATH", os.defpath)
    result["PATH"] = os.pathsep.join([_scripts_dir()] + ([path] if path else []))
    return result


# `bash -c "TEXT"` where TEXT holds nothing the outer shell would expand or unescape.
_BASH_LINE = r'bash -c "([^"\\$`]*)"'
# Plain words and single-quoted words: what the shell would only split.
# (One character or one quoted word at each step: nothing to backtrack over.)
_PLAIN_LINE = r"(?:[A-Za-z0-9_./:,@+%= -]|'[^']*')+"


def direct_argv(line: str) -> list[str] | None:
    """The argv the shell would start for `line`, when the shell would do nothing else
    for it (no expansion, redirection or second command); else None.

    Starting that argv directly spares a /bin/sh per command; anything else still goes
    through the shell."""
    match = re.fullmatch(_BASH_LINE, line)
    if match is not None:
        return ["bash", "-c", match.group(1)]
    if re.fullmatch(_PLAIN_LINE, line) and "=" not in line.split(" ", 1)[0]:
        import shlex

        words = shlex.split(line)
        return words or None
    return None


class _Reader(threading.Thread):
    """Reads one output stream of a command line by line until its end."""

    def __init__(self, stream: IO[bytes], on_line: Callable[[str], None]) -> None:
        super().__init__(daemon=True)
        self.stream = stream
        self.on_line = on_line

    def run(self) -> None:
        for raw in iter(self.stream.readline, b""):
            try:
                self.on_line(raw.decode("utf-8", "replace"))
            except Exception:  # noqa: S110 - the output must still be read to its end
                pass


class _Running:
    """One command line running in its own process group, its output read as it comes.

    Started `held`, it runs unseen: its output is kept, not shown or logged, until
    `release` hands it on as if it had just come (or `discard` stops it)."""

    def __init__(self, line: str, env: Mapping[str, str] | None, held: bool = False) -> None:
        self.line = line
        self.environment = command_environment(env)
        self.started = time.monotonic()
        self.process = self._start(line, self.environment)
        self.status: StatusLine | None = None
        self.output: list[str] = []
        self.tail: collections.deque[str] = collections.deque(maxlen=STDERR_TAIL_LINES)
        self._held: list[tuple[Callable[[str], None], str]] | None = []
        self._hold = threading.Lock()
        assert self.process.stdout is not None and self.process.stderr is not None
        self.readers = [
            _Reader(self.process.stdout, self._receiver(self._out)),
            _Reader(self.process.stderr, self._receiver(self._err)),
        ]
        for reader in self.readers:
            reader.start()
        if not held:
            self.release()

    def _receiver(self, handle: Callable[[str], None]) -> Callable[[str], None]:
        def receive(line: str) -> None:
            with self._hold:
                if self._held is not None:
                    self._held.append((handle, line))
                    return
            handle(line)

        return receive

    def release(self) -> None:
        """From now on the command is seen: the status line, the first command's hook, then
        what it has written so far, in order, before anything that comes later."""
        with self._hold:
            held, self._held = self._held or [], None
            stream = _status_stream()
            self.status = StatusLine(stream) if stream is not None else None
            hook, session.first_started = session.first_started, None
            if hook is not None:
                self.say(hook)
            for handle, line in held:
                handle(line)

    def discard(self) -> None:
        """Stops a command that was started ahead and not asked for, unseen."""
        self._kill_group()
        for reader in self.readers:
            reader.join(DRAIN_SECONDS)
        self._close_pipes()
        log_event("note", f"started ahead and not needed, stopped: {self.line}")

    def say(self, write: Callable[[], None]) -> None:
        """Runs `write` (which writes lines for the user) with the status line out of its way."""
        if self.status is None:
            write()
            return
        with self.status._lock:
            shown = self.status.shown
            if shown:
                self.status.stream.write("\r\x1b[K")
            write()
            if shown:
                self.status._draw()

    @staticmethod
    def _start(line: str, env: dict) -> subprocess.Popen[bytes]:
        options: dict[str, Any] = dict(
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            env=env,
            start_new_session=True,  # a group of its own: Ctrl-C reaches it through us
        )
        argv = direct_argv(line)
        if argv is not None:
            try:
                return subprocess.Popen(argv, **options)
            except OSError:
                pass  # no such program: the shell says so in its own words, and status
        return subprocess.Popen(line, shell=True, **options)

    def _out(self, line: str) -> None:
        self.output.append(line)
        log_event("out", line)
        if self.status is not None:
            self.status.show(line)

    def _err(self, line: str) -> None:
        self.tail.append(line)
        log_event("err", line)
        if self.status is not None:
            self.status.write_above(line)
            self.status.show(line)
            return
        try:
            sys.stderr.write(line)
            sys.stderr.flush()
        except (AttributeError, OSError, ValueError):
            pass  # the user's terminal went away; the tail is still kept

    def _signal(self, signum: int) -> None:
        try:
            os.killpg(self.process.pid, signum)
        except (ProcessLookupError, PermissionError):
            pass  # the group has ended

    def _group_alive(self) -> bool:
        try:
            os.killpg(self.process.pid, 0)
        except (ProcessLookupError, PermissionError):
            return False
        return True

    def wait(self) -> None:
        self.process.wait()
        for reader in self.readers:
            reader.join(DRAIN_SECONDS)

    def stop(self) -> None:
        """After a first Ctrl-C: SIGINT to the group, then a bounded wait for it to end."""
        log_event("note", "interrupted: SIGINT sent to the command; waiting for it to stop")
        self._signal(signal.SIGINT)
        deadline = time.monotonic() + INTERRUPT_WAIT_SECONDS
        try:
            while time.monotonic() < deadline:
                if self.process.poll() is not None and not self._group_alive():
                    break
                time.sleep(0.02)
            else:
                self.kill()
                return
            for reader in self.readers:
                reader.join(max(deadline - time.monotonic(), 0.0))
        except KeyboardInterrupt:
            self.kill()
            session.stopped = True
            raise

    def kill(self) -> None:
        log_event("note", "the command's process group is killed")
        self._kill_group()

    def _kill_group(self) -> None:
        self._signal(signal.SIGKILL)
        try:
            self.process.wait(DRAIN_SECONDS)
        except subprocess.TimeoutExpired:
            pass

    def _close_pipes(self) -> None:
        for stream in (self.process.stdout, self.process.stderr):
            if stream is not None:
                stream.close()

    def close(self) -> None:
        if self.status is not None:
            self.status.clear()
        self._close_pipes()
        took = time.monotonic() - self.started
        log_event("exit", f"status {self.process.returncode} after {took:.2f} s")


_LISTING = r"\bpip3? list\b"


def cmd(line: str, env: Mapping[str, str] | None = None) -> str:
    """Run one shell command line to completion and return its standard output.

    The command gets no standard input, its standard error reaches the user as it
    comes, and a non-zero exit raises `CommandError` with the tail of standard error.
    The first Ctrl-C lets the command stop on its own (bounded), a second one kills it;
    either way the KeyboardInterrupt is raised again.
    """
    if session.stopped:
        raise KeyboardInterrupt  # the user asked to stop: nothing more runs
    if session.dry_run and not re.search(_LISTING, line):
        # A dry run only ever lists the environment; anything else is a mistake.
        raise RuntimeError(f"dry run: refusing to run {line}")
    log_event("run", line)
    running = _take_early(line, env) or _Running(line, env)
    try:
        running.wait()
    except KeyboardInterrupt:
        session.interrupts += 1
        if session.interrupts > 1:  # Ctrl-C again: stop now
            session.stopped = True
            running.kill()
        else:
            running.stop()
        raise
    except BaseException:
        running.kill()
        raise
    finally:
        running.close()
    returncode = running.process.returncode
    if returncode != 0:
        raise CommandError(returncode, line, "".join(running.tail))
    return "".join(running.output)


def start_early(line: str, env: Mapping[str, str] | None = None) -> None:
    """Starts `line` now, ahead of the `cmd` that will ask for it, so that the command's
    time covers what the tool does until then.

    Nothing of it is seen before that `cmd`: it takes the running command over only when
    it asks for the very same line in the very same environment, and sees everything
    as if it had started it; any other `cmd`, and `discard_early`, stop it unseen."""
    discard_early()
    session.early = _Running(line, env, held=True)


def discard_early() -> None:
    """Stops the command started ahead, if no `cmd` has taken it over."""
    early, session.early = session.early, None
    if early is not None:
        early.discard()


def _take_early(line: str, env: Mapping[str, str] | None) -> _Running | None:
    early = session.early
    if early is None:
        return None
    if early.line != line or early.environment != command_environment(env):
        discard_early()
        return None
    session.early = None
    early.release()
    return early


def keep_copies(names: list[str], venv: str | None) -> Any:
    """Local copies of installed distributions, for a restore that needs no index
    (see `quarn.cli.copies.keep_copies`)."""
    from quarn.cli.copies import keep_copies as keep

    return keep(names, venv)


_ANSWERS = {"y": True, "yes": True, "n": False, "no": False}


def yes_or_no(question: str, default: str = "no") -> bool:
    """Ask a yes/no question on standard input; an empty answer takes the default.

    At the end of input (nothing more to read, as with no terminal) the default is
    taken and said, instead of waiting or failing. A dry run ends here (`DryRunEnd`).
    """
    if default not in ("yes", "no"):
        raise ValueError(f"default must be 'yes' or 'no', not {default!r}")
    if session.dry_run:
        raise DryRunEnd()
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
            log_event("ask", f"{question} {choices} (end of input: {default})")
            return _ANSWERS[default]
        answer = reply.strip().lower()
        if not answer:
            log_event("ask", f"{question} {choices} (empty: {default})")
            return _ANSWERS[default]
        if answer in _ANSWERS:
            log_event("ask", f"{question} {choices} {answer}")
            return _ANSWERS[answer]
        sys.stdout.write("Please answer yes or no (y/n).\n")


def format_table(rows: Sequence[Sequence[Any]], header: Sequence[Any]) -> list[str]:
    """The table as lines: columns aligned to the widest cell, a rule under the header."""
    cells = [[str(c) for c in header]] + [[str(c) for c in row] for row in rows]
    widths = [max(len(row[i]) for row in cells if i < len(row)) for i in range(len(cells[0]))]

    def render(row: list[str]) -> str:
        return "  ".join(cell.ljust(width) for cell, width in zip(row, widths)).rstrip()

    lines = [render(cells[0]), "  ".join("-" * width for width in widths)]
    lines.extend(render(row) for row in cells[1:])
    return lines
