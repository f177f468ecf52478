"""The `quarn` console command: `quarn [--venv DIR] version update [VERSION] [--yes] [--pre]`."""

import argparse
import logging
import os
import sys
import traceback
from typing import Dict, List, Optional, Tuple

from quarn import __version__
from quarn.cli.base import Subcommand


def _directory(value: str) -> str:
    # An empty location would silently mean the tool's own environment.
    if not value:
        raise argparse.ArgumentTypeError("the directory must not be empty")
    return value


def build_parser() -> Tuple[argparse.ArgumentParser, Dict[str, Subcommand]]:
    """The tool's parser, and the commands of the `version` group by name."""
    from quarn.cli.commands.version.update import VersionUpdateCommand

    parser = argparse.ArgumentParser(prog="quarn", description="The Quarn command-line tool.")
    parser.add_argument("--version", action="version", version="%(prog)s " + __version__)
    parser.add_argument(
        "--venv",
        dest="location",
        metavar="DIR",
        type=_directory,
        default=argparse.SUPPRESS,
        help="virtual environment to work on (default: the one quarn runs in)",
    )
    parser.add_argument("--debug", action="store_true", help="show tracebacks of errors")
    groups = parser.add_subparsers(dest="group", metavar="GROUP", required=True)
    version = groups.add_parser(
        "version",
        help="manage the installed Quarn version",
        description="Manage the installed Quarn version.",
    )
    subparsers = version.add_subparsers(dest="command", metavar="COMMAND", required=True)
    commands: Dict[str, Subcommand] = {}
    for command_class in (VersionUpdateCommand,):
        commands[command_class.name] = command_class(subparsers)
    return parser, commands


def _prefetch_versions(args: argparse.Namespace) -> None:
    """Starts reading the catalogue's pages from the index while pip lists the environment.

    Only for a run that will ask the index anyway: a requested version that parses and,
    when a location is given, one that is a virtual environment.
    """
    from packaging.version import InvalidVersion, Version

    from quarn.cli.commands.version.check_available import CheckAvailableVersions
    from quarn.package_data import get_optional_packages, get_required_packages

    location = getattr(args, "location", None)
    if location and not os.path.isfile(os.path.join(location, "bin", "activate")):
        return
    if args.version and args.version != "latest":
        try:
            Version(args.version)
        except InvalidVersion:
            return
    CheckAvailableVersions.prefetch(get_required_packages() + get_optional_packages(), location)


def _configure_logging() -> None:
    handler = logging.StreamHandler(sys.stdout)
    handler.setFormatter(logging.Formatter("%(message)s"))
    root = logging.getLogger("quarn")
    root.addHandler(handler)
    root.setLevel(logging.INFO)


def main(argv: Optional[List[str]] = None) -> int:
    debug = "--debug" in (sys.argv[1:] if argv is None else argv)
    try:
        parser, commands = build_parser()
        args = parser.parse_args(argv)
        command = commands[args.command]
        if args.command == "update":
            _prefetch_versions(args)
        # The command sees its own arguments (and the location), not the tool's.
        for key in ("group", "command", "debug"):
            delattr(args, key)
        _configure_logging()
        command.run(args)
    except KeyboardInterrupt:
        if debug:
            traceback.print_exc()
        sys.stderr.write("quarn: interrupted\n")
        return 130
    except Exception as exc:  # every failure ends with one clear line, not a traceback
        if debug:
            traceback.print_exc()
        text = str(exc).strip()
        first = text.splitlines()[0] if text else type(exc).__name__
        sys.stderr.write(f"quarn: error: {first}\n")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
