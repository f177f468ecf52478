"""The failure side: every outside call made to fail in turn, answers of the wrong type,
references and memory over many runs, and interrupts."""

import contextlib
import gc
import os
import sys
import tracemalloc

import fake_host
import pytest
from conftest import make_venv, namespace
from packaging.utils import canonicalize_name
from packaging.version import Version

RESTORE_WARNING = "\nThe update failed; restoring the previous packages..."
INTERRUPTED_WARNING = "interrupted: restoring the previous packages; Ctrl-C again to stop now"
RESTORE_PINS = "'quarn==21.1.0' 'quarn.alpha==21.1.0'"
# The calls a restore makes: its warning, the runner's path checks, its commands (a
# listing, the removal of what was left, the installation of the copies in the restore's
# environment, a listing), what the transaction makes of the listings, the message that it
# worked, and the steps it tells the update's owner (which keeps or drops the copies).
RESTORE_CALLS = {
    "logger.warning", "os.path.join", "os.path.isfile", "utils.cmd", "json.loads",
    "tx.leftovers", "tx.clear_leftovers", "tx.compare_restored", "tx.enter", "tx.copies_left",
    "utils.restore_environment",
}  # fmt: skip


class Injected(Exception):
    """The exception an injected fault raises; each fault raises a new one."""


class Interrupt(KeyboardInterrupt):
    pass


class Faults:
    """Counts the module's outside calls and makes the `target`-th one raise.

    Every collaborator the module reaches at run time is replaced by a stand-in that
    goes through `tick`: the logger's levels, json.loads, os.environ, os.path, Version
    and its properties, utils.cmd, utils.yes_or_no, utils.format_table, utils.keep_copies
    and the copies' discard, both index operations, sys.exit, the record lookups and the
    iteration of each answer.
    """

    def __init__(self, kind=Injected):
        self.count = 0
        self.target = 0
        self.kind = kind
        self.raised = None
        self.events = []  # (count, name, detail) of every call, the failing one included

    def tick(self, name, detail=None):
        self.count += 1
        self.events.append((self.count, name, detail))
        if self.count == self.target:
            self.raised = self.kind(f"fault at {name} #{self.count}")
            raise self.raised

    def after_failure(self):
        return [e for e in self.events if e[0] > self.target]


