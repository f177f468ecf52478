#!/usr/bin/env bash
# make test: the whole suite on every interpreter tools/pythons.sh lists, each in a
# virtual environment of its own with the project built and installed into it.
# The interpreters run side by side. While they run, a line per Python says where it is
# (its set-up step, or pytest's percentage and the test file it is in, read from its log)
# whenever that changes and at least once a minute; each one's whole output is printed
# when it ends, and a summary at the end. Plain lines, for a terminal or a CI log alike.
# Arguments go to pytest: tools/test-all.sh -x -m "not e2e".
set -uo pipefail
cd "$(dirname "$0")/.."
logs=build/test-logs
mkdir -p "$logs"
# The wheelhouse the end-to-end tests install from (pip 20.3.4, pypiserver), filled once
# for every Python before any starts: a run without it is a failed set-up.
if ! tools/wheelhouse.sh; then
    echo "set-up FAILED: tools/wheelhouse.sh could not fill build/wheelhouse"
    exit 1
fi
tools/pythons.sh >"$logs/pythons" 2>"$logs/skipped"
mapfile -t pythons <"$logs/pythons"
skipped=$(cat "$logs/skipped")

# One Python's set-up and suite, output to its log. Its .stage file names the step that
# runs; the function is a subshell of its own, so that `set -e` ends it at a failed step.
run_one() (
    set -e
    local exe=$1 version=$2 venv="build/venv-test-$2" stage="$logs/py$2.stage"
    shift 2
    echo "creating the venv" >"$stage"
    rm -rf "$venv"
    "$exe" -m venv "$venv"
    echo "upgrading pip" >"$stage"
    "$venv/bin/python" -m pip install -q --upgrade pip
    echo "building and installing quarn" >"$stage"
    "$venv/bin/python" -m pip install -q ".[test]"
    echo tests >"$stage"
    # A temporary root of its own: pytest removes its older directories under the root at
    # the end of a session, and the sessions run side by side.
    export PYTEST_DEBUG_TEMPROOT="${TMPDIR:-/tmp}/quarn-tests-py$version"
    mkdir -p "$PYTEST_DEBUG_TEMPROOT"
    "$venv/bin/python" -m pytest -p no:cacheprovider --junitxml="$logs/py$version.xml" "$@"
)

elapsed() {
    local t=$((SECONDS - start))
    printf '%dm%02ds' $((t / 60)) $((t % 60))
}

stage() {
    cat "$logs/py$1.stage" 2>/dev/null || echo "starting"
}

# Where a Python's run is, from its log: "setting up: STEP", or pytest's latest percentage
# (it ends the line of each test file, and each line of -v), the test file whose line came
# last (none with -q), and the failures and errors so far ("..F.", or "FAILED" with -v).
# Only the progress lines count: those before pytest's first "=== ... ===" section (the
# failures, the summary) other than its header.
progress() {
    local lines percent file failures
    if [ "$(stage "$1")" != tests ]; then
        echo "setting up: $(stage "$1")"
        return
    fi
    lines=$(awk '/^=+ test session starts =+$/ { next } /^=+ / { exit } { print }' "$logs/py$1.log")
    percent=$(grep -oE '\[ *[0-9]+%\]$' <<<"$lines" | tail -n 1 | tr -dc '0-9')
    file=$(grep -oE '^[^ :]+\.py' <<<"$lines" | tail -n 1)
    failures=$(sed -E 's/^[^ ]+\.py //; s/ *\[ *[0-9]+%\]$//' <<<"$lines" |
        grep -E '^[.sxXFE]+$' | tr -cd 'FE' | wc -c)
    failures=$((failures + $(grep -cE ' (FAILED|ERROR) +\[ *[0-9]+%\]$' <<<"$lines")))
    echo "${percent:-0}%${file:+ $file}$([ "$failures" -eq 0 ] || echo ", $failures failed so far")"
}

