"""End to end, the console command with links planted where it writes, and the entries of
the user's cache that hold the copies on disk before the removal (a trace of the system
calls). Real environments, real pip, and the sample index on 127.0.0.1 only.

strace is needed in CI (CI set); elsewhere the trace's test skips without it."""

import hashlib
import os

import pytest
import test_e2e_safety as safety
from test_e2e import installed, make_target, run, target_python
from test_e2e_endings import ALL_LATEST, need, traced_until_removal
from test_e2e_safety import PINS, pip_events, update_argv, wrap_pip3

# The safety tests' fixtures: an isolated pip with XDG_CACHE_HOME in the test's home.
env, home, pip_cache = safety.env, safety.home, safety.pip_cache

pytestmark = pytest.mark.e2e


def test_a_lock_that_is_a_link_outside_the_environment_is_refused_and_left_alone(
    tmp_path, env, sample_index
):
    target = make_target(tmp_path / "target", sample_index.simple, env, *PINS)
    log = wrap_pip3(target, tmp_path / "pip3.log")
    outside = tmp_path / "outside.conf"
    outside.write_text("somebody's settings, to be kept as they are\n")
    before = hashlib.sha256(outside.read_bytes()).hexdigest()
    lock_path = target / ".quarn.lock"
    os.symlink(str(outside), str(lock_path))

    result = run(update_argv(target, "--dry-run"), env)

    assert result.returncode == 1, result.stdout + result.stderr
    assert result.stderr == (
        f"quarn: error: the lock file {lock_path} is a symbolic link to {outside}, which quarn "
        "does not follow; nothing was run. Look at where it points, remove the link and run "
        "again\n"
    )
    assert result.stdout == ""  # not even the environment line: the listing never started
    assert pip_events(log) == []
    assert outside.read_text() == "somebody's settings, to be kept as they are\n"
    assert hashlib.sha256(outside.read_bytes()).hexdigest() == before
    assert os.readlink(str(lock_path)) == str(outside)


def test_each_directory_made_for_the_copies_is_on_disk_before_the_removal(
    tmp_path, env, sample_index
):
    """The user's cache directories the update makes, and the copies' own `restore-*`
    directory: the directory that gained each of them is fsync'ed after it was made and
    before pip's removal starts, so that after a power cut the copies are still found."""
    need("strace")
    target = make_target(tmp_path / "target", sample_index.simple, env, *PINS)
    cache = os.path.join(env["XDG_CACHE_HOME"], "quarn")
    assert not os.path.exists(env["XDG_CACHE_HOME"])  # the run makes the cache, too
    before = traced_until_removal(tmp_path, target, env)
    made = {
        os.path.normpath(c.paths[-1]): i
        for i, c in enumerate(before)
        if c.name in ("mkdir", "mkdirat") and c.paths
    }
    copies = [p for p in made if os.path.dirname(p) == cache and "/restore-" in p]
    assert len(copies) == 1, sorted(made)
    ours = [env["XDG_CACHE_HOME"], cache, copies[0]]
    assert all(path in made for path in ours), sorted(made)

    def synced_after(index: int, directory: str) -> bool:
        real = os.path.realpath(directory)
        return any(
            c.name in ("fsync", "fdatasync") and c.paths == [real] for c in before[index + 1 :]
        )

    unsynced = [
        f"{os.path.dirname(path)} (which gained {os.path.basename(path)})"
        for path in ours
        if not synced_after(made[path], os.path.dirname(path))
    ]
    assert not unsynced, "not synced before the removal: " + "; ".join(unsynced)
    assert installed(target_python(target), env) == ALL_LATEST
