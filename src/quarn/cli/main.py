"""The `quarn` console command: `quarn [OPTIONS] version update [OPTIONS] [VERSION]`.

One straight path: parse the line (`options`), start up (`startup`: the log, the output,
the one check of the environment, the update's refusals, its lock, what the run finds
ready), then the command; every ending becomes one exit status and, for an error, one
line on standard error. As the console command, `main` keeps the garbage collector out
of the start, and once everything is written and flushed it ends the process without the
interpreter's finalization (a collection of everything, which nobody would see).
"""

from __future__ import annotations

import os
import sys


def _in_words(exc: BaseException) -> str:
    """The error's first line as a user reads it: an OSError with the tool's own text
    (such as "No virtual environment at DIR: bin/activate is missing") without its
    "[Errno 2]" and repeated path; a listing that was not JSON with what came instead;
    any other error as its text says."""
    if isinstance(exc, OSError) and exc.strerror:
        if exc.errno and exc.strerror != os.strerror(exc.errno):
            return exc.strerror
        return f"{exc.strerror}: {exc.filename}" if exc.filename else exc.strerror
    import json

    if isinstance(exc, json.JSONDecodeError):
        # What a shell start-up file (BASH_ENV, a banner) printed before or instead of pip.
        came = next((line.strip() for line in exc.doc.splitlines() if line.strip()), "")
        shown = f"it printed {came[:120]!r}" if came else "it printed nothing"
        return f"the package listing is not JSON ({exc.msg}): {shown}"
    text = str(exc).strip()
    return text.splitlines()[0] if text else type(exc).__name__


def _say(text: str) -> None:
    """A line on standard error, which may be gone (a closed terminal): the ending goes on
    without it."""
    try:
        sys.stderr.write(text)
    except (AttributeError, OSError, ValueError):
        pass


def _exit_status(exc: SystemExit) -> int:
    if exc.code is None:
        return 0
    if isinstance(exc.code, int):
        return exc.code
    _say(f"{exc.code}\n")
    return 1


class _Ending:
    """What the ending of a run says, whatever happens: the log file to name, the flag
    for the traceback."""

    def __init__(self, raw: list[str]) -> None:
        self.debug = "--debug" in raw
        self.log_path = ""

    def traceback(self) -> None:
        import traceback

        from quarn.cli.session_log import log_event

        text = traceback.format_exc()
        if self.debug:
            _say(text)
        log_event("error", text)

    def name_log(self) -> None:
        from quarn.cli.session_log import logging_stopped

        # Only a log that was opened and still holds everything (one that stopped has said
        # so, and misses the end).
        if self.log_path and not logging_stopped():
            _say(f"quarn: the whole output of pip is in the log: {self.log_path}\n")


def _start_and_run(raw: list[str], ending: _Ending, console: bool) -> None:
    """The straight path, from the command line to the command's end."""
    from quarn.cli import lock, options, startup
    from quarn.cli.runner import HeldInterrupts

    with HeldInterrupts():
        parser, commands = options.build_parser()
    args = parser.parse_args(raw)
    command = commands[args.command]
    is_update = args.command == "update"
    run = options.settings(args)
    ending.debug = run.debug
    from quarn.cli.session_log import session

    session.debug = run.debug
    location = getattr(args, "location", None)
    if location:
        # Every check, command line, message and lock names the same absolute directory.
        location = args.location = os.path.abspath(location)
    if run.report:
        from quarn.cli import report

        report.start(run.report)
        report.note_request(
            location,
            getattr(args, "version", None),
            getattr(args, "pre", False),
            getattr(args, "yes", False),
            run.dry_run,
        )
    if run.log:
        ending.log_path = startup.open_log(run.log, raw)
    startup.configure_output()
    startup.check_environment(location)
    if is_update:
        startup.check_update(location, run.allow_other_owner)
    holder = startup.take_lock(location, run.lock_timeout)
    try:
        if is_update:
            from quarn.cli.transaction.recovery import recover

            recover(location, command, run.dry_run)
        startup.prepare(args, run.dry_run, is_update)
        from quarn.cli.session_log import session

        session.if_needed = run.if_needed
        if console:
            import gc

            gc.freeze()  # what start-up made lives to the end: no collection goes over it
            gc.enable()
        command.run(args)
    finally:
        if not console:  # the console's process ends now, and the lock goes with it
            lock.release(holder)
            from quarn.cli.session_log import session

            session.lock_fd = None


def _run(argv: list[str] | None, console: bool) -> int:
    raw = sys.argv[1:] if argv is None else list(argv)
    ending = _Ending(raw)
    status, how = _ended(raw, ending, console)
    report = sys.modules.get("quarn.cli.report")
    if report is not None and report.current is not None:
        from quarn.cli import signals

        report.finish(how, status, signals.name() if how == "interrupted" else "")
    return status


def _ended(raw: list[str], ending: _Ending, console: bool) -> tuple[int, str]:
    """Runs the line; its exit status and how it ended, in the report's words: "done",
    "dry-run", "up-to-date", "exit" (an orderly end or a status the command chose), "error",
    "interrupted"."""
    try:
        _start_and_run(raw, ending, console)
    except SystemExit as exc:
        from quarn.cli.prompts import DryRunEnd, UpToDateEnd

        if isinstance(exc, UpToDateEnd):
            import logging

            logging.getLogger("quarn.cli").info(
                "\nUp to date: every package is installed at its target version; nothing "
                "was fetched or changed."
            )
            return 0, "up-to-date"
        if isinstance(exc, DryRunEnd):
            import logging

            logging.getLogger("quarn.cli").info(
                "\nDry run: pip can fetch every new package; stopped before the question; "
                "nothing was changed."
            )
            return 0, "dry-run"
        status = _exit_status(exc)
        return status, "exit" if status == 0 else "error"
    except KeyboardInterrupt:
        from quarn.cli import signals
        from quarn.cli.session_log import log_event

        ending.traceback()
        # Ctrl-C is said plainly; another signal by its name.
        by = signals.name()
        said = "interrupted" if by == "SIGINT" else f"interrupted by {by}"
        _say(f"quarn: {said}\n")
        ending.name_log()
        log_event("end", said)
        return signals.exit_status(), "interrupted"
    except Exception as exc:  # every failure ends with one clear line, not a traceback
        ending.traceback()
        words = _in_words(exc)
        _say(f"quarn: error: {words}\n")
        if ending.debug and hasattr(exc, "cmd") and hasattr(exc, "returncode"):
            _say(f"quarn: the command was: {exc.cmd} (exit status {exc.returncode})\n")
        ending.name_log()
        report = sys.modules.get("quarn.cli.report")
        if report is not None:
            report.note_error(words)
        return 1, "error"
    return 0, "done"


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
    session_log = sys.modules.get("quarn.cli.session_log")
    session = getattr(session_log, "session", None)
    if session is not None and session.log is not None:
        session.log.close()
    os._exit(status)


def main(argv: list[str] | None = None) -> int:
    """Runs the command line (`argv`, or the process's own) and returns its exit status.

    Called with no arguments, as the console command is, it ends the process itself."""
    if argv is not None:
        return _run(argv, console=False)
    try:
        import gc

        from quarn.cli import signals

        gc.disable()  # re-enabled, over a frozen start-up, when the command runs
        signals.install()
    except KeyboardInterrupt:  # before anything could run: nothing to undo
        _say("quarn: interrupted\n")
        _end_process(130)
    status = _run(None, console=True)
    _end_process(status)
    return status


if __name__ == "__main__":
    sys.exit(main())
