#!/usr/bin/env python3
"""bench/soak.py: a long LAN game under loss, churn and address changes, with every frame
accounted for and the bridges' cost sampled all along.

    make soak [MINUTES=20] [QUICK=1]     # or: python3 -m bench.soak [--minutes N] [--quick]

One server and eight clients, each a real bridge on a host of its own in network namespaces, on
one segment whose hub (bench/shaper.c) can lose, duplicate, delay and reorder: six Linux
bridges, one sanitized Linux bridge and one Windows bridge under Wine, each with quelmctl
playing its game at 72 frames a second. One Linux client plays from a home behind a router that
translates addresses (the kernel's NAT; its public address on the segment), its bridge sending from
port 28000 and asking the server by unicast in every search, as the server sends from port
28000. Phases: clean; shaped; shaped with bursts of loss;
churn while shaped (a bridge killed and restarted, a game that quits and a new one that joins,
an interface down for 3 s, the server's address removed and put back, a host asleep for 15 s);
the same with a stranger flooding the server at its intake bound; clean again.

Every frame a game writes is counted where it goes: sent by its bridge (the hub sees it),
dropped or duplicated by the network (the hub says so), dropped by a host's kernel (its
/proc/net/snmp), refused or dropped by the home router (its kernel's counters), stored in the server's
slot table or handed to a client game (the mailboxes).
Before and after every phase and every fault the games are held for a moment (SIGSTOP) so that
nothing is in flight when the counters are read: what is missing between two such moments is
explained by the network, by the design or by the fault, and what is left is the bridge's.

It prints one table and writes the figures to bench/results/soak-<date>-<host>.json; its last
line is the verdict. It exits 1 when the bridge lost a frame, a sanitizer spoke, a bridge
crashed, or anything was left behind.

Safety: every bridge, game, hub and sender runs in namespaces that the lab package (lab/) makes
(198.18.0.0/15) and removes on every way out; nothing is sent from the machine's own
namespace; the flood and the hub end by themselves, and every loop is bounded in time.
"""
import argparse
import datetime
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

import lab
from bench import benchlab
from bench.models import TICK_MS, intake_bound, model_absorbed, model_share
from lab import nat
from protocol.game_mailbox import FrameCounter, Mailbox, slot_counts, stranger_frame
from protocol.wire import (CMD_CLIENT_FRAME, CMD_QUIT, CMD_SERVER_FRAME, EVT_SERVER_FRAME, EVT_SLOT_TABLE,
                           GAME_PORT, kClientFrameLength, kConnectWaitMs, kSearchWaitMs, kServerFrameMinimum,
                           kTickSleepMs)

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = lab.ROOT

RATE = 72                  # frames a second, each game
NETWORK = "198.18.80"
SERVER_OCTET = 1
STRANGER_OCTET = 99
SHAPED = (5, 1, 25, 10)    # loss %, duplication %, delay ms, jitter ms
BURST_LOSS = 30
HOLD_S = 0.25              # games held this long at every count: longer than any frame's way
# A rejoin's goal, after its new game's start (its first command in the mailbox): one search and
# one connect, each answered within its wait, and a tick for each of the search, the connect and
# the first frame to be read, and one for the server to store that frame.
REJOIN_TICKS = 4
REJOIN_AFTER_START_S = (kSearchWaitMs + kConnectWaitMs + REJOIN_TICKS * kTickSleepMs) / 1000.0
SAMPLE_EVERY_S = 10
BUILD_SANITIZE = os.environ.get("QUELM_BUILD_SANITIZE", os.path.join(ROOT, "build", "sanitize"))
SANITIZED_SLOT = 7
WINDOWS_SLOT = 8
# One Linux client plays from a home behind a router (lab.nat) whose public address is on
# the segment where the client's own would be; it takes part in every fault like the others.
HOME_SLOT = 3
HOME_NETWORK = "198.18.81"
HOME_OCTET = 2
LOG_SETTINGS = "[log]\nfile = quelmudp.log\n"
# With --logs every bridge writes its log, and what each bridge and its game said is kept here
# (the namespaces' folders go at the cleanup): <label>.log, and <label>.out for each start.
LOGS_FOLDER = os.path.join(ROOT, "build", "soak", "logs")


class Phases:
    """The phases' lengths in seconds, and the churn's rhythm."""

    def __init__(self, minutes, quick):
        if quick:
            self.lengths = [("clean", 12), ("shaped", 15), ("bursts", 20), ("churn", 50), ("flood", 15),
                            ("clean again", 10)]
            self.burst_every, self.burst_for = 10, 4
            self.churn_every, self.sleep_for = 10, 11
        else:
            scale = minutes / 20.0
            self.lengths = [(name, round(minutes_ * 60 * scale)) for name, minutes_ in
                            (("clean", 2), ("shaped", 3), ("bursts", 4), ("churn", 5), ("flood", 4),
                             ("clean again", 2))]
            self.burst_every, self.burst_for = 30, 5
            self.churn_every, self.sleep_for = 20, 15
        self.interface_down_for = 3
        self.address_away_for = 2
        # A mapping of the home router outlives every pause a fault makes: a server sends
        # nothing to a client it has not heard from for a while, so a sleeping client's mapping
        # is used by nobody until it wakes.
        self.mapping_idle = 4 * max(self.sleep_for, self.interface_down_for, self.address_away_for)


def now():
    return time.monotonic()


def log(text):
    # With the bridges' logs kept, the wall clock too: their lines are stamped with it.
    clock = datetime.datetime.now().strftime(" %H:%M:%S.%f")[:-3] if LOGS else ""
    print("[%6.1f s%s] %s" % (now() - STARTED, clock, text), flush=True)


