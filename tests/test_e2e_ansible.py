"""End to end: the Ansible collection (ansible/) with a real ansible-core, installed from
the tests' wheelhouse into a controller environment of its own, running the example
playbook against localhost (`connection: local`) over several real environments, of
Python 3.8 and of the tool's Python among them, and the sample index on 127.0.0.1. The
collection is found through ANSIBLE_COLLECTIONS_PATH, never from a collection server."""

import glob
import json
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest
from test_e2e import QUARN, env, home, installed, make_target, pip_cache, run  # noqa: F401

pytestmark = pytest.mark.e2e

ROOT = Path(__file__).resolve().parents[1]
PLAYBOOK = ROOT / "ansible" / "playbooks" / "update_fleet.yml"
ALL_LATEST = {n: "22.1.0" for n in ("quarn", "quarn.alpha", "quarn.beta", "quarn.core")}
BEFORE = {"quarn": "21.1.0", "quarn.alpha": "21.1.0"}
PREVIOUS_PINS = [f"{name}=={version}" for name, version in BEFORE.items()]


def controller_python(wheelhouse_dir):
    """An interpreter of the version the wheelhouse's compiled wheels were fetched for
    (its marker says which), 3.10 or newer as ansible-core's controller needs."""
    marker = Path(wheelhouse_dir, ".filled")
    wanted = marker.read_text().split()[1] if marker.exists() else ""
    major, _, minor = wanted.partition(".")
    if not wanted or (int(major), int(minor)) < (3, 10):
        pytest.skip(f"the wheelhouse was filled for Python {wanted or '?'}, not 3.10+")
    if "{}.{}".format(*sys.version_info[:2]) == wanted:
        return sys.executable
    found = sorted(glob.glob(f"/root/.pyenv/versions/{wanted}.*/bin/python"))
    if not found:
        pytest.skip(f"no Python {wanted} for the Ansible controller")
    return found[-1]


@pytest.fixture(scope="session")
def ansible(tmp_path_factory, wheelhouse):
    """The controller: a virtual environment with ansible-core and jsonschema from the
    wheelhouse, and the collection at ansible_collections/quarn/fleet of a directory of
    its own. Returns (bin directory, collections directory)."""
    directory = wheelhouse("ansible-core", "jsonschema")
    root = tmp_path_factory.mktemp("ansible")
    venv = root / "controller"
    subprocess.run([controller_python(directory), "-m", "venv", str(venv)], check=True)
    subprocess.run(
        [str(venv / "bin" / "python"), "-m", "pip", "install", "-q", "--no-index",
         "--find-links", directory, "ansible-core", "jsonschema"],
        check=True, capture_output=True, timeout=600,
    )  # fmt: skip
    collections = root / "collections"
    (collections / "ansible_collections" / "quarn").mkdir(parents=True)
    (collections / "ansible_collections" / "quarn" / "fleet").symlink_to(ROOT / "ansible")
    return venv / "bin", collections


def pythons(count):
    """Python 3.8 (pyenv's) for the first environment, the tool's own for the others."""
    found = sorted(glob.glob("/root/.pyenv/versions/3.8.*/bin/python"))
    if not found:
        pytest.skip("no Python 3.8 under /root/.pyenv for an environment of the fleet")
    return [found[-1]] + [sys.executable] * (count - 1)


def fleet(tmp_path, sample_index, env, indexes=None, count=3):  # noqa: F811
    """`count` hosts (aliases of localhost), each with one environment holding quarn and
    quarn.alpha 21.1.0; `indexes` gives a host's index URL, else the sample index."""
    hosts = {}
    for number, python in enumerate(pythons(count), start=1):
        name = f"host{number}"
        index = (indexes or {}).get(name, sample_index.simple)
        target = make_target(tmp_path / name, sample_index.simple, env, "quarn==21.1.0",
                             "quarn.alpha==21.1.0", python=python)  # fmt: skip
        (target / "pip.conf").write_text(f"[global]\nindex-url = {index}\n")
        hosts[name] = target
    return hosts


