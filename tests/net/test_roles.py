"""Bridges finding, pinging and joining each other and exchanging frames, each on a host of
its own on switched segments in network namespaces the test makes. The tests play the games
themselves through FDE.BIN, so every byte a game sees is checked."""
import time
import unittest

import lab
from protocol.game_mailbox import (SILENT_CLIENT_FRAME, client_frame, server_counter, server_frame,
                                   slot_table, stranger_frame)
from protocol.wire import (CMD_CONNECT, CMD_PING, CMD_SEARCH, CMD_CLIENT_FRAME,
                           EVT_ADDRESSES, EVT_CONNECTED, EVT_FOUND, EVT_PING_OK, EVT_SERVER_FRAME, EVT_SLOT_TABLE,
                           kClientFrameKept)

T = "QUELM for TCP/IP"


@unittest.skipIf(lab.need_root(), lab.need_root())
class Roles(unittest.TestCase):
    def tearDown(self):
        lab.cleanup()

    def join(self, client, server_address, expect=True):
        """Connects `client`; returns True when EVT_CONNECTED came."""
        seq = client.mailbox.event()[0]
        client.mailbox.command(CMD_CONNECT, lab.ip4(server_address))
        event = client.mailbox.wait_event(EVT_CONNECTED, seq, 2.0)
        if expect:
            self.assertIsNotNone(event, client.output())
        return event is not None

    def test_server_and_two_clients_search_ping_join_and_exchange_frames(self):
        _, hosts = lab.lan(3)
        addresses = [host.addresses[0] for host in hosts]
        server, first, second = bridges = [lab.Bridge(host, game=False) for host in hosts]
        lab.start_all(bridges)
        stop = lab.serve(server)
        try:
            for slot, client in ((1, first), (2, second)):
                with self.subTest(slot=slot):
                    client.mailbox.command(CMD_SEARCH)
                    found = client.mailbox.wait_event(EVT_FOUND, 0, 2.0)
                    self.assertIsNotNone(found)
                    self.assertEqual(found[2][:4], lab.ip4(addresses[0]))
                    client.mailbox.command(CMD_PING, lab.ip4(addresses[0]))
                    self.assertIsNotNone(client.mailbox.wait_event(EVT_PING_OK, found[0], 3.0))
                    self.assertEqual(client.mailbox.event()[2][:4], lab.ip4(addresses[0]),
                                     "a ping answer leaves the payload as it was")
                    self.join(client, addresses[0])
                    frame = client_frame(7, slot)
                    client.mailbox.command(CMD_CLIENT_FRAME, frame)
                    self.assertTrue(lab.wait_for(
                        lambda: server.mailbox.event()[1] == EVT_SLOT_TABLE and
                        slot_table(server.mailbox.event()[2])[slot] == (1, frame[:kClientFrameKept]), 2.0),
                        "the server game sees the client's frame in its slot")
                    # Frames from the server reach the client game byte for byte.
                    received = client.mailbox.wait_event(EVT_SERVER_FRAME, client.mailbox.event()[0], 2.0)
                    self.assertIsNotNone(received)
                    sent = server_frame(server_counter(received[2]))
                    self.assertEqual(received[2][:len(sent)], sent)
                    self.assertIn(T + " [Client]", client.titles())
            table = slot_table(server.mailbox.event()[2])
            self.assertEqual([count for count, _ in table], [0, 1, 1, 0, 0, 0, 0, 0, 0])
            titles = server.titles()
            for title in ("[Server]", "[Reply]", "[Reply Ping]", "[Accepted]"):
                self.assertIn(T + " " + title, titles)
            self.assertEqual(titles.count(T + " [Accepted]"), 2)
            self.assertEqual(first.titles(), [T, T + " [Search]", T + " [Found]", T + " [Ping]", T + " [Ping:OK]",
                                              T + " [Connecting]", T + " [Connected]", T + " [Client]"])
        finally:
            stop()

    def test_server_with_two_adapters_answers_each_client_on_its_own_network(self):
        left, right = lab.Segment(), lab.Segment()
        server_host = lab.Host()
        left_address = server_host.attach(left, 1)
        right_address = server_host.attach(right, 1)
        left_host, right_host = lab.Host(), lab.Host()
        left_host.attach(left, 2)
        right_host.attach(right, 2)
        server = lab.Bridge(server_host, game=False)
        clients = [lab.Bridge(left_host, game=False), lab.Bridge(right_host, game=False)]
        lab.start_all([server] + clients)
        stop = lab.serve(server)
        try:
            # Each client plays in a slot of its own, as two players of one game do.
            for slot, (client, expected) in enumerate(zip(clients, (left_address, right_address)), 3):
                client.mailbox.command(CMD_SEARCH)
                found = client.mailbox.wait_event(EVT_FOUND, 0, 2.0)
                self.assertIsNotNone(found)
                self.assertEqual(found[2][:4], lab.ip4(expected))
                self.join(client, expected)
                client.mailbox.command(CMD_CLIENT_FRAME, client_frame(1, slot))
                self.assertIsNotNone(client.mailbox.wait_event(EVT_SERVER_FRAME, client.mailbox.event()[0], 2.0))
        finally:
            stop()

    def test_ninth_client_is_not_accepted(self):
        segment, (server_host,) = lab.lan(1)
        server_address = server_host.addresses[0]
        client_hosts = [lab.Host() for _ in range(9)]
        for i, host in enumerate(client_hosts):
            host.attach(segment, 10 + i)
        server = lab.Bridge(server_host, game=False)
        clients = [lab.Bridge(host, game=False) for host in client_hosts]
        lab.start_all([server] + clients)
        stop = lab.serve(server)
        try:
            joined = [self.join(client, server_address, expect=False) for client in clients]
            self.assertEqual(joined, [True] * 8 + [False])
            self.assertEqual(server.titles().count(T + " [Accepted]"), 8)
        finally:
            stop()

    def test_strangers_frames_reach_neither_server_table_nor_client_game(self):
        segment, (server_host, client_host, stranger) = lab.lan(3)
        server_address = server_host.addresses[0]
        client_address = client_host.addresses[0]
        server, client = lab.Bridge(server_host, game=False), lab.Bridge(client_host, game=False)
        lab.start_all([server, client])
        stop = lab.serve(server, period=0.2)
        try:
            self.join(client, server_address)
            client.mailbox.command(CMD_CLIENT_FRAME, SILENT_CLIENT_FRAME)
            time.sleep(0.3)
            seq_before = server.mailbox.event()[0]
            forged = stranger_frame(4)
            lab.udp_send(stranger, server_address, forged, count=5)
            lab.udp_send(stranger, client_address, forged, count=20)
            time.sleep(0.5)
            event = server.mailbox.event()
            self.assertEqual(event[0], seq_before, "the server game got no slot table")
            for _ in range(20):
                event = client.mailbox.event()
                if event[1] == EVT_SERVER_FRAME:
                    self.assertNotEqual(event[2][:len(forged)], forged)
                time.sleep(0.02)
        finally:
            stop()

    def test_search_nobody_answers_ends_after_half_a_second_without_event(self):
        segment, (host,) = lab.lan(1)
        quiet = lab.Host()
        quiet.attach(segment, 2)
        client = lab.Bridge(host, game=False)
        lab.start_all([client])
        began = time.monotonic()
        client.mailbox.command(CMD_SEARCH)
        time.sleep(0.05)
        client.mailbox.command(CMD_CLIENT_FRAME, SILENT_CLIENT_FRAME)  # taken up once the search has ended
        self.assertTrue(client.wait_output(T + " [Client]", 3))
        took = time.monotonic() - began
        self.assertGreater(took, 0.45)
        self.assertLess(took, 1.5)
        self.assertEqual(client.mailbox.event()[1], EVT_ADDRESSES, "no event was written")
        self.assertEqual(client.titles(), [T, T + " [Search]", T + " [Client]"])


