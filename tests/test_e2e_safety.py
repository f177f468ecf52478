"""End to end, the paths that must lose nothing: a restore that needs no index (the
network drops after the removal; a plugin no index ever had), Ctrl-C during the
installation (once, twice), two runs on one environment at once, and an environment
without the product answered with no. Real environments, real pip, and indexes on
127.0.0.1 only; environments are compared by their full `pip list`, read with their own
interpreters."""

import json
import os
import re
import select
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest
import sample_index as sample_tools
from conftest import isolated_pip_environment
from test_e2e import QUARN, make_target, run

pytestmark = pytest.mark.e2e

SAMPLE_INDEX = str(Path(sample_tools.__file__).resolve())
WAIT_SECONDS = 240  # how long a step may take before the test gives up on it


@pytest.fixture(scope="session")
def pip_cache(tmp_path_factory):
    return str(tmp_path_factory.mktemp("pip-cache"))


@pytest.fixture
def home(tmp_path):
    path = tmp_path / "home"
    path.mkdir()
    return path


@pytest.fixture
def env(home, pip_cache):
    # No retries: a dropped index fails at once instead of after pip's back-off.
    env = isolated_pip_environment(home, PIP_CACHE_DIR=pip_cache, PIP_RETRIES="0")
    env["XDG_CACHE_HOME"] = str(home / "cache")
    return env


def pip_list(target, env):
    """Every distribution of the environment, name to version, read with its own python."""
    result = run([str(target / "bin" / "python"), "-m", "pip", "list", "--format", "json"], env)
    assert result.returncode == 0, result.stderr
    return {p["name"]: p["version"] for p in json.loads(result.stdout)}


def kept_copies(env):
    root = Path(env["XDG_CACHE_HOME"], "quarn")
    return sorted(p.name for p in root.glob("restore-*")) if root.is_dir() else []


def wrap_pip3(target, log, before="", after=""):
    """Puts a wrapper in place of the target's bin/pip3: it runs the same interpreter
    (the same first line) and pip's own entry point, records each command's argv, the
    run it belongs to ($QUARN_TEST_RUN) and its start and end times in `log`, and runs
    `before` and `after` (Python, with `argv`) around pip."""
    pip3 = target / "bin" / "pip3"
    first_line = pip3.read_text().splitlines()[0]
    indent = lambda code: "".join("    " + line + "\n" for line in code.splitlines())  # noqa: E731
    pip3.write_text(
        f"{first_line}\n"
        "import json, os, signal, sys, time\n"
        f"LOG = {str(log)!r}\n"
        "argv = sys.argv[1:]\n"
        "def record(event, **extra):\n"
        "    entry = dict(event=event, argv=argv, run=os.environ.get('QUARN_TEST_RUN', ''),\n"
        "                 pid=os.getpid(), time=time.time(), **extra)\n"
        "    with open(LOG, 'a') as f:\n"
        "        f.write(json.dumps(entry) + '\\n')\n"
        "record('start')\n"
        "if True:\n" + indent(before or "pass") + "from pip._internal.cli.main import main\n"
        "status = main()\n"
        "record('end', status=status)\n"
        "if True:\n" + indent(after or "pass") + "sys.exit(status)\n"
    )
    return log


def holding(condition):
    """Code for `wrap_pip3`'s `before`: the pip command for which `condition` (Python, with
    `argv`) holds waits until it is stopped, so that a signal comes while it runs."""
    return f"if {condition}:\n    time.sleep(3600)"


def pip_events(log):
    if not log.exists():
        return []
    return [json.loads(line) for line in log.read_text().splitlines()]


def wait_for(condition, what):
    deadline = time.monotonic() + WAIT_SECONDS
    while time.monotonic() < deadline:
        found = condition()
        if found:
            return found
        time.sleep(0.05)
    pytest.fail(f"gave up waiting for {what}")


def is_restore(event):
    return event["argv"][:1] == ["install"] and "--find-links" in event["argv"]


def is_update_install(event):
    return event["argv"][:1] == ["install"] and "--find-links" not in event["argv"]


