"""The fleet rollout of the Ansible collection against `ansible.builtin.pip` (figures, not
tests).

    python bench/fleet.py                # 50 hosts
    FLEET_HOSTS=200 python bench/fleet.py

Hosts are aliases of localhost (`connection: local`), each with one environment holding
quarn and quarn.alpha 21.1.0; ansible-core (from the tests' wheelhouse) runs with forks 50.
Side by side, on each of two indexes served on 127.0.0.1 (the sample index, and pypiserver
on waitress, from the wheelhouse), each behind a proxy of this script's own that counts the
requests:

- the shipped playbook (`ansible/playbooks/update_fleet.yml`, one batch of every host) to
  22.1 on one set of environments, and `ansible.builtin.pip` with the same pins
  (quarn, quarn.core, quarn.alpha, quarn.beta 22.1.0) on another, from the same state;
- then each again on environments already updated: the idempotent second run. The
  playbook's second run is the floor, every host ending with the tool's `up-to-date`; the
  module's task alone, in a play of one task as pip's is, runs once more beside it.

Each tool has a HOME (and so a pip cache) of its own. The targets: the rollout at most
2.5x pip's time and at most 2x its requests to the index, the second run at most pip's.
"""

import contextlib
import http.client
import http.server
import json
import os
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT / "tools"), str(ROOT / "tests"), str(ROOT / "bench")]

import sample_index  # noqa: E402
from conftest import WHEELHOUSE, isolated_pip_environment  # noqa: E402
from lookup import pypiserver, server_venv  # noqa: E402

PYTHON = sys.executable
QUARN = str(Path(sysconfig.get_path("scripts")) / "quarn")
HOSTS = int(os.environ.get("FLEET_HOSTS", "50"))
FORKS = 50
OLD = ["quarn==21.1.0", "quarn.alpha==21.1.0"]
NEW = ["quarn==22.1.0", "quarn.core==22.1.0", "quarn.alpha==22.1.0", "quarn.beta==22.1.0"]
TIME_TARGET, REQUESTS_TARGET = 2.5, 2.0
PLAYBOOK = ROOT / "ansible" / "playbooks" / "update_fleet.yml"

PIP_PLAY = [
    {
        "name": "The same pins with ansible.builtin.pip",
        "hosts": "quarn_hosts",
        "gather_facts": False,
        "tasks": [
            {
                "name": "Install the pins",
                "ansible.builtin.pip": {"name": NEW, "virtualenv": "{{ quarn_envs[0] }}"},
            }
        ],
    }
]


# The module's task alone, as `PIP_PLAY` is pip's: what the playbook's own tasks (the
# summary, the fleet report, the stop) add to its second run shows apart.
TASK_PLAY = [
    {
        "name": "The module's task alone",
        "hosts": "quarn_hosts",
        "gather_facts": False,
        "tasks": [
            {
                "name": "Update",
                "quarn.fleet.version_update": {
                    "venv": "{{ quarn_envs[0] }}", "version": "22.1",
                    "executable": "{{ quarn_executable }}",
                },
            }
        ],
    }
]  # fmt: skip


class Counting(http.server.ThreadingHTTPServer):
    """A proxy on 127.0.0.1 in front of an index, counting the requests it forwards."""

    daemon_threads = True

    def __init__(self, upstream: str) -> None:
        host, _, rest = upstream.split("//", 1)[1].partition("/")
        self.upstream = host.split(":")[0], int(host.split(":")[1])
        self.path = "/" + rest
        self.requests = 0
        self.lock = threading.Lock()
        super().__init__(("127.0.0.1", 0), _Forward)

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.server_address[1]}{self.path}"

    def take(self) -> int:
        with self.lock:
            count, self.requests = self.requests, 0
        return count


