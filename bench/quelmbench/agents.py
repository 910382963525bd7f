"""bench/quelmbench/agents.py: the bench's agents (lab/programs/bench_agent.py in a host's
namespace: they stamp what arrives and send on request), and the wait on agents and stamps."""

import os
import select
import subprocess
import time

import lab
from bench.benchlab import start_own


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
