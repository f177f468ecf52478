"""End to end, the last words of a run that cannot do what was asked: each ends with one
line that says what happened and what to do, the status, and the environment as it was
where nothing was to change. Real environments, real pip, indexes on 127.0.0.1 only."""

import http.server
import os
import re
import shutil
import subprocess
import threading
import time
from pathlib import Path

import pytest
import sample_index
import test_e2e_safety as safety
from conftest import fill, tmpfs
from test_e2e import make_target, update
from test_e2e_kill_matrix import file_problems
from test_e2e_safety import kept_copies, pip_list

env, home, pip_cache = safety.env, safety.home, safety.pip_cache

pytestmark = pytest.mark.e2e

NAMES = ("quarn", "quarn.core", "quarn.alpha", "quarn.beta")
PREVIOUS = ("quarn==21.1.0", "quarn.alpha==21.1.0")


@pytest.fixture
def target(tmp_path, sample_index, env):
    return make_target(tmp_path / "target", sample_index.simple, env, *PREVIOUS)


def last_line(result):
    return result.stderr.rstrip().splitlines()[-1]


@pytest.fixture
def serve():
    """Serves a tree on 127.0.0.1 for the test: `serve(root, **options)` is its server."""
    servers = []

    def start(root, **options):
        server = sample_index.serve(str(root), **options)
        server.simple = server.url + "/simple/"
        servers.append(server)
        return server

    yield start
    for server in servers:
        server.close()


def index_of(serve, root, projects, make=None):
    """An index of `projects` under `root`, served for the test."""
    sample_index.make_index(str(root), projects, make=make)
    return serve(root)


# ---- refused before anything runs, or before the removal --------------------------------


def test_a_report_path_that_is_a_directory_is_refused_before_the_run(tmp_path, target, env):
    before = pip_list(target, env)
    (tmp_path / "adir").mkdir()
    result = update(target, env, "--yes", "--report", str(tmp_path / "adir"))
    assert result.returncode == 1
    assert last_line(result) == (
        f"quarn: error: the report {tmp_path / 'adir'} is a directory; name a file to write it to"
    )
    assert "Uninstalling" not in result.stdout
    assert pip_list(target, env) == before


def test_an_index_error_names_the_package_and_version_before_its_url(tmp_path, target, env, serve):
    from sample_index import File, make_pages

    root = tmp_path / "index"
    pages = {name: [File("21.1.0", requires_python=">=3.8")] for name in NAMES}
    # A newer quarn whose page does not say its Requires-Python: read from the file, gone.
    pages["quarn"].append(File("22.1.0", hidden_requires_python=">=3.8"))
    make_pages(str(root), pages)
    (root / "files" / "quarn-22.1.0-py3-none-any.whl").unlink()
    server = serve(root, ranges=False)
    before = pip_list(target, env)
    result = update(target, dict(env, PIP_INDEX_URL=server.simple), "--yes")
    assert result.returncode == 1
    assert last_line(result) == (
        "quarn: error: cannot read the metadata of quarn 22.1.0 "
        f"({server.url}/files/quarn-22.1.0-py3-none-any.whl): HTTP status 404"
    )
    assert pip_list(target, env) == before


# Binary rules that leave nothing pip may take, for `latest` and a named release: the
# refusals' table in test_e2e_transaction.py, for each place a setting is read.


def test_a_file_unlike_its_page_is_named_with_what_differs(tmp_path, target, env, serve):
    """An index whose 23.0.0 file of quarn is a renamed 22.1.0: the fetch before the
    question stops, naming that file and its metadata's version."""

    def make(directory, name, version):
        if (name, version) != ("quarn", "23.0.0"):
            return sample_index.make_wheel(directory, name, version, requires_python=">=3.8")
        made = sample_index.make_wheel(directory, name, "22.1.0", requires_python=">=3.8")
        renamed = "quarn-23.0.0-py3-none-any.whl"
        os.rename(os.path.join(directory, made), os.path.join(directory, renamed))
        return renamed

    projects = {name: ["21.1.0", "22.1.0"] for name in NAMES}
    projects["quarn"] = ["21.1.0", "22.1.0", "23.0.0"]
    server = index_of(serve, tmp_path / "lying", projects, make)
    before = pip_list(target, env)
    result = update(target, dict(env, PIP_INDEX_URL=server.simple), "--yes")
    assert result.returncode == 1
    assert re.fullmatch(
        r"quarn: error: pip could not fetch quarn==23\.0\.0.*: the file "
        r"quarn-23\.0\.0-py3-none-any\.whl is not what the index's page says: its metadata "
        r"has the version 22\.1\.0, not 23\.0\.0 \(http://127\.0\.0\.1:\d+/\S+\.whl\)",
        last_line(result),
    ), result.stderr
    assert "Uninstalling" not in result.stdout
    assert pip_list(target, env) == before


def test_a_request_with_a_third_number_says_its_series_and_release(tmp_path, env, serve):
    projects = {name: ["21.1.0", "22.1.0", "22.1.1"] for name in NAMES}
    server = index_of(serve, tmp_path / "series", projects)
    target = make_target(tmp_path / "t", server.simple, env, *PREVIOUS)
    result = update(target, env, "22.1.0", "--yes")
    assert result.returncode == 0, result.stderr
    assert "22.1.0 is read as the 22.1 series: 22.1.1 is installed" in result.stdout
    assert "will be used instead" not in result.stdout + result.stderr  # a zero third number
    assert {n: pip_list(target, env)[n] for n in NAMES} == dict.fromkeys(NAMES, "22.1.1")


