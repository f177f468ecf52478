"""Ctrl-C handed to the running command the way pip expects it, and one run at a time per
environment. Every process here is started by the test and ended by its id."""

import contextlib
import os
import signal
import subprocess
import sys
import time

import pytest
from test_ui import argv_log, quarn, run_env, stub_env  # noqa: F401 - fixtures

from quarn.cli import lock, utils

# A command that traps SIGINT and rolls back for a while, as pip does.
CHILD = """\
import os, signal, sys, time
marks, rollback_seconds = sys.argv[1], float(sys.argv[2])
def mark(name):
    open(os.path.join(marks, name), "w").close()
def rollback(signum, frame):
    mark("rolling-back")
    time.sleep(rollback_seconds)
    mark("rolled-back")
    sys.exit(1)
signal.signal(signal.SIGINT, rollback)
with open(os.path.join(marks, "pid"), "w") as f:
    f.write(str(os.getpid()))
mark("ready")
time.sleep(600)
"""

# The tool's side: one command interrupted, then whether another one still runs.
HARNESS = """\
import os, sys
from quarn.cli import runner, utils
runner.INTERRUPT_WAIT_SECONDS = 600.0  # only the second Ctrl-C may cut the wait short
marks = sys.argv[1]
try:
    utils.cmd(sys.argv[2])
except KeyboardInterrupt:
    done = os.path.exists(os.path.join(marks, "rolled-back"))
    print("interrupted after the rollback" if done else "interrupted during the rollback")
try:
    utils.cmd("true")
    print("the next command ran")
except KeyboardInterrupt:
    print("the next command was refused")
"""


def wait_for(path, process, seconds=60.0):
    """Synchronisation only: until `path` exists (or the process has ended)."""
    deadline = time.monotonic() + seconds
    while not os.path.exists(path):
        assert process.poll() is None, process.communicate()
        assert time.monotonic() < deadline, f"{path} never appeared"
        time.sleep(0.02)


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except FileNotFoundError:
        return False


@contextlib.contextmanager
def started(argv, **kwargs):
    """A process started by the test; ended by its id if it is still running at the end."""
    process = subprocess.Popen(argv, text=True, **kwargs)
    try:
        yield process
    finally:
        if process.poll() is None:
            process.kill()
        process.wait()
        for stream in (process.stdin, process.stdout, process.stderr):
            if stream is not None:
                stream.close()


def ctrl_c(process):
    """What a terminal does on Ctrl-C: SIGINT to the foreground process group (the tool's,
    started as a group of its own by the test)."""
    os.killpg(process.pid, signal.SIGINT)


@pytest.mark.parametrize("form", ["direct", "shell"])
@pytest.mark.parametrize("presses", [1, 2])
def test_ctrl_c_lets_the_command_roll_back_and_a_second_one_stops_it(tmp_path, form, presses):
    script = tmp_path / "child.py"
    script.write_text(CHILD)
    rollback = "0.5" if presses == 1 else "600"
    command = f"{sys.executable} {script} {tmp_path} {rollback}"
    line = command if form == "direct" else f'bash -c "true; {command}"'
    with started(
        [sys.executable, "-c", HARNESS, str(tmp_path), line],
        stdout=subprocess.PIPE,
        start_new_session=True,
    ) as harness:
        wait_for(tmp_path / "ready", harness)
        ctrl_c(harness)
        if presses == 2:
            wait_for(tmp_path / "rolling-back", harness)
            ctrl_c(harness)
        out, _ = harness.communicate(timeout=120)
    pid = int((tmp_path / "pid").read_text())
    assert (tmp_path / "rolling-back").exists()  # the command got the SIGINT
    if presses == 1:
        assert out.splitlines() == ["interrupted after the rollback", "the next command ran"]
    else:
        assert out.splitlines() == [
            "interrupted during the rollback",
            "the next command was refused",
        ]
        assert not (tmp_path / "rolled-back").exists()
    assert not alive(pid)


