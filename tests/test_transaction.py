"""The decisions of a verified update: the plan read from the fetched targets' metadata,
the check of the environment after the installation, what a restore uninstalls and
clears, and the comparison of the restored environment with the one before."""

import base64
import hashlib
import io
import os
import subprocess
import sys
import tarfile
import zipfile
from pathlib import Path

import pytest
import test_e2e

from quarn.cli import utils
from quarn.cli.transaction.copies import keep_copies

# ---- small distributions -----------------------------------------------------------------


def stem(name):
    return name.replace("-", "_").replace(".", "_")


def make_wheel(directory, name, version, requires=(), files=None, entry_points=None):
    """A wheel of `name` at `version` in `directory`: its METADATA (with Requires-Dist),
    WHEEL, RECORD, the `files` (path -> bytes) and an entry_points.txt if given."""
    info = f"{stem(name)}-{version}.dist-info"
    metadata = f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n"
    metadata += "".join(f"Requires-Dist: {r}\n" for r in requires)
    contents = dict(files or {})
    contents[f"{info}/METADATA"] = metadata.encode()
    contents[f"{info}/WHEEL"] = b"Wheel-Version: 1.0\nRoot-Is-Purelib: true\nTag: py3-none-any\n"
    if entry_points is not None:
        contents[f"{info}/entry_points.txt"] = entry_points.encode()

    def digest(data):
        return base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()

    record = "".join(f"{p},sha256={digest(d)},{len(d)}\n" for p, d in contents.items())
    contents[f"{info}/RECORD"] = (record + f"{info}/RECORD,,\n").encode()
    path = Path(directory) / f"{stem(name)}-{version}-py3-none-any.whl"
    with zipfile.ZipFile(path, "w") as wheel:
        for member, data in contents.items():
            wheel.writestr(member, data)
    return path


def make_sdist(directory, name, version, pkg_info):
    """An sdist `NAME-VERSION.tar.gz` whose PKG-INFO says `pkg_info` (after its name and
    version)."""
    top = f"{stem(name)}-{version}"
    data = f"Name: {name}\nVersion: {version}\n{pkg_info}".encode()
    path = Path(directory) / f"{top}.tar.gz"
    with tarfile.open(path, "w:gz") as archive:
        for member, content in ((f"{top}/PKG-INFO", data), (f"{top}/setup.py", b"")):
            info = tarfile.TarInfo(member)
            info.size = len(content)
            archive.addfile(info, io.BytesIO(content))
    return path


def listed(*items):
    """pip's JSON listing of `name==version` items; `name==version@DIR` is editable."""
    entries = []
    for item in items:
        pin, _, location = item.partition("@")
        name, version = pin.split("==")
        entry = {"name": name, "version": version}
        if location:
            entry["editable_project_location"] = location
        entries.append(entry)
    return entries


@pytest.fixture
def fetched(tmp_path):
    path = tmp_path / "fetched"
    path.mkdir()
    return path


def venv_of_python(tmp_path, version):
    """A location whose pyvenv.cfg records the interpreter `version`."""
    location = tmp_path / f"venv-{version}"
    location.mkdir()
    (location / "pyvenv.cfg").write_text(f"home = /usr/bin\nversion = {version}\n")
    return str(location)


# ---- the plan ----------------------------------------------------------------------------

BEFORE = listed(
    "quarn==22.1.0", "quarn.core==22.1.0", "Brask_One==21.1.0", "pip==24.0", "velk.rc==2.0rc1"
)


