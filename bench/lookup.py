"""The version lookup's speed (figures, not tests): `python bench/lookup.py`.

- A cold lookup (a fresh interpreter that has imported the index module, as the command
  has at that point; the HTTP stack, the settings and the page threads are the lookup's)
  against the floor: a fresh interpreter that imports http.client and reads each page
  once, all at the same time, one connection a page. At 8, 32 and 64 names, on a fast
  loopback index and on one that adds latency to every answer; each served from a
  process of its own. Medians, the two kinds of run interleaved.
- The 8-name lookup against sequential `pip index versions` (what a user would run).
- Twelve pages from a real pypiserver (from the tests' wheelhouse, `--disable-fallback`)
  on each of its servers: the standard library's (one request at a time, a listen
  backlog of 5) and waitress. The lookup as it is (at most `MAX_PER_HOST` kept-alive
  connections to a server) and as it was (every page at once on a connection of its
  own: the limit raised to the number of pages), the two servers against each other,
  and the lookup against `pip index versions` name by name on each.

The first two sections are against the sample index's own server, which holds room for
every connection at once; the slow index there shows what the limit costs where latency
is high: each further MAX_PER_HOST pages take one more round trip.

No run asks a public index: pip is given the local index.
"""

import contextlib
import http.client
import json
import math
import os
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT / "tools"), str(ROOT / "tests")]

import sample_index  # noqa: E402
from conftest import isolated_pip_environment  # noqa: E402

from quarn.cli.commands.version._http import MAX_PER_HOST  # noqa: E402

PYTHON = sys.executable
SIZES = (8, 32, 64)
LATENCY = 0.05  # seconds, the slow index's
REPEAT = 9
SERVER_PAGES = 12  # the pypiserver section's projects
SERVER_REPEAT = 15
PIP_REPEAT = 3
WHEELHOUSE = ROOT / "build" / "wheelhouse"

LOOKUP = """
import sys, time, json
from quarn.cli.commands.version import _http
from quarn.cli.commands.version.check_available import CheckAvailableVersions
names = json.loads(sys.argv[1])
if len(sys.argv) > 2:  # the limit of connections to one server (the old path: all pages)
    _http.MAX_PER_HOST = int(sys.argv[2])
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
                if n in (8, 32) and not latency:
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
        f"((slow - fast) / latency, median of the rounds; at most {MAX_PER_HOST} "
        "connections to a server): " + ", ".join(f"{n} names {trips[n]:.2f}" for n in SIZES)
    )
    # With at most MAX_PER_HOST connections to a server, n pages take ceil(n / limit)
    # round trips one after another; the target is that the lookup adds no more than one.
    for n in SIZES:
        rounds = math.ceil(n / MAX_PER_HOST)
        met.append(
            (f"{n} names: the latency at most {rounds} + 1 round trips", trips[n] <= rounds + 1)
        )
    print()
    pypiserver_section(work, home, met)
    print()
    for label, ok in met:
        print(f"  target {label}: {'met' if ok else 'NOT met'}")
    return 0


def _now():
    return time.perf_counter()


# ---- twelve pages from a real pypiserver, on each of its servers ---------------------------

# pypiserver's `--server` choice for each: "auto" takes waitress, which is installed.
PYPISERVERS = (("standard library", "wsgiref"), ("waitress", "auto"))


def server_venv(work, home):
    """pypiserver with waitress, from the tests' wheelhouse alone."""
    venv = work / "pypiserver-venv"
    subprocess.run([PYTHON, "-m", "venv", str(venv)], check=True)
    subprocess.run(
        [str(venv / "bin" / "python"), "-m", "pip", "install", "-q", "--no-index",
         "--find-links", str(WHEELHOUSE), "pypiserver", "passlib", "waitress"],
        env=isolated_pip_environment(home), check=True,
    )  # fmt: skip
    return venv


def _status(url):
    host, port = url.split("//", 1)[1].split("/", 1)[0].split(":")
    connection = http.client.HTTPConnection(host, int(port), timeout=5)
    try:
        connection.request("GET", "/simple/")
        response = connection.getresponse()
        response.read()
        return response.status
    finally:
        connection.close()