def inventory(tmp_path, hosts, python, log):
    """The inventory: every host local, in the group the playbook updates, with the tool
    run through a wrapper that logs each run (--log) and names the environment."""
    wrapper = tmp_path / "quarn-logged"
    # Each run's arguments on a line of LOG.runs too: how many times the module ran the tool.
    wrapper.write_text(f'#!/bin/sh\necho "$*" >>"{log}.runs"\nexec {QUARN} --log "{log}" "$@"\n')
    wrapper.chmod(0o755)
    data = {
        "quarn_hosts": {
            "hosts": {
                name: {
                    "quarn_envs": [str(target)],
                    "ansible_connection": "local",
                    "ansible_python_interpreter": python,
                }  # fmt: skip
                for name, target in hosts.items()
            },
            "vars": {"quarn_executable": str(wrapper), "quarn_lock_timeout": 30},
        }
    }
    path = tmp_path / "inventory.json"
    path.write_text(json.dumps(data))
    return path


# A callback of the test's own, beside the default output: each environment's result of the
# update task and the recap's counts, as JSON in the file RESULTS_FILE names.
RESULTS_CALLBACK = """
import json, os
from ansible.plugins.callback import CallbackBase

class CallbackModule(CallbackBase):
    CALLBACK_VERSION = 2.0
    CALLBACK_TYPE = "notification"
    CALLBACK_NAME = "quarn_results"
    CALLBACK_NEEDS_ENABLED = True

    def __init__(self):
        super().__init__()
        self.results = {}
        self.tasks = []

    def _item(self, result, failed):
        if result._task.action.endswith("version_update"):
            found = result._result
            self.results.setdefault(result._host.get_name(), []).append(
                [found.get("changed", False), failed, found.get("outcome"), found.get("msg")])

    def v2_runner_item_on_ok(self, result):
        self._item(result, False)

    def v2_runner_item_on_failed(self, result):
        self._item(result, True)

    def _task(self, result, failed):
        if result._task.action.endswith("version_update") and "results" not in result._result:
            found = {k: v for k, v in result._result.items() if not k.startswith("_")}
            found["failed"] = failed
            self.tasks.append(found)

    def v2_runner_on_ok(self, result):
        self._task(result, False)

    def v2_runner_on_failed(self, result, ignore_errors=False):
        self._task(result, True)

    def v2_playbook_on_stats(self, stats):
        summary = {host: stats.summarize(host) for host in stats.processed}
        with open(os.environ["RESULTS_FILE"], "w") as out:
            json.dump({"results": self.results, "tasks": self.tasks, "stats": summary}, out)
"""


def playbook(ansible, env, inventory_path, *extra, book=PLAYBOOK):  # noqa: F811
    """ansible-playbook with its default output: (exit status, {host: [(changed, failed,
    outcome)] for each environment of the update task}, the recap's counts, the process,
    whose `tasks` holds each result of a task of the module outside a loop)."""
    bin_dir, collections = ansible
    where = Path(env["HOME"])
    plugins = where / "callbacks"
    plugins.mkdir(exist_ok=True)
    (plugins / "quarn_results.py").write_text(RESULTS_CALLBACK)
    results_file = where / "results.json"
    if results_file.exists():
        results_file.unlink()
    ansible_env = dict(
        env,
        ANSIBLE_COLLECTIONS_PATH=str(collections),
        ANSIBLE_CALLBACK_PLUGINS=str(plugins),
        ANSIBLE_CALLBACKS_ENABLED="quarn_results",
        RESULTS_FILE=str(results_file),
        ANSIBLE_LOCAL_TEMP=str(where / "ansible-local"),
        ANSIBLE_REMOTE_TEMP=str(where / "ansible-remote"),
        ANSIBLE_NOCOLOR="1",
        ANSIBLE_GALAXY_SERVER="http://127.0.0.1:9/",  # never a collection server
        PATH=f"{bin_dir}:{env.get('PATH', os.defpath)}",
    )
    result = run(
        [str(bin_dir / "ansible-playbook"), "-i", str(inventory_path), str(book), *extra],
        ansible_env,
        timeout=900,
    )
    assert results_file.exists(), result.stdout[-3000:] + result.stderr[-3000:]
    found = json.loads(results_file.read_text())
    results = {
        host: [(changed, failed, outcome) for changed, failed, outcome, _ in items]
        for host, items in found["results"].items()
    }
    result.messages = {
        host: [item[3] for item in items] for host, items in found["results"].items()
    }
    result.tasks = found["tasks"]
    return result.returncode, results, found["stats"], result


