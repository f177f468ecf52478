"""The `quarn` console command: `quarn [OPTIONS] version update [OPTIONS] [VERSION]`.

Only what every run needs is imported here; the parsers, the command module and the
index come in with `build_parser`, and help formatting runs only for `--help`. For a
plain update the environment's listing, the command's first step, is started before
the command module loads, so that pip's time covers the loading. As the console
command, `main` keeps the garbage collector out of the start, and once everything is
written and flushed it ends the process without the interpreter's finalization (a
collection of everything, which nobody would see).
"""

from __future__ import annotations

import os
import sys

from quarn import __version__

# Only for the annotations: a run's start does not pay for importing typing.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any

EPILOG = """\
What it does to the environment:
  lists its packages with pip; shows the installed Quarn packages (quarn, quarn.core,
  quarn.alpha, quarn.beta and dotted names below them), which will all be removed,
  and the versions that replace them, read from the index pip uses for that
  environment; after your yes (or --yes) it removes them and installs the new ones.
  If the installation fails, the previous packages are put back.

Examples:
  quarn version update --venv ~/envs/work 21.2   the newest 21.2.x in ~/envs/work
  quarn version update --dry-run                 the plan for quarn's own environment,
                                                 nothing changed

Exit status:
  0    done, or an orderly end: a "no" at the question, a version that no package
       has, --dry-run
  1    an error (the message says what failed)
  2    the command line could not be understood
  130  interrupted (Ctrl-C)
"""


def _directory(value: str) -> str:
    import argparse

    # An empty location would silently mean the tool's own environment.
    if not value:
        raise argparse.ArgumentTypeError("the directory must not be empty")
    return value


def _seconds(value: str) -> float:
    import argparse

    try:
        seconds = float(value)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number of seconds: {value!r}") from None
    if not seconds >= 0:
        raise argparse.ArgumentTypeError(f"must be 0 or more seconds, not {value}")
    return seconds


def _add_run_options(parser: Any) -> None:
    """The options of a run, accepted before the group and after the command alike.

    Their defaults are suppressed so that the later parser never overwrites what the
    earlier one found; `_run` reads each with its default."""
    from argparse import SUPPRESS

    parser.add_argument(
        "--venv", dest="location", metavar="DIR", type=_directory, default=SUPPRESS,
        help="virtual environment to work on\n(default: the environment quarn runs in)",
    )  # fmt: skip
    parser.add_argument(
        "--log", metavar="FILE", default=SUPPRESS,
        help="append every command quarn runs and all of pip's output\nto FILE, with times "
        "(default: no log)",
    )  # fmt: skip
    parser.add_argument(
        "--dry-run", dest="dry_run", action="store_true", default=SUPPRESS,
        help="show the plan and stop before the question;\nchanges nothing (default: off)",
    )  # fmt: skip
    parser.add_argument(
        "--lock-timeout", dest="lock_timeout", metavar="SECONDS", type=_seconds,
        default=SUPPRESS,
        help="how long to wait for another quarn run on the\nsame environment to end "
        "(default: 300)",
    )  # fmt: skip
    parser.add_argument(
        "--debug", action="store_true", default=SUPPRESS,
        help="show the whole command line and the traceback\nof an error (default: off)",
    )  # fmt: skip


def build_parser() -> tuple[Any, dict[str, Any]]:
    """The tool's parser, and the commands of the `version` group by name."""
    import argparse

    from quarn.cli.base import HelpFormatter
    from quarn.cli.commands.version.update import VersionUpdateCommand

    parser = argparse.ArgumentParser(
        prog="quarn", description="The Quarn command-line tool.", formatter_class=HelpFormatter
    )
    parser.add_argument("--version", action="version", version="%(prog)s " + __version__)
    _add_run_options(parser)
    groups = parser.add_subparsers(dest="group", metavar="GROUP", required=True)
    version = groups.add_parser(
        "version",
        help="manage the installed Quarn version",
        description="Manage the installed Quarn version.",
        formatter_class=HelpFormatter,
    )
    subparsers = version.add_subparsers(dest="command", metavar="COMMAND", required=True)
    commands: dict[str, Any] = {}
    for command_class in (VersionUpdateCommand,):
        command = command_class(subparsers)
        _add_run_options(command.parser)
        command.parser.formatter_class = HelpFormatter
        command.parser.epilog = EPILOG
        commands[command_class.name] = command
    return parser, commands


def _is_environment(location: str) -> bool:
    """Whether `location` has an activation script: else the command refuses it at once."""
    return os.path.isfile(os.path.join(location, "bin", "activate"))


