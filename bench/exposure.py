"""bench/exposure.py: the bench's exposure phase: a server bridge of one build open to the
internet, and a stranger there who forges source addresses (lab.stranger). What the stranger can
make the server send, how long it keeps a real client out, whether a forged ping keeps bouncing,
what a real client's game sees while strangers send, and how many log lines a flood of refused
joins writes; and its goals and its rows of the bench's table. Run by bench/quelmbench/phases.py
for each build; see bench/README.md.
"""
import os
import signal
import time

import lab
from bench.benchlab import CpuWindow, LinuxBridge, WindowsBridge, cpu_times, cpus_busy, pin, quietest_cpus
from bench.models import TICK_MS
from lab.stranger import KINDS, Game, Stranger, arrivals_from, sink
from protocol.game_mailbox import server_frame
from protocol.wire import CMD_SERVER_FRAME, PKT_PING

KINDS_SENT = ("search", "ping", "join")
FLOOD_KINDS = ("search", "ping", "junk")
FLOOD_RATES = (100, 1000, 3000)
FORGED = 16               # victims and strangers' forged addresses per measurement
SQUAT_LIMIT = 30.0        # s: the longest the bench waits for a squatted server to take a client
FLOOD_SECONDS = 3
LOG_FLOOD_SECONDS = 6
LOG_SETTINGS = "[log]\nfile = quelmudp.log\n"
SMALL_CORES = 2           # the small machine's CPUs, for two_cores()
SMALL_KIND, SMALL_RATE = "ping", 1000   # the flood it measures: frames()' hardest row with a goal
# The internet, as the server sees it: networks it reaches through a gateway on its segment (the
# victim's host for the victims, the sink for the addresses nobody has). A peer of the game's on
# the server's own network is served as the game's LAN rules say, forged or not; from the
# internet, a join that does not prove its address takes nothing.
VICTIMS_NETWORK = "198.19.250"
NOBODY_NETWORK = "198.19.251"


