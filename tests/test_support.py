"""The package version table and the product classification."""

import pytest


def test_table_rows_are_sorted_by_code_point_and_each_line_is_one_record(command, host):
    pkgs = {
        "zeta": {"version": "3"},
        "Alpha": {"version": "1", "x": 0},
        "beta": {"version": 2},
        "a.b": {"version": "4"},
        "a-b": {"version": "5"},
        "a1": {"version": "6"},
    }
    assert command._print_pkg_versions(pkgs) is None
    rows = [["Alpha", "1"], ["a-b", "5"], ["a.b", "4"], ["a1", "6"], ["beta", 2], ["zeta", "3"]]
    assert host.calls("format_table") == [(rows, ["Package", "Version"])]
    assert host.logs() == [("INFO", "Package|Version")] + [
        ("INFO", "{}|{}".format(*row)) for row in rows
    ]


def test_an_empty_table_is_still_rendered(command, host):
    command._print_pkg_versions(pkgs={})
    assert host.calls("format_table") == [([], ["Package", "Version"])]
    assert host.logs() == [("INFO", "Package|Version")]


def test_rendered_lines_are_logged_as_they_come(command, host):
    host.modules["quarn.cli.utils"].format_table = lambda rows, header: iter(["a\nb", "", "c"])
    command._print_pkg_versions({"x": {"version": "1"}})
    assert host.logs() == [("INFO", "a\nb"), ("INFO", ""), ("INFO", "c")]


@pytest.mark.parametrize(
    ("pkgs", "error"),
    [
        ({"a": {"version": "1"}, "b": {}}, KeyError),
        ({"a": "1.0"}, TypeError),
        ({1: {}, "a": {}}, TypeError),
    ],
)
def test_a_bad_record_fails_before_anything_is_logged(command, host, pkgs, error):
    with pytest.raises(error):
        command._print_pkg_versions(pkgs)
    assert host.events == []


@pytest.mark.parametrize(
    ("name", "expected"),
    [
        ("quarn", True),
        ("quarn.core", True),
        ("quarn.alpha", True),
        ("quarn.contrib", True),
        ("quarn.contrib.extra", True),
        ("quarn.", True),
        ("quarn.alpha.x", True),
        ("quarn-extra", None),
        ("quarnx", None),
        ("Quarn", None),
        ("QUARN.core", None),
        ("quar", None),
        ("quarn.alph", True),  # below "quarn", not a prefix of "quarn.alpha"
        ("velk.alpha", None),
        ("numpy", None),
        ("", None),
    ],
)
def test_product_classification(command, name, expected):
    assert command._is_quarn_package(name) is expected


def test_classification_reads_the_lists_at_each_call(command, monkeypatch):
    monkeypatch.setattr(type(command), "OPTIONAL_PACKAGES", ["velk"])
    assert command._is_quarn_package("velk.alpha") is True
    command.REQUIRED_PACKAGES = []
    monkeypatch.setattr(type(command), "OPTIONAL_PACKAGES", [])
    assert command._is_quarn_package("quarn.core") is True
    assert command._is_quarn_package("velk") is None


def test_a_list_element_that_is_not_text_fails_the_prefix_test(command, monkeypatch):
    monkeypatch.setattr(type(command), "OPTIONAL_PACKAGES", [1])
    assert command._is_quarn_package("quarn") is True  # the equality test does not fail
    with pytest.raises(TypeError):
        command._is_quarn_package("other")