@pytest.mark.parametrize(
    ("pins", "requires", "lines", "replaced", "added"),
    [
        pytest.param(["quarn==22.2.0"], [], [], [], [], id="an upgrade with no dependency"),
        pytest.param(
            ["quarn==21.2.0", "quarn.core==21.2.0"],
            [],
            [
                "quarn 22.1.0 -> 21.2.0 is a downgrade",
                "quarn.core 22.1.0 -> 21.2.0 is a downgrade",
            ],
            [],
            [],
            id="downgrades",
        ),
        pytest.param(
            ["quarn==22.2.0"],
            ["brask.one>=22", "velk.extra>=1; python_version >= '3'"],
            [
                "Brask_One 21.1.0 will be replaced: quarn 22.2.0 requires brask.one>=22",
                "velk.extra will be installed: quarn 22.2.0 requires velk.extra>=1",
            ],
            ["Brask_One"],
            ["velk.extra"],
            id="a dependency replaced and one added",
        ),
        pytest.param(
            ["quarn==22.2.0"],
            [
                "brask-one>=21,<22",
                "pip",
                "velk.rc>=1",  # a pre-release installed meets it
                "velk.test; extra == 'test'",
                "velk.old; python_version < '3'",
            ],
            [],
            [],
            [],
            id="satisfied, or not for this interpreter",
        ),
        pytest.param(
            ["quarn==22.2.0", "quarn.core==22.2.0"],
            ["quarn.core>=22.2", "quarn.alpha"],
            ["quarn.alpha will be installed: quarn 22.2.0 requires quarn.alpha"],
            [],
            ["quarn.alpha"],
            id="a pin is no dependency; a removed one is added again",
        ),
        pytest.param(
            ["quarn==22.2.0", "quarn.core==21.2.0"],
            ["quarn.core>=22"],
            [
                "quarn.core 22.1.0 -> 21.2.0 is a downgrade",
                "quarn 22.2.0 requires quarn.core>=22, but quarn.core==21.2.0 is pinned",
            ],
            [],
            [],
            id="a pin the targets contradict",
        ),
        pytest.param(
            ["quarn[test]==22.2.0"],
            ["velk.test; extra == 'test'"],
            ["velk.test will be installed: quarn 22.2.0 requires velk.test"],
            [],
            ["velk.test"],
            id="an extra of the pin",
        ),
    ],
)
def test_the_plan_says_what_changes_beyond_the_pins(
    fetched, pins, requires, lines, replaced, added
):
    for pin in pins:
        name, version = pin.replace("[test]", "").split("==")
        make_wheel(fetched, name, version, requires if name == "quarn" else ())
    removed = ["quarn", "quarn.core", "quarn.alpha"]
    plan = utils.transaction(None, BEFORE, removed, pins, str(fetched))
    assert plan.plan_lines() == lines
    assert plan.replaced == replaced
    assert plan.added == added


def test_what_a_needed_dependency_needs_is_planned_too(fetched):
    """pip fetches the pins with their dependencies: one that the installation adds or
    replaces brings its own needs; one that stays as installed brings none."""
    make_wheel(fetched, "quarn", "22.2.0", ["velk.extra>=1", "brask.one>=22", "pip"])
    make_wheel(fetched, "velk.extra", "1.0", ["velk.deep", "quarn>=22"])  # a cycle back
    make_wheel(fetched, "velk.deep", "3.0", ["pip>=23"])
    make_wheel(fetched, "brask.one", "22.0", ["velk.from.brask"])
    make_wheel(fetched, "pip", "24.0", ["velk.never"])  # installed and enough: not walked
    plan = utils.transaction(None, BEFORE, ["quarn"], ["quarn==22.2.0"], str(fetched))
    assert plan.added == ["velk.extra", "velk.deep", "velk.from.brask"]
    assert plan.replaced == ["Brask_One"]


@pytest.mark.parametrize(
    ("version", "added"),
    [("3.8.10", ["velk.backport"]), ("3.12.1", [])],
)
def test_markers_are_those_of_the_target_interpreter(tmp_path, fetched, version, added):
    make_wheel(fetched, "quarn", "22.2.0", ["velk.backport; python_version < '3.9'"])
    venv = venv_of_python(tmp_path, version)
    plan = utils.transaction(venv, [], [], ["quarn==22.2.0"], str(fetched))
    assert plan.added == added


