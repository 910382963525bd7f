"""netlab: hosts in network namespaces of the test's own, joined by switched segments, and
bridges running on them.

Everything a test makes is named with one run prefix and removed on every road out (normal
end, failure, Ctrl+C, SIGTERM). Addresses come from 198.18.0.0/15; nothing is ever sent from
the machine's own namespace. Every wait is bounded in time.
"""
import atexit
import ctypes
import ctypes.util
import json
import os
import random
import select
import shutil
import signal
import socket
import string
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("QUELM_BUILD", os.path.join(ROOT, "build", "linux"))
BUILD_WINDOWS = os.environ.get("QUELM_BUILD_WINDOWS", os.path.join(ROOT, "build", "windows"))

# The tests, the demo and the bench import netlab first; from then on they import the protocol's
# facts (wire) and the game's side of FDE.BIN (game_mailbox) from protocol/ as well.
sys.path.insert(0, os.path.join(ROOT, "protocol"))
import wire  # noqa: E402
from game_mailbox import Mailbox, wait_for  # noqa: E402

_PREFIX = "q%05d" % (os.getpid() % 100000)
_namespaces = []
_processes = []
_directories = []
_name_folders = []
_paths = []  # (path, whether only an empty folder goes) outside the run's scratch folders
_counter = [0]


def need_root():
    """The reason a namespace test cannot run here, or None."""
    if os.geteuid() != 0:
        return "needs root to make network namespaces"
    if shutil.which("ip") is None:
        return "needs iproute2"
    return None


def _name(kind):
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


def _on_signal(number, frame):
    cleanup()
    raise SystemExit(128 + number)


atexit.register(cleanup)
signal.signal(signal.SIGTERM, _on_signal)
signal.signal(signal.SIGHUP, _on_signal)


def ip4(text):
    """An address as the bridge keeps it: the 4 bytes in network order."""
    return socket.inet_aton(text)


class Segment:
    """A switched LAN: a Linux bridge device in a namespace of its own. A `shaped` one has a hub
    in user space instead (bench/shaper.c), which can lose, duplicate, delay and reorder what it
    forwards where the kernel has no netem; it passes nothing until start_shaper(), called once
    the hosts are attached."""

    def __init__(self, network, shaped=False):
        self.network = network  # e.g. "198.18.1"
        self.shaped = shaped
        self.ports = []  # a shaped segment's veth ends, which its hub serves
        self.shaper = None
        self.namespace = _name("s")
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
        self.namespace = _name("h")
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
        port = _name("p")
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
        address = "%s.%d" % (segment.network, last_octet)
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