STARTED = now()
LOGS = False               # --logs: every bridge's log on, and kept in LOGS_FOLDER


# --- The players -----------------------------------------------------------------------------


class SanitizedBridge(lab.Bridge):
    def command(self):
        return [os.path.join(BUILD_SANITIZE, "quelmudp")] + self.arguments


class Player:
    """A host, its bridge and its game. The game of a Linux bridge is the one the bridge starts
    (quelmctl under the name quelm.exe); the Windows bridge's game runs beside it, since a game
    that a windowed Wine program starts gets no usable output."""

    def __init__(self, label, host, address, slot, kind, router=None, settings=None):
        self.label, self.host, self.address, self.slot, self.kind = label, host, address, slot, kind
        self.router = router      # the home router it plays behind, if any
        self.public = router.public if router else address   # its frames' source on the segment
        self.settings = settings  # its quelmudp.ini
        self.bridge = None
        self.outputs = []         # with --logs: what each earlier start printed, its game's lines among it
        self.beside = None        # the game beside a Windows bridge
        self.box = None
        self.incarnations = 0
        self.options = ["-serve", "-rate=%d" % RATE] if slot is None else ["-join", "-slot=%d" % slot,
                                                                           "-rate=%d" % RATE]

    def start(self):
        directory = self.bridge.directory if self.bridge else None
        if self.bridge is not None and self.kind != "windows" and LOGS:
            # A bridge started again writes its output anew.
            self.outputs.append(self.bridge_output(whole=True))
        if self.kind == "windows":
            self.bridge = benchlab.WindowsBridge(self.host)
        elif self.kind == "sanitize":
            self.bridge = SanitizedBridge(self.host, self.options, directory=directory,
                                          game=directory is None)
        else:
            self.bridge = lab.Bridge(self.host, self.options, directory=directory, game=directory is None)
        if self.settings:
            with open(os.path.join(self.bridge.directory, "quelmudp.ini"), "w") as handle:
                handle.write(self.settings)
        self.bridge.start()
        self.incarnations += 1
        return self

    def wait_running(self):
        if not self.bridge.wait_running(timeout=180 if self.kind == "windows" else 15):
            raise RuntimeError("%s did not start: %s" % (self.label, self.bridge_output()))
        if self.kind == "windows":
            out = open(os.path.join(self.bridge.directory, "game.out"), "ab")
            self.beside = lab.start([os.path.join(lab.BUILD, "tools", "quelmctl"), "-tcpip", "-tcprate20"]
                                    + self.options, self.host, cwd=self.bridge.directory, stdout=out,
                                    stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
            out.close()
        if self.box is None:
            self.box = Mailbox.mapped(os.path.join(self.bridge.directory, "FDE.BIN"))

    def bridge_output(self, whole=False):
        if self.kind == "windows":
            return "(the Windows bridge's panel title: %s)" % self.bridge.title()
        try:
            if whole:
                return self.bridge.output() + self.bridge.errors()
            return self.bridge.output()[-2000:] + self.bridge.errors()[-2000:]
        except OSError:
            return ""

    def keep_logs(self, folder):
        """Copies the bridge's log, and what each of its starts printed, into `folder`."""
        name = self.label.replace(" ", "-")
        for suffix in (".1", ""):
            try:
                with open(os.path.join(self.bridge.directory, "quelmudp.log" + suffix), "rb") as source, \
                        open(os.path.join(folder, name + ".log"), "ab") as kept:
                    kept.write(source.read())
            except OSError:
                pass
        if self.kind == "windows":
            return
        with open(os.path.join(folder, name + ".out"), "w") as kept:
            for start, text in enumerate(self.outputs + [self.bridge_output(whole=True)], 1):
                kept.write("--- start %d\n%s" % (start, text))

    def bridge_pid(self):
        return self.bridge.bridge_pid() if self.kind == "windows" else self.bridge.process.pid

    def game_pids(self):
        """The game's processes: those in the host's namespace that are neither the bridge nor
        Wine's."""
        if self.beside is not None:
            return [self.beside.pid] if self.beside.poll() is None else []
        pids = lab.run("ip", "netns", "pids", self.host.namespace, check=False).stdout.split()
        bridge = self.bridge.process.pid
        return [int(p) for p in pids if int(p) != bridge and benchlab.process_name(int(p)) == "quelm.exe"]

    def hold(self, stop):
        for pid in self.game_pids():
            try:
                os.kill(pid, signal.SIGSTOP if stop else signal.SIGCONT)
            except ProcessLookupError:
                pass


# --- Counting what the mailboxes show ----------------------------------------------------------


class Counts(dict):
    def add(self, key, value):
        self[key] = self.get(key, 0) + value


def rejoin_recovery(what, label, since, stored, served, game_started_at):
    """A rejoin's recovery, its times in seconds from the restart at `since`. Its goal counts from
    its new game's start (the game's first command, `game_started_at`; 0 for none yet), which
    comes after the bridge's own start-up, not from the restart."""
    started = game_started_at - since if game_started_at > since else None
    return {"fault": what, "client": label, "frames_stored_after_s": stored, "served_after_s": served,
            "game_started_after_s": started,
            "goal_s": started + REJOIN_AFTER_START_S if started is not None else None}


def over_goal(recovery):
    """Whether a recovery with a goal missed it (its frames never stored, or stored after it)."""
    stored = recovery.get("frames_stored_after_s")
    return stored is None or stored > recovery["goal_s"]


class Observer(threading.Thread):
    """Reads every mailbox every 2 ms: the commands the games write (by their sequence words),
    the server frames handed to the client games, and the frames stored in the server's slot
    table (by the slots' frame counts). Also notes when a slot last moved and when a client
    game last got a server frame, for the recovery times."""

    def __init__(self, server, clients):
        super().__init__(daemon=True)
        self.server, self.clients = server, clients
        self.lock = threading.Lock()
        self.counts = Counts()
        self.frames = FrameCounter()
        self.slot_moved = {}
        self.served = {}
        self.seqs = {}
        self.game_started = {}  # when a client's mailbox, cleared by its bridge, got its game's first command
        self.stop_event = threading.Event()

    def rebase(self, player):
        """A restarted bridge clears its mailbox: its sequence words start again."""
        with self.lock:
            self.frames.forget(lambda key: key[0] == player.label)

    def look(self):
        at = now()
        with self.lock:
            command = self.server.box.command_block()
            if command and command[1] == CMD_SERVER_FRAME:
                self.counts.add(("server", "written"), self.frames.step((self.server.label, "command"), command[0]))
            event = self.server.box.event()
            if event and event[1] == EVT_SLOT_TABLE:
                for slot, count in enumerate(slot_counts(event[2])):
                    moved = self.frames.step((self.server.label, "slot", slot), count)
                    if moved:
                        self.counts.add((slot, "stored"), moved)
                        self.slot_moved[slot] = at
            for client in self.clients:
                if client.box is None:
                    continue
                command = client.box.command_block()
                if command:
                    if command[0] != 0 and self.seqs.get(client.slot) == 0:
                        self.game_started[client.slot] = at
                    self.seqs[client.slot] = command[0]
                if command and command[1] == CMD_CLIENT_FRAME:
                    self.counts.add((client.slot, "written"), self.frames.step((client.label, "command"), command[0]))
                event = client.box.event()
                if event and event[1] == EVT_SERVER_FRAME:
                    got = self.frames.step((client.label, "event"), event[0])
                    if got:
                        self.counts.add((client.slot, "received"), got)
                        self.served[client.slot] = at

    def run(self):
        while not self.stop_event.wait(0.002):
            self.look()

    def snapshot(self):
        self.look()
        with self.lock:
            return dict(self.counts)

    def stop(self):
        self.stop_event.set()
        self.join(timeout=5)


# --- Samplers: memory, descriptors, CPU --------------------------------------------------------


def descriptors_of(pid):
    try:
        return len(os.listdir("/proc/%d/fd" % pid))
    except OSError:
        return None


class Sampler(threading.Thread):
    """Every SAMPLE_EVERY_S: each bridge's resident memory, open descriptors and CPU time, per
    process (a restarted bridge is another series)."""

    def __init__(self, players):
        super().__init__(daemon=True)
        self.players = players
        self.series = {}
        self.stop_event = threading.Event()

    def sample(self):
        at = now() - STARTED
        for player in self.players:
            pid = player.bridge_pid()
            if not pid:
                continue
            memory = benchlab.memory_of(pid)
            cpu = benchlab.cpu_of(pid)
            descriptors = descriptors_of(pid)
            if not memory or cpu is None or descriptors is None:
                continue
            key = "%s#%d" % (player.label, player.incarnations)
            self.series.setdefault(key, {"label": player.label, "kind": player.kind, "pid": pid, "samples": []})
            self.series[key]["samples"].append([round(at, 1), memory.get("VmRSS", 0), descriptors, cpu[0]])

    def run(self):
        self.sample()
        while not self.stop_event.wait(SAMPLE_EVERY_S):
            self.sample()

    def stop(self):
        self.stop_event.set()
        if self.ident is not None:   # the soak may end before it started
            self.join(timeout=5)
        self.sample()

    def verdicts(self):
        """Per series: growth of memory and descriptors between the first third and the last
        (medians, so that one busy sample decides nothing), and the CPU share."""
        out = {}
        for key, series in self.series.items():
            samples = series["samples"]
            if len(samples) < 6:
                continue
            third = len(samples) // 3
            first, last = samples[1:1 + third], samples[-third:]

            def median(rows, column):
                values = sorted(row[column] for row in rows)
                return values[len(values) // 2]
            seconds = samples[-1][0] - samples[0][0]
            out[key] = {"kind": series["kind"], "samples": len(samples),
                        "rss_kib": [median(first, 1), median(last, 1)],
                        "descriptors": [median(first, 2), median(last, 2)],
                        "cpu_percent": 100.0 * (samples[-1][3] - samples[0][3]) / benchlab.CLK_TCK / seconds}
            out[key]["memory_growing"] = out[key]["rss_kib"][1] - out[key]["rss_kib"][0] > 256
            out[key]["descriptors_growing"] = out[key]["descriptors"][1] > out[key]["descriptors"][0]
        return out


# --- The soak ----------------------------------------------------------------------------------


def kernel_drops(host):
    """Datagrams a host's kernel threw away before a socket got them."""
    lines = host.exec("cat", "/proc/net/snmp", check=False).stdout.splitlines()
    table = {}
    for head, values in zip(lines[::2], lines[1::2]):
        kind = head.split(":")[0]
        table.update({"%s.%s" % (kind, k): int(v) for k, v in zip(head.split()[1:], values.split()[1:])})
    return sum(table.get(key, 0) for key in ("Ip.InAddrErrors", "Ip.InDiscards", "Ip.InHdrErrors",
                                              "Udp.NoPorts", "Udp.InErrors"))


class Soak:
    def __init__(self, phases, seed):
        self.phases = phases
        self.segment = lab.Segment(NETWORK, shaped=True)
        # The server answers from port 28000 too: the home router lets in only the address and
        # port its client sent to.
        self.server = self.make_player("server", SERVER_OCTET, None, "linux",
                                       "[network]\nsend_from_game_port = yes\n")
        kinds = {SANITIZED_SLOT: "sanitize", WINDOWS_SLOT: "windows"}
        self.clients = [self.make_home_player("client %d" % slot, 10 + slot, slot) if slot == HOME_SLOT else
                        self.make_player("client %d" % slot, 10 + slot, slot, kinds.get(slot, "linux"))
                        for slot in range(1, 9)]
        self.players = [self.server] + self.clients
        self.stranger = lab.Host()
        self.stranger_address = self.stranger.attach(self.segment, STRANGER_OCTET)
        self.shaper = self.segment.start_shaper(seed=seed, seconds=7200)
        self.intervals = []     # every stretch between two holds: its kind, and every count
        self.recoveries = []
        self.mark = None
        self.crashes = []

    def make_player(self, label, octet, slot, kind, settings=None):
        host = lab.Host()
        address = host.attach(self.segment, octet)
        if LOGS:
            settings = (settings or "") + LOG_SETTINGS
        return Player(label, host, address, slot, kind, settings=settings)

    def make_home_player(self, label, public_octet, slot):
        """A Linux client at home: its router's public address on the segment, the bridge sending
        from port 28000 and asking the server by unicast too, as its search's broadcast stays
        home."""
        self.router = nat.Router(self.segment, public_octet, HOME_NETWORK, kind="home",
                                 idle=self.phases.mapping_idle, seconds=7200)
        host = self.router.add_host(HOME_OCTET)
        settings = "[network]\nsend_from_game_port = yes\n[search]\nhosts = %s\n%s" % (self.server.address,
                                                                                          LOG_SETTINGS)
        return Player(label, host, "%s.%d" % (HOME_NETWORK, HOME_OCTET), slot, "linux", self.router, settings)

    # -- counting

    def take(self):
        """Every counter as it stands: the hub's, the hosts' kernels', the mailboxes'."""
        return {"hub": self.shaper.stats(), "kernel": {p.label: kernel_drops(p.host) for p in self.players},
                "router": self.router.stats(), "mailboxes": self.observer.snapshot(), "at": now() - STARTED}

    def hold(self):
        """Stops every game, waits until nothing is on its way, and counts; the games go on at
        the next release()."""
        for player in self.players:
            player.hold(True)
        time.sleep(HOLD_S)
        return self.take()

    def release(self):
        for player in self.players:
            player.hold(False)

    def cut(self, kind, detail=""):
        """Ends the current stretch here (the games held, nothing in flight) and starts the next."""
        if detail:
            log(detail)
        taken = self.hold()
        if self.mark is not None:
            self.intervals.append({"phase": self.mark[3], "kind": self.mark[1], "detail": self.mark[2],
                                   "from": self.mark[0], "to": taken})
        self.mark = (taken, kind, detail, self.phase_name)
        self.release()

    # -- set-up

    def start(self):
        for player in self.players:
            player.start()
        for player in self.players:
            player.wait_running()
        self.observer = Observer(self.server, self.clients)
        self.observer.start()
        self.sampler = Sampler(self.players)
        deadline = now() + 60
        while now() < deadline and not all(self.observer.served.get(c.slot) and self.observer.slot_moved.get(c.slot)
                                           for c in self.clients):
            time.sleep(0.2)
        missing = [c.label for c in self.clients if not self.observer.served.get(c.slot)]
        if missing:
            raise RuntimeError("not playing after a minute: %s" % ", ".join(missing))
        self.sampler.start()
        log("all 8 clients play with the server")

    # -- faults

    def wait_back(self, client, since, rejoined, limit=30.0):
        """Seconds from `since` until the client's frames are in the slot table again and, for
        a rejoined client, until it is served again; None for what did not come."""
        deadline = since + limit
        stored = served = None
        while now() < deadline and (stored is None or (rejoined and served is None)):
            if stored is None and self.observer.slot_moved.get(client.slot, 0) > since:
                stored = self.observer.slot_moved[client.slot] - since
            if rejoined and served is None and self.observer.served.get(client.slot, 0) > since:
                served = self.observer.served[client.slot] - since
            time.sleep(0.01)
        return stored, served

    def fault_restart(self, client, quit_first):
        what = "game quits, a new one joins" if quit_first else "bridge killed and restarted"
        self.cut("fault", "%s: %s" % (client.label, what))
        # The game is held first: its last frames reach the server before the fault, so that
        # the next frame in the slot table is surely the new game's; and a quit cannot be
        # replaced by a frame before the bridge reads it.
        client.hold(True)
        time.sleep(HOLD_S)
        if quit_first:
            # As the game would: its last command.
            client.box.seq = client.box.command_block()[0]
            client.box.command(CMD_QUIT)
            client.bridge.wait(timeout=5)
        else:
            games = client.game_pids()
            os.kill(client.bridge.process.pid, signal.SIGKILL)
            client.bridge.wait(timeout=5)
            for pid in games:
                os.kill(pid, signal.SIGKILL)
        since = now()
        client.start()
        client.wait_running()
        # The new bridge has cleared the mailbox; its game writes no frame before it has joined.
        self.observer.rebase(client)
        stored, served = self.wait_back(client, since, True)
        self.recoveries.append(rejoin_recovery(what, client.label, since, stored, served,
                                               self.observer.game_started.get(client.slot, 0)))
        time.sleep(1)
        self.cut("steady")

    def fault_interface(self, client):
        self.cut("fault", "%s: interface down %d s" % (client.label, self.phases.interface_down_for))
        client.host.exec("ip", "link", "set", "eth0", "down")
        time.sleep(self.phases.interface_down_for)
        client.host.exec("ip", "link", "set", "eth0", "up")
        if client.router:
            # The link's going down took the default route with it; the home's DHCP puts it back.
            client.host.exec("ip", "route", "replace", "default", "via", client.router.gateway)
        since = now()
        stored, _ = self.wait_back(client, since, False)
        self.recoveries.append({"fault": "interface down", "client": client.label, "frames_stored_after_s": stored})
        time.sleep(1)
        self.cut("steady")

    def fault_server_address(self):
        self.cut("fault", "server address removed %d s" % self.phases.address_away_for)
        self.server.host.remove_address("eth0", self.server.address)
        time.sleep(self.phases.address_away_for)
        self.server.host.add_address("eth0", self.server.address)
        since = now()
        times = [self.wait_back(client, since, False)[0] for client in self.clients]
        back = [t for t in times if t is not None]
        self.recoveries.append({"fault": "server address put back", "client": "all",
                                "frames_stored_after_s": max(back) if len(back) == len(times) else None})
        time.sleep(1)
        self.cut("steady")

    def fault_sleep(self, client):
        self.cut("fault", "%s: asleep %d s" % (client.label, self.phases.sleep_for))
        pid = client.bridge_pid()
        os.kill(pid, signal.SIGSTOP)
        time.sleep(self.phases.sleep_for)
        os.kill(pid, signal.SIGCONT)
        since = now()
        stored, _ = self.wait_back(client, since, False)
        self.recoveries.append({"fault": "host asleep", "client": client.label, "frames_stored_after_s": stored})
        time.sleep(1)
        self.cut("steady")

    def churn(self, until, turn):
        """Faults one after the other, one every churn_every seconds, until `until`."""
        linux = [c for c in self.clients if c.kind == "linux"]
        while now() + self.phases.churn_every <= until:
            began = now()
            kind = turn % 5
            client = linux[turn % len(linux)]
            if kind == 0:
                self.fault_restart(client, quit_first=False)
            elif kind == 1:
                self.fault_restart(client, quit_first=True)
            elif kind == 2:
                self.fault_interface(client)
            elif kind == 3:
                self.fault_server_address()
            else:
                self.fault_sleep(client)
            turn += 1
            time.sleep(max(0.0, began + self.phases.churn_every - now()))
        return turn

    # -- the phases

    def run(self):
        self.phase_name = "start"
        turn = 0
        for name, seconds in self.phases.lengths:
            self.phase_name = name
            until = now() + seconds
            log("phase %s, %d s" % (name, seconds))
            if name.startswith("clean"):
                self.shaper.clean()
            else:
                self.shaper.shape(*SHAPED)
            self.cut("steady")
            flood = None
            if name == "flood":
                # The stranger and the eight clients together at the server's intake bound.
                rate = int(intake_bound(TICK_MS) - len(self.clients) * RATE)
                flood = lab.start([benchlab.FLOOD, self.server.address, str(GAME_PORT),
                                   stranger_frame().hex(), str(rate), str(rate * seconds), str(seconds)],
                                  self.stranger, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if name == "bursts":
                while now() + self.phases.burst_every <= until:
                    time.sleep(self.phases.burst_every - self.phases.burst_for)
                    self.shaper.shape(BURST_LOSS, *SHAPED[1:])
                    time.sleep(self.phases.burst_for)
                    self.shaper.shape(*SHAPED)
            elif name in ("churn", "flood"):
                turn = self.churn(until, turn)
            time.sleep(max(0.0, until - now()))
            if flood is not None:
                flood.wait(timeout=10)
        self.phase_name = "end"
        self.cut("end")

    def own_processes(self):
        """Every process in the soak's namespaces now: after the cleanup, none may be left."""
        pids = set()
        for namespace in [p.host.namespace for p in self.players] + [self.stranger.namespace, self.segment.namespace,
                                                                     self.router.host.namespace,
                                                                     self.router.home.namespace]:
            out = lab.run("ip", "netns", "pids", namespace, check=False).stdout.split()
            pids.update(int(pid) for pid in out)
        return pids

    def check_crashes(self):
        for player in self.players:
            if player.kind != "windows" and player.bridge.process.poll() is not None:
                self.crashes.append("%s exited with %s" % (player.label, player.bridge.process.returncode))

    def finish(self):
        self.check_crashes()
        self.pids = self.own_processes()
        self.sampler.stop()
        self.observer.stop()


# --- Accounting ------------------------------------------------------------------------------


def hub_flows(stats):
    """{(source, destination): counters} of the hub's frames to the game port: the client
    frames upward, the server frames (kServerFrameMinimum bytes or more) downward; join
    requests, searches and their replies are left out."""
    flows = {}
    for f in stats["udp"]:
        if f["length"] == kClientFrameLength or f["length"] >= kServerFrameMinimum:
            into = flows.setdefault((f["src"], f["dst"]), Counts())
            for key in ("seen", "dropped", "duplicated", "delivered"):
                into.add(key, f[key])
    return flows


def difference(later, earlier, key):
    return later.get(key, 0) - earlier.get(key, 0)


def router_figures(stats):
    """The home router's counters as the accounting takes them, per direction: the UDP
    datagrams it translated, those it refused (inbound only: a home router lets everything out),
    what else it passed (no frame: the home host's ICMP answer to a server frame that came while
    its bridge was away), and what its port's queue dropped before any rule saw it (outbound:
    the home's port, the home host's datagrams only; inbound: the segment's, where the hub
    copies every host's frames)."""
    out = {}
    for way, port in (("outbound", "inside"), ("inbound", "outside")):
        d = stats[way]
        out[way] = {"translated": d["translated"], "refused": d.get("refused", 0), "other": d["other"],
                    "port_drops": stats["port_drops"][port]}
    return out


def router_delta(later, earlier):
    a, b = router_figures(later), router_figures(earlier)
    return {way: {key: a[way][key] - b[way][key] for key in a[way]} for way in a}


def account(soak):
    """Every stretch's frames, each way, for each client: written, sent, lost and duplicated by
    the network, delivered, stored or handed to the game; and per stretch the server's check.

    Upward (client to server) the check is exact: the slot table counts every frame stored, so a
    frame the hub delivered to the server's host is stored unless the host's kernel dropped it;
    what is left over in a steady stretch is the bridge's loss. (The kernel's count is the
    host's, shared with the stranger's datagrams, and is charged to the stretch as a whole.)
    Downward a client bridge hands its game the last of the frames one tick read; what it
    absorbs so is set beside the design's share in the report.

    The client at home is counted by its router's public address, the source of its frames on
    the segment; what its router did not pass is the router's (its counters say why), neither
    unsent by design upward nor absorbed downward. A client's frames stored beyond those the
    hub delivered to the server in a steady stretch mean a flow the accounting misses, which
    would hide a loss: they are counted apart, and fail the soak as a loss does."""
    server = soak.server.address
    rows, stretches = [], []
    for interval in soak.intervals:
        before, after = interval["from"], interval["to"]
        hub0, hub1 = hub_flows(before["hub"]), hub_flows(after["hub"])
        box0, box1 = before["mailboxes"], after["mailboxes"]
        server_written = difference(box1, box0, ("server", "written"))
        stretch = {"phase": interval["phase"], "kind": interval["kind"], "detail": interval["detail"],
                   "seconds": round(after["at"] - before["at"], 1), "delivered_up": 0, "stored": 0,
                   "server_kernel": after["kernel"]["server"] - before["kernel"]["server"]}
        for client in soak.clients:
            up, down = (client.public, server), (server, client.public)

            def flow(pair, field):
                return hub1.get(pair, {}).get(field, 0) - hub0.get(pair, {}).get(field, 0)
            row = {"phase": interval["phase"], "stretch": interval["kind"], "client": client.label,
                   "seconds": stretch["seconds"],
                   "up": {"written": difference(box1, box0, (client.slot, "written")),
                          "sent": flow(up, "seen"), "network_lost": flow(up, "dropped"),
                          "network_duplicated": flow(up, "duplicated"), "delivered": flow(up, "delivered"),
                          "stored": difference(box1, box0, (client.slot, "stored"))},
                   "down": {"written": server_written, "sent": flow(down, "seen"),
                            "network_lost": flow(down, "dropped"), "network_duplicated": flow(down, "duplicated"),
                            "delivered": flow(down, "delivered"),
                            "received": difference(box1, box0, (client.slot, "received")),
                            "client_kernel": after["kernel"][client.label] - before["kernel"][client.label]}}
            if client.router:
                row["router"] = router_delta(after["router"], before["router"])
                out, into = row["router"]["outbound"], row["router"]["inbound"]
                row["up"]["router_lost"] = out["refused"] + out["port_drops"]
                # Inbound the counters also take the frames of others the hub copied to it;
                # what it did not pass of this client's is what the hub delivered less what it
                # translated (in a steady stretch only frames come in to it).
                row["down"]["router_lost"] = max(0, row["down"]["delivered"] - into["translated"])
            lost_up, lost_down = row["up"].get("router_lost", 0), row["down"].get("router_lost", 0)
            row["up"]["unsent"] = max(0, row["up"]["written"] - row["up"]["sent"] - lost_up)
            row["down"]["absorbed"] = row["down"]["delivered"] - lost_down - row["down"]["received"]
            if interval["kind"] == "steady":
                row["up"]["stored_undelivered"] = max(0, row["up"]["stored"] - row["up"]["delivered"])
            rows.append(row)
            stretch["delivered_up"] += row["up"]["delivered"]
            stretch["stored"] += row["up"]["stored"]
        stretch["unexplained_up"] = stretch["delivered_up"] - stretch["stored"] - stretch["server_kernel"]
        stretches.append(stretch)
    bridge_lost = sum(max(0, s["unexplained_up"]) for s in stretches if s["kind"] == "steady")
    uncounted = sum(r["up"].get("stored_undelivered", 0) for r in rows)
    return rows, stretches, bridge_lost, uncounted


# --- Report ----------------------------------------------------------------------------------


def phase_table(rows):
    """Per phase and client, summed over its stretches (steady and fault alike)."""
    table = {}
    for row in rows:
        key = (row["phase"], row["client"])
        entry = table.setdefault(key, {"up": Counts(), "down": Counts(), "fault_seconds": 0.0})
        for way in ("up", "down"):
            for name, value in row[way].items():
                entry[way].add(name, value)
        if row["stretch"] == "fault":
            entry["fault_seconds"] += row["seconds"]
    return table


def router_summary(soak, rows):
    """The home router over the whole run (its counters as they stood at the end), and its
    steady stretches set beside the hub's counts of the client's frames."""
    if not soak.intervals:
        return None
    client = next(c for c in soak.clients if c.router)
    stats = soak.intervals[-1]["to"]["router"]
    steady = Counts()
    for row in rows:
        if "router" in row and row["stretch"] == "steady":
            steady.add("hub_seen_from_it", row["up"]["sent"])
            steady.add("translated_out", row["router"]["outbound"]["translated"])
            steady.add("lost_up", row["up"]["router_lost"])
            steady.add("hub_delivered_to_it", row["down"]["delivered"])
            steady.add("translated_in", row["router"]["inbound"]["translated"])
            steady.add("lost_down", row["down"]["router_lost"])
    return {"client": client.label, "home_address": client.address, "public": client.router.public,
            "kind": stats["kind"], "idle_s": stats["idle"], "figures": router_figures(stats), "steady": dict(steady),
            "stats": stats}


def print_router(summary):
    def way(name):
        figure = summary["figures"][name]
        return "%d translated, %d refused, %d lost in its port's queue; no frames: %d not UDP" % (
            figure["translated"], figure["refused"], figure["port_drops"], figure["other"])
    print("home router: %s at %s behind %s (%s, mappings idle after %g s), mappings %d created, %d living" % (
        summary["client"], summary["home_address"], summary["public"], summary["kind"], summary["idle_s"],
        summary["stats"]["mappings"]["created"], summary["stats"]["mappings"]["current"]))
    print("  out: " + way("outbound"))
    print("  in:  " + way("inbound"))
    steady = summary["steady"]
    print("  steady: %d out, the hub saw %d client frames from it, %d lost in it; the hub delivered %d server frames "
          "to it, %d in, %d lost in it" % (steady.get("translated_out", 0), steady.get("hub_seen_from_it", 0),
                                           steady.get("lost_up", 0), steady.get("hub_delivered_to_it", 0),
                                           steady.get("translated_in", 0), steady.get("lost_down", 0)))


def print_report(soak, rows, stretches, resources, sanitizer_reports, leftovers, uncounted, router):
    table = phase_table(rows)
    home = {c.label for c in soak.clients if c.router}
    print()
    print("%-12s %-10s | %7s %7s %6s %6s %7s | %7s %7s %6s %7s %7s" % (
        "phase", "client", "written", "sent", "net", "dup", "stored", "written", "sent", "net", "deliv", "recv"))
    print("%-12s %-10s | %47s | %46s" % ("", "", "client to server", "server to client"))
    for (phase, client), entry in table.items():
        up, down = entry["up"], entry["down"]
        notes = ["faults %.0f s" % entry["fault_seconds"]] if entry["fault_seconds"] else []
        if up.get("router_lost") or down.get("router_lost"):
            notes.append("router lost %d up, %d down" % (up.get("router_lost", 0), down.get("router_lost", 0)))
        print("%-12s %-10s | %7d %7d %6d %6d %7d | %7d %7d %6d %7d %7d%s" % (
            phase, client.replace("client ", "c") + (" home" if client in home else ""), up.get("written", 0),
            up.get("sent", 0), up.get("network_lost", 0), up.get("network_duplicated", 0), up.get("stored", 0),
            down.get("written", 0), down.get("sent", 0), down.get("network_lost", 0), down.get("delivered", 0),
            down.get("received", 0), "  (%s)" % "; ".join(notes) if notes else ""))
    print("(c%d home plays behind the home router: its sent and delivered are the hub's counts of the router's "
          "public address)" % HOME_SLOT)
    print()
    print("by design, steady stretches (the Windows bridge apart: Wine's ticks are slower):")
    print("  %-12s %22s %14s %30s" % ("phase", "unsent (overwritten)", "model", "absorbed (earlier of two in a tick)"))
    for phase, _ in soak.phases.lengths:
        up, down = Counts(), Counts()
        for row in rows:
            if row["phase"] != phase or row["stretch"] != "steady" or row["client"] == "client %d" % WINDOWS_SLOT:
                continue
            for name in ("written", "unsent"):
                up.add(name, row["up"][name])
            for name in ("delivered", "absorbed"):
                down.add(name, row["down"][name])
        shaped = not phase.startswith("clean")
        delay, jitter = (SHAPED[2], SHAPED[3]) if shaped else (0, 0)
        print("  %-12s %14.2f%% %14.2f%% %14.2f%%  model %5.2f%% (%5.2f%% with ticks up to 2 ms late)" % (
            phase, 100.0 * up.get("unsent", 0) / max(1, up.get("written", 0)), 100 * (1 - model_share(RATE, TICK_MS)),
            100.0 * down.get("absorbed", 0) / max(1, down.get("delivered", 0)),
            100 * model_absorbed(RATE, TICK_MS, delay, jitter), 100 * model_absorbed(RATE, TICK_MS, delay, jitter, 2.0)))
    steady = [x for x in stretches if x["kind"] == "steady"]
    faults = [x for x in stretches if x["kind"] == "fault"]
    print()
    print("client to server, every frame delivered to the server's host: %d steady stretches, %d delivered, "
          "%d stored, %d dropped by the server's kernel (the stranger's datagrams included), %d unexplained, "
          "%d stored beyond what the hub delivered (a flow not counted)" % (
              len(steady), sum(x["delivered_up"] for x in steady), sum(x["stored"] for x in steady),
              sum(x["server_kernel"] for x in steady), sum(max(0, x["unexplained_up"]) for x in steady), uncounted))
    for x in faults:
        print("  fault %-45s %5.1f s: %4d delivered, %4d stored, %3d dropped by the server's kernel" % (
            x["detail"], x["seconds"], x["delivered_up"], x["stored"], x["server_kernel"]))
    down = Counts()
    for row in rows:
        if row["stretch"] == "steady":
            for name in ("delivered", "received", "absorbed", "client_kernel"):
                down.add(name, row["down"][name])
    if down.get("delivered"):
        print("server to client, steady: %d delivered to the clients' hosts, %d handed to their games, %d (%.2f%%) "
              "absorbed as the earlier of two in one tick, %d dropped by their kernels" % (
                  down["delivered"], down["received"], down["absorbed"], 100.0 * down["absorbed"] / down["delivered"],
                  down["client_kernel"]))
    if router:
        print()
        print_router(router)
    print()
    print("recovery after each fault:")
    for recovery in soak.recoveries:
        stored = recovery.get("frames_stored_after_s")
        served = recovery.get("served_after_s")
        goal = recovery.get("goal_s")
        print("  %-30s %-10s frames in the slot table after %s%s%s" % (
            recovery["fault"], recovery["client"], "%.2f s" % stored if stored is not None else "NEVER",
            "" if goal is None else " (goal %.2f s%s)" % (goal, ", OVER" if over_goal(recovery) else ""),
            (", served after %.2f s" % served) if served is not None else
            (", NEVER served" if "served_after_s" in recovery else "")))
    if any("goal_s" in recovery for recovery in soak.recoveries):
        print("  a rejoin's goal: its new game's start (its first command) + one search (%d ms) + one connect "
              "(%d ms) + %d ticks (%d ms)" % (kSearchWaitMs, kConnectWaitMs, REJOIN_TICKS, REJOIN_TICKS * kTickSleepMs))
    print()
    print("resources (median of the first third -> last third of the samples):")
    for key, figure in sorted(resources.items()):
        print("  %-14s %-8s RSS %6d -> %6d KiB%s  descriptors %3d -> %3d%s  CPU %5.2f%%" % (
            key, figure["kind"], figure["rss_kib"][0], figure["rss_kib"][1],
            " GROWING" if figure["memory_growing"] else "", figure["descriptors"][0], figure["descriptors"][1],
            " GROWING" if figure["descriptors_growing"] else "", figure["cpu_percent"]))
    print()
    print("sanitizer reports: %d; crashes: %s; left behind: %s" % (
        sanitizer_reports, ", ".join(soak.crashes) or "none", ", ".join(leftovers) or "nothing"))


def sanitizer_report_count(soak):
    count = 0
    for client in soak.clients:
        if client.kind != "sanitize":
            continue
        try:
            text = client.bridge.errors()
        except OSError:
            continue
        count += sum(text.count(mark) for mark in ("ERROR: AddressSanitizer", "runtime error:",
                                                     "ERROR: LeakSanitizer"))
    return count


def alive(pid):
    """Running, as opposed to gone or ended and waiting to be reaped."""
    try:
        with open("/proc/%d/stat" % pid) as handle:
            return handle.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


def leftovers_after(pids, patience=10.0):
    """The soak's namespaces and processes still there after its cleanup; a killed process is
    given `patience` seconds to end."""
    lab.wait_for(lambda: not any(alive(pid) for pid in pids), patience, 0.1)
    left = lab.leftover_namespaces()
    return left + ["%s (%d)" % (benchlab.process_name(pid), pid) for pid in sorted(pids) if alive(pid)]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--minutes", type=float, default=20)
    parser.add_argument("--quick", action="store_true", help="a 2-minute form with every phase shortened")
    parser.add_argument("--seed", type=int, default=28000)
    parser.add_argument("--logs", action="store_true",
                        help="every bridge's log on; the logs and the games' lines kept in build/soak/logs")
    args = parser.parse_args()
    global LOGS
    LOGS = args.logs
    if lab.need_root():
        print("soak: skipped: %s" % lab.need_root())
        return 0
    reason = lab.need_wine()
    if reason:
        print("soak: %s" % reason, file=sys.stderr)
        return 1
    for path in (os.path.join(lab.BUILD, "quelmudp"), os.path.join(BUILD_SANITIZE, "quelmudp")):
        if not os.path.exists(path):
            print("soak: needs %s (make soak builds it)" % path, file=sys.stderr)
            return 1
    reason = benchlab.missing_helpers()
    if reason:
        print("soak: %s" % reason, file=sys.stderr)
        return 1
    phases = Phases(args.minutes, args.quick)
    soak = Soak(phases, args.seed)
    try:
        soak.start()
        soak.run()
    finally:
        if hasattr(soak, "observer"):
            soak.finish()
        resources = soak.sampler.verdicts() if hasattr(soak, "sampler") else {}
        sanitizer_reports = sanitizer_report_count(soak)
        if LOGS:
            shutil.rmtree(LOGS_FOLDER, ignore_errors=True)
            os.makedirs(LOGS_FOLDER)
            for player in soak.players:
                player.keep_logs(LOGS_FOLDER)
        lab.cleanup()
    leftovers = leftovers_after(getattr(soak, "pids", set()))
    rows, stretches, bridge_lost, uncounted = account(soak)
    router = router_summary(soak, rows)
    print_report(soak, rows, stretches, resources, sanitizer_reports, leftovers, uncounted, router)
    frames = sum(r["up"]["written"] + r["down"]["written"] for r in rows)
    memory = "growing" if any(f["memory_growing"] for f in resources.values()) else "flat"
    descriptors = "growing" if any(f["descriptors_growing"] for f in resources.values()) else "flat"
    result = {"date": datetime.datetime.now().isoformat(timespec="seconds"), "host": socket.gethostname(),
              "minutes": args.minutes, "quick": args.quick, "seed": args.seed, "phases": phases.lengths,
              "rows": rows, "stretches": stretches, "recoveries": soak.recoveries, "resources": resources,
              "lost_by_bridge": bridge_lost, "stored_undelivered": uncounted, "home_router": router,
              "sanitizer_reports": sanitizer_reports, "crashes": soak.crashes,
              "left_behind": leftovers, "machine": benchlab.machine_info()}
    # The full run's figures are kept beside the bench's; a quick run's go to the build folder.
    folder = os.path.join(ROOT, "build", "soak") if args.quick else os.path.join(HERE, "results")
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "soak-%s-%s.json" % (datetime.date.today().isoformat(), socket.gethostname()))
    with open(path, "w") as handle:
        json.dump(result, handle, indent=1)
    print("figures: %s" % os.path.relpath(path, ROOT))
    print("soak: %d frames, %d lost by the bridge, memory %s, descriptors %s, %d sanitizer reports%s" % (
        frames, bridge_lost, memory, descriptors, sanitizer_reports,
        ", %d stored frames not counted as delivered" % uncounted if uncounted else ""))
    failed = bridge_lost or uncounted or sanitizer_reports or soak.crashes or leftovers
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
