"""The pure-Python host: the runner, the question, the table, the console command."""

import io
import os
import subprocess
import sys
import sysconfig

import pytest

from quarn.cli import base, utils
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
    assert str(e.value) == f"command exited with status 3: {line} (the last word)"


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
    assert result.stderr.rstrip().splitlines()[-1].startswith("quarn: error: [Errno 2]")


@pytest.mark.parametrize(
    ("version", "location", "prefetched"),
    [
        ("latest", None, True),
        ("21.2", "env", True),
        ("next", None, False),  # the run ends before it would ask the index
        ("latest", "plain", False),  # not an environment: refused before the listing
    ],
)
def test_the_index_is_asked_early_only_for_a_run_that_will_ask_it(
    monkeypatch, tmp_path, version, location, prefetched
):
    import argparse

    from quarn.cli import main
    from quarn.cli.commands.version.check_available import CheckAvailableVersions

    (tmp_path / "env" / "bin").mkdir(parents=True)
    (tmp_path / "env" / "bin" / "activate").write_text("")
    (tmp_path / "plain").mkdir()
    seen = []
    monkeypatch.setattr(
        CheckAvailableVersions, "prefetch", lambda names, venv=None: seen.append(venv)
    )
    args = argparse.Namespace(version=version)
    if location:
        args.location = str(tmp_path / location)
    main._prefetch_versions(args)
    assert seen == ([args.location if location else None] if prefetched else [])
