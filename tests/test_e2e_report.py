"""End to end: the report of real runs (`--report FILE` and `--report -`) on real
environments and the sample index on 127.0.0.1, one for each ending a real run can be
brought to here, each checked against the documented schema."""

import json

import jsonschema
import pytest
from test_e2e import ALL_LATEST, env, home, installed, make_target, pip_cache, update  # noqa: F401
from test_report import SCHEMA

pytestmark = pytest.mark.e2e

BEFORE = {"quarn": "21.1.0", "quarn.alpha": "21.1.0"}


@pytest.fixture
def target(tmp_path, sample_index, env):  # noqa: F811
    return make_target(
        tmp_path / "target", sample_index.simple, env, "quarn==21.1.0", "quarn.alpha==21.1.0"
    )


def broken(target, sample_index):
    (target / "pip.conf").write_text(f"[global]\nindex-url = {sample_index.url}/broken/simple/\n")


def refusing(target, sample_index):
    (target / "pip.conf").write_text(
        f"[global]\nindex-url = {sample_index.simple}\n[install]\ntarget = /tmp/elsewhere\n"
    )


@pytest.mark.parametrize(
    ("argv", "stdin", "change", "outcome", "status", "after"),
    [
        (["--yes"], None, None, "done", 0, ALL_LATEST),
        ([], "n\n", None, "declined", 0, BEFORE),
        (["23.1", "--yes"], None, None, "not-available", 0, BEFORE),
        (["--dry-run"], None, None, "dry-run", 0, BEFORE),
        (["--yes"], None, refusing, "refused", 1, BEFORE),
        (["--yes"], None, broken, "failed-restored", 1, BEFORE),
    ],
    ids=["done", "declined", "not-available", "dry-run", "refused", "failed-restored"],
)
def test_the_report_of_each_ending(
    tmp_path,
    sample_index,
    target,
    env,  # noqa: F811
    argv,
    stdin,
    change,
    outcome,
    status,
    after,
):
    if change is not None:
        change(target, sample_index)
    path = tmp_path / "report.json"
    result = update(target, env, *argv, "--report", str(path), stdin=stdin)
    assert result.returncode == status, result.stderr
    report = json.loads(path.read_text())
    jsonschema.validate(report, SCHEMA)
    assert report["outcome"] == outcome
    assert report["changed"] == (after != BEFORE)
    assert installed(target / "bin" / "python", env) == after
    assert {d["name"]: d["version"] for d in report["before"]} == BEFORE
    assert {d["name"]: d["version"] for d in report["after"]} == after
    assert report["environment"]["path"] == str(target)
    if outcome == "not-available":
        assert report["available"][-1] == "22.1.0" and report["plan"] is None
    if outcome in ("done", "declined", "dry-run", "failed-restored"):
        assert {d["name"] for d in report["plan"]["installed"]} == set(ALL_LATEST)
    if outcome == "failed-restored":
        assert report["restore"]["restored"] is True
        assert report["error"].startswith("pip could not install")
    assert report["copies"] is None  # deleted once the run or its restore worked
    assert not list(tmp_path.glob(".report.json.*"))  # no temporary file left


def test_report_on_standard_output_is_the_json_alone(tmp_path, sample_index, env):  # noqa: F811
    target = make_target(
        tmp_path / "t", sample_index.url.replace("://", "://user:s3cret@") + "/auth/simple/",
        env, "quarn==21.1.0",
    )  # fmt: skip
    result = update(target, env, "--yes", "--report", "-")
    assert result.returncode == 0, result.stderr
    report = json.loads(result.stdout)  # nothing but the report
    jsonschema.validate(report, SCHEMA)
    assert report["outcome"] == "done"
    assert "Done! Enjoy!" in result.stderr
    assert "s3cret" not in result.stdout
    assert [i for i in report["environment"]["indexes"] if "/auth/" in i]