class _Forward(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server: Counting

    def log_message(self, format: str, *args: object) -> None:  # noqa: A002
        pass

    def do_GET(self) -> None:  # noqa: N802
        with self.server.lock:
            self.server.requests += 1
        skip = ("host", "connection", "keep-alive", "proxy-connection")
        headers = {k: v for k, v in self.headers.items() if k.lower() not in skip}
        connection = http.client.HTTPConnection(*self.server.upstream, timeout=120)
        try:
            connection.request("GET", self.path, headers=headers)
            response = connection.getresponse()
            body = response.read()
        finally:
            connection.close()
        self.send_response(response.status)
        for key, value in response.getheaders():
            if key.lower() not in ("transfer-encoding", "connection", "content-length"):
                self.send_header(key, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


@contextlib.contextmanager
def counting(upstream: str):
    proxy = Counting(upstream)
    thread = threading.Thread(target=proxy.serve_forever, daemon=True)
    thread.start()
    try:
        yield proxy
    finally:
        proxy.shutdown()
        proxy.server_close()


def controller(work: Path, home: Path) -> Path:
    venv = work / "controller"
    subprocess.run([PYTHON, "-m", "venv", str(venv)], check=True)
    subprocess.run(
        [str(venv / "bin" / "python"), "-m", "pip", "install", "-q", "--no-index",
         "--find-links", WHEELHOUSE, "ansible-core"],
        env=isolated_pip_environment(home), check=True,
    )  # fmt: skip
    collections = work / "collections"
    (collections / "ansible_collections" / "quarn").mkdir(parents=True)
    (collections / "ansible_collections" / "quarn" / "fleet").symlink_to(ROOT / "ansible")
    return venv / "bin"


def make_environment(path: Path) -> None:
    subprocess.run([PYTHON, "-m", "venv", str(path)], check=True)


def reset(path: Path, index: str, home: Path) -> None:
    """The environment back at the old pins, reading `index` from then on."""
    (path / "pip.conf").write_text(f"[global]\nindex-url = {index}\n")
    pip = [str(path / "bin" / "python"), "-m", "pip"]
    env = isolated_pip_environment(home)
    subprocess.run([*pip, "uninstall", "-q", "-y", *(p.split("==")[0] for p in NEW)],
                   env=env, check=True, capture_output=True)  # fmt: skip
    subprocess.run([*pip, "install", "-q", *OLD], env=env, check=True, capture_output=True)


def inventory(work: Path, name: str, environments: list, python: Path) -> Path:
    hosts = {
        f"{name}{number}": {"quarn_envs": [str(path)], "ansible_connection": "local",
                            "ansible_python_interpreter": str(python)}
        for number, path in enumerate(environments)
    }  # fmt: skip
    data = {"quarn_hosts": {"hosts": hosts, "vars": {"quarn_executable": QUARN}}}
    path = work / f"{name}.json"
    path.write_text(json.dumps(data))
    return path


def playbook(bin_dir: Path, work: Path, home: Path, inventory_path: Path, book: Path,
             *extra: str) -> float:  # fmt: skip
    env = dict(
        isolated_pip_environment(home),
        ANSIBLE_COLLECTIONS_PATH=str(work / "collections"),
        ANSIBLE_FORKS=str(FORKS),
        ANSIBLE_LOCAL_TEMP=str(home / "ansible-local"),
        ANSIBLE_REMOTE_TEMP=str(home / "ansible-remote"),
        ANSIBLE_NOCOLOR="1",
        ANSIBLE_GALAXY_SERVER="http://127.0.0.1:9/",
        PATH=f"{bin_dir}:{os.environ.get('PATH', os.defpath)}",
    )
    start = time.monotonic()
    result = subprocess.run(
        [str(bin_dir / "ansible-playbook"), "-i", str(inventory_path), str(book), *extra],
        env=env, capture_output=True, text=True,
    )  # fmt: skip
    seconds = time.monotonic() - start
    if result.returncode != 0:
        raise RuntimeError(f"{book.name} failed:\n{result.stdout[-3000:]}{result.stderr[-2000:]}")
    return seconds


def main() -> int:
    work = Path(tempfile.mkdtemp(prefix="quarn-fleet-bench-"))
    try:
        return measure(work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def measure(work: Path) -> int:
    homes = {name: work / f"home-{name}" for name in ("setup", "module", "pip")}
    for home in homes.values():
        home.mkdir()
    bin_dir = controller(work, homes["setup"])
    index_root = work / "index"
    sample_index.make_index(str(index_root))
    packages = work / "pypiserver-packages"
    packages.mkdir()
    for wheel in (index_root / "files").glob("*.whl"):
        shutil.copy(wheel, packages)
    server = server_venv(work, homes["setup"])
    pip_book = work / "pip.yml"
    pip_book.write_text(json.dumps(PIP_PLAY))
    task_book = work / "task.yml"
    task_book.write_text(json.dumps(TASK_PLAY))
    sets = {name: [work / name / f"env{n}" for n in range(HOSTS)] for name in ("module", "pip")}
    every = [path for paths in sets.values() for path in paths]
    workers = min(16, (os.cpu_count() or 2) * 2)
    started = time.monotonic()
    with ThreadPoolExecutor(workers) as pool:
        list(pool.map(make_environment, every))
    made = time.monotonic() - started
    python = bin_dir / "python"
    inventories = {name: inventory(work, name, paths, python) for name, paths in sets.items()}
    one_batch = ("-e", json.dumps({"quarn_batches": ["100%"], "quarn_version": "22.1"}))
    print(f"{HOSTS} hosts a tool, forks {FORKS}; {2 * HOSTS} environments made in {made:.0f} s")
    failures = 0
    with contextlib.ExitStack() as stack:
        sample = stack.enter_context(sample_index.serving_process(str(index_root)))
        indexes = {"sample index": sample,
                   "pypiserver (waitress)": stack.enter_context(
                       pypiserver(server, packages, "auto"))}  # fmt: skip
        for label, upstream in indexes.items():
            proxy = stack.enter_context(counting(upstream))
            with ThreadPoolExecutor(workers) as pool:
                list(
                    pool.map(reset, every, [proxy.url] * len(every), [homes["setup"]] * len(every))
                )
            for home in (homes["module"], homes["pip"]):  # each tool starts with no cache
                shutil.rmtree(home / ".cache", ignore_errors=True)
            figures = {}
            proxy.take()
            for run in ("first", "second"):
                seconds = playbook(bin_dir, work, homes["module"], inventories["module"],
                                   PLAYBOOK, *one_batch)  # fmt: skip
                figures[("module", run)] = (seconds, proxy.take())
                seconds = playbook(bin_dir, work, homes["pip"], inventories["pip"], pip_book)
                figures[("pip", run)] = (seconds, proxy.take())
            seconds = playbook(bin_dir, work, homes["module"], inventories["module"], task_book)
            figures[("task", "second")] = (seconds, proxy.take())
            failures += report(label, figures)
    return 1 if failures else 0


def report(label: str, figures: dict) -> int:
    print(f"\n{label}")
    print(f"  {'run':<8} {'tool':<22} {'seconds':>8} {'requests':>9} {'a host':>7}")
    for run in ("first", "second"):
        for tool, name in (("module", "quarn.fleet (playbook)"), ("pip", "ansible.builtin.pip")):
            seconds, requests = figures[(tool, run)]
            print(f"  {run:<8} {name:<22} {seconds:8.1f} {requests:9d} {requests / HOSTS:7.1f}")
    (module_s, module_r), (pip_s, pip_r) = figures[("module", "first")], figures[("pip", "first")]
    (second_s, _), (pip_second_s, _) = figures[("module", "second")], figures[("pip", "second")]
    checks = [
        (f"rollout {module_s / pip_s:.2f}x pip's time", module_s / pip_s <= TIME_TARGET,
         f"at most {TIME_TARGET}x"),
        (f"requests {module_r / max(pip_r, 1):.2f}x pip's", module_r <= REQUESTS_TARGET * pip_r,
         f"at most {REQUESTS_TARGET}x"),
        (f"second run {second_s / pip_second_s:.2f}x pip's", second_s <= pip_second_s,
         "at most 1x"),
    ]  # fmt: skip
    task_s, task_r = figures[("task", "second")]
    print(f"  second run, the module's task alone: {task_s:.1f} s ({task_s / pip_second_s:.2f}x "
          f"pip's), {task_r / HOSTS:.1f} requests a host")  # fmt: skip
    for what, met, target in checks:
        print(f"  {what:<34} target {target}: {'met' if met else 'NOT met'}")
    print(f"  floor (every host up-to-date): {second_s:.1f} s, {second_s / HOSTS * 1000:.0f} ms "
          "a host")  # fmt: skip
    return sum(not met for _, met, _ in checks)


if __name__ == "__main__":
    sys.exit(main())
