"""Players who meet over the internet through the VPN they already run: three homes across a
routed, shaped internet (30 +- 5 ms, 1 % loss), each with a real VPN daemon in its namespace
(lab/vpn.py). Over tinc in switch mode, an Ethernet that carries broadcasts, a
client's search finds the server by itself; over WireGuard, which routes and carries no
broadcast, the search finds nothing and the client joins by the server's VPN address, where the
server knows it as one peer by its VPN address. A Windows bridge under Wine plays in each."""
import collections
import os
import sys
import time
import unittest

import lab
from lab import vpn
from protocol.game_mailbox import slot_counts
from protocol.wire import kControlLength, kTaggedClientFrameLength


class _VpnGame(unittest.TestCase):
    """One set of homes and one VPN for all the tests of a class; each test's bridges go at its
    end, the VPN daemons and namespaces with the class."""

    vpn_class = None

    @classmethod
    def setUpClass(cls):
        began = time.monotonic()
        try:
            cls.internet = vpn.Internet()
            cls.vpn = cls.vpn_class(cls.internet)
        except BaseException:
            lab.cleanup()
            raise
        print("\n%s: the homes and the VPN up in %.1f s, the VPN carrying %.1f s after its start; %s"
              % (cls.vpn.kind, time.monotonic() - began, cls.vpn.setup_seconds, cls.internet.describe()),
              file=sys.stderr)

    @classmethod
    def tearDownClass(cls):
        lab.cleanup()

    def setUp(self):
        self.server_home, self.home_a, self.home_b = self.internet.homes

    def started(self, bridge):
        """`bridge`, ended with the test (its game's frames first: cleanups run last in first out)."""
        self.addCleanup(lab.end, bridge)
        return bridge


    def second_client(self):
        """Home B's bridge: the Windows bridge under Wine where it can run, otherwise a Linux
        bridge (and the Windows part of the test is reported skipped where Wine is missing)."""
        if lab.plays_windows():
            return self.started(lab.WineBridge(self.home_b.host))
        return self.started(lab.Bridge(self.home_b.host, game=False))

    def note_windows(self):
        reason = lab.need_wine() if "windows" in lab.builds() else None
        if reason:
            with self.subTest(client="the Windows bridge under Wine"):
                self.skipTest(reason)

    def start_game(self, clients):
        """Starts the server and `clients`, checks that each client's bridge counts its VPN
        address among its own, and has the server game serve."""
        server = self.started(lab.Bridge(self.server_home.host, game=False))
        lab.start_all([server] + clients)
        for client, home in zip(clients, (self.home_a, self.home_b)):
            self.assertIn(home.overlay, client.mailbox.addresses() or [], "the client's bridge has its VPN address")
        self.addCleanup(lab.serve(server))
        return server

    def assert_only_slots(self, server, slots):
        counts = slot_counts(server.mailbox.event()[2])
        self.assertEqual([slot for slot, count in enumerate(counts) if count], list(slots),
                         "the server game's table: %s" % counts)


@unittest.skipIf(vpn.need_vpn("tinc"), vpn.need_vpn("tinc"))
class TincSwitch(_VpnGame):
    vpn_class = vpn.Tinc

    def test_search_finds_the_server_over_the_vpn_and_two_clients_play(self):
        first = self.started(lab.Bridge(self.home_a.host, game=False))
        second = self.second_client()
        for client in (first, second):
            self.assertFalse(os.path.exists(os.path.join(client.directory, vpn.SEARCH_LIST_FILE)))
        server = self.start_game([first, second])
        for slot, client in ((1, first), (2, second)):
            with self.subTest(slot=slot):
                self.assertEqual(lab.search(client.mailbox), self.server_home.overlay,
                                 "the search crosses the VPN's Ethernet and the server answers from its VPN address")
                self.assertTrue(lab.join(client.mailbox, self.server_home.overlay))
                self.addCleanup(vpn.play_frames(self, client, server, slot))
        # The first client plays on while the second joins: both slots keep counting.
        counts = slot_counts(server.mailbox.event()[2])
        self.assertTrue(lab.wait_for(lambda: all(
            now > before for now, before in zip(slot_counts(server.mailbox.event()[2])[1:3], counts[1:3])), 5))
        self.assert_only_slots(server, (1, 2))
        self.note_windows()


@unittest.skipIf(vpn.need_vpn("wireguard"), vpn.need_vpn("wireguard"))
class WireGuardRouted(_VpnGame):
    vpn_class = vpn.WireGuard

    def test_search_finds_nothing_and_a_join_by_the_vpn_address_plays_as_one_peer(self):
        first = self.started(lab.Bridge(self.home_a.host, game=False))
        second = self.second_client()
        server = self.start_game([first, second])
        sniffer = lab.Sniffer(self.server_home.host)
        for slot, client in ((1, first), (2, second)):
            with self.subTest(slot=slot):
                self.assertIsNone(lab.search(client.mailbox, attempts=2), "a routed VPN carries no broadcast")
                self.assertTrue(lab.join(client.mailbox, self.server_home.overlay))
                self.addCleanup(vpn.play_frames(self, client, server, slot))
        datagrams = sniffer.arrived()
        seen = dict(collections.Counter("%s, %d bytes" % (source, size) for source, size in datagrams))
        sources = {length: {source for source, size in datagrams if size == length}
                   for length in (kControlLength, kTaggedClientFrameLength)}
        self.assertEqual(sources[kTaggedClientFrameLength], {self.home_a.overlay, self.home_b.overlay},
                         "each client's frames come from its VPN address alone: %s" % seen)
        self.assertLessEqual(sources[kControlLength], {self.home_a.overlay, self.home_b.overlay},
                             "each client joins from its VPN address alone: %s" % seen)
        self.assert_only_slots(server, (1, 2))
        self.note_windows()

    # The search list: a client's quelmudp.ini, in its bridge's current directory, names hosts
    # that its search asks besides its broadcasts, so that a server across a routed VPN is found.
    def client_with_search_list(self, entries):
        """A client bridge on home A whose directory holds a search list of `entries`; the name
        "serverhome" resolves there to the server's VPN address."""
        vpn.name_in_hosts(self.home_a.host, "serverhome", self.server_home.overlay)
        directory = lab.scratch_directory()
        vpn.write_search_list(directory, entries)
        return self.started(lab.Bridge(self.home_a.host, game=False, directory=directory))

    def test_wireguard_search_list_finds_the_server(self):
        cases = [[self.server_home.overlay], ["serverhome"], [self.server_home.overlay, "serverhome"]]
        server = self.started(lab.Bridge(self.server_home.host, game=False))
        lab.start_all([server])
        self.addCleanup(lab.serve(server))
        for entries in cases:
            with self.subTest(search_list=entries):
                client = self.client_with_search_list(entries)
                try:
                    lab.start_all([client])
                    self.assertEqual(lab.search(client.mailbox), self.server_home.overlay, client.output())
                    self.assertTrue(lab.join(client.mailbox, self.server_home.overlay))
                    vpn.play_frames(self, client, server, 1)()
                finally:
                    lab.end(client)   # the next case's bridge takes the port


if __name__ == "__main__":
    lab.main()
