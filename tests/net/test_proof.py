"""Bridges of this project prove their address to each other: a client of ours joins a server of
ours with a hello, the server's challenge and the response, and then tags its client frames, so a
stranger who forges the client's address has nothing stored in its slot. Both builds, each side;
and what the proof costs a connect over a shaped internet of 30 ms each way. Every bridge plays on
a shaped segment in namespaces the test makes; the stranger's datagrams leave a host of its own
through a raw socket (lab.stranger), to lab addresses only."""
import os
import re
import time
import unittest

import lab
from lab.stranger import Stranger
from protocol.game_mailbox import client_frame, server_frame, slot_counts, slot_table, stranger_frame
from protocol.wire import (CMD_CLIENT_FRAME, CMD_SERVER_FRAME, GAME_PORT, PKT_CONNECT, PKT_PROOF_CHALLENGE,
                           PKT_PROOF_HELLO, PKT_PROOF_RESPONSE, kClientFrameKept, kClientFrameLength,
                           kConnectWaitMs, kProofChallengeLength, kProofHelloLength,
                           kProofResponseLength, kTaggedClientFrameLength)

LOG_SETTINGS = "[log]\nfile = quelmudp.log\n"
PASSWORD = "only-friends-2027"
CONNECTS = 3            # joins timed on the shaped internet, each a bridge's first
DELAY_MS = 30           # each way, as lab.vpn's internet


def bridge_of(build, host, test):
    """A bridge of `build` on `host` (the host attached with a default route for Wine's); the
    subtest skips where Wine is missing."""
    if build == "windows":
        if lab.need_wine():
            test.skipTest(lab.need_wine())
        return lab.WineBridge(host)
    return lab.Bridge(host, game=False)


def write_settings(bridge, text):
    with open(os.path.join(bridge.directory, "quelmudp.ini"), "w") as handle:
        handle.write(text)


def read_log(bridge):
    with open(os.path.join(bridge.directory, "quelmudp.log"), errors="replace") as log:
        return log.read()


def title_or_output(bridge):
    return bridge.output() if hasattr(bridge, "output") else bridge.title() or ""


# A client that does not prove, as other bridges join: the 2-byte join from the game's port, and
# the time its first frame of more than 40 bytes takes, in milliseconds ("none" without one).
PLAIN_JOIN = r"""
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], %d))
s.settimeout(2.0)
start = time.monotonic()
s.sendto(bytes([%d, 0]), (sys.argv[2], %d))
try:
    while True:
        data, _ = s.recvfrom(8192)
        if len(data) > 40:
            print("%%.1f" %% ((time.monotonic() - start) * 1000))
            break
except socket.timeout:
    print("none")
""" % (GAME_PORT, PKT_CONNECT, GAME_PORT)


# A game's own peer that loads after joining: the 2-byte join, then the frames of more than 40
# bytes it gets in the first LOAD_S seconds; then its first client frame (argv[3], hex), and the
# frames of the next second. Prints both counts.
LOAD_S = 5
LATE_FRAME = r"""
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], %d))
def frames(seconds):
    count, deadline = 0, time.monotonic() + seconds
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return count
        s.settimeout(left)
        try:
            count += len(s.recvfrom(8192)[0]) > 40
        except socket.timeout:
            return count
s.sendto(bytes([%d, 0]), (sys.argv[2], %d))
loading = frames(%d)
s.sendto(bytes.fromhex(sys.argv[3]), (sys.argv[2], %d))
print(loading, frames(1.0))
""" % (GAME_PORT, PKT_CONNECT, GAME_PORT, LOAD_S, GAME_PORT)
INTERNET_PEER = "198.18.251.9"   # beyond a gateway from the server (lab addresses only)