def start(argv, env, stdin=None):
    """The tool in a process group of its own (as a shell starts a job), its output in files.
    `stdin` is written to its standard input, which is then closed; `subprocess.PIPE`
    leaves it open, so that a question waits for its answer (`finish` closes it)."""
    out = Path(env["HOME"], f"out-{time.monotonic_ns()}")
    with open(str(out), "w") as stdout, open(f"{out}.err", "w") as stderr:
        process = subprocess.Popen(
            argv,
            env=env,
            stdin=subprocess.PIPE if stdin is not None else subprocess.DEVNULL,
            stdout=stdout,
            stderr=stderr,
            text=True,
            start_new_session=True,
        )
    if stdin is not None and stdin != subprocess.PIPE:
        process.stdin.write(stdin)
        process.stdin.close()
    process.outputs = (out, Path(f"{out}.err"))
    return process


def output(process):
    """(stdout, stderr) so far."""
    return tuple(path.read_text() for path in process.outputs)


def finish(process):
    try:
        process.wait(timeout=WAIT_SECONDS)
    finally:
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
        if process.stdin is not None:
            process.stdin.close()
    return (process.returncode, *output(process))


def update_argv(target, *argv):
    return [QUARN, "--venv", str(target), "version", "update", *argv]


PREVIOUS = {"quarn": "21.1.0", "quarn.alpha": "21.1.0"}
PINS = [f"{name}=={version}" for name, version in PREVIOUS.items()]


# ---- a restore that needs no index --------------------------------------------------------


@pytest.fixture
def own_index(tmp_path):
    """The sample index served by a process this test starts (so that it can be stopped)."""
    server = subprocess.Popen(
        [sys.executable, SAMPLE_INDEX, str(tmp_path / "own-index"), "--serve"],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
    )
    try:
        server.stdout.readline()  # the file: URL
        server.simple = server.stdout.readline().strip()
        assert server.simple.startswith("http://127.0.0.1:"), server.simple
        yield server
    finally:
        if server.poll() is None:
            server.kill()
        server.wait()
        server.stdin.close()
        server.stdout.close()


def assert_restored_without_the_index(result, target, env, before, restored):
    status, out, err = result
    assert status == 1, out + err
    assert f"The previous packages were restored: {restored}" in out + err
    assert err.rstrip().splitlines()[-1].startswith("quarn: error:")
    assert pip_list(target, env) == before
    assert kept_copies(env) == []  # discarded once they were put back


def test_the_network_drops_right_after_the_removal(tmp_path, env, own_index):
    target = make_target(tmp_path / "target", own_index.simple, env, *PINS)
    # The index goes away as soon as the removal is done.
    wrap_pip3(
        target,
        tmp_path / "pip3.log",
        after=f"if argv[:1] == ['uninstall']:\n    os.kill({own_index.pid}, signal.SIGTERM)",
    )
    before = pip_list(target, env)

    result = run(update_argv(target, "--yes"), env)

    assert own_index.wait(timeout=WAIT_SECONDS) is not None  # it was gone for the install
    assert_restored_without_the_index(
        (result.returncode, result.stdout, result.stderr),
        target,
        env,
        before,
        "quarn 21.1.0, quarn.alpha 21.1.0",
    )


def test_a_local_plugin_the_index_never_had_is_put_back(tmp_path, env, sample_index):
    broken = sample_index.url + "/broken/simple/"  # the 22.x wheels fail to install
    target = make_target(tmp_path / "target", broken, env, *PINS)
    built = tmp_path / "built"
    built.mkdir()
    plugin = built / sample_tools.make_full_wheel(str(built), "quarn.contrib", "0.3")
    result = run([str(target / "bin" / "python"), "-m", "pip", "install", "-q", str(plugin)], env)
    assert result.returncode == 0, result.stderr
    before = pip_list(target, env)
    assert before["quarn.contrib"] == "0.3"

    result = run(update_argv(target, "--yes"), env)

    assert_restored_without_the_index(
        (result.returncode, result.stdout, result.stderr),
        target,
        env,
        before,
        "quarn 21.1.0, quarn.alpha 21.1.0, quarn.contrib 0.3",
    )
    hello = run([str(target / "bin" / "quarn-contrib-hello")], env)
    assert hello.stdout == "quarn.contrib 0.3\n"


# ---- Ctrl-C during the installation ------------------------------------------------------


