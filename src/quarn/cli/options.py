"""The console command's options and its parser: each option of a run is declared once,
in `RUN_OPTIONS`; its parsing, its default and the "(default: ...)" of the help all come
from that declaration.

The options of a run are accepted before the group and after the command alike.
"""

from __future__ import annotations

from quarn import __version__
from quarn.cli import lock

# Only for the annotations: a run's start does not pay for importing typing.
TYPE_CHECKING = False
if TYPE_CHECKING:
    import argparse
    from typing import Any, Callable

EPILOG = """\
What it does to the environment:
  lists its packages with pip; shows the installed Quarn packages (quarn, quarn.core,
  quarn.alpha, quarn.beta and dotted names below them), which will all be removed,
  and the versions that replace them, read from the index pip uses for that
  environment; after your yes (or --yes) it removes them and installs the new ones.
  If the installation fails, the previous packages are put back.

Examples:
  quarn version update --venv ~/envs/work 21.2   the newest 21.2.x in ~/envs/work
  quarn version update --dry-run                 the plan for quarn's own environment,
                                                 nothing changed

Exit status:
  0    done, or an orderly end: a "no" at the question, a version that no package
       has, --dry-run, --if-needed with nothing to do
  1    an error (the message says what failed)
  2    the command line could not be understood
  130  interrupted (Ctrl-C)
  129  ended by SIGHUP (the terminal closed)
  131  ended by SIGQUIT (Ctrl-\\)
  143  ended by SIGTERM (kill)
  An interrupted update that had removed anything puts the previous packages back
  before it ends; the first of these signals lets the running pip stop its way, a
  second stops it at once. Ctrl-Z stops the update with its pip; fg continues both.
  With --report FILE, the report's "outcome" tells the endings apart: done,
  up-to-date, declined, not-available and dry-run end with 0; refused, failed-restored and
  failed-not-restored with 1; interrupted-restored and interrupted-not-restored
  with the signal's status.
"""


def _directory(value: str) -> str:
    import argparse

    # An empty location would silently mean the tool's own environment.
    if not value:
        raise argparse.ArgumentTypeError("the directory must not be empty")
    return value


def _seconds(value: str) -> float:
    import argparse

    try:
        seconds = float(value)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number of seconds: {value!r}") from None
    if not seconds >= 0:
        raise argparse.ArgumentTypeError(f"must be 0 or more seconds, not {value}")
    return seconds


class Option:
    """One option of a run: `--flag VALUE` (with `metavar`), or a switch (no metavar)."""

    def __init__(
        self,
        flag: str,
        dest: str,
        help: str,
        *,
        metavar: str | None = None,
        type: Callable[[str], Any] | None = None,
        default: Any = False,
        shown: str | None = None,
        for_command: bool = False,
    ) -> None:
        self.flag = flag
        self.dest = dest
        self.help = help
        self.metavar = metavar
        self.type = type
        self.default = default  # what the run takes when the option is not given
        self.shown = shown  # the default in words, where its value says nothing
        self.for_command = for_command  # handed to the command; else the tool's own

    @property
    def switch(self) -> bool:
        return self.metavar is None

    def default_text(self) -> str:
        if self.shown is not None:
            return self.shown
        if self.switch:
            return "on" if self.default else "off"
        return format(self.default, "g") if isinstance(self.default, float) else str(self.default)

    def add_to(self, parser: argparse.ArgumentParser) -> None:
        from argparse import SUPPRESS

        blank = "" if self.help.endswith("\n") else " "
        text = f"{self.help}{blank}(default: {self.default_text()})"
        # No default on the parser: the later of the two parsers a line goes through
        # never overwrites what the earlier one found; `settings` applies the default.
        if self.switch:
            parser.add_argument(
                self.flag, dest=self.dest, action="store_true", default=SUPPRESS, help=text
            )
        else:
            parser.add_argument(
                self.flag, dest=self.dest, metavar=self.metavar, type=self.type,
                default=SUPPRESS, help=text,
            )  # fmt: skip


