"""Hosts in network namespaces of the run's own, joined by switched segments (a Linux bridge
device, or the shaper's hub in user space), and every process the lab starts in them.

Everything the lab makes is named with one run prefix and removed on every road out (normal
end, failure, Ctrl+C, SIGTERM). Addresses come from 198.18.0.0/15; nothing is ever sent from
the machine's own namespace. Every wait is bounded in time.
"""
import atexit
import json
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from protocol import wire

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("QUELM_BUILD", os.path.join(ROOT, "build", "linux"))
BUILD_WINDOWS = os.environ.get("QUELM_BUILD_WINDOWS", os.path.join(ROOT, "build", "windows"))
PROGRAMS = os.path.join(ROOT, "lab", "programs")

_namespaces = []
_processes = []
_directories = []
_name_folders = []
_paths = []  # (path, whether only an empty folder goes) outside the run's scratch folders
_counter = [0]
_subnets_taken = [0]  # how many of SUBNETS this process has handed out since the last cleanup()

# The /24s that subnet() hands out, "198.18.N" for N from 1 to 199. The lab's fixed networks
# lie above them (the routed internet 198.18.200, the VPN's homes 198.18.201-203, the overlays
# in 198.19), so a handed-out subnet never meets one of those on a router or a host.
SUBNET_BASE = "198.18"
SUBNETS = range(1, 200)


def run_prefix(pid):
    """What the names of everything the lab makes for the run of process `pid` begin with."""
    return "q%05d" % (pid % 100000)


_PREFIX = run_prefix(os.getpid())


def need_root():
    """The reason a namespace test cannot run here, or None."""
    if os.geteuid() != 0:
        return "needs root to make network namespaces"
    if shutil.which("ip") is None:
        return "needs iproute2"
    return None


def unique_name(kind):
    """A name for something of the run's (a namespace, a device) that no other run takes."""
    _counter[0] += 1
    return "%s%s%d" % (_PREFIX, kind, _counter[0])


def run(*command, check=True, timeout=30):
    return subprocess.run(command, check=check, timeout=timeout, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True)


def ns_run(namespace, *command, check=True, timeout=30):
    return run("ip", "netns", "exec", namespace, *command, check=check, timeout=timeout)


def start(command, host=None, **options):
    """Starts `command` (in `host`'s namespace when given) in a session of its own and puts it
    where cleanup() will find it: the one way the tests, the demo and the bench start a process
    that must not outlive them. `options` go to subprocess.Popen."""
    if host is not None:
        command = ["ip", "netns", "exec", host.namespace] + list(command)
    process = subprocess.Popen(command, start_new_session=True, **options)
    _processes.append(process)
    return process


def script(path, *arguments):
    """The command that runs the Python file at `path` wherever it is started (in a namespace,
    from another working directory): the repository's root is where its imports come from."""
    return ["env", "PYTHONPATH=" + ROOT, sys.executable, "-u", path] + [str(argument) for argument in arguments]


def program(name, *arguments):
    """The command that runs the lab's in-host program lab/programs/NAME.py (see script())."""
    return script(os.path.join(PROGRAMS, name + ".py"), *arguments)


def command_line(pid):
    """'pid command line' of a running process, or None once it has gone."""
    try:
        with open("/proc/%s/cmdline" % pid, "rb") as handle:
            return "%s %s" % (pid, handle.read().replace(b"\0", b" ").decode(errors="replace"))
    except OSError:
        return None


def remove_on_cleanup(path, only_if_empty=False):
    """Has cleanup() remove `path`, a file or folder of the run's outside its scratch folders (a
    daemon's control socket, a namespace's /etc/netns entry); a folder that others may share goes
    `only_if_empty`. Removed last registered first."""
    _paths.append((path, only_if_empty))


