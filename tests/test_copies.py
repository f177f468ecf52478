"""Local copies of installed distributions: real environments and real pip install what
`keep_copies` kept, offline, and end up with exactly the files they had."""

import csv
import errno
import json
import os
import re
import stat
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest
import sample_index
import test_e2e

import quarn
from quarn.cli.main import _in_words
from quarn.cli.transaction.copies import CopyFailed, NotRemovable, keep_copies

# Installed side by side in each environment: dist-info-only wheels, one with real files
# (a package, a console script, a script of its own, a data file), one with an unusual
# name and version.
WHEELS = [
    ("quarn", "21.1.0", sample_index.make_wheel),
    ("quarn.alpha", "21.1.0", sample_index.make_wheel),
    ("quarn.contrib", "0.3", sample_index.make_full_wheel),
    ("Velk_Odd.Name", "1.0.post1+local.2", sample_index.make_full_wheel),
]
NAMES = [name for name, _, _ in WHEELS]
HOSTILE = ["plain", "with space", 'it\'s "quoted"']
# pip kept from the machine's settings, with the session's pip cache: the end-to-end
# tests' fixtures, bound here so that pytest finds them in this module too.
home, pip_cache, env = test_e2e.home, test_e2e.pip_cache, test_e2e.env


@pytest.fixture(scope="session")
def wheels(tmp_path_factory):
    directory = tmp_path_factory.mktemp("wheels")
    for name, version, make in WHEELS:
        make(str(directory), name, version)
    return directory


@pytest.fixture
def cache(tmp_path, monkeypatch):
    path = tmp_path / "cache"
    monkeypatch.setenv("XDG_CACHE_HOME", str(path))
    return path


