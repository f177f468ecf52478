"""The listing answered from the environment's metadata against the environment's own pip:
for targets of several Pythons, each pip from the wheelhouse that runs there, and the
shapes an environment takes, `listing.answer` gives exactly the text of `pip3 list
--disable-pip-version-check --format json`, or leaves it to pip; and the `--log` of a real
`quarn --venv T version update --dry-run` says which way its listing went."""

import glob
import json
import os
import re
import shutil
import subprocess
import textwrap

import pytest
from packaging.utils import canonicalize_name
from test_e2e import QUARN, env, home, pip_cache, run  # noqa: F401

from quarn.cli import listing

pytestmark = pytest.mark.e2e

# The pips compared with on each target, oldest first; those that do not run there skip.
PIPS = ["20.3.4", "21.3.1", "22.3.1", "23.3.2", "24.3.1", "25.0.1", "26.3.1"]
LISTING = ["list", "--disable-pip-version-check", "--format", "json"]


def pyenv_python(minor):
    """The newest pyenv CPython 3.MINOR on the machine, or None."""
    found = [
        path
        for path in glob.glob(f"/root/.pyenv/versions/3.{minor}.*/bin/python3")
        if re.fullmatch(rf"3\.{minor}\.\d+", path.split("/")[-3])
    ]
    found.sort(key=lambda path: int(path.split("/")[-3].split(".")[2]))
    return found[-1] if found else None


TARGETS = [(minor, pip) for minor in (8, 13) for pip in PIPS]


@pytest.fixture(scope="session")
def made_targets(tmp_path_factory):
    return {}


@pytest.fixture
def target(request, made_targets, tmp_path_factory, wheelhouse, sample_index, env):  # noqa: F811
    """A default venv of the Python with the pip (made once a session), put back as it was
    after each test: the entries a shape adds to its site-packages removed, its
    pyvenv.cfg rewritten."""
    minor, pip = request.param
    python = pyenv_python(minor)
    if python is None:
        pytest.skip(f"no Python 3.{minor} here (/root/.pyenv/versions)")
    key = (minor, pip)
    if key not in made_targets:
        path = tmp_path_factory.mktemp(f"py3{minor}-pip{pip}") / "target"
        subprocess.run([python, "-m", "venv", str(path)], check=True, timeout=300)
        (path / "pip.conf").write_text(f"[global]\nindex-url = {sample_index.simple}\n")
        requirement = f"pip=={pip}"
        result = run([str(path / "bin" / "python"), "-m", "pip", "install", "-q", "--no-index",
                      "--find-links", wheelhouse(requirement), requirement], env)  # fmt: skip
        # A pip that runs there is one whose listing runs (22.3 installs on 3.13, then its
        # listing fails in its vendored pkg_resources).
        works = result.returncode == 0 and run([str(path / "bin" / "pip3"), *LISTING], env)
        made_targets[key] = path if works and works.returncode == 0 else None
    path = made_targets[key]
    if path is None:
        pytest.skip(f"pip {pip} does not run on Python 3.{minor}")
    (site,) = glob.glob(str(path / "lib" / "python3.*" / "site-packages"))
    before = set(os.listdir(site))
    config = (path / "pyvenv.cfg").read_text()
    yield path
    for entry in set(os.listdir(site)) - before:
        entry = os.path.join(site, entry)
        shutil.rmtree(entry) if os.path.isdir(entry) else os.remove(entry)
    (path / "pyvenv.cfg").write_text(config)


def site_of(target):
    (site,) = glob.glob(str(target / "lib" / "python3.*" / "site-packages"))
    return site


