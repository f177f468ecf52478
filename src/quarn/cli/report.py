"""The run's report for machines (`--report FILE`): one JSON document, written atomically
at the end of every run whatever its ending, that a script or a fleet tool reads instead of
the human output.

Each fact is put in where it is known, by the module that owns it: the request and the
ending by `main`, the recovery of an interrupted update by `transaction.recovery`, the plan
and each step the update enters by its owner (`transaction.steps.Update`), the answer by
the question, the versions a missing request offers by the version index, the copies'
directory and the by-hand restore command by the command itself (`utils.report_restore`).
The distributions before and after are read from the environment's own site-packages. Nothing here is read back from the text of a message.

With no `--report` nothing is kept: every `note_*` is a test of `current` and a return.
The schema is `report.schema.json` beside this file; fields are only ever added.
"""

from __future__ import annotations

import os
import sys
import time

from quarn.cli.transaction.files import create_temporary, write_atomically

# Only for the annotations: a run's start does not pay for importing typing.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, Iterable, Mapping

SCHEMA_VERSION = 1

# The one word that says how a run ended.
OUTCOMES = (
    "done",
    "up-to-date",
    "declined",
    "not-available",
    "dry-run",
    "refused",
    "failed-restored",
    "failed-not-restored",
    "interrupted-restored",
    "interrupted-not-restored",
)

# The module says these two steps at warning level, so that they show beside pip's own
# output; they are steps (see "steps"), not warnings.
_STEP_LINES = ("Uninstalling existing packages...", "Installing new packages...")


class ReportError(RuntimeError):
    """The report's file cannot be written: said before anything runs."""


def _now() -> str:
    now = time.time()
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(now)) + f".{int(now % 1 * 1000):03d}Z"


def _distributions(location: str | None) -> dict[str, str]:
    """Every distribution of the environment's own site-packages, as its metadata names
    it, with its version; read from the files, no process is started."""
    from quarn.cli.installed import own_site_packages
    from quarn.cli.transaction.copies import metadata_fields

    found: dict[str, str] = {}
    for directory in own_site_packages(location):
        try:
            entries = sorted(os.listdir(directory))
        except OSError:
            continue
        for entry in entries:
            if entry.endswith(".dist-info"):
                path = os.path.join(directory, entry, "METADATA")
            elif entry.endswith(".egg-info"):
                path = os.path.join(directory, entry)
                path = os.path.join(path, "PKG-INFO") if os.path.isdir(path) else path
            else:
                continue
            try:
                with open(path, "rb") as f:
                    fields = metadata_fields(f.read())
            except OSError:
                continue
            names, versions = fields.get("name"), fields.get("version")
            if names and versions:
                found.setdefault(names[0], versions[0])
    return dict(sorted(found.items(), key=lambda item: item[0].lower()))


def _product(distributions: Mapping[str, str]) -> list[dict[str, str]]:
    """The product's distributions among `distributions`; never the tool's own `quarn-cli`."""
    from quarn.package_data import is_product_package

    return [
        {"name": name, "version": version}
        for name, version in distributions.items()
        if is_product_package(name)
    ]


def _requirement_version(text: str) -> tuple[str, str | None]:
    from packaging.requirements import InvalidRequirement, Requirement

    try:
        requirement = Requirement(text)
    except InvalidRequirement:
        return text, None
    pinned = [s.version for s in requirement.specifier if s.operator in ("==", "===")]
    return requirement.name, pinned[0] if len(pinned) == 1 else None


