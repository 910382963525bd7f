"""Homes behind routers that translate addresses with the kernel's own NAT, on the lab's shaped
internet, and plain UDP endpoints to talk through them.

    internet  198.18.200.0/24  a shaped segment (bench/shaper.c); routers' public addresses on it
    home      a /24 of its own (lab.hosts.subnet(), unless one is named): the router .1, the home's
              hosts after it
    RoutedHomes  the three homes of lab.vpn's Internet behind such routers with miniupnpd, no VPN

A Router is a namespace of its own that forwards between its two ports as a Linux home router
does: nft masquerade on the outside port, conntrack letting in only the answers to what went
out (and what a port forward names), everything else from outside dropped and counted. With
`upnp` it runs miniupnpd too, answering UPnP IGD and NAT-PMP on the home side only. Everything
is made through lab.hosts, and its cleanup() removes it, miniupnpd included, on every road out.
"""
import collections
import json
import os
import re
import shutil
import subprocess
import time

from lab.hosts import Commanded, Segment, program, quiet_host, scratch_directory, start
from lab.vpn import DELAY_MS, HOME_NETWORKS, JITTER_MS, LOSS_PERCENT

INTERNET = "198.18.200"
# What a UPnP router reports as its outside address: a string the lab answers with, never a host
# anything sends to. miniupnpd forwards nothing while its outside address is a reserved one, which
# every lab address is, and it refuses a reserved ext_ip too, documentation networks included; so
# this is a routable network just past the lab's. No lab namespace has a route to it: a router has
# none but its two segments, so whatever a home sent there would end at its own router.
REPORTED_NETWORK = "198.20.0"
INSIDE, OUTSIDE = "eth0", "eth1"  # the router's ports, in the order it plugs them
UPNP_PACKAGES = "nftables miniupnpd-nftables miniupnpc (tools/install-deps.sh)"

# The counters the ruleset keeps, by the names stats() gives them. A chain must not be called
# "fwd" (an nft keyword), so none of these names is one either.
COUNTERS = ("outbound", "inbound", "outbound_other", "inbound_other", "refused", "created", "forwarded_in",
            "forwarded_out")

RULESET = """
table inet filter {{
{counters}
    chain miniupnpd {{
    }}
    chain prerouting_miniupnpd {{
    }}
    chain postrouting_miniupnpd {{
    }}
    chain inbound_forwards {{
    }}
    chain input {{
        type filter hook input priority 0; policy accept;
        iifname "{outside}" ct state established,related accept
        iifname "{outside}" counter name refused drop
    }}
    chain forward {{
        type filter hook forward priority 0; policy drop;
        iifname "{inside}" oifname "{outside}" ct state new ct original packets 1 counter name created
        iifname "{inside}" oifname "{outside}" ct status dnat counter name forwarded_out
        iifname "{inside}" oifname "{outside}" meta l4proto udp counter name outbound accept
        iifname "{inside}" oifname "{outside}" counter name outbound_other accept
        iifname "{outside}" oifname "{inside}" ct status dnat counter name forwarded_in
        iifname "{outside}" oifname "{inside}" meta l4proto udp ct state established,related counter name inbound accept
        iifname "{outside}" oifname "{inside}" meta l4proto udp ct status dnat counter name inbound accept
        iifname "{outside}" oifname "{inside}" ct state established,related counter name inbound_other accept
        iifname "{outside}" oifname "{inside}" ct status dnat counter name inbound_other accept
        iifname "{outside}" jump miniupnpd
        iifname "{outside}" counter name refused drop
    }}
    chain prerouting {{
        type nat hook prerouting priority -100; policy accept;
        iifname "{outside}" jump inbound_forwards
        jump prerouting_miniupnpd
    }}
    chain postrouting {{
        type nat hook postrouting priority 100; policy accept;
        jump postrouting_miniupnpd
        oifname "{outside}" masquerade{random}
    }}
}}
"""

