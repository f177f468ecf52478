"""End to end, what a user sees: the real command on a pseudo-terminal against a slow
index, a dry run that leaves a real environment exactly as it was, and the log of a real
update. Real pip, real virtual environments, the sample index on 127.0.0.1."""

import fcntl
import json
import os
import pty
import re
import select
import struct
import termios
import time
from pathlib import Path

import pytest
from conftest import isolated_pip_environment, served_index
from test_e2e import QUARN, make_target, run, target_python
from test_ui import STAMP, screen

pytestmark = pytest.mark.e2e


@pytest.fixture
def env(tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    return isolated_pip_environment(home, PIP_CACHE_DIR=str(tmp_path / "cache"))


def full_listing(target, env):
    """Every distribution of the environment, as its own pip lists it."""
    result = run([str(target_python(target)), "-m", "pip", "list", "--format", "json"], env)
    assert result.returncode == 0, result.stderr
    return sorted((p["name"], p["version"]) for p in json.loads(result.stdout))


@pytest.fixture
def target(tmp_path, sample_index, env):
    return make_target(
        tmp_path / "target", sample_index.simple, env, "quarn==21.1.0", "quarn.alpha==21.1.0"
    )


@pytest.mark.parametrize("yes", [False, True])
def test_a_dry_run_changes_nothing(target, env, yes):
    before = full_listing(target, env)
    files_before = sorted(p.relative_to(target) for p in target.rglob("*"))
    argv = [QUARN, "--venv", str(target), "version", "update", "--dry-run"] + ["--yes"] * yes
    result = run(argv, env, stdin="y\n")
    assert result.returncode == 0, result.stderr
    assert "quarn.beta   latest (22.1.0)" in result.stdout
    assert (
        "Dry run: pip can fetch every new package; stopped before the question; nothing was changed."
        in result.stdout
    )
    assert full_listing(target, env) == before
    files_after = sorted(p.relative_to(target) for p in target.rglob("*"))
    assert set(files_after) - set(files_before) <= {Path(".quarn.lock")}  # only the lock


def test_the_log_holds_pips_output_of_each_step(target, env, tmp_path):
    log = tmp_path / "update.log"
    result = run([QUARN, "--venv", str(target), "version", "update", "21.2", "--yes",
                  "--log", str(log)], env)  # fmt: skip
    assert result.returncode == 0, result.stderr
    lines = log.read_text().splitlines()
    entries = [re.fullmatch(rf"{STAMP} (\w+) +(.*)", line).groups() for line in lines]
    runs = [text for kind, text in entries if kind == "run"]
    assert [r.split("pip3 ")[1].split()[0] for r in runs] == [
        "list",
        "download",
        "uninstall",
        "install",
        "list",
    ]
    out = "\n".join(text for kind, text in entries if kind == "out")
    assert '"name": "quarn.alpha", "version": "21.1.0"' in out  # the listing
    assert "Successfully uninstalled quarn.alpha-21.1.0" in out  # the removal
    assert "Saved " in out and "quarn-21.2.0-py3-none-any.whl" in out  # pip's fetch
    assert "Successfully installed quarn-21.2.0" in out  # the installation
    assert [text for kind, text in entries if kind == "exit"][-1].startswith("status 0 after")


def read_terminal(fd, seconds=240.0):
    """Everything the terminal receives until the command ends, chunk by chunk."""
    chunks = []
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if not select.select([fd], [], [], 0.5)[0]:
            continue
        try:
            data = os.read(fd, 65536)
        except OSError:  # the other side closed
            break
        if not data:
            break
        chunks.append(data.decode("utf-8", "replace"))
    return chunks


def test_on_a_terminal_the_installation_shows_pips_progress_and_leaves_no_trace(
    tmp_path, env, monkeypatch
):
    import sample_index

    monkeypatch.setattr(sample_index, "SLOW_SECONDS", 0.5)
    server = served_index(tmp_path / "index")
    try:
        target = make_target(tmp_path / "target", server.simple, env, "quarn==21.1.0")
        (target / "pip.conf").write_text(f"[global]\nindex-url = {server.url}/slow/simple/\n")
        pid, fd = pty.fork()
        if pid == 0:  # the child: the command, on a terminal 60 columns wide
            try:
                fcntl.ioctl(0, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 60, 0, 0))
                os.environ.clear()
                os.environ.update(env, TERM="xterm")
                os.execv(
                    QUARN, [QUARN, "--venv", str(target), "version", "update", "21.2", "--yes"]
                )
            finally:
                os._exit(127)
        try:
            chunks = read_terminal(fd)
        finally:
            os.close(fd)
            _, status = os.waitpid(pid, 0)
    finally:
        server.close()
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, chunks
    raw = "".join(chunks).replace("\r\n", "\n")
    # While pip installs, the bottom line is pip's latest line.
    moments, seen = [], ""
    for chunk in chunks:
        seen += chunk.replace("\r\n", "\n")
        if "Installing new packages..." in seen and "Done! Enjoy!" not in seen:
            moments.append(screen(seen)[-1])
    assert "pip: Collecting quarn==21.2.0" in moments
    assert any(m.startswith("pip: Installing collected packages: ") for m in moments)
    assert all(len(m) < 60 for m in moments)  # never wider than the terminal
    # At the end no trace of it: the screen reads as the plain output does.
    final = screen(raw)
    assert not [line for line in final if line.startswith("pip: ")]
    assert final[-3:] == ["", "Done! Enjoy!", ""]
    assert installed_quarn(target, env) == "21.2.0"


def installed_quarn(target, env):
    listing = dict(full_listing(target, env))
    return listing.get("quarn")