@pytest.fixture
def slow_target(tmp_path, env, sample_index):
    """An environment with the previous packages whose index answers each page after a
    few seconds, so that pip is at work on the installation when the Ctrl-C comes."""
    fast = dict(env, PIP_INDEX_URL=sample_index.simple)
    return make_target(tmp_path / "target", sample_index.url + "/slow/simple/", fast, *PINS)


def interrupt_during_the_installation(process, log, server):
    """SIGINT to the tool's group once pip, installing, has asked the index for a page."""
    install = wait_for(
        lambda: next((e for e in pip_events(log) if is_update_install(e)), None),
        "the installation to start",
    )
    asked = len(server.requests)
    wait_for(lambda: len(server.requests) > asked or process.poll() is not None, "pip's request")
    assert process.poll() is None, output(process)
    os.killpg(process.pid, signal.SIGINT)
    return install


def test_ctrl_c_during_the_installation_puts_the_previous_packages_back(
    tmp_path, env, slow_target, sample_index
):
    log = wrap_pip3(slow_target, tmp_path / "pip3.log")
    before = pip_list(slow_target, env)
    tool = start(update_argv(slow_target, "--yes"), env)

    interrupt_during_the_installation(tool, log, sample_index)
    status, out, err = finish(tool)

    assert status == 130, out + err
    assert "interrupted: restoring the previous packages; Ctrl-C again to stop now" in out + err
    assert "The previous packages were restored: quarn 21.1.0, quarn.alpha 21.1.0" in out + err
    assert "interrupted" in err
    assert pip_list(slow_target, env) == before
    restores = [e for e in pip_events(log) if is_restore(e) and e["event"] == "end"]
    assert [e["status"] for e in restores] == [0]
    assert "--no-index" in restores[0]["argv"]
    assert kept_copies(env) == []


def wait_for_the_restore(process, log):
    """Once the restore's pip has started, with the tool still at work."""
    wait_for(
        lambda: any(is_restore(e) for e in pip_events(log)) or process.poll() is not None,
        "the restore to start",
    )
    assert process.poll() is None, output(process)


def test_a_second_ctrl_c_stops_and_says_how_to_restore(tmp_path, env, slow_target, sample_index):
    # The restore waits (until it is stopped), so that the second Ctrl-C comes during it;
    # not the one by hand at the end.
    log = wrap_pip3(
        slow_target,
        tmp_path / "pip3.log",
        before=holding("os.environ.get('QUARN_TEST_HOLD') and '--find-links' in argv"),
    )
    before = pip_list(slow_target, env)
    tool = start(update_argv(slow_target, "--yes"), dict(env, QUARN_TEST_HOLD="1"))

    interrupt_during_the_installation(tool, log, sample_index)
    wait_for_the_restore(tool, log)
    os.killpg(tool.pid, signal.SIGINT)
    status, out, err = finish(tool)

    assert status in (130, -signal.SIGINT), out + err
    commands = [line.strip() for line in err.splitlines() if " pip3 install " in line]
    assert len(commands) == 1, err
    command = commands[0]
    activation = re.escape(f"{slow_target}/bin/activate")
    # No setting of the user's reaches it: no file, none of the run's pip variables.
    pattern = rf"source '?{activation}'? && env (-u \w+ )*PIP_CONFIG_FILE=/dev/null pip3 install "
    assert re.match(pattern, command), command
    assert "-u PIP_CACHE_DIR" in command
    (kept,) = kept_copies(env)
    assert kept in command
    assert pip_list(slow_target, env) != before  # the restore did not happen

    # The command, as printed, from another directory, puts everything back.
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    by_hand = subprocess.run(
        ["bash", "-c", command], env=env, cwd=str(elsewhere), capture_output=True, text=True
    )
    assert by_hand.returncode == 0, by_hand.stderr
    assert pip_list(slow_target, env) == before


# ---- one run at a time -------------------------------------------------------------------