def scratch_directory():
    directory = tempfile.mkdtemp(prefix="quelm-net-")
    _directories.append(directory)
    return directory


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
    arrives at `bind_port` in `host` (as (bytes, source)), or None. Runs a tiny helper in the host."""
    script = (
        "import socket,sys\n"
        "r=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
        "r.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
        "r.bind((%r,%d)); r.settimeout(%f)\n"
        "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
        "s.setsockopt(socket.SOL_SOCKET,socket.SO_BROADCAST,1)\n"
        "s.sendto(bytes.fromhex(%r),(%r,%d))\n"
        "try:\n d,a=r.recvfrom(65535); print(d.hex(),a[0])\n"
        "except socket.timeout: print('none')\n"
    ) % (address, bind_port, timeout, payload.hex(), target, wire.GAME_PORT)
    out = host.exec("python3", "-c", script, timeout=timeout + 10).stdout.split()
    if not out or out[0] == "none":
        return None
    return bytes.fromhex(out[0]), out[1]


def udp_send(host, target, payload, count=1):
    script = (
        "import socket\n"
        "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
        "s.setsockopt(socket.SOL_SOCKET,socket.SO_BROADCAST,1)\n"
        "for i in range(%d): s.sendto(bytes.fromhex(%r),(%r,%d))\n"
    ) % (count, payload.hex(), target, wire.GAME_PORT)
    host.exec("python3", "-c", script)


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
    from game_mailbox import server_frame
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
    from game_mailbox import client_frame, server_counter, server_frame, slot_table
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



# --- What passes a host's devices ---------------------------------------------------------------

# Runs in a host: every UDP datagram to or from PORT that its devices carry, as [source, source
# port, destination port, length, outgoing, first byte (-1 for none)], until its standard input
# closes or SECONDS pass.
# A socket of every protocol: only such a one also sees what the host itself sends.
_SNIFFER = r"""
import json, select, socket, struct, sys, time
port, seconds = int(sys.argv[1]), float(sys.argv[2])
sniffer = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(0x0003))
seen, end = [], time.monotonic() + seconds
print("READY", flush=True)
while time.monotonic() < end:
    ready = select.select([sniffer, sys.stdin], [], [], max(0, end - time.monotonic()))[0]
    if sys.stdin in ready and not sys.stdin.buffer.read1(64):
        break
    if sniffer not in ready:
        continue
    packet, where = sniffer.recvfrom(65535)
    if where[1] != 0x0800 or len(packet) < 28 or packet[9] != 17:
        continue
    header = (packet[0] & 15) * 4
    source_port, destination_port, length = struct.unpack_from("!HHH", packet, header)
    if port in (source_port, destination_port):
        seen.append([socket.inet_ntoa(packet[12:16]), source_port, destination_port, length - 8,
                     where[2] == socket.PACKET_OUTGOING, packet[header + 8] if length > 8 else -1])
