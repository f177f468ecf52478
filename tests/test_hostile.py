"""Outside input never changes a command: generated names, versions, requirements,
locations and requested versions go through the real host runner and real shells to a
stub pip3 that records its argv."""

import json
import os
import tempfile
from pathlib import Path

import pytest
from conftest import COPIES, make_venv, namespace
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st
from packaging.version import InvalidVersion, Version

import quarn.cli.utils as real_utils

HOSTILE = "touch CANARY '\"`$()\\ \t\n*?[]{}~!#&;|<>%^=,.-_+@é中"
LIST = ["list", "--disable-pip-version-check", "--format", "json"]

words = st.text(alphabet=HOSTILE + "abz019", min_size=1, max_size=12)
locations = words.filter(
    lambda t: "/" not in t and ":" not in t and t not in (".", "..") and not t.endswith("\n")
)


def expected_request(text):
    """The request as `run` normalises it, or None for "latest" or an unparsable one."""
    if text == "latest":
        return None
    try:
        v = Version(text)
    except InvalidVersion:
        return None
    return Version(f"{v.major}.{v.minor}") if any([v.micro, v.pre, v.dev, v.post]) else v


@pytest.fixture
def real_runner(host, monkeypatch):
    monkeypatch.setitem(host.modules["quarn.cli"].__dict__, "utils", real_utils)
    monkeypatch.setitem(__import__("sys").modules, "quarn.cli.utils", real_utils)
    # The copies, the transaction's decisions and the check of the required packages are not
    # what this test is about: the
    # fake's keep no files and read none.
    for name in ("keep_copies", "where_installed", "transaction", "check_required", "sources"):
        monkeypatch.setattr(real_utils, name, getattr(host, name), raising=False)


@settings(
    max_examples=int(os.environ.get("HOSTILE_EXAMPLES", "60")),
    deadline=None,
    suppress_health_check=[HealthCheck.function_scoped_fixture],
)
@given(
    name=words,
    version=words,
    extra=st.lists(words, max_size=2),
    location=locations,
    requested=st.one_of(st.just("latest"), st.just("22.1"), words),
)
def test_hostile_values_reach_pip_as_the_intended_words(
    real_runner, load, host, monkeypatch, tmp_path, name, version, extra, location, requested
):
    module = load()
    command = module.VersionUpdateCommand()
    # One directory per example, inside the test's own (which pytest removes).
    root = Path(tempfile.mkdtemp(prefix="hostile-", dir=tmp_path))
    monkeypatch.chdir(root)
    venv = make_venv(root / location)
    product = "quarn." + name
    listing = [{"name": "quarn", "version": "1.0"}, {"name": product, "version": "1.0"}]
    (root / "listing.json").write_text(json.dumps(listing))
    monkeypatch.setenv("LISTING_FILE", str(root / "listing.json"))
    monkeypatch.setenv("ARGV_LOG", str(root / "argv.log"))
    host.latest = {"quarn": version, "quarn.core": None}
    try:
        command.run(namespace(requested, location=venv), extra_requirements=extra)
        outcome = None
    except (ValueError, InvalidVersion, FileNotFoundError) as exc:
        outcome = exc
    event(type(outcome).__name__)
    log = root / "argv.log"
    argv = [json.loads(line) for line in log.read_text().splitlines()] if log.exists() else []
    removal = ["uninstall", "--yes", "quarn", product]
    pins = ["quarn==" + version]
    request = expected_request(requested)
    if request is not None and request < Version("19.7"):  # the legacy pins
        pins += [f"{n}=={request}" for n in ("brask.one", "brask.two", "dravik")]
    installation = ["install", "--disable-pip-version-check", *pins, *extra]
    fetch = ["download", "--disable-pip-version-check", "--only-binary", ":all:", "--dest",
             COPIES + "/fetched", *pins,
             *extra]  # fmt: skip
    if outcome is None:
        assert argv == [LIST, fetch, removal, installation, LIST]
    elif isinstance(outcome, InvalidVersion):
        assert argv == []
    elif isinstance(outcome, ValueError):
        assert str(outcome).startswith("Illegal character")
        assert argv == [LIST]  # every command of the run is checked before anything changes
    else:
        pytest.fail(f"unexpected {outcome!r}")
    assert not list(root.rglob("CANARY"))
