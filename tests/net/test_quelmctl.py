"""quelmctl against real Linux bridges, each on a host of its own in network namespaces the test
makes: what every command prints and its exit status when the bridge answers, when nobody
answers, when there is no FDE.BIN, and when the words are wrong; --json lines parsed as JSON.
quelmctl runs in the bridge's namespace, in its directory (or with --file)."""
import json
import os
import re
import signal
import subprocess
import time
import unittest

import lab
from protocol.game_mailbox import FRAMES, server_frame
from protocol.wire import (CMD_IDLE, CMD_QUIT, CMD_SERVER_FRAME, EVT_FOUND, EVT_SERVER_FRAME, EVT_SLOT_TABLE,
                           kMailboxFileSize)

QUELMCTL = os.path.join(lab.BUILD, "tools", "quelmctl")
SIZE = FRAMES["kServerFrameDefault"]    # the length of quelmctl's server frames
T = "QUELM for TCP/IP"
HINT = "nothing at all changed in the event block: is a bridge running here and polling FDE.BIN?"
MS = r"\d+ ms"
SLACK_MS = 500  # how much longer than it says a wait may take on a busy machine


def stated(command, pattern):
    """The number `command --help` states where `pattern`'s group stands (no network needed)."""
    shown = subprocess.run([QUELMCTL, command, "--help"], stdout=subprocess.PIPE, text=True, timeout=30).stdout
    return int(re.search(pattern, shown).group(1))


def stated_wait(command):
    return stated(command, r"Waits (\d+) ms")


def quelmctl(host, directory, *arguments, timeout=30):
    return subprocess.run(["ip", "netns", "exec", host.namespace, QUELMCTL] + list(arguments), cwd=directory,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=timeout)


def quelmctl_in_background(host, directory, *arguments):
    return lab.start([QUELMCTL] + list(arguments), host, cwd=directory, stdout=subprocess.PIPE,
                     stderr=subprocess.PIPE, text=True)


def json_lines(text):
    return [json.loads(line) for line in text.splitlines()]


class Case:
    """One run of quelmctl and what it must give: the exit status, regular expressions that
    must each match a whole line of standard output (in order) or of standard error, and for
    --json the fields of the last line (a type stands for any value of that type); `absent`:
    what must not be there, lines of the sentence or keys of the last JSON line."""

    def __init__(self, arguments, status, out=(), err=(), last=None, where="client", waits=None, absent=()):
        self.arguments = list(arguments)
        self.absent = list(absent)  # patterns no line of standard output may match; for --json, keys
        self.waits = waits   # the ms an unanswered question waits: its "no answer in N ms" line
        self.status = status
        self.out = list(out)
        self.err = list(err)
        self.last = last
        self.where = where

    def __repr__(self):
        return "quelmctl " + " ".join(self.arguments)


class QuelmctlTest(unittest.TestCase):
    def tearDown(self):
        lab.cleanup()

    def check(self, case, result):
        detail = "%r gave %d\n--- out\n%s--- err\n%s" % (case, result.returncode, result.stdout, result.stderr)
        self.assertEqual(result.returncode, case.status, detail)
        lines = result.stdout.splitlines()
        position = 0
        for pattern in case.out:
            while position < len(lines) and not re.fullmatch(pattern, lines[position]):
                position += 1
            self.assertLess(position, len(lines), "no line %r in order\n%s" % (pattern, detail))
            position += 1
        if case.waits is not None:
            waited = [int(m.group(1)) for m in re.finditer(r"no answer in (\d+) ms", result.stdout)]
            self.assertTrue(waited and case.waits <= waited[-1] < case.waits + SLACK_MS,
                            "waited %s, not %d ms\n%s" % (waited, case.waits, detail))
        for pattern in case.err:
            self.assertTrue(any(re.fullmatch(pattern, line) for line in result.stderr.splitlines()),
                            "no error line %r\n%s" % (pattern, detail))
        if "--json" not in case.arguments:
            for pattern in case.absent:
                self.assertFalse([line for line in lines if re.fullmatch(pattern, line)],
                                 "a line %r\n%s" % (pattern, detail))
        if "--json" in case.arguments:
            self.assertTrue(lines, detail)
            try:
                parsed = json_lines(result.stdout)
            except ValueError as error:
                self.fail("a line that is no JSON (%s)\n%s" % (error, detail))
            self.assertTrue(all(isinstance(item, dict) for item in parsed), detail)
            command = next((word for word in case.arguments if not word.startswith("-") and
                            word in ("addresses", "search", "ping", "connect", "serve", "client",
                                     "idle", "quit", "watch")), None)
            if command:
                self.assertTrue(all(item.get("command") == command for item in parsed), detail)
            for key in case.absent:
                self.assertNotIn(key, parsed[-1], detail)
            for key, value in (case.last or {}).items():
                self.assertIn(key, parsed[-1], detail)
                if isinstance(value, type):
                    self.assertIsInstance(parsed[-1][key], value, detail)
                else:
                    self.assertEqual(parsed[-1][key], value, detail)
        return result

    def run_cases(self, cases, places):
        """Runs each case where it says: places maps a name to (host, directory)."""
        results = []
        for case in cases:
            with self.subTest(case=case):
                host, directory = places[case.where]
                results.append(self.check(case, quelmctl(host, directory, *case.arguments)))
        return results

    def bridges(self, count):
        """A segment and `count` bridges on it (.1 on), running and not serving: (segment, bridges)."""
        segment = lab.Segment()
        bridges = []
        for number in range(1, count + 1):
            host = lab.Host()
            host.attach(segment, number)
            bridges.append(lab.Bridge(host, game=False).start())
        for bridge in bridges:
            self.assertTrue(bridge.wait_running(), bridge.output() + bridge.errors())
        return segment, bridges


