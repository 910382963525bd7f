"""quelmudp.ini on real bridges: bad files each say what is wrong in one line and the bridge
still plays; quelmctl settings says the same; and the search list finds a server that no
broadcast reaches, by its address or by a name, on both builds. Every host is in network
namespaces the test makes."""
import os
import re
import subprocess
import unittest

import lab
from protocol.wire import CMD_SEARCH, EVT_FOUND

QUELMCTL = os.path.join(lab.BUILD, "tools", "quelmctl")


def write_settings(bridge, content):
    with open(os.path.join(bridge.directory, "quelmudp.ini"), "wb") as handle:
        handle.write(content if isinstance(content, bytes) else content.encode())


@unittest.skipIf(lab.need_root(), lab.need_root())
class BadSettingsFiles(unittest.TestCase):
    def tearDown(self):
        lab.cleanup()

    def test_each_problem_is_one_line_and_the_bridge_plays(self):
        seventeen = ", ".join("198.19.9.%d" % i for i in range(1, 18))
        # (what is wrong, the file, a pattern of the line that must say so); quelmctl settings
        # reads the file as the bridge does, and neither looks a name up nor opens the log.
        cases = [
            ("unknown key", "[search]\nhots = 198.18.120.2\n", r'quelmudp\.ini line 2: unknown key "hots"'),
            ("line too long", "[search]\n" + "x" * 600 + "\n",
             r"quelmudp\.ini line 2: longer than 512 characters, skipped"),
            ("binary junk", b"\x7fELF\x02\x01\x01\x00\x00\n[log]\n\x00\x01\x02\n",
             r"quelmudp\.ini line 1: not text, skipped"),
            ("17 hosts", "[search]\nhosts = %s\n" % seventeen,
             r'quelmudp\.ini line 2: more than 16 hosts; "198\.19\.9\.17" and those after it are left out'),
            ("a name that never resolves", "[search]\nhosts = nowhere.invalid\n",
             r"Search host: nowhere\.invalid not (found \(.+\)|looked up yet)"),
            ("a log in a folder that is not there", "[log]\nfile = missing/quelmudp.log\n",
             r"quelmudp\.ini: log missing/quelmudp\.log: .+"),
        ]
        segment = lab.Segment("198.18.120")
        server_host = lab.Host()
        server_address = server_host.attach(segment, 2)
        server = lab.Bridge(server_host, game=False)
        clients = []
        for i, (_, content, _) in enumerate(cases):
            host = lab.Host()
            host.attach(segment, 10 + i)
            host.name_service()
            client = lab.Bridge(host, game=False)
            write_settings(client, content)
            clients.append(client)
        lab.start_all([server] + clients)
        stop = lab.serve(server)
        try:
            for slot, ((name, _, pattern), client) in enumerate(zip(cases, clients)):
                with self.subTest(name):
                    lines = client.status_lines()
                    said = [line for line in lines if re.fullmatch(pattern, line)]
                    self.assertEqual(len(said), 1, "\n".join(lines))
                    self.assertEqual(lines.index(said[0]), lines.index("Running QUELM...") + 1,
                                     "right after the start-up's own lines")
                    lab.play(self, client, server, server_address, slot)
                    if "line" in pattern:
                        shown = subprocess.run([QUELMCTL, "settings"], cwd=client.directory, timeout=10,
                                               stdout=subprocess.PIPE, text=True)
                        self.assertEqual(shown.returncode, 1)
                        self.assertIn(said[0], shown.stdout.splitlines(), "quelmctl says what the bridge says")
        finally:
            stop()


@unittest.skipIf(lab.need_root(), lab.need_root())
class SearchList(unittest.TestCase):
    """A server and its clients on two networks joined by a router: no broadcast crosses it."""

    SERVER_NAME = "serverhome"

    @classmethod
    def setUpClass(cls):
        cls.server_side, cls.client_side = lab.Segment("198.18.122"), lab.Segment("198.18.123")
        router = lab.Host()
        router.attach(cls.server_side, 254)
        router.attach(cls.client_side, 254)
        router.exec("sysctl", "-qw", "net.ipv4.ip_forward=1")
        cls.server_host = lab.Host()
        cls.server_address = cls.server_host.attach(cls.server_side, 2)
        cls.server_host.exec("ip", "route", "add", "198.18.123.0/24", "via", "198.18.122.254")
        cls.server = lab.Bridge(cls.server_host, game=False)
        lab.start_all([cls.server])
        cls.stop = lab.serve(cls.server)

    @classmethod
    def tearDownClass(cls):
        cls.stop()
        lab.cleanup()

    def client_host(self, last_octet):
        host = lab.Host()
        host.attach(self.client_side, last_octet)
        host.exec("ip", "route", "add", "198.18.122.0/24", "via", "198.18.123.254")
        host.name_service([(self.SERVER_NAME, self.server_address)])
        return host

    def test_without_the_list_the_search_finds_nobody(self):
        client = lab.Bridge(self.client_host(20), game=False)
        lab.start_all([client])
        client.mailbox.command(CMD_SEARCH)
        self.assertIsNone(client.mailbox.wait_event(EVT_FOUND, 0, 1.5))

    def test_the_listed_server_is_found_and_the_game_plays(self):
        # (build, how the server is listed, frame slot)
        cases = [("linux", "address", 1), ("linux", "name", 2), ("windows", "name", 3)]
        for build, listed, slot in cases:
            with self.subTest(build=build, listed=listed):
                if build == "windows" and lab.need_wine():
                    self.skipTest(lab.need_wine())
                host = self.client_host(30 + slot)
                client = lab.WineBridge(host) if build == "windows" else lab.Bridge(host, game=False)
                write_settings(client, "[search]\nhosts = %s\n" %
                               (self.server_address if listed == "address" else self.SERVER_NAME))
                lab.start_all([client])
                if build == "linux" and listed == "name":
                    self.assertIn("Search host: %s is %s" % (self.SERVER_NAME, self.server_address),
                                  client.status_lines())
                lab.play(self, client, self.server, self.server_address, slot)


if __name__ == "__main__":
    unittest.main()
