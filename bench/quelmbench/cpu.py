"""bench/quelmbench/cpu.py: the bridges' CPU beside its floors (bench/wakeups.c, bench/floor.c)
measured at the same moment, and the logging server's log."""

import os
import subprocess
import time

import lab
from bench.benchlab import Program, SYSCALL_FLOOR, WAKEUPS, measure_cpu, start_own
from bench.quelmbench.plan import SYSCALL_FLOOR_PORT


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
