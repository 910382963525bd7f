"""quelmudp.ini on real bridges: bad files each say what is wrong in one line and the bridge
still plays; quelmctl settings says the same; and the search list finds a server that no
broadcast reaches, by its address or by a name, on both builds. Every host is in network
namespaces the test makes."""
import fcntl
import os
import re
import subprocess
import time
import unittest

import lab
from protocol.wire import CMD_QUIT, CMD_SEARCH, EVT_FOUND
from test_home_routers import log_lines  # the log's lines without their time stamps

QUELMCTL = os.path.join(lab.BUILD, "tools", "quelmctl")
QUELMCTL_EXE = os.path.join(lab.BUILD_WINDOWS, "tools", "quelmctl.exe")


def write_settings(bridge, content, name="quelmudp.ini"):
    with open(os.path.join(bridge.directory, name), "wb") as handle:
        handle.write(content if isinstance(content, bytes) else content.encode())


def quelmctl_settings(bridge):
    """quelmctl settings in the bridge's folder and namespace: it looks the listed names up as
    the bridge does, so it never runs where a lookup would leave the lab. A Wine bridge's is
    the Windows quelmctl, in the bridge's prefix."""
    if isinstance(bridge, lab.WineBridge):
        command = bridge.environment()
        return bridge.host.exec(*command[:1], "-C", bridge.directory, *command[1:], "wine", QUELMCTL_EXE, "settings",
                                check=False, timeout=60)
    return bridge.host.exec("env", "-C", bridge.directory, QUELMCTL, "settings", check=False, timeout=10)


@unittest.skipIf(lab.need_root(), lab.need_root())
class BadSettingsFiles(unittest.TestCase):
    def tearDown(self):
        lab.cleanup()

    def test_each_problem_is_one_line_and_the_bridge_plays(self):
        seventeen = ", ".join("198.19.9.%d" % i for i in range(1, 18))
        # (what is wrong, the file, a pattern of the line that must say so); quelmctl settings
        # reads the file and looks the names up as the bridge does, but opens no log.
        cases = [
            ("unknown key", "[search]\nhots = 198.18.120.2\n",
             r'quelmudp\.ini line 2: unknown key "hots"; did you mean hosts\?'),
            ("saved as Unicode by Notepad", "[Search]\r\nhots = 198.18.120.2\r\n".encode("utf-16"),
             r'quelmudp\.ini line 2: unknown key "hots"; did you mean hosts\?'),
            ("saved as quelmudp.ini.txt", ("quelmudp.ini.txt", "[search]\nhosts = 198.18.120.2\n"),
             r"quelmudp\.ini: not there, but quelmudp\.ini\.txt is: rename it to quelmudp\.ini"),
            ("line too long", "[search]\n" + "x" * 600 + "\n",
             r"quelmudp\.ini line 2: longer than 512 characters, skipped"),
            ("binary junk", b"\x7fELF\x02\x01\x01\x00\x00\n[log]\n\x00\x01\x02\n",
             r"quelmudp\.ini line 1: not text, skipped"),
            ("17 hosts", "[search]\nhosts = %s\n" % seventeen,
             r'quelmudp\.ini line 2: more than 16 hosts; "198\.19\.9\.17" and those after it are left out'),
            ("a name that never resolves", "[search]\nhosts = nowhere.invalid\n",
             r"Search host: nowhere\.invalid not (found \(.+\)|looked up yet)"),
            ("a log in a folder that is not there", "[log]\nfile = missing/quelmudp.log\n",
             r"quelmudp\.ini: log missing/quelmudp\.log: No such file or directory"),
        ]
        segment, (server_host,) = lab.lan(1, first=2)
        server_address = server_host.addresses[0]
        server = lab.Bridge(server_host, game=False)
        clients = []
        for i, (_, content, _) in enumerate(cases):
            host = lab.Host()
            host.attach(segment, 10 + i)
            host.name_service()
            client = lab.Bridge(host, game=False)
            if isinstance(content, tuple):
                write_settings(client, content[1], content[0])
            else:
                write_settings(client, content)
            clients.append(client)
        lab.start_all([server] + clients)
        stop = lab.serve(server)
        try:
            for slot, ((name, _, pattern), client) in enumerate(zip(cases, clients)):
                with self.subTest(name):
                    lines = client.messages()
                    said = [line for line in lines if re.fullmatch(pattern, line)]
                    self.assertEqual(len(said), 1, "\n".join(lines))
                    self.assertEqual(lines.index(said[0]), lines.index("Running QUELM...") + 1,
                                     "right after the start-up's own lines")
                    lab.play(self, client, server, server_address, slot)
                    if "log" not in name:
                        shown = quelmctl_settings(client)
                        self.assertEqual(shown.returncode, 1, shown.stdout + shown.stderr)
                        # A lookup may finish in one and not in the other: the same pattern.
                        self.assertEqual(len([line for line in shown.stdout.splitlines()
                                              if re.fullmatch(pattern, line)]), 1,
                                         "quelmctl says what the bridge says:\n" + shown.stdout)
        finally:
            stop()

    def test_a_bridge_that_cannot_bind_still_says_what_is_wrong_with_the_file(self):
        # A bridge already running on the host holds the port; the second one stops after its
        # result line, and the file's problems are the one clue to what else is wrong.
        segment, (host,) = lab.lan(1)
        holder = lab.Bridge(host, game=False).start()
        self.assertTrue(holder.wait_output("Start WinSock: Ok.", 5), holder.output())
        bridge = lab.Bridge(host, game=False)
        write_settings(bridge, "[search]\nhots = 198.18.127.2\n[log]\nfile = missing/quelmudp.log\n")
        bridge.start()
        expected = ["Start WinSock: Fail.", 'quelmudp.ini line 2: unknown key "hots"; did you mean hosts?',
                    "quelmudp.ini: log missing/quelmudp.log: No such file or directory"]
        lab.wait_for(lambda: len(bridge.messages()) >= len(expected), 5)
        self.assertEqual(bridge.messages(), expected)
        self.assertIsNone(bridge.process.poll(), "the bridge stays open until it is closed")