def inodes(target):
    return sorted(
        os.stat(p).st_ino for p in glob.glob(f"{target}/lib/python*/site-packages/*.dist-info")
    )


def test_the_fleet_is_updated_once_and_then_left_alone(tmp_path, sample_index, env, ansible):  # noqa: F811
    hosts = fleet(tmp_path, sample_index, env)
    log = tmp_path / "quarn.log"
    python = str(ansible[0] / "python")
    path = inventory(tmp_path, hosts, python, log)

    # Check mode: the prediction, and nothing changed.
    status, results, _, result = playbook(ansible, env, path, "--check")
    assert status == 0, result.stdout[-3000:]
    assert results == {name: [(True, False, "dry-run")] for name in hosts}
    for target in hosts.values():
        assert installed(target / "bin" / "python", env) == BEFORE

    # Each run of the module is one run of the tool: check mode's is the dry run.
    checked = tool_runs(log)
    assert len(checked) == len(hosts) and all(" --if-needed --dry-run" in r for r in checked)

    # The first run updates every environment, in one run of the tool each.
    status, results, stats, result = playbook(ansible, env, path)
    assert status == 0, result.stdout[-3000:]
    assert results == {name: [(True, False, "done")] for name in hosts}
    assert all(stats[name]["changed"] >= 1 and stats[name]["failures"] == 0 for name in hosts)
    for target in hosts.values():
        assert installed(target / "bin" / "python", env) == ALL_LATEST
    updates = tool_runs(log)[len(checked) :]
    assert len(updates) == len(hosts) and all(" --if-needed --yes" in r for r in updates)
    kept = {name: inodes(target) for name, target in hosts.items()}
    log.write_text("")

    # The second, identical run changes nothing: one run of the tool each, which ends
    # before pip's fetch; no removal or installation starts.
    status, results, stats, result = playbook(ansible, env, path)
    assert status == 0, result.stdout[-3000:]
    assert results == {name: [(False, False, "up-to-date")] for name in hosts}
    assert all(stats[name]["changed"] == 0 for name in hosts)
    assert len(tool_runs(log)) == len(checked) + 2 * len(hosts)
    runs = [line for line in log.read_text().splitlines() if " run " in line]
    assert runs and not [line for line in runs if "pip3 download" in line or "uninstall" in line
                         or "pip3 install" in line]  # fmt: skip
    assert {name: inodes(target) for name, target in hosts.items()} == kept

    # Check mode agrees: nothing would change.
    status, results, _, result = playbook(ansible, env, path, "--check")
    assert status == 0, result.stdout[-3000:]
    assert results == {name: [(False, False, "up-to-date")] for name in hosts}


def test_a_host_whose_update_fails_is_restored_and_stops_the_rollout(
    tmp_path,
    sample_index,
    env,  # noqa: F811
    ansible,
):
    # The canary (host1) alone, then batches of half the hosts: host2 fails beside host3,
    # which updates in the same batch; host4's batch never starts. The preflight, in check
    # mode, plans every host first.
    broken = sample_index.url + "/broken/simple/"  # 22.x fails mid-installation
    hosts = fleet(tmp_path, sample_index, env, indexes={"host2": broken}, count=4)
    log = tmp_path / "quarn.log"
    path = inventory(tmp_path, hosts, str(ansible[0] / "python"), log)
    fleet_report = tmp_path / "fleet.json"
    settings = {"quarn_batches": [1, "50%"], "quarn_preflight": True,
                "quarn_fleet_report": str(fleet_report), "quarn_throttle": 2}  # fmt: skip
    status, results, stats, result = playbook(ansible, env, path, "-e", json.dumps(settings))
    assert status != 0
    assert results["host1"] == [(True, False, "dry-run"), (True, False, "done")]
    assert results["host2"] == [(True, False, "dry-run"), (False, True, "failed-restored")]
    assert results["host3"] == [(True, False, "dry-run"), (True, False, "done")]
    assert results["host4"] == [(True, False, "dry-run")]  # planned, never updated
    assert installed(hosts["host1"] / "bin" / "python", env) == ALL_LATEST
    assert installed(hosts["host2"] / "bin" / "python", env) == BEFORE  # restored
    assert installed(hosts["host3"] / "bin" / "python", env) == ALL_LATEST
    assert installed(hosts["host4"] / "bin" / "python", env) == BEFORE  # untouched
    assert "failed-restored: pip could not install" in result.messages["host2"][1]
    assert "PLAY RECAP" in result.stdout
    assert stats["host2"]["failures"] == 1 and stats["host3"]["failures"] == 0
    # The batch that failed is said whole: every changed host, the failed one too.
    assert '"changed so far: host1, host3"' in result.stdout, result.stdout[-3000:]
    assert f'"host3 {hosts["host3"]}: done (changed)"' in result.stdout
    assert f'"host2 {hosts["host2"]}: failed-restored"' in result.stdout

    report = json.loads(fleet_report.read_text())
    assert sorted(report["hosts"]) == ["host1", "host2", "host3"]
    assert report["not_reached"] == ["host4"]
    for name, outcome in (("host1", "done"), ("host2", "failed-restored"), ("host3", "done")):
        (entry,) = report["hosts"][name]["environments"]
        assert entry["venv"] == str(hosts[name]) and entry["outcome"] == outcome
        assert report["hosts"][name]["changed"] is (outcome == "done")
        assert report["hosts"][name]["failed"] is (outcome != "done")
        assert {d["name"]: d["version"] for d in entry["before"]} == BEFORE
        after = ALL_LATEST if outcome == "done" else BEFORE
        assert {d["name"]: d["version"] for d in entry["after"]} == after
        assert entry["started"].endswith("Z") and entry["seconds"] > 0


