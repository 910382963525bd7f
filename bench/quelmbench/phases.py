"""bench/quelmbench/phases.py: one build measured from start to end: its hosts and bridges, then
the phases in turn (`measure_build`), then the exposure phase in a lab of its own."""

import os
import signal
import subprocess
import time

import lab
from bench import exposure
from bench.benchlab import (FLOOD, LinuxBridge, Program, WindowsBridge, busy_cores, combine_cpu, measure_cpu,
                            memory_of, process_name, start_own)
from bench.models import (INTAKE_PER_TICK, intake_bound, model_one_wait, model_share, model_two_waits,
                          ticks_per_second)
from bench.quelmbench.agents import Agent, wait_any
from bench.quelmbench.cpu import SyscallFloor, floor_ratio, log_text, measure_idle
from bench.quelmbench.game import GameDriver, play
from bench.quelmbench.latency import (join_all, measure_floor, measure_hop_in, measure_hop_out,
                                      measure_round_trips, measure_tick)
from bench.quelmbench.plan import (CLIENTS, FLOOR_PORT, LOG_FILE, LOG_KEPT_LINES, LOG_SETTINGS, QUIET_CORES,
                                   log, rounded, summary)
from bench.quelmbench.stamps import FileWatch, close_tracers, watch_bridge
from lab.stats import quantile
from protocol.game_mailbox import Mailbox, SILENT_CLIENT_FRAME, client_frame, stranger_frame
from protocol.wire import CMD_CLIENT_FRAME, CMD_IDLE, CMD_PING, GAME_PORT


class Settings:
    def __init__(self, quick):
        self.tick_samples = 150 if quick else 400
        self.hop_samples = 150 if quick else 400
        self.round_trips = 100 if quick else 300
        self.floor_samples = 150 if quick else 400
        self.idle_seconds = 3 if quick else 6     # each of the two idle windows
        self.play_seconds = 3 if quick else 6
        self.log_pairs = 3    # windows with the log off and on, each of play_seconds, in pairs
        self.flood_seconds = 3 if quick else 5
        self.ping_window = 1.8
        self.quiet_wait = 120
        self.exposure_only = False


def make_bridge(kind, host, count_allocations=False):
    if kind == "windows":
        return WindowsBridge(host)
    return LinuxBridge(host, count_allocations)


def wait_quiet(limit):
    """Waits up to `limit` seconds for the machine to be quiet (other programs using under
    QUIET_CORES); returns the cores in use at the last look."""
    deadline = time.monotonic() + limit
    while True:
        busy = busy_cores()
        if busy < QUIET_CORES or time.monotonic() > deadline:
            if busy >= QUIET_CORES:
                log("warning: the machine stays busy (%.2f cores in use by other programs): the figures "
                    "will be noisier" % busy)
            return busy
        log("the machine is busy (%.2f cores in use by other programs): waiting" % busy)
        time.sleep(4)


def run_build(kind, network, settings):
    busy = wait_quiet(settings.quiet_wait)
    try:
        result = {"kind": kind} if settings.exposure_only else measure_build(kind, network, settings)
        result["busy_cores_before"] = busy
    finally:
        close_tracers()
        lab.cleanup()
    # A lab of its own, on the next network: strangers forging addresses at a server of the build.
    try:
        result["exposure"] = exposure.measure(kind, network[:network.rindex(".") + 1] +
                                              str(int(network.rsplit(".", 1)[1]) + 2), log)
    finally:
        lab.cleanup()
    return result


def measure_build(kind, network, settings):
    run = BuildRun(kind, network, settings)   # the hosts, the bridges, their mailboxes, the agents
    run.idle_cpu("first")                     # 5. nothing written to the mailboxes yet
    run.start_stamps()
    run.floor()                               # 4.
    run.tick_and_hops()                       # 1. and 2., against the stand-in server
    run.unanswered_ping()                     # 5.
    run.join_game()
    run.round_trips()                         # 3.
    run.stop_stamps()
    run.game_cpu()                            # 5. serving 8 clients at 20 and 72 frames a second
    run.log_cpu()                             # 5. the same at 72, a second server's log off and on
    run.flood()                               # 7.
    run.allocations_after()                   # 6. heap allocations, after the busiest phases
    run.idle_cpu("last")                      # 5. every game idle
    run.memory()                              # 6.
    run.close()
    return run.result


