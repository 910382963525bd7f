#!/usr/bin/env python3
"""A whole LAN game of QUELM on this one machine.

Three hosts, each a network namespace of the demo's own, on one switched segment; a bridge on
each with quelmctl as its game: one serves, two join by search as slots 1 and 2. They exchange
frames for about ten seconds while the demo shows, as a transcript, what every bridge and game
prints. It reads the three FDE.BIN files as they change to count the frames going each way and
to time each client frame from the client game writing it to the server game's slot table
(the frames carry the time they were written). At the end every game goes idle, each bridge
gets the quit command, and the demo checks that nothing is left running before it removes
what it made. Ctrl+C, SIGTERM and SIGHUP remove it all too.

    python3 -m tools.demo [--platform linux|windows|mixed] [--net lan|vpn|internet] [--no-search-list]
                          [--seconds N] [--transcript DIR]          # from the repository's root

linux    build/linux/quelmudp; the bridge launches quelm.exe, a link to build/linux/tools/quelmctl
         in its directory, and the game's lines come on the bridge's standard output.
windows  build/windows/quelmudp.exe under Wine, one Xvfb display each. A game that a windowed
         Wine program launches gets no standard output, so the demo itself runs the game beside
         each bridge, in its directory and namespace, with the command line the bridge would
         use: wine quelmctl.exe -tcpip -tcprate20 OPTIONS. Titles are read from the windows;
         the panels (the status lines) are saved as pictures in the transcript folder.
mixed    the server as in windows; the clients as in linux, but client 2's game is quelmctl.exe,
         copied as quelm.exe, which its Linux bridge starts through Wine itself (the file begins
         with MZ), in a Wine prefix of that bridge's own.

--net vpn puts the three hosts in three homes instead, whose routers meet across a routed
internet of 30 +- 5 ms and 1 % loss (bench/shaper.c), and the players over WireGuard
(wireguard-go, in each home's namespace; lab/vpn.py). A routed VPN carries no
broadcast, so by default each client's directory gets a search list, quelmudp.ini naming the
server's VPN address, and the client game searches; a bridge that reads no search list finds
nothing, and the demo then starts that client again joining by the address, and says which way
each client came in. --no-search-list joins by the address from the start.

--net internet puts them in three homes across the same internet with no VPN, each behind a
router of the kernel's own NAT running miniupnpd (lab/nat.py). The server's bridge reads
open_router_port = yes and gets UDP 28000 forwarded; each client reads what a player behind a
plain router needs: send_from_game_port = yes and a search list naming the server. Its address
is the server router's address on the lab's internet: the public address the bridge shows is
the one miniupnpd reports, a string that nothing in the lab may send to.

Needs root (the hosts are network namespaces). Every address is in 198.18.0.0/15 and nothing is
sent from the machine's own namespace. Exit status 0 when both clients joined, frames went
both ways and the bridges quit cleanly; 1 otherwise; 130 and the like after a signal.
"""
import argparse
import collections
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time

import lab
from lab import nat, vpn
from lab.stats import quantile
from protocol import wire
from protocol.game_mailbox import FrameCounter, client_stamp, parse_block, server_stamp, slot_entry

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

NETWORK = "198.18.60"
TITLE = "QUELM for TCP/IP"
CLIENT_SLOTS = (1, 2)
JOIN_ALLOWANCE = 0.5       # seconds a client game may spend searching and joining
SERVER_MARGIN = 3.5        # the server game outlasts the clients' by this much
POLL_STEP = 0.002          # how often the mailboxes are read
TAIL_STEP = 0.05           # how often the outputs are read
WINE_TOOLS = ("wine", "Xvfb", "xdotool", "xwininfo", "import")
WINE_ENVIRONMENT = ["WINEDEBUG=-all", "WINEDLLOVERRIDES=mscoree,mshtml="]
NETS = ("lan", "vpn", "internet")
# What the players of --net internet write, as the README has a player behind a home router
# write it: the server one line, each client the port it sends from and where to search. Every
# bridge logs, so that the server's router line can be read back whichever build draws it.
LOG_SETTINGS = "[log]\nfile = quelmudp.log\n"
SERVER_SETTINGS = "[network]\nopen_router_port = yes\n" + LOG_SETTINGS
CLIENT_SETTINGS = "[network]\nsend_from_game_port = yes\n[search]\nhosts = %s\n" + LOG_SETTINGS
# How long the server's router may take to forward its port after the bridge serves: the bridge
# waits a second for each kind of device before NAT-PMP, and Wine is slower.
FORWARD_ALLOWANCE = 15.0
# What a client game spends on a search that finds nothing (quelmctl tries five times, 1.5 s
# each) and the demo on starting it again by the address: the server plays on that much longer.
SEARCH_FALLBACK_ALLOWANCE = 10.0

# What one player runs: the build of its bridge and of its game (quelmctl), and who starts the
# game: the bridge, or the demo beside it (a game that a windowed Wine program launches gets no
# standard output to show).
Seat = collections.namedtuple("Seat", "bridge game starter")
LINUX = Seat("linux", "linux", "bridge")
WINDOWS = Seat("windows", "windows", "demo")
WINE_GAME = Seat("linux", "windows", "bridge")
# The server's seat, then slot 1's and slot 2's.
PLATFORMS = {"linux": (LINUX, LINUX, LINUX), "windows": (WINDOWS, WINDOWS, WINDOWS),
             "mixed": (WINDOWS, LINUX, WINE_GAME)}
PRESETS = {"linux": lab.BUILD, "windows": lab.BUILD_WINDOWS}


def game_start_allowance(seat):
    """Seconds more than a Linux bridge's own game takes that the game of `seat` may take to
    begin: Wine starting it beside a Wine bridge that already runs, or a Linux bridge starting it
    as the first Windows program of its prefix, when Wine's server and services start with it
    (1.3 s on an idle machine of 2 cores, over 4 s with a build beside it)."""
    if seat.game != "windows":
        return 0.0
    return 1.0 if seat.bridge == "windows" else 4.0


