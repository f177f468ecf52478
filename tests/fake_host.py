"""The recording fake host: stand-ins for the host modules the compiled command imports
(`quarn.cli.utils`, `quarn.cli.base`, the version index, the catalogue), answering from
fields a test sets and recording every call in order; and a loader that makes a fresh copy
of the compiled module, so that each user can give it a host of its own.

Plain Python with no pytest in it: the fixtures of tests/conftest.py build on it, and the
benchmarks in bench/ run the command on it."""

import argparse
import importlib.machinery
import importlib.util
import json
import logging
import sys
import types
from typing import Any, Callable, Dict, List, Optional

from packaging.utils import canonicalize_name as canonical_name

MODULE = "quarn.cli.commands.version.update"
# The host's own rule for a required package without a release, found before any fake
# replaces the host: the fake's `utils.check_required` records its call and applies it.
from quarn.cli.commands.version.check_available import (  # noqa: E402
    check_required as host_check_required,
)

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
# The environments the fake host gives pip's fetch and the restore's installation.
FETCH_ENV = {"QUARN_FAKE_ENV": "fetch"}
RESTORE_ENV = {"QUARN_FAKE_ENV": "restore"}
RESTORE_INDEX_ENV = {"QUARN_FAKE_ENV": "restore from the index"}


class FakeCopies:
    """What `utils.keep_copies` returns; `keep` and `discard` are recorded."""

    def __init__(self, host: "FakeHost", directory: str, missing: Dict[str, str]) -> None:
        self.host, self.directory, self.missing = host, directory, missing
        self.fetched = directory + "/fetched"

    def keep(self, names: Any, /) -> None:
        self.host.events.append(("keep", list(names)))

    def discard(self) -> None:
        self.host.events.append(("discard", self.directory))


class FakeSources:
    """What `utils.sources` returns: the source distributions pip builds after the yes come
    from the host's `builds`, one list for each round of builds (the pins among the first
    are left out of the fetch until they are built); each `learn` is recorded and answered
    by the host's `learns`."""

    def __init__(self, host: "FakeHost", requirements: List[str], fetched: str) -> None:
        self.host, self.requirements, self.fetched = host, requirements, fetched
        self.built = fetched + "/built"
        self.rounds = [list(round_) for round_ in host.builds]
        self.done = 0  # the rounds built

    def next_fetch(self) -> Optional[List[str]]:
        unbuilt = self.rounds[0] if self.rounds and not self.done else []
        wanted = [r for r in self.requirements if r not in unbuilt]
        return None if not wanted and unbuilt else wanted

    def fetch_options(self) -> List[str]:
        return self.install_options()

    def install_options(self) -> List[str]:
        return ["--find-links", self.built] if self.done else []

    def learn(self, error: BaseException, /) -> bool:
        self.host.events.append(("learn", error))
        learns = self.host.learns
        return learns(error) if callable(learns) else bool(learns)

    def take_builds(self) -> List[str]:
        if self.done >= len(self.rounds):
            return []
        self.done += 1
        return list(self.rounds[self.done - 1])


