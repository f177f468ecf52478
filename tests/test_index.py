"""The version index over a real package index on 127.0.0.1 (and as file://)."""

import io
import os
import socket
import sys

import pytest
from conftest import isolated_pip_environment, served_index
from packaging.version import Version
from sample_index import File, make_pages

from quarn.cli.commands.version import check_available
from quarn.cli.commands.version.check_available import (
    CheckAvailableVersions,
    IndexUnavailable,
    ProjectNotFound,
    RequiredPackageUnavailable,
)

PROJECTS = {
    "quarn": ["19.6.0", "19.6.2", "21.1.0", "22.1.0", "22.2.0rc1", "22.3.dev1", "junk"],
    "quarn.alpha": ["21.1.0", "1!1.0"],
    "quarn.beta": ["21.1.0", "21.2.0"],
}


@pytest.fixture(scope="module")
def index(tmp_path_factory):
    server = served_index(
        tmp_path_factory.mktemp("versions"), PROJECTS, [("quarn.beta", "21.2.0")]
    )
    yield server
    server.close()


@pytest.fixture(autouse=True)
def fresh(monkeypatch, tmp_path):
    monkeypatch.setattr(CheckAvailableVersions, "_pages", {})
    for key, value in isolated_pip_environment(tmp_path).items():
        monkeypatch.setenv(key, value)
    for key in [k for k in os.environ if k.startswith("PIP_") or k == "XDG_CONFIG_HOME"]:
        if key != "PIP_DISABLE_PIP_VERSION_CHECK":
            monkeypatch.delenv(key)


def use(monkeypatch, url):
    monkeypatch.setenv("PIP_INDEX_URL", url)


@pytest.fixture(params=["json", "html", "file"])
def any_form(request, index, monkeypatch):
    url = {"json": index.url + "/simple/", "html": index.url + "/html/simple/",
           "file": index.file_url}[request.param]  # fmt: skip
    use(monkeypatch, url)
    return request.param


def test_latest_versions_in_every_form_of_the_api(any_form):
    names = ["quarn", "Quarn_Alpha", "quarn", "quarn.beta", "nothere"]
    assert CheckAvailableVersions.get_latest_version(names) == {
        "quarn": "22.1.0",  # not the pre-release, not the invalid name
        "Quarn_Alpha": "1!1.0",
        "quarn.beta": "21.1.0",  # 21.2.0 is yanked
        "nothere": None,
    }


@pytest.mark.parametrize(
    ("version", "pre", "expected"),
    [
        ("19.6", False, "19.6.2"),
        ("22.1", False, "22.1.0"),
        ("22.2", False, None),
        ("22.2", True, "22.2.0rc1"),
        ("20.1", False, None),
        (None, True, "22.3.dev1"),
        ("1!1.0", False, None),
    ],
)
def test_a_requested_series_and_pre_releases(index, monkeypatch, version, pre, expected):
    use(monkeypatch, index.url + "/simple/")
    requested = Version(version) if version else None
    answer = CheckAvailableVersions.get_latest_version(["quarn"], version=requested, pre=pre)
    assert answer == {"quarn": expected}


def test_all_available_versions_ascending(any_form):
    assert CheckAvailableVersions.get_all_available_versions(["quarn", "quarn.beta"]) == {
        "quarn": ["19.6.0", "19.6.2", "21.1.0", "22.1.0"],
        "quarn.beta": ["21.1.0"],
    }
    assert CheckAvailableVersions.get_all_available_versions(["quarn"], pre=True)["quarn"][
        -2:
    ] == [
        "22.2.0rc1",
        "22.3.dev1",
    ]


def test_each_page_is_fetched_once_per_process(index, monkeypatch):
    use(monkeypatch, index.url + "/simple/")
    before = len(index.requests)
    CheckAvailableVersions.get_latest_version(["quarn", "quarn.alpha", "quarn"])
    CheckAvailableVersions.get_all_available_versions(["quarn"])
    assert sorted(index.requests[before:]) == ["/simple/quarn-alpha/", "/simple/quarn/"]


def test_extra_indexes_add_their_versions(index, monkeypatch, tmp_path):
    import sample_index

    other = tmp_path / "other"
    extra = sample_index.make_index(str(other), {"quarn": ["30.0.0"]})
    use(monkeypatch, index.url + "/simple/")
    monkeypatch.setenv("PIP_EXTRA_INDEX_URL", "file://" + extra)
    assert CheckAvailableVersions.get_latest_version(["quarn"]) == {"quarn": "30.0.0"}


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.mark.parametrize(
    ("path", "message"),
    [
        ("/garbage/simple/", "answered garbage"),
        ("/auth/simple/", "HTTP status 401"),
    ],
)
def test_index_errors_name_the_index_and_the_package(index, monkeypatch, path, message):
    use(monkeypatch, index.url + path)
    with pytest.raises(IndexUnavailable) as e:
        CheckAvailableVersions.get_latest_version(["quarn"])
    assert message in str(e.value)
    assert index.url + path + " for quarn" in str(e.value)


def test_a_required_package_no_location_has_is_an_error_and_an_optional_one_is_none(
    index, monkeypatch
):
    use(monkeypatch, index.url + "/nowhere-but-404-root/")
    assert CheckAvailableVersions.get_latest_version(["quarn.alpha", "nothere"]) == {
        "quarn.alpha": None,
        "nothere": None,
    }
    with pytest.raises(ProjectNotFound) as e:
        CheckAvailableVersions.get_latest_version(["quarn.alpha", "quarn.core"])
    assert str(e.value) == (
        "quarn.core is on none of the package locations pip would use: "
        + index.url
        + "/nowhere-but-404-root/"
    )


@pytest.mark.parametrize(
    ("where", "settings", "message"),
    [
        ("closed", {"PIP_RETRIES": "0"}, "Connection refused"),
        ("closed", {"PIP_RETRIES": "2"}, "Connection refused"),
        ("slow", {"PIP_TIMEOUT": "0.2", "PIP_RETRIES": "0"}, "no answer within 0.2 s"),
        ("slow", {"PIP_DEFAULT_TIMEOUT": "0.2", "PIP_RETRIES": "1"},
         "no answer within 0.2 s (tried 2 times)"),
    ],
)  # fmt: skip
def test_an_index_that_does_not_answer_is_a_clear_error(
    index, monkeypatch, where, settings, message
):
    url = (
        f"http://127.0.0.1:{closed_port()}/simple/"
        if where == "closed"
        else index.url + "/slow/simple/"
    )
    use(monkeypatch, url)
    for key, value in settings.items():
        monkeypatch.setenv(key, value)
    with pytest.raises(IndexUnavailable) as e:
        CheckAvailableVersions.get_latest_version(["quarn"])
    assert str(e.value) == f"cannot use the package index {url} for quarn: {message}"


