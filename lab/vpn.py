"""Three homes that reach each other only across a routed, shaped internet, and the
VPNs players already run laid over it: tinc 1.0 in switch mode (a tap device, which carries
broadcasts) and WireGuard through wireguard-go (routed: no broadcasts). Each VPN daemon runs in
its home's namespace with its endpoints on lab addresses only; everything is made through
lab.hosts, and its cleanup() removes it, daemons included, on every road out.

    internet   198.18.200.0/24  a shaped segment (bench/shaper.c): 30 +- 5 ms, 1 % loss
    homes      198.18.201-203.0/24, each a router (.1, forwarding) and a home host (.2)
    tinc       198.19.1.0/24 on each home host's tap device (server .1, home A .2, home B .3)
    WireGuard  198.19.2.0/24 on each home host's tun device, hub (the server) and spokes
"""
import os
import shutil
import stat
import subprocess
import time

from lab.bridges import frame_writer
from lab.hosts import (Segment, Shaper, need_root, program, quiet_host, remove_on_cleanup, scratch_directory, start,
                       unique_name)
from protocol.game_mailbox import client_frame, server_counter, server_frame, slot_counter, slot_entry, wait_for
from protocol.wire import CMD_CLIENT_FRAME, EVT_SERVER_FRAME, EVT_SLOT_TABLE, kClientFrameKept

INTERNET = "198.18.200"
HOME_NETWORKS = ("198.18.201", "198.18.202", "198.18.203")
HOME_LABELS = ("server", "homea", "homeb")  # also the tinc node names: letters only
DELAY_MS, JITTER_MS, LOSS_PERCENT = 30, 5, 1
TINC_OVERLAY = "198.19.1"
WIREGUARD_OVERLAY = "198.19.2"
TINC_PORT = 655
WIREGUARD_PORT = 51820
CARRY_SECONDS = 30         # the most a VPN may take, once started, to carry datagrams both ways
SEARCH_LIST_FILE = "quelmudp.ini"   # the client's search list, in the bridge's current directory


def need_vpn(kind):
    """The reason the lab of `kind` ("tinc" or "wireguard") cannot be made here, or None."""
    reason = need_root()
    if reason:
        return reason
    tools = {"tinc": ("tincd",), "wireguard": ("wireguard-go", "wg")}[kind]
    for tool in tools:
        if shutil.which(tool) is None:
            return "needs %s (tools/install-deps.sh)" % tool
    if not os.path.exists("/dev/net/tun"):
        return "needs /dev/net/tun"
    if not os.path.exists(Shaper.BINARY):
        return "needs the shaper (cmake --build --preset linux)"
    return None


class Home:
    """A home: its host, where the player's bridge and VPN daemon run, and its router."""

    def __init__(self, label, network, host, router, gateway):
        self.label = label
        self.network = network    # the home LAN, e.g. "198.18.201"
        self.host = host
        self.address = network + ".2"
        self.router = router
        self.gateway = gateway    # the router's address on the internet
        self.overlay = None       # the host's address on the VPN, once one is up


class Internet:
    """The three homes and the shaped internet between their routers. A broadcast stays in its
    home: only unicast is routed from home to home."""

    def __init__(self, seed=None, seconds=1800):
        self.segment = Segment(INTERNET, shaped=True)
        self.homes = []
        for number, (label, network) in enumerate(zip(HOME_LABELS, HOME_NETWORKS), start=1):
            lan = Segment(network)
            router = quiet_host()
            router.attach(lan, 1)
            gateway = router.attach(self.segment, number)
            router.exec("sysctl", "-qw", "net.ipv4.ip_forward=1")
            host = quiet_host()
            host.attach(lan, 2)
            host.exec("ip", "route", "add", "default", "via", network + ".1")
            self.homes.append(Home(label, network, host, router, gateway))
        for home in self.homes:
            for other in self.homes:
                if other is not home:
                    home.router.exec("ip", "route", "add", other.network + ".0/24", "via", other.gateway)
        self.shaper = self.segment.start_shaper(seed=seed, seconds=seconds)
        self.shaper.shape(LOSS_PERCENT, 0, DELAY_MS, JITTER_MS)

    @property
    def server(self):
        return self.homes[0]

    @property
    def clients(self):
        return self.homes[1:]

    def describe(self):
        return "internet %s.0/24 (%d +- %d ms, %g %% loss), homes %s" % (
            INTERNET, DELAY_MS, JITTER_MS, LOSS_PERCENT,
            ", ".join("%s %s via %s" % (home.label, home.address, home.gateway) for home in self.homes))


