"""The suite's fixtures: the recording fake host (tests/fake_host.py) installed in place of
the host modules, a fresh copy of the compiled module for each test so that each test can
give it a host of its own, stand-in virtual environments, the sample index, and tmpfs
mounts that fill or cannot be written."""

import contextlib
import json
import logging
import os
import shlex
import signal
import sys
import types
from typing import Any, Callable, Dict, List

import pytest

# A suite started in the background by a shell without job control inherits SIGINT and
# SIGQUIT ignored, and so would every process it starts (an ignored signal stays ignored
# across exec): the tests of Ctrl-C and Ctrl-\ need them delivered as a terminal does.
if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)
if signal.getsignal(signal.SIGQUIT) == signal.SIG_IGN:
    signal.signal(signal.SIGQUIT, signal.SIG_DFL)

# The fake host and the loader, also under the names the tests import from here.
from fake_host import (  # noqa: F401
    COPIES,
    EXTENSION,
    HOST_MODULES,
    MODULE,
    FakeCopies,
    FakeHost,
    RecordingParser,
    _EventHandler,
    load_extension,
    namespace,
)


@pytest.fixture
def host(monkeypatch: pytest.MonkeyPatch) -> FakeHost:
    fake = FakeHost()
    for name in HOST_MODULES:
        monkeypatch.setitem(sys.modules, name, fake.modules[name])
    return fake


@pytest.fixture
def load(host: FakeHost, monkeypatch: pytest.MonkeyPatch) -> Callable[..., types.ModuleType]:
    """Loads the module against `host`, with the command's logger feeding `host.events`."""
    handlers: List[logging.Logger] = []

    def _load(name: str = MODULE) -> types.ModuleType:
        monkeypatch.delitem(sys.modules, name, raising=False)
        module = load_extension(name)
        logger = logging.getLogger(name)
        handler = _EventHandler(host)
        logger.addHandler(handler)
        logger.setLevel(logging.DEBUG)
        handlers.append(logger)
        monkeypatch.setattr(logger, "propagate", False)
        return module

    yield _load
    for logger in handlers:
        for handler in list(logger.handlers):
            if isinstance(handler, _EventHandler):
                logger.removeHandler(handler)


@pytest.fixture
def module(load: Callable[..., types.ModuleType]) -> types.ModuleType:
    return load()


@pytest.fixture
def command(module: types.ModuleType, host: FakeHost) -> Any:
    instance = module.VersionUpdateCommand()
    host.events.clear()
    return instance


@pytest.fixture
def venv(tmp_path: Any) -> str:
    """A directory that passes for a virtual environment: bin/activate and bin/pip3."""
    return make_venv(tmp_path / "env")


def make_venv(path: Any, pip: bool = True) -> str:
    """A directory that passes for a virtual environment made at `path`: bin/activate sets
    VIRTUAL_ENV to it and puts its bin/ first on PATH, bin/python is this interpreter, and
    bin/pip3 runs bin/python; it appends its argv, as JSON, to the file named by $ARGV_LOG,
    and for `list` prints the file named by $LISTING_FILE."""
    location = os.path.abspath(str(path))
    bin_dir = path / "bin"
    bin_dir.mkdir(parents=True)
    (bin_dir / "activate").write_text(
        f"VIRTUAL_ENV={shlex.quote(location)}\nexport VIRTUAL_ENV\n"
        'PATH="$VIRTUAL_ENV/bin:$PATH"\nexport PATH\n',
        encoding="utf-8",
    )
    python = os.path.join(location, "bin", "python")
    os.symlink(sys.executable, python)
    if pip:
        body = (
            "import json, os, sys\n"
            "with open(os.environ['ARGV_LOG'], 'a') as log:\n"
            "    log.write(json.dumps(sys.argv[1:]) + '\\n')\n"
            "if sys.argv[1:2] == ['list'] and 'LISTING_FILE' in os.environ:\n"
            "    with open(os.environ['LISTING_FILE']) as listing:\n"
            "        sys.stdout.write(listing.read())\n"
        )
        stub = bin_dir / "pip3"
        if len(os.fsencode(python)) <= 127 and not any(c in python for c in " \t\n"):
            stub.write_text(f"#!{python}\n{body}", encoding="utf-8")
        else:
            # The kernel cannot take this path on a #! line: pip's /bin/sh header, with
            # the Python part in a file of its own (the path may hold backslashes, which
            # pip's one-file form would read as string escapes).
            script = os.path.join(location, "bin", "pip3-stub.py")
            (bin_dir / "pip3-stub.py").write_text(body, encoding="utf-8")
            stub.write_text(
                f"#!/bin/sh\n'''exec' {shlex.quote(python)} {shlex.quote(script)} \"$@\"\n",
                encoding="utf-8",
            )
        os.chmod(str(stub), 0o755)
    return str(path)


