"""What a user sees from the host: options, help, the environment line, the status line,
the log, the dry run, errors in words and where each message goes."""

import fcntl
import json
import logging
import os
import pty
import re
import struct
import subprocess
import sys
import termios

import pytest
from conftest import isolated_pip_environment

from quarn.cli import lock, options, session_log, startup, utils
from quarn.cli.runner import TRACEBACK

STUB = """\
import json, os, sys, time
# pip3's stand-in: records its argv; lists, removes and installs as the test says, keeping
# what it installed beside itself, so that a listing after the installation shows it.
with open(os.environ["ARGV_LOG"], "a") as log:
    log.write(json.dumps(sys.argv[1:]) + "\\n")
action = sys.argv[1]
state = os.path.join(os.path.dirname(os.path.abspath(sys.argv[0])), "stub-state.json")
def current():
    if os.path.exists(state):
        with open(state) as f:
            return f.read()
    return os.environ.get("STUB_LISTING", '[{"name": "quarn", "version": "21.1.0"}]')
def keep(records):
    with open(state, "w") as f:
        json.dump(records, f)
words = [w.strip("'") for w in sys.argv[2:] if not w.startswith("-")]
if action == "list":
    if os.environ.get("STUB_MARK"):
        with open(os.environ["STUB_MARK"] + ".part", "w") as mark:
            mark.write(f"{os.getpid()}\\n")
        os.rename(os.environ["STUB_MARK"] + ".part", os.environ["STUB_MARK"])
    time.sleep(float(os.environ.get("STUB_LIST_SLEEP", "0")))
    sys.stdout.write(current())
elif action == "install" and os.environ.get("STUB_INSTALL_ERROR"):
    sys.stderr.write(os.environ["STUB_INSTALL_ERROR"] + "\\n")
    sys.exit(1)
elif action in ("install", "uninstall"):
    pins = [w.split("==") for w in words if "==" in w] if action == "install" else []
    gone = {p[0] for p in pins} if action == "install" else set(words)
    records = [r for r in json.loads(current() or "[]") if r["name"] not in gone]
    keep(records + [{"name": name, "version": version} for name, version in pins])
    for word in words:
        print(("Collecting " if action == "install" else "Removed ") + word)
"""


def make_stub_env(path):
    """A real virtual environment (no pip) whose pip3 is the stub, run by its own python."""
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(path)], check=True)
    stub = path / "bin" / "pip3"
    stub.write_text(f"#!{path / 'bin' / 'python'}\n" + STUB)
    stub.chmod(0o755)
    return path


@pytest.fixture
def stub_env(tmp_path):
    return make_stub_env(tmp_path / "env")


@pytest.fixture
def run_env(tmp_path, sample_index):
    home = tmp_path / "home"
    home.mkdir()
    return isolated_pip_environment(
        home, PIP_INDEX_URL=sample_index.simple, ARGV_LOG=str(tmp_path / "argv.log")
    )


def argv_log(env):
    try:
        with open(env["ARGV_LOG"]) as log:
            return [json.loads(line)[0] for line in log]
    except FileNotFoundError:
        return []


def quarn(*argv, env, stdin=None, **kwargs):
    return subprocess.run(
        [sys.executable, "-m", "quarn", *map(str, argv)],
        input=stdin,
        capture_output=True,
        text=True,
        timeout=120,
        env=env,
        **kwargs,
    )


# ---- options and help ------------------------------------------------------------------------


@pytest.fixture
def parser(monkeypatch):
    """The tool's parser, with the command module loaded against the real host (a test
    of the module against a fake host may have left its copy behind)."""
    monkeypatch.delitem(sys.modules, "quarn.cli.commands.version.update", raising=False)
    return options.build_parser()[0]