@pytest.mark.parametrize("moment", ["start", "first command's hook"])
def test_ctrl_c_while_a_command_starts_leaves_no_process_behind(monkeypatch, tmp_path, moment):
    """The interrupt comes in-process, right after the process exists (held until `cmd` knows
    it) or while the first command's hook says the tool's first line."""
    from quarn.cli import runner, session_log

    monkeypatch.setattr(session_log, "session", session_log.Session())
    started_processes = []
    start = runner._start

    def start_then_interrupt(line, env):
        process = start(line, env)
        started_processes.append(process)
        if moment == "start":
            os.kill(os.getpid(), signal.SIGINT)
        return process

    def hook():
        os.kill(os.getpid(), signal.SIGINT)
        time.sleep(5)  # the interrupt comes first

    monkeypatch.setattr(runner, "_start", start_then_interrupt)
    if moment != "start":
        session_log.session.first_started = hook
    with pytest.raises(KeyboardInterrupt):
        utils.cmd(f"{sys.executable} -c 'import time; time.sleep(60)'")
    (process,) = started_processes
    assert process.returncode is not None  # ended and reaped
    with pytest.raises(ProcessLookupError):
        os.killpg(process.pid, 0)


def test_ctrl_c_during_a_run_ends_it_with_status_130(stub_env, run_env, tmp_path):  # noqa: F811
    mark = tmp_path / "listing"
    env = dict(run_env, STUB_MARK=str(mark), STUB_LIST_SLEEP="600")
    with started(
        [sys.executable, "-m", "quarn", "--venv", str(stub_env), "version", "update", "--yes"],
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        start_new_session=True,
    ) as process:
        wait_for(mark, process)
        ctrl_c(process)
        _, err = process.communicate(timeout=120)
    assert process.returncode == 130
    assert err.splitlines()[-1] == "quarn: interrupted"
    assert argv_log(env) == ["list"]  # nothing ran after it


# ---- one run at a time -----------------------------------------------------------------------


def test_the_lock_file_names_its_holder(tmp_path):
    fd = lock.acquire(str(tmp_path))
    try:
        assert (tmp_path / ".quarn.lock").read_text() == f"{os.getpid()}\n"
    finally:
        lock.release(fd)


def test_a_second_run_waits_then_gives_up_having_run_nothing(stub_env, run_env):  # noqa: F811
    fd = lock.acquire(str(stub_env))
    try:
        argv = ["--venv", stub_env, "version", "update", "--yes", "--lock-timeout", "0.5"]
        result = quarn(*argv, env=run_env)
    finally:
        lock.release(fd)
    holder = f"process {os.getpid()}"
    assert result.returncode == 1
    assert result.stdout == (
        f"Another quarn run ({holder}) is working on {stub_env}; waiting up to 0.5 s for it to end...\n"
    )
    assert result.stderr == (
        f"quarn: error: another quarn run ({holder}) is still working on {stub_env} after 0.5 s; "
        "nothing was run. Try again when it has ended, or wait longer with --lock-timeout SECONDS\n"
    )
    assert argv_log(run_env) == []


HOLDER = """\
import sys
from quarn.cli import lock
fd = lock.acquire(sys.argv[1])
print("held", flush=True)
sys.stdin.read()
"""


def test_a_second_run_goes_on_once_the_first_has_ended(stub_env, run_env):  # noqa: F811
    with started(
        [sys.executable, "-c", HOLDER, str(stub_env)],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
    ) as holder:
        assert holder.stdout.readline() == "held\n"  # the first run holds the environment
        with started(
            [sys.executable, "-m", "quarn", "--venv", str(stub_env), "version", "update", "--yes"],
            env=run_env,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
        ) as waiting:
            first = waiting.stdout.readline()
            assert first.startswith(f"Another quarn run (process {holder.pid}) is working on ")
            assert argv_log(run_env) == []  # nothing runs while the other holds the environment
            holder.stdin.close()
            holder.wait(timeout=60)
            out, err = waiting.communicate(timeout=120)
    assert waiting.returncode == 0, err
    assert out.rstrip().endswith("Done! Enjoy!")
    assert argv_log(run_env) == ["list", "download", "uninstall", "install", "list"]
