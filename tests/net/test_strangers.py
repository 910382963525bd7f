"""A server bridge open to the internet, and a stranger there who forges source addresses: what
the stranger can make the server send, keep from a real player, or start between two servers,
and what the real player's game sees meanwhile. Every bridge plays on a shaped segment in
namespaces the test makes; the stranger's datagrams leave a host of its own through a raw socket
(lab.stranger), to lab addresses only.

The goals hold with room to spare on a loaded machine: they count datagrams, bytes and frames
over seconds."""
import os
import threading
import time
import unittest

import lab
from lab.stranger import KINDS, Game, Stranger, arrivals_from, sink
from protocol.game_mailbox import FRAMES, client_frame, server_frame, slot_table, stranger_frame
from protocol.wire import (CMD_CLIENT_FRAME, CMD_CONNECT, CMD_PING, CMD_SERVER_FRAME, EVT_CONNECTED, EVT_PING_OK,
                           EVT_SLOT_TABLE, GAME_PORT, PKT_PING, kClientFrameKept, kConnectAnswerMinimum,
                           kServerFrameMinimum, kTickSleepMs)

JOIN, PING = KINDS["join"], KINDS["ping"]
kServerFrameDefault = FRAMES["kServerFrameDefault"]
BIG_FRAME = 512            # server frame bytes: what a stream of them would cost a victim
BUDGET_PER_S = 64 * 1024   # what all unconfirmed addresses together may be sent, with room
LOG_SETTINGS = "[log]\nfile = quelmudp.log\n"
# Off its own networks a server takes no join that does not prove its address; with this line it
# takes such joins under the rules for strangers, which the rows that forge joins from there pin.
UNPROVEN_SETTINGS = "[network]\nunproven_internet_peers = yes\n"


def slot_tables(mailbox, seconds):
    """Every slot table (slot_table()) the server game behind `mailbox` is given over the next
    `seconds`, each read twice alike, so that a read that met a write half-way is not one."""
    tables, last_seq = [], None
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        event = mailbox.event()
        if event and event[0] != last_seq and event[1] == EVT_SLOT_TABLE and mailbox.event() == event:
            last_seq = event[0]
            tables.append(slot_table(event[2]))
        time.sleep(0.002)
    return tables


def nobody(segment, first, count):
    """`count` lab addresses on `segment` with no host behind them."""
    return [segment.address(first + i) for i in range(count)]


# A network beyond a router from the client's: a stranger there is on none of its networks.
FAR_NETWORK = "198.18.250"
FAR_STRANGER = FAR_NETWORK + ".99"


def far_away(host, stranger):
    """Routes FAR_NETWORK from `host` through the stranger's host, as a router would: what the
    stranger forges from FAR_STRANGER then reaches `host` as from the internet (and passes the
    kernel's check of the source's route)."""
    host.exec("ip", "route", "add", FAR_NETWORK + ".0/24", "via", stranger.address)
    return FAR_STRANGER


