#!/usr/bin/env bash
# tools/project-venv.sh DIR: a virtual environment of the default python3 at DIR (made
# once, its pip upgraded), with the project built and installed into it with its test
# extra, for the targets that run the project outside `make test` (check, bench).
set -euo pipefail
cd "$(dirname "$0")/.."
venv=$1
if [ ! -x "$venv/bin/python" ]; then
    python3 -m venv "$venv"
    "$venv/bin/python" -m pip install -q --upgrade pip
fi
"$venv/bin/python" -m pip install -q ".[test]"