print(json.dumps(seen), flush=True)
"""


class Sniffer:
    """Watches what a host's devices carry to and from the game's port, from now until stop()."""

    def __init__(self, host, seconds=120):
        self.process = start(["python3", "-c", _SNIFFER, str(wire.GAME_PORT), str(seconds)], host,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        if self.process.stdout.readline().strip() != "READY":
            raise RuntimeError("the sniffer did not start")

    def stop(self):
        """Every datagram seen: [source, source port, destination port, length, outgoing, first
        byte]."""
        out, _ = self.process.communicate(timeout=10)
        return json.loads(out)

    def arrived(self, but_searches=False):
        """stop(), cut to what came in to the game's port, as [source, length]; `but_searches`
        leaves the searches out (which leave on every network of their host)."""
        return [[source, length] for source, _, port, length, outgoing, first in self.stop()
                if port == wire.GAME_PORT and not outgoing
                and not (but_searches and length == wire.kControlLength and first == wire.PKT_SEARCH)]


# --- Windows bridges under Wine ------------------------------------------------------------

WINE_TEMPLATE = os.path.join(os.environ.get("QUELM_WINE_CACHE", os.path.join(ROOT, "build", "wine")), "template")
_displays = [0]


def need_wine():
    """The reason a Windows-bridge test cannot run here, or None."""
    reason = need_root()
    if reason:
        return reason
    for tool in ("wine", "Xvfb", "xdotool", "xwininfo", "import"):
        if shutil.which(tool) is None:
            return "needs %s" % tool
    if not os.path.exists(os.path.join(BUILD_WINDOWS, "quelmudp.exe")):
        return "needs the Windows build (cmake --preset windows)"
    return None


def wine_template():
    """A Wine prefix made once, in a namespace with loopback only, copied for each host."""
    if os.path.exists(os.path.join(WINE_TEMPLATE, ".complete")):
        return WINE_TEMPLATE
    shutil.rmtree(WINE_TEMPLATE, ignore_errors=True)
    os.makedirs(WINE_TEMPLATE)
    host = Host()
    environment = ["env", "WINEPREFIX=" + WINE_TEMPLATE, "WINEDEBUG=-all", "WINEDLLOVERRIDES=mscoree,mshtml="]
    host.exec(*environment, "wine", "wineboot", "-i", check=False, timeout=300)
    host.exec(*environment, "wineserver", "-w", check=False, timeout=120)
    open(os.path.join(WINE_TEMPLATE, ".complete"), "w").close()
    return WINE_TEMPLATE


def _wine_server_folder():
    """A new folder /tmp/wine-XXXXXX, the form that Wine takes from a prefix's `wineserver`
    file (six letters or digits; it makes a folder of its own for any other name)."""
    letters = string.ascii_letters + string.digits
    for _ in range(100):
        folder = "/tmp/wine-" + "".join(random.choice(letters) for _ in range(6))
        try:
            os.mkdir(folder, 0o700)
            return folder
        except FileExistsError:
            continue
    raise RuntimeError("no free /tmp/wine-XXXXXX name")


def wine_prefix(path):
    """A Wine prefix at `path`, copied from the template, with a server folder of its own.

    Debian's Wine keeps a prefix's server folder in /tmp, named in the prefix's `wineserver`
    file, and in it a socket and a lock per prefix, named by the prefix folder's device and inode
    number. Copies of the template would all name the template's folder, and a copy made right
    after another was removed often gets the same inode number back: its Wine then finds the
    socket of the removed prefix's server, which may still be running (in another namespace,
    with another display), and talks to it. So each copy gets a folder of its own, removed
    with the run."""
    shutil.copytree(wine_template(), path, symlinks=True)
    folder = _wine_server_folder()
    remove_on_cleanup(folder)
    named = os.path.join(path, "wineserver")
    if os.path.lexists(named):
        os.unlink(named)
    with open(named, "w") as handle:
        handle.write(os.path.basename(folder))
    os.chmod(named, 0o400)  # as Wine writes it; it does not take the file otherwise
    return path


def _display_free(number):
    """Whether display `number` is free. An Xvfb ended by SIGKILL (as cleanup() ends them)
    leaves its lock and socket behind; a lock whose process is gone is such a leftover, and it is
    removed, so that the numbers do not run out on a machine that runs the tests many times."""
    lock, socket_path = "/tmp/.X%d-lock" % number, "/tmp/.X11-unix/X%d" % number
    try:
        with open(lock) as handle:
            owner = int(handle.read().strip())
    except FileNotFoundError:
        return not os.path.exists(socket_path)
    except (OSError, ValueError):
        return False
    try:
        os.kill(owner, 0)
        return False
    except ProcessLookupError:
        pass
    except OSError:
        return False
    for path in (lock, socket_path):
        try:
            os.unlink(path)
        except OSError:
            pass
    return not os.path.exists(lock) and not os.path.exists(socket_path)


def start_display():
    """An Xvfb of the test's own; X clients in any namespace reach it by its socket file.

    With -noreset: an X server resets itself whenever its last client goes, and the tests' own
    look-ups (xdotool, every 0.2 s while a bridge comes up) are often that last client. A Wine
    process whose connection meets such a reset gets none, its X driver fails to load, and the
    bridge it starts never has a window ("The explorer process failed to start.")."""
    for _ in range(50):
        _displays[0] += 1
        number = 50 + (os.getpid() + _displays[0]) % 400
        if not _display_free(number):
            continue
        start(["Xvfb", ":%d" % number, "-screen", "0", "800x600x24", "-nolisten", "tcp", "-noreset"],
              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if wait_for(lambda: os.path.exists("/tmp/.X11-unix/X%d" % number), 10):
            remove_on_cleanup("/tmp/.X%d-lock" % number)  # left behind by an Xvfb ended by SIGKILL
            remove_on_cleanup("/tmp/.X11-unix/X%d" % number)
            return ":%d" % number
    raise RuntimeError("no free X display")


class _ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5), ("pad", ctypes.c_long * 12)]


def send_delete_window(display, window):
    """Sends `window` on `display` the WM_DELETE_WINDOW request through libX11; xdotool has no
    command for it (its windowclose destroys the window under the program's feet)."""
    x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    connection = x11.XOpenDisplay(display.encode())
    if not connection:
        raise RuntimeError("cannot open display " + display)
    try:
        message = _ClientMessage(type=33, send_event=1, display=connection, window=window, format=32,  # ClientMessage
                                 message_type=x11.XInternAtom(connection, b"WM_PROTOCOLS", 0))
        message.data[0] = x11.XInternAtom(connection, b"WM_DELETE_WINDOW", 0)
        x11.XSendEvent(connection, window, 0, 0, ctypes.byref(message))
        x11.XFlush(connection)
    finally:
        x11.XCloseDisplay(connection)


class WineBridge:
    """The Windows bridge under Wine on a host, with its own Wine prefix and X display."""

    def __init__(self, host, arguments=()):
        self.host = host
        self.directory = scratch_directory()
        self.mailbox = mailbox_in(self.directory)
        self.prefix = wine_prefix(os.path.join(self.directory, "prefix"))
        shutil.copy(os.path.join(BUILD_WINDOWS, "quelmudp.exe"), self.directory)
        self.display = start_display()
        self.arguments = list(arguments)
        self.process = None

    def environment(self, debug="-all"):
        return ["env", "WINEPREFIX=" + self.prefix, "WINEDEBUG=" + debug, "DISPLAY=" + self.display,
                "WINEDLLOVERRIDES=mscoree,mshtml="]

    def start(self):
        """Starts the bridge; Wine's errors (its err channel) go to wine.err in its directory."""
        with open(os.path.join(self.directory, "wine.err"), "ab") as errors:
            self.process = start(self.environment("fixme-all,err+all") + ["wine", "quelmudp.exe"] + self.arguments, self.host,
                                 cwd=self.directory, stdout=subprocess.DEVNULL, stderr=errors,
                                 stdin=subprocess.DEVNULL)
        return self

    def wine_errors(self, lines=8):
        """The last `lines` of what Wine said on its err channel."""
        try:
            with open(os.path.join(self.directory, "wine.err"), errors="replace") as handle:
                return handle.read().splitlines()[-lines:]
        except OSError:
            return []

    def window(self):
        out = run("env", "DISPLAY=" + self.display, "xdotool", "search", "--name", "QUELM for TCP/IP",
                  check=False).stdout.split()
        return out[0] if out else None

    def title(self):
        window = self.window()
        if not window:
            return None
        return run("env", "DISPLAY=" + self.display, "xdotool", "getwindowname", window, check=False).stdout.strip()

    def geometry(self):
        out = run("env", "DISPLAY=" + self.display, "xwininfo", "-id", self.window(), check=False).stdout
        values = {}
        for line in out.splitlines():
            line = line.strip()
            for key in ("Width", "Height"):
                if line.startswith(key + ":"):
                    values[key] = int(line.split(":")[1])
        return values.get("Width"), values.get("Height")

    def close_window(self):
        """Asks the window to close the way a window manager's close button does: a
        WM_DELETE_WINDOW message of the WM_PROTOCOLS kind."""
        window = self.window()
        if window:
            send_delete_window(self.display, int(window))

    def screenshot(self, path):
        run("env", "DISPLAY=" + self.display, "import", "-window", self.window(), "-depth", "8", path, timeout=30)
        return path

    def wait_running(self, timeout=90):
        """Waits for the address report in FDE.BIN, the window and the launch's second."""
        if not wait_for(lambda: self.mailbox.addresses() is not None and self.window(), timeout, step=0.2):
            return False
        time.sleep(2.5)
        return True

    def wait_title(self, text, timeout):
        return wait_for(lambda: self.title() == text, timeout, step=0.05)

    def wait(self, timeout=10):
        try:
            return self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None


def read_ppm(path):
    """(width, height, rows of (r, g, b)) of a binary PPM file."""
    with open(path, "rb") as handle:
        data = handle.read()
    parts = data.split(maxsplit=4)
    width, height = int(parts[1]), int(parts[2])
    pixels = parts[4][-width * height * 3:]
    return width, height, [[tuple(pixels[(y * width + x) * 3:(y * width + x) * 3 + 3]) for x in range(width)]
                           for y in range(height)]
