"""tools/demo.py end to end: a whole LAN game in network namespaces the demo makes, its
summary, and that it leaves no namespace and no process behind, whether it ends by itself or
by a signal. Without root it must say so in one line; the Windows game runs when Wine can. The
same game across the internet, with no VPN, behind home routers with UPnP."""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import uuid

import lab
from protocol.wire import EVT_CONNECTED, EVT_FOUND

DEMO = os.path.join(lab.ROOT, "tools", "demo.py")
T = "QUELM for TCP/IP"
SUMMARY = re.compile(
    r"summary: server: (?P<joined>\d+) clients joined; "
    r"slot 1: (?P<slot1>\d+) frames \((?P<rate1>[\d.]+)/s\); slot 2: (?P<slot2>\d+) frames \((?P<rate2>[\d.]+)/s\); "
    r"clients received (?P<received>\d+) server frames \((?P<down1>[\d.]+)/s and (?P<down2>[\d.]+)/s\); "
    r"latency median (?P<latency>[\d.]+) ms"
    r"(?: \(the internet's own delay (?P<delay>\d+) \+- \d+ ms one way\))?")


def marked_processes(mark):
    """Processes whose environment carries `mark`: the demo and everything it started."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/environ" % entry, "rb") as handle:
                if mark.encode() not in handle.read():
                    continue
        except OSError:
            continue
        line = lab.command_line(entry)
        if line:
            found.append(line)
    return found


def namespaces_of(pid):
    return lab.leftover_namespaces(lab.run_prefix(pid))


class DemoRun:
    """The demo started as a process of its own, with a mark in its environment that every
    process it starts inherits."""

    def __init__(self, *arguments, user=None):
        self.transcript = tempfile.mkdtemp(prefix="quelm-demo-test-")
        self.mark = "QUELM_DEMO_TEST_MARK=" + uuid.uuid4().hex
        environment = dict(os.environ)
        environment["QUELM_DEMO_TEST_MARK"] = self.mark.split("=", 1)[1]
        python = sys.executable
        command = [python, "-u", DEMO, "--transcript", self.transcript] + list(arguments)
        if user is not None:
            command = ["setpriv", "--reuid=%d" % user, "--regid=%d" % user, "--clear-groups",
                       "/usr/bin/python3", "-u", DEMO] + list(arguments)
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                        env=environment, cwd="/", start_new_session=True)
        self.out = ""
        self.err = ""

    def finish(self, timeout):
        try:
            self.out, self.err = self.process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.stop()
            raise AssertionError("the demo ran longer than %d s" % timeout)
        return self.process.returncode

    def stop(self):
        """The way out for the test itself: SIGTERM (the demo tidies up), then SIGKILL."""
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGTERM)
            try:
                self.out, self.err = self.process.communicate(timeout=30)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.communicate()
        for pid in marked_processes(self.mark):
            try:
                os.kill(int(pid.split()[0]), signal.SIGKILL)
            except OSError:
                pass
        for name in namespaces_of(self.process.pid):
            lab.run("ip", "netns", "del", name, check=False)
        shutil.rmtree(self.transcript, ignore_errors=True)

    def summary_json(self):
        with open(os.path.join(self.transcript, "summary.json")) as handle:
            return json.load(handle)

    def transcript_lines(self):
        try:
            with open(os.path.join(self.transcript, "transcript.txt")) as handle:
                return handle.read().splitlines()
        except OSError:
            return []


class DemoTest(unittest.TestCase):
    def start(self, *arguments, **options):
        run = DemoRun(*arguments, **options)
        self.addCleanup(run.stop)
        return run

    def assert_nothing_left(self, run):
        self.assertEqual(namespaces_of(run.process.pid), [], "namespaces left behind")
        # A process killed a moment ago may still be on its way out.
        lab.wait_for(lambda: not marked_processes(run.mark), 3, step=0.1)
        self.assertEqual(marked_processes(run.mark), [], "processes left behind")

    def assert_good_game(self, run, platform, seconds):
        detail = "--- out\n%s\n--- err\n%s" % (run.out[-6000:], run.err[-3000:])
        self.assertEqual(run.process.returncode, 0, detail)
        self.assert_nothing_left(run)
        lines = run.out.splitlines()
        match = [SUMMARY.fullmatch(line) for line in lines if line.startswith("summary: ")]
        self.assertEqual(len(match), 1, detail)
        self.assertIsNotNone(match[0], detail)
        figures = match[0].groupdict()
        self.assertEqual(int(figures["joined"]), 2)
        least = 15 * seconds * 0.7          # 20 frames a second, less the slack of a busy machine
        for key in ("slot1", "slot2"):
            self.assertGreater(int(figures[key]), least, detail)
        self.assertGreater(int(figures["received"]), 2 * least, detail)
        for key in ("rate1", "rate2", "down1", "down2"):
            self.assertTrue(14 <= float(figures[key]) <= 22, "%s: %s\n%s" % (key, figures[key], detail))
        self.assertTrue(0 < float(figures["latency"]) < 200, detail)

        summary = run.summary_json()
        self.assertEqual(summary["platform"], platform)
        self.assertEqual(summary["joined"], 2)
        self.assertEqual(summary["exit_status"], {"server": 0, "client1": 0, "client2": 0})
        self.assertEqual((summary["left_running"], summary["namespaces_left"], summary["problems"]), ([], [], []))
        for client in summary["clients"]:
            self.assertEqual(client["found"], summary["server"], "each client found the server by search")
            self.assertTrue(client["slot_frames"] <= client["sent"], client)
            self.assertGreater(client["received"], 0)
        self.assertTrue(all(re.fullmatch(r" *\d+\.\d{3}  \S+ +.*", line) for line in run.transcript_lines()[:5]))
        transcript = "\n".join(run.transcript_lines())
        for who, what in (("server", re.escape("Title: %s [Server]" % T)),
                          ("client1", "game: event seq=\\d+ code=%d FOUND" % EVT_FOUND),
                          ("client2", "game: event seq=\\d+ code=%d CONNECTED" % EVT_CONNECTED), ("server", "game: idle"),
                          ("client1", "game: idle"), ("client2", "game: idle")):
            self.assertRegex(transcript, r"\n *\d+\.\d{3}  %s +%s" % (who, what))
        return summary

    def assert_signals_leave_nothing_behind(self, arguments, startup, running=()):
        """Ctrl+C and SIGTERM once both client games play: the demo's status says so, and no
        namespace and no process is left. `running` names programs that must be running before
        the signal, so that their removal is seen."""
        for number in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=number.name):
                run = self.start(*arguments)

                def both_started():
                    started = {m.group(1) for m in (re.search(r"(client\d) +game: start", line)
                                                    for line in run.transcript_lines()) if m}
                    return started >= {"client1", "client2"}
                self.assertTrue(lab.wait_for(both_started, startup, step=0.2),
                                "the clients' games never started:\n" + "\n".join(run.transcript_lines()[-40:]))
                self.assertTrue(namespaces_of(run.process.pid))
                processes = marked_processes(run.mark)
                self.assertTrue(len(processes) > 3, "the demo, its bridges and their games")
                for name in running:
                    self.assertTrue([p for p in processes if name in p], "%s: %s" % (name, processes))
                # Ctrl+C reaches the foreground group; the bridges run in sessions of their own.
                os.killpg(run.process.pid, number)
                status = run.finish(timeout=30)
                self.assertEqual(status, 128 + number, run.out[-3000:] + run.err)
                self.assertIn("demo: stopped by %s" % number.name, run.err)
                self.assert_nothing_left(run)
                run.stop()  # before the next signal's run, so that nothing of this one is about


@unittest.skipIf(lab.need_root(), lab.need_root())
class LinuxDemo(DemoTest):
    def test_whole_game_summary_and_nothing_left(self):
        began = time.monotonic()
        run = self.start()
        run.finish(timeout=120)
        self.assert_good_game(run, "linux", 10)
        transcript = "\n".join(run.transcript_lines())
        self.assertEqual(transcript.count("server    Title: %s [Accepted]" % T), 2, "two joins, as the bridge tells")
        self.assertRegex(transcript, r"client1 +Local IP address: 198\.18\.\d+\.2")
        for name in ("transcript.txt", "summary.json", "server-bridge.out", "client1-bridge.out",
                     "client2-bridge.out"):
            self.assertTrue(os.path.exists(os.path.join(run.transcript, name)), name)
        self.assertLess(time.monotonic() - began, 60)

    def test_signals_mid_game_leave_nothing_behind(self):
        self.assert_signals_leave_nothing_behind([], 30)


@unittest.skipIf(lab.need_root(), lab.need_root())
class InternetDemo(DemoTest):
    """Three homes behind kernel routers with miniupnpd and no VPN: the server's bridge opens its
    port, the clients find it through its router's address. A short game: the LAN's checks
    those of the frames, these the routers'."""

    SERVER_ROUTER, PUBLIC = "198.18.200.10", "198.20.0.10"

    def setUp(self):
        missing = [tool for tool in ("nft", "conntrack", "miniupnpd") if shutil.which(tool) is None]
        if missing:
            self.skipTest("needs %s (tools/install-deps.sh)" % ", ".join(missing))

    def test_whole_game_through_the_opened_port_and_the_port_given_back(self):
        run = self.start("--net", "internet", "--seconds", "4")
        run.finish(timeout=90)
        summary = self.assert_good_game(run, "linux", 4)
        detail = run.out[-4000:]
        self.assertEqual(summary["net"], "internet")
        self.assertEqual(summary["server"], self.SERVER_ROUTER, "the clients come in through the router's own address")
        self.assertRegex(run.out, r"\nsummary: .* \(the internet's own delay 30 \+- 5 ms one way\)\n")
        header = ("Summary (linux bridges, server %s, its router's address on the internet; the bridge showed "
                  "public address %s, which the router reports and the lab never sends to)" % (self.SERVER_ROUTER,
                                                                                             self.PUBLIC))
        self.assertTrue(header in run.out.splitlines(), detail)
        router = summary["router"]
        self.assertEqual(router["said"], "Router: UDP 28000 forwarded; Public address: %s" % self.PUBLIC, detail)
        self.assertEqual(router["forward"], [{"protocol": "udp", "outside": 28000, "inside": "198.18.201.2:28000"}])
        self.assertEqual(router["left_forwarded"], [], "the bridge gives the port back at its quit")
        for client in summary["clients"]:
            self.assertTrue(client["joined_by"].startswith("search list %s -> found -> joined" % self.SERVER_ROUTER),
                            client)
        transcript = "\n".join(run.transcript_lines())
        self.assertRegex(transcript, r"server: its router forwards UDP 28000 to 198\.18\.201\.2:28000 .*\n.*client1: "
                                     r"quelmudp -join", "no client sends before the forward is there")

    def test_signals_mid_game_leave_nothing_behind_routers_included(self):
        self.assert_signals_leave_nothing_behind(["--net", "internet", "--seconds", "4"], 30, running=("miniupnpd",))


