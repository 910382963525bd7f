"""Bridges on the lab's hosts and the games beside them: a Linux bridge in a working directory
of its own, the game's side of its FDE.BIN, and what a game does through it (search, join,
serve, play), with the bounded retries a player's game makes where a datagram may be lost.
"""
import os
import signal
import socket
import subprocess
import threading
import time

from lab.hosts import BUILD, program, scratch_directory, start
from protocol import wire
from protocol.game_mailbox import Mailbox, client_frame, server_counter, server_frame, slot_table, wait_for


def ip4(text):
    """An address as the bridge keeps it: the 4 bytes in network order."""
    return socket.inet_aton(text)


def mailbox_in(directory):
    """The game's side of the FDE.BIN in `directory`, for tests that play the game themselves."""
    return Mailbox(os.path.join(directory, wire.kMailboxFileName))


class Bridge:
    """A Linux bridge running on a host, in a working directory of its own."""

    def __init__(self, host, arguments=(), game=True, directory=None):
        self.game = game
        self.host = host
        self.directory = directory or scratch_directory()
        self.mailbox = mailbox_in(self.directory)
        if game:
            os.symlink(os.path.join(BUILD, "tools", "quelmctl"), os.path.join(self.directory, "quelm.exe"))
        self.stdout_path = os.path.join(self.directory, "bridge.out")
        self.stderr_path = os.path.join(self.directory, "bridge.err")
        self.arguments = list(arguments)
        self.process = None

    def command(self):
        """What runs in the host's namespace. `ip netns exec` (and `env`) exec what follows, so
        the process started is the bridge itself."""
        return [os.path.join(BUILD, "quelmudp")] + self.arguments

    def start(self):
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.process = start(self.command(), self.host, cwd=self.directory, stdout=out, stderr=err,
                                 stdin=subprocess.DEVNULL)
        return self

    def output(self):
        with open(self.stdout_path, "r", errors="replace") as handle:
            return handle.read()

    def errors(self):
        with open(self.stderr_path, "r", errors="replace") as handle:
            return handle.read()

    def lines(self):
        return self.output().splitlines()

    def status_lines(self):
        return [line for line in self.lines() if not line.startswith(("Title: ", "game: "))]

    def messages(self):
        """The status lines as their writer wrote them: a line the bridge split to the panel's
        width (its continuation indented by two spaces) joined again."""
        joined = []
        for line in self.status_lines():
            if line.startswith("  ") and joined:
                joined[-1] += " " + line.strip()
            else:
                joined.append(line)
        return joined

    def titles(self):
        return [line[len("Title: "):] for line in self.lines() if line.startswith("Title: ")]

    def game_lines(self):
        return [line[len("game: "):] for line in self.lines() if line.startswith("game: ")]

    def wait_output(self, text, timeout):
        return wait_for(lambda: text in self.output(), timeout)

    def wait_running(self, timeout=10):
        """Waits until the poll loop runs: the last status line, then the game's launch (or,
        without a game, the second the launch takes)."""
        if not self.wait_output("Running QUELM...", timeout):
            return False
        if not self.game:
            time.sleep(1.1)
            return True
        return wait_for(lambda: any(l.startswith("start") for l in self.game_lines()), 3)

    def signal(self, number):
        os.kill(self.process.pid, number)

    def wait(self, timeout=10):
        try:
            return self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None


def udp_exchange(host, target, payload, timeout=1.0, bind_port=wire.GAME_PORT, address=""):
    """Sends `payload` from `host` to the target's GAME_PORT and returns the first answer that
    arrives at `bind_port` in `host` (as (bytes, source)), or None."""
    command = program("udp_exchange", address, bind_port, "%f" % timeout, payload.hex(), target, wire.GAME_PORT)
    out = host.exec(*command, timeout=timeout + 10).stdout.split()
    if not out or out[0] == "none":
        return None
    return bytes.fromhex(out[0]), out[1]


def udp_send(host, target, payload, count=1):
    host.exec(*program("udp_send", count, payload.hex(), target, wire.GAME_PORT))


