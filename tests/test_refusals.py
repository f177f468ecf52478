"""What start-up refuses before anything runs: pip's settings that would send the update
elsewhere (read as pip reads them, with where each comes from), the user site outside
a virtual environment, and, as root, an environment another user can change."""

import json
import os
import re
import subprocess
import sys
import sysconfig

import pytest
from conftest import isolated_pip_environment

from quarn.cli import pip_settings as _pip_settings
from quarn.cli import startup, venv_config
from quarn.cli.pip_settings import RefusedSettingError, refused_settings

ELSEWHERE = "would make pip install somewhere other than the environment"
NOWHERE = "would make pip install nothing, after the update has removed the packages"
OWN = "would add requirements of its own to every pip command of the update"
PYTHON = "would make pip work on another interpreter's packages"
PLACE = "would make pip list the packages of another place than the environment"
NOT_A_FLAG = (
    "is not a yes or a no: pip would stop at it in the middle of the update, after the removal"
)


@pytest.fixture
def isolated(monkeypatch, tmp_path):
    """No pip settings of the machine's: a HOME of its own, no PIP_* variables, no global
    configuration directory."""
    home = tmp_path / "home"
    home.mkdir()
    for key in [k for k in os.environ if k.startswith("PIP_") or k == "XDG_CONFIG_HOME"]:
        monkeypatch.delenv(key)
    for key, value in isolated_pip_environment(home).items():
        monkeypatch.setenv(key, value)
    monkeypatch.delenv("PIP_DISABLE_PIP_VERSION_CHECK")
    return home


@pytest.fixture
def env_dir(tmp_path, isolated):
    path = tmp_path / "env"
    path.mkdir()
    return path


def found(venv):
    return [tuple(refused) for refused in refused_settings(str(venv))]


