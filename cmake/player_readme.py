#!/usr/bin/env python3
"""player_readme.py: the player's text, README.txt in the Windows zip and README.gz in the Debian
package, written from README.md at build time, so that what a player reads is never written twice.

    player_readme.py --version 1.0.0 README.md README.txt

The text holds README.md's title, the paragraph under it (what the bridge is), its version
line, a list of contents, and the player's sections (PLAYER_SECTIONS, or each --section given)
with their subsections, as plain text for Notepad: Windows line endings (CRLF, which Notepad
before Windows 10 needs; --newline lf for Linux), ASCII only, running text wrapped, code blocks
indented and kept line by line, tables as indented lists, links as their text. README.md is
read by markdown-it (Debian's python3-markdown-it), so that a code block in a list item is a
code block here too.

It fails, saying why, when README.md's version line, or a package's file name in README.md,
names another version than --version (CMake's project version); when a link of README.md names
a heading it does not have; and when the player's sections link to a section the player's text
leaves out, which its reader could not follow.
"""
import argparse
import re
import sys
import textwrap
import unicodedata

# README.md's sections that a player needs, in README.md's order; the rest (how it works, building,
# testing) is for developers, who have README.md itself.
PLAYER_SECTIONS = ("Installing", "Playing on a LAN", "Playing over the internet", "Settings: quelmudp.ini",
                   "Running", "Troubleshooting", "Capturing a game")
VERSION_LINE = re.compile(r"^This README describes quelmudp (\S+)\.$", re.M)
# The packages' names as README.md gives them: quelmudp-1.0.0-windows.zip, quelmudp_1.0.0_amd64.deb.
PACKAGE_NAME = re.compile(r"quelmudp[-_](\d+\.\d+\.\d+)[-_]")
ASCII = {"\u2014": "--", "\u2013": "-", "\u2192": "->", "\u2026": "...", "\u00d7": "x", "\u00b1": "+/-",
         "\u2018": "'", "\u2019": "'", "\u201c": '"', "\u201d": '"', "\u00a0": " "}
WIDTH = 96
CODE_INDENT = "    "
CODE_BLOCKS = ("fence", "code_block")
KEEP = "\0"  # a space that the wrapping keeps, inside a quoted code span


def markdown_parser():
    """markdown-it's CommonMark parser with tables; None when the module is not installed.
    Debian's python3-markdown-it installs it for Debian's python3, which the build picks to
    run this (cmake/markdown-python.cmake)."""
    try:
        import markdown_it
    except ImportError:
        return None
    return markdown_it.MarkdownIt("commonmark").enable("table")


def anchor(title):
    """The anchor GitHub gives a heading: lower case, punctuation dropped, spaces as hyphens."""
    return re.sub(r"[^\w\- ]", "", title.strip().lower()).replace(" ", "-")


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


def plain(node):
    """A heading's or a link's words as they read, code spans included."""
    if node.type in ("text", "code_inline"):
        return node.content
    if node.type in ("softbreak", "hardbreak"):
        return " "
    return "".join(plain(child) for child in node.children)


class Renderer:
    """Plain text of markdown-it's tree. `included` holds the anchors of the headings the text
    keeps; `problems` gathers the links that lead out of it."""

    def __init__(self, included):
        self.included = included
        self.problems = []

    def inline(self, node):
        """Running text. A code span of one word loses its backticks; one of several words, a
        command or a message, is quoted instead, so that it stays apart from the sentence
        around it, and is never broken across lines; so is one of punctuation alone (;)."""
        out = []
        for child in node.children:
            if child.type == "text":
                out.append(child.content)
            elif child.type == "code_inline":
                span = child.content
                quoted = " " in span or not re.search(r"\w", span)
                out.append("'%s'" % span.replace(" ", KEEP) if quoted else span)
            elif child.type == "softbreak":
                out.append(" ")
            elif child.type == "hardbreak":
                out.append("\n")
            elif child.type == "link":
                label, target = self.inline(child), child.attrs.get("href", "")
                if not target.startswith("#"):
                    out.append("%s (%s)" % (label, target))
                else:
                    if target[1:] not in self.included:
                        self.problems.append("a link to %s (%r) leads out of the player's text" % (target, label))
                    out.append('"%s"' % label)
            elif child.type == "image":
                out.append(child.attrs.get("alt", "") or plain(child))
            else:
                # strong, em and their kin: their words without the marks
                out.append(self.inline(child))
        return "".join(out)

    def wrapped(self, text, width):
        lines = []
        for part in text.split("\n"):
            lines.extend(textwrap.wrap(part, max(width, 20), break_long_words=False, break_on_hyphens=False) or [""])
        return lines

    def blocks(self, nodes, width, tight=False):
        """The lines of a run of blocks, a blank line between them; in a tight list's item only
        around a code block."""
        out, previous = [], None
        for node in nodes:
            lines = self.block(node, width)
            if not lines:
                continue
            if out and (not tight or node.type in CODE_BLOCKS or previous in CODE_BLOCKS):
                out.append("")
            out.extend(lines)
            previous = node.type
        return out

    def block(self, node, width):
        kind = node.type
        if kind == "paragraph":
            return self.wrapped(self.inline(node.children[0]), width)
        if kind == "heading":
            return heading(self.inline(node.children[0]), int(node.tag[1]))
        if kind in CODE_BLOCKS:
            return [(CODE_INDENT + line) if line else "" for line in node.content.rstrip("\n").split("\n")]
        if kind in ("bullet_list", "ordered_list"):
            return self.list(node, width)
        if kind == "table":
            return self.table(node, width)
        if kind == "blockquote":
            return ["  " + line if line else "" for line in self.blocks(node.children, width - 2)]
        if kind == "hr":
            return ["-" * 8]
        if kind == "html_block":
            return node.content.rstrip("\n").split("\n")
        self.problems.append("a %s, which the player's text cannot show" % kind)
        return []

    def list(self, node, width):
        number = int(node.attrs.get("start", 1)) if node.type == "ordered_list" else None
        out = []
        for item in node.children:
            marker = "%d. " % number if number is not None else "- "
            tight = all(child.hidden for child in item.children if child.type == "paragraph")
            lines = self.blocks(item.children, width - len(marker), tight) or [""]
            if out and not tight:
                out.append("")
            out.append(marker + lines[0])
            out.extend((" " * len(marker) + line) if line else "" for line in lines[1:])
            if number is not None:
                number += 1
        return out

    def table(self, node, width):
        """A Markdown table as a list: each row's first cell, then the others indented, under
        the header's names when there are more than two columns."""
        rows = [[self.inline(cell.children[0]) if cell.children else "" for cell in row.children]
                for part in node.children for row in part.children]
        header, body = rows[0], rows[1:]
        out = []
        for row in body:
            out.extend(self.wrapped(row[0], width))
            for name, cell in zip(header[1:], row[1:]):
                text = cell if len(header) == 2 else "%s: %s" % (name, cell)
                out.extend("    " + line for line in self.wrapped(text, width - 4))
        return out


