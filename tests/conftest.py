"""Fake host modules that record every call, and a loader that makes a fresh copy of
the compiled module for each test, so that each test can give it a host of its own."""

import argparse
import importlib.machinery
import importlib.util
import json
import logging
import os
import shlex
import sys
import types
from typing import Any, Callable, Dict, List, Optional

import pytest

MODULE = "quarn.cli.commands.version.update"
# Found once, through the installed package, before any fake replaces it.
EXTENSION = importlib.util.find_spec(MODULE).origin

HOST_MODULES = [
    "quarn",
    "quarn.cli",
    "quarn.cli.utils",
    "quarn.cli.base",
    "quarn.cli.commands",
    "quarn.cli.commands.version",
    "quarn.cli.commands.version.check_available",
    "quarn.package_data",
]


class RecordingParser(argparse.ArgumentParser):
    def __init__(self, host: "FakeHost", **kwargs: Any) -> None:
        self._host = None
        super().__init__(**kwargs)
        self._host = host

    def add_argument(self, *args: Any, **kwargs: Any) -> Any:
        if self._host is not None:
            self._host.events.append(("add_argument", args, list(kwargs.items())))
        return super().add_argument(*args, **kwargs)


# Where the fake host says it keeps the local copies.
COPIES = "/cache/quarn/restore-test"


class FakeCopies:
    """What `utils.keep_copies` returns; `discard` is recorded."""

    def __init__(self, host: "FakeHost", directory: str, missing: Dict[str, str]) -> None:
        self.host, self.directory, self.missing = host, directory, missing

    def discard(self) -> None:
        self.host.events.append(("discard", self.directory))


class FakeHost:
    """The host's services, answering from fields a test sets and recording each call
    (and each record of the command's logger) in `events`, in order."""

    def __init__(self) -> None:
        self.events: List[tuple] = []
        self.required = ["quarn", "quarn.core"]
        self.optional = ["quarn.alpha", "quarn.beta"]
        self.legacy = ["brask.one", "brask.two"]
        self.listing: Any = [{"name": "quarn", "version": "21.1.0"}]
        self.outputs: Dict[str, Any] = {}  # command prefix -> output text or exception
        self.answer: Any = True
        # The index's answer: a value, or a callable(names, **keywords) making one.
        self.latest: Any = lambda names, **keywords: {name: "22.1.0" for name in names}
        self.available: Any = {"quarn": ["21.1.0", "21.2.0"]}
        # The local copies: name -> reason for those that cannot be kept, or an exception.
        self.copies_missing: Any = {}
        self.copies_directory = COPIES
        self.modules = self._build()

    # -- what a test reads back
    def calls(self, kind: str) -> List[tuple]:
        return [e[1:] for e in self.events if e[0] == kind]

    def commands(self) -> List[str]:
        return [e[1] for e in self.events if e[0] == "cmd"]

    def logs(self) -> List[tuple]:
        return [e[1:] for e in self.events if e[0] == "log"]

    # -- the services
    # The signatures hold the module to its call shapes: the keyword `env` is always given,
    # the question's default by keyword, the table's arguments by position.
    def cmd(self, line: str, *, env: Any) -> str:
        self.events.append(("cmd", line, env))
        # The longest registered prefix wins (an exact line is its own longest prefix), so
        # the answer never depends on the order the fakes were registered in.
        matches = [prefix for prefix in self.outputs if line.startswith(prefix)]
        if matches:
            output = self.outputs[max(matches, key=len)]
            if isinstance(output, BaseException):
                raise output
            return output(line) if callable(output) else output
        if "pip3 list" in line:
            return self.listing if isinstance(self.listing, str) else json.dumps(self.listing)
        return ""

    def yes_or_no(self, question: str, *, default: str) -> Any:
        self.events.append(("yes_or_no", question, default))
        if isinstance(self.answer, BaseException):
            raise self.answer
        return self.answer

    def format_table(self, rows: Any, header: Any, /) -> List[str]:
        self.events.append(("format_table", rows, header))
        return ["|".join(map(str, header))] + ["|".join(map(str, row)) for row in rows]

    def get_latest_version(self, names: Any, /, **keywords: Any) -> Any:
        self.events.append(("get_latest_version", list(names), list(keywords.items())))
        return self.latest(names, **keywords) if callable(self.latest) else self.latest

    def get_all_available_versions(self, names: Any, /, **keywords: Any) -> Any:
        self.events.append(("get_all_available_versions", list(names), list(keywords.items())))
        return self.available

    def keep_copies(self, names: Any, venv: Any, /) -> "FakeCopies":
        self.events.append(("keep_copies", list(names), venv))
        if isinstance(self.copies_missing, BaseException):
            raise self.copies_missing
        return FakeCopies(self, self.copies_directory, dict(self.copies_missing))

    def _build(self) -> Dict[str, types.ModuleType]:
        host = self
        modules = {name: types.ModuleType(name) for name in HOST_MODULES}
        for name in ("quarn", "quarn.cli", "quarn.cli.commands", "quarn.cli.commands.version"):
            modules[name].__path__ = []  # packages
        utils = modules["quarn.cli.utils"]
        utils.cmd = self.cmd
        utils.yes_or_no = self.yes_or_no
        utils.format_table = self.format_table
        utils.keep_copies = self.keep_copies
        modules["quarn.cli"].utils = utils

        class Subcommand:
            def __init__(self, *args: Any, **kwargs: Any) -> None:
                host.events.append(("Subcommand.__init__", args, kwargs))
                self.parser = RecordingParser(host, prog="update")

        modules["quarn.cli.base"].Subcommand = Subcommand

        class CheckAvailableVersions:
            get_latest_version = staticmethod(self.get_latest_version)
            get_all_available_versions = staticmethod(self.get_all_available_versions)

        self.index = CheckAvailableVersions
        modules[
            "quarn.cli.commands.version.check_available"
        ].CheckAvailableVersions = CheckAvailableVersions
        catalogue = modules["quarn.package_data"]

        def catalogue_function(name: str, field: str) -> Callable[[], Any]:
            def function() -> Any:
                host.events.append((name,))
                return getattr(host, field)

            function.__name__ = name
            return function

        catalogue.get_required_packages = catalogue_function("get_required_packages", "required")
        catalogue.get_optional_packages = catalogue_function("get_optional_packages", "optional")
        catalogue.get_brask_legacy_packages = catalogue_function(
            "get_brask_legacy_packages", "legacy"
        )
        return modules


class _EventHandler(logging.Handler):
    def __init__(self, host: FakeHost) -> None:
        super().__init__(logging.DEBUG)
        self.host = host

    def emit(self, record: logging.LogRecord) -> None:
        self.host.events.append(("log", record.levelname, record.getMessage()))


@pytest.fixture
def host(monkeypatch: pytest.MonkeyPatch) -> FakeHost:
    fake = FakeHost()
    for name in HOST_MODULES:
        monkeypatch.setitem(sys.modules, name, fake.modules[name])
    return fake


def load_extension(name: str = MODULE) -> types.ModuleType:
    """A fresh copy of the compiled module, through the real import machinery."""
    loader = importlib.machinery.ExtensionFileLoader(name, EXTENSION)
    spec = importlib.util.spec_from_file_location(name, EXTENSION, loader=loader)
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module
    try:
        loader.exec_module(module)
    except BaseException:
        del sys.modules[name]
        raise
    return module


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


def namespace(
    version: Optional[str] = "latest", yes: bool = True, pre: bool = False, **extra: Any
) -> argparse.Namespace:
    return argparse.Namespace(version=version, yes=yes, pre=pre, **extra)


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
