"""End to end against an index behind a gateway that fails for a moment: each project page
answers 502, then 503, then normally. The version lookup retries as pip does, so the real
`quarn` command updates a real environment through it; with pip's `retries` set too low
for the failures it stops before it changes anything."""

import pytest
import sample_index as index_tools
import test_e2e
from test_e2e import ALL_LATEST, installed, make_target, target_python, update

# pip kept from the machine's settings, with the session's pip cache: the end-to-end
# tests' fixtures, bound here so that pytest finds them in this module too.
home, pip_cache, env = test_e2e.home, test_e2e.pip_cache, test_e2e.env

pytestmark = pytest.mark.e2e

PAGES = ["/simple/quarn/", "/simple/quarn-core/", "/simple/quarn-alpha/", "/simple/quarn-beta/"]


@pytest.fixture
def flaky_index(tmp_path):
    root = tmp_path / "index"
    index_tools.make_index(str(root))
    server = index_tools.serve(str(root), flaky=(502, 503))
    yield server
    server.close()


@pytest.fixture
def target(tmp_path, sample_index, flaky_index, env):
    """An environment with quarn 21.1.0 and quarn.alpha 21.1.0 (from the steady index),
    whose pip.conf then names the flaky one."""
    path = make_target(
        tmp_path / "target", sample_index.simple, env, "quarn==21.1.0", "quarn.alpha==21.1.0"
    )
    (path / "pip.conf").write_text(f"[global]\nindex-url = {flaky_index.url}/simple/\n")
    return path


def page_answers(server, page):
    return [status for path, status in server.answers if path == page]


def test_an_update_goes_through_passing_gateway_failures(target, flaky_index, env):
    result = update(target, env, "--yes")

    assert result.returncode == 0, result.stderr
    assert result.stdout.rstrip().endswith("Done! Enjoy!")
    assert installed(target_python(target), env) == ALL_LATEST
    for page in PAGES:
        # The lookup met both failures and then read the page; pip's own requests came
        # after it (the target's pip 23.x would not retry the 502 itself).
        assert page_answers(flaky_index, page)[:3] == [502, 503, 200]


def test_too_few_retries_stop_the_run_before_any_change(target, flaky_index, env):
    with open(target / "pip.conf", "a") as conf:
        conf.write("retries = 1\n")
    before = installed(target_python(target), env)

    result = update(target, env, "--yes")

    assert result.returncode == 1
    last = result.stderr.rstrip().splitlines()[-1]
    assert last.startswith("quarn: error: ")
    assert "HTTP status 503" in last
    assert installed(target_python(target), env) == before
    assert page_answers(flaky_index, "/simple/quarn/") == [502, 503]
