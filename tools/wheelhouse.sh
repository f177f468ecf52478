#!/usr/bin/env bash
# Fills build/wheelhouse with what the end-to-end tests install into environments of their
# own, so that the tests themselves install with `--no-index --find-links` and never reach
# a registry: pip 20.3.4 (a pure wheel, for a target whose pip is that old) and pypiserver
# with passlib (its htpasswd authentication) and waitress, for the index tests' server.
# The files come from the registry pip is configured for, with plain `pip download`.
# Quick when the wheelhouse already holds this list (its marker says so); one line says
# what it did; a failed download exits non-zero and leaves no marker.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build/wheelhouse
marker="$dir/.filled"
python=${PYTHON:-python3}
# pypiserver 2.4.3 is the newest release, and it runs on Python 3.10 and later.
requirements=(pip==20.3.4 pypiserver==2.4.3 passlib==1.7.4 waitress)
# ansible-core and jsonschema, with what they need, for the Ansible collection's end-to-end
# test: its controller environment (this Python's version) installs them from here; and
# ansible-lint, for the collection's own checks.
requirements+=(ansible-core jsonschema ansible-lint)
# What the marker holds: the list and the interpreter the wheels were chosen for.
wanted="$("$python" -c 'import sys; print("python %d.%d" % sys.version_info[:2])') ${requirements[*]}"
# The pips the listing's table test compares with (pure wheels, each on its own): from the
# oldest the tool follows to the newest that runs on Python 3.8, and the newest of all.
listing_pips=(pip==21.3.1 pip==22.3.1 pip==23.3.2 pip==24.3.1 pip==25.0.1 pip==26.3.1)
wanted="$wanted ${listing_pips[*]}"

if [ -f "$marker" ] && [ "$(cat "$marker")" = "$wanted" ]; then
    echo "wheelhouse: $dir already holds ${requirements[*]} ($(ls "$dir"/*.whl | wc -l) wheels)"
    exit 0
fi
mkdir -p "$dir"
rm -f "$marker"
log="$dir/.download.log"
# pip 20.3.4 on its own: pypiserver needs a newer pip, which one resolve cannot hold beside it.
if ! "$python" -m pip download -q --only-binary :all: --no-deps -d "$dir" pip==20.3.4 >"$log" 2>&1 ||
    ! "$python" -m pip download -q --only-binary :all: -d "$dir" "${requirements[@]:1}" >>"$log" 2>&1; then
    echo "wheelhouse: pip could not fetch ${requirements[*]} into $dir:" >&2
    grep -v '^WARNING: Location' "$log" >&2 || true
    exit 1
fi
# `ansible-test sanity` installs each test's pinned requirements into a virtual environment
# of its own, after bootstrapping the pip it names: both are read from the ansible-core just
# fetched, so that the test installs them from here with no index.
sanity=$("$python" - "$dir" <<'EOF'
import glob, re, sys, zipfile
wheel = sorted(glob.glob(sys.argv[1] + "/ansible_core-*.whl"))[-1]
pins = set()
with zipfile.ZipFile(wheel) as archive:
    for name in archive.namelist():
        base = name.rsplit("/", 1)[-1]
        if "ansible_test/_data/requirements/sanity." in name and base.endswith(".txt"):
            if base.startswith("sanity.changelog."):
                continue  # the collection keeps no changelogs/ fragments
            for line in archive.read(name).decode().splitlines():
                if line.strip() and not line.startswith("#"):
                    pins.add(line.split(";")[0].strip())
    source = archive.read("ansible_test/_internal/python_requirements.py").decode()
pins.add("pip==" + re.search(r"pip='([0-9.]+)'", source).group(1))
print(" ".join(sorted(pins)))
EOF
)
# shellcheck disable=SC2086 # one requirement a word
if ! "$python" -m pip download -q --only-binary :all: --no-deps -d "$dir" $sanity >>"$log" 2>&1; then
    echo "wheelhouse: pip could not fetch ansible-test's sanity requirements ($sanity) into $dir:" >&2
    grep -v '^WARNING: Location' "$log" >&2 || true
    exit 1
fi
for requirement in "${listing_pips[@]}"; do
    if ! "$python" -m pip download -q --only-binary :all: --no-deps -d "$dir" "$requirement" >>"$log" 2>&1; then
        echo "wheelhouse: pip could not fetch $requirement into $dir:" >&2
        grep -v '^WARNING: Location' "$log" >&2 || true
        exit 1
    fi
done
echo "$wanted" >"$marker"
echo "wheelhouse: fetched ${requirements[*]} into $dir ($(ls "$dir"/*.whl | wc -l) wheels)"
