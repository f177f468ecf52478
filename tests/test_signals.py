"""The first ending signal of a run is the one its status and its report name, whichever
signals follow it and whether it came under the console command's handlers or while a
command started (held by the runner). The signals are real ones, sent to this process
with the console command's handlers in place; the test's own handlers come back after."""

import contextlib
import os
import signal
import time

import pytest

from quarn.cli import runner, signals

INT, TERM, HUP, QUIT = signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT


@contextlib.contextmanager
def console_handlers(ignored=()):
    """The console command's handlers over the ones a process started from a terminal has
    (Python's own for Ctrl-C, the system's for the rest) but for the `ignored` signals; the
    test's own afterwards."""
    handled = (INT, *signals.ENDING, signal.SIGTSTP)
    kept = {signum: signal.getsignal(signum) for signum in handled}
    try:
        for signum in handled:
            started = signal.default_int_handler if signum == INT else signal.SIG_DFL
            signal.signal(signum, signal.SIG_IGN if signum in ignored else started)
        signals.install()
        yield
    finally:
        for signum, handler in kept.items():
            signal.signal(signum, handler)


def kill_and_wait(signum, seconds):
    os.kill(os.getpid(), signum)
    time.sleep(seconds)


def held_around_a_start(signum, inside):
    with runner.HeldInterrupts():
        kill_and_wait(signum, 0.05)
        inside.append("not raised")


def send(signum, held):
    """`signum` to this process, and the KeyboardInterrupt that comes of it: at once, or
    once the runner's block around a command's start ends."""
    if not held:
        with pytest.raises(KeyboardInterrupt):
            kill_and_wait(signum, 5)  # the handler raises first
        return
    inside = []
    with pytest.raises(KeyboardInterrupt):
        held_around_a_start(signum, inside)
    assert inside == ["not raised"]


@pytest.mark.parametrize("held", [False, True], ids=["handled", "held"])
@pytest.mark.parametrize(
    ("sent", "status", "name"),
    [
        ((), 130, "SIGINT"),  # a KeyboardInterrupt raised in-process, no signal at all
        ((INT,), 130, "SIGINT"),
        ((INT, TERM), 130, "SIGINT"),
        ((INT, HUP, QUIT), 130, "SIGINT"),
        ((TERM,), 143, "SIGTERM"),
        ((TERM, INT), 143, "SIGTERM"),
        ((HUP, INT, TERM), 129, "SIGHUP"),
        ((QUIT, QUIT), 131, "SIGQUIT"),
    ],
    ids=lambda value: (
        "-".join(signal.Signals(s).name for s in value) or "none"
        if isinstance(value, tuple)
        else None
    ),
)
def test_the_first_signal_is_the_ending_whatever_follows(session, held, sent, status, name):
    """The first signal comes under the handlers or held around a command's start; the
    ones after it while the run ends (the restore)."""
    with console_handlers():
        for number, signum in enumerate(sent):
            send(signum, held and number == 0)
        assert (signals.exit_status(), signals.name()) == (status, name)


@pytest.mark.parametrize("ignored", [INT, HUP], ids=["SIGINT", "SIGHUP"])
def test_a_signal_ignored_at_the_start_stays_ignored(session, ignored):
    """A job a shell without job control puts in the background ignores Ctrl-C, `nohup`
    ignores SIGHUP: neither ends the run, neither is noted, and the runner holds neither
    (a command it starts inherits it ignored)."""
    with console_handlers(ignored=(ignored,)):
        assert signal.getsignal(ignored) == signal.SIG_IGN
        assert ignored not in signals.held()
        with runner.HeldInterrupts():
            os.kill(os.getpid(), ignored)
            time.sleep(0.05)
        os.kill(os.getpid(), ignored)
        time.sleep(0.05)
        assert signals.exit_status() == 130  # as for a KeyboardInterrupt with none noted
        assert set(signals.held()) == {INT, *signals.ENDING} - {ignored}  # the others end it


def test_the_tools_own_threads_leave_the_ending_signals_to_the_main_thread():
    """A signal the kernel gives another thread would not wake a main thread that waits for
    pip in a system call: every thread of the tool's own blocks them."""
    import threading

    from quarn.cli import signals

    seen = {}

    def thread():
        signals.leave_to_the_main_thread()
        seen["blocked"] = signal.pthread_sigmask(signal.SIG_BLOCK, [])

    worker = threading.Thread(target=thread)
    worker.start()
    worker.join()
    wanted = {signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT, signal.SIGTSTP}
    assert wanted <= set(seen["blocked"])
    signals.leave_to_the_main_thread()  # in the main thread: nothing blocked
    assert not wanted & set(signal.pthread_sigmask(signal.SIG_BLOCK, []))
