"""The listing answered from an environment's metadata: the runner's recognition of the
module's listing command, the answer in place of a process, pip's rules by version, and
what leaves the listing to pip. On hand-made environments; no pip runs."""

import json
import os
import sys

import pytest
from packaging.version import Version

from quarn.cli import listing, runner

LISTING = "pip3 list --disable-pip-version-check --format json"


@pytest.mark.parametrize(
    ("line", "location"),
    [
        (f'bash -c "source /e/bin/activate; {LISTING}"', "/e"),
        ('bash -c "source /e/bin/activate; pip3 list --format=json --disable-pip-version-check"',
         "/e"),
        (f'bash -c "source \'/a b/bin/activate\'; {LISTING}"', "/a b"),
        (f'bash -c "source /e/bin/activate; {LISTING} --user"', None),
        ('bash -c "source /e/bin/activate; pip3 list --format columns --disable-pip-version-check"',
         None),
        ('bash -c "source /e/bin/activate; pip3 list --format json"', None),
        (f'bash -c "source /e/bin/activate; true; {LISTING}"', None),
        (f'bash -c "source /e/bin/activate; {LISTING}; true"', None),
        ('bash -c "source /e/bin/activate; pip3 install --format json --disable-pip-version-check"',
         None),
        (f'bash -c "cd /e; {LISTING}"', None),
    ],
)  # fmt: skip
def test_the_runner_knows_the_listing_by_its_words(line, location):
    assert runner.listing_location(line) == location


def test_a_bare_listing_is_the_tools_own_environment(monkeypatch):
    monkeypatch.setattr(sys, "prefix", "/tool")
    monkeypatch.setattr(sys, "base_prefix", "/base")
    assert runner.listing_location(LISTING) == "/tool"
    monkeypatch.setattr(sys, "prefix", "/base")
    assert runner.listing_location(LISTING) is None  # not a virtual environment: pip lists


def test_an_answered_listing_starts_no_process_and_says_so(session, monkeypatch):
    events = []
    monkeypatch.setattr(runner, "log_event", lambda kind, text: events.append((kind, text)))
    monkeypatch.setattr(listing, "answer", lambda location, env: ("[]\n", "answered here"))

    def no_process(*args, **kwargs):
        raise AssertionError("a process was started")

    monkeypatch.setattr(runner, "_Running", no_process)
    said = []
    session.first_started = lambda: said.append("environment line")
    line = f'bash -c "source /e/bin/activate; {LISTING}"'
    assert runner.cmd(line) == "[]\n"
    assert events == [("run", line), ("note", "listing answered here"), ("out", "[]\n")]
    assert said == ["environment line"] and session.first_started is None


def test_a_listing_left_to_pip_runs_it(session, monkeypatch, tmp_path):
    events = []
    monkeypatch.setattr(runner, "log_event", lambda kind, text: events.append((kind, text)))
    monkeypatch.setattr(listing, "answer", lambda location, env: (None, "by pip (why)"))
    env = tmp_path / "e"
    (env / "bin").mkdir(parents=True)
    (env / "bin" / "activate").write_text("")
    (env / "bin" / "pip3").write_text("#!/bin/sh\necho '[\"from pip\"]'\n")
    os.chmod(str(env / "bin" / "pip3"), 0o755)
    out = runner.cmd(f'bash -c "source {env}/bin/activate; PATH={env}/bin:$PATH; {LISTING}"')
    assert out == '["from pip"]\n'  # not the module's form: not even asked
    assert ("note", "listing by pip (why)") not in events
    (env / "bin" / "activate").write_text(f"PATH={env}/bin:$PATH\n")
    assert runner.cmd(f'bash -c "source {env}/bin/activate; {LISTING}"') == '["from pip"]\n'
    assert ("note", "listing by pip (why)") in events


# ---- hand-made environments --------------------------------------------------------------


def make_env(root, pip="24.3.1"):
    """An environment of this interpreter's base, with pip's script and dist-info alone.
    A pip that cannot list on this Python (before 23.3 on 3.12 and later) skips the test:
    its rules are checked where it runs."""
    if sys.version_info >= (3, 12) and Version(pip) < Version("23.3"):
        pytest.skip(f"pip {pip} cannot list on Python {sys.version_info[0]}.{sys.version_info[1]}")
    location = root / "env"
    short = f"{sys.version_info[0]}.{sys.version_info[1]}"
    site = location / "lib" / f"python{short}" / "site-packages"
    site.mkdir(parents=True)
    (location / "bin").mkdir()
    home = os.path.join(sys.base_prefix, "bin")
    (location / "pyvenv.cfg").write_text(
        f"home = {home}\ninclude-system-site-packages = false\nversion = {short}.0\n"
    )
    (location / "bin" / "pip3").write_text(f"#!{location}/bin/python\n{listing._PIP_SCRIPTS[0]}")
    write_dist(site, f"pip-{pip}.dist-info", "pip", pip)
    return location, site