class Manual(unittest.TestCase):
    def test_the_manual_page_states_the_waits_and_the_most_rate_that_quelmctl_states(self):
        with open(os.path.join(lab.ROOT, "docs", "quelmctl.1.in"), encoding="utf-8") as handle:
            entries = handle.read().split(".TP\n")[1:]
        by_command = {}
        for entry in entries:
            named = re.match(r'(?:\.BI? "?|\\fB)(\w+)', entry)
            if named:
                by_command[named.group(1)] = entry
        for command, manual, help_text in (("search", r"Waits (\d+)\\ ms", r"Waits (\d+) ms"),
                                           ("ping", r"Waits (\d+)\\ ms", r"Waits (\d+) ms"),
                                           ("connect", r"Waits (\d+)\\ ms", r"Waits (\d+) ms"),
                                           ("serve", r"1 to (\d+) a second", r"\(1\.\.(\d+),")):
            with self.subTest(command=command):
                stated_there = re.search(manual, by_command[command].replace("\n", " "))
                self.assertTrue(stated_there, by_command[command])
                self.assertEqual(int(stated_there.group(1)), stated(command, help_text))


@unittest.skipIf(lab.need_root(), lab.need_root())
class WithoutBridge(QuelmctlTest):
    def test_no_usable_file_exits_3_and_creates_nothing_and_bad_words_exit_2(self):
        host = lab.Host()
        empty = lab.scratch_directory()
        short = lab.scratch_directory()
        with open(os.path.join(short, "FDE.BIN"), "wb") as handle:
            handle.write(b"\x01" * 100)
        no_file = r"quelmctl: no FDE.BIN here: a running bridge keeps it in its current directory"
        not_address = r"quelmctl: '%s' is not a dotted IPv4 address such as 198\.18\.0\.1"
        cases = [
            Case(["addresses"], 3, err=[no_file], where="empty"),
            Case(["search"], 3, err=[no_file], where="empty"),
            Case(["ping", "198.18.0.1"], 3, err=[no_file], where="empty"),
            Case(["connect", "198.18.0.1"], 3, err=[no_file], where="empty"),
            Case(["serve", "--frames", "1"], 3, err=[no_file], where="empty"),
            Case(["client", "search", "--frames", "1"], 3, err=[no_file], where="empty"),
            Case(["watch", "--duration", "0.1"], 3, err=[no_file], where="empty"),
            Case(["idle"], 3, err=[no_file], where="empty"),
            Case(["quit"], 3, err=[no_file], where="empty"),
            Case(["--json", "search"], 3, last={"error": "no_file", "file": "FDE.BIN"}, where="empty"),
            Case(["--file", "/nonexistent/FDE.BIN", "idle"], 3,
                 err=[r"quelmctl: no file /nonexistent/FDE\.BIN \(a running bridge keeps FDE\.BIN in its current "
                      r"directory\)"], where="empty"),
            Case(["quit"], 3, err=[r"quelmctl: FDE\.BIN holds 100 bytes, fewer than the %d a bridge writes"
                                   % kMailboxFileSize],
                 where="short"),
            Case(["--json", "idle"], 3, last={"error": "short_file", "size": 100}, where="short"),
            # The words are checked before the file is looked for.
            Case(["ping", "198.18.0"], 2, err=[not_address % r"198\.18\.0"], where="empty"),
            Case(["ping", "198.18.0.1.5"], 2, err=[not_address % r"198\.18\.0\.1\.5"], where="empty"),
            Case(["connect", "256.1.1.1"], 2, err=[not_address % r"256\.1\.1\.1"], where="empty"),
            Case(["client", "1.2.3.4.5"], 2, err=[not_address % r"1\.2\.3\.4\.5"], where="empty"),
            Case(["ping", ""], 2, err=[r"quelmctl: an empty word is not an address or a host name"], where="empty"),
            Case(["ping", "h" * 254], 2, err=[r"quelmctl: 'h{40}\.\.\.' is longer than a host name can be "
                                              r"\(253 characters\)"], where="empty"),
            # A name is looked up once the file is there.
            Case(["connect", "a.b.c.d"], 3, err=[no_file], where="empty"),
            Case(["--json", "ping", "1.2.3"], 2, last={"error": "usage", "message": str}, where="empty"),
            Case(["ping"], 2, err=[r"quelmctl: missing words: quelmctl ping ADDRESS"], where="empty"),
            Case(["dance"], 2, err=[r"quelmctl: no command 'dance'"], where="empty"),
            Case(["serve", "--slot", "1"], 2, err=[r"quelmctl: --slot is no option of serve"], where="empty"),
            Case(["client", "search", "--rate", "0"], 2, err=[r"quelmctl: --rate takes frames a second, .*"],
                 where="empty"),
            Case(["idle", "now"], 2, err=[r"quelmctl: idle takes no more words: 'now'"], where="empty"),
            Case([], 2, err=[r"usage: quelmctl .*"], where="empty"),
        ]
        self.run_cases(cases, {"empty": (host, empty), "short": (host, short)})
        self.assertEqual(os.listdir(empty), [], "quelmctl never makes FDE.BIN")
        with open(os.path.join(short, "FDE.BIN"), "rb") as handle:
            self.assertEqual(handle.read(), b"\x01" * 100, "a short file is left as it was")


