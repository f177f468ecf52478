"""The guarded shell runner, with real shells behind it for the quoting."""

import errno
import os

import pytest
from conftest import make_venv, run_through_shell


@pytest.mark.parametrize(
    ("cmd", "char"),
    [
        ("pip3 list & x", "&"),
        ("pip3 list; x", ";"),
        ("echo $HOME", "$"),
        ("echo $HOME; x", ";"),  # the order of the set counts, not of the command
        ("a $ b & c ;", "&"),
    ],
)
def test_illegal_characters_are_refused_in_their_own_order(command, host, cmd, char, venv):
    with pytest.raises(ValueError) as e:
        command._execute_cmd(cmd, venv)
    assert e.value.args == (f'Illegal character "{char}" in command "{cmd}"',)
    assert host.events == []


def test_the_set_of_illegal_characters_is_read_at_each_call(command, host, module):
    module.ILLEGAL_CMD_CHARACTERS = "|"
    with pytest.raises(ValueError, match='Illegal character "|"'):
        command._execute_cmd("a | b", None)
    assert command._execute_cmd("a; b", None) == ""


@pytest.mark.parametrize("venv", [None, "", 0])
def test_without_environment_the_command_is_passed_unchanged(command, host, venv):
    env = {"A": "1"}
    assert command._execute_cmd('echo "x" | y', venv, env) == ""
    assert host.events == [("cmd", 'echo "x" | y', env)]
    command._execute_cmd("echo", venv)
    assert host.events[-1] == ("cmd", "echo", None)


def test_the_runner_result_is_returned_as_is(command, host):
    result = object()
    host.outputs["x"] = lambda line: result
    assert command._execute_cmd("x", None) is result


def test_utils_is_looked_up_at_each_call(command, module, host):
    calls = []

    class Other:
        @staticmethod
        def cmd(line, env=None):
            calls.append(line)
            return "other"

    module.utils = Other
    assert command._execute_cmd("x", None) == "other"
    assert calls == ["x"] and host.events == []


@pytest.mark.parametrize("suffix", ["", "/"])
def test_ordinary_environment_line_is_the_plain_wrapper(command, host, tmp_path, suffix):
    venv = make_venv(tmp_path / "env")
    command._execute_cmd("pip3 list --format json", venv + suffix)
    assert host.commands() == [f'bash -c "source {venv}/bin/activate; pip3 list --format json"']


def test_a_runner_error_passes_unchanged(command, host):
    failure = OSError("gone")
    host.outputs["pip3"] = failure
    with pytest.raises(OSError) as e:
        command._execute_cmd("pip3 list", None)
    assert e.value is failure


@pytest.mark.parametrize("missing", ["bin/activate", "bin/pip3"])
def test_a_location_that_is_not_an_environment_is_refused(command, host, tmp_path, missing):
    venv = make_venv(tmp_path / "env")
    os.remove(os.path.join(venv, missing))
    with pytest.raises(FileNotFoundError) as e:
        command._execute_cmd("pip3 list", venv)
    assert e.value.errno == errno.ENOENT
    assert e.value.filename == os.path.join(venv, missing)
    assert venv in str(e.value)
    assert host.events == []


def test_the_illegal_character_test_comes_before_the_environment_check(command, tmp_path):
    with pytest.raises(ValueError):
        command._execute_cmd("pip3 ;", str(tmp_path / "nowhere"))


HOSTILE_DIRS = [
    "with space",
    "quote'single",
    'quote"double',
    "back`touch CANARY`tick",
    "dollar$(touch CANARY)",
    "back\\slash",
    "glob*?[a]",
    "new\nline",
    "ünïcödé",
]


@pytest.mark.parametrize("name", HOSTILE_DIRS)
def test_hostile_locations_reach_pip_exactly(command, host, tmp_path, name):
    work = tmp_path / "work"
    work.mkdir()
    venv = make_venv(tmp_path / name)
    command._execute_cmd("pip3 install 'a b' \"c\" d\\ e", venv)
    argv = run_through_shell(host.commands()[0], work / "argv.log")
    assert argv == [["install", "a b", "c", "d e"]]
    assert not list(tmp_path.rglob("CANARY"))


def test_an_isolated_command_reads_no_setting_of_pip_and_imports_nothing_extra(monkeypatch):
    """The restore's commands: no configuration file, no variable of pip's, none of the
    interpreter's but the encoding's."""
    from quarn.cli.runner import command_environment

    given = {
        "PATH": "/bin", "HOME": "/root", "PIP_INDEX_URL": "http://127.0.0.1:1/simple/",
        "PIP_REQUIRE_HASHES": "1", "PIP_CONFIG_FILE": "/etc/evil.conf",
        "PYTHONPATH": "/tmp/evil", "PYTHONHOME": "/tmp", "PYTHONSTARTUP": "/tmp/s.py",
        "PYTHONIOENCODING": "utf-8", "PYTHONUTF8": "1",
    }  # fmt: skip
    isolated = command_environment(given, isolated=True)
    assert {k: v for k, v in isolated.items() if k.startswith(("PIP_", "PYTHON"))} == {
        "PIP_CONFIG_FILE": os.devnull, "PYTHONIOENCODING": "utf-8", "PYTHONUTF8": "1",
    }  # fmt: skip
    assert isolated["HOME"] == "/root" and isolated["PATH"].endswith(os.pathsep + "/bin")
    assert command_environment(given)["PIP_INDEX_URL"] == given["PIP_INDEX_URL"]
