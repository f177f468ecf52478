#!/usr/bin/python
# Copyright: (c) Quarn developers
# SPDX-License-Identifier: MIT (see the collection's LICENSE)
"""The Ansible module quarn.fleet.version_update: `quarn version update` on one virtual
environment, idempotent and with check mode, returning the tool's own report."""

DOCUMENTATION = r"""
---
module: version_update
short_description: Update the Quarn packages of a virtual environment
description:
  - Runs C(quarn --venv VENV version update) with C(--report -) and returns the report the
    tool writes, whatever the ending.
  - Idempotent, in one run of the tool. A real run is C(update --yes --if-needed); the tool
    itself ends before pip's fetch, with the outcome C(up-to-date) and C(changed=false),
    when every target is installed at its version (none editable), nothing would be
    removed and not put back, no interrupted update's journal waits, and the product's
    requirements are met. Otherwise it updates, verified, as always.
  - In check mode the one run is C(--dry-run --if-needed), and C(changed) is false when the
    tool says C(up-to-date), true when it would update.
  - An update that fails, restored or not, or that start-up refuses, fails the task with the
    report's words. So does a version that no package has, with the versions there are,
    unless O(missing=ok).
  - An environment whose last update was interrupted (its journal waits) is always a
    change; the update undoes the interrupted one first, and check mode says what that
    would restore. Every warning of the tool's report is an Ansible warning.
version_added: "0.1.0"
author:
  - Quarn developers (@quarn)
options:
  venv:
    description: The virtual environment to update (C(--venv)).
    type: path
    required: true
  version:
    description: The release to update to; C(21.2) means the newest 21.2.x.
    type: str
    default: latest
  pre:
    description: Let pre-releases and development releases count (C(--pre)).
    type: bool
    default: false
  missing:
    description:
      - What a O(version) that no package has does. V(fail) fails the task with the
        versions there are; V(ok) lets the play go on with C(changed=false), for a play
        that may ask for a release some environments' indexes do not have yet.
    type: str
    choices: [fail, ok]
    default: fail
  index_url:
    description:
      - The index pip reads, given to the tool as C(PIP_INDEX_URL) in its environment (never
        on its command line), so that a fleet needs no pip configuration file on each host.
      - Not logged, since it may hold a password.
    type: str
  extra_index_urls:
    description:
      - More indexes, given to the tool as C(PIP_EXTRA_INDEX_URL) (space-separated).
      - Not logged, since they may hold passwords.
    type: list
    elements: str
  executable:
    description: The C(quarn) command to run, a path or a name on C(PATH).
    type: str
    default: quarn
  lock_timeout:
    description: Seconds to wait while another quarn run works on the same environment.
    type: float
    default: 300
attributes:
  check_mode:
    support: full
    description: The tool's C(--dry-run); nothing is changed.
  diff_mode:
    support: full
    description: The product's packages and versions before and after, from the plan in
      check mode, from the report for real.
notes:
  - The report's fields are documented in the tool's README; its outcome is one of done,
    up-to-date, declined, not-available, dry-run, refused, failed-restored,
    failed-not-restored, interrupted-restored, interrupted-not-restored.
"""

EXAMPLES = r"""
- name: Update an environment to the newest release
  quarn.fleet.version_update:
    venv: /srv/envs/work

- name: Hold an environment at the newest 21.2.x, with a quarn of its own
  quarn.fleet.version_update:
    venv: /srv/envs/legacy
    version: "21.2"
    executable: /opt/quarn/bin/quarn
    lock_timeout: 60
  register: update

- name: Show what it installed
  ansible.builtin.debug:
    var: update.report.after
"""

