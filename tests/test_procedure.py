"""`run` from the listing to the last message: inventory, resolution, reinstallation."""

import json
import os

import pytest
from conftest import COPIES, make_venv, namespace, run_through_shell
from fake_host import FETCH_ENV
from packaging.version import Version

from quarn.cli.commands.version.check_available import RequiredPackageUnavailable
from quarn.cli.prompts import UpToDateEnd

LIST = "pip3 list --disable-pip-version-check --format json"
UNINSTALL = "pip3 uninstall --yes "
INSTALL = "pip3 install --disable-pip-version-check "
FETCHING = ("INFO", "\nFetching package list... (it may take some time)")
FETCH = (
    "pip3 download --disable-pip-version-check --only-binary :all: --dest " + COPIES + "/fetched "
)
PIP_FETCHES = ("INFO", "\nChecking that pip can fetch every new package...")
# pip's fetch of the default host's plan: everything that runs before the question.
BEFORE_QUESTION = [LIST, FETCH + "'quarn==22.1.0' 'quarn.core==22.1.0'"]


def listing(*pairs):
    return [{"name": name, "version": version} for name, version in pairs]


RESTORE_BY_HAND = (
    INSTALL + "--isolated --no-deps --no-index --find-links " + COPIES
    + " 'quarn==21.1.0' 'quarn.alpha==21.1.0'"
)  # fmt: skip


def test_the_road_of_one_request(command, host):
    host.listing = listing(("quarn", "21.1.0"), ("numpy", "1.0"), ("quarn.alpha", "21.1.0"))
    host.latest = {"quarn": "22.1.0", "quarn.core": "22.1.0", "quarn.alpha": "22.1.1"}
    assert command.run(namespace("22.1.3", yes=False)) is None
    table = ["Package|Version", "quarn|21.1.0", "quarn.alpha|21.1.0"]
    targets = ["Package|Version", "quarn|22.1.0", "quarn.alpha|22.1.1", "quarn.core|22.1.0"]
    pins = "'quarn==22.1.0' 'quarn.core==22.1.0' 'quarn.alpha==22.1.1'"
    expected = [
        ("log", "WARNING", "You provided a version that may not be available for all packages."
                           "\nVersion 22.1 will be used instead\n"),
        ("log", "INFO", "Checking your current environment..."),
        ("cmd", LIST, dict(os.environ)),
        ("where_installed", ["quarn", "numpy", "quarn.alpha"], None),
        ("log", "INFO", "\n\nThe following packages will be removed:"),
        ("format_table", [["quarn", "21.1.0"], ["quarn.alpha", "21.1.0"]], ["Package", "Version"]),
        *[("log", "INFO", line) for line in table],
        ("log", *FETCHING),
        ("get_latest_version", ["quarn", "quarn.core", "quarn.alpha"],
         [("version", Version("22.1")), ("pre", False), ("venv", None)]),
        ("log", "INFO", "\n... and updated with:"),
        ("format_table",
         [["quarn", "22.1.0"], ["quarn.alpha", "22.1.1"], ["quarn.core", "22.1.0"]],
         ["Package", "Version"]),
        *[("log", "INFO", line) for line in targets],
        ("end_if_up_to_date", None, ["quarn", "quarn.alpha"],
         ["quarn==22.1.0", "quarn.core==22.1.0", "quarn.alpha==22.1.1"]),
        ("keep_copies", ["quarn", "quarn.alpha"], None),
        ("log", *PIP_FETCHES),
        ("sources", None,
         ["quarn==22.1.0", "quarn.core==22.1.0", "quarn.alpha==22.1.1"], COPIES + "/fetched"),
        ("cmd", FETCH + pins, FETCH_ENV),
        ("transaction", None, ["quarn", "quarn.alpha"],
         ["quarn==22.1.0", "quarn.core==22.1.0", "quarn.alpha==22.1.1"], COPIES + "/fetched"),
        ("report_restore", COPIES, RESTORE_BY_HAND),
        ("yes_or_no", "Are you sure you want to continue", "no"),
        ("log", "WARNING", "Uninstalling existing packages..."),
        ("enter", "removal"),
        ("cmd", UNINSTALL + "quarn quarn.alpha", None),
        ("log", "WARNING", "Installing new packages..."),
        ("enter", "installation"),
        ("cmd", INSTALL + pins, None),
        ("cmd", LIST, dict(os.environ)),
        ("problems", host.listing),
        ("enter", "verified"),
        ("log", "INFO", "\nDone! Enjoy!"),
    ]  # fmt: skip
    assert host.events == expected


# ---- inventory -------------------------------------------------------------------------------


def test_a_repeated_name_keeps_its_first_place_and_takes_the_later_record(command, host):
    host.listing = listing(
        ("quarn.beta", "1"), ("quarn", "1"), ("numpy", "2"), ("quarn.beta", "3")
    )
    command.run(namespace())
    assert host.calls("format_table")[0][0] == [["quarn", "1"], ["quarn.beta", "3"]]
    assert host.changes()[0] == UNINSTALL + "quarn.beta quarn"


@pytest.mark.parametrize(
    ("location", "checked"),
    [
        (False, ["quarn", "quarn.core"]),
        (True, ["quarn", "quarn.core", "quarn.alpha", "quarn.beta"]),
    ],
)
def test_no_product_package_installed(command, host, venv, monkeypatch, location, checked):
    monkeypatch.setenv("ARGV_LOG", os.devnull)
    host.listing = listing(("numpy", "1.0"))
    args = namespace(location=venv) if location else namespace()
    command.run(args, extra_requirements=[])
    assert host.calls("get_latest_version")[0][0] == checked
    texts = [text for _, text in host.logs()]
    assert not any(
        "removed" in t or "updated" in t or "Installing" in t or "Done" in t for t in texts
    )
    # The plan is what will be installed, shown before the question.
    assert host.calls("format_table") == [
        ([[name, "22.1.0"] for name in sorted(checked)], ["Package", "Version"])
    ]
    heading = ("log", "INFO", "\nThe following packages will be installed:")
    assert host.events.index(heading) < host.events.index(
        next(e for e in host.events if e[0] == "format_table")
    )
    # nothing to copy: the copies' directory only takes pip's fetch
    assert host.calls("keep_copies") == [([], venv if location else None)]
    # the listing, pip's fetch, then the installation all the same, and the listing again
    assert len(host.commands()) == 4
    installation = INSTALL + " ".join(f"'{name}==22.1.0'" for name in checked)
    if location:  # run in a bash that has activated the environment
        installation = f'bash -c "source {venv}/bin/activate; {installation}"'
    assert host.changes()[0] == installation