def install(module, command, faults, scenario):
    """Replaces every collaborator of `module` and `command` with counting stand-ins."""
    real_os, real_json = os, __import__("json")
    tick = faults.tick

    class Records(dict):
        def __getitem__(self, key):
            tick("record[]", key)
            return dict.__getitem__(self, key)

    class Listing(list):
        def __iter__(self):
            tick("iter(listing)")
            return list.__iter__(self)

    class Answer(dict):
        def items(self):
            tick("answer.items")
            return Items(dict.items(self))

        def get(self, key, default=None):
            tick("answer.get", key)
            return dict.get(self, key, default)

    class Items(list):
        def __iter__(self):
            tick("iter(items)")
            return list.__iter__(self)

    class Lines(list):
        def __iter__(self):
            tick("iter(lines)")
            return list.__iter__(self)

    class Versions(list):
        def __iter__(self):
            tick("iter(versions)")
            return list.__iter__(self)

    class CountingVersion(Version):
        def __init__(self, text):
            tick("Version", text)
            super().__init__(text)

        def __lt__(self, other):
            tick("Version.<")
            return super().__lt__(other)

    for prop in ("major", "minor", "micro", "pre", "dev", "post"):

        def getter(self, prop=prop):
            tick("Version." + prop)
            return getattr(Version, prop).fget(self)

        setattr(CountingVersion, prop, property(getter))

    class Logger:
        def _log(self, level, text):
            tick("logger." + level, text)

        def info(self, text):
            self._log("info", text)

        def warning(self, text):
            self._log("warning", text)

        def critical(self, text):
            self._log("critical", text)

    class Environ:
        def copy(self):
            tick("os.environ.copy")
            return dict(real_os.environ)

    class Path:
        @staticmethod
        def join(*parts):
            tick("os.path.join", parts)
            return real_os.path.join(*parts)

        @staticmethod
        def isfile(path):
            tick("os.path.isfile", path)
            return real_os.path.isfile(path)

        @staticmethod
        def abspath(path):
            tick("os.path.abspath", path)
            return real_os.path.abspath(path)

    class Os:
        environ = Environ()
        path = Path()

    class Json:
        @staticmethod
        def loads(text):
            tick("json.loads")
            return Listing(Records(r) for r in real_json.loads(text))

    class Sys:
        @staticmethod
        def exit(code):
            tick("sys.exit", code)
            raise SystemExit(code)

    class Utils:
        @staticmethod
        def cmd(line, env=None):
            tick("utils.cmd", line)
            return scenario.get("listing", "[]") if "pip3 list" in line else ""

        @staticmethod
        def yes_or_no(question, default="no"):
            tick("utils.yes_or_no")
            return scenario.get("answer", True)

        @staticmethod
        def format_table(rows, header):
            tick("utils.format_table")
            return Lines("|".join(map(str, r)) for r in [header, *rows])

        @staticmethod
        def keep_copies(names, venv):
            tick("utils.keep_copies", tuple(names))
            return Copies()

        @staticmethod
        def where_installed(names, venv):
            tick("utils.where_installed", tuple(names))
            return Answer()

        @staticmethod
        def canonical_name(name):
            tick("utils.canonical_name", name)
            return canonicalize_name(name)

        @staticmethod
        def transaction(venv, listing, removed, pins, fetched):
            tick("utils.transaction", tuple(pins))
            return Transaction(list(removed))

        @staticmethod
        def report_restore(directory, by_hand_command):
            tick("utils.report_restore")

        @staticmethod
        def check_required(names, required, index, pre, venv):
            tick("utils.check_required", tuple(names))

        @staticmethod
        def end_if_up_to_date(venv, listing, removed, pins):
            tick("utils.end_if_up_to_date", tuple(pins))

        @staticmethod
        def fetch_environment(venv):
            tick("utils.fetch_environment")
            return {}

        @staticmethod
        def restore_environment(venv, index):
            tick("utils.restore_environment")
            return {}

        @staticmethod
        def by_hand_restore(line, venv, index):
            tick("utils.by_hand_restore")
            return line

        @staticmethod
        def sources(venv, requirements, fetched):
            tick("utils.sources", tuple(requirements))
            return Sources(list(requirements))

    class Sources:
        built = "/cache/quarn/restore-test/fetched/built"

        def __init__(self, requirements):
            self.requirements = requirements

        def next_fetch(self):
            tick("sources.next_fetch")
            return Lines(self.requirements)

        def fetch_options(self):
            tick("sources.fetch_options")
            return Lines()

        def install_options(self):
            tick("sources.install_options")
            return Lines()

        def learn(self, error):
            tick("sources.learn")
            return False

        def take_builds(self):
            tick("sources.take_builds")
            return Lines()

    class Copies:
        directory = "/cache/quarn/restore-test"
        fetched = "/cache/quarn/restore-test/fetched"
        missing = Answer()

        def keep(self, names):
            tick("copies.keep", tuple(names))

        def discard(self):
            tick("copies.discard")

    class Transaction:
        replaced = Lines()
        added = Lines()
        installs = Lines()
        dependents = Lines()
        conflicts = Lines()
        written = False

        def __init__(self, removed):
            self.removed = removed

        def enter(self, step):
            tick("tx.enter", step)
            self.written = self.written or step in ("removal", "installation")

        def copies_left(self, names):
            tick("tx.copies_left")
            return True

        def copies_kept(self):
            tick("tx.copies_kept")
            return True

        def plan_lines(self):
            tick("tx.plan_lines")
            return Lines()

        def check(self, after):
            tick("tx.check")
            return []

        def leftovers(self, after):
            tick("tx.leftovers")
            return self.removed

        def clear_leftovers(self):
            tick("tx.clear_leftovers")

        def compare_restored(self, after):
            tick("tx.compare_restored")
            return []

    class Index:
        @staticmethod
        def get_latest_version(names, **keywords):
            tick("get_latest_version")
            return Answer(scenario["latest"])

        @staticmethod
        def get_all_available_versions(names, **keywords):
            tick("get_all_available_versions")
            return Answer({"quarn": Versions(["21.1.0"])})

    module.logger = Logger()
    module.os = Os
    module.json = Json
    module.sys = Sys
    module.utils = Utils
    module.Version = CountingVersion
    module.BRASK_VERSION_BRACKET_BUG = Version("19.7")
    module.OLD_BRASK_PACKAGES = ["brask.one"]
    type(command).CHECK_AVAILABLE_VERSIONS = Index


