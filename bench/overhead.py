"""The tool's own time: everything a `quarn version update` spends outside pip.

    python bench/overhead.py [--runs 15] [--bare-runs 5]

The whole command runs against a target environment whose `pip3` is a stub in the
target's own interpreter: for the listing it sleeps as long as a real listing takes and
answers with the target's packages, as the removal and the installation left them; pip's
fetch does nothing. The same stub calls are also run directly (no tool), interleaved with
the tool's runs, each from the same starting state; the difference of the two medians is
the tool's own time. It is divided by the bare real pip commands (list, uninstall,
install) on the sample wheels, median of `--bare-runs`.

Everything runs against the sample index served on 127.0.0.1 by a process of its own, with
pip kept from the machine's settings; no run asks a public index.
"""

import argparse
import json
import re
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import time
from pathlib import Path
from typing import Callable, Dict, List, Sequence

ROOT = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT / "tools"), str(ROOT / "tests")]

import sample_index  # noqa: E402
from conftest import isolated_pip_environment  # noqa: E402

PYTHON = sys.executable
QUARN = str(Path(sysconfig.get_path("scripts")) / "quarn")
OLD = ["quarn==21.1.0", "quarn.alpha==21.1.0"]
NEW = ["quarn==22.1.0", "quarn.core==22.1.0", "quarn.alpha==22.1.0", "quarn.beta==22.1.0"]
# The three commands the tool runs for that update, as pip's argv.
BARE = [
    ["list", "--disable-pip-version-check", "--format", "json"],
    ["uninstall", "--yes", "quarn", "quarn.alpha"],
    ["install", "--disable-pip-version-check"] + NEW,
]

STUB = """\
import time
started = time.time()
import json, os, sys
# A stand-in for pip: the listing sleeps as long as a real one and answers with what the
# removal and the installation left (kept in STUB_STATE); the rest only records its
# arguments (and when its own work began and ended).
state = os.environ["STUB_STATE"]
def listed():
    if os.path.exists(state):
        with open(state) as f:
            return json.load(f)
    return json.loads(os.environ["STUB_LISTING"])
action, words = sys.argv[1], [w for w in sys.argv[2:] if not w.startswith("-")]
if action == "list":
    time.sleep(float(os.environ["STUB_LIST_SECONDS"]))
    sys.stdout.write(json.dumps(listed()))
elif action in ("uninstall", "install"):
    pins = [w.split("==") for w in words if "==" in w] if action == "install" else []
    gone = {p[0] for p in pins} | (set(words) if action == "uninstall" else set())
    records = [r for r in listed() if r["name"] not in gone]
    with open(state, "w") as f:
        json.dump(records + [{"name": n, "version": v} for n, v in pins], f)
with open(os.environ["STUB_CALLS"], "a") as calls:
    calls.write(json.dumps([sys.argv[1:], started, time.time()]) + "\\n")
"""


def say(line: str = "") -> None:
    print(line, flush=True)


def seconds(fn: Callable[[], object]) -> float:
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def ms(value: float) -> str:
    return f"{value * 1000:7.1f} ms"


def run(argv: Sequence[str], env: Dict[str, str], check: bool = True) -> str:
    result = subprocess.run(list(argv), env=env, capture_output=True, text=True)
    if check and result.returncode != 0:
        raise RuntimeError(f"{argv} failed: {result.stderr.strip()}")
    return result.stdout


def make_target(path: Path, index: str, with_pip: bool) -> Path:
    argv = [PYTHON, "-m", "venv"] + ([] if with_pip else ["--without-pip"]) + [str(path)]
    subprocess.run(argv, check=True)
    (path / "pip.conf").write_text(f"[global]\nindex-url = {index}\n")
    return path


def bare_pip(home: Path, index: str, work: Path, repeat: int) -> Dict[str, float]:
    """The median time of each real pip command of the update, run directly."""
    env = isolated_pip_environment(home)
    target = make_target(work / "real", index, with_pip=True)
    pip = str(target / "bin" / "pip3")
    times: Dict[str, List[float]] = {argv[0]: [] for argv in BARE}
    for _ in range(repeat):
        run([pip, "uninstall", "-q", "--yes"] + [r.split("==")[0] for r in NEW], env, False)
        run([pip, "install", "-q"] + OLD, env)
        for argv in BARE:
            times[argv[0]].append(seconds(lambda argv=argv: run([pip] + argv, env)))
    listing = run([pip] + BARE[0], env)
    medians = {name: statistics.median(values) for name, values in times.items()}
    medians["listing"] = listing  # type: ignore[assignment]
    return medians


