#!/usr/bin/env bash
# make check: the quick loop beside `make test`: the behaviour tests (no end-to-end ones) on
# the default Python, in build/venv-check with the project built and installed into it,
# then the style checks (tools/lint.sh). Arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
venv=build/venv-check
tools/project-venv.sh "$venv"
"$venv/bin/python" -m pytest -p no:cacheprovider -q -m "not e2e" "$@"
tools/lint.sh
