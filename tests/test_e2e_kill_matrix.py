"""End to end, SIGKILL at any moment of the window in which an update has the environment
half changed (from the start of the removal to the end of the listing that verifies the
installation), and the next run on the environment, which must put it back as it was.

Real environments, real pip, and an index on 127.0.0.1 whose answers to the installation
come late, so that the window lasts a few seconds; the wheels carry hundreds of modules
and a blob each, and the two versions' file sets partly differ, so that pip has real work
to leave half done. The window is measured once; each kill comes at a moment drawn
uniformly over it (and a tenth beyond), from a seeded generator: QUARN_TEST_SEED runs the
same moments again, QUARN_TEST_KILLS sets how many (60 by default). The kills alternate
between the tool alone (its pip goes on, orphaned) and the tool with every process it
started. After each one a run `version update 99.0` (a version no package has) must find
the journal the killed run left, restore the previous packages and end in order; the
environment must then be the one before the killed run, file for file as each RECORD
says. A run that had ended before the kill (no journal left) must have left the complete
new set. Every tenth kill, and the last, an ordinary update must then install the new set.

The negative control makes the same kills and deletes the journal before the next run:
the invariant must break, which shows that the matrix can fail.
"""

import base64
import csv
import hashlib
import json
import os
import random
import shutil
import signal
import statistics
import subprocess
import time
from pathlib import Path
from typing import Any, Dict, List, NamedTuple, Optional

import pytest
import sample_index as sample_tools
from conftest import isolated_pip_environment
from packaging.utils import canonicalize_name
from test_e2e import make_target, run
from test_e2e_safety import kept_copies, processes_of, start, update_argv, wait_for, wrap_pip3

pytestmark = pytest.mark.e2e

SEED = int(os.environ.get("QUARN_TEST_SEED") or random.SystemRandom().randrange(2**32))
KILLS = int(os.environ.get("QUARN_TEST_KILLS") or 60)
CONTROL_KILLS = int(os.environ.get("QUARN_TEST_CONTROL_KILLS") or 12)
FULL_UPDATE_EVERY = 10
# How late the index answers each request of the installation (and only of it).
LAG_SECONDS = 0.25

PREVIOUS, NEW = "21.1.0", "22.1.0"
PRODUCT = ("quarn", "quarn.core", "quarn.alpha", "quarn.beta")
STARTING = ("quarn", "quarn.core", "quarn.alpha")  # quarn.beta comes with the update
CANONICAL = {canonicalize_name(name) for name in PRODUCT}
JOURNAL = ".quarn.journal"
INTERRUPTED = "An earlier update of this environment was interrupted"
NO_SUCH_VERSION = "Provided version does not exist or is not available: 99.0"


def payload_wheel(directory: str, name: str, version: str) -> str:
    """Each package but quarn.core needs quarn.core at its own version, so that a mixed
    environment fails `pip check`."""
    requires = [] if name == "quarn.core" else [f"quarn.core=={version}"]
    return sample_tools.make_payload_wheel(directory, name, version, requires=requires)


@pytest.fixture(scope="module")
def payload_index(tmp_path_factory: Any) -> Any:
    """The payload wheels served twice on 127.0.0.1, at once and late: the URLs of both
    simple indexes."""
    root = str(tmp_path_factory.mktemp("payload-index"))
    sample_tools.make_index(root, {n: [PREVIOUS, NEW] for n in PRODUCT}, make=payload_wheel)
    fast = sample_tools.serve(root)
    late = sample_tools.serve(root, latency=LAG_SECONDS)
    yield fast.url + "/simple/", late.url + "/simple/"
    fast.close()
    late.close()


def listing(target: Path, env: Dict[str, str]) -> List[dict]:
    """The environment's full `pip list --format json`, read with its own interpreter."""
    result = run([str(target / "bin" / "python"), "-m", "pip", "list", "--format", "json"], env)
    assert result.returncode == 0, result.stderr
    return sorted(json.loads(result.stdout), key=lambda p: canonicalize_name(p["name"]))


def record_digest(data: bytes, algorithm: str) -> str:
    """A file's hash as RECORD writes it: urlsafe base64 without its padding."""
    digest = hashlib.new(algorithm, data).digest()
    return base64.urlsafe_b64encode(digest).rstrip(b"=").decode()