RUN_OPTIONS = (
    Option(
        "--venv", "location", "virtual environment to work on\n",
        metavar="DIR", type=_directory, default=None, shown="the environment quarn runs in",
        for_command=True,
    ),
    Option(
        "--log", "log", "append every command quarn runs and all of pip's output\nto FILE, "
        "with times", metavar="FILE", default="", shown="no log",
    ),
    Option(
        "--report", "report", "write a JSON report of the run to FILE at its end,\n"
        "whatever the ending ('-': standard output, and every\nother line to standard error)",
        metavar="FILE", default="", shown="no report",
    ),
    Option(
        "--dry-run", "dry_run", "show the plan and stop before the question;\nchanges nothing",
    ),
    Option(
        "--if-needed", "if_needed", "end before pip's fetch, changing nothing, when the\n"
        "environment already holds every target at its version\n(not editable), nothing is "
        "removed and not put back,\nno interrupted update waits and the product's\n"
        "requirements are met (outcome up-to-date);\notherwise update as always",
    ),
    Option(
        "--lock-timeout", "lock_timeout", "how long to wait for another quarn run on the\n"
        "same environment to end",
        metavar="SECONDS", type=_seconds, default=lock.DEFAULT_TIMEOUT,
    ),
    Option(
        "--allow-other-owner", "allow_other_owner", "as root, update an environment that another\n"
        "user owns or that its group or everyone can\nwrite (refused otherwise: they could "
        "run what\nthey like as root)",
    ),
    Option(
        "--debug", "debug", "show the whole command line and the traceback\nof an error",
    ),
)  # fmt: skip


class Settings:
    """The tool's own options of a run, each given or its default."""

    def __init__(self, values: dict[str, Any]) -> None:
        self.log: str = values["log"]
        self.report: str = values["report"]
        self.dry_run: bool = values["dry_run"]
        self.if_needed: bool = values["if_needed"]
        self.lock_timeout: float = values["lock_timeout"]
        self.allow_other_owner: bool = values["allow_other_owner"]
        self.debug: bool = values["debug"]


def settings(args: argparse.Namespace) -> Settings:
    """Takes the tool's own options (and the group and command names) off `args`, so that
    the command sees its own arguments and the location only; the location absent when
    not given."""
    values = {}
    for option in RUN_OPTIONS:
        if option.for_command:
            continue
        values[option.dest] = getattr(args, option.dest, option.default)
        if hasattr(args, option.dest):
            delattr(args, option.dest)
    for key in ("group", "command"):
        if hasattr(args, key):
            delattr(args, key)
    # The command's own switches given before the group: the command's parser sets its
    # default over whatever the tool's parser found, so they are kept apart until now.
    for flag in COMMAND_SWITCHES:
        dest = _early(flag)
        if getattr(args, dest, False):
            setattr(args, flag.lstrip("-"), True)
        if hasattr(args, dest):
            delattr(args, dest)
    return Settings(values)


# The command's switches that are accepted before the group too, as every option of a run
# is; the command declares them (its help and default), the tool's parser only repeats them.
COMMAND_SWITCHES = ("--yes", "--pre")


def _early(flag: str) -> str:
    return "early_" + flag.lstrip("-")


def _repeat_switches(parser: argparse.ArgumentParser, command_parser: Any) -> None:
    """The command's switches on the tool's parser, with the command's own help."""
    from argparse import SUPPRESS

    actions = {
        flag: action for action in command_parser._actions for flag in action.option_strings
    }
    for flag in COMMAND_SWITCHES:
        parser.add_argument(
            flag, dest=_early(flag), action="store_true", default=SUPPRESS,
            help=f"{actions[flag].help} (default: off)",
        )  # fmt: skip


def build_parser() -> tuple[Any, dict[str, Any]]:
    """The tool's parser, and the commands of the `version` group by name."""
    import argparse

    from quarn.cli.base import HelpFormatter
    from quarn.cli.commands.version.update import VersionUpdateCommand

    parser = argparse.ArgumentParser(
        prog="quarn", description="The Quarn command-line tool.", formatter_class=HelpFormatter
    )
    parser.add_argument("--version", action="version", version="%(prog)s " + __version__)
    for option in RUN_OPTIONS:
        option.add_to(parser)
    groups = parser.add_subparsers(dest="group", metavar="GROUP", required=True)
    version = groups.add_parser(
        "version",
        help="manage the installed Quarn version",
        description="Manage the installed Quarn version.",
        formatter_class=HelpFormatter,
    )
    subparsers = version.add_subparsers(dest="command", metavar="COMMAND", required=True)
    commands: dict[str, Any] = {}
    for command_class in (VersionUpdateCommand,):
        command = command_class(subparsers)
        for option in RUN_OPTIONS:
            option.add_to(command.parser)
        command.parser.formatter_class = HelpFormatter
        command.parser.epilog = EPILOG
        commands[command_class.name] = command
        if command_class.name == "update":
            _repeat_switches(parser, command.parser)
    return parser, commands