def write_dist(site, entry, name, version, direct_url=None):
    path = site / entry
    path.mkdir()
    header = "PKG-INFO" if entry.endswith(".egg-info") else "METADATA"
    (path / header).write_text(f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n")
    if direct_url is not None:
        (path / "direct_url.json").write_text(json.dumps(direct_url))


@pytest.fixture
def clean_environ(monkeypatch):
    for key in list(os.environ):
        if key.startswith(("PYTHON", "PIP_", "_PIP_")):
            monkeypatch.delenv(key)
    monkeypatch.setenv("PIP_CONFIG_FILE", os.devnull)


def listed(location):
    text, how = listing.answer(str(location))
    assert text is not None, how
    assert text.endswith("]\n") and "\n" not in text[:-1]
    return json.loads(text)


@pytest.mark.parametrize(
    ("pip", "names"),
    [
        # pkg_resources' names of the directories, sorted in lower case.
        ("20.3.4", ["Alpha", "pip", "quarn-core", "quarn.core2", "Zeta"]),
        ("21.1.3", ["Alpha", "pip", "quarn-core", "quarn.core2", "Zeta"]),
        # The metadata's names, sorted by canonical name.
        ("21.2.4", ["Alpha", "pip", "quarn.core", "Quarn_Core2", "Zeta"]),
        ("26.3.1", ["Alpha", "pip", "quarn.core", "Quarn_Core2", "Zeta"]),
    ],
)
def test_names_and_order_follow_the_pip(tmp_path, clean_environ, pip, names):
    location, site = make_env(tmp_path, pip)
    write_dist(site, "quarn_core-1.0.dist-info", "quarn.core", "1.0")
    write_dist(site, "quarn.core2-2.0.dist-info", "Quarn_Core2", "2.0")
    write_dist(site, "Zeta-1.0-py3.8.egg-info", "Zeta", "1.0")
    write_dist(site, "Alpha-01.0.dist-info", "Alpha", "1.00")
    entries = listed(location)
    assert [entry["name"] for entry in entries] == names
    assert {entry["version"] for entry in entries if entry["name"] == "Alpha"} == {"1.0"}


@pytest.mark.parametrize(("pip", "shown"), [("21.2.4", False), ("21.3.1", True)])
def test_the_editable_location_from_pip_21_3(tmp_path, clean_environ, pip, shown):
    location, site = make_env(tmp_path, pip)
    url = {"url": "file:///src/my%20project", "dir_info": {"editable": True}}
    write_dist(site, "ostra-1.0.dist-info", "ostra", "1.0", direct_url=url)
    not_editable = {"url": "file:///src/other", "dir_info": {}}
    write_dist(site, "pelm-1.0.dist-info", "pelm", "1.0", direct_url=not_editable)
    entries = {entry["name"]: entry for entry in listed(location)}
    assert entries["pelm"] == {"name": "pelm", "version": "1.0"}
    if shown:
        assert entries["ostra"]["editable_project_location"] == "/src/my project"
        assert list(entries["ostra"]) == ["name", "version", "editable_project_location"]
    else:
        assert entries["ostra"] == {"name": "ostra", "version": "1.0"}


def test_pth_paths_in_order_and_the_first_of_a_name(tmp_path, clean_environ):
    location, site = make_env(tmp_path)
    extra = tmp_path / "extra"
    extra.mkdir()
    write_dist(site, "ostra-1.0.dist-info", "ostra", "1.0")
    write_dist(extra, "ostra-2.0.dist-info", "ostra", "2.0")
    write_dist(extra, "pelm-3.0.dist-info", "pelm", "3.0")
    (site / "a.pth").write_text(f"# a comment\n\n{extra}\n{tmp_path / 'missing'}\n")
    (site / "distutils-precedence.pth").write_text(sorted(listing.KNOWN_CODE_LINES)[0] + "\n")
    versions = {entry["name"]: entry["version"] for entry in listed(location)}
    assert versions == {"ostra": "1.0", "pelm": "3.0", "pip": "24.3.1"}


def _code_pth(site, tmp_path):
    (site / "other.pth").write_text("import sys; sys.path.append('/elsewhere')\n")


def _finder_without_module(site, tmp_path):
    (site / "__editable__.x-1.pth").write_text(
        "import __editable___x_1_finder; __editable___x_1_finder.install()"
    )


def _sitecustomize(site, tmp_path):
    (site / "sitecustomize.py").write_text("")


def _egg_link(site, tmp_path):
    (site / "ostra.egg-link").write_text("/src/ostra\n.")


def _invalid_version(site, tmp_path):
    write_dist(site, "ostra-bad.dist-info", "ostra", "bad")


def _metadata_of_another(site, tmp_path):
    write_dist(site, "ostra-1.0.dist-info", "pelm", "1.0")


def _versions_disagree(site, tmp_path):
    write_dist(site, "ostra-1.0.dist-info", "ostra", "2.0")


def _twice_in_one_directory(site, tmp_path):
    write_dist(site, "ostra-1.0.dist-info", "ostra", "1.0")
    write_dist(site, "Ostra-2.0.dist-info", "Ostra", "2.0")


def _no_metadata(site, tmp_path):
    (site / "ostra-1.0.dist-info").mkdir()


def _broken_direct_url(site, tmp_path):
    write_dist(site, "ostra-1.0.dist-info", "ostra", "1.0")
    (site / "ostra-1.0.dist-info" / "direct_url.json").write_text("{")


def _listing_setting(site, tmp_path):
    (site.parents[2] / "pip.conf").write_text("[list]\nverbose = 1\n")


def _not_pips_script(site, tmp_path):
    (site.parents[2] / "bin" / "pip3").write_text("#!/bin/sh\necho []\n")


def _a_wrapper_around_pip(site, tmp_path):
    """The environment's interpreter and pip's entry point, with code of its own."""
    pip3 = site.parents[2] / "bin" / "pip3"
    first = pip3.read_text().splitlines()[0]
    pip3.write_text(f"{first}\nimport os\nfrom pip._internal.cli.main import main\nmain()\n")


@pytest.mark.parametrize(
    ("change", "why"),
    [
        (_code_pth, "a .pth file that runs code: other.pth"),
        (_finder_without_module, "a .pth file that runs code"),
        (_sitecustomize, "a sitecustomize.py in"),
        (_egg_link, "a legacy .egg-link install"),
        (_invalid_version, "has an invalid version"),
        (_metadata_of_another, "holds the metadata of pelm"),
        (_versions_disagree, "holds the metadata of version 2.0"),
        (_twice_in_one_directory, "one name twice in"),
        (_no_metadata, "has no METADATA"),
        (_broken_direct_url, "direct_url.json of ostra-1.0.dist-info cannot be read"),
        (_listing_setting, "pip's setting verbose"),
        (_not_pips_script, "does not run the environment's interpreter"),
        (_a_wrapper_around_pip, "is not pip's own script"),
    ],
)
def test_what_leaves_the_listing_to_pip(tmp_path, clean_environ, monkeypatch, change, why):
    location, site = make_env(tmp_path)
    monkeypatch.delenv("PIP_CONFIG_FILE")  # the environment's own pip.conf counts
    monkeypatch.setenv("XDG_CONFIG_DIRS", str(tmp_path / "none"))
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    assert listing.answer(str(location))[0] is not None
    change(site, tmp_path)
    text, how = listing.answer(str(location))
    assert text is None and how.startswith("by pip (") and why in how, how


@pytest.mark.parametrize(
    ("pip", "variable", "why"),
    [
        ("19.3.1", None, "pip 19.3.1 lists in ways not described here"),
        ("27.0", None, "pip 27.0 lists in ways not described here"),
        ("24.3.1", "PYTHONPATH", "the variable PYTHONPATH is set"),
        ("24.3.1", "PIP_VERBOSE", "the variable PIP_VERBOSE is set"),
        ("24.3.1", "_PIP_USE_IMPORTLIB_METADATA", "the variable _PIP_USE_IMPORTLIB_METADATA"),
    ],
)
def test_pips_and_variables_left_to_pip(tmp_path, clean_environ, monkeypatch, pip, variable, why):
    location, _ = make_env(tmp_path, pip)
    if variable:
        monkeypatch.setenv(variable, "1")
    text, how = listing.answer(str(location))
    assert text is None and why in how, how


def test_pips_script_for_a_long_path(tmp_path, clean_environ):
    """pip's /bin/sh form, for an interpreter path the kernel cannot take on a #! line."""
    location, _ = make_env(tmp_path)
    python = location / "bin" / "python"
    sh_form = f"#!/bin/sh\n'''exec' '{python}' \"$0\" \"$@\"\n' '''\n"
    (location / "bin" / "pip3").write_text(sh_form + listing._PIP_SCRIPTS[1])
    assert [entry["name"] for entry in listed(location)] == ["pip"]


def test_a_leftover_by_the_pip(tmp_path, clean_environ):
    location, site = make_env(tmp_path, "21.0.1")
    write_dist(site, "~stra-1.0.dist-info", "ostra", "1.0")
    assert "pip's leftover ~stra-1.0.dist-info" in listing.answer(str(location))[1]
    location, site = make_env(tmp_path / "newer", "21.1.3")
    write_dist(site, "~stra-1.0.dist-info", "ostra", "1.0")
    assert [entry["name"] for entry in listed(location)] == ["pip"]


def test_a_pip_that_cannot_list_on_the_python(tmp_path, clean_environ):
    """pip 22.3 cannot list on Python 3.12+ (its vendored pkg_resources fails there)."""
    location, _ = make_env(tmp_path, "22.3.1")
    config = (location / "pyvenv.cfg").read_text()
    (location / "pyvenv.cfg").write_text(config.replace("version = ", "version = 3.13.0\n#"))
    text, how = listing.answer(str(location))
    assert text is None and "pip 22.3.1 cannot list on Python 3.13" in how