def is_product_entry(entry: str) -> bool:
    """A site-packages entry of the product: a package (quarn_core), a dist-info or a
    .data directory (quarn_core-22.1.0.dist-info)."""
    return canonicalize_name(entry.split("-", 1)[0]) in CANONICAL


def file_problems(target: Path) -> List[str]:
    """What is wrong with the product's files in site-packages: a `~` entry pip left, a
    file of a RECORD missing or with another hash, a file of the product no RECORD owns."""
    (site,) = target.glob("lib/python*/site-packages")
    problems = [f"{entry} left in site-packages" for entry in os.listdir(site) if entry[:1] == "~"]
    owned = set()
    for dist_info in sorted(site.glob("*.dist-info")):
        if not is_product_entry(dist_info.name):
            continue
        record = dist_info / "RECORD"
        if not record.is_file():
            problems.append(f"{dist_info.name} has no RECORD")
            continue
        with open(record, newline="", encoding="utf-8") as f:
            rows = [row for row in csv.reader(f) if row]
        for row in rows:
            path = os.path.normpath(os.path.join(site, row[0]))
            owned.add(path)
            if not os.path.isfile(path):
                problems.append(f"{row[0]} of {dist_info.name} is missing")
                continue
            if len(row) > 1 and row[1]:
                algorithm, _, expected = row[1].partition("=")
                with open(path, "rb") as f:
                    if record_digest(f.read(), algorithm) != expected:
                        problems.append(f"{row[0]} of {dist_info.name} differs from its RECORD")
    for entry in sorted(os.listdir(site)):
        if not is_product_entry(entry):
            continue
        paths = [site / entry] if (site / entry).is_file() else []
        for root, _, files in os.walk(site / entry):
            paths.extend(Path(root, name) for name in files)
        problems.extend(
            f"{path.relative_to(site)} belongs to no RECORD"
            for path in paths
            if os.path.normpath(path) not in owned
        )
    return problems


def pip_check(target: Path, env: Dict[str, str]) -> List[str]:
    result = run([str(target / "bin" / "python"), "-m", "pip", "check"], env)
    return [] if result.returncode == 0 else [f"pip check: {result.stdout.strip()}"]


def records(log: Path, token: str) -> List[dict]:
    """The pip recorder's events of one run; a line cut short by a kill is skipped."""
    events = []
    if log.exists():
        for line in log.read_text().splitlines():
            try:
                event = json.loads(line)
            except ValueError:
                continue
            if event["run"] == token:
                events.append(event)
    return events


def removal_start(log: Path, token: str) -> Optional[dict]:
    return next(
        (e for e in records(log, token) if e["event"] == "start" and e["argv"][0] == "uninstall"),
        None,
    )


class Outcome(NamedTuple):
    number: int
    mode: str  # "tool" or "run": the tool alone, or every process of the run
    moment: float  # seconds after the removal's start
    step: str  # the journal's step when the killed run was gone, or "no journal"
    warned: bool  # the next run said an earlier update was interrupted
    seconds: float  # how long the next run took
    problems: List[str]

    @property
    def recovered(self) -> bool:
        return not self.problems


