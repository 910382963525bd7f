"""The player's text: what cmake/player_readme.py writes from README.md for the zip (README.txt)
and the Debian package (README.gz).

A player copies the settings blocks of that text into quelmudp.ini as they stand, so every one
of them must come out line by line, the same lines as in README.md, and be taken by the settings
parser without a message (settings_check, the bridge's own reading of the file). The renderer's
cases are small fixtures of Markdown, each with the text a player must see.

Run by ctest (player_readme), which names settings_check and the project's version; by hand:
QUELM_SETTINGS_CHECK=build/linux/tests/settings_check python3 tests/player_readme_test.py"""
import importlib.util
import os
import re
import subprocess
import sys
import tempfile
import textwrap
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SCRIPT = os.path.join(ROOT, "cmake", "player_readme.py")
SETTINGS_CHECK = os.environ.get("QUELM_SETTINGS_CHECK", os.path.join(ROOT, "build", "linux", "tests", "settings_check"))


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as handle:
        return re.search(r"project\(\s*\w+\s+VERSION\s+(\S+)", handle.read()).group(1)


VERSION = os.environ.get("QUELM_VERSION") or project_version()

module_spec = importlib.util.spec_from_file_location("player_readme", SCRIPT)
player_readme = importlib.util.module_from_spec(module_spec)
module_spec.loader.exec_module(player_readme)
if player_readme.markdown_parser() is None:
    sys.exit("player_readme_test: needs markdown-it, Debian's python3-markdown-it (tools/install-deps.sh)")

# A line of a settings file as a player writes one: a section, a key and its value, a comment.
SETTINGS_LINE = re.compile(r"^(\[[^\]\s]*\]|[A-Za-z_]+ *=.*|[;#].*)$")
SECTION_LINE = re.compile(r"^\[[^\]\s]*\]$")


def is_settings_block(lines):
    """A code block that a player would save as quelmudp.ini: settings lines only, with a
    section among them."""
    filled = [line for line in lines if line.strip()]
    return (filled and all(SETTINGS_LINE.match(line) for line in filled)
            and any(SECTION_LINE.match(line) for line in filled))


def readme_settings_blocks(markdown):
    """The settings blocks of README.md's player's sections, as their code blocks hold them."""
    from markdown_it.tree import SyntaxTreeNode
    tree = SyntaxTreeNode(player_readme.markdown_parser().parse(player_readme.to_ascii(markdown)))
    blocks, taking = [], False
    for title, level, nodes in player_readme.sections(tree):
        if level <= 2:
            taking = title in player_readme.PLAYER_SECTIONS
        if not taking:
            continue
        for node in nodes:
            for block in node.walk():
                if block.type in player_readme.CODE_BLOCKS:
                    lines = block.content.rstrip("\n").split("\n")
                    if is_settings_block(lines):
                        blocks.append(lines)
    return blocks


def text_settings_blocks(text):
    """The settings blocks a reader of the plain text sees: runs of indented settings lines
    (blank lines inside a run are the block's own), with the indent they share taken off."""
    blocks, run = [], []

    def close():
        while run and not run[-1].strip():
            run.pop()
        if run:
            block = textwrap.dedent("\n".join(run)).split("\n")
            if is_settings_block(block):
                blocks.append(block)
        run.clear()
    for line in text.split("\n"):
        indented = line.startswith(player_readme.CODE_INDENT)
        if indented and SETTINGS_LINE.match(line.strip()):
            run.append(line)
        elif not line.strip() and run:
            run.append(line)
        else:
            close()
    close()
    return blocks


def read_settings(lines):
    """(exit status, messages) of settings_check on a quelmudp.ini of these lines."""
    with tempfile.TemporaryDirectory() as folder:
        with open(os.path.join(folder, "quelmudp.ini"), "w", encoding="ascii", newline="") as handle:
            handle.write("\r\n".join(lines) + "\r\n")
        done = subprocess.run([SETTINGS_CHECK], cwd=folder, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              text=True, timeout=10)
    return done.returncode, done.stdout.splitlines()