class Exposure:
    """One build's server on a shaped segment (.1), a victim host (.2) answering for FORGED
    addresses of VICTIMS_NETWORK, a host for real clients (.3), a second server (.4), a sink for
    the other forged addresses (.98, and NOBODY_NETWORK's) and the stranger (.99)."""

    def __init__(self, kind, network, log):
        self.kind, self.network, self.log = kind, network, log
        wine = kind == "windows"
        segment = self.segment = lab.Segment(network, shaped=True)
        self.server_host = lab.quiet_host()
        self.server_address = self.server_host.attach(segment, 1, default_route=wine)
        self.victim = lab.quiet_host()
        victim_host = self.victim.attach(segment, 2)
        self.victims = ["%s.%d" % (VICTIMS_NETWORK, 50 + i) for i in range(FORGED)]
        for address in self.victims:
            self.victim.add_address("eth0", address)
        self.client_host = lab.quiet_host()
        self.client_host.attach(segment, 3)
        self.second_host = lab.quiet_host()
        self.second_address = self.second_host.attach(segment, 4)
        # Every other address the stranger forges is a sink's (lab.stranger.sink).
        self.nobody = ["%s.%d" % (NOBODY_NETWORK, 200 + i) for i in range(50)]
        sink_host = sink(segment, 98, self.addresses(200, 50) + self.addresses(10, 8) + self.nobody)
        for network, gateway in ((VICTIMS_NETWORK, victim_host), (NOBODY_NETWORK, sink_host.addresses[0])):
            self.server_host.exec("ip", "route", "add", network + ".0/24", "via", gateway)
        self.stranger = Stranger(segment, 99)
        segment.start_shaper(seconds=1200)
        self.result = {"kind": kind}

    def addresses(self, first, count):
        return ["%s.%d" % (self.network, first + i) for i in range(count)]

    def server(self, settings=None):
        """A server bridge of the build, its game serving: (bridge, stop)."""
        bridge = WindowsBridge(self.server_host) if self.kind == "windows" else LinuxBridge(self.server_host)
        if settings:
            with open(os.path.join(bridge.directory, "quelmudp.ini"), "w") as handle:
                handle.write(settings)
        return bridge, self.serve(bridge)

    def serve(self, bridge):
        bridge.start()
        if not bridge.wait_running():
            raise RuntimeError("%s server did not start" % self.kind)
        stop = lab.frame_writer(bridge.mailbox, CMD_SERVER_FRAME, server_frame, limit=4000)
        time.sleep(0.5)
        return stop

    def client(self):
        client = LinuxBridge(self.client_host)
        lab.start_all([client])
        return client

    def amplification(self):
        """Per kind: FORGED victims' addresses each send one datagram a second for 5 s; what the
        server sent them in those 5 s and the 6 s after, over what it was sent."""
        out = self.result["amplification"] = {}
        server, stop = self.server()
        try:
            for kind in KINDS_SENT:
                self.log("%s: exposure: forged datagrams: %s" % (self.kind, kind))
                sniffer = lab.Sniffer(self.victim, seconds=60)
                sent = self.stranger.send(self.server_address, KINDS[kind], self.victims, rate=FORGED,
                                          count=5 * FORGED, seconds=6)
                time.sleep(6)
                got = arrivals_from(sniffer.stop(), self.server_address)
                in_bytes = sent * len(KINDS[kind])
                out[kind] = {"sent": sent, "sent_bytes": in_bytes, "answers": got["datagrams"],
                             "answer_bytes": got["bytes"], "ratio": got["bytes"] / in_bytes,
                             "answers_per_datagram": got["datagrams"] / sent, "bytes_per_s": got["bytes"] / 11.0}
        finally:
            stop()
            end(server)

    def squat(self):
        """8 joins from addresses nobody has, then a real client's connects, one a second: how long
        it stays out; then the same under a continuous flood of such joins (100 a second)."""
        out = self.result["squat"] = {}
        for case, rate in (("8 joins", 0), ("100 joins/s", 100)):
            self.log("%s: exposure: %s from nobody" % (self.kind, case))
            server, stop = self.server()
            client = self.client()
            flood = None
            try:
                sources = self.nobody[:8 if not rate else 50]
                if rate:
                    flood = self.stranger.start(self.server_address, KINDS["join"], sources, rate=rate,
                                                count=int(rate * (SQUAT_LIMIT + 2)), seconds=SQUAT_LIMIT + 2)
                    time.sleep(1)
                else:
                    self.stranger.send(self.server_address, KINDS["join"], sources, count=8)
                began = time.monotonic()
                attempts, joined, last_sent = 0, False, began
                while not joined and time.monotonic() - began < SQUAT_LIMIT:
                    attempts += 1
                    last_sent = time.monotonic()
                    joined = lab.join(client.mailbox, self.server_address, attempts=1, timeout=2.0)
                # Out: from the first connect to the one that was answered.
                out[case] = {"joined": joined, "attempts": attempts,
                             "seconds_out": (last_sent - began) if joined else None}
            finally:
                if flood:
                    flood.kill()
                    flood.wait()
                stop()
                end(client)
                end(server)

    def bounce(self):
        """300 pings forged from a second serving bridge (a Linux one) to this build's server:
        the pings a second between the two, from 1 s to 3 s after."""
        self.log("%s: exposure: forged pings between two servers" % self.kind)
        server, stop = self.server()
        second = LinuxBridge(self.second_host)
        second_stop = self.serve(second)
        try:
            self.stranger.send(self.server_address, KINDS["ping"], [self.second_address], count=300, seconds=2)
            time.sleep(1)
            sniffer = lab.Sniffer(self.second_host, seconds=30)
            time.sleep(2)
            pings = [r for r in sniffer.stop() if r[5] == PKT_PING and r[0] in (self.server_address, self.second_address)]
            self.result["bounce"] = {"forged": 300, "pings_per_s_after_1s": len(pings) / 2.0}
        finally:
            second_stop()
            stop()
            end(second)
            end(server)

    def frames(self):
        """A real Linux client in the game, quiet and while the stranger sends each kind at each
        rate from FORGED addresses: Game.measure()'s figures."""
        out = self.result["frames"] = {}
        server, stop = self.server()
        client = self.client()
        game = None
        try:
            if not lab.join(client.mailbox, self.server_address, attempts=3):
                raise RuntimeError("the real client could not join")
            stop()
            game = Game(server, client).start()
            time.sleep(1)
            self.log("%s: exposure: the real client's frames, quiet" % self.kind)
            out["quiet"] = game.measure(FLOOD_SECONDS)
            for kind in FLOOD_KINDS:
                for rate in FLOOD_RATES:
                    self.log("%s: exposure: the real client's frames, %d %s/s" % (self.kind, rate, kind))
                    flood = self.stranger.start(self.server_address, KINDS[kind], self.victims,
                                                rate=rate, count=rate * (FLOOD_SECONDS + 2), seconds=FLOOD_SECONDS + 2)
                    time.sleep(0.5)
                    out["%s %d" % (kind, rate)] = game.measure(FLOOD_SECONDS)
                    flood.wait(timeout=20)
        finally:
            if game:
                game.stop()
            stop()
            end(client)
            end(server)

    def two_cores(self):
        """frames()' quiet row and its 1 000 pings a second row again, with the whole lab on
        SMALL_CORES CPUs (the least busy ones): the server and, under Wine, its wineserver, its
        other processes and its display; the client; both games; the stranger's sender; the
        segment's hub. A small machine's figures on a large one. With them, the CPU the server's
        processes took under the pings, each by name, and how busy the CPUs were, whoever used
        them."""
        cpus = quietest_cpus(SMALL_CORES)
        own = os.sched_getaffinity(0)
        hub = self.segment.shaper.process.pid
        out = self.result["two_cores"] = {"cpus": cpus}
        server = client = game = None
        # What this thread starts from here on (the bridges, the game's thread, the sender)
        # inherits the CPUs; what runs already is pinned.
        os.sched_setaffinity(0, cpus)
        try:
            pin([hub], cpus)
            server, stop = self.server()
            client = self.client()
            if not lab.join(client.mailbox, self.server_address, attempts=3):
                raise RuntimeError("the real client could not join")
            stop()
            game = Game(server, client).start()
            pin(server.pids() + client.pids(), cpus)
            time.sleep(1)
            self.log("%s: exposure: the real client's frames on %d cores, quiet" % (self.kind, SMALL_CORES))
            out["quiet"] = game.measure(FLOOD_SECONDS)
            self.log("%s: exposure: the real client's frames on %d cores, %d %s/s" %
                     (self.kind, SMALL_CORES, SMALL_RATE, SMALL_KIND))
            name = "%s %d" % (SMALL_KIND, SMALL_RATE)
            flood = self.stranger.start(self.server_address, KINDS[SMALL_KIND], self.victims, rate=SMALL_RATE,
                                        count=SMALL_RATE * (FLOOD_SECONDS + 2), seconds=FLOOD_SECONDS + 2)
            time.sleep(0.5)
            window, before = CpuWindow(server).start(), cpu_times()
            out[name] = game.measure(FLOOD_SECONDS)
            busy = cpus_busy(before, cpu_times())
            out[name]["server_cpu"] = window.stop()
            out[name]["cpus_busy"] = sum(busy[cpu] for cpu in cpus)
            flood.wait(timeout=20)
        finally:
            os.sched_setaffinity(0, own)
            pin([hub], own)
            if game:
                game.stop()
            if server:
                stop()
                end(server)
            if client:
                end(client)

    def log_lines(self):
        """The server's log on; 8 forged players joined and sending frames fill its table; then
        joins from two alternating addresses, 500 a second: the log's lines a minute meanwhile."""
        self.log("%s: exposure: a flood of refused joins" % self.kind)
        server, stop = self.server(LOG_SETTINGS)
        path = os.path.join(server.directory, "quelmudp.log")
        try:
            players = self.addresses(10, 8)
            self.stranger.send(self.server_address, KINDS["join"], players, count=8)
            self.stranger.play_as(self.server_address, players)
            before = _size_and_lines(path)
            sent = self.stranger.send(self.server_address, KINDS["join"], self.addresses(200, 2), rate=500,
                                      count=500 * LOG_FLOOD_SECONDS, seconds=LOG_FLOOD_SECONDS + 1)
            time.sleep(0.5)
            after = _size_and_lines(path)
            self.result["log"] = {"refused_joins": sent, "lines": after[1] - before[1], "bytes": after[0] - before[0],
                                  "lines_per_minute": (after[1] - before[1]) * 60.0 / LOG_FLOOD_SECONDS}
        finally:
            stop()
            end(server)