def test_credentials_are_used_and_never_shown(index, monkeypatch):
    host = index.url.split("//")[1]
    use(monkeypatch, f"http://user:s3cret@{host}/auth/simple/")
    assert CheckAvailableVersions.get_latest_version(["quarn"]) == {"quarn": "22.1.0"}
    monkeypatch.setattr(CheckAvailableVersions, "_pages", {})
    use(monkeypatch, f"http://user:wr0ng@{host}/auth/simple/")
    with pytest.raises(IndexUnavailable) as e:
        CheckAvailableVersions.get_latest_version(["quarn"])
    assert "wr0ng" not in str(e.value) and "user" not in str(e.value)
    assert f"http://***@{host}/auth/simple/" in str(e.value)


def write(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    return path


def conf(url, section="global", key="index-url"):
    return f"[{section}]\n{key} = {url}\n"


def test_pip_precedence_of_configuration(monkeypatch, tmp_path):
    home = tmp_path
    venv = tmp_path / "venv"
    write(home / "no-global-config" / "pip" / "pip.conf", conf("http://global/"))
    assert check_available.index_urls(str(venv)) == ["http://global/"]
    write(home / ".config" / "pip" / "pip.conf", conf("http://user/"))
    assert check_available.index_urls(str(venv)) == ["http://user/"]
    write(venv / "pip.conf", conf("http://site/"))
    assert check_available.index_urls(str(venv)) == ["http://site/"]
    env_file = write(tmp_path / "env.conf", conf("http://env-file/"))
    monkeypatch.setenv("PIP_CONFIG_FILE", str(env_file))
    assert check_available.index_urls(str(venv)) == ["http://env-file/"]
    monkeypatch.setenv("PIP_INDEX_URL", "http://variable/")
    monkeypatch.setenv("PIP_EXTRA_INDEX_URL", "http://x/ http://y/")
    assert check_available.index_urls(str(venv)) == ["http://variable/", "http://x/", "http://y/"]


def test_an_existing_config_file_variable_keeps_the_user_file_out(monkeypatch, tmp_path):
    write(tmp_path / ".config" / "pip" / "pip.conf", conf("http://user/", key="extra-index-url"))
    env_file = write(tmp_path / "env.conf", conf("http://env-file/"))
    monkeypatch.setenv("PIP_CONFIG_FILE", str(env_file))
    assert check_available.index_urls(None) == ["http://env-file/"]


def test_install_section_wins_over_global_across_files(monkeypatch, tmp_path):
    venv = tmp_path / "venv"
    write(tmp_path / ".config" / "pip" / "pip.conf", conf("http://user-install/", "install"))
    write(venv / "pip.conf", conf("http://site-global/"))
    assert check_available.index_urls(str(venv)) == ["http://user-install/"]


def test_without_location_the_tools_own_environment_file_counts(monkeypatch, tmp_path):
    monkeypatch.setattr(check_available.sys, "prefix", str(tmp_path / "tool"))
    write(tmp_path / "tool" / "pip.conf", conf("http://tool-env/"))
    assert check_available.index_urls(None) == ["http://tool-env/"]


def test_devnull_turns_every_file_off_and_pip_default_is_asked(monkeypatch, tmp_path):
    from pip._internal.models.index import PyPI

    write(tmp_path / ".config" / "pip" / "pip.conf", conf("http://user/"))
    monkeypatch.setenv("PIP_CONFIG_FILE", os.devnull)
    assert check_available.index_urls(None) == [PyPI.simple_url]


def test_progress_shows_only_on_a_terminal_after_a_moment(monkeypatch):
    class Terminal(io.StringIO):
        def isatty(self):
            return True

    for stream, shown in [(Terminal(), True), (io.StringIO(), False)]:
        monkeypatch.setattr(check_available.sys, "stderr", stream)
        monkeypatch.setattr(check_available, "PROGRESS_AFTER_SECONDS", 0.0)
        progress = check_available._Progress(3)
        progress.update(2)
        progress.close()
        assert ("Looking up versions: 2/3" in stream.getvalue()) is shown


# ---- threads and imports --------------------------------------------------------------------

RACE_SCRIPT = """
import sys, threading
from quarn.cli.commands.version.check_available import CheckAvailableVersions
imports = []
def hook(event, args):
    if event == "import":
        imports.append((threading.current_thread().name, args[0]))
sys.addaudithook(hook)
names = sys.argv[1].split(",")
if sys.argv[2] == "prefetch":
    CheckAvailableVersions.prefetch(names)
answer = CheckAvailableVersions.get_latest_version(names)
assert answer["quarn"] == sys.argv[3], answer
in_pages = sorted({module for thread, module in imports if thread.startswith("index ")})
print(",".join(in_pages))
"""


@pytest.mark.parametrize(
    ("start", "path"),
    [
        ("prefetch", "/html/simple/"),
        ("lookup", "/simple/"),
        ("lookup", "choices"),  # each file's metadata read by a thread of its own
    ],
)
def test_no_page_thread_ever_imports_anything(index, choices, start, path, tmp_path):
    import subprocess
    import sys

    url, expected = index.url + path, "22.1.0"
    if path == "choices":
        url, expected = choices[0].url + "/simple/", "23.0.0" if sys.version_info >= (3, 9) else "22.3.0"  # fmt: skip
    env = isolated_pip_environment(tmp_path, PIP_INDEX_URL=url)
    names = ",".join(["quarn", "quarn.alpha", "quarn.beta"] + [f"nothere{i}" for i in range(30)])
    result = subprocess.run(
        [sys.executable, "-c", RACE_SCRIPT, names, start, expected],
        env=env, capture_output=True, text=True, timeout=120,
    )  # fmt: skip
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == ""


def test_prefetch_returns_at_once_and_sets_up_off_the_main_thread(index, monkeypatch):
    import threading

    use(monkeypatch, index.url + "/simple/")
    seen = []
    release = threading.Event()

    class Setup(check_available._Setup):
        def __init__(self, venv):
            seen.append(threading.current_thread() is threading.main_thread())
            release.wait(30)
            super().__init__(venv)

    monkeypatch.setattr(check_available, "_Setup", Setup)
    CheckAvailableVersions.prefetch(["quarn"], None)  # returns while the set-up waits
    release.set()
    assert CheckAvailableVersions.get_latest_version(["quarn"]) == {"quarn": "22.1.0"}
    assert seen == [False]  # made once, by the prefetching thread


# ---- settings and target, unit by unit ------------------------------------------------------


@pytest.mark.parametrize(
    ("variables", "expected"),
    [
        ({"PIP_DEFAULT_TIMEOUT": "2.5", "PIP_RETRIES": "1"}, {"timeout": 2.5, "retries": 1}),
        ({"PIP_TIMEOUT": "3"}, {"timeout": 3.0, "retries": 5}),
        ({"PIP_NO_INDEX": "yes", "PIP_FIND_LINKS": "/a /b"},
         {"no_index": True, "find_links": ["/a", "/b"]}),
        ({"PIP_NO_INDEX": "off"}, {"no_index": False}),
        ({"PIP_TRUSTED_HOST": "a b:81", "PIP_PROXY": "http://p:3128"},
         {"trusted_hosts": ["a", "b:81"], "proxy": "http://p:3128"}),
    ],
)  # fmt: skip
def test_pip_settings_by_any_of_their_names(monkeypatch, variables, expected):
    from quarn.cli.pip_settings import Settings

    for key, value in variables.items():
        monkeypatch.setenv(key, value)
    settings = Settings(None)
    assert {key: getattr(settings, key) for key in expected} == expected


def test_an_empty_value_sets_nothing_as_pip_drops_it(monkeypatch, tmp_path):
    from quarn.cli.pip_settings import Settings

    venv = tmp_path / "venv"
    write(venv / "pip.conf", "[global]\ncert = /file.pem\ntimeout = 9\n[install]\ntimeout =\n")
    monkeypatch.setenv("PIP_CERT", "")
    settings = Settings(str(venv))
    assert (settings.cert, settings.timeout) == ("/file.pem", 9.0)


def test_an_install_section_alias_wins_over_a_global_one(tmp_path):
    from quarn.cli.pip_settings import Settings

    venv = tmp_path / "venv"
    write(venv / "pip.conf", "[global]\ntimeout = 9\n[install]\ndefault-timeout = 4\n")
    assert Settings(str(venv)).timeout == 4.0


@pytest.mark.parametrize(
    ("cfg", "pythons", "expected"),
    [
        ("home = /usr/bin\nversion = 3.8.18\n", ["python3.8"], ((3, 8, 18), "cpython", False)),
        ("version_info = 3.12.1.final.0\nimplementation = CPython\n", [],
         ((3, 12, 1), "cpython", False)),
        ("home = /x\n", ["python3.13t"], ((3, 13, 0), "cpython", True)),
        ("version_info = 3.10.14.final.0\nimplementation = PyPy\n", [],
         ((3, 10, 14), "pypy", False)),
    ],
)  # fmt: skip
def test_the_target_interpreter_is_read_from_the_environment(tmp_path, cfg, pythons, expected):
    from quarn.cli.pip_settings import target_of

    write(tmp_path / "pyvenv.cfg", cfg)
    for name in pythons:
        write(tmp_path / "bin" / name, "")
    target = target_of(str(tmp_path))
    assert (target.version, target.implementation, target.threaded) == expected


@pytest.mark.parametrize(
    ("pip", "proxy", "bundle", "expected"),
    [
        ("23.0.1", None, "/env.pem", "/env.pem"),  # the variable wins over `cert`
        ("23.2.1", "http://p:1", "/env.pem", "/env.pem"),
        ("24.2", "http://p:1", "/env.pem", "/cert.pem"),  # a proxy turns the variables off
        ("24.2", None, None, "/cert.pem"),
    ],
)
def test_the_ca_bundle_as_the_targets_pip_chooses_it(
    tmp_path, monkeypatch, pip, proxy, bundle, expected
):
    from quarn.cli.pip_settings import Settings

    venv = tmp_path / "venv"
    (venv / "lib" / "python3.11" / "site-packages" / f"pip-{pip}.dist-info").mkdir(parents=True)
    monkeypatch.setenv("PIP_CERT", "/cert.pem")
    monkeypatch.delenv("CURL_CA_BUNDLE", raising=False)
    if bundle:
        monkeypatch.setenv("REQUESTS_CA_BUNDLE", bundle)
    else:
        monkeypatch.delenv("REQUESTS_CA_BUNDLE", raising=False)
    if proxy:
        monkeypatch.setenv("PIP_PROXY", proxy)
    assert Settings(str(venv)).ca_bundle() == expected


@pytest.mark.parametrize(
    ("host", "no_proxy", "bypassed"),
    [
        ("index.example.invalid", "example.invalid", True),
        ("index.example.invalid", ".example.invalid", True),
        ("notexample.invalid", "example.invalid", False),
        ("10.1.2.3", "10.0.0.0/8", True),
        ("10.1.2.3", "11.0.0.0/8,localhost", False),
        ("anything.invalid", "*", True),
    ],
)
def test_no_proxy_as_pips_http_library_reads_it(host, no_proxy, bypassed):
    from quarn.cli.commands.version._http import _bypassed

    assert _bypassed(host, None, no_proxy) is bypassed


# ---- pip's rules by the target's pip release ------------------------------------------------


@pytest.mark.parametrize(
    ("pip", "python", "trust_env", "system_trust"),
    [
        ("24.1.2", "3.12.1", True, False),  # before 24.2: the environment wins over `proxy`
        ("24.2", "3.12.1", False, True),
        ("24.2b1", "3.10.0", False, True),  # a pre-release carries its release's rules
        ("25.0", "3.9.18", False, False),  # the system's trust store needs Python 3.10
        (None, "3.12.1", False, True),  # no pip found: the newest rules
    ],
)
def test_pips_rules_follow_the_targets_pip_release(tmp_path, monkeypatch, pip, python,
                                                   trust_env, system_trust):  # fmt: skip
    from quarn.cli.pip_settings import Settings

    venv = tmp_path / "venv"
    write(venv / "pyvenv.cfg", f"version = {python}\n")
    site = venv / "lib" / f"python{python.rsplit('.', 1)[0]}" / "site-packages"
    (site / "packaging-24.0.dist-info").mkdir(parents=True)
    if pip is not None:
        (site / f"pip-{pip}.dist-info").mkdir()
    monkeypatch.setenv("PIP_PROXY", "http://127.0.0.1:1")
    settings = Settings(str(venv))
    assert (settings.trust_env, settings.system_trust) == (trust_env, system_trust)


# ---- retries, against a server that answers each path with the statuses it is given ----------


class StatusServer:
    """A loopback server: each path answers the statuses set for it, one per request,
    then a project page with quarn 22.1.0."""

    def __init__(self):
        import http.server
        import threading

        self.statuses = {}
        self.requests = []
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):  # noqa: N802
                owner.requests.append(self.path)
                pending = owner.statuses.get(self.path, [])
                status = pending.pop(0) if pending else 200
                body = PAGE if status == 200 else b"not now"
                self.send_response(status)
                self.send_header("Content-Type", JSON_TYPE if status == 200 else "text/plain")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join()