def heading(title, level):
    return [title, ("=" if level <= 2 else "-") * len(title)]


def sections(tree):
    """(title, level, nodes) for the part before the first heading and for every heading, in
    order."""
    found = [("", 1, [])]
    for node in tree.children:
        if node.type == "heading":
            found.append((plain(node.children[0]).strip(), int(node.tag[1]), []))
        else:
            found[-1][2].append(node)
    return found


def render(text, version, wanted, newline="\r\n"):
    """The player's text from README.md's `text`; (text, problems), where problems name what
    stops the build."""
    from markdown_it.tree import SyntaxTreeNode
    problems = []
    stated = VERSION_LINE.findall(text)
    if stated != [version]:
        problems.append("the version line 'This README describes quelmudp %s.' should be there once; found %s"
                        % (version, stated or "none"))
    for named in PACKAGE_NAME.findall(text):
        if named != version:
            problems.append("a package of version %s is named; the project's version is %s" % (named, version))

    tree = SyntaxTreeNode(markdown_parser().parse(to_ascii(text)))
    parts = sections(tree)
    anchors = {anchor(title) for title, level, nodes in parts[1:]}
    for link in (node for node in tree.walk() if node.type == "link"):
        target = link.attrs.get("href", "")
        if target.startswith("#") and target[1:] not in anchors:
            problems.append("a link to %s (%r) names no heading" % (target, plain(link)))

    title, intro = "quelmudp", []
    for name, level, nodes in parts:
        if level == 1 and name:
            title, intro = name, [node for node in nodes if node.type == "paragraph"][:1]
            break
    chosen, taking = [], False
    for name, level, nodes in parts[1:]:
        if level <= 2:
            taking = name in wanted
        if taking:
            chosen.append((name, level, nodes))
    missing = [name for name in wanted if name not in {name for name, level, nodes in chosen if level == 2}]
    if missing:
        problems.append("no section %s" % ", ".join(missing))
    order = {name: i for i, name in enumerate(wanted)}
    groups = []
    for name, level, nodes in chosen:
        if level == 2:
            groups.append((order[name], []))
        groups[-1][1].append((name, level, nodes))
    groups.sort(key=lambda group: group[0])

    renderer = Renderer({anchor(name) for name, level, nodes in chosen})
    out = heading("%s %s" % (title, version), 1) + [""]
    out += renderer.blocks(intro, WIDTH) + ["", "This README describes quelmudp %s." % version, "", "Contents:"]
    out += ["- " + group[0][0] for _, group in groups]
    for _, group in groups:
        for name, level, nodes in group:
            out += ["", ""] + heading(name, level) + [""] + renderer.blocks(nodes, WIDTH)
    problems += renderer.problems
    while out and not out[-1]:
        out.pop()
    result = newline.join(line.replace(KEEP, " ").rstrip() for line in out) + newline
    return result, problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--version", required=True, help="CMake's project version")
    parser.add_argument("--section", action="append", default=[],
                        help="a '## ' section of README.md to include (default: the player's sections)")
    parser.add_argument("--newline", choices=("crlf", "lf"), default="crlf")
    parser.add_argument("readme")
    parser.add_argument("output")
    options = parser.parse_args()

    if markdown_parser() is None:
        sys.exit("player_readme.py needs markdown-it: Debian's package python3-markdown-it "
                 "(tools/install-deps.sh installs it)")
    with open(options.readme, encoding="utf-8") as handle:
        text = handle.read()
    result, problems = render(text, options.version, options.section or list(PLAYER_SECTIONS),
                              "\r\n" if options.newline == "crlf" else "\n")
    if problems:
        sys.exit("".join("%s: %s\n" % (options.readme, problem) for problem in problems).rstrip("\n"))
    with open(options.output, "w", encoding="ascii", newline="") as handle:
        handle.write(result)


if __name__ == "__main__":
    main()
