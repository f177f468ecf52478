"""The runner runs a command in a location only when activating it runs that environment's
own pip3 with that environment's own interpreter: moved and copied environments, whose
scripts still name the place they were made in, are refused before anything runs."""

import errno
import itertools
import os
import pathlib
import shlex
import shutil
import subprocess
import sys

import pytest
from conftest import make_venv

PIP_LINE = "pip3 list --disable-pip-version-check --format json"


def outcome(command, host, venv):
    """None when the runner ran the command in `venv`, else the refusal."""
    try:
        command._execute_cmd(PIP_LINE, venv)
    except FileNotFoundError as exc:
        assert host.events == []
        return exc
    assert len(host.commands()) == 1
    host.events.clear()
    return None


def refusal(command, host, venv, script):
    exc = outcome(command, host, venv)
    assert isinstance(exc, FileNotFoundError), "the location was accepted"
    assert exc.errno == errno.ENOENT
    assert exc.filename == os.path.join(str(venv), "bin", script)
    assert str(venv) in str(exc)
    assert "python3 -m venv" in str(exc)
    return str(exc)


# ---- the activation script and the pip header, in every form a creator writes -------------


def virtualenv_quote(path):
    """virtualenv's newer quoting: shell words for ASCII runs, printf escapes otherwise."""
    parts = []
    for ascii_run, group in itertools.groupby(path, key=str.isascii):
        run = "".join(group)
        if ascii_run:
            parts.append(shlex.quote(run))
        else:
            octal = "".join(f"\\0{b:03o}" for b in run.encode())
            parts.append(f"\"$(unset -f printf 2>/dev/null || :; \\printf '%b' '{octal}')\"")
    return "".join(parts)


ACTIVATE_FORMS = {
    "venv 3.8-3.11": lambda p: f'VIRTUAL_ENV="{p}"\nexport VIRTUAL_ENV\n',
    "venv 3.12": lambda p: (
        'if [ "$OSTYPE" = "cygwin" ] || [ "$OSTYPE" = "msys" ] ; then\n'
        f'    export VIRTUAL_ENV=$(cygpath "{p}")\nelse\n'
        f'    export VIRTUAL_ENV="{p}"\nfi\n'
    ),
    "venv 3.13": lambda p: (
        'case "$(uname)" in\n    CYGWIN*|MSYS*)\n'
        f'        VIRTUAL_ENV=$(cygpath "{p}")\n        export VIRTUAL_ENV\n        ;;\n'
        f'    *)\n        export VIRTUAL_ENV="{p}"\n        ;;\nesac\n'
    ),
    "virtualenv 20": lambda p: (
        'if [ -d "$X" ]; then\n    VIRTUAL_ENV="$(realpath "${CURRENT_DIR}/../")"\nelse\n'
        f"    VIRTUAL_ENV={shlex.quote(p)}\nfi\n"
        'if [ "$OSTYPE" = "cygwin" ]; then\n    VIRTUAL_ENV=$(cygpath "$VIRTUAL_ENV")\nfi\n'
        "export VIRTUAL_ENV\n"
    ),
    "virtualenv 21": lambda p: (
        f'if [ ! -d {virtualenv_quote(p)} ]; then\n        VIRTUAL_ENV="$CURRENT_ENV"\n'
        f"else\n        VIRTUAL_ENV={virtualenv_quote(p)}\nfi\nexport VIRTUAL_ENV\n"
    ),
}
TAIL = 'PATH="$VIRTUAL_ENV/bin:$PATH"\nexport PATH\n'

# Names a creator's quoting carries through (venv's double quotes take no " or $ or `).
NAMES = ["env", "with space", "it's", "ünïcödé 中", "back\\slash", "glob*?[a]", "tab\there"]


def write_activate(venv, text):
    pathlib.Path(venv, "bin", "activate").write_text(text + TAIL, encoding="utf-8")


@pytest.mark.parametrize("form", list(ACTIVATE_FORMS))
@pytest.mark.parametrize("name", NAMES)
def test_every_activation_form_of_the_location_itself_is_accepted(
    command, host, tmp_path, form, name
):
    venv = make_venv(tmp_path / name)
    write_activate(venv, ACTIVATE_FORMS[form](venv))
    assert outcome(command, host, venv) is None


@pytest.mark.parametrize(
    ("form", "name"),
    [
        ("virtualenv 21", 'dq"x $HOME `id` ü'),  # shell-quoted: any name at all
        ("virtualenv 20", 'dq"x $HOME `id`'),
        ("venv 3.8-3.11", "dollar$/end$"),  # a $ that starts no expansion stays a $
    ],
)
def test_quoting_that_holds_any_name_is_read_back(command, host, tmp_path, form, name):
    venv = make_venv(tmp_path / name)
    write_activate(venv, ACTIVATE_FORMS[form](venv))
    assert outcome(command, host, venv) is None