def test_only_installed_optional_names_are_checked_without_location(command, host):
    host.listing = listing(("quarn.beta", "1"), ("quarn", "1"))
    command.run(namespace())
    assert host.calls("get_latest_version")[0][0] == ["quarn", "quarn.core", "quarn.beta"]


@pytest.mark.parametrize(
    ("names", "warned"),
    [
        (["velk.alpha", "quarn.alpha"], True),
        (["velk.alpha", "quarn.contrib"], False),
        (["velk.alpha", "quarn.contrib.extra"], True),
        (["velk.alpha"], False),
        (["quarn.alpha", "quarn"], False),
    ],
)
def test_mixed_editions_are_warned_about_and_the_run_goes_on(
    command, host, monkeypatch, names, warned
):
    monkeypatch.setattr(type(command), "OPTIONAL_PACKAGES", ["quarn.alpha", "velk"])
    host.listing = listing(*[(name, "1") for name in names])
    command.run(namespace())
    warnings = [
        ("WARNING", "Inconsistencies detected in this environment!"),
        ("WARNING", "Both velk (internal) and quarn (external) packages are present. "),
    ]
    logs = host.logs()
    # Both warnings or neither; when given, together and right after the first message.
    assert [record for record in logs if record in warnings] == (warnings if warned else [])
    if warned:
        checking = ("INFO", "Checking your current environment...")
        assert logs[: len(warnings) + 1] == [checking, *warnings]
    assert ("INFO", "\nDone! Enjoy!") in logs


@pytest.mark.parametrize(
    ("text", "error"),
    [
        ("not json", ValueError),
        ('{"quarn": 1}', TypeError),
        ("5", TypeError),
        ("null", TypeError),
        ("[5]", TypeError),
        ('[{"version": "1"}]', KeyError),
        ('[{"name": "quarn"}]', KeyError),  # the removal table needs the version
    ],
)
def test_malformed_listings_fail_before_anything_changes(command, host, text, error):
    host.listing = text
    with pytest.raises(error):
        command.run(namespace())
    assert host.commands() == [LIST]
    assert host.calls("format_table") == []


@pytest.mark.parametrize("text", ["[]", "{}"])
def test_an_empty_listing_goes_on(command, host, text):
    host.listing = text
    command.run(namespace())
    pins = "'quarn==22.1.0' 'quarn.core==22.1.0'"
    assert host.commands() == [LIST, FETCH + pins, INSTALL + pins, LIST]


def test_json_loads_is_looked_up_on_the_module(command, host, module):
    seen = []

    class FakeJson:
        @staticmethod
        def loads(text):
            seen.append(text)
            return []

    module.json = FakeJson
    command.run(namespace())
    assert seen == [json.dumps(host.listing)] * 2  # before, and after the installation


# ---- resolution ------------------------------------------------------------------------------


@pytest.mark.parametrize("answer", [{"quarn": None, "quarn.core": None}, {}])
def test_an_unavailable_version_lists_the_available_ones_and_exits_0(command, host, answer):
    host.latest = answer
    host.available = {"quarn": ["21.1", "21.2"], "other": ["9"]}
    with pytest.raises(SystemExit) as e:
        command.run(namespace("23.1", pre=True))
    assert e.value.code == 0
    assert host.calls("get_all_available_versions") == [
        (["quarn"], [("pre", True), ("venv", None)])
    ]
    assert host.logs()[-1] == (
        "CRITICAL",
        "Provided version does not exist or is not available: 23.1"
        "\nAvailable versions: 21.1, 21.2",
    )
    assert host.commands() == [LIST]


@pytest.mark.parametrize(
    ("available", "error"), [({"other": []}, KeyError), ({"quarn": [21.1]}, TypeError)]
)
def test_a_bad_availability_answer_fails_before_the_message(command, host, available, error):
    host.latest = {"quarn": None}
    host.available = available
    with pytest.raises(error):
        command.run(namespace("23.1"))
    assert host.logs()[-1] == FETCHING


def test_partial_availability_installs_what_exists_and_names_the_rest(command, host):
    host.latest = {"quarn": "21.3", "quarn.alpha": "21.3", "quarn.beta": None}
    command.run(namespace("21.3"))
    assert host.calls("format_table")[1][0] == [["quarn", "21.3"], ["quarn.alpha", "21.3"]]
    assert host.changes()[-1] == INSTALL + "'quarn==21.3' 'quarn.alpha==21.3'"
    assert (
        "WARNING",
        "\nThe following packages do not have a matching version and were "
        "skipped:\n\nquarn.beta\n",
    ) in host.logs()


def test_skipped_names_are_listed_one_a_line(command, host):
    host.latest = {"a": None, "quarn": "1", "b": None, "c": None}
    command.run(namespace())
    assert (
        "WARNING",
        "\nThe following packages do not have a matching version and were "
        "skipped:\n\na\n  b\n  c\n",
    ) in host.logs()


def test_latest_path_labels_the_target_and_asks_without_version(command, host):
    host.latest = {"quarn": Version("21.3"), "quarn.core": ""}
    command.run(namespace(pre=True))
    assert host.calls("get_latest_version")[0][1] == [("pre", True), ("venv", None)]
    assert host.calls("format_table")[1][0] == [["quarn", "latest (21.3)"]]
    # An empty version is neither pinned nor reported as skipped.
    assert host.changes()[-1] == INSTALL + "'quarn==21.3'"
    assert not any("skipped" in text for _, text in host.logs())


