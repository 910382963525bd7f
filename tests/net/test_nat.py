"""The lab's home router (the kernel's NAT, lab.nat): which outside port a home endpoint gets,
which datagrams from the internet it lets in, with what addresses, ports and checksums they cross
it, and that the kernel's counters say exactly what it translated and refused.

One lab for all: the shaped internet with two plain hosts on it (x, y) and four homes behind
routers: a common home router with two hosts, a symmetric one, a server's (UDP 28000 forwarded
to its host) and one whose mappings expire after a few seconds."""
import collections
import os
import shutil
import time
import unittest

import lab
from lab import nat
from protocol.game_mailbox import wait_for
from protocol.wire import GAME_PORT

PORTS = (GAME_PORT, GAME_PORT + 1, GAME_PORT + 2)  # every agent's sockets
SHORT_IDLE = 3
ARRIVAL_SECONDS = 5      # the most a datagram that gets through may take to arrive
NEVER_SECONDS = 0.3      # how long a refused datagram is looked for, after the router counted it
# A forward to a home address with no host behind it: the router asks for its MAC address and,
# with no answer, gives up on it and drops what waited.
ABSENT_FORWARD_PORT, ABSENT_HOST = GAME_PORT + 10, 9

# One datagram through the lab: `sender` sends from its `port` to `to`:`to_port`. Either it
# arrives at `receiver`'s `receiver_port` (by default `to_port`) from `expect`, a (host name,
# port) pair, or the router `to` refuses it, `expect` saying why ("filtered": the port is mapped,
# for other peers; "no_mapping"), and `receiver` (the home host it would have reached, if any)
# takes nothing. The kernel counts both kinds as refused. A port named by a word
# ("other", "p1") is an outside port a router gave: the first time it is seen it must differ
# from every outside port seen at that router before, and later it must be the same.
Step = collections.namedtuple("Step", "what sender port to to_port receiver receiver_port expect nocheck")


def step(what, sender, port, to, to_port, receiver, expect, receiver_port=None, nocheck=False):
    return Step(what, sender, port, to, to_port, receiver, receiver_port, expect, nocheck)


G0, G1, G2 = PORTS
HOME_STEPS = (
    step("the home port is kept where it is free", "h1", G0, "x", G0, "x", ("home", G0)),
    step("a second home host from the same port gets another", "h2", G0, "x", G0, "x", ("home", "other")),
    step("the destination's answer gets in", "x", G0, "home", G0, "h1", ("x", G0)),
    step("and to the second host, at its own port", "x", G0, "home", "other", "h2", ("x", G0), receiver_port=G0),
    step("the same address from another port is filtered", "x", G1, "home", G0, "h1", "filtered"),
    step("another address is filtered", "y", G0, "home", G0, "h1", "filtered"),
    step("an outside port with no mapping is refused", "x", G0, "home", G2, None, "no_mapping"),
    step("a home endpoint keeps its mapping whatever it sends to", "h1", G0, "y", G0, "y", ("home", G0)),
    step("and then hears from there too", "y", G0, "home", G0, "h1", ("y", G0)),
    step("a datagram with no checksum goes out with none", "h1", G2, "x", G0, "x", ("home", G2), nocheck=True),
    step("and one comes in with none", "x", G0, "home", G2, "h1", ("x", G0), nocheck=True),
    step("another port of the address the second host sent to is filtered", "x", G1, "home", "other", "h2",
         "filtered", receiver_port=G0),
)
SYMMETRIC_STEPS = (
    step("a first destination gets a port", "s1", G0, "x", G0, "x", ("symmetric", "p1")),
    step("another address gets another", "s1", G0, "y", G0, "y", ("symmetric", "p2")),
    step("another port of the first address gets another", "s1", G0, "x", G1, "x", ("symmetric", "p3")),
    step("the first destination again has its first port", "s1", G0, "x", G0, "x", ("symmetric", "p1")),
    step("its answer gets in", "x", G0, "symmetric", "p1", "s1", ("x", G0), receiver_port=G0),
    step("another address at that port is filtered", "y", G0, "symmetric", "p1", "s1", "filtered", receiver_port=G0),
    step("another port of the address is filtered", "x", G1, "symmetric", "p1", "s1", "filtered", receiver_port=G0),
    step("the first destination at the second's port is filtered", "x", G0, "symmetric", "p2", "s1", "filtered",
         receiver_port=G0),
    step("the second's answer gets in at its port", "y", G0, "symmetric", "p2", "s1", ("y", G0), receiver_port=G0),
    step("the third's too", "x", G1, "symmetric", "p3", "s1", ("x", G1), receiver_port=G0),
    step("an outside port with no mapping is refused", "x", G0, "symmetric", G2, None, "no_mapping"),
)
FORWARD_STEPS = (
    step("the forwarded port lets in a stranger", "x", G0, "server", G0, "server1", ("x", G0)),
    step("the server's answer leaves from the forwarded port", "server1", G0, "x", G0, "x", ("server", G0)),
    step("and anyone else, from any port", "y", G1, "server", G0, "server1", ("y", G1)),
    step("the server's other ports are mapped as any home's", "server1", G1, "x", G0, "x", ("server", G1)),
    step("which filter as any home's", "y", G0, "server", G1, "server1", "filtered", receiver_port=G1),
    step("a port neither forwarded nor mapped is refused", "x", G0, "server", G2, None, "no_mapping"),
)