# --- Leaving nothing behind ----------------------------------------------------------------

def _quiet_signals():
    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, signal.SIG_IGN)


def tidy():
    """Ends every process the demo started and removes its namespaces and folders. Signals are
    ignored from here on: a second Ctrl+C must not cut the removal short."""
    _quiet_signals()
    lab.cleanup()
    for name in lab.leftover_namespaces():
        lab.remove_namespace(name)


def _on_signal(number, frame):
    _quiet_signals()
    print("\ndemo: stopped by %s: removing its namespaces and processes" % signal.Signals(number).name,
          file=sys.stderr, flush=True)
    tidy()
    raise SystemExit(128 + number)


# --- The transcript ------------------------------------------------------------------------

class Transcript:
    def __init__(self, directory):
        self.directory = directory
        os.makedirs(directory, exist_ok=True)
        self.file = open(os.path.join(directory, "transcript.txt"), "w")
        self.start = time.monotonic()

    def line(self, who, text, when=None):
        line = "%7.3f  %-8s  %s" % ((time.monotonic() if when is None else when) - self.start, who, text)
        print(line, flush=True)
        self.file.write(line + "\n")
        self.file.flush()

    def note(self, text):
        self.line("demo", text)

    def plain(self, text=""):
        print(text, flush=True)
        self.file.write(text + "\n")
        self.file.flush()


class Tail:
    """New whole lines of a growing file."""

    def __init__(self, path):
        self.path = path
        self.offset = 0
        self.rest = b""

    def lines(self):
        try:
            with open(self.path, "rb") as handle:
                handle.seek(self.offset)
                data = handle.read()
        except OSError:
            return []
        self.offset += len(data)
        data = self.rest + data
        *complete, self.rest = data.split(b"\n")
        return [line.decode(errors="replace").rstrip("\r") for line in complete]


# --- What the mailboxes show ---------------------------------------------------------------

def now_ms():
    """Milliseconds of CLOCK_MONOTONIC cut to 32 bits: the Linux games' clock."""
    return int(time.monotonic() * 1000) & 0xFFFFFFFF


def signed(value):
    value &= 0xFFFFFFFF
    return value - (1 << 32) if value >= 1 << 31 else value


class Flow:
    """Frames of one stream as they are seen: how many, over what time, and how late."""

    def __init__(self):
        self.frames = 0
        self.first = None        # when the first was seen, and the count then
        self.frames_at_first = 0
        self.last = None
        self.delays = []         # raw: seen (our clock) minus the stamp (the writer's clock)

    def add(self, count, when):
        self.frames += count
        if self.first is None:
            self.first = when
            self.frames_at_first = self.frames
        self.last = when

    def rate(self):
        if self.first is None or self.last <= self.first:
            return 0.0
        return (self.frames - self.frames_at_first) / (self.last - self.first)


class Watcher:
    """Reads the three FDE.BIN files every couple of milliseconds: the server game's frames in
    its command block, the slot tables it gets; each client game's frames and the events it
    gets. Frame counts come from the seq steps and the slot counts (a FrameCounter), so an event
    overwritten between two reads is still counted."""

    def __init__(self, server_box, client_boxes):
        self.server = server_box
        self.clients = client_boxes   # {slot: Mailbox}
        self.server_sent = Flow()
        self.slots = {slot: Flow() for slot in client_boxes}
        self.client_sent = {slot: Flow() for slot in client_boxes}
        self.received = {slot: Flow() for slot in client_boxes}
        self.found = {}
        self.connected = {}
        self.frames = FrameCounter()   # keys: (file, block), and ("slot", slot) for the slot table
        for slot in client_boxes:
            self.frames.step(("slot", slot), 0)   # the server's mailbox is new: its slots count from 0

    def _step(self, key, data, offset):
        """(code, payload, frames since the last read) of the block at `offset`."""
        seq, code, payload = parse_block(data, offset)
        return code, payload, self.frames.step(key, seq)

    def poll(self):
        when = time.monotonic()
        ms = now_ms()
        data = self.server.snapshot()
        if data:
            code, payload, steps = self._step(("server", 0), data, wire.kCommandBlockOffset)
            if code == wire.CMD_SERVER_FRAME and steps:
                self.server_sent.add(steps, when)
                self.server_sent.delays.append(signed(ms - server_stamp(payload)))
            code, payload, steps = self._step(("server", 1), data, wire.kEventBlockOffset)
            if code == wire.EVT_SLOT_TABLE:
                for slot in self.slots:
                    count, head = slot_entry(payload, slot)
                    moved = self.frames.step(("slot", slot), count)
                    if not moved:
                        continue
                    self.slots[slot].add(moved, when)
                    self.slots[slot].delays.append(signed(ms - client_stamp(head)))
        for slot, box in self.clients.items():
            data = box.snapshot()
            if not data:
                continue
            code, payload, steps = self._step((slot, 0), data, wire.kCommandBlockOffset)
            if code == wire.CMD_CLIENT_FRAME and steps:
                self.client_sent[slot].add(steps, when)
                self.client_sent[slot].delays.append(signed(ms - client_stamp(payload)))
            code, payload, steps = self._step((slot, 1), data, wire.kEventBlockOffset)
            if code == wire.EVT_SERVER_FRAME and steps:
                self.received[slot].add(steps, when)
                self.received[slot].delays.append(signed(ms - server_stamp(payload)))
            elif code == wire.EVT_FOUND:
                self.found.setdefault(slot, socket.inet_ntoa(payload[:4]))
            elif code == wire.EVT_CONNECTED:
                self.connected.setdefault(slot, when)

    def replace_client(self, slot, box):
        """Reads the client of `slot` from another FDE.BIN from now on (its bridge was started
        again); what it counted so far stays."""
        self.clients[slot].close()
        self.clients[slot] = box
        self.frames.forget(lambda key: key[0] == slot)

    def close(self):
        self.server.close()
        for box in self.clients.values():
            box.close()