def test_ansible_doc_shows_the_module(ansible, env):  # noqa: F811
    bin_dir, collections = ansible
    result = run(
        [str(bin_dir / "ansible-doc"), "quarn.fleet.version_update"],
        dict(env, ANSIBLE_COLLECTIONS_PATH=str(collections), ANSIBLE_NOCOLOR="1",
             ANSIBLE_LOCAL_TEMP=str(Path(env["HOME"]) / "ansible-local"), PAGER="cat"),
    )  # fmt: skip
    assert result.returncode == 0, result.stderr
    for option in ("venv", "version", "pre", "executable", "lock_timeout"):
        assert option in result.stdout
    assert "check_mode" in result.stdout and "idempotent" in result.stdout.lower()


def tool_runs(log):
    """The tool's runs so far through the inventory's wrapper, each its arguments."""
    runs = Path(f"{log}.runs")
    return runs.read_text().splitlines() if runs.exists() else []


def module_task(ansible, env, tmp_path, hosts, options, *extra):  # noqa: F811
    """One task of the module on each host's environment, with `options` beside `venv`,
    `executable` and `lock_timeout`: (exit status, [each host's result], the process)."""
    log = tmp_path / "quarn.log"
    path = inventory(tmp_path, hosts, str(ansible[0] / "python"), log)
    book = tmp_path / "task.yml"
    task = dict(
        {"venv": "{{ quarn_envs[0] }}", "executable": "{{ quarn_executable }}",
         "lock_timeout": 30},
        **options,
    )  # fmt: skip
    play = {"hosts": "quarn_hosts", "gather_facts": False,
            "tasks": [{"name": "The module", "quarn.fleet.version_update": task}]}  # fmt: skip
    book.write_text(json.dumps([play]))  # JSON is YAML
    status, _, _, result = playbook(ansible, env, path, *extra, book=book)
    return status, result.tasks, result


def one_host(tmp_path, sample_index, env, *requirements):  # noqa: F811
    target = make_target(tmp_path / "host1", sample_index.simple, env, *requirements)
    return {"host1": target}


def test_a_version_no_package_has_fails_unless_the_play_allows_it(
    tmp_path,
    sample_index,
    env,  # noqa: F811
    ansible,
):
    hosts = one_host(tmp_path, sample_index, env, *PREVIOUS_PINS)
    status, (found,), result = module_task(ansible, env, tmp_path, hosts, {"version": "22.3"})
    assert status != 0, result.stdout[-3000:]
    assert found["failed"] and not found["changed"] and found["outcome"] == "not-available"
    assert found["msg"].endswith("not-available (available: 19.6.0, 19.6.2, 21.1.0, 21.2.0, "
                                 "21.3.0, 22.1.0)"), found["msg"]  # fmt: skip

    status, (found,), result = module_task(
        ansible, env, tmp_path, hosts, {"version": "22.3", "missing": "ok"}
    )
    assert status == 0, result.stdout[-3000:]
    assert not found["failed"] and not found["changed"] and found["outcome"] == "not-available"
    assert installed(hosts["host1"] / "bin" / "python", env) == BEFORE


