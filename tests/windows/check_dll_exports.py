#!/usr/bin/env python3
"""Checks ZarqoSDK.dll's machine type and its export and import tables
against exports.txt.

The DLL must be built for the machine asked for (--machine: a 32-bit process
cannot load a 64-bit DLL, nor the reverse). Every listed name must be
exported at its ordinal, undecorated (a 32-bit __stdcall function whose name
kept its "@8" would not be found under its name), nothing else may be
exported (no C++ or runtime symbol, no export by ordinal only), and the DLL
may import only from system DLLs: a mingw runtime DLL (libstdc++-6.dll,
libgcc_s_seh-1.dll, libgcc_s_dw2-1.dll, libwinpthread-1.dll) would have to
be shipped beside it.

usage: check_dll_exports.py ZarqoSDK.dll [exports.txt] [--machine x64|x86] [--objdump PROGRAM]
Prints one line per check and "N passed, M failed"; exits 1 on failure.
"""

import argparse
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

# IMAGE_FILE_HEADER.Machine values.
MACHINES = {"x64": 0x8664, "x86": 0x014C}


def read_machine(dll):
    """The Machine field of the PE file header, or None when the file is no PE image."""
    with open(dll, "rb") as image:
        header = image.read(4096)
    if len(header) < 0x40 or header[:2] != b"MZ":
        return None
    pe = int.from_bytes(header[0x3C:0x40], "little")
    if header[pe:pe + 4] != b"PE\0\0":
        return None
    return int.from_bytes(header[pe + 4:pe + 6], "little")


def read_expected(path):
    expected = {}
    with open(path) as listing:
        for line in listing:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            ordinal, name = line.split()
            expected[name] = int(ordinal)
    return expected


def read_tables(objdump, dll):
    """The ordinals present in the export address table, the exported names
    with their ordinals, and the names of the imported DLLs."""
    text = subprocess.run([objdump, "-p", dll], check=True, capture_output=True,
                          text=True).stdout
    base_match = re.search(r"Ordinal Base (\d+)", text)
    if not base_match:
        return None, {}, [], "no export table"
    base = int(base_match.group(1))
    # "[   0] +base[   1] b9f0 Export RVA": index 0 is ordinal base + 0.
    slots = {int(m.group(1)) for m in re.finditer(
        r"^\s*\[\s*(\d+)\] \+base\[\s*\d+\]\s+[0-9a-f]+ Export RVA", text, re.M)}
    names_section = text.split("[Ordinal/Name Pointer] Table", 1)
    names = {}
    if len(names_section) == 2:
        for m in re.finditer(r"^\s*\[\s*(\d+)\] (\S+)\s*$", names_section[1], re.M):
            names[m.group(2)] = int(m.group(1))
    # objdump prints the name table's index into the address table; an index
    # that is no slot would mean it printed something else.
    unknown = [n for n, i in names.items() if i not in slots]
    if unknown:
        return None, {}, [], "name table indices are no address table slots: %s" % unknown
    ordinals = {base + i for i in slots}
    named = {n: base + i for n, i in names.items()}
    imports = re.findall(r"^\s*DLL Name: (\S+)", text, re.M)
    return ordinals, named, imports, None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("dll")
    parser.add_argument("expected", nargs="?", default=os.path.join(HERE, "exports.txt"))
    parser.add_argument("--machine", choices=sorted(MACHINES), default="x64")
    parser.add_argument("--objdump", default="x86_64-w64-mingw32-objdump")
    args = parser.parse_args()

    expected = read_expected(args.expected)
    ordinals, named, imports, error = read_tables(args.objdump, args.dll)
    results = []

    def check(ok, what):
        results.append(ok)
        print("%s %s" % ("ok  " if ok else "FAIL", what))

    machine = read_machine(args.dll)
    check(machine == MACHINES[args.machine], "machine type %s (0x%04X)%s" % (
        args.machine, MACHINES[args.machine],
        "" if machine == MACHINES[args.machine] else
        ": found %s" % ("no PE image" if machine is None else "0x%04X" % machine)))
    check(error is None, "export table readable" + ("" if error is None else ": " + error))
    if error is None:
        for name, ordinal in sorted(expected.items(), key=lambda item: item[1]):
            got = named.get(name)
            check(got == ordinal, "%s at ordinal %d%s" % (
                name, ordinal, "" if got == ordinal else " (found %s)" % got))
        decorated = sorted(n for n in named if re.search(r"@\d+$", n) or n.startswith("_"))
        check(not decorated, "no decorated name exported" + (
            ": %s" % decorated if decorated else ""))
        extra = sorted(set(named) - set(expected))
        check(not extra, "no other names exported" + (": %s" % extra if extra else ""))
        unnamed = sorted(ordinals - set(named.values()))
        check(not unnamed, "no export by ordinal only" + (": %s" % unnamed if unnamed else ""))
        check(8 not in ordinals, "ordinal 8 not assigned")
        runtime = [dll for dll in imports if dll.lower().startswith("lib")]
        check(not runtime, "imports only system DLLs (%s)%s" % (
            ", ".join(imports), ": ship %s" % runtime if runtime else ""))

    failed = results.count(False)
    print("%d passed, %d failed" % (len(results) - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