class Report:
    """What one run's report holds, filled in as the run goes."""

    def __init__(self, path: str) -> None:
        self.path = path  # "-": standard output
        self.started = time.monotonic()
        self.location: str | None = None
        self.request: dict[str, Any] = {}
        self.steps: list[dict[str, Any]] = []
        self.warnings: list[str] = []
        self.before: dict[str, str] | None = None
        self.plan: dict[str, Any] | None = None
        self.transaction: Any = None
        self.answer: bool | None = None
        self.available: list[str] | None = None
        self.change_started = False
        self.restore_started = False
        self.restored: bool | None = None
        self.differences: list[str] = []
        self.copies: dict[str, str] | None = None
        self.recovered: dict[str, Any] | None = None
        self.error: str | None = None
        self.conflicts: list[dict[str, Any]] = []
        self.stdout_fd: int | None = None  # the real standard output, while it is the report's
        self.step("start")

    def step(self, name: str) -> None:
        """A step reached, with its time; a step said again in a row is kept once."""
        if self.steps and self.steps[-1]["step"] == name:
            return
        seconds = round(time.monotonic() - self.started, 3)
        self.steps.append({"step": name, "at": _now(), "seconds": seconds})

    def outcome(self, ending: str, changed: bool) -> str:
        """The one word for the ending: `ending` is main's ("done", "dry-run", "up-to-date",
        "exit" for an orderly end, "error", "interrupted")."""
        if ending in ("done", "dry-run", "up-to-date"):
            return ending
        if ending == "exit":
            return "not-available" if self.available is not None else "declined"
        if self.recovered is not None and self.recovered["result"] == "not-restored":
            return "failed-not-restored"
        kind = "interrupted" if ending == "interrupted" else "failed"
        if not self.change_started:
            return "refused" if kind == "failed" else "interrupted-restored"
        # A restore that checked the environment again, or a change that left nothing
        # changed (an installation into an environment with no product, which pip undid).
        restored = self.restored is True or (not self.restore_started and not changed)
        return f"{kind}-restored" if restored else f"{kind}-not-restored"

    def _differences_now(self) -> list[str]:
        """What differs between the listing before the update and the environment now, as
        the transaction's plan compares them; empty when it cannot be read."""
        plan = getattr(self.transaction, "plan", None)
        if plan is None:
            return []
        import json

        from quarn.cli.listing import answer
        from quarn.cli.transaction.copies import environment_path

        try:
            text: str | None = answer(environment_path(self.location))[0]
            listing = json.loads(text) if text is not None else None
        except Exception:
            listing = None
        if listing is None:  # only pip could list it exactly: the names and versions then
            found = _distributions(self.location)
            listing = [{"name": name, "version": v} for name, v in found.items()]
        try:
            return list(plan.compare_restored(listing))
        except Exception:
            return []

    def document(self, ending: str, status: int, signal_name: str) -> dict[str, Any]:
        from quarn import __version__

        after = _distributions(self.location)
        before = self.before if self.before is not None else after
        changed = after != before
        outcome = self.outcome(ending, changed)
        if ending == "error" and self.restore_started and self.restored is None:
            # The restore failed before it could read the environment again: what differs
            # is read now, by the same comparison a restore that ran makes.
            self.restored = False
            self.differences = self._differences_now()
        self.step("end")
        copies = self.copies
        if copies is not None and not os.path.isdir(copies["directory"]):
            copies = None  # the run or its restore worked, and they were deleted
        return {
            "schema": SCHEMA_VERSION,
            "tool": {"name": "quarn-cli", "version": __version__},
            "environment": _environment(self.location),
            "request": self.request,
            "outcome": outcome,
            "status": status,
            "signal": signal_name or None,
            "error": self.error,
            "changed": changed,
            "plan": self.plan,
            "available": self.available,
            "restore": {
                "started": self.restore_started,
                "restored": self.restored,
                "differences": self.differences,
            },
            "before": _product(before),
            "after": _product(after),
            "copies": copies,
            "conflicts": self.conflicts,
            "recovered": self.recovered,
            "warnings": self.warnings,
            "steps": self.steps,
        }


def _environment(location: str | None) -> dict[str, Any]:
    from quarn.cli.venv_config import python_version

    if location:
        found = python_version(location)
        path, python = location, ".".join(str(p) for p in found) if found else None
    else:
        path, python = sys.prefix, ".".join(str(p) for p in sys.version_info[:3])
    try:
        from quarn.cli.commands.version import check_available

        indexes = check_available.index_locations(location)  # credentials redacted
    except Exception:
        indexes = []
    return {"path": path, "python": python, "indexes": indexes}


current: Report | None = None


def check_writable(path: str) -> None:
    """Refuses a report file that could not be written at the end: a directory, or one in
    whose directory no new file can be made now, before anything runs (the probe is made
    new under an unguessable name, as the report's own temporary file is at the end)."""
    if os.path.isdir(path):
        raise ReportError(
            f"the report {os.path.abspath(path)} is a directory; name a file to write it to"
        )
    directory = os.path.dirname(os.path.abspath(path))
    try:
        fd, probe = create_temporary(directory, os.path.basename(path), ".check")
        os.close(fd)
        os.unlink(probe)
    except OSError as exc:
        raise ReportError(
            f"the report {os.path.abspath(path)} cannot be written ({exc.strerror or exc})"
        ) from exc


def start(path: str) -> Report:
    """Starts the run's report. For "-" the report is standard output: from now on every
    line for the user, the question and what a command prints go to standard error (file
    descriptor 1 is standard error's until the report is written)."""
    global current
    if path != "-":
        check_writable(path)
    report = Report(path)
    if path == "-":
        _flush()
        report.stdout_fd = os.dup(1)
        os.dup2(2, 1)
    _collect_warnings(report)
    current = report
    return report


def _collect_warnings(report: Report) -> None:
    import logging

    class Warnings(logging.Handler):
        def emit(self, record: logging.LogRecord) -> None:
            if record.levelno != logging.WARNING:
                return
            try:
                text = record.getMessage().strip("\n")
            except Exception:
                return
            if text not in _STEP_LINES:
                report.warnings.append(text)

    logging.getLogger("quarn").addHandler(Warnings())


