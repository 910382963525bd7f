"""send_from_game_port on real bridges: with the line every datagram a bridge sends leaves from
port 28000, on both builds, and a Windows server whose frames meet a departed client's closed
port (each answered by an ICMP port unreachable, which Windows hands to the next read as an
error) goes on taking the other clients' frames as before. Hosts in network namespaces the test
makes."""
import os
import time
import unittest

import lab
from protocol.game_mailbox import client_frame, slot_table
from protocol.wire import CMD_CLIENT_FRAME, CMD_PING, EVT_PING_OK, GAME_PORT, kTaggedClientFrameLength

SETTING = "[network]\nsend_from_game_port = yes\n"

def write_setting(bridge, text=SETTING):
    with open(os.path.join(bridge.directory, "quelmudp.ini"), "w") as handle:
        handle.write(text)


@unittest.skipIf(lab.need_root(), lab.need_root())
class SendFromGamePort(unittest.TestCase):
    def tearDown(self):
        lab.cleanup()

    def test_every_datagram_leaves_from_the_game_port(self):
        for build in lab.builds():
            with self.subTest(build=build):
                if build == "windows" and lab.need_wine():
                    self.skipTest(lab.need_wine())
                segment, (server_host, client_host, watcher) = lab.lan(3, first=2)
                server_address = server_host.addresses[0]
                client_address = client_host.addresses[0]
                server = lab.WineBridge(server_host) if build == "windows" else lab.Bridge(server_host,
                                                                                           game=False)
                client = lab.WineBridge(client_host) if build == "windows" else lab.Bridge(client_host,
                                                                                           game=False)
                write_setting(server)
                write_setting(client)
                lab.start_all([server, client])
                stop = lab.serve(server)
                # The watcher's own device sees the broadcasts; the server's, everything between the two.
                sniffers = [lab.Sniffer(host, 30) for host in (watcher, server_host)]
                try:
                    client.mailbox.command(CMD_PING, lab.ip4(server_address))
                    self.assertIsNotNone(client.mailbox.wait_event(EVT_PING_OK, 0, 3), "ping")
                    lab.play(self, client, server, server_address, 1)
                    seen = [datagram for sniffer in sniffers for datagram in sniffer.stop()]
                finally:
                    stop()
                    lab.cleanup()
                from_bridges = [d[:4] for d in seen if d[0] in (server_address, client_address)]
                kinds = {(source, length) for source, _, _, length in from_bridges}
                self.assertTrue({(client_address, 2), (server_address, 2), (client_address, kTaggedClientFrameLength)} <= kinds,
                                "requests, replies and client frames seen: %s" % kinds)
                self.assertTrue(any(source == server_address and length >= 40 for source, length in kinds),
                                "server frames seen")
                self.assertEqual({port for _, port, _, _ in from_bridges}, {GAME_PORT},
                                 "every datagram of both bridges leaves from port %d" % GAME_PORT)

    @lab.windows_case
    def test_a_departed_clients_closed_port_costs_a_windows_server_nothing(self):
        _, (server_host, staying_host, leaving_host) = lab.lan(3, first=2)
        server_address = server_host.addresses[0]
        server = lab.WineBridge(server_host)
        staying, leaving = lab.Bridge(staying_host, game=False), lab.Bridge(leaving_host, game=False)
        for bridge in (server, staying, leaving):
            write_setting(bridge)
        lab.start_all([server, staying, leaving])
        stop = lab.serve(server, period=0.02, limit=2000)
        try:
            lab.play(self, leaving, server, server_address, 2)
            lab.play(self, staying, server, server_address, 1)
            # The leaving client's bridge ends: its port closes, and every frame the server sends
            # it for the next 10 s comes back as a port unreachable.
            leaving.process.kill()
            leaving.wait()
            halt = lab.frame_writer(staying.mailbox, CMD_CLIENT_FRAME, lambda n: client_frame(n, 1),
                                    period=0.05, limit=200)
            time.sleep(0.5)
            before = slot_table(server.mailbox.event()[2])[1][0]
            time.sleep(3.0)
            after = slot_table(server.mailbox.event()[2])[1][0]
            halt()
        finally:
            stop()
        # 60 frames written in 3 s; a read lost to each reset would cost most of them.
        self.assertGreaterEqual((after - before) % 65536, 50, "the staying client's frames still arrive")


if __name__ == "__main__":
    lab.main()