@unittest.skipIf(lab.need_root(), lab.need_root())
class NobodyAnswers(QuelmctlTest):
    def test_search_ping_connect_client_serve_and_watch_without_an_answer_exit_1(self):
        # The other bridge runs but does not serve: a bridge that is not serving answers nothing.
        # A bridge runs here: no hint asks whether one does.
        segment, (client, idle_server) = self.bridges(2)
        places = {"client": (client.host, client.directory)}
        nobody = segment.address(99)
        cases = [
            Case(["search"], 1, out=[r"no server found: no answer in " + MS], waits=stated_wait("search"),
                 absent=[r"hint: .*"]),
            Case(["--json", "search"], 1, last={"found": False, "waited_ms": int}, absent=["hint"]),
            Case(["ping", nobody], 1, out=[re.escape(nobody) + r": no answer in " + MS], waits=stated_wait("ping")),
            Case(["--json", "--timeout", "2500", "ping", segment.address(2)], 1,
                 last={"address": segment.address(2), "answered": False, "waited_ms": int}),
            Case(["connect", nobody], 1, out=[re.escape(nobody) + r": not joined: no answer in " + MS],
                 waits=stated_wait("connect")),
            Case(["--json", "connect", nobody], 1, last={"address": nobody, "joined": False, "waited_ms": int}),
            Case(["client", "search", "--duration", "5"], 1, out=[r"no server found: no answer in " + MS],
                 waits=stated_wait("search")),
            Case(["--json", "client", nobody], 1, last={"state": "not_joined", "joined": False}),
            Case(["serve", "--frames", "4"], 1,
                 out=[r"serving %d-byte frames at 20/s; .*" % SIZE,
                      r"stopped after 0\.\d+ s: sent 4 frames \(.*/s\); 0 slot tables; wrote IDLE \(seq=\d+\)",
                      r"no client frames arrived"]),
            Case(["--json", "serve", "--frames", "4", "--rate", "40"], 1,
                 last={"state": "stopped", "sent": 4, "slot_tables": 0, "slots": [], "idle_seq": int}),
            Case(["watch", "--duration", "0.5"], 1,
                 out=[r" +0\.000 seq=\d+ code=\d+ \w+.* \(current\)", r"no event in 5\d\d ms"]),
            Case(["--json", "watch", "--duration", "0.5"], 1, last={"events": 0, "t_ms": int}),
        ]
        began = time.monotonic()
        self.run_cases(cases, places)
        self.assertLess(time.monotonic() - began, 40)
        self.assertEqual(idle_server.titles(), [T], "the idle bridge was never asked to do anything")
        self.assertIn(T + " [Search]", client.titles())


