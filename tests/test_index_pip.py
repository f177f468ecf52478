"""The version index against pip itself: for each index layout and each set of pip's
settings, the version the lookup chooses is the one the target environment's own pip
picks (`pip install --dry-run --report`), on a target of the running Python and on a
Python 3.8 target where one is installed. Every server is on 127.0.0.1; the made-up host
name is reached only through a proxy on 127.0.0.1."""

import glob
import json
import os
import socket
import ssl
import subprocess
import sys
import time

import pytest
import sample_index
from conftest import isolated_pip_environment, make_ca
from packaging.version import Version
from sample_index import File

from quarn.cli.commands.version.check_available import (
    CheckAvailableVersions,
    IndexUnavailable,
    ProjectNotFound,
    index_locations,
)

pytestmark = pytest.mark.e2e

MADE_UP_HOST = "quarn-index.invalid"  # reserved: no resolver knows it


def newest_python38():
    found = sorted(glob.glob("/root/.pyenv/versions/3.8.*/bin/python3.8"))
    found = [
        p for p in found if os.path.basename(os.path.dirname(os.path.dirname(p)))[4:].isdigit()
    ]
    return found[-1] if found else None


@pytest.fixture(scope="session", params=["running", "3.8"])
def target(request, tmp_path_factory):
    """A virtual environment with its own pip: of the running Python, or of Python 3.8."""
    python = sys.executable
    if request.param == "3.8":
        python = newest_python38()
        if python is None:
            pytest.skip("no Python 3.8 on this machine")
    path = tmp_path_factory.mktemp("target") / "venv"
    subprocess.run([python, "-m", "venv", str(path)], check=True, timeout=300)
    return str(path)


def pip_version(venv):
    out = subprocess.run(
        [os.path.join(venv, "bin", "python"), "-c", "import pip; print(pip.__version__)"],
        capture_output=True, text=True, check=True,
    ).stdout  # fmt: skip
    return Version(out.strip()).release


@pytest.fixture
def environment(tmp_path, monkeypatch):
    """This process's environment, made the same as pip's: no settings of the machine."""
    home = tmp_path / "home"
    home.mkdir()
    env = isolated_pip_environment(home, PIP_NO_CACHE_DIR="1", PIP_NO_INPUT="1")
    # Only this test's own CA bundle: the machine's bundle variables would win over `cert`.
    for key in ("REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE"):
        env.pop(key, None)
    for key in [k for k in os.environ if k not in env]:
        monkeypatch.delenv(key)
    for key, value in env.items():
        monkeypatch.setenv(key, value)
    # pip's file from the machine (/etc/pip.conf) still counts, for pip and for the lookup;
    # an empty variable sets nothing, for either.
    monkeypatch.setenv("PIP_CERT", "")
    monkeypatch.setattr(CheckAvailableVersions, "_pages", {})
    return home


def pip_choice(venv, project, series, pre):
    requirement = project if series is None else f"{project}=={series}.*"
    command = [os.path.join(venv, "bin", "python"), "-m", "pip", "install", "--dry-run",
               "--quiet", "--report", "-", "--no-deps", "--ignore-installed", requirement]  # fmt: skip
    if pre:
        command.append("--pre")
    result = subprocess.run(
        command, capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL,
        env=dict(os.environ),
    )  # fmt: skip
    if result.returncode != 0:
        return None, result.stderr
    install = json.loads(result.stdout)["install"]
    return install[0]["metadata"]["version"], result.stderr


def ours(venv, project, series, pre):
    version = Version(series) if series else None
    return CheckAvailableVersions.get_latest_version(
        [project], version=version, pre=pre, venv=venv
    )[project]


# ---- layouts -------------------------------------------------------------------------------

