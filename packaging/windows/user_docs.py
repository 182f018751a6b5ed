#!/usr/bin/env python3
"""Writes the docs for the Windows archive: each file given, without the
sections on building and testing the SDK itself.

    user_docs.py OUT_DIR DOC.md...

A section is a heading with the text up to the next heading of its level or
above. One whose own text names a build folder of the SDK (build/..., but
not the NuGet package's build/net462), a test of its suite (ctest) or its
set-up (setup.sh, CI) is about the SDK's development, not its use, and is
left out with its subsections; so is a subsection of that kind inside a
section that stays. Fails when a file would keep nothing but its title.
"""

import pathlib
import re
import sys

DEVELOPMENT = re.compile(r"build/(?!net\d)|\bctest\b|\bsetup\.sh\b|\.ci/")
HEADING = re.compile(r"^(#{1,6}) ")


def sections(lines):
    """(level, lines) per heading; level 0 for the text before the first one."""
    current = (0, [])
    out = [current]
    fenced = False
    for line in lines:
        if line.startswith("```"):
            fenced = not fenced
        match = None if fenced else HEADING.match(line)
        if match:
            current = (len(match.group(1)), [line])
            out.append(current)
        else:
            current[1].append(line)
    return out


def user_part(text):
    kept = []
    dropped_level = None
    for level, lines in sections(text.splitlines(keepends=True)):
        if dropped_level is not None and level > dropped_level:
            continue  # a subsection of a section left out
        dropped_level = None
        if level > 1 and DEVELOPMENT.search("".join(lines)):
            dropped_level = level
            continue
        kept.append("".join(lines))
    return "".join(kept)


def main():
    out = pathlib.Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    for name in sys.argv[2:]:
        source = pathlib.Path(name)
        text = user_part(source.read_text())
        if len([line for line in text.splitlines() if HEADING.match(line)]) < 2:
            sys.exit("user_docs: nothing of {} is left for users".format(source))
        (out / source.name).write_text(text)


if __name__ == "__main__":
    main()
