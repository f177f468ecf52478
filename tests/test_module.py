"""Loading the module, its globals, the command class and its arguments."""

import argparse
import inspect
import pydoc
import sys

import pytest
from conftest import MODULE, load_extension
from packaging.version import Version

# The functions the host calls (it checks a location with one, recovers an interrupted
# update with the other) come with the module's definition, first.
GLOBALS = [
    "check_environment", "restore_interrupted", "sys", "json", "os", "logging", "Version", "utils", "Subcommand", "CheckAvailableVersions",
    "get_required_packages", "get_brask_legacy_packages", "get_optional_packages", "logger",
    "BRASK_VERSION_BRACKET_BUG", "OLD_BRASK_PACKAGES", "ILLEGAL_CMD_CHARACTERS",
    "VersionUpdateCommand",
]  # fmt: skip

DESCRIPTION = (
    "\n    Upgrade or downgrade this Quarn installation (virtual environment) to a\n"
    "    different version.\n\nNote:\n"
    "    if the currently installed version is already the latest version, it\n"
    "    will be uninstalled, and re-installed again for 'safety'\n    "
)


def test_globals_are_bound_in_order_and_nothing_else(module, host):
    names = [n for n in vars(module) if not (n.startswith("__") and n.endswith("__"))]
    assert names == GLOBALS
    assert module.sys is sys
    assert module.Version is Version
    assert module.utils is host.modules["quarn.cli.utils"]
    assert module.Subcommand is host.modules["quarn.cli.base"].Subcommand
    assert module.CheckAvailableVersions is host.index
    assert module.logger.name == MODULE
    assert Version("19.7") == module.BRASK_VERSION_BRACKET_BUG
    assert module.OLD_BRASK_PACKAGES is host.legacy
    assert module.ILLEGAL_CMD_CHARACTERS == "&;$"
    assert module.__doc__ is None


def test_catalogue_is_called_once_at_load_in_order(load, host):
    module = load()
    assert host.events == [
        ("get_brask_legacy_packages",),
        ("get_required_packages",),
        ("get_optional_packages",),
    ]
    host.events.clear()
    module.VersionUpdateCommand()  # building commands calls nothing more
    assert [e for e in host.events if e[0].startswith("get_")] == []


def test_missing_catalogue_function_fails_the_load_and_binds_nothing_after(load, host):
    del host.modules["quarn.package_data"].get_brask_legacy_packages
    with pytest.raises(ImportError, match="cannot import name 'get_brask_legacy_packages'") as e:
        load()
    assert e.value.name == "quarn.package_data"
    assert MODULE not in sys.modules
    assert host.events == []  # the load ended before any catalogue call


def test_failure_at_load_passes_unchanged_and_a_later_load_starts_again(load, host):
    failure = LookupError("catalogue down")

    def broken():
        raise failure

    host.modules["quarn.package_data"].get_optional_packages = broken
    with pytest.raises(LookupError) as e:
        load()
    assert e.value is failure
    assert e.value.__context__ is None
    host.modules["quarn.package_data"].get_optional_packages = lambda: ["quarn.alpha"]
    host.events.clear()
    module = load()
    assert module.VersionUpdateCommand.OPTIONAL_PACKAGES == ["quarn.alpha"]
    assert host.events[0] == ("get_brask_legacy_packages",)


def test_a_missing_host_module_fails_with_the_import_error(load, monkeypatch):
    monkeypatch.setitem(sys.modules, "quarn.cli.base", None)
    with pytest.raises(ImportError, match="quarn.cli.base"):
        load()


def test_logger_is_named_after_the_import_name_but_the_class_module_is_fixed(load):
    module = load("elsewhere.update")
    assert module.logger.name == "elsewhere.update"
    assert module.VersionUpdateCommand.__module__ == MODULE
    assert module.VersionUpdateCommand.run.__module__ == MODULE