PAGES = {
    # Requires-Python: 22.1.0 and 21.2.1 need a newer Python than 3.8.
    "quarn": [
        File("21.1.0"),
        File("21.2.0"),
        File("21.2.1", requires_python=">=3.9"),
        File("21.3.0", requires_python=">=3.6, <4"),
        File("22.1.0", requires_python=">=3.9"),
        File("22.2.0", requires_python="!!not a specifier"),
    ],  # fmt: skip
    # Wheels for other interpreters and platforms only, beside a few that fit.
    "quarn.core": [
        File("21.2.0"),
        File("21.2.3", tag="cp37-abi3-manylinux2014_x86_64.linux_x86_64"),
        File("21.2.5", tag="cp38-cp38-manylinux2014_x86_64.linux_x86_64"),
        File("21.3.0", tag="cp27-cp27m-win_amd64"),
        File("22.0.0", tag="py2-none-any"),
        File("22.1.0", tag="py3-none-macosx_11_0_arm64"),
        File("22.2.0", tag="cp312-abi3-win_amd64"),
    ],  # fmt: skip
    # Another project's files and invalid versions on the page.
    "quarn.alpha": [
        File("21.1.0"),
        File("9.0", name="other"),
        File("30.0", name="quarn.alpha.extra"),
        File("junk", filename="quarn_alpha-junk-py3-none-any.whl"),
        File("core-25.0", name="quarn-alpha", sdist=True),
    ],  # fmt: skip
    # Yanked, post, pre and development releases.
    "quarn.beta": [
        File("21.2.0"),
        File("21.2.0.post1"),
        File("21.2.1", yanked=True),
        File("21.3.0rc1"),
        File("21.3.0.dev2"),
        File("21.2.2.dev1"),
    ],  # fmt: skip
    # A series that exists only as a pre-release.
    "dravik": [File("21.1.0"), File("22.2.0rc1")],
    # Nothing but a pre-release.
    "brask.one": [File("22.2.0rc1")],
    # A series whose only release is yanked.
    "velk": [File("21.1.0"), File("21.2.0", yanked=True)],
}


@pytest.fixture(scope="session")
def layouts(tmp_path_factory):
    root = tmp_path_factory.mktemp("layouts")
    sample_index.make_pages(str(root), PAGES)
    server = sample_index.serve(str(root))
    yield server
    server.close()


# (project, series or None for the newest, pre, {target: expected}); "running" is any
# Python from 3.9 on.
CHOICES = [
    ("quarn", None, False, {"3.8": "22.2.0", "running": "22.2.0"}),  # bad specifier: ignored
    ("quarn", "22.1", False, {"3.8": None, "running": "22.1.0"}),
    ("quarn", "21.2", False, {"3.8": "21.2.0", "running": "21.2.1"}),
    ("quarn.core", None, False, {"3.8": "21.2.5", "running": "21.2.3"}),
    ("quarn.core", "22.1", False, {"3.8": None, "running": None}),
    ("quarn.alpha", None, False, {"3.8": "21.1.0", "running": "21.1.0"}),
    ("quarn.beta", None, False, {"3.8": "21.2.0.post1", "running": "21.2.0.post1"}),
    ("quarn.beta", "21.2", False, {"3.8": "21.2.0.post1", "running": "21.2.0.post1"}),
    ("quarn.beta", None, True, {"3.8": "21.3.0rc1", "running": "21.3.0rc1"}),
    ("quarn.beta", "21.2", True, {"3.8": "21.2.2.dev1", "running": "21.2.2.dev1"}),
    ("dravik", "22.2", True, {"3.8": "22.2.0rc1", "running": "22.2.0rc1"}),
    ("velk", "21.2", False, {"3.8": None, "running": None}),
    ("velk", None, False, {"3.8": "21.1.0", "running": "21.1.0"}),
]


@pytest.mark.parametrize(("project", "series", "pre", "expected"), CHOICES)
def test_the_choice_is_pips(
    layouts, target, environment, monkeypatch, project, series, pre, expected
):
    monkeypatch.setenv("PIP_INDEX_URL", layouts.url + "/simple/")
    want = expected["3.8" if target_is_38(target) else "running"]
    assert ours(target, project, series, pre) == want
    assert pip_choice(target, project, series, pre)[0] == want


def target_is_38(venv):
    python = os.path.join(venv, "bin", "python")
    out = subprocess.run([python, "-c", "import sys; print(sys.version_info[:2])"],
                         capture_output=True, text=True, check=True).stdout  # fmt: skip
    return out.strip() == "(3, 8)"