@pytest.mark.parametrize(
    ("pkg_info", "added"),
    [
        ("Metadata-Version: 2.2\nRequires-Dist: velk.dep\n", ["velk.dep"]),
        ("Metadata-Version: 2.2\nDynamic: Requires-Dist\nRequires-Dist: velk.dep\n", []),
        ("Metadata-Version: 2.1\nRequires-Dist: velk.dep\n", []),  # may leave fields out
    ],
)
def test_an_sdist_speaks_only_when_its_metadata_is_reliable(fetched, pkg_info, added):
    make_sdist(fetched, "dravik", "19.6", pkg_info)
    plan = utils.transaction(None, [], [], ["dravik==19.6"], str(fetched))
    assert plan.added == added


def test_the_legacy_pin_and_files_that_say_nothing(fetched):
    """19.6 pins what pip lists as 19.6.0: no downgrade, and it passes the check. A wheel
    that is not a zip, a file of another kind, or a fetched name not pinned add nothing."""
    (fetched / "brask_one-19.6-py3-none-any.whl").write_bytes(b"not a zip")
    (fetched / "notes.txt").write_text("")
    make_wheel(fetched, "velk.unpinned", "1.0", ["velk.never"])
    make_wheel(fetched, "dravik", "19.6", [])
    before = listed("dravik==19.6.0", "brask.one==21.1.0")
    pins = ["dravik==19.6", "brask.one==19.6"]
    plan = utils.transaction(None, before, ["dravik", "brask.one"], pins, str(fetched))
    assert plan.plan_lines() == ["brask.one 21.1.0 -> 19.6 is a downgrade"]
    assert plan.check(listed("dravik==19.6.0", "brask.one==19.6.0")) == []
    assert utils.transaction(None, [], [], pins, str(fetched / "gone")).plan_lines() == []


def test_the_plan_names_each_removed_editable_install(fetched):
    """An editable install the update removes is named with its project directory, and
    with what takes its place: the pin, or nothing for a name the update does not put
    back. An editable install the update leaves alone is not named."""
    make_wheel(fetched, "quarn.alpha", "22.1.0", [])
    before = listed(
        "quarn.alpha==21.1.0@/src/alpha", "quarn.contrib==0.3@/src/contrib", "velk==1.0@/src/velk"
    )
    removed = ["quarn.alpha", "quarn.contrib"]
    plan = utils.transaction(None, before, removed, ["quarn.alpha==22.1.0"], str(fetched))
    assert plan.plan_lines() == [
        "quarn.alpha 21.1.0 is editable at /src/alpha: quarn.alpha==22.1.0 is installed in its"
        " place (the project directory is left as it is)",
        "quarn.contrib 0.3 is editable at /src/contrib: it is removed"
        " (the project directory is left as it is)",
    ]


# ---- after the installation -------------------------------------------------------------

LISTING = listed(
    "quarn==22.1.0",
    "quarn.contrib==0.3",
    "brask.one==21.1.0",
    "velk==1.0",
    "velk.editable==2.0@/src/velk",
    "velk.plugin==1.0",
)
PINS = ["quarn==21.2.0", "quarn.core==21.2.0"]
# The environment as planned: quarn.contrib removed, brask.one replaced, dravik added,
# velk.plugin removed and put back as a dependency.
PLANNED = listed(
    "quarn==21.2.0",
    "quarn.core==21.2.0",
    "brask.one==22.0",
    "dravik==19.6.0",
    "velk==1.0",
    "velk.editable==2.0@/src/velk",
    "velk.plugin==1.0",
)


@pytest.fixture
def planned(fetched):
    make_wheel(fetched, "quarn", "21.2.0", ["brask.one>=22", "dravik>=19", "velk.plugin"])
    make_wheel(fetched, "quarn.core", "21.2.0")
    removed = ["quarn", "quarn.contrib", "velk.plugin"]
    plan = utils.transaction(None, LISTING, removed, PINS, str(fetched))
    assert (plan.replaced, plan.added) == (["brask.one"], ["dravik", "velk.plugin"])
    return plan


def changed(listing, name, replacement):
    """`listing` with `name`'s entry replaced (None: left out); a new name is appended."""
    entries = [e for e in listing if e["name"] != name]
    if replacement is not None:
        entries.append(replacement)
    return entries


