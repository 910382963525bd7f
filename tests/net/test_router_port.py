"""open_router_port on real bridges behind kernel routers (nft masquerade in a namespace of their
own): with Debian's miniupnpd on the server's router the bridge gets UDP 28000 forwarded, shows
the public address the router reports, clients behind plain routers find it through their search
list and play, and the forward is gone after the quit; a router without UPnP gives its status
line and the bridge serves on; a second bridge behind the same router is told the port is taken.
The Windows bridge plays one of the clients where Wine runs. Hosts in namespaces the test makes."""
import json
import os
import subprocess
import unittest

import lab
from lab import hosts, nat, vpn
from protocol.game_mailbox import wait_for
from protocol.wire import CMD_QUIT, GAME_PORT

# What the router reports as its outside address, a string and no host of ours: miniupnpd
# forwards nothing while it reports a reserved address (the lab's own and the documentation
# ranges all are). Nothing could reach it: the lab's routers have no default route.
REPORTED_PUBLIC = "100.128.0.7"

RULESET = """table inet filter {
  chain prerouting {
    type nat hook prerouting priority dstnat; policy accept;
    jump prerouting_miniupnpd
  }
  chain prerouting_miniupnpd {
  }
  chain postrouting {
    type nat hook postrouting priority srcnat; policy accept;
    jump postrouting_miniupnpd
    oifname "eth1" masquerade
  }
  chain postrouting_miniupnpd {
  }
  chain forward {
    type filter hook forward priority filter; policy drop;
    ct state established,related accept
    iifname "eth0" accept
    jump miniupnpd
  }
  chain miniupnpd {
  }
}
"""

MINIUPNPD_CONF = """ext_ifname=eth1
listening_ip=eth0
ext_ip={public}
port=0
enable_natpmp=yes
enable_upnp={upnp}
secure_mode=yes
system_uptime=yes
upnp_table_name=filter
upnp_nat_table_name=filter
upnp_forward_chain=miniupnpd
upnp_nat_chain=prerouting_miniupnpd
upnp_nat_postrouting_chain=postrouting_miniupnpd
uuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b
allow 1024-65535 198.18.0.0/15 1024-65535
deny 0-65535 0.0.0.0/0 0-65535
"""


class KernelRouter:
    """A home's router: the kernel's forwarding and NAT between the home (eth0, the router at .1)
    and the internet (eth1, its lab address the internet's .`public_octet`), letting in from the
    outside only the answers of the home's own flows and what miniupnpd forwards. With `upnp`
    miniupnpd serves UPnP IGD and NAT-PMP on the home side only, reporting REPORTED_PUBLIC;
    with `natpmp` NAT-PMP alone."""

    def __init__(self, internet, public_octet, home_network, upnp=False, natpmp=False):
        self.home = lab.Segment(home_network)
        self.gateway = home_network + ".1"
        self.host = hosts.quiet_host()
        self.host.attach(self.home, 1)
        self.public = self.host.attach(internet, public_octet)
        self.host.exec("sysctl", "-qw", "net.ipv4.ip_forward=1")
        directory = hosts.scratch_directory()
        rules = os.path.join(directory, "router.nft")
        with open(rules, "w") as handle:
            handle.write(RULESET)
        self.host.exec("nft", "-f", rules)
        if upnp or natpmp:
            conf = os.path.join(directory, "miniupnpd.conf")
            with open(conf, "w") as handle:
                handle.write(MINIUPNPD_CONF.format(public=REPORTED_PUBLIC, upnp="yes" if upnp else "no"))
            self.log = open(os.path.join(directory, "miniupnpd.log"), "wb")
            hosts.start(["miniupnpd", "-d", "-f", conf, "-P", os.path.join(directory, "miniupnpd.pid")],
                        self.host, stdout=self.log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)

    def add_host(self, last_octet):
        host = hosts.quiet_host()
        host.attach(self.home, last_octet)
        host.exec("ip", "route", "add", "default", "via", self.gateway)
        return host

    def forwards(self):
        """The forwarding rules miniupnpd holds, as nft lists them."""
        listed = self.host.exec("nft", "list", "chain", "inet", "filter", "prerouting_miniupnpd", check=False).stdout
        return [line.strip() for line in listed.splitlines() if "dnat" in line]


def log_lines(bridge):
    try:
        with open(os.path.join(bridge.directory, "quelmudp.log"), errors="replace") as handle:
            return [line[24:].rstrip("\r\n") for line in handle]
    except OSError:
        return []


def started(test, bridge, settings):
    with open(os.path.join(bridge.directory, "quelmudp.ini"), "w") as handle:
        handle.write(settings + "[log]\nfile = quelmudp.log\n")
    test.addCleanup(lab.end, bridge)
    return bridge


FORWARDED = "Router: UDP %d forwarded, public address %s" % (GAME_PORT, REPORTED_PUBLIC)
OPEN = "[network]\nopen_router_port = yes\n"


