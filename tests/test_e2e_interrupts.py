"""End to end: Ctrl-C at moments spread over a whole update, from the start of the tool
to its last line, leaves no process of the run alive once the tool has ended, and the
environment with its product. The moments come from a seeded generator; a failure names
the seed (set QUARN_TEST_SEED to run the same moments again)."""

import os
import random
import signal
import subprocess
import time

import pytest
from test_e2e import QUARN, env, home, installed, make_target, pip_cache, target_python  # noqa: F401
from test_e2e_safety import processes_of

pytestmark = pytest.mark.e2e

SEED = int(os.environ.get("QUARN_TEST_SEED") or random.SystemRandom().randrange(2**32))
MOMENTS = 8


def test_ctrl_c_at_any_moment_leaves_no_process_of_the_run(tmp_path, sample_index, env):  # noqa: F811
    target = make_target(
        tmp_path / "target", sample_index.simple, env, "quarn==21.1.0", "quarn.alpha==21.1.0"
    )
    argv = [QUARN, "--venv", str(target), "version", "update", "--yes"]
    began = time.monotonic()
    whole = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=300)
    length = time.monotonic() - began
    assert whole.returncode == 0, whole.stderr
    generator = random.Random(SEED)
    moments = sorted(generator.uniform(0.0, length) for _ in range(MOMENTS))
    for number, moment in enumerate(moments):
        token = f"{SEED}-{number}"
        where = f"seed {SEED}, Ctrl-C at {moment:.3f} s of a {length:.2f} s run"
        with subprocess.Popen(
            argv,
            env=dict(env, QUARN_TEST_RUN=token),
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            start_new_session=True,  # its own group, as a terminal's foreground job
        ) as tool:
            time.sleep(moment)
            if tool.poll() is None:
                os.killpg(tool.pid, signal.SIGINT)  # what a terminal does on Ctrl-C
            out, err = tool.communicate(timeout=300)
        # A process killed by the tool may take a moment to be gone from /proc.
        deadline = time.monotonic() + 5.0
        while processes_of(token) and time.monotonic() < deadline:
            time.sleep(0.05)
        left = processes_of(token)
        assert not left, f"{where}: processes {left} outlived the tool\n{err}"
        # A Ctrl-C while the interpreter itself starts, before any of the tool's code, ends
        # it the interpreter's way: status 1 and its "Fatal Python error", nothing run.
        starting = tool.returncode == 1 and "Fatal Python error: init_" in err
        # Before the tool's own code, while the console script imports it, Python's own
        # ending: a traceback and the death by SIGINT, with nothing said by the tool.
        starting = starting or (tool.returncode == -signal.SIGINT and not out)
        assert tool.returncode in (0, 130) or starting, (
            f"{where}: status {tool.returncode}\n{out}\n{err}"
        )
        assert "quarn" in installed(target_python(target), env), f"{where}\n{out}\n{err}"
