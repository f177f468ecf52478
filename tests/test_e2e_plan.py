"""End to end, what the plan says before the question and the ending after it: a required
package with nothing pip may install stops the run with nothing changed (an index page of
`quarn` with no file, with every file yanked, with every file requiring a newer Python),
and an installed plugin that the update breaks is named before the question, in it and in
the ending, and in the report's `conflicts`. Real environments, real pip, the sample index
on 127.0.0.1; targets of the product's oldest Python and of the tool's own."""

import json
import re

import pytest
import sample_index as samples
from test_e2e import ALL_LATEST, installed, make_target, run, target_python
from test_e2e_refusals import env, pip_cache, target_python_exe  # noqa: F401 - fixtures
from test_e2e_safety import PINS, PREVIOUS, update_argv

pytestmark = pytest.mark.e2e


@pytest.fixture
def target(tmp_path, env, sample_index, target_python_exe):  # noqa: F811
    return make_target(
        tmp_path / "target", sample_index.simple, env, *PINS, python=target_python_exe
    )


def report_of(path):
    return json.loads(path.read_text())


@pytest.mark.parametrize(
    ("prefix", "why"),
    [
        ("quarn-empty", r"no package location pip would use has a file of it \({url}\)"),
        ("quarn-yanked", r"all 7 of its files are yanked"),
        ("quarn-newer-python", r"all 7 of its files require Python >=3\.99, not 3\.\d+\.\d+"),
    ],
)
def test_a_required_package_with_nothing_to_install_stops_with_nothing_changed(
    tmp_path,
    env,  # noqa: F811
    sample_index,
    target,
    prefix,
    why,  # noqa: F811
):
    url = f"{sample_index.url}/{prefix}/simple/"
    (target / "pip.conf").write_text(f"[global]\nindex-url = {url}\n")
    report = tmp_path / "report.json"
    result = run(update_argv(target, "--yes", "--report", str(report)), env)
    assert result.returncode == 1, result.stdout + result.stderr
    expected = (
        r"quarn: error: quarn, a package the product requires, has no release pip may "
        rf"install: {why.format(url=re.escape(url))}; nothing was changed\n"
    )
    assert re.fullmatch(expected, result.stderr), result.stderr
    assert "skipped" not in result.stdout and "Done" not in result.stdout
    assert "Checking that pip can fetch" not in result.stdout  # nothing fetched, nothing kept
    assert installed(target_python(target), env) == PREVIOUS
    document = report_of(report)
    assert (document["outcome"], document["status"], document["changed"]) == ("refused", 1, False)
    assert document["plan"] is None and document["conflicts"] == []


def test_a_plugin_the_update_breaks_is_named_before_the_question_in_it_and_at_the_end(
    tmp_path,
    env,  # noqa: F811
    target,
    target_python_exe,  # noqa: F811
):
    wheels = tmp_path / "plugin"
    wheels.mkdir()
    requires = ["quarn<22", "quarn.alpha<22; python_version < '3.9'"]
    samples.make_wheel(str(wheels), "myplugin", "1.0", requires)
    python = target_python(target)
    result = run([str(python), "-m", "pip", "install", "-q", "--no-index", "--find-links",
                  str(wheels), "myplugin"], env)  # fmt: skip
    assert result.returncode == 0, result.stderr
    oldest = "python3.8" in str(target_python_exe) or "/3.8." in str(target_python_exe)
    lines = ["myplugin 1.0 requires quarn<22: it will not work with quarn 22.1.0"]
    if oldest:  # the marker is evaluated for the target's interpreter, not the tool's
        lines.append(
            "myplugin 1.0 requires quarn.alpha<22: it will not work with quarn.alpha 22.1.0"
        )

    # A "no": the plan and the question name the plugin, and nothing changes.
    result = run(update_argv(target), env, stdin="n\n")
    assert result.returncode == 0, result.stderr
    out = result.stdout
    question = "myplugin will not work after the update; are you sure you want to continue"
    assert all(line in out for line in lines), out
    assert out.index(lines[0]) < out.index(question)
    assert installed(python, env) == PREVIOUS

    # --yes goes on, as pip would; the ending says what it broke, and so does the report.
    report = tmp_path / "report.json"
    result = run(update_argv(target, "--yes", "--report", str(report)), env)
    assert result.returncode == 0, result.stdout + result.stderr
    out = result.stdout
    assert all(out.index(line) < out.index("Uninstalling existing packages") for line in lines)
    ending = "Done, but the update broke what these installed packages require:\n  " + (
        "\n  ".join(lines)
    )
    assert out.rstrip().endswith(ending), out
    assert "Done! Enjoy!" not in out
    assert installed(python, env) == ALL_LATEST
    document = report_of(report)
    assert (document["outcome"], document["status"]) == ("done", 0)
    assert [c["message"] for c in document["conflicts"]] == lines
    assert document["conflicts"][0] == {
        "name": "myplugin", "version": "1.0", "requirement": "quarn<22",
        "installed": "22.1.0", "message": lines[0],
    }  # fmt: skip
    # pip's own check agrees that the update broke the plugin.
    assert run([str(python), "-m", "pip", "check"], env).returncode == 1