def test_two_runs_on_one_environment_take_turns(tmp_path, env, sample_index):
    target = make_target(tmp_path / "target", sample_index.simple, env, *PINS)
    go = tmp_path / "go"
    # The first run holds on after its removal until the second has said it waits.
    log = wrap_pip3(
        target,
        tmp_path / "pip3.log",
        before=f"if argv[:1] == ['uninstall'] and os.environ.get('QUARN_TEST_RUN') == 'first':\n"
        f"    while not os.path.exists({str(go)!r}):\n"
        "        time.sleep(0.05)",
    )
    before = pip_list(target, env)
    first = start(update_argv(target, "21.2", "--yes"), dict(env, QUARN_TEST_RUN="first"))
    wait_for(
        lambda: (
            any(e["argv"][:1] == ["uninstall"] for e in pip_events(log))
            or first.poll() is not None
        ),
        "the first run's removal",
    )
    second = start(update_argv(target, "21.3", "--yes"), dict(env, QUARN_TEST_RUN="second"))
    # The second one says which process holds the environment.
    wait_for(
        lambda: str(first.pid) in "".join(output(second)) or second.poll() is not None,
        "the second run to say who holds the environment",
    )
    go.touch()
    results = [finish(first), finish(second)]

    assert [status for status, _, _ in results] == [0, 0], results
    assert str(first.pid) in "".join(results[1][1:])
    events = pip_events(log)
    starts = [e for e in events if e["event"] == "start"]
    runs = [e["run"] for e in starts]
    assert runs == sorted(runs, key=["first", "second"].index)  # not interleaved
    for which in ("first", "second"):
        words = [e["argv"][0] for e in starts if e["run"] == which]
        assert words == ["list", "download", "uninstall", "install", "list"]
    # One pip command at a time: each ends before the next starts.
    ends = {e["pid"]: e["time"] for e in events if e["event"] == "end"}
    spans = [(e["time"], ends[e["pid"]]) for e in starts]
    assert all(end <= next_start for (_, end), (next_start, _) in zip(spans, spans[1:]))
    expected = {k: v for k, v in before.items() if k not in PREVIOUS}
    expected.update({n: "21.3.0" for n in ("quarn", "quarn.core", "quarn.alpha", "quarn.beta")})
    assert pip_list(target, env) == expected


# ---- the plan before the question --------------------------------------------------------


@pytest.mark.parametrize(("argv", "version"), [([], "22.1.0"), (["21.2"], "21.2.0")])
def test_no_product_installed_shows_the_plan_and_a_no_changes_nothing(
    tmp_path, env, sample_index, argv, version
):
    target = make_target(tmp_path / "target", sample_index.simple, env)
    log = wrap_pip3(target, tmp_path / "pip3.log")
    before = pip_list(target, env)

    result = run(update_argv(target, *argv), env, stdin="n\n")

    assert result.returncode == 0, result.stdout + result.stderr
    out = result.stdout
    assert "The following packages will be installed:" in out, out
    plan = out.index("The following packages will be installed:")
    question = out.index("Are you sure you want to continue [y/N]")
    assert plan < question
    table = out[plan:question].splitlines()
    for name in ("quarn", "quarn.core"):
        assert any(re.fullmatch(rf"{re.escape(name)}\s+{re.escape(version)}", line) for line in table), out  # fmt: skip
    assert "Bye." in out + result.stderr
    assert [e["argv"][0] for e in pip_events(log) if e["event"] == "start"] == ["list", "download"]
    assert pip_list(target, env) == before


# ---- the other ending signals, the tool's death, and job control -------------------------


def run_token(name):
    """A run's token, unique on the machine: test sessions of other Pythons run the same
    tests side by side, and a token of theirs must never match one of ours."""
    return f"{name}-{os.getpid()}-{time.monotonic_ns()}"


def processes_of(token):
    """The live processes whose environment carries the run's token (every process the
    tool starts inherits it)."""
    marker = f"QUARN_TEST_RUN={token}".encode()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as environ:
                if marker not in environ.read().split(b"\0"):
                    continue
            with open(f"/proc/{entry}/stat") as stat:
                state = stat.read().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue  # ended meanwhile, or not ours to read
        if state != "Z":
            found.append((int(entry), state))
    return found


def wait_for_the_installation(process, log, server):
    """Once pip, installing, has asked the index for a page."""
    wait_for(
        lambda: any(is_update_install(e) for e in pip_events(log)) or process.poll() is not None,
        "the installation to start",
    )
    asked = len(server.requests)
    wait_for(lambda: len(server.requests) > asked or process.poll() is not None, "pip's request")
    assert process.poll() is None, output(process)