@pytest.mark.parametrize(
    ("project", "series", "pips", "hint"),
    [
        ("dravik", "22.2", None, "Only pre-releases match 22.2 (dravik 22.2.0rc1): add --pre"),
        # pip falls back on a pre-release for a bare name that has nothing else; our rule
        # keeps the stable line, and says why.
        ("brask.one", None, "22.2.0rc1",
         "Only pre-releases match a release (brask.one 22.2.0rc1): add --pre"),
    ],
)  # fmt: skip
def test_a_pre_release_only_match_names_pre(
    layouts, target, environment, monkeypatch, caplog, project, series, pips, hint
):
    monkeypatch.setenv("PIP_INDEX_URL", layouts.url + "/simple/")
    assert pip_choice(target, project, series, False)[0] == pips
    with caplog.at_level("WARNING"):
        assert ours(target, project, series, False) is None
    assert hint in caplog.text
    assert ours(target, project, series, True) == "22.2.0rc1"


def test_without_a_location_the_running_interpreter_is_the_target(
    layouts, environment, monkeypatch
):
    monkeypatch.setenv("PIP_INDEX_URL", layouts.url + "/simple/")
    if not glob.glob(os.path.join(sys.prefix, "lib", "*", "site-packages", "pip")):
        pytest.skip("the running environment has no pip")
    for project, series in [("quarn", None), ("quarn.core", None), ("quarn", "21.2")]:
        want = pip_choice(sys.prefix, project, series, False)[0]
        assert ours(None, project, series, False) == want


# ---- settings ------------------------------------------------------------------------------


@pytest.fixture(scope="session")
def pki(tmp_path_factory):
    pytest.importorskip("cryptography")
    return make_ca(tmp_path_factory.mktemp("pki"))


class Servers:
    """Index servers made on demand for one test, all closed at its end."""

    def __init__(self, tmp_path):
        self.tmp_path = tmp_path
        self.servers = []
        self.count = 0

    def root(self, releases):
        self.count += 1
        root = self.tmp_path / f"index{self.count}"
        sample_index.make_index(str(root), {"quarn": releases})
        return root

    def serve(self, releases, **options):
        server = sample_index.serve(str(self.root(releases)), **options)
        if server.url.startswith("https:"):
            # By name: pip 24.2's trust store cannot check a certificate for an IP address
            # (its HTTP library passes no host name for one).
            server.url = server.url.replace("127.0.0.1", "localhost")
        self.servers.append(server)
        return server

    def close(self):
        for server in self.servers:
            server.close()


@pytest.fixture
def servers(tmp_path):
    made = Servers(tmp_path)
    yield made
    made.close()


def tls_context(pki, client_required=False):
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(pki["server"])
    if client_required:
        context.verify_mode = ssl.CERT_REQUIRED
        context.load_verify_locations(pki["ca"])
    return context


def find_links_dir(tmp_path, releases):
    directory = tmp_path / "wheels"
    directory.mkdir(exist_ok=True)
    return directory, [sample_index.make_wheel(str(directory), "quarn", v) for v in releases]


def fake_keyring(tmp_path):
    """A `keyring` command on PATH that knows one password."""
    bin_dir = tmp_path / "keyring-bin"
    bin_dir.mkdir()
    script = bin_dir / "keyring"
    script.write_text(
        '#!/bin/sh\n[ "$1" = get ] && [ "$3" = user ] && echo s3cret && exit 0\nexit 1\n'
    )
    script.chmod(0o755)
    return str(bin_dir)


