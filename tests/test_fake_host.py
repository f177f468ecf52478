"""The recording fake host itself: its answers must not depend on registration order."""

import pytest


@pytest.mark.parametrize(
    "prefixes",
    [
        ["pip3", "pip3 install", "pip3 install --disable-pip-version-check 'quarn==1'"],
        ["pip3 install --disable-pip-version-check 'quarn==1'", "pip3 install", "pip3"],
        ["pip3 install", "pip3 install --disable-pip-version-check 'quarn==1'", "pip3"],
    ],
)
def test_the_longest_matching_prefix_answers_whatever_the_order(host, prefixes):
    for prefix in prefixes:
        host.outputs[prefix] = "answer of " + prefix
    exact = "pip3 install --disable-pip-version-check 'quarn==1'"
    assert host.cmd(exact, env=None) == "answer of " + exact
    assert host.cmd(exact + " 'quarn.core==1'", env=None) == "answer of " + exact
    assert host.cmd("pip3 install --upgrade pip", env=None) == "answer of pip3 install"
    assert host.cmd("pip3 uninstall --yes quarn", env=None) == "answer of pip3"
    assert host.cmd("bash -c true", env=None) == ""  # no prefix matches


def test_an_exception_registered_for_the_longest_prefix_is_raised(host):
    failure = OSError("the installation failed")
    host.outputs["pip3 install"] = failure
    host.outputs["pip3"] = "listed"
    with pytest.raises(OSError) as caught:
        host.cmd("pip3 install 'quarn==1'", env=None)
    assert caught.value is failure
    assert host.cmd("pip3 list", env=None) == "listed"
