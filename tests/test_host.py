"""The pure-Python host: the runner, the question, the table, the console command."""

import io
import os
import subprocess
import sys
import sysconfig

import pytest

from quarn.cli import base, runner, utils
from quarn.package_data import (
    get_brask_legacy_packages,
    get_optional_packages,
    get_required_packages,
)


def test_cmd_returns_standard_output_and_streams_standard_error(capfd):
    out = utils.cmd("echo out; echo err >&2")
    assert out == "out\n"
    assert capfd.readouterr().err == "err\n"


def test_cmd_failure_carries_status_line_and_tail():
    line = "echo first >&2; echo 'the last word' >&2; exit 3"
    with pytest.raises(utils.CommandError) as e:
        utils.cmd(line)
    assert e.value.returncode == 3
    assert e.value.cmd == line
    assert e.value.stderr_tail == "first\nthe last word\n"
    assert str(e.value) == "echo failed: the last word"


ACTIVATE = "source /e/bin/activate; "


@pytest.mark.parametrize(
    ("line", "stderr", "message"),
    [
        (
            f"bash -c \"{ACTIVATE}pip3 install --disable-pip-version-check 'quarn==22.1.0'\"",
            "Looking in indexes: x\nERROR: No matching distribution found for quarn==22.1.0\n"
            "WARNING: later noise\n",
            "pip could not install quarn==22.1.0: No matching distribution found for quarn==22.1.0",
        ),
        (
            "pip3 install --no-deps --no-index --find-links '/c d' 'quarn==21.1.0' 'quarn.alpha==21.1.0'",
            "",
            "pip could not install quarn==21.1.0, quarn.alpha==21.1.0 (exit status 1)",
        ),
        (f'bash -c "{ACTIVATE}pip3 uninstall --yes quarn quarn.alpha"', "boom\n",
         "pip could not remove quarn, quarn.alpha: boom"),
        ("pip3 list --disable-pip-version-check --format json", "ERROR: bad\n",
         "pip could not list the installed packages: bad"),
        ("git pull", "fatal: no\n", "git failed: fatal: no"),
    ],
)  # fmt: skip
def test_a_failed_command_says_in_words_what_failed(line, stderr, message):
    assert str(utils.CommandError(1, line, stderr)) == message


@pytest.mark.parametrize(
    "line",
    [
        "{p} list --format json",
        "{p} install --x 'quarn==22.1.0' 'a b' '' 'it''s'",
        "bash -c \"true; {p} install 'quarn==1' '/x y'\"",
        'bash -c "{p} one  two"',
        "  {p}   spaced   words  ",
        # Not for starting directly: the shell expands, redirects or runs more than one.
        "{p} $HOME",
        "{p} a; {p} b",
        "A=1 {p} x",
        'bash -c "{p} \\$HOME \\"q\\""',
        "{p} *.py > /dev/null; {p} done",
    ],
)
def test_a_line_started_without_the_shell_gets_the_argv_the_shell_would_give(tmp_path, line):
    printer = tmp_path / "printargs"
    printer.write_text(f"#!{sys.executable}\nimport json, sys\nprint(json.dumps(sys.argv[1:]))\n")
    printer.chmod(0o755)
    line = line.format(p=printer)
    argv = runner.direct_argv(line)
    by_shell = subprocess.run(line, shell=True, capture_output=True, text=True, cwd=tmp_path)
    if argv is not None:
        direct = subprocess.run(argv, capture_output=True, text=True, cwd=tmp_path)
        assert direct.stdout == by_shell.stdout
    assert utils.cmd(f"cd {tmp_path} && {line}" if argv is None else line) == by_shell.stdout


def test_a_missing_program_fails_as_the_shell_would_say():
    with pytest.raises(utils.CommandError) as e:
        utils.cmd("no-such-program-quarn-test --x")
    assert e.value.returncode == 127
    assert "not found" in str(e.value)


def test_keep_copies_hands_over_to_the_copies_module(monkeypatch):
    import types

    seen = []
    copies = types.ModuleType("quarn.cli.transaction.copies")
    copies.keep_copies = lambda names, venv: seen.append((names, venv)) or "kept"
    monkeypatch.setitem(sys.modules, "quarn.cli.transaction.copies", copies)
    assert utils.keep_copies(["quarn"], "/e") == "kept"
    assert seen == [(["quarn"], "/e")]


def test_the_copies_and_the_transaction_are_imported_only_when_asked_for():
    """A run's start does not pay for them (nor for packaging's parsers)."""
    code = (
        "import sys, quarn.cli.utils\n"
        "print(sorted(m for m in sys.modules if m.startswith(('quarn.cli.transaction.copies', "
        "'quarn.cli.transaction', 'packaging'))))\n"
        "quarn.cli.utils.transaction(None, [], [], ['quarn==1'], '/nowhere')\n"
        "print('quarn.cli.transaction' in sys.modules)\n"
    )
    output = subprocess.check_output([sys.executable, "-c", code], text=True)
    assert output == "[]\nTrue\n"


def test_cmd_gives_no_standard_input_and_puts_the_tools_scripts_first(monkeypatch):
    # `read` fails at once on the closed input instead of waiting.
    assert utils.cmd("read x || echo no-input") == "no-input\n"
    scripts = sysconfig.get_path("scripts")
    assert utils.cmd('echo "$PATH"').split(os.pathsep)[0] == scripts
    assert utils.cmd('echo "$PATH|$A"', env={"PATH": "/bin", "A": "1"}) == (
        scripts + os.pathsep + "/bin|1\n"
    )
    monkeypatch.setenv("QUARN_PROBE", "seen")
    assert utils.cmd('echo "$QUARN_PROBE"') == "seen\n"