@unittest.skipIf(lab.need_root(), lab.need_root())
class Strangers(unittest.TestCase):
    def tearDown(self):
        lab.cleanup()

    def internet(self, hosts, server_build="linux"):
        """A shaped segment with a server bridge of `server_build` at .1, `hosts` more hosts (.2
        on, no bridge) and a stranger at .99: (segment, server, hosts, stranger)."""
        segment = lab.Segment(shaped=True)
        wine = server_build == "windows"
        server_host = lab.quiet_host()
        server_host.attach(segment, 1, default_route=wine)
        others = [lab.quiet_host() for _ in range(hosts)]
        for i, host in enumerate(others):
            host.attach(segment, 2 + i)
        stranger = Stranger(segment, 99)
        segment.start_shaper(seconds=600)
        server = lab.WineBridge(server_host) if wine else lab.Bridge(server_host, game=False)
        return segment, server, others, stranger

    def serve(self, server, length=kServerFrameDefault):
        """The server game's frames, 20 a second, until the returned function stops them."""
        stop = lab.frame_writer(server.mailbox, CMD_SERVER_FRAME, lambda c: server_frame(c, length), limit=2000)
        self.addCleanup(stop)
        self.assertTrue(lab.wait_for(lambda: "[Server]" in (
            server.output() if hasattr(server, "output") else server.title() or ""), 10), "the server serves")
        return stop

    def client_joins(self, host, server_address):
        client = lab.Bridge(host, game=False)
        lab.start_all([client])
        self.assertTrue(lab.join(client.mailbox, server_address, attempts=3), client.output())
        return client

    # --- What a stranger can make the server send ---------------------------------------------

    def test_forged_joins_buy_each_victim_at_most_one_frame(self):
        # The victims are on the internet: the victim's host answers for addresses of
        # FAR_NETWORK, which the server reaches through it as through a router, and the server
        # lets unproven peers from there in (a LAN peer of the game's gets the stream it was
        # promised, forged or not).
        # (case, victims, joins a second from each, seconds)
        cases = [("one join", 1, 0, 0), ("eight victims, re-armed every second", 8, 1, 4)]
        for case, victims, rate, seconds in cases:
            with self.subTest(case):
                segment, server, (victim,), stranger = self.internet(1)
                addresses = ["%s.%d" % (FAR_NETWORK, 50 + i) for i in range(victims)]
                for address in addresses:
                    victim.add_address("eth0", address)   # one host answers for every victim
                server.host.exec("ip", "route", "add", FAR_NETWORK + ".0/24", "via", victim.addresses[0])
                with open(os.path.join(server.directory, "quelmudp.ini"), "w") as handle:
                    handle.write(UNPROVEN_SETTINGS)
                lab.start_all([server])
                self.serve(server, BIG_FRAME)
                sniffer = lab.Sniffer(victim)
                count = victims * max(1, rate * seconds)
                sent = stranger.send(server.host.addresses[0], JOIN, addresses, rate=victims * rate, count=count,
                                     seconds=seconds + 1)
                time.sleep(3)
                got = arrivals_from(sniffer.stop(), server.host.addresses[0])
                self.assertEqual(sent, count)
                self.assertLessEqual(got["datagrams"], sent, "a join is answered by one frame, not a stream")
                self.assertLessEqual(got["bytes"], BUDGET_PER_S * (seconds + 3))
                lab.end(server)
                lab.cleanup()

    def test_forged_ping_between_two_servers_dies_within_a_second(self):
        for forged in (1, 300):
            with self.subTest(forged=forged):
                _, first, (second_host,), stranger = self.internet(1)
                second = lab.Bridge(second_host, game=False)
                lab.start_all([first, second])
                self.serve(first)
                self.serve(second)
                first_address, second_address = first.host.addresses[0], second_host.addresses[0]
                stranger.send(second_address, PING, [first_address], rate=0, count=forged, seconds=2)
                time.sleep(1.5)
                sniffer = lab.Sniffer(first.host)
                time.sleep(2)
                pings = [r for r in sniffer.stop() if r[5] == PKT_PING and r[0] in (first_address, second_address)]
                self.assertEqual(len(pings), 0, "%d pings still bounce 1.5 s after the stranger stopped" % len(pings))
                lab.end(first)
                lab.end(second)
                lab.cleanup()

    # --- What a stranger can keep from a real player --------------------------------------------

    def test_joins_from_addresses_nobody_has_do_not_keep_a_real_client_out(self):
        # From the internet, with the server letting unproven peers from there in: the joins
        # take entries, and the real client's proof takes one of them.
        segment, server, (client_host,), stranger = self.internet(1)
        far_away(server.host, stranger)
        with open(os.path.join(server.directory, "quelmudp.ini"), "w") as handle:
            handle.write(UNPROVEN_SETTINGS)
        lab.start_all([server])
        self.serve(server)
        sources = ["%s.%d" % (FAR_NETWORK, 200 + i) for i in range(8)]
        self.assertEqual(stranger.send(server.host.addresses[0], JOIN, sources, count=8), 8)
        time.sleep(0.5)
        client = lab.Bridge(client_host, game=False)
        lab.start_all([client])
        self.assertTrue(lab.join(client.mailbox, server.host.addresses[0], attempts=1, timeout=2.0),
                        "the real client joins at its first connect")

    def test_a_connect_is_completed_only_by_its_target_or_the_clients_networks(self):
        _, server, (client_host, silent_host), stranger = self.internet(2)
        far = far_away(client_host, stranger)
        lab.start_all([server])
        self.serve(server)
        client = lab.Bridge(client_host, game=False)
        lab.start_all([client])
        answer = stranger_frame(0)[:kConnectAnswerMinimum]
        # (target, the stranger's rate, connects, how many complete): the server answers its
        # client's connect; a silent host never answers, whatever a stranger from off the
        # client's networks sends. The stranger sends first, before the client's socket holds a
        # backlog. The silent host is asked first: once joined, the client is a proven peer of the
        # server, streamed to for the proof's 10 s, and a frame from its own network completes a
        # connect to any address.
        for target, rate, connects, expected in ((silent_host.addresses[0], 200, 3, 0),
                                                 (server.host.addresses[0], 50, 1, 1)):
            with self.subTest(target=target):
                flood = stranger.start(client_host.addresses[0], answer, [far], rate=rate, count=rate * 6,
                                       seconds=6)
                time.sleep(0.3)
                completed = 0
                for _ in range(connects):
                    seq = client.mailbox.event()[0]
                    client.mailbox.command(CMD_CONNECT, lab.ip4(target))
                    completed += client.mailbox.wait_event(EVT_CONNECTED, seq, 1.5) is not None
                flood.kill()
                flood.wait()
                self.assertEqual(completed, expected)

    def test_a_server_whose_frames_leave_from_its_other_address_is_joined(self):
        # The server's host has two addresses on one network; its frames leave from the one the
        # routing table prefers, not from the one the client asked.
        for build in lab.builds():
            with self.subTest(build=build):
                if build == "windows" and lab.need_wine():
                    self.skipTest(lab.need_wine())
                segment = lab.Segment()
                server_host, client_host = lab.quiet_host(), lab.quiet_host()
                first = server_host.attach(segment, 1)
                other = segment.address(3)
                server_host.add_address("eth0", other)
                client_host.attach(segment, 2, default_route=build == "windows")
                server = lab.Bridge(server_host, game=False)
                client = lab.WineBridge(client_host) if build == "windows" else lab.Bridge(client_host, game=False)
                lab.start_all([server, client])
                self.serve(server)
                sniffer = lab.Sniffer(client_host)
                joined = lab.join(client.mailbox, other, attempts=3)
                sources = {r[0] for r in sniffer.stop() if not r[4] and r[2] == GAME_PORT and r[3] >= kConnectAnswerMinimum}
                self.assertEqual(sources, {first}, "the fixture: the frames come from the other address")
                self.assertTrue(joined, "the client joins the server it asked at its other address")
                lab.end(client)
                lab.end(server)
                lab.cleanup()

    def test_bursts_from_the_internet_leave_a_lan_clients_broadcasts_their_answers(self):
        # The review's bursts: 650 forged searches over 0.1 s every 1.03 s (38 KB/s), from 64
        # addresses beyond a router, spend all the answers of each of the server's windows to
        # unicast requests. A LAN client's search is a broadcast, and so is its ping to
        # 255.255.255.255: the server answers those from counts of their own, every one. (Such
        # a ping succeeds at the client whoever answers, its own copy included: the server's
        # echoes are counted where they arrive.)
        for build in lab.builds():
            with self.subTest(build=build):
                if build == "windows" and lab.need_wine():
                    self.skipTest(lab.need_wine())
                self.broadcasts_under_bursts(build)
                lab.cleanup()

    def broadcasts_under_bursts(self, build):
        segment, server, (client_host,), stranger = self.internet(1, build)
        server_address = server.host.addresses[0]
        far_away(server.host, stranger)  # the answers to the forged addresses leave for the internet
        sources = ["%s.%d" % (FAR_NETWORK, 1 + i) for i in range(64)]
        lab.start_all([server])
        self.serve(server)
        client = lab.Bridge(client_host, game=False)
        lab.start_all([client])
        stop = stranger.bursts(server_address, KINDS["search"], sources, per_burst=650, burst_seconds=0.1,
                               every=1.03, bursts=20)
        self.addCleanup(stop)
        time.sleep(0.3)  # the first burst has spent the window's unicast answers
        found = 0
        for _ in range(10):  # over more than one burst's period, so at every phase of it
            found += lab.search(client.mailbox, attempts=1, timeout=0.8) == server_address
            time.sleep(0.1)
        sniffer = lab.Sniffer(client_host)
        for _ in range(6):
            seq = client.mailbox.event()[0]
            client.mailbox.command(CMD_PING, lab.ip4("255.255.255.255"))
            client.mailbox.wait_event(EVT_PING_OK, seq, 2.5)
            time.sleep(0.2)
        echoes = arrivals_from(sniffer.stop(), server_address)["by_kind"].get(PKT_PING, 0)
        bursts_sent = stop()
        self.assertGreaterEqual(bursts_sent, 650 * 3, "the bursts ran")
        self.assertEqual((found, echoes), (10, 6), "broadcast searches of 10 and broadcast pings of 6 answered")
        lab.end(client)
        lab.end(server)

    # --- Whom a client's search and ping believe --------------------------------------------------

    def client_of(self, build, host):
        """A started client bridge of `build` on `host`; the subtest skips where Wine is missing."""
        if build == "windows":
            if lab.need_wine():
                self.skipTest(lab.need_wine())
            host.exec("ip", "route", "add", "default", "dev", "eth0")  # as Wine's bridge needs it
            client = lab.WineBridge(host)
        else:
            client = lab.Bridge(host, game=False)
        lab.start_all([client])
        return client

    def test_search_replies_from_off_the_clients_networks_are_not_believed(self):
        for build in lab.builds():
            with self.subTest(build=build):
                self.search_under_spray(build)
                lab.cleanup()

    def search_under_spray(self, build):
        _, server, (client_host,), stranger = self.internet(1)
        far = far_away(client_host, stranger)
        lab.start_all([server])
        self.serve(server)
        client = self.client_of(build, client_host)
        # The review's rate, and one at which a reply from the stranger waits ahead of the server's
        # at nearly every search.
        for rate in (20, 500):
            with self.subTest(rate=rate):
                spray = stranger.start(client_host.addresses[0], KINDS["search_reply"], [far], rate=rate,
                                       count=rate * 30, seconds=30)
                self.addCleanup(spray.kill)
                found = []
                for _ in range(10):
                    found.append(lab.search(client.mailbox, attempts=1))
                    time.sleep(0.15)  # within the server's answers to one source a second
                spray.kill()
                spray.wait()
                self.assertEqual(found, [server.host.addresses[0]] * 10, "each search reports the server")

    def test_a_search_is_answered_across_the_clients_whole_network(self):
        # The client's network is a /16; the server sits in another /24 of it. A client that took
        # its network for a /24 would not believe the server's reply: the platform's mask is read.
        for build in lab.builds():
            with self.subTest(build=build):
                segment = lab.Segment()
                server_host, client_host = lab.quiet_host(), lab.quiet_host()
                server_address = server_host.attach(segment, 1)
                device = client_host.plug(segment)
                client_address = FAR_NETWORK + ".2"
                client_host.exec("ip", "addr", "add", client_address + "/16", "dev", device)
                server_host.exec("ip", "route", "add", client_address + "/32", "dev", "eth0")
                self.assertTrue(lab.ip4(server_address)[:2] == lab.ip4(client_address)[:2], "one /16")
                server = lab.Bridge(server_host, game=False)
                lab.start_all([server])
                self.serve(server)
                client = self.client_of(build, client_host)
                self.assertEqual(lab.search(client.mailbox, attempts=3), server_address)
                lab.end(client)
                lab.end(server)
                lab.cleanup()

    def test_ping_echoes_from_strangers_are_not_believed(self):
        for build in lab.builds():
            with self.subTest(build=build):
                self.pings_under_spray(build)
                lab.cleanup()

    def pings_under_spray(self, build):
        segment, server, (client_host,), stranger = self.internet(1)
        far = far_away(client_host, stranger)
        lab.start_all([server])
        self.serve(server)
        client = self.client_of(build, client_host)
        echoes = stranger.start(client_host.addresses[0], PING, [far, segment.address(98)], rate=100,
                                count=100 * 60, seconds=60)
        junk = stranger.start(client_host.addresses[0], KINDS["junk"], [far], rate=1000, count=1000 * 60,
                              seconds=60)
        self.addCleanup(echoes.kill)
        self.addCleanup(junk.kill)
        time.sleep(0.3)
        # (target, pings, how many succeed): nobody lives at .77; the server answers each ping.
        outcomes = []
        for target, expected in ((segment.address(77), 0), (server.host.addresses[0], 5)):
            succeeded = 0
            for _ in range(5):
                seq = client.mailbox.event()[0]
                client.mailbox.command(CMD_PING, lab.ip4(target))
                succeeded += client.mailbox.wait_event(EVT_PING_OK, seq, 3.0) is not None
            outcomes.append((target, succeeded, expected))
        for process in (echoes, junk):
            process.kill()
            process.wait()
        self.assertEqual([(t, s) for t, s, _ in outcomes], [(t, e) for t, _, e in outcomes])

    # --- What the real player's game sees meanwhile ---------------------------------------------

    def frames_under_flood(self, server_build, steps):
        """For each (kind, rate) of `steps`: the quiet and the flooded figures of Game.measure()
        for a real Linux client of a `server_build` server, while the stranger sends `rate`
        datagrams of `kind` a second from 16 forged addresses, which a sink answers for."""
        segment, server, (client_host,), stranger = self.internet(1, server_build)
        sources = nobody(segment, 100, 16)
        sink(segment, 98, sources)
        lab.start_all([server])
        serving = self.serve(server)
        client = self.client_joins(client_host, server.host.addresses[0])
        serving()
        game = Game(server, client).start()
        self.addCleanup(game.stop)
        time.sleep(1)
        quiet = game.measure(3)
        results = []
        for kind, rate in steps:
            seconds = 4
            flood = stranger.start(server.host.addresses[0], KINDS[kind], sources, rate=rate,
                                   count=rate * (seconds + 1), seconds=seconds + 1)
            time.sleep(0.5)
            results.append((kind, rate, game.measure(seconds)))
            flood.wait(timeout=20)
        return quiet, results

    def assert_frames_flow(self, quiet, results):
        for kind, rate, flooded in results:
            with self.subTest(kind=kind, rate=rate):
                self.assertGreaterEqual(flooded["frames_per_s"], 18.5, (quiet, flooded))
                self.assertGreaterEqual(flooded["stored_per_s"], 18.5, (quiet, flooded))
                self.assertLessEqual(flooded["lag_ms"], quiet["lag_ms"] + 4 * kTickSleepMs, (quiet, flooded))

    def test_real_client_plays_on_while_strangers_send(self):
        self.assert_frames_flow(*self.frames_under_flood(
            "linux", [("search", 100), ("ping", 1000), ("junk", 1000), ("junk", 3000)]))

    @lab.windows_case
    def test_windows_server_answers_searches_without_stalling_its_frames(self):
        self.assert_frames_flow(*self.frames_under_flood("windows", [("search", 100)]))

    def test_joined_client_keeps_the_servers_frames_under_a_strangers_junk(self):
        # A stranger on the internet sends 40-byte junk (the length of a server frame) from its own
        # address at the joined client: what the client reads besides the server's frames costs
        # the game none of them, at either rate, in either build of the client.
        junk = b"\x5a" * kServerFrameMinimum
        for build in lab.builds():
            with self.subTest(build=build):
                if build == "windows" and lab.need_wine():
                    self.skipTest(lab.need_wine())
                segment = lab.Segment(shaped=True)
                server_host, client_host = lab.quiet_host(), lab.quiet_host()
                server_host.attach(segment, 1)
                client_host.attach(segment, 2, default_route=build == "windows")
                stranger = Stranger(segment, 99)
                segment.start_shaper(seconds=600)
                server = lab.Bridge(server_host, game=False)
                client = lab.WineBridge(client_host) if build == "windows" else lab.Bridge(client_host, game=False)
                lab.start_all([server, client])
                serving = self.serve(server)
                self.assertTrue(lab.join(client.mailbox, server_host.addresses[0], attempts=3), "the client joins")
                serving()
                game = Game(server, client).start()
                time.sleep(1)
                quiet = game.measure(3)
                # Under Wine the client's reads do not keep up with 10 000 a second (12 to 14 of the
                # 20 frames a second were measured there with every read's datagram discarded
                # that was not the server's): the cost of Wine's reads, left to the Linux row.
                for rate in (100, 10000) if build == "linux" else (100,):
                    seconds = 4
                    flood = stranger.start(client_host.addresses[0], junk, rate=rate, count=rate * (seconds + 1),
                                           seconds=seconds + 1)
                    time.sleep(0.5)
                    flooded = game.measure(seconds)
                    flood.wait(timeout=20)
                    with self.subTest(rate=rate):
                        self.assertGreaterEqual(flooded["frames_per_s"], 18.5, (quiet, flooded))
                game.stop()
                lab.end(server)
                lab.end(client)
                lab.cleanup()

    # --- What a stranger can take from a playing client ------------------------------------------

    def test_a_stranger_can_neither_take_a_players_slot_nor_move_its_frames(self):
        # One game on each build of the server, whose host has two addresses on one network and
        # sends from the game's port, so that its frames leave from the address of the adapter a
        # peer is served through; a real client plays in slot 1, and a stranger beside them.
        for build in lab.builds():
            with self.subTest(build=build):
                if build == "windows" and lab.need_wine():
                    self.skipTest(lab.need_wine())
                try:
                    self.stranger_beside_a_player(build)
                finally:
                    lab.cleanup()

    def stranger_beside_a_player(self, build):
        segment = lab.Segment()
        server_host, client_host = lab.quiet_host(), lab.quiet_host()
        server_address = server_host.attach(segment, 1, default_route=build == "windows")
        if build == "windows":
            # Wine gives a program one address of each device: the other address has a device of
            # its own, which answers for its own address alone.
            other = server_host.attach(segment, 3)
            server_host.exec("sysctl", "-qw", "net.ipv4.conf.all.arp_ignore=1", "net.ipv4.conf.all.arp_announce=2")
        else:
            other = segment.address(3)
            server_host.add_address("eth0", other)
        client_address = client_host.attach(segment, 2)
        stranger = Stranger(segment, 99)
        server = lab.WineBridge(server_host) if build == "windows" else lab.Bridge(server_host, game=False)
        with open(os.path.join(server.directory, "quelmudp.ini"), "w") as handle:
            handle.write("[network]\nsend_from_game_port = yes\n")
        lab.start_all([server])
        serving = self.serve(server)
        client = self.client_joins(client_host, server_address)
        serving()
        game = Game(server, client, slot=1).start()
        self.addCleanup(game.stop)
        time.sleep(0.5)

        # One join forged with the client's address, sent to the server's other address, would
        # move the client's frames there, where the client does not take them from.
        with self.subTest("a join forged with the player's address"):
            before = game.measure(1.5)
            self.assertEqual(stranger.send(other, JOIN, [client_address], count=1), 1)
            time.sleep(0.3)
            after = game.measure(2)
            print("[ measured ] %s server: the player's server frames %.1f/s before one forged join to the other "
                  "address, %.1f/s after" % (build, before["frames_per_s"], after["frames_per_s"]))
            self.assertGreaterEqual(before["frames_per_s"], 18.5, before)
            self.assertGreaterEqual(after["frames_per_s"], 18.5, after)

        # The stranger joins from its own address, again every half second, and sends frames
        # naming the player's slot: the server game's tables keep showing the player's frames,
        # counted at the player's rate.
        forged = stranger_frame(1)
        seconds = 2
        for rate in (100, 1000):
            with self.subTest("frames naming the player's slot", rate=rate):
                joins = stranger.start(server_address, JOIN, rate=2, count=2 * (seconds + 2), seconds=seconds + 2)
                frames = stranger.start(server_address, forged, rate=rate, count=rate * (seconds + 1),
                                        seconds=seconds + 1)
                time.sleep(0.5)
                tables = []
                sampler = threading.Thread(target=lambda: tables.extend(slot_tables(server.mailbox, seconds)))
                sampler.start()
                measured = game.measure(seconds)
                sampler.join()
                for sender in (joins, frames):
                    sender.wait(timeout=20)
                strangers = sum(table[1][1] == forged[:kClientFrameKept] for table in tables)
                print("[ measured ] %s server, the stranger's frames naming slot 1 at %d/s: %d of %d slot tables "
                      "show them; slot 1 counts %.1f frames/s; the player gets %.1f server frames/s"
                      % (build, rate, strangers, len(tables), measured["stored_per_s"], measured["frames_per_s"]))
                self.assertGreater(len(tables), 10, "the server game's tables were read")
                self.assertEqual(strangers, 0, "no table shows the stranger's frame in the player's slot")
                self.assertLessEqual(measured["stored_per_s"], 21.5, "the slot counts the player's frames only")
                self.assertGreaterEqual(measured["stored_per_s"], 18.5, measured)
                self.assertGreaterEqual(measured["frames_per_s"], 18.5, measured)
        game.stop()

    # --- What cannot be told apart, and what the log keeps ------------------------------------

    def test_frame_forged_with_a_joined_players_address_does_not_reach_its_slot(self):
        # The player's bridge proved its address and tags its frames (tests/net/test_proof.py has
        # both builds); the stranger's frame with the player's address has no good tag.
        _, server, (client_host,), stranger = self.internet(1)
        lab.start_all([server])
        self.serve(server)
        client = self.client_joins(client_host, server.host.addresses[0])
        own = client_frame(1, 3)
        client.mailbox.command(CMD_CLIENT_FRAME, own)
        self.assertTrue(lab.wait_for(
            lambda: slot_table(server.mailbox.event()[2])[3][1] == own[:kClientFrameKept], 2.0), "the player's frame")
        forged = stranger_frame(3)
        stranger.send(server.host.addresses[0], forged, [client_host.addresses[0]], count=1)
        time.sleep(0.5)
        self.assertEqual(slot_table(server.mailbox.event()[2])[3], (1, own[:kClientFrameKept]),
                         "the forged frame is dropped")

    def test_a_flood_of_refused_joins_writes_a_handful_of_log_lines(self):
        segment, server, _, stranger = self.internet(0)
        with open(os.path.join(server.directory, "quelmudp.ini"), "w") as handle:
            handle.write(LOG_SETTINGS)
        lab.start_all([server])
        self.serve(server)
        server_address = server.host.addresses[0]
        players = nobody(segment, 10, 8)
        # Eight players the server cannot tell from real ones: joined, and sending client frames.
        stranger.send(server_address, JOIN, players, count=8)
        stranger.play_as(server_address, players)
        path = os.path.join(server.directory, "quelmudp.log")
        with open(path) as handle:
            start_up = handle.read()
        self.assertEqual(stranger.send(server_address, JOIN, nobody(segment, 200, 2), rate=1000, count=4000,
                                       seconds=5), 4000)
        time.sleep(0.5)
        with open(path) as handle:
            text = handle.read()
        self.assertTrue(text.startswith(start_up), "the start-up history stays")
        written = text[len(start_up):].splitlines()
        self.assertLessEqual(len(written), 10, written[:20])


if __name__ == "__main__":
    lab.main()