LISTING = '[{"name": "quarn", "version": "21.1.0"}, {"name": "quarn.alpha", "version": "21.1.0"}]'
SCENARIOS = {
    "latest": ({"listing": LISTING, "latest": {"quarn": "22.1.0", "quarn.core": None}}, "latest"),
    "explicit": ({"listing": LISTING, "latest": {"quarn": "21.2.0"}}, "21.2.3"),
    "legacy": ({"listing": LISTING, "latest": {"quarn": "19.6.2"}}, "19.6"),
    "unavailable": ({"listing": LISTING, "latest": {"quarn": None}}, "23.1"),
    "declined": ({"listing": LISTING, "latest": {"quarn": "22.1.0"}, "answer": False}, "latest"),
    "nothing installed": ({"latest": {"quarn": "22.1.0"}}, "latest"),
}


def calls_in(module, command, scenario, requested, venv, kind=Injected, target=0):
    faults = Faults(kind)
    faults.target = target
    install(module, command, faults, scenario)
    args = namespace(requested, yes=False, location=venv)
    try:
        command.run(args, extra_requirements=["extra"])
    except BaseException as exc:  # noqa: B036 - the tests look at every kind
        return faults, exc
    return faults, None


def stages(events):
    """The counts of the call that kept the copies, of the step that opens the window (the
    owner told of the removal, or of the installation when nothing is removed; None when
    the run ends before) and of the window's last call, the verification."""
    kept = next((e[0] for e in events if e[1] == "utils.keep_copies"), None)
    first = next((e[0] for e in events if e[1] == "tx.enter"), None)
    verified = max((e[0] for e in events if e[1] == "tx.check"), default=0)
    return kept, first, verified


def in_fetch(events, count):
    """Whether the call of that count is one of the fetch's running (from the runner's checks
    to the host's runner), whose failure goes to the sources first: after the last
    iteration that makes its command line, up to its `utils.cmd`."""
    at = next(e[0] for e in events if e[1] == "utils.cmd" and "pip3 download" in e[2])
    made = max(e[0] for e in events if e[0] < at and e[1] == "iter(lines)")
    return made < count <= at


def assert_restored_once(after, where, notice, removed=True):
    assert after[0][1:] == ("logger.warning", notice), where
    assert after[1][1:] == ("tx.enter", "restoring"), where
    commands = [e[2] for e in after if e[1] == "utils.cmd"]
    if removed:
        assert len(commands) == 4, where
        listing, leftovers, restore, again = commands
        assert "pip3 uninstall --disable-pip-version-check --isolated --yes " in leftovers, where
        assert RESTORE_PINS in restore, where
        assert "--isolated --no-deps --no-index --find-links /cache/quarn/restore-test" in (
            restore
        ), where
        assert after[-2][1] == "logger.warning" and "were restored" in after[-2][2], where
    else:  # nothing removed, nothing to put back: what was left is removed, then checked
        assert len(commands) == 2, where
        listing, again = commands
        assert after[-2][1] == "logger.warning" and "removed again" in after[-2][2], where
    assert "pip3 list" in listing and "pip3 list" in again, where
    assert after[-1][1:] == ("tx.enter", "restored"), where
    assert {e[1] for e in after} <= RESTORE_CALLS, where


@pytest.mark.parametrize("with_location", [False, True])
@pytest.mark.parametrize("name", list(SCENARIOS))
def test_every_outside_call_can_fail(module, command, tmp_path, name, with_location):
    scenario, requested = SCENARIOS[name]
    venv = make_venv(tmp_path / "env") if with_location else None
    clean, outcome = calls_in(module, command, scenario, requested, venv)
    assert outcome is None or isinstance(outcome, SystemExit)
    total = clean.count
    assert total > 10
    kept, removal, installation = stages(clean.events)
    for target in range(1, total + 1):
        faults, exc = calls_in(module, command, scenario, requested, venv, target=target)
        where = clean.events[target - 1]
        if name == "declined" and where[1] == "copies.discard":
            # The answer ends the run; the copies' discard after it only tidies the cache.
            assert isinstance(exc, SystemExit) and faults.after_failure() == [], where
            continue
        assert exc is faults.raised, where
        assert exc.__context__ is None, where
        after = faults.after_failure()
        if kept is None or target <= kept or removal is not None and target > installation:
            # Nothing kept; or installed and verified, the copies gone with the journal.
            assert after == [], where
        elif removal is None or target <= removal:
            # Nothing changed (the journal was not written): the copies are not needed. A
            # failed fetch is first handed to the sources, which may learn from it.
            expected = ["sources.learn"] * in_fetch(clean.events, target) + ["copies.discard"]
            assert [e[1] for e in after] == expected, where
        else:
            assert_restored_once(after, where, RESTORE_WARNING, name != "nothing installed")