def reachable(host, address, seconds):
    """Whether `host` reaches `address` and hears back within `seconds` (lab/programs/probe.py)."""
    return host.exec(*program("probe", address, seconds), check=False, timeout=seconds + 10).returncode == 0


class _Vpn:
    """What both VPNs share: the overlay's addresses and the wait until it carries datagrams."""

    def __init__(self, internet, overlay):
        self.internet = internet
        self.overlay = overlay
        self.directory = scratch_directory()
        for number, home in enumerate(internet.homes, start=1):
            home.overlay = "%s.%d" % (overlay, number)
        self.setup_seconds = None
        self.daemons = []         # the VPN's processes, one in each home

    def wait_carrying(self, began):
        """Waits until every client home reaches the server over the VPN and the server reaches
        every client; raises with the daemons' logs when it does not within CARRY_SECONDS."""
        deadline = time.monotonic() + CARRY_SECONDS
        server = self.internet.server
        for client in self.internet.clients:
            for source, target in ((client, server), (server, client)):
                left = max(1.0, deadline - time.monotonic())
                if not reachable(source.host, target.overlay, left):
                    raise RuntimeError("%s: %s does not reach %s at %s\n%s" % (
                        self.kind, source.label, target.label, target.overlay, self.logs()))
        self.setup_seconds = time.monotonic() - began

    def logs(self):
        text = []
        for name in sorted(os.listdir(self.directory)):
            if name.endswith(".log"):
                with open(os.path.join(self.directory, name), errors="replace") as handle:
                    text.append("--- %s\n%s" % (name, handle.read()[-3000:]))
        return "\n".join(text)

    def _start(self, home, command):
        log = open(os.path.join(self.directory, home.label + ".log"), "wb")
        with log:
            process = start(command, home.host, stdout=log, stderr=subprocess.STDOUT,
                                   stdin=subprocess.DEVNULL)
        self.daemons.append(process)
        return process