def stub_target(work: Path, index: str, listing: str, list_seconds: float, env: dict) -> Path:
    target = make_target(work / "stub", index, with_pip=False)
    stub = target / "bin" / "pip3"
    stub.write_text(f"#!{target / 'bin' / 'python'}\n" + STUB)
    stub.chmod(0o755)
    env.update(
        STUB_CALLS=str(work / "calls"),
        STUB_STATE=str(work / "stub-state.json"),
        STUB_LISTING=listing,
        STUB_LIST_SECONDS=f"{list_seconds:.4f}",
    )
    return target


def child_median(code: str, repeat: int, env: Dict[str, str]) -> float:
    return statistics.median(
        seconds(lambda: run([PYTHON, "-c", code], env)) for _ in range(repeat)
    )


PHASES = """\
import gc, json, sys, time
gc.disable()  # as the console command runs
marks = [time.perf_counter()]
from quarn.cli import main
marks.append(time.perf_counter())
from quarn.cli import options, startup
parser, commands = options.build_parser()
marks.append(time.perf_counter())
args = parser.parse_args(["--venv", sys.argv[1], "version", "update", "--yes"])
run = options.settings(args)
startup.check_environment(args.location)
startup.check_update(args.location)
holder = startup.take_lock(args.location, run.lock_timeout)
marks.append(time.perf_counter())
print(json.dumps([b - a for a, b in zip(marks, marks[1:])]))
"""
PHASE_LABELS = [
    "    import quarn.cli.main",
    "    the parsers, with the command module and the index (options.build_parser)",
    "    reading the line, the environment's check, the update's refusals and its lock",
]


def phase_times(target: Path, env: Dict[str, str], repeat: int) -> Dict[str, float]:
    """The main thread's start-up phases before the listing, timed in fresh interpreters."""
    samples = [json.loads(run([PYTHON, "-c", PHASES, str(target)], env)) for _ in range(repeat)]
    return {
        label: statistics.median(sample[i] for sample in samples)
        for i, label in enumerate(PHASE_LABELS)
    }


def import_breakdown(env: Dict[str, str], code: str, after: str = "") -> List[str]:
    """The slowest top-level imports of `code` in a fresh interpreter (python -X importtime),
    leaving out those that `after` (run first) already made."""
    err = subprocess.run(
        [PYTHON, "-X", "importtime", "-c", f"{after}\nimport sys\nsys.stderr.write('---\\n')\n{code}"],
        env=env, capture_output=True, text=True,
    ).stderr.split("---\n", 1)[1]  # fmt: skip
    rows = []
    for line in err.splitlines():
        match = re.match(r"import time:\s+(\d+) \|\s+(\d+) \|( *)(\S+)", line)
        if match and len(match.group(3)) <= 3:  # top level and one below
            rows.append((int(match.group(2)), match.group(3), match.group(4)))
    rows.sort(reverse=True)
    return [f"    {us / 1000:6.1f} ms  {' ' * (len(pad) - 1)}{name}" for us, pad, name in rows[:8]]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=15, help="interleaved runs (default 15)")
    parser.add_argument("--bare-runs", type=int, default=5, help="real pip runs (default 5)")
    options = parser.parse_args()
    work = Path(tempfile.mkdtemp(prefix="quarn-overhead-"))
    home = work / "home"
    home.mkdir()
    sample_index.make_index(str(work / "index"))
    with sample_index.serving_process(str(work / "index")) as url:
        return measure(options, work, home, url)


