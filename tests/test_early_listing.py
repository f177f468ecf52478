"""The environment's listing started before the command module loads: taken over only by
the very same command, stopped unseen otherwise, and only on a plain update of an
environment whose pip3 is its own. Every process here is ended by its id."""

import logging
import os
import signal
import sys
import time
import types

import pytest
from test_interrupts_and_lock import alive
from test_ui import argv_log, make_stub_env, quarn, run_env, stub_env  # noqa: F401 - fixtures

from quarn.cli import main, utils


@pytest.fixture
def session(monkeypatch):
    """A fresh run session, and the tool's logger as it was, for in-process runs."""
    fresh = utils.Session()
    monkeypatch.setattr(utils, "session", fresh)
    root = logging.getLogger("quarn")
    handlers, level = list(root.handlers), root.level
    yield fresh
    utils.discard_early()
    if fresh.log is not None:
        fresh.log.close()
    root.handlers[:] = handlers
    root.setLevel(level)


def wait_for(path, seconds=60.0):
    """Synchronisation only: until `path` exists."""
    deadline = time.monotonic() + seconds
    while not os.path.exists(path):
        assert time.monotonic() < deadline, f"{path} never appeared"
        time.sleep(0.01)


def pid_in(path):
    """The id the process wrote first into `path`, once it has."""
    wait_for(path)
    while True:
        with open(path) as mark:
            first = mark.readline()
        if first.endswith("\n"):
            return int(first)
        time.sleep(0.01)


# ---- the runner ------------------------------------------------------------------------------


def test_the_same_command_takes_the_early_one_over_and_sees_all_it_said(tmp_path, session, capfd):
    runs = tmp_path / "runs"
    line = f"echo ran >> {runs}; echo early-err >&2; echo out; echo $$ > {tmp_path / 'pid'}"
    utils.open_log(str(tmp_path / "log"))
    utils.start_early(line)
    pid_in(tmp_path / "pid")
    time.sleep(0.2)  # everything it writes has come, and is held
    assert capfd.readouterr() == ("", "")
    shown = []
    session.first_started = lambda: shown.append(capfd.readouterr().err)

    assert utils.cmd(line) == "out\n"
    assert runs.read_text() == "ran\n"  # taken over, not run again
    assert shown == [""]  # the first command's hook comes before what it said
    assert capfd.readouterr().err == "early-err\n"
    kinds = [entry.split()[2] for entry in (tmp_path / "log").read_text().splitlines()]
    assert kinds == ["run", "err", "out", "exit"] or kinds == ["run", "out", "err", "exit"]


@pytest.mark.parametrize("asked", ["another line", "another environment"])
def test_another_command_stops_the_early_one_unseen(tmp_path, session, capfd, asked):
    pids = tmp_path / "pids"
    line = f"echo $$ >> {pids}; echo said-$WHO >&2; exec sleep ${{NAP:-0}}"
    utils.start_early(line, dict(os.environ, WHO="early", NAP="60"))
    pid = pid_in(pids)
    if asked == "another line":
        assert utils.cmd("echo asked") == "asked\n"
    else:
        assert utils.cmd(line, dict(os.environ, WHO="asked")) == ""
    assert not alive(pid)
    assert "said-early" not in capfd.readouterr().err


def test_an_early_command_nobody_asks_for_is_stopped_unseen(tmp_path, session, capfd):
    utils.open_log(str(tmp_path / "log"))
    utils.start_early(f"echo $$ > {tmp_path / 'pid'}; echo said; exec sleep 60")
    pid = pid_in(tmp_path / "pid")
    utils.discard_early()
    assert not alive(pid)
    assert capfd.readouterr() == ("", "")
    assert "started ahead and not needed, stopped:" in (tmp_path / "log").read_text()


# ---- which lines start it --------------------------------------------------------------------

PLAIN = [
    (["version", "update"], None),
    (["--venv", "E", "version", "update", "21.2", "--yes"], "E"),
    (["version", "update", "--venv", "E", "--pre", "--log", "L", "--dry-run"], "E"),
    (["--venv", "A", "version", "update", "--venv", "B"], "B"),
    (["--log", "version", "--lock-timeout", "5", "version", "update", "latest", "--debug"], None),
    (["--venv=E", "version", "update", "update"], "E"),
]


@pytest.mark.parametrize(("argv", "location"), PLAIN)
def test_a_plain_update_is_read_as_the_full_parser_reads_it(monkeypatch, argv, location):
    assert main._plain_update(argv).get("--venv") == location
    monkeypatch.delitem(sys.modules, "quarn.cli.commands.version.update", raising=False)
    full = main.build_parser()[0].parse_args(argv)
    assert getattr(full, "location", None) == location