class WithoutRoot(DemoTest):
    """Run as root, the test takes the demo to user 65534 to see this; run as a user, as is."""

    @unittest.skipUnless(os.geteuid() != 0 or (shutil.which("setpriv") and os.path.exists("/usr/bin/python3")),
                         "needs setpriv and /usr/bin/python3 to run the demo as another user")
    def test_one_line_and_nonzero_status(self):
        for arguments in ([], ["--platform", "windows"], ["--platform", "mixed"], ["--check"],
                          ["--net", "internet"]):
            with self.subTest(arguments=arguments):
                run = self.start(*arguments, user=65534 if os.geteuid() == 0 else None)
                status = run.finish(timeout=30)
                self.assertNotEqual(status, 0)
                self.assertEqual(run.out, "")
                self.assertEqual(len(run.err.splitlines()), 1, run.err)
                self.assertRegex(run.err, r"^demo: needs root: .*network namespaces.*\n$")
                if os.geteuid() == 0:
                    self.assertEqual(namespaces_of(run.process.pid), [])


@lab.windows_case
class WindowsDemo(DemoTest):
    def test_whole_game_under_wine_summary_panels_and_nothing_left(self):
        if not os.path.exists(os.path.join(lab.BUILD_WINDOWS, "tools", "quelmctl.exe")):
            self.skipTest("needs the Windows build of quelmctl")
        run = self.start("--platform", "windows")
        run.finish(timeout=150)
        self.assert_good_game(run, "windows", 10)
        for label in ("server", "client1", "client2"):
            with open(os.path.join(run.transcript, "panel-%s.png" % label), "rb") as handle:
                self.assertEqual(handle.read(8), b"\x89PNG\r\n\x1a\n")
        self.assertRegex(run.out, r"\n  Wine's clock \(timeGetTime\) runs -?\d+/-?\d+ ms behind ours in the client "
                                  r"games, -?\d+ ms in the server's: ")


