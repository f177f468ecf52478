"""End to end, what is refused before anything runs and what never decides the outcome:
pip's settings that would send the update elsewhere (as variables and in the environment's
own pip.conf), an environment on a read-only file system, as root an environment another
user can change, and a log on a disk that fills during the update. Real environments, real
pip, the sample index on 127.0.0.1; each environment is compared by its full `pip list`
before and after. What the target's pip
and interpreter could change runs on targets of two Pythons: the product's oldest (3.8,
from pyenv) with the pip it comes with, and the tool's own."""

import glob
import os
import re
import subprocess
import sys

import pytest
from conftest import isolated_pip_environment, tmpfs
from test_e2e import ALL_LATEST, installed, make_target, run, target_python
from test_e2e_safety import PINS, pip_events, pip_list, update_argv, wrap_pip3

pytestmark = pytest.mark.e2e

ELSEWHERE = "would make pip install somewhere other than the environment"
NOWHERE = "would make pip install nothing, after the update has removed the packages"
OWN = "would add requirements of its own to every pip command of the update"
PYTHON = "would make pip work on another interpreter's packages"


@pytest.fixture(scope="session")
def pip_cache(tmp_path_factory):
    return str(tmp_path_factory.mktemp("pip-cache"))


@pytest.fixture
def env(tmp_path, pip_cache):
    home = tmp_path / "home"
    home.mkdir()
    return isolated_pip_environment(home, PIP_CACHE_DIR=pip_cache)


OLDEST = "3.8"  # the oldest Python the product supports


def pyenv_python(minor):
    """The newest plain pyenv CPython of `minor` ("3.8"), as tools/pythons.sh finds it;
    None when there is none."""
    root = os.environ.get("PYENV_ROOT") or os.path.expanduser("~/.pyenv")
    found = []
    for directory in glob.glob(os.path.join(root, "versions", minor + ".*")):
        release = os.path.basename(directory)[len(minor) + 1 :]
        exe = os.path.join(directory, "bin", "python3")
        if re.fullmatch(r"\d+", release) and os.access(exe, os.X_OK):
            found.append((int(release), exe))
    return max(found)[1] if found else None


@pytest.fixture(params=["oldest", "tool"], ids=[f"target-{OLDEST}", "target-tool-python"])
def target_python_exe(request):
    """The interpreter a test's target environment is made with: the product's oldest
    Python (skipped where pyenv has none), and the one the tool runs on."""
    if request.param == "tool":
        return sys.executable
    if "{}.{}".format(*sys.version_info[:2]) == OLDEST:
        pytest.skip(f"the tool's own Python is {OLDEST}: the other row runs it")
    exe = pyenv_python(OLDEST)
    if exe is None:
        pytest.skip(f"no CPython {OLDEST} under pyenv for a target of the oldest Python")
    return exe


@pytest.fixture
def target(tmp_path, env, sample_index, target_python_exe):
    return make_target(
        tmp_path / "target", sample_index.simple, env, *PINS, python=target_python_exe
    )


def assert_nothing_ran(result, target, env, before, log):
    assert result.returncode == 1, result.stdout + result.stderr
    assert result.stdout == ""  # not even the environment line: the listing never started
    assert pip_events(log) == []  # no pip command started
    assert not (target / ".quarn.lock").exists()
    assert pip_list(target, env) == before


# (the variable, the key in pip.conf, the value, what the refusal says it would do)
SETTINGS = [
    ("PIP_DRY_RUN", "dry-run", "1", NOWHERE),
    ("PIP_TARGET", "target", "{tmp}/elsewhere", ELSEWHERE),
    ("PIP_PREFIX", "prefix", "{tmp}/elsewhere", ELSEWHERE),
    ("PIP_USER", "user", "1", ELSEWHERE),
    ("PIP_REQUIREMENT", "requirement", "{tmp}/req.txt", OWN),
    ("PIP_PYTHON", "python", "{tmp}/elsewhere/bin/python3", PYTHON),
]


