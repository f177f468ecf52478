"""Reads the sanitizer logs of a run and counts the reports that concern the extension.

Every ASan error and every UBSan report counts; of the leak reports, only the leaks whose
allocation stack has a frame in the extension (the interpreter itself keeps memory alive
until the end on purpose). Exits 1 when anything counts.
"""

import os
import re
import sys

OURS = re.compile(r"quarn::update|/update\.cpython-[^ )]*\.so|native/quarn/")


def reports(directory):
    for name in sorted(os.listdir(directory)):
        with open(os.path.join(directory, name), errors="replace") as log:
            yield name, log.read()


def main(directory):
    errors, leaks, other_leaks = [], [], 0
    for name, text in reports(directory):
        if name.startswith("ubsan") or "runtime error:" in text:
            errors.append((name, text))
            continue
        if re.search(r"ERROR: AddressSanitizer", text):
            errors.append((name, text))
            continue
        for block in re.split(r"\n(?=(?:Direct|Indirect) leak of )", text):
            if not re.match(r"(?:Direct|Indirect) leak of ", block):
                continue
            if OURS.search(block):
                leaks.append((name, block))
            else:
                other_leaks += 1
    for name, text in errors + leaks:
        print(f"==== {name} ====\n{text[:4000]}")
    print(
        f"sanitizer reports: {len(errors) + len(leaks)} (errors {len(errors)}, extension leaks {len(leaks)}; "
        f"interpreter-only leak records ignored: {other_leaks})"
    )
    return 1 if errors or leaks else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
