"""The base class of the tool's commands, and the help formatter of the tool's parsers."""

import argparse
import os
from typing import Any, Optional


def _columns() -> int:
    """The terminal's width as the help should use it (COLUMNS first, as shutil does)."""
    try:
        return int(os.environ["COLUMNS"])
    except (KeyError, ValueError):
        pass
    try:
        return os.get_terminal_size(1).columns
    except (OSError, ValueError):
        return 80


class HelpFormatter(argparse.RawTextHelpFormatter):
    """Help shown with the line breaks it was written with, each option's default said,
    and an optional positional whose metavar is already bracketed ("[VERSION]") shown
    as it is rather than bracketed again.

    Its width comes from COLUMNS or the terminal, without importing shutil: argparse
    makes a formatter for every argument added, also for a run that shows no help."""

    def __init__(
        self,
        prog: str,
        indent_increment: int = 2,
        max_help_position: int = 24,
        width: Optional[int] = None,
    ) -> None:
        if width is None:
            width = _columns() - 2
        super().__init__(prog, indent_increment, max_help_position, width)

    def _format_args(self, action: argparse.Action, default_metavar: str) -> str:
        metavar = action.metavar
        if (
            action.nargs == argparse.OPTIONAL
            and not action.option_strings
            and isinstance(metavar, str)
            and metavar.startswith("[")
            and metavar.endswith("]")
        ):
            return metavar
        return super()._format_args(action, default_metavar)

    def _get_help_string(self, action: argparse.Action) -> str:
        text = action.help or ""
        if "default" in text or action.default is argparse.SUPPRESS or not action.option_strings:
            return text
        if action.nargs == 0 and action.default is False:  # a switch
            return text + " (default: off)"
        if action.default is not None:
            return text + " (default: %(default)s)"
        return text


class Subcommand:
    """A command of a group: `name`, `help` and `description` register it.

    Built with the group's subparsers action, the command's parser is a sub-parser
    of the group; built with nothing, it is a parser of its own.
    """

    name: str = ""
    help: Optional[str] = None
    description: Optional[str] = None

    def __init__(self, subparsers: Any = None, **kwargs: Any) -> None:
        options = {
            "help": self.help,
            "description": self.description,
            "formatter_class": HelpFormatter,
        }
        options.update(kwargs)
        if subparsers is None:
            options.pop("help")
            self.parser = argparse.ArgumentParser(prog=self.name, **options)
        else:
            self.parser = subparsers.add_parser(self.name, **options)

    def run(self, args: argparse.Namespace) -> None:
        raise NotImplementedError