def assert_restored_and_alone(status, out, err, signum, target, env, before, token):
    assert status == 128 + signum, out + err
    assert "The previous packages were restored: quarn 21.1.0, quarn.alpha 21.1.0" in out + err
    assert f"interrupted by {signal.Signals(signum).name}" in err
    assert pip_list(target, env) == before
    wait_for(lambda: not processes_of(token), "the run's processes to end")


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGQUIT])
def test_an_ending_signal_during_the_installation_restores(
    tmp_path, env, slow_target, sample_index, signum
):
    """`kill -TERM` and Ctrl-\\ do what Ctrl-C does: pip stops its way, the previous
    packages come back, and the status says which signal ended the run."""
    log = wrap_pip3(slow_target, tmp_path / "pip3.log")
    before = pip_list(slow_target, env)
    token = run_token(f"ending-{signum}")
    report = tmp_path / "report.json"
    argv = update_argv(slow_target, "--yes", "--report", str(report))
    tool = start(argv, dict(env, QUARN_TEST_RUN=token))

    wait_for_the_installation(tool, log, sample_index)
    os.kill(tool.pid, signum)  # to the tool alone, as `kill` does
    status, out, err = finish(tool)

    assert_restored_and_alone(status, out, err, signum, slow_target, env, before, token)
    said = json.loads(report.read_text())
    assert (said["outcome"], said["status"], said["signal"], said["changed"]) == (
        "interrupted-restored", 128 + signum, signal.Signals(signum).name, False
    )  # fmt: skip


def said_interrupted(signum):
    """The tool's last line for a run that `signum` ended first."""
    name = signal.Signals(signum).name
    return "quarn: interrupted" if signum == signal.SIGINT else f"quarn: interrupted by {name}"


@pytest.mark.parametrize(
    ("first", "second"),
    [(signal.SIGINT, signal.SIGTERM), (signal.SIGTERM, signal.SIGINT)],
    ids=["ctrl-c-then-sigterm", "sigterm-then-ctrl-c"],
)
def test_the_first_signal_ends_a_run_a_second_one_stopped_in_its_restore(
    tmp_path, env, slow_target, sample_index, first, second
):
    """One signal during the installation, another during the restore it brought: the
    second stops the run at once (the copies are kept), and the status, the last line and
    the report say the first."""
    log = wrap_pip3(slow_target, tmp_path / "pip3.log", before=holding("'--find-links' in argv"))
    report = tmp_path / "report.json"
    tool = start(update_argv(slow_target, "--yes", "--report", str(report)), env)

    wait_for_the_installation(tool, log, sample_index)
    os.killpg(tool.pid, first)
    wait_for_the_restore(tool, log)
    os.killpg(tool.pid, second)
    status, out, err = finish(tool)

    assert status == 128 + first, out + err
    assert err.rstrip().splitlines()[-1] == said_interrupted(first), err
    said = json.loads(report.read_text())
    assert (said["outcome"], said["status"], said["signal"], said["changed"]) == (
        "interrupted-not-restored", 128 + first, signal.Signals(first).name, True
    )  # fmt: skip
    assert len(kept_copies(env)) == 1


@pytest.mark.parametrize("moment", ["question", "removal"])
def test_a_ctrl_c_ending_is_reported_as_sigint(tmp_path, env, sample_index, moment):
    """Ctrl-C at the question, or while pip removes the previous packages: the run ends
    with 130, its report names SIGINT, and the environment is as it was."""
    target = make_target(tmp_path / "target", sample_index.simple, env, *PINS)
    log = wrap_pip3(target, tmp_path / "pip3.log", before=holding("argv[:1] == ['uninstall']"))
    before = pip_list(target, env)
    report = tmp_path / "report.json"
    argv = update_argv(
        target, "--report", str(report), *(["--yes"] if moment == "removal" else [])
    )
    tool = start(argv, env, stdin=subprocess.PIPE)

    if moment == "question":
        asked = lambda: "Are you sure you want to continue" in output(tool)[0]  # noqa: E731
    else:
        asked = lambda: any(e["argv"][:1] == ["uninstall"] for e in pip_events(log))  # noqa: E731
    wait_for(lambda: asked() or tool.poll() is not None, f"the {moment}")
    assert tool.poll() is None, output(tool)
    os.killpg(tool.pid, signal.SIGINT)
    status, out, err = finish(tool)

    assert status == 130, out + err
    assert err.rstrip().splitlines()[-1] == "quarn: interrupted", err
    said = json.loads(report.read_text())
    assert (said["outcome"], said["status"], said["signal"], said["changed"]) == (
        "interrupted-restored", 130, "SIGINT", False
    )  # fmt: skip
    assert pip_list(target, env) == before
    assert kept_copies(env) == []