def test_percent_texts_format_as_python_does(command, host):
    host.latest = {"quarn": ("22.1.0",)}  # a one-value tuple is the list of values of `%`
    command.run(namespace())
    assert host.calls("format_table")[1][0] == [["quarn", "latest (22.1.0)"]]
    assert host.changes()[-1] == INSTALL + "'quarn==('\"'\"'22.1.0'\"'\"',)'"


def test_str_and_properties_are_called_in_python_order(command, host, module):
    order = []
    inside = []

    class Text(str):
        def __str__(self):
            order.append(("str", str.__str__(self)))
            return str.__str__(self)

    class RecordingVersion(Version):
        def __str__(self):
            inside.append(True)  # packaging reads the properties itself to render
            try:
                text = super().__str__()
            finally:
                inside.pop()
            order.append(("str", text))
            return text

    def recording(prop):
        def getter(self):
            if not inside:
                order.append(prop)
            return getattr(Version, prop).fget(self)

        return property(getter)

    for prop in ("major", "minor", "micro", "pre", "dev", "post"):
        setattr(RecordingVersion, prop, recording(prop))

    class Json:
        @staticmethod
        def loads(text):
            return [{"name": Text("quarn"), "version": Text("21.1.0")}]

    module.Version = RecordingVersion
    module.json = Json
    host.modules["quarn.cli.utils"].format_table = lambda rows, header: []
    host.latest = {Text("quarn"): Text("22.1.0")}
    command.run(namespace("22.1.3"))
    assert order == [
        "micro", "pre", "dev", "post",  # any([v.micro, v.pre, v.dev, v.post])
        "major", "minor",  # "{}.{}".format(v.major, v.minor)
        ("str", "22.1"),  # the warning
        ("str", "quarn"), ("str", "22.1.0"),  # the pin, planned before the question
        ("str", "quarn"), ("str", "21.1.0"),  # the restore pin, made before the removal
        ("str", "quarn"), ("str", "21.1.0"),  # the restored versions
    ]  # fmt: skip


def test_latest_with_no_versions_goes_on_with_an_empty_table(command, host):
    host.latest = {"quarn": None}
    command.run(namespace())
    assert host.calls("format_table")[1][0] == []
    assert host.changes()[-1] == INSTALL


def test_an_empty_version_passes_the_availability_test(command, host):
    host.latest = {"quarn": "", "quarn.core": None}
    command.run(namespace("21.3"))
    assert host.calls("get_all_available_versions") == []
    assert host.changes()[-1] == INSTALL


def test_an_answer_that_is_not_a_mapping_fails(command, host):
    host.latest = ["quarn"]
    with pytest.raises(AttributeError):
        command.run(namespace())
    assert host.commands() == [LIST]


def test_an_exit_that_returns_still_ends_the_command(command, host, module):
    class Sys:
        @staticmethod
        def exit(code):
            host.events.append(("exit", code))

    module.sys = Sys
    host.answer = False
    with pytest.raises(SystemExit) as e:
        command.run(namespace(yes=False))
    assert e.value.code == 0
    assert host.events[-2:] == [("exit", 0), ("discard", COPIES)]
    assert host.commands() == BEFORE_QUESTION


# ---- confirmation and reinstallation ---------------------------------------------------------


@pytest.mark.parametrize("answer", [False, None, ""])
def test_a_declined_question_says_bye_and_exits_0(command, host, answer):
    host.answer = answer
    with pytest.raises(SystemExit) as e:
        command.run(namespace(yes=False))
    assert e.value.code == 0
    assert host.logs()[-1] == ("CRITICAL", "\nBye.")
    assert host.events[-1] == ("discard", COPIES)
    assert host.commands() == BEFORE_QUESTION


@pytest.mark.parametrize(
    ("ask", "yes", "asked"),
    [(True, False, True), (True, True, False), (False, False, False), (0, False, False)],
)
def test_the_question_is_asked_only_when_enabled_and_not_skipped(
    command, host, monkeypatch, ask, yes, asked
):
    monkeypatch.setattr(type(command), "ASK_CONFIRMATION", ask)
    command.run(namespace(yes=yes))
    assert host.calls("yes_or_no") == (
        [("Are you sure you want to continue", "no")] if asked else []
    )


@pytest.mark.parametrize(
    ("requested", "legacy"),
    [("19.6", True), ("19.6.4", True), ("19.7", False), ("19.10", False), ("latest", False)],
)
def test_the_legacy_pin_rule(command, host, module, requested, legacy):
    module.OLD_BRASK_PACKAGES = ["x", "y"]
    host.latest = {"quarn": "19.6.2", "x": "19.6.1", "quarn.core": "19.6.0"}
    command.run(namespace(requested))
    install = host.changes()[-1]
    if legacy:
        assert install == INSTALL + "'quarn==19.6.2' 'x==19.6.1' 'y==19.6' 'dravik==19.6'"
    else:
        assert install == INSTALL + "'quarn==19.6.2' 'x==19.6.1' 'quarn.core==19.6.0'"


def test_a_legacy_name_without_a_version_is_pinned_to_the_request(command, host, module):
    module.OLD_BRASK_PACKAGES = ["x"]
    host.latest = {"quarn": None, "x": None, "quarn.core": "19.6.1"}
    command.run(namespace("19.6"))
    assert host.changes()[-1] == INSTALL + "'quarn==19.6' 'x==19.6' 'dravik==19.6'"
    assert not any("skipped" in text for _, text in host.logs())


@pytest.mark.parametrize(
    ("extra", "tail"),
    [(None, ""), ([], ""), (["pkg>=1"], " 'pkg>=1'"), (("a", "b c"), " 'a' 'b c'")],
)
def test_extra_requirements_follow_the_pins(command, host, extra, tail):
    host.latest = {"quarn": "22.1.0"}
    command.run(namespace(), extra_requirements=extra)
    assert host.changes()[-1] == INSTALL + "'quarn==22.1.0'" + tail


def test_extra_requirements_follow_the_legacy_pins(command, host, module):
    module.OLD_BRASK_PACKAGES = []
    command.run(namespace("19.6"), None, ["extra"])
    assert host.changes()[-1] == INSTALL + "'quarn==22.1.0' 'dravik==19.6' 'extra'"