@contextlib.contextmanager
def pypiserver(venv, packages, choice):
    """pypiserver on a free port of 127.0.0.1 until the block ends (stopped by its pid);
    yields its index URL."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    log = open(f"{packages}.{choice}.log", "w")  # noqa: SIM115 - closed with the server
    server = subprocess.Popen(
        [str(venv / "bin" / "pypi-server"), "run", "--host", "127.0.0.1", "--port", str(port),
         "--disable-fallback", "--server", choice, str(packages)],
        stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
    )  # fmt: skip
    url = f"http://127.0.0.1:{port}/simple/"
    try:
        for _ in range(600):
            if server.poll() is not None:
                raise RuntimeError(f"pypiserver --server {choice} ended at its start")
            with contextlib.suppress(OSError):
                if _status(url) == 200:
                    break
            time.sleep(0.1)
        yield url
    finally:
        if server.poll() is None:
            os.kill(server.pid, signal.SIGTERM)
        server.wait(timeout=60)
        log.close()


def pip_by_name(env, url, names):
    """The time of `pip index versions` for each name, one after another."""
    start = _now()
    for name in names:
        subprocess.run(
            [PYTHON, "-m", "pip", "index", "versions", name, "--index-url", url],
            env=env, capture_output=True, check=True,
        )  # fmt: skip
    return _now() - start


def pypiserver_section(work, home, met):
    packages = work / "pypiserver-packages"
    packages.mkdir()
    names = [f"quarn.server{i}" for i in range(SERVER_PAGES)]
    for name in names:
        for version in ("21.1.0", "22.1.0"):
            sample_index.make_wheel(str(packages), name, version)
    venv = server_venv(work, home)
    subset = json.dumps(names)
    limits = (MAX_PER_HOST, SERVER_PAGES)  # as it is, and every page at once as it was
    times = {(label, limit): [] for label, _ in PYPISERVERS for limit in limits}
    pip_times = {label: [] for label, _ in PYPISERVERS}
    with contextlib.ExitStack() as stack:
        urls = {
            label: stack.enter_context(pypiserver(venv, packages, choice))
            for label, choice in PYPISERVERS
        }
        envs = {label: isolated_pip_environment(home, PIP_INDEX_URL=url) for label, url in
                urls.items()}  # fmt: skip
        # Interleaved: both servers and both limits in every round.
        for _ in range(SERVER_REPEAT):
            for label in urls:
                for limit in limits:
                    times[(label, limit)].append(run(LOOKUP, envs[label], subset, str(limit)))
        for _ in range(PIP_REPEAT):
            for label, url in urls.items():
                pip_times[label].append(pip_by_name(envs[label], url, names))
    print(
        f"{SERVER_PAGES} pages from pypiserver on each of its servers (medians of "
        f"{SERVER_REPEAT} cold lookups; pip name by name: median of {PIP_REPEAT})"
    )
    print(f"  {'server':<18} {'connections':<24} {'lookup':>10}  {'runs >= 1 s':>11}")
    for label, _ in PYPISERVERS:
        for limit in limits:
            what = f"at most {limit}, kept" if limit == MAX_PER_HOST else "one a page, all at once"
            found = times[(label, limit)]
            stalled = sum(t >= 1.0 for t in found)
            print(f"  {label:<18} {what:<24} {ms(statistics.median(found))}  "
                  f"{stalled:>5} of {len(found)}")  # fmt: skip
    now = {label: statistics.median(times[(label, MAX_PER_HOST)]) for label, _ in PYPISERVERS}
    slower, faster = max(now.values()), min(now.values())
    print(f"  slower server against the faster: {slower / faster:.2f}x")
    met.append((f"{SERVER_PAGES} pages: slower server within 1.5x of the faster",
                slower / faster <= 1.5))  # fmt: skip
    for label, _ in PYPISERVERS:
        pip = statistics.median(pip_times[label])
        print(f"  {label}: pip index versions name by name {ms(pip)}, "
              f"{pip / now[label]:.1f}x the lookup")  # fmt: skip
        met.append(
            (f"{label}: lookup at least 10x faster than pip name by name", pip / now[label] >= 10)
        )


if __name__ == "__main__":
    sys.exit(main())