def clock_offset(flow, same_clock):
    """How far the writer's clock is behind ours, in ms. The Linux games read the same
    CLOCK_MONOTONIC; Wine's timeGetTime has a base of its own, so it is measured: a frame is
    seen in its command block at most a read step after it was stamped."""
    if same_clock or not flow.delays:
        return 0
    return min(flow.delays)


def latency(flow, offset):
    """Delays of a flow with the writer's clock offset taken out; obviously broken samples
    (a torn read, a clock far off) are left out."""
    return sorted(d - offset for d in flow.delays if 0 <= d - offset < 5000)


# --- The players ---------------------------------------------------------------------------

class Player:
    """A host, its bridge and its game, and what the demo has read of their output."""

    def __init__(self, label, slot, options, seat):
        self.label = label
        self.slot = slot
        self.options = options
        self.seat = seat
        self.host = None
        self.address = None
        self.bridge = None
        self.tails = []
        self.game = None          # the game process, when the demo runs it itself
        self.game_lines = []
        self.titles = []
        self.exit_status = None

    @property
    def wine_bridge(self):
        return self.seat.bridge == "windows"

    @property
    def wine_game(self):
        return self.seat.game == "windows"

    @property
    def uses_wine(self):
        return self.wine_bridge or self.wine_game

    def game_said(self, text):
        return any(line.startswith(text) for line in self.game_lines)


class WineGameBridge(lab.Bridge):
    """A Linux bridge whose game is the Windows build, quelmctl.exe as quelm.exe in its
    directory, which it starts through Wine itself, in a Wine prefix of its own."""

    def __init__(self, host, arguments):
        super().__init__(host, arguments, game=False)
        shutil.copy(os.path.join(lab.BUILD_WINDOWS, "tools", "quelmctl.exe"),
                    os.path.join(self.directory, "quelm.exe"))
        self.prefix = lab.wine_prefix(os.path.join(self.directory, "prefix"))

    def environment(self):
        # No DISPLAY: the game is a console program, and Wine must not reach the user's own.
        return ["env", "-u", "DISPLAY", "WINEPREFIX=" + self.prefix] + WINE_ENVIRONMENT

    def command(self):
        return self.environment() + super().command()


class TitleWatch(threading.Thread):
    """Reads the title of each Windows bridge's window every tenth of a second, from a thread
    of its own so that the mailboxes are still read on time. A title that stands for less than
    that may not show."""

    def __init__(self, players, deadline):
        super().__init__(daemon=True)
        self.players = players
        self.deadline = deadline
        self.stop = threading.Event()
        self.changes = []         # (player, title), in order
        self.lock = threading.Lock()

    def run(self):
        windows = {}
        last = {}
        while not self.stop.is_set() and time.monotonic() < self.deadline:
            for player in self.players:
                display = player.bridge.display
                if player not in windows:
                    windows[player] = player.bridge.window()
                    if not windows[player]:
                        del windows[player]
                        continue
                title = lab.run("env", "DISPLAY=" + display, "xdotool", "getwindowname", windows[player],
                                check=False, timeout=5).stdout.strip()
                if title and title != last.get(player):
                    last[player] = title
                    with self.lock:
                        self.changes.append((time.monotonic(), player, title))
            self.stop.wait(0.1)

    def take(self):
        with self.lock:
            changes, self.changes = self.changes, []
        return changes


