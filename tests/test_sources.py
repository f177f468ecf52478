"""Source distributions: the module's order of steps against the recording fake host (no
build before the question, the build after the yes and before the removal, the plan made
anew and asked again), and the host's rules of which requirements need a build
(`quarn.cli.transaction.sources`), with the version index's answer stubbed."""

import pytest
from conftest import COPIES, namespace
from fake_host import FETCH_ENV
from packaging.requirements import Requirement

from quarn.cli import runner
from quarn.cli.prompts import DryRunEnd
from quarn.cli.runner import CommandError
from quarn.cli.transaction.sources import SOURCE_LINE, UNKNOWN_NEEDS, Sources

FETCH = (
    "pip3 download --disable-pip-version-check --only-binary :all: --dest " + COPIES + "/fetched "
)
BUILT = COPIES + "/fetched/built"
BUILD = "pip3 wheel --disable-pip-version-check --no-deps --wheel-dir " + BUILT + " "
UNINSTALL = "pip3 uninstall --yes "
INSTALL = "pip3 install --disable-pip-version-check "
QUESTION = ("yes_or_no", "Are you sure you want to continue", "no")
PINS = ["quarn==22.1.0", "quarn.core==22.1.0"]


def order(host):
    """The commands, questions, replans and discards, in the order they came."""
    kinds = {"cmd", "yes_or_no", "replan", "discard", "enter"}
    return [e[:2] if e[0] != "yes_or_no" else e for e in host.events if e[0] in kinds]


def test_an_sdist_pin_is_left_out_of_the_fetch_and_built_after_the_yes(command, host):
    host.builds = [["quarn.core==22.1.0"]]
    command.run(namespace(yes=False))
    assert order(host) == [
        ("cmd", "pip3 list --disable-pip-version-check --format json"),
        ("cmd", FETCH + "'quarn==22.1.0'"),
        QUESTION,
        ("cmd", BUILD + "'quarn.core==22.1.0'"),
        ("cmd", FETCH + f"--find-links {BUILT} 'quarn==22.1.0' 'quarn.core==22.1.0'"),
        ("replan",),
        ("enter", "removal"),
        ("cmd", UNINSTALL + "quarn"),
        ("enter", "installation"),
        ("cmd", INSTALL + f"--find-links {BUILT} 'quarn==22.1.0' 'quarn.core==22.1.0'"),
        ("cmd", "pip3 list --disable-pip-version-check --format json"),
        ("enter", "verified"),
    ]
    logs = [text for _, text in host.logs()]
    assert logs.index("\nBuilding the source distributions...") > logs.index(
        "\nChecking that pip can fetch every new package..."
    )


@pytest.mark.parametrize("ending", ["no", "dry run"])
def test_nothing_is_built_after_a_no_or_in_a_dry_run(command, host, ending):
    host.builds = [["quarn.core==22.1.0"]]
    host.answer = False if ending == "no" else DryRunEnd()
    with pytest.raises(SystemExit) as ended:
        command.run(namespace(yes=False))  # a dry run asks (and ends there), --yes or not
    assert ended.value.code == 0
    assert [c for c in host.commands() if "pip3 wheel" in c] == []
    assert host.changes() == []
    assert host.calls("discard") == [(COPIES,)]


def test_every_pin_an_sdist_fetches_nothing_before_the_question(command, host):
    host.builds = [list(PINS)]
    command.run(namespace(yes=False))
    commands = host.commands()
    assert not any(
        "pip3 download" in c
        for c in commands[: commands.index(BUILD + "'quarn==22.1.0' 'quarn.core==22.1.0'")]
    )
    assert host.events.index(QUESTION) < host.events.index(
        ("cmd", BUILD + "'quarn==22.1.0' 'quarn.core==22.1.0'", FETCH_ENV)
    )


def test_a_failed_build_removes_nothing_and_passes_its_error_on(command, host):
    host.builds = [["quarn.core==22.1.0"]]
    failure = CommandError(1, BUILD + "'quarn.core==22.1.0'", "ERROR: the build failed")
    host.outputs[BUILD] = failure
    with pytest.raises(CommandError) as raised:
        command.run(namespace())
    assert raised.value is failure
    assert host.changes() == []
    assert host.calls("enter") == []
    assert host.calls("discard") == [(COPIES,)]


