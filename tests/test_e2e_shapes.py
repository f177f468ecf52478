"""End to end, whole updates of environments of other shapes: a product package installed
editable from a project directory, an environment that sees a base interpreter's
site-packages, pip's constraints and only-binary settings, and distributions named like
the product that are not the product. Real environments, real pip, indexes on 127.0.0.1;
each test checks what the user is told, the status, the whole `pip list` afterwards and
`pip check`."""

import json
import os
import shutil
import subprocess
import sys
import sysconfig

import pytest
import sample_index
from test_e2e import env, home, make_target, pip_cache, run, target_python, update  # noqa: F401
from test_e2e_refusals import target_python_exe  # noqa: F401

pytestmark = pytest.mark.e2e

PRODUCT = ("quarn", "quarn.core", "quarn.alpha", "quarn.beta")
LATEST = {name: "22.1.0" for name in PRODUCT}


def full_listing(target, env):  # noqa: F811
    """Every distribution pip lists in the environment, with its editable location where
    it has one, in name order."""
    result = run([str(target_python(target)), "-m", "pip", "list", "--format", "json"], env)
    assert result.returncode == 0, result.stderr
    return sorted(json.loads(result.stdout), key=lambda item: item["name"].lower())


def with_product(listing, versions):
    """`listing` with the product's distributions replaced by `versions` (name to version),
    none of them editable."""
    kept = [item for item in listing if item["name"] not in PRODUCT]
    new = [{"name": name, "version": version} for name, version in versions.items()]
    return sorted(kept + new, key=lambda item: item["name"].lower())


def assert_pip_check(target, env):  # noqa: F811
    result = run([str(target_python(target)), "-m", "pip", "check"], env)
    assert result.returncode == 0, result.stdout + result.stderr


def removal_table(out):
    """The names of the table of packages to be removed (empty when there is none)."""
    head = "The following packages will be removed:\n"
    if head not in out:
        return []
    rows = out.split(head, 1)[1].split("\n\n", 1)[0].splitlines()[2:]  # past the header
    return [row.split()[0] for row in rows if row.strip()]


def index_of(out, text):
    assert text in out, out
    return out.index(text)


# ---- an editable install of a product package ---------------------------------------------

# The project's own build backend, beside it (no setuptools, no network): its editable
# wheel holds a .pth file that puts the project directory on the path.
EDITABLE_BACKEND = """\
import base64, hashlib, os, zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
DIST_INFO = "quarn_alpha-21.1.0.dist-info"


def _wheel(directory, files):
    files[DIST_INFO + "/METADATA"] = b"Metadata-Version: 2.1\\nName: quarn.alpha\\nVersion: 21.1.0\\n"
    files[DIST_INFO + "/WHEEL"] = (
        b"Wheel-Version: 1.0\\nGenerator: local\\nRoot-Is-Purelib: true\\nTag: py3-none-any\\n"
    )
    record = ""
    for name, data in files.items():
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=")
        record += "{},sha256={},{}\\n".format(name, digest.decode(), len(data))
    files[DIST_INFO + "/RECORD"] = (record + DIST_INFO + "/RECORD,,\\n").encode()
    filename = "quarn_alpha-21.1.0-py3-none-any.whl"
    with zipfile.ZipFile(os.path.join(directory, filename), "w") as wheel:
        for name, data in files.items():
            wheel.writestr(name, data)
    return filename


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    with open(os.path.join(HERE, "quarn", "alpha", "__init__.py"), "rb") as module:
        return _wheel(wheel_directory, {"quarn/alpha/__init__.py": module.read()})


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    pth = (HERE + "\\n").encode()
    return _wheel(wheel_directory, {"__editable__.quarn_alpha-21.1.0.pth": pth})
"""


def editable_project(directory):
    """A project of quarn.alpha 21.1.0 whose module, `quarn.alpha`, lives in `directory`."""
    (directory / "quarn" / "alpha").mkdir(parents=True)
    (directory / "quarn" / "alpha" / "__init__.py").write_text("WHERE = 'the project'\n")
    (directory / "pyproject.toml").write_text(
        '[build-system]\nrequires = []\nbuild-backend = "local_backend"\nbackend-path = ["."]\n'
    )
    (directory / "local_backend.py").write_text(EDITABLE_BACKEND)
    return directory


def module_file(target, env, module):  # noqa: F811
    """Where `module` is imported from in the environment; None when it cannot be."""
    code = f"import importlib.util as u; s = u.find_spec({module!r}); print(s and s.origin)"
    result = run([str(target_python(target)), "-c", code], env)
    if result.returncode != 0:  # its parent package is gone too
        return None
    found = result.stdout.strip()
    return None if found == "None" else found


