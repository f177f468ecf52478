"""The log never decides how a run ends: one that cannot be opened or written is an error
before anything runs; one that fails later (a disk that fills) is said once, above a
status line on a terminal, and the commands go on without it."""

import os
import subprocess
import sys
import threading

import pytest
from conftest import fill, isolated_pip_environment, tmpfs
from test_ui import read_all

from quarn.cli import session_log


@pytest.fixture
def small_disk(tmp_path):
    with tmpfs(tmp_path / "small", "64k") as mount:
        yield mount


PIP_LIKE = """\
import sys
for i in range(300):
    print(f"line {i} of the output, long enough to need more than the page that is left")
sys.stderr.write("WARNING: kept\\n")
"""


def test_a_log_that_fills_stops_once_and_the_commands_go_on(small_disk, session, capfd, tmp_path):
    from quarn.cli import utils

    log = small_disk / "run.log"
    session_log.open_log(str(log), ("start", "quarn version update"))
    fill(small_disk)
    script = tmp_path / "pip_like.py"
    script.write_text(PIP_LIKE)

    output = utils.cmd(f"{sys.executable} {script}")

    assert output.splitlines()[-1].startswith("line 299 of the output")  # all of it read
    assert utils.cmd("echo again") == "again\n"  # later commands run, and are not logged
    err = capfd.readouterr().err
    assert err.count("quarn: warning:") == 1, err
    assert (
        f"quarn: warning: the log {log} can no longer be written (No space left on device); "
        "logging stops\n"
    ) in err
    assert "WARNING: kept\n" in err  # pip's own stderr still reaches the user
    assert session_log.logging_stopped()
    assert "again" not in log.read_text(errors="replace")
    session_log.log_event("note", "after the stop")  # dropped, without a second warning
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize(
    ("path", "message"),
    [
        ("{tmp}/no/such/dir/run.log", "the log {tmp}/no/such/dir/run.log cannot be opened "
         "(No such file or directory)"),
        ("{tmp}", "the log {tmp} cannot be opened (Is a directory)"),
        ("/dev/full", "the log /dev/full cannot be written (No space left on device)"),
    ],
)  # fmt: skip
def test_a_log_that_cannot_be_used_is_an_error_before_anything_runs(tmp_path, path, message):
    from test_ui import make_stub_env

    env_dir = make_stub_env(tmp_path / "env")
    home = tmp_path / "home"
    home.mkdir()
    env = isolated_pip_environment(home, ARGV_LOG=str(tmp_path / "argv.log"))
    log = path.format(tmp=tmp_path)
    result = subprocess.run(
        [sys.executable, "-m", "quarn", "--venv", str(env_dir), "version", "update", "--yes",
         "--log", log],
        env=env, capture_output=True, text=True, timeout=120,
    )  # fmt: skip
    assert result.returncode == 1
    assert result.stderr == f"quarn: error: {message.format(tmp=tmp_path)}\n"
    assert result.stdout == ""
    assert not (tmp_path / "argv.log").exists()  # no pip started
    assert not (env_dir / ".quarn.lock").exists()


def test_on_a_terminal_the_logs_stop_is_said_above_the_status_line(
    small_disk, session, monkeypatch, tmp_path
):
    import fcntl
    import pty
    import struct
    import termios

    from test_ui import screen

    from quarn.cli import utils

    log = small_disk / "run.log"
    session_log.open_log(str(log), ("start", "quarn version update"))
    fill(small_disk)
    script = tmp_path / "pip_like.py"
    script.write_text(PIP_LIKE)
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 200, 0, 0))
    terminal = os.fdopen(slave, "w")
    monkeypatch.setattr(sys, "stderr", terminal)
    monkeypatch.setenv("TERM", "xterm")
    chunks = []  # the terminal is read while the command writes, as a terminal would
    reader = threading.Thread(target=lambda: chunks.append(read_all(master, 5.0)))
    reader.start()
    try:
        utils.cmd(f"{sys.executable} {script}")
    finally:
        terminal.close()
        reader.join()
        os.close(master)
    shown = screen("".join(chunks).replace("\r\n", "\n"))
    warning = (
        f"quarn: warning: the log {log} can no longer be written (No space left on device); "
        "logging stops"
    )
    assert shown.count(warning) == 1, shown  # a line of its own, not drawn over
    assert shown[-1] == ""  # the status line is gone at the end
    assert session.write_above is None