class Tinc(_Vpn):
    """tinc 1.0 in switch mode: every home host's tap device "vpn0" on one Ethernet, the server
    home's daemon the one the others connect to. Keys are made for this run only."""

    kind = "tinc"

    def __init__(self, internet, overlay=TINC_OVERLAY):
        began = time.monotonic()
        super().__init__(internet, overlay)
        server = internet.server
        for home in internet.homes:
            folder = self.folder(home)
            os.makedirs(os.path.join(folder, "hosts"))
            lines = ["Name = %s" % home.label, "Mode = switch", "Interface = vpn0", "AddressFamily = ipv4",
                     "Port = %d" % TINC_PORT]
            if home is not server:
                lines.append("ConnectTo = %s" % server.label)
            self.write(os.path.join(folder, "tinc.conf"), lines)
            self.write(os.path.join(folder, "tinc-up"), [
                "#!/bin/sh", 'ip addr add %s/24 dev "$INTERFACE"' % home.overlay, 'ip link set "$INTERFACE" up'],
                mode=0o755)
            self.write(os.path.join(folder, "hosts", home.label),
                       ["Address = %s" % home.address, "Port = %d" % TINC_PORT])
            # Without a terminal tincd -K asks nothing: the keys go to rsa_key.priv and, public,
            # to hosts/NAME.
            subprocess.run(["tincd", "-c", folder, "-K2048"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, check=True, timeout=60)
        for home in internet.homes:
            with open(os.path.join(self.folder(home), "hosts", home.label)) as handle:
                public = handle.read()
            for other in internet.homes:
                if other is not home:
                    with open(os.path.join(self.folder(other), "hosts", home.label), "w") as handle:
                        handle.write(public)
        for home in internet.homes:
            folder = self.folder(home)
            self._start(home, ["tincd", "-c", folder, "-D", "-d1", "--pidfile=" + os.path.join(folder, "tinc.pid")])
        self.wait_carrying(began)

    def folder(self, home):
        return os.path.join(self.directory, home.label)

    @staticmethod
    def write(path, lines, mode=0o644):
        with open(path, "w") as handle:
            handle.write("\n".join(lines) + "\n")
        os.chmod(path, mode)


class WireGuard(_Vpn):
    """WireGuard through wireguard-go: the server home is the hub, each client home a spoke
    whose one peer is the server, for the whole overlay /24. The server takes from each client
    its overlay address and its home network: a datagram the client sends from its home address
    through the tunnel then arrives as well, as a second peer, rather than being dropped by the
    tunnel before anything could see it."""

    kind = "wireguard"

    def __init__(self, internet, overlay=WIREGUARD_OVERLAY):
        began = time.monotonic()
        super().__init__(internet, overlay)
        keys = {}
        for home in internet.homes:
            private = subprocess.run(["wg", "genkey"], stdout=subprocess.PIPE, check=True, timeout=10,
                                     text=True).stdout.strip()
            public = subprocess.run(["wg", "pubkey"], input=private, stdout=subprocess.PIPE, check=True,
                                    timeout=10, text=True).stdout.strip()
            path = os.path.join(self.directory, home.label + ".key")
            with open(os.open(path, os.O_WRONLY | os.O_CREAT, stat.S_IRUSR | stat.S_IWUSR), "w") as handle:
                handle.write(private + "\n")
            keys[home.label] = (path, public)
        self.interfaces = {}
        if not os.path.isdir("/var/run/wireguard"):
            remove_on_cleanup("/var/run/wireguard", only_if_empty=True)
        for home in internet.homes:
            # The daemons' control sockets share one folder (/var/run/wireguard) across
            # namespaces and runs: each interface is named by this run.
            name = unique_name("w")
            self.interfaces[home.label] = name
            socket_path = "/var/run/wireguard/%s.sock" % name
            remove_on_cleanup(socket_path)
            process = self._start(home, ["env", "WG_PROCESS_FOREGROUND=1", "wireguard-go", "-f", name])
            if not wait_for(lambda: os.path.exists(socket_path) or process.poll() is not None, 10):
                raise RuntimeError("wireguard-go did not start in %s\n%s" % (home.label, self.logs()))
            if process.poll() is not None:
                raise RuntimeError("wireguard-go ended in %s\n%s" % (home.label, self.logs()))
        server = internet.server
        for home in internet.homes:
            command = ["wg", "set", self.interfaces[home.label], "listen-port", str(WIREGUARD_PORT),
                       "private-key", keys[home.label][0]]
            if home is server:
                for client in internet.clients:
                    command += ["peer", keys[client.label][1], "allowed-ips",
                                "%s/32,%s.0/24" % (client.overlay, client.network)]
            else:
                command += ["peer", keys[server.label][1], "allowed-ips", overlay + ".0/24",
                            "endpoint", "%s:%d" % (server.address, WIREGUARD_PORT), "persistent-keepalive", "5"]
            home.host.exec(*command)
            home.host.exec("ip", "addr", "add", home.overlay + "/24", "dev", self.interfaces[home.label])
            home.host.exec("ip", "link", "set", self.interfaces[home.label], "up")
        self.wait_carrying(began)

    def interface(self, home):
        return self.interfaces[home.label]


# --- Playing over a lossy way ------------------------------------------------------------------
# Searching and joining across it are lab.search and lab.join, which try again as a game does.

def play_frames(test, client, server, slot, frames=8, timeout=15.0):
    """Starts the client game's frames (20 a second, as the game sends them) and checks, with
    `test`'s assertions, that `frames` of them reach the server game's table in `slot` and that
    as many of the server's frames reach the client game, byte for byte. Returns the stop
    function of the client's frames, which go on until it is called."""
    stop = frame_writer(client.mailbox, CMD_CLIENT_FRAME, lambda counter: client_frame(counter, slot),
                               limit=2000)
    received = set()          # seqs of the server frames the client game got
    wrong = []

    def enough():
        event = client.mailbox.event()
        if event and event[1] == EVT_SERVER_FRAME and event[0] not in received:
            received.add(event[0])
            sent = server_frame(server_counter(event[2]))
            if event[2][:len(sent)] != sent:
                wrong.append(event[2][:len(sent)].hex())
        table = server.mailbox.event()
        counted = (table is not None and table[1] == EVT_SLOT_TABLE and slot_entry(table[2], slot)[0] >= frames)
        return counted and len(received) >= frames

    try:
        test.assertTrue(wait_for(enough, timeout, step=0.01),
                        "slot %d: %d frames each way (the client game got %d server frames)"
                        % (slot, frames, len(received)))
        test.assertEqual(wrong, [], "the server's frames reach the client game as sent")
        table = server.mailbox.event()[2]
        test.assertEqual(slot_entry(table, slot)[1], client_frame(slot_counter(table, slot), slot)[:kClientFrameKept],
                         "the client game's frames reach the server game's table as sent")
    except BaseException:
        stop()
        raise
    return stop


# --- The search list ---------------------------------------------------------------------------

def write_search_list(directory, entries):
    """The client's search list in `directory`: the hosts, addresses or names, that its search
    asks besides its broadcasts."""
    with open(os.path.join(directory, SEARCH_LIST_FILE), "w") as handle:
        handle.write("[search]\nhosts = %s\n" % ", ".join(entries))


def name_in_hosts(host, name, address):
    """Makes `name` resolve to `address` for what runs in `host`, and keeps every other lookup
    in the lab (lab.hosts.Host.name_service)."""
    host.name_service([(name, address)])
