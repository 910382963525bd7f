"""open_router_port on real bridges behind the lab's kernel routers (lab.nat): with miniupnpd on
the server's router the bridge gets UDP 28000 forwarded, shows the public address the router
reports, clients behind plain routers find it through their search list and play, and the forward
is gone after the quit; NAT-PMP alone does the same; a router without UPnP gives its status line
and the bridge serves on; a second bridge behind the same router is told the port is taken. The
Windows bridge plays a client, and serves through a router of its own, where Wine runs. Hosts in
namespaces the test makes."""
import json
import os
import subprocess
import unittest

import lab
from lab import hosts, nat, vpn
from protocol.game_mailbox import wait_for
from protocol.wire import CMD_QUIT, GAME_PORT
from test_home_routers import log_lines  # the log's lines without their time stamps


def started(test, bridge, settings):
    with open(os.path.join(bridge.directory, "quelmudp.ini"), "w") as handle:
        handle.write(settings + "[log]\nfile = quelmudp.log\n")
    test.addCleanup(lab.end, bridge)
    return bridge


def forwarded(router):
    return "Router: UDP %d forwarded, public address %s" % (GAME_PORT, router.public_address)


def forwarded_ports(router):
    return [(m["protocol"], m["outside"]) for m in router.upnp_mappings()]


OPEN = "[network]\nopen_router_port = yes\n"