@unittest.skipIf(lab.need_root(), lab.need_root())
class Answering(QuelmctlTest):
    def test_addresses_search_ping_connect_client_watch_and_serve_with_a_serving_bridge(self):
        segment, (server, client) = self.bridges(2)
        address, client_address = segment.address(1), segment.address(2)
        places = {"client": (client.host, client.directory), "server": (server.host, server.directory)}
        # Straight after start-up the addresses are there; once any event came they are gone.
        self.run_cases([
            Case(["addresses"], 0, out=[r"1 address: " + re.escape(client_address)]),
            Case(["--json", "addresses"], 0, last={"found": True, "count": 1, "addresses": [client_address]}),
            Case(["--file", os.path.join(server.directory, "FDE.BIN"), "addresses"], 0,
                 out=[r"1 address: " + re.escape(address)]),
        ], places)

        serving = quelmctl_in_background(server.host, server.directory, "serve", "--duration", "40")
        self.assertTrue(server.wait_output(T + " [Server]", 3), server.output())
        self.run_cases([
            Case(["search"], 0, out=[r"found a server at %s \(answer after %s\)" % (re.escape(address), MS)]),
            Case(["addresses"], 1, out=[r"the addresses are no longer in FDE\.BIN: the bridge has posted events "
                                        r"since \(the latest: FOUND, seq \d+\)"]),
            Case(["--json", "addresses"], 1, last={"found": False, "event": "FOUND", "code": EVT_FOUND}),
            Case(["--json", "search"], 0, last={"found": True, "address": address, "ms": int}),
            Case(["ping", address], 0, out=[r"%s answered: round trip %s" % (re.escape(address), MS)]),
            Case(["--json", "ping", address], 0, last={"address": address, "answered": True, "rtt_ms": int}),
            Case(["connect", address], 0,
                 out=[r"joined the server at %s \(answer after %s\)" % (re.escape(address), MS)]),
            Case(["--json", "connect", address], 0, last={"address": address, "joined": True, "ms": int}),
        ], places)

        # A client game for three seconds: about 60 frames each way.
        result = self.run_cases([
            Case(["client", "search", "--slot", "3", "--duration", "3"], 0,
                 out=[r"found a server at %s \(answer after %s\)" % (re.escape(address), MS),
                      r"joined the server at %s \(answer after %s\)" % (re.escape(address), MS),
                      r"sending client frames as slot 3 at 20/s \(Ctrl\+C stops\)",
                      r" +1\.\d{3} received \d+ server frames \(.*/s\), length %d\.\.%d, counter \d+, .*; sent \d+"
                      % (SIZE, SIZE),
                      r"stopped after 3\.\d{3} s: sent (\d+) frames; received (\d+) server frames .*",
                      r"wrote IDLE \(seq=\d+\)"]),
        ], places)[0]
        sent, received = map(int, re.search(r"stopped after .*: sent (\d+) frames; received (\d+)",
                                            result.stdout).groups())
        self.assertGreaterEqual(sent, 45)
        self.assertGreaterEqual(received, 40)
        self.assertTrue(lab.wait_for(lambda: client.titles()[-2:] == [T + " [Client]", T], 2),
                        "client, then idle: %s" % client.titles())

        lines = json_lines(self.run_cases([
            Case(["--json", "client", address, "--slot", "4", "--frames", "20", "--rate", "40"], 0,
                 last={"state": "stopped", "sent": 20, "received": int, "gaps": int, "backwards": 0}),
        ], places)[0].stdout)
        self.assertEqual(lines[0], {"command": "client", "state": "joined", "address": address, "joined": True,
                                    "ms": lines[0]["ms"]})
        self.assertGreater(lines[-1]["received"], 0)

        # watch on both sides while a client plays in the background.
        playing = quelmctl_in_background(client.host, client.directory, "client", address, "--slot", "5",
                                         "--duration", "4")
        self.assertTrue(lab.wait_for(lambda: T + " [Client]" in client.titles()[-1:], 5))
        time.sleep(0.3)
        self.run_cases([
            Case(["watch", "--duration", "0.6"], 0, where="server",
                 out=[r" +0\.000 seq=\d+ code=%d SLOT_TABLE .*\b5:count=\d+,counter=\d+.* \(current\)"
                      % EVT_SLOT_TABLE,
                      r" +0\.\d{3} seq=\d+ code=%d SLOT_TABLE .*\b3:count=\d+,counter=\d+ .*\b5:count=.*"
                      % EVT_SLOT_TABLE]),
            Case(["watch", "--duration", "0.6"], 0,
                 out=[r" +0\.000 seq=\d+ code=%d SERVER_FRAME length=%d counter=\d+ \(current\)"
                      % (EVT_SERVER_FRAME, SIZE),
                      r" +0\.\d{3} seq=\d+ code=%d SERVER_FRAME length=%d counter=\d+ latency_ms=-?\d+"
                      % (EVT_SERVER_FRAME, SIZE)]),
        ], places)
        slots = json_lines(self.run_cases([
            Case(["--json", "watch", "--duration", "0.6"], 0, where="server",
                 last={"event": "SLOT_TABLE", "code": EVT_SLOT_TABLE, "slots": list}),
        ], places)[0].stdout)
        self.assertTrue(slots[0].get("current"))
        self.assertTrue(all(line["event"] == "SLOT_TABLE" for line in slots))
        counts = [{s["slot"]: s["count"] for s in line["slots"]}[5] for line in slots]
        self.assertEqual(counts, sorted(counts), "slot 5 counts up")
        self.assertGreater(counts[-1], counts[0])
        self.assertEqual(set({s["slot"] for s in slots[-1]["slots"]}), {3, 4, 5})
        frames = self.run_cases([Case(["--json", "watch", "--duration", "0.6"], 0,
                                      last={"event": "SERVER_FRAME", "length": SIZE, "latency_ms": int})],
                                places)[0].stdout
        frames = json_lines(frames)
        self.assertNotIn("latency_ms", frames[0], "the frame there at the start has no age to tell")
        self.assertGreater(frames[-1]["counter"], frames[0]["counter"])
        out, _ = playing.communicate(timeout=10)
        self.assertEqual(playing.returncode, 0, out)

        # Ctrl+C ends serve: it writes idle and sums up the slots it saw.
        os.kill(serving.pid, signal.SIGINT)
        out, err = serving.communicate(timeout=5)
        self.assertEqual(serving.returncode, 0, out + err)
        last = out.splitlines()[-1]
        # Slot 4's last frame may be replaced unseen by the idle written 15 ms after it when a
        # bridge tick runs late; the other 19 must all be there.
        self.assertRegex(last, r"stopped after \d+\.\d{3} s: sent \d+ frames \(.*/s\); \d+ slot tables; "
                               r"slot 3: \d+ frames; slot 4: (19|20) frames; slot 5: \d+ frames; "
                               r"wrote IDLE \(seq=\d+\)")
        self.assertRegex(out, r"slot 3: count=1 first counter=0 latency_ms=\d+")
        # Every frame the client game wrote reached the server game's table, but for one or two
        # a late bridge tick may let the next command replace unseen.
        slot3 = int(re.search(r"slot 3: (\d+) frames", last).group(1))
        self.assertLessEqual(slot3, sent)
        self.assertGreaterEqual(slot3, sent - 2)
        self.assertTrue(lab.wait_for(lambda: server.titles()[-1] == T, 2), "idle at the end")