@pytest.mark.parametrize(
    "argv",
    [
        [], ["--help"], ["-h"], ["--version"], ["version"], ["version", "-h"],
        ["version", "update", "--help"], ["version", "update", "1", "2"], ["version", "other"],
        ["version", "update", "--bogus"], ["version", "update", "-1"], ["update", "version"],
        ["--ven", "E", "version", "update"], ["version", "update", "--ye"],  # abbreviations
        ["version", "--venv", "E", "update"], ["--yes", "version", "update"],
        ["--lock-timeout", "x", "version", "update"], ["--lock-timeout", "-1", "version", "update"],
        ["--venv", "", "version", "update"], ["--venv=", "version", "update"],
        ["version", "update", "--venv"], ["version", "update", "--venv", "--yes"],
        ["version", "update", "--yes=1"], ["version", "update", "--", "--venv", "E"],
    ],
)  # fmt: skip
def test_anything_else_is_left_to_the_full_parser(argv):
    assert main._plain_update(argv) is None


@pytest.mark.parametrize("where", ["its own environment", "a location"])
def test_the_line_started_early_is_the_commands_first(command, host, venv, monkeypatch, where):
    from conftest import namespace

    from quarn.cli import lock

    started = []
    runner = types.SimpleNamespace(start_early=lambda line, env: started.append((line, env)))
    monkeypatch.setattr(lock, "acquire", lambda directory, timeout, waiting=None: None)
    raw = ["version", "update"] + (["--venv", venv] if where == "a location" else [])
    assert main._start_listing(raw, runner) is not None
    monkeypatch.setenv("ARGV_LOG", os.devnull)
    command.run(namespace(location=venv) if where == "a location" else namespace())
    first = next(event for event in host.events if event[0] == "cmd")
    assert [(line, dict(env)) for line, env in started] == [first[1:]]


def fake_environment(root, first_line, activate=True):
    (root / "bin").mkdir(parents=True)
    if activate:
        (root / "bin" / "activate").write_text("")
    (root / "bin" / "pip3").write_bytes(first_line + b"\nimport pip\n")
    return str(root)


@pytest.mark.parametrize(
    ("name", "first_line", "activate", "own"),
    [
        ("env", b"#!{here}/bin/python", True, True),
        ("env", b"#!{here}/bin/python3.11", True, True),
        ("env", b"#!/elsewhere/bin/python", True, False),  # moved or copied
        ("env", b"#!{here}/bin/python -E", True, False),
        ("env", b"#!/bin/sh", True, False),  # pip's form for a long path
        ("env", b"#!{here}/bin/python", False, False),  # no environment
        ("with space", b"#!{here}/bin/python", True, False),  # quoted by the runner
    ],
)
def test_only_an_environment_whose_pip3_is_its_own_is_listed_early(
    tmp_path, name, first_line, activate, own
):
    here = str(tmp_path / name)
    fake_environment(tmp_path / name, first_line.replace(b"{here}", here.encode()), activate)
    assert main._runs_its_own_pip(here) is own


# ---- whole runs ------------------------------------------------------------------------------


def test_a_run_lists_the_environment_once(stub_env, run_env, tmp_path):  # noqa: F811
    log = tmp_path / "run.log"
    result = quarn("--venv", stub_env, "version", "update", "--yes", "--log", log, env=run_env)
    assert result.returncode == 0, result.stderr
    assert argv_log(run_env) == ["list", "uninstall", "install"]
    assert "not needed" not in log.read_text()


@pytest.mark.parametrize(
    ("error", "status"), [(RuntimeError("boom"), 1), (KeyboardInterrupt(), 130)]
)
def test_a_run_that_ends_before_its_listing_stops_the_early_one(
    tmp_path, monkeypatch, session, error, status
):
    env = make_stub_env(tmp_path / "env")
    mark = tmp_path / "listing"
    monkeypatch.setenv("ARGV_LOG", str(tmp_path / "argv.log"))
    monkeypatch.setenv("STUB_MARK", str(mark))
    monkeypatch.setenv("STUB_LIST_SLEEP", "60")

    def fail(args):
        pid_in(mark)  # the early listing is running
        raise error

    monkeypatch.setattr(main, "_prefetch_versions", fail)
    assert main.main(["--venv", str(env), "version", "update", "--yes"]) == status
    assert not alive(pid_in(mark))
    assert argv_log({"ARGV_LOG": str(tmp_path / "argv.log")}) == ["list"]


def test_ctrl_c_while_the_command_module_loads_ends_the_run_once_it_has_loaded(
    tmp_path, monkeypatch, session
):
    env = make_stub_env(tmp_path / "env")
    mark = tmp_path / "listing"
    monkeypatch.setenv("ARGV_LOG", str(tmp_path / "argv.log"))
    monkeypatch.setenv("STUB_MARK", str(mark))
    monkeypatch.setenv("STUB_LIST_SLEEP", "60")
    build, loaded = main.build_parser, []

    def pressed_while_loading():
        pid_in(mark)  # the early listing is running
        os.kill(os.getpid(), signal.SIGINT)
        time.sleep(0.1)  # the handler has run: no KeyboardInterrupt in the middle of it
        loaded.append(build())
        return loaded[-1]

    monkeypatch.setattr(main, "build_parser", pressed_while_loading)
    assert main.main(["--venv", str(env), "version", "update", "--yes"]) == 130
    assert len(loaded) == 1
    assert not alive(pid_in(mark))
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
