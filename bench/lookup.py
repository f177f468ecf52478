"""The version lookup's speed (figures, not tests): `python bench/lookup.py`.

- A cold lookup (a fresh interpreter that has imported the index module, as the command
  has at that point; the HTTP stack, the settings and the page threads are the lookup's)
  against the floor: a fresh interpreter that imports http.client and reads each page
  once, all at the same time, one connection a page. At 8, 32 and 64 names, on a fast
  loopback index and on one that adds latency to every answer; each served from a
  process of its own. Medians, the two kinds of run interleaved.
- The 8-name lookup against sequential `pip index versions` (what a user would run).

No run asks a public index: pip is given the local index.
"""

import contextlib
import json
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT / "tools"), str(ROOT / "tests")]

import sample_index  # noqa: E402
from conftest import isolated_pip_environment  # noqa: E402

PYTHON = sys.executable
SIZES = (8, 32, 64)
LATENCY = 0.05  # seconds, the slow index's
REPEAT = 9

LOOKUP = """
import sys, time, json
from quarn.cli.commands.version.check_available import CheckAvailableVersions
names = json.loads(sys.argv[1])
start = time.perf_counter()
answer = CheckAvailableVersions.get_latest_version(names)
elapsed = time.perf_counter() - start
assert all(answer.values()), answer
print(elapsed)
"""

FLOOR = """
import sys, time, json
start = time.perf_counter()
import http.client, threading, urllib.parse
base = urllib.parse.urlsplit(sys.argv[2])
def fetch(name):
    c = http.client.HTTPConnection(base.hostname, base.port, timeout=30)
    c.request("GET", base.path + name + "/", headers={"Accept": "application/vnd.pypi.simple.v1+json"})
    r = c.getresponse(); r.read(); assert r.status == 200, r.status
    c.close()
threads = [threading.Thread(target=fetch, args=(n,)) for n in json.loads(sys.argv[1])]
for t in threads: t.start()
for t in threads: t.join()
print(time.perf_counter() - start)
"""


def normalize(name):
    return sample_index.normalize(name)


def run(script, env, *args):
    out = subprocess.run(
        [PYTHON, "-c", script, *args], env=env, capture_output=True, text=True, check=True
    ).stdout
    return float(out.strip().splitlines()[-1])


def ms(seconds):
    return f"{seconds * 1000:7.1f} ms"


def main():
    work = Path(tempfile.mkdtemp(prefix="bench-lookup-"))
    names = [f"quarn.bench{i}" for i in range(max(SIZES))]
    sample_index.make_index(str(work), {name: ["21.1.0", "22.1.0"] for name in names})
    home = work / "home"
    home.mkdir()
    rows = []
    met = []
    indexes = (("fast", 0.0), (f"slow (+{LATENCY * 1000:.0f} ms)", LATENCY))
    trips = {}
    with contextlib.ExitStack() as stack:
        servers = {
            label: stack.enter_context(sample_index.serving_process(str(work), latency))
            for label, latency in indexes
        }
        envs = {
            label: isolated_pip_environment(home, PIP_INDEX_URL=url, PIP_NO_INDEX="0")
            for label, url in servers.items()
        }
        for n in SIZES:
            subset = json.dumps(names[:n])
            ours = {label: [] for label in servers}
            floor = {label: [] for label in servers}
            # Interleaved, both indexes in every round, so that drift hits all alike.
            for _ in range(REPEAT):
                for label, url in servers.items():
                    ours[label].append(run(LOOKUP, envs[label], subset))
                    floor[label].append(run(FLOOR, envs[label], subset, url))
            for label, latency in indexes:
                o, f = statistics.median(ours[label]), statistics.median(floor[label])
                rows.append((label, n, o, f))
                if n in (8, 32) or latency:
                    met.append(
                        (f"{label}, {n} names: lookup within 1.5x of the floor", o / f <= 1.5)
                    )
            fast, slow = (ours[label] for label, _ in indexes)
            # What the latency costs, round by round: the slow run against the fast one.
            trips[n] = statistics.median((s - f) / LATENCY for s, f in zip(slow, fast))
        pip_env = dict(envs["fast"])
        pip_times = []
        for _ in range(3):
            start = _now()
            for name in names[:8]:
                subprocess.run(
                    [PYTHON, "-m", "pip", "index", "versions", name, "--index-url",
                     servers["fast"]],
                    env=pip_env, capture_output=True, check=True,
                )  # fmt: skip
            pip_times.append(_now() - start)
        pip8 = statistics.median(pip_times)
    print(
        "Cold version lookup against one concurrent fetch of each page (medians of",
        REPEAT,
        "runs)",
    )
    print(f"  {'index':<16} {'names':>5}  {'lookup':>10}  {'floor':>10}  {'ratio':>6}")
    for label, n, o, f in rows:
        print(f"  {label:<16} {n:>5}  {ms(o)}  {ms(f)}  {o / f:>5.2f}x")
    ours8 = next(o for label, n, o, _ in rows if n == 8 and label == "fast")
    print()
    print("8 names: lookup against sequential `pip index versions` (median of 3)")
    print(f"  lookup {ms(ours8)}   pip index versions {ms(pip8)}   {pip8 / ours8:.0f}x faster")
    met.append(
        ("8 names at least 50x faster than sequential pip index versions", pip8 / ours8 >= 50)
    )
    print()
    print(
        f"Round trips the slow index's {LATENCY * 1000:.0f} ms cost the lookup "
        "((slow - fast) / latency, median of the rounds): "
        + ", ".join(f"{n} names {trips[n]:.2f}" for n in SIZES)
    )
    met.append(("no multiplication of the latency up to 64 pages", max(trips.values()) < 2))
    print()
    for label, ok in met:
        print(f"  target {label}: {'met' if ok else 'NOT met'}")
    return 0


def _now():
    import time

    return time.perf_counter()


if __name__ == "__main__":
    sys.exit(main())