def _size_and_lines(path):
    try:
        with open(path, "rb") as handle:
            data = handle.read()
    except OSError:
        return 0, 0
    return len(data), data.count(b"\n")


def end(bridge):
    """Ends a bridge and, for Wine, everything it started in its host, so that the next server
    there takes the game's port."""
    if bridge.kind == "windows":
        for pid in bridge.pids():
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        bridge.wait(5)
    else:
        lab.end(bridge)


def measure(kind, network, log):
    """The exposure phase for one build: its figures, each part's error in words where it failed;
    `log` tells of its progress."""
    run = Exposure(kind, network, log)
    for part in (run.amplification, run.squat, run.bounce, run.frames, run.two_cores, run.log_lines):
        try:
            part()
        except (RuntimeError, OSError, ValueError) as error:
            run.result.setdefault("errors", {})[part.__name__] = str(error)
            log("%s: exposure: %s failed: %s" % (kind, part.__name__, error))
    return run.result


# --- Goals and the table's rows ----------------------------------------------------------------


GOAL_ANSWER_RATIO = 1.0        # bytes out per byte in, for a forged search or ping
GOAL_UNCONFIRMED_PER_S = 65536  # bytes a second, to all unconfirmed addresses together
GOAL_FRAMES_PER_S = 19.5        # a real client's, while strangers send up to GOAL_FLOOD_RATE
GOAL_FLOOD_RATE = 1000
GOAL_LOG_LINES_PER_MIN = 10