JSON_TYPE = "application/vnd.pypi.simple.v1+json"
PAGE = (
    b'{"meta": {"api-version": "1.0"}, "name": "quarn", "files": [{"filename": '
    b'"quarn-22.1.0-py3-none-any.whl", "url": "/files/quarn-22.1.0-py3-none-any.whl", '
    b'"hashes": {}, "requires-python": ">=3.8"}]}'
)


@pytest.fixture(scope="module")
def status_server():
    server = StatusServer()
    yield server
    server.close()


@pytest.fixture
def flaky(status_server, monkeypatch):
    """The status server with nothing pending, and the back-off's sleeps recorded."""
    from quarn.cli.commands.version import _http

    status_server.statuses.clear()
    status_server.requests.clear()
    status_server.sleeps = []
    monkeypatch.setattr(_http.time, "sleep", status_server.sleeps.append)
    return status_server


def get(url):
    from quarn.cli.commands.version._http import Client
    from quarn.cli.pip_settings import Settings

    return Client(Settings(None), [url]).get(url, check_available.ACCEPT).status


@pytest.mark.parametrize("status", [500, 502, 503, 520, 527])
def test_the_statuses_pip_retries_are_retried_with_pips_back_off(flaky, status):
    flaky.statuses["/simple/quarn/"] = [status] * 5  # the default retries: 5
    assert get(flaky.url + "/simple/quarn/") == 200
    assert flaky.requests == ["/simple/quarn/"] * 6
    assert flaky.sleeps == [0.5, 1.0, 2.0, 4.0]  # none before the first retry