class SettingsBlocksOfTheReadme(unittest.TestCase):
    """README.md itself, through the script as the build runs it."""

    @classmethod
    def setUpClass(cls):
        with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as handle:
            cls.markdown = handle.read()
        cls.texts = {}
        with tempfile.TemporaryDirectory() as folder:
            for newline in ("crlf", "lf"):
                output = os.path.join(folder, "README." + newline)
                done = subprocess.run([sys.executable, SCRIPT, "--version", VERSION, "--newline", newline,
                                       os.path.join(ROOT, "README.md"), output],
                                      stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=60)
                if done.returncode != 0:
                    raise AssertionError("player_readme.py failed:\n" + done.stdout)
                with open(output, "rb") as handle:
                    cls.texts[newline] = handle.read()

    def test_every_settings_block_comes_out_line_by_line(self):
        written = readme_settings_blocks(self.markdown)
        self.assertGreaterEqual(len(written), 5, "the player's sections hold the host's and the friends' blocks")
        shown = text_settings_blocks(self.texts["lf"].decode("ascii"))
        self.assertEqual(shown, written)

    def test_the_settings_parser_takes_every_block_without_a_message(self):
        if not os.access(SETTINGS_CHECK, os.X_OK):
            self.fail("no settings_check at %s: build the linux preset (ctest names it)" % SETTINGS_CHECK)
        blocks = text_settings_blocks(self.texts["crlf"].decode("ascii").replace("\r\n", "\n"))
        self.assertTrue(blocks)
        for block in blocks:
            with self.subTest(block=block[:3]):
                self.assertEqual(read_settings(block), (0, []), "\n".join(block))

    def test_the_two_texts_differ_only_in_line_endings(self):
        crlf, lf = self.texts["crlf"], self.texts["lf"]
        self.assertEqual(crlf.replace(b"\r\n", b"\n"), lf)
        self.assertNotIn(b"\r", lf)
        self.assertEqual(crlf.count(b"\r"), crlf.count(b"\n"))

    def test_the_player_reads_only_what_the_player_has(self):
        text = self.texts["lf"].decode("ascii")
        for named in ("README.md", "make bench", "tools/wireshark/quelm.lua -", "lua_script:tools/"):
            self.assertNotIn(named, text)
        self.assertIn("lua_script:quelm.lua", text)
        headings = [line for line, under in zip(text.split("\n"), text.split("\n")[1:])
                    if under and set(under) == {"="} and len(under) == len(line)]
        self.assertEqual(headings, ["quelmudp " + VERSION] + list(player_readme.PLAYER_SECTIONS))


def rendered(markdown, sections=("Part",), version="1.0.0"):
    """(text with LF line endings, problems) of a README of that Markdown."""
    head = "# quelmudp\n\nWhat it is.\n\nThis README describes quelmudp %s.\n\n" % version
    text, problems = player_readme.render(head + textwrap.dedent(markdown), version, list(sections), "\n")
    return text.split("Contents:\n", 1)[1].split("\n\n\n", 1)[1], problems