@pytest.mark.parametrize(
    ("typed", "default", "expected", "asked", "eof"),
    [
        ("y\n", "no", True, 1, False),
        ("YES\n", "no", True, 1, False),
        ("n\n", "yes", False, 1, False),
        ("No\n", "no", False, 1, False),
        ("\n", "no", False, 1, False),
        ("\n", "yes", True, 1, False),
        ("maybe\nsure\ny\n", "no", True, 3, False),
        ("", "no", False, 1, True),
        ("", "yes", True, 1, True),
        ("what\n", "no", False, 2, True),
    ],
)
def test_yes_or_no(monkeypatch, capsys, typed, default, expected, asked, eof):
    monkeypatch.setattr(sys, "stdin", io.StringIO(typed))
    assert utils.yes_or_no("Go on", default=default) is expected
    out = capsys.readouterr().out
    prompt = "Go on [y/N] " if default == "no" else "Go on [Y/n] "
    assert out.count(prompt) == asked
    assert ("end of input" in out and "--yes" in out) is eof


def test_yes_or_no_refuses_a_bad_default():
    with pytest.raises(ValueError, match="default"):
        utils.yes_or_no("Go on", default="maybe")


def test_format_table_aligns_columns_under_a_rule():
    lines = utils.format_table([["quarn", "21.1.0"], ["quarn.alpha", 3]], ["Package", "Version"])
    assert lines == [
        "Package      Version",
        "-----------  -------",
        "quarn        21.1.0",
        "quarn.alpha  3",
    ]
    assert utils.format_table([], ["Package", "Version"]) == [
        "Package  Version",
        "-------  -------",
    ]


def test_catalogue_lists_are_fresh_lists_of_names():
    assert get_required_packages()[0] == "quarn"
    assert get_required_packages() is not get_required_packages()
    names = get_required_packages() + get_optional_packages() + get_brask_legacy_packages()
    assert all(isinstance(n, str) and not n.startswith("velk") for n in names)


def test_subcommand_gives_each_instance_its_own_parser():
    class Command(base.Subcommand):
        name = "probe"
        description = "line one\n  line two"

    first, second = Command(), Command()
    assert first.parser is not second.parser
    assert "line one\n  line two" in first.parser.format_help()


def quarn(*argv, stdin=None):
    # An empty local index: whatever the run looks up, it never asks a public one.
    env = dict(os.environ, PIP_INDEX_URL="file:///nonexistent-quarn-index/")
    return subprocess.run(
        [sys.executable, "-m", "quarn", *argv],
        input=stdin,
        capture_output=True,
        text=True,
        timeout=60,
        env=env,
    )


@pytest.mark.parametrize(
    ("argv", "shown"),
    [
        (["--help"], ["--venv DIR", "version"]),
        (["version", "--help"], ["update", "update current Quarn installation to another version"]),
        (["version", "update", "--help"], [
            "\n    Upgrade or downgrade this Quarn installation (virtual environment) to a\n"
            "    different version.\n\nNote:\n",
            "[VERSION]", "version of Quarn to update to\n", "(default: latest)", "--yes", "--pre",
        ]),
    ],
)  # fmt: skip
def test_console_help(argv, shown):
    result = quarn(*argv)
    assert result.returncode == 0
    for text in shown:
        assert text in result.stdout


@pytest.mark.parametrize(
    ("argv", "status", "message"),
    [
        (["--venv", "", "version", "update"], 2, "must not be empty"),
        (["version", "update", "1", "2"], 2, "unrecognized arguments"),
        (["version", "update", "next", "--yes"], 1, "quarn: error: Invalid version: 'next'"),
    ],
)
def test_console_errors_are_one_clear_line(argv, status, message):
    result = quarn(*argv)
    assert result.returncode == status
    assert message in result.stderr
    assert "Traceback" not in result.stderr


def test_console_debug_shows_the_traceback(tmp_path):
    result = quarn("--debug", "--venv", str(tmp_path), "version", "update", "--yes")
    assert result.returncode == 1
    assert "Traceback" in result.stderr
    assert "FileNotFoundError" in result.stderr
    assert result.stderr.rstrip().splitlines()[-1] == (
        f"quarn: error: No virtual environment at {tmp_path}: bin/activate is missing"
    )


@pytest.mark.parametrize(
    ("version", "location", "prefetched"),
    [
        ("latest", None, True),
        ("21.2", "env", True),
        ("next", None, False),  # the run ends before it would ask the index
    ],
)
def test_the_index_is_asked_early_only_for_a_run_that_will_ask_it(
    monkeypatch, tmp_path, version, location, prefetched
):
    import argparse

    from quarn.cli import startup
    from quarn.cli.commands.version.check_available import CheckAvailableVersions

    seen = []
    monkeypatch.setattr(
        CheckAvailableVersions, "prefetch", lambda names, venv=None: seen.append(venv)
    )
    args = argparse.Namespace(version=version)
    if location:
        args.location = str(tmp_path / location)
    startup._prefetch_versions(args)
    assert seen == ([args.location if location else None] if prefetched else [])
