"""The base class of the tool's commands."""

import argparse
from typing import Any, Optional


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
            # Help and description are shown with the line breaks they were written with.
            "formatter_class": argparse.RawTextHelpFormatter,
        }
        options.update(kwargs)
        if subparsers is None:
            options.pop("help")
            self.parser = argparse.ArgumentParser(prog=self.name, **options)
        else:
            self.parser = subparsers.add_parser(self.name, **options)

    def run(self, args: argparse.Namespace) -> None:
        raise NotImplementedError