@pytest.mark.parametrize("status", [404, 501, 504])
def test_other_statuses_are_answered_at_once(flaky, status):
    flaky.statuses["/simple/quarn/"] = [status]
    assert get(flaky.url + "/simple/quarn/") == status
    assert flaky.requests == ["/simple/quarn/"]
    assert flaky.sleeps == []


def test_the_back_off_stops_growing_at_two_minutes(flaky, monkeypatch):
    monkeypatch.setenv("PIP_RETRIES", "11")
    flaky.statuses["/simple/quarn/"] = [503] * 11
    assert get(flaky.url + "/simple/quarn/") == 200
    assert flaky.sleeps == [0.5, 1.0, 2.0, 4.0, 8.0, 16.0, 32.0, 64.0, 120.0, 120.0]


@pytest.mark.parametrize(("retries", "failures"), [("0", 0), ("0", 1), ("2", 2), ("2", 3)])
def test_the_lookup_retries_as_often_as_pips_retries_setting_says(
    flaky, monkeypatch, retries, failures
):
    url = flaky.url + "/simple/"
    use(monkeypatch, url)
    monkeypatch.setenv("PIP_RETRIES", retries)
    flaky.statuses["/simple/quarn/"] = [502] * failures
    if failures <= int(retries):
        assert CheckAvailableVersions.get_latest_version(["quarn"]) == {"quarn": "22.1.0"}
    else:
        with pytest.raises(IndexUnavailable) as e:
            CheckAvailableVersions.get_latest_version(["quarn"])
        assert str(e.value) == f"cannot use the package index {url} for quarn: HTTP status 502"
    assert len(flaky.requests) == min(failures, int(retries)) + 1


# ---- what an environment's files say ---------------------------------------------------------


def made_by(tool, path):
    """A real environment made by `tool` (venv or virtualenv) with the running Python."""
    import subprocess
    import sys

    if tool == "venv":
        command = [sys.executable, "-m", "venv", "--without-pip", str(path)]
    else:
        command = [sys.executable, "-m", "virtualenv", "--no-seed", "--no-periodic-update",
                   "--quiet", str(path)]  # fmt: skip
    env = dict(os.environ, VIRTUALENV_OVERRIDE_APP_DATA=str(path.parent / "app-data"))
    subprocess.run(command, check=True, timeout=300, env=env)
    return str(path)


@pytest.mark.parametrize("tool", ["venv", "virtualenv"])
def test_a_real_environment_is_read_as_its_interpreter_sees_itself(tmp_path, tool):
    import subprocess
    import sys

    from quarn.cli import venv_config

    location = made_by(tool, tmp_path / "env")
    code = "import sys, sysconfig; print(sys.version_info[:3], [sysconfig.get_path('purelib')])"
    seen = subprocess.run([os.path.join(location, "bin", "python"), "-c", code],
                          capture_output=True, text=True, check=True).stdout  # fmt: skip
    assert seen.strip() == f"{tuple(sys.version_info[:3])} {venv_config.site_packages(location)}"
    assert venv_config.python_version(location) == tuple(sys.version_info[:3])


@pytest.mark.parametrize(
    ("cfg", "expected"),
    [
        ("version = 3.8.18\n", (3, 8, 18)),  # venv
        ("version_info = 3.12.1.final.0\nversion = 3.12.1\n", (3, 12, 1)),  # virtualenv
        ("version_info = 3.13.0\n", (3, 13, 0)),  # version_info alone
        ("VERSION = 3.9\n", (3, 9, 0)),  # no micro
        ("version = 3.11.7\nversion_info = 3.12.1.final.0\n", (3, 12, 1)),  # version_info wins
        ("version_info = garbage\nversion = 3.10.2\n", (3, 10, 2)),
        ("home = /usr/bin\n", None),
        ("version = 3\n", None),
    ],
)
def test_the_python_version_of_pyvenv_cfg(tmp_path, cfg, expected):
    from quarn.cli import venv_config

    write(tmp_path / "pyvenv.cfg", cfg)
    assert venv_config.python_version(str(tmp_path)) == expected