@unittest.skipIf(lab.need_root(), lab.need_root())
class NamesAndTheHint(QuelmctlTest):
    def test_ping_connect_and_client_take_host_names_and_the_hint_comes_only_without_a_bridge(self):
        # The client's host knows "serverhome" from its hosts file, and its name server never
        # answers: every other name is not found, within its one second.
        segment, (server, client) = self.bridges(2)
        address = segment.address(1)
        client.host.name_service([("serverhome", address)])
        serving = quelmctl_in_background(server.host, server.directory, "serve", "--duration", "40")
        self.assertTrue(server.wait_output(T + " [Server]", 3), server.output())
        # A folder whose FDE.BIN a bridge left behind: nothing polls it.
        stale = lab.scratch_directory()
        with open(os.path.join(stale, "FDE.BIN"), "wb") as handle:
            handle.write(bytes(kMailboxFileSize))
        named = r"serverhome \(%s\)" % re.escape(address)
        not_found = r"quelmctl: %s not found \(.+\)"
        hint = "hint: " + re.escape(HINT)
        cases = [
            Case(["ping", "serverhome"], 0, out=[named + r" answered: round trip " + MS]),
            Case(["--json", "ping", "serverhome"], 0,
                 last={"address": address, "name": "serverhome", "answered": True, "rtt_ms": int},
                 absent=["target"]),
            Case(["connect", "serverhome"], 0, out=[r"joined the server at %s \(answer after %s\)" % (named, MS)]),
            Case(["--json", "connect", "serverhome"], 0, last={"address": address, "name": "serverhome",
                                                               "joined": True}),
            Case(["client", "serverhome", "--frames", "5"], 0,
                 out=[r"joined the server at %s \(answer after %s\)" % (named, MS), r"wrote IDLE \(seq=\d+\)"]),
            Case(["ping", address], 0, out=[re.escape(address) + r" answered: round trip " + MS]),
            Case(["ping", "nowhere.invalid"], 1, err=[not_found % r"nowhere\.invalid"]),
            Case(["--json", "ping", "nowhere.invalid"], 1,
                 last={"command": "ping", "error": "not_found", "name": "nowhere.invalid", "reason": str}),
            Case(["connect", "a.b.c.d"], 1, err=[not_found % r"a\.b\.c\.d"]),
            Case(["client", "somewhere", "--frames", "1"], 1, err=[not_found % "somewhere"]),
            # localhost is this host's loopback, where no bridge listens: unanswered, and with a
            # bridge polling the file no hint.
            Case(["--timeout", "300", "ping", "localhost"], 1,
                 out=[r"localhost \(127\.0\.0\.1\): no answer in 3\d\d ms"], absent=[r"hint: .*"]),
            Case(["--timeout", "300", "connect", segment.address(99)], 1, absent=[r"hint: .*"]),
            Case(["watch", "--duration", "0.3"], 1, out=[r"no event in 3\d\d ms"], absent=[r"hint: .*"]),
            # Nothing polls the file left behind: the hint asks.
            Case(["--timeout", "300", "ping", "serverhome"], 1,
                 out=[named + r": no answer in 3\d\d ms", hint], where="stale"),
            Case(["--json", "--timeout", "300", "connect", address], 1, last={"joined": False, "hint": HINT},
                 where="stale"),
            Case(["watch", "--duration", "0.3"], 1, out=[r"no event in 3\d\d ms", hint], where="stale"),
        ]
        began = time.monotonic()
        self.run_cases(cases, {"client": (client.host, client.directory), "server": (server.host, server.directory),
                               "stale": (client.host, stale)})
        self.assertLess(time.monotonic() - began, 30, "a name not found takes the name server's one second")
        os.kill(serving.pid, signal.SIGINT)
        serving.communicate(timeout=5)


