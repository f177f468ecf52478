"""The question before a change: yes or no on standard input, and where a dry run ends."""

from __future__ import annotations

import sys

from quarn.cli import session_log
from quarn.cli.session_log import log_event


class DryRunEnd(SystemExit):
    """The end of a dry run: the question is where it stops, an orderly end (status 0)."""

    def __init__(self) -> None:
        super().__init__(0)


class UpToDateEnd(SystemExit):
    """The end of a run with --if-needed whose environment already holds every target: before
    pip's fetch and the question, nothing changed, an orderly end (status 0)."""

    def __init__(self) -> None:
        super().__init__(0)


_ANSWERS = {"y": True, "yes": True, "n": False, "no": False}


def yes_or_no(question: str, default: str = "no") -> bool:
    """Ask a yes/no question on standard input; an empty answer takes the default.

    At the end of input (nothing more to read, as with no terminal) the default is
    taken and said, instead of waiting or failing. A dry run ends here (`DryRunEnd`).
    """
    if default not in ("yes", "no"):
        raise ValueError(f"default must be 'yes' or 'no', not {default!r}")
    if session_log.session.dry_run:
        raise DryRunEnd()
    from quarn.cli import report

    answer = _ask(question, default)
    report.note_answer(answer)
    return answer


def _ask(question: str, default: str) -> bool:
    choices = "[Y/n]" if default == "yes" else "[y/N]"
    while True:
        sys.stdout.write(f"{question} {choices} ")
        sys.stdout.flush()
        reply = sys.stdin.readline() if sys.stdin is not None else ""
        if not reply:
            sys.stdout.write(
                f"\nNo answer (end of input): taking the default, {default!r}. "
                "Pass --yes to go ahead without the question.\n"
            )
            sys.stdout.flush()
            log_event("ask", f"{question} {choices} (end of input: {default})")
            return _ANSWERS[default]
        answer = reply.strip().lower()
        if not answer:
            log_event("ask", f"{question} {choices} (empty: {default})")
            return _ANSWERS[default]
        if answer in _ANSWERS:
            log_event("ask", f"{question} {choices} {answer}")
            return _ANSWERS[answer]
        sys.stdout.write("Please answer yes or no (y/n).\n")