@unittest.skipIf(lab.need_root(), lab.need_root())
class TitleLines(unittest.TestCase):
    def tearDown(self):
        lab.cleanup()

    def test_a_flood_of_answers_writes_a_bounded_number_of_title_lines_and_the_latest_title_shows(self):
        _, (server_host, stranger) = lab.lan(2)
        server_address = server_host.addresses[0]
        server = lab.Bridge(server_host, game=False)
        lab.start_all([server])
        stop = lab.serve(server)
        try:
            before = len(server.titles())
            began = time.monotonic()
            # Each search and each ping answered sets a title: [Reply], then [Reply Ping]. One
            # source gets a second's worth of answers at a time, so the pings come a second
            # later and the two kinds together are more titles than one burst.
            lab.udp_send(stranger, server_address, bytes([2, 0]), count=300)
            time.sleep(1.2)
            lab.udp_send(stranger, server_address, bytes([8, 0]), count=300)
            time.sleep(2.5)
            seconds = time.monotonic() - began
            written = server.titles()[before:]
            self.assertLessEqual(len(written), 20 + seconds + 2, "a burst, then one a second")
            self.assertEqual(written[-1], T + " [Reply Ping]", "the latest title wins")
            self.assertIn("titles not shown)", server.output())
        finally:
            stop()


if __name__ == "__main__":
    lab.main()