@pytest.mark.parametrize("outcome", ["installed", "restored"])
def test_an_editable_install_is_named_replaced_or_restored_editable(
    tmp_path,
    env,  # noqa: F811
    sample_index,
    target_python_exe,  # noqa: F811
    outcome,
):
    """The plan names the editable install before the question. An update that works puts
    the index's wheel in its place; one whose installation fails puts the editable install
    back, at the same location, importable from the project directory again."""
    index = sample_index.simple if outcome == "installed" else sample_index.url + "/broken/simple/"
    target = make_target(
        tmp_path / "target", index, env, "quarn==21.1.0", python=target_python_exe
    )
    project = editable_project(tmp_path / "alpha-project")
    python = str(target_python(target))
    result = run(
        [python, "-m", "pip", "install", "-q", "--no-build-isolation", "-e", str(project)], env
    )
    assert result.returncode == 0, result.stderr
    before = full_listing(target, env)
    assert {
        "name": "quarn.alpha",
        "version": "21.1.0",
        "editable_project_location": str(project),
    } in before
    module = str(project / "quarn" / "alpha" / "__init__.py")
    assert module_file(target, env, "quarn.alpha") == module

    result = update(target, env, stdin="y\n")

    out = result.stdout
    named = (
        f"quarn.alpha 21.1.0 is editable at {project}: quarn.alpha==22.1.0 is installed in its"
        " place (the project directory is left as it is)"
    )
    assert index_of(out, named) < index_of(out, "Are you sure you want to continue [y/N]")
    assert removal_table(out) == ["quarn", "quarn.alpha"]
    assert (project / "quarn" / "alpha" / "__init__.py").read_text() == "WHERE = 'the project'\n"
    if outcome == "installed":
        assert result.returncode == 0, out + result.stderr
        assert out.rstrip().endswith("Done! Enjoy!")
        assert full_listing(target, env) == with_product(before, LATEST)
        assert module_file(target, env, "quarn.alpha") is None  # the 22.1.0 wheel has none
    else:
        assert result.returncode == 1, out + result.stderr
        assert "The previous packages were restored: quarn 21.1.0, quarn.alpha 21.1.0" in out
        assert (
            result.stderr.rstrip()
            .splitlines()[-1]
            .startswith("quarn: error: pip could not install")
        )
        assert full_listing(target, env) == before  # editable again, at the same location
        assert module_file(target, env, "quarn.alpha") == module
    assert_pip_check(target, env)


# ---- an environment that sees a base interpreter's site-packages ---------------------------


def base_interpreter(directory):
    """An interpreter installation of its own at `directory`, with an empty site-packages:
    a copy of this interpreter's executable beside links to its standard library (an
    environment made from another environment would see the first interpreter's
    site-packages, not that environment's). Returns its executable."""
    short = "{}.{}".format(*sys.version_info[:2])
    real = os.path.realpath(sys.executable)
    (directory / "bin").mkdir(parents=True)
    exe = directory / "bin" / f"python{short}"
    shutil.copy2(real, exe)
    stdlib = sysconfig.get_path("stdlib")
    lib = directory / "lib" / f"python{short}"
    lib.mkdir(parents=True)
    for entry in os.listdir(stdlib):
        if entry not in ("site-packages", "dist-packages"):
            os.symlink(os.path.join(stdlib, entry), lib / entry)
    (lib / "site-packages").mkdir()
    return exe


def test_the_base_interpreters_product_packages_are_left_alone(
    tmp_path,
    env,  # noqa: F811
    sample_index,
):
    base = base_interpreter(tmp_path / "base")
    purelib = run([str(base), "-c", "import sysconfig; print(sysconfig.get_path('purelib'))"], env)
    base_site = purelib.stdout.strip()
    assert base_site.startswith(str(tmp_path / "base")), purelib.stdout + purelib.stderr
    # This environment's pip installs into the base interpreter's own site-packages.
    pip_env = dict(env, PIP_INDEX_URL=sample_index.simple)
    put = [
        sys.executable,
        "-m",
        "pip",
        "--python",
        str(base),
        "install",
        "-q",
        "quarn.beta==21.1.0",
    ]
    result = run(put, pip_env)
    assert result.returncode == 0, result.stderr
    beta_info = os.path.join(base_site, "quarn_beta-21.1.0.dist-info")
    base_before = (sorted(os.listdir(base_site)), os.stat(beta_info).st_ino)

    target = tmp_path / "target"
    subprocess.run([str(base), "-m", "venv", "--system-site-packages", str(target)], check=True)
    (target / "pip.conf").write_text(f"[global]\nindex-url = {sample_index.simple}\n")
    python = str(target_python(target))
    result = run([python, "-m", "pip", "install", "-q", "quarn==21.1.0"], env)
    assert result.returncode == 0, result.stderr
    before = full_listing(target, env)
    assert {"name": "quarn.beta", "version": "21.1.0"} in before  # seen through the base

    result = update(target, env, "--yes")

    assert result.returncode == 0, result.stdout + result.stderr
    said = result.stdout + result.stderr
    assert (
        "Left alone, since they are outside the environment:\n"
        f"  quarn.beta 21.1.0 (the base interpreter's site-packages {base_site})"
    ) in said
    assert removal_table(result.stdout) == ["quarn"]
    assert result.stdout.rstrip().endswith("Done! Enjoy!")
    # The environment's own quarn.beta now comes first; the base's is as it was.
    assert full_listing(target, env) == with_product(before, LATEST)
    assert (sorted(os.listdir(base_site)), os.stat(beta_info).st_ino) == base_before
    assert_pip_check(target, env)