def pip(python, env, *argv):
    """pip on the environment of `python`: its own pip when it has one, else this
    interpreter's pip run by `python` (`--python`: real pip, without an installation of
    pip in each environment; only for paths without a `$`, which pip expands in that option)."""
    own = (Path(python).parent / "pip").exists()
    command = [str(python), "-m", "pip"] if own else [sys.executable, "-m", "pip", "--python", str(python)]  # fmt: skip
    result = subprocess.run(
        [*command, *argv],
        env=env,
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert result.returncode == 0, result.stdout + result.stderr
    return result.stdout


def make_env(path, env, wheels, own_pip=False):
    """A real virtual environment with every sample wheel installed from `wheels`."""
    without = [] if own_pip else ["--without-pip"]
    subprocess.run([sys.executable, "-m", "venv", *without, str(path)], check=True, timeout=300)
    python = path / "bin" / "python"
    pip(python, env, "install", "-q", "--no-index", "--find-links", str(wheels), *NAMES)
    return python


def site_packages(python, env):
    code = "import sysconfig; print(sysconfig.get_path('purelib'))"
    return Path(subprocess.check_output([str(python), "-c", code], env=env, text=True).strip())


def listing(python, env):
    """The environment's full `pip list`, read with its own interpreter."""
    return json.loads(pip(python, env, "list", "--format", "json"))


def dist_info(site, name):
    stem = name.replace("-", "_").replace(".", "_")
    (found,) = [p for p in site.iterdir() if p.name.lower().startswith(stem.lower() + "-")]
    return found


def installed_files(site, name):
    """RECORD's rows (path, hash, size) and each listed file's mode, for one distribution."""
    info = dist_info(site, name)
    with open(info / "RECORD", newline="") as f:
        rows = {tuple(row) for row in csv.reader(f) if row}
    modes = {
        row[0]: stat.S_IMODE(os.stat(site / row[0]).st_mode)
        for row in rows
        if not row[0].endswith(".pyc")
    }
    return rows, modes


def kept_wheels(copies):
    """The files in the copies' directory, sorted (its `fetched` subdirectory and the file
    that names its owner aside)."""
    return sorted(
        p.name for p in Path(copies.directory).iterdir() if p.is_file() and p.name != "owner.json"
    )


def reinstall(python, env, copies, pins):
    pip(
        python,
        env,
        "install",
        "-q",
        "--no-deps",
        "--no-index",
        "--find-links",
        copies.directory,
        *pins,
    )


@pytest.mark.parametrize("where", HOSTILE)
def test_a_copy_puts_back_exactly_what_was_installed(tmp_path, env, wheels, monkeypatch, where):
    # Its own pip, as the restore uses; and a path pip must take as it is.
    python = make_env(tmp_path / where / "env", env, wheels, own_pip=True)
    cache = tmp_path / where / "cache"
    monkeypatch.setenv("XDG_CACHE_HOME", str(cache))
    site = site_packages(python, env)
    before = listing(python, env)
    files = {name: installed_files(site, name) for name in NAMES}
    names = [p["name"] for p in before if p["name"] in NAMES]
    pins = [f"{p['name']}=={p['version']}" for p in before if p["name"] in NAMES]

    copies = keep_copies(names, str(tmp_path / where / "env"))

    assert copies.missing == {}
    directory = Path(copies.directory)
    assert directory.parent == cache / "quarn"
    assert directory.name.startswith("restore-")
    assert stat.S_IMODE(directory.stat().st_mode) == 0o700
    assert kept_wheels(copies) == sorted(
        [
            "quarn-21.1.0-py3-none-any.whl",
            "quarn_alpha-21.1.0-py3-none-any.whl",
            "quarn_contrib-0.3-py3-none-any.whl",
            "velk_odd_name-1.0.post1+local.2-py3-none-any.whl",
        ]
    )
    pip(python, env, "uninstall", "-q", "--yes", *names)
    assert not (python.parent / "quarn-contrib-hello").exists()

    reinstall(python, env, copies, pins)

    assert listing(python, env) == before
    assert {name: installed_files(site, name) for name in NAMES} == files
    hello = subprocess.run(
        [str(python), str(python.parent / "quarn-contrib-hello")],
        capture_output=True,
        text=True,
        check=True,
    )
    assert hello.stdout == "quarn.contrib 0.3\n"
    copies.discard()
    assert not directory.exists()


def test_a_copy_of_the_environment_the_tool_runs_in(tmp_path, env, wheels, cache):
    """With no location, the copies are of the running interpreter's environment."""
    python = make_env(tmp_path / "env", env, wheels)
    site = site_packages(python, env)
    before = listing(python, env)
    files = installed_files(site, "quarn.contrib")
    # The tool's own modules and packaging, seen by the environment's interpreter.
    tool = os.path.dirname(os.path.dirname(quarn.__file__))
    code = (
        "import json, sys; from quarn.cli.transaction.copies import keep_copies\n"
        "c = keep_copies(sys.argv[1:], None)\n"
        "print(json.dumps([c.directory, c.missing]))\n"
    )
    run_env = dict(env, PYTHONPATH=tool, XDG_CACHE_HOME=str(cache))
    output = subprocess.check_output(
        [str(python), "-c", code, "quarn.contrib", "quarn", "packaging"], env=run_env, text=True
    )
    directory, missing = json.loads(output)
    # packaging is not in that environment (only on the path the check put it).
    assert missing == {"packaging": "not installed in the environment"}
    pip(python, env, "uninstall", "-q", "--yes", "quarn.contrib", "quarn")
    pip(python, env, "install", "-q", "--no-deps", "--no-index", "--find-links", directory,
        "quarn.contrib==0.3", "quarn==21.1.0")  # fmt: skip
    assert listing(python, env) == before
    assert installed_files(site, "quarn.contrib") == files


# ---- editable installs -------------------------------------------------------------------

EDITABLE_BACKEND = """
import base64, hashlib, os, zipfile

NAME, VERSION = "velk_editable", "1.0"
INFO = NAME + "-" + VERSION + ".dist-info"


def _wheel(directory, files):
    def digest(data):
        return base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()

    files[INFO + "/METADATA"] = b"Metadata-Version: 2.1\\nName: velk.editable\\nVersion: 1.0\\n"
    files[INFO + "/WHEEL"] = b"Wheel-Version: 1.0\\nRoot-Is-Purelib: true\\nTag: py3-none-any\\n"
    record = "".join("%s,sha256=%s,%d\\n" % (p, digest(d), len(d)) for p, d in files.items())
    files[INFO + "/RECORD"] = (record + INFO + "/RECORD,,\\n").encode()
    filename = NAME + "-" + VERSION + "-py3-none-any.whl"
    with zipfile.ZipFile(os.path.join(directory, filename), "w") as wheel:
        for path, data in files.items():
            wheel.writestr(path, data)
    return filename


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    here = os.path.dirname(os.path.abspath(__file__))
    return _wheel(wheel_directory, {NAME + ".pth": (here + "\\n").encode()})


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    return _wheel(wheel_directory, {NAME + ".py": b""})


def build_sdist(sdist_directory, config_settings=None):
    raise NotImplementedError
"""


SETUPTOOLS_PROJECT = """
[build-system]
requires = ["setuptools>=64"]
build-backend = "setuptools.build_meta"

[project]
name = "velk.editable"
version = "1.0"

[project.scripts]
velk-editable = "velk_editable:main"

[tool.setuptools]
packages = ["velk_editable"]
"""


def in_tree_editable(python, env, project):
    """`pip install -e` of a local project with an in-tree build backend (a `.pth` of its
    own; pip writes the direct_url.json that says editable)."""
    (project / "pyproject.toml").write_text(
        '[build-system]\nrequires = []\nbuild-backend = "backend"\nbackend-path = ["."]\n'
    )
    (project / "backend.py").write_text(EDITABLE_BACKEND)
    (project / "velk_editable.py").write_text("WHERE = 'the project'\n")
    pip(python, env, "install", "-q", "--no-index", "-e", str(project))


def setuptools_editable(python, env, project):
    """`pip install -e` of a setuptools project, with the setuptools wheel virtualenv
    carries (no index): its `__editable__.*.pth`, its finder, a console script."""
    try:
        from virtualenv.seed.wheels.embed import get_embed_wheel
    except ImportError:
        pytest.skip("virtualenv, whose setuptools wheel the build uses, is not installed")
    wheel = get_embed_wheel("setuptools", "{}.{}".format(*sys.version_info[:2]))
    if wheel is None:
        pytest.skip("virtualenv carries no setuptools wheel for this Python")
    pip(python, env, "install", "-q", "--no-index", str(wheel.path))
    (project / "pyproject.toml").write_text(SETUPTOOLS_PROJECT)
    (project / "velk_editable").mkdir()
    (project / "velk_editable" / "__init__.py").write_text(
        "WHERE = 'the project'\n\n\ndef main():\n    print(WHERE)\n"
    )
    pip(python, env, "install", "-q", "--no-index", "--no-build-isolation", "-e", str(project))


@pytest.mark.e2e
@pytest.mark.parametrize("make", [in_tree_editable, setuptools_editable])
def test_an_editable_install_is_copied_as_it_is_installed(tmp_path, env, wheels, cache, make):
    python = make_env(tmp_path / "env", env, wheels, own_pip=True)
    site = site_packages(python, env)
    project = tmp_path / "project"
    project.mkdir()
    make(python, env, project)
    before = listing(python, env)
    (entry,) = [p for p in before if p["name"] == "velk.editable"]
    assert entry["editable_project_location"] == str(project)
    files = installed_files(site, "velk.editable")
    contents = {path: (site / path).read_bytes() for path in files[1]}

    copies = keep_copies(["velk.editable"], str(tmp_path / "env"))

    assert copies.missing == {}
    (wheel,) = Path(copies.directory).glob("*.whl")
    with zipfile.ZipFile(wheel) as archive:
        kept = archive.namelist()
    assert "velk_editable-1.0.dist-info/direct_url.json" in kept
    assert any(name.endswith(".pth") for name in kept)
    # A plain build of the same release where pip downloads the targets: a restore
    # from the directory never takes it.
    sample_index.make_wheel(copies.fetched, "velk.editable", "1.0")
    pip(python, env, "uninstall", "-q", "--yes", "velk.editable")
    reinstall(python, env, copies, ["velk.editable==1.0"])

    assert listing(python, env) == before
    assert installed_files(site, "velk.editable") == files
    assert {path: (site / path).read_bytes() for path in files[1]} == contents
    where = subprocess.check_output(
        [str(python), "-c", "import velk_editable; print(velk_editable.__file__)"], text=True
    )
    assert Path(where.strip()).parent in (project, project / "velk_editable")


# ---- distributions no copy can be made of ------------------------------------------------


def record_deleted(python, env, tmp_path, site):
    (dist_info(site, "quarn.alpha") / "RECORD").unlink()
    return "quarn.alpha"


def metadata_deleted(python, env, tmp_path, site):
    (dist_info(site, "quarn.alpha") / "METADATA").unlink()
    return "quarn.alpha"


def legacy_editable(python, env, tmp_path, site):
    (site / "velk.linked.egg-link").write_text(str(tmp_path) + "\n.")
    return "velk.linked"


def egg_info(python, env, tmp_path, site):
    info = site / "velk_egg-2.0-py3.egg-info"
    info.mkdir()
    (info / "PKG-INFO").write_text("Metadata-Version: 1.1\nName: velk-egg\nVersion: 2.0\n")
    return "velk-egg"


def not_installed(python, env, tmp_path, site):
    return "quarn.beta"


@pytest.mark.parametrize(
    ("make", "reason"),
    [
        (legacy_editable, "an editable install of the legacy kind (an .egg-link)"),
        (metadata_deleted, "its METADATA cannot be read"),
        (egg_info, "installed without a RECORD"),
        (not_installed, "not installed in the environment"),
    ],
)
def test_a_distribution_without_a_copy_is_named_with_its_reason(
    tmp_path, env, wheels, cache, make, reason
):
    python = make_env(tmp_path / "env", env, wheels)
    site = site_packages(python, env)
    name = make(python, env, tmp_path, site)
    names = ["quarn", name, "quarn.alpha" if name != "quarn.alpha" else "quarn.contrib"]

    copies = keep_copies(names, str(tmp_path / "env"))

    assert list(copies.missing) == [name]
    assert copies.missing[name].startswith(reason)
    kept = sorted(wheel.split("-")[0] for wheel in kept_wheels(copies))
    assert kept == sorted(n.replace(".", "_") for n in names if n != name)


def test_a_dist_info_without_its_record_stops_before_anything_is_removed(
    tmp_path, env, wheels, cache
):
    """pip cannot uninstall it either: the update is refused with what to do, and no
    copies' directory is left."""
    python = make_env(tmp_path / "env", env, wheels)
    site = site_packages(python, env)
    name = record_deleted(python, env, tmp_path, site)
    with pytest.raises(NotRemovable) as refused:
        keep_copies(["quarn", name], str(tmp_path / "env"))
    info = dist_info(site, name)
    assert str(refused.value) == (
        f"quarn.alpha 21.1.0 cannot be removed: {info} has no RECORD, the list of files pip "
        "removes; nothing was changed. Install it again over itself, which writes its RECORD "
        "(pip install --ignore-installed --no-deps 'quarn.alpha==21.1.0'), or remove it by "
        "hand, then run the update again"
    )
    assert [p for p in Path(cache).rglob("*") if p.is_file()] == []


def test_the_order_of_missing_names_follows_the_request(tmp_path, cache):
    environment = tmp_path / "env"
    (environment / "lib" / "python3.9" / "site-packages").mkdir(parents=True)
    copies = keep_copies(["velk.b", "quarn.z", "velk.a", "quarn.z"], str(environment))
    assert list(copies.missing) == ["velk.b", "quarn.z", "velk.a"]
    assert kept_wheels(copies) == []


# ---- wheel names, tags and the directory -------------------------------------------------


def handmade_env(root, pyvenv, name, version, wheel, site="lib/python3.12/site-packages"):
    """A venv-like directory (as virtualenv or venv write it) with one dist-info."""
    root.mkdir(parents=True)
    (root / "pyvenv.cfg").write_text(pyvenv)
    add_dist(root / site, name, version, wheel)


def add_dist(site, name, version, wheel=None, files=None):
    """A dist-info in `site` whose RECORD lists it and `files` (path -> bytes), written."""
    info = site / f"{name.replace('-', '_')}-{version}.dist-info"
    info.mkdir(parents=True)
    own = {"METADATA": f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n"}
    if wheel is not None:
        own["WHEEL"] = wheel
    for file, text in own.items():
        (info / file).write_text(text)
    for path, data in (files or {}).items():
        (site / path).parent.mkdir(parents=True, exist_ok=True)
        (site / path).write_bytes(data)
    rows = [f"{info.name}/{file}" for file in own] + list(files or {})
    (info / "RECORD").write_text("".join(f"{row},,\n" for row in rows) + f"{info.name}/RECORD,,\n")


@pytest.mark.parametrize(
    ("name", "version", "wheel", "filename"),
    [
        (
            "quarn.Native-Ext",
            "2.0",
            "Wheel-Version: 1.0\nRoot-Is-Purelib: false\n"
            "Tag: cp312-cp312-manylinux_2_17_x86_64\nTag: cp312-cp312-manylinux2014_x86_64\n",
            "quarn_native_ext-2.0-cp312-cp312-manylinux_2_17_x86_64.manylinux2014_x86_64.whl",
        ),
        (
            "velk",
            "1.0",
            "Wheel-Version: 1.0\nRoot-Is-Purelib: true\nTag: py2-none-any\nTag: py3-none-any\n",
            "velk-1.0-py2.py3-none-any.whl",
        ),
        ("velk__x", "1.0-1", None, "velk_x-1.0.post1-py3-none-any.whl"),
    ],
)
@pytest.mark.parametrize(
    "pyvenv", ["home = /usr\nversion = 3.12.1\n", "version_info = 3.12.1.final.0\n"]
)
def test_the_wheel_is_named_by_its_escaped_name_version_and_tags(
    tmp_path, cache, name, version, wheel, filename, pyvenv
):
    handmade_env(tmp_path / "env", pyvenv, name, version, wheel)
    copies = keep_copies([name], str(tmp_path / "env"))
    assert copies.missing == {}
    assert kept_wheels(copies) == [filename]
    with zipfile.ZipFile(os.path.join(copies.directory, filename)) as archive:
        assert archive.testzip() is None
        wheel_files = [n for n in archive.namelist() if n.endswith("/WHEEL")]
        assert len(wheel_files) == 1  # written when the dist-info had none
        assert archive.namelist()[-1].endswith(".dist-info/RECORD")


@pytest.mark.parametrize(
    ("pyvenv", "site"),
    [
        ("home = /usr\nversion = 3.13.0\n", "lib/python3.13t/site-packages"),  # free-threaded
        ("version_info = 3.10.14.final.0\nimplementation = PyPy\n", "lib/pypy3.10/site-packages"),
        ("home = /usr\n", "lib64/python3.12/site-packages"),  # no version recorded
    ],
)
def test_a_distribution_is_found_in_any_site_packages_of_the_environment(
    tmp_path, cache, pyvenv, site
):
    handmade_env(tmp_path / "env", pyvenv, "velk", "1.0", None, site)
    (tmp_path / "env" / "lib" / "python3.12" / "site-packages").mkdir(parents=True)
    copies = keep_copies(["Velk"], str(tmp_path / "env"))
    assert copies.missing == {}
    assert kept_wheels(copies) == ["velk-1.0-py3-none-any.whl"]


@pytest.mark.parametrize(
    ("xdg", "expected"),
    [
        (None, "home/.cache/quarn"),
        ("relative/cache", "home/.cache/quarn"),
        ("ABS", "xdg 'c'/quarn"),
    ],
)
def test_the_directory_is_in_the_users_cache(tmp_path, monkeypatch, xdg, expected):
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    monkeypatch.chdir(tmp_path)
    if xdg is None:
        monkeypatch.delenv("XDG_CACHE_HOME", raising=False)
    else:
        monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "xdg 'c'") if xdg == "ABS" else xdg)
    copies = keep_copies([], None)
    assert Path(copies.directory).parent == tmp_path / expected
    assert copies.missing == {}
    assert stat.S_IMODE(os.stat(copies.directory).st_mode) == 0o700