def test_class_attributes(module, host):
    cls = module.VersionUpdateCommand
    assert cls.__bases__ == (host.modules["quarn.cli.base"].Subcommand,)
    assert cls.__qualname__ == cls.__name__ == "VersionUpdateCommand"
    assert cls.__doc__ is None
    assert cls.name == "update"
    assert cls.help == "update current Quarn installation to another version"
    assert cls.description == DESCRIPTION
    # Kept as written in the class body: neither dedented nor stripped.
    assert cls.description.startswith("\n    Upgrade") and cls.description.endswith("\n    ")
    assert cls.QUARN_DISTRO_NAME == "quarn"
    assert cls.PIP_INSTALL_CMD == "pip3 install --disable-pip-version-check "
    assert cls.PIP_UNINSTALL_CMD == "pip3 uninstall --yes "
    assert cls.ASK_CONFIRMATION is True
    assert cls.QUARN_PACKAGES is host.required
    assert cls.OPTIONAL_PACKAGES is host.optional
    assert cls.EXTERNAL_PACKAGES == ["quarn"]
    assert cls.CHECK_AVAILABLE_VERSIONS is host.index
    assert cls.PROXIES == {}
    body = [n for n in vars(cls) if n not in ("__dict__", "__weakref__", "__doc__")]
    assert body == [
        "__module__", "name", "help", "description", "QUARN_DISTRO_NAME", "PIP_INSTALL_CMD",
        "PIP_UNINSTALL_CMD", "ASK_CONFIRMATION", "QUARN_PACKAGES", "OPTIONAL_PACKAGES",
        "EXTERNAL_PACKAGES", "CHECK_AVAILABLE_VERSIONS", "PROXIES", "__init__",
        "_is_quarn_package", "run", "_execute_cmd", "_print_pkg_versions",
    ]  # fmt: skip


def test_the_metaclass_of_the_base_makes_the_class(load, host):
    seen = {}

    class Meta(type):
        @classmethod
        def __prepare__(mcs, name, bases):
            seen["prepare"] = (name, bases)
            return {"from_prepare": True}

        def __new__(mcs, name, bases, ns):
            seen["keys"] = list(ns)[:3]
            return super().__new__(mcs, name, bases, ns)

    class Subcommand(metaclass=Meta):
        def __init__(self, *args, **kwargs):
            self.parser = argparse.ArgumentParser()

    host.modules["quarn.cli.base"].Subcommand = Subcommand
    cls = load().VersionUpdateCommand
    assert type(cls) is Meta
    assert seen["prepare"] == ("VersionUpdateCommand", (Subcommand,))
    assert seen["keys"] == ["from_prepare", "__module__", "__qualname__"]


METHODS = {
    "__init__": "(self, *args, **kwargs)",
    "_is_quarn_package": "(self, pkg)",
    "run": "(self, args, proxy=None, extra_requirements=None)",
    "_execute_cmd": "(self, cmd, venv, env=None)",
    "_print_pkg_versions": "(self, pkgs)",
}


@pytest.mark.parametrize(("name", "signature"), METHODS.items())
def test_operations_are_ordinary_methods(module, name, signature):
    cls = module.VersionUpdateCommand
    function = vars(cls)[name]
    assert getattr(cls, name) is function
    assert function.__name__ == name
    assert function.__qualname__ == "VersionUpdateCommand." + name
    assert function.__doc__ is None
    assert str(inspect.signature(function)) == signature
    bound = getattr(cls(), name)
    assert inspect.ismethod(bound)
    assert bound.__func__ is function
    assert str(inspect.signature(bound)) == signature.replace("self, ", "").replace("self", "")


def test_help_shows_the_parameter_names(module):
    text = pydoc.render_doc(module.VersionUpdateCommand, renderer=pydoc.plaintext)
    assert "run(self, args, proxy=None, extra_requirements=None)" in text
    assert "__init__(self, *args, **kwargs)" in text