def exposure_goals(e):
    """{name: met} of the exposure phase's figures (a part that failed: missed)."""
    out = {}
    amp, squat, frames = e.get("amplification", {}), e.get("squat", {}), e.get("frames", {})
    out["answer_ratio"] = bool(amp) and all(amp[k]["ratio"] <= GOAL_ANSWER_RATIO for k in ("search", "ping"))
    out["join_one_frame"] = "join" in amp and amp["join"]["answers_per_datagram"] <= 1.0 and \
        amp["join"]["bytes_per_s"] <= GOAL_UNCONFIRMED_PER_S
    # 0 s out: its first connect was answered (the clock reads a few microseconds between them).
    out["squat"] = "8 joins" in squat and squat["8 joins"]["joined"] and squat["8 joins"]["attempts"] == 1
    out["bounce"] = "bounce" in e and e["bounce"]["pings_per_s_after_1s"] == 0
    quiet = frames.get("quiet")
    out["frames_under_strangers"] = bool(quiet) and all(
        m["frames_per_s"] >= GOAL_FRAMES_PER_S and m["stored_per_s"] >= GOAL_FRAMES_PER_S and
        m["lag_ms"] is not None and m["lag_ms"] <= quiet["lag_ms"] + TICK_MS
        for name, m in frames.items() if name != "quiet" and int(name.split()[1]) <= GOAL_FLOOD_RATE)
    out["log_lines"] = "log" in e and e["log"]["lines_per_minute"] <= GOAL_LOG_LINES_PER_MIN
    return out