@pytest.mark.parametrize("answer", [True, False])
def test_what_the_build_brings_anew_is_shown_and_asked_again(command, host, answer):
    host.builds = [["quarn.core==22.1.0"], ["brask.one==2.0"]]
    host.replan_lines = ["brask.one will be installed: quarn.core 22.1.0 requires brask.one"]
    answers = iter([True, answer, answer])  # the fake's replan says the line each time
    host.answer = None

    def yes_or_no(question, *, default):
        host.events.append(("yes_or_no", question, default))
        return next(answers)

    host.modules["quarn.cli.utils"].yes_or_no = yes_or_no
    if answer:
        command.run(namespace(yes=False))
    else:
        with pytest.raises(SystemExit):
            command.run(namespace(yes=False))
    seen = order(host)
    first_build = seen.index(("cmd", BUILD + "'quarn.core==22.1.0'"))
    assert seen[first_build - 1] == QUESTION
    replanned = seen.index(("replan",))
    assert seen[replanned + 1] == QUESTION  # the new line shown, then asked
    shown = [text for _, text in host.logs()]
    assert host.replan_lines[0] in shown
    if answer:
        assert seen[replanned + 2] == ("cmd", BUILD + "'brask.one==2.0'")
        assert ("enter", "removal") in seen
    else:
        assert host.changes() == [] and ("enter", "removal") not in seen


def test_with_yes_what_the_build_brings_is_shown_and_the_run_goes_on(command, host):
    host.builds = [["quarn.core==22.1.0"]]
    host.replan_lines = ["a new line"]
    command.run(namespace(yes=True))
    assert host.calls("yes_or_no") == []
    assert ("INFO", "a new line") in host.logs()
    assert host.changes()[0] == UNINSTALL + "quarn"


def test_a_fetch_the_sources_learn_from_is_fetched_again(command, host):
    failure = CommandError(1, "pip3 download", "ERROR: No matching distribution found for x")
    attempts = []

    def fetch(line):
        attempts.append(line)
        if len(attempts) == 1:
            raise failure
        return ""

    host.outputs[FETCH] = fetch
    host.learns = True
    command.run(namespace())
    assert len(attempts) == 2
    assert host.calls("learn") == [(failure,)]


def test_a_fetch_the_sources_cannot_learn_from_stops_the_run(command, host):
    failure = CommandError(1, "pip3 download", "ERROR: Hashes are required")
    host.outputs[FETCH] = failure
    with pytest.raises(CommandError) as raised:
        command.run(namespace())
    assert raised.value is failure
    assert host.calls("learn") == [(failure,)]
    assert host.calls("yes_or_no") == [] and host.changes() == []


# ---- the host's rules ----------------------------------------------------------------------


def lookup(files):
    """The version index's answer from a table: requirement text -> (version, sdist)."""
    asked = []

    def answer(requirements, venv):
        asked.append(list(requirements))
        return {text: files.get(text) for text in requirements}

    answer.asked = asked
    return answer


def not_found(requirement):
    return CommandError(
        1,
        "pip3 download ...",
        f"ERROR: Could not find a version that satisfies the requirement {requirement}\n"
        f"ERROR: No matching distribution found for {requirement}\n",
    )


def test_a_pin_the_index_offers_as_an_sdist_is_named_and_left_out(tmp_path):
    files = {"quarn==22.1.0": ("22.1.0", False), "quarn.beta==22.1.0": ("22.1.0", True)}
    sources = Sources(None, ["quarn==22.1.0", "quarn.beta==22.1.0"], str(tmp_path), lookup(files))
    assert sources.next_fetch() == ["quarn==22.1.0"]
    assert sources.fetch_options() == []
    assert sources.plan_lines() == [SOURCE_LINE % "quarn.beta 22.1.0", UNKNOWN_NEEDS]
    assert sources.plan_lines() == []  # said once
    assert sources.take_builds() == ["quarn.beta==22.1.0"]
    assert sources.take_builds() == []
    # Built: everything is fetched, the built wheels among the files pip may take.
    assert sources.next_fetch() == ["quarn==22.1.0", "quarn.beta==22.1.0"]
    assert sources.fetch_options() == ["--find-links", sources.built]
    assert sources.install_options() == ["--find-links", sources.built]


def test_every_pin_an_sdist_leaves_nothing_to_fetch(tmp_path):
    files = {"quarn==22.1.0": ("22.1.0", True)}
    sources = Sources(None, ["quarn==22.1.0"], str(tmp_path), lookup(files))
    assert sources.next_fetch() is None


def test_no_requirement_at_all_still_goes_to_pip(tmp_path):
    """pip's own error says there is nothing to fetch."""
    assert Sources(None, [], str(tmp_path), lookup({})).next_fetch() == []