@pytest.mark.parametrize(
    "argv",
    [
        ["--venv", "E", "--log", "L", "--dry-run", "--lock-timeout", "5", "version", "update", "21.2"],
        ["version", "update", "--venv", "E", "--log", "L", "--dry-run", "--lock-timeout", "5", "21.2"],
        ["--venv", "E", "--dry-run", "version", "update", "21.2", "--log", "L", "--lock-timeout", "5"],
    ],
)  # fmt: skip
def test_run_options_are_taken_before_the_group_and_after_the_command(parser, argv):
    args = parser.parse_args(argv)
    found = (args.location, args.log, args.dry_run, args.lock_timeout, args.version)
    assert found == ("E", "L", True, 5.0, "21.2")


def test_run_options_left_out_are_not_set(parser):
    args = vars(parser.parse_args(["version", "update"]))
    assert not {"location", "log", "dry_run", "lock_timeout", "debug"} & set(args)


def option_help(parser, flag):
    """The help entry of one option of the `version update` help."""
    text = parser._subparsers._group_actions[0].choices["version"]
    text = text._subparsers._group_actions[0].choices["update"].format_help()
    return text.split("  " + flag)[1].split("\n  -")[0]


@pytest.mark.parametrize("option", options.RUN_OPTIONS, ids=lambda option: option.flag)
def test_each_options_help_says_the_default_of_its_one_declaration(parser, option):
    assert f"(default: {option.default_text()})" in option_help(parser, option.flag)


def test_a_changed_default_changes_the_help_and_the_run_alike(monkeypatch):
    (option,) = [o for o in options.RUN_OPTIONS if o.flag == "--lock-timeout"]
    monkeypatch.setattr(option, "default", 42.0)
    monkeypatch.delitem(sys.modules, "quarn.cli.commands.version.update", raising=False)
    parser = options.build_parser()[0]
    assert "(default: 42)" in option_help(parser, "--lock-timeout")
    assert options.settings(parser.parse_args(["version", "update"])).lock_timeout == 42.0


def test_the_lock_timeouts_default_is_the_locks_own(parser):
    assert f"(default: {lock.DEFAULT_TIMEOUT:g})" in option_help(parser, "--lock-timeout")


@pytest.mark.parametrize(
    ("argv", "command_sees"),
    [
        (["version", "update"], {"version": "latest"}),
        (
            ["--debug", "--log", "L", "version", "update", "--venv", "E", "--dry-run", "21.2"],
            {"version": "21.2", "location": "E"},
        ),
    ],
)
def test_the_command_sees_its_own_arguments_and_the_location_only(parser, argv, command_sees):
    args = parser.parse_args(argv)
    options.settings(args)
    assert vars(args) == dict(command_sees, yes=False, pre=False)


@pytest.mark.parametrize(
    ("argv", "yes", "pre"),
    [
        (["--yes", "--pre", "version", "update"], True, True),
        (["--yes", "version", "update"], True, False),
        (["version", "update", "--pre"], False, True),
        (["--pre", "version", "update", "--yes"], True, True),
        (["--yes", "version", "update", "--yes"], True, False),
        (["version", "update"], False, False),
    ],
)  # fmt: skip
def test_the_commands_switches_are_taken_before_the_group_too(parser, argv, yes, pre):
    args = parser.parse_args(argv)
    options.settings(args)
    assert vars(args) == {"version": "latest", "yes": yes, "pre": pre}


@pytest.mark.parametrize(
    ("argv", "message"),
    [
        (["--lock-timeout", "-1", "version", "update"], "must be 0 or more seconds"),
        (["version", "update", "--lock-timeout", "soon"], "not a number of seconds"),
        (["version", "update", "--venv", ""], "must not be empty"),
    ],
)
def test_bad_run_options_are_usage_errors(argv, message, run_env):
    result = quarn(*argv, env=run_env)
    assert result.returncode == 2
    assert message in result.stderr