def test_parameters_pass_by_position_or_keyword(command, host):
    cls = type(command)
    assert cls._is_quarn_package(self=command, pkg="quarn") is True
    assert command._is_quarn_package(pkg="quarn.x") is True
    assert command._execute_cmd(cmd="echo", venv=None) == ""
    assert cls._execute_cmd(command, "echo", None, {"A": "1"}) == ""
    assert host.calls("cmd") == [("echo", None), ("echo", {"A": "1"})]


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda c: c.run(), r"run\(\) missing 1 required positional argument: 'args'"),
        (lambda c: c.run(1, 2, 3, 4), r"run\(\) takes from 2 to 4 positional arguments but 5"),
        (lambda c: c.run(1, bogus=2), r"run\(\) got an unexpected keyword argument 'bogus'"),
        (lambda c: c.run(1, args=2), r"run\(\) got multiple values for argument 'args'"),
        (
            lambda c: type(c)._execute_cmd(),
            r"missing 3 required positional arguments: "
            r"'self', 'cmd', and 'venv'",
        ),
        (lambda c: c._print_pkg_versions(), r"missing 1 required positional argument: 'pkgs'"),
        (lambda c: type(c).__init__(), r"missing 1 required positional argument: 'self'"),
        # Every name of the list is reported, however many are missing or given.
        (lambda c: type(c).run(), r"missing 2 required positional arguments: 'self' and 'args'"),
        (lambda c: c._is_quarn_package(*range(50)), r"takes 2 positional arguments but 51"),
        (lambda c: c._execute_cmd(**{"\udc80": 1}), "unexpected keyword argument '\udc80'"),
    ],
)
def test_a_wrong_call_raises_type_error(command, call, message):
    with pytest.raises(TypeError, match=message):
        call(command)


def test_the_method_type_cannot_be_instantiated(module):
    with pytest.raises(TypeError):
        type(vars(module.VersionUpdateCommand)["run"])()


def test_constructor_passes_its_arguments_and_registers_three(module, host):
    host.events.clear()
    instance = module.VersionUpdateCommand("subparsers", 2, key="value")
    assert host.events == [
        ("Subcommand.__init__", ("subparsers", 2), {"key": "value"}),
        ("add_argument", ("version",), [
            ("help", "version of Quarn to update to\n(default: latest)"), ("nargs", "?"),
            ("default", "latest"), ("metavar", "[VERSION]")]),
        ("add_argument", ("--yes",), [
            ("dest", "yes"), ("default", False), ("action", "store_true"),
            ("help", "Do not prompt for yes/no confirmation")]),
        ("add_argument", ("--pre",), [
            ("dest", "pre"), ("default", False), ("action", "store_true"),
            ("help", "Install pre-release and development versions")]),
    ]  # fmt: skip
    other = module.VersionUpdateCommand()
    assert instance.REQUIRED_PACKAGES is other.REQUIRED_PACKAGES is host.required
    assert "REQUIRED_PACKAGES" in vars(instance)


def test_a_failing_base_constructor_leaves_no_required_packages(load, host):
    failure = RuntimeError("no parser")

    class Subcommand:
        def __init__(self, *args, **kwargs):
            raise failure

    host.modules["quarn.cli.base"].Subcommand = Subcommand
    cls = load().VersionUpdateCommand
    instance = cls.__new__(cls)
    with pytest.raises(RuntimeError) as e:
        instance.__init__()
    assert e.value is failure
    assert "REQUIRED_PACKAGES" not in vars(instance)


@pytest.mark.parametrize(
    ("argv", "expected"),
    [
        ([], {"version": "latest", "yes": False, "pre": False}),
        (["--yes", "22.1.3", "--pre"], {"version": "22.1.3", "yes": True, "pre": True}),
        (["--pre", "Latest"], {"version": "Latest", "yes": False, "pre": True}),
        (["22.1", "--yes"], {"version": "22.1", "yes": True, "pre": False}),
    ],
)
def test_parsed_namespace(command, argv, expected):
    assert vars(command.parser.parse_args(argv)) == expected


@pytest.mark.parametrize("argv", [["1", "2"], ["--bogus"]])
def test_parser_refuses_invalid_lines(command, argv, capsys):
    with pytest.raises(SystemExit):
        command.parser.parse_args(argv)


def test_loading_many_copies_shares_nothing(host):
    first = load_extension("first.update")
    second = load_extension("second.update")
    assert first.VersionUpdateCommand is not second.VersionUpdateCommand
    assert first.logger.name == "first.update"
    del sys.modules["first.update"], sys.modules["second.update"]
