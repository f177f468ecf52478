#!/usr/bin/env bash
# make demo: builds and installs the tool into an environment of its own, generates the
# sample product index, makes a target environment with an older release from it, and
# runs real updates: to the latest release, then down to an explicit one.
# Every pip run on the target is kept from the machine's own pip settings, and the
# target's own pip.conf names the local index: nothing here asks a public index.
set -euo pipefail
cd "$(dirname "$0")/.."
work="$PWD/demo-work"
rm -rf "$work"
mkdir -p "$work/home"

step() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

step "Building and installing the tool (quarn-cli) into $work/tool"
python3 -m venv "$work/tool"
"$work/tool/bin/python" -m pip install -q --upgrade pip
"$work/tool/bin/python" -m pip install -q .

# From here on: a HOME of its own, no inherited PIP_* variables, no global pip files.
for name in $(compgen -e | grep '^PIP_' || true); do unset "$name"; done
export HOME="$work/home" XDG_CONFIG_DIRS="$work/home/no-global-config" PIP_DISABLE_PIP_VERSION_CHECK=1
unset XDG_CONFIG_HOME

step "Generating the sample product index"
index=$("$work/tool/bin/python" tools/sample_index.py "$work/index" | head -n 1)
echo "$index"

step "A target environment with release 21.1.0 installed from it"
"$work/tool/bin/python" -m venv "$work/target"
printf '[global]\nindex-url = %s\n' "$index" >"$work/target/pip.conf"
"$work/target/bin/pip3" install -q 'quarn==21.1.0' 'quarn.core==21.1.0' 'quarn.alpha==21.1.0'

show() {
    "$work/target/bin/pip3" list --format freeze | grep -E '^(quarn|brask|dravik)' || true
}
show

step "quarn --venv $work/target version update --yes"
"$work/tool/bin/quarn" --venv "$work/target" version update --yes
show

step "quarn --venv $work/target version update 21.2 --yes"
"$work/tool/bin/quarn" --venv "$work/target" version update 21.2 --yes
show

step "quarn --venv $work/target version update 30.1 (not published: nothing changes)"
"$work/tool/bin/quarn" --venv "$work/target" version update 30.1 --yes
show
