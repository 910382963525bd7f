"""A client host with several networks: its search reaches a server on any of them, not only
on the one its routing table prefers, on both builds; and a host with two addresses on one
network is still one peer at the server, also when it sends from the game's port."""
import os
import unittest

import lab
from protocol.game_mailbox import client_frame, server_frame
from protocol.wire import (CMD_CLIENT_FRAME, CMD_PING, CMD_SERVER_FRAME, EVT_PING_OK, kControlLength,
                           kProofHelloLength, kProofResponseLength, kTaggedClientFrameLength)

GAME_PORT_SETTING = "[network]\nsend_from_game_port = yes\n"
SERVER_FRAMES = 30


@unittest.skipIf(lab.need_root(), lab.need_root())
class MultiHomed(unittest.TestCase):
    def tearDown(self):
        lab.cleanup()

    def three_networks(self):
        """A client host on three networks with its default route through the first, and a
        server host on the third only. Returns (client host, server host, server address)."""
        segments = [lab.Segment() for _ in range(3)]
        client_host = lab.Host()
        for i, segment in enumerate(segments):
            client_host.attach(segment, 1, default_route=(i == 0))
        server_host = lab.Host()
        server_address = server_host.attach(segments[2], 2)
        return client_host, server_host, server_address

    def test_a_client_finds_and_joins_a_server_on_its_third_network(self):
        # The client's bridge on each build: its name, how it is made, and the frame counter its
        # play starts from.
        cases = [
            ("linux", lambda host: lab.Bridge(host, game=False), 3),
            ("windows", lab.WineBridge, 4),
        ]
        for platform, make_client, counter in cases:
            if platform not in lab.builds():
                continue
            with self.subTest(platform=platform):
                if platform == "windows" and lab.need_wine():
                    self.skipTest(lab.need_wine())
                client_host, server_host, server_address = self.three_networks()
                server, client = lab.Bridge(server_host, game=False), make_client(client_host)
                lab.start_all([server, client])
                stop = lab.serve(server)
                try:
                    lab.play(self, client, server, server_address, counter)
                finally:
                    stop()
                    lab.cleanup()

    def test_a_client_with_two_addresses_on_one_network_is_one_peer(self):
        # Whichever port the client sends from: the system's choice, or the game's port, where
        # each adapter's socket is bound to its own address.
        cases = [("the system's port", None), ("the game's port", GAME_PORT_SETTING)]
        for name, settings in cases:
            with self.subTest(sending_from=name):
                try:
                    self.one_peer_with_two_addresses(settings)
                finally:
                    lab.cleanup()

    def one_peer_with_two_addresses(self, settings):
        segment = lab.Segment()
        client_host, server_host = lab.Host(), lab.Host()
        client_host.attach(segment, 1, default_route=True)
        second_address = segment.address(11)
        client_host.add_address("eth0", second_address)
        server_address = server_host.attach(segment, 2)
        server, client = lab.Bridge(server_host, game=False), lab.Bridge(client_host, game=False)
        if settings:
            with open(os.path.join(client.directory, "quelmudp.ini"), "w") as handle:
                handle.write(settings)
        lab.start_all([server, client])
        self.assertIn("Local IP address: " + second_address, client.status_lines())
        stop = lab.serve(server)
        sniffer = lab.Sniffer(server_host, 30)
        try:
            client.mailbox.command(CMD_PING, lab.ip4(server_address))
            self.assertIsNotNone(client.mailbox.wait_event(EVT_PING_OK, 0, 3), "ping")
            lab.play(self, client, server, server_address, 2)
            for counter in range(6, 12):
                client.mailbox.command(CMD_CLIENT_FRAME, client_frame(counter, 2))
                lab.wait_for(lambda: False, 0.05)
            datagrams = sniffer.arrived(but_searches=True)
            # The server game's own frames from here on, counted where the client host gets them.
            stop()
            received = lab.Sniffer(client_host, 30)
            for counter in range(SERVER_FRAMES):
                server.mailbox.command(CMD_SERVER_FRAME, server_frame(1000 + counter))
                lab.wait_for(lambda: False, 0.05)
            lab.wait_for(lambda: False, 0.3)
            frames_in = [length for source, length in received.arrived()
                         if source == server_address and length == len(server_frame(0))]
        finally:
            stop()
        requests = {source for source, length in datagrams
                    if length in (kControlLength, kProofHelloLength, kProofResponseLength)}
        frames = {source for source, length in datagrams if length == kTaggedClientFrameLength}
        self.assertTrue(frames, "the sniffer saw the client's frames")
        self.assertEqual(len(requests | frames), 1,
                         "every ping, connect request and frame of the client comes from one address: %s"
                         % datagrams)
        self.assertLessEqual(len(frames_in), SERVER_FRAMES, "each server frame reaches the client host once")
        self.assertGreaterEqual(len(frames_in), SERVER_FRAMES // 2, "the server's frames reach the client host")

if __name__ == "__main__":
    lab.main()