def test_update_help_says_what_it_does_each_default_examples_and_exit_statuses(run_env):
    result = quarn("version", "update", "--help", env=run_env)
    assert result.returncode == 0
    text = result.stdout
    usage = text.split("\n\n")[0]
    assert "[VERSION]" in usage and "[[VERSION]]" not in usage
    # ("optional arguments:" before Python 3.10)
    options = re.split(r"\n(?:options|optional arguments):\n", text)[1].split("\n\n")[0]
    for option in ("--yes", "--pre", "--venv DIR", "--log FILE", "--dry-run",
                   "--lock-timeout SECONDS", "--debug"):  # fmt: skip
        entry = options.split("  " + option)[1].split("\n  -")[0]
        assert "(default: " in entry, option
    assert "(default: latest)" in text and "(default: 300)" in text
    assert "What it does to the environment:" in text and "removes them" in text
    examples = text.split("Examples:\n")[1].split("\n\n")[0]
    assert len(re.findall(r"^  quarn version update ", examples, re.M)) == 2
    statuses = text.split("Exit status:\n")[1]
    assert re.findall(r"^  (\d+) ", statuses, re.M) == ["0", "1", "2", "130", "129", "131", "143"]


# ---- the environment line --------------------------------------------------------------------


@pytest.fixture
def pip_settings(monkeypatch):
    for key in list(os.environ):
        if key.startswith("PIP_"):
            monkeypatch.delenv(key)
    monkeypatch.setenv("PIP_CONFIG_FILE", os.devnull)
    monkeypatch.setenv("PIP_INDEX_URL", "http://user:s3cret@127.0.0.1:9/simple/")


@pytest.mark.parametrize(
    ("config", "extra", "python", "indexes"),
    [
        ("home = /usr/bin\nversion = 3.9.18\n", "", "Python 3.9.18", 1),
        ("version_info = 3.12.1.final.0\n", "http://127.0.0.1:10/extra/", "Python 3.12.1", 2),
        (None, "", "Python version unknown", 1),
    ],
)
def test_the_environment_line_names_the_directory_its_python_and_the_indexes(
    tmp_path, monkeypatch, pip_settings, config, extra, python, indexes
):
    env = tmp_path / "env"
    env.mkdir()
    if config is not None:
        (env / "pyvenv.cfg").write_text(config)
    if extra:
        monkeypatch.setenv("PIP_EXTRA_INDEX_URL", extra)
    monkeypatch.chdir(tmp_path)
    line = startup.environment_line("env")
    head, _, where = line.partition("; ")
    assert head == f"Environment: {env} ({python})"
    label, _, found = where.partition(": ")
    assert label == ("index" if indexes == 1 else "indexes")
    assert "127.0.0.1:9/simple/" in found.split(", ")[0] and "s3cret" not in line
    assert len(found.split(", ")) == indexes and found.endswith(extra)


def test_without_a_location_the_line_says_it_is_the_tools_own_environment(pip_settings):
    version = ".".join(map(str, sys.version_info[:3]))
    line = startup.environment_line(None)
    assert line.startswith(
        f"Environment: {sys.prefix} (Python {version}), the environment quarn runs in; index: "
    )


def test_the_environment_line_comes_before_the_listing(stub_env, run_env):
    result = quarn("--venv", stub_env, "version", "update", "--yes", env=run_env)
    assert result.returncode == 0, result.stderr
    first = result.stdout.splitlines()[0]
    assert first.startswith(f"Environment: {stub_env} (Python ")
    assert first.endswith("; index: " + run_env["PIP_INDEX_URL"])


@pytest.mark.parametrize(
    ("banner", "said"),
    [("echo 'Welcome to the build farm'", "it printed 'Welcome to the build farm'"),
     (":", None)],
)  # fmt: skip
def test_a_listing_that_is_not_json_says_so_and_what_came_instead(
    tmp_path, stub_env, run_env, banner, said
):
    # bash reads BASH_ENV before the activation: a banner there lands before pip's JSON.
    (tmp_path / "bashenv").write_text(banner + "\n")
    env = dict(run_env, BASH_ENV=str(tmp_path / "bashenv"))
    if said is None:
        env["STUB_LISTING"] = ""
        said = "it printed nothing"
    result = quarn("--venv", stub_env, "version", "update", "--yes", env=env)
    assert result.returncode == 1
    assert result.stderr.splitlines() == [
        f"quarn: error: the package listing is not JSON (Expecting value): {said}"
    ]
    assert argv_log(env) == ["list"]


