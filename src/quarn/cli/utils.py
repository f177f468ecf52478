"""The command-line framework's services to the commands: running a command line,
asking yes or no, tables, local copies of installed distributions, where installed
distributions live, and the decisions of a verified update.

Each is owned by a module of its own, named for what it owns: the runner (`runner`), the
question (`prompts`), the copies (`copies`), the places of installed distributions
(`installed`), the update's plan, check and restore (`transaction`); the run's log and
shared settings are `session_log`'s.
"""

from __future__ import annotations

from quarn.cli.prompts import DryRunEnd, yes_or_no
from quarn.cli.runner import CommandError, cmd

# Only for the annotations: a run's start does not pay for importing typing.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, Iterable, Mapping, Sequence

__all__ = [
    "CommandError",
    "canonical_name",
    "check_required",
    "DryRunEnd",
    "by_hand_restore",
    "cmd",
    "end_if_up_to_date",
    "fetch_environment",
    "format_table",
    "keep_copies",
    "report_restore",
    "restore_environment",
    "sources",
    "transaction",
    "where_installed",
    "yes_or_no",
]


def keep_copies(names: list[str], venv: str | None) -> Any:
    """Local copies of installed distributions, for a restore that needs no index
    (see `quarn.cli.transaction.copies.keep_copies`)."""
    from quarn.cli.session_log import session
    from quarn.cli.transaction.copies import keep_copies as keep

    session.copies = keep(names, venv)
    return session.copies


def sources(venv: str | None, requirements: Iterable[str], fetched: str) -> Any:
    """Which of the requirements the installation takes as source distributions (see
    `quarn.cli.transaction.sources.Sources`): pip's fetch into `fetched` before the question
    takes wheels only and leaves those out, and pip builds them after the yes."""
    from quarn.cli.session_log import session
    from quarn.cli.transaction.sources import Sources

    session.sources = Sources(venv, requirements, fetched)
    return session.sources


def transaction(
    venv: str | None,
    listing: Iterable[Mapping[str, Any]],
    removed: Iterable[str],
    pins: Iterable[str],
    fetched: str,
) -> Any:
    """The owner of one update (see `quarn.cli.transaction.steps.Update`): its plan, check
    and restore's decisions from pip's listing before it, the names it uninstalls, the
    requirements it installs and the directory pip fetched those into; its copies and
    journal, and the steps the command tells it it enters."""
    import sys

    from quarn.cli import report
    from quarn.cli.session_log import session
    from quarn.cli.transaction.copies import Copies
    from quarn.cli.transaction.sources import Sources
    from quarn.cli.transaction.steps import Update

    copies = session.copies if isinstance(session.copies, Copies) else None
    sources = session.sources if isinstance(session.sources, Sources) else None
    listing, removed, pins = [dict(e) for e in listing], list(removed), list(pins)
    update = Update.start(
        venv, listing, removed, pins, fetched, copies, venv or sys.prefix, sources
    )
    report.note_plan(update, listing, removed, pins)
    return update


def check_required(
    names: Sequence[str], required: Sequence[str], index: Any, pre: bool, venv: str | None
) -> None:
    """Stops the run, before its plan, when a package the product requires has nothing pip
    may install at all (see `quarn.cli.commands.version.check_available.check_required`)."""
    from quarn.cli.commands.version.check_available import check_required as check

    check(names, required, index, pre=pre, venv=venv)


def end_if_up_to_date(
    venv: str | None,
    listing: Iterable[Mapping[str, Any]],
    removed: Iterable[str],
    requirements: Iterable[str],
) -> None:
    """With --if-needed, ends the run before pip's fetch (`UpToDateEnd`, an orderly end
    with nothing changed) when no interrupted update's journal waited for this run and the
    environment already holds what the update would install (see
    `quarn.cli.transaction.plan.already_installed`); otherwise returns, and the update
    goes on as always."""
    from quarn.cli.prompts import UpToDateEnd
    from quarn.cli.session_log import session
    from quarn.cli.transaction.plan import already_installed

    if not session.if_needed or session.journal_found:
        return
    if already_installed(venv, list(listing), list(removed), list(requirements)):
        raise UpToDateEnd()


def fetch_environment(venv: str | None) -> dict[str, str]:
    """The environment of pip's fetch before the question: it reads exactly the settings
    the installation will read (see `quarn.cli.pip_settings.fetch_environment`)."""
    import os

    from quarn.cli.pip_settings import fetch_environment as environment

    return environment(venv, dict(os.environ))


def restore_environment(venv: str | None, index: bool) -> dict[str, str]:
    """The environment of the restore's pip: no setting of the user's, but, for a restore
    from the index (`index`), where and how the index is reached (see
    `quarn.cli.pip_settings.restore_environment`)."""
    import os

    from quarn.cli.pip_settings import restore_environment as environment

    return environment(venv, dict(os.environ), index)


def by_hand_restore(line: str, venv: str | None, index: bool) -> str:
    """The restore's command line as a user runs it by hand, with the environment the
    restore runs in (see `quarn.cli.pip_settings.by_hand`)."""
    from quarn.cli.pip_settings import by_hand

    return by_hand(line, venv, index)


def report_restore(directory: str, by_hand_command: str) -> None:
    """The copies' directory of an update and the command that restores them by hand,
    from the command that knows both, for the run's report (see `quarn.cli.report`)."""
    from quarn.cli import report

    report.note_restore(directory, by_hand_command)


def where_installed(names: list[str], venv: str | None) -> dict[str, tuple[str, str]]:
    """For each listed name, (the Name as the distribution's own metadata spells it, where
    it lives: "" in the environment's own site-packages, else a short text naming the place,
    such as "the user site /root/.local/lib/python3.11/site-packages"); a name found nowhere
    gets (the name, "") (see `quarn.cli.installed.where_installed`)."""
    from quarn.cli.installed import where_installed as where

    return where(names, venv)


def canonical_name(name: str) -> str:
    """The name as pip compares names: `quarn.core`, `quarn-core` and `Quarn_Core` are one
    project (`packaging.utils.canonicalize_name`)."""
    from packaging.utils import canonicalize_name

    return canonicalize_name(name)


def format_table(rows: Sequence[Sequence[Any]], header: Sequence[Any]) -> list[str]:
    """The table as lines: columns aligned to the widest cell, a rule under the header."""
    cells = [[str(c) for c in header]] + [[str(c) for c in row] for row in rows]
    widths = [max(len(row[i]) for row in cells if i < len(row)) for i in range(len(cells[0]))]

    def render(row: list[str]) -> str:
        return "  ".join(cell.ljust(width) for cell, width in zip(row, widths)).rstrip()

    lines = [render(cells[0]), "  ".join("-" * width for width in widths)]
    lines.extend(render(row) for row in cells[1:])
    return lines
