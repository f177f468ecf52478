"""End to end on a Python 3.8 environment whose pip is 20.3.4 (from the tests' wheelhouse),
with the product installed from the sample index on 127.0.0.1 beside two look-alikes the
update must leave alone: `quarn-cli` (the tool's own distribution name) and `quarn-extra`.
pip 20.3 lists names as their dist-info directories spell them (`quarn-core`), has no
`--dry-run` and words its output its own way."""

import glob
import json
import os
import re
import subprocess

import pytest
import sample_index
from packaging.utils import canonicalize_name
from test_e2e import env, home, pip_cache, run, update  # noqa: F401

pytestmark = pytest.mark.e2e

OLD_PIP = "pip==20.3.4"
# The product as the sample index has it, and what the update leaves in the environment:
# with --venv every optional package is put back.
INSTALLED = {"quarn": "21.1.0", "quarn.core": "21.1.0", "quarn.alpha": "21.1.0"}
LATEST = {n: "22.1.0" for n in ("quarn", "quarn.core", "quarn.alpha", "quarn.beta")}
LOOKALIKES = {"quarn-cli": "0.0.1", "quarn-extra": "1.0.0"}


def newest_python38():
    """The newest pyenv CPython 3.8 release on the machine, or None."""
    found = [
        path
        for path in glob.glob("/root/.pyenv/versions/3.8.*/bin/python3")
        if re.fullmatch(r"3\.8\.\d+", path.split("/")[-3])
    ]
    found.sort(key=lambda path: int(path.split("/")[-3].split(".")[2]))
    return found[-1] if found else None


@pytest.fixture(scope="session")
def python38():
    python = newest_python38()
    if python is None:
        pytest.skip("no Python 3.8 here (/root/.pyenv/versions/3.8.*/bin/python3)")
    return python


def make_venv38(path, python38, env, index_url):  # noqa: F811
    """A Python 3.8 virtual environment whose own pip.conf names the index."""
    subprocess.run([python38, "-m", "venv", str(path)], check=True, timeout=300)
    (path / "pip.conf").write_text(f"[global]\nindex-url = {index_url}\n")
    return path


def pip(target, env, *argv):  # noqa: F811
    result = run([str(target / "bin" / "python"), "-m", "pip", *argv], env)
    assert result.returncode == 0, result.stdout + result.stderr
    return result.stdout


def listing(target, env):  # noqa: F811
    """The environment's whole listing, canonical name to version, as its pip gives it."""
    entries = json.loads(pip(target, env, "list", "--format", "json"))
    return {canonicalize_name(p["name"]): p["version"] for p in entries}


def canonical(versions):
    return {canonicalize_name(name): version for name, version in versions.items()}


@pytest.fixture(scope="session")
def lookalikes(tmp_path_factory):
    """A find-links directory with a wheel of each look-alike."""
    directory = tmp_path_factory.mktemp("lookalikes")
    for name, version in LOOKALIKES.items():
        sample_index.make_wheel(str(directory), name, version)
    return str(directory)


@pytest.fixture
def old_pip_target(tmp_path, python38, wheelhouse, sample_index, lookalikes, env):  # noqa: F811
    target = make_venv38(tmp_path / "target", python38, env, sample_index.simple)
    pip(target, env, "install", "-q", "--no-index", "--find-links", wheelhouse(OLD_PIP), OLD_PIP)
    assert pip(target, env, "--version").startswith("pip 20.3.4 ")
    pip(target, env, "install", "-q", *(f"{n}=={v}" for n, v in INSTALLED.items()))
    pip(target, env, "install", "-q", "--no-index", "--find-links", lookalikes, *LOOKALIKES)
    return target


def removal_table(out):
    """The names of the table that follows "The following packages will be removed:"."""
    lines = out.split("The following packages will be removed:\n", 1)[1].splitlines()
    assert lines[0].split() == ["Package", "Version"] and set(lines[1]) <= {"-", " "}
    rows = []
    for line in lines[2:]:
        if not line.strip():
            break
        rows.append(line.split()[0])
    return rows


def dist_info_inodes(target):
    """The inode of each look-alike's dist-info directory: a reinstall makes new ones."""
    (site,) = glob.glob(str(target / "lib" / "python3.8" / "site-packages"))
    inodes = {}
    for name, version in LOOKALIKES.items():
        path = os.path.join(site, f"{name.replace('-', '_')}-{version}.dist-info")
        inodes[name] = os.stat(path).st_ino
    return inodes


@pytest.mark.parametrize(
    ("argv", "stdin"), [(["--yes"], None), ([], "y\n")], ids=["--yes", "answered y"]
)
def test_an_update_with_pip_20_3_changes_the_product_alone(old_pip_target, env, argv, stdin):  # noqa: F811
    target = old_pip_target
    before = listing(target, env)
    # pip 20.3 lists the dotted names as their dist-info directories spell them.
    assert "quarn-core" in pip(target, env, "list")
    inodes = dist_info_inodes(target)

    result = update(target, env, *argv, stdin=stdin)
    assert result.returncode == 0, result.stdout + result.stderr
    out = result.stdout
    assert sorted(canonicalize_name(n) for n in removal_table(out)) == sorted(canonical(INSTALLED))
    for name in LOOKALIKES:
        assert name not in out and name.replace("-", ".") not in out
    assert ("Are you sure you want to continue [y/N]" in out) is (stdin is not None)
    assert out.rstrip().endswith("Done! Enjoy!")
    assert "Traceback" not in result.stderr

    after = listing(target, env)
    # Only the product's versions differ (quarn.beta is put back as well).
    assert after == {**before, **canonical(LATEST)}
    assert dist_info_inodes(target) == inodes
    assert pip(target, env, "check").startswith("No broken requirements found.")


def test_a_dry_run_with_pip_20_3_plans_and_changes_nothing(old_pip_target, env):  # noqa: F811
    """pip 20.3 has no `--dry-run` of its own: the plan, its fetch and its downgrades
    come from the tool, and nothing in the environment moves."""
    target = old_pip_target
    before = listing(target, env)
    inodes = dist_info_inodes(target)
    result = update(target, env, "21.2", "--dry-run")
    assert result.returncode == 0, result.stdout + result.stderr
    out = result.stdout
    assert "quarn.beta   21.2.0" in out
    assert "Checking that pip can fetch every new package..." in out
    assert "Dry run: pip can fetch every new package" in out
    assert "Are you sure" not in out and "Uninstalling" not in out
    assert listing(target, env) == before
    assert dist_info_inodes(target) == inodes


def test_a_failed_installation_with_pip_20_3_is_restored(old_pip_target, env, sample_index):  # noqa: F811
    """The 22.x wheels of /broken/ are fetched, then refused by pip as it installs them:
    the copies made before the removal are put back by pip 20.3 itself."""
    target = old_pip_target
    before = listing(target, env)
    (target / "pip.conf").write_text(f"[global]\nindex-url = {sample_index.url}/broken/simple/\n")
    result = update(target, env, "--yes")
    assert result.returncode == 1, result.stdout + result.stderr
    assert "The previous packages were restored" in result.stdout
    errors = [line for line in result.stderr.splitlines() if line.startswith("quarn: error:")]
    assert len(errors) == 1 and errors[0].startswith("quarn: error: pip could not install")
    assert listing(target, env) == before
    assert pip(target, env, "check").startswith("No broken requirements found.")