def _prefetch_versions(args: Any) -> None:
    """Starts reading the catalogue's pages from the index while pip lists the environment.

    Only for a run that will ask the index anyway: a requested version that parses and,
    when a location is given, one that is a virtual environment.
    """
    from packaging.version import InvalidVersion, Version

    from quarn.cli.commands.version.check_available import CheckAvailableVersions
    from quarn.package_data import get_optional_packages, get_required_packages

    location = getattr(args, "location", None)
    if location and not _is_environment(location):
        return
    if args.version and args.version != "latest":
        try:
            Version(args.version)
        except InvalidVersion:
            return
    CheckAvailableVersions.prefetch(get_required_packages() + get_optional_packages(), location)


def _configure_logging() -> None:
    import logging

    from quarn.cli import utils

    class Output(logging.Handler):
        """Each record as a plain line: errors and critical messages on standard error,
        where a pipe on standard output cannot hide them, the rest on standard output;
        each also in the log file when one is kept."""

        def emit(self, record: logging.LogRecord) -> None:
            try:
                text = record.getMessage()
            except Exception:
                self.handleError(record)
                return
            stream = sys.stderr if record.levelno >= logging.ERROR else sys.stdout
            try:
                stream.write(text + "\n")
                stream.flush()
            except (AttributeError, OSError, ValueError):
                pass  # the reader went away; the log still gets the line
            utils.log_event(record.levelname.lower(), text)

    root = logging.getLogger("quarn")
    root.addHandler(Output())
    root.setLevel(logging.INFO)


def _python_version(location: str) -> str:
    """The environment's Python version as its pyvenv.cfg gives it, or ""."""
    from quarn.cli.venv_config import read_pyvenv_cfg

    values = read_pyvenv_cfg(location)
    # venv writes `version`, virtualenv `version_info` (3.11.7.final.0).
    version = values.get("version") or values.get("version_info", "")
    return ".".join(version.split(".")[:3])


def _index_locations(location: str | None) -> list[str]:
    from quarn.cli.commands.version import check_available

    try:
        return check_available.index_locations(location) or ["none"]
    except Exception as exc:
        return [f"unknown ({exc})"]


def environment_line(location: str | None) -> str:
    """The line that names the environment a run changes and the index it asks."""
    if location:
        path, version, whose = os.path.abspath(location), _python_version(location), ""
    else:
        path = sys.prefix
        version = ".".join(str(part) for part in sys.version_info[:3])
        whose = ", the environment quarn runs in"
    python = f"Python {version}" if version else "Python version unknown"
    indexes = _index_locations(location)
    label = "index" if len(indexes) == 1 else "indexes"
    return f"Environment: {path} ({python}){whose}; {label}: {', '.join(indexes)}"


def _say_environment(location: str | None) -> None:
    import logging

    logging.getLogger("quarn.cli").info(environment_line(location))


def _while_listing(location: str | None, is_update: bool) -> None:
    """What the main thread does once the listing has started, while pip works."""
    if is_update:
        # The local copies' module (zipfile, hashlib, csv, shutil...) is needed right after
        # the listing; a thread of its own imports it now, in time nobody waits for.
        import threading

        threading.Thread(target=_import_copies, name="quarn-copies-import", daemon=True).start()
    _say_environment(location)


def _import_copies() -> None:
    try:
        import quarn.cli.copies  # noqa: F401
    except Exception:  # the main thread's own import then says what is wrong
        pass


def _lock(location: str | None, timeout: float) -> int | None:
    """Holds the environment's lock; none for a location that is no environment (the
    command refuses it itself, and nothing is written into a directory it will not use)."""
    from quarn.cli import lock

    if location:
        if not _is_environment(location):
            return None
        directory = os.path.abspath(location)
    else:
        directory = sys.prefix
    return lock.acquire(directory, timeout, _say_waiting)


def _say_waiting(text: str) -> None:
    import logging

    logging.getLogger("quarn.cli").warning(text)


# The command's first step, as its runner starts it: `bash -c "source ACTIVATE; LISTING"`
# in a location, LISTING itself in the tool's own environment. Should the command ever
# ask for anything else, the listing started early is only stopped, unseen.
_LISTING = "pip3 list --disable-pip-version-check --format json"
# A location written into the line as it is: the runner quotes any other character.
_PLAIN_PATH = r"[A-Za-z0-9_@%+=:,./-]+"


# The tool's own options as a plain line spells them: those that take a value, and its
# switches; then the command's switches.
_RUN_VALUES = ("--venv", "--log", "--lock-timeout")
_RUN_SWITCHES = ("--dry-run", "--debug")
_UPDATE_SWITCHES = ("--yes", "--pre")


