"""open_router_port on real bridges behind the lab's kernel routers (lab.nat): with miniupnpd on
the server's router the bridge gets UDP 28000 forwarded, shows the public address the router
reports, clients behind plain routers find it through their search list and play, and the forward
is gone after the quit; NAT-PMP alone does the same; a router without UPnP gives its status line
and the bridge serves on; a second bridge behind the same router is told the port is taken; a
router behind a carrier's NAT (a stand-in gateway reporting 100.64.x.y) has its address called
not public. quelmctl router asks the router itself, with or without a settings file or a log,
and changes nothing there. The Windows bridge plays a client, and serves through a router of
its own, where Wine runs, every panel line within the picture. Hosts in namespaces the test
makes."""
import json
import os
import unittest

import lab
from lab import hosts, nat, vpn
from protocol import wire
from protocol.game_mailbox import wait_for
from protocol.wire import CMD_QUIT, GAME_PORT
from test_home_routers import log_lines  # the log's lines without their time stamps

# The worker's words about the router, as it writes them.
ROUTER_LINES = wire.load(os.path.join(wire.ROOT, "bridge", "router_lines.h"))
REMOVED = ROUTER_LINES["kRouterRemoved"] % GAME_PORT


def started(test, bridge, settings):
    with open(os.path.join(bridge.directory, "quelmudp.ini"), "w") as handle:
        handle.write(settings + "[log]\nfile = quelmudp.log\n")
    test.addCleanup(lab.end, bridge)
    return bridge


def forwarded(router):
    """The router's lines on the panel (standard output) and, joined, in the log."""
    return ROUTER_LINES["kRouterForwarded"] % (GAME_PORT, ROUTER_LINES["kPublicAddress"] % router.public_address) + "\n"


def forwarded_logged(router):
    return "; ".join(forwarded(router).splitlines())


def quelmctl_router(host, directory):
    """quelmctl router run on `host` in `directory`: (exit status, its JSON)."""
    shown = host.exec("env", "-C", directory, os.path.join(hosts.BUILD, "tools", "quelmctl"), "--json", "router",
                      check=False)
    return shown.returncode, json.loads(shown.stdout)


def quelmctl_router_said(host, directory):
    """quelmctl router's sentence on `host` in `directory`."""
    return host.exec("env", "-C", directory, os.path.join(hosts.BUILD, "tools", "quelmctl"), "router",
                     check=False).stdout


def panel_lines_too_wide(bridge):
    """The log's word on the Windows panel's lines wider than its picture."""
    return [line for line in log_lines(bridge) if line.startswith("panel:")]


def forwarded_ports(router):
    return [(m["protocol"], m["outside"]) for m in router.upnp_mappings()]


