"""The version lookup of twelve projects against a real pypiserver on 127.0.0.1, on each
of its servers: the standard library's (one request at a time, a listen backlog of 5) and
waitress (threaded, keeps connections alive). pypiserver is installed from the tests'
wheelhouse and started with --disable-fallback; its pages never say Requires-Python, so
the lookup also reads the newest wheels' metadata from the same server."""

import http.client
import urllib.parse

import pytest
import sample_index
from test_e2e_pypiserver import pypiserver, server_venv  # noqa: F401

from quarn.cli.commands.version.check_available import CheckAvailableVersions

pytestmark = [pytest.mark.e2e, pytest.mark.usefixtures("fresh_lookup")]

PRODUCT = ["quarn", "quarn.core", "quarn.alpha", "quarn.beta"]
NAMES = PRODUCT + [f"quarn.extra{i}" for i in range(8)]
# A release every project has, a newer one of its own, and a newest whose wheel alone
# says it needs a Python no target has: the lookup must read that and pass it over.
OLD = "21.1.0"
UNFIT = "30.0.0"


def newer(position):
    return f"22.{position}.0"


@pytest.fixture(scope="module")
def packages(tmp_path_factory):
    directory = tmp_path_factory.mktemp("lookup-servers") / "packages"
    directory.mkdir()
    for position, name in enumerate(NAMES):
        for version in (OLD, newer(position)):
            sample_index.make_wheel(str(directory), name, version)
        sample_index.make_wheel(str(directory), name, UNFIT, requires_python=">=4")
    return directory


# pypiserver's `--server` choice, and how the server names itself in its answers: "auto"
# takes waitress where it is installed (the wheelhouse's environment has it).
SERVERS = {"wsgiref": ("wsgiref", "WSGIServer/"), "waitress": ("auto", "waitress")}


def server_header(url):
    parts = urllib.parse.urlsplit(url)
    connection = http.client.HTTPConnection(parts.hostname, parts.port, timeout=10)
    try:
        connection.request("GET", "/simple/")
        response = connection.getresponse()
        response.read()
        return response.headers.get("Server", "")
    finally:
        connection.close()


@pytest.mark.parametrize("server", list(SERVERS))
def test_twelve_pages_from_either_server_give_the_right_versions(
    server_venv,  # noqa: F811
    packages,
    monkeypatch,
    server,
):
    choice, named = SERVERS[server]
    with pypiserver(server_venv, packages, "--server", choice) as url:
        assert server_header(url).startswith(named)
        monkeypatch.setenv("PIP_INDEX_URL", url + "/simple/")
        latest = CheckAvailableVersions.get_latest_version(NAMES)
        every = CheckAvailableVersions.get_all_available_versions(PRODUCT)
    assert latest == {name: newer(position) for position, name in enumerate(NAMES)}
    assert every == {name: [OLD, newer(position)] for position, name in enumerate(PRODUCT)}
