"""The update's life against the real host (its owner of the steps, copies, journal and
report) and the compiled module, with pip faked in place of `utils.cmd`: a failure and a
kill injected in each step, then what the journal records, the report's outcome and
whether the copies are still there. The table says what each must be; a kill is a child
process that ends at once (`os._exit`), and the next run's recovery is checked after it."""

import json
import os
import sys

import pytest
from conftest import MODULE, load_extension, make_venv, namespace


def host(name):
    """The host's module as the compiled module finds it now (other tests of the session
    load fresh copies of the host's modules)."""
    import importlib

    return importlib.import_module(name)


BEFORE = {"quarn": "21.1.0", "quarn.alpha": "21.1.0"}
AFTER = {"quarn": "22.1.0", "quarn.alpha": "22.1.0", "quarn.core": "22.1.0"}


class FakePip:
    """pip as the runner would run it: the environment is `installed`; `faults` maps an
    action to the fault injected in it: "fail" raises pip's error, "kill" ends the
    process at once."""

    def __init__(self, installed, faults=None):
        self.installed = dict(installed)
        self.faults = faults or {}

    def __call__(self, line, env=None):
        action = self.action(line)
        fault = self.faults.get(action)
        if fault == "kill":
            os._exit(137)
        if fault == "fail":
            raise host("quarn.cli.runner").CommandError(1, line, "ERROR: injected")
        if action == "list":
            return json.dumps([{"name": n, "version": v} for n, v in self.installed.items()])
        if action in ("removal", "leftovers"):
            for word in line.split():
                self.installed.pop(word.strip("'\""), None)
        elif action in ("installation", "restore"):
            for word in line.split():
                name, sep, version = word.strip("'\"").partition("==")
                if sep:
                    self.installed[name] = version
        return ""

    @staticmethod
    def action(line):
        if "pip3 list" in line:
            return "list"
        if "pip3 download" in line:
            return "fetch"
        if "pip3 uninstall" in line:
            return "leftovers" if "--isolated" in line else "removal"
        if "pip3 install" in line:
            return "restore" if "--find-links" in line else "installation"
        return "other"


@pytest.fixture
def rig(tmp_path, monkeypatch):
    """A stand-in environment, the user's cache, the real host with pip faked, and the
    index's answer; `rig.run(fault)` runs one update and gives its report."""
    # A copy of the compiled module bound to the real host as it is now, wherever the
    # recovery imports it from.
    monkeypatch.delitem(sys.modules, MODULE, raising=False)
    module = load_extension()
    monkeypatch.setattr(host("quarn.cli.commands.version"), "update", module, raising=False)
    utils, report = host("quarn.cli.utils"), host("quarn.cli.report")
    session = host("quarn.cli.session_log").session

    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "cache"))
    monkeypatch.setenv("ARGV_LOG", str(tmp_path / "argv.log"))
    venv = make_venv(tmp_path / "env")
    latest = staticmethod(lambda names, **kw: {n: "22.1.0" for n in names})
    index = module.VersionUpdateCommand.CHECK_AVAILABLE_VERSIONS
    monkeypatch.setattr(index, "get_latest_version", latest)
    # Every file the index offers is a wheel: nothing to build after the yes.
    monkeypatch.setattr(
        host("quarn.cli.commands.version.check_available"), "files_taken", lambda wanted, venv: {}
    )
    monkeypatch.setattr(session, "copies", None)
    monkeypatch.setattr(report, "_collect_warnings", lambda found: None)
    monkeypatch.setattr("quarn.cli.installed.own_site_packages", lambda location: [])

    class Rig:
        env = venv
        compiled = module
        cache = tmp_path / "cache" / "quarn"

        def pip(self, installed, faults=None):
            self.fake = FakePip(installed, faults)
            monkeypatch.setattr(utils, "cmd", self.fake)
            return self.fake

        def run(self, faults=None, answer=True):
            self.pip(BEFORE, faults)
            monkeypatch.setattr(utils, "yes_or_no", lambda question, default: answer)
            report.start(str(tmp_path / "report.json"))
            report.note_request(venv, "latest", False, not answer, False)
            report.note_before()
            ending = "done"
            try:
                module.VersionUpdateCommand().run(namespace(location=venv, yes=False))
            except SystemExit:
                ending = "exit"
            except Exception:
                ending = "error"
            report.finish(ending, 0 if ending != "error" else 1)
            return json.loads((tmp_path / "report.json").read_text())

        def killed(self, faults):
            import warnings

            with warnings.catch_warnings():
                # Python 3.12 and later warn of a fork beside other threads (an index a
                # test of the session serves); the child runs the update alone and ends.
                warnings.simplefilter("ignore", DeprecationWarning)
                pid = os.fork()
            if pid == 0:  # the run that is killed in its step
                try:
                    self.run(faults)
                finally:
                    os._exit(0)
            _, status = os.waitpid(pid, 0)
            assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 137

        def journal_step(self):
            found = host("quarn.cli.transaction.journal").read(venv)
            return found.step if found is not None else None

        def copies(self):
            return (
                sorted(p.name for p in self.cache.glob("restore-*")) if self.cache.exists() else []
            )

    return Rig()


# Each step's failure: the journal's recorded step, the report's outcome and whether the
# copies are still there once the run has ended. Only a failed restore leaves state behind.
FAILURES = [
    ({"fetch": "fail"}, None, "refused", False),
    ({"removal": "fail"}, None, "failed-restored", False),
    ({"installation": "fail"}, None, "failed-restored", False),
    ({"installation": "fail", "restore": "fail"}, "restore", "failed-not-restored", True),
]


@pytest.mark.parametrize(("faults", "step", "outcome", "kept"), FAILURES)
def test_a_failure_in_each_step(rig, faults, step, outcome, kept):
    said = rig.run(faults)
    assert said["outcome"] == outcome, said
    assert rig.journal_step() == step
    assert bool(rig.copies()) is kept


def test_a_verified_update_and_a_no_leave_nothing(rig):
    assert rig.run()["outcome"] == "done"
    assert (rig.journal_step(), rig.copies()) == (None, [])
    assert rig.run(answer=False)["outcome"] == "declined"
    assert (rig.journal_step(), rig.copies()) == (None, [])


# Each step's kill: the journal's recorded step, then what the next run does with it.
@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
@pytest.mark.parametrize(
    ("faults", "step"),
    [
        ({"fetch": "kill"}, None),  # before the window: nothing to undo
        ({"removal": "kill"}, "removal"),
        ({"installation": "kill"}, "installation"),
        ({"installation": "fail", "restore": "kill"}, "restore"),
    ],
)
def test_a_kill_in_each_step_leaves_what_the_next_run_undoes(rig, faults, step):
    rig.killed(faults)
    assert rig.journal_step() == step
    assert rig.copies()  # a killed run cannot tidy up
    if step is None:
        # Nothing names them: the next run, proving their run ended, sweeps them.
        assert rig.run(answer=False)["outcome"] == "declined"
        assert rig.copies() == []
        return
    # The next run finds the journal first and undoes the update.
    pip = rig.pip({"quarn.core": "22.1.0"} if step != "removal" else {})
    command = rig.compiled.VersionUpdateCommand()
    host("quarn.cli.transaction.recovery").recover(rig.env, command, False)
    assert pip.installed == BEFORE
    assert (rig.journal_step(), rig.copies()) == (None, [])