# ---- where messages go -----------------------------------------------------------------------


@pytest.fixture
def output_handler():
    root = logging.getLogger("quarn")
    handlers, level = list(root.handlers), root.level
    startup.configure_output()
    yield logging.getLogger("quarn.cli.commands.version.update")
    root.handlers[:] = handlers
    root.setLevel(level)


def test_errors_and_critical_messages_go_to_stderr_the_rest_to_stdout(output_handler, capsys):
    for level in ("info", "warning", "error", "critical"):
        getattr(output_handler, level)(f"\n{level} text")
    out, err = capsys.readouterr()
    assert out == "\ninfo text\n\nwarning text\n"
    assert err == "\nerror text\n\ncritical text\n"


# ---- the log file ----------------------------------------------------------------------------

STAMP = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}"


def test_the_log_gets_each_command_line_and_all_its_output_with_times(tmp_path, session):
    path = tmp_path / "quarn.log"
    path.write_text("an earlier run\n")
    session_log.open_log(str(path))
    assert utils.cmd("echo out; echo err >&2") == "out\n"
    with pytest.raises(utils.CommandError):
        utils.cmd("echo 'ERROR: it broke' >&2; exit 4")
    lines = path.read_text().splitlines()
    assert lines[0] == "an earlier run"  # appended to
    entries = [re.fullmatch(rf"{STAMP} (\w+) +(.*)", line).groups() for line in lines[1:]]
    # The two streams are read side by side: their lines keep no order between them.
    assert [kind for kind, _ in entries[:1] + entries[3:]] == ["run", "exit", "run", "err", "exit"]
    assert entries[0][1] == "echo out; echo err >&2"
    assert sorted(entries[1:3]) == [("err", "err"), ("out", "out")]
    assert entries[3][1].startswith("status 0 after ")
    assert entries[5][1] == "ERROR: it broke"
    assert entries[6][1].startswith("status 4 after ")


def test_a_failure_names_the_log(stub_env, run_env, tmp_path):
    log = tmp_path / "run.log"
    env = dict(
        run_env, STUB_INSTALL_ERROR="ERROR: No matching distribution found for quarn==22.1.0"
    )
    result = quarn("--venv", stub_env, "version", "update", "--yes", "--log", log, env=env)
    assert result.returncode == 1
    assert result.stderr.rstrip().splitlines()[-1] == (
        f"quarn: the whole output of pip is in the log: {log}"
    )
    text = log.read_text()
    assert "No matching distribution found for quarn==22.1.0" in text
    assert re.search(rf"^{STAMP} run +bash -c .*pip3 list", text, re.M)


# ---- the status line -------------------------------------------------------------------------


def screen(raw: str) -> list:
    """The lines a terminal shows after `raw`: carriage return, erase to the end of the
    line and new lines, which is all the tool writes."""
    lines, line, col = [], [], 0
    for token in re.findall(r"\x1b\[K|\r|\n|[^\r\n\x1b]", raw):
        if token == "\n":
            lines.append("".join(line))
            line, col = [], 0
        elif token == "\r":
            col = 0
        elif token == "\x1b[K":
            del line[col:]
        else:
            line[col : col + 1] = [token]
            col += 1
    return lines + ["".join(line)]


def read_all(fd, quiet=0.2):
    """What the terminal gets until it has been quiet for `quiet` seconds or closes."""
    import select

    chunks = []
    while select.select([fd], [], [], quiet)[0]:
        try:
            data = os.read(fd, 65536)
        except OSError:
            break
        if not data:
            break
        chunks.append(data)
    return b"".join(chunks).decode()


