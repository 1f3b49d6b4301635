#!/usr/bin/env python3
"""Checks that every include of the program's own headers goes down the layers, never up: a part
may include the parts listed for it below and its own headers, nothing else. Includes are
followed through headers: a file also reaches whatever the headers it includes reach, so a part
cannot lean on a higher one through a header of its own or of a part below. Prints each include
that breaks the rule, with its file and line (and, when reached through headers, the chain), and
exits 1 when there is any.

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
    # notifier-encipher needs the cipher's settings only: settings.h, which reaches net/, is not
    # for it.
    "notifier/encipher": {"notifier/base", "util", "notifier:encipher_shared"},
    # The settings sit below the parts they configure: they include none of them.
    "notifier": {"notifier/base", "notifier/net", "util"},
    "notifier/run": {"notifier/base", "notifier/net", "notifier/input", "notifier/status",
                     "notifier/delivery", "notifier/token_cache", "notifier/journal",
                     "notifier/check", "util", "notifier:shared"},
}
# What another part may take from the delivery: the interfaces it offers providers, not its
# workings.
DELIVERY_INTERFACES = {"notifier/delivery/delivery_failure.h", "notifier/delivery/token_source.h"}
# The shared headers of notifier/ that the parts may use.
SHARED_TOP = {"notifier/settings.h", "notifier/cipher_settings.h", "notifier/output.h",
              "notifier/exit_status.h", "notifier/command_line.h"}
# Those of them notifier-encipher may use.
ENCIPHER_SHARED = {"notifier/cipher_settings.h", "notifier/output.h"}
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
    if "notifier:encipher_shared" in rules and header in ENCIPHER_SHARED:
        return True
    return False


def includes_of(path):
    """The program's own headers that `path` includes directly: (line number, header)."""
    found = []
    for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), start=1):
        match = INCLUDE.match(line)
        if match:
            found.append((number, match.group(1)))
    return found


def reached_through(root, header, cache):
    """Every header of the program's own that `header` reaches through its includes, each with
    the chain of headers that leads to it (starting with `header` itself)."""
    if header in cache:
        return cache[header]
    cache[header] = {}  # a cycle ends here
    path = root / header
    reached = {}
    if path.is_file():
        for _, included in includes_of(path):
            reached.setdefault(included, [header])
            for deeper, chain in reached_through(root, included, cache).items():
                reached.setdefault(deeper, [header] + chain)
    cache[header] = reached
    return reached


def judge(relative, part, header):
    """Why including `header` from `relative` (in `part`) breaks the rule; None when it does not."""
    if header == "notifier/run/run.h":
        if relative in ("notifier/run/run.cpp", "notifier/main.cpp"):
            return None
        return f"includes {header}: nothing includes the run"
    if not allowed(part, header):
        return f"{part} may not include {header}"
    return None


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parent.parent)
    broken = []
    cache = {}
    for path in sorted(list(root.glob("notifier/**/*.[ch]*")) + list(root.glob("util/**/*.[ch]*"))):
        relative = path.relative_to(root).as_posix()
        part = part_of(relative)
        if part is None:
            broken.append(f"{relative}: in no known part (add its folder to PARTS)")
            continue
        for number, header in includes_of(path):
            fault = judge(relative, part, header)
            if fault:
                broken.append(f"{relative}:{number}: {fault}")
                continue
            # main.cpp's one way into the run is the run's own business below it.
            if relative == "notifier/main.cpp" and header == "notifier/run/run.h":
                continue
            for deeper, chain in sorted(reached_through(root, header, cache).items()):
                fault = judge(relative, part, deeper)
                if fault:
                    broken.append(f"{relative}:{number}: through {' -> '.join(chain)}: {fault}")
    for line in broken:
        print(line)
    if broken:
        return 1
    print("layering: every include of the program's own headers goes down, also through headers")
    return 0


if __name__ == "__main__":
    sys.exit(main())
