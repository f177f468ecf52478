"""The run's report (`--report FILE`): each ending's outcome word and facts, checked against
the documented schema; the file written whole or not at all; standard output kept for the
report alone with `--report -`; and the by-hand restore command the module hands over."""

import json
import logging
import os
from pathlib import Path

import jsonschema
import pytest
from conftest import COPIES, namespace

SCHEMA = json.loads(
    (Path(__file__).resolve().parents[1] / "src/quarn/cli/report.schema.json").read_text()
)
LISTING = [{"name": "quarn", "version": "21.1.0"}, {"name": "numpy", "version": "1.0"}]


@pytest.fixture
def report(tmp_path, monkeypatch):
    """The real report module with a fresh report to `tmp_path/report.json`, for an
    environment whose site-packages is a directory the test fills."""
    from quarn.cli import report as module

    site = tmp_path / "site-packages"
    site.mkdir()
    monkeypatch.setattr("quarn.cli.installed.own_site_packages", lambda venv: [str(site)])
    monkeypatch.setattr(module, "current", None)
    monkeypatch.setattr(module, "_collect_warnings", lambda report: None)
    module.site = site
    module.path = tmp_path / "report.json"
    yield module
    module.current = None


def install(site, name, version):
    """A distribution as pip leaves it: NAME-VERSION.dist-info with its METADATA."""
    for old in site.glob(f"{name.replace('.', '_')}-*.dist-info"):
        for file in old.iterdir():
            file.unlink()
        old.rmdir()
    info = site / f"{name.replace('.', '_')}-{version}.dist-info"
    info.mkdir()
    (info / "METADATA").write_text(f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n\n")


class Plan:
    """What the transaction hands the report: the dependencies it changes."""

    def dependency_changes(self):
        return [("numpy", "2.0", "1.0"), ("six", "1.16", None)]


def planned(report):
    tx = Plan()
    report.note_plan(tx, LISTING, ["quarn"], ["quarn==22.1.0", "quarn.core==22.1.0"])
    return tx


def change(report, site, tx):
    report.note_step(tx, "removal")
    report.note_step(tx, "installation")
    install(site, "quarn", "22.1.0")


def restore(report, site, tx, works):
    report.note_step(tx, "restoring")
    if works:
        install(site, "quarn", "21.1.0")
    report.note_restore_result(tx, [] if works else ["quarn 22.1.0 is installed, not 21.1.0"])


def done(report, site):
    tx = planned(report)
    change(report, site, tx)
    report.note_step(tx, "verification")
    return "done", 0


def declined(report, site):
    planned(report)
    report.note_answer(False)
    return "exit", 0


def not_available(report, site):
    report.note_available(["21.1.0", "22.1.0"])
    return "exit", 0


def dry_run(report, site):
    planned(report)
    return "dry-run", 0


def up_to_date(report, site):
    return "up-to-date", 0  # ended before the plan was made


def refused(report, site):
    report.note_error("pip cannot fetch quarn==22.1.0")
    return "error", 1


def failed(works, interrupted=False):
    def ending(report, site):
        tx = planned(report)
        report.note_restore(COPIES, "pip3 install --no-index --find-links " + COPIES)
        change(report, site, tx)
        restore(report, site, tx, works)
        report.note_error("pip could not install quarn==22.1.0")
        return ("interrupted", 143) if interrupted else ("error", 1)

    return ending


def interrupted_before_any_change(report, site):
    planned(report)
    return "interrupted", 130


def recovery_failed(report, site):
    from quarn.cli.transaction.journal import Record

    found = Record(42, "2024-05-01 10:00:00", "0.1.0", LISTING, ["quarn"], [], COPIES, "removal")
    report.note_recovery(found, ["quarn"], "not-restored")
    return "error", 1


@pytest.mark.parametrize(
    ("scenario", "outcome", "changed"),
    [
        (done, "done", True),
        (declined, "declined", False),
        (not_available, "not-available", False),
        (dry_run, "dry-run", False),
        (up_to_date, "up-to-date", False),
        (refused, "refused", False),
        (failed(works=True), "failed-restored", False),
        (failed(works=False), "failed-not-restored", True),
        (failed(works=True, interrupted=True), "interrupted-restored", False),
        (failed(works=False, interrupted=True), "interrupted-not-restored", True),
        (interrupted_before_any_change, "interrupted-restored", False),
        (recovery_failed, "failed-not-restored", False),
    ],
    ids=lambda value: value if isinstance(value, str) else None,
)
def test_each_ending_has_its_outcome_and_a_report_the_schema_accepts(
    report, scenario, outcome, changed
):
    install(report.site, "quarn", "21.1.0")
    install(report.site, "numpy", "1.0")
    report.start(str(report.path))
    report.note_request("/envs/work", None, False, True, outcome == "dry-run")
    report.note_before()
    ending, status = scenario(report, report.site)
    report.finish(ending, status, "SIGTERM" if status == 143 else "")
    found = json.loads(report.path.read_text())
    jsonschema.validate(found, SCHEMA)
    assert (found["outcome"], found["changed"], found["status"]) == (outcome, changed, status)
    assert found["before"] == [{"name": "quarn", "version": "21.1.0"}]  # numpy is not ours
    assert found["request"]["version"] == "latest"
    steps = [step["step"] for step in found["steps"]]
    assert steps[:2] == ["start", "lock"] and steps[-1] == "end"
    # The copies are named only while they are on disk (COPIES is not, here).
    assert found["copies"] is None
    if found["plan"] is not None:
        assert found["plan"]["removed"] == [{"name": "quarn", "version": "21.1.0"}]
        assert found["plan"]["installed"][-2:] == [
            {"name": "numpy", "version": "2.0", "from": "1.0"},
            {"name": "six", "version": "1.16", "from": None},
        ]


def test_kept_copies_are_named_with_their_restore_command(report, tmp_path):
    copies = tmp_path / "restore-1"
    copies.mkdir()
    report.start(str(report.path))
    report.note_restore(str(copies), "source '/e/bin/activate' && pip3 install x")
    tx = planned(report)
    change(report, report.site, tx)
    restore(report, report.site, tx, works=False)
    report.finish("error", 1)
    found = json.loads(report.path.read_text())
    assert found["outcome"] == "failed-not-restored"
    assert found["copies"] == {
        "directory": str(copies),
        "restore_command": "source '/e/bin/activate' && pip3 install x",
    }


class Update:
    """What the report keeps of the update: its plan, which compares a listing with the
    one before it."""

    class plan:  # noqa: N801
        @staticmethod
        def compare_restored(listing):
            return [f"{e['name']} is at {e['version']}; it was at 21.1.0"
                    for e in listing if e["name"] == "quarn" and e["version"] != "21.1.0"]  # fmt: skip

    def dependency_changes(self):
        return []


@pytest.mark.parametrize("reading", ["made", "never made"])
def test_a_restore_that_failed_says_restored_false_and_what_differs(report, reading):
    install(report.site, "quarn", "21.1.0")
    report.start(str(report.path))
    report.note_request("/envs/work", None, False, True, False)
    report.note_before()
    tx = Update()
    report.note_plan(tx, LISTING, ["quarn"], ["quarn==22.1.0"])
    change(report, report.site, tx)
    report.note_step(tx, "restoring")
    if reading == "made":
        report.note_restore_result(tx, ["quarn is at 22.1.0; it was at 21.1.0"])
    # else: the restore's pip failed, before the restore read the environment again
    report.note_error("pip could not install quarn==21.1.0")
    report.finish("error", 1)
    found = json.loads(report.path.read_text())
    jsonschema.validate(found, SCHEMA)
    assert found["outcome"] == "failed-not-restored"
    assert found["restore"] == {
        "started": True,
        "restored": False,
        "differences": ["quarn is at 22.1.0; it was at 21.1.0"],
    }


def test_a_report_that_cannot_be_renamed_into_place_leaves_the_old_one_whole(
    report, monkeypatch, capsys
):
    report.path.write_text('{"old": true}\n')
    report.start(str(report.path))

    def failing_replace(source, target):
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(os, "replace", failing_replace)
    report.finish("done", 0)
    assert json.loads(report.path.read_text()) == {"old": True}
    assert [p.name for p in report.path.parent.iterdir() if p.name.endswith(".tmp")] == []
    assert "could not be written (No space left on device)" in capsys.readouterr().err


def test_a_report_in_a_directory_that_does_not_exist_is_refused_at_the_start(report, tmp_path):
    with pytest.raises(report.ReportError, match="cannot be written"):
        report.start(str(tmp_path / "missing" / "report.json"))
    assert report.current is None


def test_report_to_standard_output_sends_everything_else_to_standard_error(tmp_path):
    """In a process of its own, as the console command runs: what Python prints, what a
    child process prints and the log records all go to standard error."""
    import subprocess
    import sys

    script = (
        "import logging, os, sys\n"
        "from quarn.cli import report, startup\n"
        "report.start('-')\n"
        "startup.configure_output()\n"
        "print('a line for the user')\n"
        "logging.getLogger('quarn.cli').info('a record')\n"
        "os.system('echo a child process output')\n"
        "report.finish('done', 0)\n"
        "print('after the report')\n"
    )
    result = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, cwd=tmp_path, check=True
    )
    document, rest = result.stdout.split("\n}\n", 1)
    assert json.loads(document + "\n}")["outcome"] == "done"
    assert rest == "after the report\n"  # standard output is given back
    assert result.stderr.splitlines() == [
        "a line for the user", "a record", "a child process output",
    ]  # fmt: skip


