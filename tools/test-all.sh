#!/usr/bin/env bash
# make test: the whole suite on every interpreter tools/pythons.sh lists, each in a
# virtual environment of its own with the project built and installed into it.
# The interpreters run side by side; each one's output is printed when it ends.
set -uo pipefail
cd "$(dirname "$0")/.."
mkdir -p build/test-logs
tools/pythons.sh >build/test-logs/pythons 2>build/test-logs/skipped
mapfile -t pythons <build/test-logs/pythons
skipped=$(cat build/test-logs/skipped)
pids=()
for exe in "${pythons[@]}"; do
    version=$("$exe" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
    log="build/test-logs/py$version.log"
    (
        set -e
        venv="build/venv-test-$version"
        rm -rf "$venv"
        "$exe" -m venv "$venv"
        "$venv/bin/python" -m pip install -q --upgrade pip
        "$venv/bin/python" -m pip install -q ".[test]"
        "$venv/bin/python" -m pytest -p no:cacheprovider "$@"
    ) >"$log" 2>&1 &
    pids+=("$!:$version:$log")
done
failed=()
for entry in "${pids[@]}"; do
    IFS=: read -r pid version log <<<"$entry"
    if wait "$pid"; then status=passed; else status=FAILED; failed+=("$version"); fi
    echo "===== Python $version: $status ====="
    cat "$log"
done
echo "===== ran on: $(for e in "${pids[@]}"; do IFS=: read -r _ v _ <<<"$e"; printf '%s ' "$v"; done)====="
echo "===== ${skipped:-skipped: none (every CPython from 3.8 to 3.13 is here)} ====="
if [ ${#failed[@]} -gt 0 ]; then
    echo "FAILED on Python ${failed[*]}"
    exit 1
fi
