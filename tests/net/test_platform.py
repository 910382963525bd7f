"""The Linux platform layer's receiving sockets behave as the bridge expects: a socket bound
to one address also gets the broadcasts arriving on that address's network and nothing meant
for another address, and a datagram too large for the buffer is a failed read."""
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netlab  # noqa: E402


@unittest.skipIf(netlab.need_root(), netlab.need_root())
class ReceivingSockets(unittest.TestCase):
    def tearDown(self):
        netlab.cleanup()

    def test_each_socket_gets_its_own_networks_broadcasts_and_unicasts_only(self):
        left, right = netlab.Segment("198.18.60"), netlab.Segment("198.18.61")
        host = netlab.Host()
        a = host.attach(left, 1)
        b = host.attach(right, 1)
        left_peer, right_peer = netlab.Host(), netlab.Host()
        left_peer.attach(left, 2, default_route=True)
        right_peer.attach(right, 2, default_route=True)
        # The left peer reaches b through the host, which takes it on its left adapter.
        left_peer.exec("ip", "route", "add", b + "/32", "via", a)
        probe = netlab.start([os.path.join(netlab.BUILD, "tests", "platform_probe"), "4", a, b], host,
                             stdout=subprocess.PIPE, text=True)
        self.assertEqual(probe.stdout.readline().strip(), "ready")
        sends = [
            (left_peer, "255.255.255.255", bytes([1, 0])),
            (right_peer, "255.255.255.255", bytes([2, 0])),
            (left_peer, a, bytes([3, 0])),
            (left_peer, b, bytes([4, 0])),
            (right_peer, b, bytes([5, 0])),
            (left_peer, a, bytes([6]) * 5000),
            (left_peer, a, bytes([7, 0, 0])),
        ]
        for peer, target, payload in sends:
            netlab.udp_send(peer, target, payload)
            time.sleep(0.05)
        output, _ = probe.communicate(timeout=10)
        probe.stdout.close()
        reads = [line.split() for line in output.splitlines()]
        expected = [
            ["socket=0", "ok=1", "length=2", "source=198.18.60.2", "first=1"],
            ["socket=1", "ok=1", "length=2", "source=198.18.61.2", "first=2"],
            ["socket=0", "ok=1", "length=2", "source=198.18.60.2", "first=3"],
            ["socket=1", "ok=1", "length=2", "source=198.18.60.2", "first=4"],
            ["socket=1", "ok=1", "length=2", "source=198.18.61.2", "first=5"],
            ["socket=0", "ok=0"],
            ["socket=0", "ok=1", "length=3", "source=198.18.60.2", "first=7"],
        ]
        self.assertEqual(reads, expected)


if __name__ == "__main__":
    unittest.main()