class Demo:
    def __init__(self, platform, seconds, directory, net="lan", search_list=True):
        self.platform = platform
        self.net = net
        self.search_list = net != "lan" and search_list
        seats = PLATFORMS[platform]
        self.seconds = seconds
        self.transcript = Transcript(directory)
        self.client_duration = seconds + JOIN_ALLOWANCE
        # The server game must outlast the client game that begins last.
        self.server_margin = SERVER_MARGIN + max(game_start_allowance(seat) for seat in seats[1:])
        if self.search_list:
            self.server_margin += SEARCH_FALLBACK_ALLOWANCE
        self.vpn = None
        self.routers = []         # on the internet without a VPN: the homes' routers, server's first
        self.router = {}          # what came of the server's router port: its line, the forward
        self.joined_by = {}       # slot -> how its client came in, across the internet
        self.server_duration = self.client_duration + self.server_margin
        self.players = [Player("server", None, ["-serve", "-duration=%g" % self.server_duration], seats[0])]
        for slot, seat in zip(CLIENT_SLOTS, seats[1:]):
            self.players.append(Player("client%d" % slot, slot,
                                       ["-join", "-slot=%d" % slot, "-duration=%g" % self.client_duration], seat))
        self.server = self.players[0]
        self.clients = self.players[1:]
        self.wine = any(p.uses_wine for p in self.players)
        self.watcher = None
        self.titles = None
        self.last_tail = 0.0
        self.problems = []

    # -- following what happens

    def follow(self):
        """One round of reading: the mailboxes always, the outputs and titles now and then."""
        if self.watcher:
            self.watcher.poll()
        if time.monotonic() - self.last_tail < TAIL_STEP:
            return
        self.last_tail = time.monotonic()
        if self.titles:
            for when, player, title in self.titles.take():
                player.titles.append(title)
                self.transcript.line(player.label, "Title: " + title, when)
        for player in self.players:
            for tail in player.tails:
                for line in tail.lines():
                    if line.startswith("game: "):
                        player.game_lines.append(line[len("game: "):])
                    elif line.startswith("Title: "):
                        player.titles.append(line[len("Title: "):])
                    self.transcript.line(player.label, line)

    def follow_until(self, predicate, timeout, every=0.0):
        """Follows until `predicate()` holds or `timeout` seconds pass; returns whether it held.
        A costly predicate is asked only `every` seconds."""
        deadline = time.monotonic() + timeout
        asked = 0.0
        while time.monotonic() < deadline:
            self.follow()
            if time.monotonic() - asked >= every:
                asked = time.monotonic()
                if predicate():
                    return True
            time.sleep(POLL_STEP)
        self.follow()
        return bool(predicate())

    # -- the network

    def make_hosts(self):
        if self.net == "vpn":
            self.make_homes()
            return
        if self.net == "internet":
            self.make_routed_homes()
            return
        _, hosts = lab.lan(len(self.players), network=NETWORK, default_route=[p.wine_bridge for p in self.players])
        for player, host in zip(self.players, hosts):
            player.host = host
            player.address = host.addresses[0]
        self.transcript.note("three hosts in network namespaces on one switched segment %s.0/24: %s" % (
            NETWORK, ", ".join("%s %s" % (p.label, p.address) for p in self.players)))

    def make_homes(self):
        """The players in three homes across the shaped internet, over WireGuard; the clients
        join by the server's VPN address unless a search list is to find it."""
        internet = vpn.Internet()
        self.transcript.note("three homes, each a host behind a router of its own: " + internet.describe())
        self.vpn = vpn.WireGuard(internet)
        for player, home in zip(self.players, internet.homes):
            player.host = home.host
            player.address = home.overlay
        self.transcript.note("WireGuard (wireguard-go) in every home, the server's the hub, carrying datagrams "
                             "%.1f s after its start: %s" % (self.vpn.setup_seconds, ", ".join(
                                 "%s %s" % (p.label, p.address) for p in self.players)))
        if not self.search_list:
            for player in self.clients:
                self.join_by_address(player)

    def make_routed_homes(self):
        """The players in three homes across the shaped internet, each behind a kernel router
        with miniupnpd, no VPN; the clients reach the server through its router's address."""
        homes = nat.RoutedHomes()
        self.routers = homes.routers
        for player, host in zip(self.players, homes.hosts):
            player.host = host
            player.address = host.addresses[0]
        self.server.address = self.routers[0].public
        self.transcript.note("three homes across the internet %s.0/24 (%d +- %d ms, %g %% loss), no VPN, each host "
                             "behind a kernel router with miniupnpd: %s" % (
                                 nat.INTERNET, vpn.DELAY_MS, vpn.JITTER_MS, vpn.LOSS_PERCENT, ", ".join(
                                     "%s %s via %s" % (p.label, p.host.addresses[0], r.public)
                                     for p, r in zip(self.players, self.routers))))
        if not self.search_list:
            for player in self.clients:
                self.join_by_address(player)

    def await_forward(self):
        """Waits for the server's router to forward its port, before any client sends: an answer
        that reaches the router's port 28000 before the forward would hold that port against the
        forward for as long as conntrack remembers it. Notes the line the bridge logged."""
        router = self.routers[0]
        allowance = FORWARD_ALLOWANCE * (2 if self.server.wine_bridge else 1)
        if not self.follow_until(lambda: router.upnp_mappings(), allowance, every=0.25):
            raise DemoFailed("the server's router forwarded nothing within %g s" % allowance)
        self.router["forward"] = router.upnp_mappings()
        said = lab.wait_for(lambda: [line for line in self.log_lines(self.server) if line.startswith("Router: ")], 5)
        self.router["said"] = said[0] if said else None
        self.transcript.note("server: its router forwards %s (miniupnpd); the bridge said: %s; the clients reach it "
                             "at the router's own address on the internet, %s, never at the public address the "
                             "router reports" % (", ".join("%s %d to %s" % (m["protocol"].upper(), m["outside"],
                                                                            m["inside"])
                                                           for m in self.router["forward"]),
                                                 self.router["said"] or "nothing", self.server.address))

    @staticmethod
    def log_lines(player):
        """The bridge's log lines without their time stamps."""
        try:
            with open(os.path.join(player.bridge.directory, "quelmudp.log"), errors="replace") as handle:
                return [line[24:].rstrip("\r\n") for line in handle]
        except OSError:
            return []

    def join_by_address(self, player):
        player.options = ["-join=" + self.server.address if option == "-join" else option
                          for option in player.options]

    def make_bridge(self, player):
        if player.wine_bridge:
            player.bridge = lab.WineBridge(player.host, player.options)
            shutil.copy(os.path.join(lab.BUILD_WINDOWS, "tools", "quelmctl.exe"), player.bridge.directory)
        elif player.wine_game:
            player.bridge = WineGameBridge(player.host, player.options)
        else:
            player.bridge = lab.Bridge(player.host, player.options)
        if self.net == "internet":
            settings = SERVER_SETTINGS if player is self.server else CLIENT_SETTINGS % self.server.address
            with open(os.path.join(player.bridge.directory, vpn.SEARCH_LIST_FILE), "w") as handle:
                handle.write(settings)
            self.transcript.note("%s: %s in the bridge's directory: %s" % (
                player.label, vpn.SEARCH_LIST_FILE, "; ".join(settings.splitlines())))
        elif self.search_list and player is not self.server and "-join" in player.options:
            vpn.write_search_list(player.bridge.directory, [self.server.address])
            self.transcript.note("%s: %s in the bridge's directory: [search] hosts = %s" % (
                player.label, vpn.SEARCH_LIST_FILE, self.server.address))

    # -- Linux bridges

    def start_linux(self, player):
        player.tails = [Tail(player.bridge.stdout_path), Tail(player.bridge.stderr_path)]
        player.bridge.start()
        self.transcript.note("%s: quelmudp %s (its game: %s)" % (
            player.label, " ".join(player.options),
            "quelm.exe, a copy of quelmctl.exe, which it starts through Wine in a prefix of its own"
            if player.wine_game else "quelm.exe -> quelmctl"))

    # -- Windows bridges

    def start_windows_bridges(self, players):
        """Starts them all at once, since Wine takes seconds to bring each up."""
        for player in players:
            player.bridge.start()
            self.transcript.note("%s: wine quelmudp.exe %s (display %s)" % (
                player.label, " ".join(player.options), player.bridge.display))
        self.titles = TitleWatch(players, time.monotonic() + 600)
        self.titles.start()
        for player in players:
            if not self.windows_bridge_up(player, 30):
                # Seen now and then in a long run of tests, cause not found: a bridge that is
                # otherwise up within seconds is not after 30 s. Wine's errors go into the
                # transcript, and the bridge is started once more, in a new Wine session.
                ended = player.bridge.process.poll()
                self.transcript.note("%s: the Windows bridge is not up (%s); Wine said: %s" % (
                    player.label, "after 30 s" if ended is None else "it ended with exit status %d" % ended,
                    " | ".join(player.bridge.wine_errors()) or "nothing"))
                self.restart_windows_bridge(player)
                if not self.windows_bridge_up(player, 90):
                    raise DemoFailed("%s: the Windows bridge did not come up (%s); Wine said: %s" % (
                        player.label, "exit status %s" % player.bridge.process.poll()
                        if player.bridge.process.poll() is not None else "no window or no address report",
                        " | ".join(player.bridge.wine_errors()) or "nothing"))
        # The bridge goes on to launch its game about 1.5 s after it reported the addresses.
        self.follow_until(lambda: False, 2.0)

    def windows_bridge_up(self, player, seconds):
        """Whether the bridge shows its window and has reported its addresses within `seconds`;
        no as soon as it has ended."""
        bridge = player.bridge
        held = self.follow_until(lambda: bridge.process.poll() is not None
                                 or (bridge.mailbox.addresses() is not None and bridge.window()), seconds, every=0.2)
        return held and bridge.process.poll() is None

    def restart_windows_bridge(self, player):
        bridge = player.bridge
        if bridge.process.poll() is None:
            os.killpg(bridge.process.pid, signal.SIGKILL)
            bridge.process.wait(timeout=10)
        player.host.exec(*bridge.environment(), "wineserver", "-k", check=False)
        bridge.display = lab.start_display()
        bridge.start()
        self.transcript.note("%s: wine quelmudp.exe %s (display %s), once more" % (
            player.label, " ".join(player.options), bridge.display))

    def start_windows_game(self, player):
        bridge = player.bridge
        out = os.path.join(bridge.directory, "game.out")
        err = os.path.join(bridge.directory, "game.err")
        command = ["wine", "quelmctl.exe", "-tcpip", "-tcprate20"] + player.options
        with open(out, "wb") as stdout, open(err, "wb") as stderr:
            player.game = lab.start(bridge.environment() + command, player.host, cwd=bridge.directory,
                                    stdout=stdout, stderr=stderr, stdin=subprocess.DEVNULL)
        player.tails = [Tail(out)]
        self.transcript.note("%s: the game beside the bridge: %s" % (player.label, " ".join(command)))

    # -- the game

    def start_game(self, player):
        """The player's game: beside its bridge, which runs already, or by starting the bridge."""
        if player.seat.starter == "demo":
            self.start_windows_game(player)
        else:
            self.start_linux(player)

    def server_serving(self):
        return TITLE + " [Server]" in self.server.titles

    def play(self):
        self.make_hosts()
        for player in self.players:
            self.make_bridge(player)
        wine_bridges = [p for p in self.players if p.wine_bridge]
        if wine_bridges:
            self.start_windows_bridges(wine_bridges)
        self.watcher = Watcher(self.server.bridge.mailbox, {p.slot: p.bridge.mailbox for p in self.clients})
        # The server first: a search that came before it serves would go unanswered.
        self.start_game(self.server)
        if not self.follow_until(self.server_serving, 60 if self.server.uses_wine else 10):
            raise DemoFailed("the server bridge never started serving")
        if self.routers:
            self.await_forward()
        for player in self.clients:
            self.start_game(player)
        self.transcript.note("the clients %s, join and play for %g s; the server plays on %g s longer"
                             % ("join by the server's address" if self.net != "lan" and not self.search_list
                                else "search", self.client_duration, self.server_margin))
        startup = 60 if self.wine else 15
        if self.net != "lan":
            self.routed_joins(startup)
        if not self.follow_until(lambda: all(p.game_said("idle") for p in self.clients),
                                 self.client_duration + startup):
            self.problems.append("the client games did not finish in time")
        if not self.follow_until(lambda: self.server.game_said("idle"), self.server_duration + startup):
            self.problems.append("the server game did not finish in time")
        self.follow_until(lambda: False, 0.3)   # the last titles
        for player in wine_bridges:
            path = os.path.join(self.transcript.directory, "panel-%s.png" % player.label)
            try:
                player.bridge.screenshot(path)
                self.transcript.note("%s: the panel with its status lines: %s" % (player.label, path))
            except (subprocess.SubprocessError, OSError, TypeError) as error:   # no window left
                self.transcript.note("%s: no picture of the panel (%s)" % (player.label, error))

    def routed_joins(self, startup):
        """How each client comes in across the internet: a client game that searched and gave up
        (its bridge read no search list) is started again, joining by the server's address."""
        where = "the server's VPN address" if self.vpn else "the server router's address"
        if not self.search_list:
            for player in self.clients:
                self.joined_by[player.slot] = "by " + where
            return
        for player in self.clients:
            slot = player.slot
            if not self.follow_until(lambda: slot in self.watcher.connected or player.game_said("idle"),
                                     SEARCH_FALLBACK_ALLOWANCE + startup):
                self.problems.append("%s: the game neither joined nor gave up its search" % player.label)
                continue
            if slot in self.watcher.connected:
                self.joined_by[slot] = ("search list %s -> found -> joined, sending from port %d through a "
                                        "router that only translates" % (self.server.address, wire.GAME_PORT)
                                        if self.routers else "the search list found the server")
                continue
            self.transcript.note("%s: the search found no server%s: the game again, joining by %s %s" % (
                player.label, "" if self.routers else " (this bridge reads no search list)", where,
                self.server.address))
            self.joined_by[slot] = "by %s, the search having found nothing" % where
            self.join_by_address(player)
            self.restart_client(player)

    def restart_client(self, player):
        """The client's game again with its new options: beside its Windows bridge, or with a
        new Linux bridge, in a directory of its own, after the first one quit."""
        if player.seat.starter == "demo":
            player.game.terminate()
            player.game.wait(timeout=10)
            self.follow()
            player.game_lines = []
            self.start_windows_game(player)
            return
        self.write_quit(player)
        status = player.bridge.wait(timeout=5)
        self.transcript.note("%s: the first bridge ended with exit status %s" % (player.label, status))
        if status != 0:
            self.problems.append("%s: the first bridge's exit status is %s" % (player.label, status))
        self.follow()
        player.game_lines = []
        self.make_bridge(player)
        self.watcher.replace_client(player.slot, player.bridge.mailbox)
        self.start_linux(player)

    # -- the end

    def quit_bridges(self):
        """The quit command into every bridge's FDE.BIN, clients first, and their exit status."""
        for player in self.clients + [self.server]:
            bridge = player.bridge
            if bridge is None or bridge.process is None:
                continue
            for attempt in range(3):
                self.write_quit(player)
                player.exit_status = bridge.wait(timeout=15 if player.wine_bridge else 3)
                if player.exit_status is not None:
                    break
            if player.exit_status is None:
                self.problems.append("%s: the bridge did not end on the quit command" % player.label)
                os.kill(bridge.process.pid, signal.SIGTERM)
                bridge.wait(timeout=5)
            self.transcript.note("%s: the bridge ended with exit status %s" % (player.label, player.exit_status))
            if player.exit_status != 0:
                self.problems.append("%s: the bridge's exit status is %s" % (player.label, player.exit_status))

    def write_quit(self, player):
        if player.wine_bridge:
            mailbox = player.bridge.mailbox
            block = mailbox.command_block()
            if block is None:
                self.transcript.note("%s: no FDE.BIN to write QUIT into" % player.label)
                return
            mailbox.seq = block[0]
            mailbox.command(wire.CMD_QUIT)
            self.transcript.note("%s: wrote QUIT (seq=%d) into FDE.BIN" % (player.label, mailbox.seq))
            return
        result = player.host.exec(os.path.join(lab.BUILD, "tools", "quelmctl"), "--file",
                                  player.bridge.mailbox.path, "quit", check=False)
        self.transcript.note("%s: quelmctl quit: %s" % (player.label, (result.stdout + result.stderr).strip()))

    def stop_wine(self):
        """The demo's own games go with SIGTERM (they are idle by now); then each Wine prefix's
        server and its helpers are waited for, and told to go if they linger."""
        for player in self.players:
            if player.game and player.game.poll() is None:
                player.game.terminate()
        for player in self.players:
            if player.game:
                try:
                    player.game.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    self.problems.append("%s: the game did not end on SIGTERM" % player.label)
        wine = [p for p in self.players if p.uses_wine and p.bridge is not None]
        waits = [lab.start(p.bridge.environment() + ["wineserver", "-w"], p.host, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL) for p in wine]
        for player, process in zip(wine, waits):
            try:
                process.wait(timeout=15)
            except subprocess.TimeoutExpired:
                player.host.exec(*player.bridge.environment(), "wineserver", "-k", check=False)
                self.transcript.note("%s: the Wine server lingered; wineserver -k" % player.label)

    def left_running(self):
        """What still runs in the hosts' namespaces, as 'label: pid command' texts; the VPN's
        daemons stay until the namespaces go."""
        found = []
        daemons = {str(process.pid) for process in self.vpn.daemons} if self.vpn else set()
        for player in self.players:
            if player.host is None:
                continue
            for pid in lab.run("ip", "netns", "pids", player.host.namespace, check=False).stdout.split():
                if pid in daemons:
                    continue
                try:
                    with open("/proc/%s/cmdline" % pid, "rb") as handle:
                        command = handle.read().replace(b"\0", b" ").decode(errors="replace").strip()
                except OSError:
                    continue
                found.append("%s: %s %s" % (player.label, pid, command))
        return found

    def finish(self):
        self.quit_bridges()
        if self.routers:
            # The bridge gives the port back as it quits.
            self.router["left_forwarded"] = self.routers[0].upnp_mappings()
            if self.router["left_forwarded"]:
                self.problems.append("the server's router still forwards after the quit: %s" % self.router["left_forwarded"])
            # A Windows bridge tells in its log each panel line its picture cuts.
            self.router["panel_too_wide"] = [line for line in self.log_lines(self.server) if line.startswith("panel:")]
            if self.router["panel_too_wide"]:
                self.problems.append("the server's panel cut lines: %s" % self.router["panel_too_wide"])
            removed = [line for line in self.log_lines(self.server) if line.startswith("Router: the forward")]
            self.transcript.note("server: its router forwards %s after the quit; the bridge said: %s" % (
                "nothing" if not self.router["left_forwarded"] else self.router["left_forwarded"],
                removed[0] if removed else "nothing of it"))
        if self.wine:
            self.stop_wine()
        if self.titles:
            self.titles.stop.set()
            self.titles.join(timeout=5)
        # The Linux bridge ends its game as it quits.
        lab.wait_for(lambda: not self.left_running(), 5, step=0.1)
        self.follow()
        left = self.left_running()
        for entry in left:
            self.transcript.note("left running in %s" % entry)
        if left:
            self.problems.append("%d processes were left running in the namespaces" % len(left))
        for player in self.players:
            if player.bridge is None:
                continue
            for name in ("bridge.out", "bridge.err", "game.out", "game.err"):
                path = os.path.join(player.bridge.directory, name)
                if os.path.exists(path):
                    shutil.copy(path, os.path.join(self.transcript.directory, "%s-%s" % (player.label, name)))
        if self.watcher:
            self.watcher.close()
        return left

    # -- the summary

    def router_shown(self):
        """Where the header names the server across the internet: its router's address on the
        lab's internet, beside the public address the bridge showed (the router's report)."""
        said = self.router.get("said") or ""
        marker = "Public address: "
        shown = said[said.index(marker) + len(marker):].split(";")[0] if marker in said else None
        if shown == "not told by router":
            shown = None
        return ", its router's address on the internet; the bridge showed %s" % (
            "public address %s, which the router reports and the lab never sends to" % shown if shown
            else "no public address")

    def summary(self, left, namespaces_left):
        watcher = self.watcher
        if watcher is None:
            for problem in self.problems:
                self.transcript.plain("problem: " + problem)
            self.transcript.plain("summary: no game was played")
            return 1
        offsets = {}
        result = {"platform": self.platform, "net": self.net, "server": self.server.address, "clients": [],
                  "left_running": left, "router": self.router if self.routers else None,
                  "namespaces_left": namespaces_left,
                  "exit_status": {p.label: p.exit_status for p in self.players}}
        all_up = []
        for player in self.clients:
            slot = player.slot
            offsets[slot] = clock_offset(watcher.client_sent[slot], not player.wine_game)
            joined = slot in watcher.connected or any(
                line.startswith("event") and "CONNECTED" in line for line in player.game_lines)
            up = latency(watcher.slots[slot], offsets[slot])
            all_up += up
            result["clients"].append({
                "slot": slot, "address": player.address, "found": watcher.found.get(slot), "joined": bool(joined),
                "sent": watcher.client_sent[slot].frames, "slot_frames": watcher.slots[slot].frames,
                "slot_rate": round(watcher.slots[slot].rate(), 1), "received": watcher.received[slot].frames,
                "received_rate": round(watcher.received[slot].rate(), 1),
                "clock_offset_ms": offsets[slot], "joined_by": self.joined_by.get(slot)})
        server_offset = clock_offset(watcher.server_sent, not self.server.wine_game)
        all_down = []
        for player in self.clients:
            all_down += latency(watcher.received[player.slot], server_offset)
        all_up.sort()
        all_down.sort()
        joined = [c for c in result["clients"] if c["joined"] and c["slot_frames"] > 0]
        result["joined"] = len(joined)
        result["server_sent"] = watcher.server_sent.frames
        result["latency_up_ms"] = ({"median": statistics.median(all_up), "p90": quantile(all_up, 0.9),
                                    "max": all_up[-1], "samples": len(all_up)} if all_up else None)
        result["latency_down_ms"] = ({"median": statistics.median(all_down), "p90": quantile(all_down, 0.9),
                                      "max": all_down[-1], "samples": len(all_down)} if all_down else None)

        say = self.transcript.plain
        say()
        say("Summary (%s bridges, server %s%s)" % (self.platform, self.server.address,
                                                    ", over WireGuard" if self.net == "vpn" else
                                                    self.router_shown() if self.routers else ""))
        if self.vpn:
            say("  network: three homes across a routed internet of %d +- %d ms one way and %g %% loss; WireGuard "
                "%s.0/24 carrying datagrams %.1f s after its start" % (
                    vpn.DELAY_MS, vpn.JITTER_MS, vpn.LOSS_PERCENT, self.vpn.overlay,
                    self.vpn.setup_seconds))
        if self.routers:
            say("  network: three homes across a routed internet of %d +- %d ms one way and %g %% loss, no VPN, each "
                "behind a kernel router with miniupnpd; the server's bridge said \"%s\"; after its quit its router "
                "forwards %s" % (vpn.DELAY_MS, vpn.JITTER_MS, vpn.LOSS_PERCENT,
                                 self.router.get("said") or "nothing of its router",
                                 "nothing" if not self.router.get("left_forwarded", True) else "still"))
        for client in result["clients"]:
            say("  slot %d, %s: %s%s" % (client["slot"], client["address"],
                                        "found %s and joined" % client["found"] if client["joined"] and client["found"]
                                        else "joined" if client["joined"] else "did not join",
                                        " (%s)" % client["joined_by"] if client["joined_by"] else ""))
        say("  clients -> server: " + "; ".join(
            "slot %d: %d frames in the slot table (%.1f/s)" % (c["slot"], c["slot_frames"], c["slot_rate"])
            for c in result["clients"]))
        say("  server -> clients: the server game wrote %d frames; " % watcher.server_sent.frames + "; ".join(
            "%s received %d (%.1f/s)" % (c["address"], c["received"], c["received_rate"]) for c in result["clients"]))
        # Where Wine plays a game, the figure by which its latencies were corrected.
        wine_clients = [p.slot for p in self.clients if p.wine_game]
        offset_places = []
        if wine_clients:
            offset_places.append(("/".join(str(offsets[s]) for s in wine_clients),
                                  "the client games" if len(wine_clients) == len(self.clients)
                                  else "the game of slot " + "/".join(map(str, wine_clients))))
        if self.server.wine_game:
            offset_places.append((str(server_offset), "the server's"))
        if offset_places:
            say("  Wine's clock (timeGetTime) runs %s ms behind ours in %s%s: the latencies are corrected by it" % (
                offset_places[0] + ("".join(", %s ms in %s" % place for place in offset_places[1:]),)))
        for name, key in (("client game's frame -> server game's slot table", "latency_up_ms"),
                          ("server game's frame -> client game", "latency_down_ms")):
            figures = result[key]
            if figures:
                say("  latency, %s: median %g ms (90%% within %d ms, at most %d ms; %d frames)%s" % (
                    name, figures["median"], figures["p90"], figures["max"], figures["samples"],
                    "; the internet's own delay %d +- %d ms" % (vpn.DELAY_MS, vpn.JITTER_MS)
                    if self.net != "lan" else ""))
        say("  bridges: exit status %s; %s; %s" % (
            ", ".join("%s %s" % (p.label, p.exit_status) for p in self.players),
            "no process left in the namespaces" if not left else "%d processes were left running" % len(left),
            "namespaces removed" if not namespaces_left else "namespaces left: " + " ".join(namespaces_left)))
        up = result["latency_up_ms"]
        rates = [c["received_rate"] for c in result["clients"]]
        line = "summary: server: %d clients joined; %s; clients received %d server frames (%s); %s" % (
            result["joined"],
            "; ".join("slot %d: %d frames (%.1f/s)" % (c["slot"], c["slot_frames"], c["slot_rate"])
                      for c in result["clients"]),
            sum(c["received"] for c in result["clients"]), " and ".join("%.1f/s" % r for r in rates),
            "latency median %g ms" % up["median"] if up else "no latency measured")
        if self.net != "lan":
            line += " (the internet's own delay %d +- %d ms one way)" % (vpn.DELAY_MS, vpn.JITTER_MS)
        say(line)
        for problem in self.problems:
            say("problem: " + problem)
        say("transcript, outputs%s: %s" % (" and panel pictures" if any(p.wine_bridge for p in self.players) else "",
                                           self.transcript.directory))
        result["problems"] = self.problems
        with open(os.path.join(self.transcript.directory, "summary.json"), "w") as handle:
            json.dump(result, handle, indent=1)
        good = (result["joined"] == len(self.clients) and all(c["received"] > 0 for c in result["clients"])
                and up is not None and not left and not namespaces_left and not self.problems)
        return 0 if good else 1


