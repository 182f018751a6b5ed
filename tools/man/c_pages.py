#!/usr/bin/env python3
"""Writes the section 3 manual pages of the C interface from the comments of
include/zarqo/zarqo.h: ZarqoSDK.3 (the file's notes), one page per family of
functions (the header's "/* Family */" markers), and one page per function
that sources its family's page (.so), so that `man 3 Zarqo_Open` finds it.

    c_pages.py HEADER OUTPUT_DIR           write the pages
    c_pages.py HEADER OUTPUT_DIR --check   exit 1 when a page differs

The pages are kept in the source tree (tools/man/man3), made by this script
only; the man page test runs it with --check, so a header change that is not
carried into them fails there.
"""

import pathlib
import re
import sys

VERSION_LINE = re.compile(r"^project\(ZarqoSDK VERSION ([0-9.]+)", re.M)
DATE = "2027-01-02"

# Family marker in the header -> (page name, what the family does).
FAMILIES = {
    "Session": ("zarqo_session", "open and close the terminal session, set the command timeout"),
    "Status texts": ("zarqo_status_texts", "the text of a result code or terminal status word"),
    "Device information and settings": ("zarqo_device", "the terminal's identity, settings, display, beeper and power"),
    "Smart-card reader": ("zarqo_smart_card", "power a smart card and exchange APDUs with it"),
    "Magnetic-stripe reader": ("zarqo_msr", "listen for card swipes on the magnetic-stripe reader"),
    "PIN pad": ("zarqo_pin_pad", "PIN-pad entries, their callbacks and the PIN length"),
    "Direct I/O": ("zarqo_direct_io", "send a command of the caller's making"),
}


def escape(text):
    """Text for groff: backslashes and leading dots or quotes made literal."""
    text = text.replace("\\", "\\e").replace("-", "\\-")
    return re.sub(r"^([.'])", r"\\&\1", text, flags=re.M)


def plain(text):
    """A doxygen comment's text as prose: ::NAME links become NAME."""
    return re.sub(r"::(\w)", r"\1", text)


def comment_lines(block):
    lines = []
    for line in block.splitlines():
        line = line.strip()
        if line.startswith("/**"):
            line = line[3:]
        if line.endswith("*/"):
            line = line[:-2]
        line = re.sub(r"^\* ?", "", line.strip())
        lines.append(line.rstrip())
    while lines and not lines[0]:
        lines.pop(0)
    while lines and not lines[-1]:
        lines.pop()
    return lines


def parse_tags(lines):
    """(description lines, [[param, text]], return texts, notes): a tag's
    text runs on over the lines that follow it, up to the next tag."""
    description, params, returns, notes = [], [], [], []
    extend = None  # adds a continuation line to the tag being read
    for line in lines:
        tag = re.match(r"@(param|return|note)\s*(.*)", line)
        if tag is None:
            if extend is None:
                description.append(line)
            elif line:
                extend(line)
            continue
        kind, rest = tag.groups()
        if kind == "param":
            name, _, text = rest.partition(" ")
            params.append([name, text])
            entry = params[-1]

            def extend(more, entry=entry):
                entry[1] += " " + more
        else:
            texts = returns if kind == "return" else notes
            texts.append(rest)

            def extend(more, texts=texts):
                texts[-1] += " " + more
    return description, params, returns, notes


def paragraphs(lines):
    """Blank-line separated paragraphs; "- " items as bullets."""
    out, words = [], []
    in_list = False

    def flush():
        if words:
            out.append(escape(plain(" ".join(w.strip() for w in words))))
            words.clear()

    for line in lines:
        if not line:
            flush()
            out.append(".PP")
            in_list = False
        elif line.startswith("- "):
            flush()
            out.append(".IP \\(bu 2")
            words.append(line[2:])
            in_list = True
        elif line.startswith("@par "):
            flush()
            out.append(".SS " + escape(line[5:]))
            in_list = False
        else:
            if in_list and not line.startswith(" "):  # the list has ended
                flush()
                out.append(".PP")
                in_list = False
            words.append(line)
    flush()
    return out


def parse_header(text):
    intro = re.match(r"\s*/\*\*(.*?)\*/", text, re.S).group(1)
    functions = []
    family = None
    pattern = re.compile(
        r"/\* ([A-Z][^*]*?) \*/|(/\*\*(?:(?!\*/).)*?\*/)\s*ZARQO_API int ZARQO_CALL (\w+)\(([^)]*)\);",
        re.S)
    for match in pattern.finditer(text):
        if match.group(1):
            family = match.group(1).strip()
            continue
        if family not in FAMILIES:
            raise SystemExit("c_pages: %s comes before a known family marker" % match.group(3))
        arguments = " ".join(match.group(4).split())
        functions.append({"family": family, "name": match.group(3), "arguments": arguments,
                          "doc": parse_tags(comment_lines(match.group(2)))})
    return intro, functions


