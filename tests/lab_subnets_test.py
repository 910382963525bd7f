"""The lab's subnets, without a network: what lab.hosts.subnet() hands out to the segments of one
process, and when it hands a subnet out again.

    PYTHONPATH=. python3 tests/lab_subnets_test.py -v
"""
import ipaddress
import unittest

from lab import hosts, nat, vpn
from lab.runner import main

# The networks the lab gives fixed places: the routed internet and the VPN's homes, which a
# router or a home host may be plugged into beside a segment on a handed-out subnet.
FIXED_NETWORKS = {nat.INTERNET, vpn.INTERNET, *vpn.HOME_NETWORKS}


class SubnetsOfOneProcess(unittest.TestCase):
    def setUp(self):
        hosts.cleanup()   # nothing of this test's made: it only sets the handing out back
        self.addCleanup(hosts.cleanup)

    def take_all(self):
        return [hosts.subnet() for _ in hosts.SUBNETS]

    def test_every_subnet_until_a_cleanup_is_new_and_a_lab_24_apart_from_the_fixed_ones(self):
        taken = self.take_all()
        self.assertEqual(len(set(taken)), len(taken), "no two segments of a run share a subnet")
        lab_range = ipaddress.ip_network("198.18.0.0/15")
        for network in taken:
            self.assertTrue(ipaddress.ip_network(network + ".0/24").subnet_of(lab_range), network)
        self.assertEqual(set(taken) & FIXED_NETWORKS, set())

    def test_past_the_last_a_clear_error_and_after_a_cleanup_the_first_again(self):
        first = self.take_all()
        with self.assertRaisesRegex(RuntimeError, "subnets between two cleanups"):
            hosts.subnet()
        hosts.cleanup()
        self.assertEqual(hosts.subnet(), first[0])


if __name__ == "__main__":
    main()
