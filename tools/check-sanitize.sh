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
# Without build isolation the build tools must be here: CMake and Ninja from their wheels.
"$venv/bin/python" -m pip install -q scikit-build-core pybind11 cmake ninja packaging pytest hypothesis \
    cryptography virtualenv jsonschema  # the rest of the test extra the behaviour suite uses

# The extension links no sanitizer runtime (it is a shared object): preload the one of the
# compiler that builds it, $CXX as CMake takes it (default c++), GCC's or clang's.
cxx=${CXX:-c++}
ubsan_log=ubsan
if "$cxx" --version | grep -qi clang; then
    compiler=clang
    # clang's shared ASan runtime holds the UBSan handlers too, and as one runtime it writes
    # its leak report to UBSan's log path: give both the same files (the report tells an
    # error from a leak by its text).
    runtime=$(find "$("$cxx" -print-resource-dir)/lib" -name 'libclang_rt.asan*.so' |
        grep -E "asan(-$(uname -m))?\.so$" | head -n 1)
    ubsan_log=asan
else
    compiler=gcc
    runtime="$("$cxx" -print-file-name=libasan.so) $("$cxx" -print-file-name=libubsan.so)"
fi
for library in $runtime; do
    [ -f "$library" ] || { echo "no sanitizer runtime found for $cxx (got: '$library')" >&2; exit 1; }
done

# A build directory per compiler: CMake keeps the compiler it first found in its cache.
"$venv/bin/python" -m pip install -q --no-build-isolation \
    -Cbuild-dir=build/sanitize-$compiler -Ccmake.build-type=Debug \
    -Ccmake.define.QUARN_SANITIZE=address,undefined .
status=0
env LD_PRELOAD="$runtime" PYTHONMALLOC=malloc \
    ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:detect_stack_use_after_return=1:log_path=$PWD/$logs/asan" \
    LSAN_OPTIONS="exitcode=0" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$PWD/$logs/$ubsan_log" \
    "$venv/bin/python" -m pytest -p no:cacheprovider -m "not e2e" -q "$@" || status=$?
"$venv/bin/python" tools/sanitizer_report.py "$logs" || status=1
exit $status
