"""The journal of an update: which step each command starts, what is written and when,
and what a journal that cannot be read or written does."""

import json

import pytest

from quarn.cli.transaction import journal

COPIES = "/cache/quarn/restore-x"


@pytest.mark.parametrize(
    ("words", "reached", "step"),
    [
        (["pip3", "uninstall", "--yes", "quarn"], "", "removal"),
        (["pip3", "install", "quarn==22.1.0"], "", "installation"),  # nothing was installed
        (["pip3", "install", "quarn==22.1.0"], "removal", "installation"),
        (["pip3", "uninstall", "--isolated", "--yes", "quarn"], "installation", "restore"),
        (["pip3", "install", "--isolated", "--find-links", COPIES, "q==1"], "removal", "restore"),
        (["pip3", "install", "quarn==22.1.0"], "installation", "restore"),
        (None, "", "restore"),  # not pip: not one of the update's own steps
    ],
)
def test_each_command_starts_its_step(words, reached, step):
    assert journal.step_of(words, reached, COPIES) == step


def make(directory, synced):
    listing = [{"name": "quarn", "version": "21.1.0"}]
    return journal.Journal(str(directory), listing, ["quarn"], ["quarn==22.1.0"], COPIES,
                           lambda: synced.append(True))  # fmt: skip


def test_written_before_the_first_change_rewritten_at_each_step_and_gone_at_the_end(tmp_path):
    synced = []
    kept = make(tmp_path, synced)
    kept.before_change(["pip3", "uninstall", "--yes", "quarn"])
    first = journal.read(str(tmp_path))
    assert synced == [True]  # the copies are on disk before the journal names them
    assert (first["step"], first["removed"], first["copies"]) == ("removal", ["quarn"], COPIES)
    kept.before_change(["pip3", "install", "quarn==22.1.0"])
    assert journal.read(str(tmp_path))["step"] == "installation"
    assert synced == [True]
    assert [p.name for p in tmp_path.iterdir()] == [journal.JOURNAL_NAME]  # no temporary left
    kept.finish()
    assert journal.read(str(tmp_path)) is None
    kept.before_change(["pip3", "install", "x"])  # after the end: nothing is written again
    assert journal.read(str(tmp_path)) is None


@pytest.mark.parametrize("text", ["{not json", json.dumps({"pid": 1}), json.dumps([1])])
def test_a_journal_that_cannot_be_understood_stops_the_run(tmp_path, text):
    (tmp_path / journal.JOURNAL_NAME).write_text(text)
    with pytest.raises(journal.JournalError, match="nothing was changed"):
        journal.read(str(tmp_path))


def test_a_journal_that_cannot_be_written_is_said_once(tmp_path):
    kept = make(tmp_path / "gone", [])
    with pytest.raises(journal.JournalError, match="cannot be written.*nothing was removed"):
        kept.before_change(["pip3", "uninstall", "--yes", "quarn"])
    kept.before_change(["pip3", "install", "--find-links", COPIES, "quarn==21.1.0"])  # the restore
