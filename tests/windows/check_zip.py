#!/usr/bin/env python3
"""Checks the Windows archive ZarqoSDK-<version>-windows.zip.

For each architecture asked for: the DLL is a DLL of that machine type with
a version resource of the archive's version, its export table is the
listing's (check_dll_exports.py), the .def names the same ordinals and the
import library resolves all 40 names; the archive's example program
compiles with its header and links against its import library when the
cross compiler for that architecture is there, and a program compiled the
way Visual C++ compiles links against it with lld-link (/safeseh on x86)
when clang-14 and lld-14 are there. Beside it ZarqoDiagnose.dll of the same
machine type and version, exporting only zarqo_describe_open_failure, with
its .def and an import library of that one name. Also the headers, the docs (none of
them about the SDK's build folders or tests) and the README, and with
--nuget the .NET binding's package carrying the archive's own DLLs, with
--java the Java binding's jar (Java 17 classes) and its pom.

usage: check_zip.py ZIP --arch x64 [--arch x86] [--nuget] [--java]
Prints one line per check and "N passed, M failed"; exits 1 on failure.
"""

import argparse
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from check_dll_exports import read_expected  # noqa: E402

# arch: PE machine, optional-header magic, mingw-w64 triplet
ARCHES = {
    "x64": (0x8664, 0x20B, "x86_64-w64-mingw32"),
    "x86": (0x14C, 0x10B, "i686-w64-mingw32"),
}
IMAGE_FILE_DLL = 0x2000

LLVM_BIN = "/usr/lib/llvm-14/bin"
# arch: clang target, lld-link machine, llvm-dlltool machine, kernel32 names
MSVC = {
    "x64": ("x86_64-pc-windows-msvc", "x64", "i386:x86-64", ["GetStdHandle", "WriteFile", "ExitProcess"]),
    "x86": ("i686-pc-windows-msvc", "x86", "i386", ["GetStdHandle@4", "WriteFile@20", "ExitProcess@4"]),
}
VS_FIXEDFILEINFO_SIGNATURE = 0xFEEF04BD


def version_resource(data):
    """(file version, product version, product version text) of a PE image's VERSIONINFO, or None."""
    at = data.find(struct.pack("<I", VS_FIXEDFILEINFO_SIGNATURE))
    if at < 0:
        return None
    file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<IIII", data, at + 8)

    def dotted(ms, ls):
        return "%d.%d.%d.%d" % (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)

    label = "ProductVersion".encode("utf-16-le")
    start = data.find(label)
    product_text = None
    if start >= 0:
        value = data[start + len(label):start + len(label) + 64].decode("utf-16-le", "replace")
        product_text = value.strip("\0").split("\0")[0]
    return dotted(file_ms, file_ls), dotted(product_ms, product_ls), product_text


def msvc_link(work, root, arch, lib):
    """Links import_library_test.c, compiled as Visual C++ does, against lib with lld-link: "" or the error."""
    target, machine, dlltool_machine, kernel32 = MSVC[arch]
    folder = os.path.join(work, "msvc_" + arch)
    os.makedirs(folder)
    with open(os.path.join(folder, "kernel32.def"), "w") as table:
        table.write("LIBRARY KERNEL32.dll\nEXPORTS\n" + "".join("  %s\n" % name for name in kernel32))
    steps = [
        [LLVM_BIN + "/llvm-dlltool", "-m", dlltool_machine, "-k", "-d", os.path.join(folder, "kernel32.def"),
         "-l", os.path.join(folder, "kernel32.lib")],
        [LLVM_BIN + "/clang", "--target=" + target, "-ffreestanding", "-fno-stack-protector", "-Wall", "-Werror",
         "-DZARQO_NO_C_RUNTIME", "-I", os.path.join(root, "include"), "-c",
         os.path.join(HERE, "import_library_test.c"), "-o", os.path.join(folder, "test.obj")],
        [LLVM_BIN + "/lld-link", "/nologo", "/entry:Start", "/subsystem:console", "/nodefaultlib",
         "/machine:" + machine] + (["/safeseh"] if arch == "x86" else []) +
        [os.path.join(folder, "test.obj"), os.path.join(folder, "kernel32.lib"), lib,
         "/out:" + os.path.join(folder, "test.exe")],
    ]
    for step in steps:
        done = subprocess.run(step, capture_output=True, text=True)
        if done.returncode != 0:
            return " ".join(step) + ": " + done.stdout + done.stderr
    return ""


