"""bench/soak/faults.py: the soak's run: its hosts and hub, the phases in turn, the churn's faults,
and every stretch between two holds counted."""

import os
import signal
import subprocess
import time

import lab
from bench import benchlab
from bench.models import TICK_MS, intake_bound
from bench.soak import plan
from bench.soak.observer import Observer, rejoin_recovery
from bench.soak.plan import (BURST_LOSS, HOLD_S, HOME_NETWORK, HOME_OCTET, HOME_SLOT, LOG_SETTINGS,
                             NETWORK, RATE, SANITIZED_SLOT, SERVER_OCTET, SHAPED, STARTED, STRANGER_OCTET,
                             WINDOWS_SLOT, log, now)
from bench.soak.players import Player
from bench.soak.sampler import Sampler
from lab import nat
from protocol.game_mailbox import stranger_frame
from protocol.wire import CMD_QUIT, GAME_PORT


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
        if plan.LOGS:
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