@unittest.skipIf(lab.need_root(), lab.need_root())
class RouterPort(unittest.TestCase):
    """The internet with homes behind routers: the server's with miniupnpd (a neighbour there
    too), two clients' plain, one plain where a bridge asks in vain, the Windows server's with
    miniupnpd, one that answers NAT-PMP alone, and two with stand-in gateways (lab.nat.StandInGateway):
    one that takes permanent leases only, one that reports itself not connected."""

    @classmethod
    def setUpClass(cls):
        cls.internet = lab.Segment(nat.INTERNET)
        cls.upnp_router = nat.Router(cls.internet, 10, upnp=True)
        cls.server_host = cls.upnp_router.add_host(2)
        cls.neighbour_host = cls.upnp_router.add_host(3)
        cls.client_routers = [nat.Router(cls.internet, 11 + i) for i in range(2)]
        cls.client_hosts = [router.add_host(2) for router in cls.client_routers]
        cls.plain_router = nat.Router(cls.internet, 14)
        cls.plain_host = cls.plain_router.add_host(2)
        cls.plain_neighbour = cls.plain_router.add_host(3)
        # The Windows bridge's home: a router of its own, so that no forward of the others' is left.
        cls.windows_router = nat.Router(cls.internet, 15, upnp=True)
        cls.windows_host = cls.windows_router.add_host(2)
        # A router that speaks NAT-PMP alone: its SSDP port drops what the home sends it.
        cls.natpmp_router = nat.Router(cls.internet, 16, upnp=True)
        cls.natpmp_router.nft("insert", "rule", "inet", "filter", "input", "iifname", nat.INSIDE, "udp", "dport",
                              "1900", "drop")
        cls.natpmp_host = cls.natpmp_router.add_host(2)
        # Stand-in gateways for what miniupnpd never answers: leases refused but permanent ones
        # (error 725), and a router that reports itself not connected.
        cls.permanent_router = nat.Router(cls.internet, 17)
        cls.permanent_gateway = nat.StandInGateway(cls.permanent_router, leases="permanent")
        cls.permanent_host = cls.permanent_router.add_host(2)
        cls.disconnected_router = nat.Router(cls.internet, 18)
        cls.disconnected_gateway = nat.StandInGateway(cls.disconnected_router, status="Disconnected")
        cls.disconnected_host = cls.disconnected_router.add_host(2)

    @classmethod
    def tearDownClass(cls):
        lab.cleanup()

    def server(self, host):
        server = started(self, lab.Bridge(host, game=False), OPEN)
        lab.start_all([server])
        server.stop_frames = lab.serve(server, limit=3000)
        self.addCleanup(server.stop_frames)
        return server

    @staticmethod
    def quit(server):
        """The game's quit, once its frames have stopped: the frame thread's next command would
        take the command block over before the bridge read the quit, and the bridge play on."""
        server.stop_frames()
        server.mailbox.command(CMD_QUIT)

    def test_a_forwarded_server_shows_its_address_plays_and_gives_the_port_back(self):
        server = self.server(self.server_host)
        self.assertTrue(server.wait_output(forwarded(self.upnp_router), 10), server.output())
        self.assertIn(forwarded(self.upnp_router), log_lines(server))
        shown = subprocess.run([os.path.join(hosts.BUILD, "tools", "quelmctl"), "--json", "router"],
                               cwd=server.directory, stdout=subprocess.PIPE, text=True, timeout=10)
        self.assertEqual((shown.returncode, json.loads(shown.stdout)["public_address"]), (0, self.upnp_router.public_address),
                         "quelmctl shows the address to tell friends")
        self.assertTrue(forwarded_ports(self.upnp_router) == [("udp", GAME_PORT)], self.upnp_router.upnp_mappings())
        # Behind plain routers the clients send from port 28000, the port the server answers to.
        listed = "[network]\nsend_from_game_port = yes\n[search]\nhosts = %s\n" % self.upnp_router.public
        first = started(self, lab.Bridge(self.client_hosts[0], game=False), listed)
        second_host = self.client_hosts[1]
        second = lab.Bridge(second_host, game=False) if lab.need_wine() else lab.WineBridge(second_host)
        started(self, second, listed)
        lab.start_all([first, second])
        for slot, client in ((1, first), (2, second)):
            with self.subTest(slot=slot):
                self.assertEqual(lab.search(client.mailbox), self.upnp_router.public, "the listed server answers")
                self.assertTrue(lab.join(client.mailbox, self.upnp_router.public), "joined")
                self.addCleanup(vpn.play_frames(self, client, server, slot))
        self.quit(server)
        self.assertIsNotNone(server.wait(10), "the bridge ends at the quit")
        self.assertEqual(self.upnp_router.upnp_mappings(), [], "the forward is gone after the quit")
        self.assertIn("Router: the forward of UDP 28000 is removed", log_lines(server))

    def test_a_router_with_nat_pmp_alone_forwards_and_takes_it_back_at_the_quit(self):
        server = self.server(self.natpmp_host)
        self.assertTrue(server.wait_output(forwarded(self.natpmp_router), 15), server.output())
        self.assertTrue(forwarded_ports(self.natpmp_router) == [("udp", GAME_PORT)], self.natpmp_router.upnp_mappings())
        listed = "[network]\nsend_from_game_port = yes\n[search]\nhosts = %s\n" % self.natpmp_router.public
        client = started(self, lab.Bridge(self.client_hosts[1], game=False), listed)
        lab.start_all([client])
        self.assertEqual(lab.search(client.mailbox), self.natpmp_router.public, "the listed server answers")
        self.quit(server)
        self.assertIsNotNone(server.wait(10), "the bridge ends at the quit")
        self.assertEqual(self.natpmp_router.upnp_mappings(), [], "the forward is gone after the quit")

    def test_a_second_bridge_behind_the_router_is_told_the_port_is_taken(self):
        server = self.server(self.server_host)
        self.assertTrue(server.wait_output(forwarded(self.upnp_router), 10), server.output())
        neighbour = started(self, lab.Bridge(self.neighbour_host, game=False), OPEN)
        lab.start_all([neighbour])
        taken = "Router: port %d is forwarded to %s already" % (GAME_PORT, self.server_host.addresses[0])
        self.assertTrue(neighbour.wait_output(taken, 10), neighbour.output())
        self.assertIn(taken, log_lines(neighbour))
        # A bridge killed outright leaves its forward, which ends with its lease of an hour.
        lab.end(server)
        listed = self.neighbour_host.exec("upnpc", "-l", check=False).stdout
        leases = [int(line.split()[-1]) for line in listed.splitlines() if "'quelmudp'" in line]
        self.assertEqual(len(leases), 1, listed)
        self.assertTrue(3000 < leases[0] <= 3600, listed)

    def test_a_router_with_permanent_leases_only_gets_a_permanent_forward_removed_at_the_quit(self):
        server = self.server(self.permanent_host)
        line = "Router: UDP %d forwarded, public address %s" % (GAME_PORT, self.permanent_gateway.public_address)
        self.assertTrue(server.wait_output(line, 10), server.output())
        mappings = [(lease, error) for action, lease, error in self.permanent_gateway.actions()
                    if action == "AddPortMapping"]
        self.assertEqual(len(mappings), 2, mappings)
        self.assertNotEqual(mappings[0][0], "0", "a lease asked first")
        self.assertEqual((mappings[0][1], mappings[1]), (725, ("0", 0)), "refused, then a permanent one")
        self.quit(server)
        self.assertIsNotNone(server.wait(10), "the bridge ends at the quit")
        self.assertIn(("DeletePortMapping", "-", 0), self.permanent_gateway.actions())
        self.assertIn("Router: the forward of UDP 28000 is removed", log_lines(server))

    def test_a_router_that_reports_itself_not_connected_still_forwards(self):
        server = self.server(self.disconnected_host)
        line = "Router: UDP %d forwarded, public address %s" % (GAME_PORT, self.disconnected_gateway.public_address)
        self.assertTrue(server.wait_output(line, 10), server.output())
        self.assertIn(("GetStatusInfo", "-", 0), self.disconnected_gateway.actions(), "it was asked")

    def test_without_upnp_the_router_line_says_so_and_the_bridge_serves_on(self):
        server = self.server(self.plain_host)
        self.assertTrue(server.wait_output("Router: no UPnP or NAT-PMP answer", 15), server.output())
        client = started(self, lab.Bridge(self.plain_neighbour, game=False), "")
        lab.start_all([client])
        self.assertEqual(lab.search(client.mailbox), self.plain_host.addresses[0], "found on its own network")
        self.assertTrue(lab.join(client.mailbox, self.plain_host.addresses[0]), "joined")
        self.addCleanup(vpn.play_frames(self, client, server, 1))
        self.assertTrue(wait_for(lambda: "Router: no UPnP or NAT-PMP answer" in log_lines(server), 2))

    @unittest.skipIf(lab.need_wine(), lab.need_wine())
    def test_the_windows_bridge_opens_its_port_plays_and_gives_it_back_at_the_close(self):
        server = started(self, lab.WineBridge(self.windows_host), OPEN)
        lab.start_all([server])
        self.addCleanup(lab.serve(server, limit=3000))
        said = wait_for(lambda: [l for l in log_lines(server) if l.startswith("Router:")], 30)
        # Wine's UPnP NAT interface forwards and removes, but never asks the router for its outside
        # address: the mapping's get_ExternalIPAddress gives an empty text. Windows' own asks.
        self.assertEqual(said, ["Router: UDP 28000 forwarded; the router did not tell its public address"],
                         server.wine_errors())
        self.assertTrue(forwarded_ports(self.windows_router) == [("udp", GAME_PORT)])
        listed = "[network]\nsend_from_game_port = yes\n[search]\nhosts = %s\n" % self.windows_router.public
        client = started(self, lab.Bridge(self.client_hosts[0], game=False), listed)
        lab.start_all([client])
        self.assertEqual(lab.search(client.mailbox), self.windows_router.public, "the listed server answers")
        self.assertTrue(lab.join(client.mailbox, self.windows_router.public), "joined")
        self.addCleanup(vpn.play_frames(self, client, server, 1))
        server.close_window()
        self.assertIsNotNone(server.wait(15), "the window's close ends the bridge")
        self.assertEqual(self.windows_router.upnp_mappings(), [], "the forward is gone after the close")
        self.assertIn("Router: the forward of UDP 28000 is removed", log_lines(server))


if __name__ == "__main__":
    lab.main()