@pytest.mark.parametrize(
    ("after", "problems"),
    [
        pytest.param(PLANNED, [], id="as planned"),
        pytest.param(
            changed(PLANNED, "quarn.core", None),
            ["quarn.core is not installed (quarn.core==21.2.0 was to be)"],
            id="a pin missing",
        ),
        pytest.param(
            changed(PLANNED, "quarn", {"name": "quarn", "version": "22.1.0"}),
            ["quarn 22.1.0 is installed, not quarn==21.2.0"],
            id="a pin at another version",
        ),
        pytest.param(
            changed(PLANNED, "brask.one", {"name": "brask.one", "version": "21.1.0"}),
            ["brask.one 21.1.0 is installed, and quarn 21.2.0 requires brask.one>=22"],
            id="a dependency not replaced",
        ),
        pytest.param(
            changed(PLANNED, "dravik", None),
            ["dravik is not installed, and quarn 21.2.0 requires dravik>=19"],
            id="a dependency not added",
        ),
        pytest.param(
            changed(PLANNED, "quarn.contrib", {"name": "quarn.contrib", "version": "0.3"}),
            ["quarn.contrib 0.3 is still installed"],
            id="a removed name left behind",
        ),
        pytest.param(
            changed(PLANNED, "velk", {"name": "Velk", "version": "1.1"}),
            ["Velk is at 1.1; it was at 1.0"],
            id="something else upgraded",
        ),
        pytest.param(
            changed(PLANNED, "velk", None),
            ["velk 1.0 is no longer installed"],
            id="something else gone",
        ),
        pytest.param(
            changed(PLANNED, "velk.new", {"name": "velk.new", "version": "3"}),
            ["velk.new 3 is installed; it was not before"],
            id="something else installed",
        ),
        pytest.param(
            changed(PLANNED, "velk.editable", {"name": "velk.editable", "version": "2.0"}),
            ["velk.editable 2.0 is no longer editable (it was editable at /src/velk)"],
            id="an editable install made plain",
        ),
        pytest.param(
            changed(PLANNED, "velk", listed("velk==1.0@/src/other")[0]),
            ["velk 1.0 is editable at /src/other; it was not"],
            id="a plain install made editable",
        ),
    ],
)
def test_the_check_names_every_difference_from_the_plan(planned, after, problems):
    assert planned.check(after) == problems


@pytest.mark.parametrize(
    ("after", "leftovers"),
    [
        pytest.param(PLANNED, ["quarn", "quarn.core", "brask.one", "dravik"], id="all installed"),
        pytest.param(
            listed("quarn==22.1.0", "quarn.contrib==0.3", "brask.one==21.1.0", "velk==2.0"),
            [],
            id="the removal never ran (velk is no name of the update)",
        ),
        pytest.param(
            listed("quarn.contrib==0.3", "quarn.core==21.2.0", "velk.editable==2.0"),
            ["quarn.core"],
            id="half of it (velk.editable changed, but no name of the update)",
        ),
    ],
)
def test_the_leftovers_are_the_touched_names_not_as_they_were(planned, after, leftovers):
    assert planned.leftovers(after) == leftovers


def test_the_restored_environment_is_compared_with_the_one_before(planned):
    assert planned.compare_restored(list(reversed(LISTING))) == []
    # The same versions spelt otherwise, the same location with a trailing slash.
    same = [dict(e) for e in LISTING]
    same[1]["version"] = "0.3.0"
    same[4]["editable_project_location"] = "/src/velk/"
    assert planned.compare_restored(same) == []
    after = listed(
        "quarn==21.2.0",
        "brask.one==21.1.0",
        "velk==1.0",
        "velk.editable==2.0@/b",
        "velk.plugin==1.0",
    )
    assert planned.compare_restored(after) == [
        "quarn is at 21.2.0; it was at 22.1.0",
        "quarn.contrib 0.3 is no longer installed",
        "velk.editable 2.0 is editable at /b; it was at /src/velk",
    ]


# ---- what a half-finished installation leaves -------------------------------------------


