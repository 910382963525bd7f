"""bench/quelmbench/stamps.py: the stamps of a bridge's own moments (mailbox reads, sends, event
writes, leaving its CPU): the kernel's through bench/systrace.py, or inotify's; and their tracers'
end on every road out."""

import atexit
import fcntl
import os
import select
import subprocess
import time

import lab
from bench.benchlab import FDEWATCH
from bench.quelmbench.agents import wait_any
from bench.quelmbench.plan import SYSTRACE, log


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
