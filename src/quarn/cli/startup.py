"""Start-up: what runs between the parsed command line and the command, one step after
the other, each before anything that comes after it:

1. the session log (`open_log`) and the output of the tool's messages (`configure_output`);
2. the one check of the environment (`check_environment`): nothing runs in a location,
   and no lock is written into it, before it has passed;
3. for an update, what would make pip work elsewhere or fail half-way (`check_update`):
   as root, an environment another user could change; pip's settings that send it
   elsewhere, the user site outside a virtual environment, an environment that cannot be
   written;
4. the environment's lock (`take_lock`);
5. for an update, an earlier update of the environment that was interrupted (its journal)
   is undone first (`quarn.cli.transaction.recovery.recover`);
6. what the command's run finds ready (`prepare`): the dry run, the index's early start,
   and the environment line, said as soon as the first command has started.
"""

from __future__ import annotations

import os
import sys

# Only for the annotations: a run's start does not pay for importing typing.
TYPE_CHECKING = False
if TYPE_CHECKING:
    import argparse


def open_log(path: str, raw: list[str]) -> str:
    """Makes `path` the run's log and writes the command line into it; its absolute path.
    A log that cannot be opened or written is an error here, before anything runs."""
    from quarn.cli import session_log

    return session_log.open_log(path, ("start", "quarn " + " ".join(raw))).path


def configure_output() -> None:
    """Each record of the tool's loggers as a plain line: errors and critical messages on
    standard error, where a pipe on standard output cannot hide them, the rest on standard
    output; each also in the log file when one is kept."""
    import logging

    from quarn.cli.session_log import log_event

    class Output(logging.Handler):
        def emit(self, record: logging.LogRecord) -> None:
            try:
                text = record.getMessage()
            except Exception:
                self.handleError(record)
                return
            stream = sys.stderr if record.levelno >= logging.ERROR else sys.stdout
            try:
                stream.write(text + "\n")
                stream.flush()
            except (AttributeError, OSError, ValueError):
                pass  # the reader went away; the log still gets the line
            log_event(record.levelname.lower(), text)

    root = logging.getLogger("quarn")
    root.addHandler(Output())
    root.setLevel(logging.INFO)


def check_environment(location: str | None) -> None:
    """Refuses a location that is no virtual environment whose own scripts run its own
    pip3, with the very check the command's runner makes before each command."""
    if location:
        from quarn.cli.commands.version.update import check_environment as check

        check(location)


class Refused(RuntimeError):
    """An update that start-up refuses before anything runs; the text says why."""


def check_update(location: str | None, allow_other_owner: bool = False) -> None:
    """Refuses an update that pip would carry out somewhere other than the environment, or
    could not carry out at all, before the lock and anything else: as root, an environment
    another user could change (unless `allow_other_owner`); pip's settings that send it
    elsewhere (`pip_settings.refused_settings`), the user site of an interpreter that is
    no virtual environment, an environment whose directories cannot be written. A dry run
    is refused alike: it runs the environment's pip too."""
    from quarn.cli.pip_settings import check_refused_settings

    if not allow_other_owner:
        _refuse_what_others_can_change(location)
    check_refused_settings(location)
    _refuse_the_user_site(location)
    _refuse_unwritable(location)


def _refuse_the_user_site(location: str | None) -> None:
    """Outside a virtual environment pip lists and removes the user site's distributions,
    but installs into the interpreter's own site-packages: an update of product packages
    in the user site would leave the old ones removed and the new ones elsewhere."""
    if location or sys.prefix != sys.base_prefix:
        return
    from quarn.cli.installed import installed_in, own_site_packages, user_site

    user = user_site(None)
    if not user or not os.path.isdir(user):
        return
    from quarn import package_data

    catalogue = (
        package_data.get_required_packages()
        + package_data.get_optional_packages()
        + package_data.get_brask_legacy_packages()
    )
    found = installed_in(user, catalogue)
    if found:
        own = own_site_packages(None)
        verb = "is" if len(found) == 1 else "are"
        raise Refused(
            f"{', '.join(found)} {verb} installed in the user site {user}, and quarn runs in "
            f"no virtual environment: pip would remove {'it' if len(found) == 1 else 'them'} "
            f"from there but install the new versions into {own[0] if own else sys.prefix}; "
            "name a virtual environment to update with --venv DIR"
        )


def _directories_written(location: str | None) -> list[str]:
    """Where an update writes: the environment's site-packages and its scripts."""
    from quarn.cli.installed import own_site_packages

    if location:
        scripts = os.path.join(location, "bin")
    else:
        import sysconfig

        scripts = sysconfig.get_path("scripts")
    return own_site_packages(location) + [os.path.normpath(scripts)]


