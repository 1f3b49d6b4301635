#!/usr/bin/env python3
"""Checks that every include of the program's own headers goes down the layers, never up: a part
may include the parts listed for it below and its own headers, nothing else. Prints each include
that breaks the rule, with its file and line, and exits 1 when there is any.

    scripts/check_layering.py [source-root]
"""

import pathlib
import re
import sys

# Each part: the folder it is, and the parts whose headers it may include. notifier/ itself holds
# what every part shares (settings, output, exit statuses, the command line) and main; the run
# (notifier/run/) is the top, which only main includes.
PARTS = {
    "util": set(),
    "notifier/base": set(),
    "notifier/net": {"notifier/base", "util"},
    "notifier/input": {"notifier/base", "util"},
    "notifier/status": {"notifier/base", "notifier/net"},
    "notifier/delivery": {"notifier/base", "notifier/net"},
    "notifier/token_cache": {"notifier/base", "notifier/net", "notifier/delivery:interfaces"},
    "notifier/journal": {"notifier/base", "util"},
    "notifier/check": {"notifier/base", "notifier/net", "notifier/input", "notifier/status",
                       "notifier/journal", "notifier/delivery", "notifier/token_cache", "util",
                       "notifier:shared"},
    "notifier/encipher": {"notifier/base", "util", "notifier:shared"},
    "notifier": {"notifier/base", "notifier/net", "notifier/input", "notifier/status",
                 "notifier/delivery", "notifier/token_cache", "notifier/journal", "util"},
    "notifier/run": {"notifier/base", "notifier/net", "notifier/input", "notifier/status",
                     "notifier/delivery", "notifier/token_cache", "notifier/journal",
                     "notifier/check", "util", "notifier:shared"},
}
# What another part may take from the delivery: the interfaces it offers providers, not its
# workings.
DELIVERY_INTERFACES = {"notifier/delivery/delivery_failure.h", "notifier/delivery/token_source.h"}
# The shared headers of notifier/ that the parts may use.
SHARED_TOP = {"notifier/settings.h", "notifier/output.h", "notifier/exit_status.h",
              "notifier/command_line.h"}
# Made by the build from the project's version: a constant that any part may name.
ANYWHERE = {"notifier/version.h"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"((?:notifier|util)/[^"]+)"')


def part_of(path):
    """The part a file or header path belongs to: the longest folder of PARTS it lies in."""
    folder = str(pathlib.PurePosixPath(path).parent)
    return folder if folder in PARTS else None


def allowed(including_part, header):
    header_part = part_of(header)
    if header in ANYWHERE:
        return True
    if header_part == including_part:
        return True
    rules = PARTS[including_part]
    if header_part in rules:
        return True
    if "notifier/delivery:interfaces" in rules and header in DELIVERY_INTERFACES:
        return True
    if "notifier:shared" in rules and header in SHARED_TOP:
        return True
    return False


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parent.parent)
    broken = []
    for path in sorted(list(root.glob("notifier/**/*.[ch]*")) + list(root.glob("util/**/*.[ch]*"))):
        relative = path.relative_to(root).as_posix()
        part = part_of(relative)
        if part is None:
            broken.append(f"{relative}: in no known part (add its folder to PARTS)")
            continue
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), start=1):
            match = INCLUDE.match(line)
            if not match:
                continue
            header = match.group(1)
            if header == "notifier/run/run.h" and relative not in ("notifier/run/run.cpp",
                                                                    "notifier/main.cpp"):
                broken.append(f"{relative}:{number}: includes {header}: nothing includes the run")
            elif relative == "notifier/main.cpp" and header == "notifier/run/run.h":
                continue
            elif not allowed(part, header):
                broken.append(f"{relative}:{number}: {part} may not include {header}")
    for line in broken:
        print(line)
    if broken:
        return 1
    print("layering: every include of the program's own headers goes down")
    return 0


if __name__ == "__main__":
    sys.exit(main())