def test_site_packages_own_interpreter_first_lib_before_lib64_each_once(tmp_path):
    from quarn.cli import venv_config

    write(tmp_path / "pyvenv.cfg", "version = 3.12.1\n")
    for relative in ["lib/python3.11", "lib/python3.12", "lib64/python3.12", "lib64/pypy3.10",
                     "lib/python3.13t"]:  # fmt: skip
        (tmp_path / relative / "site-packages").mkdir(parents=True)
    (tmp_path / "lib" / "python3.9").mkdir()  # no site-packages in it
    expected = ["lib/python3.12", "lib64/python3.12", "lib/python3.11", "lib/python3.13t",
                "lib64/pypy3.10"]  # fmt: skip
    assert venv_config.site_packages(str(tmp_path)) == [
        str(tmp_path / relative / "site-packages") for relative in expected
    ]
    # lib64 -> lib, as venv makes it: each directory once, by its lib/ name.
    other = tmp_path / "other"
    (other / "lib" / "python3.12" / "site-packages").mkdir(parents=True)
    (other / "lib64").symlink_to("lib")
    assert venv_config.site_packages(str(other)) == [str(other / "lib/python3.12/site-packages")]


# ---- the version pip would take: kinds of file, constraints, Requires-Python --------------


@pytest.fixture(scope="module")
def choices(tmp_path_factory):
    """The choice layout (conftest.choice_pages) served twice: with and without ranges."""
    import sample_index
    from conftest import choice_pages

    root = tmp_path_factory.mktemp("choices")
    sample_index.make_pages(str(root), choice_pages())
    servers = sample_index.serve(str(root)), sample_index.serve(str(root), ranges=False)
    servers[0].root = root
    yield servers
    for server in servers:
        server.close()


def target(tmp_path, python):
    """A location that passes for an environment of Python `python` to the index."""
    venv = tmp_path / f"venv-{python}"
    write(venv / "pyvenv.cfg", f"home = /usr/bin\nversion = {python}.0\n")
    return str(venv)


# (what is set, {target Python: (the version chosen, every version pip could take)}).
# Files: `{tmp}` is the test's directory; "pip.conf" is the environment's own file.
NEWEST = {"3.8": ("22.3.0", "21.1.0 21.2.0 22.2.0 22.3.0"),
          "3.12": ("23.0.0", "21.1.0 21.2.0 22.1.0 22.3.0 23.0.0")}  # fmt: skip
WHEELS = {"3.8": ("22.2.0", "21.1.0 21.2.0 22.2.0"), "3.12": ("22.1.0", "21.1.0 21.2.0 22.1.0")}
SDISTS = {"3.8": ("22.3.0", "22.3.0"), "3.12": ("23.0.0", "22.3.0 23.0.0")}
CHOICE_CASES = {
    "nothing set": ({}, NEWEST),
    "only-binary :all:": ({"PIP_ONLY_BINARY": ":all:"}, WHEELS),
    "only-binary names the project spelt otherwise": ({"PIP_ONLY_BINARY": "other,Quarn"}, WHEELS),
    "only-binary of another project": ({"PIP_ONLY_BINARY": "quarn-core"}, NEWEST),
    ":none: clears what :all: set": ({"PIP_ONLY_BINARY": ":all:,:none:"}, NEWEST),
    "no-binary :all:": ({"PIP_NO_BINARY": ":all:"}, SDISTS),
    "only-binary of the project after no-binary :all:": (
        {"pip.conf": "[global]\nno-binary = :all:\n[install]\nonly-binary = quarn\n"}, WHEELS),
    "no-binary of the project by a variable over only-binary :all: in a file": (
        {"pip.conf": "[global]\nonly-binary = :all:\n", "PIP_NO_BINARY": "QUARN"}, SDISTS),
    "prefer-binary: the newest with a wheel over a newer sdist": (
        {"PIP_PREFER_BINARY": "yes"}, {"3.8": ("22.2.0", NEWEST["3.8"][1]),
                                       "3.12": ("22.1.0", NEWEST["3.12"][1])}),
    "prefer-binary set in a file": (
        {"pip.conf": "[install]\nprefer_binary = true\n"},
        {"3.8": ("22.2.0", NEWEST["3.8"][1]), "3.12": ("22.1.0", NEWEST["3.12"][1])}),
    "a constraint below 22.2": (
        {"PIP_CONSTRAINT": "{tmp}/below.txt", "below.txt": "quarn<22.2\n"},
        {"3.8": ("21.2.0", "21.1.0 21.2.0"), "3.12": ("22.1.0", "21.1.0 21.2.0 22.1.0")}),
    "a constraint file with comments, options, a marker and a nested file": (
        {"pip.conf": "[global]\nconstraint = {tmp}/team.txt\n",
         "team.txt": "# the team's pins\n\n--trusted-host 127.0.0.1\n"
                     "quarn!=23.0.0 \\\n    ; python_version >= '3.9'  # breaks there\n"
                     "other-project<1\n-c nested/more.txt\n",
         "nested/more.txt": "QUARN >= 22.2  # and nothing older\n"},
        {"3.8": ("22.3.0", "22.2.0 22.3.0"), "3.12": ("22.3.0", "22.3.0")}),
    "two constraint files in the variable, one naming a variable": (
        {"PIP_CONSTRAINT": "{tmp}/a.txt {tmp}/b.txt", "a.txt": "quarn<${QUARN_TOP}\n",
         "b.txt": "quarn>21.1.0\n", "QUARN_TOP": "22.2"},
        {"3.8": ("21.2.0", "21.2.0"), "3.12": ("22.1.0", "21.2.0 22.1.0")}),
    "ignore-requires-python": ({"PIP_IGNORE_REQUIRES_PYTHON": "1"},
        {p: ("24.0.0", "21.1.0 21.2.0 22.1.0 22.2.0 22.3.0 23.0.0 24.0.0") for p in NEWEST}),
}  # fmt: skip


def set_up(monkeypatch, tmp_path, venv, settings):
    """Writes the case's files and sets its variables."""
    for key, value in settings.items():
        value = value.replace("{tmp}", str(tmp_path))
        if key == "pip.conf":
            write(tmp_path / os.path.basename(venv) / "pip.conf", value)
        elif "." in key:
            write(tmp_path / key, value)
        else:
            monkeypatch.setenv(key, value)


@pytest.mark.parametrize("python", ["3.8", "3.12"])
@pytest.mark.parametrize("case", list(CHOICE_CASES))
def test_the_choice_follows_pips_settings(choices, monkeypatch, tmp_path, case, python):
    settings, expected = CHOICE_CASES[case]
    venv = target(tmp_path, python)
    use(monkeypatch, choices[0].url + "/simple/")
    set_up(monkeypatch, tmp_path, venv, settings)
    chosen, every = expected[python]
    assert CheckAvailableVersions.get_latest_version(["quarn"], venv=venv) == {"quarn": chosen}
    assert CheckAvailableVersions.get_all_available_versions(["quarn"], venv=venv) == {
        "quarn": every.split()
    }