class BridgeIntoAFullPipe(lab.Bridge):
    """A bridge whose standard error is a pipe that is full and that nobody reads: what a
    stalled pager or a stopped log collector behind `file = -` leaves."""

    def start(self):
        reader, writer = os.pipe()
        flags = fcntl.fcntl(writer, fcntl.F_GETFL)
        fcntl.fcntl(writer, fcntl.F_SETFL, flags | os.O_NONBLOCK)
        try:
            while True:
                os.write(writer, b"x" * 4096)
        except BlockingIOError:
            pass
        # The bridge inherits the pipe as a stalled reader leaves it: full, and blocking.
        fcntl.fcntl(writer, fcntl.F_SETFL, flags)
        self.unread = reader
        with open(self.stdout_path, "wb") as out:
            self.process = lab.start(self.command(), self.host, cwd=self.directory, stdout=out, stderr=writer,
                                     stdin=subprocess.DEVNULL)
        os.close(writer)
        return self

    def errors(self):
        return "(standard error is the unread pipe)"


@unittest.skipIf(lab.need_root(), lab.need_root())
class HostileFiles(unittest.TestCase):
    """The settings file and the log are plain files: a FIFO, the mailbox, or standard error
    into a pipe nobody reads each get one line, and the bridge plays and quits as ever."""

    def tearDown(self):
        lab.cleanup()

    def test_each_says_its_line_plays_and_quits_at_once(self):
        def fifo_settings(bridge):
            os.mkfifo(os.path.join(bridge.directory, "quelmudp.ini"))

        def fifo_log(bridge):
            os.mkfifo(os.path.join(bridge.directory, "fifo.log"))
            write_settings(bridge, "[log]\nfile = fifo.log\n")

        # (case, how the directory is made, the bridge's class, the line it must say)
        cases = [
            ("a FIFO as the settings file", fifo_settings, lab.Bridge,
             r"quelmudp\.ini: cannot be read: a pipe \(FIFO\), not a file"),
            ("a FIFO as the log", fifo_log, lab.Bridge, r"quelmudp\.ini: log fifo\.log: a pipe \(FIFO\), not a file"),
            ("the mailbox as the log", lambda bridge: write_settings(bridge, "[log]\nfile = FDE.BIN\n"), lab.Bridge,
             r"quelmudp\.ini: log FDE\.BIN: the game's mailbox, not a file of its own"),
            ("standard error into a full pipe nobody reads", lambda bridge: write_settings(bridge, "[log]\nfile = -\n"),
             BridgeIntoAFullPipe, r"Log standard error: no room; lines are dropped until it takes them again"),
        ]
        segment, (server_host,) = lab.lan(1, first=2)
        server_address = server_host.addresses[0]
        server = lab.Bridge(server_host, game=False)
        clients = []
        for i, (_, prepare, kind, _) in enumerate(cases):
            host = lab.Host()
            host.attach(segment, 10 + i)
            client = kind(host, game=False)
            prepare(client)
            clients.append(client)
        lab.start_all([server] + clients)
        stop = lab.serve(server)
        try:
            for slot, ((name, _, _, pattern), client) in enumerate(zip(cases, clients)):
                with self.subTest(name):
                    lines = client.messages()
                    said = [line for line in lines if re.fullmatch(pattern, line)]
                    self.assertEqual(len(said), 1, "\n".join(lines))
                    lab.play(self, client, server, server_address, slot)
                    command = client.mailbox.command_block()
                    client.mailbox.seq = command[0] if command else 0
                    began = time.monotonic()
                    client.mailbox.command(CMD_QUIT)
                    self.assertEqual(client.wait(timeout=5), 0, client.output())
                    self.assertLess(time.monotonic() - began, 2.0, "quit at once")
            self.assertEqual(os.path.getsize(os.path.join(clients[2].directory, "FDE.BIN")),
                             os.path.getsize(os.path.join(server.directory, "FDE.BIN")),
                             "the mailbox used as the log holds nothing but the mailbox")
        finally:
            stop()

    # Windows tells the mailbox by its volume and its file index together: every file beside the
    # mailbox is on its volume, and the log beside it is written.
    @lab.windows_case
    def test_under_wine_the_mailbox_is_no_log_and_a_log_beside_it_is_written(self):
        cases = [("the mailbox as the log", "FDE.BIN"), ("a log beside the mailbox", "quelmudp.log")]
        segment, (server_host,) = lab.lan(1, first=2)
        server_address = server_host.addresses[0]
        server = lab.Bridge(server_host, game=False)
        clients = []
        for i, (_, log_name) in enumerate(cases):
            host = lab.Host()
            host.attach(segment, 10 + i)
            client = lab.WineBridge(host)
            write_settings(client, "[log]\nfile = %s\n" % log_name)
            clients.append(client)
        lab.start_all([server] + clients)
        stop = lab.serve(server)
        try:
            for slot, ((name, _), client) in enumerate(zip(cases, clients)):
                with self.subTest(name):
                    lab.play(self, client, server, server_address, slot)
                    command = client.mailbox.command_block()
                    client.mailbox.seq = command[0] if command else 0
                    client.mailbox.command(CMD_QUIT)
                    self.assertIsNotNone(client.wait(timeout=15), client.wine_errors())
        finally:
            stop()
        refused, written = clients
        self.assertEqual(os.path.getsize(os.path.join(refused.directory, "FDE.BIN")),
                         os.path.getsize(os.path.join(server.directory, "FDE.BIN")),
                         "the mailbox used as the log holds nothing but the mailbox")
        self.assertNotEqual(log_lines(written), [], "the log beside the mailbox is written")


