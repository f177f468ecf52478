"""The update's own state: the journal read back as a checked record, and the one owner of
an update's steps (`Update`), which writes the journal, keeps and drops the copies."""

import json
import os

import pytest

from quarn.cli.transaction import journal
from quarn.cli.transaction.copies import keep_copies
from quarn.cli.transaction.steps import Update

LISTING = [{"name": "quarn", "version": "21.1.0"}, {"name": "numpy", "version": "1.26.4"}]
GOOD = {
    "format": 1,
    "pid": 4242,
    "started": "2027-01-03 13:27:30",
    "tool": "0.1.0",
    "listing": LISTING,
    "removed": ["quarn"],
    "pins": ["quarn==22.1.0", "quarn.core==22.1.0"],
    "copies": "/root/.cache/quarn/restore-abc",
    "step": "removal",
}


def write(directory, data):
    path = directory / journal.JOURNAL_NAME
    path.write_text(data if isinstance(data, str) else json.dumps(data))
    return path


def test_a_journal_this_tool_wrote_reads_back_as_its_record(tmp_path):
    kept = journal.Journal(str(tmp_path), LISTING, ["quarn"], GOOD["pins"], GOOD["copies"])
    kept.write("installation")
    found = journal.read(str(tmp_path))
    assert (found.pid, found.removed, found.pins, found.copies, found.step) == (
        os.getpid(), ["quarn"], GOOD["pins"], GOOD["copies"], "installation"
    )  # fmt: skip
    assert found.versions() == {"quarn": "21.1.0", "numpy": "1.26.4"}
    assert [p.name for p in tmp_path.iterdir()] == [journal.JOURNAL_NAME]  # no temporary left
    kept.remove()
    assert journal.read(str(tmp_path)) is None


@pytest.mark.parametrize(
    ("change", "reason"),
    [
        ("{not json", "cannot be understood"),
        ([1], "is not one this tool wrote"),
        ({"pid": "1; rm -rf /"}, "its process id"),
        ({"pid": True}, "its process id"),
        ({"started": "today\x1b[2J"}, "its start time"),
        ({"listing": [{"name": "quarn\x1b]0;owned\x07", "version": "1"}]}, "its listing"),
        ({"listing": [{"name": "quarn", "version": "1 2"}]}, "its listing"),
        ({"listing": [{"name": "quarn", "version": "1", "editable_project_location": "rel"}]},
         "its listing"),
        ({"removed": ["../../etc"]}, "the names it removes"),
        ({"removed": "quarn"}, "the names it removes"),
        ({"pins": ["quarn @ https://127.0.0.1/evil.whl"]}, "the pins it installs"),
        ({"pins": ["quarn==1\n"]}, "the pins it installs"),
        ({"copies": "restore-abc"}, "its copies' directory"),
        ({"step": "done"}, "its step"),
        ({"removed": ["velk"]}, "removes what its listing never had (velk)"),
    ],
)  # fmt: skip
def test_a_journal_is_believed_only_when_it_is_one_this_tool_writes(tmp_path, change, reason):
    data = change if not isinstance(change, dict) else {**GOOD, **change}
    write(tmp_path, data if not isinstance(data, str) else data)
    with pytest.raises(journal.JournalError) as e:
        journal.read(str(tmp_path))
    text = str(e.value)
    assert reason in text and "nothing was changed" in text
    assert "move the journal aside (mv " in text
    assert text.isprintable()  # nothing it read reaches the terminal raw


def test_a_journal_that_is_a_link_is_refused_and_its_target_untouched(tmp_path):
    elsewhere = tmp_path / "elsewhere.json"
    elsewhere.write_text(json.dumps(GOOD))
    (tmp_path / "env").mkdir()
    (tmp_path / "env" / journal.JOURNAL_NAME).symlink_to(elsewhere)
    with pytest.raises(journal.JournalError, match="is a symbolic link"):
        journal.read(str(tmp_path / "env"))
    assert json.loads(elsewhere.read_text()) == GOOD


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to give the file away")
def test_a_journal_of_another_user_is_refused_naming_them(tmp_path):
    os.chown(write(tmp_path, GOOD), 65534, 65534)
    with pytest.raises(journal.JournalError, match="belongs to the user (nobody|id 65534)"):
        journal.read(str(tmp_path))


# ---- the owner of the steps --------------------------------------------------------------


@pytest.fixture
def update(tmp_path, monkeypatch):
    """An update of an environment whose journal goes to `tmp_path/env`, with real copies
    (of nothing) in a cache of its own."""
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "cache"))
    env = tmp_path / "env"
    env.mkdir()
    copies = keep_copies([], str(env))
    return Update.start(
        str(env), LISTING, ["quarn"], ["quarn==22.1.0"], copies.fetched, copies, str(env)
    )


def recorded(update):
    found = journal.read(update.journal.directory)
    return found.step if found is not None else None


def test_each_step_is_recorded_and_the_state_goes_only_when_consistent(update):
    copies = update.copies.directory
    assert recorded(update) is None
    update.enter("removal")
    assert recorded(update) == "removal"
    update.copies.discard()  # a journal names them: nobody else drops them
    assert os.path.isdir(copies)
    update.enter("installation")
    assert recorded(update) == "installation"
    update.enter("verified")
    assert recorded(update) is None and not os.path.exists(copies)


@pytest.mark.parametrize(("last", "kept"), [("restored", False), ("failed", True)])
def test_a_restore_keeps_the_state_unless_it_worked(update, last, kept):
    copies = update.copies.directory
    update.enter("removal")
    update.enter("restoring")
    assert recorded(update) == "restore"
    update.enter(last)
    assert (recorded(update) == "restore") is kept
    assert os.path.isdir(copies) is kept


