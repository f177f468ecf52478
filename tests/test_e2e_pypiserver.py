"""End to end against a real pypiserver on 127.0.0.1, installed from the tests' wheelhouse
into an environment of the session's own and serving the sample index's wheels and a
release 23.0.0 whose wheels alone say they need Python 3.9 (pypiserver's pages never say
Requires-Python). It runs with --disable-fallback, so that it never sends pip to a public
index for a name it lacks."""

import contextlib
import glob
import http.client
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time
import urllib.parse

import pytest
import sample_index
from conftest import isolated_pip_environment
from packaging.utils import canonicalize_name
from test_e2e import env, home, pip_cache, run, update  # noqa: F401
from test_e2e_old_pip import make_venv38, newest_python38, python38  # noqa: F401

from quarn.cli.commands.version.check_available import CheckAvailableVersions
from quarn.cli.runner import CommandError

SERVER = ("pypiserver", "passlib", "waitress")
NEWER = "23.0.0"  # every product package; its wheels require Python >= 3.9
PRODUCT = ("quarn", "quarn.core", "quarn.alpha", "quarn.beta")
USER, PASSWORD = "user", "s3cret"
# The reason a run gives where pip asked for credentials and had no input to read them.
CREDENTIALS_WANTED = (
    "HTTP status 401: the index wants credentials, which pip cannot ask for here (it gets "
    "no input): give them in the index URL, in ~/.netrc or in a keyring"
)


def python311():
    """A CPython 3.11 to run the server on (the wheelhouse's wheels were chosen for it)."""
    candidates = [sys.executable, shutil.which("python3") or ""]
    candidates += sorted(glob.glob("/root/.pyenv/versions/3.11.*/bin/python3"), reverse=True)
    for python in candidates:
        if python and os.path.exists(python):
            found = subprocess.run(
                [python, "-c", "import sys; print(sys.version_info[:2] == (3, 11))"],
                capture_output=True, text=True,
            )  # fmt: skip
            if found.stdout.strip() == "True":
                return python
    return None


@pytest.fixture(scope="session")
def server_venv(tmp_path_factory, wheelhouse):
    """An environment of the session's own with pypiserver, from the wheelhouse alone."""
    directory = wheelhouse(*SERVER)
    python = python311()
    if python is None:
        pytest.skip("no Python 3.11 to run pypiserver on")
    venv = tmp_path_factory.mktemp("pypiserver") / "venv"
    environment = isolated_pip_environment(tmp_path_factory.mktemp("pypiserver-home"))
    subprocess.run([python, "-m", "venv", str(venv)], check=True, timeout=300)
    installed = subprocess.run(
        [str(venv / "bin" / "python"), "-m", "pip", "install", "-q", "--no-index",
         "--find-links", directory, *SERVER],
        env=environment, capture_output=True, text=True, timeout=300,
    )  # fmt: skip
    assert installed.returncode == 0, installed.stderr
    return venv


@pytest.fixture(scope="session")
def packages(tmp_path_factory):
    """The sample index's wheels and the product's 23.0.0, which needs Python 3.9."""
    root = tmp_path_factory.mktemp("pypiserver-index")
    sample_index.make_index(str(root))
    directory = root / "files"
    for name in PRODUCT:
        sample_index.make_wheel(str(directory), name, NEWER, requires_python=">=3.9")
    return directory


@pytest.fixture(scope="session")
def htpasswd(server_venv, tmp_path_factory):
    """An htpasswd file with one user, written by the server's own passlib."""
    path = tmp_path_factory.mktemp("pypiserver-auth") / "htpasswd"
    script = (
        "import sys\nfrom passlib.apache import HtpasswdFile\n"
        "f = HtpasswdFile(sys.argv[1], new=True)\nf.set_password(sys.argv[2], sys.argv[3])\n"
        "f.save()\n"
    )
    subprocess.run(
        [str(server_venv / "bin" / "python"), "-W", "ignore", "-c", script, str(path), USER,
         PASSWORD], check=True, timeout=60,
    )  # fmt: skip
    return str(path)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def get(url):
    """The status and body of a GET of `url` (on 127.0.0.1), without credentials."""
    address, _, path = url.split("//", 1)[1].partition("/")
    host, _, port = address.partition(":")
    connection = http.client.HTTPConnection(host, int(port), timeout=10)
    try:
        connection.request("GET", "/" + path)
        response = connection.getresponse()
        return response.status, response.read().decode("utf-8", "replace")
    finally:
        connection.close()


@contextlib.contextmanager
def pypiserver(venv, directory, *options):
    """pypiserver on a free port of 127.0.0.1 until the block ends; yields its URL. It is
    stopped by its pid."""
    port = free_port()
    log = open(str(directory) + f".{port}.log", "w+")  # noqa: SIM115 - read at a failed start
    server = subprocess.Popen(
        [str(venv / "bin" / "pypi-server"), "run", "--host", "127.0.0.1", "--port", str(port),
         "--disable-fallback", *options, str(directory)],
        stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
    )  # fmt: skip
    url = f"http://127.0.0.1:{port}"
    try:
        for _ in range(600):  # until it answers: at most a minute
            if server.poll() is not None:
                log.seek(0)
                pytest.fail(f"pypiserver ended at its start: {log.read()}")
            with contextlib.suppress(OSError):
                if get(url + "/simple/")[0] == 200:
                    break
            time.sleep(0.1)
        else:
            pytest.fail("pypiserver did not answer within a minute")
        yield url
    finally:
        if server.poll() is None:  # one that ended at its start has said why above
            os.kill(server.pid, signal.SIGTERM)
        server.wait(timeout=60)
        log.close()


