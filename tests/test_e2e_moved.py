"""End to end: a moved or copied environment is refused, and nothing changes anywhere:
not in the tool's own environment, not at the place the environment was made, not in the
one named."""

import json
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