@pytest.mark.parametrize("where", ["variable", "pip.conf"])
@pytest.mark.parametrize(
    ("variable", "key", "value", "effect"), SETTINGS, ids=[s[0] for s in SETTINGS]
)
def test_a_setting_that_sends_pip_elsewhere_is_refused_before_anything_runs(
    tmp_path, env, target, where, variable, key, value, effect
):
    value = value.format(tmp=tmp_path)
    (tmp_path / "req.txt").write_text("quarn.beta==21.1.0\n")
    log = wrap_pip3(target, tmp_path / "pip3.log")
    before = pip_list(target, env)
    conf = target / "pip.conf"
    if where == "variable":
        run_env = dict(env, **{variable: value})
        source, fix = f"the variable {variable}", "unset it"
    else:
        run_env = env
        conf.write_text(conf.read_text() + f"[install]\n{key} = {value}\n")
        source, fix = f"the file {conf}, section [install]", "remove it from there"

    result = run(update_argv(target, "--yes"), run_env)

    assert result.stderr == (
        f"quarn: error: pip's setting {key} = {value!r} ({source}) {effect}; {fix} and run again\n"
    )
    assert_nothing_ran(result, target, env, before, log)
    assert not (tmp_path / "elsewhere").exists()


def test_a_dry_run_is_refused_alike(tmp_path, env, target):
    log = wrap_pip3(target, tmp_path / "pip3.log")
    before = pip_list(target, env)
    result = run(update_argv(target, "--dry-run"), dict(env, PIP_TARGET=str(tmp_path / "t")))
    assert result.stderr.startswith("quarn: error: pip's setting target = ")
    assert_nothing_ran(result, target, env, before, log)


def test_a_no_for_each_flag_is_no_refusal(tmp_path, env, target):
    """The same settings said no (and an empty target) let the update run to its end."""
    run_env = dict(env, PIP_USER="0", PIP_DRY_RUN="no", PIP_NO_USER="false", PIP_TARGET="")
    result = run(update_argv(target, "--yes"), run_env)
    assert result.returncode == 0, result.stderr
    assert result.stdout.rstrip().endswith("Done! Enjoy!")
    assert installed(target_python(target), env) == ALL_LATEST


# ---- a read-only environment ------------------------------------------------------------------


def test_a_read_only_environment_is_refused_before_anything_runs(
    tmp_path, env, sample_index, target_python_exe
):
    with tmpfs(tmp_path / "mount", "256m") as mount:
        target = make_target(
            mount / "target", sample_index.simple, env, *PINS, python=target_python_exe
        )
        (site,) = (target / "lib").glob("python3.*/site-packages")
        log = wrap_pip3(target, tmp_path / "pip3.log")
        before = pip_list(target, env)
        subprocess.run(["mount", "-o", "remount,ro", str(mount)], check=True)

        result = run(update_argv(target, "--yes"), env)

        assert result.stderr == (
            f"quarn: error: the environment {target} cannot be written "
            f"(Read-only file system: {site})\n"
        )
        assert_nothing_ran(result, target, env, before, log)


# ---- as root, an environment another user can change ------------------------------------------


@pytest.fixture
def other_user():
    """An unprivileged user of the system's made for the test, removed after it."""
    import shutil

    if os.geteuid() != 0:
        pytest.skip("ownership counts for root only")
    if not shutil.which("useradd") or not shutil.which("userdel"):
        pytest.skip("no useradd here to make another user with")
    name = f"quarn-t{os.getpid()}"
    subprocess.run(
        ["useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", name],
        check=True,
    )
    try:
        yield name
    finally:
        subprocess.run(["userdel", name], check=True)


def site_packages_of(target):
    (site,) = (target / "lib").glob("python3.*/site-packages")
    return site


def roots_alone(target):
    """Each directory the check looks at writable by root alone, whatever the umask."""
    site = site_packages_of(target)
    for directory in (target, target / "bin", target / "lib", site.parent, site):
        os.chmod(directory, 0o755)


def file_listing(target):
    """Every path of the environment with its kind, size, mode, owner and modification time."""
    import hashlib

    digest = hashlib.sha256()
    for root, directories, files in os.walk(target):
        directories.sort()
        for name in sorted(directories + files):
            found = os.lstat(os.path.join(root, name))
            entry = (os.path.join(root, name), found.st_mode, found.st_uid, found.st_size,
                     found.st_mtime_ns)  # fmt: skip
            digest.update(repr(entry).encode())
    return digest.hexdigest()


