"""End to end: the real `quarn` command, a real environment and real pip, against an index
on 127.0.0.1 that sends the version index a huge project page or a huge `.metadata` file
(tests/huge_index.py makes them as it sends them; pip gets the ordinary ones). The tool's
own peak memory is read at its end (the high-water mark of its resident set, VmHWM, as a
wrapper that runs the command writes it just before the process ends): it must stay under
PEAK_MB whatever comes, past the limits (one line, status 1, nothing changed) as just
under them (the update goes through)."""

import sys
import time

import huge_index
import pytest
import sample_index
import test_e2e
from test_e2e import ALL_LATEST, installed, make_target, run, target_python

from quarn.cli.commands.version import _links, _metadata

home, pip_cache, env = test_e2e.home, test_e2e.pip_cache, test_e2e.env

pytestmark = pytest.mark.e2e

PEAK_MB = 200
MiB = 1024 * 1024
NEWEST = "quarn-22.1.0-py3-none-any.whl"

# The command as its console script runs it, its `os._exit` (with which the command ends
# its process) first writing the process's high-water mark where $PEAK_FILE says.
WRAPPER = """\
import os, sys
_exit = os._exit
def _report(status):
    with open("/proc/self/status") as status_file:
        peak = [l.split()[1] for l in status_file if l.startswith("VmHWM:")][0]
    with open(os.environ["PEAK_FILE"], "w") as out:
        out.write(peak)
    _exit(status)
os._exit = _report
sys.argv[0] = "quarn"
from quarn.cli.main import main
main()
"""


@pytest.fixture(scope="module")
def index_root(tmp_path_factory):
    root = str(tmp_path_factory.mktemp("memory-index"))
    sample_index.make_index(root)
    return root


@pytest.fixture
def huge(index_root):
    server = huge_index.HugeIndex(index_root)
    yield server
    server.close()


@pytest.fixture
def target(tmp_path, huge, env):
    return make_target(
        tmp_path / "target", huge.simple, env, "quarn==21.1.0", "quarn.alpha==21.1.0"
    )


def measured_update(tmp_path, target, env):
    """`quarn --venv TARGET version update --yes` through the wrapper: its result, its
    peak in MB and its seconds."""
    wrapper = tmp_path / "measured_quarn.py"
    wrapper.write_text(WRAPPER)
    peak_file = tmp_path / "peak"
    started = time.monotonic()
    result = run(
        [sys.executable, str(wrapper), "--venv", str(target), "version", "update", "--yes"],
        dict(env, PEAK_FILE=str(peak_file)),
    )
    seconds = time.monotonic() - started
    peak = int(peak_file.read_text()) / 1024
    print(f"peak {peak:.0f} MB, {seconds:.1f} s")
    return result, peak, seconds


def page_of(huge, index_root, form, size, distinct=False):
    return huge_index.Page(form, size, huge_index.real_files(index_root, "quarn"),
                           distinct=distinct)  # fmt: skip


def assert_refused(result, target, env, before, *words):
    assert result.returncode == 1, result.stderr
    lines = result.stderr.rstrip().splitlines()
    assert lines[-1].startswith("quarn: error: "), result.stderr
    for word in words:
        assert word in lines[-1], lines[-1]
    assert installed(target_python(target), env) == before


def assert_updated(result, target, env):
    assert result.returncode == 0, result.stderr
    assert result.stdout.rstrip().endswith("Done! Enjoy!")
    assert installed(target_python(target), env) == ALL_LATEST


@pytest.mark.parametrize("form", ["html", "json"])
def test_a_100_mb_page_is_read_within_the_memory_bound(
    tmp_path, huge, index_root, target, env, form
):
    huge.page = page_of(huge, index_root, form, 100 * 1000 * 1000)

    result, peak, _ = measured_update(tmp_path, target, env)

    assert_updated(result, target, env)
    assert peak < PEAK_MB


@pytest.mark.parametrize("form", ["html", "json"])
def test_a_page_just_under_the_limit_is_read_within_the_memory_bound(
    tmp_path, huge, index_root, target, env, form
):
    huge.page = page_of(huge, index_root, form, _links.PAGE_LIMIT - 1)

    result, peak, _ = measured_update(tmp_path, target, env)

    assert_updated(result, target, env)
    assert peak < PEAK_MB


@pytest.mark.parametrize("framing", ["chunked", "length"])
def test_a_page_past_the_limit_is_one_line_naming_it_and_the_limit(
    tmp_path, huge, index_root, target, env, framing
):
    huge.framing = framing
    huge.page = page_of(huge, index_root, "html", _links.PAGE_LIMIT + 1)
    before = installed(target_python(target), env)

    result, peak, _ = measured_update(tmp_path, target, env)

    assert_refused(result, target, env, before, f"{huge.url}/simple/quarn/",
                   f"{_links.PAGE_LIMIT // MiB} MiB")  # fmt: skip
    assert peak < PEAK_MB
    # Read no further than the limit (and what was in flight when it was reached).
    assert huge.sent < _links.PAGE_LIMIT + 8 * MiB


def test_a_page_of_more_versions_than_are_kept_is_refused_within_the_memory_bound(
    tmp_path, huge, index_root, target, env
):
    huge.page = page_of(huge, index_root, "html", 100 * 1000 * 1000, distinct=True)
    before = installed(target_python(target), env)

    result, peak, _ = measured_update(tmp_path, target, env)

    assert_refused(result, target, env, before, f"{huge.url}/simple/quarn/",
                   f"{_links.MAX_KEPT:,}")  # fmt: skip
    assert peak < PEAK_MB


def metadata_page(huge, index_root, size):
    """The newest wheel's Requires-Python only in its `.metadata`, of `size` bytes."""
    real = huge_index.real_files(index_root, "quarn", metadata_of=NEWEST)
    huge.page = huge_index.Page("html", 4096 + 1024 * len(real), real)
    huge.metadata = (f"/files/{NEWEST}.metadata",
                     huge_index.Metadata(size, "quarn", "22.1.0", ">=3.8"))  # fmt: skip


def test_a_200_mb_metadata_file_is_refused_within_the_memory_bound(
    tmp_path, huge, index_root, target, env
):
    metadata_page(huge, index_root, 200 * 1000 * 1000)
    before = installed(target_python(target), env)

    result, peak, _ = measured_update(tmp_path, target, env)

    assert_refused(result, target, env, before, f"{huge.url}/files/{NEWEST}.metadata",
                   f"{_metadata.METADATA_LIMIT // MiB} MiB")  # fmt: skip
    assert peak < PEAK_MB
    assert huge.sent < _metadata.METADATA_LIMIT + 8 * MiB


def test_a_metadata_file_just_under_the_limit_is_read_within_the_memory_bound(
    tmp_path, huge, index_root, target, env
):
    metadata_page(huge, index_root, _metadata.METADATA_LIMIT - 1)

    result, peak, _ = measured_update(tmp_path, target, env)

    assert_updated(result, target, env)
    assert peak < PEAK_MB
    assert (huge_index.AGENT, f"/files/{NEWEST}.metadata") in huge.requests
