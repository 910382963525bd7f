"""protocol/wire.py's reading of a header's constants, without a network: string literals read
as the compiler reads them, and the worker's router lines as the namespace tests take them.

    PYTHONPATH=. python3 tests/wire_constants_test.py -v
"""
import os
import tempfile
import unittest

from lab.runner import main
from protocol import wire


def load_text(text):
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "constants.h")
        with open(path, "w", encoding="utf-8") as header:
            header.write(text)
        return wire.load(path)


class StringLiterals(unittest.TestCase):
    def test_escapes_read_as_the_compiler_reads_them(self):
        cases = [
            ("plain", r'"Router: "', "Router: "),
            ("a line break", r'"UDP %u forwarded\n%s"', "UDP %u forwarded\n%s"),
            ("a tab", r'"a\tb"', "a\tb"),
            ("a quote and a backslash", r'"say \"C:\\\\QUELM\""', 'say "C:\\\\QUELM"'),
            ("a backslash before n", r'"\\n"', "\\n"),
            ("empty", '""', ""),
        ]
        for name, literal, value in cases:
            with self.subTest(name):
                self.assertEqual(load_text("constexpr char kText[] = %s;\n" % literal)["kText"], value)

    def test_a_literal_it_cannot_read_fails_the_load(self):
        cases = [
            ("an escape it does not know", r'"\x41"'),
            ("two literals joined", '"Router: " "UDP"'),
            ("a quote inside unescaped", '"a"b"'),
        ]
        for name, literal in cases:
            with self.subTest(name), self.assertRaises(ValueError):
                load_text("constexpr char kText[] = %s;\n" % literal)


class RouterLines(unittest.TestCase):
    """What the namespace tests and quelmctl read back is what the worker writes."""

    LINES = wire.load(os.path.join(wire.ROOT, "bridge", "router_lines.h"))

    def test_every_router_line_starts_as_quelmctl_finds_it(self):
        said = [name for name in self.LINES if name.startswith("kRouter") and name != "kRouterLineStart"]
        self.assertGreaterEqual(len(said), 6)
        for name in said:
            with self.subTest(name):
                self.assertTrue(self.LINES[name].startswith(self.LINES["kRouterLineStart"]), self.LINES[name])

    def test_the_forward_reads_as_the_panels_lines(self):
        text = self.LINES["kRouterForwarded"] % (wire.GAME_PORT, self.LINES["kPublicAddress"] % "198.20.0.7")
        self.assertEqual(text.splitlines(), ["Router: UDP 28000 forwarded", "Public address: 198.20.0.7"])


class ProofLengths(unittest.TestCase):
    """The proof's datagrams as the Python side reads them: lengths a peer that knows only the
    2-byte and 64-byte datagrams drops unread, so the lab's tools and the dissector tell them apart
    from everything else by length alone."""

    def test_each_proof_datagram_has_a_length_of_its_own_that_other_peers_drop(self):
        at_server = {"hello": wire.kProofHelloLength, "response": wire.kProofResponseLength,
                     "tagged frame": wire.kTaggedClientFrameLength}
        taken_by_other_servers = {wire.kControlLength, wire.kClientFrameLength}
        for name, length in at_server.items():
            with self.subTest(name):
                self.assertNotIn(length, taken_by_other_servers)
        self.assertEqual(len(set(at_server.values())), len(at_server))
        # At a client: shorter than any frame it delivers, and no control datagram.
        self.assertLess(wire.kProofChallengeLength, wire.kServerFrameMinimum)
        self.assertNotEqual(wire.kProofChallengeLength, wire.kControlLength)
        self.assertLessEqual(wire.kProofChallengeLength, 3 * wire.kProofHelloLength)
        self.assertEqual(wire.kTaggedClientFrameLength, wire.kClientFrameLength + wire.kFrameTagSize)


if __name__ == "__main__":
    main()