# ---- pip's settings ------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("variables", "expected"),
    [
        ({"PIP_TARGET": "/tmp/t"}, [("target", "/tmp/t", "PIP_TARGET", ELSEWHERE)]),
        ({"PIP_PREFIX": "/p"}, [("prefix", "/p", "PIP_PREFIX", ELSEWHERE)]),
        ({"PIP_ROOT": "/r"}, [("root", "/r", "PIP_ROOT", ELSEWHERE)]),
        ({"PIP_USER": "1"}, [("user", "1", "PIP_USER", ELSEWHERE)]),
        ({"PIP_USER": "Yes"}, [("user", "Yes", "PIP_USER", ELSEWHERE)]),
        # pip stores no-user's yes as --user's value: a user install.
        ({"PIP_NO_USER": "true"}, [("no-user", "true", "PIP_NO_USER", ELSEWHERE)]),
        ({"PIP_DRY_RUN": "on"}, [("dry-run", "on", "PIP_DRY_RUN", NOWHERE)]),
        ({"PIP_REQUIREMENT": "req.txt"}, [("requirement", "req.txt", "PIP_REQUIREMENT", OWN)]),
        ({"PIP_EDITABLE": "."}, [("editable", ".", "PIP_EDITABLE", OWN)]),
        ({"PIP_REQUIREMENTS_FROM_SCRIPT": "s.py"},
         [("requirements-from-script", "s.py", "PIP_REQUIREMENTS_FROM_SCRIPT", OWN)]),
        ({"PIP_PYTHON": "/usr/bin/python3"}, [("python", "/usr/bin/python3", "PIP_PYTHON", PYTHON)]),
        ({"PIP_PATH": "/elsewhere"}, [("path", "/elsewhere", "PIP_PATH", PLACE)]),
        # A yes or no that pip cannot read stops pip's install (not its uninstall).
        ({"PIP_USER": "maybe"}, [("user", "maybe", "PIP_USER", NOT_A_FLAG)]),
        ({"PIP_DRY_RUN": " 0"}, [("dry-run", " 0", "PIP_DRY_RUN", NOT_A_FLAG)]),
        # Harmless: a no, an empty value, a list with no word, short names (pip looks every
        # key up as --KEY, so it ignores them), options that change nothing of the kind.
        ({"PIP_USER": "0", "PIP_DRY_RUN": "no", "PIP_NO_USER": "off"}, []),
        ({"PIP_TARGET": "", "PIP_REQUIREMENT": "  "}, []),
        ({"PIP_T": "/t", "PIP_R": "req.txt", "PIP_E": "."}, []),
        ({"PIP_UPGRADE": "1", "PIP_NO_DEPS": "1", "PIP_INDEX_URL": "http://127.0.0.1:1/"}, []),
    ],
)  # fmt: skip
def test_the_variables_that_send_pip_elsewhere(env_dir, monkeypatch, variables, expected):
    for key, value in variables.items():
        monkeypatch.setenv(key, value)
    assert found(env_dir) == [
        (setting, value, f"the variable {variable}", effect)
        for setting, value, variable, effect in expected
    ]


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        ("[global]\ntarget = /t\n", [("target", "/t", "global", ELSEWHERE)]),
        ("[install]\nprefix = /p\n", [("prefix", "/p", "install", ELSEWHERE)]),
        ("[install]\nuser = true\n", [("user", "true", "install", ELSEWHERE)]),
        ("[global]\ndry_run = yes\n", [("dry-run", "yes", "global", NOWHERE)]),  # pip's _ is -
        ("[install]\n--root = /r\n", [("root", "/r", "install", ELSEWHERE)]),
        ("[uninstall]\nrequirement = r.txt\n", [("requirement", "r.txt", "uninstall", OWN)]),
        ("[download]\nrequirement = r.txt\n", [("requirement", "r.txt", "download", OWN)]),
        ("[install]\neditable = ./src\n", [("editable", "./src", "install", OWN)]),
        # A section counts for the commands that have the option: pip uninstall and pip
        # download have no --target or --user, pip list is not asked to install.
        ("[uninstall]\ntarget = /t\nuser = yes\n[download]\nuser = yes\ntarget = /t\n", []),
        ("[list]\nuser = yes\n[freeze]\nrequirement = r.txt\n[install]\npath = /p\n", []),
        ("[list]\npython = /py\npath = /p\n",
         [("python", "/py", "list", PYTHON), ("path", "/p", "list", PLACE)]),
        # The command's section over [global], for that command only.
        ("[global]\nuser = yes\n[install]\nuser = no\n", []),
        ("[global]\nrequirement = g.txt\n[install]\nrequirement = i.txt\n",
         [("requirement", "i.txt", "install", OWN), ("requirement", "g.txt", "global", OWN)]),
        ("[install]\nrequirement =\n", []),
    ],
)  # fmt: skip
def test_each_section_of_the_environments_pip_conf(env_dir, text, expected):
    conf = env_dir / "pip.conf"
    conf.write_text(text)
    assert found(env_dir) == [
        (setting, value, f"the file {conf}, section [{section}]", effect)
        for setting, value, section, effect in expected
    ]


def test_a_variable_wins_over_every_file_and_a_no_undoes_a_yes(env_dir, monkeypatch):
    (env_dir / "pip.conf").write_text("[global]\nuser = yes\n[install]\ntarget = /file\n")
    monkeypatch.setenv("PIP_USER", "no")
    monkeypatch.setenv("PIP_TARGET", "/variable")
    assert found(env_dir) == [("target", "/variable", "the variable PIP_TARGET", ELSEWHERE)]


def test_the_files_in_pips_order_the_later_over_the_earlier(env_dir, isolated, monkeypatch):
    user_conf = isolated / ".config" / "pip" / "pip.conf"
    user_conf.parent.mkdir(parents=True)
    user_conf.write_text("[install]\ntarget = /from-user\nprefix = /from-user\n")
    # The environment's file comes after the user's: its empty value unsets the prefix.
    (env_dir / "pip.conf").write_text("[install]\ntarget = /from-env\nprefix =\n")
    venv_conf = f"the file {env_dir / 'pip.conf'}, section [install]"
    assert found(env_dir) == [("target", "/from-env", venv_conf, ELSEWHERE)]
    # PIP_CONFIG_FILE comes last of the files; os.devnull turns every file off.
    named = env_dir / "named.conf"
    named.write_text("[global]\nroot = /from-named\n")
    monkeypatch.setenv("PIP_CONFIG_FILE", str(named))
    assert ("root", "/from-named", f"the file {named}, section [global]", ELSEWHERE) in found(
        env_dir
    )
    monkeypatch.setenv("PIP_CONFIG_FILE", os.devnull)
    assert found(env_dir) == []


