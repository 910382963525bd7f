#!/usr/bin/env python3
"""bench/quelmbench.py: what the bridge costs and how fast it is, measured on real bridges in
network namespaces, for the Linux build and the Windows build under Wine, in one run.

    make bench                       # or: sudo python3 -m bench.quelmbench [--quick] [--only linux]

It prints one table, each figure beside its model (and, for the Linux build, its goal, met or
missed), and writes the same figures as JSON to bench/results/<date>-<hostname>.json. It never
fails on numbers: a missed goal is reported, not raised. See bench/README.md.

Safety: every bridge, sender and sniffer runs in network namespaces that the lab package (lab/)
makes (addresses in 198.18.0.0/15) and removes on every road out; nothing is sent from the
machine's own namespace, and every sending loop is bounded in count and in time.
"""
import argparse
import atexit
import datetime
import fcntl
import json
import os
import random
import select
import signal
import struct
import subprocess
import sys
import threading
import time

import lab
from bench import exposure
from bench.benchlab import (FDEWATCH, FLOOD, SYSCALL_FLOOR, WAKEUPS, LinuxBridge, Program, WindowsBridge,
                            busy_cores, combine_cpu, compact_lists, machine_info, measure_cpu, memory_of,
                            missing_helpers, process_name, start_own, udp_counters)
from bench.models import (CHECK_EVERY, INTAKE_PER_TICK, TICK_MS, flood_share, floor_rates, intake_bound,
                          model_one_wait, model_share, model_two_waits, ticks_per_second)
from lab.stats import quantile
from protocol.game_mailbox import (SILENT_CLIENT_FRAME, Mailbox, client_counter, client_frame, frames_between,
                                   server_counter, server_frame, slot_counter, slot_counts, stranger_frame)
from protocol.wire import (CMD_CLIENT_FRAME, CMD_CONNECT, CMD_IDLE, CMD_PING, CMD_SERVER_FRAME, EVT_CONNECTED,
                           EVT_SERVER_FRAME, EVT_SLOT_TABLE, GAME_PORT, kClientFrameLength, kSlotCount)

HERE = os.path.dirname(os.path.abspath(__file__))
SYSTRACE = os.path.join(HERE, "systrace.py")

CLIENTS = 8

GOAL_TICK_SLACK_MS = 0.3
GOAL_OWN_SHARE_P99_MS = 0.5
# The machine moves the absolute CPU figures more than the bridge does, so they are shown beside
# these old bounds, and the goals are the ratios to a floor measured at the same moment.
GOAL_IDLE_CPU = 0.5         # % of one core
GOAL_SERVE72_CPU = 2.0      # % of one core
GOAL_IDLE_VS_FLOOR = 1.2    # idle bridge / bench/floor.c making the same system calls
GOAL_SERVE72_VS_FLOOR = 1.3
GOAL_HWM_KIB = 4096
GOAL_ALLOCS = 0

QUIET_CORES = 0.2           # the machine counts as quiet below this many cores in use
UNDER_BOUND = 0.9           # a flood step counts as under the intake bound up to 90% of it
COMMAND_SPACING = 0.013     # s: the least time between two commands to one mailbox
FLOOR_PORT = GAME_PORT + 1  # the plain-socket pair listens here, beside the bridge's port
SYSCALL_FLOOR_PORT = GAME_PORT + 2   # bench/floor.c serves and its clients listen here
FRAME_MARK = 0xF1           # first byte of the plain-socket datagrams
LOG_FILE = "quelmudp.log"   # the logging server's log, in its directory (its current directory)
LOG_SETTINGS = "[log]\nfile = %s\n" % LOG_FILE
LOG_KEPT_LINES = 80         # the phase's log lines kept in the JSON, to be read

STARTED = time.monotonic()


def log(text):
    sys.stderr.write("[bench %7.1fs] %s\n" % (time.monotonic() - STARTED, text))
    sys.stderr.flush()


# --- Statistics ---------------------------------------------------------------------------


def rounded(values):
    """Samples for the JSON, in ms to the microsecond."""
    return [round(v, 3) for v in values]


def summary(values):
    """Median, 99th percentile, max, min and count of a list of milliseconds."""
    if not values:
        return {"n": 0}
    return {"n": len(values), "median": quantile(values, 0.5), "p99": quantile(values, 0.99),
            "max": max(values), "min": min(values), "mean": sum(values) / len(values)}


# --- Helpers in C --------------------------------------------------------------------------


# --- The stamps of the bridge's own moments ------------------------------------------------


