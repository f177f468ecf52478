"""`run` of the compiled module against the same command written in plain Python
(tests/outline.py), on the test suite's recording fake host (tests/fake_host.py), with a
listing of 10,000 and of 50,000 distributions, 300 of them the product's. Figures, not
tests.

The two run in turn, one after the other, so that the machine's drift touches both
alike; `json.loads` of the listing, which both pay, is timed apart. Medians."""

import argparse
import gc
import importlib.util
import json
import logging
import statistics
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT / "tests")]  # the fake host, outside the suite's fixtures

from fake_host import HOST_MODULES, FakeHost, load_extension, namespace  # noqa: E402

PRODUCTS = 300


def listing_text(size, products=PRODUCTS):
    """`size` distributions; `products` of them, spread evenly, below "quarn"."""
    listing = [{"name": f"dist-{i:06d}", "version": "1.0"} for i in range(size)]
    step = max(1, size // products)
    for i in range(products):
        listing[i * step]["name"] = f"quarn.p{i}"
    return json.dumps(listing)


def quiet(name):
    logger = logging.getLogger(name)
    logger.handlers[:] = [logging.NullHandler()]
    logger.propagate = False
    logger.setLevel(logging.INFO)


def load_outline():
    spec = importlib.util.spec_from_file_location("bench_outline", ROOT / "tests" / "outline.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def commands(host):
    """The compiled command and its Python yardstick, both built against `host`."""
    saved = {n: sys.modules.get(n) for n in HOST_MODULES}
    sys.modules.update(host.modules)
    try:
        compiled = load_extension("bench_run.update")
        outline = load_outline()
    finally:
        for name, value in saved.items():
            if value is None:
                sys.modules.pop(name, None)
            else:
                sys.modules[name] = value
        sys.modules.pop("bench_run.update", None)
    for module in (compiled, outline):
        quiet(module.__name__)
    return compiled.VersionUpdateCommand(), outline.VersionUpdateCommand()


def timed(host, fn):
    host.events.clear()
    gc.collect()
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def measure(size, repeat):
    host = FakeHost()
    host.listing = listing_text(size)
    compiled, outline = commands(host)
    args = namespace("latest", yes=True)
    runs = {
        "C++": lambda: compiled.run(args),
        "Python": lambda: outline.run(args),
        "json.loads": lambda: json.loads(host.listing),
    }
    # Both make the same outside calls, in the same order, with the same values.
    seen = []
    for fn in (runs["C++"], runs["Python"]):
        host.events.clear()
        fn()
        seen.append(list(host.events))
    assert seen[0] == seen[1], "the two commands differ"
    del seen  # what the two runs left behind stays out of the timed rounds
    times = {label: [] for label in runs}
    for _ in range(repeat):
        for label, fn in runs.items():
            times[label].append(timed(host, fn))
    medians = {label: statistics.median(values) for label, values in times.items()}
    # The ratio of each round's two runs, made side by side: the machine's drift between
    # rounds, which moves both, stays out of it.
    medians["ratio"] = statistics.median(p / c for p, c in zip(times["Python"], times["C++"]))
    return medians


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=25, help="interleaved rounds per size")
    options = parser.parse_args()
    print("`run` on the recording fake host, medians of", options.repeat, "interleaved rounds"
          " (Python/C++: the median of each round's ratio)")  # fmt: skip
    print(f"{'distributions':>13} {'C++':>9} {'Python':>9} {'json.loads':>11} "
          f"{'Python/C++':>10} {'same, without json':>19}")  # fmt: skip
    met = True
    for size in (10_000, 50_000):
        t = measure(size, options.repeat)
        ratio = t["ratio"]
        bare = (t["Python"] - t["json.loads"]) / max(t["C++"] - t["json.loads"], 1e-9)
        met = met and ratio >= 2
        print(f"{size:>13,} {t['C++'] * 1e3:>6.1f} ms {t['Python'] * 1e3:>6.1f} ms "
              f"{t['json.loads'] * 1e3:>8.1f} ms {ratio:>9.2f}x {bare:>18.2f}x")  # fmt: skip
    print("target `run` at least 2x faster than the Python at both sizes:",
          "met" if met else "NOT met")  # fmt: skip


if __name__ == "__main__":
    main()
