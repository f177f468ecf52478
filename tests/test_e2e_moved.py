"""End to end: a moved or copied environment is refused, and nothing changes anywhere:
not in the tool's own environment, not at the place the environment was made, not in the
one named."""

import json
import re
import shutil
import subprocess
import sys

import pytest
from conftest import isolated_pip_environment
from test_e2e import QUARN, make_target, run

pytestmark = pytest.mark.e2e


@pytest.fixture
def env(tmp_path, sample_index):
    home = tmp_path / "home"
    home.mkdir()
    # Should a pip run at all, it asks the sample index and nothing else.
    return isolated_pip_environment(home, PIP_INDEX_URL=sample_index.simple)


def pip_list(python, env):
    """Every distribution of an environment, read with that environment's interpreter."""
    result = run([str(python), "-m", "pip", "list", "--format", "json"], env)
    assert result.returncode == 0, result.stderr
    return sorted((p["name"], p["version"]) for p in json.loads(result.stdout))


@pytest.mark.parametrize("how", ["moved", "copied"])
def test_a_moved_or_copied_environment_changes_nothing(tmp_path, sample_index, env, how):
    made = make_target(
        tmp_path / "made it's ü", sample_index.simple, env, "quarn==21.1.0", "quarn.alpha==21.1.0"
    )
    named = tmp_path / "named it's ü"
    if how == "moved":
        shutil.move(str(made), str(named))
    else:
        subprocess.run(["cp", "-a", str(made), str(named)], check=True)
    pythons = {"tool": sys.executable, "named": named / "bin" / "python"}
    if how == "copied":
        pythons["made"] = made / "bin" / "python"
    before = {where: pip_list(python, env) for where, python in pythons.items()}
    assert ("quarn", "21.1.0") in before["named"]

    result = run([QUARN, "--venv", str(named), "version", "update", "21.2", "--yes"], env)

    assert result.returncode == 1, result.stdout + result.stderr
    assert "is not the one its scripts run" in result.stderr
    assert str(named) in result.stderr and str(made) in result.stderr
    assert "Traceback" not in result.stderr
    assert {where: pip_list(python, env) for where, python in pythons.items()} == before
    assert made.exists() == (how == "copied")


# Where the activation script of a copied environment takes its VIRTUAL_ENV from.
WORKED_OUT = 'VIRTUAL_ENV="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../made" && pwd)"'


@pytest.fixture(scope="module")
def made_and_named(tmp_path_factory, sample_index):
    """A real environment `made`, whose pip3 only notes that it ran, and two copies of it
    whose own pip3 is theirs but whose bin/activate still names `made`: with the fixed path
    venv wrote, and with a path worked out when the script is sourced."""
    root = tmp_path_factory.mktemp("activation")
    home = root / "home"
    home.mkdir()
    env = isolated_pip_environment(home, PIP_INDEX_URL=sample_index.simple)
    made = make_target(root / "made", sample_index.simple, env)
    named = {}
    for how in ("fixed path", "worked out when sourced"):
        copy = root / how.replace(" ", "-")
        subprocess.run(["cp", "-a", str(made), str(copy)], check=True)
        pip3 = copy / "bin" / "pip3"
        pip3.write_text(pip3.read_text().replace(str(made), str(copy), 1))
        if how != "fixed path":
            activate = copy / "bin" / "activate"
            activate.write_text(
                re.sub(r"(?m)^(\s*(?:export )?)VIRTUAL_ENV=.*$", lambda m: m[1] + WORKED_OUT,
                       activate.read_text())
            )  # fmt: skip
        named[how] = copy
    ran = root / "pip ran"
    pip3 = made / "bin" / "pip3"
    pip3.write_text(f"#!/bin/sh\necho \"$@\" >> '{ran}'\n")
    return made, named, ran, env


@pytest.mark.parametrize("how", ["fixed path", "worked out when sourced"])
@pytest.mark.parametrize("options", [["--yes"], ["--dry-run"], ["--log", "LOG"]])
def test_an_activation_that_names_another_environment_is_refused_before_any_pip_runs(
    tmp_path, made_and_named, how, options
):
    made, named, ran, env = made_and_named
    options = [str(tmp_path / "update.log") if word == "LOG" else word for word in options]
    result = run([QUARN, "--venv", str(named[how]), "version", "update", *options], env)
    assert result.returncode == 1, result.stdout + result.stderr
    assert "is not the one its scripts run: bin/activate sets VIRTUAL_ENV to " in result.stderr
    assert not ran.exists(), ran.read_text()  # no pip at all, not even the listing
    assert not (named[how] / ".quarn.lock").exists() and not (made / ".quarn.lock").exists()
    if "--log" in options:
        assert "is not the one its scripts run" in (tmp_path / "update.log").read_text()
