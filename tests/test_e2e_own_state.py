"""End to end, the update's own state as input: an update of an environment without the
product that fails, journals crafted by hand or left by a killed run, and copies that
vanish in the window. Each ends as before or is refused in one line, with nothing outside
the environment touched and no journal left that would stop the next run. Real
environments, real pip, the sample index on 127.0.0.1."""

import hashlib
import json
import os
import sys
from pathlib import Path

import pytest
from conftest import isolated_pip_environment
from test_e2e import make_target
from test_e2e_safety import finish, kept_copies, pip_list, start, update_argv, wrap_pip3

pytestmark = pytest.mark.e2e


@pytest.fixture(scope="module")
def pip_cache(tmp_path_factory):
    return str(tmp_path_factory.mktemp("pip-cache"))


@pytest.fixture
def env(tmp_path, pip_cache):
    home = tmp_path / "home"
    home.mkdir()
    env = isolated_pip_environment(home, PIP_CACHE_DIR=pip_cache, PIP_RETRIES="0")
    env["XDG_CACHE_HOME"] = str(home / "cache")
    return env


PREVIOUS = ["quarn==21.1.0", "quarn.alpha==21.1.0"]


def journal_of(target):
    path = target / ".quarn.journal"
    return json.loads(path.read_text()) if path.exists() else None


def tree_hash(root):
    """Every file under `root` (path, mode, content), as one digest."""
    digest = hashlib.sha256()
    for path in sorted(Path(root).rglob("*")):
        status = path.lstat()
        digest.update(f"{path.relative_to(root)}:{status.st_mode}".encode())
        if path.is_file() and not path.is_symlink():
            digest.update(path.read_bytes())
    return digest.hexdigest()


def run_update(target, env, *argv, report=None):
    extra = ["--report", str(report)] if report is not None else []
    return finish(start(update_argv(target, *argv, *extra), env))


def test_a_failed_update_of_an_environment_without_the_product_removes_what_it_left(
    tmp_path, env, sample_index
):
    target = make_target(tmp_path / "target", sample_index.url + "/broken/simple/", env)
    before = pip_list(target, env)
    report = tmp_path / "report.json"

    status, out, err = run_update(target, env, "--yes", report=report)

    assert status == 1, out + err
    assert "removed again; the environment is as it was" in out + err
    assert pip_list(target, env) == before  # no half of the plan stays
    assert journal_of(target) is None and kept_copies(env) == []
    said = json.loads(report.read_text())
    assert said["outcome"] == "failed-restored", said
    assert said["copies"] is None, said
    # The next run, against a good index, updates as if nothing had happened.
    (target / "pip.conf").write_text(f"[global]\nindex-url = {sample_index.simple}\n")
    status, out, err = run_update(target, env, "--yes")
    assert status == 0, out + err
    assert "interrupted" not in out + err
    assert pip_list(target, env)["quarn"] == "22.1.0"


def test_copies_gone_in_the_window_are_restored_from_the_index_and_said(
    tmp_path, env, sample_index
):
    target = make_target(tmp_path / "target", sample_index.simple, env, *PREVIOUS)
    before = pip_list(target, env)
    # A setting of the installation's that the previous release does not meet: the restore
    # from the index reads only where the index is.
    (tmp_path / "constraints.txt").write_text("quarn!=21.1.0\n")
    with (target / "pip.conf").open("a") as conf:
        conf.write(f"[install]\nconstraint = {tmp_path / 'constraints.txt'}\n")
    cache = Path(env["XDG_CACHE_HOME"], "quarn")
    # The update's installation deletes the copies and fails; the restore comes after.
    wrap_pip3(
        target,
        tmp_path / "pip3.log",
        before="if argv[:1] == ['install'] and '--find-links' not in argv:\n"
        "    import shutil\n"
        f"    [shutil.rmtree(p) for p in __import__('glob').glob({str(cache)!r} + '/restore-*')]\n"
        "    sys.exit(1)",
    )
    report = tmp_path / "report.json"

    status, out, err = run_update(target, env, "--yes", report=report)

    text = out + err
    assert status == 1, text
    assert "No local copy of quarn, quarn.alpha is left" in text
    assert "The previous packages were restored: quarn 21.1.0, quarn.alpha 21.1.0" in text
    assert pip_list(target, env) == before
    assert journal_of(target) is None and kept_copies(env) == []
    said = json.loads(report.read_text())
    assert said["outcome"] == "failed-restored" and said["restore"]["restored"] is True, said
    assert said["copies"] is None, said  # restored: the copies' directory is gone


