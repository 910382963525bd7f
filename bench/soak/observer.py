"""bench/soak/observer.py: what the mailboxes show, counted as the games play (the frames written,
stored and handed over), and a rejoin's recovery against its goal."""

import threading

from bench.soak.plan import REJOIN_AFTER_START_S, now
from protocol.game_mailbox import FrameCounter, slot_counts
from protocol.wire import CMD_CLIENT_FRAME, CMD_SERVER_FRAME, EVT_SERVER_FRAME, EVT_SLOT_TABLE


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
