"""The version index over a real package index on 127.0.0.1 (and as file://)."""

import io
import os
import socket

import pytest
from conftest import isolated_pip_environment, served_index
from packaging.version import Version

from quarn.cli.commands.version import check_available
from quarn.cli.commands.version.check_available import (
    CheckAvailableVersions,
    IndexUnavailable,
    ProjectNotFound,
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