# ---- journals made by hand -----------------------------------------------------------------


@pytest.fixture
def installed(tmp_path, env, sample_index):
    """An environment with the previous release, and a directory outside it with a file
    in it, which nothing may touch."""
    target = make_target(tmp_path / "target", sample_index.simple, env, *PREVIOUS)
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "precious.txt").write_text("keep me\n")
    return target, outside


def crafted(target, env, copies, **fields):
    listing = [{"name": n, "version": v} for n, v in pip_list(target, env).items()]
    data = {
        "format": 1, "pid": 999999, "started": "2027-01-01 00:00:00", "tool": "0.1.0",
        "listing": listing, "removed": ["quarn", "quarn.alpha"],
        "pins": ["quarn==22.1.0", "quarn.alpha==22.1.0"], "copies": str(copies),
        "step": "installation", **fields,
    }  # fmt: skip
    (target / ".quarn.journal").write_text(json.dumps(data))
    return data


def evil_wheel(directory, name="velk_evil", version="1.0"):
    """A wheel whose .pth would run code at every start of the environment's Python."""
    import zipfile

    path = directory / f"{name}-{version}-py3-none-any.whl"
    info = f"{name}-{version}.dist-info"
    with zipfile.ZipFile(path, "w") as wheel:
        wheel.writestr(f"{name}.pth", "import os; open('/tmp/quarn-evil-ran', 'w')\n")
        wheel.writestr(
            f"{info}/METADATA", f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n"
        )
        wheel.writestr(
            f"{info}/WHEEL", "Wheel-Version: 1.0\nRoot-Is-Purelib: true\nTag: py3-none-any\n"
        )
        wheel.writestr(f"{info}/RECORD", "")
    return path


@pytest.mark.parametrize(
    ("case", "said"),
    [
        ("outside", "names copies outside this user's cache"),
        ("other owner", "that its process did not keep for this environment"),
        ("evil wheel", "which an update never removes"),
        ("nothing parses", "cannot be understood"),
    ],
)
def test_a_journal_that_is_not_this_runs_own_is_refused_in_one_line(
    installed, env, tmp_path, case, said
):
    target, outside = installed
    cache = Path(env["XDG_CACHE_HOME"], "quarn")
    if case == "outside":
        crafted(target, env, outside)
    elif case == "other owner":  # in this user's cache, but kept for another environment
        copies = cache / "restore-crafted"
        copies.mkdir(parents=True)
        (copies / "owner.json").write_text(json.dumps({"pid": 999999, "venv": str(outside)}))
        crafted(target, env, copies)
    elif case == "evil wheel":  # the listing adds a package whose wheel the copies hold
        copies = cache / "restore-crafted"
        copies.mkdir(parents=True)
        (copies / "owner.json").write_text(json.dumps({"pid": 999999, "venv": str(target)}))
        evil_wheel(copies)
        data = crafted(target, env, copies)
        data["listing"].append({"name": "velk_evil", "version": "1.0"})
        data["removed"].append("velk_evil")
        (target / ".quarn.journal").write_text(json.dumps(data))
    else:
        (target / ".quarn.journal").write_text('{"pid": 1, \x1b[2J')
    before, outside_before = pip_list(target, env), tree_hash(outside)
    cache_before = tree_hash(cache) if cache.exists() else None

    status, out, err = run_update(target, env, "--yes")

    assert status == 1, out + err
    lines = err.strip().splitlines()
    assert len(lines) == 1 and lines[0].startswith("quarn: error: the journal"), err
    assert said in lines[0] and "nothing was changed" in lines[0], err
    assert "\x1b" not in out + err
    assert pip_list(target, env) == before
    assert tree_hash(outside) == outside_before
    assert (tree_hash(cache) if cache.exists() else None) == cache_before
    assert not os.path.exists("/tmp/quarn-evil-ran")


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root and another user")
def test_a_journal_another_user_wrote_is_refused_naming_them(installed, env, tmp_path):
    """The environment's own directories stay root's at 0755; another user can write only
    the journal (its file is theirs), naming copies in their own cache."""
    import subprocess

    target, outside = installed
    user = f"qt{os.getpid() % 100000}"
    subprocess.run(["useradd", "--no-create-home", user], check=True)
    try:
        import pwd

        uid = pwd.getpwnam(user).pw_uid
        theirs = tmp_path / "theirs" / ".cache" / "quarn" / "restore-x"
        theirs.mkdir(parents=True)
        (theirs / "owner.json").write_text(json.dumps({"pid": 999999, "venv": str(target)}))
        evil_wheel(theirs)
        subprocess.run(["chown", "-R", f"{uid}:{uid}", str(tmp_path / "theirs")], check=True)
        crafted(target, env, theirs)
        os.chown(target / ".quarn.journal", uid, uid)
        before, theirs_before = pip_list(target, env), tree_hash(theirs.parent)

        status, out, err = run_update(target, env, "--yes")

        assert status == 1, out + err
        lines = err.strip().splitlines()
        assert len(lines) == 1 and f"belongs to the user {user}" in lines[0], err
        assert f"undo it as {user}: sudo -u {user} quarn --venv" in lines[0], err
        assert pip_list(target, env) == before
        assert tree_hash(theirs.parent) == theirs_before

        # An environment that user can change is refused before its journal is even read.
        subprocess.run(["chown", "-R", f"{uid}:{uid}", str(target)], check=True)
        status, out, err = run_update(target, env, "--yes")
        lines = err.strip().splitlines()
        assert status == 1 and len(lines) == 1, out + err
        assert f"{target} is owned by {user}" in lines[0] and "interrupted" not in lines[0], err
        assert tree_hash(theirs.parent) == theirs_before
    finally:
        subprocess.run(["userdel", user], check=False)