def remove_namespace(namespace):
    """Removes a namespace; whatever still runs inside (a game left running on purpose, a
    wineserver) goes first. One sweep is not enough: a process not yet killed can fork between
    the listing and its kill (a Wine process starting the next one does), and a process left
    there keeps the namespace alive after its name is gone, where nothing would find it again.
    So the sweep repeats until the namespace is empty."""
    for _ in range(50):
        pids = run("ip", "netns", "pids", namespace, check=False).stdout.split()
        if not pids:
            break
        for pid in pids:
            try:
                os.kill(int(pid), signal.SIGKILL)
            except OSError:
                pass
        time.sleep(0.02)
    run("ip", "netns", "del", namespace, check=False)


def cleanup():
    for process in reversed(_processes):
        if process.poll() is None:
            try:
                os.killpg(process.pid, signal.SIGKILL)
            except OSError:
                pass
            try:
                process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                pass
    _processes.clear()
    for namespace in reversed(_namespaces):
        remove_namespace(namespace)
    _namespaces.clear()
    for directory in _directories + _name_folders:
        shutil.rmtree(directory, ignore_errors=True)
    _directories.clear()
    _name_folders.clear()
    for path, only_if_empty in reversed(_paths):
        try:
            if only_if_empty:
                os.rmdir(path)
            elif os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path)
            else:
                os.unlink(path)
        except OSError:
            pass
    _paths.clear()
    _subnets_taken[0] = 0


def subnet():
    """A /24 of the lab's ("198.18.N") that no other segment of this process has taken since the
    last cleanup(). Only a host or router plugged into two segments could see both, and every
    such host is this process's own: another run's segments are namespaces of their own, so
    the same subnet there meets nothing of ours. cleanup() removes every segment, so after it
    the subnets are handed out again from the first."""
    if _subnets_taken[0] >= len(SUBNETS):
        raise RuntimeError("the lab hands out %d subnets between two cleanups, and all are taken" % len(SUBNETS))
    _subnets_taken[0] += 1
    return "%s.%d" % (SUBNET_BASE, SUBNETS[_subnets_taken[0] - 1])


def leftover_namespaces(prefix=_PREFIX):
    """The namespaces of a run (this one's by default) that are still there: one made in the
    instant before a signal may not be on the cleanup list yet, but it carries the run's prefix."""
    out = run("ip", "netns", "list", check=False).stdout
    return [line.split()[0] for line in out.splitlines() if line.startswith(prefix)]


def _on_signal(number, frame):
    cleanup()
    raise SystemExit(128 + number)


atexit.register(cleanup)
signal.signal(signal.SIGTERM, _on_signal)
signal.signal(signal.SIGHUP, _on_signal)


class Segment:
    """A switched LAN: a Linux bridge device in a namespace of its own. A `shaped` one has a hub
    in user space instead (bench/shaper.c), which can lose, duplicate, delay and reorder what it
    forwards where the kernel has no netem; it passes nothing until start_shaper(), called once
    the hosts are attached. Its `network` is a subnet of its own (subnet()) unless one is named."""

    def __init__(self, network=None, shaped=False):
        self.network = network or subnet()  # e.g. "198.18.1"
        self.shaped = shaped
        self.ports = []  # a shaped segment's veth ends, which its hub serves
        self.shaper = None
        self.namespace = unique_name("s")
        run("ip", "netns", "add", self.namespace)
        _namespaces.append(self.namespace)
        if shaped:
            # The segment's own kernel would give each port an IPv6 address and speak on the
            # hosts' links, as no port of a bridge device does.
            ns_run(self.namespace, "sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1",
                   "net.ipv6.conf.default.disable_ipv6=1", check=False)
        else:
            ns_run(self.namespace, "ip", "link", "add", "sw", "type", "bridge")
            ns_run(self.namespace, "ip", "link", "set", "sw", "up")

    def address(self, last_octet):
        """The address network.last_octet on this segment."""
        return "%s.%d" % (self.network, last_octet)

    def start_shaper(self, seed=None, seconds=3600, frames=None):
        """Starts (or starts again) the hub of a shaped segment on all its ports, forwarding
        without impairment; returns its Shaper."""
        if self.shaper is not None:
            self.shaper.stop()
        self.shaper = Shaper(self, seed, seconds, frames)
        return self.shaper


