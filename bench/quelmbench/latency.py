"""bench/quelmbench/latency.py: the timings: the floor of a plain socket pair, the tick, the hops
out of and into a bridge, and the round trips between two games."""

import random
import struct
import time

import lab
from bench.quelmbench.agents import wait_any
from bench.quelmbench.plan import FRAME_MARK, GOAL_OWN_SHARE_P99_MS
from bench.quelmbench.stamps import KernelWatch
from protocol.game_mailbox import client_counter, client_frame, server_counter, server_frame, slot_counter
from protocol.wire import (CMD_CLIENT_FRAME, CMD_CONNECT, CMD_SERVER_FRAME, EVT_CONNECTED, EVT_SERVER_FRAME,
                           EVT_SLOT_TABLE, GAME_PORT, kClientFrameLength)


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