@pytest.mark.parametrize("kind", [Interrupt, SystemExit])
def test_an_interrupt_at_any_call_in_the_window(module, command, kind):
    scenario, requested = SCENARIOS["latest"]
    clean, _ = calls_in(module, command, scenario, requested, None)
    _, removal, installation = stages(clean.events)
    for target in range(removal + 1, installation + 1):
        faults, exc = calls_in(module, command, scenario, requested, None, kind, target)
        assert exc is faults.raised
        after = faults.after_failure()
        if kind is Interrupt:  # restored once, then raised again
            assert_restored_once(after, target, INTERRUPTED_WARNING)
        else:  # only the command that restores, the copies kept
            assert [e[1] for e in after] == [
                "utils.by_hand_restore", "tx.copies_kept", "logger.critical"
            ]  # fmt: skip
            assert RESTORE_PINS in after[2][2] and "/cache/quarn/restore-test" in after[2][2]


INSTALL = "pip3 install --disable-pip-version-check "
PINS = "'quarn==22.1.0' 'quarn.core==22.1.0'"


@pytest.mark.parametrize(
    ("field", "value", "error"),
    [
        ("listing", "null", TypeError),
        ("listing", "5", TypeError),
        ("listing", '{"quarn": 1}', TypeError),
        ("listing", "[[1, 2]]", TypeError),
        ("latest", None, AttributeError),
        ("latest", 5, AttributeError),
        ("latest", ["quarn"], AttributeError),
        # A list is a true version: pinned as its text, quoted for the shell.
        ("latest", {"quarn": ["22.1.0"]}, INSTALL + "'quarn==['\"'\"'22.1.0'\"'\"']'"),
        ("table", None, TypeError),
        ("table", 7, TypeError),
        ("table", {"a": 1}, INSTALL + PINS),  # a mapping's keys are lines
        ("available", None, TypeError),
        ("available", ["quarn"], TypeError),
        ("available", {"quarn": None}, TypeError),
        ("available", {"quarn": 5}, TypeError),
        ("answer", {"yes": 1}, INSTALL + PINS),  # only its truth counts
        ("extra", 5, TypeError),
        ("extra", {"a": 1}, INSTALL + PINS + " 'a'"),  # iterating a mapping gives its keys
    ],
)
def test_answers_of_the_wrong_type(command, host, module, field, value, error):
    host.listing = [{"name": "quarn", "version": "21.1.0"}]
    requested = "latest"
    extra = None
    if field == "listing":
        host.listing = value
    elif field == "latest":
        host.latest = value
    elif field == "table":
        host.modules["quarn.cli.utils"].format_table = lambda rows, header: value
    elif field == "available":
        host.latest, host.available, requested = {"quarn": None}, value, "23.1"
    elif field == "answer":
        host.answer = value
    else:
        extra = value
    if isinstance(error, str):  # no error: the run ends with this installation
        command.run(namespace(requested, yes=False), extra_requirements=extra)
        assert host.changes()[-1] == error
        return
    before = len(host.commands())
    with pytest.raises(error):
        command.run(namespace(requested, yes=False), extra_requirements=extra)
    ran = host.commands()[before:]
    assert all("uninstall" not in c for c in ran) or ran[-2].startswith(
        "pip3 install --disable-pip-version-check --isolated --no-deps --no-index --find-links "
        "/cache/quarn/restore-test 'quarn==21.1.0'"
    )  # either nothing was removed, or the removal was followed by the restore


def test_an_interrupt_during_the_listing_runs_nothing_more(command, host):
    failure = KeyboardInterrupt()
    host.outputs["pip3 list"] = failure
    with pytest.raises(KeyboardInterrupt) as e:
        command.run(namespace())
    assert e.value is failure
    assert host.commands() == ["pip3 list --disable-pip-version-check --format json"]
    assert host.logs() == [("INFO", "Checking your current environment...")]


# ---- failures while loading -----------------------------------------------------------------


class _Raiser:
    """A meta-path finder that fails the import of one module with a given exception."""

    def __init__(self, name, exc):
        self.name, self.exc = name, exc

    def find_spec(self, fullname, path=None, target=None):
        if fullname == self.name:
            raise self.exc


LOAD_IMPORTS = ["json", "os", "logging", "packaging.version", "quarn.cli", "quarn.cli.base",
                "quarn.cli.commands.version.check_available", "quarn.package_data"]  # fmt: skip


