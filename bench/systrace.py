"""bench/systrace.py: the kernel's own stamps of a bridge's mailbox reads, sends and event writes.

    unshare --mount --propagation private python3 -m bench.systrace PID FILE SECONDS   # from the root

Mounts tracefs in its own mount namespace (so nothing changes in the machine's mounts), makes a
tracing instance of its own, with the clock "mono" (CLOCK_MONOTONIC), and traces the system
calls of process PID's threads only:

    A <time>    a read of one mailbox block from FILE (the mailbox read of a tick), when it began
    S <time>    a datagram handed to the kernel (sendto or sendmsg), when the call began
    M <time>    a write of one block (an event), when it returned
    O <time> R <next>  one of the threads left its CPU while still runnable (preempted by
                       the task named <next>)
    O <time> S <next>  one of the threads left its CPU to wait (sleep, lock, input)

one line each on standard output, the time in seconds. "READY ftrace" comes first, "READY none
<reason>" when tracing cannot be had. Ends after SECONDS, when standard input closes or on
SIGTERM, SIGINT or SIGHUP, and always removes its tracing instance and unmounts tracefs first.
"""
import os
import re
import select
import signal
import subprocess
import sys
import tempfile
import time

from protocol.wire import kBlockSize

# "quelmudp-1234 [001] ..... 4765.526139: sys_read(fd: 3, ...)" on entry,
# "... 4765.527678: sys_write -> 0x1000" on return.
EVENT_LINE = re.compile(r"\s(\d+\.\d+): sys_(\w+)(\(| -> )")
SWITCH_LINE = re.compile(r"\s(\d+\.\d+): sched_switch: .*prev_pid=(\d+) .*prev_state=(\S+) ==> "
                         r"next_comm=(.*) next_pid=")
KINDS = {("read", "("): "A", ("pread64", "("): "A", ("write", " -> "): "M", ("pwrite64", " -> "): "M",
         ("sendto", "("): "S", ("sendmsg", "("): "S"}
MAILBOX_SIZE = kBlockSize   # the bridge reads and writes FDE.BIN a block at a time
POLL_SECONDS = 0.01


def write(path, text):
    with open(path, "w") as handle:
        handle.write(text)


def say(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def descriptors_of(pid, path):
    """The process's file descriptors open on `path`."""
    found = []
    target = os.path.realpath(path)
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            if os.path.realpath(os.readlink("/proc/%d/fd/%s" % (pid, fd))) == target:
                found.append(int(fd))
        except OSError:
            pass
    return found


class Stop(Exception):
    pass


def on_signal(number, frame):
    raise Stop()


def main():
    pid, path, seconds = int(sys.argv[1]), sys.argv[2], min(float(sys.argv[3]), 3600)
    for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(number, on_signal)
    mount_point = tempfile.mkdtemp(prefix="quelmbench-tracefs-")
    mounted = False
    instance = None
    try:
        if subprocess.run(["mount", "-t", "tracefs", "nodev", mount_point], stderr=subprocess.DEVNULL).returncode:
            say("READY none cannot mount tracefs")
            return
        mounted = True
        instances = os.path.join(mount_point, "instances")
        for name in os.listdir(instances):   # left by a bench that was killed outright
            match = re.match(r"quelmbench-(\d+)$", name)
            if match and not os.path.exists("/proc/%s" % match.group(1)):
                try:
                    write(os.path.join(instances, name, "events", "enable"), "0")
                    os.rmdir(os.path.join(instances, name))
                except OSError:
                    pass
        instance = os.path.join(instances, "quelmbench-%d" % os.getpid())
        os.mkdir(instance)
        write(os.path.join(instance, "trace_clock"), "mono")
        threads = os.listdir("/proc/%d/task" % pid)
        write(os.path.join(instance, "set_event_pid"), " ".join(threads))
        mailbox = descriptors_of(pid, path)
        if not mailbox:
            say("READY none the process has no descriptor on the file")
            return
        fds = " || ".join("fd == %d" % fd for fd in mailbox)
        events = os.path.join(instance, "events", "syscalls")
        plan = [("sys_enter_read", "(%s) && count == %d" % (fds, MAILBOX_SIZE)),
                ("sys_enter_pread64", "(%s) && count == %d" % (fds, MAILBOX_SIZE)),
                ("sys_exit_write", "ret == %d" % MAILBOX_SIZE),
                ("sys_exit_pwrite64", "ret == %d" % MAILBOX_SIZE),
                ("sys_enter_sendto", "len > 0"),
                ("sys_enter_sendmsg", "fd >= 0")]
        for event, condition in plan:
            write(os.path.join(events, event, "filter"), condition)
            write(os.path.join(events, event, "enable"), "1")
        switch = os.path.join(instance, "events", "sched", "sched_switch")
        write(os.path.join(switch, "filter"), " || ".join("prev_pid == %s" % t for t in threads))
        write(os.path.join(switch, "enable"), "1")
        say("READY ftrace")
        pipe = os.open(os.path.join(instance, "trace_pipe"), os.O_RDONLY | os.O_NONBLOCK)
        buffer = b""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            # The trace is polled every 10 ms rather than waited on: a reader waiting on it
            # would be woken by each traced call, on the bridge's CPU, in the middle of its tick.
            ready, _, _ = select.select([sys.stdin], [], [], POLL_SECONDS)
            if sys.stdin in ready and not os.read(sys.stdin.fileno(), 4096):
                break
            data = b""
            while True:   # all that has come since the last look
                try:
                    chunk = os.read(pipe, 1 << 16)
                except BlockingIOError:
                    break
                if not chunk:
                    break
                data += chunk
            if not data:
                continue
            buffer += data
            *lines, buffer = buffer.split(b"\n")
            out = []
            for line in lines:
                text = line.decode(errors="replace")
                match = EVENT_LINE.search(text)
                kind = KINDS.get((match.group(2), match.group(3))) if match else None
                if kind:
                    out.append("%s %s" % (kind, match.group(1)))
                    continue
                match = SWITCH_LINE.search(text)
                if match and match.group(2) in threads:
                    out.append("O %s %s %s" % (match.group(1), "R" if match.group(3).startswith("R") else "S",
                                                match.group(4).replace(" ", "_") or "?"))
            if out:
                sys.stdout.write("\n".join(out) + "\n")
                sys.stdout.flush()
        os.close(pipe)
    except (Stop, BrokenPipeError):
        pass
    finally:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        if instance and os.path.isdir(instance):
            try:
                write(os.path.join(instance, "events", "enable"), "0")
            except OSError:
                pass
            for attempt in range(50):
                try:
                    os.rmdir(instance)
                    break
                except OSError:
                    time.sleep(0.1)
        if mounted:
            subprocess.run(["umount", mount_point], stderr=subprocess.DEVNULL)
        try:
            os.rmdir(mount_point)
        except OSError:
            pass


if __name__ == "__main__":
    main()
