"""End to end, the other ways a run ends or pauses: what is on disk before the first
command that changes the environment (a trace of the system calls), Ctrl-Z and `fg` in a
real terminal (a tmux pane), and the terminal's window closed during the installation.
Real environments, real pip, and the sample index on 127.0.0.1 only.

strace and tmux are needed in CI (CI set); elsewhere a test that needs one skips without it.
"""

import os
import re
import shlex
import shutil
import subprocess
import time
from pathlib import Path
from typing import Any, List, NamedTuple

import pytest
import test_e2e_safety as safety
from test_e2e import installed, make_target, target_python
from test_e2e_safety import (
    PINS,
    pip_events,
    pip_list,
    processes_of,
    update_argv,
    wait_for,
    wrap_pip3,
)

# The safety tests' fixtures: an isolated pip, and an environment whose index is slow.
env, home, pip_cache, slow_target = safety.env, safety.home, safety.pip_cache, safety.slow_target

pytestmark = pytest.mark.e2e

ALL_LATEST = {n: "22.1.0" for n in ("quarn", "quarn.alpha", "quarn.beta", "quarn.core")}
TRACED = "fsync,fdatasync,openat,rename,renameat,renameat2,mkdir,mkdirat,unlink,execve"


def need(program: str) -> None:
    """Skips without `program`, unless in CI, where its absence is a failure."""
    if shutil.which(program) is None:
        if os.environ.get("CI"):
            pytest.fail(f"{program} is needed to run this test in CI")
        pytest.skip(f"{program} is not installed")


# ---- what is durable before the removal --------------------------------------------------


class Call(NamedTuple):
    name: str
    paths: List[str]  # the paths it names: the file of a descriptor, or its path arguments
    argv: List[str]  # an execve's arguments


_LINE = re.compile(r"^\d+\s+(\w+)\((.*)$")
_QUOTED = re.compile(r'"((?:[^"\\]|\\.)*)"')


def trace_calls(path: Path) -> List[Call]:
    """The calls of an `strace -f -y` trace that did not fail, in order (a call that two
    processes interleaved counts where it began)."""
    calls = []
    for line in path.read_text(errors="replace").splitlines():
        found = _LINE.match(line)
        if not found or re.search(r"\) += -1 ", line):
            continue
        name, rest = found.groups()
        if name in ("fsync", "fdatasync"):
            descriptor = re.match(r"\d+<(.*?)>\)", rest)
            calls.append(Call(name, [descriptor.group(1)] if descriptor else [], []))
        elif name == "execve":
            strings = _QUOTED.findall(rest)
            calls.append(Call(name, strings[:1], strings[1:]))
        else:  # openat names one path, a rename two (its descriptors are shown apart)
            calls.append(Call(name, _QUOTED.findall(rest.split(", O_")[0]), []))
    return calls


def traced_until_removal(tmp_path: Path, target: Path, env: dict) -> List[Call]:
    """The system calls of a whole `update --yes` of `target` (under strace), up to the
    start of pip's removal."""
    trace = tmp_path / "trace"
    result = subprocess.run(
        ["strace", "-f", "-y", "-s", "1024", "-e", f"trace={TRACED}", "-o", str(trace),
         "--", *update_argv(target, "--yes")],
        env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=600,
    )  # fmt: skip
    assert result.returncode == 0, result.stdout + result.stderr
    calls = trace_calls(trace)
    removal = next(
        (i for i, c in enumerate(calls)
         if c.name == "execve" and c.paths[0].endswith("/pip3") and c.argv[1:2] == ["uninstall"]),
        None,
    )  # fmt: skip
    assert removal is not None, "no pip3 uninstall in the trace"
    return calls[:removal]


def test_the_copies_and_the_journal_are_on_disk_before_the_removal(tmp_path, env, sample_index):
    """Every copy and the journal are fsync'ed, the journal is renamed into place, and the
    copies' directory and the environment's directory are fsync'ed: all before pip's
    removal starts, so that a machine that stops at any later moment keeps what the next
    run needs to put the environment back."""
    need("strace")
    target = make_target(tmp_path / "target", sample_index.simple, env, *PINS)
    before = traced_until_removal(tmp_path, target, env)
    cache = os.path.realpath(os.path.join(env["XDG_CACHE_HOME"], "quarn"))
    named = {p for c in before for p in c.paths if p.startswith(cache + "/restore-")}
    directories = {cache + "/" + p[len(cache) + 1 :].split("/")[0] for p in named}
    assert len(directories) == 1, directories
    (copies,) = directories
    wheels = {p for p in named if os.path.dirname(p) == copies and p.endswith(".whl")}
    assert len(wheels) == len(PINS), named  # a copy of each product distribution

    def synced(path: str, calls: List[Call]) -> bool:
        return any(c.name in ("fsync", "fdatasync") and c.paths == [path] for c in calls)

    journal = os.path.join(os.path.realpath(target), ".quarn.journal")
    into_place = [
        i for i, c in enumerate(before)
        if c.name.startswith("rename") and len(c.paths) == 2 and c.paths[1] == journal
    ]  # fmt: skip
    assert into_place, f"the journal was not renamed into place before the removal: {journal}"
    renamed = into_place[0]
    temporary = before[renamed].paths[0]
    assert temporary != journal
    unsynced = [
        f"{what} ({path})"
        for what, path, calls in [
            ("the journal's data, before its rename", temporary, before[:renamed]),
            *(("a copy, before the journal", wheel, before[:renamed]) for wheel in sorted(wheels)),
            ("the copies' directory, before the journal", copies, before[:renamed]),
            ("the environment's directory, after the rename", os.path.realpath(target),
             before[renamed:]),
        ]
        if not synced(path, calls)
    ]  # fmt: skip
    assert not unsynced, "not synced before the removal: " + "; ".join(unsynced)
    assert installed(target_python(target), env) == ALL_LATEST