class Rig:
    """One environment with the previous packages, a snapshot of it to go back to, the
    pip recorder in place of its pip3, and the window measured on one whole update."""

    def __init__(self, base: Path, fast: str, late: str) -> None:
        self.home = base / "home"
        self.home.mkdir()
        self.env = isolated_pip_environment(self.home, PIP_CACHE_DIR=str(base / "pip-cache"))
        self.env["XDG_CACHE_HOME"] = str(self.home / "cache")
        self.target = make_target(
            base / "target", fast, self.env, *(f"{n}=={PREVIOUS}" for n in STARTING)
        )
        # The installation alone asks the late index: the steps before the removal and the
        # restore (which needs no index) take no longer than they must.
        self.log = wrap_pip3(
            self.target,
            base / "pip3.log",
            before="if argv[:1] == ['install'] and '--find-links' not in argv:\n"
            f"    os.environ['PIP_INDEX_URL'] = {late!r}",
        )
        self.snapshot = base / "target.tar"
        subprocess.run(["tar", "-C", str(base), "-cf", str(self.snapshot), "target"], check=True)
        self.before = listing(self.target, self.env)
        self.after = self._measure()

    def _measure(self) -> List[dict]:
        """One whole update: the window, and the listing of the complete new set."""
        token = "measure"
        result = run(update_argv(self.target, "--yes"), dict(self.env, QUARN_TEST_RUN=token))
        assert result.returncode == 0, result.stdout + result.stderr
        events = records(self.log, token)
        removal = removal_start(self.log, token)
        assert removal is not None, events
        last_listing = [e for e in events if e["event"] == "end" and e["argv"][0] == "list"][-1]
        self.window = last_listing["time"] - removal["time"]
        after = listing(self.target, self.env)
        assert self.new_set_problems(after) == [], after
        self.reset()
        return after

    def new_set_problems(self, found: List[dict]) -> List[str]:
        versions = {canonicalize_name(p["name"]): p["version"] for p in found}
        wanted = {canonicalize_name(n): NEW for n in PRODUCT}
        got = {name: versions.get(name) for name in wanted}
        problems = [] if got == wanted else [f"the new set is not installed: {got}"]
        return problems + file_problems(self.target) + pip_check(self.target, self.env)

    def reset(self) -> None:
        """The environment back to the snapshot, at the same path."""
        shutil.rmtree(self.target)
        subprocess.run(
            ["tar", "-C", str(self.target.parent), "-xf", str(self.snapshot)], check=True
        )

    def environment_problems(self, expected: List[dict]) -> List[str]:
        found = listing(self.target, self.env)
        problems = [] if found == expected else [f"pip list is {found}, not {expected}"]
        if (self.target / JOURNAL).exists():
            problems.append("the journal is still there")
        if kept_copies(self.env):
            problems.append(f"copies left in the cache: {kept_copies(self.env)}")
        return problems + file_problems(self.target) + pip_check(self.target, self.env)

    def kill(self, number: int, moment: float, drop_journal: bool = False) -> Outcome:
        """One update killed `moment` seconds after its removal started, then the next
        run on the environment; the outcome names what did not hold."""
        mode = "tool" if number % 2 == 0 else "run"
        token = f"kill-{SEED}-{number}-{int(drop_journal)}"
        tool = start(update_argv(self.target, "--yes"), dict(self.env, QUARN_TEST_RUN=token))
        where = f"kill {number} ({mode}), {moment:.3f} s after the removal's start"
        removal = wait_for(
            lambda: removal_start(self.log, token) or tool.poll() is not None,
            f"the removal of {where}",
        )
        assert removal is not True, f"{where}: the update ended before its removal"
        time.sleep(max(0.0, removal["time"] + moment - time.time()))
        if tool.poll() is None:
            if mode == "tool":
                os.kill(tool.pid, signal.SIGKILL)
            else:
                kill_every_process_of(token)
        tool.wait(timeout=60)
        wait_for(lambda: not processes_of(token), f"the processes of {where} to end")
        step = journal_step(self.target)
        if drop_journal and step != "no journal":
            (self.target / JOURNAL).unlink()
        # No journal left: the killed run had made the environment consistent, with the
        # new set (the journal is there from before the removal until then).
        expected = self.before if step != "no journal" else self.after
        began = time.monotonic()
        result = run(
            update_argv(self.target, "99.0", "--yes"),
            dict(self.env, QUARN_TEST_RUN=token + "-next"),
        )
        seconds = time.monotonic() - began
        said = result.stdout + result.stderr
        problems = [] if result.returncode == 0 else [f"status {result.returncode}"]
        if NO_SUCH_VERSION not in said:
            problems.append("the next run did not say that 99.0 does not exist")
        warned = INTERRUPTED in said
        if step != "no journal" and not drop_journal and not warned:
            problems.append("the next run did not name the interrupted update")
        problems += self.environment_problems(expected)
        if problems:
            problems.append(f"the next run said:\n{said}")
        return Outcome(number, mode, moment, step, warned, seconds, problems)


def kill_every_process_of(token: str) -> None:
    """SIGKILL to every live process of the run (the tool and what it started), until
    none is left."""
    while True:
        victims = [pid for pid, _ in processes_of(token)]
        if not victims:
            return
        for pid in victims:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


def journal_step(target: Path) -> str:
    try:
        text = (target / JOURNAL).read_text()
    except FileNotFoundError:
        return "no journal"
    try:
        return str(json.loads(text).get("step") or "(no step)")
    except (ValueError, AttributeError):
        return "unreadable journal"


@pytest.fixture(scope="module")
def rig(tmp_path_factory: Any, payload_index: Any) -> Rig:
    fast, late = payload_index
    return Rig(tmp_path_factory.mktemp("kill-matrix"), fast, late)