class Rendering(unittest.TestCase):
    """Markdown fixtures and the plain text a player must see of them."""

    CASES = (
        ("a code block in a list item keeps its lines, indented under the item",
         """\
         ## Part

         - The host writes

           ```
           [network]
           open_router_port = yes
           ```

           and starts.
         - Next.
         """,
         """\
         Part
         ====

         - The host writes

               [network]
               open_router_port = yes

           and starts.

         - Next.
         """),
        ("a numbered list's code block, and its blank lines kept",
         """\
         ## Part

         1. One:

            ```
            [search]

            hosts = 1.2.3.4
            ```
         2. Two.
         """,
         """\
         Part
         ====

         1. One:

                [search]

                hosts = 1.2.3.4

         2. Two.
         """),
        ("a tight list stays tight, and a nested one hangs under its item",
         """\
         ## Part

         - a
           - b
         - c
         """,
         """\
         Part
         ====

         - a
           - b
         - c
         """),
        ("links as their text, code spans bare or quoted, emphasis dropped",
         """\
         ## Part

         See [the site](https://example.org/q), [Part](#part), `quelm.lua`, `quelmctl router`,
         `;` and **bold** or *this*.

         ### Sub
         """,
         """\
         Part
         ====

         See the site (https://example.org/q), "Part", quelm.lua, 'quelmctl router', ';' and bold or
         this.


         Sub
         ---
         """),
        ("a table as a list under its first column",
         """\
         ## Part

         | Field | Holds |
         |---|---|
         | `quelm.kind` | the kind |
         """,
         """\
         Part
         ====

         quelm.kind
             the kind
         """),
        ("text beyond ASCII in ASCII",
         """\
         ## Part

         30 ± 5 ms — 198.18.110.2 → 255.255.255.255, “quoted” …
         """,
         """\
         Part
         ====

         30 +/- 5 ms -- 198.18.110.2 -> 255.255.255.255, "quoted" ...
         """),
    )

    def test_cases(self):
        for name, markdown, expected in self.CASES:
            with self.subTest(name):
                text, problems = rendered(markdown)
                self.assertEqual(problems, [])
                self.assertEqual(text, textwrap.dedent(expected))

    def test_running_text_is_wrapped_and_a_quoted_span_never_broken(self):
        words = " ".join(["word"] * 60) + " `quelmctl router --json now` " + " ".join(["word"] * 60)
        text, _ = rendered("## Part\n\n" + words + "\n")
        lines = text.split("\n")[3:-1]
        self.assertGreater(len(lines), 3)
        self.assertTrue(all(len(line) <= player_readme.WIDTH for line in lines), lines)
        self.assertEqual(sum("'quelmctl router --json now'" in line for line in lines), 1)

    def test_what_stops_the_build(self):
        for name, markdown, sections, version, problem in (
                ("a link out of the player's text", "## Part\n\n[Building](#building)\n\n## Building\n",
                 ("Part",), "1.0.0", "a link to #building ('Building') leads out of the player's text"),
                ("a link to no heading", "## Part\n\n[Gone](#gone)\n", ("Part",), "1.0.0",
                 "a link to #gone ('Gone') names no heading"),
                ("a section that is not there", "## Part\n", ("Part", "Missing"), "1.0.0", "no section Missing"),
                ("a package of another version", "## Part\n\n`quelmudp_0.9.0_amd64.deb`\n", ("Part",), "1.0.0",
                 "a package of version 0.9.0 is named; the project's version is 1.0.0")):
            with self.subTest(name):
                _, problems = rendered(markdown, sections, version)
                self.assertIn(problem, problems)
        head = "# quelmudp\n\nWhat it is.\n\nThis README describes quelmudp 0.9.0.\n\n## Part\n"
        _, problems = player_readme.render(head, "1.0.0", ["Part"])
        self.assertTrue(any("version line" in problem for problem in problems), problems)

    def test_the_script_fails_saying_why_and_writes_nothing(self):
        with tempfile.TemporaryDirectory() as folder:
            source, output = os.path.join(folder, "README.md"), os.path.join(folder, "README.txt")
            with open(source, "w", encoding="utf-8") as handle:
                handle.write("# quelmudp\n\nThis README describes quelmudp 1.0.0.\n\n## Part\n\n[x](#nowhere)\n")
            done = subprocess.run([sys.executable, SCRIPT, "--version", "1.0.0", "--section", "Part", source, output],
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=60)
            self.assertEqual(done.returncode, 1)
            self.assertIn("README.md: a link to #nowhere ('x') names no heading", done.stdout)
            self.assertFalse(os.path.exists(output))


class FindingSettingsBlocks(unittest.TestCase):
    """The test's own reading of the plain text: a block joined into one line, as the old
    converter wrote it, is no settings block, so the comparison with README.md fails."""

    def test_joined_and_kept_blocks(self):
        for name, text, expected in (
                ("kept", "Text\n\n    [network]\n    send_from_game_port = yes\n\nText\n",
                 [["[network]", "send_from_game_port = yes"]]),
                ("joined", "Text\n\n    [network] send_from_game_port = yes [search] hosts = 1.2.3.4\n", []),
                ("a shell command is none", "    sudo apt install ./x.deb\n", []),
                ("blank lines inside, deeper indent", "  -\n        [a]\n\n        k = v\n\nText\n",
                 [["[a]", "", "k = v"]])):
            with self.subTest(name):
                self.assertEqual(text_settings_blocks(text), expected)


if __name__ == "__main__":
    unittest.main()