def tree(root):
    """Every file, link and empty directory below `root`, relative, as text."""
    found = set()
    for directory, dirs, files in os.walk(root):
        for name in files + [d for d in dirs if os.path.islink(os.path.join(directory, d))]:
            found.add(os.path.relpath(os.path.join(directory, name), root))
        if not dirs and not files:
            found.add(os.path.relpath(directory, root) + "/")
    return found


def test_clearing_removes_only_what_the_targets_left(tmp_path, fetched):
    venv = Path(venv_of_python(tmp_path, "3.11.4"))
    site = venv / "lib" / "python3.11" / "site-packages"
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "core.py").write_text("not the environment's")
    (outside / "escape.txt").write_text("not the environment's")
    (outside / "absolute.txt").write_text("not the environment's")
    make_wheel(
        fetched,
        "quarn.core",
        "21.2.0",
        files={
            "quarn/__init__.py": b"",
            "quarn/core/__init__.py": b"",
            "quarn/core/data/table.json": b"{}",
            "linked/core.py": b"",
            "../../../../outside/escape.txt": b"",
            f"{outside}/absolute.txt": b"",
            "quarn_core-21.2.0.data/scripts/quarn-core-tool": b"#!python\n",
            "quarn_core-21.2.0.data/headers/core.h": b"",
        },
        entry_points="[console_scripts]\nquarn-core = quarn.core:main\n",
    )
    info = site / "quarn_core-21.2.0.dist-info"  # killed before pip wrote its RECORD
    written = {
        "quarn/__init__.py": "",
        "quarn/core/__init__.py": "",
        "quarn/core/__pycache__/__init__.cpython-311.pyc": "",
        "quarn/core/__pycache__/__init__.cpython-311.pyc.140213": "",  # a killed compile's
        "quarn/core/data/table.json": "{}",
        "quarn/core/local.txt": "not from the wheel",
        f"{info.name}/METADATA": "",
        f"{info.name}/INSTALLER": "pip\n",
        f"{info.name}/RECORDvro1w_yx.tmp": "",  # killed while pip wrote its RECORD
        "~uarn/core/__init__.py": "",  # pip's stash
        "quarn_cli-0.1.0.dist-info/RECORD": "quarn/__init__.py,,\nquarn_cli-0.1.0.dist-info/RECORD,,\n",
        "quarn_cli-0.1.0.dist-info/METADATA": "Name: quarn-cli\nVersion: 0.1.0\n",
    }
    for path, text in written.items():
        (site / path).parent.mkdir(parents=True, exist_ok=True)
        (site / path).write_text(text)
    (site / "linked").symlink_to(outside, target_is_directory=True)
    (venv / "bin").mkdir()
    for script in ("quarn-core", "quarn-core-tool", "quarn-corek2j4x9.tmp", "python"):
        (venv / "bin" / script).write_text("")
    (venv / "include" / "site" / "python3.11" / "quarn.core").mkdir(parents=True)
    (venv / "include" / "site" / "python3.11" / "quarn.core" / "core.h").write_text("")

    plan = utils.transaction(str(venv), [], [], ["quarn.core==21.2.0"], str(fetched))
    plan.clear_leftovers()

    assert plan.not_cleared == []
    assert tree(venv) == {
        "pyvenv.cfg",
        "bin/python",
        "include/site/python3.11/quarn.core/core.h",  # headers: outside site-packages and bin
        "lib/python3.11/site-packages/quarn/__init__.py",  # quarn-cli's
        "lib/python3.11/site-packages/quarn/core/local.txt",
        "lib/python3.11/site-packages/quarn_cli-0.1.0.dist-info/METADATA",
        "lib/python3.11/site-packages/quarn_cli-0.1.0.dist-info/RECORD",
        "lib/python3.11/site-packages/linked",
    }
    assert tree(outside) == {"core.py", "escape.txt", "absolute.txt"}