def moments(window: float, count: int) -> List[float]:
    generator = random.Random(SEED)
    return [generator.uniform(0.0, window * 1.1) for _ in range(count)]


def summary(outcomes: List[Outcome], title: str) -> str:
    """A table of the kills by the step they came at and by their kind: how many, how
    many recovered, how many named the interrupted update, and the next run's times."""
    lines = [title, ""]
    header = f"{'step':<16}{'kill':<6}{'kills':>6}{'recovered':>11}{'warned':>8}"
    header += f"{'next run s (min/median/max)':>30}"
    lines += [header, "-" * len(header)]
    groups: Dict[tuple, List[Outcome]] = {}
    for outcome in outcomes:
        groups.setdefault((outcome.step, outcome.mode), []).append(outcome)
        groups.setdefault(("all", ""), []).append(outcome)
    order = ["removal", "installation", "restore", "no journal", "all"]
    rank = lambda key: (order.index(key[0]) if key[0] in order else 3.5, key[1])  # noqa: E731
    for (step, mode), group in sorted(groups.items(), key=lambda item: rank(item[0])):
        times = [o.seconds for o in group]
        figures = f"{min(times):.2f} / {statistics.median(times):.2f} / {max(times):.2f}"
        lines.append(
            f"{step:<16}{mode:<6}{len(group):>6}{sum(o.recovered for o in group):>11}"
            f"{sum(o.warned for o in group):>8}{figures:>30}"
        )
    return "\n".join(lines) + "\n"


def report(outcomes: List[Outcome], title: str, path: Path) -> None:
    """The summary, printed and written to `path`, with each kill beside it."""
    text = summary(outcomes, title)
    path.write_text(text)
    kills = path.with_suffix(".kills.tsv")
    kills.write_text(
        "kill\tmode\tmoment_s\tstep\twarned\trecovered\tnext_run_s\n"
        + "".join(f"{o.number}\t{o.mode}\t{o.moment:.3f}\t{o.step}\t{o.warned}\t"
                  f"{o.recovered}\t{o.seconds:.2f}\n" for o in outcomes)
    )  # fmt: skip
    print(f"\n{text}(written to {path}; each kill in {kills})")


def test_a_killed_update_is_put_back_by_the_next_run(rig: Rig, tmp_path: Path) -> None:
    rig.reset()
    outcomes: List[Outcome] = []
    failures: List[str] = []
    header = f"seed {SEED}, window {rig.window:.2f} s"
    for number, moment in enumerate(moments(rig.window, KILLS)):
        outcome = rig.kill(number, moment)
        outcomes.append(outcome)
        if outcome.problems:
            failures.append(f"{header}, kill {number} ({outcome.mode}) at {moment:.3f} s "
                            f"after the removal's start, step {outcome.step}:\n"
                            + "\n".join(outcome.problems))  # fmt: skip
            rig.reset()
        if (number + 1) % FULL_UPDATE_EVERY == 0 or number == KILLS - 1:
            token = f"full-{SEED}-{number}"
            result = run(update_argv(rig.target, "--yes"), dict(rig.env, QUARN_TEST_RUN=token))
            problems = [] if result.returncode == 0 else [f"status {result.returncode}"]
            problems += rig.new_set_problems(listing(rig.target, rig.env))
            if problems:
                failures.append(f"{header}, the update after kill {number}:\n"
                                + "\n".join(problems) + "\n" + result.stdout + result.stderr)  # fmt: skip
            rig.reset()
        elif outcome.step == "no journal":
            rig.reset()  # the killed run had installed the new set
    report(outcomes, f"kill matrix: {KILLS} kills, {header}", tmp_path / "kill-matrix.txt")
    assert not failures, "\n\n".join(failures)


def test_the_matrix_fails_without_the_journal(rig: Rig, tmp_path: Path) -> None:
    """The same kills, with the journal deleted before the next run: the environment is
    then not put back, in one case at least."""
    rig.reset()
    outcomes: List[Outcome] = []
    for number, moment in enumerate(moments(rig.window, CONTROL_KILLS)):
        outcomes.append(rig.kill(number, moment, drop_journal=True))
        rig.reset()
    title = f"negative control: {CONTROL_KILLS} kills, journal deleted, seed {SEED}"
    report(outcomes, title, tmp_path / "control.txt")
    broken = [o for o in outcomes if o.step != "no journal" and not o.recovered]
    assert broken, f"seed {SEED}: no kill broke the environment without its journal"