class ServerBehindRouter:
    """A server and its clients on two networks joined by a router: no broadcast crosses it."""

    SERVER_NAME = "serverhome"

    @classmethod
    def setUpClass(cls):
        cls.server_side, cls.client_side = lab.Segment(), lab.Segment()
        router = lab.Host()
        router.attach(cls.server_side, 254)
        router.attach(cls.client_side, 254)
        router.exec("sysctl", "-qw", "net.ipv4.ip_forward=1")
        cls.server_host = lab.Host()
        cls.server_address = cls.server_host.attach(cls.server_side, 2)
        cls.server_host.exec("ip", "route", "add", cls.client_side.network + ".0/24", "via",
                             cls.server_side.address(254))
        cls.server = lab.Bridge(cls.server_host, game=False)
        lab.start_all([cls.server])
        cls.stop = lab.serve(cls.server)

    @classmethod
    def tearDownClass(cls):
        cls.stop()
        lab.cleanup()

    def client_host(self, last_octet, names=(), nameserver=None):
        host = lab.Host()
        host.attach(self.client_side, last_octet)
        host.exec("ip", "route", "add", self.server_side.network + ".0/24", "via", self.client_side.address(254))
        host.name_service([(self.SERVER_NAME, self.server_address)] + list(names), nameserver)
        return host


@unittest.skipIf(lab.need_root(), lab.need_root())
class SearchList(ServerBehindRouter, unittest.TestCase):
    def test_without_the_list_the_search_finds_nobody(self):
        client = lab.Bridge(self.client_host(20), game=False)
        lab.start_all([client])
        client.mailbox.command(CMD_SEARCH)
        self.assertIsNone(client.mailbox.wait_event(EVT_FOUND, 0, 1.5))

    def test_the_listed_server_is_found_and_the_game_plays(self):
        # (build, how the server is listed, frame slot)
        cases = [("linux", "address", 1), ("linux", "name", 2), ("windows", "name", 3)]
        for build, listed, slot in cases:
            if build not in lab.builds():
                continue
            with self.subTest(build=build, listed=listed):
                if build == "windows" and lab.need_wine():
                    self.skipTest(lab.need_wine())
                host = self.client_host(30 + slot)
                client = lab.WineBridge(host) if build == "windows" else lab.Bridge(host, game=False)
                write_settings(client, "[search]\nhosts = %s\n" %
                               (self.server_address if listed == "address" else self.SERVER_NAME))
                lab.start_all([client])
                line = "Search host: %s is %s" % (self.SERVER_NAME, self.server_address)
                if build == "linux" and listed == "name":
                    self.assertIn(line, client.messages())
                lab.play(self, client, self.server, self.server_address, slot)
                if listed == "name":
                    # Windows looks a name up only once its socket library has started.
                    shown = quelmctl_settings(client)
                    self.assertEqual(shown.returncode, 0, shown.stdout + shown.stderr)
                    self.assertIn(line, shown.stdout.splitlines(), "quelmctl looks the name up as the bridge does")


