"""natlab: homes behind routers that translate addresses (bench/nat.c), on the lab's shaped
internet, and plain UDP endpoints to talk through them.

    internet  198.18.200.0/24  a shaped segment (bench/shaper.c); routers' public addresses on it
    home      a /24 of its own (e.g. 198.18.211.0/24): the router .1, the home's hosts after it

A Router is a namespace of its own with two ports that carry no address of its kernel's (IPv6
and forwarding off too): its NAT process is the only one that speaks on them, so what crosses
it is what the NAT decided, and its counters say why. Everything is made through netlab, and
netlab.cleanup() removes it, the NAT processes included, on every road out.
"""
import collections
import json
import os

import netlab

INTERNET = "198.18.200"


def quiet_host():
    """A host that sends nothing of its own: no IPv6, so no neighbour discovery or router
    solicitation that a router's counters would have to tell from a test's frames."""
    host = netlab.Host()
    host.exec("sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1", "net.ipv6.conf.default.disable_ipv6=1")
    return host


class Router(netlab.Commanded):
    """A home's router: bench/nat.c between the home's own segment (made here, `home_network`,
    the router at .1) and `internet` (a shaped netlab.Segment, the router's public address its
    .`public_octet`). `kind` is "home" or "symmetric"; `idle` the seconds after which an unused
    mapping expires (the NAT's default when None); `forwards` {outside port: home address}.
    Driven one command a line (see bench/nat.c); its life is bounded by `seconds`."""

    BINARY = os.path.join(netlab.BUILD, "bench", "nat")
    label = "nat"

    def __init__(self, internet, public_octet, home_network, kind="home", idle=None, forwards=None,
                 seconds=600):
        if not os.path.exists(self.BINARY):
            raise RuntimeError("no NAT at %s: cmake --build --preset linux builds it" % self.BINARY)
        self.internet = internet
        self.home = netlab.Segment(home_network)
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


# Runs in a host: a UDP socket bound to each of PORTS, and a raw socket that sees every UDP
# datagram arriving at the host as it came (its checksum field as well); ends at the end of its
# input or after SECONDS. One command a line, one answer a line (JSON):
#   send PORT ADDRESS TO_PORT HEX NOCHECK   from the socket of PORT; NOCHECK 1: with no checksum
#   take PORT SECONDS   the first datagram at PORT within SECONDS: [hex, source, source port,
#                       checksum field, whether the checksum is right (or 0)], or null
#   drain               throws away what waits at every socket
#   icmp ADDRESS        one ICMP echo request
AGENT = r"""
import json, os, select, socket, struct, sys, time
ports, seconds = [int(p) for p in sys.argv[1].split(",")], float(sys.argv[2])
end = time.monotonic() + seconds
sockets = {}
for port in ports:
    sockets[port] = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sockets[port].bind(("", port))
raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_UDP)
raw.setblocking(False)
icmp = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
seen = []

def fold(data):
    data += b"\0" * (len(data) % 2)
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return total

def capture():
    while True:
        try:
            packet = raw.recv(65535)
        except BlockingIOError:
            return
        udp = packet[(packet[0] & 15) * 4:]
        length = struct.unpack("!H", udp[4:6])[0]
        udp = udp[:length]
        checksum = struct.unpack("!H", udp[6:8])[0]
        pseudo = packet[12:20] + struct.pack("!BBH", 0, 17, length)
        valid = checksum == 0 or fold(pseudo + udp) == 0xFFFF
        seen.append((socket.inet_ntoa(packet[12:16]), struct.unpack("!HH", udp[:4]), udp[8:], checksum, valid))

def run(words):
    if words[0] == "send":
        s = sockets[int(words[1])]
        s.setsockopt(socket.SOL_SOCKET, getattr(socket, "SO_NO_CHECK", 11), int(words[5]))
        s.sendto(bytes.fromhex(words[4]), (words[2], int(words[3])))
        return "ok"
    if words[0] == "take":
        port = int(words[1])
        if not select.select([sockets[port]], [], [], float(words[2]))[0]:
            return None
        data, (source, source_port) = sockets[port].recvfrom(65535)
        capture()
        for entry in seen:
            if entry[:3] == (source, (source_port, port), data):
                seen.remove(entry)
                return [data.hex(), source, source_port, entry[3], entry[4]]
        return [data.hex(), source, source_port, None, None]
    if words[0] == "drain":
        for s in sockets.values():
            while select.select([s], [], [], 0)[0]:
                s.recv(65535)
        capture()
        del seen[:]
        return "ok"
    if words[0] == "icmp":
        request = struct.pack("!BBHHH", 8, 0, 0, os.getpid() & 0xFFFF, 1) + b"natlab"
        request = request[:2] + struct.pack("!H", 0xFFFF - fold(request)) + request[4:]
        icmp.sendto(request, (words[1], 0))
        return "ok"
    raise ValueError(words[0])

print("READY", flush=True)
buffer = b""
while time.monotonic() < end:
    if not select.select([0], [], [], max(0, end - time.monotonic()))[0]:
        break
    data = os.read(0, 1 << 16)
    if not data:
        break
    buffer += data
    while b"\n" in buffer:
        line, buffer = buffer.split(b"\n", 1)
        try:
            answer = json.dumps(run(line.decode().split()))
        except Exception as error:
            answer = "ERROR %r" % error
        print(answer, flush=True)
"""

Datagram = collections.namedtuple("Datagram", "payload source port checksum valid")


class Agent(netlab.Commanded):
    """Plain UDP in a host: sockets bound to `ports`, sending and taking one datagram at a time,
    with the checksum each arrived with. Its life is bounded by `seconds`."""

    label = "udp agent"

    def __init__(self, host, ports, seconds=300):
        self.host = host
        self._launch_in(host, ["python3", "-c", AGENT, ",".join(str(p) for p in ports), str(seconds)])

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
