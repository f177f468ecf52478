#!/usr/bin/env bash
# make lint: ruff (check and format) over the Python, clang-format and clang-tidy (with
# .clang-tidy) over the C++. The tools are installed at the versions of
# tools/lint-requirements.txt into build/venv-lint; where the registry has no wheel of
# clang-format or clang-tidy for this machine, Debian's packages are installed instead.
set -euo pipefail
cd "$(dirname "$0")/.."
venv=build/venv-lint
if [ ! -x "$venv/bin/python" ]; then
    python3 -m venv "$venv"
    "$venv/bin/python" -m pip install -q --upgrade pip
fi
bin="$PWD/$venv/bin"
if ! "$bin/python" -m pip install -q -r tools/lint-requirements.txt; then
    echo "lint: no clang-format/clang-tidy wheels here; installing Debian's packages" >&2
    grep -vE '^clang-(format|tidy)==' tools/lint-requirements.txt >build/lint-requirements-no-clang.txt
    "$bin/python" -m pip install -q -r build/lint-requirements-no-clang.txt
    # (an older release than the pinned one: its formatting may differ in places)
    apt-get update -q >/dev/null
    apt-get install -y -q clang-format clang-tidy >/dev/null
fi
tool() { if [ -x "$bin/$1" ]; then echo "$bin/$1"; else command -v "$1"; fi; }
clang_format=$(tool clang-format)
clang_tidy=$(tool clang-tidy)

echo "== ruff check"
"$bin/ruff" check src tests bench tools
echo "== ruff format --check"
"$bin/ruff" format --check src tests bench tools
echo "== clang-format ($("$clang_format" --version | grep -o 'version [0-9.]*'))"
find native -name '*.cpp' -o -name '*.hpp' | sort | xargs "$clang_format" --dry-run --Werror

echo "== clang-tidy ($("$clang_tidy" --version | grep -o 'version [0-9.]*'))"
# The compile commands of the real build: the same sources, Python and pybind11 headers.
"$bin/cmake" -S . -B build/lint -G Ninja -DCMAKE_MAKE_PROGRAM="$bin/ninja" \
    -DSKBUILD_PROJECT_NAME=quarn_cli -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
    -DCMAKE_CXX_STANDARD=17 -DPython_EXECUTABLE="$bin/python" \
    -Dpybind11_DIR="$("$bin/python" -m pybind11 --cmakedir)" >build/lint-configure.log ||
    { cat build/lint-configure.log; exit 1; }
"$bin/python" -c 'import json, sys; print("\n".join(sorted(e["file"] for e in json.load(sys.stdin))))' \
    <build/lint/compile_commands.json |
    xargs -P "$(nproc)" -n 1 "$clang_tidy" -p build/lint --quiet
echo "lint: clean"
