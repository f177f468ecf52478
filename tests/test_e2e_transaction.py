"""End to end: the update as a transaction, with real environments, real pip and indexes
on 127.0.0.1. pip fetches every pin before the question, so a setting or a file pip
refuses stops the run while nothing has changed; a failed installation that had already
replaced a dependency is undone, the dependency included. Every table runs on targets of
the product's oldest Python and of the tool's own: the fetch, the installation and the
restore are the target's pip at work."""

import json
import os
from pathlib import Path

import pytest
import sample_index
from conftest import tmpfs
from test_e2e import env, home, make_target, pip_cache, run, target_python, update  # noqa: F401
from test_e2e_refusals import target_python_exe  # noqa: F401

pytestmark = pytest.mark.e2e


@pytest.fixture
def target(tmp_path, sample_index, env, target_python_exe):  # noqa: F811
    return make_target(
        tmp_path / "target",
        sample_index.simple,
        env,
        "quarn==21.1.0",
        "quarn.alpha==21.1.0",
        python=target_python_exe,
    )


def listing(target, env):  # noqa: F811
    """The environment's whole listing, as pip gives it."""
    result = run([str(target_python(target)), "-m", "pip", "list", "--format", "json"], env)
    assert result.returncode == 0, result.stderr
    return sorted((p["name"], p["version"]) for p in json.loads(result.stdout))


def pip_check(target, env):  # noqa: F811
    return run([str(target_python(target)), "-m", "pip", "check"], env)


# Where a test puts one of pip's settings: a variable, or a section of a configuration file.
WHERES = ["variable", "pip.conf", "pip.conf [install]", "user's pip.conf [install]"]


def with_setting(target, env, where, setting, value):  # noqa: F811
    """`env`, the target's pip.conf or the user's, with pip's `setting` at `value` (in the
    section `where` names, else `[global]`)."""
    if where == "variable":
        return dict(env, **{"PIP_" + setting.upper().replace("-", "_"): value})
    conf = target / "pip.conf"
    if where.startswith("user's"):
        conf = Path(env["HOME"], ".config", "pip", "pip.conf")
        conf.parent.mkdir(parents=True, exist_ok=True)
    text = conf.read_text() if conf.exists() else ""
    section = where.rpartition(" ")[2] if where.endswith("]") else ""
    conf.write_text(text + (f"{section}\n" if section else "") + f"{setting} = {value}\n")
    return env


def the_error(result):
    errors = [line for line in result.stderr.splitlines() if line.startswith("quarn: error:")]
    assert len(errors) == 1, result.stderr
    return errors[0]


@pytest.mark.parametrize("where", WHERES)
@pytest.mark.parametrize("request_", [["21.1"], []], ids=["the same release", "the latest"])
def test_hashes_pip_requires_stop_the_run_at_the_fetch(target, env, where, request_):  # noqa: F811
    before = listing(target, env)
    env = with_setting(target, env, where, "require-hashes", "1")
    result = update(target, env, *request_, stdin="y\n")
    assert result.returncode == 1, result.stdout + result.stderr
    assert "Are you sure" not in result.stdout
    error = the_error(result)
    assert (
        "pip could not fetch quarn==21.1.0" in error
        or "pip could not fetch quarn==22.1.0" in error
    )
    assert "Hashes are required" in error
    assert listing(target, env) == before