class FakeTransaction:
    """What `utils.transaction` returns: its answers come from the host's fields, and each
    reading of the environment it is handed is recorded."""

    def __init__(self, host: "FakeHost", removed: List[str], pins: List[str]) -> None:
        self.host, self.removed, self.pins = host, removed, pins
        self.replaced = list(host.replaced)
        self.added = list(host.added)
        self.dependents = list(host.dependents)
        # What the verification finds the update broke (set by `check`, as the owner does).
        self.conflicts: List[str] = []

    def plan_lines(self) -> List[str]:
        return list(self.host.plan_lines)

    def replan(self) -> List[str]:
        self.host.events.append(("replan",))
        return list(self.host.replan_lines)

    def _answer(self, kind: str, after: Any) -> Any:
        self.host.events.append((kind, after))
        answer = getattr(self.host, kind)
        if isinstance(answer, BaseException):
            raise answer
        return answer(after) if callable(answer) else list(answer)

    def check(self, after: Any, /) -> List[str]:
        problems = self._answer("problems", after)
        if not problems:
            self.conflicts = list(self.host.conflicts)
        return problems

    def leftovers(self, after: Any, /) -> List[str]:
        if self.host.leftover_names is None:
            self.host.events.append(("leftover_names", after))
            return list(self.removed)
        return self._answer("leftover_names", after)

    def clear_leftovers(self) -> None:
        self.host.events.append(("clear_leftovers",))

    # The owner's side: each step the command enters, and what it says of the copies.
    written = False

    def enter(self, step: str, /) -> None:
        self.host.events.append(("enter", step))
        failure = self.host.enter_failures.get(step)
        if step in ("removal", "installation") and failure is None:
            self.written = True
        if failure is not None:
            raise failure

    @property
    def installs(self) -> List[str]:
        return [pin.split("==")[0] for pin in self.pins] + self.added

    def copies_left(self, names: Any, /) -> bool:
        self.host.events.append(("copies_left", list(names)))
        return self.host.copies_left

    def copies_kept(self) -> bool:
        return self.host.copies_kept

    def compare_restored(self, after: Any, /) -> List[str]:
        return self._answer("differences", after)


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
        # Why the index has nothing at all of a name (None: it has something), or a
        # callable(names, **keywords) making the answer.
        self.unavailable: Any = lambda names, **keywords: {name: None for name in names}
        # The local copies: name -> reason for those that cannot be kept, or an exception.
        self.copies_missing: Any = {}
        self.copies_directory = COPIES
        # Where each listed name lives: name -> (its metadata's spelling, place outside the
        # environment or ""); unlisted names are the environment's own.
        self.places: Dict[str, Any] = {}
        # The transaction's answers: lines after the plan, installed names it replaces or
        # adds, and what it finds after the installation, before a restore, after it (each a
        # list, a callable(listing) or an exception).
        self.plan_lines: List[str] = []
        # The source distributions: what pip builds after the yes, one list a round; whether
        # a failed fetch is one the fetch can do without; the plan's lines after a build.
        self.builds: List[List[str]] = []
        self.learns: Any = False
        self.replan_lines: List[str] = []
        self.replaced: List[str] = []
        self.added: List[str] = []
        # The installed packages the plan breaks (for the question), and the lines of what
        # the verification finds the update broke (for the ending).
        self.dependents: List[str] = []
        self.conflicts: List[str] = []
        self.problems: Any = []
        self.leftover_names: Any = None  # None: what was removed
        self.differences: Any = []
        # The owner's answers: an exception raised on entering a step, and whether the
        # copies are still all there / their directory still exists.
        self.enter_failures: Dict[str, BaseException] = {}
        self.copies_left = True
        self.copies_kept = True
        # What the host's --if-needed rule does before the fetch: None goes on, an
        # exception (the host's UpToDateEnd) ends the run there.
        self.up_to_date: Any = None
        self.modules = self._build()

    # -- what a test reads back
    def calls(self, kind: str) -> List[tuple]:
        return [e[1:] for e in self.events if e[0] == kind]

    def commands(self) -> List[str]:
        return [e[1] for e in self.events if e[0] == "cmd"]

    def changes(self) -> List[str]:
        """The command lines that change the environment: all but the listings, pip's
        fetch of the pins and its builds."""
        return [
            c
            for c in self.commands()
            if "pip3 list" not in c and "pip3 download" not in c and "pip3 wheel" not in c
        ]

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

    def unavailable_reasons(self, names: Any, /, **keywords: Any) -> Any:
        self.events.append(("unavailable_reasons", list(names), list(keywords.items())))
        answer = self.unavailable
        return answer(names, **keywords) if callable(answer) else answer

    def check_required(
        self, names: Any, required: Any, index: Any, /, *, pre: Any, venv: Any
    ) -> None:
        self.events.append(("check_required", list(names), list(required), pre, venv))
        host_check_required(names, required, index, pre=pre, venv=venv)

    def end_if_up_to_date(self, venv: Any, listing: Any, removed: Any, pins: Any, /) -> None:
        self.events.append(("end_if_up_to_date", venv, list(removed), list(pins)))
        if isinstance(self.up_to_date, BaseException):
            raise self.up_to_date

    def keep_copies(self, names: Any, venv: Any, /) -> "FakeCopies":
        self.events.append(("keep_copies", list(names), venv))
        if isinstance(self.copies_missing, BaseException):
            raise self.copies_missing
        return FakeCopies(self, self.copies_directory, dict(self.copies_missing))

    # The environments the real host gives pip's fetch and the restore, as markers.
    def fetch_environment(self, venv: Any, /) -> Dict[str, str]:
        return dict(FETCH_ENV)

    def restore_environment(self, venv: Any, index: Any, /) -> Dict[str, str]:
        return dict(RESTORE_INDEX_ENV if index else RESTORE_ENV)

    def by_hand_restore(self, line: Any, venv: Any, index: Any, /) -> str:
        return ("env INDEX " if index else "") + line

    def report_restore(self, directory: Any, by_hand_command: Any, /) -> None:
        self.events.append(("report_restore", directory, by_hand_command))

    def where_installed(self, names: Any, venv: Any, /) -> Dict[str, Any]:
        self.events.append(("where_installed", list(names), venv))
        return {name: self.places.get(name, (name, "")) for name in names}

    def sources(self, venv: Any, requirements: Any, fetched: Any, /) -> FakeSources:
        self.events.append(("sources", venv, list(requirements), fetched))
        return FakeSources(self, list(requirements), fetched)

    def transaction(
        self, venv: Any, listing: Any, removed: Any, pins: Any, fetched: Any, /
    ) -> FakeTransaction:
        self.events.append(("transaction", venv, list(removed), list(pins), fetched))
        return FakeTransaction(self, list(removed), list(pins))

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
        utils.where_installed = self.where_installed
        utils.canonical_name = canonical_name
        utils.transaction = self.transaction
        utils.sources = self.sources
        utils.report_restore = self.report_restore
        utils.check_required = self.check_required
        utils.end_if_up_to_date = self.end_if_up_to_date
        utils.fetch_environment = self.fetch_environment
        utils.restore_environment = self.restore_environment
        utils.by_hand_restore = self.by_hand_restore
        modules["quarn.cli"].utils = utils

        class Subcommand:
            def __init__(self, *args: Any, **kwargs: Any) -> None:
                host.events.append(("Subcommand.__init__", args, kwargs))
                self.parser = RecordingParser(host, prog="update")

        modules["quarn.cli.base"].Subcommand = Subcommand

        class CheckAvailableVersions:
            get_latest_version = staticmethod(self.get_latest_version)
            get_all_available_versions = staticmethod(self.get_all_available_versions)
            unavailable_reasons = staticmethod(self.unavailable_reasons)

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
    """Records each record of the command's logger in the host's `events`."""

    def __init__(self, host: FakeHost) -> None:
        super().__init__(logging.DEBUG)
        self.host = host

    def emit(self, record: logging.LogRecord) -> None:
        self.host.events.append(("log", record.levelname, record.getMessage()))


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


def namespace(
    version: Optional[str] = "latest", yes: bool = True, pre: bool = False, **extra: Any
) -> argparse.Namespace:
    return argparse.Namespace(version=version, yes=yes, pre=pre, **extra)
