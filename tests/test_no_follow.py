"""No link redirects a file the tool writes: the environment's lock, the files written
atomically (the journal, the report) and their temporary files, the report's probe; and
the directories and copies the tool syncs are its own, made durable entry by entry.

Every link points at a file outside the directory written, whose content and hash are
compared before and after."""

import errno
import fcntl
import hashlib
import json
import os

import pytest

from quarn.cli import lock
from quarn.cli.transaction import files

OUTSIDE_TEXT = b"a file of someone else's, outside the directory written\n"


@pytest.fixture
def outside(tmp_path):
    path = tmp_path / "outside" / "precious"
    path.parent.mkdir()
    path.write_bytes(OUTSIDE_TEXT)
    return path


def digest(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


# ---- files written atomically ----------------------------------------------------------------


@pytest.fixture
def renames(monkeypatch):
    """Each (source, target) that os.replace is called with."""
    seen = []
    real = os.replace

    def recording(source, target):
        seen.append((str(source), str(target)))
        return real(source, target)

    monkeypatch.setattr(os, "replace", recording)
    return seen


def test_links_at_the_names_the_temporary_file_could_take_are_not_followed(
    tmp_path, outside, monkeypatch, renames
):
    target = tmp_path / "journal"
    before = digest(outside)
    # The name this process would have used with a predictable scheme, and the very name
    # the first random draw gives: both already taken by a link to the outside file.
    draws = [bytes([i]) * 8 for i in (1, 2, 3)]
    remaining = iter(draws)
    monkeypatch.setattr(os, "urandom", lambda n: next(remaining))
    planted = [
        tmp_path / f".journal.{os.getpid()}.tmp",
        tmp_path / f".journal.{draws[0].hex()}.tmp",
    ]
    for link in planted:
        os.symlink(str(outside), str(link))

    files.write_atomically(str(target), "first\n")
    files.write_atomically(str(target), "second\n")

    assert target.read_text() == "second\n"
    assert digest(outside) == before
    assert all(link.is_symlink() for link in planted)  # not ours: left as they were
    (first, _), (second, _) = renames
    assert first != second
    assert [os.path.basename(first), os.path.basename(second)] == [
        f".journal.{draws[1].hex()}.tmp",
        f".journal.{draws[2].hex()}.tmp",
    ]
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(
        ["journal", "outside", *(link.name for link in planted)]
    )


def test_temporary_names_differ_from_call_to_call(tmp_path, renames):
    target = tmp_path / "report.json"
    for text in ("one", "two", "three"):
        files.write_atomically(str(target), text)
    sources = [source for source, _ in renames]
    assert len(set(sources)) == 3
    assert all(os.path.dirname(source) == str(tmp_path) for source in sources)
    assert all(os.path.basename(source).startswith(".report.json.") for source in sources)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["report.json"]
    assert target.read_text() == "three"


def failing_fsync(monkeypatch):
    def fsync(fd):
        raise OSError(errno.EIO, "Input/output error")

    monkeypatch.setattr(os, "fsync", fsync)
    return "text", OSError


def interrupted_before_the_rename(monkeypatch):
    def fsync(fd):
        raise KeyboardInterrupt

    monkeypatch.setattr(os, "fsync", fsync)
    return "text", KeyboardInterrupt


def failing_rename(monkeypatch):
    def replace(source, destination):
        raise OSError(errno.ENOSPC, "No space left on device")

    monkeypatch.setattr(os, "replace", replace)
    return "text", OSError


def text_that_cannot_be_encoded(monkeypatch):
    return "half a surrogate: \udc80", UnicodeEncodeError


@pytest.mark.parametrize(
    "fail",
    [failing_fsync, interrupted_before_the_rename, failing_rename, text_that_cannot_be_encoded],
)
def test_a_write_that_fails_leaves_the_old_file_whole_and_no_temporary_file(
    tmp_path, monkeypatch, fail
):
    target = tmp_path / "journal"
    target.write_text("the old journal\n")
    text, error = fail(monkeypatch)
    with pytest.raises(error):
        files.write_atomically(str(target), text)
    monkeypatch.undo()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["journal"]
    assert target.read_text() == "the old journal\n"


def test_a_link_at_the_target_itself_is_replaced_not_followed(tmp_path, outside):
    target = tmp_path / "journal"
    os.symlink(str(outside), str(target))
    before = digest(outside)
    files.write_atomically(str(target), "new\n")
    assert not target.is_symlink() and target.read_text() == "new\n"
    assert digest(outside) == before


def test_open_no_follow_says_that_the_path_is_a_link(tmp_path, outside):
    link = tmp_path / "link"
    os.symlink(str(outside), str(link))
    with pytest.raises(OSError) as raised:
        files.open_no_follow(str(link), os.O_RDWR | os.O_CREAT)
    assert raised.value.errno == errno.ELOOP
    assert raised.value.strerror == f"{link} is a symbolic link"


# ---- what is synced --------------------------------------------------------------------------


@pytest.fixture
def synced(monkeypatch):
    """The (device, inode) of each file or directory fsync'ed."""
    seen = []
    real = os.fsync

    def recording(fd):
        found = os.fstat(fd)
        seen.append((found.st_dev, found.st_ino))
        return real(fd)

    monkeypatch.setattr(os, "fsync", recording)
    return seen


def identity(path):
    found = os.lstat(str(path))
    return (found.st_dev, found.st_ino)


def test_sync_tree_syncs_the_trees_own_files_and_directories_and_follows_no_link(
    tmp_path, outside, synced
):
    tree = tmp_path / "restore-x"
    (tree / "fetched").mkdir(parents=True)
    (tree / "a.whl").write_bytes(b"a")
    (tree / "fetched" / "b.whl").write_bytes(b"b")
    os.symlink(str(outside), str(tree / "to-a-file"))
    os.symlink(str(outside.parent), str(tree / "fetched" / "to-a-directory"))
    os.symlink(str(tmp_path / "gone"), str(tree / "dangling"))

    files.sync_tree(str(tree))

    own = [tree, tree / "fetched", tree / "a.whl", tree / "fetched" / "b.whl"]
    assert sorted(synced) == sorted(identity(path) for path in own)


def test_make_directories_syncs_the_parent_of_each_directory_it_makes(tmp_path, synced):
    leaf = tmp_path / "home" / ".cache" / "quarn"
    files.make_directories(str(leaf))
    assert leaf.is_dir()
    assert leaf.stat().st_mode & 0o777 == 0o700
    made_in = [tmp_path, tmp_path / "home", tmp_path / "home" / ".cache"]
    assert sorted(synced) == sorted(identity(path) for path in made_in)
    synced.clear()
    files.make_directories(str(leaf))  # all there: nothing made, nothing to sync
    assert synced == []


def test_make_directories_makes_nothing_through_a_dangling_link(tmp_path):
    os.symlink(str(tmp_path / "elsewhere"), str(tmp_path / "cache"))
    with pytest.raises(FileExistsError):
        files.make_directories(str(tmp_path / "cache" / "quarn"))
    assert not (tmp_path / "elsewhere").exists()


# ---- the lock --------------------------------------------------------------------------------


@pytest.fixture
def env_dir(tmp_path):
    path = tmp_path / "env"
    path.mkdir()
    return path


def held(path):
    """Whether another open of `path` finds its lock taken."""
    fd = os.open(str(path), os.O_RDONLY)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        return True
    finally:
        os.close(fd)
    return False


def link_to_outside(lock_path, outside):
    os.symlink(str(outside), str(lock_path))


def dangling_link(lock_path, outside):
    os.symlink(str(outside.parent / "not-yet"), str(lock_path))


def link_to_a_directory(lock_path, outside):
    os.symlink(str(outside.parent), str(lock_path))


@pytest.mark.parametrize("plant", [link_to_outside, dangling_link, link_to_a_directory])
def test_a_lock_path_that_is_a_link_is_refused_and_its_target_untouched(env_dir, outside, plant):
    lock_path = env_dir / lock.LOCK_NAME
    plant(lock_path, outside)
    before = digest(outside)
    with pytest.raises(lock.LockRefused) as refused:
        lock.acquire(str(env_dir))
    assert str(refused.value) == (
        f"the lock file {lock_path} is a symbolic link to {os.readlink(str(lock_path))}, which "
        "quarn does not follow; nothing was run. Look at where it points, remove the link "
        "and run again"
    )
    assert digest(outside) == before
    assert sorted(p.name for p in outside.parent.iterdir()) == ["precious"]  # nothing made
    assert lock_path.is_symlink()


def hard_link(lock_path, outside):
    os.link(str(outside), str(lock_path))


def owned_by_another_user(lock_path, outside):
    if os.geteuid() != 0:
        pytest.skip("only root can give the lock file to another user")
    lock_path.write_bytes(OUTSIDE_TEXT)
    os.chown(str(lock_path), 65534, 65534)


@pytest.mark.parametrize("plant", [hard_link, owned_by_another_user])
def test_a_lock_file_not_the_users_own_alone_is_held_but_not_written(env_dir, outside, plant):
    lock_path = env_dir / lock.LOCK_NAME
    plant(lock_path, outside)
    before = digest(lock_path)
    fd = lock.acquire(str(env_dir))
    try:
        assert fd is not None
        assert held(lock_path)
    finally:
        lock.release(fd)
    assert digest(lock_path) == before
    assert lock_path.read_bytes() == outside.read_bytes() == OUTSIDE_TEXT


def test_the_users_own_lock_file_is_written_with_the_holders_id(env_dir):
    lock_path = env_dir / lock.LOCK_NAME
    lock_path.write_text("a much longer text left by an earlier run\n")
    fd = lock.acquire(str(env_dir))
    try:
        assert lock_path.read_text() == f"{os.getpid()}\n"
        assert held(lock_path)
    finally:
        lock.release(fd)


# ---- the report ------------------------------------------------------------------------------


@pytest.fixture
def report(tmp_path, monkeypatch):
    from quarn.cli import report as module

    site = tmp_path / "site-packages"
    site.mkdir()
    monkeypatch.setattr("quarn.cli.installed.own_site_packages", lambda venv: [str(site)])
    monkeypatch.setattr(module, "current", None)
    monkeypatch.setattr(module, "_collect_warnings", lambda report: None)
    yield module
    module.current = None


def test_links_beside_the_report_redirect_neither_its_probe_nor_its_file(
    tmp_path, outside, report
):
    """A shared directory where someone planted links at the names a probe and a temporary
    file beside the report would once have had."""
    shared = tmp_path / "shared"
    shared.mkdir()
    path = shared / "report.json"
    planted = [shared / f".report.json.{os.getpid()}.{kind}" for kind in ("check", "tmp")]
    for link in planted:
        os.symlink(str(outside), str(link))
    before = digest(outside)

    report.start(str(path))
    report.finish("done", 0)

    assert json.loads(path.read_text())["outcome"] == "done"
    assert digest(outside) == before
    assert sorted(p.name for p in shared.iterdir()) == sorted(
        ["report.json", *(link.name for link in planted)]
    )


def test_a_report_path_that_is_a_directory_is_refused_at_the_start(tmp_path, report):
    directory = tmp_path / "reports"
    directory.mkdir()
    with pytest.raises(report.ReportError) as refused:
        report.start(str(directory))
    assert (
        str(refused.value) == f"the report {directory} is a directory; name a file to write it to"
    )
    assert report.current is None
    assert list(directory.iterdir()) == []
