"""A stranger on the lab's internet: datagrams whose source address is forged, sent through a
raw socket from a host of its own (bench/udpflood.c --from), bounded in count and time and to
lab addresses only; and what the tests and the bench read of a bridge's answer to it: the bytes
each side sent, and a real player's frames while the stranger sends.
"""
import os
import subprocess
import threading
import time

from lab.hosts import BUILD, quiet_host, start
from lab.stats import quantile
from protocol import wire
from protocol.game_mailbox import Mailbox, client_frame, frames_between, server_counter, server_frame, slot_counts

BINARY = os.path.join(BUILD, "bench", "udpflood")


def control(kind):
    """A search, ping or join as a bridge sends it."""
    return bytes([kind, 0])


# The datagrams a stranger sends, by the kind the tests and the bench name them with. The junk is
# of no length the bridge takes, so it is read and thrown away.
KINDS = {"search": control(wire.PKT_SEARCH), "ping": control(wire.PKT_PING), "join": control(wire.PKT_CONNECT),
         "search_reply": control(wire.PKT_SEARCH_REPLY), "junk": b"\x5a" * 23}


class Stranger:
    """A host of its own on `segment` (address network.last_octet) that sends what it likes, as
    whom it likes."""

    def __init__(self, segment, last_octet):
        if not os.path.exists(BINARY):
            raise RuntimeError("no forged-source sender at %s: cmake --build --preset linux builds it" % BINARY)
        self.host = quiet_host()
        self.address = self.host.attach(segment, last_octet)

    def start(self, target, payload, sources=(), rate=0, count=1, seconds=5.0, source_port=wire.GAME_PORT):
        """Starts sending `payload` to the target's game port, `count` datagrams at most at `rate`
        a second (0: at once), for `seconds` at most: from each of `sources` in turn (forged), or
        from its own address when none are given. Returns the sender; finish() reads it."""
        command = [BINARY]
        if sources:
            command += ["--from", "%s:%d" % (",".join(sources), source_port)]
        command += [target, str(wire.GAME_PORT), payload.hex(), "%g" % rate, str(int(count)), "%g" % seconds]
        return start(command, self.host, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def send(self, *arguments, **options):
        """start(), waited for; the datagrams sent."""
        return finish(self.start(*arguments, **options))

    def bursts(self, target, payload, sources, per_burst, burst_seconds, every, bursts):
        """Sends `per_burst` datagrams spread over `burst_seconds`, a burst beginning every
        `every` seconds, `bursts` of them at most, from a thread; returns a function that stops
        them (at the end of the burst in progress) and gives the datagrams sent."""
        halt = threading.Event()
        sent = []

        def run():
            due = time.monotonic()
            for _ in range(bursts):
                if halt.is_set():
                    break
                sent.append(self.send(target, payload, sources, rate=per_burst / burst_seconds, count=per_burst,
                                      seconds=burst_seconds + 0.5))
                due += every
                halt.wait(max(0.0, due - time.monotonic()))

        thread = threading.Thread(target=run, daemon=True)
        thread.start()

        def stop():
            halt.set()
            thread.join(timeout=30)
            return sum(sent)
        return stop

    def play_as(self, target, players, frames=5, rate=5):
        """Client frames forged from each of `players`, joined already: `frames` from each at
        `rate` a second, each player in a slot of its own (its index in `players`), as the players
        of one game are. The datagrams sent."""
        senders = [self.start(target, client_frame(1, slot), [player], rate=rate, count=frames,
                              seconds=frames / rate + 1) for slot, player in enumerate(players)]
        return sum(finish(sender) for sender in senders)


def sink(segment, last_octet, addresses):
    """A host on `segment` that answers for `addresses` as well as its own: what a server sends to
    a forged source address then leaves the server's host, as it would towards the internet.
    Towards an address nobody answers for on the server's own segment, the kernel would hold
    the answers while it asks for the address, and the full send buffer would cost the server
    its other sends, a cost that a server on the internet, which sends through its router, never
    has."""
    host = quiet_host()
    host.attach(segment, last_octet)
    for address in addresses:
        host.add_address("eth0", address)
    return host


def finish(sender):
    """The datagrams a sender of start() sent, once it has ended."""
    out, errors = sender.communicate(timeout=660)
    words = out.split()
    if sender.returncode != 0 or len(words) < 2:
        raise RuntimeError("the stranger's sender failed: %s" % errors.strip())
    return int(words[1])


def arrivals_from(records, address):
    """What came in from `address` (from any of its ports), from a Sniffer's stop() in the host it
    was sent to: {"datagrams", "bytes", "by_kind": datagrams of each first byte}. A forged
    datagram sent past this host on a hub shows there too, with the forged source: only what
    `address` sent is counted."""
    out = {"datagrams": 0, "bytes": 0, "by_kind": {}}
    for source, _, port, length, outgoing, first in records:
        if not outgoing and source == address and port == wire.GAME_PORT:
            out["datagrams"] += 1
            out["bytes"] += length
            out["by_kind"][first] = out["by_kind"].get(first, 0) + 1
    return out


class Game:
    """A server game and one client game playing at 20 frames a second each, from a thread: what
    the client game received of the server's frames, how late, and what the server game's slot
    table shows of the client's. Mailboxes of either build."""

    PERIOD = 0.05

    def __init__(self, server, client, slot=1, frame_length=None):
        self.server_box = Mailbox.mapped(server.mailbox.path)
        self.client_box = Mailbox.mapped(client.mailbox.path)
        self.slot = slot
        self.frame_length = frame_length
        self.written = {}   # server frame counter: when it was written
        self.seen = {}      # server frame counter: when the client game first had it
        self.counter = 0
        self.halt = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def start(self):
        self.thread.start()
        return self

    def run(self):
        due = time.monotonic()
        deadline = due + 900
        while not self.halt.is_set() and time.monotonic() < deadline:
            now = time.monotonic()
            if now >= due:
                self.counter += 1
                frame = server_frame(self.counter) if self.frame_length is None else \
                    server_frame(self.counter, self.frame_length)
                self.written[self.counter] = self.server_box.command(wire.CMD_SERVER_FRAME, frame)
                self.client_box.command(wire.CMD_CLIENT_FRAME, client_frame(self.counter, self.slot))
                due += self.PERIOD
            event = self.client_box.event()
            if event and event[1] == wire.EVT_SERVER_FRAME:
                counter = server_counter(event[2])
                self.seen.setdefault(counter, time.monotonic())
            time.sleep(0.001)

    def stored(self):
        """The client's frames the server game's table has counted so far (modulo 2^16)."""
        event = self.server_box.stable_event()
        return slot_counts(event[2])[self.slot] if event and event[1] == wire.EVT_SLOT_TABLE else 0

    def measure(self, seconds):
        """Over the next `seconds`: the server frames a second that reached the client game, the
        median and 90th percentile of their lag in ms, and the client frames a second stored."""
        began, stored_before = time.monotonic(), self.stored()
        time.sleep(seconds)
        ended, stored_after = time.monotonic(), self.stored()
        time.sleep(0.5)  # the window's last frames on their way
        written = dict(list(self.written.items()))
        seen = {c: t for c, t in list(self.seen.items()) if c in written and began <= written[c] <= ended}
        lags = [(t - written[c]) * 1000 for c, t in seen.items()]
        span = ended - began
        return {"frames_per_s": len(seen) / span, "lag_ms": quantile(lags, 0.5), "lag_p90_ms": quantile(lags, 0.9),
                "stored_per_s": frames_between(stored_before, stored_after) / span}

    def stop(self):
        self.halt.set()
        self.thread.join(timeout=5)
