"""bench/benchlab.py: what the bench and the soak share: the small C helpers (built by CMake
beside the Linux bridge, in its build's bench/), the bridges of both builds as the bench runs
them, and what /proc tells of a process (CPU, memory, the host's UDP counters) and of the
machine."""
import hashlib
import os
import platform
import re
import shutil
import signal
import socket
import time

import lab

HELPERS = os.path.join(lab.BUILD, "bench")
ALLOC_SHIM = os.path.join(HELPERS, "alloc_count.so")
FLOOD = os.path.join(HELPERS, "udpflood")
WAKEUPS = os.path.join(HELPERS, "wakeups")
SYSCALL_FLOOR = os.path.join(HELPERS, "floor")
FDEWATCH = os.path.join(HELPERS, "fdewatch")
CLK_TCK = os.sysconf("SC_CLK_TCK")
OWN_PIDS = set()            # the bench's own processes in the hosts' namespaces


def missing_helpers():
    """Why the helpers cannot run (one is not built), or None."""
    missing = [path for path in (ALLOC_SHIM, FLOOD, WAKEUPS, lab.Shaper.BINARY, FDEWATCH, SYSCALL_FLOOR)
               if not os.path.exists(path)]
    if missing:
        return "needs %s (make build builds them, packages included)" % ", ".join(missing)
    return None


def start_own(command, host, **options):
    """A process of the bench's own in `host`'s namespace: not counted as the bridge's there."""
    process = lab.start(command, host, **options)
    OWN_PIDS.add(process.pid)
    return process


class LinuxBridge(lab.Bridge):
    """A Linux bridge without a game, optionally with the allocation counter preloaded."""

    def __init__(self, host, count_allocations=False):
        super().__init__(host, game=False)
        self.kind = "linux"
        self.count_file = os.path.join(self.directory, "alloc-counts") if count_allocations else None

    def command(self):
        if not self.count_file:
            return super().command()
        return ["env", "LD_PRELOAD=" + ALLOC_SHIM, "QUELM_ALLOC_COUNT_FILE=" + self.count_file] + super().command()

    def pids(self):
        return [self.process.pid]

    def bridge_pid(self):
        return self.process.pid

    def allocations(self):
        """The shim's counts, taken now (SIGUSR2), or None."""
        if not self.count_file:
            return None
        before = read_counts(self.count_file)
        old_snapshot = before.get("snapshot", 0) if before else 0
        os.kill(self.process.pid, signal.SIGUSR2)

        def taken():
            counts = read_counts(self.count_file)
            return counts if counts and counts.get("snapshot", 0) > old_snapshot else None
        return lab.wait_for(taken, 3, 0.02)


def read_counts(path):
    try:
        with open(path) as handle:
            return {name: int(value) for name, value in (line.split() for line in handle if line.strip())}
    except (OSError, ValueError):
        return None


class WindowsBridge(lab.WineBridge):
    kind = "windows"

    def pids(self):
        """Every process in the bridge's namespace (Wine's), but the bench's own."""
        out = lab.run("ip", "netns", "pids", self.host.namespace, check=False).stdout.split()
        return [int(pid) for pid in out if int(pid) not in OWN_PIDS]

    def bridge_pid(self):
        for pid in self.pids():
            if process_name(pid) == "quelmudp.exe":
                return pid
        return None

    def allocations(self):
        return None


class Program:
    """Any one process, for the CPU windows."""

    def __init__(self, pid):
        self.pid = pid

    def pids(self):
        return [self.pid]


def busy_cores(seconds=1.0):
    """How many cores the whole machine kept busy over `seconds` (from /proc/stat)."""
    def sample():
        with open("/proc/stat") as handle:
            values = [int(v) for v in handle.readline().split()[1:]]
        return sum(values[:8]), values[3] + values[4]
    total0, idle0 = sample()
    time.sleep(seconds)
    total1, idle1 = sample()
    return ((total1 - total0) - (idle1 - idle0)) / CLK_TCK / seconds


def cpu_times():
    """{cpu number: (total, idle) clock ticks so far}, from /proc/stat's per-CPU lines."""
    out = {}
    with open("/proc/stat") as handle:
        for line in handle:
            words = line.split()
            if words[0].startswith("cpu") and words[0] != "cpu":
                values = [int(v) for v in words[1:9]]
                out[int(words[0][3:])] = (sum(values), values[3] + values[4])
    return out


def cpus_busy(before, after):
    """The share of each CPU that was busy between two cpu_times(), 0 to 1."""
    return {cpu: 1.0 - (after[cpu][1] - before[cpu][1]) / max(1, after[cpu][0] - before[cpu][0])
            for cpu in before if cpu in after}


def quietest_cpus(count, seconds=1.0):
    """The `count` CPUs, among those this process may run on, that were the least busy over
    `seconds`, in order."""
    allowed = os.sched_getaffinity(0)
    before = cpu_times()
    time.sleep(seconds)
    busy = cpus_busy(before, cpu_times())
    return sorted(sorted((cpu for cpu in busy if cpu in allowed), key=lambda cpu: busy[cpu])[:count])


def pin(pids, cpus):
    """Every thread of each of `pids` runs on `cpus` only (what they start later inherits it); a
    process or thread that has gone meanwhile is passed over."""
    for pid in pids:
        try:
            tasks = os.listdir("/proc/%d/task" % pid)
        except OSError:
            continue
        for task in tasks:
            try:
                os.sched_setaffinity(int(task), cpus)
            except OSError:
                pass