def test_a_dist_info_without_record_stops_before_the_removal(target, env):
    (site,) = target.glob("lib/python*/site-packages")
    (info,) = site.glob("quarn_alpha-21.1.0.dist-info")
    (info / "RECORD").unlink()
    before = pip_list(target, env)
    result = update(target, env, "--yes")
    assert result.returncode == 1
    assert last_line(result) == (
        f"quarn: error: quarn.alpha 21.1.0 cannot be removed: {info} has no RECORD, the list "
        "of files pip removes; nothing was changed. Install it again over itself, which "
        "writes its RECORD (pip install --ignore-installed --no-deps 'quarn.alpha==21.1.0'), "
        "or remove it by hand, then run the update again"
    )
    assert "Uninstalling" not in result.stdout
    assert pip_list(target, env) == before
    assert kept_copies(env) == []


def test_a_read_only_cache_says_what_it_was_doing_and_that_nothing_was_removed(
    tmp_path, target, env
):
    cache = tmp_path / "cache"
    before = pip_list(target, env)
    with tmpfs(cache, "1m"):
        subprocess.run(["mount", "-o", "remount,ro", str(cache)], check=True)
        result = update(target, dict(env, XDG_CACHE_HOME=str(cache)), "--yes")
    assert result.returncode == 1
    assert last_line(result) == (
        "quarn: error: cannot make the directory of the local copies of the installed "
        f"packages (Read-only file system: {cache / 'quarn'}); nothing was removed"
    )
    assert pip_list(target, env) == before


# ---- pip's traceback ----------------------------------------------------------------------


class _Stalling(http.server.SimpleHTTPRequestHandler):
    """Pages as they are; a wheel's first bytes, then nothing until the client gives up."""

    def log_message(self, format, *args):  # noqa: A002
        pass

    def do_GET(self):  # noqa: N802
        path = self.translate_path(self.path.split("?", 1)[0])
        if not path.endswith(".whl"):
            super().do_GET()
            return
        body = Path(path).read_bytes()
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body[:64])
        self.wfile.flush()
        time.sleep(5)  # past pip's timeout; bounded, so that the server stops


@pytest.fixture
def stalling_index(tmp_path):
    root = tmp_path / "stalling"
    sample_index.make_index(str(root), {name: ["21.1.0", "22.1.0"] for name in NAMES})
    handler = lambda *a, **k: _Stalling(*a, directory=str(root), **k)  # noqa: E731
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{server.server_address[1]}/simple/"
    server.shutdown()
    server.server_close()


@pytest.mark.parametrize("debug", [False, True], ids=["by default", "with --debug"])
def test_a_download_that_stalls_keeps_the_traceback_for_the_log(
    tmp_path, target, env, stalling_index, debug
):
    log = tmp_path / "update.log"
    env = dict(env, PIP_INDEX_URL=stalling_index, PIP_TIMEOUT="1")
    before = pip_list(target, env)
    argv = ["--log", str(log), *(["--debug"] if debug else []), "--yes"]
    result = update(target, env, *argv)
    assert result.returncode == 1
    lines = result.stderr.rstrip().splitlines()
    failed = [line for line in lines if line.startswith("quarn: error:")]
    assert len(failed) == 1, result.stderr
    assert re.match(
        r"quarn: error: pip could not fetch quarn==22\.1\.0.*: \w*Timeout\w*: ", failed[0]
    )
    assert ("Traceback (most recent call last):" in result.stderr) == debug
    assert "Traceback (most recent call last):" in log.read_text()
    assert pip_list(target, env) == before


# ---- a restore on a disk that fills ------------------------------------------------------


@pytest.mark.parametrize("pages_left", [2, 16, 96])
def test_a_restore_on_a_full_disk_says_restored_only_when_every_file_is_back(
    tmp_path, sample_index, env, pages_left
):
    """The environment on a tmpfs that is full but for a few pages; the update to the
    broken index fails after the removal, and the restore may fail too. Whatever the tool
    says is checked against the environment: "restored" means the listing before and every
    file of each RECORD with its hash; "could not be restored" means something differs."""
    disk = tmp_path / "disk"
    with tmpfs(disk, "64m"):
        target = make_target(disk / "target", sample_index.url + "/broken/simple/", env, *PREVIOUS)
        before = pip_list(target, env)
        fill(disk)
        filler = disk / "filler"
        os.truncate(filler, max(os.path.getsize(filler) - pages_left * 4096, 0))
        result = update(target, env, "--yes")
        said = result.stdout + result.stderr
        restored = "The previous packages were restored" in said
        after = pip_list(target, env)
        problems = file_problems(target)
        filler.unlink()
    assert result.returncode == 1
    assert last_line(result).startswith("quarn: error:")
    if restored:
        assert after == before, said
        assert problems == [], f"{problems}\n{said}"
    else:
        assert "could not be restored" in said
        assert after != before or problems, said
    shutil.rmtree(tmp_path / "disk", ignore_errors=True)