class DemoFailed(Exception):
    pass


def preflight(platform, net="lan"):
    """Why the demo cannot run here, in one line, or None."""
    if os.geteuid() != 0:
        return ("needs root: its three hosts are network namespaces, and only root can make them "
                "(sudo make demo)")
    if shutil.which("ip") is None:
        return "needs the ip command (iproute2) to make its network namespaces"
    seats = PLATFORMS[platform]
    if any(seat.bridge == "windows" for seat in seats):
        for tool in WINE_TOOLS:
            if shutil.which(tool) is None:
                return "needs %s for the Windows bridges (make deps)" % tool
    if any(seat.game == "windows" for seat in seats) and shutil.which("wine") is None:
        return "needs wine for the Windows game (make deps)"
    if net == "internet":
        for tool in ("nft", "conntrack", "miniupnpd"):
            if shutil.which(tool) is None:
                return "needs %s for the homes' routers (make deps)" % tool
    if net == "vpn":
        for tool in ("wireguard-go", "wg"):
            if shutil.which(tool) is None:
                return "needs %s for the homes' VPN (make deps)" % tool
        if not os.path.exists("/dev/net/tun"):
            return "needs /dev/net/tun for the homes' VPN"
    return None


def packages_missing():
    """The packages of tools/install-deps.sh that are not installed here, as the script itself
    tells; none where there is no dpkg to ask."""
    if shutil.which("dpkg-query") is None:
        return []
    done = subprocess.run(["bash", os.path.join(ROOT, "tools", "install-deps.sh"), "--missing"],
                          capture_output=True, text=True, timeout=60)
    return done.stdout.split()


