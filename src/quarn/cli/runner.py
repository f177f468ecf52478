"""The runner: one shell command line at a time, to completion.

`cmd` runs each command line in a process group of its own. While it runs, a terminal
shows pip's latest line of output on the status line; the session log receives every
command line and all of its output with times. Ctrl-C is handed to the command the way a
terminal would hand it (SIGINT to its group), so that pip stops the way it does, rolling
back its own unfinished step; a second Ctrl-C stops it at once. No command outlives an
interrupt at any point of `cmd`: from the moment its process exists, every way out of
`cmd` ends it.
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

from quarn.cli import session_log
from quarn.cli.session_log import log_event
from quarn.cli.status_line import StatusLine

# Only for the annotations: a run's start does not pay for importing typing.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from types import TracebackType
    from typing import IO, Any, Callable, Mapping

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

    def __init__(self, returncode: int, cmd: str, stderr_tail: str, stdout_tail: str = "") -> None:
        self.returncode = returncode
        self.cmd = cmd
        self.stderr_tail = stderr_tail
        # pip says on standard output why it discarded a file (its metadata is not what
        # the page named it): the error names that file where it did.
        promised = _not_as_promised([line.rstrip() for line in stdout_tail.splitlines()])
        last = promised or last_error_line(stderr_tail)
        what = describe_command(cmd)
        message = f"{what}: {last}" if last else f"{what} (exit status {returncode})"
        super().__init__(message)


# pip asks for a user name where an index answers 401 and none of the credentials it has
# (the URL, netrc, a keyring) is taken; a command gets no input, so the prompt ends at once
# in a traceback whose last frames are these.
_PROMPT_FRAME = "in _prompt_for_password"
_END_OF_INPUT = "EOFError: EOF when reading a line"
CREDENTIALS_WANTED = (
    "HTTP status 401: the index wants credentials, which pip cannot ask for here (it gets "
    "no input): give them in the index URL, in ~/.netrc or in a keyring"
)


TRACEBACK = "Traceback (most recent call last):"
# What pip prints before the traceback of an error it did not expect.
_UNEXPECTED = "ERROR: Exception:"
# Between the parts of a chained traceback.
_CHAINED = (
    "During handling of the above exception, another exception occurred:",
    "The above exception was the direct cause of the following exception:",
)
# pip's words for a file whose metadata is not what the index's page named it
# ("Discarding URL (from PAGE) (...): Requested quarn==23.0.0 from URL has inconsistent
# version: expected '23.0.0', but metadata has '22.1.0'").
_INCONSISTENT = re.compile(
    r"Requested (?P<req>\S+) from (?P<url>\S+?)(?: \(from [^)]*\))? has inconsistent "
    r"(?P<field>name|version): expected '(?P<expected>[^']*)', but metadata has '(?P<got>[^']*)'"
)
# pip's hash check of a downloaded file against the hash the page gave.
_HASH_FROM = re.compile(r"^\s*(?P<req>\S+) from (?P<url>\S+?)(?:#\S*)?(?: \(from [^)]*\))?:$")
_HASH_EXPECTED = re.compile(r"^\s*Expected (?P<algorithm>\w+) (?P<digest>\w+)$")
_HASH_GOT = re.compile(r"^\s*Got\s+(?P<digest>\w+)$")


# An exception's line: its dotted name, then its message.
_EXCEPTION = re.compile(r"^[A-Za-z_][\w.]*(?:Error|Exception|Exit|Interrupt|Timeout)\w*(?::|$)")


def _file_name(url: str) -> str:
    return url.split("#", 1)[0].rstrip("/").rsplit("/", 1)[-1]


def _not_as_promised(lines: list[str]) -> str:
    """A file pip fetched that is not what the index's page said it is, in words: which
    file, and what differs (its metadata's name or version, its hash); else ""."""
    for line in reversed(lines):
        found = _INCONSISTENT.search(line)
        if found is not None:
            field, url = found["field"], found["url"]
            return (
                f"the file {_file_name(url)} is not what the index's page says: its metadata "
                f"has the {field} {found['got']}, not {found['expected']} ({url})"
            )
    for at, line in enumerate(lines):
        source = _HASH_FROM.match(line)
        if source is None or at + 2 >= len(lines):
            continue
        expected, got = _HASH_EXPECTED.match(lines[at + 1]), _HASH_GOT.match(lines[at + 2])
        if expected is not None and got is not None:
            url = source["url"]
            return (
                f"the file {_file_name(url)} is not what the index's page says: its "
                f"{expected['algorithm']} is {got['digest']}, not {expected['digest']} ({url})"
            )
    return ""


def _exception_line(raw: list[str]) -> str:
    """The exception a traceback at the end of `raw` ends with ("ReadTimeoutError: ...",
    without its module), when the traceback comes after pip's last error line; else ""."""
    start = max((i for i, line in enumerate(raw) if line.strip() == TRACEBACK), default=-1)
    if any(line.startswith("ERROR:") and line.strip() != _UNEXPECTED for line in raw[start:]):
        return ""
    # The tail may begin inside a long traceback: its last line then follows a frame's
    # indented lines and names an exception ("pip._vendor.urllib3....ReadTimeoutError: ...").
    if start < 0 and not (len(raw) >= 2 and raw[-2][:1].isspace() and _EXCEPTION.match(raw[-1])):
        return ""
    for line in raw[start + 1 :] if start >= 0 else raw[-1:]:
        if line.strip() and not line[:1].isspace() and line.strip() not in _CHAINED:
            kind, colon, message = line.strip().partition(":")
            return f"{kind.rsplit('.', 1)[-1]}{colon}{message}"
    return ""


def last_error_line(stderr: str) -> str:
    """pip's last error line ("ERROR: ..." without the prefix), else the last line; a
    prompt for credentials that met the end of input says so, a file that is not what the
    index's page said says which and how, and an error pip did not expect says the
    exception its traceback ends with."""
    raw = [line.rstrip() for line in stderr.splitlines() if line.strip()]
    lines = [line.strip() for line in raw]
    if lines and lines[-1] == _END_OF_INPUT and any(_PROMPT_FRAME in line for line in lines):
        return CREDENTIALS_WANTED
    said = _not_as_promised(raw) or _exception_line(raw)
    if said:
        return said
    for line in reversed(lines):
        if line.startswith("ERROR:"):
            return line[len("ERROR:") :].strip()
    return lines[-1] if lines else ""


# ---- what a command line asks of pip -----------------------------------------------------

# pip's options that take a value, so that the value is not read as a package.
_VALUE_OPTIONS = {"-f", "--find-links", "-i", "--index-url", "--extra-index-url", "-r",
                  "--requirement", "-c", "--constraint", "-t", "--target", "--prefix", "-d", "--dest",
                  "-w", "--wheel-dir", "--only-binary", "--no-binary"}  # fmt: skip


def _last_command(line: str) -> list[str]:
    """The words of the last command of a line, also inside the `bash -c "..."` form
    (where it follows the activation)."""
    import shlex

    try:
        words = shlex.split(line)
        if len(words) == 3 and words[:2] == ["bash", "-c"]:
            lexer = shlex.shlex(words[2], posix=True, punctuation_chars=";&|")
            lexer.whitespace_split = True
            words = list(lexer)
        while ";" in words:
            words = words[words.index(";") + 1 :]
    except ValueError:
        words = line.split()
    return words


def pip_words(line: str) -> list[str] | None:
    """The words of the pip command a line runs (`pip3 list ...`, also as the last command
    of `bash -c "source ...; pip3 ..."`); None when it runs no pip."""
    words = _last_command(line)
    if len(words) < 2 or os.path.basename(words[0]) not in ("pip", "pip3"):
        return None
    return words


def describe_command(line: str) -> str:
    """What a command line does, in words: "pip could not install quarn==22.1.0"."""
    words = pip_words(line)
    if words is None:
        last = _last_command(line)
        return f"{os.path.basename(last[0]) if last else 'the command'} failed"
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
    if action == "download":
        return f"pip could not fetch {listed}" if listed else "pip could not fetch"
    if action == "wheel":
        return f"pip could not build {listed}" if listed else "pip could not build"
    return f"pip {action} failed"


def _is_listing(words: list[str] | None) -> bool:
    """Whether pip's words are the JSON listing: `list`, `--format json` and
    `--disable-pip-version-check`, in any order, and nothing else."""
    if words is None or os.path.basename(words[0]) != "pip3" or words[1] != "list":
        return False
    options = " ".join(words[2:]).replace("--format=json", "--format json").split(" ")
    return sorted(options) == ["--disable-pip-version-check", "--format", "json"] and (
        options.index("json") == options.index("--format") + 1
    )


def listing_location(line: str) -> str | None:
    """The environment whose listing the line asks for, when it is the module's listing
    command: the activation's environment of `bash -c "source ENV/bin/activate; pip3
    list ..."`, or the tool's own virtual environment for a bare `pip3 list ...`."""
    import shlex

    if not _is_listing(pip_words(line)):
        return None
    try:
        words = shlex.split(line)
    except ValueError:
        return None
    if len(words) == 3 and words[:2] == ["bash", "-c"]:
        lexer = shlex.shlex(words[2], posix=True, punctuation_chars=";&|")
        lexer.whitespace_split = True
        inner = list(lexer)
        if inner[:1] != ["source"] or len(inner) < 4 or inner[2] != ";":
            return None
        activate = inner[1]
        if os.path.basename(activate) != "activate" or ";" in inner[3:]:
            return None
        return os.path.dirname(os.path.dirname(activate))
    if os.path.basename(words[0]) == "pip3" and sys.prefix != sys.base_prefix:
        return sys.prefix
    return None


def _answer_listing(line: str, env: Mapping[str, str] | None) -> str | None:
    """The listing's text when the environment's metadata gives it (no process is started),
    else None; the log says which way it went."""
    location = listing_location(line)
    if location is None:
        return None
    from quarn.cli import listing

    text, how = listing.answer(location, env)
    log_event("note", f"listing {how}")
    if text is not None:
        log_event("out", text)
    return text


def changes_nothing(line: str) -> bool:
    """Whether the line changes nothing in the environment and runs no code from the
    index: a `pip list`, or a `pip download` of wheels only (it writes only into the
    directory it is given; an sdist it would build)."""
    words = pip_words(line)
    if words is None:
        return False
    if words[1] == "download":
        return any(a == "--only-binary" and b == ":all:" for a, b in zip(words, words[1:]))
    return words[1] == "list"


# ---- how a command line is started -------------------------------------------------------


def _scripts_dir() -> str:
    if sys.prefix != sys.base_prefix:  # a virtual environment: its scripts are in bin/
        return os.path.join(sys.prefix, "bin")
    import sysconfig

    return sysconfig.get_path("scripts") or os.path.dirname(sys.executable)


def command_environment(env: Mapping[str, str] | None = None, isolated: bool = False) -> dict:
    """The environment a command runs in: the tool's own scripts come first on PATH,
    so that a bare `pip3` is the one of the environment the tool runs in.

    An `isolated` command (the restore's removal and installation from the copies) reads
    no setting of the user's at all, not even the environment's own `pip.conf` or the
    machine's, which `--isolated` alone still reads (`pip_settings.restore_environment`)."""
    result = dict(os.environ if env is None else env)
    if isolated:
        from quarn.cli.pip_settings import restore_environment

        result = restore_environment(None, result, index=False)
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


def _start(line: str, env: dict) -> subprocess.Popen[bytes]:
    lock_fd = session_log.session.lock_fd
    options: dict[str, Any] = dict(
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        env=env,
        start_new_session=True,  # a group of its own: Ctrl-C reaches it through us
        # The environment's lock, inherited: held for as long as any process of the run
        # lives, also one that outlives the tool.
        pass_fds=() if lock_fd is None else (lock_fd,),
    )
    argv = direct_argv(line)
    if argv is not None:
        try:
            return subprocess.Popen(argv, **options)
        except OSError:
            pass  # no such program: the shell says so in its own words, and status
    return subprocess.Popen(line, shell=True, **options)


class HeldInterrupts:
    """Ctrl-C (or an ending signal, see `signals`) inside the block is noted and raised as
    KeyboardInterrupt when it ends.

    Around a process's start, so that the process is known to whoever must stop it; around
    imports, since inside the import machinery an interrupt can be swallowed (as an
    exception of a callback) and the run would go on as if nothing was pressed. Only the
    signals that raise KeyboardInterrupt now (`signals.held`), on the main thread."""

    def __enter__(self) -> HeldInterrupts:
        from quarn.cli import signals

        self.pressed = False
        self.previous: dict[int, Any] = {}
        if threading.current_thread() is threading.main_thread():
            for signum in signals.held():
                self.previous[signum] = signal.signal(signum, self._note)
        return self

    def _note(self, signum: int, frame: Any) -> None:
        from quarn.cli import signals

        self.pressed = True
        signals.note(signum)

    def __exit__(
        self,
        kind: type[BaseException] | None,
        value: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        for signum, previous in self.previous.items():
            signal.signal(signum, previous)
        if self.pressed:
            raise KeyboardInterrupt


class _Reader(threading.Thread):
    """Reads one output stream of a command line by line until its end."""

    def __init__(self, stream: IO[bytes], on_line: Callable[[str], None]) -> None:
        super().__init__(daemon=True)
        self.stream = stream
        self.on_line = on_line

    def run(self) -> None:
        from quarn.cli import signals

        signals.leave_to_the_main_thread()
        for raw in iter(self.stream.readline, b""):
            try:
                self.on_line(raw.decode("utf-8", "replace"))
            except Exception:  # noqa: S110 - the output must still be read to its end
                pass


class _Running:
    """One command line running in its own process group, its output read as it comes.

    Made, it has only started the process: `follow` then shows and reads its output."""

    def __init__(self, line: str, env: Mapping[str, str] | None) -> None:
        self.line = line
        self.started = time.monotonic()
        words = pip_words(line)
        isolated = words is not None and "--isolated" in words
        self.process = _start(line, command_environment(env, isolated))
        self.status: StatusLine | None = None
        session_log.session.running = self  # for Ctrl-Z, from its first moment
        self.output: list[str] = []
        self.tail: collections.deque[str] = collections.deque(maxlen=STDERR_TAIL_LINES)
        self.readers: list[_Reader] = []
        # Where standard error is in a traceback pip prints (see `_err`).
        self.held: str | None = None
        self.in_traceback = False
        self.after_traceback = False

    def follow(self) -> None:
        """The status line, then readers of both streams, in the order they started."""
        self.status = StatusLine.for_stderr()
        if self.status is not None:
            # What the tool says meanwhile (such as the log's stop) goes above it.
            session_log.session.write_above = self.status.write_above
        assert self.process.stdout is not None and self.process.stderr is not None
        for stream, handle in ((self.process.stdout, self._out), (self.process.stderr, self._err)):
            reader = _Reader(stream, handle)
            reader.start()
            self.readers.append(reader)

    # Each line goes to the log through `log_event`, whose writes never raise: a log that
    # fails stops by itself, and the output is still read, kept and shown.
    def _out(self, line: str) -> None:
        self.output.append(line)
        log_event("out", line)
        if self.status is not None:
            self.status.show(line)

    def _err(self, line: str) -> None:
        self.tail.append(line)
        log_event("err", line)
        if session_log.session.debug:
            self._show_err(line)
            return
        # pip's traceback (and the "ERROR: Exception:" before it) is for the log, not the
        # user's screen: the run's one error line says what failed.
        text = line.strip()
        held, self.held = self.held, None
        if text == TRACEBACK:
            self.in_traceback = True
            return
        if held is not None:
            self._show_err(held)
        if self.in_traceback:
            if text and not line[:1].isspace() and text not in _CHAINED:
                self.in_traceback = False  # its exception line, the traceback's last
                self.after_traceback = True
            return
        if self.after_traceback and (not text or text in _CHAINED):
            return
        self.after_traceback = False
        if text == _UNEXPECTED:
            self.held = line  # shown unless a traceback follows
            return
        self._show_err(line)

    def _show_err(self, line: str) -> None:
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

    def _join_readers(self, seconds: float) -> None:
        deadline = time.monotonic() + seconds
        for reader in self.readers:
            reader.join(max(deadline - time.monotonic(), 0.0))

    def wait(self) -> None:
        self.process.wait()
        self._join_readers(DRAIN_SECONDS)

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
            self._join_readers(max(deadline - time.monotonic(), 0.0))
        except KeyboardInterrupt:
            self.kill()
            session_log.session.stopped = True
            raise

    def kill(self) -> None:
        log_event("note", "the command's process group is killed")
        self._signal(signal.SIGKILL)
        try:
            self.process.wait(DRAIN_SECONDS)
        except subprocess.TimeoutExpired:
            pass

    def close(self) -> None:
        held, self.held = self.held, None
        if held is not None:
            self._show_err(held)
        session_log.session.running = None
        if self.status is not None:
            session_log.session.write_above = None
            self.status.clear()
        for stream in (self.process.stdout, self.process.stderr):
            if stream is not None:
                stream.close()
        took = time.monotonic() - self.started
        log_event("exit", f"status {self.process.returncode} after {took:.2f} s")


def cmd(line: str, env: Mapping[str, str] | None = None) -> str:
    """Run one shell command line to completion and return its standard output.

    The command gets no standard input, its standard error reaches the user as it
    comes, and a non-zero exit raises `CommandError` with the tail of standard error.
    The first Ctrl-C lets the command stop on its own (bounded), a second one kills it;
    either way the KeyboardInterrupt is raised again.
    """
    if session_log.session.stopped:
        raise KeyboardInterrupt  # the user asked to stop: nothing more runs
    if session_log.session.dry_run and not changes_nothing(line):
        # A dry run only reads the environment and fetches; anything else is a mistake.
        raise RuntimeError(f"dry run: refusing to run {line}")
    log_event("run", line)
    answered = _answer_listing(line, env)
    if answered is not None:
        hook, session_log.session.first_started = session_log.session.first_started, None
        if hook is not None:
            hook()
        return answered
    running: _Running | None = None
    try:
        with HeldInterrupts():  # a Ctrl-C during the start is raised once `running` is set
            running = _Running(line, env)
        hook, session_log.session.first_started = session_log.session.first_started, None
        if hook is not None:
            hook()  # while the command runs; its output waits in the pipes
        running.follow()
        running.wait()
    except KeyboardInterrupt:
        if running is None:
            raise
        session_log.session.interrupts += 1
        if session_log.session.interrupts > 1:  # Ctrl-C again: stop now
            session_log.session.stopped = True
            running.kill()
        else:
            running.stop()
        raise
    except BaseException:
        if running is not None:
            running.kill()
        raise
    finally:
        if running is not None:
            running.close()
    returncode = running.process.returncode
    if returncode != 0:
        out_tail = "".join(running.output[-STDERR_TAIL_LINES:])
        raise CommandError(returncode, line, "".join(running.tail), out_tail)
    return "".join(running.output)
