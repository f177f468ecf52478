"""The one owner of an update's life.

An update goes through these steps, and the command tells its `Update` each one as it
enters it (`enter`):

    planned -> fetched -> removal -> installation -> verified
                             \\___________\\________-> restoring -> restored | failed

`planned` is the copies kept (`utils.keep_copies`), `fetched` the plan made from pip's
fetch (`utils.transaction`, which makes the `Update`). An environment with no product
package starts its window at the installation. The journal and the run's report observe
the steps; nothing guesses them from a command line. The copies and the journal go only
when the environment is consistent again (`verified`, `restored`); after `failed`, and
whenever the process ends inside the window, both stay for the next run.
"""

from __future__ import annotations

from typing import Any, Iterable, Mapping

from quarn.cli.transaction.copies import GONE, Copies
from quarn.cli.transaction.journal import Journal, JournalError, Record
from quarn.cli.transaction.plan import Transaction
from quarn.cli.transaction.sources import Sources

STEPS = ("planned", "fetched", "removal", "installation", "verified", "restoring", "restored",
         "failed")  # fmt: skip
# The steps that change the environment: the journal is on disk before each starts.
_WINDOW = ("removal", "installation", "restoring")
# The journal's word for each step it records.
_JOURNAL_STEP = {"removal": "removal", "installation": "installation", "restoring": "restore"}