def test_discard_is_idempotent(cache):
    copies = keep_copies([], None)
    (Path(copies.directory) / "left-over.whl").write_bytes(b"")
    copies.discard()
    assert not os.path.exists(copies.directory)
    copies.discard()
    assert cache.joinpath("quarn").is_dir()


def test_only_a_directory_that_cannot_be_made_raises(tmp_path, monkeypatch):
    blocker = tmp_path / "not-a-directory"
    blocker.write_text("")
    monkeypatch.setenv("XDG_CACHE_HOME", str(blocker))
    with pytest.raises(OSError):
        keep_copies(["quarn"], str(tmp_path))


# ---- more copies, and copies that fail -----------------------------------------------------

PYVENV = "home = /usr\nversion = 3.12.1\n"
SITE = "lib/python3.12/site-packages"


def test_keep_adds_copies_beside_the_first_ones(tmp_path, cache):
    handmade_env(tmp_path / "env", PYVENV, "quarn", "21.1.0", None)
    add_dist(tmp_path / "env" / SITE, "brask.one", "21.1.0", files={"brask/one.py": b"x = 1\n"})
    copies = keep_copies(["quarn"], str(tmp_path / "env"))
    assert Path(copies.fetched) == Path(copies.directory) / "fetched"
    assert os.listdir(copies.fetched) == []

    gone = {"velk": "not installed in the environment"}
    assert copies.keep(["Brask_One", "quarn", "velk"]) == gone
    assert copies.keep(["brask.one", "velk"]) == {}  # each name once

    assert copies.missing == gone
    assert sorted(os.listdir(copies.directory)) == [
        "brask_one-21.1.0-py3-none-any.whl",
        "fetched",
        "owner.json",
        "quarn-21.1.0-py3-none-any.whl",
    ]


