"""`run` begins: the requested version and the target environment."""

import os

import pytest
from conftest import namespace
from fake_host import FETCH_ENV
from packaging.version import InvalidVersion, Version

WARNING = (
    "You provided a version that may not be available for all packages.\n"
    "Version {} will be used instead\n"
)


@pytest.mark.parametrize(
    ("given", "expected", "reduced"),
    [
        (None, "latest", False),
        ("", "latest", False),
        ("latest", "latest", False),
        ("22.1", "22.1", False),
        ("22.1.3", "22.1", True),
        ("22.1rc1", "22.1", True),
        ("22.1a0", "22.1", True),
        ("22.1.dev0", "22.1.dev0", False),
        ("22.1.post0", "22.1.post0", False),
        ("22.1.dev1", "22.1", True),
        ("22.1.post1", "22.1", True),
        ("22.1.0", "22.1.0", False),
        ("22.1.0.5", "22.1.0.5", False),
        ("1!22.1.3", "22.1", True),
        ("22.1+local", "22.1+local", False),
        ("22", "22", False),
        ("22rc1", "22.0", True),
    ],
)
def test_requested_version_is_normalised_in_place(command, host, given, expected, reduced):
    args = namespace(given)
    command.run(args)
    if expected == "latest":
        assert args.version == "latest"
    else:
        assert isinstance(args.version, Version)
        assert str(args.version) == expected
    warnings = [text for level, text in host.logs() if level == "WARNING" and "provided" in text]
    assert warnings == ([WARNING.format(expected)] if reduced else [])


@pytest.mark.parametrize("given", ["Latest", "next", "22.x"])
def test_unparsable_version_raises_before_anything_happens(command, host, given):
    with pytest.raises(InvalidVersion):
        command.run(namespace(given))
    assert host.events == []


@pytest.mark.parametrize("location", [None, ""])
def test_without_a_location_the_current_environment_is_checked(command, host, location):
    args = namespace() if location is None else namespace(location=location)
    command.run(args)
    assert host.logs()[0] == ("INFO", "Checking your current environment...")
    assert host.commands()[0] == "pip3 list --disable-pip-version-check --format json"


def test_a_location_is_used_and_not_announced(command, host, venv, monkeypatch):
    monkeypatch.setenv("ARGV_LOG", os.devnull)
    command.run(namespace(location=venv))
    assert ("INFO", "Checking your current environment...") not in host.logs()
    assert host.commands()[0].startswith(f'bash -c "source {venv}/bin/activate; pip3 list')


def test_a_failing_location_lookup_passes_through(command, host):
    failure = PermissionError("no")

    class Args:
        version = "latest"
        yes = True
        pre = False

        @property
        def location(self):
            raise failure

    with pytest.raises(PermissionError) as e:
        command.run(Args())
    assert e.value is failure
    assert host.events == []


@pytest.mark.parametrize(
    ("proxy", "proxies", "extra"),
    [
        (None, {"HTTPS_PROXY": "http://proxy:1"}, {}),
        (True, {}, {}),
        (
            1,
            {"HTTPS_PROXY": "http://proxy:1", "PATH": "/proxy"},
            {"HTTPS_PROXY": "http://proxy:1", "PATH": "/proxy"},
        ),
    ],
)
def test_the_listing_gets_a_copy_of_the_environment_with_proxies(
    command, host, monkeypatch, proxy, proxies, extra
):
    monkeypatch.setattr(type(command), "PROXIES", proxies)
    command.run(namespace(), proxy=proxy)
    env = host.calls("cmd")[0][1]
    assert env == dict(os.environ, **extra)
    assert env is not os.environ
    # pip's fetch gets the host's environment for it, the removal and the installation
    # none; the listing after the installation gets the same as the first.
    assert [e for _, e in host.calls("cmd")[1:]] == [FETCH_ENV, None, None, env]