def process_name(pid):
    try:
        with open("/proc/%d/comm" % pid) as handle:
            return handle.read().strip()
    except OSError:
        return None


def cpu_of(pid):
    """(utime + stime in clock ticks, run time in ns summed over the live threads) or None."""
    try:
        with open("/proc/%d/stat" % pid) as handle:
            fields = handle.read().rsplit(")", 1)[1].split()
        ticks = int(fields[11]) + int(fields[12])
    except (OSError, IndexError, ValueError):
        return None
    nanoseconds = 0
    try:
        for task in os.listdir("/proc/%d/task" % pid):
            try:
                with open("/proc/%d/task/%s/schedstat" % (pid, task)) as handle:
                    nanoseconds += int(handle.read().split()[0])
            except (OSError, ValueError, IndexError):
                pass
    except OSError:
        pass
    return ticks, nanoseconds


class CpuWindow:
    """CPU time of a bridge's processes between start() and stop(), as % of one core."""

    def __init__(self, bridge):
        self.bridge = bridge

    def start(self):
        self.began = time.monotonic()
        self.before = {pid: cpu_of(pid) for pid in self.bridge.pids()}
        return self

    def stop(self):
        after = {pid: cpu_of(pid) for pid in self.bridge.pids()}
        seconds = time.monotonic() - self.began
        ticks = nanoseconds = 0
        parts = {}
        for pid, first in self.before.items():
            last = after.get(pid)
            if not first or not last:
                continue
            name = process_name(pid) or str(pid)
            part = parts.setdefault(name, [0, 0])
            part[0] += last[0] - first[0]
            part[1] += last[1] - first[1]
            ticks += last[0] - first[0]
            nanoseconds += last[1] - first[1]
        return {"seconds": seconds,
                "percent": 100.0 * ticks / CLK_TCK / seconds,
                "percent_sched": 100.0 * nanoseconds / 1e9 / seconds,
                "processes": {name: {"percent": 100.0 * t / CLK_TCK / seconds,
                                     "percent_sched": 100.0 * ns / 1e9 / seconds} for name, (t, ns) in parts.items()}}


def combine_cpu(*windows):
    """One CPU figure from several windows: their CPU over their time."""
    seconds = sum(w["seconds"] for w in windows)
    combined = {"seconds": seconds, "processes": {}}
    for key in ("percent", "percent_sched"):
        combined[key] = sum(w[key] * w["seconds"] for w in windows) / seconds
    for w in windows:
        for name, part in w["processes"].items():
            into = combined["processes"].setdefault(name, {"percent": 0.0, "percent_sched": 0.0})
            for key in ("percent", "percent_sched"):
                into[key] += part[key] * w["seconds"] / seconds
    return combined


def measure_cpu(bridges, seconds):
    windows = {name: CpuWindow(bridge).start() for name, bridge in bridges.items()}
    time.sleep(seconds)
    return {name: window.stop() for name, window in windows.items()}


def memory_of(pid):
    values = {}
    try:
        with open("/proc/%d/status" % pid) as handle:
            for line in handle:
                key, _, rest = line.partition(":")
                if key in ("VmHWM", "VmRSS", "VmPeak", "VmSize"):
                    values[key] = int(rest.split()[0])
    except (OSError, ValueError, IndexError):
        pass
    return values


def udp_counters(host):
    out = host.exec("cat", "/proc/net/snmp", check=False).stdout.splitlines()
    rows = [line.split() for line in out if line.startswith("Udp:")]
    if len(rows) < 2:
        return {}
    return {key: int(value) for key, value in zip(rows[0][1:], rows[1][1:])}


def compact_lists(text):
    """JSON text with every list of numbers on one line: the samples stay readable."""
    number = r"-?\d+(?:\.\d+)?(?:[eE][-+]?\d+)?"
    pattern = re.compile(r"\[\n\s*((?:%s,\n\s*)*%s)\n\s*\]" % (number, number))
    return pattern.sub(lambda m: "[" + re.sub(r",\n\s*", ", ", m.group(1)) + "]", text)


def machine_info():
    info = {"hostname": socket.gethostname(), "kernel": platform.release(), "kernel_version": platform.version(),
            "cores": os.cpu_count(), "python": platform.python_version(), "clock_ticks_per_s": CLK_TCK}
    try:
        with open("/proc/cpuinfo") as handle:
            for line in handle:
                if line.startswith("model name"):
                    info["cpu"] = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    try:
        with open("/proc/meminfo") as handle:
            info["memory_kib"] = int(handle.readline().split()[1])
    except (OSError, ValueError, IndexError):
        pass
    if shutil.which("systemd-detect-virt"):
        info["virtualisation"] = lab.run("systemd-detect-virt", check=False).stdout.strip()
    if shutil.which("wine"):
        info["wine"] = lab.run("wine", "--version", check=False).stdout.strip()
    commit = lab.run("git", "-C", lab.ROOT, "rev-parse", "HEAD", check=False).stdout.strip()
    if commit:
        info["commit"] = commit
    for name, path in (("linux_binary_sha256", os.path.join(lab.BUILD, "quelmudp")),
                       ("windows_binary_sha256", os.path.join(lab.BUILD_WINDOWS, "quelmudp.exe"))):
        try:
            with open(path, "rb") as handle:
                info[name] = hashlib.sha256(handle.read()).hexdigest()
        except OSError:
            pass
    return info