@pytest.fixture
def small_disk(tmp_path):
    """A 64 KiB tmpfs, unmounted at the end; skipped where mounting is not allowed."""
    if os.geteuid() != 0:
        pytest.skip("mounting a tmpfs needs root")
    path = tmp_path / "small-disk"
    path.mkdir()
    mount = ["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", str(path)]
    result = subprocess.run(mount, capture_output=True, text=True)
    if result.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {result.stderr.strip()}")
    yield path
    subprocess.run(["umount", str(path)], check=True)


def file_gone(site):
    (site / "velk" / "big.bin").unlink()


def file_unreadable(site):
    (site / "velk" / "big.bin").unlink()
    (site / "velk" / "big.bin").mkdir()  # stat works, reading it does not


@pytest.mark.parametrize("when", ["keep_copies", "keep"])
@pytest.mark.parametrize(
    ("how", "code", "reason"),
    [
        (file_gone, errno.ENOENT, "No such file or directory: /"),
        (file_unreadable, errno.EISDIR, "Is a directory: /"),
        ("disk full", errno.ENOSPC, "No space left on device"),
    ],
)
def test_a_copy_that_fails_for_the_disk_raises_and_leaves_nothing(
    tmp_path, monkeypatch, request, when, how, code, reason
):
    cache = tmp_path / "cache"
    if how == "disk full":
        cache = request.getfixturevalue("small_disk")
    monkeypatch.setenv("XDG_CACHE_HOME", str(cache))
    handmade_env(tmp_path / "env", PYVENV, "quarn", "21.1.0", None)
    site = tmp_path / "env" / SITE
    add_dist(site, "velk", "1.0", files={"velk/big.bin": os.urandom(256 * 1024)})
    if callable(how):
        how(site)
    first, more = (["quarn", "velk"], []) if when == "keep_copies" else (["quarn"], ["velk"])

    with pytest.raises(CopyFailed) as failure:
        keep_copies(first, str(tmp_path / "env")).keep(more)

    assert failure.value.errno == code
    assert str(failure.value).startswith(f"cannot keep a local copy of velk ({reason}")
    assert str(failure.value).endswith("); nothing was removed")
    assert _in_words(failure.value) == str(failure.value)  # the user's one line
    assert os.listdir(cache / "quarn") == []


