"""A client host with several networks: its search reaches a server on any of them, not only
on the one its routing table prefers, on both builds; and a host with two addresses on one
network is still one peer at the server."""
import unittest

import lab
from protocol.game_mailbox import client_frame
from protocol.wire import CMD_CLIENT_FRAME, kClientFrameLength, kControlLength


@unittest.skipIf(lab.need_root(), lab.need_root())
class MultiHomed(unittest.TestCase):
    def tearDown(self):
        lab.cleanup()

    def three_networks(self, base):
        """A client host on three networks with its default route through the first, and a
        server host on the third only. Returns (client host, server host, server address)."""
        segments = [lab.Segment("198.18.%d" % (base + i)) for i in range(3)]
        client_host = lab.Host()
        for i, segment in enumerate(segments):
            client_host.attach(segment, 1, default_route=(i == 0))
        server_host = lab.Host()
        server_address = server_host.attach(segments[2], 2)
        return client_host, server_host, server_address

    def test_a_client_finds_and_joins_a_server_on_its_third_network(self):
        # The client's bridge on each build: its name, how it is made, the first of its three
        # networks, and the frame counter its play starts from.
        cases = [
            ("linux", lambda host: lab.Bridge(host, game=False), 60, 3),
            ("windows", lab.WineBridge, 64, 4),
        ]
        for platform, make_client, base, counter in cases:
            with self.subTest(platform=platform):
                if platform == "windows" and lab.need_wine():
                    self.skipTest(lab.need_wine())
                client_host, server_host, server_address = self.three_networks(base)
                server, client = lab.Bridge(server_host, game=False), make_client(client_host)
                lab.start_all([server, client])
                stop = lab.serve(server)
                try:
                    lab.play(self, client, server, server_address, counter)
                finally:
                    stop()
                    lab.cleanup()

    def test_a_client_with_two_addresses_on_one_network_is_one_peer(self):
        segment = lab.Segment("198.18.68")
        client_host, server_host = lab.Host(), lab.Host()
        client_host.attach(segment, 1, default_route=True)
        client_host.add_address("eth0", "198.18.68.11")
        server_address = server_host.attach(segment, 2)
        server, client = lab.Bridge(server_host, game=False), lab.Bridge(client_host, game=False)
        lab.start_all([server, client])
        self.assertIn("Local IP address: 198.18.68.11", client.status_lines())
        stop = lab.serve(server)
        sniffer = lab.Sniffer(server_host, 30)
        try:
            lab.play(self, client, server, server_address, 2)
            for counter in range(6, 12):
                client.mailbox.command(CMD_CLIENT_FRAME, client_frame(counter, 2))
                lab.wait_for(lambda: False, 0.05)
            datagrams = sniffer.arrived(but_searches=True)
        finally:
            stop()
        connects = {source for source, length in datagrams if length == kControlLength}
        frames = {source for source, length in datagrams if length == kClientFrameLength}
        self.assertTrue(frames, "the sniffer saw the client's frames")
        self.assertEqual(len(connects | frames), 1,
                         "every connect request and frame of the client comes from one address: %s" % datagrams)


if __name__ == "__main__":
    unittest.main()