@pytest.fixture(scope="session")
def public_server(server_venv, packages):
    """Pages and files for anyone (-a . -P .: nothing is authenticated)."""
    with pypiserver(server_venv, packages, "--authenticate", ".", "--passwords", ".") as url:
        yield url


@pytest.fixture(scope="session")
def guarded_server(server_venv, packages, htpasswd):
    """Public pages, files only with the credentials of `htpasswd` (-a download)."""
    with pypiserver(server_venv, packages, "--authenticate", "download", "--passwords",
                    htpasswd) as url:  # fmt: skip
        yield url


def listing(target, env):  # noqa: F811
    result = run([str(target / "bin" / "python"), "-m", "pip", "list", "--format", "json"], env)
    assert result.returncode == 0, result.stderr
    return {canonicalize_name(p["name"]): p["version"] for p in json.loads(result.stdout)}


@pytest.fixture
def target38(tmp_path, python38, public_server, env):  # noqa: F811
    """A Python 3.8 environment with quarn 21.1.0, from the public server."""
    target = make_venv38(tmp_path / "target", python38, env, public_server + "/simple/")
    result = run([str(target / "bin" / "python"), "-m", "pip", "install", "-q", "quarn==21.1.0"],
                 env)  # fmt: skip
    assert result.returncode == 0, result.stderr
    return target


@pytest.mark.e2e
def test_the_servers_pages_never_say_requires_python_and_files_need_credentials(
    public_server, guarded_server
):
    """What the rows below stand on: pypiserver's page lists 23.0.0 without its
    Requires-Python, and the guarded server shows its pages but refuses its files."""
    for server in (public_server, guarded_server):
        status, page = get(server + "/simple/quarn/")
        assert status == 200 and f"quarn-{NEWER}-py3-none-any.whl" in page
        assert "requires-python" not in page.lower() and "metadata" not in page
    link = re.search(r'href="([^"#]*quarn-23\.0\.0-py3-none-any\.whl)', page).group(1)
    path = urllib.parse.urljoin("/simple/quarn/", link)
    assert get(guarded_server + path)[0] == 401
    assert get(public_server + path)[0] == 200


UPDATED = {canonicalize_name(n): "22.1.0" for n in PRODUCT}
FETCH_REFUSED = (
    f"quarn: error: pip could not fetch quarn=={NEWER}, quarn.core=={NEWER}, "
    f"quarn.alpha=={NEWER}, quarn.beta=={NEWER}: {CREDENTIALS_WANTED}"
)


@pytest.mark.e2e
@pytest.mark.parametrize(
    ("server", "argv", "stdin", "status", "lines", "product"),
    [
        # pip's choice for Python 3.8: 23.0.0 says >=3.9 in its wheel alone.
        pytest.param(
            "public_server", ["--yes"], None, 0,
            ["quarn        latest (22.1.0)", "quarn.beta   latest (22.1.0)", "Done! Enjoy!"],
            UPDATED, id="Requires-Python from the file alone",
        ),
        # The index cannot read 23.0.0's metadata and neither can pip fetch it: pip's
        # choice is 23.0.0, and pip's fetch says why it cannot have it.
        pytest.param(
            "guarded_server", [], "y\n", 1,
            [f"quarn        latest ({NEWER})", "Checking that pip can fetch every new package",
             FETCH_REFUSED], {}, id="downloads need credentials not given",
        ),
    ],
)  # fmt: skip
def test_an_update_of_a_python_38_target_against_pypiserver(
    request,
    target38,
    env,  # noqa: F811
    server,
    argv,
    stdin,
    status,
    lines,
    product,
):
    url = request.getfixturevalue(server)
    before = listing(target38, env)
    (target38 / "pip.conf").write_text(f"[global]\nindex-url = {url}/simple/\n")
    result = update(target38, env, *argv, stdin=stdin)
    assert result.returncode == status, result.stdout + result.stderr
    out = result.stdout + result.stderr
    for line in lines:
        assert line in out.splitlines() or line in out
    errors = [line for line in result.stderr.splitlines() if line.startswith("quarn:")]
    assert errors == [line for line in lines if line.startswith("quarn:")], result.stderr
    # pip's own output comes through as it is (a traceback of its prompt, here), the
    # tool's never.
    assert "quarn/cli/" not in result.stderr
    assert "Are you sure" not in result.stdout
    assert ("Uninstalling" in result.stdout) is (status == 0)
    assert listing(target38, env) == {**before, **product}
    check = run([str(target38 / "bin" / "python"), "-m", "pip", "check"], env)
    assert check.returncode == 0, check.stdout + check.stderr


