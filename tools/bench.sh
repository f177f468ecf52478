#!/usr/bin/env bash
# make bench: the benchmarks in an environment of their own, against sample indexes on
# 127.0.0.1 (figures, not tests). Each prints its own table and says whether its target
# was met:
#   bench/run_speed.py  `run` on the recording fake host against the same command in Python
#   bench/overhead.py   the tool's own time outside pip, against the bare pip commands
#   bench/lookup.py     the version lookup against one concurrent fetch of each page, and
#                       twelve pages from pypiserver (from the tests' wheelhouse) on its servers
#   bench/update.py     a whole verified update against the careful and the bare pip commands
#   bench/bench.py      the import of the compiled module, and `run` at 10,000 vs 50,000
#   bench/fleet.py      the Ansible rollout against ansible.builtin.pip, first and second run
#                       (50 hosts; FLEET_HOSTS=200 make bench for 200)
set -euo pipefail
cd "$(dirname "$0")/.."
venv=build/venv-bench
tools/project-venv.sh "$venv"
tools/wheelhouse.sh  # pypiserver for bench/lookup.py, ansible-core for bench/fleet.py
for script in run_speed overhead lookup update bench fleet; do
    echo "===== bench/$script.py ====="
    "$venv/bin/python" "bench/$script.py"
    echo
done
