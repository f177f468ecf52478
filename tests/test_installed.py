"""Where each listed distribution lives (`utils.where_installed`): small trees of dist-info,
egg-info and egg-link entries for an environment's own site-packages, the base
interpreter's (include-system-site-packages), the user site and PYTHONPATH; and, against a
real virtual environment and its real pip, that the places agree with the interpreter."""

import json
import os
import subprocess
import sys

import pytest
from packaging.utils import canonicalize_name

from quarn.cli import utils

SHORT = "3.11"


def metadata(name, version="21.1.0"):
    return f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n"


def dist_info(site, directory, name, version="21.1.0"):
    path = site / f"{directory}-{version}.dist-info"
    path.mkdir(parents=True, exist_ok=True)
    (path / "METADATA").write_text(metadata(name, version))
    return path


def make_env(root, system_site=False, version="3.11.7"):
    """An environment tree: pyvenv.cfg naming a base interpreter under root/base (whose
    standard library holds os.py), its own site-packages, and the base's."""
    base = root / "base"
    (base / "bin").mkdir(parents=True)
    (base / "lib" / f"python{SHORT}").mkdir(parents=True)
    (base / "lib" / f"python{SHORT}" / "os.py").write_text("")
    (base / "lib" / f"python{SHORT}" / "site-packages").mkdir()
    env = root / "env"
    (env / "bin").mkdir(parents=True)
    (env / "lib" / f"python{SHORT}" / "site-packages").mkdir(parents=True)
    (env / "pyvenv.cfg").write_text(
        f"home = {base / 'bin'}\n"
        f"include-system-site-packages = {'true' if system_site else 'false'}\n"
        f"version = {version}\n"
    )
    return env, env / "lib" / f"python{SHORT}" / "site-packages", base / "lib" / f"python{SHORT}" / "site-packages"  # fmt: skip


@pytest.fixture
def clean(monkeypatch, tmp_path):
    """No PYTHONPATH, and a user base of the test's own."""
    monkeypatch.delenv("PYTHONPATH", raising=False)
    monkeypatch.delenv("PYTHONNOUSERSITE", raising=False)
    monkeypatch.setenv("PYTHONUSERBASE", str(tmp_path / "userbase"))
    return tmp_path / "userbase" / "lib" / f"python{SHORT}" / "site-packages"


def test_own_site_packages_and_the_names_as_the_metadata_spells_them(tmp_path, clean):
    env, own, _ = make_env(tmp_path)
    dist_info(own, "quarn_core", "quarn.core")  # the directory name an installer escaped
    dist_info(own, "quarn.alpha", "quarn.alpha")
    dist_info(own, "pip", "pip", "24.0")
    legacy = own / "brask.one-19.6.0-py3.11.egg-info"  # a legacy install: a directory
    legacy.mkdir()
    (legacy / "PKG-INFO").write_text(metadata("brask.one", "19.6.0"))
    (own / "dravik-19.6.0-py3.11.egg-info").write_text(metadata("Dravik", "19.6.0"))  # a file

    # An old pip lists names as it derives them from the directories: quarn-core.
    names = ["quarn-core", "Quarn_Alpha", "pip", "brask-one", "dravik", "not-there"]
    assert utils.where_installed(names, str(env)) == {
        "quarn-core": ("quarn.core", ""),
        "Quarn_Alpha": ("quarn.alpha", ""),
        "pip": ("pip", ""),
        "brask-one": ("brask.one", ""),
        "dravik": ("Dravik", ""),
        "not-there": ("not-there", ""),  # found nowhere: taken as the environment's
    }


def test_an_egg_link_lives_where_the_link_is(tmp_path, clean):
    env, own, _ = make_env(tmp_path)
    project = tmp_path / "checkout"
    (project / "quarn_contrib.egg-info").mkdir(parents=True)
    (project / "quarn_contrib.egg-info" / "PKG-INFO").write_text(metadata("quarn.contrib", "0.3"))
    (own / "quarn-contrib.egg-link").write_text(f"{project}\n.\n")
    (own / "velk-x.egg-link").write_text("/nowhere/at/all\n.")  # metadata not to be read
    assert utils.where_installed(["quarn-contrib", "velk-x"], str(env)) == {
        "quarn-contrib": ("quarn.contrib", ""),
        "velk-x": ("velk-x", ""),
    }