@pytest.mark.parametrize("form", ["json", "html", "file", "find-links"])
@pytest.mark.parametrize(("python", "settings", "expected"), [
    ("3.8", {}, "22.3.0"), ("3.12", {}, "23.0.0"),
    ("3.8", {"PIP_ONLY_BINARY": ":all:"}, "22.2.0"), ("3.12", {"PIP_ONLY_BINARY": ":all:"}, "22.1.0"),
])  # fmt: skip
def test_a_files_metadata_is_read_in_every_form_of_location(
    choices, monkeypatch, tmp_path, form, python, settings, expected
):
    served = choices[0]
    venv = target(tmp_path, python)
    if form == "find-links":
        monkeypatch.setenv("PIP_NO_INDEX", "1")
        monkeypatch.setenv("PIP_FIND_LINKS", str(served.root / "files"))
    else:
        use(monkeypatch, {"json": served.url + "/simple/", "html": served.url + "/html/simple/",
                          "file": f"file://{served.root}/simple/"}[form])  # fmt: skip
    set_up(monkeypatch, tmp_path, venv, settings)
    assert CheckAvailableVersions.get_latest_version(["quarn"], venv=venv) == {"quarn": expected}


def file_requests(server, before):
    return [path.rsplit("/", 1)[1] for path in server.requests[before:] if "/files/" in path]


@pytest.mark.parametrize(("python", "settings", "path", "expected", "read"), [
    # Newest first, as far as the first that admits the target, each file once.
    ("3.12", {}, "/simple/", "23.0.0", ["quarn-24.0.0-py3-none-any.whl", "quarn-23.0.0.tar.gz"]),
    ("3.12", {"PIP_PREFER_BINARY": "1"}, "/simple/", "22.1.0",
     ["quarn-24.0.0-py3-none-any.whl", "quarn-22.2.0-py3-none-any.whl.metadata",
      "quarn-22.1.0-py3-none-any.whl"]),
    # The page names a metadata file (core-metadata): that rather than the wheel.
    ("3.8", {"PIP_ONLY_BINARY": ":all:"}, "/simple/", "22.2.0",
     ["quarn-24.0.0-py3-none-any.whl", "quarn-22.2.0-py3-none-any.whl.metadata"]),
    # data-dist-info-metadata, the older name, on an HTML page; a JSON page without it.
    ("3.8", {"PIP_CONSTRAINT": "{tmp}/c.txt", "c.txt": "quarn<22\n"}, "/html/simple/",
     "21.2.0", ["quarn-21.2.0-py3-none-any.whl.metadata"]),
    ("3.8", {"PIP_CONSTRAINT": "{tmp}/c.txt", "c.txt": "quarn<22\n"}, "/simple/",
     "21.2.0", ["quarn-21.2.0-py3-none-any.whl"]),
    ("3.8", {"PIP_IGNORE_REQUIRES_PYTHON": "1"}, "/simple/", "24.0.0", []),
])  # fmt: skip
def test_metadata_is_read_only_as_far_as_the_choice_needs(
    choices, monkeypatch, tmp_path, python, settings, path, expected, read
):
    served = choices[0]
    venv = target(tmp_path, python)
    use(monkeypatch, served.url + path)
    set_up(monkeypatch, tmp_path, venv, settings)
    before = len(served.requests)
    assert CheckAvailableVersions.get_latest_version(["quarn"], venv=venv) == {"quarn": expected}
    CheckAvailableVersions.get_latest_version(["quarn"], venv=venv)  # read once per process
    assert sorted(file_requests(served, before)) == sorted(read)


@pytest.mark.parametrize(("ranges", "tail", "answers"), [
    (True, None, [206]),  # the tail holds the zip's directory and the dist-info
    (True, 64, [206, 206, 206]),  # a tail too short: the parts before it, as they are read
    (False, None, [200]),  # a server without ranges: the whole file
])  # fmt: skip
def test_a_wheel_on_a_server_is_read_from_its_tail(
    choices, monkeypatch, tmp_path, ranges, tail, answers
):
    from quarn.cli.commands.version import _metadata

    served = choices[0] if ranges else choices[1]
    if tail:
        monkeypatch.setattr(_metadata, "TAIL_BYTES", tail)
    venv = target(tmp_path, "3.12")
    use(monkeypatch, served.url + "/simple/")
    monkeypatch.setenv("PIP_CONSTRAINT", str(write(tmp_path / "c.txt", "quarn<22.2\n")))
    monkeypatch.setenv("PIP_ONLY_BINARY", ":all:")
    before = len(served.answers)
    assert CheckAvailableVersions.get_latest_version(["quarn"], venv=venv) == {"quarn": "22.1.0"}
    wheel = "/files/quarn-22.1.0-py3-none-any.whl"
    seen = [status for path, status in served.answers[before:] if path == wheel]
    assert seen[: len(answers)] == answers and len(seen) >= len(answers)
    if tail is None:
        assert seen == answers


@pytest.mark.parametrize(("files", "message"), [
    ({}, "cannot read the constraint file {tmp}/missing.txt: No such file or directory"),
    ({"c.txt": "-c missing.txt\n"},
     "cannot read the constraint file {tmp}/missing.txt: No such file or directory"),
    ({"c.txt": "# fine\nquarn<<22\n"},
     "the constraint file {tmp}/c.txt, line 2: 'quarn<<22' is no requirement"),
])  # fmt: skip
def test_a_constraint_file_pip_cannot_read_is_an_error_in_one_line(
    choices, monkeypatch, tmp_path, files, message
):
    from quarn.cli.pip_settings import SettingsError

    use(monkeypatch, choices[0].url + "/simple/")
    for name, text in files.items():
        write(tmp_path / name, text)
    monkeypatch.setenv("PIP_CONSTRAINT", str(tmp_path / ("c.txt" if files else "missing.txt")))
    with pytest.raises(SettingsError) as caught:
        CheckAvailableVersions.get_latest_version(["quarn"], venv=target(tmp_path, "3.12"))
    assert str(caught.value).startswith(message.replace("{tmp}", str(tmp_path)))
    assert "\n" not in str(caught.value)


