"""A whole verified update against the pip commands it stands for (figures, not tests).

    python bench/update.py [--rounds 15]

On a default virtual environment (`python3 -m venv`, with the setuptools it installs)
holding quarn and quarn.alpha 21.1.0, three ways to reach 22.1 from the sample index
served on 127.0.0.1 by a process of its own:

- the update: `quarn --venv T version update 22.1 --yes --log FILE`, which lists, looks
  the versions up, has pip fetch the pins, copies what it removes, keeps its journal,
  removes, installs and lists again to verify;
- the careful commands a user runs by hand for the same guarantee: `pip3 list --format
  json`, `pip3 install --dry-run --quiet --report - PINS`, `pip3 uninstall --yes NAMES`,
  `pip3 install PINS`, `pip3 list --format json`;
- the bare commands the update stands for: list, uninstall, install.

Paired and interleaved (one of each in every round, the order turning), each from the
same starting state: the environment is put back to the old versions between runs,
outside the time measured. Medians of the rounds, the ratios of the update to the careful
and to the bare commands, and where the update's time goes, read from its log's times.
pip is kept from the machine's settings; no run asks a public index.
"""

import argparse
import datetime
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import time
from pathlib import Path
from typing import Callable, Dict, List, Sequence, Tuple

ROOT = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT / "tools"), str(ROOT / "tests")]

import sample_index  # noqa: E402
from conftest import isolated_pip_environment  # noqa: E402

PYTHON = sys.executable
QUARN = str(Path(sysconfig.get_path("scripts")) / "quarn")
OLD = ["quarn==21.1.0", "quarn.alpha==21.1.0"]
NEW = ["quarn==22.1.0", "quarn.core==22.1.0", "quarn.alpha==22.1.0", "quarn.beta==22.1.0"]
REMOVED = ["quarn", "quarn.alpha"]
TARGET = 0.80  # the update's time, at most this share of the careful commands'

CAREFUL = [
    ["list", "--format", "json"],
    ["install", "--dry-run", "--quiet", "--report", "-", *NEW],
    ["uninstall", "--yes", *REMOVED],
    ["install", *NEW],
    ["list", "--format", "json"],
]
BARE = [CAREFUL[0], CAREFUL[2], CAREFUL[3]]

# Where the update's time goes: each span of its log, from one mark to the next. A mark is
# the first log line, after the one before, that starts with the kind and holds the text.
MARKS: List[Tuple[str, str, str]] = [
    ("start-up (until pip lists)", "run", "pip3 list"),
    ("listing", "listed", ""),
    ("lookup and the plan", "run", "pip3 download"),
    ("pip's fetch of the pins", "exit", ""),
    ("copies and journal", "run", "pip3 uninstall"),
    ("removal", "exit", ""),
    ("to the installation", "run", "pip3 install"),
    ("installation", "exit", ""),
    ("to the verification", "run", "pip3 list"),
    ("verification (listing again)", "listed", ""),
]
END_LABEL = "the last lines and the exit"


def say(line: str = "") -> None:
    print(line, flush=True)


def ms(value: float) -> str:
    return f"{value * 1000:7.1f} ms"


def run(argv: Sequence[str], env: Dict[str, str]) -> None:
    result = subprocess.run(list(argv), env=env, capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)} failed: {result.stderr.strip()[-2000:]}")