def test_operations_are_called_through_the_instance(command, host):
    seen = []
    command._is_quarn_package = lambda name: seen.append(("is", name)) or name == "numpy"
    command._print_pkg_versions = lambda pkgs: seen.append(("print", list(pkgs)))
    command._execute_cmd = lambda *a, **k: (
        seen.append(("exec", a, k)) or json.dumps(listing(("numpy", "1")))
    )
    command.run(namespace())
    assert seen == [
        ("exec", (), {"cmd": LIST, "venv": None, "env": dict(os.environ)}),
        ("is", "numpy"),
        ("print", ["numpy"]),
        ("print", ["quarn", "quarn.core"]),
        ("exec", (BEFORE_QUESTION[1], None), {"env": FETCH_ENV}),
        ("exec", (UNINSTALL + "numpy", None), {}),
        ("exec", (INSTALL + "'quarn==22.1.0' 'quarn.core==22.1.0'", None), {}),
        ("exec", (), {"cmd": LIST, "venv": None, "env": dict(os.environ)}),
    ]
    assert host.commands() == []


# ---- outside input never changes a command ---------------------------------------------------


def test_hostile_names_and_versions_reach_pip_as_single_words(command, host, tmp_path):
    venv = make_venv(tmp_path / "env")
    log = tmp_path / "argv.log"
    name = "quarn.`touch CANARY`'x\"y\\z *"
    host.listing = listing(("quarn", "1"), (name, "1"))
    host.latest = {"quarn": "22.1`touch CANARY`'\"", "quarn.core": "2 * ?"}

    def through_shell(line):
        if "pip3 list" in line:
            return json.dumps(host.listing)
        run_through_shell(line, log)
        return ""

    host.outputs["bash -c"] = through_shell
    command.run(namespace(location=venv), extra_requirements=["a'b"])
    argv = [json.loads(line) for line in log.read_text().splitlines()]
    pins = ["quarn==22.1`touch CANARY`'\"", "quarn.core==2 * ?", "a'b"]
    assert argv == [
        ["download", "--disable-pip-version-check", "--only-binary", ":all:", "--dest",
         COPIES + "/fetched",
         *pins],
        ["uninstall", "--yes", "quarn", name],
        ["install", "--disable-pip-version-check", "quarn==22.1`touch CANARY`'\"",
         "quarn.core==2 * ?", "a'b"],
    ]  # fmt: skip
    assert not list(tmp_path.rglob("CANARY"))


def test_ordinary_names_keep_the_plain_command_lines(command, host):
    host.listing = listing(("quarn", "1"), ("quarn.alpha", "1"))
    command.run(namespace())
    pins = "'quarn==22.1.0' 'quarn.core==22.1.0' 'quarn.alpha==22.1.0'"
    assert host.commands()[1:] == [
        FETCH + pins,
        UNINSTALL + "quarn quarn.alpha",
        INSTALL + pins,
        LIST,
    ]


# ---- no installation is ever lost ------------------------------------------------------------

PINS = "'quarn==21.1.0' 'quarn.alpha==21.0'"
RESTORE = INSTALL + f"--isolated --no-deps --no-index --find-links {COPIES} " + PINS
LEFTOVERS = "pip3 uninstall --disable-pip-version-check --isolated --yes "
FAILED = ("WARNING", "\nThe update failed; restoring the previous packages...")
INTERRUPTED = ("WARNING", "interrupted: restoring the previous packages; Ctrl-C again to stop now")
RESTORED = ("WARNING", "The previous packages were restored: quarn 21.1.0, quarn.alpha 21.0")
KEPT = f"Local copies of the previous packages are kept in {COPIES}; to restore them, run:\n"
NOT_RESTORED = (
    "\nThe previous packages could not be restored. "
    f"Local copies of them are kept in {COPIES}; to restore them, run:\n"
)


@pytest.fixture
def two_installed(host):
    host.listing = listing(("quarn", "21.1.0"), ("numpy", "1"), ("quarn.alpha", "21.0"))
    return host


def failing_on(host, prefix, *failures):
    """The runner raises `failures`, one a call, for lines starting with `prefix`."""
    left = list(failures)

    def run(line):
        if left:
            raise left.pop(0)
        return ""

    host.outputs[prefix] = run


def restored(host):
    """What a restore that works does once the failure is said: it reads the environment,
    removes what the installation left, clears its files, installs the copies, and reads
    the environment again before it says so."""
    return [
        ("enter", "restoring"), ("cmd", LIST), ("leftover_names", host.listing),
        ("cmd", LEFTOVERS + "quarn quarn.alpha"), ("clear_leftovers",),
        ("copies_left", ["quarn", "quarn.alpha"]), ("cmd", RESTORE), ("cmd", LIST),
        ("differences", host.listing), ("log", *RESTORED), ("enter", "restored"),
    ]  # fmt: skip


def restore_events(host):
    """What happened after the removal: the commands, the records and the discards."""
    start = host.events.index(("cmd", UNINSTALL + "quarn quarn.alpha", None))
    return [e if e[0] != "cmd" else ("cmd", e[1]) for e in host.events[start + 1 :]]


def test_copies_are_kept_before_the_removal_and_discarded_after_success(command, two_installed):
    command.run(namespace())
    kinds = [e[0] if e[0] != "log" else e[2] for e in two_installed.events]
    assert two_installed.calls("keep_copies") == [(["quarn", "quarn.alpha"], None)]
    assert kinds.index("keep_copies") < kinds.index("Uninstalling existing packages...")
    # The owner drops the copies with the journal once the installation is verified.
    assert kinds[-2:] == ["enter", "\nDone! Enjoy!"]
    assert two_installed.calls("enter")[-1] == ("verified",)


