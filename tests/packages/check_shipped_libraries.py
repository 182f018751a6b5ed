#!/usr/bin/env python3
"""Fails when a library that leaves the build machine names a build folder.

    check_shipped_libraries.py [--root DIR]... ARTIFACT...

ARTIFACT: a .nupkg or .zip, a .deb, or a folder (an install tree). Every
library in it (ELF, PE, ar archives such as import libraries) is read whole
and must hold neither

- a COM device format (a path with COM%d, as the library maps COM port n)
  outside /dev: a development build's mapping into its own folder, so that
  every serial open fails on any other machine; nor
- the path of a folder of the build machine (--root, default: this
  checkout): a build folder named inside a member or a string.

Debug-symbol files (usr/lib/debug) are read for the COM format only: their
whole point is to say where the sources were. Prints what it checked and
each finding; exits 1 on a finding or when no artifact holds a library.
"""

import argparse
import pathlib
import re
import subprocess
import sys
import tempfile
import zipfile

LIBRARY_MAGIC = (b"\x7fELF", b"MZ", b"!<arch>\n")
COM_FORMAT = re.compile(rb"(?:/[\x21-\x7e]*)?COM%d")


def unpack(artifact, into):
    if artifact.is_dir():
        return artifact
    target = into / artifact.name
    target.mkdir()
    if artifact.suffix in (".zip", ".nupkg"):
        with zipfile.ZipFile(artifact) as archive:
            archive.extractall(target)
    elif artifact.suffix == ".deb":
        subprocess.run(["dpkg-deb", "-x", str(artifact), str(target)], check=True)
    else:
        sys.exit("check_shipped_libraries: not an archive or folder: {}".format(artifact))
    return target


def libraries(tree):
    """The libraries in the tree, also those inside a package it holds (the zip's .nupkg)."""
    for path in sorted(tree.rglob("*")):
        if path.is_file() and not path.is_symlink():
            if path.suffix == ".nupkg":
                inner = path.with_name(path.name + ".unpacked")
                with zipfile.ZipFile(path) as archive:
                    archive.extractall(inner)
                yield from libraries(inner)
                continue
            with open(path, "rb") as file:
                if file.read(8).startswith(LIBRARY_MAGIC):
                    yield path


def findings(data, roots, debug_symbols):
    for match in COM_FORMAT.finditer(data):
        text = match.group().decode("ascii", "replace")
        # "\\.\COM%d/baud=..." is the Windows link's mode text, not a path.
        if text.startswith("/") and not text.startswith("/dev/"):
            yield "maps COM port n to " + text
    if debug_symbols:
        return
    for root in roots:
        for encoded in (root.encode(), root.encode("utf-16-le")):
            if encoded in data:
                yield "names the build machine's folder " + root


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", action="append", default=[],
                        help="a folder of the build machine no library may name (default: this checkout)")
    parser.add_argument("artifacts", nargs="+", type=pathlib.Path)
    options = parser.parse_args()
    roots = options.root or [str(pathlib.Path(__file__).resolve().parents[2])]
    failed = total = 0
    with tempfile.TemporaryDirectory() as scratch:
        for artifact in options.artifacts:
            tree = unpack(artifact.resolve(), pathlib.Path(scratch))
            checked = found = 0
            for library in libraries(tree):
                checked += 1
                relative = library.relative_to(tree)
                debug_symbols = "usr/lib/debug" in relative.as_posix()
                for finding in sorted(set(findings(library.read_bytes(), roots, debug_symbols))):
                    print("FAIL {}: {} {}".format(artifact.name, relative, finding))
                    found += 1
            print("{} {}: {} libraries checked".format("FAIL" if found else "ok  ", artifact.name, checked))
            failed += found
            total += checked
    if not total:
        print("FAIL: no library in " + ", ".join(str(a) for a in options.artifacts))
        return 1
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