def setting_case(name, tmp_path, servers, pki, home):
    """The environment variables of one case, and the version both must choose."""
    if name == "find-links newer than the index":
        index = servers.serve(["21.1.0"])
        directory, _ = find_links_dir(tmp_path, ["21.3.0"])
        return {
            "PIP_INDEX_URL": index.url + "/simple/",
            "PIP_FIND_LINKS": str(directory),
        }, "21.3.0"
    if name == "no-index with a find-links directory":
        directory, _ = find_links_dir(tmp_path, ["21.1.0", "21.2.0"])
        return {"PIP_NO_INDEX": "1", "PIP_FIND_LINKS": f"file://{directory}"}, "21.2.0"
    if name == "no-index with a find-links page on the server":
        root = servers.root(["21.1.0", "22.1.0"])
        sample_index.make_links_page(str(root / "files"), sorted(os.listdir(root / "files")))
        page_server = sample_index.serve(str(root))
        servers.servers.append(page_server)
        return {
            "PIP_NO_INDEX": "yes",
            "PIP_FIND_LINKS": page_server.url + "/files/links.html",
        }, "22.1.0"
    if name == "an extra index holds the newest":
        index, extra = servers.serve(["21.1.0"]), servers.serve(["21.1.0", "22.1.0"])
        return {"PIP_INDEX_URL": index.url + "/simple/",
                "PIP_EXTRA_INDEX_URL": extra.url + "/simple/"}, "22.1.0"  # fmt: skip
    if name == "https with the test's CA as cert":
        index = servers.serve(["21.2.0"], context=tls_context(pki))
        return {"PIP_INDEX_URL": index.url + "/simple/", "PIP_CERT": pki["ca"]}, "21.2.0"
    if name == "https with the test's CA in REQUESTS_CA_BUNDLE":
        index = servers.serve(["21.2.0"], context=tls_context(pki))
        return {"PIP_INDEX_URL": index.url + "/simple/", "REQUESTS_CA_BUNDLE": pki["ca"]}, "21.2.0"
    if name == "https with a client certificate":
        index = servers.serve(["21.2.0"], context=tls_context(pki, client_required=True))
        return {"PIP_INDEX_URL": index.url + "/simple/", "PIP_CERT": pki["ca"],
                "PIP_CLIENT_CERT": pki["client"]}, "21.2.0"  # fmt: skip
    if name == "https from a trusted host without its CA":
        index = servers.serve(["21.2.0"], context=tls_context(pki))
        port = index.url.rsplit(":", 1)[1]
        return {"PIP_INDEX_URL": index.url + "/simple/",
                "PIP_TRUSTED_HOST": f"localhost:{port}"}, "21.2.0"  # fmt: skip
    if name == "basic auth from netrc":
        index = servers.serve(["21.1.0", "21.3.0"])
        netrc = home / ".netrc"
        netrc.write_text("machine 127.0.0.1 login user password s3cret\n")
        netrc.chmod(0o600)
        return {"PIP_INDEX_URL": index.url + "/auth/simple/"}, "21.3.0"
    if name == "basic auth from a keyring command":
        index = servers.serve(["21.1.0", "21.3.0"])
        host = index.url.split("//", 1)[1]
        path = fake_keyring(tmp_path) + os.pathsep + os.environ["PATH"]
        return {"PIP_INDEX_URL": f"http://user@{host}/auth/simple/",
                "PIP_KEYRING_PROVIDER": "subprocess", "PATH": path}, "21.3.0"  # fmt: skip
    if name in ("a proxy alone answers a made-up host", "a proxy from http_proxy"):
        proxy = servers.serve(["21.1.0", "22.1.0"], proxy_for=MADE_UP_HOST)
        env = {"PIP_INDEX_URL": f"http://{MADE_UP_HOST}/simple/", "PIP_TRUSTED_HOST": MADE_UP_HOST}
        if name == "a proxy from http_proxy":
            env.update(http_proxy=proxy.url, no_proxy="localhost")
        else:
            env["PIP_PROXY"] = proxy.url
        return env, "22.1.0"
    raise AssertionError(name)


SETTING_CASES = [
    "find-links newer than the index",
    "no-index with a find-links directory",
    "no-index with a find-links page on the server",
    "an extra index holds the newest",
    "https with the test's CA as cert",
    "https with the test's CA in REQUESTS_CA_BUNDLE",
    "https with a client certificate",
    "https from a trusted host without its CA",
    "basic auth from netrc",
    "basic auth from a keyring command",
    "a proxy alone answers a made-up host",
    "a proxy from http_proxy",
]
# pip releases that do not know a setting yet: their answer is not the oracle for it.
NEEDS_PIP = {"basic auth from a keyring command": (23, 1)}