RETURN = r"""
msg:
  description: What happened, in the report's words (the environment, the outcome, the error).
  type: str
  returned: when the tool wrote a report, and on a failure
  sample: "quarn version update of /srv/envs/work: done"
outcome:
  description:
    - The report's outcome word (see the tool's README for each).
  type: str
  returned: when the tool wrote a report
  sample: done
up_to_date:
  description: Whether the environment was already as the update would leave it (the tool's
    outcome C(up-to-date)).
  type: bool
  returned: when the tool wrote a report of an update or its plan
rc:
  description: The tool's exit status.
  type: int
  returned: on a failure
  sample: 1
stderr:
  description: What the tool wrote on standard error (its lines and pip's output).
  type: str
  returned: on a failure
report:
  description: >-
    The report of the tool's run (the dry run's in check mode), as the tool's
    C(report.schema.json) describes it.
  type: dict
  returned: when the tool wrote a report
  contains:
    schema:
      description: The report's schema version.
      type: int
      sample: 1
    tool:
      description: The tool's C(name) and C(version).
      type: dict
    environment:
      description: The environment's C(path), its C(python) and the C(indexes) pip uses.
      type: dict
    request:
      description: What was asked, C(venv), C(version), C(pre), C(yes) and C(dry_run).
      type: dict
    outcome:
      description: How the run ended, in one word.
      type: str
      sample: done
    status:
      description: The tool's exit status.
      type: int
    signal:
      description: The signal that ended the run, or null.
      type: str
    error:
      description: The error line's text, or null.
      type: str
    changed:
      description: Whether any distribution of the environment differs from before the run.
      type: bool
    plan:
      description: What is C(removed) and C(installed) (C(from) the version a dependency had), or null.
      type: dict
    available:
      description: The versions there are, when the one asked for has no package; else null.
      type: list
      elements: str
    restore:
      description: Whether a restore C(started), whether it C(restored) and its C(differences).
      type: dict
    before:
      description: The product's distributions before the run (C(name), C(version)).
      type: list
      elements: dict
    after:
      description: The product's distributions at the end of the run.
      type: list
      elements: dict
    copies:
      description: The kept copies' C(directory) and C(restore_command), or null.
      type: dict
    conflicts:
      description: Requirements of installed distributions that the update left unmet.
      type: list
      elements: dict
    recovered:
      description: An interrupted update this run undid first, or null.
      type: dict
    warnings:
      description: Each warning the run said.
      type: list
      elements: str
    steps:
      description: Each step reached, with its time.
      type: list
      elements: dict
"""

import json  # noqa: E402
import os  # noqa: E402
import re  # noqa: E402

from ansible.module_utils.basic import AnsibleModule  # noqa: E402

# "latest", or a release as the tool reads one (21.2, 21.2.4, 22.1rc1, 21.2.post1...).
VERSION = re.compile(
    r"^(latest|v?\d+(\.\d+)*([-_.]?(a|b|c|rc|alpha|beta|pre|preview)\d*)?"
    r"([-_.]?(post|rev|r)\d*)?([-_.]?dev\d*)?)$",
    re.IGNORECASE,
)


def _canonical(name):
    return "".join("-" if c in "._-" else c for c in name.lower())


def check_arguments(module):
    """What the tool would refuse only after it started, said first and in one line; the
    executable found as Ansible finds a command (the task's PATH and the sbin directories)."""
    params = module.params
    if not params["lock_timeout"] >= 0:
        module.fail_json(msg=f"lock_timeout must be 0 or more seconds, not "
                             f"{format(params['lock_timeout'], 'g')}")  # fmt: skip
    if not VERSION.match(params["version"] or "latest"):
        module.fail_json(msg=f"version must be latest or a release such as 21.2, not "
                             f"{params['version']!r}")  # fmt: skip
    executable = params["executable"]
    if os.sep in executable:
        if not (os.path.isfile(executable) and os.access(executable, os.X_OK)):
            module.fail_json(msg=f"the quarn command {executable} does not exist or cannot "
                                 "be run; set executable to the path of quarn")  # fmt: skip
        return executable
    found = module.get_bin_path(executable)
    if found is None:
        module.fail_json(msg=f"the quarn command {executable} is not on the host's PATH; "
                             "set executable to its path")  # fmt: skip
    return found


def run_quarn(module, quarn, dry_run):
    params = module.params
    argv = [quarn, "--venv", params["venv"], "--lock-timeout",
            format(params["lock_timeout"], "g"), "--report", "-", "version", "update"]  # fmt: skip
    if params["version"] and params["version"] != "latest":
        argv.append(params["version"])
    if params["pre"]:
        argv.append("--pre")
    # --if-needed: the tool itself ends before pip's fetch when there is nothing to do.
    argv += ["--if-needed", "--dry-run" if dry_run else "--yes"]
    # The index goes in the environment: a command line is seen by every user of the host.
    indexes = {}
    if params["index_url"]:
        indexes["PIP_INDEX_URL"] = params["index_url"]
    if params["extra_index_urls"]:
        indexes["PIP_EXTRA_INDEX_URL"] = " ".join(params["extra_index_urls"])
    rc, out, err = module.run_command(argv, environ_update=indexes)
    try:
        report = json.loads(out)
    except ValueError:
        lines = [line for line in err.splitlines() if line.strip()]
        module.fail_json(
            msg=f"quarn wrote no report (exit status {rc}): "
            + (lines[-1] if lines else "no output"),
            rc=rc, stdout=out, stderr=err, cmd=argv,
        )  # fmt: skip
    return report, rc, err