def test_as_root_another_users_environment_is_refused_and_allowed_with_the_option(
    tmp_path, env, sample_index, other_user
):
    target = make_target(tmp_path / "target", sample_index.simple, env, *PINS)
    roots_alone(target)
    log = wrap_pip3(target, tmp_path / "pip3.log")
    before = pip_list(target, env)
    subprocess.run(["chown", "-R", f"{other_user}:", str(target)], check=True)
    listing = file_listing(target)

    result = run(update_argv(target, "--yes"), env)

    assert file_listing(target) == listing
    assert result.stderr == (
        f"quarn: error: {target} is owned by {other_user} (mode 0755): an environment another "
        f"user can change is not updated as root; run the update as {other_user} (in Ansible: "
        f"become_user: {other_user}) or allow it with --allow-other-owner\n"
    )
    assert_nothing_ran(result, target, env, before, log)

    allowed = run(update_argv(target, "--dry-run", "--allow-other-owner"), env)
    assert allowed.returncode == 0, allowed.stdout + allowed.stderr
    assert "Dry run: pip can fetch every new package" in allowed.stdout
    assert pip_events(log)  # the environment's pip ran
    assert pip_list(target, env) == before


def test_as_root_a_group_writable_site_packages_is_refused_naming_it(tmp_path, env, sample_index):
    if os.geteuid() != 0:
        pytest.skip("ownership counts for root only")
    target = make_target(tmp_path / "target", sample_index.simple, env, *PINS)
    roots_alone(target)
    site = site_packages_of(target)
    os.chmod(site, 0o775)
    log = wrap_pip3(target, tmp_path / "pip3.log")
    before = pip_list(target, env)

    result = run(update_argv(target, "--dry-run"), env)

    assert result.stderr == (
        f"quarn: error: {site} can be written by the group root (owner root, mode 0775): an "
        "environment other users can change is not updated as root; make it writable by root "
        f"alone (chmod go-w {site}) or allow it with --allow-other-owner\n"
    )
    assert_nothing_ran(result, target, env, before, log)


# ---- the log on a disk that fills -------------------------------------------------------------

# In pip3's wrapper: another writer fills the log's disk while pip removes, and the
# installation says more than the one page the log may still have room in.
FILL_DURING_THE_UPDATE = """\
if argv[:1] == ['uninstall']:
    fd = os.open(FILLER, os.O_WRONLY | os.O_CREAT, 0o600)
    try:
        while True:
            os.write(fd, b'x' * 4096)
    except OSError:
        os.close(fd)
if argv[:1] == ['install']:
    for i in range(300):
        print(f'line {i} of what pip says while it installs, to go past any room left')
"""


def test_a_log_that_fills_during_the_update_stops_and_the_update_ends_as_it_would(
    tmp_path, env, sample_index
):
    # The log is the tool's own file, whatever the target's Python: one Python is enough.
    target = make_target(tmp_path / "target", sample_index.simple, env, *PINS)
    with tmpfs(tmp_path / "small", "64k") as mount:
        log = mount / "run.log"
        filler = f"FILLER = {str(mount / 'filler')!r}\n"
        wrap_pip3(target, tmp_path / "pip3.log", before=filler + FILL_DURING_THE_UPDATE)

        result = run(update_argv(target, "--yes", "--log", str(log)), env)

        assert result.returncode == 0, result.stdout + result.stderr
        assert result.stdout.rstrip().endswith("Done! Enjoy!")
        said = [line for line in result.stderr.splitlines() if line.startswith("quarn:")]
        assert said == [
            f"quarn: warning: the log {log} can no longer be written (No space left on device); "
            "logging stops"
        ]
        assert installed(target_python(target), env) == ALL_LATEST
        text = log.read_text(errors="replace")
        assert "pip3 list" in text  # what came before the disk filled is kept
        assert "Done! Enjoy!" not in text