@pytest.mark.parametrize(
    ("text", "shown"),
    [
        ("", "no fixed path"),
        ("# VIRTUAL_ENV=/somewhere\n", "no fixed path"),
        ('VIRTUAL_ENV="$HOME/env"\n', "no fixed path"),  # only the shell knows
        ("VIRTUAL_ENV=~/env\n", "no fixed path"),
        ('VIRTUAL_ENV="/unterminated\n', "leaves a quote open"),
        ("VIRTUAL_ENV={other}\n", "sets VIRTUAL_ENV to {other}"),
        ('VIRTUAL_ENV="{here}"\nVIRTUAL_ENV="{other}"\n', "sets VIRTUAL_ENV to {other}"),
        ("VIRTUAL_ENV={gone}\n", "sets VIRTUAL_ENV to {gone}"),
    ],
)
def test_an_activation_for_another_place_is_refused(command, host, tmp_path, text, shown):
    venv = make_venv(tmp_path / "env")
    other = make_venv(tmp_path / "other")
    places = {"here": venv, "other": other, "gone": str(tmp_path / "gone")}
    write_activate(venv, text.format(**places))
    assert shown.format(**places) in refusal(command, host, venv, "activate")


@pytest.mark.parametrize("name", ["it's", "plain"])
def test_an_activation_the_shell_cannot_source_is_refused(command, host, tmp_path, name):
    # A quoted path inside a double-quoted message: balanced only without a single quote.
    venv = make_venv(tmp_path / name)
    q = shlex.quote(venv)
    write_activate(
        venv,
        f'if [ ! -d {q} ]; then\n    echo "Virtual environment directory {q} is gone" >&2\n'
        f"else\n    VIRTUAL_ENV={q}\nfi\nexport VIRTUAL_ENV\n",
    )
    if "'" in name:
        assert "leaves a quote open" in refusal(command, host, venv, "activate")
    else:
        assert outcome(command, host, venv) is None


def test_the_same_directory_by_another_path_is_the_same_environment(
    command, host, tmp_path, monkeypatch
):
    venv = make_venv(tmp_path / "env")
    os.symlink(venv, str(tmp_path / "link"))
    write_activate(venv, f'VIRTUAL_ENV="{tmp_path}/link"\n')
    monkeypatch.chdir(tmp_path)
    for location in ["env", "link/", pathlib.Path(venv), str(tmp_path / "link")]:
        assert outcome(command, host, location) is None


def write_pip(venv, header):
    path = pathlib.Path(venv, "bin", "pip3")
    path.write_bytes(header if isinstance(header, bytes) else header.encode())


@pytest.mark.parametrize(
    "header",
    [
        "#!{python}\n",
        "#! {python} -E\n",
        "#!/bin/sh\n'''exec' \"{python}\" \"$0\" \"$@\"\n' '''\n",  # pip's, for a blank
        "#!/bin/sh\n'''exec' {quoted} \"$0\" \"$@\"\n' '''\n",  # virtualenv's
    ],
)
def test_a_pip_running_its_own_interpreter_is_accepted(command, host, tmp_path, header):
    venv = make_venv(tmp_path / "it's-ü")  # no blank: a #! line could not hold one
    python = os.path.join(venv, "bin", "python")
    write_pip(venv, header.format(python=python, quoted=shlex.quote(python)))
    assert outcome(command, host, venv) is None


@pytest.mark.parametrize(
    ("header", "shown"),
    [
        ("#!{other}\n", "bin/pip3 runs the interpreter {other}"),
        ("#!/bin/sh\n'''exec' '{other}' \"$0\" \"$@\"\n", "bin/pip3 runs the interpreter {other}"),
        ("#!/usr/bin/env python3\n", "bin/pip3 runs the interpreter /usr/bin/env"),
        ("#!{here}/bin/python9\n", "bin/pip3 runs the interpreter {here}/bin/python9"),
        ("#!python\n", "bin/pip3 runs the interpreter python"),
        ("#!/bin/sh\n'''exec' \"$VIRTUAL_ENV/bin/python\" \"$0\"\n", "names no interpreter"),
        ("#!/bin/sh\nexec\n", "names no interpreter"),
        ("#!/bin/sh", "names no interpreter"),
        ("#!\n", "names no interpreter"),
        (b"\x7fELF\x02\x01\x01\x00", "names no interpreter"),
        ("", "names no interpreter"),
    ],
)
def test_a_pip_running_another_interpreter_is_refused(command, host, tmp_path, header, shown):
    venv = make_venv(tmp_path / "env")
    other = os.path.join(make_venv(tmp_path / "other"), "bin", "python")
    if isinstance(header, str):
        header = header.format(here=venv, other=other)
    write_pip(venv, header)
    assert shown.format(here=venv, other=other) in refusal(command, host, venv, "pip3")