MINIUPNPD_CONF = """ext_ifname={outside}
listening_ip={inside}
ext_ip={reported}
http_port=0
enable_natpmp=yes
enable_upnp=yes
secure_mode=yes
system_uptime=no
lease_file={folder}/leases
uuid=4a1f0e2c-6d0b-4c55-9a55-{octet:012d}
upnp_table_name=filter
upnp_nat_table_name=filter
upnp_forward_chain=miniupnpd
upnp_nat_chain=prerouting_miniupnpd
upnp_nat_postrouting_chain=postrouting_miniupnpd
allow 1024-65535 {home}.0/24 1024-65535
deny 0-65535 0.0.0.0/0 0-65535
"""


class Router:
    """A home's router: the kernel forwarding between the home's own segment (made here, on
    `home_network` or else a subnet of its own, the router at .1) and `internet` (a shaped
    Segment, the router's public address its .`public_octet`). `kind` "home" keeps a home port where it is free; "symmetric"
    gives every new flow a random outside port (masquerade fully-random). `idle` is the seconds
    after which an unused mapping expires (the kernel's default when None); `forwards`
    {outside port: home address} forward UDP to the same port at home. With `upnp` it runs
    miniupnpd on its home side, which reports `public_address` (a documentation address, see
    REPORTED_NETWORK) as the router's outside address; miniupnpd's life is bounded by
    `seconds`. With `reported` instead, a stand-in gateway (StandInGateway)
    answers UPnP on the home side with that outside address, one miniupnpd refuses to report
    (100.64.0.0/10, a carrier's NAT, say), and forwards nothing."""

    def __init__(self, internet, public_octet, home_network=None, kind="home", idle=None, forwards=None,
                 seconds=600, upnp=False, reported=None):
        if kind not in ("home", "symmetric"):
            raise ValueError("a router is of kind home or symmetric, not %r" % kind)
        missing = [tool for tool in ("nft", "conntrack") + (("miniupnpd",) if upnp else ()) if not shutil.which(tool)]
        if missing:
            raise RuntimeError("no %s: install %s" % (", ".join(missing), UPNP_PACKAGES))
        self.internet = internet
        self.kind = kind
        self.home = Segment(home_network)
        self.gateway = self.home.address(1)
        self.public = "%s.%d" % (internet.network, public_octet)
        self.public_address = reported or ("%s.%d" % (REPORTED_NETWORK, public_octet) if upnp else None)
        self.host = quiet_host()
        if self.host.plug(self.home) != INSIDE or self.host.plug(internet) != OUTSIDE:
            raise RuntimeError("a router's ports are %s inside and %s outside" % (INSIDE, OUTSIDE))
        self.host.add_address(INSIDE, self.gateway)
        self.host.add_address(OUTSIDE, self.public)
        # Nothing of the router's own should cross: no redirects, no answers from its kernel.
        # Conntrack's accounting tells a flow's first datagram from the next ones sent before
        # any answer, which are as new to conntrack as the first.
        self.host.exec("sysctl", "-qw", "net.ipv4.ip_forward=1", "net.netfilter.nf_conntrack_acct=1", "net.ipv4.conf.all.send_redirects=0",
                       "net.ipv4.conf.%s.send_redirects=0" % INSIDE)
        if idle is not None:
            self.host.exec("sysctl", "-qw", "net.netfilter.nf_conntrack_udp_timeout=%d" % idle,
                           "net.netfilter.nf_conntrack_udp_timeout_stream=%d" % idle)
        ruleset = RULESET.format(counters="".join("    counter %s {\n    }\n" % name for name in COUNTERS),
                                 inside=INSIDE, outside=OUTSIDE,
                                 random=" fully-random" if kind == "symmetric" else "")
        self.nft_apply(ruleset)
        for port, address in sorted((forwards or {}).items()):
            self.nft("add", "rule", "inet", "filter", "inbound_forwards", "udp", "dport", str(port),
                     "dnat", "ip", "to", "%s:%d" % (address, port))
        self.miniupnpd = self._start_miniupnpd(public_octet, self.home.network, seconds) if upnp and not reported else None
        self.standin = StandInGateway(self, reported=reported, seconds=seconds) if reported else None

    def nft(self, *arguments):
        return self.host.exec("nft", *arguments).stdout

    def nft_apply(self, ruleset):
        folder = scratch_directory()
        path = os.path.join(folder, "ruleset.nft")
        with open(path, "w") as handle:
            handle.write(ruleset)
        self.nft("-f", path)

    def _start_miniupnpd(self, public_octet, home_network, seconds):
        folder = scratch_directory()
        conf = os.path.join(folder, "miniupnpd.conf")
        with open(conf, "w") as handle:
            handle.write(MINIUPNPD_CONF.format(outside=OUTSIDE, inside=INSIDE, reported=self.public_address,
                                               folder=folder, octet=public_octet, home=home_network))
        log = open(os.path.join(folder, "miniupnpd.log"), "w")
        self.miniupnpd_log = log.name
        process = start(["timeout", "-s", "KILL", str(int(seconds)), "miniupnpd", "-d", "-f", conf,
                         "-P", os.path.join(folder, "miniupnpd.pid")], self.host, stdout=log, stderr=log)
        log.close()
        # It serves once it listens for SSDP and NAT-PMP on the home side.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and process.poll() is None:
            listening = self.host.exec("ss", "-ulnH").stdout
            if ":5351 " in listening and ":1900 " in listening:
                return process
            time.sleep(0.05)
        raise RuntimeError("miniupnpd did not start: %s" % open(self.miniupnpd_log).read()[-2000:])

    def add_host(self, last_octet):
        """A quiet host on the home's network whose default route is this router; returns it."""
        host = quiet_host()
        host.attach(self.home, last_octet)
        host.exec("ip", "route", "add", "default", "via", self.gateway)
        return host

    def counters(self):
        """{name: packets} of every counter in COUNTERS, since the router started."""
        listed = json.loads(self.nft("-j", "list", "counters", "table", "inet", "filter"))
        return {item["counter"]["name"]: item["counter"]["packets"] for item in listed["nftables"]
                if "counter" in item}

    def stats(self):
        """What the router did, as the kernel counted it: UDP datagrams translated each way
        (answers and forwarded alike), what else it passed (ICMP), what from outside it refused
        (a home router refuses nothing going out), the flows it mapped and those living, what
        crossed its port forwards and UPnP mappings, and what each port's queue dropped before
        any rule saw it; with its kind and the seconds an idle mapping lives."""
        counted = self.counters()
        idle = self.host.exec("sysctl", "-n", "net.netfilter.nf_conntrack_udp_timeout").stdout.strip()
        return {"kind": self.kind, "idle": int(idle),
                "outbound": {"translated": counted["outbound"], "other": counted["outbound_other"]},
                "inbound": {"translated": counted["inbound"], "other": counted["inbound_other"],
                            "refused": counted["refused"]},
                "mappings": {"created": counted["created"], "current": len(self.mappings())},
                "forwards": {"inbound": counted["forwarded_in"], "outbound": counted["forwarded_out"]},
                "port_drops": {"inside": self._rx_dropped(INSIDE), "outside": self._rx_dropped(OUTSIDE)}}

    def _rx_dropped(self, device):
        return json.loads(self.host.exec("ip", "-s", "-j", "link", "show", "dev", device).stdout)[0]["stats64"]["rx"]["dropped"]

    def mappings(self):
        """The mappings that live, one per flow from home as conntrack holds it:
        [{"inside": "ADDRESS:PORT", "outside": PORT, "peer": "ADDRESS:PORT", "idle": s}], `idle`
        the seconds it has left."""
        listed = self.host.exec("conntrack", "-L", "-p", "udp", "-s", self.home.network + ".0/24", check=False).stdout
        found = []
        for line in listed.splitlines():
            original, reply = {}, {}  # each key's first value is the original direction's
            for key, value in re.findall(r"(\w+)=(\S+)", line):
                (reply if key in original else original).setdefault(key, value)
            if reply.get("dst") != self.public or original.get("src") == self.gateway:
                continue  # the router's own flows, or a port forward's
            found.append({"inside": "%s:%s" % (original["src"], original["sport"]), "outside": int(reply["dport"]),
                          "peer": "%s:%s" % (original["dst"], original["dport"]), "idle": int(line.split()[2])})
        return found

    def forget(self):
        """Empties conntrack: what the router let out and what it refused alike (a refused answer
        to the router's own port holds that port against a new mapping for as long as it lives)."""
        self.host.exec("conntrack", "-F", check=False)

    def upnp_mappings(self):
        """The port mappings miniupnpd has made: [{"protocol": "udp", "outside": PORT,
        "inside": "ADDRESS:PORT"}]."""
        listed = self.nft("list", "chain", "inet", "filter", "prerouting_miniupnpd")
        # nft shows the protocol as the IP header's byte at offset 9 (@nh,72,8).
        names = {"0x11": "udp", "0x06": "tcp", "0x6": "tcp"}
        return [{"protocol": names.get(protocol, protocol), "outside": int(outside), "inside": inside}
                for protocol, outside, inside in
                re.findall(r"@nh,72,8 (0x[0-9a-f]+) th dport (\d+) dnat ip to ([\d.]+:\d+)", listed)]