def test_on_a_terminal_a_status_line_shows_pips_latest_line_then_goes(monkeypatch, session):
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 40, 0, 0))
    terminal = os.fdopen(slave, "w")
    monkeypatch.setattr(sys, "stderr", terminal)
    monkeypatch.setenv("TERM", "xterm")
    long = "Installing collected packages: " + "quarn.alpha, " * 10
    line = f"echo 'Collecting quarn==21.2.0'; echo '{long}'; echo 'WARNING: kept' >&2; echo '[1]'"
    try:
        output = utils.cmd(line)
        raw = read_all(master)
    finally:
        terminal.close()
        os.close(master)
    assert output == f"Collecting quarn==21.2.0\n{long}\n[1]\n"  # the caller gets it all
    raw = raw.replace("\r\n", "\n")
    assert "\rpip: Collecting quarn==21.2.0\x1b[K" in raw
    assert f"\rpip: {long}"[:40] + "\x1b[K" in raw  # cut to one column short of the width
    assert "[1]" not in raw  # a machine-readable answer is not news
    assert screen(raw) == ["WARNING: kept", ""]  # pip's warning stays, the status is gone


def test_without_a_terminal_nothing_extra_is_written(capfd, session):
    assert utils.cmd("echo 'Collecting quarn'; echo err >&2") == "Collecting quarn\n"
    assert capfd.readouterr().err == "err\n"


# A pip that fails in a way it did not expect: its error line, then a chained traceback,
# then a line it prints after.
PIP_TRACEBACK = """\
Collecting quarn==22.1.0
ERROR: Exception:
Traceback (most recent call last):
  File "/env/pip/_vendor/urllib3/response.py", line 438, in _error_catcher
    yield
TimeoutError: The read operation timed out

During handling of the above exception, another exception occurred:

Traceback (most recent call last):
  File "/env/pip/_internal/cli/base_command.py", line 180, in exc_logging_wrapper
    status = run_func(*args)
pip._vendor.urllib3.exceptions.ReadTimeoutError: HTTPConnectionPool(host='127.0.0.1', port=1): Read timed out.
"""


@pytest.mark.parametrize("debug", [False, True])
def test_pips_traceback_goes_to_the_log_and_with_debug_to_the_screen(
    tmp_path, session, capfd, debug
):
    session.debug = debug
    path = tmp_path / "quarn.log"
    session_log.open_log(str(path))
    (tmp_path / "err.txt").write_text(PIP_TRACEBACK)
    with pytest.raises(utils.CommandError) as failed:
        utils.cmd(f"cat {tmp_path / 'err.txt'} >&2; echo 'ERROR: Exception:' >&2; exit 2")
    shown = capfd.readouterr().err
    assert str(failed.value) == (
        "cat failed: ReadTimeoutError: HTTPConnectionPool(host='127.0.0.1', port=1): Read "
        "timed out."
    )
    # An "ERROR: Exception:" that no traceback follows is shown as it is.
    expected = (
        PIP_TRACEBACK + "ERROR: Exception:\n"
        if debug
        else ("Collecting quarn==22.1.0\nERROR: Exception:\n")
    )
    assert shown == expected
    logged = path.read_text()
    assert logged.count("Traceback (most recent call last):") == 2
    assert "During handling of the above exception" in logged