@unittest.skipIf(lab.need_root(), lab.need_root())
class IdleAndQuit(QuelmctlTest):
    def test_idle_ends_serving_and_quit_ends_the_bridge(self):
        segment, (first, second) = self.bridges(2)
        for bridge in (first, second):
            bridge.mailbox.seq = 0
            bridge.mailbox.command(CMD_SERVER_FRAME, server_frame(0))
            self.assertTrue(bridge.wait_output(T + " [Server]", 2), bridge.output())
        places = {"first": (first.host, first.directory), "second": (second.host, second.directory)}
        self.run_cases([
            Case(["idle"], 0, out=[r"wrote IDLE \(seq=2\)"], where="first"),
            Case(["--json", "idle"], 0, last={"seq": 2, "code": CMD_IDLE}, where="second"),
        ], places)
        for bridge in (first, second):
            self.assertTrue(lab.wait_for(lambda: bridge.titles()[-1] == T, 2), bridge.output())
            self.assertEqual(bridge.mailbox.command_block()[:2], (2, CMD_IDLE))
        self.run_cases([
            Case(["quit"], 0, out=[r"wrote QUIT \(seq=3\)"], where="first"),
            Case(["--json", "quit"], 0, last={"seq": 3, "code": CMD_QUIT}, where="second"),
        ], places)
        for bridge in (first, second):
            self.assertEqual(bridge.wait(timeout=3), 0, bridge.output() + bridge.errors())
        # The file stays behind with nobody polling it: every question goes unanswered.
        self.run_cases([
            Case(["--timeout", "300", "ping", segment.address(2)], 1,
                 out=[re.escape(segment.address(2)) + r": no answer in 3\d\d ms", "hint: " + re.escape(HINT)],
                 where="first"),
            Case(["watch", "--duration", "0.3"], 1, out=[r".*\(current\)", r"no event in 3\d\d ms"],
                 where="second"),
        ], places)


if __name__ == "__main__":
    lab.main()