def test_a_closed_terminal_restores(tmp_path, env, slow_target, sample_index):
    """The terminal goes away (SIGHUP to the session's leader): the restore runs all the
    same, with nowhere to write to, and the run ends with 129."""
    import fcntl
    import pty
    import termios

    log = wrap_pip3(slow_target, tmp_path / "pip3.log")
    before = pip_list(slow_target, env)
    token = run_token("hangup")
    master, slave = pty.openpty()
    tool = subprocess.Popen(
        update_argv(slow_target, "--yes", "--log", str(tmp_path / "run.log")),
        env=dict(env, QUARN_TEST_RUN=token),
        stdin=slave,
        stdout=slave,
        stderr=slave,
        start_new_session=True,
        preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0),  # noqa: PLW1509
    )
    os.close(slave)
    hang_up = threading.Event()

    def terminal():
        """Reads what the tool shows, so that it never waits on a full terminal, until the
        terminal closes."""
        while not hang_up.is_set():
            if select.select([master], [], [], 0.1)[0]:
                try:
                    os.read(master, 65536)
                except OSError:
                    break
        os.close(master)

    reader = threading.Thread(target=terminal)
    reader.start()
    try:
        tool.outputs = ()
        wait_for_the_installation(tool, log, sample_index)
    finally:
        hang_up.set()
        reader.join()
    status = tool.wait(timeout=WAIT_SECONDS)

    text = (tmp_path / "run.log").read_text()
    assert_restored_and_alone(status, text, text, signal.SIGHUP, slow_target, env, before, token)


def test_a_run_started_after_one_was_killed_waits_for_its_pip(tmp_path, env, sample_index):
    """SIGKILL leaves the tool's pip running on its own: it still holds the environment's
    lock, so that the next run's pip starts only once it has ended."""
    slow = sample_index.url + "/slow/simple/"
    fast = dict(env, PIP_INDEX_URL=sample_index.simple)
    target = make_target(tmp_path / "target", slow, fast, *PINS)
    log = wrap_pip3(target, tmp_path / "pip3.log")
    tokens = run_token("first"), run_token("second")
    first = start(update_argv(target, "--yes"), dict(env, QUARN_TEST_RUN=tokens[0]))
    wait_for_the_installation(first, log, sample_index)
    os.kill(first.pid, signal.SIGKILL)
    first.wait(timeout=WAIT_SECONDS)
    second = start(update_argv(target, "21.2", "--yes"), dict(env, QUARN_TEST_RUN=tokens[1]))
    status, out, err = finish(second)

    assert status == 0, out + err
    assert "waiting up to" in out + err  # the orphaned pip held the lock
    events = pip_events(log)
    ends = {e["pid"]: e["time"] for e in events if e["event"] == "end"}
    first_pips = [e for e in events if e["event"] == "start" and e["run"] == tokens[0]]
    second_start = min(
        e["time"] for e in events if e["event"] == "start" and e["run"] == tokens[1]
    )
    # Every pip of the first run had ended (or died) before the second run's first began.
    wait_for(lambda: not processes_of(tokens[0]), "the first run's pip to end")
    for event in first_pips:
        assert ends.get(event["pid"], 0.0) <= second_start, events