def test_the_copies_own_files_that_cannot_be_written_are_named(tmp_path, monkeypatch, cache):
    """What failed is the copies' own directory or owner file, not a distribution's copy:
    the line says what the tool was doing, names the file, and that nothing was removed."""
    from quarn.cli.transaction import copies as module

    handmade_env(tmp_path / "env", PYVENV, "quarn", "21.1.0", None)

    def full(*args, **kwargs):
        raise OSError(errno.ENOSPC, "No space left on device")

    monkeypatch.setattr(module.json, "dump", full)
    with pytest.raises(CopyFailed) as failure:
        keep_copies(["quarn"], str(tmp_path / "env"))
    (owner,) = re.findall(r"\S+/owner\.json", str(failure.value))
    assert str(failure.value) == (
        "cannot write the owner file of the local copies of the installed packages (No space "
        f"left on device: {owner}); nothing was removed"
    )
    assert failure.value.errno == errno.ENOSPC
    assert os.listdir(cache / "quarn") == []

    blocked = tmp_path / "not-a-directory"
    blocked.write_text("")
    monkeypatch.setenv("XDG_CACHE_HOME", str(blocked))
    with pytest.raises(CopyFailed) as failure:
        keep_copies(["quarn"], str(tmp_path / "env"))
    assert str(failure.value) == (
        "cannot make the directory of the local copies of the installed packages (File "
        f"exists: {blocked}); nothing was removed"
    )


