"""What a run does with the journal of an earlier update it finds, once it holds the
environment's lock and before anything else: it checks it, then undoes that update.

A journal is believed only when it is this tool's and this environment's: a regular file
of the user running the tool (`journal.read`), whose copies' directory is one of that
user's own under the tool's cache (not a link, its `owner.json` naming this environment
and the journal's process), and whose copies hold nothing but the previous versions of
what it removed or replaced. Anything else is refused in one line before anything runs;
nothing outside the environment and the user's own copies is ever deleted.

The undo is the command's one restore (`update.restore_interrupted`): what the interrupted
pip left is removed, the copies are installed (from the index, with the user's settings,
for those whose copy is gone), and the environment is checked against the journal's
listing. An update that removed nothing (an environment with no product package) is
undone by the removal alone.
"""

from __future__ import annotations

import os
import stat
import sys

from quarn.cli.transaction.files import user_name
from quarn.cli.transaction.journal import Record, refusal, shown


class RecoveryFailed(RuntimeError):
    """The previous packages of an interrupted update could not be put back; its journal
    and copies are kept, and nothing else was done."""


def check_removed(record: Record, directory: str) -> None:
    """Refuses a journal that says it removed a distribution an update never removes: an
    update removes the product's packages only (what it replaces besides, its plan reads
    from pip's fetch)."""
    from quarn.package_data import is_product_package

    foreign = [name for name in record.removed if not is_product_package(name)]
    if foreign:
        why = f"says it removed {', '.join(foreign)}, which an update never removes"
        raise refusal(directory, why)


def check_copies(record: Record, directory: str, location: str | None) -> None:
    """Refuses a journal whose copies' directory is not one of this user's own for this
    environment and this journal's process. A directory that is gone is no reason: the
    restore then asks the index."""
    from quarn.cli.transaction.copies import cache_directory, environment_path, read_owner

    path = os.path.normpath(record.copies)
    cache = os.path.realpath(cache_directory())
    try:
        status: os.stat_result | None = os.lstat(path)
    except FileNotFoundError:
        status = None
    except OSError as exc:
        raise refusal(directory, f"names copies that cannot be read ({exc.strerror})") from exc
    uid = status.st_uid if status is not None else None
    inside = os.path.realpath(os.path.dirname(path)) == cache
    if not inside or not os.path.basename(path).startswith("restore-"):
        why = f"names copies outside this user's cache {cache} ({path})"
        if uid is not None and uid != os.geteuid():
            why += f", which belong to the user {user_name(uid)}"
        raise refusal(directory, why, uid)
    if status is None:
        return
    if stat.S_ISLNK(status.st_mode) or not stat.S_ISDIR(status.st_mode):
        raise refusal(directory, f"names copies that are not a directory ({path})")
    if status.st_uid != os.geteuid():
        why = f"names copies in {path}, which belong to the user {user_name(status.st_uid)}"
        raise refusal(directory, why, status.st_uid)
    owner = read_owner(path)
    this = os.path.realpath(environment_path(location))
    if owner is None or owner["pid"] != record.pid or os.path.realpath(owner["venv"]) != this:
        why = f"names copies ({path}) that its process did not keep for this environment"
        raise refusal(directory, why)


def check_wheels(record: Record, names: list[str], directory: str) -> None:
    """Refuses copies that hold anything but the previous version of a name the journal's
    update removed or replaced: the restore installs what they hold."""
    from packaging.utils import canonicalize_name

    from quarn.cli.transaction.copies import escape_version

    versions = {canonicalize_name(e["name"]): e["version"] for e in record.listing}
    wanted = {canonicalize_name(name) for name in names}
    try:
        entries = sorted(os.listdir(record.copies))
    except FileNotFoundError:
        return
    except OSError as exc:
        raise refusal(directory, f"names copies that cannot be read ({exc.strerror})") from exc
    for entry in entries:
        if entry in ("fetched", "owner.json"):
            continue
        name, _, rest = entry.partition("-")
        key = canonicalize_name(name)
        regular = stat.S_ISREG(os.lstat(os.path.join(record.copies, entry)).st_mode)
        if not entry.endswith(".whl") or not regular or key not in wanted:
            raise refusal(
                directory, f"names copies that hold {shown(entry)}, which it never removed"
            )
        # Named as `keep_copies` names a copy of the version the listing had.
        if rest.partition("-")[0] != escape_version(versions.get(key, "")):
            why = f"names copies that hold {shown(entry)}, not {name} {versions.get(key)}"
            raise refusal(directory, why)


def recover(location: str | None, command: object, dry_run: bool) -> None:
    """Undoes an update of the environment that was interrupted (its process ended inside
    its window, whatever ended it): says what was interrupted, removes what that run's pip
    left, installs its copies (the index's, when they are gone) and checks the environment
    against the listing the journal holds. The journal and the copies go once it worked;
    a dry run only says what would be restored."""
    import logging

    from quarn.cli import report
    from quarn.cli.transaction import copies as copies_module
    from quarn.cli.transaction import journal
    from quarn.cli.transaction.plan import Transaction
    from quarn.cli.transaction.steps import Update

    if not dry_run:  # copies an ended run could not remove, which no journal names
        copies_module.remove_ended(copies_module.cache_directory())
    directory = location or sys.prefix
    found = journal.read(directory)
    if found is None:
        return
    from quarn.cli.session_log import session

    session.journal_found = True  # this run is never one that changed nothing
    check_removed(found, directory)
    check_copies(found, directory, location)
    logger = logging.getLogger("quarn.cli")
    before = found.versions()

    def with_versions(names: list[str]) -> str:
        return ", ".join(f"{name} {before.get(name, '?')}" for name in names)

    removed = with_versions(found.removed)
    logger.warning(
        f"\nAn earlier update of this environment was interrupted: process {found.pid}, "
        f"started {found.started}, stopped during the {found.step}; it was replacing "
        f"{removed or 'nothing'} with {' '.join(found.pins) or 'nothing'}."
    )
    fetched = os.path.join(found.copies, "fetched")
    plan = Transaction(location, found.listing, found.removed, found.pins, fetched)
    names = list(dict.fromkeys([*found.removed, *plan.replaced]))
    check_wheels(found, names, directory)
    if dry_run:
        what = f"restore {with_versions(names)}" if names else "remove what it installed"
        logger.warning(f"Dry run: a run would first {what}.")
        report.note_recovery(found, names, "dry-run")
        return
    copies = copies_module.reopen(found.copies, names, location)
    update = Update.resume(plan, copies, found, directory)
    from quarn.cli.commands.version import update as module

    if not module.restore_interrupted(command, location, found.listing, names, update, copies):
        report.note_recovery(found, names, "not-restored")
        raise RecoveryFailed(
            "the interrupted update could not be undone (the command above puts the "
            "previous packages back by hand); nothing else was done"
        )
    report.note_recovery(found, names, "restored")