class BuildRun:
    """One build measured: on one segment, the server bridge of the build (host .1), the first
    client of the build (.11) and 7 more Linux clients (.12 to .18), the stand-in server (the
    sniffer agent, .2) and a stranger (.3). Each phase adds its figures to `result`."""

    def __init__(self, kind, network, settings):
        log("%s: making hosts" % kind)
        self.kind = kind
        self.settings = settings
        self.result = {"kind": kind}
        self.cpu = {}
        self.idle_windows = {}
        wine = kind == "windows"
        segment = self.segment = lab.Segment(network)
        self.server_host, sniffer_host, self.stranger_host = lab.Host(), lab.Host(), lab.Host()
        self.server_address = self.server_host.attach(segment, 1, default_route=wine)
        self.sniffer_address = sniffer_host.attach(segment, 2)
        self.stranger_host.attach(segment, 3)
        client_hosts = self.client_hosts = [lab.Host() for _ in range(CLIENTS)]
        self.client_addresses = [host.attach(segment, 11 + i, default_route=(wine and i == 0))
                                 for i, host in enumerate(client_hosts)]

        # The bridges of this build: the server and the first client; the other 7 clients are
        # Linux bridges.
        self.server = make_bridge(kind, self.server_host, count_allocations=True)
        self.first = make_bridge(kind, client_hosts[0], count_allocations=True)
        self.others = [LinuxBridge(host) for host in client_hosts[1:]]
        began = time.monotonic()
        for bridge in [self.server, self.first] + self.others:
            bridge.start()
        for bridge in [self.server, self.first] + self.others:
            ready = bridge.wait_running() if wine and bridge.kind == "windows" else \
                bridge.wait_output("Running QUELM...", 10)
            if not ready:
                raise RuntimeError("%s bridge did not start" % kind)
        time.sleep(1.2)   # the Linux bridges' launch second: then their poll loops run
        self.result["start_seconds"] = time.monotonic() - began
        log("%s: %d bridges running after %.1f s" % (kind, 2 + len(self.others), self.result["start_seconds"]))

        self.server_box = Mailbox.mapped(self.server.mailbox.path)
        self.first_box = Mailbox.mapped(self.first.mailbox.path)
        self.other_boxes = [Mailbox.mapped(b.mailbox.path) for b in self.others]
        self.client_boxes = {1: self.first_box}
        self.client_boxes.update({slot: box for slot, box in zip(range(2, CLIENTS + 1), self.other_boxes)})
        self.allocations = {"server": {"start": self.server.allocations()},
                            "client": {"start": self.first.allocations()}}

        self.sniffer = Agent(sniffer_host, self.sniffer_address, GAME_PORT, answer_connect=True)
        self.floor_peer = Agent(client_hosts[0], self.client_addresses[0], FLOOR_PORT)
        self.read_counter = None
        self.tick_median = None

    def idle_cpu(self, window):
        """CPU when idle, in two windows: the first with nothing written to the mailboxes yet,
        the last, later in the run, after every game has written the idle command, so that one
        unlucky stretch of the machine does not make the figure."""
        if window == "first":
            time.sleep(1.0)
            log("%s: idle CPU" % self.kind)
        else:
            log("%s: idle CPU again" % self.kind)
            for box in [self.server_box, self.first_box] + self.other_boxes:
                box.command(CMD_IDLE)
            time.sleep(1.0)
        self.idle_windows[window] = measure_idle({"server": self.server, "client": self.first}, self.stranger_host,
                                                 self.settings.idle_seconds, floor_host=self.server_host)
        self.result.setdefault("syscall_floor_counts", {})["idle_" + window] = \
            self.idle_windows[window].pop("syscall_floor_counts")
        if window == "last":
            first, last = self.idle_windows["first"], self.idle_windows["last"]
            self.cpu["idle"] = {name: combine_cpu(first[name], last[name]) for name in ("server", "client")}
            self.cpu["idle_wakeups_floor"] = combine_cpu(first["floor"], last["floor"])
            self.cpu["idle_syscall_floor"] = combine_cpu(first["syscall_floor"], last["syscall_floor"])
            self.cpu["idle_vs_floor"] = floor_ratio(self.cpu["idle"]["server"], self.cpu["idle_syscall_floor"])
            self.cpu["idle_windows"] = {"first": first, "last": last}

    def start_stamps(self):
        """The bridges' own stamps, for the timing phases only: kernel tracing makes every system
        call a little dearer, so no CPU figure is taken while it runs."""
        self.server_watch = watch_bridge(self.server, self.server_box.path)
        self.first_watch = watch_bridge(self.first, self.first_box.path)
        self.result["stamps"] = {"server": self.server_watch.mode, "client": self.first_watch.mode}

    def stop_stamps(self):
        for watch in (self.server_watch, self.first_watch):
            watch.close()

    def floor(self):
        """Plain sockets between the first client's host and the sniffer's host."""
        log("%s: plain-socket floor" % self.kind)
        samples = self.settings.floor_samples
        floor_to = measure_floor(self.floor_peer, self.sniffer, samples)
        floor_from = measure_floor(self.sniffer, self.floor_peer, samples)
        self.result["floor"] = {"to_peer": summary(floor_to), "from_peer": summary(floor_from)}
        self.result["samples"] = {"floor_to_peer": rounded(floor_to), "floor_from_peer": rounded(floor_from)}

    def tick_and_hops(self):
        """The tick, and one hop each way, with the first client joined to the sniffer."""
        kind, result, box, watch, sniffer = self.kind, self.result, self.first_box, self.first_watch, self.sniffer
        log("%s: tick and hops against a stand-in server" % kind)
        if not lab.join(box, self.sniffer_address, attempts=3):
            raise RuntimeError("%s client could not join the stand-in server" % kind)
        intervals, missed = measure_tick(box, sniffer, self.settings.tick_samples)
        tick_median = self.tick_median = quantile(intervals, 0.5)
        doubled = [v for v in intervals if v > 1.5 * tick_median]
        regular = [v for v in intervals if v <= 1.5 * tick_median]
        result["tick"] = dict(summary(intervals), missed=missed, doubled_share=len(doubled) / max(1, len(intervals)),
                              regular=summary(regular), doubled=summary(doubled))
        watch.clear()
        wait_any([], [watch], lambda: False, 1.5)
        reads = watch.accesses
        read_intervals = [(b - a) * 1000 for a, b in zip(reads, reads[1:])]
        result["tick"]["mailbox_reads"] = summary(read_intervals)

        hop_out = measure_hop_out(box, watch, sniffer, self.settings.hop_samples, tick_median, 10000)
        box.command(CMD_CLIENT_FRAME, SILENT_CLIENT_FRAME)   # client mode, nothing sent: the game listens
        time.sleep(0.05)
        hop_in = measure_hop_in(box, watch, sniffer, self.client_addresses[0], self.settings.hop_samples,
                                tick_median, 20000)
        samples = result["samples"]
        samples["tick_intervals"] = rounded(intervals)
        samples["hop_out_latency"], samples["hop_out_own"] = rounded(hop_out["latency"]), rounded(hop_out["own"])
        samples["hop_in_latency"], samples["hop_in_own"] = rounded(hop_in["latency"]), rounded(hop_in["own"])
        samples["hop_out_wait"], samples["hop_out_path"] = rounded(hop_out["wait"]), rounded(hop_out["path"])
        model = model_one_wait(tick_median)
        for name, hop in (("hop_out", hop_out), ("hop_in", hop_in)):
            latency = summary(hop["latency"])
            result[name] = {"latency": latency, "own": summary(hop["own"]), "lost": hop["lost"],
                            "slow": {"count": len(hop["slow"]), "preempted": sum(1 for _, p in hop["slow"] if p),
                                     "values": rounded([v for v, _ in hop["slow"]]),
                                     "preempted_by": sorted({by for _, p in hop["slow"] for by in p})},
                            "model_wait": model,
                            "own_by_model": {q: latency[q] - model[q] for q in ("median", "mean", "p99")}
                            if latency["n"] else {}}
            if "wait" in hop:
                result[name]["wait"] = summary(hop["wait"])
                result[name]["path"] = summary(hop["path"])

    def unanswered_ping(self):
        """CPU of a ping that nobody answers: the wait polls without pause (it takes a core,
        kernel tracing or not)."""
        log("%s: unanswered ping" % self.kind)
        written = self.first_box.command(CMD_PING, lab.ip4(self.sniffer_address))
        time.sleep(max(0.0, written + 0.1 - time.monotonic()))
        self.cpu["ping"] = measure_cpu({"client": self.first}, self.settings.ping_window)["client"]
        time.sleep(0.4)

    def join_game(self):
        """The server game serves, the eight clients join."""
        log("%s: the game: serving, joining" % self.kind)
        server_only = GameDriver(self.server_box, {}, 20, 15).start()
        time.sleep(0.5)
        joined = join_all(self.client_boxes, self.server_address)
        server_only.stop()
        self.result["joined"] = sum(joined.values())
        log("%s: %d of %d clients joined" % (self.kind, self.result["joined"], CLIENTS))

    def round_trips(self):
        """Through both bridges, in the game of 8 clients."""
        log("%s: round trips" % self.kind)
        self.first_box.command(CMD_CLIENT_FRAME, client_frame(99999, 1))
        time.sleep(0.1)
        trips, lost = measure_round_trips(self.server_box, self.server_watch, self.first_box, self.first_watch,
                                          self.settings.round_trips, self.tick_median)
        model2 = model_two_waits(self.tick_median)
        for name, key in (("round_trip_up", "up"), ("round_trip_down", "down")):
            values, parts = trips[key]
            self.result["samples"][name] = rounded(values)
            latency = summary(values)
            self.result[name] = {
                "latency": latency, "lost": lost[key], "model_wait": model2,
                "own_by_model": {q: latency[q] - model2[q] for q in ("median", "mean", "p99")} if latency["n"] else {},
                "parts": {"wait_first_read": summary([p[0] for p in parts]),
                          "first_read_to_delivering_read": summary([p[1] for p in parts]),
                          "delivering_tick": summary([p[2] for p in parts])}}

    def game_cpu(self):
        """CPU serving 8 clients, and as one of them, at 20 and 72 frames a second; at 72, beside
        bench/floor.c making the same system calls in the server's host, with its own 8 clients
        sending it theirs at the same rate."""
        self.result["game"] = {}
        for rate in (20, 72):
            log("%s: the game at %d frames a second" % (self.kind, rate))
            probes = {"server": self.server, "client": self.first}
            floor = None
            if rate == 72:
                floor = SyscallFloor(self.server_host, self.settings.play_seconds + 1.5, self.server_address,
                                     list(zip(self.client_hosts, self.client_addresses)), rate)
                probes["syscall_floor"] = Program(floor.process.pid)
                time.sleep(0.2)
            phase = play(self.server_box, self.client_boxes, rate, self.settings.play_seconds, probes)
            self.cpu["serve%d" % rate] = phase["cpu"]["server"]
            self.cpu["client%d" % rate] = phase["cpu"]["client"]
            if floor:
                self.cpu["serve72_syscall_floor"] = phase["cpu"]["syscall_floor"]
                self.cpu["serve72_vs_floor"] = floor_ratio(phase["cpu"]["server"], phase["cpu"]["syscall_floor"])
                self.result.setdefault("syscall_floor_counts", {})["serve72"] = floor.finish()
            written, stored = phase["written"], phase["stored"]
            self.result["game"][str(rate)] = {"written": sum(written.values()), "stored": sum(stored.values()),
                                              "per_slot": {s: [written[s], stored[s]] for s in written},
                                              "model_share": model_share(rate, self.tick_median)}
        self.result["cpu"] = self.cpu

    def log_cpu(self):
        """CPU serving 8 clients at 72 frames a second with the log off and on, in the same run: a
        second server bridge of the build, on a host of its own (.4), with quelmudp.ini turning its
        log on, and the clients moved between the two servers for windows in the order off, on,
        on, off, off, on (a drift of the machine weighs on both alike). The logging server runs
        during this phase only, and the clients end on the first server again."""
        log("%s: the game at 72 frames a second, log off and on" % self.kind)
        seconds, pairs = self.settings.play_seconds, self.settings.log_pairs
        out = self.result["log_cpu"] = {"pairs": pairs, "window_seconds": seconds, "windows": []}
        try:
            logger, box, address = self.start_logging_server()
        except RuntimeError as error:
            out["error"] = str(error)
            log("%s: %s; no log-on figures" % (self.kind, error))
            return
        path = os.path.join(logger.directory, LOG_FILE)
        start_up = log_text(path)
        out["allocations"] = {"start": logger.allocations()}
        servers = {"off": (self.server, self.server_box, self.server_address), "on": (logger, box, address)}
        current = "off"
        joined = []
        try:
            for index in range(2 * pairs):
                which = ("off", "on")[(index + index // 2) % 2]
                server, server_box, server_address = servers[which]
                if which != current:
                    joined.append(self.move_clients(server_box, server_address))
                    current = which
                log_before = len(log_text(path))
                phase = play(server_box, self.client_boxes, 72, seconds, {"server": server})
                written = log_text(path)[log_before:]
                out["windows"].append({"log": which, "cpu": phase["cpu"]["server"],
                                       "written": sum(phase["written"].values()),
                                       "stored": sum(phase["stored"].values()),
                                       "log_lines": written.count(b"\n"), "log_bytes": len(written)})
        finally:
            if current != "off":
                joined.append(self.move_clients(self.server_box, self.server_address))
            out["joined"] = joined
            out["allocations"]["end"] = logger.allocations()
            text = log_text(path)
            phase_text = text[len(start_up):]
            out["log"] = {"file": LOG_FILE, "start_up": {"lines": start_up.count(b"\n"), "bytes": len(start_up)},
                          "phase": {"lines": phase_text.count(b"\n"), "bytes": len(phase_text)},
                          "lines": phase_text.decode(errors="replace").splitlines()[:LOG_KEPT_LINES]}
            self.stop_logging_server(logger)
        windows = out["windows"]
        figures = {}
        for which in ("off", "on"):
            mine = [w["cpu"] for w in windows if w["log"] == which]
            figures[which] = {"n": len(mine), "seconds": sum(c["seconds"] for c in mine),
                              "percent": quantile([c["percent"] for c in mine], 0.5),
                              "percent_sched": quantile([c["percent_sched"] for c in mine], 0.5),
                              "windows_sched": [c["percent_sched"] for c in mine]}
        self.cpu["serve72_log_off"], self.cpu["serve72_log_on"] = figures["off"], figures["on"]
        self.cpu["serve72_log_on_vs_off"] = floor_ratio(figures["on"], figures["off"])

        def on_over_off(pair):
            cpu = {w["log"]: w["cpu"] for w in pair}
            return floor_ratio(cpu["on"], cpu["off"])
        # Each pair of neighbouring windows, on over off: their spread is the machine's noise.
        out["pair_ratios"] = [on_over_off(windows[i:i + 2]) for i in range(0, len(windows) - 1, 2)]
        out["on_windows_log"] = {"lines": sum(w["log_lines"] for w in windows if w["log"] == "on"),
                                 "bytes": sum(w["log_bytes"] for w in windows if w["log"] == "on")}

    def start_logging_server(self):
        """A second server bridge of the build at .4, its log on: (bridge, mailbox, address)."""
        wine = self.kind == "windows"
        host = lab.Host()
        address = host.attach(self.segment, 4, default_route=wine)
        bridge = make_bridge(self.kind, host, count_allocations=True)
        with open(os.path.join(bridge.directory, "quelmudp.ini"), "w") as handle:
            handle.write(LOG_SETTINGS)
        bridge.start()
        if not (bridge.wait_running() if wine else bridge.wait_output("Running QUELM...", 10)):
            self.stop_logging_server(bridge)
            raise RuntimeError("the logging server did not start")
        if not wine:
            time.sleep(1.2)   # its launch second
        if not os.path.exists(os.path.join(bridge.directory, LOG_FILE)):
            self.stop_logging_server(bridge)
            raise RuntimeError("the logging server wrote no %s" % LOG_FILE)
        return bridge, Mailbox.mapped(bridge.mailbox.path), address

    def stop_logging_server(self, bridge):
        """Ends every process in the logging server's host (for Wine, its wineserver and the
        rest), so that the phases after this one run on the machine as before it."""
        for pid in bridge.pids() if self.kind == "windows" else [bridge.process.pid]:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        bridge.wait(5)

    def move_clients(self, server_box, server_address):
        """The eight client games connect to the server at `server_address`, its game serving
        meanwhile; how many joined."""
        serving = GameDriver(server_box, {}, 72, 15).start()
        time.sleep(0.5)
        joined = sum(join_all(self.client_boxes, server_address).values())
        serving.stop()
        if joined < CLIENTS:
            log("%s: %d of %d clients joined %s" % (self.kind, joined, CLIENTS, server_address))
        return joined

    def flood(self):
        """The server under a flood from the stranger, at rising rates, while the game runs at 20."""
        kind, settings, server_address = self.kind, self.settings, self.server_address
        bound = intake_bound(self.tick_median)
        game_rate = 20 * CLIENTS
        steps = [("none", 0), ("below", 0.6 * bound - game_rate), ("near", 0.85 * bound - game_rate),
                 ("at", bound - game_rate), ("past", 2 * bound), ("most", None)]
        self.result["intake_bound"] = bound
        self.result["flood"] = []
        # Counts the server's mailbox reads during the steps only: every read it sees wakes it, which
        # costs the idle server about 0.15% of a core (a third of its idle figure).
        self.read_counter = FileWatch(self.server_box.path)
        datagram = stranger_frame(0).hex()
        for name, rate in steps:
            log("%s: flood step %s (%s a second)" % (kind, name, "most" if rate is None else "%.0f" % rate))
            flood = None
            seconds = settings.flood_seconds
            if rate != 0:
                limit = 50000000 if rate is None else int(rate * (seconds + 2.5)) + 10
                flood = start_own([FLOOD, server_address, str(GAME_PORT), datagram,
                                   "0" if rate is None else "%.1f" % rate, str(limit), "%.1f" % (seconds + 2.5)],
                                  self.stranger_host, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
                time.sleep(0.3)
            phase = play(self.server_box, self.client_boxes, 20, seconds, {"server": self.server}, self.server_host,
                         self.read_counter)
            sent = None
            if flood:
                try:
                    out = flood.communicate(timeout=15)[0].split()
                    sent = {"sent": int(out[1]), "seconds": float(out[3])}
                except (subprocess.TimeoutExpired, IndexError, ValueError):
                    flood.kill()
            total_written, total_stored = sum(phase["written"].values()), sum(phase["stored"].values())
            reads_per_s = phase["mailbox_reads_per_s"]
            ticks_per_s = ticks_per_second(reads_per_s) if reads_per_s else 1000 / self.tick_median
            self.result["flood"].append({
                "step": name, "asked": rate, "flood_sent": sent,
                "flood_rate": (sent["sent"] / sent["seconds"]) if sent and sent["seconds"] > 0 else 0.0,
                "arriving_per_s": phase["arriving_per_s"],
                "dropped_at_socket_per_s": phase["dropped_at_socket_per_s"],
                "mailbox_reads_per_s": reads_per_s,
                "bound_measured": INTAKE_PER_TICK * reads_per_s if reads_per_s else None,
                "game_written": total_written, "game_stored": total_stored,
                "share": total_stored / total_written if total_written else None,
                "per_slot": {slot: [phase["written"][slot], phase["stored"][slot]] for slot in phase["written"]},
                "stranger_stored": phase["stranger_stored"],
                "cpu": phase["cpu"]["server"],
                "us_per_tick": phase["cpu"]["server"]["percent_sched"] / 100 / ticks_per_s * 1e6})
        self.read_counter.close()
        self.read_counter = None

    def allocations_after(self):
        self.allocations["server"]["end"] = self.server.allocations()
        self.allocations["client"]["end"] = self.first.allocations()
        self.result["allocations"] = self.allocations

    def memory(self):
        memory = {}
        for name, bridge in (("server", self.server), ("client", self.first), ("plain_linux_client", self.others[0])):
            pid = bridge.bridge_pid()
            memory[name] = memory_of(pid) if pid else {}
        if self.kind == "windows":
            for pid in self.server.pids():
                if process_name(pid) and process_name(pid).startswith("wineserver"):
                    memory["server_wineserver"] = memory_of(pid)
        self.result["memory"] = memory
        self.result["bridge_processes"] = sorted({process_name(pid) or "?" for pid in self.server.pids()})

    def close(self):
        self.sniffer.close()
        self.floor_peer.close()
        if self.read_counter:
            self.read_counter.close()
        log("%s: done" % self.kind)