def pe_header(data):
    """(machine, optional-header magic, characteristics) of a PE image, or None."""
    if data[:2] != b"MZ" or len(data) < 0x40:
        return None
    offset = struct.unpack_from("<I", data, 0x3C)[0]
    if data[offset:offset + 4] != b"PE\0\0":
        return None
    machine, = struct.unpack_from("<H", data, offset + 4)
    characteristics, = struct.unpack_from("<H", data, offset + 22)
    magic, = struct.unpack_from("<H", data, offset + 24)
    return machine, magic, characteristics


def undecorated(name):
    """Zarqo_Open@8 (a stdcall name) -> Zarqo_Open."""
    return re.sub(r"@\d+$", "", name)


def def_ordinals(text):
    ordinals = {}
    for match in re.finditer(r"^\s*([A-Za-z_]\w*(?:@\d+)?)\s+@(\d+)", text, re.M):
        ordinals[undecorated(match.group(1))] = int(match.group(2))
    return ordinals


def tool(triplet, name):
    for candidate in (triplet + "-" + name + "-posix", triplet + "-" + name):
        if shutil.which(candidate):
            return candidate
    return None


def check_diagnose(check, folder, arch, version, objdump, nm):
    """ZarqoDiagnose.dll, .lib and .def beside ZarqoSDK.dll: machine, version, its one export."""
    machine, magic, _ = ARCHES[arch]
    dll, lib, deffile = (os.path.join(folder, f)
                         for f in ("ZarqoDiagnose.dll", "ZarqoDiagnose.lib", "ZarqoDiagnose.def"))
    if not check(all(os.path.isfile(f) for f in (dll, lib, deffile)),
                 "%s: ZarqoDiagnose.dll, ZarqoDiagnose.lib, ZarqoDiagnose.def" % arch):
        return
    with open(dll, "rb") as image:
        data = image.read()
    header = pe_header(data[:4096])
    check(header and header[0] == machine and header[1] == magic and header[2] & IMAGE_FILE_DLL,
          "%s: ZarqoDiagnose.dll is a DLL of machine type 0x%X" % (arch, machine))
    numeric = version + ".0"
    check(version_resource(data) == (numeric, numeric, version),
          "%s: ZarqoDiagnose.dll has VERSIONINFO %s" % (arch, version), str(version_resource(data)))
    table = subprocess.run([objdump, "-p", dll], capture_output=True, text=True).stdout
    listed = table.split("[Ordinal/Name Pointer] Table", 1)[-1].split("\n\n", 1)[0]
    exported = re.findall(r"\]\s+(\S+)", listed)
    check(exported == ["zarqo_describe_open_failure"],
          "%s: ZarqoDiagnose.dll exports zarqo_describe_open_failure only" % arch, str(exported))
    symbols = subprocess.run([nm, lib], capture_output=True, text=True).stdout
    imported = set(re.findall(r"__imp__?(zarqo_\w+)", symbols))
    check(imported == {"zarqo_describe_open_failure"},
          "%s: ZarqoDiagnose.lib imports zarqo_describe_open_failure" % arch, str(sorted(imported)))


