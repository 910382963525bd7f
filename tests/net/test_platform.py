"""The Linux platform layer's receiving sockets behave as the bridge expects: a socket bound
to one address also gets the broadcasts arriving on that address's network, limited and
directed, and nothing meant for another address; each read tells the address its datagram was
sent to; and a datagram too large for the buffer is a failed read. And the route to an address
is told as the kernel takes it: directly, or through which gateway, policy rules and other
tables included."""
import os
import subprocess
import time
import unittest

import lab


@unittest.skipIf(lab.need_root(), lab.need_root())
class ReceivingSockets(unittest.TestCase):
    def tearDown(self):
        lab.cleanup()

    def test_each_socket_gets_its_own_networks_broadcasts_and_unicasts_only(self):
        left, right = lab.Segment(), lab.Segment()
        host = lab.Host()
        a = host.attach(left, 1)
        b = host.attach(right, 1)
        left_peer, right_peer = lab.Host(), lab.Host()
        left_source = "source=" + left_peer.attach(left, 2, default_route=True)
        right_source = "source=" + right_peer.attach(right, 2, default_route=True)
        # The left peer reaches b through the host, which takes it on its left adapter.
        left_peer.exec("ip", "route", "add", b + "/32", "via", a)
        probe = lab.start([os.path.join(lab.BUILD, "tests", "platform_probe"), "4", a, b], host,
                          stdout=subprocess.PIPE, text=True)
        self.assertEqual(probe.stdout.readline().strip(), "ready")
        # Each network's directed broadcast: Linux hands it to no socket bound to an address.
        left_directed, right_directed = left.address(255), right.address(255)
        sends = [
            (left_peer, "255.255.255.255", bytes([1, 0])),
            (right_peer, "255.255.255.255", bytes([2, 0])),
            (left_peer, a, bytes([3, 0])),
            (left_peer, b, bytes([4, 0])),
            (right_peer, b, bytes([5, 0])),
            (left_peer, a, bytes([6]) * 5000),
            (left_peer, a, bytes([7, 0, 0])),
            (left_peer, left_directed, bytes([8, 0])),
            (right_peer, right_directed, bytes([9, 0])),
        ]
        for peer, target, payload in sends:
            lab.udp_send(peer, target, payload)
            time.sleep(0.05)
        output, _ = probe.communicate(timeout=10)
        probe.stdout.close()
        reads = [line.split() for line in output.splitlines()]
        limited = "destination=255.255.255.255"
        expected = [
            ["socket=0", "ok=1", "length=2", left_source, "first=1", limited],
            ["socket=1", "ok=1", "length=2", right_source, "first=2", limited],
            ["socket=0", "ok=1", "length=2", left_source, "first=3", "destination=" + a],
            ["socket=1", "ok=1", "length=2", left_source, "first=4", "destination=" + b],
            ["socket=1", "ok=1", "length=2", right_source, "first=5", "destination=" + b],
            ["socket=0", "ok=0"],
            ["socket=0", "ok=1", "length=3", left_source, "first=7", "destination=" + a],
            ["socket=0", "ok=1", "length=2", left_source, "first=8", "destination=" + left_directed],
            ["socket=1", "ok=1", "length=2", right_source, "first=9", "destination=" + right_directed],
        ]
        self.assertEqual(reads, expected)


    def test_the_route_to_an_address_is_told_as_the_kernel_takes_it(self):
        left, right = lab.Segment(), lab.Segment()
        host = lab.Host()
        own = host.attach(left, 1)
        host.attach(right, 1)
        left_router, right_router = left.address(2), right.address(2)
        # Networks of the lab's, not attached here, each routed its own way.
        routed, ruled, unreachable = (lab.Segment() for _ in range(3))
        host.exec("ip", "route", "add", "default", "via", left_router)
        host.exec("ip", "route", "add", routed.address(0) + "/24", "via", right_router)
        # A policy rule sends another network to a table of its own, through the right router.
        host.exec("ip", "route", "add", "default", "via", right_router, "table", "7")
        host.exec("ip", "rule", "add", "to", ruled.address(0) + "/24", "table", "7")
        host.exec("ip", "route", "add", "unreachable", unreachable.address(0) + "/24")
        cases = [
            (left_router, "direct"),             # on the host's own network
            (own, "direct"),                     # the host's own address
            ("200.0.0.1", "via " + left_router),  # a public address, by the default route
            (routed.address(5), "via " + right_router),
            (ruled.address(5), "via " + right_router),
            (unreachable.address(5), "unknown"),  # no route
        ]
        shown = host.exec(os.path.join(lab.BUILD, "tests", "platform_probe"), "route",
                          *[address for address, _ in cases]).stdout.splitlines()
        self.assertEqual(shown, ["%s %s" % case for case in cases])


if __name__ == "__main__":
    lab.main()
