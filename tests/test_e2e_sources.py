"""End to end: a target release published only as an sdist, with real environments, real
pip and the sample index on 127.0.0.1 (its /sdist/ pages: quarn.beta 22.1.0 is an sdist
alone, whose build notes each hook it runs in a marker file). No code of the index runs
before the yes: pip's fetch before the question takes wheels only, the plan names the
sdist, and pip builds it after the yes, before anything is removed. On a target of the
product's oldest Python and of the tool's own: the fetch and the build are the target's
pip at work."""

import pytest
from conftest import served_index
from sample_index import PRODUCT_NAMES, RELEASES, SDIST_ONLY
from test_e2e import env, home, installed, make_target, pip_cache, run, update  # noqa: F401
from test_e2e_refusals import target_python_exe  # noqa: F401
from test_e2e_transaction import listing, pip_check, the_error

pytestmark = pytest.mark.e2e

SOURCE = (
    "quarn.beta 22.1.0 is a source distribution: pip builds it, which runs code from the index"
)
LATEST = {n: "22.1.0" for n in ("quarn", "quarn.alpha", "quarn.beta", "quarn.core")}


@pytest.fixture
def target(tmp_path, sample_index, env, target_python_exe):  # noqa: F811
    """quarn and quarn.alpha 21.1.0 from the plain pages; then the environment's pip.conf
    names the /sdist/ pages."""
    made = make_target(
        tmp_path / "target",
        sample_index.simple,
        env,
        "quarn==21.1.0",
        "quarn.alpha==21.1.0",
        python=target_python_exe,
    )
    (made / "pip.conf").write_text(f"[global]\nindex-url = {sample_index.url}/sdist/simple/\n")
    return made


@pytest.fixture
def marker(tmp_path, env):  # noqa: F811
    """The file the sdist's build writes to, in the run's environment; and a pip cache of
    the test's own, which holds no wheel an earlier test built."""
    path = tmp_path / "built-here"
    env["QUARN_SAMPLE_BUILD_MARKER"] = str(path)
    env["PIP_CACHE_DIR"] = str(tmp_path / "pip-cache")
    return path


@pytest.mark.parametrize(
    ("argv", "stdin"),
    [(["--dry-run"], None), (["--dry-run", "--yes"], None), ([], "n\n")],
    ids=["dry-run", "dry-run-yes", "no"],
)
def test_no_code_from_the_index_runs_before_the_yes(target, env, marker, argv, stdin):  # noqa: F811
    before = listing(target, env)
    result = update(target, env, *argv, stdin=stdin)
    assert result.returncode == 0, result.stdout + result.stderr
    assert SOURCE in result.stdout.splitlines()
    assert not marker.exists(), marker.read_text()
    assert listing(target, env) == before


@pytest.mark.parametrize(("argv", "stdin"), [(["--yes"], None), ([], "y\n")], ids=["yes", "y"])
def test_the_sdist_is_built_after_the_yes_and_installed(target, env, marker, argv, stdin):  # noqa: F811
    result = update(target, env, *argv, stdin=stdin)
    assert result.returncode == 0, result.stdout + result.stderr
    out = result.stdout
    assert SOURCE in out.splitlines()
    # Built after the plan was shown (and the question answered), before the removal.
    assert out.index(SOURCE) < out.index("Building the source distributions...")
    assert out.index("Building the source distributions...") < out.index(
        "Uninstalling existing packages..."
    )
    assert "build_wheel" in marker.read_text().split()
    assert out.rstrip().endswith("Done! Enjoy!")
    assert installed(target / "bin" / "python", env) == LATEST
    assert pip_check(target, env).returncode == 0


def test_a_build_that_fails_after_the_yes_changes_nothing(target, env, marker):  # noqa: F811
    before = listing(target, env)
    env["QUARN_SAMPLE_BUILD_FAILS"] = "1"
    result = update(target, env, "--yes")
    assert result.returncode == 1, result.stdout + result.stderr
    assert "build_wheel" in marker.read_text().split()  # it ran, after the yes
    assert the_error(result).startswith("quarn: error: pip could not build quarn.beta==22.1.0")
    assert "Uninstalling existing packages..." not in result.stdout
    assert listing(target, env) == before


@pytest.fixture
def extra_index_target(tmp_path, sample_index, env, target_python_exe):  # noqa: F811
    """The environment's pip.conf names an index without quarn.beta 22.1.0 and, as an
    extra index, the /sdist/ pages, where it is an sdist alone."""
    projects = {name: [v for v in RELEASES if (name, v) != SDIST_ONLY] for name in PRODUCT_NAMES}
    main = served_index(tmp_path / "main-index", projects)
    made = make_target(
        tmp_path / "target",
        main.simple,
        env,
        "quarn==21.1.0",
        "quarn.alpha==21.1.0",
        python=target_python_exe,
    )
    conf = made / "pip.conf"
    conf.write_text(conf.read_text() + f"extra-index-url = {sample_index.url}/sdist/simple/\n")
    yield made
    main.close()


def test_an_sdist_on_an_extra_index_of_the_environment_waits_for_the_yes(
    extra_index_target,
    env,  # noqa: F811
    marker,
):
    target = extra_index_target
    before = listing(target, env)
    dry = update(target, env, "--dry-run")
    assert dry.returncode == 0, dry.stdout + dry.stderr
    assert SOURCE in dry.stdout.splitlines()
    assert not marker.exists()
    assert listing(target, env) == before

    result = update(target, env, "--yes")
    assert result.returncode == 0, result.stdout + result.stderr
    assert "build_wheel" in marker.read_text().split()
    assert installed(target / "bin" / "python", env) == LATEST