class Watch:
    """A bridge's mailbox reads (`accesses`), sends (`sends`) and event writes (`modifies`):
    the moments, on CLOCK_MONOTONIC, that a stamping helper has reported so far, one line each
    ("A <time>", "S <time>", "M <time>")."""

    mode = None

    def _start(self, process, what):
        """Takes the output of the stamping helper `process` (started with stdout=PIPE)."""
        self.process = process
        self.fd = self.process.stdout.fileno()
        os.set_blocking(self.fd, False)
        try:
            fcntl.fcntl(self.fd, fcntl.F_SETPIPE_SZ, 1 << 20)
        except (OSError, AttributeError):
            pass
        self.buffer = b""
        self.accesses, self.sends, self.modifies = [], [], []
        self.switches = []   # (time, "R" preempted or "S" waiting, by whom): a thread left its CPU
        if not wait_any([], [self], lambda: self.mode is not None, 15):
            self.mode = "none %s did not start" % what

    def pump(self, now=None):
        """Takes what the helper has written; returns how many bytes."""
        try:
            data = os.read(self.fd, 1 << 16)
        except BlockingIOError:
            return 0
        self.buffer += data
        *lines, self.buffer = self.buffer.split(b"\n")
        lists = {"A": self.accesses, "S": self.sends, "M": self.modifies}
        for line in lines:
            kind, _, value = line.decode().partition(" ")
            if kind in lists:
                lists[kind].append(float(value))
            elif kind == "O":
                moment, state, by = (value.split() + ["?", "?"])[:3]
                self.switches.append((float(moment), state, by))
            elif kind == "READY":
                self.mode = value
        return len(data)

    def drain(self):
        while self.pump() > 0:
            pass

    def settle(self, seconds):
        """Waits `seconds` for late lines (the helpers report with a short delay), then takes them."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            select.select([self.fd], [], [], deadline - time.monotonic())
            self.drain()

    def clear(self):
        self.drain()
        self.accesses.clear()
        self.sends.clear()
        self.modifies.clear()
        self.switches.clear()

    def usable(self):
        return self.mode is not None and not self.mode.startswith("none")


class KernelWatch(Watch):
    """The kernel's stamps of the bridge process's system calls (bench/systrace.py, ftrace in
    a mount namespace of its own): exact to the microsecond, and the sends too."""

    def __init__(self, pid, path, seconds=1800):
        # Not on the lab's list: the tracer must remove its tracing instance before it goes, so
        # close_tracers() ends it gently, before the lab's clean-up.
        self._start(subprocess.Popen(["unshare", "--mount", "--propagation", "private"]
                                     + lab.script(SYSTRACE, pid, path, seconds), stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, start_new_session=True),
                    "systrace")
        TRACERS.append(self)

    def close(self):
        """Lets the tracer remove its tracing instance: never killed outright first."""
        if self.process.poll() is None:
            try:
                self.process.stdin.close()
            except OSError:
                pass
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.terminate()
                try:
                    self.process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    self.process.kill()
        if self in TRACERS:
            TRACERS.remove(self)


class FileWatch(Watch):
    """The mailbox reads (IN_ACCESS) and event writes (IN_MODIFY) on FDE.BIN, stamped by
    bench/fdewatch (inotify, real-time priority): the fallback where ftrace cannot be had. Its
    stamps come as late as the helper's wake-up, and it sees no sends."""

    def __init__(self, path, seconds=1800):
        self._start(lab.start([FDEWATCH, path, str(seconds)], stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL), "fdewatch")

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait(timeout=5)


TRACERS = []


def close_tracers():
    for tracer in list(TRACERS):
        tracer.close()


atexit.register(close_tracers)   # runs before the lab's cleanup (registered earlier)


def watch_bridge(bridge, path):
    """The best stamps to be had of `bridge`: the kernel's, or inotify's."""
    pid = bridge.bridge_pid()
    if pid:
        watch = KernelWatch(pid, path)
        if watch.usable():
            return watch
        log("no kernel tracing (%s): mailbox stamps from inotify instead" % watch.mode)
        watch.close()
    return FileWatch(path)


class Agent:
    """lab/programs/bench_agent.py in a host's namespace: a UDP socket that stamps what arrives
    and sends on request."""

    def __init__(self, host, address, port, answer_connect=False):
        command = lab.program("bench_agent", address, port)
        if answer_connect:
            command.append("--answer-connect")
        self.process = start_own(command, host, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL)
        self.address = address
        self.port = port
        self.fd = self.process.stdout.fileno()
        os.set_blocking(self.fd, False)
        self.buffer = b""
        self.received = []   # (time in the program, length, source, head bytes, kernel's time)
        self.sent = []       # send times
        self.ready = False
        if not wait_any([self], [], lambda: self.ready, 10):
            raise RuntimeError("agent did not start in %s" % host.namespace)

    def pump(self, now=None):
        try:
            data = os.read(self.fd, 65536)
        except BlockingIOError:
            return
        self.buffer += data
        *lines, self.buffer = self.buffer.split(b"\n")
        for line in lines:
            words = line.decode().split()
            if not words:
                continue
            if words[0] == "READY":
                self.ready = True
            elif words[0] == "R":
                head = bytes.fromhex(words[4]) if len(words) > 4 and words[4] != "-" else b""
                kernel = float(words[5]) if len(words) > 5 else 0.0
                self.received.append((float(words[1]), int(words[2]), words[3], head,
                                      kernel if kernel > 0 else float(words[1])))
            elif words[0] == "S":
                self.sent.append(float(words[1]))

    def send(self, address, port, payload):
        self.process.stdin.write(("send %s %d %s\n" % (address, port, payload.hex())).encode())
        self.process.stdin.flush()

    def close(self):
        try:
            self.process.stdin.write(b"quit\n")
            self.process.stdin.flush()
        except OSError:
            pass


def wait_any(agents, watches, done, timeout):
    """Waits on the agents' outputs and the file watches until done() holds or time is up."""
    deadline = time.monotonic() + timeout
    while not done():
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            return False
        fds = [a.fd for a in agents] + [w.fd for w in watches]
        ready, _, _ = select.select(fds, [], [], min(remaining, 0.5))
        now = time.monotonic()
        for watch in watches:
            if watch.fd in ready:
                watch.pump(now)
        for agent in agents:
            if agent.fd in ready:
                agent.pump(now)
    return True


# --- Bridges ---------------------------------------------------------------------------------


# --- CPU and memory from /proc ---------------------------------------------------------------