def test_an_option_line_pip_applies_from_a_constraint_file_is_told(
    choices, monkeypatch, tmp_path, caplog
):
    use(monkeypatch, choices[0].url + "/simple/")
    constraints = write(tmp_path / "c.txt", "quarn<22\n--index-url http://127.0.0.1:9/x/\n")
    monkeypatch.setenv("PIP_CONSTRAINT", str(constraints))
    venv = target(tmp_path, "3.12")
    with caplog.at_level("WARNING"):
        assert CheckAvailableVersions.get_latest_version(["quarn"], venv=venv) == {
            "quarn": "21.2.0"
        }
    assert caplog.messages == [
        f"The constraint file {constraints} sets '--index-url http://127.0.0.1:9/x/' (line 2), "
        "which pip applies too: the versions offered do not follow it."
    ]


def test_a_file_whose_metadata_cannot_be_read_is_an_error_naming_it(monkeypatch, tmp_path):
    import sample_index
    from sample_index import File

    sample_index.make_pages(str(tmp_path / "bad"), {"quarn": [File("21.1.0")]})
    wheel = tmp_path / "bad" / "files" / "quarn-21.1.0-py3-none-any.whl"
    wheel.write_bytes(b"no zip at all")
    use(monkeypatch, f"file://{tmp_path}/bad/simple/")
    with pytest.raises(IndexUnavailable) as caught:
        CheckAvailableVersions.get_latest_version(["quarn"], venv=target(tmp_path, "3.12"))
    assert str(caught.value) == (
        f"cannot read the metadata of quarn 21.1.0 (file://{wheel}): "
        "quarn-21.1.0-py3-none-any.whl is not an archive pip can read (File is not a zip file)"
    )


@pytest.mark.parametrize(("values", "no_binary", "only_binary"), [
    ([("no-binary", "a,B_c")], {"a", "b-c"}, set()),
    ([("no-binary", "a"), ("only-binary", "a,b")], set(), {"a", "b"}),  # the last list wins
    ([("no-binary", "a"), ("only-binary", ":all:")], set(), {":all:"}),  # :all: clears both
    ([("only-binary", ":all:,x")], set(), {":all:"}),  # and covers what follows it
    ([("only-binary", ":all:,:none:,x")], set(), {"x"}),
    ([("no-binary", ":all:"), ("only-binary", "x")], {":all:"}, {"x"}),
    ([("no-binary", "a"), ("no-binary", ":none:")], set(), set()),
])  # fmt: skip
def test_no_binary_and_only_binary_are_applied_as_pip_applies_them(values, no_binary, only_binary):
    from quarn.cli.pip_settings import FormatControl

    control = FormatControl()
    for setting, value in values:
        control.add(setting, value)
    assert (control.no_binary, control.only_binary) == (no_binary, only_binary)


# ---- the certificates the target's pip trusts ------------------------------------------------


@pytest.fixture(scope="module")
def https_index(tmp_path_factory):
    """An index on https://localhost, whose certificate only the test's own CA signs."""
    import ssl

    import sample_index
    from conftest import make_ca

    pytest.importorskip("cryptography")
    pki = make_ca(tmp_path_factory.mktemp("pki"))
    root = tmp_path_factory.mktemp("https-index")
    sample_index.make_index(str(root), {"quarn": ["21.2.0"]})
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(pki["server"])
    server = sample_index.serve(str(root), context=context)
    server.url = server.url.replace("127.0.0.1", "localhost")
    server.ca = pki["ca"]
    yield server
    server.close()


@pytest.mark.parametrize(("pip", "python", "variables", "trusted"), [
    ("23.0.1", "3.11", {"SSL_CERT_FILE": "{ca}"}, False),  # pip's own bundle alone
    ("24.2", "3.11", {"SSL_CERT_FILE": "{ca}"}, True),  # the system's store reads it
    ("24.2", "3.9", {"SSL_CERT_FILE": "{ca}"}, False),  # that store needs Python 3.10
    ("24.2", "3.11", {"SSL_CERT_FILE": "{ca}", "PIP_USE_DEPRECATED": "legacy-certs"}, False),
    ("23.0.1", "3.11", {"PIP_CERT": "{ca}"}, True),
    ("23.0.1", "3.11", {"CURL_CA_BUNDLE": "{ca}"}, True),
    ("24.2", "3.9", {"REQUESTS_CA_BUNDLE": "{ca}", "PIP_CERT": "/nonexistent.pem"}, True),
    ("24.2", "3.12", {"PIP_CERT": "{ca}", "SSL_CERT_FILE": "/nonexistent.pem"}, True),
])  # fmt: skip
def test_only_the_certificates_the_targets_pip_trusts_are_accepted(
    https_index, monkeypatch, tmp_path, pip, python, variables, trusted
):
    venv = target(tmp_path, python)
    (tmp_path / os.path.basename(venv) / "lib" / f"python{python}" / "site-packages"
     / f"pip-{pip}.dist-info").mkdir(parents=True)  # fmt: skip
    monkeypatch.setenv("PIP_CONFIG_FILE", os.devnull)  # no machine's `cert`
    for key in ("REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE", "SSL_CERT_FILE", "SSL_CERT_DIR"):
        monkeypatch.delenv(key, raising=False)
    for key, value in variables.items():
        monkeypatch.setenv(key, value.replace("{ca}", https_index.ca))
    use(monkeypatch, https_index.url + "/simple/")
    monkeypatch.setenv("PIP_RETRIES", "0")
    if trusted:
        assert CheckAvailableVersions.get_latest_version(["quarn"], venv=venv) == {
            "quarn": "21.2.0"
        }
    else:
        with pytest.raises(IndexUnavailable, match="the certificate is not trusted"):
            CheckAvailableVersions.get_latest_version(["quarn"], venv=venv)


@pytest.mark.parametrize(("entry", "metadata"), [
    ({"core-metadata": {"sha256": "ab"}}, True),
    ({"core-metadata": True}, True),
    ({"dist-info-metadata": {"sha256": "ab"}}, True),  # the older name, where alone
    ({"core-metadata": False, "dist-info-metadata": True}, False),  # the new name wins
    ({}, False),
])  # fmt: skip
def test_a_json_page_names_a_files_metadata_by_either_key(entry, metadata):
    import json

    from quarn.cli.commands.version._links import json_links

    page = {"files": [dict(entry, filename="quarn-1.0-py3-none-any.whl", url="x.whl")]}
    (link,) = json_links(json.dumps(page), "http://127.0.0.1/simple/quarn/")
    assert link.metadata is metadata


# ---- why a name has nothing pip may install --------------------------------------------------

PYTHON = "{}.{}.{}".format(*sys.version_info[:3])