def finish(ending: str, status: int, signal_name: str = "") -> None:
    """Writes the report: to standard output (given back to the process once written), or
    atomically to its file (a temporary file beside it, renamed into place). A report that
    cannot be written is said in one line on standard error; the exit status stays."""
    global current
    report, current = current, None
    if report is None:
        return
    import json

    try:
        text = json.dumps(report.document(ending, status, signal_name), indent=2) + "\n"
    except Exception as exc:  # the run's own ending is what its status says
        _say(f"quarn: warning: the report could not be made ({exc})\n")
        text = ""
    if report.stdout_fd is not None:
        fd, report.stdout_fd = report.stdout_fd, None
        _flush()  # what was written for the user goes to standard error still
        try:
            _write_all(fd, text.encode("utf-8"))
        except OSError as exc:
            _say(f"quarn: warning: the report could not be written ({exc.strerror or exc})\n")
        finally:
            os.dup2(fd, 1)
            os.close(fd)
        return
    if text:
        try:
            write_atomically(report.path, text)
        except OSError as exc:
            _say(
                f"quarn: warning: the report {os.path.abspath(report.path)} could not be "
                f"written ({exc.strerror or exc})\n"
            )


def _flush() -> None:
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except (AttributeError, OSError, ValueError):
            pass


def _write_all(fd: int, data: bytes) -> None:
    while data:
        data = data[os.write(fd, data) :]


def _say(text: str) -> None:
    try:
        sys.stderr.write(text)
        sys.stderr.flush()
    except (AttributeError, OSError, ValueError):
        pass


# ---- the facts, each from where it is known ------------------------------------------------


def note_request(location: str | None, version: Any, pre: bool, yes: bool, dry_run: bool) -> None:
    """The request as given on the command line (main), and the distributions before it."""
    if current is None:
        return
    current.location = location
    current.request = {
        "venv": location,
        "version": str(version) if version else "latest",
        "pre": bool(pre),
        "yes": bool(yes),
        "dry_run": bool(dry_run),
    }


def note_before() -> None:
    """The environment as the run found it: read once the lock is held (start-up)."""
    if current is None:
        return
    current.step("lock")
    current.before = _distributions(current.location)


def note_error(text: str) -> None:
    if current is not None:
        current.error = text


def note_recovery(found: Any, restored: Iterable[str], result: str) -> None:
    """An earlier interrupted update that this run undid first (its journal's `Record`):
    which process, since when, the step it reached, what it restores, and "restored",
    "not-restored" or "dry-run" (a dry run only says what it would restore)."""
    if current is None:
        return
    before = found.versions()
    current.step("recovery")
    current.recovered = {
        "pid": found.pid,
        "started": found.started,
        "step": found.step,
        "packages": [{"name": name, "version": before.get(name)} for name in restored],
        "result": result,
    }


def note_plan(
    transaction: Any, listing: Iterable[Mapping[str, Any]], removed: Iterable[str], pins: Any
) -> None:
    """The plan, once pip has fetched every pin (the transaction): what is removed, and
    what is installed, with the version a dependency pip changes had."""
    if current is None:
        return
    versions = {entry["name"]: entry["version"] for entry in listing}
    installed: list[dict[str, Any]] = []
    for pin in pins:
        name, version = _requirement_version(str(pin))
        installed.append({"name": name, "version": version, "from": None})
    for name, version, before in transaction.dependency_changes():
        installed.append({"name": name, "version": version, "from": before})
    current.transaction = transaction
    current.plan = {
        "removed": [{"name": name, "version": versions.get(name)} for name in removed],
        "installed": installed,
    }
    current.step("plan")


def note_answer(answer: bool) -> None:
    if current is not None:
        current.answer = answer
        current.step("question")


def note_available(versions: Iterable[str]) -> None:
    """The versions the index offers when the request matches none (the version index)."""
    if current is not None:
        current.available = list(versions)


def note_step(update: Any, step: str) -> None:
    """A step the update of this run enters (its owner, `transaction.steps.Update`)."""
    if current is None or update is not current.transaction:
        return
    if step in ("removal", "installation"):
        current.change_started = True
        current.step(step)
    elif step == "verification":
        current.step("verification")
    elif step == "restoring":
        current.change_started = True
        current.restore_started = True
        current.step("restore")


def note_conflicts(update: Any, conflicts: Iterable[Any]) -> None:
    """What the verification found the update broke of what installed distributions
    require (each a `transaction.plan.Conflict`)."""
    if current is None or update is not current.transaction:
        return
    current.conflicts = [
        {
            "name": conflict.name,
            "version": conflict.version,
            "requirement": str(conflict.requirement),
            "installed": conflict.found,
            "message": conflict.line(),
        }
        for conflict in conflicts
    ]


def note_restore_result(transaction: Any, differences: list[str]) -> None:
    """The restore's own reading of the environment: what still differs from before."""
    if current is not None and transaction is current.transaction:
        current.restored = not differences
        current.differences = list(differences)
        current.step("restore-check")


def note_restore(directory: str, command: str) -> None:
    """The copies' directory and the command that restores them by hand (the command)."""
    if current is not None:
        current.copies = {"directory": str(directory), "restore_command": str(command)}
