"""End to end: the real `quarn` command, real virtual environments, real pip, and the
sample index served on 127.0.0.1. No run ever asks a public index."""

import json
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest
from conftest import isolated_pip_environment

pytestmark = pytest.mark.e2e

QUARN = str(Path(sysconfig.get_path("scripts")) / "quarn")
PRODUCT = ("quarn", "brask", "dravik", "velk")


@pytest.fixture
def home(tmp_path, tmp_path_factory):
    path = tmp_path / "home"
    path.mkdir()
    return path


@pytest.fixture(scope="session")
def pip_cache(tmp_path_factory):
    return str(tmp_path_factory.mktemp("pip-cache"))


@pytest.fixture
def env(home, pip_cache):
    return isolated_pip_environment(home, PIP_CACHE_DIR=pip_cache)


def run(argv, env, stdin=None, timeout=300):
    return subprocess.run(
        argv,
        env=env,
        input=stdin,
        stdin=None if stdin is not None else subprocess.DEVNULL,
        capture_output=True,
        text=True,
        timeout=timeout,
    )


def make_target(path, index_url, env, *requirements, python=sys.executable):
    """A fresh virtual environment of `python` whose own pip.conf names the index."""
    subprocess.run([str(python), "-m", "venv", str(path)], check=True, timeout=300)
    (path / "pip.conf").write_text(f"[global]\nindex-url = {index_url}\n")
    if requirements:
        result = run(
            [str(path / "bin" / "python"), "-m", "pip", "install", "-q", *requirements], env
        )
        assert result.returncode == 0, result.stderr
    return path


def installed(python, env):
    """The product's distributions in an environment, name to version, as pip lists them."""
    result = run([str(python), "-m", "pip", "list", "--format", "json"], env)
    assert result.returncode == 0, result.stderr
    return {
        p["name"]: p["version"]
        for p in json.loads(result.stdout)
        if p["name"].startswith(PRODUCT) and p["name"] != "quarn-cli"  # the tool itself
    }


def target_python(target):
    return target / "bin" / "python"


@pytest.fixture
def target(tmp_path, sample_index, env):
    return make_target(
        tmp_path / "target", sample_index.simple, env, "quarn==21.1.0", "quarn.alpha==21.1.0"
    )


def update(target, env, *argv, stdin=None):
    return run([QUARN, "--venv", str(target), "version", "update", *argv], env, stdin=stdin)


ALL_LATEST = {n: "22.1.0" for n in ("quarn", "quarn.alpha", "quarn.beta", "quarn.core")}


def test_update_to_the_latest_release(target, env):
    result = update(target, env, "--yes")
    assert result.returncode == 0, result.stderr
    out = result.stdout
    assert "The following packages will be removed:" in out
    assert "quarn.alpha  21.1.0" in out
    assert "... and updated with:" in out
    assert "quarn.beta   latest (22.1.0)" in out
    assert out.rstrip().endswith("Done! Enjoy!")
    assert installed(target_python(target), env) == ALL_LATEST


def test_update_to_an_explicit_version_with_the_answer_piped(target, env):
    result = update(target, env, "21.2.4", stdin="y\n")
    assert result.returncode == 0, result.stderr
    assert "Version 21.2 will be used instead" in result.stdout
    assert "Are you sure you want to continue [y/N]" in result.stdout
    assert installed(target_python(target), env) == {
        n: "21.2.0" for n in ("quarn", "quarn.alpha", "quarn.beta", "quarn.core")
    }


def test_the_legacy_pins_below_19_7(target, env):
    result = update(target, env, "19.6", "--yes")
    assert result.returncode == 0, result.stderr
    assert installed(target_python(target), env) == {
        "quarn": "19.6.2", "brask.one": "19.6.0", "brask.two": "19.6.0", "dravik": "19.6.0",
    }  # fmt: skip


def test_pre_releases_count_with_pre(target, env):
    result = update(target, env, "--yes", "--pre")
    assert result.returncode == 0, result.stderr
    assert set(installed(target_python(target), env).values()) == {"22.2.0rc1"}


@pytest.mark.parametrize(
    ("argv", "stdin", "shown"),
    [
        (
            ["23.1", "--yes"],
            None,
            "Available versions: 19.6.0, 19.6.2, 21.1.0, 21.2.0, 21.3.0, 22.1.0",
        ),
        ([], "n\n", "Bye."),
        ([], None, "end of input"),  # no answer at all: the default, no
    ],
)
def test_orderly_ends_change_nothing(target, env, argv, stdin, shown):
    before = installed(target_python(target), env)
    result = update(target, env, *argv, stdin=stdin)
    assert result.returncode == 0, result.stderr
    assert shown in result.stdout + result.stderr  # critical messages go to stderr
    assert installed(target_python(target), env) == before


def test_a_failed_installation_puts_the_previous_versions_back(tmp_path, sample_index, env):
    broken = sample_index.url + "/broken/simple/"
    target = make_target(tmp_path / "t", broken, env, "quarn==21.1.0", "quarn.alpha==21.1.0")
    result = update(target, env, "--yes")
    assert result.returncode == 1
    assert "restoring the previous packages" in result.stdout
    assert (
        result.stderr.rstrip().splitlines()[-1].startswith("quarn: error: pip could not install")
    )
    assert installed(target_python(target), env) == {"quarn": "21.1.0", "quarn.alpha": "21.1.0"}


def test_a_location_without_activation_is_refused(tmp_path, env, sample_index):
    env = dict(env, PIP_INDEX_URL=sample_index.simple)
    before = installed(sys.executable, env)
    (tmp_path / "plain" / "bin").mkdir(parents=True)
    result = update(tmp_path / "plain", env, "--yes")
    assert result.returncode == 1
    assert "No virtual environment at" in result.stderr
    assert "Traceback" not in result.stderr
    assert installed(sys.executable, env) == before


def test_update_of_the_environment_the_tool_runs_in(tmp_path, sample_index, env):
    # A throwaway environment that runs the tool from this one's packages.
    tool = make_target(tmp_path / "tool", sample_index.simple, env, "quarn==21.3.0")
    site = run(
        [str(target_python(tool)), "-c", "import sysconfig; print(sysconfig.get_path('purelib'))"],
        env,
    )
    Path(site.stdout.strip(), "tool-under-test.pth").write_text(
        sysconfig.get_path("purelib") + "\n"
    )
    result = run([str(target_python(tool)), "-m", "quarn", "version", "update", "--yes"], env)
    assert result.returncode == 0, result.stderr
    assert "Checking your current environment..." in result.stdout
    # Without a location only the installed optional packages are put back.
    assert installed(target_python(tool), env) == {"quarn": "22.1.0", "quarn.core": "22.1.0"}