# Every job is a process group of its own (job control on while it starts), so that the
# trap can end each one's whole tree, by its id, if the script ends before the jobs do.
declare -A pid
cleanup() {
    local version
    for version in "${!pid[@]}"; do
        [ -e "$logs/py$version.status" ] || kill -TERM -- -"${pid[$version]}" 2>/dev/null
    done
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The end-to-end tables (what an update refuses, the transaction, the environments' shapes,
# the old pip, a real pypiserver, the kill matrix, the other endings...) run once, with
# targets of their own Pythons; every Python runs the rest. They mostly wait (for pip, an
# index, a kill's window), so they run beside the Pythons' suites, in up to three groups
# of about the same length (as many as the machine has cores for: one per four cores),
# each its own pytest in the default Python's environment once that one is ready. Given a
# test path, the default Python runs them itself, as part of the paths asked for.
ONCE_GROUPS=("tests/test_e2e_kill_matrix.py tests/test_e2e_old_pip.py tests/test_e2e_no_follow.py"
    "tests/test_e2e_refusals.py tests/test_e2e_endings.py tests/test_e2e_listing.py
     tests/test_e2e_plan.py tests/test_e2e_sources.py tests/test_e2e_last_words.py"
    "tests/test_e2e_transaction.py tests/test_e2e_shapes.py tests/test_e2e_ansible.py
     tests/test_e2e_own_state.py tests/test_e2e_report.py tests/test_e2e_pypiserver.py
     tests/test_e2e_lookup_servers.py tests/test_e2e_memory.py")
# shellcheck disable=SC2206  # the groups are plain file names, split on white space
ONCE=(${ONCE_GROUPS[*]})
paths_given=false
for arg in "$@"; do
    [ -e "${arg%%::*}" ] && paths_given=true
done
cores=$(nproc 2>/dev/null || echo 1)
groups=$((cores / 4))
[ "$groups" -ge 1 ] || groups=1
[ "$groups" -le ${#ONCE_GROUPS[@]} ] || groups=${#ONCE_GROUPS[@]}

# One group of the once-only tables, in the default Python's environment (`$1`, its
# version) once its set-up is done; the group's files are the remaining arguments before
# `--`, pytest's own after it.
run_once() (
    set -e
    local default=$1 name=$2 stage="$logs/py$2.stage"
    shift 2
    local files=()
    while [ "$1" != -- ]; do files+=("$1"); shift; done
    shift
    echo "waiting for Python $default's set-up" >"$stage"
    while [ "$(stage "$default")" != tests ]; do
        if [ -e "$logs/py$default.status" ]; then
            echo "Python $default's set-up failed" >&2
            return 1
        fi
        sleep 2
    done
    echo tests >"$stage"
    export PYTEST_DEBUG_TEMPROOT="${TMPDIR:-/tmp}/quarn-tests-py$name"
    mkdir -p "$PYTEST_DEBUG_TEMPROOT"
    local status=0
    "build/venv-test-$default/bin/python" -m pytest -p no:cacheprovider \
        --junitxml="$logs/py$name.xml" "${files[@]}" "$@" || status=$?
    # 5: every test of the group deselected (such as by -m "not e2e"): nothing failed.
    [ "$status" -eq 0 ] || [ "$status" -eq 5 ]
)

start=$SECONDS
versions=()
start_job() {
    local version=$1
    shift
    rm -f "$logs/py$version.stage" "$logs/py$version.status" "$logs/py$version.xml"
    set -m
    (
        "$@" >"$logs/py$version.log" 2>&1
        echo $? >"$logs/py$version.status"
    ) &
    pid[$version]=$!
    set +m
    versions+=("$version")
}
for exe in "${pythons[@]}"; do
    only=()
    if [ ${#versions[@]} -gt 0 ] || ! $paths_given; then
        for file in "${ONCE[@]}"; do only+=("--ignore=$file"); done
    fi
    version=$("$exe" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
    start_job "$version" run_one "$exe" "$version" "${only[@]}" "$@"
done
if ! $paths_given && [ ${#versions[@]} -gt 0 ]; then
    default=${versions[0]}
    for ((i = 0; i < groups; i++)); do
        files=()
        for ((g = i; g < ${#ONCE_GROUPS[@]}; g += groups)); do
            # shellcheck disable=SC2206
            files+=(${ONCE_GROUPS[$g]})
        done
        start_job "$default+once$((i + 1))" run_once "$default" "$default+once$((i + 1))" \
            "${files[@]}" -- "$@"
    done
fi

declare -A said when result took
running=("${versions[@]}")
while [ ${#running[@]} -gt 0 ]; do
    still=()
    for version in "${running[@]}"; do
        if [ -e "$logs/py$version.status" ]; then
            wait "${pid[$version]}" 2>/dev/null
            if [ "$(cat "$logs/py$version.status")" = 0 ]; then
                result[$version]=passed
            elif [ "$(stage "$version")" = tests ]; then
                result[$version]=FAILED
            else
                result[$version]="set-up FAILED ($(stage "$version"))"
            fi
            took[$version]=$(elapsed)
            echo "===== Python $version: ${result[$version]} (${took[$version]}) ====="
            cat "$logs/py$version.log"
            echo "===== end of Python $version ====="
        else
            still+=("$version")
            # A new line when the step, the test file or the failures change (not the
            # percentage alone, which -v moves at every test), else once a minute.
            line=$(progress "$version")
            if [ "${line#*%}" != "${said[$version]-}" ] || [ $((SECONDS - ${when[$version]-0})) -ge 60 ]; then
                echo "py$version: $line ($(elapsed))"
                said[$version]=${line#*%}
                when[$version]=$SECONDS
            fi
        fi
    done
    running=("${still[@]}")
    [ ${#running[@]} -eq 0 ] || sleep 2
done

echo "===== ran on, in $(elapsed) (the once-only tables in the jobs NAME+onceN):"
failed=()
for version in "${versions[@]}"; do
    echo "  Python $version: ${result[$version]} after ${took[$version]}"
    [ "${result[$version]}" = passed ] || failed+=("$version")
done
echo "===== the ten slowest tests:"
python3 tools/slowest.py 10 "$logs"/py*.xml
if [ -n "$skipped" ]; then
    echo "===== skipped:"
    while IFS= read -r line; do echo "  ${line#skipped: }"; done <<<"$skipped"
else
    echo "===== skipped: none (every CPython from 3.8 to 3.13 is here)"
fi
if [ ${#versions[@]} -eq 0 ]; then
    echo "no Python to run the suite on"
    exit 1
fi
if [ ${#failed[@]} -gt 0 ]; then
    echo "FAILED on Python ${failed[*]}"
    exit 1
fi
