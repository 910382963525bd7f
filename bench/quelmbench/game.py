"""bench/quelmbench/game.py: the games the bench plays through the mailboxes: the driver that
writes every game's frames at a rate, and a game played while the CPU, the frames stored and the
mailbox reads are measured."""

import select
import threading
import time

from bench.benchlab import measure_cpu, udp_counters
from bench.quelmbench.plan import COMMAND_SPACING
from protocol.game_mailbox import client_frame, frames_between, server_frame, slot_counts
from protocol.wire import CMD_CLIENT_FRAME, CMD_SERVER_FRAME, EVT_SLOT_TABLE, kSlotCount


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
