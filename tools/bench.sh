#!/usr/bin/env bash
# make bench: the benchmarks in an environment of their own, against the sample index on
# 127.0.0.1. Extra arguments go to bench/bench.py (for example --pairs 20).
set -euo pipefail
cd "$(dirname "$0")/.."
venv=build/venv-bench
if [ ! -x "$venv/bin/python" ]; then
    python3 -m venv "$venv"
    "$venv/bin/python" -m pip install -q --upgrade pip
fi
"$venv/bin/python" -m pip install -q ".[test]"
"$venv/bin/python" bench/bench.py "$@"