@pytest.mark.parametrize("name", LOAD_IMPORTS)
def test_each_import_at_load_can_fail(load, monkeypatch, name):
    failure = Injected(name)
    monkeypatch.delitem(sys.modules, name)
    monkeypatch.setattr(sys, "meta_path", [_Raiser(name, failure), *sys.meta_path])
    with pytest.raises(Injected) as e:
        load()
    assert e.value is failure


@pytest.mark.parametrize(
    "call",
    ["getLogger", "Version", "get_brask_legacy_packages", "get_required_packages",
     "get_optional_packages", "metaclass"],
)  # fmt: skip
def test_each_call_at_load_can_fail(load, host, monkeypatch, call):
    import types

    import packaging.version

    failure = Injected(call)

    def raiser(*args, **kwargs):
        raise failure

    if call == "getLogger":  # a logging module of its own: pytest keeps using the real one
        fake = types.ModuleType("logging")
        fake.getLogger = raiser
        monkeypatch.setitem(sys.modules, "logging", fake)
    elif call == "Version":
        monkeypatch.setattr(packaging.version, "Version", raiser)
    elif call == "metaclass":

        class Meta(type):
            def __new__(mcs, name, bases, ns):
                if name == "VersionUpdateCommand":
                    raise failure
                return super().__new__(mcs, name, bases, ns)

        host.modules["quarn.cli.base"].Subcommand = Meta("Subcommand", (), {})
    else:
        setattr(host.modules["quarn.package_data"], call, raiser)
    with pytest.raises(Injected) as e:
        load()
    assert e.value is failure


# ---- references and memory ------------------------------------------------------------------


def soak_paths(module, command, host):
    """One call of each path of `run`, with the objects handed in kept for a refcount check."""
    records = [{"name": "quarn", "version": "21.1.0"}, {"name": "quarn.alpha", "version": "1"}]
    listing = list(records)

    class Json:
        @staticmethod
        def loads(text):
            return listing

    class Silent:  # the logging package's own caches are not ours to measure
        def info(self, text):
            pass

        warning = critical = info

    module.json = Json
    module.logger = Silent()
    latest = {"quarn": "22.1.0", "quarn.alpha": None}
    explicit = {"quarn": "21.2.0"}
    legacy = {"quarn": "19.6.2"}
    unavailable = {"quarn": None}
    available = {"quarn": ["21.1.0"]}
    extra = ["extra"]
    paths = []

    def fail(line):
        raise RuntimeError("install failed")  # a new one each time: no growing traceback

    def path(answer, requested, fail=False, answer_yes=True):
        def call():
            host.events.clear()
            host.latest = answer
            host.available = available
            host.answer = answer_yes
            host.outputs.clear()
            if fail:
                host.outputs["pip3 install --disable-pip-version-check 'quarn==22"] = fail
            args = namespace(requested, yes=False)
            with contextlib.suppress(SystemExit, RuntimeError, ValueError):
                command.run(args, True, extra)

        paths.append(call)

    path(latest, "latest")
    path(explicit, "21.2.3")
    path(legacy, "19.6")
    path(unavailable, "23.1")
    path(latest, "latest", answer_yes=False)
    path(latest, "latest", fail=True)
    path(latest, "not a version")
    watched = [*records, listing, latest, explicit, legacy, unavailable, available, extra,
               type(command).PROXIES, type(command).QUARN_PACKAGES]  # fmt: skip
    return paths, watched


def test_reference_counts_of_what_is_handed_in_do_not_change(module, command, host):
    paths, watched = soak_paths(module, command, host)
    for call in paths:
        call()
    host.events.clear()
    before = [sys.getrefcount(o) for o in watched]
    for call in paths:
        call()
    host.events.clear()
    assert [sys.getrefcount(o) for o in watched] == before


def steady_growth(step, windows=3):
    """The least growth, in traced bytes and live objects, over `windows` runs of `step`
    after a traced warm-up. A leak grows in every window; caches, free lists and the
    rest of the process settle or come and go, so the least of the windows tells."""
    tracemalloc.start()
    try:
        step()  # warm-up, traced: free lists and caches then hold traced blocks
        sizes, counts = [], []
        for _ in range(windows):
            gc.collect()
            size, objects = tracemalloc.get_traced_memory()[0], len(gc.get_objects())
            step()
            gc.collect()
            sizes.append(tracemalloc.get_traced_memory()[0] - size)
            counts.append(len(gc.get_objects()) - objects)
    finally:
        tracemalloc.stop()
    return min(sizes), min(counts)