@pytest.mark.parametrize("name", SETTING_CASES)
def test_pips_settings_reach_what_pip_reaches(
    name, target, environment, monkeypatch, tmp_path, servers, pki
):
    env, want = setting_case(name, tmp_path, servers, pki, environment)
    for key, value in env.items():
        monkeypatch.setenv(key, value)
    assert ours(target, "quarn", None, False) == want
    if pip_version(target) >= NEEDS_PIP.get(name, (0,)):
        choice, stderr = pip_choice(target, "quarn", None, False)
        assert choice == want, stderr


# ---- errors --------------------------------------------------------------------------------


@pytest.fixture
def stalled():
    """A server that accepts connections and never answers."""
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(16)
        yield f"http://127.0.0.1:{listener.getsockname()[1]}"


def error_case(name, servers, pki, stalled_url):
    if name == "a stalled server with a short timeout":
        return ({"PIP_INDEX_URL": stalled_url + "/simple/", "PIP_TIMEOUT": "0.3", "PIP_RETRIES": "1"},
                IndexUnavailable, ["no answer within 0.3 s", stalled_url + "/simple/"])  # fmt: skip
    if name == "a certificate pip does not trust":
        index = servers.serve(["21.2.0"], context=tls_context(pki))
        return ({"PIP_INDEX_URL": index.url + "/simple/", "PIP_RETRIES": "0"}, IndexUnavailable,
                ["certificate is not trusted", index.url + "/simple/"])  # fmt: skip
    if name == "cert under a machine bundle in REQUESTS_CA_BUNDLE":
        index = servers.serve(["21.2.0"], context=tls_context(pki))
        system = ssl.get_default_verify_paths().cafile or pki["server"]
        return ({"PIP_INDEX_URL": index.url + "/simple/", "PIP_CERT": pki["ca"], "PIP_RETRIES": "0",
                 "REQUESTS_CA_BUNDLE": system}, IndexUnavailable, ["certificate is not trusted"])  # fmt: skip
    if name == "plain http to a host that is not trusted":
        proxy = servers.serve(["21.2.0"], proxy_for=MADE_UP_HOST)
        return ({"PIP_INDEX_URL": f"http://{MADE_UP_HOST}/simple/", "PIP_PROXY": proxy.url},
                IndexUnavailable, [f"plain http to {MADE_UP_HOST} is not trusted", "trusted-host"])  # fmt: skip
    if name == "a product page no location has":
        index = servers.serve(["21.2.0"])
        return ({"PIP_INDEX_URL": index.url + "/no-such-path/", "PIP_FIND_LINKS": "/nonexistent-dir"},
                ProjectNotFound, ["quarn is on none of the package locations pip would use",
                                  index.url + "/no-such-path/", "/nonexistent-dir"])  # fmt: skip
    if name == "credentials that are wrong stay hidden":
        index = servers.serve(["21.2.0"])
        host = index.url.split("//", 1)[1]
        return ({"PIP_INDEX_URL": f"http://user:wr0ng@{host}/auth/simple/"}, IndexUnavailable,
                [f"http://***@{host}/auth/simple/", "HTTP status 401"])  # fmt: skip
    raise AssertionError(name)


@pytest.mark.parametrize("name", [
    "a stalled server with a short timeout",
    "a certificate pip does not trust",
    "cert under a machine bundle in REQUESTS_CA_BUNDLE",
    "plain http to a host that is not trusted",
    "a product page no location has",
    "credentials that are wrong stay hidden",
])  # fmt: skip
def test_where_pip_finds_nothing_the_error_names_what_is_wrong(
    name, target, environment, monkeypatch, servers, pki, stalled
):
    env, kind, parts = error_case(name, servers, pki, stalled)
    for key, value in env.items():
        monkeypatch.setenv(key, value)
    with pytest.raises(kind) as caught:
        ours(target, "quarn", None, False)
    message = str(caught.value)
    for part in parts:
        assert part in message
    assert "wr0ng" not in message and "s3cret" not in message
    assert "\n" not in message  # the host shows one line
    choice, _ = pip_choice(target, "quarn", None, False)
    assert choice is None