def timed(fn: Callable[[], object]) -> float:
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def log_spans(log: Path, launched: float, ended: float) -> Dict[str, float]:
    """The update's time cut at the marks of its log (wall-clock times to the millisecond)."""
    times: List[float] = []
    lines = log.read_text().splitlines()
    at = 0
    for _, kind, text in MARKS:
        while at < len(lines):
            line = lines[at]
            at += 1
            stamp, _, rest = line[:23], line[23:24], line[24:]
            # A listing ends with pip's exit, or at once when answered without pip.
            found = (
                rest.startswith("exit") or rest.startswith("note    listing answered")
                if kind == "listed"
                else rest.startswith(kind) and text in rest
            )
            if found:
                times.append(datetime.datetime.strptime(stamp, "%Y-%m-%d %H:%M:%S.%f").timestamp())
                break
        else:
            raise RuntimeError(f"the log has no {kind} line with {text!r}: see {log}")
    edges = [launched, *times, ended]
    labels = [label for label, _, _ in MARKS] + [END_LABEL]
    return {label: b - a for label, a, b in zip(labels, edges, edges[1:])}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=15, help="interleaved rounds (default 15)")
    options = parser.parse_args()
    work = Path(tempfile.mkdtemp(prefix="quarn-update-bench-"))
    home = work / "home"
    home.mkdir()
    sample_index.make_index(str(work / "index"))
    with sample_index.serving_process(str(work / "index")) as url:
        return measure(options.rounds, work, home, url)


def measure(rounds: int, work: Path, home: Path, index: str) -> int:
    env = isolated_pip_environment(home)
    target = work / "target"
    subprocess.run([PYTHON, "-m", "venv", str(target)], check=True)
    (target / "pip.conf").write_text(f"[global]\nindex-url = {index}\n")
    pip = str(target / "bin" / "pip3")
    log = work / "update.log"

    def reset() -> None:
        run([pip, "uninstall", "-q", "--yes"] + [p.split("==")[0] for p in NEW], env)
        run([pip, "install", "-q", *OLD], env)

    def update() -> None:
        log.unlink(missing_ok=True)
        run([QUARN, "--venv", str(target), "version", "update", "22.1", "--yes", "--log",
             str(log)], env)  # fmt: skip

    def commands(argvs: List[List[str]]) -> Callable[[], None]:
        def each() -> None:
            for argv in argvs:
                run([pip, *argv], env)

        return each

    run([pip, "install", "-q", *OLD], env)  # warms pip's cache for every kind alike
    kinds = {"update": update, "careful": commands(CAREFUL), "bare": commands(BARE)}
    times: Dict[str, List[float]] = {name: [] for name in kinds}
    spans: List[Dict[str, float]] = []
    order = list(kinds)
    for round_number in range(rounds):
        turned = order[round_number % 3 :] + order[: round_number % 3]
        for name in turned:
            reset()
            launched = time.time()
            times[name].append(timed(kinds[name]))
            if name == "update":
                spans.append(log_spans(log, launched, time.time()))
    medians = {name: statistics.median(values) for name, values in times.items()}
    update_to_careful = statistics.median(u / c for u, c in zip(times["update"], times["careful"]))
    update_to_bare = statistics.median(u / b for u, b in zip(times["update"], times["bare"]))

    say(f"A whole verified update against the pip commands by hand (medians of {rounds} "
        "interleaved rounds, each from the same starting state)")  # fmt: skip
    say(f"  quarn --venv T version update 22.1 --yes --log FILE   {ms(medians['update'])}")
    say(f"  careful commands (list, dry run with a report, uninstall, install, list)"
        f"   {ms(medians['careful'])}")  # fmt: skip
    say(f"  bare commands (list, uninstall, install)   {ms(medians['bare'])}")
    say(f"  update / careful {update_to_careful:.3f} (median of the rounds' ratios; "
        f"target at most {TARGET:.2f}), update / bare {update_to_bare:.3f}")  # fmt: skip
    say()
    say("  where the update's time goes (from its log's times, medians of the rounds):")
    for label in [label for label, _, _ in MARKS] + [END_LABEL]:
        say(f"    {ms(statistics.median(s[label] for s in spans))}  {label}")
    say()
    met = update_to_careful <= TARGET
    say(f"  target the update at most {TARGET:.2f} of the careful commands: "
        f"{'met' if met else 'NOT met'}")  # fmt: skip
    return 0


if __name__ == "__main__":
    sys.exit(main())