# ---- pip's settings that choose the version ------------------------------------------------


@pytest.fixture
def target(tmp_path, sample_index, env):  # noqa: F811
    return make_target(
        tmp_path / "target", sample_index.simple, env, "quarn==21.1.0", "quarn.alpha==21.1.0"
    )


@pytest.mark.parametrize("where", ["variable", "pip.conf"])
def test_a_constraint_chooses_the_release_the_update_installs(tmp_path, env, target, where):  # noqa: F811
    constraints = tmp_path / "constraints.txt"
    constraints.write_text("quarn<22\n")
    if where == "variable":
        env = dict(env, PIP_CONSTRAINT=str(constraints))
    else:
        conf = target / "pip.conf"
        conf.write_text(conf.read_text() + f"constraint = {constraints}\n")
    before = full_listing(target, env)

    result = update(target, env, "--yes")

    assert result.returncode == 0, result.stdout + result.stderr
    # The constraint names quarn alone: each other package is still its own newest.
    assert (
        "quarn        latest (21.3.0)\n"
        "quarn.alpha  latest (22.1.0)\n"
        "quarn.beta   latest (22.1.0)\n"
        "quarn.core   latest (22.1.0)\n"
    ) in result.stdout
    assert result.stdout.rstrip().endswith("Done! Enjoy!")
    assert full_listing(target, env) == with_product(before, dict(LATEST, quarn="21.3.0"))
    assert_pip_check(target, env)


@pytest.fixture
def sdist_newest_index(tmp_path):
    """An index of the product whose newest release, 22.2.0, has only sdists (ones pip
    could build offline); the releases before it have wheels."""
    pages = {
        name: [
            sample_index.File("21.1.0"),
            sample_index.File("22.1.0"),
            sample_index.File("22.2.0", sdist=True),
        ]
        for name in PRODUCT
    }
    sample_index.make_pages(str(tmp_path / "sdist-index"), pages)
    server = sample_index.serve(str(tmp_path / "sdist-index"))
    yield server.url + "/simple/"
    server.close()


@pytest.mark.parametrize(
    ("only_binary", "chosen"),
    [(None, "22.2.0"), (":all:", "22.1.0")],
    ids=["sdists allowed", "only binaries"],
)
def test_only_binary_makes_the_newest_release_with_wheels_the_target(
    tmp_path,
    env,  # noqa: F811
    sdist_newest_index,
    only_binary,
    chosen,
):
    target = make_target(tmp_path / "target", sdist_newest_index, env, "quarn==21.1.0")
    if only_binary:
        env = dict(env, PIP_ONLY_BINARY=only_binary)
    before = full_listing(target, env)

    result = update(target, env, "--yes")

    assert result.returncode == 0, result.stdout + result.stderr
    assert f"quarn        latest ({chosen})" in result.stdout
    assert result.stdout.rstrip().endswith("Done! Enjoy!")
    assert full_listing(target, env) == with_product(before, dict.fromkeys(PRODUCT, chosen))
    assert_pip_check(target, env)


# ---- names like the product's that are not the product ----------------------------------


def test_the_tool_and_a_dashed_look_alike_are_never_touched(tmp_path, env, target):  # noqa: F811
    wheels = tmp_path / "wheels"
    wheels.mkdir()
    for name in ("quarn-cli", "quarn-extra"):
        sample_index.make_wheel(str(wheels), name, "1.5.0")
    python = str(target_python(target))
    put = [python, "-m", "pip", "install", "-q", "--no-index", "--find-links", str(wheels)]
    result = run([*put, "quarn-cli==1.5.0", "quarn-extra==1.5.0"], env)
    assert result.returncode == 0, result.stderr
    site = run([python, "-c", "import sysconfig; print(sysconfig.get_path('purelib'))"], env)
    infos = [
        os.path.join(site.stdout.strip(), f"{stem}-1.5.0.dist-info")
        for stem in ("quarn_cli", "quarn_extra")
    ]
    inodes = [os.stat(info).st_ino for info in infos]
    before = full_listing(target, env)
    assert {"name": "quarn-cli", "version": "1.5.0"} in before
    assert {"name": "quarn-extra", "version": "1.5.0"} in before

    result = update(target, env, "--yes")

    assert result.returncode == 0, result.stdout + result.stderr
    assert removal_table(result.stdout) == ["quarn", "quarn.alpha"]
    assert "quarn-cli" not in result.stdout and "quarn-extra" not in result.stdout
    assert result.stdout.rstrip().endswith("Done! Enjoy!")
    assert full_listing(target, env) == with_product(before, LATEST)
    assert [os.stat(info).st_ino for info in infos] == inodes
    assert_pip_check(target, env)