def check_nuget(check, names, top, root, version, arches):
    """The package is there and its runtimes/win-*/native DLLs are the archive's."""
    package = "%s/nuget/Zarqo.%s.nupkg" % (top, version)
    if not check(package in names, "nuget/Zarqo.%s.nupkg" % version):
        return
    with zipfile.ZipFile(os.path.join(os.path.dirname(root), package)) as nupkg:
        entries = set(nupkg.namelist())
        check("lib/net462/Zarqo.dll" in entries, "NuGet: lib/net462/Zarqo.dll")
        for arch in arches:
            for name in ("ZarqoSDK.dll", "ZarqoDiagnose.dll"):
                entry = "runtimes/win-%s/native/%s" % (arch, name)
                with open(os.path.join(root, arch, name), "rb") as dll:
                    same = entry in entries and nupkg.read(entry) == dll.read()
                check(same, "NuGet: %s is the archive's %s DLL" % (entry, arch))
        check("runtimes/linux-x64/native/libZarqoDiagnose.so" in entries,
              "NuGet: runtimes/linux-x64/native/libZarqoDiagnose.so")


def check_java(check, names, top, root, version):
    """The jar of Java 17 classes, and the pom with its coordinates, beside it."""
    jar = "%s/java/zarqo-%s.jar" % (top, version)
    pom = "%s/java/zarqo-%s.pom" % (top, version)
    if not check(jar in names and pom in names, "java/zarqo-%s.jar and its .pom" % version):
        return
    with zipfile.ZipFile(os.path.join(os.path.dirname(root), jar)) as archive:
        entries = set(archive.namelist())
        terminal = "org/zarqo/Terminal.class"
        major = int.from_bytes(archive.read(terminal)[6:8], "big") if terminal in entries else None
        check(major == 61, "java: %s is Java 17 bytecode" % terminal, "class file version %s" % major)
        manifest = archive.read("META-INF/MANIFEST.MF").decode("utf-8", "replace")
        check("Automatic-Module-Name: org.zarqo" in manifest and
              "Implementation-Version: %s" % version in manifest,
              "java: the manifest names the module and the version", manifest)
    with open(os.path.join(os.path.dirname(root), pom), encoding="utf-8") as text:
        coordinates = text.read()
    check("<artifactId>zarqo</artifactId>" in coordinates and
          "<version>%s</version>" % version in coordinates and
          "<artifactId>jna</artifactId>" in coordinates,
          "java: the pom has the jar's coordinates and JNA")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("zip")
    parser.add_argument("--arch", action="append", choices=sorted(ARCHES), required=True)
    parser.add_argument("--nuget", action="store_true", help="the NuGet package must be there")
    parser.add_argument("--java", action="store_true", help="the Java binding's jar must be there")
    args = parser.parse_args()

    results = []

    def check(ok, what, detail=""):
        results.append(bool(ok))
        print("%s %s%s" % ("ok  " if ok else "FAIL", what, "" if ok or not detail else ": " + detail))
        return ok

    expected = read_expected(os.path.join(HERE, "exports.txt"))
    base = os.path.basename(args.zip)
    top = base[:-len(".zip")] if re.fullmatch(r"ZarqoSDK-\d+\.\d+\.\d+-windows\.zip", base) else None
    check(top, "the name is ZarqoSDK-<version>-windows.zip", base)
    top = top or "ZarqoSDK"
    version = top[len("ZarqoSDK-"):-len("-windows")]

    with zipfile.ZipFile(args.zip) as archive, tempfile.TemporaryDirectory() as work:
        names = set(archive.namelist())
        check(all(n.startswith(top + "/") for n in names), "everything is inside %s/" % top)
        for path in ("README.txt", "include/zarqo/zarqo.h", "include/zarqo/zarqo.hpp",
                     "include/zarqo/zarqo_diagnose.h", "docs/windows.md", "example/read_card.c"):
            check(top + "/" + path in names, path)
        for name in sorted(n for n in names if n.endswith((".md", ".txt"))):
            text = archive.read(name).decode("utf-8", "replace")
            found = re.findall(r"\S*(?:build/(?!net\d)|ctest)\S*", text)
            check(not found, "%s: nothing about the SDK's build folders or tests" % name[len(top) + 1:],
                  ", ".join(found[:5]))
        unasked = {a for a in ARCHES if any(n.startswith("%s/%s/" % (top, a)) for n in names)}
        unasked -= set(args.arch)
        check(not unasked, "no architecture but %s" % ", ".join(args.arch), str(sorted(unasked)))
        archive.extractall(work)
        root = os.path.join(work, top)

        for arch in args.arch:
            machine, magic, triplet = ARCHES[arch]
            folder = os.path.join(root, arch)
            dll, lib, deffile = (os.path.join(folder, f)
                                 for f in ("ZarqoSDK.dll", "ZarqoSDK.lib", "ZarqoSDK.def"))
            if not check(all(os.path.isfile(f) for f in (dll, lib, deffile)),
                         "%s: ZarqoSDK.dll, ZarqoSDK.lib, ZarqoSDK.def" % arch):
                continue
            with open(dll, "rb") as image:
                header = pe_header(image.read(4096))
            check(header and header[0] == machine and header[1] == magic and
                  header[2] & IMAGE_FILE_DLL, "%s: a DLL of machine type 0x%X" % (arch, machine),
                  "header %s" % (header and [hex(v) for v in header],))

            with open(dll, "rb") as image:
                resource = version_resource(image.read())
            numeric = version + ".0"
            check(resource == (numeric, numeric, version),
                  "%s: VERSIONINFO with file and product version %s" % (arch, version), str(resource))

            objdump = tool(triplet, "objdump") or tool("x86_64-w64-mingw32", "objdump")
            tables = subprocess.run([sys.executable, os.path.join(HERE, "check_dll_exports.py"),
                                     dll, "--machine", arch, "--objdump", objdump],
                                    capture_output=True, text=True)
            check(tables.returncode == 0, "%s: export table at the ordinals (%s)" % (
                arch, tables.stdout.strip().splitlines()[-1] if tables.stdout else "no output"),
                tables.stdout + tables.stderr)

            with open(deffile) as listing:
                ordinals = def_ordinals(listing.read())
            check(ordinals == expected, "%s: the .def names the 40 ordinals" % arch,
                  str(set(ordinals.items()) ^ set(expected.items())))

            nm = tool(triplet, "nm") or tool("x86_64-w64-mingw32", "nm")
            symbols = subprocess.run([nm, lib], capture_output=True, text=True).stdout
            imported = {undecorated(m) for m in re.findall(r"__imp__?(Zarqo_\w+(?:@\d+)?)", symbols)}
            check(imported == set(expected), "%s: the import library has the 40 names" % arch,
                  str(sorted(set(expected) ^ imported)))

            check_diagnose(check, folder, arch, version, objdump, nm)

            compiler = tool(triplet, "gcc")
            example = os.path.join(root, "example", "read_card.c")
            if compiler:
                built = subprocess.run(
                    [compiler, "-Wall", "-Wextra", "-Werror", "-I", os.path.join(root, "include"), example, lib,
                     "-o", os.path.join(work, "read_card_%s.exe" % arch)],
                    capture_output=True, text=True)
                check(built.returncode == 0,
                      "%s: example/read_card.c builds with mingw-w64 against ZarqoSDK.lib" % arch,
                      built.stderr)
            else:
                print("skip %s: no %s compiler to build the example" % (arch, triplet))

            if all(os.access(LLVM_BIN + "/" + t, os.X_OK) for t in ("clang", "lld-link", "llvm-dlltool")):
                error = msvc_link(work, root, arch, lib)
                check(not error, "%s: lld-link%s links a Visual C++-compiled program with ZarqoSDK.lib" % (
                    arch, " /safeseh" if arch == "x86" else ""), error)
            else:
                print("skip %s: no clang-14, lld-14 and llvm-14 for the Visual C++ link" % arch)

        if args.nuget:
            check_nuget(check, names, top, root, version, args.arch)
        else:
            check(not any(n.startswith(top + "/nuget/") for n in names), "no NuGet package")
        if args.java:
            check_java(check, names, top, root, version)
        else:
            check(not any(n.startswith(top + "/java/") for n in names), "no Java jar")

    failed = results.count(False)
    print("%d passed, %d failed" % (len(results) - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