@pytest.mark.parametrize("where", WHERES)
def test_binaries_pip_may_not_use_leave_nothing_to_offer(target, env, where):  # noqa: F811
    """With wheels only on the index and `no-binary = :all:`, pip could install nothing:
    a named release that is there stops, naming the setting that forbids its file, and
    the latest stops at the product's own package, which has nothing pip may install;
    either way nothing is asked and nothing changes."""
    before = listing(target, env)
    env = with_setting(target, env, where, "no-binary", ":all:")
    named = update(target, env, "21.1", stdin="y\n")
    assert named.returncode == 1, named.stdout + named.stderr
    assert the_error(named) == (
        "quarn: error: quarn 21.1 has no file pip may install: its only file is a wheel, "
        "which pip's setting no-binary forbids; nothing was changed"
    )
    assert "Provided version does not exist" not in named.stdout + named.stderr
    latest = update(target, env, stdin="y\n")
    assert latest.returncode == 1, latest.stdout + latest.stderr
    error = the_error(latest)
    assert "quarn, a package the product requires, has no release pip may install" in error
    assert "which pip's setting no-binary forbids; nothing was changed" in error
    for result in (named, latest):
        assert "Are you sure" not in result.stdout
    assert listing(target, env) == before


def test_a_setting_only_the_fetch_reads_is_not_what_the_update_follows(target, env):  # noqa: F811
    """`[download]` is the fetch's own section, which the installation never reads: the
    fetch before the question does not read it either."""
    conf = target / "pip.conf"
    conf.write_text(conf.read_text() + "[download]\nrequire-hashes = true\n")
    result = update(target, env, "--yes")
    assert result.returncode == 0, result.stdout + result.stderr
    assert ("quarn", "22.1.0") in listing(target, env)


def test_a_setting_of_the_installation_cannot_stop_the_restore(target, env, sample_index):  # noqa: F811
    """A constraint in the `[install]` section of the environment's own pip.conf that the
    new release meets and the previous one does not: the fetch and the installation follow
    it, the installation fails (its wheels are refused as pip installs them), and the
    restore, which reads no configuration file at all, puts the previous packages back."""
    before = listing(target, env)
    constraints = target / "constraints.txt"
    constraints.write_text("quarn!=21.1.0\n")
    broken = sample_index.url + "/broken/simple/"
    (target / "pip.conf").write_text(
        f"[global]\nindex-url = {broken}\n[install]\nconstraint = {constraints}\n"
    )
    result = update(target, env, "--yes")
    assert result.returncode == 1, result.stdout + result.stderr
    assert "The previous packages were restored: quarn 21.1.0, quarn.alpha 21.1.0" in (
        result.stdout + result.stderr
    )
    assert listing(target, env) == before


@pytest.fixture
def dependency_index(tmp_path):
    """A find-links page on 127.0.0.1: quarn.core 21.1.0 needs brask.one below 22 and
    22.1.0 needs 22 or later; the wheel of quarn 22.1.0 installs a file outside the
    environment, which pip refuses only once it is installing it (after the dependency)."""
    root = tmp_path / "links"
    root.mkdir()
    files = [
        sample_index.make_wheel(str(root), "brask.one", "21.1.0"),
        sample_index.make_wheel(str(root), "brask.one", "22.1.0"),
        sample_index.make_wheel(str(root), "quarn.core", "21.1.0", ["brask.one<22"]),
        sample_index.make_wheel(str(root), "quarn.core", "22.1.0", ["brask.one>=22"]),
        sample_index.make_wheel(str(root), "quarn", "21.1.0", ["quarn.core==21.1.0"]),
    ]
    info = "quarn-22.1.0.dist-info"
    metadata = b"Metadata-Version: 2.1\nName: quarn\nVersion: 22.1.0\n"
    metadata += b"Requires-Dist: quarn.core==22.1.0\n"
    wheel = b"Wheel-Version: 1.0\nRoot-Is-Purelib: true\nTag: py3-none-any\n"
    contents = {f"{info}/METADATA": metadata, f"{info}/WHEEL": wheel, "../../outside.py": b""}
    sample_index._write_wheel(
        str(root / "quarn-22.1.0-py3-none-any.whl"), info, contents, lambda path: 0o644
    )
    files.append("quarn-22.1.0-py3-none-any.whl")
    sample_index.make_links_page(str(root), files)
    server = sample_index.serve(str(root))
    yield server.url + "/links.html"
    server.close()