def test_a_waiting_journal_is_a_change_recovered_first_and_warned(
    tmp_path,
    sample_index,
    env,  # noqa: F811
    ansible,
):
    from test_e2e_safety import killed_during_the_installation

    target, before = killed_during_the_installation(tmp_path, env, sample_index)
    hosts = {"host1": target}
    interrupted = "An earlier update of this environment was interrupted"

    # Check mode: a change, said with what the recovery would put back; nothing is done.
    status, (found,), result = module_task(ansible, env, tmp_path, hosts, {}, "--check")
    assert status == 0, result.stdout[-3000:]
    assert found["changed"] and found["outcome"] == "dry-run", found
    assert "is undone first: it restores quarn 21.1.0, quarn.alpha 21.1.0" in found["msg"]
    assert interrupted in result.stdout + result.stderr  # an Ansible warning
    assert (target / ".quarn.journal").exists()

    # For real: recovered, then updated; the warning said again.
    status, (found,), result = module_task(ansible, env, tmp_path, hosts, {})
    assert status == 0, result.stdout[-3000:]
    assert found["changed"] and found["outcome"] == "done", found
    assert found["report"]["recovered"]["result"] == "restored"
    assert interrupted in result.stdout + result.stderr
    assert not (target / ".quarn.journal").exists()
    assert installed(target / "bin" / "python", env) == ALL_LATEST


@pytest.fixture(scope="session")
def collection_checks(ansible, wheelhouse, tmp_path_factory):
    """ansible-lint in the controller, and a HOME where `ansible-test sanity` finds
    everything offline: a pip configuration that installs from the wheelhouse alone, and
    the pip bootstrap script it would download, as this test's own script over the
    wheelhouse's pip of that version. Returns (the controller's bin directory, HOME)."""
    directory = wheelhouse("ansible-lint")
    bin_dir = ansible[0]
    subprocess.run(
        [str(bin_dir / "python"), "-m", "pip", "install", "-q", "--no-index",
         "--find-links", directory, "ansible-lint"],
        check=True, capture_output=True, timeout=600,
    )  # fmt: skip
    found = subprocess.run(
        [str(bin_dir / "python"), "-c",
         "import ansible_test._internal.python_requirements as r; print(r.__file__)"],
        check=True, capture_output=True, text=True,
    ).stdout.strip()  # fmt: skip
    pip_version = re.search(r"pip='([0-9.]+)'", Path(found).read_text()).group(1)
    wheels = glob.glob(f"{directory}/pip-{pip_version}-*.whl")
    if not wheels:
        pytest.skip(f"build/wheelhouse has no pip {pip_version} for ansible-test: run "
                    "tools/wheelhouse.sh")  # fmt: skip
    sanity_home = tmp_path_factory.mktemp("sanity-home")
    (sanity_home / ".config" / "pip").mkdir(parents=True)
    (sanity_home / ".config" / "pip" / "pip.conf").write_text(
        f"[global]\nno-index = true\nfind-links = {directory}\n"
    )
    cache = sanity_home / ".ansible" / "test" / "cache"
    cache.mkdir(parents=True)
    (cache / f"get_pip_{pip_version.replace('.', '_')}.py").write_text(
        "import sys\n"
        f"sys.path.insert(0, {wheels[0]!r})\n"
        "from pip._internal.cli.main import main\n"
        "drop = ('--no-setuptools', '--no-wheel')\n"
        "sys.exit(main(['install', *[a for a in sys.argv[1:] if a not in drop]]))\n"
    )
    return bin_dir, sanity_home