def header_lines(title, version, summary):
    return ['.\\" Made by tools/man/c_pages.py from include/zarqo/zarqo.h; do not edit.',
            '.TH %s 3 "%s" "ZarqoSDK %s" "ZarqoSDK Library Functions"' % (title.upper(), DATE, version),
            ".SH NAME", summary]


def see_also(exclude):
    pages = ["ZarqoSDK (3)"] + ["%s (3)" % page for page, _ in FAMILIES.values()] + ["zarqo (1)", "zarqo\\-sim (1)"]
    pages = [p for p in pages if not p.startswith(exclude + " ")]
    return [".SH SEE ALSO", ",\n".join(".BR " + p for p in pages)]


def family_page(family, functions, version):
    page, what = FAMILIES[family]
    names = ", ".join(escape(f["name"]) for f in functions)
    lines = header_lines(page, version, names + " \\- " + escape(what))
    lines += [".SH SYNOPSIS", ".nf", ".B #include <zarqo/zarqo.h>", ".PP"]
    for f in functions:
        lines.append(".BI \"int %s(\" \"%s\" \");\"" % (escape(f["name"]), escape(f["arguments"])))
    lines += [".fi", ".PP", "Link with", ".BR \\-lZarqoSDK ", "(pkg\\-config: ZarqoSDK).",
              ".SH DESCRIPTION"]
    for f in functions:
        description, params, returns, notes = f["doc"]
        lines += [".SS %s()" % escape(f["name"])]
        lines += paragraphs(description)
        for name, text in params:
            lines += [".TP", ".I " + escape(name), escape(plain(text.strip()))]
        if returns:
            lines += [".PP", "Returns " + escape(plain(" ".join(returns))).rstrip(".") + "."]
        for note in notes:
            lines += [".PP", "Note: " + escape(plain(note))]
    lines += [".SH RETURN VALUE",
              "Each function returns an int: those that speak of 1 and 0 above return 1 for",
              "success and 0 for failure; the others return a result code, 0 for success, 1",
              "to 7 for the library's own failures, or a status word the terminal sent (see",
              ".BR ZarqoSDK (3)",
              "and",
              ".BR zarqo_status_texts (3)).",
              ".SH THREAD SAFETY",
              "Call the functions one at a time; the callbacks run on the library's listener",
              "thread."]
    lines += see_also(page)
    return "\n".join(lines) + "\n"


def intro_page(intro, functions, version):
    lines = header_lines("ZarqoSDK", version, "ZarqoSDK \\- drive a payment terminal over a serial port or USB HID")
    lines += [".SH SYNOPSIS", ".nf", ".B #include <zarqo/zarqo.h>", ".fi", ".PP",
              "Link with", ".BR \\-lZarqoSDK ", "(pkg\\-config: ZarqoSDK; CMake:",
              ".BR find_package(ZarqoSDK) ", "and", ".BR ZarqoSDK::ZarqoSDK ).",
              ".SH DESCRIPTION"]
    text = comment_lines("/**" + intro + "*/")
    text = [re.sub(r"^@brief\s+ZarqoSDK:\s*", "ZarqoSDK ", line)
            for line in text if not line.startswith("@file")]
    lines += paragraphs(text)
    lines += [".SH FUNCTIONS"]
    for family, (page, what) in FAMILIES.items():
        names = [f["name"] for f in functions if f["family"] == family]
        lines += [".TP", ".BR %s (3)" % page, escape(what) + ": " + escape(", ".join(names)) + "."]
    lines += see_also("ZarqoSDK")
    return "\n".join(lines) + "\n"


def pages_of(header_path, version):
    intro, functions = parse_header(pathlib.Path(header_path).read_text())
    pages = {"ZarqoSDK.3": intro_page(intro, functions, version)}
    for family, (page, _) in FAMILIES.items():
        members = [f for f in functions if f["family"] == family]
        pages[page + ".3"] = family_page(family, members, version)
        for f in members:
            pages[f["name"] + ".3"] = ".so man3/%s.3\n" % page
    return pages, len(functions)


def main(argv):
    if len(argv) not in (3, 4) or (len(argv) == 4 and argv[3] != "--check"):
        raise SystemExit(__doc__)
    header, output = pathlib.Path(argv[1]), pathlib.Path(argv[2])
    cmake = header.parent.parent.parent / "CMakeLists.txt"
    version = VERSION_LINE.search(cmake.read_text()).group(1)
    pages, count = pages_of(header, version)
    if count != 40:
        raise SystemExit("c_pages: the header declares %d functions, not 40" % count)
    if len(argv) == 4:
        stale = [name for name, text in pages.items()
                 if not (output / name).exists() or (output / name).read_text() != text]
        extra = sorted(p.name for p in output.glob("*.3") if p.name not in pages)
        for name in stale + extra:
            print("c_pages: %s/%s is not what the header gives (run tools/man/c_pages.py)" % (output, name))
        return 1 if stale or extra else 0
    output.mkdir(parents=True, exist_ok=True)
    for name, text in pages.items():
        (output / name).write_text(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
