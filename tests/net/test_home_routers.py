"""A game across the lab's internet with only the server's port forwarded: clients behind home
routers (the kernel's NAT, lab.nat) join and play when every bridge sends from port 28000
(send_from_game_port), and do not without it, their logs telling what was sent and that nothing
answered; behind a router that gives every destination a new port nothing plays. One client is
the Windows bridge under Wine where it can run. Hosts in network namespaces the test makes."""
import os
import unittest

import lab
from lab import nat, vpn
from protocol.wire import GAME_PORT

SERVER_PUBLIC_OCTET = 10


def settings(send_from_game_port, server_public):
    return ("[network]\nsend_from_game_port = %s\n[search]\nhosts = %s\n[log]\nfile = quelmudp.log\n"
            % ("yes" if send_from_game_port else "no", server_public))


def log_lines(bridge):
    try:
        with open(os.path.join(bridge.directory, "quelmudp.log"), errors="replace") as handle:
            return [line[24:].rstrip("\r\n") for line in handle]
    except OSError:
        return []


@unittest.skipIf(lab.need_root(), lab.need_root())
class HomeRouters(unittest.TestCase):
    """The internet (30 +- 5 ms, 1 % loss) with four homes: the server's, its router forwarding
    UDP 28000 to it; two homes behind common routers (kind a); one behind a symmetric one."""

    @classmethod
    def setUpClass(cls):
        cls.internet = lab.Segment(nat.INTERNET, shaped=True)
        server_home = lab.subnet()
        cls.server_router = nat.Router(cls.internet, SERVER_PUBLIC_OCTET, server_home,
                                       forwards={GAME_PORT: server_home + ".2"})
        cls.server_host = cls.server_router.add_host(2)
        cls.home_routers = [nat.Router(cls.internet, 11 + i) for i in range(2)]
        cls.home_hosts = [router.add_host(2) for router in cls.home_routers]
        cls.symmetric_router = nat.Router(cls.internet, 13, kind="symmetric")
        cls.symmetric_host = cls.symmetric_router.add_host(2)
        cls.shaper = cls.internet.start_shaper(seconds=900)
        cls.shaper.shape(1, 0, 30, 5)
        cls.server_public = cls.server_router.public

    @classmethod
    def tearDownClass(cls):
        lab.cleanup()

    def setUp(self):
        # A router remembers the flows of the case before, answers it refused included; each
        # case starts from routers that remember nothing.
        for router in [self.server_router, self.symmetric_router] + self.home_routers:
            router.forget()

    def started(self, bridge, send_from_game_port):
        with open(os.path.join(bridge.directory, "quelmudp.ini"), "w") as handle:
            handle.write(settings(send_from_game_port, self.server_public))
        self.addCleanup(lab.end, bridge)
        return bridge


    def server(self, send_from_game_port):
        server = self.started(lab.Bridge(self.server_host, game=False), send_from_game_port)
        lab.start_all([server])
        self.addCleanup(lab.serve(server, limit=3000))
        return server

    def second_client(self, send_from_game_port):
        host = self.home_hosts[1]
        bridge = lab.WineBridge(host) if lab.plays_windows() else lab.Bridge(host, game=False)
        return self.started(bridge, send_from_game_port)

    def test_with_the_setting_both_clients_join_and_play(self):
        server = self.server(True)
        first = self.started(lab.Bridge(self.home_hosts[0], game=False), True)
        second = self.second_client(True)
        lab.start_all([first, second])
        for slot, client in ((1, first), (2, second)):
            with self.subTest(slot=slot):
                self.assertEqual(lab.search(client.mailbox), self.server_public, "the listed server answers the search")
                self.assertTrue(lab.join(client.mailbox, self.server_public), "joined")
                self.addCleanup(vpn.play_frames(self, client, server, slot))
        counters = self.home_routers[0].stats()
        self.assertGreater(counters["inbound"]["translated"], 8, "the server's frames came in: %s" % counters)
        mapped = [m for m in self.home_routers[0].mappings() if m["inside"].endswith(":%d" % GAME_PORT)]
        self.assertEqual([m["outside"] for m in mapped], [GAME_PORT], "one conversation, from port 28000 out")

    def test_without_the_setting_no_client_joins_and_the_log_says_why(self):
        self.server(False)
        first = self.started(lab.Bridge(self.home_hosts[0], game=False), False)
        second = self.second_client(False)
        lab.start_all([first, second])
        for client in (first, second):
            self.assertIsNone(lab.search(client.mailbox, attempts=1), "no search reply gets in")
            self.assertFalse(lab.join(client.mailbox, self.server_public, attempts=2), "no frame gets in")
        lines = log_lines(first)
        self.assertIn("search: asked listed host %s" % self.server_public, lines)
        self.assertIn("search: no answer in 500 ms", lines)
        self.assertIn("connect: no answer in 800 ms", lines)
        self.assertGreater(self.home_routers[0].stats()["inbound"]["refused"], 0,
                           "the answers came back to port 28000, which the router does not let in")

    def test_behind_a_symmetric_router_nothing_plays(self):
        self.server(True)
        client = self.started(lab.Bridge(self.symmetric_host, game=False), True)
        lab.start_all([client])
        self.assertIsNone(lab.search(client.mailbox, attempts=2))
        self.assertFalse(lab.join(client.mailbox, self.server_public, attempts=2))


if __name__ == "__main__":
    lab.main()
