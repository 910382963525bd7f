"""The Windows bridge under Wine and Xvfb, in network namespaces with Wine prefixes of their
own: its window, its panel, its mailbox, its exit, and play with Linux bridges both ways."""
import os
import shutil
import signal
import subprocess
import statistics
import sys
import time
import unittest

import lab
from protocol.game_mailbox import client_frame, server_counter, server_frame, slot_table
from protocol.wire import (CMD_CLIENT_FRAME, CMD_CONNECT, CMD_QUIT, CMD_SEARCH, CMD_SERVER_FRAME, EVT_CONNECTED,
                           EVT_FOUND, EVT_SERVER_FRAME, EVT_SLOT_TABLE, PKT_PING, kClientFrameKept)

T = "QUELM for TCP/IP"
GREY = (144, 144, 144)


def wine_server_folder(host):
    """The folder the Wine server running in `host`'s namespace works in (its socket's)."""
    for line in host.processes():
        pid, command = line.split(" ", 1)
        if "wineserver" in command:
            return os.readlink("/proc/%s/cwd" % pid)
    return None


@unittest.skipIf(lab.need_wine(), lab.need_wine())
class WindowsBridge(unittest.TestCase):
    def tearDown(self):
        lab.cleanup()

    def test_window_panel_mailbox_and_quit(self):
        segment, (host,) = lab.lan(1, default_route=True)
        address = host.addresses[0]
        bridge = lab.WineBridge(host).start()
        self.assertTrue(bridge.wait_running(), "no window or no address report")
        self.assertEqual(bridge.title(), T)
        self.assertEqual(bridge.geometry(), (320, 200), "the client area is exactly 320x200")
        self.assertEqual(bridge.mailbox.addresses(), [address])
        self.assertEqual(bridge.mailbox.event()[0], 0)

        shot = bridge.screenshot(os.path.join(bridge.directory, "panel.ppm"))
        width, height, rows = lab.read_ppm(shot)
        self.assertEqual((width, height), (320, 200))
        # Six status lines (result, host name, one address, hyphens, running, and the error line,
        # as no game is in the bridge's directory) in rows 6 to 102, grey text starting at x = 6
        # with a black edge; nothing grey below them.
        grey_rows = [y for y in range(height) if GREY in rows[y]]
        self.assertTrue(grey_rows, "no status line was drawn")
        self.assertGreaterEqual(min(grey_rows), 5)
        self.assertLessEqual(max(grey_rows), 6 + 16 * 6)
        for line in range(6):
            top = 6 + 16 * line
            self.assertTrue(any(GREY in rows[y] for y in range(top, top + 16)), "line %d missing" % line)
        grey_columns = [x for y in grey_rows for x, pixel in enumerate(rows[y]) if pixel == GREY]
        self.assertGreaterEqual(min(grey_columns), 6)

        def grey_extent(line):
            top = 6 + 16 * line
            columns = [x for y in range(top, top + 16) for x, pixel in enumerate(rows[y]) if pixel == GREY]
            return min(columns), max(columns)
        # The error line is the failure in the system's words ("Error starting QUELM: File not
        # found" under Wine), well over twice as wide as "Running QUELM..." above it.
        running, error = grey_extent(4), grey_extent(5)
        self.assertEqual(error[0], running[0])
        self.assertGreater(error[1] - error[0], 2 * (running[1] - running[0]))
        # The picture is under the text: its lower right is neither black nor flat.
        corner = {rows[y][x] for y in range(120, 200) for x in range(200, 320)}
        self.assertGreater(len(corner), 16)

        bridge.mailbox.command(CMD_QUIT)
        self.assertEqual(bridge.wait(timeout=15), 0)

    def test_an_error_line_below_the_picture_takes_its_bottom_row_over_a_black_band(self):
        # With 8 addresses the start-up's twelve lines fill the panel down to its last row, so
        # the error line (no game in the directory) would fall below the picture; it takes that
        # row instead. A bridge with one address draws the same error line in a free row: its
        # text pixels are the reference for the bottom row's.
        segment = lab.Segment()
        one, eight = lab.Host(), lab.Host()
        one.attach(segment, 1, default_route=True)
        for octet in range(2, 10):  # Wine sees an adapter's first address only
            eight.attach(segment, octet, default_route=(octet == 2))
        bridges = [lab.WineBridge(one).start(), lab.WineBridge(eight).start()]
        for bridge in bridges:
            self.assertTrue(bridge.wait_running(), "no window or no address report")
        self.assertEqual(len(bridges[1].mailbox.addresses()), 8)

        def glyphs(rows, line):
            top = 6 + 16 * line
            return {(x, y - top) for y in range(top, top + 16) for x, pixel in enumerate(rows[y]) if pixel == GREY}

        def panel(bridge, ready):
            """The panel's rows once `ready` holds for them, or as they are after 10 s."""
            rows = None

            def take():
                nonlocal rows
                width, height, rows = lab.read_ppm(bridge.screenshot(os.path.join(bridge.directory, "panel.ppm")))
                self.assertEqual((width, height), (320, 200))
                return ready(rows)
            lab.wait_for(take, 10, step=0.5)
            return rows
        # The error line follows the launch, a moment after the window shows "Running QUELM...".
        reference = panel(bridges[0], lambda rows: glyphs(rows, 5))
        error = glyphs(reference, 5)
        self.assertTrue(error, "no error line on the one-address panel")
        rows = panel(bridges[1], lambda rows: glyphs(rows, 11) == error)
        # The start-up's own lines keep their rows: the result line and the hyphens read as on
        # the one-address panel, the hyphens seven rows further down for the seven more addresses.
        self.assertEqual(glyphs(rows, 0), glyphs(reference, 0))
        self.assertEqual(glyphs(rows, 10), glyphs(reference, 3))
        for line in range(1, 10):
            self.assertTrue(glyphs(rows, line), "line %d missing" % line)
        # The bottom row holds the error line, whole, and no other text ("Running QUELM..." was
        # there). From the band's top to the picture's edge only the text's greys on black show:
        # the picture, which has no neutral grey there, is covered.
        bottom = glyphs(rows, 11)
        self.assertTrue(bottom == error, "the bottom row does not read as the error line: %d of its %d text pixels "
                        "differ" % (len(bottom ^ error), len(error)))
        band = {rows[y][x] for y in range(6 + 16 * 11, 200) for x in range(320)}
        self.assertTrue(all(r == g == b <= GREY[0] for r, g, b in band), "the picture shows in the error line's band")

    def test_thirty_stops_and_starts_in_one_prefix_each_up_within_10_s(self):
        # One host, one Wine prefix, one display: the bridge stopped in turn by the game's quit,
        # by closing its window and by SIGTERM to Wine, and started again as soon as it has
        # gone, while the prefix's Wine server from the run before may still linger.
        segment, (host,) = lab.lan(1, default_route=True)
        address = host.addresses[0]
        bridge = lab.WineBridge(host)
        mailbox = os.path.join(bridge.directory, "FDE.BIN")

        def quit_command():
            bridge.mailbox.command(CMD_QUIT)

        def sigterm():
            os.kill(bridge.process.pid, signal.SIGTERM)
        ways = (("the quit command", quit_command, 0), ("closing the window", bridge.close_window, 0),
                ("SIGTERM to Wine", sigterm, None))
        took, statuses, waits = [], {}, []
        ended_at, before = None, "the first start"
        for start in range(30):
            if os.path.exists(mailbox):
                # So that the address report seen is this start's; and not zeros, so that a
                # failure tells whether the bridge got as far as clearing the file.
                with open(mailbox, "r+b") as handle:
                    handle.write(b"\xa5" * os.path.getsize(mailbox))
            lingering = host.processes()
            # A server that is shutting down is waited for (WineBridge.start): it refuses every
            # new Wine, which then gives up or not by the machine's load, not by the bridge's.
            # One that still serves is joined, as the case means.
            bridge.start()
            began = bridge.started_at
            if bridge.server_wait > 0.01:
                waits.append(bridge.server_wait)
            up = lab.wait_for(lambda: bridge.mailbox.addresses() == [address] and bridge.window(), 10, step=0.1)
            took.append(time.monotonic() - began)
            if start:
                before = "%.2f s after start %d ended on %s, %.2f s of it waiting for its Wine server to go" % (
                    began - ended_at, start, ways[(start - 1) % len(ways)][0], bridge.server_wait)
            self.assertTrue(up, "start %d (%s) was not up within 10 s\n%s\nrunning on the host at its start:\n%s\n"
                            "running on the host now:\n%s" %
                            (start + 1, before, bridge.evidence(), "\n".join(lingering) or "nothing",
                             "\n".join(host.processes()) or "nothing"))
            name, stop, status = ways[start % len(ways)]
            stop()
            ended = bridge.wait(timeout=10)
            ended_at = time.monotonic()
            self.assertIsNotNone(ended, "start %d did not end on %s" % (start + 1, name))
            if status is not None:
                self.assertEqual(ended, status, name)
            statuses.setdefault(name, set()).add(ended)
        print("\n  30 starts in one prefix: up in %.1f s (median), %.1f s at most; exit statuses %s; %d waited "
              "for a Wine server shutting down (%.1f s at most)" %
              (statistics.median(took), max(took), statuses, len(waits), max(waits, default=0)), file=sys.stderr)

    def test_a_new_prefix_never_finds_the_wine_server_of_another(self):
        # Wine finds a prefix's server by a socket in a folder under /tmp, named by the prefix
        # folder's inode number. Two prefixes sharing that folder meet when a new one gets a
        # removed one's inode number back (a folder made right after another was removed often
        # does): its Wine then talks to the other's server, which makes its sockets in the other
        # namespace. Here the first bridge's server lingers after its quit while the second
        # starts.
        segment, (first_host, second_host) = lab.lan(2, default_route=True)
        second_address = second_host.addresses[0]
        first = lab.WineBridge(first_host).start()
        self.assertTrue(lab.wait_for(lambda: first.mailbox.addresses() and first.window(), 30))
        first_folder = wine_server_folder(first_host)
        first.mailbox.command(CMD_QUIT)
        self.assertEqual(first.wait(timeout=15), 0)
        second = lab.WineBridge(second_host).start()
        self.assertTrue(lab.wait_for(lambda: second.mailbox.addresses() and second.window(), 30))
        self.assertEqual(second.mailbox.addresses(), [second_address])
        second_folder = wine_server_folder(second_host)
        self.assertTrue(first_folder.startswith("/tmp/wine-") and second_folder.startswith("/tmp/wine-"),
                        (first_folder, second_folder))
        self.assertNotEqual(os.path.dirname(first_folder), os.path.dirname(second_folder))
        lab.cleanup()
        for folder in (first_folder, second_folder):
            self.assertFalse(os.path.exists(os.path.dirname(folder)), "left behind: " + folder)

    def test_with_no_window_to_be_had_it_ends_at_once_with_exit_code_1(self):
        # Under Wine, a display that cannot be reached leaves no window to be made: the bridge
        # must not run on unseen, with no way to close it, while its mailbox says it is up.
        segment, (host,) = lab.lan(1, default_route=True)
        bridge = lab.WineBridge(host)
        bridge.display = next(":%d" % number for number in range(600, 700)
                              if not os.path.exists("/tmp/.X11-unix/X%d" % number))
        bridge.start()
        self.assertEqual(bridge.wait(timeout=60), 1)
        self.assertEqual(bridge.mailbox.event(), (0, 0, bytes(len(bridge.mailbox.event()[2]))),
                         "no worker, no address report")

    def test_quelmctl_gives_its_hint_only_when_no_windows_bridge_has_the_mailbox(self):
        # The Windows bridge marks FDE.BIN with a Windows file lock: Windows' quelmctl meets it in
        # Wine's server, Linux's in the fcntl lock Wine keeps for Linux programs.
        segment, (host,) = lab.lan(1, default_route=True)
        bridge = lab.WineBridge(host).start()
        self.assertTrue(bridge.wait_running(), "no window or no address report")
        shutil.copy(os.path.join(lab.BUILD_WINDOWS, "tools", "quelmctl.exe"), bridge.directory)
        nobody = segment.address(99)
        question = ["--timeout", "300", "ping", nobody]

        def asked(command):
            process = lab.start(command + question, host, cwd=bridge.directory, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
            out, err = process.communicate(timeout=60)
            self.assertEqual(process.returncode, 1, out + err)
            self.assertIn(nobody + ": no answer in", out)
            return out

        linux = [os.path.join(lab.BUILD, "tools", "quelmctl")]
        for name, command in (("Linux", linux), ("Windows", bridge.environment() + ["wine", "quelmctl.exe"])):
            with self.subTest(quelmctl=name):
                self.assertNotIn("hint:", asked(command), "the bridge runs")
        bridge.mailbox.seq = bridge.mailbox.command_block()[0]  # after quelmctl's commands
        bridge.mailbox.command(CMD_QUIT)
        self.assertEqual(bridge.wait(timeout=15), 0)
        self.assertIn("hint: nothing at all changed in the event block: is a bridge running here", asked(linux))

    def test_windows_server_serves_linux_clients(self):
        segment, (server_host,) = lab.lan(1, default_route=True)
        server_address = server_host.addresses[0]
        client_hosts = [lab.Host(), lab.Host()]
        for i, host in enumerate(client_hosts):
            host.attach(segment, 2 + i)
        asker = lab.Host()
        asker.attach(segment, 9)
        server = lab.WineBridge(server_host).start()
        clients = [lab.Bridge(host, game=False).start() for host in client_hosts]
        self.assertTrue(server.wait_running())
        for client in clients:
            self.assertTrue(client.wait_running())
        stop = lab.frame_writer(server.mailbox, CMD_SERVER_FRAME, server_frame)
        try:
            self.assertTrue(server.wait_title(T + " [Server]", 5))
            # An empty datagram ahead of a ping: with no bytes waiting a datagram may still wait,
            # and one that is never read would hold every datagram behind it.
            lab.udp_send(asker, server_address, b"")
            echo = lab.udp_exchange(asker, server_address, bytes([PKT_PING, 0]), timeout=2.0)
            self.assertEqual(echo, (bytes([PKT_PING, 0]), server_address))
            for slot, client in enumerate(clients, start=4):
                lab.play(self, client, server, server_address, slot)
        finally:
            stop()

    def test_linux_server_serves_a_windows_client(self):
        segment = lab.Segment()
        server_host, client_host = lab.Host(), lab.Host()
        server_address = server_host.attach(segment, 1)
        client_host.attach(segment, 2, default_route=True)
        server = lab.Bridge(server_host, game=False).start()
        client = lab.WineBridge(client_host).start()
        self.assertTrue(server.wait_running())
        self.assertTrue(client.wait_running())
        stop = lab.frame_writer(server.mailbox, CMD_SERVER_FRAME, server_frame)
        try:
            self.assertTrue(server.wait_output(T + " [Server]", 3))
            client.mailbox.command(CMD_SEARCH)
            found = client.mailbox.wait_event(EVT_FOUND, 0, 3.0)
            self.assertIsNotNone(found, "search")
            self.assertEqual(found[2][:4], lab.ip4(server_address))
            self.assertTrue(client.wait_title(T + " [Found]", 3))
            client.mailbox.command(CMD_CONNECT, lab.ip4(server_address))
            self.assertIsNotNone(client.mailbox.wait_event(EVT_CONNECTED, found[0], 3.0), "connect")
            frame = client_frame(9, 6)
            client.mailbox.command(CMD_CLIENT_FRAME, frame)
            self.assertTrue(client.wait_title(T + " [Client]", 3))
            self.assertTrue(lab.wait_for(
                lambda: server.mailbox.event()[1] == EVT_SLOT_TABLE and
                slot_table(server.mailbox.event()[2])[6] == (1, frame[:kClientFrameKept]), 3.0))
            received = client.mailbox.wait_event(EVT_SERVER_FRAME, client.mailbox.event()[0], 3.0)
            self.assertIsNotNone(received)
            sent = server_frame(server_counter(received[2]))
            self.assertEqual(received[2][:len(sent)], sent)
        finally:
            stop()


if __name__ == "__main__":
    lab.main()