def test_clearing_a_clean_environment_changes_nothing(tmp_path, fetched):
    venv = Path(venv_of_python(tmp_path, "3.11.4"))
    (venv / "lib" / "python3.11" / "site-packages").mkdir(parents=True)
    make_wheel(fetched, "quarn", "21.2.0", files={"quarn_mod.py": b""})
    make_sdist(fetched, "dravik", "19.6", "Metadata-Version: 2.2\n")
    plan = utils.transaction(str(venv), [], [], ["quarn==21.2.0", "dravik==19.6"], str(fetched))
    plan.clear_leftovers()
    assert plan.not_cleared == []
    assert tree(venv) == {"pyvenv.cfg", "lib/python3.11/site-packages/"}


# ---- with real pip ----------------------------------------------------------------------

# pip kept from the machine's settings, with the session's pip cache.
home, pip_cache, env = test_e2e.home, test_e2e.pip_cache, test_e2e.env


def pip(python, env, *argv):
    result = subprocess.run(
        [str(python), "-m", "pip", *argv],
        capture_output=True,
        text=True,
        timeout=300,
        stdin=subprocess.DEVNULL,
        env=env,
    )
    assert result.returncode == 0, result.stdout + result.stderr
    return result.stdout


def pip_list(python, env):
    import json

    return json.loads(pip(python, env, "list", "--format", "json"))


def site_files(site):
    """Each file's content below `site`, but the bytecode pip compiles anew."""
    return {p: p.read_bytes() for p in site.rglob("*") if p.is_file() and p.suffix != ".pyc"}


@pytest.mark.e2e
def test_a_real_update_is_planned_checked_and_undone(tmp_path, monkeypatch, env):
    """pip fetches the pin, the plan names the dependency it replaces, which is copied;
    the installation passes the check. Then, as after a run killed before pip wrote the
    pin's RECORD (pip cannot uninstall it), the leftovers pip can uninstall are, the rest
    is cleared, and the copies put back exactly what was there."""
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "cache"))
    links = tmp_path / "links"  # the only place pip looks: no index at all
    links.mkdir()
    for name, version, requires in [
        ("quarn.core", "21.1.0", ["brask.one>=21"]),
        ("quarn.core", "21.2.0", ["brask.one>=22", "dravik; python_version < '3'"]),
        ("brask.one", "21.1.0", []),
        ("brask.one", "22.0", []),
    ]:
        files = {f"{stem(name)}.py": f"VERSION = {version!r}\n".encode()}
        scripts = f"[console_scripts]\nx-{name} = {stem(name)}:main\n"
        make_wheel(links, name, version, requires, files, scripts)
    venv = tmp_path / "env"
    subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True, timeout=300)
    python = venv / "bin" / "python"
    offline = ["-q", "--no-index", "--find-links", str(links)]
    pip(python, env, "install", *offline, "quarn.core==21.1.0", "brask.one==21.1.0")
    before = pip_list(python, env)
    site = Path(pip(python, env, "show", "brask.one").split("Location: ")[1].splitlines()[0])
    files = site_files(site)

    copies = keep_copies(["quarn.core"], str(venv))
    pins = ["quarn.core==21.2.0"]
    pip(python, env, "download", *offline, "--no-deps", "--dest", copies.fetched, *pins)
    plan = utils.transaction(str(venv), before, ["quarn.core"], pins, copies.fetched)
    assert plan.plan_lines() == [
        "brask.one 21.1.0 will be replaced: quarn.core 21.2.0 requires brask.one>=22"
    ]
    assert copies.keep(plan.replaced) == {}
    pip(python, env, "uninstall", "-q", "--yes", "quarn.core")
    pip(python, env, "install", *offline, *pins)
    after = pip_list(python, env)
    assert plan.check(after) == []

    (site / "quarn_core-21.2.0.dist-info" / "RECORD").unlink()
    (site / "~uarn_core").mkdir()  # a stash pip left behind
    assert sorted(plan.leftovers(after)) == ["brask.one", "quarn.core"]
    pip(python, env, "uninstall", "-q", "--yes", "brask.one")
    plan.clear_leftovers()
    assert plan.not_cleared == []
    assert [e["name"] for e in pip_list(python, env) if "." in e["name"]] == []
    assert not (venv / "bin" / "x-quarn.core").exists()
    restore = ["quarn.core==21.1.0", "brask.one==21.1.0"]
    pip(python, env, "install", "-q", "--isolated", "--no-deps", "--no-index", "--find-links",
        copies.directory, *restore)  # fmt: skip
    assert plan.compare_restored(pip_list(python, env)) == []
    assert site_files(site) == files
    assert (venv / "bin" / "x-brask.one").exists()
    copies.discard()

    # The same listing, but files of the restored distributions are not what their RECORD
    # says: one changed, one gone, one in a dist-info that its RECORD does not name.
    def hashed(name):
        (info,) = site.glob(f"{name}-21.1.0.dist-info")
        rows = (info / "RECORD").read_text().splitlines()
        return info, [row.split(",")[0] for row in rows if row.split(",")[1]]

    core, core_files = hashed("quarn_core")
    (site / core_files[0]).write_bytes(b"changed")
    (core / "RECORD9sbl1lez.tmp").write_text("")
    _, brask_files = hashed("brask_one")
    (site / brask_files[0]).unlink()
    assert plan.compare_restored(pip_list(python, env)) == [
        f"brask.one 21.1.0: {brask_files[0]} is missing",
        f"quarn.core 21.1.0: {core.name}/RECORD9sbl1lez.tmp is not in its RECORD, "
        f"{core_files[0]} differs from its RECORD",
    ]