# ---- the host's part, without pypiserver ---------------------------------------------------


@contextlib.contextmanager
def files_answered(root, status):
    """`root` served on 127.0.0.1, its pages to anyone and its files/ answered with
    `status` (200: served)."""
    import http.server
    import threading

    class Handler(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, directory=str(root), **kwargs)

        def log_message(self, *args):
            pass

        def do_GET(self):  # noqa: N802
            if self.path.startswith("/files/") and status != 200:
                self.send_error(status)
            else:
                super().do_GET()

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield f"http://127.0.0.1:{server.server_address[1]}/simple/"
    finally:
        server.shutdown()
        server.server_close()
        thread.join()


@pytest.fixture
def lookup(monkeypatch, tmp_path):
    """The version index in this process, with none of the machine's pip settings, for a
    target that passes for a Python 3.8 environment; returns the latest of `quarn` pip
    would take from `index_url`."""
    monkeypatch.setattr(CheckAvailableVersions, "_pages", {})
    for key in [k for k in os.environ if k.startswith("PIP_") or k == "XDG_CONFIG_HOME"]:
        monkeypatch.delenv(key)
    for key, value in isolated_pip_environment(tmp_path / "home").items():
        monkeypatch.setenv(key, value)
    venv = tmp_path / "venv-3.8"
    venv.mkdir()
    (venv / "pyvenv.cfg").write_text("home = /usr/bin\nversion = 3.8.0\n")

    def latest(index_url):
        monkeypatch.setenv("PIP_INDEX_URL", index_url)
        return CheckAvailableVersions.get_latest_version(["quarn"], venv=str(venv))["quarn"]

    return latest


@pytest.mark.parametrize(
    ("status", "chosen"),
    [
        (200, "22.1.0"),  # 23.0.0's wheel says >=3.9
        (401, NEWER),  # pip takes 23.0.0 by its page, and its fetch is refused: it says so
        (403, NEWER),
    ],
)
def test_a_file_refused_for_want_of_credentials_counts_as_pip_counts_it(
    tmp_path, lookup, status, chosen
):
    from sample_index import File, make_pages

    make_pages(str(tmp_path / "index"), {
        "quarn": [File("21.1.0"), File("22.1.0"), File(NEWER, hidden_requires_python=">=3.9")],
    })  # fmt: skip
    with files_answered(tmp_path / "index", status) as url:
        assert lookup(url) == chosen


def test_a_file_the_server_does_not_have_is_still_an_error_naming_it(tmp_path, lookup):
    from sample_index import File, make_pages

    from quarn.cli.commands.version.check_available import IndexUnavailable

    make_pages(str(tmp_path / "index"), {"quarn": [File(NEWER, hidden_requires_python=">=3.9")]})
    with files_answered(tmp_path / "index", 404) as url, pytest.raises(IndexUnavailable) as caught:
        lookup(url)
    assert str(caught.value) == (
        f"cannot read the metadata of quarn {NEWER} ({url[: -len('simple/')]}files/"
        f"quarn-{NEWER}-py3-none-any.whl): HTTP status 404"
    )


# The end of pip's standard error where it asked for a user name with no input to read,
# as pip 20.3 and pip 23 word it.
PROMPT_TRACEBACK = {
    "pip 20.3": """\
  File "/env/lib/python3.8/site-packages/pip/_internal/network/auth.py", line 256, in handle_401
    username, password, save = self._prompt_for_password(parsed.netloc)
  File "/env/lib/python3.8/site-packages/pip/_internal/network/auth.py", line 226, in _prompt_for_password
    username = ask_input("User for {}: ".format(netloc))
  File "/env/lib/python3.8/site-packages/pip/_internal/utils/misc.py", line 262, in ask_input
    return input(message)
EOFError: EOF when reading a line
""",
    "pip 23": """\
  File "/env/lib/python3.8/site-packages/pip/_internal/network/auth.py", line 388, in handle_401
    username, password, save = self._prompt_for_password(parsed.netloc)
  File "/env/lib/python3.8/site-packages/pip/_internal/network/auth.py", line 351, in _prompt_for_password
    username = ask_input(f"User for {netloc}: ")
  File "/env/lib/python3.8/site-packages/pip/_internal/utils/misc.py", line 205, in ask_input
    return input(message)
EOFError: EOF when reading a line
""",
    "another end of input": """\
  File "/env/lib/python3.8/site-packages/other/module.py", line 3, in read
    return input()
EOFError: EOF when reading a line
""",
}


@pytest.mark.parametrize(
    ("tail", "reason"),
    [
        ("pip 20.3", CREDENTIALS_WANTED),
        ("pip 23", CREDENTIALS_WANTED),
        ("another end of input", "EOFError: EOF when reading a line"),
    ],
)
def test_a_prompt_for_credentials_without_input_is_told_as_such(tail, reason):
    error = CommandError(2, "pip3 download --dest /d 'quarn==23.0.0'", PROMPT_TRACEBACK[tail])
    assert str(error) == f"pip could not fetch quarn==23.0.0: {reason}"