def test_a_dependency_only_an_sdist_satisfies_fetches_the_pins_alone(tmp_path):
    files = {"quarn==22.1.0": ("22.1.0", False), 'dep>1; python_version >= "3"': ("1.1", True)}
    sources = Sources(None, ["quarn==22.1.0"], str(tmp_path), lookup(files))
    assert sources.learn(not_found('dep>1; python_version >= "3"'))
    assert sources.next_fetch() == ["quarn==22.1.0"]
    assert sources.fetch_options() == ["--no-deps"]
    assert sources.plan_lines() == [SOURCE_LINE % "dep 1.1", UNKNOWN_NEEDS]
    # The pins alone fail again: nothing more to learn, pip's error stands.
    assert not sources.learn(not_found('dep>1; python_version >= "3"'))
    assert sources.take_builds() == ["dep==1.1"]
    assert sources.fetch_options() == ["--find-links", sources.built]


@pytest.mark.parametrize(
    ("error", "files"),
    [
        (not_found("quarn==22.1.0"), {}),  # nothing at all: no file, or another Python
        (not_found("quarn==22.1.0"), {"quarn==22.1.0": ("22.1.0", False)}),  # a wheel
        (CommandError(1, "pip3 download", "ERROR: Hashes are required"), {}),
        (RuntimeError("dry run: refusing to run pip3 download"), {}),
    ],
    ids=["nothing", "a-wheel", "another-failure", "no-pip-error"],
)
def test_other_failures_of_the_fetch_stand(tmp_path, error, files):
    sources = Sources(None, ["quarn==22.1.0"], str(tmp_path), lookup(files))
    assert not sources.learn(error)
    assert sources.plan_lines() == []


def test_a_dependency_the_installation_takes_as_an_sdist_is_named_after_the_fetch(tmp_path):
    """The fetch took the wheel of 1.0; the installation would take the newer sdist (or
    build it, under no-binary): the index's answer for every requirement on it."""
    files = {"dep<3,>=1": ("1.1", True), "other>=2": ("2.0", False)}
    answer = lookup(files)
    sources = Sources(None, [], str(tmp_path), answer)
    sources.check(
        [
            ("dep", "1.0", [Requirement("dep>=1"), Requirement("dep<3")]),
            ("other", "2.0", [Requirement("other>=2")]),
            ("direct", None, [Requirement("direct @ https://127.0.0.1/d.tar.gz")]),
        ]
    )
    assert answer.asked == [["dep<3,>=1", "other>=2"]]  # no index knows a direct one
    assert sources.plan_lines() == [SOURCE_LINE % "dep 1.1", UNKNOWN_NEEDS]
    sources.take_builds()
    sources.check([("dep", "1.1", [Requirement("dep>=1"), Requirement("dep<3")])])
    assert sources.unbuilt() == []  # the built one is the one the index names


@pytest.mark.parametrize(
    "requirement", ["x @ https://127.0.0.1/x-1.0.tar.gz", "./a/directory", "/tmp/x-1.0.zip"]
)
def test_a_direct_reference_that_is_no_wheel_is_never_fetched(tmp_path, requirement):
    sources = Sources(None, ["quarn==22.1.0", requirement], str(tmp_path), lookup({}))
    assert sources.next_fetch() == ["quarn==22.1.0"]
    assert sources.plan_lines()[0] == SOURCE_LINE % requirement
    assert sources.take_builds() == [requirement]
    assert sources.next_fetch() == ["quarn==22.1.0"]


def test_each_fetch_starts_from_an_empty_directory(tmp_path):
    (tmp_path / "stale-1.0-py3-none-any.whl").write_bytes(b"")
    sources = Sources(None, ["quarn==22.1.0"], str(tmp_path), lookup({}))
    sources.next_fetch()
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize(
    ("line", "allowed"),
    [
        ("pip3 list --disable-pip-version-check --format json", True),
        (FETCH + "'quarn==22.1.0'", True),
        ("pip3 download --disable-pip-version-check --dest /d 'quarn==22.1.0'", False),
        ("pip3 download --only-binary quarn --dest /d 'quarn==22.1.0'", False),
        (BUILD + "'quarn==22.1.0'", False),
        ('bash -c "source /e/bin/activate; ' + FETCH + "'quarn==22.1.0'\"", True),
    ],
)
def test_a_dry_run_runs_pip_only_where_no_code_of_the_index_runs(line, allowed):
    assert runner.changes_nothing(line) is allowed