def words(report):
    error = f": {report['error']}" if report.get("error") else ""
    return f"quarn version update of {report['environment']['path']}: {report['outcome']}{error}"


def listed(distributions):
    """The product's distributions as the diff shows them, one "name version" a line."""
    return "".join(f"{d['name']} {d['version']}\n"
                   for d in sorted(distributions, key=lambda d: _canonical(d["name"])))  # fmt: skip


def planned_diff(report):
    """(before, after) as the dry run's plan would leave the environment: the product's
    distributions and each dependency pip replaces at its version before; then what the
    plan removes or replaces gone, and everything it installs at its version."""
    plan = report.get("plan") or {"removed": [], "installed": []}
    before = {_canonical(d["name"]): d for d in report.get("before") or ()}
    for entry in plan["installed"]:
        if entry.get("from") is not None:
            before[_canonical(entry["name"])] = {"name": entry["name"], "version": entry["from"]}
    after = dict(before)
    for entry in plan["removed"]:
        after.pop(_canonical(entry["name"]), None)
    for entry in plan["installed"]:
        after[_canonical(entry["name"])] = {"name": entry["name"], "version": entry["version"]}
    return list(before.values()), list(after.values())


def diff_of(report, check_mode):
    if check_mode:
        before, after = planned_diff(report)
    else:
        before, after = report.get("before") or (), report.get("after") or ()
    path = report["environment"]["path"]
    return {"before_header": f"{path} (before)", "after_header": f"{path} (after)",
            "before": listed(before), "after": listed(after)}  # fmt: skip


def warn_all(module, report):
    """Every warning the run said reaches Ansible as a warning, as said."""
    for text in report.get("warnings") or ():
        module.warn(text)


def recovery_words(recovered):
    """What an interrupted update's recovery does (or, in check mode, would do) first."""
    packages = ", ".join(f"{p['name']} {p['version']}" for p in recovered.get("packages") or ())
    what = f"restores {packages}" if packages else "removes what it installed"
    return (f"an update interrupted during the {recovered['step']} (process "
            f"{recovered['pid']}) is undone first: it {what}")  # fmt: skip


def main():
    module = AnsibleModule(
        argument_spec=dict(
            venv=dict(type="path", required=True),
            version=dict(type="str", default="latest"),
            pre=dict(type="bool", default=False),
            missing=dict(type="str", default="fail", choices=["fail", "ok"]),
            index_url=dict(type="str", no_log=True),
            extra_index_urls=dict(type="list", elements="str", no_log=True),
            executable=dict(type="str", default="quarn"),
            lock_timeout=dict(type="float", default=300),
        ),
        supports_check_mode=True,
    )
    quarn = check_arguments(module)
    # One run of the tool: the update (the dry run in check mode), which ends at once when
    # there is nothing to do; no plan is carried from one run of the tool to another.
    report, rc, err = run_quarn(module, quarn, dry_run=module.check_mode)
    warn_all(module, report)
    # A status other than 0 is a run that failed, was refused or was interrupted: the
    # report's status says so for every outcome, so no list of outcome words is kept here.
    if report["status"] != 0:
        module.fail_json(msg=words(report), changed=report["changed"],
                         outcome=report["outcome"], report=report, rc=rc, stderr=err)  # fmt: skip
    if report.get("available") is not None:  # no package has the version asked for
        message = f"{words(report)} (available: {', '.join(report['available']) or 'none'})"
        if module.params["missing"] == "ok":
            module.exit_json(changed=False, outcome=report["outcome"], report=report,
                             msg=message)  # fmt: skip
        module.fail_json(msg=message, changed=False, outcome=report["outcome"],
                         report=report, rc=rc, stderr=err)  # fmt: skip
    current = report["outcome"] == "up-to-date"
    recovered = report.get("recovered")
    message = words(report)
    if recovered is not None:
        message += f"; {recovery_words(recovered)}"
    if module.check_mode:
        # The dry run goes on to its plan only when the update would run.
        changed = report["outcome"] == "dry-run"
    else:
        # An update that ran removed and installed, even the same versions; undoing an
        # interrupted update is a change too.
        changed = report["changed"] or report["outcome"] == "done" or recovered is not None
    result = dict(changed=changed, up_to_date=current, outcome=report["outcome"],
                  report=report, msg=message)  # fmt: skip
    if module._diff and changed:
        result["diff"] = diff_of(report, check_mode=module.check_mode)
    module.exit_json(**result)


if __name__ == "__main__":
    main()