# ---- the installed packages an update breaks ---------------------------------------------


def install_metadata(site, name, version, requires=()):
    """A distribution's dist-info in `site`, its METADATA alone, as pip leaves it."""
    info = Path(site) / f"{stem(name)}-{version}.dist-info"
    info.mkdir(parents=True)
    metadata = f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n"
    (info / "METADATA").write_text(metadata + "".join(f"Requires-Dist: {r}\n" for r in requires))
    return info


PLUGIN_REQUIRES = [
    "quarn<22",
    "quarn.alpha<22; python_version < '3.9'",  # only for a target of Python 3.8
    "numpy>=1",  # not met before the update either: not the update's doing
    "quarn.contrib",  # removed and not put back
    "velk.tool; python_version >= '3.99'",  # never for these targets
]


@pytest.mark.parametrize(
    ("python", "lines"),
    [
        ("3.8.18", [
            "myplugin 1.0 requires quarn<22: it will not work with quarn 22.1.0",
            "myplugin 1.0 requires quarn.alpha<22: it will not work with quarn.alpha 22.1.0",
            "myplugin 1.0 requires quarn.contrib: it will not work without quarn.contrib",
        ]),
        ("3.12.1", [
            "myplugin 1.0 requires quarn<22: it will not work with quarn 22.1.0",
            "myplugin 1.0 requires quarn.contrib: it will not work without quarn.contrib",
        ]),
    ],
)  # fmt: skip
def test_the_plan_names_the_installed_packages_it_breaks_and_the_check_what_it_broke(
    tmp_path, fetched, python, lines
):
    venv = venv_of_python(tmp_path, python)
    site = Path(venv) / "lib" / "python{}.{}".format(*python.split(".")) / "site-packages"
    for name in ("quarn", "quarn.alpha", "quarn.contrib"):
        install_metadata(site, name, "21.1.0")
    install_metadata(site, "myplugin", "1.0", PLUGIN_REQUIRES)
    install_metadata(site, "other", "2.0", ["quarn>=21"])  # met after the update as well
    install_metadata(site, "quarn.extra", "1.0", ["quarn<22"])  # the product's: removed
    for name in ("quarn", "quarn.alpha"):
        make_wheel(fetched, name, "22.1.0")
    before = listed("quarn==21.1.0", "quarn.alpha==21.1.0", "quarn.contrib==21.1.0",
                    "myplugin==1.0", "other==2.0", "quarn.extra==1.0")  # fmt: skip
    removed = ["quarn", "quarn.alpha", "quarn.contrib", "quarn.extra"]
    pins = ["quarn==22.1.0", "quarn.alpha==22.1.0"]
    plan = utils.transaction(venv, before, removed, pins, str(fetched))
    assert plan.plan_lines() == lines
    assert plan.dependents == ["myplugin"]
    # The installation as planned: what the verification finds broken, read from the
    # environment's metadata again.
    for name in removed:
        (site / f"{stem(name)}-{'1.0' if name == 'quarn.extra' else '21.1.0'}.dist-info").rename(
            tmp_path / f"{name}.gone"
        )
    for name in ("quarn", "quarn.alpha"):
        install_metadata(site, name, "22.1.0")
    after = listed("quarn==22.1.0", "quarn.alpha==22.1.0", "myplugin==1.0", "other==2.0")
    assert plan.check(after) == []
    assert plan.conflicts == lines