OPEN = "[network]\nopen_router_port = yes\n"
CGNAT_REPORTED = "100.64.7.17"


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
        # Its PC has a VPN's adapter as well, which the system lists first (Wine lists the adapter of
        # the default route first: the VPN's, here, with the internet and the SSDP search's group
        # routed to the router): the forward must go to the address on the router's network.
        cls.windows_host = hosts.quiet_host()
        cls.windows_vpn = lab.Segment()
        cls.windows_host.attach(cls.windows_router.home, 2)
        cls.windows_host.attach(cls.windows_vpn, 2)
        cls.windows_host.exec("ip", "route", "add", "default", "via", cls.windows_vpn.address(1))
        cls.windows_host.exec("ip", "route", "add", nat.INTERNET + ".0/24", "via", cls.windows_router.gateway)
        # And the public internet's upper half through the router, as a split tunnel routes it: a
        # forward is asked only of the gateway that public addresses are reached through.
        cls.windows_host.exec("ip", "route", "add", "128.0.0.0/1", "via", cls.windows_router.gateway)
        # The group on the router's link, not through the router's address: Linux keeps the route
        # of a datagram sent to the group in the cache of the next hop it went by, on the CPU that
        # sent it, and a unicast datagram by the same next hop (the internet's route through the
        # router) then takes that multicast route and leaves with the group's TTL of 1: the
        # router drops it, and the bridge's answers are lost for as long as the sending thread
        # runs on such a CPU.
        route = json.loads(cls.windows_host.exec("ip", "-j", "route", "get", cls.windows_router.gateway).stdout)
        home_device = route[0]["dev"]
        cls.windows_host.exec("ip", "route", "add", "239.255.255.250/32", "dev", home_device)
        # A router that speaks NAT-PMP alone: its SSDP port drops what the home sends it.
        cls.natpmp_router = nat.Router(cls.internet, 16, upnp=True)
        cls.natpmp_router.nft("insert", "rule", "inet", "filter", "input", "iifname", nat.INSIDE, "udp", "dport",
                              "1900", "drop")
        cls.natpmp_host = cls.natpmp_router.add_host(2)
        # Stand-in gateways for what miniupnpd never answers: leases refused but permanent ones
        # (error 725), and a router that reports itself not connected.
        cls.permanent_router = nat.Router(cls.internet, 21)
        cls.permanent_gateway = nat.StandInGateway(cls.permanent_router, leases="permanent")
        cls.permanent_host = cls.permanent_router.add_host(2)
        cls.disconnected_router = nat.Router(cls.internet, 22)
        cls.disconnected_gateway = nat.StandInGateway(cls.disconnected_router, status="Disconnected")
        cls.disconnected_host = cls.disconnected_router.add_host(2)
        # One that only quelmctl asks, so that no bridge's forward is left there.
        cls.asked_router = nat.Router(cls.internet, 18, upnp=True)
        cls.asked_host = cls.asked_router.add_host(2)
        # Behind a carrier's NAT: the router's outside address is one miniupnpd will not report.
        cls.cgnat_router = nat.Router(cls.internet, 17, reported=CGNAT_REPORTED)
        cls.cgnat_host = cls.cgnat_router.add_host(2)
        cls.windows_cgnat_router = nat.Router(cls.internet, 19, reported=CGNAT_REPORTED)
        cls.windows_plain_router = nat.Router(cls.internet, 20)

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
        self.assertIn(forwarded_logged(self.upnp_router), log_lines(server))
        status, shown = quelmctl_router(self.server_host, server.directory)
        self.assertEqual((status, shown["public_address"], shown["forward"], shown["forwarded_to"], shown["line"]),
                         (0, self.upnp_router.public_address, "this_host", self.server_host.addresses[0],
                          forwarded_logged(self.upnp_router)),
                         "quelmctl asks the router: the address to tell friends, the forward to this host, and "
                         "the bridge's last word")
        self.assertTrue(forwarded_ports(self.upnp_router) == [("udp", GAME_PORT)], self.upnp_router.upnp_mappings())
        # Behind plain routers the clients send from port 28000, the port the server answers to.
        listed = "[network]\nsend_from_game_port = yes\n[search]\nhosts = %s\n" % self.upnp_router.public
        first = started(self, lab.Bridge(self.client_hosts[0], game=False), listed)
        second_host = self.client_hosts[1]
        second = lab.WineBridge(second_host) if lab.plays_windows() else lab.Bridge(second_host, game=False)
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
        self.assertIn(REMOVED, log_lines(server))

    def test_a_router_with_nat_pmp_alone_forwards_and_takes_it_back_at_the_quit(self):
        server = self.server(self.natpmp_host)
        self.assertTrue(server.wait_output(forwarded(self.natpmp_router), 15), server.output())
        self.assertTrue(forwarded_ports(self.natpmp_router) == [("udp", GAME_PORT)], self.natpmp_router.upnp_mappings())
        # NAT-PMP tells a forward only by making one: quelmctl gives the address and leaves it unknown.
        status, shown = quelmctl_router(self.natpmp_host, server.directory)
        self.assertEqual((status, shown["protocol"], shown["public_address"], shown["forward"], shown["router"]),
                         (0, "NAT-PMP", self.natpmp_router.public_address, "unknown", self.natpmp_router.gateway), shown)
        self.assertTrue(forwarded_ports(self.natpmp_router) == [("udp", GAME_PORT)], "quelmctl changed nothing")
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
        taken = "Router: UDP %d already forwarded\nto another host: %s\n" % (GAME_PORT, self.server_host.addresses[0])
        self.assertTrue(neighbour.wait_output(taken, 10), neighbour.output())
        self.assertIn(taken.rstrip("\n").replace("\n", "; "), log_lines(neighbour))
        status, shown = quelmctl_router(self.neighbour_host, neighbour.directory)
        self.assertEqual((status, shown["forward"], shown["forwarded_to"], shown["home"]),
                         (0, "another_host", self.server_host.addresses[0], self.neighbour_host.addresses[0]))
        # A bridge killed outright leaves its forward, which ends with its lease of an hour.
        lab.end(server)
        listed = self.neighbour_host.exec("upnpc", "-l", check=False).stdout
        leases = [int(line.split()[-1]) for line in listed.splitlines() if "'quelmudp'" in line]
        self.assertEqual(len(leases), 1, listed)
        self.assertTrue(3000 < leases[0] <= 3600, listed)

    def test_a_router_with_permanent_leases_only_gets_a_permanent_forward_removed_at_the_quit(self):
        server = self.server(self.permanent_host)
        line = forwarded(self.permanent_gateway)
        self.assertTrue(server.wait_output(line, 10), server.output())
        mappings = [(lease, error) for action, lease, error in self.permanent_gateway.actions()
                    if action == "AddPortMapping"]
        self.assertEqual(len(mappings), 2, mappings)
        self.assertNotEqual(mappings[0][0], "0", "a lease asked first")
        self.assertEqual((mappings[0][1], mappings[1]), (725, ("0", 0)), "refused, then a permanent one")
        self.quit(server)
        self.assertIsNotNone(server.wait(10), "the bridge ends at the quit")
        self.assertIn(("DeletePortMapping", "-", 0), self.permanent_gateway.actions())
        self.assertIn(REMOVED, log_lines(server))

    def test_a_router_that_reports_itself_not_connected_still_forwards(self):
        server = self.server(self.disconnected_host)
        line = forwarded(self.disconnected_gateway)
        self.assertTrue(server.wait_output(line, 10), server.output())
        asked = [action for action, _, _ in self.disconnected_gateway.actions()]
        self.assertIn("AddPortMapping", asked)
        self.assertNotIn("GetStatusInfo", asked, "what a router says of its connection decides nothing")

    def test_without_upnp_the_router_line_says_so_and_the_bridge_serves_on(self):
        server = self.server(self.plain_host)
        self.assertTrue(server.wait_output("Router: no UPnP or NAT-PMP answer", 15), server.output())
        client = started(self, lab.Bridge(self.plain_neighbour, game=False), "")
        lab.start_all([client])
        self.assertEqual(lab.search(client.mailbox), self.plain_host.addresses[0], "found on its own network")
        self.assertTrue(lab.join(client.mailbox, self.plain_host.addresses[0]), "joined")
        self.addCleanup(vpn.play_frames(self, client, server, 1))
        self.assertTrue(wait_for(lambda: "Router: no UPnP or NAT-PMP answer" in log_lines(server), 2))
        status, shown = quelmctl_router(self.plain_host, server.directory)
        self.assertEqual((status, shown["protocol"], shown["reason"]), (1, "", "no UPnP or NAT-PMP answer"))

    def test_quelmctl_router_asks_the_router_with_no_settings_file_and_changes_nothing(self):
        folder = lab.scratch_directory()
        status, shown = quelmctl_router(self.asked_host, folder)
        self.assertEqual((status, shown["settings_file"], shown["protocol"], shown["router"], shown["home"],
                          shown["public_address"], shown["forward"]),
                         (0, False, "UPnP", self.asked_router.gateway, self.asked_host.addresses[0],
                          self.asked_router.public_address, "none"), shown)
        self.assertNotIn("log", [key for key in shown if shown[key]])
        said = quelmctl_router_said(self.asked_host, folder)
        self.assertIn("no quelmudp.ini here", said)
        self.assertNotIn("open_router_port is not yes", said)
        self.assertIn("public address: %s, the address to tell friends" % self.asked_router.public_address, said)
        self.assertIn("UDP 28000: not forwarded", said)
        self.assertEqual(self.asked_router.upnp_mappings(), [], "quelmctl forwarded nothing")
        # A settings file without a log: the router is still asked.
        with open(os.path.join(folder, "quelmudp.ini"), "w") as handle:
            handle.write(OPEN)
        status, shown = quelmctl_router(self.asked_host, folder)
        self.assertEqual((status, shown["settings_file"], shown["open_router_port"], shown["public_address"]),
                         (0, True, True, self.asked_router.public_address))

    def test_a_router_behind_a_carriers_nat_has_its_address_called_not_public(self):
        server = self.server(self.cgnat_host)
        lines = ("Router: UDP 28000 forwarded\nOutside address: %s\nNot public (carrier-grade NAT):\n"
                 "the router is behind another NAT,\nfriends cannot reach it: use a VPN\n" % CGNAT_REPORTED)
        self.assertTrue(server.wait_output(lines, 15), server.output())
        self.assertNotIn("Public address", server.output())
        self.assertIn("Router: UDP 28000 forwarded; Outside address: %s; Not public (carrier-grade NAT): the router "
                      "is behind another NAT, friends cannot reach it: use a VPN" % CGNAT_REPORTED, log_lines(server))
        status, shown = quelmctl_router(self.cgnat_host, server.directory)
        self.assertEqual((status, shown["public_address"], shown["outside_address"], shown["address_range"],
                          shown["forward"]), (0, "", CGNAT_REPORTED, "carrier-grade NAT", "this_host"), shown)
        said = quelmctl_router_said(self.cgnat_host, server.directory)
        self.assertIn("not public (carrier-grade NAT range)", said)
        self.assertIn("a VPN", said)

    @lab.windows_case
    def test_the_windows_bridge_opens_its_port_plays_and_gives_it_back_at_the_close(self):
        server = started(self, lab.WineBridge(self.windows_host), OPEN)
        lab.start_all([server])
        self.addCleanup(lab.serve(server, limit=3000))
        said = wait_for(lambda: [l for l in log_lines(server) if l.startswith("Router:")], 30)
        self.assertEqual(said, [forwarded_logged(self.windows_router)], server.wine_errors())
        self.assertEqual(panel_lines_too_wide(server), [], "every panel line within the picture")
        self.assertIn("network: address 0: %s" % self.windows_vpn.address(2), log_lines(server),
                      "the VPN's address is the first")
        home = "%s:%d" % (self.windows_router.home.address(2), GAME_PORT)
        self.assertEqual(self.windows_router.upnp_mappings(), [{"protocol": "udp", "outside": GAME_PORT, "inside": home}],
                         "forwarded to the address on the router's network")
        quelmctl = os.path.join(lab.BUILD_WINDOWS, "tools", "quelmctl.exe")
        if os.path.exists(quelmctl):
            shown = self.windows_host.exec(*server.environment(), "env", "-C", server.directory, "wine", quelmctl,
                                           "--json", "router", check=False, timeout=60)
            self.assertEqual(shown.returncode, 0, shown.stderr)
            shown = json.loads(shown.stdout.splitlines()[-1])
            self.assertEqual((shown["protocol"], shown["router"], shown["home"], shown["public_address"],
                              shown["forward"], shown["forwarded_to"]),
                             ("UPnP", self.windows_router.gateway, self.windows_router.home.address(2),
                              self.windows_router.public_address, "this_host", self.windows_router.home.address(2)),
                             shown)
        listed = "[network]\nsend_from_game_port = yes\n[search]\nhosts = %s\n" % self.windows_router.public
        client = started(self, lab.Bridge(self.client_hosts[0], game=False), listed)
        lab.start_all([client])
        self.assertEqual(lab.search(client.mailbox), self.windows_router.public, "the listed server answers")
        self.assertTrue(lab.join(client.mailbox, self.windows_router.public), "joined")
        self.addCleanup(vpn.play_frames(self, client, server, 1))
        server.close_window()
        self.assertIsNotNone(server.wait(15), "the window's close ends the bridge")
        self.assertEqual(self.windows_router.upnp_mappings(), [], "the forward is gone after the close")
        self.assertIn(REMOVED, log_lines(server))

    @lab.windows_case
    def test_the_windows_panel_calls_an_address_behind_a_carriers_nat_not_public_within_its_picture(self):
        server = started(self, lab.WineBridge(self.windows_cgnat_router.add_host(2)), OPEN)
        lab.start_all([server])
        said = wait_for(lambda: [l for l in log_lines(server) if l.startswith("Router:")], 30)
        self.assertEqual(said, ["Router: UDP 28000 forwarded; Outside address: %s; Not public (carrier-grade NAT): "
                                "the router is behind another NAT, friends cannot reach it: use a VPN" % CGNAT_REPORTED],
                         server.wine_errors())
        self.assertEqual(panel_lines_too_wide(server), [], "every panel line within the picture")
        server.close_window()
        self.assertIsNotNone(server.wait(15), "the window's close ends the bridge")

    @lab.windows_case
    def test_the_windows_bridge_without_upnp_says_no_upnp_answer(self):
        host = self.windows_plain_router.add_host(2)
        server = started(self, lab.WineBridge(host), OPEN)
        lab.start_all([server])
        said = wait_for(lambda: [l for l in log_lines(server) if l.startswith("Router:")], 40)
        self.assertEqual(said, ["Router: no UPnP answer"], "Windows asks by UPnP alone")
        quelmctl = os.path.join(lab.BUILD_WINDOWS, "tools", "quelmctl.exe")
        if os.path.exists(quelmctl):
            shown = host.exec(*server.environment(), "env", "-C", server.directory, "wine", quelmctl, "--json",
                              "router", check=False, timeout=60)
            shown_json = json.loads(shown.stdout.splitlines()[-1])
            self.assertEqual((shown.returncode, shown_json["protocol"], shown_json["reason"]),
                             (1, "", "no UPnP answer"), shown.stdout)
        server.close_window()
        self.assertIsNotNone(server.wait(15), "the window's close ends the bridge")


if __name__ == "__main__":
    lab.main()
