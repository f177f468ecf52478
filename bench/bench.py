"""Benchmarks of `quarn version update` (figures, not tests). Run through `make bench`.

Everything runs against the sample product index served on 127.0.0.1; no run asks a
public index. Times are medians; each target line says whether it was met.
"""

import json
import os
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import time
import types
import urllib.request
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT / "tools"), str(ROOT / "tests")]

import sample_index  # noqa: E402
from conftest import isolated_pip_environment  # noqa: E402

from quarn.cli.commands.version.check_available import CheckAvailableVersions  # noqa: E402

PYTHON = sys.executable
QUARN = str(Path(sysconfig.get_path("scripts")) / "quarn")
RESULTS = []


def say(line=""):
    print(line, flush=True)


def target(label, met, detail):
    RESULTS.append((label, met))
    say("  target {}: {} ({})".format(label, "met" if met else "NOT met", detail))


def timed(fn, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return times


def ms(seconds):
    return f"{seconds * 1000:8.1f} ms"


# ---- 1. resolving versions ------------------------------------------------------------------


def bench_lookup(server, names, home):
    say("1. Resolving the newest version of N product packages")
    simple = server.url + "/simple/"
    os.environ["PIP_INDEX_URL"] = simple
    for key in ("PIP_EXTRA_INDEX_URL", "PIP_CONFIG_FILE", "PIP_FIND_LINKS"):
        os.environ.pop(key, None)

    def lookup(n):
        CheckAvailableVersions._pages.clear()  # a new process each time, as for the user
        CheckAvailableVersions.get_latest_version(names[:n])

    def one_page():
        with urllib.request.urlopen(simple + "quarn/", timeout=10) as response:
            response.read()

    page = statistics.median(timed(one_page, 21))
    env = isolated_pip_environment(home)

    def pip_sequential(n):
        for name in names[:n]:
            subprocess.run(
                [PYTHON, "-m", "pip", "index", "versions", name, "--index-url", simple],
                env=env, capture_output=True, check=True,
            )  # fmt: skip

    say("  {:>3}  {:>12}  {:>16}  {:>12}  {:>9}  {:>10}".format(
        "N", "index", "pip index (seq.)", "one page", "pip/index", "index/page"))  # fmt: skip
    for n in (8, 32):
        ours = statistics.median(timed(lambda n=n: lookup(n), 11))
        pip = statistics.median(timed(lambda n=n: pip_sequential(n), 3)) if n == 8 else None
        say("  {:>3}  {}  {:>16}  {}  {:>9}  {:>10.1f}".format(
            n, ms(ours), ms(pip) if pip else "-", ms(page),
            f"{pip / ours:.0f}x" if pip else "-", ours / page))  # fmt: skip
        if n == 8:
            target("index >= 10x faster than sequential pip index versions at 8",
                   pip / ours >= 10, f"{pip / ours:.0f}x")  # fmt: skip
        else:
            target("ratio to a single page fetch at 32 reported", True,
                   f"{ours / page:.1f}x one page")  # fmt: skip
    os.environ.pop("PIP_INDEX_URL")


# ---- 2. a whole update against the bare pip commands -----------------------------------------


def bench_update(server, home, pairs):
    say("\n2. A whole `quarn version update --yes` against the same pip commands run bare")
    work = Path(tempfile.mkdtemp(prefix="bench-update-"))
    times_file = work / "pip-times"
    env = isolated_pip_environment(home, PIP_TIMES=str(times_file))
    target_env = work / "target"
    subprocess.run([PYTHON, "-m", "venv", str(target_env)], check=True)
    (target_env / "pip.conf").write_text(f"[global]\nindex-url = {server.url}/simple/\n")
    # pip3 times itself, so that pip's own run-to-run spread can be taken out of the
    # comparison: what is left of a run once its pip time is taken away is the caller's.
    real = target_env / "bin" / "pip3.real"
    (target_env / "bin" / "pip3").rename(real)
    wrapper = target_env / "bin" / "pip3"
    wrapper.write_text(
        f'#!/bin/bash\nstart=$(date +%s%N)\n"{real}" "$@"\nstatus=$?\n'
        'echo $(( $(date +%s%N) - start )) >>"$PIP_TIMES"\nexit $status\n'
    )
    wrapper.chmod(0o755)
    pip = [str(wrapper)]
    old = ["quarn==21.1.0", "quarn.alpha==21.1.0"]
    new = ["quarn==22.1.0", "quarn.core==22.1.0", "quarn.alpha==22.1.0", "quarn.beta==22.1.0"]

    def reset():
        subprocess.run(pip + ["uninstall", "-q", "--yes"] + [r.split("==")[0] for r in new],
                       env=env, capture_output=True)  # fmt: skip
        subprocess.run(pip + ["install", "-q"] + old, env=env, check=True, capture_output=True)
        times_file.write_text("")

    def tool():
        subprocess.run([QUARN, "--venv", str(target_env), "version", "update", "--yes"],
                       env=env, check=True, capture_output=True)  # fmt: skip

    def bare():
        for argv in (["list", "--disable-pip-version-check", "--format", "json"],
                     ["uninstall", "--yes", "quarn", "quarn.alpha"],
                     ["install", "--disable-pip-version-check"] + new):  # fmt: skip
            subprocess.run(pip + argv, env=env, check=True, capture_output=True)

    def pip_seconds():
        return sum(int(line) for line in times_file.read_text().split()) / 1e9

    runs = {"tool": [], "bare": []}  # (wall, of which pip)
    for i in range(pairs):
        for label, fn in (("tool", tool), ("bare", bare))[:: 1 if i % 2 else -1]:
            reset()
            wall = timed(fn, 1)[0]
            runs[label].append((wall, pip_seconds()))
    bare_wall = statistics.median(w for w, _ in runs["bare"])
    tool_wall = statistics.median(w for w, _ in runs["tool"])
    # The caller's own share of each run, paired: the tool's minus the bare caller's.
    overhead = [(tw - tp) - (bw - bp) for (tw, tp), (bw, bp) in zip(runs["tool"], runs["bare"])]
    med = statistics.median(overhead)
    q1, _, q3 = statistics.quantiles(overhead, n=4)
    say(f"  bare pip commands {ms(bare_wall)}   quarn update {ms(tool_wall)}   ({pairs} paired runs)")  # fmt: skip
    say(f"  plain difference of the medians: {(tool_wall - bare_wall) * 1000:.0f} ms (pip's own spread included)")  # fmt: skip
    say(
        f"  tool's own overhead (outside pip): median {med * 1000:.1f} ms, quartiles {q1 * 1000:.1f} to {q3 * 1000:.1f} ms,"
        f" = {100 * med / bare_wall:.1f}% of bare"
    )
    target("overhead below 5% of the bare pip commands", med / bare_wall < 0.05,
           f"{100 * med / bare_wall:.1f}%")  # fmt: skip


# ---- 3. import and the in-process cost of run ------------------------------------------------


def bench_import():
    say("\n3. Import of the compiled module (fresh interpreter each time)")

    def child(code):
        return statistics.median(
            timed(lambda: subprocess.run([PYTHON, "-c", code], check=True), 15)
        )

    base = child("pass")
    packaging = child("import packaging.version") - base
    module = child("import quarn.cli.commands.version.update") - base
    say(f"  import packaging.version  {ms(packaging)}   import ...version.update  {ms(module)}   (interpreter start {ms(base)} subtracted)")  # fmt: skip


def fake_run(listing_size, products):
    """`run` on a listing of `listing_size` distributions, `products` of them the product's
    (dotted names below "quarn"), with the sample catalogue and a quiet fake host."""
    import argparse

    from conftest import HOST_MODULES, FakeHost, load_extension

    host = FakeHost()
    saved = {n: sys.modules.get(n) for n in HOST_MODULES}
    sys.modules.update(host.modules)
    try:
        module = load_extension("bench.update")

        class Silent:
            def info(self, text):
                pass

            warning = critical = info

        module.logger = Silent()
        listing = [{"name": f"dist-{i:06d}", "version": "1.0"} for i in range(listing_size)]
        step = max(1, listing_size // products)
        for i in range(products):
            listing[i * step]["name"] = f"quarn.p{i}"
        text = json.dumps(listing)
        host.modules["quarn.cli.utils"].cmd = lambda line, env=None: text if "list" in line else ""
        host.modules["quarn.cli.utils"].format_table = lambda rows, header: []
        command = module.VersionUpdateCommand()
        args = argparse.Namespace

        def once():
            command.run(args(version="latest", yes=True, pre=False))

        once()
        return statistics.median(timed(once, 7))
    finally:
        for name, value in saved.items():
            if value is None:
                sys.modules.pop(name, None)
            else:
                sys.modules[name] = value
        sys.modules.pop("bench.update", None)


def bench_run():
    say("\n   `run` in process with a fake host (inventory through installation commands)")
    small = fake_run(10_000, 300)
    large = fake_run(50_000, 300)
    say(f"  10,000 distributions  {ms(small)}   50,000 distributions  {ms(large)}   ratio {large / small:.2f}")  # fmt: skip
    target("50,000 vs 10,000 at most about 5.5 (linear)", large / small <= 5.5,
           f"{large / small:.2f}")  # fmt: skip


def main():
    import argparse

    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pairs", type=int, default=10, help="paired update runs (at least 10)")
    options = parser.parse_args()
    work = Path(tempfile.mkdtemp(prefix="quarn-bench-"))
    home = work / "home"
    home.mkdir()
    names = ["quarn"] + [f"quarn.bench{i:02d}" for i in range(31)]
    projects = {name: sample_index.RELEASES for name in sample_index.PRODUCT_NAMES}
    projects.update({name: sample_index.RELEASES for name in names})
    sample_index.make_index(str(work / "index"), projects)
    # The server runs in a process of its own, so that it shares no interpreter lock with
    # the lookups it answers; closing its standard input ends it.
    process = subprocess.Popen(
        [PYTHON, str(ROOT / "tools" / "sample_index.py"), str(work / "index"), "--serve",
         "--existing"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
    )  # fmt: skip
    process.stdout.readline()  # the file:// form
    server = types.SimpleNamespace(url=process.stdout.readline().strip()[: -len("/simple/")])
    try:
        bench_lookup(server, names, home)
        bench_update(server, home, options.pairs)
        bench_import()
        bench_run()
    finally:
        process.stdin.close()
        process.wait(timeout=30)
    say(f"\nTargets met: {sum(met for _, met in RESULTS)} of {len(RESULTS)}")


if __name__ == "__main__":
    main()