def dist_info(directory, entry, name, version, record=True, direct_url=None):
    """A distribution written by hand: DIRECTORY/ENTRY with its METADATA (and RECORD)."""
    path = os.path.join(str(directory), entry)
    os.makedirs(path)
    header = "PKG-INFO" if entry.endswith(".egg-info") else "METADATA"
    with open(os.path.join(path, header), "w") as f:
        f.write(f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n\nA description.\n")
    if record and header == "METADATA":
        with open(os.path.join(path, "RECORD"), "w") as f:
            f.write(f"{entry}/METADATA,,\n{entry}/RECORD,,\n")
    if direct_url is not None:
        with open(os.path.join(path, "direct_url.json"), "w") as f:
            json.dump(direct_url, f)
    return path


def editable_url(project):
    return {"url": f"file://{project}", "dir_info": {"editable": True}}


# ---- the shapes: each changes the target (and `where`, the test's home directory) -------


def default(target, where):
    pass


def names_and_kinds(target, where):
    site = site_of(target)
    dist_info(site, "Ostra.Extra-1.0.dist-info", "Ostra.Extra", "1.0")  # dots, capitals
    dist_info(site, "ostra_dash_x-2.0.dist-info", "ostra-dash-X", "2.0")  # dashes
    dist_info(site, "Pelm_Egg-1.2-py3.8.egg-info", "Pelm-Egg", "1.2")  # egg-info directory
    dist_info(site, "pelm.plain.egg-info", "pelm.plain", "0.3")  # egg-info with no version
    dist_info(site, "tarn_norecord-4.0.dist-info", "tarn-norecord", "4.0", record=False)
    dist_info(site, "tarn_odd-1.0rc1.dist-info", "tarn_odd", "1.0-RC1")  # not normalised


def invalid_version(target, where):
    dist_info(site_of(target), "tarn_bad-not.a.version.dist-info", "tarn-bad", "not a version")


def tilde_leftover(target, where):
    site = site_of(target)
    dist_info(site, "ostra-1.0.dist-info", "ostra", "1.0")
    dist_info(site, "~stra-1.0.dist-info", "ostra", "1.0")
    os.makedirs(os.path.join(site, "~stra"))


def editable_path(target, where):
    """setuptools' editable install by a .pth path: the project's src/ on the path, with
    the egg-info its build left there."""
    project = where / "ostra-edit"
    dist_info(project / "src", "ostra_edit.egg-info", "ostra-edit", "1.0")
    site = site_of(target)
    dist_info(site, "ostra_edit-1.0.dist-info", "ostra-edit", "1.0",
              direct_url=editable_url(project))  # fmt: skip
    with open(os.path.join(site, "__editable__.ostra_edit-1.0.pth"), "w") as f:
        f.write(f"{project / 'src'}\n")


def editable_finder(target, where):
    """setuptools' editable install through an import finder."""
    project = where / "ostra-find"
    project.mkdir()
    site = site_of(target)
    dist_info(site, "ostra_find-1.0.dist-info", "ostra-find", "1.0",
              direct_url=editable_url(project))  # fmt: skip
    finder = "__editable___ostra_find_1_0_finder"
    with open(os.path.join(site, f"{finder}.py"), "w") as f:
        f.write(
            textwrap.dedent("""\
            import sys
            MAPPING = {}
            PATH_PLACEHOLDER = '__editable__.ostra_find-1.0.finder' + ".__path_hook__"
            class _EditableFinder:
                @classmethod
                def find_spec(cls, fullname, path=None, target=None):
                    return None
            def install():
                if _EditableFinder not in sys.meta_path:
                    sys.meta_path.append(_EditableFinder)
            """)
        )
    with open(os.path.join(site, "__editable__.ostra_find-1.0.pth"), "w") as f:
        f.write(f"import {finder}; {finder}.install()")


def egg_link(target, where):
    """A legacy `setup.py develop` install: an .egg-link and easy-install.pth."""
    project = where / "pelm-link"
    dist_info(project, "pelm_link.egg-info", "pelm-link", "0.1")
    site = site_of(target)
    with open(os.path.join(site, "pelm-link.egg-link"), "w") as f:
        f.write(f"{project}\n.")
    with open(os.path.join(site, "easy-install.pth"), "w") as f:
        f.write(f"{project}\n")


def namespaces(target, where):
    """Two distributions of one PEP 420 namespace."""
    site = site_of(target)
    for part in ("a", "b"):
        os.makedirs(os.path.join(site, "ostrans", part))
        dist_info(site, f"ostrans.{part}-1.0.dist-info", f"ostrans.{part}", "1.0")


def legacy_namespace(target, where):
    """A pkg_resources-style namespace package, whose -nspkg.pth runs code."""
    site = site_of(target)
    dist_info(site, "ostrans.c-1.0.dist-info", "ostrans.c", "1.0")
    with open(os.path.join(site, "ostrans.c-1.0-nspkg.pth"), "w") as f:
        f.write("import sys, types, os;has_mfs = sys.version_info > (3, 5)\n")


def twice_on_the_path(target, where):
    """The same distribution in site-packages and, at another version, in a directory a
    .pth file adds after it: pip lists the first."""
    site = site_of(target)
    dist_info(site, "tarn_twice-1.0.dist-info", "tarn-twice", "1.0")
    other = where / "other"
    dist_info(other, "tarn_twice-2.0.dist-info", "tarn-twice", "2.0")
    dist_info(other, "tarn_only-3.0.dist-info", "tarn-only", "3.0")
    with open(os.path.join(site, "other.pth"), "w") as f:
        f.write(f"# another directory\n\n{other}\n{where / 'missing'}\n")


def sitecustomize(target, where):
    with open(os.path.join(site_of(target), "sitecustomize.py"), "w") as f:
        f.write("")


def system_site_and_user_site(target, where):
    """include-system-site-packages, with a distribution in the user site and one there
    and in the environment too."""
    config = (target / "pyvenv.cfg").read_text()
    (target / "pyvenv.cfg").write_text(
        config.replace(
            "include-system-site-packages = false", "include-system-site-packages = true"
        )
    )
    short = os.path.basename(os.path.dirname(site_of(target)))
    user = where / ".local" / "lib" / short / "site-packages"
    dist_info(user, "tarn_user-3.0.dist-info", "tarn-user", "3.0")
    dist_info(user, "ostra-9.0.dist-info", "ostra", "9.0")
    dist_info(site_of(target), "ostra-1.0.dist-info", "ostra", "1.0")


# (shape, how its listing goes: "answered", or the words of pip's reason, or None where
# it depends on the machine: the base interpreter's site-packages may hold a .pth file
# that runs code).
SHAPES = [
    (default, "answered"),
    (names_and_kinds, "answered"),
    (invalid_version, "an invalid version"),
    (tilde_leftover, "answered"),
    (editable_path, "answered"),
    (editable_finder, "answered"),
    (egg_link, "a legacy .egg-link install"),
    (namespaces, "answered"),
    (legacy_namespace, "a .pth file that runs code: ostrans.c-1.0-nspkg.pth"),
    (twice_on_the_path, "answered"),
    (sitecustomize, "a sitecustomize.py in"),
    (system_site_and_user_site, None),
]


def pips_listing(target, env):  # noqa: F811
    """pip's listing; None when pip fails (an invalid version stops some pips)."""
    result = run([str(target / "bin" / "pip3"), *LISTING], env)
    return result.stdout if result.returncode == 0 else None


def expected_way(shape, expected, minor, pip):
    """pip 20.3 lists a `~` leftover under a name of its own, and the pips that read
    through importlib.metadata before 24.3 keep it or the distribution by chance: both are
    left to pip."""
    if shape is tilde_leftover and (
        pip == "20.3.4" or (minor >= 11 and pip in ("22.3.1", "23.3.2"))
    ):
        return "pip's leftover"
    return expected


@pytest.mark.parametrize("target", TARGETS, indirect=True, ids=lambda t: f"py3{t[0]}-pip{t[1]}")
@pytest.mark.parametrize(("shape", "expected"), SHAPES, ids=[s.__name__ for s, _ in SHAPES])
def test_the_listing_is_pips_own(request, target, home, env, shape, expected, monkeypatch):  # noqa: F811
    shape(target, home)
    minor, pip = request.node.callspec.params["target"]
    expected = expected_way(shape, expected, minor, pip)
    # The in-process answer reads the user site from the tool's own variables.
    monkeypatch.setenv("HOME", str(home))
    text, how = listing.answer(str(target), env)
    own = pips_listing(target, env)
    if text is not None:
        assert text == own
    if own is None:  # pip fails: so does the run, through pip, as before
        assert text is None
    if expected == "answered":
        assert how == "answered from the environment's metadata"
    elif expected is not None:
        assert text is None and expected in how, how
    if shape is names_and_kinds:  # pip prints the normalised version
        listed = {canonicalize_name(e["name"]): e["version"] for e in json.loads(own)}
        assert listed["tarn-odd"] == "1.0rc1"
    if shape in (editable_path, editable_finder):
        assert ("editable_project_location" in own) == (pip not in ("20.3.4",))


@pytest.mark.parametrize(
    "target", [(8, "20.3.4"), (8, "25.0.1"), (13, "26.3.1")], indirect=True,
    ids=lambda t: f"py3{t[0]}-pip{t[1]}",
)  # fmt: skip
@pytest.mark.parametrize(("shape", "way"), [(default, "answered from the environment's metadata"),
                                            (egg_link, "by pip (a legacy .egg-link install")])  # fmt: skip
def test_the_log_says_which_way_the_listing_went(target, home, env, tmp_path, shape, way):  # noqa: F811
    shape(target, home)
    log = tmp_path / "update.log"
    result = run([QUARN, "--venv", str(target), "version", "update", "--dry-run", "--log",
                  str(log)], env)  # fmt: skip
    assert result.returncode == 0, result.stderr
    notes = [line.split(" note    ", 1)[1] for line in log.read_text().splitlines()
             if " note    listing " in line]  # fmt: skip
    assert notes and all(note.startswith(f"listing {way}") for note in notes), notes


def test_a_pip_whose_listing_fails_there_lists_through_pip(
    tmp_path,
    home,  # noqa: F811
    wheelhouse,
    env,  # noqa: F811
    monkeypatch,
):
    python = pyenv_python(13)
    if python is None:
        pytest.skip("no Python 3.13 here (/root/.pyenv/versions)")
    target = tmp_path / "target"
    subprocess.run([python, "-m", "venv", str(target)], check=True, timeout=300)
    result = run([str(target / "bin" / "python"), "-m", "pip", "install", "-q", "--no-index",
                  "--find-links", wheelhouse("pip==22.3.1"), "pip==22.3.1"], env)  # fmt: skip
    assert result.returncode == 0, result.stderr
    assert pips_listing(target, env) is None  # pip 22.3 fails on Python 3.13
    monkeypatch.setenv("HOME", str(home))
    text, how = listing.answer(str(target), env)
    assert text is None and "cannot list on Python 3.13" in how, how
