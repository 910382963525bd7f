"""Homes behind routers that translate addresses (bench/nat.c), on the lab's shaped
internet, and plain UDP endpoints to talk through them.

    internet  198.18.200.0/24  a shaped segment (bench/shaper.c); routers' public addresses on it
    home      a /24 of its own (e.g. 198.18.211.0/24): the router .1, the home's hosts after it

A Router is a namespace of its own with two ports that carry no address of its kernel's (IPv6
and forwarding off too): its NAT process is the only one that speaks on them, so what crosses
it is what the NAT decided, and its counters say why. Everything is made through lab.hosts,
and its cleanup() removes it, the NAT processes included, on every road out.
"""
import collections
import json
import os

from lab.hosts import BUILD, Commanded, Segment, program, quiet_host

INTERNET = "198.18.200"


class Router(Commanded):
    """A home's router: bench/nat.c between the home's own segment (made here, `home_network`,
    the router at .1) and `internet` (a shaped Segment, the router's public address its
    .`public_octet`). `kind` is "home" or "symmetric"; `idle` the seconds after which an unused
    mapping expires (the NAT's default when None); `forwards` {outside port: home address}.
    Driven one command a line (see bench/nat.c); its life is bounded by `seconds`."""

    BINARY = os.path.join(BUILD, "bench", "nat")
    label = "nat"

    def __init__(self, internet, public_octet, home_network, kind="home", idle=None, forwards=None,
                 seconds=600):
        if not os.path.exists(self.BINARY):
            raise RuntimeError("no NAT at %s: cmake --build --preset linux builds it" % self.BINARY)
        self.internet = internet
        self.home = Segment(home_network)
        self.gateway = home_network + ".1"
        self.public = "%s.%d" % (internet.network, public_octet)
        self.host = quiet_host()
        self.host.exec("sysctl", "-qw", "net.ipv4.ip_forward=0")
        inside, outside = self.host.plug(self.home), self.host.plug(internet)
        options = ["--seconds", str(int(seconds)), "--kind", kind]
        if idle is not None:
            options += ["--idle", str(int(idle))]
        for port, address in sorted((forwards or {}).items()):
            options += ["--forward", "%d=%s" % (port, address)]
        self._launch_in(self.host, [self.BINARY] + options + [inside, self.gateway, outside, self.public])

    def add_host(self, last_octet):
        """A quiet host on the home's network whose default route is this router; returns it."""
        host = quiet_host()
        host.attach(self.home, last_octet)
        host.exec("ip", "route", "add", "default", "via", self.gateway)
        return host

    def mappings(self):
        """The mappings that live: [{"inside": "ADDRESS:PORT", "outside": PORT, "idle": s, "peers": [...]}]."""
        return json.loads(self.command("mappings"))


Datagram = collections.namedtuple("Datagram", "payload source port checksum valid")


class Agent(Commanded):
    """Plain UDP in a host (lab/programs/udp_agent.py): sockets bound to `ports`, sending and
    taking one datagram at a time, with the checksum each arrived with. Its life is bounded by
    `seconds`."""

    label = "udp agent"

    def __init__(self, host, ports, seconds=300):
        self.host = host
        self._launch_in(host, program("udp_agent", ",".join(str(p) for p in ports), seconds))

    def send(self, port, address, to_port, payload, nocheck=False):
        self.command("send %d %s %d %s %d" % (port, address, to_port, payload.hex(), int(nocheck)))

    def take(self, port, seconds):
        """The first datagram that comes to `port` within `seconds`, or None."""
        got = json.loads(self.command("take %d %g" % (port, seconds)))
        return None if got is None else Datagram(bytes.fromhex(got[0]), *got[1:])

    def drain(self):
        self.command("drain")

    def icmp(self, address):
        self.command("icmp %s" % address)
