#!/usr/bin/env bash
# Prints the interpreters the suite runs on, one path a line: the default python3, then
# the newest pyenv CPython of each minor version from 3.8 to 3.13 that is not the same
# version as one already listed. Says on stderr which versions it skipped.
set -euo pipefail
seen=" "
emit() {
    local exe=$1 version
    version=$("$exe" -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null) || return 0
    case "$seen" in *" $version "*) return 0 ;; esac
    seen="$seen$version "
    echo "$exe"
}
emit "$(command -v python3)"
root=$(pyenv root 2>/dev/null || true)
for minor in 3.8 3.9 3.10 3.11 3.12 3.13; do
    exe=""
    if [ -n "$root" ]; then
        # Plain releases only (3.8.18, not 3.8-dev or 3.8.18t), newest first.
        dir=$(ls -d "$root"/versions/"$minor".* 2>/dev/null | grep -E "/$minor\.[0-9]+$" | sort -V | tail -n 1 || true)
        [ -n "$dir" ] && [ -x "$dir/bin/python3" ] && exe="$dir/bin/python3"
    fi
    if [ -n "$exe" ]; then
        emit "$exe"
    else
        case "$seen" in *" $minor "*) ;; *) echo "skipped: Python $minor (not installed)" >&2 ;; esac
    fi
done