def test_index_locations_in_pips_order_redacted(environment, monkeypatch, tmp_path):
    monkeypatch.setenv("PIP_INDEX_URL", "http://user:pw@127.0.0.1:9/simple/")
    monkeypatch.setenv("PIP_EXTRA_INDEX_URL", "http://127.0.0.1:8/x/ http://127.0.0.1:8/y/")
    monkeypatch.setenv("PIP_FIND_LINKS", "wheels")
    monkeypatch.chdir(tmp_path)
    assert index_locations(None) == [
        "http://***@127.0.0.1:9/simple/", "http://127.0.0.1:8/x/", "http://127.0.0.1:8/y/",
        str(tmp_path / "wheels"),
    ]  # fmt: skip
    monkeypatch.setenv("PIP_NO_INDEX", "true")
    assert index_locations(None) == [str(tmp_path / "wheels")]


# ---- the choice under pip's settings: kinds of file, constraints, metadata -----------------


@pytest.fixture(scope="session")
def choice_layout(tmp_path_factory):
    from conftest import choice_pages

    root = tmp_path_factory.mktemp("choice-layout")
    sample_index.make_pages(str(root), choice_pages())
    server = sample_index.serve(str(root))
    yield server
    server.close()


TEAM_CONSTRAINTS = (
    "# the team's pins\n--trusted-host 127.0.0.1\n"
    "quarn!=23.0.0 \\\n    ; python_version >= '3.9'  # breaks there\n-c nested.txt\n"
)
# (what is set: variables, and files under the test's directory; the series asked for).
PIP_CHOICE_CASES = {
    "nothing set": ({}, None),
    "only-binary :all:": ({"PIP_ONLY_BINARY": ":all:"}, None),
    "only-binary :all: in a series with sdists alone": ({"PIP_ONLY_BINARY": ":all:"}, "22.3"),
    "no-binary of the project over only-binary :all: in a file": (
        {
            "PIP_CONFIG_FILE": "{tmp}/pip.conf",
            "pip.conf": "[global]\nonly-binary = :all:\n",
            "PIP_NO_BINARY": "Quarn",
        },
        None,
    ),  # fmt: skip
    "prefer-binary": ({"PIP_PREFER_BINARY": "1"}, None),
    "a constraint in a file of pip's": (
        {
            "PIP_CONFIG_FILE": "{tmp}/pip.conf",
            "pip.conf": "[install]\nconstraint = {tmp}/c.txt\n",
            "c.txt": "quarn<22.2\n",
        },
        None,
    ),  # fmt: skip
    "a constraint file with comments, options, a marker and a nested file": (
        {
            "PIP_CONSTRAINT": "{tmp}/team.txt",
            "team.txt": TEAM_CONSTRAINTS,
            "nested.txt": "QUARN >= 22.2\n",
        },
        None,
    ),  # fmt: skip
    "ignore-requires-python": ({"PIP_IGNORE_REQUIRES_PYTHON": "1"}, None),
}


@pytest.mark.parametrize("case", list(PIP_CHOICE_CASES))
def test_the_choice_under_pips_settings_is_pips(
    choice_layout, target, environment, monkeypatch, tmp_path, case
):
    settings, series = PIP_CHOICE_CASES[case]
    monkeypatch.setenv("PIP_INDEX_URL", choice_layout.url + "/simple/")
    for key, value in settings.items():
        value = value.replace("{tmp}", str(tmp_path))
        if "." in key:
            (tmp_path / key).write_text(value)
        else:
            monkeypatch.setenv(key, value)
    choice, stderr = pip_choice(target, "quarn", series, False)
    if choice is None and series is not None:
        # A release there is whose every file the settings forbid: said, naming the setting.
        from quarn.cli.commands.version.check_available import ReleaseForbidden

        with pytest.raises(ReleaseForbidden, match="which pip's setting only-binary forbids"):
            ours(target, "quarn", series, False)
        return
    assert ours(target, "quarn", series, False) == choice, stderr