def test_warnings_are_collected_without_the_step_lines(report, monkeypatch):
    from quarn.cli import report as module

    monkeypatch.undo()  # the real warning handler this time
    monkeypatch.setattr("quarn.cli.installed.own_site_packages", lambda venv: [])
    logger = logging.getLogger("quarn.cli.test")
    root = logging.getLogger("quarn")
    handlers = list(root.handlers)
    try:
        module.start(str(report.path))
        logger.warning("\nNo local copy of quarn can be kept (no RECORD)")
        logger.warning("Uninstalling existing packages...")
        logger.error("not a warning")
        module.finish("done", 0)
    finally:
        root.handlers[:] = handlers
    found = json.loads(report.path.read_text())
    assert found["warnings"] == ["No local copy of quarn can be kept (no RECORD)"]


# ---- the module's one call: the copies and the by-hand command -------------------------------


@pytest.mark.parametrize("missing", [{}, {"quarn.alpha": "no RECORD"}])
def test_the_module_hands_over_the_command_it_prints_when_the_restore_fails(
    command, host, venv, monkeypatch, missing
):
    """The by-hand command in the report is the very one the critical message prints."""
    monkeypatch.setenv("ARGV_LOG", os.devnull)
    host.listing = [
        {"name": "quarn", "version": "21.1.0"},
        {"name": "quarn.alpha", "version": "1"},
    ]
    host.copies_missing = missing
    install = f'bash -c "source {venv}/bin/activate; pip3 install --disable-pip-version-check '
    host.outputs[install + "'quarn"] = RuntimeError("no")
    host.outputs[install + "--"] = RuntimeError("no again")  # the restore fails too
    host.differences = ["quarn 21.1.0 is no longer installed"]  # as its new reading says
    with pytest.raises(RuntimeError):
        command.run(namespace(location=venv))
    [(directory, by_hand)] = host.calls("report_restore")
    assert directory == COPIES
    assert by_hand.startswith(f"source '{os.path.abspath(venv)}/bin/activate' && ")
    # From the copies: nothing of the user's settings; from the index: where it is.
    assert ("--isolated" in by_hand) == (not missing)
    assert ("env INDEX pip3 install" in by_hand) == bool(missing)
    critical = [text for level, text in host.logs() if level == "CRITICAL"][-1]
    assert critical.endswith("\n" + by_hand)