@lab.windows_case
class MixedDemo(DemoTest):
    """The Windows server bridge under Wine, and two Linux client bridges: client 1 with the
    Linux game, client 2 with the Windows game, which its bridge starts through Wine. Played in
    the plain build's entry alone: test_launch has the sanitized bridge start the Windows game."""

    def setUp(self):
        if not os.path.exists(os.path.join(lab.BUILD_WINDOWS, "tools", "quelmctl.exe")):
            self.skipTest("needs the Windows build of quelmctl")

    def test_whole_game_summary_and_nothing_left(self):
        run = self.start("--platform", "mixed")
        run.finish(timeout=150)
        summary = self.assert_good_game(run, "mixed", 10)
        with open(os.path.join(run.transcript, "panel-server.png"), "rb") as handle:
            self.assertEqual(handle.read(8), b"\x89PNG\r\n\x1a\n")
        for label in ("client1", "client2"):
            self.assertFalse(os.path.exists(os.path.join(run.transcript, "panel-%s.png" % label)),
                             "a Linux bridge has no panel")
        transcript = "\n".join(run.transcript_lines())
        # Status lines on standard output, where a Wine bridge draws them on its panel: both
        # clients' bridges are Linux ones.
        for label, number in (("client1", 2), ("client2", 3)):
            self.assertRegex(transcript, r"\n *\d+\.\d{3}  %s +Local IP address: 198\.18\.\d+\.%d\n" % (label, number))
        self.assertRegex(transcript, r"client2: quelmudp .*through Wine")
        self.assertNotIn("Error starting QUELM", transcript)
        self.assertEqual(summary["clients"][0]["clock_offset_ms"], 0, "the Linux game reads our clock")
        self.assertRegex(run.out, r"\n  Wine's clock \(timeGetTime\) runs -?\d+ ms behind ours in the game of slot 2, "
                                  r"-?\d+ ms in the server's: ")
        for name in ("transcript.txt", "summary.json", "server-game.out", "client1-bridge.out", "client2-bridge.out"):
            self.assertTrue(os.path.exists(os.path.join(run.transcript, name)), name)

    def test_the_windows_server_behind_its_router_shows_the_public_address_whole(self):
        run = self.start("--platform", "mixed", "--net", "internet", "--seconds", "4")
        run.finish(timeout=150)
        summary = self.assert_good_game(run, "mixed", 4)
        router = summary["router"]
        self.assertEqual(router["said"], "Router: UDP 28000 forwarded; Public address: %s" % InternetDemo.PUBLIC,
                         run.out[-4000:])
        self.assertEqual(router["panel_too_wide"], [], "every line of the panel within its picture")
        with open(os.path.join(run.transcript, "panel-server.png"), "rb") as handle:
            self.assertEqual(handle.read(8), b"\x89PNG\r\n\x1a\n")

    def test_signals_mid_game_leave_nothing_behind_wine_servers_included(self):
        self.assert_signals_leave_nothing_behind(["--platform", "mixed"], 120, running=("wineserver",))


if __name__ == "__main__":
    lab.main()