# ---- a real terminal: tmux --------------------------------------------------------------


@pytest.fixture
def tmux(tmp_path, env) -> Any:
    """Runs `tmux` commands on a server of the test's own (a private socket), started with
    the test's environment; the server is killed at the end."""
    need("tmux")
    name = f"quarn-endings-{os.getpid()}-{time.monotonic_ns()}"
    server_env = dict(env, TERM="xterm-256color", SHELL="/bin/bash")
    server_env.pop("TMUX", None)

    def command(*argv: str) -> str:
        result = subprocess.run(
            ["tmux", "-L", name, *argv], env=server_env, capture_output=True, text=True,
            timeout=60,
        )  # fmt: skip
        assert result.returncode == 0, f"tmux {argv}: {result.stderr}"
        return result.stdout

    command.name = name  # type: ignore[attr-defined]
    yield command
    subprocess.run(["tmux", "-L", name, "kill-server"], env=server_env, capture_output=True)


def wait_for_the_installation_of(token: str, log: Path, server: Any) -> None:
    """Once the run's pip, installing, has asked the index for a page."""
    wait_for(
        lambda: any(
            e["run"] == token and e["argv"][:1] == ["install"] and "--find-links" not in e["argv"]
            for e in pip_events(log)
        ),
        f"the installation of {token} to start",
    )
    asked = len(server.requests)
    wait_for(lambda: len(server.requests) > asked, "pip's request to the index")


def test_ctrl_z_in_a_terminal_stops_the_whole_run_and_fg_finishes_it(
    tmp_path, env, slow_target, sample_index, tmux
):
    """The line runs as a job of an interactive shell in a tmux pane; Ctrl-Z during the
    installation stops the tool and every process it started, and nothing asks the index
    while they are stopped; `fg` continues them and the update ends with status 0."""
    log = wrap_pip3(slow_target, tmp_path / "pip3.log")
    token = "tmux-ctrl-z"
    status = tmp_path / "status"
    argv = shlex.join(update_argv(slow_target, "--yes"))
    # A subshell, so that the status is written once the job ends, not when it stops.
    line = f"(QUARN_TEST_RUN={token} {argv}; echo status=$? > {status})"
    session = tmux.name
    tmux("new-session", "-d", "-s", session, "-x", "200", "-y", "50",
         "bash --norc --noprofile -i")  # fmt: skip
    tmux("send-keys", "-t", session, "-l", line)
    tmux("send-keys", "-t", session, "Enter")

    wait_for_the_installation_of(token, log, sample_index)
    tmux("send-keys", "-t", session, "C-z")
    wait_for(
        lambda: len(processes_of(token)) > 1 and {s for _, s in processes_of(token)} == {"T"},
        "every process of the run to stop",
    )
    stopped = processes_of(token)
    asked = len(sample_index.requests)
    time.sleep(1.0)
    assert len(sample_index.requests) == asked  # a stopped pip asks nothing
    assert processes_of(token) == stopped
    assert not status.exists()
    tmux("send-keys", "-t", session, "fg", "Enter")

    wait_for(lambda: status.exists() and status.read_text().strip(), "the job to end")
    assert status.read_text().strip() == "status=0", tmux("capture-pane", "-p", "-t", session)
    assert installed(target_python(slow_target), env) == ALL_LATEST
    wait_for(lambda: not processes_of(token), "the run's processes to end")


def test_closing_the_window_during_the_installation_restores(
    tmp_path, env, slow_target, sample_index, tmux
):
    """The window the run is in is closed (its terminal goes away) while pip installs: the
    previous packages come back, and no process of the run outlives the restore."""
    log = wrap_pip3(slow_target, tmp_path / "pip3.log")
    before = pip_list(slow_target, env)
    token = "tmux-closed"
    run_log = tmp_path / "run.log"
    argv = shlex.join(update_argv(slow_target, "--yes", "--log", str(run_log)))
    status = tmp_path / "status"
    session = tmux.name
    tmux("new-session", "-d", "-s", session, "-x", "200", "-y", "50",
         f"QUARN_TEST_RUN={token} {argv}; echo status=$? > {status}; sleep 600")  # fmt: skip

    wait_for_the_installation_of(token, log, sample_index)
    tmux("kill-window", "-t", session)

    wait_for(lambda: not processes_of(token), "every process of the run to end")
    assert pip_list(slow_target, env) == before
    text = run_log.read_text()
    assert "The previous packages were restored: quarn 21.1.0, quarn.alpha 21.1.0" in text, text
    assert "interrupted by SIGHUP" in text, text
    installs = [e for e in pip_events(log) if e["run"] == token and e["argv"][:1] == ["install"]]
    assert any("--find-links" in e["argv"] for e in installs)  # the restore ran