def _plain_update(raw: list[str]) -> dict[str, str] | None:
    """The values of the tool's options in a plain `version update` line, by option;
    None for any other line, which the full parser alone then reads.

    A plain line spells every option out in full, puts the tool's options before the
    group or after the command, and gives the command at most a version, --yes and
    --pre. Abbreviations, `--`, help, a value that starts with a dash or is empty are
    left to the full parser; for the rest it reads as the full parser does (the last
    value of an option given twice counts)."""
    values: dict[str, str] = {}
    words = iter(raw)
    place = "tool"  # then "group" after `version`, "command" after `update`
    versions = 0
    for word in words:
        if word.startswith("-"):
            name, equals, value = word.partition("=")
            if place == "group":
                return None
            if name in _RUN_VALUES:
                if not equals:
                    value = next(words, "")
                if not value or value.startswith("-"):
                    return None
                values[name] = value
            elif equals or not (
                name in _RUN_SWITCHES or (place == "command" and name in _UPDATE_SWITCHES)
            ):
                return None
        elif (place, word) == ("tool", "version"):
            place = "group"
        elif (place, word) == ("group", "update"):
            place = "command"
        elif place == "command" and versions == 0:
            versions = 1
        else:
            return None
    if place != "command":
        return None
    try:
        if float(values.get("--lock-timeout", "0")) >= 0:
            return values
    except ValueError:
        pass
    return None


def _runs_its_own_pip(location: str) -> bool:
    """Whether the location's pip3 is run by the location's own interpreter: not so in
    a moved or copied environment, which the command refuses before it runs anything."""
    import re

    if not re.fullmatch(_PLAIN_PATH, location) or not _is_environment(location):
        return False
    try:
        with open(os.path.join(location, "bin", "pip3"), "rb") as script:
            first = script.readline(4096)
    except OSError:
        return False
    return (
        re.fullmatch(rb"#!" + re.escape(os.fsencode(location)) + rb"/bin/python[0-9.]*\n", first)
        is not None
    )


def _start_listing(raw: list[str], utils: Any) -> tuple[str | None, int | None] | None:
    """Starts the environment's listing for a plain `version update`, before the command
    module loads; returns the location it lists and the environment's lock, taken first.

    Only on an environment that no other run holds now (else the ordinary path waits for
    it and says so) and whose pip3 is its own."""
    from quarn.cli import lock

    options = _plain_update(raw)
    if options is None:
        return None
    location = options.get("--venv")
    line = _LISTING
    if location:
        location = os.path.abspath(location)
        if not _runs_its_own_pip(location):
            return None
        line = f'bash -c "source {os.path.join(location, "bin/activate")}; {_LISTING}"'
    try:
        holder = _lock(location, 0.0)  # no wait, so never a waiting message
    except lock.LockTimeout:
        return None
    try:
        utils.start_early(line, os.environ)
    except OSError:
        pass  # the command's own start says what is wrong
    return location, holder


class _HeldInterrupts:
    """Ctrl-C while the tool loads its modules is noted, and raised as KeyboardInterrupt
    once they are loaded: raised inside the import machinery it can be swallowed there
    (as an exception of a callback), and the run would go on as if nothing was pressed.
    Only where Python's own handler is in place, on the main thread."""

    def __enter__(self) -> _HeldInterrupts:
        import signal

        self.pressed = False
        self.previous: Any = None
        if signal.getsignal(signal.SIGINT) is signal.default_int_handler:
            try:
                self.previous = signal.signal(signal.SIGINT, self._note)
            except ValueError:
                pass  # not the main thread: signals are not ours to handle
        return self

    def _note(self, signum: int, frame: Any) -> None:
        self.pressed = True

    def __exit__(self, kind: Any, value: Any, traceback: Any) -> None:
        import signal

        if self.previous is not None:
            signal.signal(signal.SIGINT, self.previous)
        if self.pressed and kind is None:
            raise KeyboardInterrupt


def _in_words(exc: BaseException) -> str:
    """The error's first line as a user reads it: an OSError with the tool's own text
    (such as "No virtual environment at DIR: bin/activate is missing") without its
    "[Errno 2]" and repeated path; any other error as its text says."""
    if isinstance(exc, OSError) and exc.strerror:
        if exc.errno and exc.strerror != os.strerror(exc.errno):
            return exc.strerror
        return f"{exc.strerror}: {exc.filename}" if exc.filename else exc.strerror
    text = str(exc).strip()
    return text.splitlines()[0] if text else type(exc).__name__


def _exit_status(exc: SystemExit) -> int:
    if exc.code is None:
        return 0
    if isinstance(exc.code, int):
        return exc.code
    sys.stderr.write(f"{exc.code}\n")
    return 1


