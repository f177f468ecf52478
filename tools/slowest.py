"""The slowest tests of a `make test` run, from the JUnit XML file each Python's pytest
wrote: `python3 tools/slowest.py [COUNT] FILE...` prints the COUNT (10) slowest, with the
Python each ran on and its time in seconds."""

import os
import re
import sys
import xml.etree.ElementTree as ElementTree


def main(argv: list) -> int:
    count = int(argv.pop(0)) if argv and argv[0].isdigit() else 10
    found = []
    for path in argv:
        python = re.sub(r"^py|\.xml$", "", os.path.basename(path))
        try:
            tree = ElementTree.parse(path)
        except (OSError, ElementTree.ParseError):
            continue  # a Python whose run ended before pytest wrote its file
        for case in tree.iter("testcase"):
            name = f"{case.get('classname', '')}::{case.get('name', '')}"
            found.append((float(case.get("time") or 0), python, name))
    for seconds, python, name in sorted(found, reverse=True)[:count]:
        print(f"  {seconds:8.1f} s  Python {python}  {name}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