@unittest.skipIf(lab.need_root(), lab.need_root())
class RouterPort(unittest.TestCase):
    """The internet with four homes: the server's behind a router with miniupnpd, two clients'
    behind plain ones, and one more behind a plain router where a bridge asks in vain."""

    @classmethod
    def setUpClass(cls):
        cls.internet = lab.Segment(nat.INTERNET)
        cls.upnp_router = KernelRouter(cls.internet, 10, "198.18.231", upnp=True)
        cls.server_host = cls.upnp_router.add_host(2)
        cls.neighbour_host = cls.upnp_router.add_host(3)
        cls.client_routers = [KernelRouter(cls.internet, 11 + i, "198.18.%d" % (232 + i)) for i in range(2)]
        cls.client_hosts = [router.add_host(2) for router in cls.client_routers]
        cls.plain_router = KernelRouter(cls.internet, 14, "198.18.234")
        cls.plain_host = cls.plain_router.add_host(2)
        cls.plain_neighbour = cls.plain_router.add_host(3)
        # The Windows bridge's home: a router of its own, so that no forward of the others' is left.
        cls.windows_router = KernelRouter(cls.internet, 15, "198.18.235", upnp=True)
        cls.windows_host = cls.windows_router.add_host(2)
        cls.natpmp_router = KernelRouter(cls.internet, 16, "198.18.236", natpmp=True)
        cls.natpmp_host = cls.natpmp_router.add_host(2)

    @classmethod
    def tearDownClass(cls):
        lab.cleanup()

    def server(self, host):
        server = started(self, lab.Bridge(host, game=False), OPEN)
        lab.start_all([server])
        self.addCleanup(lab.serve(server, limit=3000))
        return server

    def test_a_forwarded_server_shows_its_address_plays_and_gives_the_port_back(self):
        server = self.server(self.server_host)
        self.assertTrue(server.wait_output(FORWARDED, 10), server.output())
        self.assertIn(FORWARDED, log_lines(server))
        shown = subprocess.run([os.path.join(hosts.BUILD, "tools", "quelmctl"), "--json", "router"],
                               cwd=server.directory, stdout=subprocess.PIPE, text=True, timeout=10)
        self.assertEqual((shown.returncode, json.loads(shown.stdout)["public_address"]), (0, REPORTED_PUBLIC),
                         "quelmctl shows the address to tell friends")
        self.assertTrue(any("28000" in rule for rule in self.upnp_router.forwards()), self.upnp_router.forwards())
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
        server.mailbox.command(CMD_QUIT)
        self.assertIsNotNone(server.wait(10), "the bridge ends at the quit")
        self.assertEqual(self.upnp_router.forwards(), [], "the forward is gone after the quit")
        self.assertIn("Router: the forward of UDP 28000 is removed", log_lines(server))

    def test_a_router_with_nat_pmp_alone_forwards_and_takes_it_back_at_the_quit(self):
        server = self.server(self.natpmp_host)
        self.assertTrue(server.wait_output(FORWARDED, 15), server.output())
        self.assertTrue(any("28000" in rule for rule in self.natpmp_router.forwards()), self.natpmp_router.forwards())
        listed = "[network]\nsend_from_game_port = yes\n[search]\nhosts = %s\n" % self.natpmp_router.public
        client = started(self, lab.Bridge(self.client_hosts[1], game=False), listed)
        lab.start_all([client])
        self.assertEqual(lab.search(client.mailbox), self.natpmp_router.public, "the listed server answers")
        server.mailbox.command(CMD_QUIT)
        self.assertIsNotNone(server.wait(10), "the bridge ends at the quit")
        self.assertEqual(self.natpmp_router.forwards(), [], "the forward is gone after the quit")

    def test_a_second_bridge_behind_the_router_is_told_the_port_is_taken(self):
        server = self.server(self.server_host)
        self.assertTrue(server.wait_output(FORWARDED, 10), server.output())
        neighbour = started(self, lab.Bridge(self.neighbour_host, game=False), OPEN)
        lab.start_all([neighbour])
        taken = "Router: port %d is forwarded to %s already" % (GAME_PORT, self.server_host.addresses[0])
        self.assertTrue(neighbour.wait_output(taken, 10), neighbour.output())
        self.assertIn(taken, log_lines(neighbour))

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
        self.assertTrue(any("28000" in rule for rule in self.windows_router.forwards()))
        listed = "[network]\nsend_from_game_port = yes\n[search]\nhosts = %s\n" % self.windows_router.public
        client = started(self, lab.Bridge(self.client_hosts[0], game=False), listed)
        lab.start_all([client])
        self.assertEqual(lab.search(client.mailbox), self.windows_router.public, "the listed server answers")
        self.assertTrue(lab.join(client.mailbox, self.windows_router.public), "joined")
        self.addCleanup(vpn.play_frames(self, client, server, 1))
        server.close_window()
        self.assertIsNotNone(server.wait(15), "the window's close ends the bridge")
        self.assertEqual(self.windows_router.forwards(), [], "the forward is gone after the close")
        self.assertIn("Router: the forward of UDP 28000 is removed", log_lines(server))


if __name__ == "__main__":
    unittest.main()