def run_through_shell(line: str, log: Any) -> List[list]:
    """What the host runner does with a line (/bin/sh -c), with a stub pip3 on PATH that
    records its argv; returns every argv recorded so far."""
    import subprocess

    env = dict(os.environ, ARGV_LOG=str(log), PATH="/usr/bin:/bin")
    subprocess.run(["/bin/sh", "-c", line], env=env, check=True, cwd=str(log.parent))
    return [json.loads(entry) for entry in log.read_text().splitlines()]


# ---- the sample index, for the index and end-to-end tests -----------------------------------


def isolated_pip_environment(home: Any, **pip: str) -> Dict[str, str]:
    """The process environment without the machine's pip settings: a HOME of its own, no
    inherited PIP_* variables, no global configuration directory; then `pip`'s entries."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("PIP_")}
    env.update(HOME=str(home), XDG_CONFIG_DIRS=str(home / "no-global-config"))
    env.pop("XDG_CONFIG_HOME", None)
    env["PIP_DISABLE_PIP_VERSION_CHECK"] = "1"
    env.update(pip)
    return env


@pytest.fixture
def fresh_lookup(monkeypatch: Any, tmp_path: Any) -> None:
    """The version index with no page kept from another test, and no pip setting or proxy
    of the machine's: a HOME of its own."""
    from quarn.cli.commands.version.check_available import CheckAvailableVersions

    monkeypatch.setattr(CheckAvailableVersions, "_pages", {})
    for key in [k for k in os.environ if k.startswith("PIP_") or k.endswith("_proxy")]:
        monkeypatch.delenv(key)
    for key, value in isolated_pip_environment(tmp_path).items():
        monkeypatch.setenv(key, value)


def served_index(root: Any, projects: Any = None, yanked: Any = ()) -> Any:
    """An index made under `root` and served on 127.0.0.1, with its `simple` (HTTP) and
    `file_url` forms."""
    import sample_index

    simple = sample_index.make_index(str(root), projects, yanked)
    server = sample_index.serve(str(root))
    server.simple = server.url + "/simple/"
    server.file_url = "file://" + simple + "/"
    return server


@pytest.fixture(scope="session")
def sample_index(tmp_path_factory: Any) -> Any:
    """The sample product index, served on 127.0.0.1 for the whole session."""
    server = served_index(tmp_path_factory.mktemp("index"))
    yield server
    server.close()


# ---- file systems that fill or cannot be written ------------------------------------------


@contextlib.contextmanager
def tmpfs(path: Any, size: str) -> Any:
    """A tmpfs of `size` (such as "64k") mounted at `path` for the block (the suite runs as
    root; skipped where no tmpfs can be mounted), unmounted afterwards, read-only or not."""
    import subprocess

    path.mkdir(parents=True, exist_ok=True)
    made = subprocess.run(
        ["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", str(path)],
        capture_output=True,
        text=True,
    )
    if made.returncode != 0:
        pytest.skip(f"no tmpfs can be mounted here: {made.stderr.strip()}")
    try:
        yield path
    finally:
        subprocess.run(["umount", str(path)], check=True)


def fill(directory: Any) -> None:
    """Writes a file in `directory` until its file system has no room left."""
    fd = os.open(os.path.join(str(directory), "filler"), os.O_WRONLY | os.O_CREAT, 0o600)
    try:
        while True:
            os.write(fd, b"x" * 4096)
    except OSError:
        pass
    finally:
        os.close(fd)