@unittest.skipIf(lab.need_root(), lab.need_root())
class Proof(unittest.TestCase):
    def tearDown(self):
        lab.cleanup()

    def segment(self, server_build, client_build, delay_ms=0):
        """A shaped segment: the server's host at .1, the client's at .2, a stranger at .99."""
        segment = lab.Segment(shaped=True)
        server_host, client_host = lab.quiet_host(), lab.quiet_host()
        server_host.attach(segment, 1, default_route=server_build == "windows")
        client_host.attach(segment, 2, default_route=client_build == "windows")
        stranger = Stranger(segment, 99)
        shaper = segment.start_shaper(seconds=300)
        if delay_ms:
            shaper.shape(0, 0, delay_ms, 0)
        return segment, server_host, client_host, stranger

    def serve(self, server):
        stop = lab.frame_writer(server.mailbox, CMD_SERVER_FRAME, server_frame, limit=2000)
        self.addCleanup(stop)
        self.assertTrue(lab.wait_for(lambda: "[Server]" in title_or_output(server), 10), "the server serves")

    def test_bridges_of_this_project_prove_and_play_and_a_forged_frame_reaches_no_slot(self):
        for server_build, client_build in (("linux", "linux"), ("linux", "windows"), ("windows", "linux")):
            with self.subTest(server=server_build, client=client_build):
                self.prove_and_play(server_build, client_build)
                lab.cleanup()

    def prove_and_play(self, server_build, client_build):
        _, server_host, client_host, stranger = self.segment(server_build, client_build)
        server = bridge_of(server_build, server_host, self)
        client = bridge_of(client_build, client_host, self)
        lab.start_all([server, client])
        self.serve(server)
        server_address, client_address = server_host.addresses[0], client_host.addresses[0]
        sniffer = lab.Sniffer(server_host)
        self.assertTrue(lab.join(client.mailbox, server_address, attempts=3), "the client joins")
        frame = client_frame(5, 1)
        client.mailbox.command(CMD_CLIENT_FRAME, frame)
        self.assertTrue(lab.wait_for(
            lambda: slot_table(server.mailbox.event()[2])[1] == (1, frame[:kClientFrameKept]), 3.0),
            "the client's frame reaches the server game")
        seen = sniffer.stop()
        # A frame forged with the client's address, in each form: plain, and with a tag of zeros.
        for forged in (stranger_frame(3), stranger_frame(3) + bytes(kTaggedClientFrameLength - kClientFrameLength)):
            stranger.send(server_address, forged, [client_address], count=5)
        client.mailbox.command(CMD_CLIENT_FRAME, client_frame(6, 1))
        self.assertTrue(lab.wait_for(lambda: slot_counts(server.mailbox.event()[2])[1] == 2, 3.0),
                        "the client's next frame is stored")
        time.sleep(0.3)
        self.assertEqual(slot_counts(server.mailbox.event()[2])[3], 0, "no forged frame is stored")
        lab.end(server)
        lab.end(client)
        from_client = {(length, first) for source, _, _, length, _, first in seen if source == client_address}
        from_server = {(length, first) for source, _, _, length, _, first in seen if source == server_address}
        self.assertTrue({(2, PKT_CONNECT), (kProofHelloLength, PKT_PROOF_HELLO),
                         (kProofResponseLength, PKT_PROOF_RESPONSE)} <= from_client, from_client)
        self.assertIn((kProofChallengeLength, PKT_PROOF_CHALLENGE), from_server)
        lengths = {length for length, _ in from_client}
        self.assertIn(kTaggedClientFrameLength, lengths, "the client's frames go tagged")
        self.assertNotIn(kClientFrameLength, lengths, "and never plain")

    def test_a_server_with_a_password_takes_only_the_clients_that_know_it(self):
        # One server with a password; beside it two clients with the same one, one with another
        # and one with none. Only the first two join and play; the others' connects fail, and
        # each says why on its panel and in its log.
        segment = lab.Segment(shaped=True)
        server_host = lab.quiet_host()
        server_host.attach(segment, 1)
        server = lab.Bridge(server_host, game=False)
        write_settings(server, LOG_SETTINGS + "[network]\npassword = %s\n" % PASSWORD)
        clients = {}
        for octet, (name, password) in enumerate((("friend", PASSWORD), ("guess", PASSWORD + "x"),
                                                  ("none", None)), start=2):
            host = lab.quiet_host()
            host.attach(segment, octet)
            clients[name] = lab.Bridge(host, game=False)
            write_settings(clients[name], LOG_SETTINGS + ("[network]\npassword = \"%s\"\n" % password
                                                           if password else ""))
        # And a second friend, the Windows build where it plays (the same key from the same text
        # on the other build), the Linux one elsewhere.
        windows = lab.plays_windows()
        host = lab.quiet_host()
        host.attach(segment, 5, default_route=windows)
        clients["second friend"] = lab.WineBridge(host) if windows else lab.Bridge(host, game=False)
        write_settings(clients["second friend"], LOG_SETTINGS + "[network]\npassword = %s\n" % PASSWORD)
        segment.start_shaper(seconds=120)
        lab.start_all([server] + list(clients.values()))
        self.serve(server)
        server_address = server_host.addresses[0]
        for slot, name in enumerate(("friend", "second friend"), start=1):
            self.assertTrue(lab.join(clients[name].mailbox, server_address, attempts=3), name)
            frame = client_frame(4 + slot, slot)
            clients[name].mailbox.command(CMD_CLIENT_FRAME, frame)
            self.assertTrue(lab.wait_for(
                lambda: slot_table(server.mailbox.event()[2])[slot] == (1, frame[:kClientFrameKept]), 3.0),
                name + "'s frame reaches the server game")
        for name, line in (("guess", "Password refused by the server"), ("none", "Server asks for a password")):
            client = clients[name]
            # The connect's wait ends as a failed connect: the game's event never comes.
            self.assertFalse(lab.join(client.mailbox, server_address, attempts=1, timeout=kConnectWaitMs / 1000 + 0.3),
                             name + " does not join")
            self.assertTrue(lab.wait_for(lambda: line in client.status_lines(), 1.0), client.output())
            self.assertIn("connect: " + line, read_log(client), name)
        server_log = read_log(server)
        self.assertIn("not the server's password", server_log)
        self.assertEqual(len(re.findall(r"proved its address, accepted", server_log)), 2, server_log)
        for bridge in [server] + list(clients.values()):
            self.assertNotIn(PASSWORD, read_log(bridge), "the password is written in no log")
        shown = server_host.exec("env", "-C", server.directory, os.path.join(lab.BUILD, "tools", "quelmctl"),
                                 "settings", check=False, timeout=10).stdout
        self.assertIn("[network] password: set, not shown", shown)
        self.assertNotIn(PASSWORD, shown, "nor shown by quelmctl settings")

    def test_the_proof_fits_in_the_connects_wait_over_a_30_ms_internet(self):
        # Each client bridge's first connect is a proof: a later one is answered at once by the
        # stream the server still sends it. So each of CONNECTS bridges joins once.
        segment = lab.Segment(shaped=True)
        server_host = lab.quiet_host()
        server_host.attach(segment, 1)
        # A host each for the joins that do not prove: a LAN peer that joined is streamed to for
        # 10 s, so a second join from one address would time the stream, not a connect.
        plain_hosts = [lab.quiet_host() for _ in range(CONNECTS)]
        for i, host in enumerate(plain_hosts):
            host.attach(segment, 20 + i)
        client_hosts = [lab.quiet_host() for _ in range(CONNECTS)]
        for i, host in enumerate(client_hosts):
            host.attach(segment, 10 + i)
        segment.start_shaper(seconds=300).shape(0, 0, DELAY_MS, 0)
        server = lab.Bridge(server_host, game=False)
        clients = [lab.Bridge(host, game=False) for host in client_hosts]
        for client in clients:
            with open(os.path.join(client.directory, "quelmudp.ini"), "w") as handle:
                handle.write(LOG_SETTINGS)
        lab.start_all([server] + clients)
        self.serve(server)
        server_address = server_host.addresses[0]
        # Each host's first datagram to the server waits for its ARP exchange, a round trip of
        # the shaped segment: done beforehand, so the figures are the joins' own.
        for host in client_hosts + plain_hosts:
            lab.udp_send(host, server_address, b"\x00")   # a byte every receiver drops
        time.sleep(0.2)
        proven, challenged, plain = [], [], []
        for client, plain_host in zip(clients, plain_hosts):
            self.assertTrue(lab.join(client.mailbox, server_address, attempts=1), client.output())
            with open(os.path.join(client.directory, "quelmudp.log"), errors="replace") as log:
                text = log.read()
            challenge = re.findall(r"connect: \S+ challenged this bridge's address after (\d+) ms", text)
            answer = re.findall(r"connect: answered by \S+ after (\d+) ms", text)
            self.assertEqual((len(challenge), len(answer)), (1, 1), text)
            challenged.append(int(challenge[0]))
            proven.append(int(answer[0]))
            out = plain_host.exec("python3", "-c", PLAIN_JOIN, plain_host.addresses[0], server_address).stdout.split()
            self.assertNotEqual(out, ["none"], "a client that does not prove joins as before")
            plain.append(round(float(out[0])))
        print("\nconnect over %d ms each way, %d joins: a proven one answered after %s ms (challenged after %s ms); "
              "a join that does not prove answered after %s ms" % (
                  DELAY_MS, CONNECTS, sorted(proven), sorted(challenged), sorted(plain)))
        self.assertLess(max(proven), kConnectWaitMs / 2, "the proof fits in the connect's wait with room")
        # The proof costs its round trip (the challenge and the response) and a server tick more.
        median = CONNECTS // 2
        self.assertLess(sorted(proven)[median] - sorted(plain)[median], 2 * DELAY_MS + 60)

    def test_a_peer_that_does_not_prove_plays_from_the_lan_and_from_the_internet_only_when_let_in(self):
        for build in lab.builds():
            with self.subTest(server=build):
                self.unproven_peers(build)
                lab.cleanup()

    def unproven_peers(self, build):
        # One segment: the game's own peer on the server's network at .2; the same host also
        # answers for INTERNET_PEER, which the server reaches through .2 as through a router.
        segment = lab.Segment()
        server_host, peer_host = lab.quiet_host(), lab.quiet_host()
        server_address = server_host.attach(segment, 1, default_route=build == "windows")
        peer_address = peer_host.attach(segment, 2)
        peer_host.exec("ip", "addr", "add", INTERNET_PEER + "/32", "dev", "eth0")
        server_host.exec("ip", "route", "add", INTERNET_PEER + "/32", "via", peer_address)
        frame = stranger_frame(2)

        server = bridge_of(build, server_host, self)
        with open(os.path.join(server.directory, "quelmudp.ini"), "w") as handle:
            handle.write(LOG_SETTINGS)
        lab.start_all([server])
        self.serve(server)
        with self.subTest("a LAN peer whose first client frame comes 5 s after its join", server=build):
            loading, playing = (int(n) for n in peer_host.exec(
                "python3", "-c", LATE_FRAME, peer_address, server_address, frame.hex(), timeout=20).stdout.split())
            print("\n[ measured ] %s server, a LAN peer that does not prove: %d frames while it loads %d s, %d in "
                  "the second after its first client frame" % (build, loading, LOAD_S, playing))
            self.assertGreaterEqual(loading, 18 * LOAD_S, "every frame (20 a second) from its join on")
            self.assertGreaterEqual(playing, 15, "its place was kept: the stream goes on")
            self.assertEqual(slot_table(server.mailbox.event()[2])[2], (1, frame[:kClientFrameKept]),
                             "its frame at 5 s is stored")
        with self.subTest("an internet peer that does not prove, by default", server=build):
            out = peer_host.exec("python3", "-c", PLAIN_JOIN, INTERNET_PEER, server_address).stdout.split()
            self.assertEqual(out, ["none"], "no answer to its join")
            time.sleep(0.2)
            with open(os.path.join(server.directory, "quelmudp.log"), errors="replace") as log:
                text = log.read()
            self.assertIn("server: peer %s refused: it is off this host's networks" % INTERNET_PEER, text)
        lab.end(server)

        with self.subTest("an internet peer that does not prove, with unproven_internet_peers = yes", server=build):
            let_in = bridge_of(build, server_host, self)
            with open(os.path.join(let_in.directory, "quelmudp.ini"), "w") as handle:
                handle.write("[network]\nunproven_internet_peers = yes\n")
            lab.start_all([let_in])
            self.serve(let_in)
            out = peer_host.exec("python3", "-c", PLAIN_JOIN, INTERNET_PEER, server_address).stdout.split()
            self.assertNotEqual(out, ["none"], "its join is answered, under the rules for strangers")
            lab.end(let_in)

if __name__ == "__main__":
    lab.main()