@unittest.skipIf(lab.need_root(), lab.need_root())
class Nat(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.exists(lab.Shaper.BINARY):
            raise unittest.SkipTest("needs the shaper (cmake --build --preset linux)")
        if not shutil.which("nft") or not shutil.which("conntrack"):
            raise unittest.SkipTest("needs nft and conntrack (tools/install-deps.sh)")
        internet = lab.Segment(nat.INTERNET, shaped=True)
        cls.addresses, hosts = {}, {}
        for name, octet in (("x", 21), ("y", 22)):
            hosts[name] = lab.quiet_host()
            cls.addresses[name] = hosts[name].attach(internet, octet)
        server_home = cls.server_home = lab.subnet()
        cls.routers = {
            "home": nat.Router(internet, 11),
            "server": nat.Router(internet, 12, server_home, forwards={
                G0: server_home + ".2", ABSENT_FORWARD_PORT: "%s.%d" % (server_home, ABSENT_HOST)}),
            "symmetric": nat.Router(internet, 13, kind="symmetric"),
            "short": nat.Router(internet, 14, idle=SHORT_IDLE),
        }
        for name, router in cls.routers.items():
            cls.addresses[name] = router.public
        for name, router, octet in (("h1", "home", 2), ("h2", "home", 3), ("server1", "server", 2),
                                    ("s1", "symmetric", 2), ("e1", "short", 2)):
            hosts[name] = cls.routers[router].add_host(octet)
            cls.addresses[name] = hosts[name].addresses[0]
        cls.shaper = internet.start_shaper(seconds=600)
        cls.agents = {name: nat.Agent(host, PORTS) for name, host in hosts.items()}

    @classmethod
    def tearDownClass(cls):
        lab.cleanup()

    def setUp(self):
        for agent in self.agents.values():
            agent.drain()

    def counters(self, router):
        stats = self.routers[router].stats()
        flat = {}
        for direction in ("mappings", "forwards", "outbound", "inbound", "port_drops"):
            flat.update(("%s.%s" % (direction, key), value) for key, value in stats[direction].items())
        return flat

    def wait_count(self, router, key, before, seconds=ARRIVAL_SECONDS):
        """Waits until the router's counter `key` has moved past `before`; returns its value."""
        value = [before]

        def moved():
            value[0] = self.counters(router)[key]
            return value[0] > before
        wait_for(moved, seconds, step=0.02)
        return value[0]

    def play(self, steps, names):
        """Plays `steps`; returns what each router was seen to do: {router: Counter of
        "outbound", "inbound" and refusal counters}, and `names` filled with the ports named."""
        done = collections.defaultdict(collections.Counter)
        seen_ports = collections.defaultdict(set)
        for number, s in enumerate(steps):
            with self.subTest(s.what):
                payload = b"step %d: %s" % (number, s.what.encode())
                to_port = names.get(s.to_port, s.to_port)
                self.assertIsInstance(to_port, int, "the step's port %r is named before it is used" % (s.to_port,))
                receiver_port = s.receiver_port or to_port
                if isinstance(s.expect, str):
                    key = "inbound.refused"
                    before = self.counters(s.to)[key]
                    self.agents[s.sender].send(s.port, self.addresses[s.to], to_port, payload)
                    self.assertEqual(self.wait_count(s.to, key, before), before + 1, "the router counts it")
                    done[s.to][s.expect] += 1
                    if s.receiver:
                        self.assertIsNone(self.agents[s.receiver].take(receiver_port, NEVER_SECONDS))
                    continue
                self.agents[s.sender].send(s.port, self.addresses[s.to], to_port, payload, nocheck=s.nocheck)
                got = self.agents[s.receiver].take(receiver_port, ARRIVAL_SECONDS)
                self.assertIsNotNone(got, "it arrives")
                self.assertEqual(got.payload, payload)
                source, port = s.expect
                self.assertEqual(got.source, self.addresses[source])
                if isinstance(port, str):
                    if port not in names:
                        self.assertNotIn(got.port, seen_ports[source], "a port of its own")
                        names[port] = got.port
                    port = names[port]
                self.assertEqual(got.port, port)
                if source in self.routers:
                    seen_ports[source].add(got.port)
                self.assertTrue(got.valid, "the checksums are right after the translation")
                self.assertEqual(got.checksum == 0, s.nocheck, "a checksum of 0 (none) stays 0, and only that")
                router = s.to if s.to in self.routers else source
                done[router]["outbound" if router == source else "inbound"] += 1
        return done

    def assert_counted(self, router, before, done, created):
        after = self.counters(router)
        change = {key: after[key] - before[key] for key in after}
        want = done[router]
        self.assertEqual(change["outbound.translated"], want["outbound"], change)
        self.assertEqual(change["inbound.translated"], want["inbound"], change)
        self.assertEqual(change["inbound.refused"], want["filtered"] + want["no_mapping"], change)
        self.assertEqual((change["mappings.created"], after["mappings.current"]), (created, created), change)
        return after

    def test_a_home_router_keeps_ports_and_lets_in_only_what_was_asked_for(self):
        before = self.counters("home")
        names = {}
        done = self.play(HOME_STEPS, names)
        self.assertNotEqual(names.get("other"), G0)
        # The kernel keeps a mapping a flow: h1's port 28000 towards x and towards y are two.
        self.assert_counted("home", before, done, created=4)
        h1 = "%s:%d" % (self.addresses["h1"], G0)
        peers = sorted(m["peer"] for m in self.routers["home"].mappings() if m["inside"] == h1)
        self.assertEqual(peers, ["%s:%d" % (self.addresses[n], G0) for n in ("x", "y")])

    def test_a_symmetric_router_gives_each_destination_a_port_of_its_own(self):
        before = self.counters("symmetric")
        names = {}
        done = self.play(SYMMETRIC_STEPS, names)
        self.assertEqual(len({names["p1"], names["p2"], names["p3"]}), 3, names)
        self.assert_counted("symmetric", before, done, created=3)

    def test_a_forwarded_port_reaches_the_server_from_anyone(self):
        before = self.counters("server")
        done = self.play(FORWARD_STEPS, {})
        self.assert_counted("server", before, done, created=1)
        change = {key: self.counters("server")[key] - before[key] for key in ("forwards.inbound", "forwards.outbound")}
        self.assertEqual((change["forwards.inbound"], change["forwards.outbound"]), (2, 1))

        # A forward to a home address that no host answers ARP for: what came crosses the
        # forward, and the router gives the address up as unreachable.
        forwarded = self.counters("server")["forwards.inbound"]
        absent = "%s.%d" % (self.server_home, ABSENT_HOST)
        self.agents["x"].send(G0, self.addresses["server"], ABSENT_FORWARD_PORT, b"nobody home")
        self.assertEqual(self.wait_count("server", "forwards.inbound", forwarded), forwarded + 1)
        neighbour = lambda: self.routers["server"].host.exec("ip", "neigh", "show", absent).stdout
        self.assertTrue(wait_for(lambda: "FAILED" in neighbour(), 10, step=0.1), neighbour())

    def test_an_idle_mapping_expires_and_then_refuses(self):
        before = self.counters("short")
        names = {}
        done = self.play((
            step("a home endpoint is mapped", "e1", G0, "x", G0, "x", ("short", G0)),
            step("and hears back", "x", G0, "short", G0, "e1", ("x", G0)),
        ), names)
        self.assert_counted("short", before, done, created=1)
        self.assertTrue(wait_for(lambda: self.counters("short")["mappings.current"] == 0, SHORT_IDLE + 10),
                        "the mapping expires")
        self.play((
            step("once expired, the answer is refused", "x", G0, "short", G0, "e1", "no_mapping"),
            step("and the next datagram out maps again", "e1", G0, "x", G0, "x", ("short", G0)),
        ), names)
        self.assertEqual(self.counters("short")["mappings.created"] - before["mappings.created"], 2)

    def test_what_is_not_udp_or_cannot_cross_is_handled_as_a_home_router_does(self):
        # (what, how, the datagram x takes (payload) or None, the change of each counter that moves)
        far = lab.subnet() + ".5"   # a network no segment has
        cases = (
            ("an ICMP echo out is translated, its answer let in",
             lambda: self.agents["h1"].icmp(self.addresses["x"]), None,
             {"outbound.other": 1, "inbound.other": 1, "mappings.created": 1}),
            ("an ICMP echo in is refused",
             lambda: self.agents["x"].icmp(self.addresses["home"]), None, {"inbound.refused": 1}),
            ("a datagram in two fragments crosses whole",
             lambda: self.agents["h1"].send(G1, self.addresses["x"], G0, b"f" * 2000), b"f" * 2000,
             {"outbound.translated": 1, "mappings.created": 1}),
            ("a destination off the internet segment is not routed",
             lambda: self.agents["h1"].send(G0, far, G0, b"far"), None, {}),
            ("the router's own public address is not turned back home",
             lambda: self.agents["h1"].send(G0, self.addresses["home"], G0, b"hairpin"), None, {}),
        )
        for what, send, payload, change in cases:
            with self.subTest(what):
                before = self.counters("home")
                send()
                wait_for(lambda: all(self.counters("home")[key] >= before[key] + count
                                     for key, count in change.items()), ARRIVAL_SECONDS, step=0.02)
                got = self.agents["x"].take(G0, NEVER_SECONDS if payload is None else ARRIVAL_SECONDS)
                after = self.counters("home")
                moved = {key: after[key] - before[key] for key in after if after[key] != before[key]
                         and key != "mappings.current"}
                self.assertEqual(moved, change)
                self.assertEqual(None if got is None else got.payload, payload)

if __name__ == "__main__":
    lab.main()