def test_the_base_interpreters_site_packages_and_the_user_site(tmp_path, clean):
    env, own, base = make_env(tmp_path, system_site=True)
    dist_info(own, "quarn", "quarn")
    dist_info(base, "quarn", "quarn", "19.6.0")  # behind the environment's own
    dist_info(base, "quarn_core", "quarn.core")
    dist_info(clean, "quarn.alpha", "quarn.alpha")
    assert utils.where_installed(["quarn", "quarn-core", "quarn.alpha"], str(env)) == {
        "quarn": ("quarn", ""),
        "quarn-core": ("quarn.core", f"the base interpreter's site-packages {base}"),
        "quarn.alpha": ("quarn.alpha", f"the user site {clean}"),
    }


def test_without_the_base_neither_it_nor_the_user_site_count(tmp_path, clean, monkeypatch):
    env, _, base = make_env(tmp_path, system_site=False)
    dist_info(base, "quarn_core", "quarn.core")
    dist_info(clean, "quarn.alpha", "quarn.alpha")
    assert utils.where_installed(["quarn-core", "quarn.alpha"], str(env)) == {
        "quarn-core": ("quarn-core", ""),
        "quarn.alpha": ("quarn.alpha", ""),
    }
    # PYTHONNOUSERSITE turns the user site off in one that sees the base.
    env, _, _ = make_env(tmp_path / "second", system_site=True)
    monkeypatch.setenv("PYTHONNOUSERSITE", "1")
    assert utils.where_installed(["quarn.alpha"], str(env)) == {"quarn.alpha": ("quarn.alpha", "")}


def test_pythonpath_comes_first_and_a_name_of_other_metadata_is_not_it(
    tmp_path, clean, monkeypatch
):
    env, own, _ = make_env(tmp_path)
    extra = tmp_path / "extra"
    dist_info(extra, "quarn", "quarn", "22.1.0")
    dist_info(own, "quarn", "quarn")
    # A directory named for quarn.beta whose metadata names another distribution.
    dist_info(extra, "quarn.beta", "velk.beta")
    dist_info(own, "quarn.beta", "quarn.beta")
    monkeypatch.setenv("PYTHONPATH", f"{extra}{os.pathsep}{own}")
    assert utils.where_installed(["quarn", "quarn.beta"], str(env)) == {
        "quarn": ("quarn", f"the PYTHONPATH directory {extra}"),
        "quarn.beta": ("quarn.beta", ""),
    }


@pytest.mark.e2e
def test_the_places_agree_with_a_real_environment_and_its_pip(tmp_path, clean):
    """A real environment made with --system-site-packages, a user site of its own
    (PYTHONUSERBASE) holding a distribution, and the names its real pip lists: each one's
    place is the directory the environment's interpreter finds it in."""
    env = tmp_path / "env"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(env)], check=True)
    python = str(env / "bin" / "python")
    short = subprocess.run(
        [python, "-c", "import sys; print('%d.%d' % sys.version_info[:2])"],
        capture_output=True, text=True, check=True,
    ).stdout.strip()  # fmt: skip
    user = tmp_path / "userbase" / "lib" / f"python{short}" / "site-packages"
    dist_info(user, "quarn_core", "quarn.core")
    environ = dict(os.environ, PIP_DISABLE_PIP_VERSION_CHECK="1")
    listing = subprocess.run(
        [python, "-m", "pip", "list", "--format", "json"],
        capture_output=True, text=True, check=True, env=environ,
    ).stdout  # fmt: skip
    names = [entry["name"] for entry in json.loads(listing)]
    assert "quarn.core" in names or "quarn-core" in names
    # Where the interpreter finds each distribution first, by canonical name (3.8's
    # importlib.metadata does not normalise the names it is asked for).
    found = subprocess.run(
        [python, "-c",
         "import importlib.metadata as m, json, os, re\n"
         "first = {}\n"
         "for d in m.distributions():\n"
         "    key = re.sub(r'[-_.]+', '-', d.metadata['Name']).lower()\n"
         "    first.setdefault(key, os.path.dirname(str(d._path)))\n"
         "print(json.dumps(first))"],
        capture_output=True, text=True, check=True, env=environ,
    )  # fmt: skip
    first = json.loads(found.stdout)
    directories = {name: first[canonicalize_name(name)] for name in names}
    own = str(env / "lib" / f"python{short}" / "site-packages")

    places = utils.where_installed(names, str(env))

    for name in names:
        spelt, place = places[name]
        directory = directories[name]
        if os.path.realpath(directory) == os.path.realpath(own):
            assert place == "", name
        elif os.path.realpath(directory) == os.path.realpath(str(user)):
            assert place == f"the user site {user}", name
        else:
            assert place.startswith("the base interpreter's site-packages "), (name, place)
            assert os.path.realpath(place.rsplit(" ", 1)[1]) == os.path.realpath(directory)
    assert places.get("quarn.core", places.get("quarn-core"))[0] == "quarn.core"
    assert places["pip"] == ("pip", "")