def frame_writer(mailbox, code, make_frame, period=0.05, limit=400):
    """Keeps writing frame commands of `code` to `mailbox` from a thread, at most `limit` of
    them, until the returned stop function is called. `make_frame(counter)` gives the payload."""
    stop = threading.Event()

    def loop():
        for counter in range(limit):
            if stop.is_set():
                return
            mailbox.command(code, make_frame(counter))
            stop.wait(period)

    thread = threading.Thread(target=loop, daemon=True)
    thread.start()

    def halt():
        stop.set()
        thread.join(timeout=5)
    return halt


def end(bridge):
    """Ends a bridge of either build at once, with all it started, before the test's cleanup
    (so that the next bridge on its host can take the port)."""
    if bridge.process is not None and bridge.process.poll() is None:
        os.killpg(bridge.process.pid, signal.SIGKILL)
        bridge.wait(timeout=10)


def start_all(bridges):
    """Starts every bridge, then waits until each polls its mailbox."""
    for bridge in bridges:
        bridge.start()
    for bridge in bridges:
        assert bridge.wait_running(), bridge.output() + bridge.errors() if hasattr(bridge, "output") else ""


def serve(server, period=0.05, limit=400):
    """Starts the server game's frames and waits until its bridge serves: a search that came
    earlier would be drained by the switch to server mode. Returns the frames' stop function."""
    stop = frame_writer(server.mailbox, wire.CMD_SERVER_FRAME, server_frame, period=period, limit=limit)
    if not wait_for(lambda: "QUELM for TCP/IP [Server]" in (server.output() if hasattr(server, "output")
                                                              else server.title() or ""), 5):
        stop()
        raise AssertionError("the server bridge does not serve")
    return stop


def play(test, client, server, server_address, slot, timeout=3.0):
    """A client game's whole way into a game, checked at every step with `test`'s assertions:
    search (the server at `server_address` is found), connect, a client frame that the server
    game sees in `slot` of its table, and a server frame that reaches the client game byte for
    byte. The server game must be serving already."""
    client.mailbox.command(wire.CMD_SEARCH)
    found = client.mailbox.wait_event(wire.EVT_FOUND, 0, timeout)
    test.assertIsNotNone(found, "search")
    test.assertEqual(found[2][:4], ip4(server_address))
    client.mailbox.command(wire.CMD_CONNECT, ip4(server_address))
    test.assertIsNotNone(client.mailbox.wait_event(wire.EVT_CONNECTED, found[0], timeout), "connect")
    frame = client_frame(5, slot)
    client.mailbox.command(wire.CMD_CLIENT_FRAME, frame)
    test.assertTrue(wait_for(
        lambda: server.mailbox.event()[1] == wire.EVT_SLOT_TABLE and
        slot_table(server.mailbox.event()[2])[slot] == (1, frame[:wire.kClientFrameKept]), timeout),
        "the client's frame reaches the server game")
    received = client.mailbox.wait_event(wire.EVT_SERVER_FRAME, client.mailbox.event()[0], timeout)
    test.assertIsNotNone(received, "the server's frames reach the client game")
    sent = server_frame(server_counter(received[2]))
    test.assertEqual(received[2][:len(sent)], sent)


# --- Over a lossy way ----------------------------------------------------------------------
# A single search or join may be lost on the way: these do what a player's game does and try
# again, a bounded number of times. A WireGuard handshake message lost on a shaped internet is
# sent again only after 5 s (its rekey timeout), and the tunnel carries nothing meanwhile: six
# tries of 2 s outlast one such loss.

def search(mailbox, attempts=6, timeout=2.0):
    """The address the bridge behind `mailbox` finds by searching, or None when none of
    `attempts` searches did."""
    for _ in range(attempts):
        seq = mailbox.event()[0]
        mailbox.command(wire.CMD_SEARCH)
        found = mailbox.wait_event(wire.EVT_FOUND, seq, timeout)
        if found:
            return socket.inet_ntoa(found[2][:4])
    return None


def join(mailbox, address, attempts=6, timeout=2.0):
    """Whether the bridge behind `mailbox` joined the server at `address` within `attempts`
    connects."""
    for _ in range(attempts):
        seq = mailbox.event()[0]
        mailbox.command(wire.CMD_CONNECT, ip4(address))
        if mailbox.wait_event(wire.EVT_CONNECTED, seq, timeout):
            return True
        time.sleep(0.05)
    return False