def measure(options: argparse.Namespace, work: Path, home: Path, index: str) -> int:
    say("The tool's own time: `quarn --venv T version update --yes` with a stub pip3")
    bare = bare_pip(home, index, work, options.bare_runs)
    listing = bare.pop("listing")  # type: ignore[arg-type]
    bare_total = sum(bare.values())
    say(f"  bare real pip commands (median of {options.bare_runs}): "
        + ", ".join(f"{name} {ms(t).strip()}" for name, t in bare.items())
        + f"; together {ms(bare_total).strip()}")  # fmt: skip

    env = isolated_pip_environment(home)
    target = stub_target(work, index, listing, bare["list"], env)
    calls_file = work / "calls"
    stub = str(target / "bin" / "pip3")

    state = Path(env["STUB_STATE"])

    def tool() -> None:
        state.unlink(missing_ok=True)  # each run starts from the same packages
        run([QUARN, "--venv", str(target), "version", "update", "--yes"], env)

    # The exact stub calls the tool makes.
    calls_file.write_text("")
    tool()
    recorded = [json.loads(line)[0] for line in calls_file.read_text().splitlines()]

    def calls() -> List[list]:
        return [json.loads(line) for line in calls_file.read_text().splitlines()]

    def tool_segments() -> List[float]:
        """The tool's run cut at its stub calls: before the first, between each two, after
        the last."""
        calls_file.write_text("")
        launched = time.time()
        tool()
        ended = time.time()
        spans = [(start, end) for _, start, end in calls()]
        gaps = [b[0] - a[1] for a, b in zip(spans, spans[1:])]
        return [spans[0][0] - launched, *gaps, ended - spans[-1][1]]

    def direct_segments() -> List[float]:
        """The same stub calls run directly, cut the same way: each gap holds the stub's
        start of the next call and its exit from the one before."""
        calls_file.write_text("")
        state.unlink(missing_ok=True)
        times = []
        for argv in recorded:
            launched = time.time()
            run([stub] + argv, env)
            times.append((launched, time.time()))
        spans = [(start, end) for _, start, end in calls()]
        gaps = [
            (spans[k][0] - times[k][0]) + (times[k - 1][1] - spans[k - 1][1])
            for k in range(1, len(spans))
        ]
        return [spans[0][0] - times[0][0], *gaps, times[-1][1] - spans[-1][1]]

    tools: List[float] = []
    directs: List[float] = []
    cuts: List[List[float]] = []
    for i in range(options.runs):
        pair: Dict[str, List[float]] = {}
        order = [("tool", tool_segments), ("direct", direct_segments)]
        for name, fn in order if i % 2 else order[::-1]:
            start = time.perf_counter()
            pair[name] = fn()
            (tools if name == "tool" else directs).append(time.perf_counter() - start)
        cuts.append([t - d for t, d in zip(pair["tool"], pair["direct"])])
    t_tool, t_direct = map(statistics.median, (tools, directs))
    own = t_tool - t_direct
    say(f"  stub calls the tool made: {len(recorded)} ({', '.join(a[0] for a in recorded)})")
    say(f"  whole command {ms(t_tool)}   the same stub calls run directly {ms(t_direct)}"
        f"   (medians of {options.runs}, interleaved)")  # fmt: skip
    say(f"  the tool's own time {ms(own)} = {100 * own / bare_total:.1f}% of the bare pip"
        f" commands (target: at most 3%)")  # fmt: skip

    say(
        "\n  where it goes (medians of the tool's run minus the same stub calls, cut at each call):"
    )
    segments = [statistics.median(cut[i] for cut in cuts) for i in range(len(cuts[0]))]
    start = statistics.median(
        seconds(lambda: run([PYTHON, "-c", "pass"], env)) for _ in range(options.runs)
    )
    phases = phase_times(target, env, options.runs)
    rows = [("until pip starts listing", segments[0])]
    rows.append(("  of which the interpreter's start and exit (python -c pass)", start))
    rows += [(label, value) for label, value in phases.items()]
    names = [argv[0] for argv in recorded]
    between = {1: ", the plan, the tables, the copies", 2: ", the fetched metadata read"}
    for k in range(1, len(names)):
        rows.append((f"from the {names[k - 1]}'s end to the {names[k]} (bash sourcing activate"
                     f"{between.get(k, '')})", segments[k]))  # fmt: skip
    rows.append((f"from the last {names[-1]}'s end to the tool's end (the check, the last"
                 " lines, the exit)", segments[-1]))  # fmt: skip
    for label, value in rows:
        say(f"    {ms(value)}  {label}")
    first = "from quarn.cli import main, options"
    say("\n  slowest imports until pip starts listing (python -X importtime, cumulative):")
    for line in import_breakdown(env, first):
        say(line)
    say("  of which the parsers, the command module and the index:")
    for line in import_breakdown(env, "options.build_parser()", after=first):
        say(line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
