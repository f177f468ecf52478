"""What a run does with the journal of an earlier update it finds, once it holds the
environment's lock and before anything else: it undoes that update.
"""

from __future__ import annotations

import os
import sys


class RecoveryFailed(RuntimeError):
    """The previous packages of an interrupted update could not be put back; its journal
    and copies are kept, and nothing else was done."""


def recover(location: str | None, command: object, dry_run: bool) -> None:
    """Undoes an update of the environment that was interrupted (its process ended inside
    its window, whatever ended it): says what was interrupted, removes what that run's pip
    left, installs its copies (the index's, when they are gone) and checks the environment
    against the listing the journal holds. The journal and the copies go once it worked;
    a dry run only says what would be restored."""
    import logging

    from quarn.cli.transaction import copies as copies_module
    from quarn.cli.transaction import journal
    from quarn.cli.transaction.plan import Transaction

    directory = location or sys.prefix
    found = journal.read(directory)
    if found is None:
        return
    logger = logging.getLogger("quarn.cli")
    listing = found["listing"]
    before = {entry["name"]: entry["version"] for entry in listing}
    removed = ", ".join(f"{name} {before.get(name, '?')}" for name in found["removed"])
    logger.warning(
        f"\nAn earlier update of this environment was interrupted: process {found['pid']}, "
        f"started {found['started']}, stopped during the {found['step'] or 'removal'}; it was "
        f"replacing {removed or 'nothing'} with {' '.join(found['pins']) or 'nothing'}."
    )
    fetched = os.path.join(found["copies"], "fetched")
    tx = Transaction(location, listing, found["removed"], found["pins"], fetched)
    names = list(dict.fromkeys([*found["removed"], *tx.replaced]))
    shown = ", ".join(f"{name} {before.get(name, '?')}" for name in names)
    from quarn.cli import report

    if dry_run:
        logger.warning(f"Dry run: a run would first restore {shown}.")
        report.note_recovery(found, names, "dry-run")
        return
    copies = copies_module.reopen(found["copies"], names, location)
    copies.journaled = True  # the journal goes first, then the copies
    if copies.missing:
        logger.warning(
            f"No local copy of {', '.join(copies.missing)} is left in {found['copies']}: "
            "those are installed from the index."
        )
    from quarn.cli.commands.version import update

    if not update.restore_interrupted(command, location, listing, names, tx, copies):
        report.note_recovery(found, names, "not-restored")
        raise RecoveryFailed(
            "the interrupted update could not be undone (the command above puts the "
            "previous packages back by hand); nothing else was done"
        )
    report.note_recovery(found, names, "restored")
    journal.remove(directory)
    copies.journaled = False
    copies.discard()
