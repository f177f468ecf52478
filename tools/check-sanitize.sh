#!/usr/bin/env bash
# make check-sanitize: the behaviour suite on the default Python against an
# AddressSanitizer + UndefinedBehaviorSanitizer build of the extension.
# The sanitizer runtimes are preloaded into the ordinary interpreter, PYTHONMALLOC=malloc
# lets ASan see every object allocation, and of the leak reports at exit only those with
# a frame in the extension count (the interpreter keeps some memory to the end by design),
# which tools/sanitizer_report.py decides: the leak checker's own exit status is turned off.
set -euo pipefail
cd "$(dirname "$0")/.."
venv=build/venv-sanitize
logs=build/sanitize-logs
rm -rf "$venv" "$logs"
mkdir -p "$logs"
python3 -m venv "$venv"
"$venv/bin/python" -m pip install -q --upgrade pip
"$venv/bin/python" -m pip install -q scikit-build-core pybind11 packaging pytest hypothesis
"$venv/bin/python" -m pip install -q --no-build-isolation \
    -Cbuild-dir=build/sanitize -Ccmake.build-type=Debug \
    -Ccmake.define.QUARN_SANITIZE=address,undefined .

runtime="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)"
status=0
env LD_PRELOAD="$runtime" PYTHONMALLOC=malloc \
    ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:detect_stack_use_after_return=1:log_path=$PWD/$logs/asan" \
    LSAN_OPTIONS="exitcode=0" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$PWD/$logs/ubsan" \
    "$venv/bin/python" -m pytest -p no:cacheprovider -m "not e2e" -q "$@" || status=$?
"$venv/bin/python" tools/sanitizer_report.py "$logs" || status=1
exit $status