def test_the_check_comes_after_the_missing_file_checks(command, host, tmp_path):
    venv = make_venv(tmp_path / "env", pip=False)
    write_activate(venv, "")
    with pytest.raises(FileNotFoundError, match="has no pip3"):
        command._execute_cmd(PIP_LINE, venv)


# ---- real environments ---------------------------------------------------------------------


def pyenv_python(minor):
    root = pathlib.Path(os.environ.get("PYENV_ROOT", "/root/.pyenv"), "versions")
    found = sorted(root.glob(f"{minor}.*/bin/python3")) if root.is_dir() else []
    found = [p for p in found if p.parent.parent.name.replace(".", "").isdigit()]
    return str(found[-1]) if found else None


def creators():
    made = [pytest.param([sys.executable, "-m", "venv"], id="venv-this")]
    for minor in ("3.8", "3.13"):
        exe = pyenv_python(minor)
        marks = [] if exe else [pytest.mark.skip(reason=f"no CPython {minor} here")]
        made.append(pytest.param([exe, "-m", "venv"], id=f"venv-{minor}", marks=marks))
    try:
        import virtualenv  # noqa: F401

        marks = []
    except ImportError:
        marks = [pytest.mark.skip(reason="virtualenv is not installed")]
    made.append(
        pytest.param(
            [sys.executable, "-m", "virtualenv", "-q", "--no-periodic-update"],
            id="virtualenv",
            marks=marks,
        )
    )
    return made


# One plain name (a #! line) and one that needs pip's /bin/sh header; a double quote,
# which venv writes into its activation script unescaped, is decided as the shell decides.
REAL_NAMES = ["plain", "it's ü here", 'dq"x y']


@pytest.fixture(scope="module", params=creators())
def real_envs(request, tmp_path_factory):
    root = tmp_path_factory.mktemp("real")
    env = dict(os.environ, VIRTUALENV_OVERRIDE_APP_DATA=str(root / "app-data"))
    running = [
        subprocess.Popen([*request.param, str(root / name)], env=env, stdout=subprocess.DEVNULL)
        for name in REAL_NAMES
    ]
    for process in running:
        assert process.wait(timeout=300) == 0
    return {name: str(root / name) for name in REAL_NAMES}


def runs_its_own_pip(venv):
    """What the shell does: activate, then ask the pip3 that runs where it lives."""
    script = f"source {shlex.quote(os.path.join(venv, 'bin', 'activate'))}; pip3 --version"
    env = {"PATH": "/usr/bin:/bin", "HOME": os.environ.get("HOME", "/")}
    result = subprocess.run(
        ["bash", "-c", script], env=env, capture_output=True, text=True, timeout=120
    )
    if result.returncode != 0:
        return False
    where = result.stdout.split(" from ", 1)[1].rsplit(" (python", 1)[0]
    return os.path.realpath(where).startswith(os.path.realpath(venv) + os.sep)


@pytest.mark.e2e
@pytest.mark.parametrize("name", REAL_NAMES)
def test_real_environments_are_decided_as_the_shell_runs_them(command, host, real_envs, name):
    venv = real_envs[name]
    accepted = outcome(command, host, venv) is None
    assert accepted == runs_its_own_pip(venv)
    # venv's unescaped double quote breaks its own script; some virtualenv releases break
    # theirs on a single quote (a message quoting the path); a plain name always works.
    if name == "plain":
        assert accepted


@pytest.mark.e2e
@pytest.mark.parametrize("name", ["a", "a it's ü"])
def test_moved_and_copied_environments_are_refused_naming_both_places(
    command, host, tmp_path, name
):
    original = tmp_path / name
    subprocess.run([sys.executable, "-m", "venv", str(original)], check=True, timeout=300)
    copy = tmp_path / ("copy of " + name)
    subprocess.run(["cp", "-a", str(original), str(copy)], check=True)
    assert outcome(command, host, str(original)) is None
    message = refusal(command, host, str(copy), "activate")
    assert str(original) in message

    moved = tmp_path / ("moved " + name)
    shutil.move(str(original), str(moved))
    message = refusal(command, host, str(moved), "activate")
    assert str(original) in message
    assert not runs_its_own_pip(str(moved)) and not runs_its_own_pip(str(copy))

    # With the activation script alone rewritten, the pip header still names the old place.
    write_activate(str(moved), f"VIRTUAL_ENV={shlex.quote(str(moved))}\n")
    message = refusal(command, host, str(moved), "pip3")
    assert str(original) in message
