"""Real Linux bridges starting up, quitting and rebuilding their sockets, each on a host of
its own in network namespaces the test makes."""
import os
import signal
import socket
import subprocess
import time
import unittest

import lab
from protocol.wire import (CMD_PING, CMD_QUIT, CMD_SEARCH, EVT_FOUND, GAME_PORT, PKT_PING, kBlockSize,
                           kCommandBlockOffset, kEventBlockOffset)

HYPHENS = "-" * 28

# Another program on the host: holds a UDP address and port (on one device when given one) for
# 20 s, without SO_REUSEADDR; says "bound" once it does.
HOLDER = r"""
import socket, sys, time
address, port, device = sys.argv[1], int(sys.argv[2]), sys.argv[3]
holder = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
if device:
    holder.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, device.encode())
holder.bind((address, port))
print("bound", flush=True)
time.sleep(20)
"""


@unittest.skipIf(lab.need_root(), lab.need_root())
class StartUp(unittest.TestCase):
    def tearDown(self):
        lab.cleanup()

    def expected_lines(self, addresses):
        return (["Start WinSock: Ok.", "Local host name : " + socket.gethostname()] +
                ["Local IP address: " + a for a in addresses] + [HYPHENS, "Running QUELM..."])

    def test_status_lines_addresses_and_game_arguments_by_adapter_count(self):
        for count in (1, 2, 9):
            with self.subTest(addresses=count):
                segment = lab.Segment()
                host = lab.Host()
                addresses = [host.attach(segment, 1)]
                for i in range(1, count):
                    address = "%s.%d" % (segment.network, 10 + i)
                    host.add_address("eth0", address)
                    addresses.append(address)
                bridge = lab.Bridge(host, ["-x", "plain", "-y"]).start()
                self.assertTrue(bridge.wait_running(), bridge.output() + bridge.errors())
                self.assertEqual(bridge.status_lines(), self.expected_lines(addresses[:8]))
                self.assertEqual(bridge.titles(), ["QUELM for TCP/IP"])
                self.assertEqual(bridge.errors(), "")
                self.assertEqual(bridge.mailbox.addresses(), addresses[:8])
                self.assertEqual(bridge.mailbox.event()[0], 0, "the address report keeps seq 0")
                start = [l for l in bridge.game_lines() if l.startswith("start")][0]
                self.assertEqual(start.split()[1:], ["-tcpip", "-tcprate20", "-x", "-y"])
                self.assertEqual(bridge.mailbox.raw()[kCommandBlockOffset:kEventBlockOffset], bytes(kBlockSize),
                                 "the command block is clear")
                bridge.signal(signal.SIGTERM)
                self.assertEqual(bridge.wait(), 0)
                lab.cleanup()

    def test_no_address_and_loopback_only(self):
        for loopback, addresses in ((False, []), (True, ["127.0.0.1"])):
            with self.subTest(loopback=loopback):
                host = lab.Host(loopback=loopback)
                bridge = lab.Bridge(host).start()
                self.assertTrue(bridge.wait_running(), bridge.output() + bridge.errors())
                if addresses:
                    self.assertEqual(bridge.status_lines(), self.expected_lines(addresses))
                else:
                    self.assertEqual(bridge.status_lines(),
                                     ["Local host name : " + socket.gethostname(), HYPHENS, "Running QUELM..."])
                    self.assertIn("QUELM - TCP/IP: Can't get IP address", bridge.errors())
                self.assertEqual(bridge.mailbox.addresses(), addresses)
                bridge.signal(signal.SIGINT)
                self.assertEqual(bridge.wait(), 0)
                lab.cleanup()

    def test_failed_bind_draws_one_line_and_never_launches_the_game(self):
        # Another program holds the port where the bridge binds its receiving socket, or where
        # it binds that socket's broadcast companion: without SO_REUSEADDR, on the same device.
        for companion in (False, True):
            with self.subTest(companion=companion):
                segment, (host,) = lab.lan(1)
                address = host.addresses[0]
                held, device = ("255.255.255.255", "eth0") if companion else (address, "")
                holder = lab.start(["python3", "-c", HOLDER, held, str(GAME_PORT), device], host,
                                   stdout=subprocess.PIPE, text=True)
                self.assertEqual(holder.stdout.readline().strip(), "bound")
                holder.stdout.close()
                bridge = lab.Bridge(host).start()
                self.assertTrue(bridge.wait_output("Start WinSock: Fail.", 5), bridge.output())
                time.sleep(2.5)  # the game would be launched about 1.5 s after start
                self.assertEqual(bridge.status_lines(), ["Start WinSock: Fail."])
                self.assertEqual(bridge.game_lines(), [])
                self.assertIn("QUELM - TCP/IP: Error binding sockets.", bridge.errors())
                self.assertEqual(bridge.mailbox.addresses(), [address])
                self.assertIsNone(bridge.process.poll(), "the bridge stays open until it is closed")
                bridge.signal(signal.SIGTERM)
                self.assertEqual(bridge.wait(), 0)
                lab.cleanup()

    def game_pids(self, host):
        pids = host.exec("ip", "netns", "pids", host.namespace, check=False).stdout.split()
        found = []
        for pid in pids:
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as handle:
                    if b"-tcpip" in handle.read():
                        found.append(pid)
            except OSError:
                pass
        return found

    def test_quit_command_ends_bridge_and_game(self):
        segment, (host,) = lab.lan(1)
        bridge = lab.Bridge(host).start()
        self.assertTrue(bridge.wait_running())
        self.assertTrue(self.game_pids(host))
        bridge.mailbox.command(CMD_QUIT)
        self.assertEqual(bridge.wait(timeout=3), 0)
        self.assertEqual(lab.wait_for(lambda: not self.game_pids(host), 2), True)

    def test_signals_end_the_bridge_and_leave_the_game_running(self):
        # A terminal's Ctrl+C and hang-up reach its whole foreground group, not the bridge
        # alone: the game must not be in that group.
        cases = [(number, False) for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)]
        cases += [(signal.SIGINT, True), (signal.SIGHUP, True)]
        for number, whole_group in cases:
            with self.subTest(signal=number, whole_group=whole_group):
                segment, (host,) = lab.lan(1)
                bridge = lab.Bridge(host).start()
                self.assertTrue(bridge.wait_running())
                if whole_group:
                    os.killpg(bridge.process.pid, number)
                else:
                    bridge.signal(number)
                self.assertEqual(bridge.wait(timeout=3), 0)
                time.sleep(0.2)
                self.assertTrue(self.game_pids(host), "the game keeps running")
                lab.cleanup()

    def test_closing_during_start_up_ends_at_once(self):
        segment, (host,) = lab.lan(1)
        bridge = lab.Bridge(host).start()
        time.sleep(0.3)
        began = time.monotonic()
        bridge.signal(signal.SIGTERM)
        self.assertEqual(bridge.wait(timeout=3), 0)
        self.assertLess(time.monotonic() - began, 1.0)
        self.assertEqual(bridge.game_lines(), [])

    def test_closing_during_a_ping_wait_ends_at_once_and_the_worker_does_nothing_more(self):
        segment, (host,) = lab.lan(1)
        bridge = lab.Bridge(host, game=False).start()
        self.assertTrue(bridge.wait_running())
        bridge.mailbox.command(CMD_PING, lab.ip4(segment.address(99)))
        self.assertTrue(bridge.wait_output("QUELM for TCP/IP [Ping]", 2))
        time.sleep(0.3)
        before = bridge.mailbox.raw()
        began = time.monotonic()
        bridge.signal(signal.SIGTERM)
        self.assertEqual(bridge.wait(timeout=3), 0)
        self.assertLess(time.monotonic() - began, 0.5, "shutdown does not wait for the 2-second ping")
        self.assertEqual(bridge.titles()[-1], "QUELM for TCP/IP [Ping]")
        self.assertEqual(bridge.mailbox.raw(), before)

    def test_address_removed_and_put_back_rebuilds_sockets(self):
        segment, (host,) = lab.lan(1)
        address = host.addresses[0]
        second = segment.address(50)
        host.add_address("eth0", second)
        peer = lab.Host()
        peer.attach(segment, 2)
        bridge = lab.Bridge(host, ["-serve"]).start()
        self.assertTrue(bridge.wait_running())
        ping = bytes([PKT_PING, 0x5C])
        self.assertTrue(lab.wait_for(lambda: lab.udp_exchange(peer, second, ping), 5))
        before = host.udp_sockets()
        host.remove_address("eth0", second)
        time.sleep(1.0)  # the address check runs about every 0.4 s
        self.assertEqual(host.udp_sockets(), before, "a changed count alone rebuilds nothing")
        host.add_address("eth0", second)
        self.assertTrue(lab.wait_for(lambda: host.udp_sockets() != before, 3), "rebuilt")
        answer = lab.wait_for(lambda: lab.udp_exchange(peer, second, ping), 5)
        self.assertIsNotNone(answer, "a datagram to the address put back is received again")
        self.assertEqual(answer[0], ping)
        self.assertEqual(lab.udp_exchange(peer, address, ping)[0], ping)

    def test_rebuilds_close_every_socket_they_replace_and_searches_are_still_answered(self):
        # A socket a rebuild leaves open (a broadcast companion, say) is one more descriptor per
        # adapter and address change, each still queuing broadcasts that nobody reads.
        segment, (server_host, client_host) = lab.lan(2)
        server_address = server_host.addresses[0]
        server, client = lab.Bridge(server_host, game=False), lab.Bridge(client_host, game=False)
        lab.start_all([server, client])

        def descriptors():
            return len(os.listdir("/proc/%d/fd" % server.process.pid))

        stop = lab.serve(server)
        try:
            before = descriptors()
            for change in range(3):
                sockets = server_host.udp_sockets()
                server_host.add_address("eth0", segment.address(50))
                time.sleep(1.5)  # the address check runs about every 0.4 s
                server_host.remove_address("eth0", segment.address(50))
                self.assertTrue(lab.wait_for(lambda: server_host.udp_sockets() != sockets, 3),
                                "rebuilt after change %d" % change)
            lab.wait_for(lambda: descriptors() == before, 2)
            self.assertEqual(descriptors(), before, "three rebuilds later")
            client.mailbox.command(CMD_SEARCH)
            found = client.mailbox.wait_event(EVT_FOUND, 0, 2.0)
            self.assertIsNotNone(found, "the rebuilt sockets take the search's broadcast")
            self.assertEqual(found[2][:4], lab.ip4(server_address))
        finally:
            stop()


if __name__ == "__main__":
    lab.main()