def measure_idle(bridges, host, seconds, floor_host=None):
    """CPU of idle bridges over `seconds`, beside a program that wakes up the way an idle bridge
    does and works not at all (build/linux/bench/wakeups, in `host`'s namespace): its CPU is what the
    wakeups alone cost on this machine at that moment. With `floor_host`, also beside
    build/linux/bench/floor making an idle bridge's system calls in that host (`syscall_floor`, its
    counts under `syscall_floor_counts`)."""
    sleeper = start_own([WAKEUPS, str(seconds + 2)], host, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    floor = SyscallFloor(floor_host, seconds + 2) if floor_host else None
    time.sleep(0.2)
    probes = dict(bridges, floor=Program(sleeper.pid))
    if floor:
        probes["syscall_floor"] = Program(floor.process.pid)
    figures = measure_cpu(probes, seconds)
    try:
        sleeper.wait(timeout=5)
    except subprocess.TimeoutExpired:
        pass
    if floor:
        figures["syscall_floor_counts"] = floor.finish()
    return figures


class SyscallFloor:
    """build/linux/bench/floor in `host`'s namespace for `seconds`, with a mailbox file of its own:
    idle, or, given `peers` (the client hosts' (host, address)), serving them at `rate` frames a
    second on SYSCALL_FLOOR_PORT, with a floor client in each of their hosts sending it theirs."""

    def __init__(self, host, seconds, address=None, peers=(), rate=0):
        path = os.path.join(lab.scratch_directory(), "FDE.BIN")
        if peers:
            command = [SYSCALL_FLOOR, "serve", path, "%.1f" % seconds, address, str(SYSCALL_FLOOR_PORT), str(rate)]
            command += [peer for _, peer in peers]
        else:
            command = [SYSCALL_FLOOR, "idle", path, "%.1f" % seconds]
        self.process = start_own(command, host, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.clients = [start_own([SYSCALL_FLOOR, "client", peer, str(SYSCALL_FLOOR_PORT), address, str(rate),
                                   "%.1f" % seconds], peer_host, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                  text=True) for peer_host, peer in peers]

    @staticmethod
    def counts(process):
        """The counts the floor prints as it ends ({} when it ended otherwise)."""
        try:
            words = process.communicate(timeout=15)[0].split()
        except subprocess.TimeoutExpired:
            process.kill()
            return {}
        try:
            return {words[i]: int(words[i + 1]) for i in range(0, len(words) - 1, 2)}
        except ValueError:
            return {}

    def finish(self):
        """Waits for the floor (and its clients) to end; their counts."""
        counts = self.counts(self.process)
        if self.clients:
            counts["clients"] = [self.counts(client) for client in self.clients]
        return counts


def log_text(path):
    """What the log file holds now (it is never set aside here: the phase writes a few kB)."""
    try:
        with open(path, "rb") as handle:
            return handle.read()
    except OSError:
        return b""


def floor_ratio(bridge, floor):
    """The bridge's CPU over its floor's, from the run times (schedstat): the clock ticks are
    too coarse for a ratio of figures under 1% over a few seconds."""
    if not floor or floor["percent_sched"] <= 0:
        return None
    return bridge["percent_sched"] / floor["percent_sched"]


# --- The games -------------------------------------------------------------------------------


class GameDriver:
    """The games of one LAN game: the server game and the client games write their frames at
    `rate` a second each, staggered, from a thread, for at most `seconds` (and at most
    rate*seconds+1 frames a mailbox). Like a game, it never writes two commands to one mailbox
    within COMMAND_SPACING: a bridge reads at most one a tick, and a driver that fell behind
    (a stalled thread) would otherwise overwrite a frame before its bridge had read it."""

    def __init__(self, server_box, client_boxes, rate, seconds):
        self.server_box = server_box
        self.client_boxes = client_boxes   # {slot: Mailbox}
        self.rate = rate
        self.seconds = seconds
        self.written = {slot: 0 for slot in client_boxes}
        self.server_written = 0
        self.stop_event = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def start(self):
        self.thread.start()
        return self

    def run(self):
        period = 1.0 / self.rate
        limit = int(self.rate * self.seconds) + 1
        boxes = [(0, self.server_box)] + sorted(self.client_boxes.items())
        began = time.monotonic()
        due = [began + period * i / len(boxes) for i in range(len(boxes))]
        counts = [0] * len(boxes)
        last = [0.0] * len(boxes)
        while not self.stop_event.is_set():
            index = min(range(len(boxes)), key=lambda i: due[i])
            now = time.monotonic()
            if now - began > self.seconds or counts[index] >= limit:
                return
            if due[index] > now:
                self.stop_event.wait(due[index] - now)
                continue
            slot, box = boxes[index]
            if now < last[index] + COMMAND_SPACING:
                due[index] = last[index] + COMMAND_SPACING
                continue
            last[index] = now
            counts[index] += 1
            if slot == 0:
                box.command(CMD_SERVER_FRAME, server_frame(counts[index]))
                self.server_written += 1
            else:
                box.command(CMD_CLIENT_FRAME, client_frame(counts[index], slot))
                self.written[slot] += 1
            due[index] = max(due[index] + period, now + COMMAND_SPACING)

    def stop(self):
        self.stop_event.set()
        self.thread.join(timeout=5)


# --- The measurements ------------------------------------------------------------------------


def measure_floor(sender, receiver, samples):
    """Plain UDP between two agents, in datagrams of a client frame's size: from the sender's
    stamp before sendto to the kernel's stamp of the arrival, in ms."""
    values = []
    rng = random.Random(3)
    for counter in range(samples):
        payload = bytes([FRAME_MARK]) + struct.pack("<I", counter)
        payload += bytes(kClientFrameLength - len(payload))
        sent_before, received_before = len(sender.sent), len(receiver.received)
        sender.send(receiver.address, receiver.port, payload)

        def arrived():
            return (len(sender.sent) > sent_before and
                    any(r[3][:5] == payload[:5] for r in receiver.received[received_before:]))
        if wait_any([sender, receiver], [], arrived, 1.0):
            arrival = next(r for r in receiver.received[received_before:] if r[3][:5] == payload[:5])
            values.append((arrival[4] - sender.sent[sent_before]) * 1000)
        time.sleep(rng.uniform(0.001, 0.004))
    return values


def join_all(boxes, address):
    """Has every client game of `boxes` ({slot: mailbox}) connect to the server at `address` at
    once, as players do, and a client not joined within 2.5 s try again (lab.join); which
    joined, {slot: bool}."""
    seqs = {slot: box.event()[0] for slot, box in boxes.items()}
    for box in boxes.values():
        box.command(CMD_CONNECT, lab.ip4(address))
    return {slot: bool(box.wait_event(EVT_CONNECTED, seqs[slot], 2.5)) or lab.join(box, address, attempts=3)
            for slot, box in boxes.items()}


def carries(record, counter):
    """Whether a datagram the agent reported is a client frame with `counter`."""
    return record[1] == kClientFrameLength and client_counter(record[3]) == counter


def measure_tick(box, sniffer, samples):
    """Writes the next client frame as soon as the previous one has reached the sniffer: the
    arrivals follow the bridge's mailbox reads, so their intervals are its tick."""
    arrivals = []
    for counter in range(1, samples + 1):
        start = len(sniffer.received)
        box.command(CMD_CLIENT_FRAME, client_frame(counter, 1))

        def arrived():
            return any(carries(r, counter) for r in sniffer.received[start:])
        if not wait_any([sniffer], [], arrived, 1.0):
            arrivals.append(None)
            continue
        arrivals.append(next(r[4] for r in sniffer.received[start:] if carries(r, counter)))
    intervals = [(b - a) * 1000 for a, b in zip(arrivals, arrivals[1:]) if a is not None and b is not None]
    return intervals, arrivals.count(None)


def measure_hop_out(box, watch, sniffer, samples, tick_ms, counter_base):
    """Game writes a client frame -> the datagram reaches the peer (the kernel's stamp at the
    peer's socket). From the bridge's stamps: the wait for its mailbox read,
    its own share (that read -> its send returned; without kernel stamps: -> the arrival) and
    the path (its send -> the peer's socket)."""
    rng = random.Random(5)
    latency, wait, own, path = [], [], [], []
    slow = []   # (own share, whether the worker was preempted in between) of the slow ones
    lost = 0
    for i in range(samples):
        counter = counter_base + i
        time.sleep(rng.uniform(0.001, 0.001 + 4 * tick_ms / 1000))
        watch.clear()
        start = len(sniffer.received)
        written = box.command(CMD_CLIENT_FRAME, client_frame(counter, 1))

        def arrived():
            return any(carries(r, counter) for r in sniffer.received[start:])
        if not wait_any([sniffer], [], arrived, 1.0):
            lost += 1
            continue
        got = next(r for r in sniffer.received[start:] if carries(r, counter))
        arrival = got[4]
        latency.append((arrival - written) * 1000)
        if isinstance(watch, KernelWatch):
            wait_any([], [watch], lambda: any(t >= written for t in watch.sends), 0.5)
            send = next((t for t in watch.sends if t >= written), None)
            reads = [t for t in watch.accesses if send is not None and written <= t <= send]
            if reads:
                wait.append((reads[-1] - written) * 1000)
                own.append((send - reads[-1]) * 1000)
                path.append((arrival - send) * 1000)
                if own[-1] > GOAL_OWN_SHARE_P99_MS:
                    slow.append((own[-1], preempted_by(watch, reads[-1], send)))
        else:
            time.sleep(0.005)      # the stamper holds a read's line for 2 ms
            watch.drain()
            reads = [t for t in watch.accesses if t <= arrival + 0.004]
            if reads:
                wait.append((reads[-1] - written) * 1000)
                own.append((arrival - reads[-1]) * 1000)
    return {"latency": latency, "wait": wait, "own": own, "path": path,
            "lost": lost, "slow": slow}


def preempted_by(watch, begin, end):
    """The tasks that took the bridge's CPU while it was runnable between two of its moments."""
    return sorted({by for t, state, by in watch.switches if begin <= t <= end and state == "R"})


def measure_hop_in(box, watch, sniffer, bridge_address, samples, tick_ms, counter_base):
    """A peer sends a frame -> the event is in the bridge's FDE.BIN (the stamp of the bridge's
    event write). Also the tick's own part: its mailbox read -> its event write."""
    rng = random.Random(7)
    latency, own = [], []
    slow = []
    lost = 0
    for i in range(samples):
        counter = counter_base + i
        time.sleep(rng.uniform(0.001, 0.001 + 4 * tick_ms / 1000))
        watch.clear()
        sent_before = len(sniffer.sent)
        sniffer.send(bridge_address, GAME_PORT, server_frame(counter))
        found = [None]

        def delivered():
            if found[0] is None and len(sniffer.sent) > sent_before:
                event = box.event()
                if event[1] == EVT_SERVER_FRAME and server_counter(event[2]) == counter:
                    found[0] = next((t for t in watch.modifies if t >= sniffer.sent[sent_before]), None)
            return found[0] is not None
        if not wait_any([sniffer], [watch], delivered, 1.0):
            lost += 1
            continue
        sent = sniffer.sent[sent_before]
        latency.append((found[0] - sent) * 1000)
        reads = [t for t in watch.accesses if t <= found[0]]
        if reads:
            own.append((found[0] - reads[-1]) * 1000)
            if own[-1] > GOAL_OWN_SHARE_P99_MS:
                slow.append((own[-1], preempted_by(watch, reads[-1], found[0])))
    return {"latency": latency, "own": own, "lost": lost, "slow": slow}


def one_trip(source_box, source_watch, target_box, target_watch, code, payload, matches):
    """Writes a command to the source bridge's mailbox and waits until the target bridge's
    event matches. Returns (total, parts) in ms, the parts being: the wait for the source's
    mailbox read, from that read to the target's tick that delivered, and that tick's own work
    (its mailbox read to its event write); or None when nothing came within a second."""
    source_watch.clear()
    target_watch.clear()
    written = source_box.command(code, payload)
    seen = [None]

    def arrived():
        # The helpers report with a short delay: the event may be in the mapping before its
        # stamp has come, and a stamp from before the write belongs to an older event.
        if seen[0] is None and matches(target_box.event()):
            seen[0] = next((t for t in target_watch.modifies if t >= written), None)
        return seen[0] is not None
    if not wait_any([], [source_watch, target_watch], arrived, 1.0):
        return None
    total = (seen[0] - written) * 1000
    first_read = next((t for t in source_watch.accesses if t >= written), None)
    last_read = [t for t in target_watch.accesses if t <= seen[0]]
    if first_read is None or not last_read or last_read[-1] < first_read:
        return total, None
    return total, ((first_read - written) * 1000, (last_read[-1] - first_read) * 1000,
                   (seen[0] - last_read[-1]) * 1000)


def measure_round_trips(server_box, server_watch, client_box, client_watch, samples, tick_ms):
    """Interleaved: a client game's frame -> the server game's slot table shows it; the server
    game's frame -> the client game's EVT_SERVER_FRAME."""
    rng = random.Random(11)
    trips = {"up": ([], []), "down": ([], [])}
    lost = {"up": 0, "down": 0}
    for i in range(1, samples + 1):
        counter = 100000 + i
        for name in ("up", "down"):
            time.sleep(rng.uniform(0.001, 0.001 + 4 * tick_ms / 1000))
            if name == "up":
                trip = one_trip(client_box, client_watch, server_box, server_watch, CMD_CLIENT_FRAME,
                                client_frame(counter, 1),
                                lambda e: e[1] == EVT_SLOT_TABLE and slot_counter(e[2], 1) == counter)
            else:
                trip = one_trip(server_box, server_watch, client_box, client_watch, CMD_SERVER_FRAME,
                                server_frame(counter),
                                lambda e: e[1] == EVT_SERVER_FRAME and server_counter(e[2]) == counter)
            if trip is None:
                lost[name] += 1
                continue
            trips[name][0].append(trip[0])
            if trip[1]:
                trips[name][1].append(trip[1])
    return trips, lost


def table_counts(server_box):
    event = server_box.stable_event()
    if event[1] != EVT_SLOT_TABLE:
        return [0] * kSlotCount
    return slot_counts(event[2])


class ReadCounter:
    """Counts a bridge's mailbox reads (its ticks but the address checks) from a thread."""

    def __init__(self, watch):
        self.watch = watch
        self.halt = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def start(self):
        self.watch.clear()
        self.began = time.monotonic()
        self.thread.start()
        return self

    def run(self):
        while not self.halt.is_set():
            ready, _, _ = select.select([self.watch.fd], [], [], 0.1)
            if ready and self.watch.pump() == 0:
                self.halt.wait(0.1)     # the stamper has ended

    def stop(self):
        """Mailbox reads a second."""
        self.halt.set()
        self.thread.join(timeout=5)
        self.watch.drain()
        ended = time.monotonic()
        return len([t for t in self.watch.accesses if self.began <= t <= ended]) / (ended - self.began)


def play(server_box, client_boxes, rate, seconds, probes, server_host=None, server_watch=None):
    """Runs the game at `rate` frames a second for `seconds` of measurement: the bridges' CPU,
    the frames the client games wrote and those the server game's slot table shows, and, when
    asked, the datagrams arriving at the server's sockets and its mailbox reads a second."""
    before = table_counts(server_box)
    driver = GameDriver(server_box, client_boxes, rate, seconds + 0.6).start()
    time.sleep(0.3)
    udp_before = udp_counters(server_host) if server_host else {}
    reads = ReadCounter(server_watch).start() if server_watch else None
    cpu = measure_cpu(probes, seconds)
    udp_after = udp_counters(server_host) if server_host else {}
    span = next(iter(cpu.values()))["seconds"]
    reads_per_s = reads.stop() if reads else None
    driver.stop()
    time.sleep(0.4)
    after = table_counts(server_box)
    stored = {slot: frames_between(before[slot], after[slot]) for slot in client_boxes}

    def delta(key):
        return (udp_after.get(key, 0) - udp_before.get(key, 0)) / span
    return {"cpu": cpu, "written": dict(driver.written), "stored": stored,
            "stranger_stored": frames_between(before[0], after[0]),
            "arriving_per_s": delta("InDatagrams") + delta("RcvbufErrors") if server_host else None,
            "dropped_at_socket_per_s": delta("RcvbufErrors") if server_host else None,
            "mailbox_reads_per_s": reads_per_s}


# --- One build, from start to end ------------------------------------------------------------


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


# --- Report ----------------------------------------------------------------------------------


def ms(value):
    return "-" if value is None else ("%.2f" % value)


def triple(s):
    if not s or not s.get("n"):
        return "-"
    return "%s / %s / %s" % (ms(s["median"]), ms(s["p99"]), ms(s["max"]))


def pct(cpu):
    if not cpu:
        return "-"
    return "%.2f%% (%.2f%%)" % (cpu["percent"], cpu["percent_sched"])


def ratio_text(r, key, bridge, floor):
    """bridge / floor as 'ratio (bridge% / floor%)', from the run times."""
    cpu = r["cpu"]
    if cpu.get(key) is None:
        return "-"
    return "%.2fx (%.2f%% / %.2f%%)" % (cpu[key], bridge(cpu)["percent_sched"], cpu[floor]["percent_sched"])


def verdict(ok):
    return "met" if ok else "MISSED"


def goals(r):
    """The Linux build's goals: {name: met}."""
    out = exposure_goals(r["exposure"]) if "exposure" in r else {}
    if "tick" not in r:
        return out
    tick = r["tick"]["median"]
    out["tick"] = abs(tick - TICK_MS) <= GOAL_TICK_SLACK_MS
    own = max(r["hop_out"]["own"].get("p99", 1e9), r["hop_in"]["own"].get("p99", 1e9))
    out["own_share"] = own <= GOAL_OWN_SHARE_P99_MS
    idle_ratio, serve_ratio = r["cpu"].get("idle_vs_floor"), r["cpu"].get("serve72_vs_floor")
    out["idle_vs_floor"] = idle_ratio is not None and idle_ratio <= GOAL_IDLE_VS_FLOOR
    out["serve72_vs_floor"] = serve_ratio is not None and serve_ratio <= GOAL_SERVE72_VS_FLOOR
    allocations = r["allocations"]
    deltas = [alloc_delta(allocations[name]) for name in ("server", "client")]
    out["allocations"] = all(d is not None and d == GOAL_ALLOCS for d in deltas)
    out["rss"] = max(r["memory"]["server"].get("VmHWM", 1e9), r["memory"]["client"].get("VmHWM", 1e9)) <= GOAL_HWM_KIB
    under = [step for step in r["flood"] if under_bound(step, r)]
    out["no_loss_under_bound"] = bool(under) and all(step["share"] == 1.0 for step in under)
    return out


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
    out["squat"] = "8 joins" in squat and squat["8 joins"]["seconds_out"] == 0.0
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
                    else "> %.0f s" % exposure.SQUAT_LIMIT)
        return cell
    row("  real client kept out by 8 forged joins", "goal 0 s", squat("8 joins"), "squat")
    row("    under 100 forged joins/s", "say", squat("100 joins/s"))
    row("  forged pings still bouncing after 1 s", "goal 0/s",
        lambda r: "%.0f/s" % r["exposure"]["bounce"]["pings_per_s_after_1s"], "bounce")
    row("  real client: frames/s, stored/s, lag med", "quiet", lambda r: exposure_cell(r, "quiet"))
    for kind in exposure.FLOOD_KINDS:
        for rate in exposure.FLOOD_RATES:
            name = "%s %d" % (kind, rate)
            goal = ">= %.1f/s, +1 tick" % GOAL_FRAMES_PER_S if rate <= GOAL_FLOOD_RATE else "say"
            row("    %d %s/s" % (rate, kind), goal, lambda r, name=name: exposure_cell(r, name),
                "frames_under_strangers" if rate <= GOAL_FLOOD_RATE else None)
    row("  log lines a minute, refused joins", "goal <= %d" % GOAL_LOG_LINES_PER_MIN, lambda r: "%.0f (%d joins)" % (
        r["exposure"]["log"]["lines_per_minute"], r["exposure"]["log"]["refused_joins"]), "log_lines")


def exposure_cell(r, name):
    m = r["exposure"]["frames"][name]
    return "%.1f, %.1f, %s ms" % (m["frames_per_s"], m["stored_per_s"], "-" if m["lag_ms"] is None else "%.0f" % m["lag_ms"])


def step_bound(step, r):
    return step.get("bound_measured") or r["intake_bound"]


def under_bound(step, r):
    """A step whose datagrams stay under the intake bound with a margin for the tick's jitter."""
    return step["arriving_per_s"] is not None and step["arriving_per_s"] <= UNDER_BOUND * step_bound(step, r)


def alloc_delta(pair):
    start, end = pair.get("start"), pair.get("end")
    if not start or not end:
        return None
    keys = ("malloc", "calloc", "realloc", "aligned")
    return sum(end[k] - start[k] for k in keys)


def slow_text(hop):
    slow = hop["slow"]
    return "%d of %d (%d)" % (slow["count"], hop["own"]["n"], slow["preempted"])


def build_rows(results):
    linux, windows = results.get("linux"), results.get("windows")
    met = goals(linux) if linux else {}
    rows = []

    def row(label, model, getter, goal=None):
        values = []
        for r in (linux, windows):
            try:
                values.append(getter(r) if r else "not run")
            except (KeyError, TypeError, IndexError, ValueError):
                values.append("-")
        rows.append((label, model, values[0], verdict(met[goal]) if goal and goal in met else "", values[1]))

    m1, m2 = model_one_wait(TICK_MS), model_two_waits(TICK_MS)
    tick, doubled = "%.0f" % TICK_MS, "%.0f" % (2 * TICK_MS)
    rows.append(("1 Tick, seen at the peer (ms)", "", "", "", ""))
    row("  median", tick + " + work; goal +-0.3", lambda r: ms(r["tick"]["median"]), "tick")
    row("  p99 / max", "%s (address check) / %s" % (doubled, doubled),
        lambda r: "%s / %s" % (ms(r["tick"]["p99"]), ms(r["tick"]["max"])))
    row("  doubled intervals", "1 in %d = %.1f%%" % (CHECK_EVERY - 1, 100.0 / (CHECK_EVERY - 1)),
        lambda r: "%.1f%%" % (100 * r["tick"]["doubled_share"]))
    row("  p99 of the other intervals", tick + " + work", lambda r: ms(r["tick"]["regular"]["p99"]))
    row("  read-to-read at FDE.BIN med / max", tick + " / " + doubled, lambda r: "%s / %s" % (
        ms(r["tick"]["mailbox_reads"]["median"]), ms(r["tick"]["mailbox_reads"]["max"])))
    rows.append(("2 One hop (ms) med / p99 / max", "", "", "", ""))
    wait_model = "%.1f / %.1f / %.0f + work" % (m1["median"], m1["p99"], m1["max"])
    row("  game command -> peer's socket", wait_model, lambda r: triple(r["hop_out"]["latency"]))
    row("    wait for the mailbox read", wait_model.replace(" + work", ""), lambda r: triple(r["hop_out"]["wait"]))
    row("    own share: read -> send", "goal p99 <= 0.5", lambda r: triple(r["hop_out"]["own"]), "own_share")
    row("      over 0.5 ms (of them preempted)", "", lambda r: slow_text(r["hop_out"]))
    row("    path: send -> peer's socket", "", lambda r: triple(r["hop_out"]["path"]))
    row("    own share: measured - model", "median / mean", lambda r: "%s / %s" % (
        ms(r["hop_out"]["own_by_model"]["median"]), ms(r["hop_out"]["own_by_model"]["mean"])))
    row("  peer datagram -> game event", wait_model, lambda r: triple(r["hop_in"]["latency"]))
    row("    own share: read -> event write", "goal p99 <= 0.5", lambda r: triple(r["hop_in"]["own"]), "own_share")
    row("      over 0.5 ms (of them preempted)", "", lambda r: slow_text(r["hop_in"]))
    row("    own share: measured - model", "median / mean", lambda r: "%s / %s" % (
        ms(r["hop_in"]["own_by_model"]["median"]), ms(r["hop_in"]["own_by_model"]["mean"])))
    rows.append(("3 Round trip, two bridges (ms)", "", "", "", ""))
    trip_model = "%.1f / %.1f / %.0f + work" % (m2["median"], m2["p99"], m2["max"])
    for key, label in (("round_trip_up", "client frame -> server slot table"),
                       ("round_trip_down", "server frame -> client event")):
        row("  " + label, trip_model, lambda r, key=key: triple(r[key]["latency"]))
        row("    measured - model", "median / mean", lambda r, key=key: "%s / %s" % (
            ms(r[key]["own_by_model"]["median"]), ms(r[key]["own_by_model"]["mean"])))
        row("    medians: wait, to 2nd read, 2nd tick", "%.1f, 0..%.0f + path, work" % (m1["median"], TICK_MS),
            lambda r, key=key: "%s, %s, %s" % tuple(ms(r[key]["parts"][part]["median"]) for part in (
                "wait_first_read", "first_read_to_delivering_read", "delivering_tick")))
    rows.append(("4 Floor: plain UDP, no bridge (ms)", "", "", "", ""))
    row("  client host -> peer's socket", "", lambda r: triple(r["floor"]["to_peer"]))
    row("  peer -> client host's socket", "", lambda r: triple(r["floor"]["from_peer"]))
    row("  hop / floor, median (out, in)", "", lambda r: "%.0fx, %.0fx" % (
        r["hop_out"]["latency"]["median"] / r["floor"]["to_peer"]["median"],
        r["hop_in"]["latency"]["median"] / r["floor"]["from_peer"]["median"]))
    row("  own share / floor, p99 (out, in)", "", lambda r: "%.1fx, %.1fx" % (
        r["hop_out"]["own"]["p99"] / r["floor"]["to_peer"]["p99"],
        r["hop_in"]["own"]["p99"] / r["floor"]["from_peer"]["p99"]))
    rows.append(("5 CPU, % of one core: stat (sched)", "", "", "", ""))
    idle_calls, serve_calls = floor_rates(TICK_MS), floor_rates(TICK_MS, 72, CLIENTS)
    row("  idle (server)", "was goal <= %.1f%%" % GOAL_IDLE_CPU, lambda r: pct(r["cpu"]["idle"]["server"]))
    row("  idle (client)", "", lambda r: pct(r["cpu"]["idle"]["client"]))
    row("  floor: same wakeups, no work", "83/s + 1/s", lambda r: pct(r["cpu"]["idle_wakeups_floor"]))
    row("  floor: same system calls (floor.c)", "%.0f reads/s, %.1f counts/s" % (
        idle_calls["mailbox_reads"], idle_calls["address_counts"]), lambda r: pct(r["cpu"]["idle_syscall_floor"]))
    row("  idle server / its floor (sched)", "goal <= %.1f" % GOAL_IDLE_VS_FLOOR,
        lambda r: ratio_text(r, "idle_vs_floor", lambda c: c["idle"]["server"], "idle_syscall_floor"), "idle_vs_floor")
    row("  idle server / floor, first & last window", "sched", lambda r: "%.2f/%.2f%%, %.2f/%.2f%%" % (
        r["cpu"]["idle_windows"]["first"]["server"]["percent_sched"],
        r["cpu"]["idle_windows"]["first"]["floor"]["percent_sched"],
        r["cpu"]["idle_windows"]["last"]["server"]["percent_sched"],
        r["cpu"]["idle_windows"]["last"]["floor"]["percent_sched"]))
    row("  serving 8 clients, 20 Hz", "", lambda r: pct(r["cpu"]["serve20"]))
    row("  serving 8 clients, 72 Hz", "was goal <= %.0f%%" % GOAL_SERVE72_CPU, lambda r: pct(r["cpu"]["serve72"]))
    row("  floor: same system calls, 72 Hz", "+ %.0f sends/s, %.0f frames in/s" % (
        serve_calls["sends"], serve_calls["frames_in"]), lambda r: pct(r["cpu"]["serve72_syscall_floor"]))
    row("  serving 72 Hz / its floor (sched)", "goal <= %.1f" % GOAL_SERVE72_VS_FLOOR,
        lambda r: ratio_text(r, "serve72_vs_floor", lambda c: c["serve72"], "serve72_syscall_floor"), "serve72_vs_floor")
    pairs = next((r["log_cpu"]["pairs"] for r in (linux, windows) if r and "log_cpu" in r), 0)
    row("  serving 72 Hz, log off: median of %d" % pairs, "this server, no ini",
        lambda r: pct(r["cpu"]["serve72_log_off"]))
    row("  serving 72 Hz, log on: median of %d" % pairs, "2nd server, ini: log on",
        lambda r: pct(r["cpu"]["serve72_log_on"]))
    row("  log on / off (sched), each pair's", "no goal; 1 = free", lambda r: "%.2fx (%s)" % (
        r["cpu"]["serve72_log_on_vs_off"], ", ".join("%.2f" % v for v in r["log_cpu"]["pair_ratios"])))
    row("  log lines (bytes): phase, CPU windows", "events; traffic 1/min", lambda r: "%d (%d), %d (%d)" % (
        r["log_cpu"]["log"]["phase"]["lines"], r["log_cpu"]["log"]["phase"]["bytes"],
        r["log_cpu"]["on_windows_log"]["lines"], r["log_cpu"]["on_windows_log"]["bytes"]))
    row("  client in that game, 20 Hz", "", lambda r: pct(r["cpu"]["client20"]))
    row("  client in that game, 72 Hz", "", lambda r: pct(r["cpu"]["client72"]))
    row("  unanswered ping (2 s wait)", "spins: ~100%", lambda r: pct(r["cpu"]["ping"]))
    rows.append(("6 Memory", "", "", "", ""))
    row("  peak RSS VmHWM (server / client)", "goal <= 4096 KiB", lambda r: "%d / %d KiB" % (
        r["memory"]["server"]["VmHWM"], r["memory"]["client"]["VmHWM"]), "rss")
    row("  heap allocations after start-up", "0 (server / client)", lambda r: (
        "%d / %d" % (alloc_delta(r["allocations"]["server"]), alloc_delta(r["allocations"]["client"]))
        if r["kind"] == "linux" else "not measured"), "allocations")
    row("  heap allocations, server with log on", "0", lambda r: (
        "%d" % alloc_delta(r["log_cpu"]["allocations"]) if r["kind"] == "linux" else "not measured"))
    row("  client frames in the table, 20 / 72 Hz", "100%% / %.1f%%" % (100 * model_share(72, TICK_MS)),
        lambda r: "%.1f%% / %.1f%%" % tuple(100.0 * r["game"][k]["stored"] / r["game"][k]["written"] for k in ("20", "72")))
    rows.append(("7 Flood on the server, game at 20 Hz", "frames kept: min(1, bound/in)", "in/s, % of bound: kept, CPU", "", ""))
    row("  intake bound (datagrams/s)", "%d/tick x %d/%d ticks" % (INTAKE_PER_TICK, CHECK_EVERY - 1, CHECK_EVERY),
        lambda r: "%.0f" % r["intake_bound"])
    names = [step["step"] for step in (linux or windows or {}).get("flood", [])]
    for index, name in enumerate(names):
        def cell(r, index=index):
            step = r["flood"][index]
            share = "-" if step["share"] is None else "%.1f%%" % (100 * step["share"])
            return "%6.0f/s %4.0f%%: %s, %.2f%%" % (step["arriving_per_s"], 100 * step["arriving_per_s"] / step_bound(step, r),
                                                   share, step["cpu"]["percent_sched"])
        model = ""
        if linux:
            step = linux["flood"][index]
            model = "%.1f%%" % (100 * flood_share(step_bound(step, linux), step["arriving_per_s"]))
        row("  %s" % name, model, cell, "no_loss_under_bound" if linux and under_bound(linux["flood"][index], linux) else None)
    exposure_rows(row)
    return rows


def print_table(results, info):
    rows = build_rows(results)
    header = ("Figure", "Model / goal", "Linux", "Goal", "Windows (Wine)")
    widths = [max(len(str(r[i])) for r in rows + [header]) for i in range(5)]
    line = "  ".join("%-*s" % (widths[i], header[i]) for i in range(5))
    print()
    print("quelmudp bench, %s, %s: kernel %s, %s, %d cores" % (
        info["date"], info["hostname"], info["kernel"], info.get("cpu", "?"), info["cores"]))
    print(line)
    print("-" * len(line))
    for r in rows:
        print("  ".join("%-*s" % (widths[i], r[i]) for i in range(5)).rstrip())
    print()
    print("Times in ms: median / p99 / max. CPU: utime+stime ticks (schedstat run time); for Wine the "
          "sum over every process in the bridge's namespace (%s)." %
          ", ".join(results.get("windows", {}).get("bridge_processes", ["not run"])))
    print("Model waits use a %.0f ms tick; 'measured - model' subtracts the model at the measured tick." % TICK_MS)
    print("Bridge stamps (reads, sends, event writes): %s." % "; ".join(
        "%s %s" % (kind, "kernel (ftrace)" if r.get("stamps", {}).get("client", "").startswith("ftrace")
                   else "inotify (no sends: the outbound own share runs to the peer's socket)")
        for kind, r in results.items()))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="fewer samples and shorter phases")
    parser.add_argument("--only", choices=("linux", "windows"), help="measure one build")
    parser.add_argument("--output", help="JSON file (default bench/results/<date>-<hostname>.json)")
    parser.add_argument("--no-wait", action="store_true", help="do not wait for a quiet machine")
    parser.add_argument("--exposure-only", action="store_true", help="measure the exposure to strangers only")
    arguments = parser.parse_args()

    reason = lab.need_root()
    if reason:
        sys.exit("bench: %s" % reason)
    if not os.path.exists(os.path.join(lab.BUILD, "quelmudp")):
        sys.exit("bench: no Linux build (make bench builds both, packages included)")
    # Ctrl+C ends the run the way an error does, through the clean-up, even when the bench was
    # started with SIGINT ignored (as a background job of a shell is).
    signal.signal(signal.SIGINT, signal.default_int_handler)
    reason = missing_helpers()
    if reason:
        sys.exit("bench: %s" % reason)
    settings = Settings(arguments.quick)
    if arguments.no_wait:
        settings.quiet_wait = 0
    settings.exposure_only = arguments.exposure_only
    info = machine_info()
    info["date"] = datetime.date.today().isoformat()
    info["started"] = datetime.datetime.now().isoformat(timespec="seconds")
    info["quick"] = arguments.quick
    results = {}
    skipped = {}
    try:
        if arguments.only in (None, "linux"):
            results["linux"] = run_build("linux", "198.18.60", settings)
        if arguments.only in (None, "windows"):
            reason = lab.need_wine()
            if reason:
                skipped["windows"] = reason
                log("windows: skipped: %s" % reason)
            else:
                lab.wine_template()
                results["windows"] = run_build("windows", "198.18.61", settings)
    finally:
        lab.cleanup()
    info["seconds"] = time.monotonic() - STARTED
    document = {"machine": info, "skipped": skipped, "results": results,
                "goals": {name: bool(ok) for name, ok in goals(results["linux"]).items()}
                if "linux" in results and not arguments.exposure_only else {}}
    output = arguments.output or os.path.join(HERE, "results", "%s-%s.json" % (info["date"], info["hostname"]))
    os.makedirs(os.path.dirname(output), exist_ok=True)
    with open(output, "w") as handle:
        handle.write(compact_lists(json.dumps(document, indent=1, sort_keys=True)) + "\n")
    print_table(results, info)
    print("Whole run: %.0f s. Figures written to %s" % (info["seconds"], os.path.relpath(output, os.getcwd())))


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit("bench: interrupted; namespaces, processes and tracing removed")
