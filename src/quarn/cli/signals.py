"""How the process's endings and job control reach a run.

Every ending signal is a Ctrl-C: SIGTERM, SIGHUP and SIGQUIT are raised as the
KeyboardInterrupt that SIGINT raises, so that one path handles them all (the running pip
is asked to stop its way, an update that has removed anything restores). Each is noted as
it comes, SIGINT too, and the run ends with 128 + the number of the first one, whatever
came after it: Ctrl-C and then `kill` during the restore ends as Ctrl-C, with 130. A
signal the tool was started with ignored (`nohup` ignores SIGHUP) stays ignored.

Ctrl-Z stops the running command's process group (which is in a session of its own, out
of the terminal's reach) together with the tool, and `fg` continues both.
"""

from __future__ import annotations

import os
import signal
import threading

from quarn.cli import session_log

# Only for the annotations: a run's start does not pay for importing typing.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any

# Ended like Ctrl-C; SIGINT's handler is Python's own until `install` puts ours there.
ENDING = (signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT)


# The signals only the main thread handles. The kernel gives a signal sent to the process
# to any thread that does not block it; one taken by another thread only sets Python's flag,
# and a main thread blocked in a system call (waiting for pip) would not see it until that
# call returns, which may be never. Every thread of the tool's own blocks them.
_MAIN_THREAD_ONLY = (signal.SIGINT, *ENDING, signal.SIGTSTP)


def leave_to_the_main_thread() -> None:
    """Blocks, in the calling thread (never the main one), the signals the main thread
    handles, so that the kernel gives them to the main thread."""
    if threading.current_thread() is not threading.main_thread():
        signal.pthread_sigmask(signal.SIG_BLOCK, _MAIN_THREAD_ONLY)


def note(signum: int) -> None:
    """Keeps the first ending signal, Ctrl-C's SIGINT too: the run's status says it."""
    if not session_log.session.ending_signal:
        session_log.session.ending_signal = signum


def _ending(signum: int, frame: Any) -> None:
    note(signum)
    raise KeyboardInterrupt


def _suspend(signum: int, frame: Any) -> None:
    """Ctrl-Z: the command's group stops first, then the tool, the way the shell stops a
    job; once continued, the group continues too."""
    running = session_log.session.running
    group = running.process.pid if running is not None else None
    if running is not None and running.status is not None:
        running.status.clear()
    if group is not None:
        _signal_group(group, signal.SIGSTOP)
    signal.signal(signal.SIGTSTP, signal.SIG_DFL)
    try:
        # To this thread: the stop happens before this call returns, so the handler put
        # back below never sees this signal.
        signal.pthread_kill(threading.get_ident(), signal.SIGTSTP)
    finally:
        signal.signal(signal.SIGTSTP, _suspend)
        if group is not None:
            _signal_group(group, signal.SIGCONT)


def _signal_group(group: int, signum: int) -> None:
    try:
        os.killpg(group, signum)
    except (ProcessLookupError, PermissionError):
        pass  # the group has ended


def install() -> None:
    """The console command's handlers, for the whole process. Ctrl-C gets ours in place
    of Python's, which raises KeyboardInterrupt without a trace of the signal: a later
    signal must not be taken for the first. Python leaves SIGINT ignored when the process
    started with it so (a job a shell without job control put in the background)."""
    if signal.getsignal(signal.SIGINT) is signal.default_int_handler:
        signal.signal(signal.SIGINT, _ending)
    for signum in ENDING:
        if signal.getsignal(signum) == signal.SIG_DFL:
            signal.signal(signum, _ending)
    if signal.getsignal(signal.SIGTSTP) == signal.SIG_DFL:
        signal.signal(signal.SIGTSTP, _suspend)


def held() -> tuple[int, ...]:
    """The signals that raise KeyboardInterrupt now: each ending signal under our handler,
    and SIGINT under Python's own (a run in-process, whose handlers are the caller's)."""
    found = []
    if signal.getsignal(signal.SIGINT) is signal.default_int_handler:
        found.append(signal.SIGINT)
    found += [signum for signum in (signal.SIGINT, *ENDING) if signal.getsignal(signum) is _ending]
    return tuple(found)


def _first() -> int:
    """The first ending signal of the run; SIGINT for a KeyboardInterrupt that none was
    noted for (raised in-process, or under Python's own handler)."""
    return session_log.session.ending_signal or signal.SIGINT


def exit_status() -> int:
    """The status of a run that ended on an interrupt: 128 + the first signal's number."""
    return 128 + _first()


def name() -> str:
    """The first ending signal's name: "SIGINT" for Ctrl-C, "SIGTERM"..."""
    return signal.Signals(_first()).name