def _write_and_remove(directory: str) -> None:
    """Makes a new file in `directory` and removes it again; raises the OSError that says
    why it cannot. (Permission bits are not the question: root writes through them, and a
    read-only mount refuses everyone.)"""
    for attempt in range(100):
        path = os.path.join(directory, f".quarn-write-check-{os.getpid()}-{attempt}")
        try:
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        except FileExistsError:
            continue
        os.close(fd)
        os.unlink(path)
        return


def _refuse_unwritable(location: str | None) -> None:
    """An environment pip cannot write to would fail in the middle of the update (pip's
    removal stops with a traceback after the question, the copies and the plan): refused
    first, in words. The lock cannot be written there either, and would be left out."""
    for directory in _directories_written(location):
        if not os.path.isdir(directory):
            continue  # pip makes it when it installs there
        try:
            _write_and_remove(directory)
        except OSError as exc:
            raise Refused(
                f"the environment {location or sys.prefix} cannot be written "
                f"({exc.strerror or exc}: {directory})"
            ) from exc


# What each pip command of an update runs from the environment's scripts: the shell
# sources `activate`, which puts `pip3` first on PATH, and pip3 starts the interpreter.
_SCRIPTS_RUN = ("activate", "pip3", "python3", "python")


def _refuse_what_others_can_change(location: str | None) -> None:
    """As root, an environment another user can change is not updated (as git will not
    work in a repository another user owns): root sources its `bin/activate`, runs its
    `bin/pip3` and interpreter and imports pip from its site-packages, so whoever can
    change one of these, or the directories they are found in, would run what they like
    as root. Refused before anything of the environment runs; not a question for a user
    who updates an environment of their own."""
    geteuid = getattr(os, "geteuid", None)  # none where there is no root either
    if geteuid is None or geteuid() != 0:
        return
    found = _changeable_by_others(location)
    if found:
        raise Refused(found)


def _changeable_by_others(location: str | None) -> str | None:
    """The refusal's text for the first path of the environment that another user than
    root owns or that its group or everyone can write; None when there is none."""
    prefix = os.path.normpath(location or sys.prefix)
    written = _directories_written(location)
    scripts, site_packages = written[-1], written[:-1]
    directories = [prefix, scripts]
    for site in site_packages:
        # Each directory on the way down from the environment's, as one that another user
        # could rename and put a site-packages of their own in its place.
        inside = os.path.relpath(site, prefix)
        if inside == os.pardir or inside.startswith(os.pardir + os.sep):
            directories.append(site)
            continue
        path = prefix
        for part in inside.split(os.sep):
            path = os.path.join(path, part)
            directories.append(path)
    paths = list(dict.fromkeys(directories))
    paths += [os.path.join(scripts, name) for name in _SCRIPTS_RUN]
    # In these even a sticky directory lets anyone add a file that runs as root: a `.pth`
    # in site-packages, a pip.conf in the environment, a command in bin/ found on PATH.
    entries = {prefix, scripts, *site_packages}
    for path in paths:
        found = _changeable(path, sticky_counts=path not in entries)
        if found:
            return found
    return None


def _changeable(path: str, sticky_counts: bool = True) -> str | None:
    """Why another user could change `path`, a link there, or what a link leads to (and
    the directory that holds it); None when nobody but root can, or when `path` is not
    there."""
    import stat

    try:
        own = os.lstat(path)
    except OSError:
        return None  # not there: pip makes it, or nothing runs it
    if not stat.S_ISLNK(own.st_mode):
        return _why(path, path, own, sticky_counts)
    if own.st_uid != 0:  # a link's own mode says nothing; its owner could replace it
        return _why(path, path, own)
    real = os.path.realpath(path)
    where = f"{real} (where {path} leads)"
    try:
        target = os.stat(real)
    except OSError:
        return None  # a link to nothing runs nothing
    found = _why(real, where, target, sticky_counts)
    if found or stat.S_ISDIR(target.st_mode):
        return found
    holder = os.path.dirname(real)
    try:
        return _why(holder, f"{holder} (where {path} leads)", os.stat(holder))
    except OSError:
        return None