@pytest.mark.parametrize(
    ("files", "variables", "pre", "why"),
    [
        pytest.param([], {}, False, "no package location pip would use has a file of it ({})",
                     id="an empty page"),
        pytest.param([File("22.1.0", yanked=True), File("21.1.0", yanked=True)], {}, False,
                     "all 2 of its files are yanked", id="all yanked"),
        pytest.param([File("22.1.0", requires_python=">=3.99")], {}, False,
                     f"its only file requires Python >=3.99, not {PYTHON}", id="a newer Python"),
        pytest.param([File("22.1.0", hidden_requires_python=">=3.99", metadata_file="core")],
                     {}, False, f"its only file requires Python >=3.99, not {PYTHON}",
                     id="a newer Python in the file's metadata"),
        pytest.param([File("22.1.0", sdist=True), File("21.1.0", sdist=True)],
                     {"PIP_ONLY_BINARY": ":all:"}, False,
                     "all 2 of its files are source distributions, which pip's setting "
                     "only-binary forbids", id="only-binary"),
        pytest.param([File("22.1.0")], {"PIP_NO_BINARY": "quarn"}, False,
                     "its only file is a wheel, which pip's setting no-binary forbids",
                     id="no-binary"),
        pytest.param([File("22.1.0", tag="cp27-cp27m-win32")], {}, False,
                     "its only file is a wheel for another interpreter or platform than "
                     f"Python {PYTHON} here", id="another platform"),
        pytest.param([File("22.1.0", yanked=True), File("21.1.0", requires_python=">=3.99"),
                      File("20.1.0", requires_python=">=3.99")], {}, False,
                     f"of its 3 files, 1 is yanked and 2 require Python >=3.99, not {PYTHON}",
                     id="mixed"),
        pytest.param([File("22.2.0rc1")], {}, False,
                     "it has only pre-releases (22.2.0rc1), which count only with --pre",
                     id="pre-releases without --pre"),
        pytest.param([File("22.2.0rc1")], {}, True, None, id="pre-releases with --pre"),
        pytest.param([File("21.1.0"), File("22.1.0", yanked=True)], {}, False, None,
                     id="one release is enough"),
    ],
)  # fmt: skip
def test_the_index_says_why_a_name_has_nothing_pip_may_install(
    monkeypatch, tmp_path, files, variables, pre, why
):
    simple = make_pages(str(tmp_path / "pages"), {"quarn": files, "quarn.core": [File("1.0")]})
    url = "file://" + simple + "/"
    use(monkeypatch, url)
    for key, value in variables.items():
        monkeypatch.setenv(key, value)
    reasons = CheckAvailableVersions.unavailable_reasons(["quarn", "quarn.core"], pre=pre)
    assert reasons == {"quarn": why and why.format(url), "quarn.core": None}


@pytest.mark.parametrize(
    ("variables", "requested", "refused"),
    [
        ({"PIP_NO_BINARY": ":all:"}, "21.1",
         "quarn 21.1 has no file pip may install: its only file is a wheel, which pip's "
         "setting no-binary forbids; nothing was changed"),
        ({"PIP_NO_BINARY": "quarn"}, "21.1",  # quarn.core's 21.1 is not there either
         "quarn 21.1 has no file pip may install: its only file is a wheel, which pip's "
         "setting no-binary forbids; nothing was changed"),
        ({"PIP_NO_BINARY": ":all:"}, "23.1", None),  # no such release: the orderly end
        ({}, "21.1", None),  # allowed, and found
        ({}, "22.1", None),  # only a yanked file: a release that is not there
    ],
)  # fmt: skip
def test_a_release_asked_for_that_the_binary_rules_forbid_is_refused_naming_the_setting(
    monkeypatch, tmp_path, variables, requested, refused
):
    pages = {"quarn": [File("21.1.0"), File("21.2.0"), File("22.1.0", yanked=True)],
             "quarn.core": [File("21.2.0")]}  # fmt: skip
    simple = make_pages(str(tmp_path / "pages"), pages)
    use(monkeypatch, "file://" + simple + "/")
    for key, value in variables.items():
        monkeypatch.setenv(key, value)
    lookup = lambda: CheckAvailableVersions.get_latest_version(  # noqa: E731
        ["quarn", "quarn.core"], version=Version(requested)
    )
    if refused is None:
        lookup()
        return
    with pytest.raises(check_available.ReleaseForbidden) as caught:
        lookup()
    assert str(caught.value) == refused


@pytest.mark.parametrize(
    ("written", "found", "said"),
    [
        ("22.1.0", {"quarn": "22.1.1", "quarn.core": "22.1.1"},
         "22.1.0 is read as the 22.1 series: 22.1.1 is installed"),
        ("22.1.3", {"quarn": "22.1.1", "quarn.core": "22.1.0"},
         "22.1.3 is read as the 22.1 series: quarn 22.1.1, quarn.core 22.1.0 are installed"),
        ("22.1.0", {"quarn": "22.1.1", "quarn.core": None},
         "22.1.0 is read as the 22.1 series: 22.1.1 is installed"),
        ("22.1", {"quarn": "22.1.1", "quarn.core": "22.1.1"}, None),  # the series itself
        ("22.1rc1", {"quarn": "22.1.1", "quarn.core": "22.1.1"}, None),  # no third number
    ],
)  # fmt: skip
def test_a_request_with_a_third_number_says_its_series_and_the_release(
    monkeypatch, caplog, written, found, said
):
    from quarn.cli import session_log

    monkeypatch.setattr(session_log.session, "requested", written)
    monkeypatch.setattr(
        CheckAvailableVersions, "_latest", classmethod(lambda cls, *args: dict(found))
    )
    with caplog.at_level("WARNING", logger=check_available.logger.name):
        assert (
            CheckAvailableVersions.get_latest_version(
                ["quarn", "quarn.core"], version=Version("22.1")
            )
            == found
        )
    assert [r.getMessage() for r in caplog.records] == ([said] if said else [])


def test_a_required_package_with_nothing_stops_and_an_optional_one_is_left_alone(
    monkeypatch, tmp_path
):
    yanked = [File("22.1.0", yanked=True)]
    simple = make_pages(str(tmp_path / "pages"), {"quarn": yanked, "quarn.alpha": yanked})
    use(monkeypatch, "file://" + simple + "/")
    required = ["quarn", "quarn.core"]
    check_available.check_required(["quarn.alpha"], required, CheckAvailableVersions)
    with pytest.raises(
        RequiredPackageUnavailable,
        match=r"^quarn, a package the product requires, has no release pip may install: its "
        r"only file is yanked; nothing was changed$",
    ):
        check_available.check_required(["quarn", "quarn.alpha"], required, CheckAvailableVersions)