def test_a_failed_installation_that_replaced_a_dependency_is_undone(
    tmp_path,
    env,  # noqa: F811
    dependency_index,
    target_python_exe,  # noqa: F811
):
    target = make_target(tmp_path / "target", "unused", env, python=target_python_exe)  # noqa: F811
    (target / "pip.conf").write_text(
        f"[global]\nno-index = true\nfind-links = {dependency_index}\n"
    )
    result = run([str(target_python(target)), "-m", "pip", "install", "-q", "quarn==21.1.0"], env)
    assert result.returncode == 0, result.stderr
    before = listing(target, env)
    assert ("brask.one", "21.1.0") in before

    result = update(target, env, "--yes")
    assert result.returncode == 1, result.stdout + result.stderr
    assert (
        "brask.one 21.1.0 will be replaced: quarn.core 22.1.0 requires brask.one>=22"
        in result.stdout
    )
    assert (
        "The previous packages were restored: quarn 21.1.0, quarn.core 21.1.0, brask.one 21.1.0"
        in result.stdout
    )
    assert listing(target, env) == before
    assert pip_check(target, env).returncode == 0
    assert not os.path.exists(tmp_path / "outside.py")


def large_wheel(directory, name, version, requires=()):
    """A wheel of `name` that holds 3 MiB of data that does not compress."""
    stem = name.replace(".", "_")
    info = f"{stem}-{version}.dist-info"
    metadata = f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n"
    metadata += "".join(f"Requires-Dist: {r}\n" for r in requires)
    contents = {
        f"{stem}/__init__.py": b"",
        f"{stem}/blob.bin": os.urandom(3 << 20),
        f"{info}/METADATA": metadata.encode(),
        f"{info}/WHEEL": b"Wheel-Version: 1.0\nRoot-Is-Purelib: true\nTag: py3-none-any\n",
    }
    filename = f"{stem}-{version}-py3-none-any.whl"
    sample_index._write_wheel(str(directory / filename), info, contents, lambda path: 0o644)
    return filename


def test_a_disk_that_fills_during_the_installation_gets_the_previous_packages_back(
    tmp_path,
    env,  # noqa: F811
    target_python_exe,  # noqa: F811
):
    """The new release is larger than the old: its installation fills the environment's
    disk half way. The restore first removes what it had installed, which makes the room
    for the previous packages again."""
    links = tmp_path / "links"
    links.mkdir()
    files = [
        sample_index.make_wheel(str(links), "quarn.core", "21.1.0"),
        sample_index.make_wheel(str(links), "quarn", "21.1.0", ["quarn.core==21.1.0"]),
        large_wheel(links, "quarn.core", "22.1.0"),
        large_wheel(links, "quarn", "22.1.0", ["quarn.core==22.1.0"]),
    ]
    sample_index.make_links_page(str(links), files)
    server = sample_index.serve(str(links))
    try:
        with tmpfs(tmp_path / "disk", "200m") as disk:
            target = make_target(disk / "target", "unused", env, python=target_python_exe)  # noqa: F811
            (target / "pip.conf").write_text(
                f"[global]\nno-index = true\nfind-links = {server.url}/links.html\n"
            )
            python = str(target_python(target))
            result = run([python, "-m", "pip", "install", "-q", "quarn==21.1.0"], env)
            assert result.returncode == 0, result.stderr
            before = listing(target, env)
            used = int(run(["du", "-sk", str(disk)], env).stdout.split()[0])  # in blocks
            # Room for one of the two new packages, not for both.
            resized = run(["mount", "-o", f"remount,size={used + 4500}k", str(disk)], env)
            assert resized.returncode == 0, resized.stderr

            result = update(target, env, "--yes")
            assert result.returncode == 1, result.stdout + result.stderr
            assert "No space left on device" in result.stderr
            assert (
                "The previous packages were restored: quarn 21.1.0, quarn.core 21.1.0"
                in result.stdout
            )
            assert listing(target, env) == before
            assert pip_check(target, env).returncode == 0
    finally:
        server.close()