def test_the_collection_passes_ansible_test_sanity_and_ansible_lint(
    collection_checks,
    tmp_path,
    env,  # noqa: F811
):
    bin_dir, sanity_home = collection_checks
    root = tmp_path / "collections"
    tree = root / "ansible_collections" / "quarn" / "fleet"
    shutil.copytree(ROOT / "ansible", tree, ignore=shutil.ignore_patterns("output", "*.pyc"))
    for argv in (["git", "init", "-q", "."], ["git", "add", "-A"]):
        subprocess.run(argv, cwd=tree, check=True, capture_output=True)
    checks_env = dict(
        env, HOME=str(sanity_home), ANSIBLE_COLLECTIONS_PATH=str(root), NO_COLOR="1",
        PATH=f"{bin_dir}:{env.get('PATH', os.defpath)}",
    )  # fmt: skip
    checks_env.pop("XDG_CONFIG_DIRS", None)
    sanity = subprocess.run(
        [str(bin_dir / "ansible-test"), "sanity", "--python", controller_version(bin_dir)],
        cwd=tree, env=checks_env, capture_output=True, text=True, timeout=900,
    )  # fmt: skip
    assert sanity.returncode == 0, sanity.stdout[-4000:] + sanity.stderr[-4000:]
    assert 'Running sanity test "validate-modules"' in sanity.stdout
    lint = subprocess.run(
        [str(bin_dir / "ansible-lint"), "--offline"],
        cwd=tree, env=checks_env, capture_output=True, text=True, timeout=600,
    )  # fmt: skip
    assert lint.returncode == 0, lint.stdout[-4000:] + lint.stderr[-4000:]
    assert "0 failure(s), 0 warning(s)" in lint.stdout + lint.stderr


def controller_version(bin_dir):
    return subprocess.run(
        [str(bin_dir / "python"), "-c", "import sys; print('%d.%d' % sys.version_info[:2])"],
        check=True, capture_output=True, text=True,
    ).stdout.strip()  # fmt: skip


@pytest.mark.parametrize(
    ("options", "message"),
    [
        ({"lock_timeout": -1}, "lock_timeout must be 0 or more seconds, not -1"),
        ({"version": "22.x"}, "version must be latest or a release such as 21.2, not '22.x'"),
        ({"executable": "quarn-nowhere"},
         "the quarn command quarn-nowhere is not on the host's PATH; set executable to its path"),
        ({"executable": "/nowhere/quarn"},
         "the quarn command /nowhere/quarn does not exist or cannot be run; set executable to "
         "the path of quarn"),
    ],
)  # fmt: skip
def test_arguments_are_refused_in_one_line_before_the_tool_runs(
    tmp_path,
    env,  # noqa: F811
    ansible,
    options,
    message,
):
    hosts = {"host1": tmp_path / "no-environment"}
    status, (found,), result = module_task(ansible, env, tmp_path, hosts, options)
    assert status != 0 and found["failed"], result.stdout[-3000:]
    assert found["msg"] == message
    assert tool_runs(tmp_path / "quarn.log") == []


def test_the_index_options_reach_the_tool_unlogged_and_diff_mode_shows_the_versions(
    tmp_path,
    sample_index,
    env,  # noqa: F811
    ansible,
):
    hosts = one_host(tmp_path, sample_index, env, *PREVIOUS_PINS)
    target = hosts["host1"]
    # No pip.conf on the host: the index is the task's; the password is never shown.
    (target / "pip.conf").unlink()
    secret = "s3cret-of-the-index"
    index = sample_index.simple.replace("://", f"://fleet:{secret}@")
    options = {"index_url": index, "extra_index_urls": [sample_index.simple]}
    want = (
        "quarn 21.1.0\nquarn.alpha 21.1.0\n",
        "quarn 22.1.0\nquarn.alpha 22.1.0\nquarn.beta 22.1.0\nquarn.core 22.1.0\n",
    )

    status, (found,), result = module_task(ansible, env, tmp_path, hosts, options,
                                           "--check", "--diff", "-vvv")  # fmt: skip
    assert status == 0 and found["changed"], result.stdout[-3000:]
    assert (found["diff"]["before"], found["diff"]["after"]) == want
    assert "-quarn 21.1.0" in result.stdout and "+quarn.core 22.1.0" in result.stdout

    status, (found,), result = module_task(ansible, env, tmp_path, hosts, options, "--diff")
    assert status == 0 and found["outcome"] == "done", result.stdout[-3000:]
    assert (found["diff"]["before"], found["diff"]["after"]) == want
    assert installed(target / "bin" / "python", env) == ALL_LATEST
    assert not [run for run in tool_runs(tmp_path / "quarn.log") if "127.0.0.1" in run]
    assert secret not in result.stdout + result.stderr
    first = found["report"]["environment"]["indexes"][0]  # the tool's own reading, redacted
    assert "@127.0.0.1:" in first and secret not in first