@pytest.mark.parametrize(
    "failure", [RuntimeError("pip failed"), KeyboardInterrupt(), MemoryError()]
)
def test_a_failure_in_the_window_restores_from_the_copies_once(command, two_installed, failure):
    host = two_installed
    failing_on(host, INSTALL + "'quarn==22", failure)
    with pytest.raises(type(failure)) as e:
        command.run(namespace())
    assert e.value is failure and e.value.__context__ is None
    notice = INTERRUPTED if isinstance(failure, KeyboardInterrupt) else FAILED
    assert restore_events(host) == [
        ("log", "WARNING", "Installing new packages..."),
        ("enter", "installation"),
        ("cmd", INSTALL + "'quarn==22.1.0' 'quarn.core==22.1.0' 'quarn.alpha==22.1.0'"),
        ("log", *notice),
        *restored(host),
    ]


@pytest.mark.parametrize(
    ("missing", "source"),
    [
        ({}, "--isolated --no-deps --no-index --find-links"),
        ({"quarn.alpha": "an editable install"}, "--no-deps --find-links"),
        ({"quarn": "no RECORD", "quarn.alpha": "not found"}, "--no-deps --find-links"),
    ],
)
def test_names_without_a_copy_are_warned_about_and_restored_from_the_index(
    command, two_installed, missing, source
):
    host = two_installed
    host.copies_missing = missing
    failing_on(host, INSTALL + "'quarn==22", RuntimeError("index gone"))
    with pytest.raises(RuntimeError):
        command.run(namespace())
    warnings = [
        ("WARNING", f"No local copy of {name} can be kept ({reason}); if the update fails it "
                    "is restored from the index.")
        for name, reason in missing.items()
    ]  # fmt: skip
    logs = host.logs()
    start = logs.index(("WARNING", "Uninstalling existing packages...")) - len(warnings)
    assert logs[start : start + len(warnings)] == warnings
    assert host.changes()[-1] == f"{INSTALL}{source} {COPIES} {PINS}"


@pytest.mark.parametrize("where", ["uninstall", "install"])
def test_a_failed_restore_keeps_the_copies_and_names_them(
    command, host, two_installed, where, tmp_path, monkeypatch
):
    venv = make_venv(tmp_path / "env")
    monkeypatch.setenv("ARGV_LOG", os.devnull)
    monkeypatch.chdir(tmp_path)
    failure = RuntimeError("broken")
    wrapped = f'bash -c "source env/bin/activate; {RESTORE}"'
    failing_on(host, wrapped, OSError("restore failed"))
    failing_on(host, f'bash -c "source env/bin/activate; pip3 {where}', failure)
    # The environment read again after the restore's failed pip.
    host.differences = ["quarn 21.1.0 is no longer installed"]
    with pytest.raises(RuntimeError) as e:
        command.run(namespace(location="env"))  # relative: the message gives it absolute
    assert e.value is failure
    assert host.changes()[-1] == wrapped
    assert host.logs()[-2:] == [
        FAILED,
        (
            "CRITICAL",
            "\nThe previous packages could not be restored: quarn 21.1.0 is no longer "
            f"installed. Local copies of them are kept in {COPIES}; to restore them, run:\n"
            f"source '{venv}/bin/activate' && {RESTORE}",
        ),
    ]
    assert host.calls("discard") == []


def test_a_restore_whose_pip_failed_is_restored_when_the_reading_says_so(command, two_installed):
    """pip's failure alone does not make a restore fail: the new reading (the listing and
    every file of the restored RECORDs) decides."""
    host = two_installed
    failing_on(host, INSTALL + "'quarn==22", RuntimeError("pip failed"))
    failing_on(host, RESTORE, OSError("No space left on device"))
    with pytest.raises(RuntimeError, match="pip failed"):
        command.run(namespace())
    assert host.logs()[-1] == RESTORED
    assert ("enter", "restored") in host.events


def test_a_second_interrupt_during_the_restore_names_the_restore(command, two_installed):
    host = two_installed
    first, second = KeyboardInterrupt(), KeyboardInterrupt()
    failing_on(host, INSTALL + "'quarn==22", first)
    failing_on(host, RESTORE, second)
    with pytest.raises(KeyboardInterrupt) as e:
        command.run(namespace())
    assert e.value is first
    assert restore_events(host)[3:] == [
        ("log", *INTERRUPTED),
        *restored(host)[:7],
        ("enter", "failed"),
        ("log", "CRITICAL", "\nThe update was interrupted. " + KEPT + RESTORE),
    ]


def test_an_exit_in_the_window_only_names_the_restore(command, two_installed):
    host = two_installed
    failure = SystemExit(3)
    failing_on(host, INSTALL, failure)
    with pytest.raises(SystemExit) as e:
        command.run(namespace())
    assert e.value is failure
    assert host.changes()[-1].startswith(INSTALL + "'quarn==22")
    assert host.logs()[-1] == ("CRITICAL", "\nThe update was interrupted. " + KEPT + RESTORE)
    assert host.calls("discard") == []


@pytest.mark.parametrize(
    "listed", [(("quarn", "1"), ("quarn.x;y", "1")), (("quarn", "1;"), ("quarn.alpha", "1"))]
)
def test_a_removal_or_restore_the_runner_would_refuse_is_refused_before_anything(
    command, host, listed
):
    host.listing = listing(*listed)
    with pytest.raises(ValueError, match="Illegal character"):
        command.run(namespace())
    assert host.changes() == []
    assert not any(level == "CRITICAL" for level, _ in host.logs())
    # Copies made for a restore that can never run are not left behind.
    assert len(host.calls("keep_copies")) == len(host.calls("discard"))


def test_copies_that_cannot_be_made_stop_the_update_before_the_removal(command, two_installed):
    failure = PermissionError("cache")
    two_installed.copies_missing = failure
    with pytest.raises(PermissionError) as e:
        command.run(namespace())
    assert e.value is failure
    assert two_installed.commands() == [LIST]


def test_unusable_extra_requirements_fail_before_anything(command, two_installed):
    with pytest.raises(TypeError):
        command.run(namespace(), extra_requirements=5)
    assert two_installed.commands() == [LIST]


def test_an_installation_the_runner_would_refuse_stops_at_the_fetch(command, two_installed):
    two_installed.latest = {"quarn": "22$1"}
    with pytest.raises(ValueError, match="Illegal character"):
        command.run(namespace())
    assert two_installed.commands() == [LIST]
    assert two_installed.calls("discard") == [(COPIES,)]