def fill(directory):
    """Writes a file in `directory` until its disk is full."""
    with open(directory / "filler", "wb", buffering=0) as filler:
        while True:
            try:
                filler.write(b"\0" * 4096)
            except OSError as exc:
                if exc.errno != errno.ENOSPC:
                    raise
                return


@pytest.mark.e2e
def test_an_update_whose_copies_do_not_fit_stops_before_the_removal(
    tmp_path, env, sample_index, small_disk
):
    """The whole command: the user's cache on a full disk ends the run with the one line,
    and the environment keeps what it had."""
    fill(small_disk)
    target = test_e2e.make_target(
        tmp_path / "target", sample_index.simple, env, "quarn==21.1.0", "quarn.alpha==21.1.0"
    )
    before = listing(target / "bin" / "python", env)

    result = test_e2e.update(target, dict(env, XDG_CACHE_HOME=str(small_disk)), "--yes")

    assert result.returncode == 1
    # The file it could not write: the copy's wheel in the copies' directory.
    assert re.fullmatch(
        "quarn: error: cannot keep a local copy of quarn \\(No space left on device: "
        + re.escape(str(small_disk / "quarn"))
        + r"/restore-\w+/quarn-21\.1\.0-py3-none-any\.whl\); nothing was removed",
        result.stderr.splitlines()[-1],
    ), result.stderr
    assert "Uninstalling" not in result.stdout + result.stderr
    assert listing(target / "bin" / "python", env) == before
    assert os.listdir(small_disk / "quarn") == []