@unittest.skipIf(lab.need_root(), lab.need_root())
class ListedNames(ServerBehindRouter, unittest.TestCase):
    """Listed names looked up by the bridge's own lookups, each client's in its own hosts file;
    a server of their own, since the frames of a class's server game last only so long."""

    def names_client(self, last_octet, hosts, names=(), ipv6=False):
        """A Linux client whose listed `hosts` are looked up in its own hosts file, and a name
        that is not there fails at once: its name server is its own loopback, where nothing
        listens. `ipv6`: the client also has an IPv6 address and a default route (never used)."""
        host = self.client_host(last_octet, names, nameserver="127.0.0.1")
        if ipv6:
            host.exec("ip", "-6", "addr", "add", "2001:db8:123::%d/64" % last_octet, "dev", "eth0", "nodad")
            host.exec("ip", "-6", "route", "add", "default", "dev", "eth0")
        client = lab.Bridge(host, game=False)
        write_settings(client, "[search]\nhosts = %s\n[log]\nfile = quelmudp.log\n" % hosts)
        lab.start_all([client])
        return host, client

    def search_until_found(self, client, searches):
        """Searches at most `searches` times; the answer's event, or None."""
        for _ in range(searches):
            seq = client.mailbox.event()[0]
            client.mailbox.command(CMD_SEARCH)
            found = client.mailbox.wait_event(EVT_FOUND, seq, 1.5)
            if found is not None:
                return found
        return None

    def log_texts(self, client, pattern, timeout=2.0):
        """The log's lines (time stamps left off) that match `pattern`, once there is one."""
        path = os.path.join(client.directory, "quelmudp.log")

        def matching():
            if not os.path.exists(path):
                return []
            with open(path, errors="replace") as handle:
                texts = [line.split(" ", 2)[-1] for line in handle.read().splitlines()]
            return [text for text in texts if re.fullmatch(pattern, text)]
        lab.wait_for(matching, timeout)
        return matching()

    def test_each_name_that_failed_keeps_its_own_reason(self):
        # The name that fails is looked up first and the one that resolves right after it.
        _, client = self.names_client(40, "nosuch.invalid, " + self.SERVER_NAME)
        lines = client.messages()
        shown = [re.fullmatch(r"Search host: nosuch\.invalid not found \((.*)\)", line) for line in lines]
        shown = [match.group(1) for match in shown if match]
        self.assertEqual(len(shown), 1, "\n".join(lines))
        self.assertNotEqual(shown[0], "", "the reason is the failed name's own, not the next lookup's")
        self.assertIsNotNone(self.search_until_found(client, 1))
        said = self.log_texts(client, r"search: listed host nosuch\.invalid left out: .*")
        self.assertEqual(said, ["search: listed host nosuch.invalid left out: " + shown[0]])

    def test_a_name_with_an_ipv6_address_too_is_its_ipv4_address(self):
        # On a host with an IPv6 route, a lookup of any family would put the IPv6 address first.
        _, client = self.names_client(41, "dualhome", [("dualhome", "2001:db8:122::2"),
                                                      ("dualhome", self.server_address)], ipv6=True)
        self.assertIn("Search host: dualhome is %s" % self.server_address, client.messages())
        found = self.search_until_found(client, 1)
        self.assertIsNotNone(found)
        self.assertEqual(found[2][:4], lab.ip4(self.server_address))

    def test_a_name_added_to_the_hosts_file_after_the_start_is_found_by_a_later_search(self):
        host, client = self.names_client(42, "latehome")
        lines = client.messages()
        self.assertTrue(any(re.fullmatch(r"Search host: latehome not found \(.+\)", line) for line in lines),
                        "\n".join(lines))
        # In place: the namespace sees the file that was bind-mounted at its start.
        with open(os.path.join("/etc/netns", host.namespace, "hosts"), "a") as handle:
            handle.write("%s latehome\n" % self.server_address)
        self.assertIsNotNone(self.search_until_found(client, 3), "the name is looked up again at a search")


if __name__ == "__main__":
    lab.main()