def test_a_plan_that_breaks_nothing_says_nothing_of_dependents(tmp_path, fetched):
    venv = venv_of_python(tmp_path, "3.11.7")
    site = Path(venv) / "lib" / "python3.11" / "site-packages"
    install_metadata(site, "quarn", "21.1.0")
    install_metadata(site, "myplugin", "1.0", ["quarn>=21", "quarn<23"])
    make_wheel(fetched, "quarn", "22.1.0")
    before = listed("quarn==21.1.0", "myplugin==1.0")
    plan = utils.transaction(venv, before, ["quarn"], ["quarn==22.1.0"], str(fetched))
    assert plan.plan_lines() == []
    assert plan.dependents == []


# ---- an update with nothing to do (--if-needed) ------------------------------------------

CURRENT_ITEMS = ["quarn==22.1.0@", "quarn.core==22.1.0@", "packaging==24.0@"]
CURRENT_PINS = ["quarn==22.1.0", "quarn.core==22.1"]  # 22.1 is 22.1.0


@pytest.mark.parametrize(
    ("case", "ends"),
    [
        ("every target at its version", True),
        ("without --if-needed", False),
        ("an editable target", False),
        ("a pin not at its version", False),
        ("a pin not installed", False),
        ("a journal waited", False),
        ("a requirement of the product unmet", False),
        ("a requirement of the product at another version", False),
        ("removed and not put back", False),
        ("a requirement not pinned, met", True),
        ("a requirement with extras", False),
    ],
)
def test_an_update_ends_before_the_fetch_only_when_it_would_change_nothing(
    tmp_path, session, case, ends
):
    from quarn.cli.prompts import UpToDateEnd

    venv = venv_of_python(tmp_path, "3.11.7")
    site = Path(venv) / "lib" / "python3.11" / "site-packages"
    items = {item.partition("==")[0]: item for item in CURRENT_ITEMS}
    requires = {"quarn": ["quarn.core==22.1.0"], "quarn.core": ["packaging>=20"]}
    removed, pins = ["quarn", "quarn.core"], list(CURRENT_PINS)
    session.if_needed = case != "without --if-needed"
    if case == "an editable target":
        items["quarn.core"] = "quarn.core==22.1.0@/src/core"
    elif case == "a pin not at its version":
        items["quarn"] = "quarn==21.1.0@"
    elif case == "a pin not installed":
        pins.append("quarn.beta==22.1.0")
    elif case == "a journal waited":
        session.journal_found = True
    elif case == "a requirement of the product unmet":
        requires["quarn.core"].append("velk.base>=1")  # not installed
    elif case == "a requirement of the product at another version":
        items["packaging"] = "packaging==19.0@"
    elif case == "removed and not put back":
        items["quarn.contrib"] = "quarn.contrib==21.1.0@"
        removed.append("quarn.contrib")
    elif case == "a requirement not pinned, met":
        pins.append("packaging>=23")
    elif case == "a requirement with extras":
        pins[0] = "quarn[extra]==22.1.0"
    listing = []
    for item in items.values():
        pin, _, editable = item.partition("@")
        name, version = pin.split("==")
        install_metadata(site, name, version, requires.get(name, ()))
        listing += listed(pin + (f"@{editable}" if editable else ""))
    if ends:
        with pytest.raises(UpToDateEnd, match="^0$"):
            utils.end_if_up_to_date(venv, listing, removed, pins)
    else:
        assert utils.end_if_up_to_date(venv, listing, removed, pins) is None