@pytest.mark.parametrize(
    ("where", "message"),
    [
        ("variable", "pip's setting target = '/tmp/x' (the variable PIP_TARGET) "
         f"{ELSEWHERE}; unset it and run again"),
        ("file", "pip's setting target = '/tmp/x' (the file {conf}, section [install]) "
         f"{ELSEWHERE}; remove it from there and run again"),
    ],
)  # fmt: skip
def test_the_refusal_is_one_line_naming_the_setting_and_its_source(
    env_dir, monkeypatch, where, message
):
    if where == "variable":
        monkeypatch.setenv("PIP_TARGET", "/tmp/x")
    else:
        (env_dir / "pip.conf").write_text("[install]\ntarget = /tmp/x\n")
    with pytest.raises(RefusedSettingError) as refused:
        _pip_settings.check_refused_settings(str(env_dir))
    assert str(refused.value) == message.format(conf=env_dir / "pip.conf")


# ---- the user site outside a virtual environment -------------------------------------------


def dist_info(site, directory, name, version="21.1.0"):
    path = site / f"{directory}-{version}.dist-info"
    path.mkdir(parents=True)
    (path / "METADATA").write_text(f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n")


@pytest.fixture
def user_site(monkeypatch, tmp_path):
    """A user site of the running interpreter, as if it ran in no virtual environment."""
    import site

    path = tmp_path / "user" / "site-packages"
    path.mkdir(parents=True)
    monkeypatch.setattr(sys, "prefix", sys.base_prefix)
    monkeypatch.setattr(site, "ENABLE_USER_SITE", True)
    monkeypatch.setattr(site, "getusersitepackages", lambda: str(path))
    return path


def test_product_packages_in_the_user_site_are_refused_outside_a_venv(user_site):
    dist_info(user_site, "quarn_core", "quarn.core")  # an old installer's escaped name
    dist_info(user_site, "brask.one", "brask.one")
    with pytest.raises(startup.Refused) as refused:
        startup._refuse_the_user_site(None)
    message = str(refused.value)
    assert message.startswith(
        f"quarn.core, brask.one are installed in the user site {user_site}, and quarn runs in "
        "no virtual environment: pip would remove them from there but install the new "
        "versions into "
    )
    assert message.endswith("; name a virtual environment to update with --venv DIR")
    assert "\n" not in message


@pytest.mark.parametrize("case", ["tool and plugins only", "user site off", "in a venv", "--venv"])
def test_the_user_site_is_no_question_otherwise(user_site, monkeypatch, tmp_path, case):
    import site

    location = None
    if case == "tool and plugins only":
        dist_info(user_site, "quarn_cli", "quarn-cli")  # the tool itself
        dist_info(user_site, "quarn.contrib", "quarn.contrib")
    else:
        dist_info(user_site, "quarn", "quarn")
        if case == "user site off":
            monkeypatch.setattr(site, "ENABLE_USER_SITE", False)
        elif case == "in a venv":
            monkeypatch.setattr(sys, "prefix", str(tmp_path / "venv"))
        else:
            location = str(tmp_path / "venv")
    startup._refuse_the_user_site(location)


def test_a_real_interpreter_outside_a_venv_is_refused_before_anything_runs(tmp_path, isolated):
    """The base interpreter of the test environment, with the tool on its PYTHONPATH and a
    user site of its own (PYTHONUSERBASE) that holds quarn: refused, and nothing ran."""
    short = f"{sys.version_info[0]}.{sys.version_info[1]}"
    # The interpreter the test environment was made from (before 3.11, a venv's own
    # sys._base_executable names its own python).
    home = venv_config.read_pyvenv_cfg(sys.prefix).get("home", "")
    base = os.path.join(home, f"python{short}")
    if not os.path.exists(base):
        base = getattr(sys, "_base_executable", sys.executable)
    user_base = tmp_path / "userbase"
    site_dir = user_base / "lib" / f"python{short}" / "site-packages"
    dist_info(site_dir, "quarn", "quarn")
    env = dict(
        os.environ,
        PYTHONUSERBASE=str(user_base),
        PYTHONPATH=sysconfig.get_paths()["purelib"],
    )
    env.pop("PYTHONNOUSERSITE", None)
    probe = subprocess.run(
        [base, "-c", "import sys; print(sys.prefix == sys.base_prefix)"],
        env=env, capture_output=True, text=True,
    )  # fmt: skip
    if probe.stdout.strip() != "True":
        pytest.skip(f"{base} is itself a virtual environment")
    result = subprocess.run(
        [base, "-m", "quarn", "version", "update", "--dry-run"],
        env=env, capture_output=True, text=True, timeout=120,
    )  # fmt: skip
    assert result.returncode == 1, result.stdout + result.stderr
    assert result.stdout == ""  # not even the environment line: nothing was listed
    (line,) = result.stderr.splitlines()
    assert line.startswith(f"quarn: error: quarn is installed in the user site {site_dir}, ")
    assert line.endswith("name a virtual environment to update with --venv DIR")


# ---- as root, an environment another user can change -----------------------------------------

as_root = pytest.mark.skipif(os.geteuid() != 0, reason="ownership and modes count for root only")
NOBODY = 65534  # 'nobody' on most systems; named as the system's user database names it
UNKNOWN = 4_000_000_123  # a uid no user database entry has


def owner_name(uid):
    import pwd

    try:
        return pwd.getpwuid(uid).pw_name
    except KeyError:
        return f"uid {uid}"


@pytest.fixture
def root_env(tmp_path, isolated):
    """An environment root alone can change, whatever the umask: bin/ (activate, pip3,
    python) and lib/pythonX.Y/site-packages, each directory at 0755."""
    from conftest import make_venv

    location = tmp_path / "env"
    make_venv(location)
    site = location / "lib" / "python{}.{}".format(*sys.version_info[:2]) / "site-packages"
    site.mkdir(parents=True)
    for directory in (location, location / "bin", site.parent.parent, site.parent, site):
        os.chmod(directory, 0o755)
    return location


def link_pip3_to(env, target):
    (env / "bin" / "pip3").unlink()
    os.symlink(target, env / "bin" / "pip3")


def link_pip3_to_another_users_file(env):
    """bin/pip3 a link to a file in a directory of root's, but the file another user's."""
    other = env.parent / "other"
    other.mkdir(mode=0o755)
    (other / "pip3").write_text("#!/bin/sh\n")
    os.chown(other / "pip3", NOBODY, -1)
    link_pip3_to(env, other / "pip3")


def site_packages(env):
    return next(env.glob("lib/*/site-packages"))


# Each row: what is done to the environment, and how its refusal starts (None: allowed).
OWNERSHIP = {
    "owner another user": (
        lambda env: os.chown(env, NOBODY, -1),
        lambda env: f"{env} is owned by {owner_name(NOBODY)} (mode 0755): ",
    ),
    "owner with no name": (
        lambda env: os.chown(env / "bin" / "pip3", UNKNOWN, -1),
        lambda env: f"{env / 'bin' / 'pip3'} is owned by uid {UNKNOWN} (mode 0755): ",
    ),
    "group-writable site-packages": (
        lambda env: os.chmod(site_packages(env), 0o775),
        lambda env: (
            f"{site_packages(env)} can be written by the group root (owner root, mode 0775): "
        ),
    ),
    "group-writable directory above site-packages": (
        lambda env: os.chmod(env / "lib", 0o2775),
        lambda env: f"{env / 'lib'} can be written by the group root (owner root, mode 2775)",
    ),
    "world-writable bin": (
        lambda env: os.chmod(env / "bin", 0o777),
        lambda env: f"{env / 'bin'} can be written by everyone (owner root, mode 0777): ",
    ),
    "world-writable activate": (
        lambda env: os.chmod(env / "bin" / "activate", 0o646),
        lambda env: f"{env / 'bin' / 'activate'} can be written by everyone",
    ),
    # On the way down a sticky directory counts as root's; bin/ itself lets anyone add a
    # command found on PATH, sticky or not.
    "sticky world-writable directory on the way": (
        lambda env: os.chmod(env / "lib", 0o1777),
        None,
    ),
    "sticky world-writable bin": (
        lambda env: os.chmod(env / "bin", 0o1777),
        lambda env: f"{env / 'bin'} can be written by everyone (owner root, mode 1777): ",
    ),
    "pip3 a link to another user's file": (
        link_pip3_to_another_users_file,
        lambda env: (
            f"{env.parent / 'other' / 'pip3'} (where {env / 'bin' / 'pip3'} leads) "
            f"is owned by {owner_name(NOBODY)} (mode 0644): "
        ),
    ),
    "pip3 a link into a root-owned python": (
        lambda env: link_pip3_to(env, sys.executable),
        None,
    ),
}


@as_root
@pytest.mark.parametrize("case", OWNERSHIP)
def test_as_root_an_environment_another_user_can_change_is_refused(root_env, case):
    change, refusal = OWNERSHIP[case]
    change(root_env)
    if refusal is None:
        startup.check_update(str(root_env))
        return
    with pytest.raises(startup.Refused) as refused:
        startup.check_update(str(root_env))
    message = str(refused.value)
    assert message.startswith(refusal(root_env)), message
    assert message.endswith(" or allow it with --allow-other-owner")
    assert "\n" not in message


@as_root
def test_the_refusal_says_whom_to_run_the_update_as(root_env):
    os.chown(root_env, NOBODY, -1)
    with pytest.raises(startup.Refused) as refused:
        startup.check_update(str(root_env))
    nobody = owner_name(NOBODY)
    assert str(refused.value) == (
        f"{root_env} is owned by {nobody} (mode 0755): an environment another user can change "
        f"is not updated as root; run the update as {nobody} (in Ansible: become_user: "
        f"{nobody}) or allow it with --allow-other-owner"
    )


@as_root
@pytest.mark.parametrize("allowed_by", ["--allow-other-owner", "not root"])
def test_another_users_environment_is_no_question_when_allowed_or_not_root(
    root_env, monkeypatch, allowed_by
):
    os.chown(root_env, NOBODY, -1)
    os.chmod(root_env / "bin", 0o777)
    if allowed_by == "not root":
        monkeypatch.setattr(os, "geteuid", lambda: NOBODY)
    startup.check_update(str(root_env), allow_other_owner=allowed_by == "--allow-other-owner")


@as_root
@pytest.mark.parametrize("mode", [0o775, 0o755], ids=["group-writable scripts", "root's alone"])
def test_the_environment_quarn_runs_in_is_checked_alike(root_env, monkeypatch, mode):
    import sysconfig

    site = str(next(root_env.glob("lib/*/site-packages")))
    paths = dict(sysconfig.get_paths(), purelib=site, platlib=site, scripts=str(root_env / "bin"))
    monkeypatch.setattr(sys, "prefix", str(root_env))
    monkeypatch.setattr(sysconfig, "get_paths", lambda: paths)
    monkeypatch.setattr(sysconfig, "get_path", lambda name: paths[name])
    os.chmod(root_env / "bin", mode)
    if mode == 0o755:
        startup.check_update(None)
        return
    refusal = f"^{re.escape(str(root_env / 'bin'))} can be written by the group "
    with pytest.raises(startup.Refused, match=refusal):
        startup.check_update(None)


# ---- what the fetch and the restore read ---------------------------------------------------


def pip_variables(env):
    return [(k, v) for k, v in env.items() if k.startswith("PIP_")]


@pytest.fixture
def no_machine_file(monkeypatch, tmp_path):
    """pip's files without the machine's own (/etc/pip.conf), which the tests cannot move."""
    from quarn.cli import pip_settings

    files = pip_settings.config_files
    monkeypatch.setattr(
        pip_settings, "config_files", lambda venv: [f for f in files(venv) if f != "/etc/pip.conf"]
    )


def test_the_fetch_reads_what_the_installation_reads_and_nothing_else(
    env_dir, isolated, monkeypatch, no_machine_file
):
    from quarn.cli.pip_settings import fetch_environment

    user_conf = isolated / ".config" / "pip" / "pip.conf"
    user_conf.parent.mkdir(parents=True)
    user_conf.write_text("[install]\nonly-binary = :all:\n")
    (env_dir / "pip.conf").write_text(
        "[global]\ntimeout = 5\n[install]\nrequire-hashes = true\n[download]\nno-deps = yes\n"
    )
    monkeypatch.setenv("PIP_DEFAULT_TIMEOUT", "9")  # an alias of `timeout`: it comes after
    monkeypatch.setenv("PIP_EXTRA_INDEX_URL", "")  # empty: pip reads nothing from it
    monkeypatch.setenv("PIP_CONFIG_FILE", str(env_dir / "missing.conf"))
    env = fetch_environment(str(env_dir), dict(os.environ))
    assert pip_variables(env) == [
        ("PIP_CONFIG_FILE", os.devnull), ("PIP_TIMEOUT", "5"), ("PIP_ONLY_BINARY", ":all:"),
        ("PIP_REQUIRE_HASHES", "true"), ("PIP_DEFAULT_TIMEOUT", "9"),
    ]  # fmt: skip
    assert env["HOME"] == str(isolated)


def test_the_restore_reads_only_where_the_index_is(env_dir, monkeypatch, no_machine_file):
    from quarn.cli.pip_settings import restore_environment

    (env_dir / "pip.conf").write_text(
        "[global]\nindex-url = http://127.0.0.1:1/simple/\ntrusted-host = 127.0.0.1\n"
        "[install]\nrequire-hashes = true\nconstraint = /tmp/c.txt\nretries = 2\n"
    )
    monkeypatch.setenv("PIP_NO_BINARY", ":all:")
    monkeypatch.setenv("PYTHONPATH", "/tmp/evil")
    monkeypatch.setenv("PYTHONIOENCODING", "utf-8")
    from_index = restore_environment(str(env_dir), dict(os.environ), index=True)
    assert pip_variables(from_index) == [
        ("PIP_CONFIG_FILE", os.devnull), ("PIP_INDEX_URL", "http://127.0.0.1:1/simple/"),
        ("PIP_TRUSTED_HOST", "127.0.0.1"), ("PIP_RETRIES", "2"),
    ]  # fmt: skip
    assert "PYTHONPATH" not in from_index and from_index["PYTHONIOENCODING"] == "utf-8"
    copies_only = restore_environment(str(env_dir), dict(os.environ), index=False)
    assert pip_variables(copies_only) == [("PIP_CONFIG_FILE", os.devnull)]


def test_the_by_hand_restore_runs_from_a_shell_with_what_the_restore_reads(
    env_dir, monkeypatch, no_machine_file
):
    import subprocess

    from quarn.cli.pip_settings import by_hand

    monkeypatch.setenv("PIP_INDEX_URL", "https://me:s3cret@127.0.0.1:1/simple/")
    monkeypatch.setenv("PIP_REQUIRE_HASHES", "1")
    monkeypatch.setenv("PYTHONPATH", "/tmp/evil")
    show = (
        f"{sys.executable} -c 'import json, os; print(json.dumps(sorted((k, v) for k, v in "
        'os.environ.items() if k.startswith(("PIP_", "PYTHONPATH")))))\''
    )
    for index, expected in [
        (False, [["PIP_CONFIG_FILE", os.devnull]]),
        (True, [["PIP_CONFIG_FILE", os.devnull],
                ["PIP_INDEX_URL", "https://me:****@127.0.0.1:1/simple/"]]),
    ]:  # fmt: skip
        line = by_hand(show, str(env_dir), index)
        assert "s3cret" not in line
        done = subprocess.run(["bash", "-c", line], capture_output=True, text=True, check=True)
        assert json.loads(done.stdout) == expected


@pytest.mark.parametrize(
    ("value", "shown"),
    [
        ("https://me:s3cret@127.0.0.1/simple/", "https://me:****@127.0.0.1/simple/"),
        ("https://t0ken@127.0.0.1/simple/", "https://****@127.0.0.1/simple/"),
        ("http://127.0.0.1:8080/simple/", "http://127.0.0.1:8080/simple/"),
        ("http://127.0.0.1/a https://u:p@127.0.0.1/b", "http://127.0.0.1/a https://u:****@127.0.0.1/b"),
        (":all:", ":all:"),
    ],
)  # fmt: skip
def test_a_setting_is_shown_without_its_passwords(value, shown):
    from quarn.cli.pip_settings import shown as shown_value

    assert shown_value(value) == shown