def test_ctrl_z_stops_the_run_with_its_pip_and_fg_goes_on(
    tmp_path, env, slow_target, sample_index
):
    """As a shell's job: the terminal's SIGTSTP reaches the tool's group, the tool stops
    pip's too; SIGCONT (`fg`) continues both, and the update ends as it would have."""
    log = wrap_pip3(slow_target, tmp_path / "pip3.log")
    token = run_token("suspended")
    out = Path(env["HOME"], "out")
    with open(str(out), "w") as stdout:
        # A group of its own in the test's session (as a shell's job), so that the stop is
        # not discarded as it is for a group without a parent outside it.
        tool = subprocess.Popen(
            update_argv(slow_target, "--yes"),
            env=dict(env, QUARN_TEST_RUN=token),
            stdin=subprocess.DEVNULL,
            stdout=stdout,
            stderr=subprocess.STDOUT,
            preexec_fn=os.setpgrp,  # noqa: PLW1509
        )
    tool.outputs = (out,)
    wait_for_the_installation(tool, log, sample_index)
    os.killpg(tool.pid, signal.SIGTSTP)
    wait_for(
        lambda: len(processes_of(token)) > 1 and {s for _, s in processes_of(token)} == {"T"},
        "every process of the run to stop",
    )
    requests = len(sample_index.requests)
    time.sleep(1.0)
    assert len(sample_index.requests) == requests  # pip asks nothing while stopped
    os.killpg(tool.pid, signal.SIGCONT)
    assert tool.wait(timeout=WAIT_SECONDS) == 0, out.read_text()
    assert "Done! Enjoy!" in out.read_text()


# ---- the next run after the tool's death ---------------------------------------------------


def killed_during_the_installation(tmp_path, env, sample_index):
    """An environment whose update was killed outright (the tool and its pip) while its
    installation waited: the previous packages removed, the journal left."""
    target = make_target(tmp_path / "target", sample_index.simple, env, *PINS)
    before = pip_list(target, env)
    token = run_token("killed")
    log = wrap_pip3(
        target,
        tmp_path / "pip3.log",
        before=f"if os.environ.get('QUARN_TEST_RUN') == {token!r} and argv[:1] == ['install']:\n"
        "    time.sleep(3600)",
    )
    tool = start(update_argv(target, "--yes"), dict(env, QUARN_TEST_RUN=token))
    wait_for(
        lambda: any(is_update_install(e) for e in pip_events(log)) or tool.poll() is not None,
        "the installation to start",
    )
    assert tool.poll() is None, output(tool)
    for pid, _ in processes_of(token):
        os.kill(pid, signal.SIGKILL)
    tool.wait(timeout=WAIT_SECONDS)
    wait_for(lambda: not processes_of(token), "the killed run's processes to be gone")
    assert "quarn" not in pip_list(target, env)
    assert (target / ".quarn.journal").exists()
    return target, before


@pytest.mark.parametrize("copies", ["kept", "gone"])
def test_the_next_run_restores_an_update_killed_in_its_window(tmp_path, env, sample_index, copies):
    target, before = killed_during_the_installation(tmp_path, env, sample_index)
    journal = json.loads((target / ".quarn.journal").read_text())
    assert journal["step"] == "installation"
    if copies == "gone":
        subprocess.run(["rm", "-rf", journal["copies"]], check=True)

    report = tmp_path / "report.json"
    status, out, err = finish(
        start(update_argv(target, "99.0", "--yes", "--report", str(report)), env)
    )

    said = json.loads(report.read_text())
    assert said["outcome"] == "not-available" and said["changed"] is True, said
    assert said["recovered"]["pid"] == journal["pid"], said
    assert said["recovered"]["step"] == "installation", said
    assert said["recovered"]["result"] == "restored", said
    text = out + err
    assert status == 0, text
    assert "An earlier update of this environment was interrupted" in text
    assert f"process {journal['pid']}" in text and "during the installation" in text
    if copies == "gone":
        assert "No local copy of quarn, quarn.alpha is left" in text
    assert "The previous packages were restored: quarn 21.1.0, quarn.alpha 21.1.0" in text
    assert "Provided version does not exist or is not available: 99.0" in text
    assert text.index("were restored") < text.index("does not exist")
    assert pip_list(target, env) == before
    assert not (target / ".quarn.journal").exists()
    assert kept_copies(env) == []  # the killed run's and the recovery's alike


def test_a_dry_run_only_says_what_it_would_restore(tmp_path, env, sample_index):
    target, _ = killed_during_the_installation(tmp_path, env, sample_index)
    after_kill = pip_list(target, env)

    status, out, err = finish(start(update_argv(target, "--dry-run"), env))

    assert status == 0, out + err
    assert "An earlier update of this environment was interrupted" in out + err
    assert "Dry run: a run would first restore quarn 21.1.0, quarn.alpha 21.1.0." in out + err
    assert pip_list(target, env) == after_kill
    assert (target / ".quarn.journal").exists()
    assert len(kept_copies(env)) == 1  # still named by the journal
