"""bench/soak/players.py: a player of the soak, a host with its bridge and its game, started,
held and restarted."""

import os
import signal
import subprocess

import lab
from bench import benchlab
from bench.soak import plan
from bench.soak.plan import BUILD_SANITIZE, RATE
from protocol.game_mailbox import Mailbox


class SanitizedBridge(lab.Bridge):
    def command(self):
        return [os.path.join(BUILD_SANITIZE, "quelmudp")] + self.arguments


class Player:
    """A host, its bridge and its game. The game of a Linux bridge is the one the bridge starts
    (quelmctl under the name quelm.exe); the Windows bridge's game runs beside it, since a game
    that a windowed Wine program starts gets no usable output."""

    def __init__(self, label, host, address, slot, kind, router=None, settings=None):
        self.label, self.host, self.address, self.slot, self.kind = label, host, address, slot, kind
        self.router = router      # the home router it plays behind, if any
        self.public = router.public if router else address   # its frames' source on the segment
        self.settings = settings  # its quelmudp.ini
        self.bridge = None
        self.outputs = []         # with --logs: what each earlier start printed, its game's lines among it
        self.beside = None        # the game beside a Windows bridge
        self.box = None
        self.incarnations = 0
        self.options = ["-serve", "-rate=%d" % RATE] if slot is None else ["-join", "-slot=%d" % slot,
                                                                           "-rate=%d" % RATE]

    def start(self):
        directory = self.bridge.directory if self.bridge else None
        if self.bridge is not None and self.kind != "windows" and plan.LOGS:
            # A bridge started again writes its output anew.
            self.outputs.append(self.bridge_output(whole=True))
        if self.kind == "windows":
            self.bridge = benchlab.WindowsBridge(self.host)
        elif self.kind == "sanitize":
            self.bridge = SanitizedBridge(self.host, self.options, directory=directory,
                                          game=directory is None)
        else:
            self.bridge = lab.Bridge(self.host, self.options, directory=directory, game=directory is None)
        if self.settings:
            with open(os.path.join(self.bridge.directory, "quelmudp.ini"), "w") as handle:
                handle.write(self.settings)
        self.bridge.start()
        self.incarnations += 1
        return self

    def wait_running(self):
        if not self.bridge.wait_running(timeout=180 if self.kind == "windows" else 15):
            raise RuntimeError("%s did not start: %s" % (self.label, self.bridge_output()))
        if self.kind == "windows":
            out = open(os.path.join(self.bridge.directory, "game.out"), "ab")
            self.beside = lab.start([os.path.join(lab.BUILD, "tools", "quelmctl"), "-tcpip", "-tcprate20"]
                                    + self.options, self.host, cwd=self.bridge.directory, stdout=out,
                                    stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
            out.close()
        if self.box is None:
            self.box = Mailbox.mapped(os.path.join(self.bridge.directory, "FDE.BIN"))

    def bridge_output(self, whole=False):
        if self.kind == "windows":
            return "(the Windows bridge's panel title: %s)" % self.bridge.title()
        try:
            if whole:
                return self.bridge.output() + self.bridge.errors()
            return self.bridge.output()[-2000:] + self.bridge.errors()[-2000:]
        except OSError:
            return ""

    def keep_logs(self, folder):
        """Copies the bridge's log, and what each of its starts printed, into `folder`."""
        name = self.label.replace(" ", "-")
        for suffix in (".1", ""):
            try:
                with open(os.path.join(self.bridge.directory, "quelmudp.log" + suffix), "rb") as source, \
                        open(os.path.join(folder, name + ".log"), "ab") as kept:
                    kept.write(source.read())
            except OSError:
                pass
        if self.kind == "windows":
            return
        with open(os.path.join(folder, name + ".out"), "w") as kept:
            for start, text in enumerate(self.outputs + [self.bridge_output(whole=True)], 1):
                kept.write("--- start %d\n%s" % (start, text))

    def bridge_pid(self):
        return self.bridge.bridge_pid() if self.kind == "windows" else self.bridge.process.pid

    def game_pids(self):
        """The game's processes: those in the host's namespace that are neither the bridge nor
        Wine's."""
        if self.beside is not None:
            return [self.beside.pid] if self.beside.poll() is None else []
        pids = lab.run("ip", "netns", "pids", self.host.namespace, check=False).stdout.split()
        bridge = self.bridge.process.pid
        return [int(p) for p in pids if int(p) != bridge and benchlab.process_name(int(p)) == "quelm.exe"]

    def hold(self, stop):
        for pid in self.game_pids():
            try:
                os.kill(pid, signal.SIGSTOP if stop else signal.SIGCONT)
            except ProcessLookupError:
                pass