def test_a_journal_that_cannot_be_written_stops_before_any_change(update):
    try:
        os.rename(update.journal.directory, update.journal.directory + "-gone")
        with pytest.raises(journal.JournalError, match="cannot be written.*nothing was removed"):
            update.enter("removal")
    finally:
        os.rename(update.journal.directory + "-gone", update.journal.directory)
    assert not update.written
    update.copies.discard()  # nothing was changed: the copies may go
    assert not os.path.exists(update.copies.directory)


def test_an_unknown_step_is_a_mistake(update):
    with pytest.raises(ValueError, match="no such step"):
        update.enter("finished")


# ---- whose copies a run may sweep ----------------------------------------------------------


def _copies_dir(cache, name, owner):
    path = cache / name
    path.mkdir(parents=True)
    if owner is not None:
        (path / "owner.json").write_text(json.dumps(owner))
    return path


@pytest.mark.parametrize(
    ("case", "swept"),
    [
        ("its run ended, nothing names them", True),
        ("its run goes on", False),
        ("an older run's, naming no environment", False),
        ("no owner.json", False),
        ("a journal names them", False),
        ("a link to a directory elsewhere", False),
    ],
)
def test_only_copies_whose_run_is_proven_ended_are_swept(tmp_path, case, swept):
    from quarn.cli.transaction.copies import _started, remove_ended

    cache = tmp_path / "cache"
    env = tmp_path / "env"
    env.mkdir()
    gone = {"pid": 2**22 + 17, "started": "1", "venv": str(env)}  # no such process
    if case == "its run ended, nothing names them":
        path = _copies_dir(cache, "restore-a", gone)
    elif case == "its run goes on":
        path = _copies_dir(cache, "restore-a", {
            "pid": os.getpid(), "started": _started(os.getpid()), "venv": str(env)})  # fmt: skip
    elif case == "an older run's, naming no environment":
        path = _copies_dir(cache, "restore-a", {**gone, "venv": None})
    elif case == "no owner.json":
        path = _copies_dir(cache, "restore-a", None)
    elif case == "a journal names them":
        path = _copies_dir(cache, "restore-a", gone)
        journal.Journal(str(env), LISTING, ["quarn"], ["quarn==22.1.0"], str(path)).write(
            "removal"
        )
    else:
        elsewhere = _copies_dir(tmp_path, "elsewhere", gone)
        (elsewhere / "keep.txt").write_text("keep")
        cache.mkdir()
        path = cache / "restore-a"
        path.symlink_to(elsewhere)
    remove_ended(str(cache))
    assert os.path.lexists(path) is not swept
    assert not (
        case == "a link to a directory elsewhere"
        and not (tmp_path / "elsewhere" / "keep.txt").exists()
    )


def test_copies_whose_removal_was_cut_short_are_swept_by_any_later_run(tmp_path, monkeypatch):
    """A run killed while it removes its copies (its journal already gone) leaves their
    owner file to the last; the next run sweeps them, even one that keeps no copies."""
    from quarn.cli.transaction import copies as copies_module
    from quarn.cli.transaction.recovery import recover

    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "cache"))
    env = tmp_path / "env"
    env.mkdir()
    path = _copies_dir(tmp_path / "cache" / "quarn", "restore-a",
                       {"pid": 2**22 + 17, "started": "1", "venv": str(env)})  # fmt: skip
    (path / "fetched").mkdir()
    (path / "quarn-21.1.0-py3-none-any.whl").write_text("")

    def killed(*args, **kwargs):
        raise SystemExit("killed")

    monkeypatch.setattr(copies_module.shutil, "rmtree", killed)
    with pytest.raises(SystemExit):
        copies_module.remove_copies(str(path))
    assert (path / "owner.json").exists()
    monkeypatch.undo()
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "cache"))
    recover(str(env), None, dry_run=True)
    assert path.exists()  # a dry run changes nothing
    recover(str(env), None, dry_run=False)  # no journal: nothing to restore
    assert not path.exists()


@pytest.mark.parametrize(
    ("entries", "refused"),
    [
        (["quarn-21.1.0-py3-none-any.whl", "owner.json", "fetched"], None),
        (["quarn-22.1.0-py3-none-any.whl"], "not quarn 21.1.0"),
        (["numpy-1.26.4-py3-none-any.whl"], "which it never removed"),
        (["quarn-21.1.0.tar.gz"], "which it never removed"),
        (["link:quarn-21.1.0-py3-none-any.whl"], "which it never removed"),
    ],
)
def test_copies_hold_only_the_previous_versions_of_what_was_removed(tmp_path, entries, refused):
    from quarn.cli.transaction.recovery import check_wheels

    copies = tmp_path / "restore-a"
    copies.mkdir()
    for entry in entries:
        if entry == "fetched":
            (copies / entry).mkdir()
        elif entry.startswith("link:"):
            (copies / entry[5:]).symlink_to(tmp_path)
        else:
            (copies / entry).write_text("")
    record = journal.Record(1, "2027-01-01 00:00:00", "0.1.0", LISTING, ["quarn"], [],
                            str(copies), "removal")  # fmt: skip
    if refused is None:
        check_wheels(record, ["quarn"], str(tmp_path))
        return
    with pytest.raises(journal.JournalError, match=refused):
        check_wheels(record, ["quarn"], str(tmp_path))