def test_an_interrupt_at_the_question_runs_nothing_more(command, two_installed):
    failure = KeyboardInterrupt()
    two_installed.answer = failure
    with pytest.raises(KeyboardInterrupt) as e:
        command.run(namespace(yes=False))
    assert e.value is failure
    assert two_installed.changes() == []
    assert [e[0] for e in two_installed.events[-2:]] == ["yes_or_no", "discard"]


def test_a_replaced_runner_counts_as_reached(command, two_installed):
    failure = RuntimeError("x")
    calls = []

    def runner(cmd, venv, env=None):
        calls.append(cmd)
        if cmd.startswith(UNINSTALL):
            raise failure
        return json.dumps(two_installed.listing)

    command._execute_cmd = runner
    with pytest.raises(RuntimeError) as e:
        command.run(namespace())
    assert e.value is failure
    assert calls[-2:] == [RESTORE, LIST]


# ---- the transaction: fetched before the question, verified after the installation ------------


def test_a_fetch_pip_refuses_stops_before_the_question(command, two_installed):
    failure = RuntimeError("pip could not fetch quarn==22.1.0: no matching distribution")
    failing_on(two_installed, FETCH, failure)
    with pytest.raises(RuntimeError) as e:
        command.run(namespace(yes=False))
    assert e.value is failure
    assert two_installed.changes() == []
    assert two_installed.calls("yes_or_no") == []
    assert two_installed.calls("discard") == [(COPIES,)]


def test_what_the_installation_replaces_is_said_copied_and_restored(command, two_installed):
    host = two_installed
    host.listing = listing(("quarn", "21.1.0"), ("numpy", "1"), ("quarn.alpha", "21.0"))
    host.plan_lines = ["numpy 1 will be replaced: quarn 22.1.0 requires numpy>=2"]
    host.replaced = ["numpy"]
    failing_on(host, INSTALL + "'quarn==22", RuntimeError("pip failed"))
    with pytest.raises(RuntimeError):
        command.run(namespace(yes=False))
    logs, kinds = host.logs(), [e[0] for e in host.events]
    assert ("INFO", host.plan_lines[0]) in logs
    assert kinds.index("keep") < kinds.index("yes_or_no")
    assert host.calls("keep") == [(["numpy"],)]
    pins = PINS + " 'numpy==1'"
    assert host.changes()[-2:] == [
        LEFTOVERS + "quarn quarn.alpha",
        INSTALL + f"--isolated --no-deps --no-index --find-links {COPIES} " + pins,
    ]
    assert logs[-1] == ("WARNING", RESTORED[1] + ", numpy 1")


def test_an_installation_that_is_not_the_plan_fails_and_restores(command, two_installed):
    two_installed.problems = ["quarn is not installed", "numpy is at 2, was 1"]
    with pytest.raises(RuntimeError) as e:
        command.run(namespace())
    assert str(e.value) == (
        "the installation is not what was planned: quarn is not installed; numpy is at 2, was 1"
    )
    assert restore_events(two_installed)[-len(restored(two_installed)) :] == restored(
        two_installed
    )
    assert ("INFO", "\nDone! Enjoy!") not in two_installed.logs()


def test_a_restore_that_does_not_give_back_the_environment_says_what_differs(
    command, two_installed
):
    host = two_installed
    host.differences = ["quarn.alpha is missing"]
    failing_on(host, INSTALL + "'quarn==22", RuntimeError("pip failed"))
    with pytest.raises(RuntimeError):
        command.run(namespace())
    assert host.logs()[-1] == (
        "CRITICAL",
        "\nThe previous packages could not be restored: quarn.alpha is missing. Local copies "
        f"of them are kept in {COPIES}; to restore them, run:\n{RESTORE}",
    )
    assert host.calls("discard") == []


def test_a_restore_removes_only_what_the_installation_left(command, two_installed):
    two_installed.leftover_names = []
    failing_on(two_installed, INSTALL + "'quarn==22", RuntimeError("pip failed"))
    with pytest.raises(RuntimeError):
        command.run(namespace())
    assert two_installed.changes()[-2:] == [INSTALL + "'quarn==22.1.0' 'quarn.core==22.1.0' "
                                            "'quarn.alpha==22.1.0'", RESTORE]  # fmt: skip


def test_distributions_outside_the_environment_are_left_alone(command, host):
    host.listing = listing(("quarn", "21.1.0"), ("quarn.alpha", "21.0"))
    host.places = {"quarn.alpha": ("quarn.alpha", "the user site /home/u/.local")}
    command.run(namespace())
    assert host.calls("format_table")[0][0] == [["quarn", "21.1.0"]]
    assert host.changes()[0] == UNINSTALL + "quarn"
    assert ("WARNING", "\nLeft alone, since they are outside the environment:\n"
            "  quarn.alpha 21.0 (the user site /home/u/.local)") in host.logs()  # fmt: skip


def test_a_legacy_request_shows_the_pins_it_installs(command, host):
    host.latest = lambda names, **keywords: {name: "19.6.2" for name in names}
    command.run(namespace("19.6"))
    # the legacy names the index was not asked about are pinned to the request
    assert host.calls("format_table")[1][0] == [
        ["brask.one", Version("19.6")], ["brask.two", Version("19.6")],
        ["dravik", Version("19.6")], ["quarn", "19.6.2"],
    ]  # fmt: skip


def test_a_roll_forward_names_the_legacy_packages_that_stay(command, host, module):
    host.listing = listing(("quarn", "19.6.2"), ("brask.one", "19.6.2"), ("dravik", "19.6"))
    command.run(namespace())
    command.run(namespace())
    assert module.OLD_BRASK_PACKAGES == ["brask.one", "brask.two"]  # read, never changed
    assert (
        "WARNING",
        "\nThese packages of a release before 19.7 stay installed:\n  brask.one 19.6.2\n"
        "  dravik 19.6",
    ) in host.logs()