def test_memory_stays_flat_over_many_runs(module, command, host):
    paths, _ = soak_paths(module, command, host)
    rounds = 300  # 2,100 calls of run a window

    def soak():
        for _ in range(rounds):
            for call in paths:
                call()
        host.events.clear()

    # Five windows: on a loaded machine a window now and then holds a few stray blocks.
    growth, objects = steady_growth(soak, windows=5)
    calls = rounds * len(paths)
    assert growth < calls  # less than 1 KiB per 1,000 calls
    assert objects < 10


def test_loading_again_and_again_leaks_nothing(host):
    from conftest import load_extension

    loads = 150

    def cycle():
        for _ in range(loads):
            module = load_extension("soak.update")
            module.VersionUpdateCommand()
            host.events.clear()
            del sys.modules["soak.update"]
            del module

    growth, objects = steady_growth(cycle)
    # A load left behind costs about 11 KB (module, class, methods, their dicts) and dozens
    # of objects; what comes and goes in the interpreter stays well under a tenth of that.
    assert growth < loads * 1024
    assert objects < 10


# ---- a C++ exception inside the window --------------------------------------------------

# operator new that fails once when armed: loaded ahead of the C++ runtime, so the module's
# own allocations (and pybind11's) come here, while Python's allocator never does.
FAILING_NEW = r"""
#include <cstdlib>
#include <new>
static int armed = 0;
extern "C" void fail_next_new() { armed = 1; }
void *operator new(std::size_t n) {
    if (armed) {
        armed = 0;
        throw std::bad_alloc();
    }
    if (void *p = std::malloc(n ? n : 1)) {
        return p;
    }
    throw std::bad_alloc();
}
void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
"""

# The run in a process of its own, so that the module binds to that operator new.
RUN_WITH_FAILING_NEW = r"""
import ctypes, json, logging, sys
shim = ctypes.CDLL(sys.argv[1], mode=ctypes.RTLD_GLOBAL)
sys.path.insert(0, sys.argv[2])
import conftest
host = conftest.FakeHost()
sys.modules.update(host.modules)
module = conftest.load_extension()
logger = logging.getLogger(conftest.MODULE)
logger.addHandler(conftest._EventHandler(host))
logger.setLevel(logging.DEBUG)
logger.propagate = False
command = module.VersionUpdateCommand()
host.events.clear()
host.listing = [{"name": "quarn", "version": "21.1.0"}]

def install_fails(line):
    shim.fail_next_new()  # the error the module builds for this failure cannot be allocated
    raise RuntimeError("pip failed")

host.outputs["pip3 install --disable-pip-version-check 'quarn==22"] = install_fails
try:
    command.run(conftest.namespace())
    raised = None
except BaseException as exc:
    raised = type(exc).__name__
print(json.dumps({"raised": raised, "events": [list(map(str, e)) for e in host.events]}))
"""


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="ASan owns operator new")
def test_a_cxx_exception_after_the_removal_restores(tmp_path):
    import shutil
    import subprocess

    compiler = shutil.which("c++") or shutil.which("g++")
    if compiler is None:
        pytest.skip("no C++ compiler")
    source = tmp_path / "failing_new.cpp"
    source.write_text(FAILING_NEW)
    shim = tmp_path / "failing_new.so"
    subprocess.run([compiler, "-shared", "-fPIC", "-o", str(shim), str(source)], check=True)
    tests = os.path.dirname(os.path.abspath(__file__))
    done = subprocess.run(
        [sys.executable, "-c", RUN_WITH_FAILING_NEW, str(shim), tests],
        capture_output=True, text=True, check=True,
    )  # fmt: skip
    result = __import__("json").loads(done.stdout.splitlines()[-1])
    assert result["raised"] == "MemoryError"
    events = [tuple(e) for e in result["events"]]
    restore = ("cmd", "pip3 install --disable-pip-version-check --isolated --no-deps "
               "--no-index --find-links /cache/quarn/restore-test 'quarn==21.1.0'",
               str(fake_host.RESTORE_ENV))  # fmt: skip
    notice = events.index(("log", "WARNING", RESTORE_WARNING))
    after = events[notice + 1 :]
    assert restore in after
    assert after[-2:] == [
        ("log", "WARNING", "The previous packages were restored: quarn 21.1.0"),
        ("enter", "restored"),
    ]