class Update:
    """One update of an environment: its plan (`Transaction`), its local copies and its
    journal, and the step it has reached."""

    def __init__(
        self, plan: Transaction, copies: Copies | None, journal: Journal | None, written: bool
    ) -> None:
        self.plan = plan
        self.copies = copies
        self.journal = journal
        self.step = "fetched"
        self.written = written  # whether a journal of this update is on disk
        self._said: set[str] = set()  # the names whose copy was said to be gone
        # What the verification found the update broke of what installed packages require
        # ("myplugin 1.0 requires quarn<22: it will not work with quarn 22.1.0").
        self.conflicts: list[str] = []
        self._shown: set[str] = set()  # the plan's lines said so far
        # The source distributions pip builds after the yes (None: the update knows none).
        self.sources: Sources | None = None
        if copies is not None:
            copies.keeper = self

    @classmethod
    def start(
        cls,
        venv: str | None,
        listing: list[dict[str, Any]],
        removed: list[str],
        pins: list[str],
        fetched: str,
        copies: Copies | None,
        directory: str,
        sources: Sources | None = None,
    ) -> Update:
        """An update planned from pip's fetch into `fetched`; journaled in `directory`
        when its copies are known (`copies`, whose fetch directory it is); with the
        source distributions of its requirements when they are known (`sources`, whose
        fetch directory it is)."""
        plan = Transaction(venv, listing, removed, pins, fetched)
        journal = None
        if copies is not None and copies.fetched == fetched:
            journal = Journal(directory, listing, removed, pins, copies.directory)
        else:
            copies = None
        update = cls(plan, copies, journal, written=False)
        if sources is not None and sources.fetched == fetched:
            update.sources = sources
            sources.check(plan.needs())
        return update

    @classmethod
    def resume(cls, plan: Transaction, copies: Copies, record: Record, directory: str) -> Update:
        """The update an earlier process left in the window, from its checked journal
        (`record`, on disk in `directory`), for the restore that undoes it."""
        journal = Journal(
            directory,
            record.listing,
            record.removed,
            record.pins,
            record.copies,
            pid=record.pid,
            started=record.started,
        )
        update = cls(plan, copies, journal, written=True)
        update.step = {"restore": "restoring"}.get(record.step, record.step)
        return update

    # -- what the plan decides, for the command

    def plan_lines(self) -> list[str]:
        """The plan's lines not said yet, then the source distributions not named yet."""
        lines = [line for line in self.plan.plan_lines() if line not in self._shown]
        self._shown.update(lines)
        if self.sources is not None:
            lines += self.sources.plan_lines()
        return lines

    def replan(self) -> list[str]:
        """Once pip has built the source distributions and fetched everything again: the
        plan made anew from that fetch, and its lines that were not said before the
        question (what the builds brought, for the command to show and ask again)."""
        self.plan.replan()
        if self.sources is not None:
            self.sources.check(self.plan.needs())
        return self.plan_lines()

    @property
    def replaced(self) -> list[str]:
        return self.plan.replaced

    @property
    def added(self) -> list[str]:
        return self.plan.added

    @property
    def installs(self) -> list[str]:
        """What a restore removes when nothing was removed: each name the installation
        puts in (the pins, the dependencies it adds)."""
        return self.plan.installs

    def dependency_changes(self) -> list[tuple[str, str | None, str | None]]:
        return self.plan.dependency_changes()

    @property
    def dependents(self) -> list[str]:
        """The installed distributions outside the product that the plan breaks, by name,
        for the question."""
        return self.plan.dependents()

    def check(self, after: Iterable[Mapping[str, Any]]) -> list[str]:
        """The verification: the problems that make the installation a failure; with none,
        what it broke of what installed packages require is kept in `conflicts` (and told
        to the report), which the ending says."""
        self._observe("verification")
        problems = self.plan.check(after)
        if not problems:
            found = self.plan.created_conflicts()
            self.conflicts = [conflict.line() for conflict in found]
            from quarn.cli import report

            report.note_conflicts(self, found)
        return problems

    def leftovers(self, after: Iterable[Mapping[str, Any]]) -> list[str]:
        return self.plan.leftovers(after)

    def clear_leftovers(self) -> None:
        self.plan.clear_leftovers()

    @property
    def not_cleared(self) -> list[str]:
        """What the clearing could not remove: "path (reason)"."""
        return self.plan.not_cleared

    def compare_restored(self, after: Iterable[Mapping[str, Any]]) -> list[str]:
        differences = self.plan.compare_restored(after)
        from quarn.cli import report

        report.note_restore_result(self, differences)
        return differences

    def copies_left(self, names: Iterable[str]) -> bool:
        """Whether every one of `names` still has its copy; those whose copy is gone are
        said, and installed from the index by the restore."""
        if self.copies is None:
            return True  # it keeps no copies of its own: nothing is known to be gone
        self.copies.check_left(names)
        gone = [n for n, why in self.copies.missing.items() if why == GONE and n not in self._said]
        self._said.update(gone)
        if gone:
            import logging

            logging.getLogger("quarn.cli").warning(
                f"No local copy of {', '.join(gone)} is left in {self.copies.directory}: "
                "those are installed from the index."
            )
        return not self.copies.missing

    def copies_kept(self) -> bool:
        """Whether the copies' directory is still there, for what a failure says."""
        import os

        return self.copies is None or os.path.isdir(self.copies.directory)

    # -- the steps

    def enter(self, step: str) -> None:
        """The command enters `step`. Before the first change the copies and the journal
        are made durable (a journal that cannot be written stops the update, nothing
        changed); each later change rewrites the journal's step; once the environment is
        consistent again both go."""
        if step not in STEPS:
            raise ValueError(f"no such step of an update: {step!r}")
        from quarn.cli.runner import HeldInterrupts

        with HeldInterrupts():  # the journal is whole, whenever Ctrl-C comes
            self._enter(step)

    def _enter(self, step: str) -> None:
        self.step = step
        if step in _WINDOW:
            self._record(step)
        elif step in ("verified", "restored"):
            self._finish()
        self._observe(step)

    def _record(self, step: str) -> None:
        if self.journal is None or self.copies is None:
            return
        try:
            if not self.written:
                self.copies.sync()
            self.journal.write(_JOURNAL_STEP[step])
        except OSError as exc:
            if self.written:
                return  # the journal on disk names an earlier step: it restores all the same
            raise JournalError(
                f"the journal of the update cannot be written to {self.journal.path} "
                f"({exc.strerror or exc}); nothing was removed"
            ) from exc
        self.written = True

    def _finish(self) -> None:
        if self.journal is not None and self.written:
            try:
                self.journal.remove()
            except OSError:
                return  # the next run finds it and checks: a restore over the same versions
        self.written = False
        if self.copies is not None:
            self.copies.discard()

    def may_discard(self) -> bool:
        """Whether the copies may go: while a journal names them, only the run that makes
        the environment consistent again removes them."""
        return not self.written

    def _observe(self, step: str) -> None:
        from quarn.cli import report

        report.note_step(self, step)