class RoutedHomes:
    """Three homes across the lab's shaped internet, as lab.vpn's Internet has them (its delay,
    jitter and loss, its home networks) but with no VPN: each home one host at .2 behind a
    Router of its own running miniupnpd, the routers' public addresses .10, .11 and .12, the
    server's home first. Players reach another home only through its router's address."""

    ROUTER_OCTETS = (10, 11, 12)

    def __init__(self, seconds=900):
        self.internet = Segment(INTERNET, shaped=True)
        self.routers = []
        self.hosts = []
        for octet, network in zip(self.ROUTER_OCTETS, HOME_NETWORKS):
            router = Router(self.internet, octet, network, upnp=True)
            self.routers.append(router)
            self.hosts.append(router.add_host(2))
        # The hub serves the ports plugged in when it starts: the routers' outside ones.
        self.internet.start_shaper(seconds=seconds).shape(LOSS_PERCENT, 0, DELAY_MS, JITTER_MS)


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


class StandInGateway:
    """A stand-in UPnP gateway (lab/programs/upnp_gateway.py) on `router`'s home side, for the
    answers miniupnpd never gives: `status` is what it says of its connection ("Disconnected":
    a router that reports itself not connected), `leases` "permanent" refuses any lease but 0
    with error 725, `reported` the outside address it reports (by default one of REPORTED_NETWORK,
    as miniupnpd's routers report) as `public_address`. It
    forwards nothing itself; actions() lists what it was asked. Started in the router's
    namespace, so cleanup() ends it; its life is bounded by `seconds`. The router must run no
    miniupnpd of its own.

    `mode` makes it hostile (see upnp_gateway.py): "endless-description", "endless-forwards",
    "hostile-later".
    `delay_ms` holds its SSDP answers back. With `device`, a host of the router's home network,
    it runs there instead, on that host's first address: a device on the LAN that answers as a
    gateway but is none."""

    def __init__(self, router, status="Connected", leases="any", reported=None, seconds=300, mode="normal",
                 delay_ms=0, device=None):
        if device is None and getattr(router, "miniupnpd", None) is not None:
            raise ValueError("a stand-in gateway needs a router without miniupnpd")
        self.public_address = reported or "%s.%s" % (REPORTED_NETWORK, router.public.rsplit(".", 1)[1])
        self.address = device.addresses[0] if device else router.gateway
        self.record = os.path.join(scratch_directory(), "actions")
        open(self.record, "w").close()
        self.process = start(program("upnp_gateway", self.address, self.public_address, status, leases,
                                     self.record, seconds, mode, delay_ms), device or router.host,
                             stdout=subprocess.PIPE, text=True)
        if self.process.stdout.readline().strip() != "serving":
            raise RuntimeError("the stand-in gateway did not start")

    def actions(self):
        """(action, lease or "-", error code or 0) for each action answered, in order."""
        with open(self.record) as handle:
            return [(action, lease, int(error)) for action, lease, error in (line.split() for line in handle)]