def test_a_certificate_only_ssl_cert_file_names_is_trusted_as_the_targets_pip_trusts_it(
    target, environment, monkeypatch, servers, pki
):
    index = servers.serve(["21.2.0"], context=tls_context(pki))
    monkeypatch.setenv("PIP_INDEX_URL", index.url + "/simple/")
    monkeypatch.setenv("PIP_CONFIG_FILE", os.devnull)  # no `cert` of the machine's files
    monkeypatch.setenv("PIP_RETRIES", "0")
    monkeypatch.setenv("SSL_CERT_FILE", pki["ca"])
    monkeypatch.delenv("SSL_CERT_DIR", raising=False)
    locations = [target]
    if glob.glob(os.path.join(sys.prefix, "lib", "*", "site-packages", "pip")):
        locations.append(None)  # the running environment: its pip may be another release
    for venv in locations:
        monkeypatch.setattr(CheckAvailableVersions, "_pages", {})
        pips = pip_choice(venv or sys.prefix, "quarn", None, False)[0]
        version = pip_version(venv or sys.prefix)
        python = sys.version_info[:2] if venv is None or not target_is_38(venv) else (3, 8)
        # pip reads SSL_CERT_FILE through the system's trust store: from 24.2, on 3.10+.
        assert (pips == "21.2.0") is (version >= (24, 2) and python >= (3, 10)), pips
        if pips is None:
            with pytest.raises(IndexUnavailable, match="the certificate is not trusted"):
                ours(venv, "quarn", None, False)
        else:
            assert ours(venv, "quarn", None, False) == pips


# ---- a real pypiserver, whose pages never say Requires-Python ------------------------------


@pytest.fixture(scope="session")
def pypiserver(tmp_path_factory):
    """pypiserver (of the test extra) on 127.0.0.1, serving quarn 22.1.0 and 23.0.0, whose
    wheel alone says it requires Python 3.9; it never sends pip elsewhere for a project it
    lacks (--disable-fallback)."""
    command = os.path.join(os.path.dirname(sys.executable), "pypi-server")
    if not os.path.exists(command):
        pytest.skip("pypiserver is not installed here (it comes with the test extra)")
    packages = tmp_path_factory.mktemp("pypiserver-packages")
    for version, requires in [("22.1.0", None), ("23.0.0", ">=3.9")]:
        sample_index.make_wheel(
            str(packages), "quarn", version, requires_python=requires, padding=100_000
        )
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    server = subprocess.Popen(
        [command, "run", "--host", "127.0.0.1", "--port", str(port), "--disable-fallback",
         "--authenticate", ".", "--passwords", ".", "--log-stream", "none", str(packages)],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
    )  # fmt: skip
    try:
        for _ in range(600):  # until it listens: at most a minute
            if server.poll() is not None:
                pytest.fail(f"pypiserver ended at start: {server.stdout.read().decode()}")
            with socket.socket() as client:
                if client.connect_ex(("127.0.0.1", port)) == 0:
                    break
            time.sleep(0.1)
        else:
            pytest.fail("pypiserver did not listen within a minute")
        yield f"http://127.0.0.1:{port}"
    finally:
        server.terminate()
        server.wait(timeout=60)
        server.stdout.close()


def test_a_release_whose_metadata_alone_requires_a_newer_python_is_not_offered(
    pypiserver, target, environment, monkeypatch
):
    import http.client

    connection = http.client.HTTPConnection("127.0.0.1", int(pypiserver.rsplit(":", 1)[1]))
    connection.request("GET", "/simple/quarn/")
    page = connection.getresponse().read()
    connection.close()
    assert b"quarn-23.0.0-py3-none-any.whl" in page
    assert b"requires-python" not in page and b"metadata" not in page  # only the file says it
    monkeypatch.setenv("PIP_INDEX_URL", pypiserver + "/simple/")
    want = "22.1.0" if target_is_38(target) else "23.0.0"
    assert pip_choice(target, "quarn", None, False)[0] == want
    assert ours(target, "quarn", None, False) == want
    assert CheckAvailableVersions.get_all_available_versions(["quarn"], venv=target) == {
        "quarn": ["22.1.0"] if want == "22.1.0" else ["22.1.0", "23.0.0"]
    }