def test_a_half_written_leftover_is_cleared_before_pip_removes_the_rest(command, two_installed):
    """pip stops at a distribution it cannot remove (its RECORD not written yet): the
    restore clears the files, reads the environment again and removes what is left."""
    host = two_installed
    failing_on(host, INSTALL + "'quarn==22", RuntimeError("pip failed"))
    failing_on(
        host, LEFTOVERS, RuntimeError("Cannot uninstall quarn 22.1.0, RECORD file not found")
    )
    leftover = iter([["quarn", "quarn.alpha"], ["quarn.alpha"]])
    host.leftover_names = lambda after: next(leftover)
    with pytest.raises(RuntimeError, match="pip failed"):
        command.run(namespace())
    steps = [e[0] if e[0] != "cmd" else e[1] for e in host.events]
    start = steps.index(LEFTOVERS + "quarn quarn.alpha")
    assert steps[start:start + 4] == [
        LEFTOVERS + "quarn quarn.alpha", "clear_leftovers", LIST, "leftover_names"
    ]  # fmt: skip
    assert host.changes()[-2:] == [LEFTOVERS + "quarn.alpha", RESTORE]
    assert host.logs()[-1] == RESTORED


def test_names_are_the_products_as_their_metadata_spells_them(command, host, monkeypatch):
    """An old pip lists names as their dist-info directory spells them (`quarn-core` for
    `quarn.core`): the product's are found canonically and by their metadata's dotted
    spelling; the tool (`quarn-cli`) and other dashed names stay outside. Tables and pip's
    commands keep the listed names."""
    monkeypatch.setattr(type(command), "OPTIONAL_PACKAGES", ["quarn.alpha", "quarn.beta"])
    host.listing = listing(
        ("quarn", "21.1.0"), ("quarn-core", "21.1.0"), ("Quarn_Alpha", "21.1.0"),
        ("quarn-contrib", "1.0"), ("quarn-cli", "3.0"), ("quarn-extra", "1.0"),
        ("brask-one", "19.6.2"),
    )  # fmt: skip
    host.places = {
        "quarn-core": ("quarn.core", ""),
        "quarn-contrib": ("quarn.contrib", ""),
        "brask-one": ("brask.one", ""),
    }
    command.run(namespace())
    assert host.calls("format_table")[0][0] == [
        ["Quarn_Alpha", "21.1.0"], ["quarn", "21.1.0"], ["quarn-contrib", "1.0"],
        ["quarn-core", "21.1.0"],
    ]  # fmt: skip
    # without a location, the optional names looked up are those installed in any spelling
    assert host.calls("get_latest_version")[0][0] == ["quarn", "quarn.core", "quarn.alpha"]
    assert host.changes()[0] == UNINSTALL + "quarn quarn-core Quarn_Alpha quarn-contrib"
    assert (
        "WARNING",
        "\nThese packages of a release before 19.7 stay installed:\n  brask-one 19.6.2",
    ) in host.logs()


@pytest.mark.parametrize("works", [True, False])
def test_an_interrupted_update_is_restored_with_the_one_restore(module, command, host, works):
    """The host's recovery of an update whose process died hands the module what the
    journal kept; the module restores as after a failed installation, and says whether
    the environment holds the listing before again."""
    from fake_host import FakeCopies, FakeTransaction

    before = listing(("quarn", "21.1.0"), ("numpy", "1"), ("quarn.alpha", "21.0"))
    host.listing = listing(("numpy", "1"), ("quarn", "22.1.0"))  # what the killed run left
    host.leftover_names = ["quarn"]
    if not works:
        host.differences = ["quarn.alpha 21.0 is missing"]
    tx = FakeTransaction(host, ["quarn", "quarn.alpha"], [])
    copies = FakeCopies(host, COPIES, {})

    assert module.restore_interrupted(
        command, None, before, ["quarn", "quarn.alpha"], tx, copies
    ) is works  # fmt: skip

    assert host.changes() == [LEFTOVERS + "quarn", RESTORE]
    # The owner keeps or drops the copies and the journal on the step it is told.
    if works:
        assert host.logs()[-1] == RESTORED
        assert host.events[-1] == ("enter", "restored")
    else:
        assert (
            host.logs()[-1][0] == "CRITICAL"
            and "quarn.alpha 21.0 is missing" in host.logs()[-1][1]
        )
        assert ("enter", "failed") in host.events


# ---- a required package without a release, and the installed packages the plan breaks ------

SKIPPED = "\nThe following packages do not have a matching version and were skipped:\n\n{}\n"
YANKED = "all 7 of its files are yanked"


def nothing_for(*names, why=YANKED):
    """The index's reasons: `names` have nothing pip may install; any other has a release."""
    return lambda asked, **keywords: {name: why if name in names else None for name in asked}


@pytest.mark.parametrize(
    "why",
    [
        "no package location pip would use has a file of it (http://127.0.0.1/simple/)",
        YANKED,
        "its only file requires Python >=3.99, not 3.8.18",
        "all 2 of its files are source distributions, which pip's setting only-binary forbids",
    ],
)
@pytest.mark.parametrize("requested", ["latest", "22.1"])
@pytest.mark.parametrize("name", ["quarn", "quarn.core"])
def test_a_required_package_with_nothing_to_install_stops_before_the_plan(
    command, host, venv, why, requested, name
):
    host.listing = listing(("quarn", "21.1.0"), ("quarn.alpha", "21.1.0"))
    host.latest = {"quarn": "22.1.0", "quarn.core": "22.1.0", "quarn.alpha": None, name: None}
    host.unavailable = nothing_for(name, why=why)
    with pytest.raises(RequiredPackageUnavailable) as raised:
        command.run(namespace(requested, pre=True, location=venv))
    assert str(raised.value) == (
        f"{name}, a package the product requires, has no release pip may install: {why}; "
        "nothing was changed"
    )
    # The check gets every name without a version; the index is asked about the required
    # ones among them alone, with the run's pre and location.
    skipped = [n for n in ("quarn", "quarn.core", "quarn.alpha") if n in (name, "quarn.alpha")]
    assert host.calls("check_required") == [(skipped, ["quarn", "quarn.core"], True, venv)]
    assert host.calls("unavailable_reasons") == [([name], [("pre", True), ("venv", venv)])]
    # Before the targets' table, the copies and pip's fetch: nothing but the listing ran.
    assert len(host.calls("format_table")) == 1
    assert host.calls("keep_copies") == []
    assert [c for c in host.commands() if "pip3 list" not in c] == []
    assert not any("skipped" in text for _, text in host.logs())