@pytest.mark.parametrize(
    ("stdout", "stderr", "said"),
    [
        (  # pip discards a file whose metadata is not what its page named it
            "Discarding http://h/files/quarn-23.0.0-py3-none-any.whl (from http://h/simple/quarn/)"
            " (requires-python:>=3.8): Requested quarn==23.0.0 from http://h/files/quarn-23.0.0-"
            "py3-none-any.whl has inconsistent version: expected '23.0.0', but metadata has "
            "'22.1.0'\n",
            "ERROR: No matching distribution found for quarn==23.0.0\n",
            "the file quarn-23.0.0-py3-none-any.whl is not what the index's page says: its "
            "metadata has the version 22.1.0, not 23.0.0 (http://h/files/quarn-23.0.0-py3-none-"
            "any.whl)",
        ),
        (  # a file whose hash is not the page's
            "",
            "ERROR: THESE PACKAGES DO NOT MATCH THE HASHES FROM THE REQUIREMENTS FILE. ...\n"
            "    quarn==23.0.0 from http://h/files/quarn-23.0.0-py3-none-any.whl#sha256=aa:\n"
            "        Expected sha256 aa\n"
            "             Got        bb\n",
            "the file quarn-23.0.0-py3-none-any.whl is not what the index's page says: its "
            "sha256 is bb, not aa (http://h/files/quarn-23.0.0-py3-none-any.whl)",
        ),
        (  # a tail that begins inside a long traceback
            "",
            "    raise ReadTimeoutError(self._pool, None, 'Read timed out.')\n"
            "pip._vendor.urllib3.exceptions.ReadTimeoutError: HTTPConnectionPool: Read timed out.\n",
            "ReadTimeoutError: HTTPConnectionPool: Read timed out.",
        ),
        (  # pip's own error after a traceback it printed as a warning
            "",
            f'{TRACEBACK}\n  File "x", line 1\nValueError: x\nERROR: No space left\n',
            "No space left",
        ),
    ],
)
def test_a_failed_commands_line_says_what_failed(stdout, stderr, said):
    error = utils.CommandError(1, "pip3 download --dest /d 'quarn==23.0.0'", stderr, stdout)
    assert str(error) == f"pip could not fetch quarn==23.0.0: {said}"


# ---- the dry run -----------------------------------------------------------------------------


@pytest.mark.parametrize("where", ["before", "after"])
@pytest.mark.parametrize("yes", [False, True])
def test_a_dry_run_lists_shows_the_plan_and_stops_before_the_question(
    stub_env, run_env, where, yes
):
    options = ["--dry-run"] + (["--yes"] if yes else [])
    argv = ["--venv", stub_env, "version", "update"]
    argv = options + argv if where == "before" and not yes else argv + options
    result = quarn(*argv, env=run_env, stdin="y\n")
    assert result.returncode == 0, result.stderr
    assert "quarn        latest (22.1.0)" in result.stdout  # the plan
    assert "Are you sure" not in result.stdout
    assert result.stdout.rstrip().endswith(
        "Dry run: pip can fetch every new package; stopped before the question; nothing was changed."
    )
    assert argv_log(run_env) == ["list", "download"]


def test_a_dry_run_refuses_anything_but_the_listing(session):
    session.dry_run = True
    with pytest.raises(RuntimeError, match="dry run: refusing to run pip3 install"):
        utils.cmd("pip3 install 'quarn==22.1.0'")
    with pytest.raises(utils.DryRunEnd) as e:
        utils.yes_or_no("Are you sure you want to continue", default="no")
    assert e.value.code == 0


# ---- errors in words -------------------------------------------------------------------------


@pytest.mark.parametrize("debug", [False, True])
def test_a_failed_installation_says_what_pip_could_not_install(stub_env, run_env, debug):
    env = dict(
        run_env, STUB_INSTALL_ERROR="ERROR: No matching distribution found for quarn==22.1.0"
    )
    argv = ["--venv", stub_env, "version", "update", "22.1", "--yes"] + ["--debug"] * debug
    result = quarn(*argv, env=env)
    assert result.returncode == 1
    errors = [line for line in result.stderr.splitlines() if line.startswith("quarn: ")]
    assert errors[0] == (
        "quarn: error: pip could not install quarn==22.1.0, quarn.core==22.1.0, "
        "quarn.alpha==22.1.0, quarn.beta==22.1.0: No matching distribution found for "
        "quarn==22.1.0"
    )
    assert ("Traceback" in result.stderr) is debug
    shown = [line for line in errors if line.startswith("quarn: the command was: bash -c ")]
    assert len(shown) == debug


def test_a_missing_environment_is_said_in_words(tmp_path, run_env):
    result = quarn("--venv", tmp_path / "nowhere", "version", "update", "--yes", env=run_env)
    assert result.returncode == 1
    assert result.stderr == (
        f"quarn: error: No virtual environment at {tmp_path / 'nowhere'}: bin/activate is missing\n"
    )
    assert result.stdout == ""
    assert not (tmp_path / "nowhere").exists()