def exposure_rows(row):
    """Section 8 of the table, through build_rows' `row`."""
    def amp(kind):
        def cell(r):
            a = r["exposure"]["amplification"][kind]
            return "%.2fx (%d B for %d B), %.2f/datagram" % (a["ratio"], a["answer_bytes"], a["sent_bytes"],
                                                              a["answers_per_datagram"])
        return cell
    row("8 Strangers forging addresses", "", lambda r: "" if "exposure" in r else "not run")
    row("  forged search: bytes out/in, answers", "goal <= 1x", amp("search"), "answer_ratio")
    row("  forged ping: bytes out/in, answers", "goal <= 1x", amp("ping"), "answer_ratio")
    row("  forged join: bytes out/in, frames", "goal 1 frame each", amp("join"), "join_one_frame")
    row("    unconfirmed total (B/s)", "goal <= %d" % GOAL_UNCONFIRMED_PER_S,
        lambda r: "%.0f" % r["exposure"]["amplification"]["join"]["bytes_per_s"], "join_one_frame")

    def squat(case):
        def cell(r):
            s = r["exposure"]["squat"][case]
            return ("%.1f s (%d connects)" % (s["seconds_out"], s["attempts"]) if s["joined"]
                    else "> %.0f s" % SQUAT_LIMIT)
        return cell
    row("  real client kept out by 8 forged joins", "goal 0 s", squat("8 joins"), "squat")
    row("    under 100 forged joins/s", "say", squat("100 joins/s"))
    row("  forged pings still bouncing after 1 s", "goal 0/s",
        lambda r: "%.0f/s" % r["exposure"]["bounce"]["pings_per_s_after_1s"], "bounce")
    row("  real client: frames/s, stored/s, lag med", "quiet", lambda r: exposure_cell(r, "quiet"))
    for kind in FLOOD_KINDS:
        for rate in FLOOD_RATES:
            name = "%s %d" % (kind, rate)
            goal = ">= %.1f/s, +1 tick" % GOAL_FRAMES_PER_S if rate <= GOAL_FLOOD_RATE else "say"
            row("    %d %s/s" % (rate, kind), goal, lambda r, name=name: exposure_cell(r, name),
                "frames_under_strangers" if rate <= GOAL_FLOOD_RATE else None)
    small = "%s %d" % (SMALL_KIND, SMALL_RATE)
    row("  on %d cores: the real client, quiet" % SMALL_CORES, "say",
        lambda r: exposure_cell(r, "quiet", "two_cores"))
    row("    %d %s/s" % (SMALL_RATE, SMALL_KIND), "say", lambda r: exposure_cell(r, small, "two_cores"))
    row("    server's CPU meanwhile, % of a core", "say", lambda r: small_cpu_cell(r["exposure"]["two_cores"][small]))
    row("  log lines a minute, refused joins", "goal <= %d" % GOAL_LOG_LINES_PER_MIN, lambda r: "%.0f (%d joins)" % (
        r["exposure"]["log"]["lines_per_minute"], r["exposure"]["log"]["refused_joins"]), "log_lines")


def exposure_cell(r, name, part="frames"):
    m = r["exposure"][part][name]
    return "%.1f, %.1f, %s ms" % (m["frames_per_s"], m["stored_per_s"], "-" if m["lag_ms"] is None else "%.0f" % m["lag_ms"])


def small_cpu_cell(m):
    """The server's processes' CPU under two_cores()' flood, the busiest first, and how much of
    the CPUs was in use by anyone."""
    parts = sorted(m["server_cpu"]["processes"].items(), key=lambda item: -item[1]["percent_sched"])
    named = ", ".join("%s %.0f" % (name, part["percent_sched"]) for name, part in parts[:3])
    return "%.0f (%s); CPUs %.0f%% busy" % (m["server_cpu"]["percent_sched"], named, 100.0 * m["cpus_busy"] / SMALL_CORES)