@pytest.mark.parametrize("installed", [True, False])
def test_an_optional_package_without_a_release_is_skipped_as_before(
    command, host, venv, installed
):
    host.listing = listing(("quarn", "21.1.0"), *([("quarn.alpha", "21.1.0")] * installed))
    host.latest = lambda names, **k: {n: None if n == "quarn.alpha" else "22.1.0" for n in names}
    host.unavailable = nothing_for("quarn.alpha")  # it has nothing at all: still optional
    command.run(namespace(yes=False, location=venv))
    assert host.calls("unavailable_reasons") == []  # no required name to ask about
    warning = ("log", "WARNING", SKIPPED.format("quarn.alpha"))
    assert host.events.index(warning) < host.events.index(
        ("yes_or_no", "Are you sure you want to continue", "no")
    )
    pins = "'quarn==22.1.0' 'quarn.core==22.1.0' 'quarn.beta==22.1.0'"
    assert host.changes()[-1].endswith(INSTALL + pins + '"')


def test_a_required_package_lacking_only_the_release_asked_for_is_skipped(command, host):
    """A release of the product before a required package existed installs without it."""
    host.latest = {"quarn": "21.1.0", "quarn.core": None}
    host.unavailable = nothing_for()  # quarn.core has releases, none of 21.1
    command.run(namespace("21.1"))
    assert host.calls("unavailable_reasons") == [
        (["quarn.core"], [("pre", False), ("venv", None)])
    ]
    assert ("WARNING", SKIPPED.format("quarn.core")) in host.logs()
    assert host.changes()[-1] == INSTALL + "'quarn==21.1.0'"


@pytest.mark.parametrize(
    ("requested", "latest"),
    [
        ("22.3", {"quarn": None, "quarn.core": None}),  # no package has it: the orderly end
        ("19.6", {"quarn": None, "quarn.core": None, "brask.one": "19.6.0"}),  # legacy pins
    ],
)
def test_no_required_check_where_the_run_skips_nothing(command, host, requested, latest):
    host.latest = latest
    host.unavailable = nothing_for("quarn", "quarn.core")
    if requested == "22.3":
        with pytest.raises(SystemExit, match="^0$"):
            command.run(namespace(requested))
        assert host.logs()[-1][1].startswith("Provided version does not exist")
    else:
        command.run(namespace(requested))
    assert host.calls("check_required") == []
    assert host.calls("unavailable_reasons") == []


BROKEN = "myplugin 1.0 requires quarn<22: it will not work with quarn 22.1.0"


@pytest.mark.parametrize(
    ("dependents", "question"),
    [
        ([], "Are you sure you want to continue"),
        (
            ["myplugin"],
            "myplugin will not work after the update; are you sure you want to continue",
        ),
        (
            ["myplugin", "other"],
            "myplugin, other will not work after the update; are you sure you want to continue",
        ),
    ],
)
def test_the_question_names_the_installed_packages_the_plan_breaks(
    command, host, dependents, question
):
    host.plan_lines = [BROKEN] if dependents else []
    host.dependents = dependents
    host.answer = False
    with pytest.raises(SystemExit):
        command.run(namespace(yes=False))
    # The plan's line comes before the question, which names them.
    asked = ("yes_or_no", question, "no")
    assert host.events.index(asked) > (
        host.events.index(("log", "INFO", BROKEN)) if dependents else 0
    )
    assert host.changes() == []


@pytest.mark.parametrize("installed", [True, False])
def test_with_yes_the_update_goes_on_and_its_ending_names_what_it_broke(command, host, installed):
    host.listing = listing(("quarn", "21.1.0"), ("myplugin", "1.0"))[0 if installed else 1 :]
    host.dependents = ["myplugin"]
    host.conflicts = [BROKEN, "myplugin 1.0 requires quarn.core: it will not work without it"]
    command.run(namespace(yes=True))
    assert host.calls("yes_or_no") == []
    ending = (
        "WARNING",
        "\nDone, but the update broke what these installed packages require:\n  "
        + "\n  ".join(host.conflicts),
    )
    assert host.logs()[-1] == ending
    assert ("INFO", "\nDone! Enjoy!") not in host.logs()
    assert host.events[-2:] == [("enter", "verified"), ("log", *ending)]


def test_conflicts_are_said_only_once_the_installation_is_verified(command, host):
    """A verification that fails restores; the conflicts of a plan never reached the
    environment, and the ending says nothing of them."""
    host.conflicts = [BROKEN]
    host.problems = ["quarn 21.1.0 is installed, not quarn==22.1.0"]
    with pytest.raises(RuntimeError, match="not what was planned"):
        command.run(namespace())
    assert not any("Done" in text for _, text in host.logs())


@pytest.mark.parametrize("requested", ["latest", "19.6"])  # the ordinary and the legacy pins
def test_the_host_may_end_an_update_with_nothing_to_do_before_the_fetch(
    command, host, venv, requested
):
    host.listing = listing(("quarn", "21.1.0"), ("quarn.alpha", "21.1.0"))
    host.latest = lambda names, **k: {n: "22.1.0" for n in names}
    ending = host.up_to_date = UpToDateEnd()
    with pytest.raises(UpToDateEnd) as raised:
        command.run(namespace(requested, yes=True, location=venv))
    assert raised.value is ending  # the host's own ending, unchanged
    ((where, removed, pins),) = host.calls("end_if_up_to_date")
    assert (where, removed) == (venv, ["quarn", "quarn.alpha"])
    assert pins[0] == "quarn==22.1.0"
    assert ("dravik==19.6" in pins) is (requested == "19.6")  # the pins it would install
    # The plan was shown; then nothing was copied, fetched, asked or changed.
    assert ("log", "INFO", "\n... and updated with:") in host.events
    assert host.calls("keep_copies") == host.calls("yes_or_no") == []
    assert [c for c in host.commands() if "pip3 list" not in c] == []