def _why(path: str, where: str, found: os.stat_result, sticky_counts: bool = True) -> str | None:
    """The refusal for `path` (said as `where`) as `found` shows it; None when only root
    can change it. A directory on the way that everyone or its group can write, but only
    the owner of a file can rename or remove in (the sticky bit, as /tmp), counts as
    root's when `sticky_counts`."""
    import stat

    mode = stat.S_IMODE(found.st_mode)
    shown = f"{mode:04o}"
    from quarn.cli.transaction.files import user_name

    owner = user_name(found.st_uid)
    allow = "or allow it with --allow-other-owner"
    if found.st_uid != 0:
        return (
            f"{where} is owned by {owner} (mode {shown}): an environment another user can "
            f"change is not updated as root; run the update as {owner} (in Ansible: "
            f"become_user: {owner}) {allow}"
        )
    writable = mode & (stat.S_IWGRP | stat.S_IWOTH)
    if not writable or (sticky_counts and stat.S_ISDIR(found.st_mode) and mode & stat.S_ISVTX):
        return None
    by = "everyone" if mode & stat.S_IWOTH else f"the group {_group(found.st_gid)}"
    return (
        f"{where} can be written by {by} (owner {owner}, mode {shown}): an environment "
        f"other users can change is not updated as root; make it writable by {owner} "
        f"alone (chmod go-w {path}) {allow}"
    )


def _group(gid: int) -> str:
    import grp

    try:
        return grp.getgrgid(gid).gr_name
    except KeyError:
        return f"gid {gid}"


def take_lock(location: str | None, timeout: float) -> int | None:
    """Holds the lock of the environment the run works on (see `quarn.cli.lock`)."""
    from quarn.cli import lock
    from quarn.cli.session_log import session

    session.lock_fd = lock.acquire(location or sys.prefix, timeout, _say_waiting)
    from quarn.cli import report

    report.note_before()  # the environment as this run found it, under the lock
    return session.lock_fd


def _say_waiting(text: str) -> None:
    import logging

    logging.getLogger("quarn.cli").warning(text)


def prepare(args: argparse.Namespace, dry_run: bool, is_update: bool) -> None:
    """What the command's run finds ready once it starts."""
    from quarn.cli.session_log import session

    location = getattr(args, "location", None)
    requested = getattr(args, "version", None)
    session.requested = requested if isinstance(requested, str) else None
    if dry_run:
        # The question is where a dry run ends, also when --yes would skip it.
        session.dry_run = True
        args.yes = False
    if is_update:
        _prefetch_versions(args)
    # Said as soon as the listing has started, before anything it finds: reading pip's
    # settings for it then takes nothing from the run's own time.
    session.first_started = lambda: _while_listing(location, is_update)


def _prefetch_versions(args: argparse.Namespace) -> None:
    """Starts reading the catalogue's pages from the index while pip lists the environment;
    only for a requested version that parses (else the command stops before the index)."""
    from packaging.version import InvalidVersion, Version

    from quarn.cli.commands.version.check_available import CheckAvailableVersions
    from quarn.package_data import get_optional_packages, get_required_packages

    if args.version and args.version != "latest":
        try:
            Version(args.version)
        except InvalidVersion:
            return
    location = getattr(args, "location", None)
    CheckAvailableVersions.prefetch(get_required_packages() + get_optional_packages(), location)


def _while_listing(location: str | None, is_update: bool) -> None:
    """What the main thread does once the listing has started, while pip works."""
    if is_update:
        # The local copies' module (zipfile, hashlib, csv, shutil...) is needed right after
        # the listing; a thread of its own imports it now, in time nobody waits for.
        import threading

        threading.Thread(target=_import_copies, name="quarn-copies-import", daemon=True).start()
    import logging

    logging.getLogger("quarn.cli").info(environment_line(location))


def _import_copies() -> None:
    from quarn.cli import signals

    signals.leave_to_the_main_thread()
    try:
        import quarn.cli.transaction.copies  # noqa: F401
    except Exception:  # the main thread's own import then says what is wrong
        pass


def _index_locations(location: str | None) -> list[str]:
    from quarn.cli.commands.version import check_available

    try:
        return check_available.index_locations(location) or ["none"]
    except Exception as exc:
        return [f"unknown ({exc})"]


def environment_line(location: str | None) -> str:
    """The line that names the environment a run changes and the index it asks."""
    if location:
        from quarn.cli.venv_config import python_version

        found = python_version(location)
        path, whose = os.path.abspath(location), ""
        version = ".".join(str(part) for part in found) if found else ""
    else:
        path = sys.prefix
        version = ".".join(str(part) for part in sys.version_info[:3])
        whose = ", the environment quarn runs in"
    python = f"Python {version}" if version else "Python version unknown"
    indexes = _index_locations(location)
    label = "index" if len(indexes) == 1 else "indexes"
    return f"Environment: {path} ({python}){whose}; {label}: {', '.join(indexes)}"