class Commanded:
    """A helper of the bench (bench/*.c) driven one command a line on its standard input, each
    command answered with one line; it prints READY once it serves. Its life is bounded by its
    own alarm, and cleanup() ends it."""

    label = "helper"

    def _launch_in(self, host, command):
        self.buffer = b""
        self.process = start(command, host, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if self._line(10) != "READY":
            raise RuntimeError("%s did not start" % self.label)

    def _line(self, timeout):
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buffer:
            left = deadline - time.monotonic()
            ready = left > 0 and select.select([self.process.stdout], [], [], left)[0]
            data = os.read(self.process.stdout.fileno(), 1 << 20) if ready else b""
            if not data:
                ended = self.process.poll() is not None
                raise RuntimeError("%s %s: %s" % (self.label, "ended" if ended else "silent",
                                                  self.process.stderr.read().decode() if ended else ""))
            self.buffer += data
        line, _, self.buffer = self.buffer.partition(b"\n")
        return line.decode()

    def command(self, line):
        self.process.stdin.write(line.encode() + b"\n")
        self.process.stdin.flush()
        answer = self._line(10)
        if answer.startswith("ERROR"):
            raise ValueError(answer)
        return answer

    def stats(self):
        """Its counters since it started, as its `stats` command gives them."""
        return json.loads(self.command("stats"))

    def stop(self):
        """Ends it by closing its input."""
        try:
            self.process.stdin.close()
        except OSError:
            pass
        try:
            self.process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait(timeout=5)
        for pipe in (self.process.stdout, self.process.stderr):
            pipe.close()


class Shaper(Commanded):
    """bench/shaper.c serving a shaped segment (see Commanded)."""

    BINARY = os.path.join(BUILD, "bench", "shaper")
    label = "shaper"

    def __init__(self, segment, seed=None, seconds=3600, frames=None):
        self.segment = segment
        self.options = ["--seconds", str(int(seconds))]
        if seed is not None:
            self.options += ["--seed", str(seed)]
        if frames is not None:
            self.options += ["--frames", str(frames)]
        self.impairments = None
        self._launch()

    @classmethod
    def binary(cls):
        """The hub, as the Linux build makes it (bench/CMakeLists.txt)."""
        if not os.path.exists(cls.BINARY):
            raise RuntimeError("no shaper at %s: cmake --build --preset linux builds it" % cls.BINARY)
        return cls.BINARY

    def _launch(self):
        self._launch_in(self.segment, [self.binary()] + self.options + self.segment.ports)
        if self.impairments is not None:
            self.shape(*self.impairments)

    def shape(self, loss, dup, delay, jitter):
        """Loss and duplication in percent, delay and its jitter in ms, for every copy from now on."""
        self.command("shape %g %g %g %g" % (loss, dup, delay, jitter))
        self.impairments = (loss, dup, delay, jitter)

    def clean(self):
        self.command("clean")
        self.impairments = None

    def restart(self):
        """Starts the hub again on all the segment's ports, with the same impairments; its
        counters start again from zero."""
        self.stop()
        self._launch()


class Host:
    """A machine: a namespace with loopback up and any number of adapters."""

    def __init__(self, loopback=True):
        self.namespace = unique_name("h")
        run("ip", "netns", "add", self.namespace)
        _namespaces.append(self.namespace)
        if loopback:
            ns_run(self.namespace, "ip", "link", "set", "lo", "up")
        self.adapters = 0
        self.addresses = []

    def plug(self, segment):
        """Adds an adapter on `segment` that carries no address, for a program that speaks on it
        by itself (AF_PACKET); returns the device's name. A running hub of a shaped segment is
        started again, to serve the new port too."""
        device = "eth%d" % self.adapters
        port = unique_name("p")
        self.adapters += 1
        run("ip", "link", "add", device, "netns", self.namespace, "type", "veth", "peer", "name", port,
            "netns", segment.namespace)
        if segment.shaped:
            segment.ports.append(port)
        else:
            ns_run(segment.namespace, "ip", "link", "set", port, "master", "sw")
        ns_run(segment.namespace, "ip", "link", "set", port, "up")
        ns_run(self.namespace, "ip", "link", "set", device, "up")
        if segment.shaper is not None:
            segment.shaper.restart()  # a running hub serves only the ports it was started with
        return device

    def attach(self, segment, last_octet, default_route=False):
        """Adds an adapter on `segment` with address network.last_octet; returns the address."""
        device = self.plug(segment)
        address = segment.address(last_octet)
        ns_run(self.namespace, "ip", "addr", "add", address + "/24", "dev", device)
        if default_route:
            ns_run(self.namespace, "ip", "route", "add", "default", "dev", device)
        self.addresses.append(address)
        return address

    def add_address(self, device, address):
        ns_run(self.namespace, "ip", "addr", "add", address + "/24", "dev", device)

    def remove_address(self, device, address):
        ns_run(self.namespace, "ip", "addr", "del", address + "/24", "dev", device)

    def udp_sockets(self):
        """The inode of every UDP socket bound to GAME_PORT in this host."""
        out = ns_run(self.namespace, "ss", "-uanpe").stdout
        return sorted(line.split("ino:")[1].split()[0] for line in out.splitlines()
                      if (":%d " % wire.GAME_PORT) in line and "ino:" in line)

    def exec(self, *command, check=True, timeout=30):
        return ns_run(self.namespace, *command, check=check, timeout=timeout)

    def processes(self):
        """'pid command line' of each process running in this host."""
        found = (command_line(pid) for pid in run("ip", "netns", "pids", self.namespace, check=False).stdout.split())
        return [line for line in found if line]

    def name_service(self, names=(), nameserver=None):
        """What a name lookup in this host sees: a hosts file with `names` ((name, address)
        pairs) and a name server at the lab address `nameserver` (one that never answers, by
        default this host's first network's .253), so that no lookup goes past the lab to the
        machine's own name server. `ip netns exec` puts /etc/netns/NAME/ files in place of
        /etc's for what it runs; cleanup() removes them."""
        folder = os.path.join("/etc/netns", self.namespace)
        os.makedirs(folder, exist_ok=True)
        _name_folders.append(folder)
        with open(os.path.join(folder, "hosts"), "w") as handle:
            handle.write("127.0.0.1 localhost\n" + "".join("%s %s\n" % (a, n) for n, a in names))
        if nameserver is None:
            nameserver = (self.addresses[0].rsplit(".", 1)[0] + ".253") if self.addresses else "198.18.255.253"
        with open(os.path.join(folder, "resolv.conf"), "w") as handle:
            handle.write("nameserver %s\noptions timeout:1 attempts:1\n" % nameserver)


def quiet_host():
    """A host that sends nothing of its own: no IPv6, so no neighbour discovery or router
    solicitation that a router's counters, a hub's or a lossy internet would have to tell from
    the run's own datagrams."""
    host = Host()
    host.exec("sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1", "net.ipv6.conf.default.disable_ipv6=1")
    return host


def lan(count, first=1, shaped=False, quiet=False, default_route=False, network=None):
    """A switched segment (shaped or not, on a subnet of its own unless `network` names one) and
    `count` hosts on it at .first, .first+1 and on: (segment, hosts); each host's address is its
    addresses[0]. `quiet` hosts send nothing of their own (quiet_host()); `default_route`, one
    value for all or one for each host, routes everything out of the host's adapter."""
    segment = Segment(network, shaped=shaped)
    routes = default_route if isinstance(default_route, (list, tuple)) else [default_route] * count
    hosts = []
    for number, route in zip(range(first, first + count), routes):
        host = quiet_host() if quiet else Host()
        host.attach(segment, number, default_route=route)
        hosts.append(host)
    return segment, hosts


def scratch_directory():
    directory = tempfile.mkdtemp(prefix="quelm-net-")
    _directories.append(directory)
    return directory