def _run(argv: list[str] | None, console: bool) -> int:
    raw = sys.argv[1:] if argv is None else list(argv)
    debug = "--debug" in raw
    holder: int | None = None
    log_path = ""
    utils: Any = None
    try:
        with _HeldInterrupts():
            from quarn.cli import lock, utils

            early = _start_listing(raw, utils)
            if early is not None:
                holder = early[1]
            parser, commands = build_parser()
        args = parser.parse_args(raw)
        debug = getattr(args, "debug", False)
        command = commands[args.command]
        is_update = args.command == "update"
        log_path = getattr(args, "log", "")
        dry_run = getattr(args, "dry_run", False)
        timeout = getattr(args, "lock_timeout", lock.DEFAULT_TIMEOUT)
        # The command sees its own arguments (and the location), not the tool's.
        for key in ("group", "command", "debug", "log", "dry_run", "lock_timeout"):
            if hasattr(args, key):
                delattr(args, key)
        if log_path:
            utils.open_log(log_path).write("start", "quarn " + " ".join(raw))
            log_path = utils.session.log.path
        _configure_logging()
        if dry_run:
            # The question is where a dry run ends, also when --yes would skip it.
            utils.session.dry_run = True
            args.yes = False
        location = getattr(args, "location", None)
        if location:
            # Every command line, message and lock names the same absolute directory.
            location = args.location = os.path.abspath(location)
        if early is None or early[0] != location:
            # Not the line the early start read: its listing and lock are not this run's.
            utils.discard_early()
            lock.release(holder)
            holder = _lock(location, timeout)
        if is_update:
            _prefetch_versions(args)
        if not location or _is_environment(location):
            # Said as soon as the listing has started, before anything it finds: reading
            # pip's settings for it then takes nothing from the run's own time. Not for a
            # directory that is no environment: the command refuses it at once.
            utils.session.first_started = lambda: _while_listing(location, is_update)
        if console:
            import gc

            gc.freeze()  # what start-up made lives to the end: no collection goes over it
            gc.enable()
        command.run(args)
    except SystemExit as exc:
        if utils is not None and isinstance(exc, utils.DryRunEnd):
            import logging

            logging.getLogger("quarn.cli").info(
                "\nDry run: stopped before the question; nothing was changed."
            )
            return 0
        return _exit_status(exc)
    except KeyboardInterrupt:
        _report_traceback(debug, utils)
        sys.stderr.write("quarn: interrupted\n")
        if log_path:
            sys.stderr.write(f"quarn: the whole output of pip is in the log: {log_path}\n")
        if utils is not None:
            utils.log_event("end", "interrupted")
        return 130
    except Exception as exc:  # every failure ends with one clear line, not a traceback
        _report_traceback(debug, utils)
        sys.stderr.write(f"quarn: error: {_in_words(exc)}\n")
        if debug and hasattr(exc, "cmd") and hasattr(exc, "returncode"):
            sys.stderr.write(f"quarn: the command was: {exc.cmd} (exit status {exc.returncode})\n")
        if log_path:
            sys.stderr.write(f"quarn: the whole output of pip is in the log: {log_path}\n")
        return 1
    finally:
        if utils is not None:
            utils.discard_early()  # a listing started early that the command never asked for
        if holder is not None and not console:
            from quarn.cli import lock

            lock.release(holder)
    return 0


def _report_traceback(debug: bool, utils: Any) -> None:
    import traceback

    text = traceback.format_exc()
    if debug:
        sys.stderr.write(text)
    if utils is not None:
        utils.log_event("error", text)


def _end_process(status: int) -> None:
    """Ends the process with `status` once everything written is flushed, skipping the
    interpreter's finalization: the module and the host have finished by now, the lock
    goes with the process, and the index's threads are daemons nobody waits for."""
    for stream in (sys.stdout, sys.stderr):
        try:
            if stream is not None:
                stream.flush()
        except (OSError, ValueError):
            pass
    utils = sys.modules.get("quarn.cli.utils")
    session = getattr(utils, "session", None)
    if session is not None and session.log is not None:
        session.log.close()
    os._exit(status)


def main(argv: list[str] | None = None) -> int:
    """Runs the command line (`argv`, or the process's own) and returns its exit status.

    Called with no arguments, as the console command is, it ends the process itself."""
    if argv is not None:
        return _run(argv, console=False)
    import gc

    gc.disable()  # re-enabled, over a frozen start-up, when the command runs
    status = _run(None, console=True)
    _end_process(status)
    return status


if __name__ == "__main__":
    sys.exit(main())