def needed_files(platform, net="lan"):
    """(preset, path) of every built file the players of `platform` run, each once, and the
    internet's hub on the VPN."""
    needed = [("linux", os.path.join("bench", "shaper"))] if net != "lan" else []
    for seat in PLATFORMS[platform]:
        if seat.bridge == "windows":
            needed.append(("windows", "quelmudp.exe"))
        else:
            # quelmctl also writes a Linux bridge's quit command.
            needed += [("linux", "quelmudp"), ("linux", os.path.join("tools", "quelmctl"))]
        needed.append((seat.game, os.path.join("tools", "quelmctl.exe" if seat.game == "windows" else "quelmctl")))
    unique = []
    for preset, name in needed:
        entry = (preset, os.path.join(PRESETS[preset], name))
        if entry not in unique:
            unique.append(entry)
    return unique


def main():
    parser = argparse.ArgumentParser(description="A whole LAN game of QUELM on this machine: three hosts in "
                                                 "network namespaces, one server, two clients.")
    parser.add_argument("--platform", choices=tuple(PLATFORMS), default="linux",
                        help="the Linux bridges, the Windows bridges under Wine, or mixed: the Windows server "
                             "bridge and two Linux client bridges, one of them starting the Windows game")
    parser.add_argument("--net", choices=NETS, default="lan",
                        help="one switched LAN, three homes across a routed, shaped internet over WireGuard, or "
                             "the same homes behind routers with UPnP and no VPN, the server opening its port")
    parser.add_argument("--search-list", action=argparse.BooleanOptionalAction, default=True,
                        help="across the internet: the clients search with a search list naming the server's "
                             "address (VPN or router), "
                             "falling back to joining by it (default), or join by it from the start")
    parser.add_argument("--seconds", type=float, default=10.0, help="how long the clients play (about)")
    parser.add_argument("--transcript", help="where the transcript goes (default build/demo/PLATFORM)")
    parser.add_argument("--check", action="store_true", help="only tell whether the demo can run here")
    args = parser.parse_args()
    if not 1 <= args.seconds <= 120:
        parser.error("--seconds takes 1 to 120")
    reason = preflight(args.platform, args.net)
    if reason:
        print("demo: " + reason, file=sys.stderr)
        return 1
    if args.check:
        # The build comes after the check in make demo: without these it stops at its first header.
        packages = packages_missing()
        if packages:
            print("demo: not installed here: %s (make deps installs them, as root)" % ", ".join(packages),
                  file=sys.stderr)
            return 1
        return 0
    missing = [(preset, path) for preset, path in needed_files(args.platform, args.net) if not os.path.exists(path)]
    if missing:
        presets = []
        for preset, path in missing:
            if preset not in presets:
                presets.append(preset)
        print("demo: build first (%s%s): no %s" % (
            "make deps; " if packages_missing() else "",
            "; ".join("cmake --preset %s && cmake --build --preset %s" % (p, p) for p in presets),
            ", ".join(path for preset, path in missing)), file=sys.stderr)
        return 1

    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, _on_signal)
    directory = args.transcript or os.path.join(ROOT, "build", "demo", args.platform if args.net == "lan"
                                                 else "%s-%s" % (args.net, args.platform))
    demo = Demo(args.platform, args.seconds, directory, args.net, args.search_list)
    try:
        try:
            demo.play()
        except DemoFailed as error:
            demo.problems.append(str(error))
            demo.transcript.note("stopping: %s" % error)
        # Not after a signal or a fault of the demo's own: tidy() alone is the way out then.
        left = demo.finish()
    finally:
        tidy()
    return demo.summary(left, lab.leftover_namespaces())


if __name__ == "__main__":
    sys.exit(main())