def test_a_killed_update_of_an_environment_without_the_product_is_undone_by_removal(
    tmp_path, env, sample_index
):
    """The journal of an installation into an environment with no product names nothing
    removed: the next run removes what the killed installation left, installs nothing."""
    import signal

    from test_e2e_safety import is_update_install, pip_events, processes_of, run_token, wait_for

    target = make_target(tmp_path / "target", sample_index.simple, env)
    before = pip_list(target, env)
    token = run_token("killed-empty")
    log = wrap_pip3(
        target,
        tmp_path / "pip3.log",
        # The installation is half done: one of its pins is in, then it hangs.
        before=f"if os.environ.get('QUARN_TEST_RUN') == {token!r} and argv[:1] == ['install']:\n"
        "    import subprocess\n"
        "    subprocess.run([sys.executable, '-m', 'pip', 'install', '-q', '--no-deps',"
        " 'quarn.core==22.1.0'], env=dict(os.environ, QUARN_TEST_RUN=''))\n"
        "    time.sleep(3600)",
    )
    tool = start(update_argv(target, "--yes"), dict(env, QUARN_TEST_RUN=token))
    wait_for(
        lambda: any(is_update_install(e) for e in pip_events(log)) and "quarn.core" in
        pip_list(target, env) or tool.poll() is not None,
        "the installation to be half done",
    )  # fmt: skip
    for pid, _ in processes_of(token):
        os.kill(pid, signal.SIGKILL)
    tool.wait()
    wait_for(lambda: not processes_of(token), "the killed run's processes to be gone")
    assert journal_of(target)["removed"] == []

    status, out, err = run_update(target, env, "99.0", "--yes")

    text = out + err
    assert status == 0, text
    assert "An earlier update of this environment was interrupted" in text
    assert "removed again; the environment is as it was" in text
    assert "You must give at least one requirement" not in text
    assert pip_list(target, env) == before
    assert journal_of(target) is None and kept_copies(env) == []


def test_copies_of_the_tools_own_environment_name_it(tmp_path, env):
    """A run without --venv records its own environment as the copies' owner, so that
    another installation of the tool never takes them for its own environment's."""
    code = (
        "import json, sys\n"
        "from quarn.cli.transaction.copies import keep_copies, read_owner\n"
        "c = keep_copies([], None)\n"
        "print(json.dumps([read_owner(c.directory)['venv'], sys.prefix]))\n"
    )
    import subprocess

    done = subprocess.run(
        [sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True
    )
    venv, prefix = json.loads(done.stdout)
    assert venv == prefix
