#!/usr/bin/env python3
"""player_readme.py: README.txt for the Windows zip, written from README.md at build time, so that
what a player reads is never written twice.

    player_readme.py --version 1.0.0 --section Installing --section Troubleshooting \
                     README.md README.txt

README.txt holds the title, the paragraph under it (what the bridge is), README.md's version
line, and the named sections with their subsections, as plain text: Windows line endings (CRLF,
which Notepad before Windows 10 needs), ASCII only, code blocks indented, tables as indented
lists. It fails when README.md's version line, or a package's file name in README.md, names
another version than --version, which is CMake's project version.
"""
import argparse
import re
import sys
import textwrap
import unicodedata

VERSION_LINE = re.compile(r"^This README describes quelmudp (\S+)\.$", re.M)
# The packages' names as README.md gives them: quelmudp-1.0.0-windows.zip, quelmudp_1.0.0_amd64.deb.
PACKAGE_NAME = re.compile(r"quelmudp[-_](\d+\.\d+\.\d+)[-_]")
ASCII = {"\u2014": "--", "\u2013": "-", "\u2192": "->", "\u2026": "...", "\u00d7": "x", "\u00b1": "+/-",
         "\u2018": "'", "\u2019": "'", "\u201c": '"', "\u201d": '"', "\u00a0": " "}
WIDTH = 96
KEEP = "\0"  # a space that the wrapping keeps, inside a quoted code span


def anchor(title):
    """The anchor GitHub gives a heading: lower case, punctuation dropped, spaces as hyphens."""
    return re.sub(r"[^\w\- ]", "", title.strip().lower()).replace(" ", "-")


def split_sections(text):
    """(title, level, lines) of every heading in the text, in order; the part before the
    first "## " heading has level 1."""
    sections = [["", 1, []]]
    fenced = False
    for line in text.splitlines():
        if line.startswith("```"):
            fenced = not fenced
        heading = None if fenced else re.match(r"^(#{1,6}) (.*)$", line)
        if heading:
            sections.append([heading.group(2).strip(), len(heading.group(1)), []])
        else:
            sections[-1][2].append(line)
    return sections


def to_ascii(text):
    out = []
    for character in text:
        if ord(character) < 128:
            out.append(character)
        elif character in ASCII:
            out.append(ASCII[character])
        else:
            plain = unicodedata.normalize("NFKD", character).encode("ascii", "ignore").decode()
            out.append(plain or "?")
    return "".join(out)


def inline(text, included):
    """Markdown of running text as plain text. A code span of one word loses its backticks; one
    of several words, a command or a message, is quoted instead, so that it stays apart from the
    sentence around it."""
    def link(match):
        label, target = match.group(1), match.group(2)
        if not target.startswith("#"):
            return "%s (%s)" % (label, target)
        if target[1:] in included:
            return '"%s"' % label
        return "\"%s\" in the project's README.md" % label

    def code(match):
        span = match.group(1)
        return "'%s'" % span.replace(" ", KEEP) if " " in span else span
    text = re.sub(r"\[([^\]]+)\]\(([^)]+)\)", link, text)
    text = re.sub(r"\*\*([^*]+)\*\*", r"\1", text)
    return re.sub(r"`([^`]+)`", code, text)


def table(rows, included):
    """A Markdown table as a list: each row's first cell, then the others indented, under the
    header's names when there are more than two columns."""
    cells = [[inline(cell.strip(), included) for cell in row.strip().strip("|").split("|")] for row in rows]
    header, body = cells[0], [row for row in cells[1:] if not all(re.fullmatch(r":?-+:?", c) for c in row)]
    out = []
    for row in body:
        out.append(row[0])
        for name, cell in zip(header[1:], row[1:]):
            text = cell if len(header) == 2 else "%s: %s" % (name, cell)
            out.extend(textwrap.wrap(text, WIDTH, initial_indent="    ", subsequent_indent="    "))
    return out


def paragraph(lines, included):
    """Running text wrapped anew, as the links and code spans change its lines' lengths; a list
    item's lines hang under its first."""
    items = []
    for line in lines:
        if re.match(r"^\s*([-*]|\d+\.) ", line) or not items:
            items.append([line])
        else:
            items[-1].append(line)
    out = []
    for item in items:
        marker = re.match(r"^(\s*(?:[-*]|\d+\.) )?", item[0]).group(0)
        text = inline(" ".join(line.strip() for line in item)[len(marker.strip()):].strip(), included)
        out.extend(textwrap.wrap(text, WIDTH, initial_indent=marker, subsequent_indent=" " * len(marker),
                                 break_long_words=False, break_on_hyphens=False))
    return out


def body(lines, included):
    out, rows, text, fenced = [], [], [], False

    def flush():
        if rows:
            out.extend(table(rows, included))
            rows.clear()
        if text:
            out.extend(paragraph(text, included))
            text.clear()
    for line in lines + [""]:
        if line.startswith("```"):
            flush()
            fenced = not fenced
            continue
        if fenced:
            out.append(("    " + line) if line else "")
        elif line.lstrip().startswith("|"):
            rows.append(line)
        elif line.strip():
            text.append(line)
        else:
            flush()
            out.append("")
    while out and not out[0]:
        out.pop(0)
    while out and not out[-1]:
        out.pop()
    return out


def heading(title, level):
    return [title, ("=" if level <= 2 else "-") * len(title), ""]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--version", required=True, help="CMake's project version")
    parser.add_argument("--section", action="append", default=[], help="a '## ' section of README.md to include")
    parser.add_argument("readme")
    parser.add_argument("output")
    options = parser.parse_args()

    with open(options.readme, encoding="utf-8") as handle:
        text = handle.read()
    stated = VERSION_LINE.findall(text)
    if stated != [options.version]:
        sys.exit("%s: the version line 'This README describes quelmudp %s.' should be there once; found %s"
                 % (options.readme, options.version, stated or "none"))
    for named in PACKAGE_NAME.findall(text):
        if named != options.version:
            sys.exit("%s names a package of version %s; CMakeLists.txt's project version is %s"
                     % (options.readme, named, options.version))

    sections = split_sections(to_ascii(text))
    # The title and the paragraph under it: what the bridge is.
    title, _, lines = next((s for s in sections if s[1] == 1 and s[0]), ("quelmudp", 1, sections[0][2]))
    intro = "\n".join(lines).strip().split("\n\n")[0].splitlines()

    wanted, chosen = set(options.section), []
    taking = False
    for name, level, lines in sections[1:]:
        if level <= 2:
            taking = name in wanted
        if taking:
            chosen.append((name, level, lines))
    missing = wanted - {name for name, level, lines in chosen if level == 2}
    if missing:
        sys.exit("%s has no section %s" % (options.readme, ", ".join(sorted(missing))))
    included = {anchor(name) for name, level, lines in chosen}
    order = {name: i for i, name in enumerate(options.section)}
    # The sections in the order asked for, each with its subsections.
    groups = []
    for name, level, lines in chosen:
        if level == 2:
            groups.append((order[name], []))
        groups[-1][1].append((name, level, lines))
    groups.sort(key=lambda group: group[0])

    out = heading("%s %s" % (title, options.version), 1)
    out += body(intro, included) + ["", "This README describes quelmudp %s." % options.version]
    for _, group in groups:
        for name, level, lines in group:
            out += [""] + heading(name, level) + body(lines, included)
    while out and not out[-1]:
        out.pop()
    result = "\r\n".join(line.replace(KEEP, " ").rstrip() for line in out) + "\r\n"
    with open(options.output, "w", encoding="ascii", newline="") as handle:
        handle.write(result)


if __name__ == "__main__":
    main()
