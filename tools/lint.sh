#!/usr/bin/env bash
# Style checks: ruff for Python, clang-format for C++ (when installed).
set -euo pipefail
cd "$(dirname "$0")/.."
ruff check src tests bench tools
ruff format --check src tests bench tools
if command -v clang-format >/dev/null; then
    find native -name '*.cpp' -o -name '*.hpp' | xargs clang-format --dry-run --Werror
fi