def make_ca(directory: Any) -> Dict[str, str]:
    """A CA, a server certificate for localhost and a client certificate, as PEM files."""
    import datetime
    import ipaddress

    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    now = datetime.datetime.now(datetime.timezone.utc)

    def certificate(subject, issuer_name, key, issuer_key, ca=False, san=None):
        builder = (
            x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, subject)]))
            .issuer_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, issuer_name)]))
            .public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=2))
            .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True)
        )
        if ca:
            builder = builder.add_extension(
                x509.KeyUsage(digital_signature=True, key_cert_sign=True, crl_sign=True,
                              content_commitment=False, key_encipherment=False,
                              data_encipherment=False, key_agreement=False,
                              encipher_only=False, decipher_only=False), critical=True)  # fmt: skip
            builder = builder.add_extension(
                x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False
            )
        else:
            builder = builder.add_extension(
                x509.AuthorityKeyIdentifier.from_issuer_public_key(issuer_key.public_key()),
                critical=False,
            )
        if san:
            builder = builder.add_extension(x509.SubjectAlternativeName(san), critical=False)
        return builder.sign(issuer_key, hashes.SHA256())

    def write(name, *items):
        path = directory / name
        with open(path, "wb") as out:
            for item in items:
                if isinstance(item, x509.Certificate):
                    out.write(item.public_bytes(serialization.Encoding.PEM))
                else:
                    out.write(item.private_bytes(serialization.Encoding.PEM,
                                                 serialization.PrivateFormat.PKCS8,
                                                 serialization.NoEncryption()))  # fmt: skip
        return str(path)

    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca = certificate("quarn test CA", "quarn test CA", ca_key, ca_key, ca=True)
    server_key = ec.generate_private_key(ec.SECP256R1())
    server = certificate("localhost", "quarn test CA", server_key, ca_key,
                         san=[x509.DNSName("localhost"),
                              x509.IPAddress(ipaddress.ip_address("127.0.0.1"))])  # fmt: skip
    client_key = ec.generate_private_key(ec.SECP256R1())
    client = certificate("quarn test client", "quarn test CA", client_key, ca_key)
    return {
        "ca": write("ca.pem", ca),
        "server": write("server.pem", server, server_key),
        "client": write("client.pem", client, client_key),
    }


def choice_pages() -> Dict[str, Any]:
    """A project whose files make every rule of pip's choice count: the kinds of file,
    Requires-Python only in a file's own metadata (a .metadata file beside it, the wheel
    itself, an sdist's PKG-INFO), and a newest release no Python takes. "3.8" and "3.9+"
    say which targets a file admits."""
    from sample_index import File

    return {
        "quarn": [
            File("21.1.0"),  # says nothing of Python
            File("21.2.0", hidden_requires_python=">=3.8", metadata_file="dist-info"),
            File("22.1.0", hidden_requires_python=">=3.9", padding=200_000),  # 3.9+
            File("22.2.0", hidden_requires_python="<3.9", metadata_file="core"),  # 3.8 alone
            File("22.3.0", sdist=True),  # sdists alone from here on
            File("23.0.0", sdist=True, hidden_requires_python=">=3.9"),  # 3.9+
            File("24.0.0", hidden_requires_python=">=99"),  # no Python at all
        ],
    }


@pytest.fixture
def session(monkeypatch: Any) -> Any:
    """A fresh run session of the real host, for in-process runs of its runner and log."""
    from quarn.cli import session_log

    fresh = session_log.Session()
    monkeypatch.setattr(session_log, "session", fresh)
    yield fresh
    if fresh.log is not None:
        fresh.log.close()


# ---- the tests' wheelhouse (tools/wheelhouse.sh) ------------------------------------------

WHEELHOUSE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "build",
                          "wheelhouse")  # fmt: skip


@pytest.fixture(scope="session")
def wheelhouse() -> Callable[..., str]:
    """The wheelhouse's directory, for `pip install --no-index --find-links DIR`: called
    with the requirements a test installs from it, it returns the directory, and skips the
    test when no wheel there satisfies one of them (the set-up of `make test` fills it)."""
    from packaging.requirements import Requirement
    from packaging.utils import InvalidWheelFilename, canonicalize_name, parse_wheel_filename

    def have(requirement: Requirement) -> bool:
        name = canonicalize_name(requirement.name)
        for filename in os.listdir(WHEELHOUSE) if os.path.isdir(WHEELHOUSE) else ():
            try:
                found, version, _, _ = parse_wheel_filename(filename)
            except InvalidWheelFilename:
                continue
            if found == name and requirement.specifier.contains(version, prereleases=True):
                return True
        return False

    def directory(*requirements: str) -> str:
        missing = [text for text in requirements if not have(Requirement(text))]
        if missing:
            pytest.skip(
                f"build/wheelhouse has no {', '.join(missing)}: run tools/wheelhouse.sh"
                " (make test does) to fill build/wheelhouse"
            )
        return WHEELHOUSE

    return directory
