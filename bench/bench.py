"""Benchmarks of `quarn version update` (figures, not tests). Run through `make bench`.

What the other scripts in bench/ do not report: the import of the compiled module, and how
`run`'s time grows from a listing of 10,000 distributions to one of 50,000. Medians; each
target line says whether it was met. Nothing here touches the network.
"""

import statistics
import subprocess
import sys
import time

import run_speed  # first: it puts tests/ on the path, for fake_host
from fake_host import FakeHost, namespace

PYTHON = sys.executable
RESULTS = []


def say(line=""):
    print(line, flush=True)


def target(label, met, detail):
    RESULTS.append((label, met))
    say("  target {}: {} ({})".format(label, "met" if met else "NOT met", detail))


def ms(seconds):
    return f"{seconds * 1000:8.1f} ms"


def bench_import():
    say("1. Import of the compiled module (fresh interpreter each time)")

    def child(code):
        times = []
        for _ in range(15):
            start = time.perf_counter()
            subprocess.run([PYTHON, "-c", code], check=True)
            times.append(time.perf_counter() - start)
        return statistics.median(times)

    base = child("pass")
    packaging = child("import packaging.version") - base
    module = child("import quarn.cli.commands.version.update") - base
    say(f"  import packaging.version  {ms(packaging)}   import ...version.update  {ms(module)}   (interpreter start {ms(base)} subtracted)")  # fmt: skip


def run_time(size, repeat=7):
    """The compiled `run` on run_speed's recording fake host with a listing of `size`."""
    host = FakeHost()
    host.listing = run_speed.listing_text(size)
    compiled, _ = run_speed.commands(host)
    args = namespace("latest", yes=True)
    compiled.run(args)  # warm
    return statistics.median(
        run_speed.timed(host, lambda: compiled.run(args)) for _ in range(repeat)
    )


def bench_run():
    say("\n2. `run` in process with a fake host (inventory through installation commands)")
    small = run_time(10_000)
    large = run_time(50_000)
    say(f"  10,000 distributions  {ms(small)}   50,000 distributions  {ms(large)}   ratio {large / small:.2f}")  # fmt: skip
    target("50,000 vs 10,000 at most about 5.5 (linear)", large / small <= 5.5,
           f"{large / small:.2f}")  # fmt: skip


def main():
    bench_import()
    bench_run()
    say(f"\nTargets met: {sum(met for _, met in RESULTS)} of {len(RESULTS)}")


if __name__ == "__main__":
    main()
