"""The Linux bridge starting the game the way a Linux player runs it: a Windows build through
Wine, any build through the program QUELM_LAUNCHER names; the game looked for beside the bridge,
in the current directory and on PATH (in that order), given every option that fits its command
line, and started with no signal blocked or ignored; a game that ends by itself reaped, not left a
zombie; a game that ends by itself at its start told on the panel, on standard error and in the
log; the quit command ending all of the game; and a game that cannot be started said on the
panel and on standard error, with the bridge polling on. Each bridge on a host of its own in
network namespaces the test makes."""
import os
import shutil
import signal
import subprocess
import sys
import time
import unittest

import lab
from protocol.wire import CMD_PING, CMD_QUIT, EVT_PING_OK

T = "QUELM for TCP/IP"
GAME = "quelm.exe"
QUELMUDP = os.path.join(lab.BUILD, "quelmudp")
QUELMCTL = os.path.join(lab.BUILD, "tools", "quelmctl")
QUELMCTL_EXE = os.path.join(lab.BUILD_WINDOWS, "tools", "quelmctl.exe")
LABEL = "Error starting QUELM: "


def need_wine_game():
    """The reason the Windows game cannot be run here, or None."""
    reason = lab.need_root()
    if reason:
        return reason
    if shutil.which("wine") is None:
        return "needs wine"
    if not os.path.exists(QUELMCTL_EXE):
        return "needs the Windows build of quelmctl (cmake --preset windows)"
    return None


def game_processes(directory):
    """Pids of the processes whose command line names `directory`'s quelm.exe: the game, and
    whatever started it with its path as an argument."""
    target = os.path.join(directory, GAME).encode()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as handle:
                if target in handle.read():
                    found.append(int(entry))
        except OSError:
            pass
    return found


def children(pid):
    """Pids of the processes whose parent is `pid`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as handle:
                if int(handle.read().rsplit(")", 1)[1].split()[1]) == pid:
                    found.append(int(entry))
        except OSError:
            pass
    return found


def signal_names(mask):
    """The signals of a /proc status mask (hexadecimal, bit N-1 for signal N), by name, but for
    the C library's own two between the standard and the real-time ones: its posix_spawn leaves
    them ignored in the child, and no program can use them."""
    bits = int(mask, 16)
    numbers = list(range(1, 32)) + list(range(signal.SIGRTMIN, 65))
    return [signal.Signals(number).name if number < 32 else str(number)
            for number in numbers if bits & (1 << (number - 1))]


def command_line(pid):
    with open("/proc/%d/cmdline" % pid, "rb") as handle:
        return handle.read().decode(errors="replace").split("\0")


def read_lines(path):
    """The lines of `path`, or None while it is not there."""
    try:
        with open(path) as handle:
            return handle.read().splitlines()
    except OSError:
        return None


def alive(pid):
    """True while `pid` runs (a zombie has ended)."""
    try:
        with open("/proc/%d/stat" % pid) as handle:
            return handle.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class LaunchBridge(lab.Bridge):
    """A Linux bridge started with `environment` (NAME=VALUE words) added to the test's own,
    and whatever game the test puts in its directory."""

    def __init__(self, host, arguments=(), environment=(), program=QUELMUDP):
        super().__init__(host, arguments, game=False)
        self.environment = list(environment)
        self.program = program

    def command(self):
        return ["env"] + self.environment + [self.program] + self.arguments

    def place_game(self, source, mode=None, text=None):
        """Puts the game in the bridge's directory: a copy of `source`, or a file of `text`."""
        path = os.path.join(self.directory, GAME)
        if text is not None:
            with open(path, "w") as handle:
                handle.write(text)
        else:
            shutil.copy(source, path)
        if mode is not None:
            os.chmod(path, mode)
        return path

    def game_started(self, timeout):
        return lab.wait_for(lambda: any(l.startswith("start") for l in self.game_lines()), timeout, step=0.05)

    def wait_game_line(self, prefix, timeout):
        return lab.wait_for(lambda: [l for l in self.game_lines() if l.startswith(prefix)], timeout, step=0.05)

    def quit(self):
        """Writes the quit command after the game's last one, as the game would."""
        command = self.mailbox.command_block()
        self.mailbox.seq = command[0] if command else 0
        self.mailbox.command(CMD_QUIT)


@unittest.skipIf(lab.need_root(), lab.need_root())
class Launch(unittest.TestCase):
    def tearDown(self):
        lab.cleanup()

    def assert_quit_ends_the_game(self, bridge):
        self.assertTrue(game_processes(bridge.directory), "the game runs before the quit")
        bridge.quit()
        self.assertEqual(bridge.wait(timeout=5), 0, bridge.output() + bridge.errors())
        self.assertTrue(lab.wait_for(lambda: not game_processes(bridge.directory), 2),
                        "left after the quit: %s" % game_processes(bridge.directory))

    @unittest.skipIf(need_wine_game(), need_wine_game())
    def test_windows_game_runs_through_wine_plays_with_a_linux_game_and_quit_ends_it(self):
        segment, (wine_host, linux_host) = lab.lan(2)
        server_address = wine_host.addresses[0]
        prefix = lab.wine_prefix(os.path.join(lab.scratch_directory(), "prefix"))
        wine_environment = ["WINEPREFIX=" + prefix, "WINEDEBUG=-all", "WINEDLLOVERRIDES=mscoree,mshtml="]
        # -frames: the server game writes its frames for 10 s, then idle, so that the test's
        # quit command is the last one written.
        server = LaunchBridge(wine_host, ["-serve", "-frames=200"], wine_environment)
        game = server.place_game(QUELMCTL_EXE, mode=0o644)  # a Windows program needs no execute bit
        began = time.monotonic()
        server.start()
        self.assertTrue(server.game_started(60), server.output() + server.errors())
        print("\n  the Wine game started %.1f s after the bridge" % (time.monotonic() - began), file=sys.stderr)
        start = server.wait_game_line("start", 1)[0]
        self.assertEqual(start.split()[1:], ["-tcpip", "-tcprate20", "-serve", "-frames=200"])
        self.assertNotIn(LABEL, server.output())
        pids = game_processes(server.directory)
        self.assertTrue(pids)
        self.assertTrue(any("wine" in os.readlink("/proc/%d/exe" % pid) for pid in pids if alive(pid)),
                        "the game's process is Wine's")
        with open("/proc/%d/cmdline" % pids[0], "rb") as handle:
            self.assertIn(game.encode(), handle.read(), "Wine was given the game's full path")

        client = LaunchBridge(linux_host, ["-join", "-slot=3", "-frames=40"])
        client.place_game(QUELMCTL)
        client.start()
        self.assertTrue(client.wait_game_line("received server_frames=", 20), client.output())
        self.assertTrue([l for l in client.game_lines() if "FOUND address=%s" % server_address in l], "search")
        self.assertTrue([l for l in client.game_lines() if "CONNECTED" in l], "join")
        self.assertTrue(server.wait_game_line("slot 3 count=", 10), "the client's frames reach the Wine game")

        # Another Windows program of the same prefix and namespace: the quit must leave it, and
        # Wine's server and services, running.
        bystander_directory = lab.scratch_directory()
        with open(os.path.join(bystander_directory, "FDE.BIN"), "wb") as handle:
            handle.write(bytes(8192))
        bystander = lab.start(["env"] + wine_environment + ["wine", QUELMCTL_EXE, "-tcpip"], wine_host,
                              cwd=bystander_directory, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              stdin=subprocess.DEVNULL)
        self.assertTrue(server.wait_game_line("idle", 30), "the server game ended its frames")
        self.assertTrue(alive(bystander.pid))
        time.sleep(1.0)  # the bystander's Wine process is up by now
        self.assert_quit_ends_the_game(server)
        time.sleep(0.5)
        self.assertIsNone(bystander.poll(), "another Windows program of the prefix keeps running")

    def test_launcher_starts_the_game_with_its_path_and_arguments_and_quit_ends_both(self):
        # A player's script: it records how it was started, then runs the game, by exec or as a
        # child it waits for (as an emulator's front script might).
        cases = [("exec", 'exec "$@"'), ("child", '"$@"\necho "game ended" >> "$record"')]
        for name, run_game in cases:
            with self.subTest(launcher=name):
                segment, (host,) = lab.lan(1)
                scripts = lab.scratch_directory()
                script = os.path.join(scripts, "launch.sh")
                record = os.path.join(scripts, "arguments")
                with open(script, "w") as handle:
                    handle.write('record=%s\nprintf "%%s\\n" "$@" > "$record"\nshift\n%s\n' % (record, run_game))
                # The first word is looked up on PATH; the script itself needs no execute bit.
                bridge = LaunchBridge(host, ["-serve", "-frames=20", "plain"],
                                      ["QUELM_LAUNCHER=sh  %s --its-own-option" % script])
                game = bridge.place_game(QUELMCTL)
                bridge.start()
                self.assertTrue(bridge.game_started(10), bridge.output() + bridge.errors())
                self.assertTrue(os.path.exists(record), "the game was started through the launcher")
                with open(record) as handle:
                    self.assertEqual(handle.read().splitlines(),
                                     ["--its-own-option", game, "-tcpip", "-tcprate20", "-serve", "-frames=20"])
                self.assertTrue(bridge.wait_output(T + " [Server]", 5), "the game's commands reach the bridge")
                self.assertTrue(bridge.wait_game_line("idle", 10))
                self.assertEqual(bridge.errors(), "")
                self.assert_quit_ends_the_game(bridge)
                lab.cleanup()

    def test_a_windows_game_goes_through_the_launcher_not_wine(self):
        # A DOS game begins with "MZ" as a Windows one does: the emulator's launcher must get it,
        # though a wine is on PATH.
        segment, (host,) = lab.lan(1)
        tools = lab.scratch_directory()
        record = os.path.join(tools, "arguments")
        wine_record = os.path.join(tools, "wine-arguments")
        wine = os.path.join(tools, "wine")
        with open(wine, "w") as handle:
            handle.write('#!/bin/sh\nprintf "%%s\\n" "$@" > %s\n' % wine_record)
        os.chmod(wine, 0o755)
        script = os.path.join(tools, "launch.sh")
        with open(script, "w") as handle:
            # It stays, as a game would: one that ended at once would be told as ended.
            handle.write('printf "%%s\\n" "$@" > %s.part\nmv %s.part %s\nexec sleep 30\n' % (record, record, record))
        bridge = LaunchBridge(host, ["-serve"], ["PATH=%s:%s" % (tools, os.environ["PATH"]),
                                                 "QUELM_LAUNCHER=sh " + script])
        game = bridge.place_game(None, mode=0o644, text="MZ the game\n")
        bridge.start()
        self.assertTrue(lab.wait_for(lambda: read_lines(record) or read_lines(wine_record), 10),
                        bridge.output() + bridge.errors())
        self.assertEqual(read_lines(wine_record), None, "Wine was not started")
        self.assertEqual(read_lines(record), [game, "-tcpip", "-tcprate20", "-serve"])
        self.assertEqual(bridge.errors(), "")
        bridge.quit()
        self.assertEqual(bridge.wait(timeout=5), 0, bridge.output() + bridge.errors())

    def test_the_game_is_found_beside_the_bridge_or_on_path_and_started_as_it_stands(self):
        # Each place is the only one with a game, but for the last case: there the bridge's own
        # directory has the game and the current one a program that is not it, and the bridge's
        # own must win, as on Windows. An empty QUELM_LAUNCHER is no launcher.
        segment = lab.Segment()
        empty = lab.scratch_directory()
        beside = lab.scratch_directory()
        bridge_copy = os.path.join(beside, "quelmudp")
        shutil.copy(QUELMUDP, bridge_copy)
        os.symlink(QUELMCTL, os.path.join(beside, GAME))
        on_path = lab.scratch_directory()
        os.symlink(QUELMCTL, os.path.join(on_path, GAME))
        game = dict(source=QUELMCTL)
        not_the_game = dict(source=None, mode=0o755, text="#!/bin/sh\nexit 0\n")
        cases = [
            # name, the bridge's program, what the current directory holds as the game, environment
            ("beside the bridge", bridge_copy, None, ["PATH=" + empty]),
            ("on PATH", QUELMUDP, None, ["PATH=%s:%s" % (empty, on_path)]),
            ("QUELM_LAUNCHER empty", QUELMUDP, game, ["PATH=" + empty, "QUELM_LAUNCHER="]),
            ("beside the bridge before the current directory", bridge_copy, not_the_game, ["PATH=" + empty]),
        ]
        bridges = []
        for number, (name, program, here, environment) in enumerate(cases):
            host = lab.Host()
            host.attach(segment, 1 + number)
            # The game only watches: one that writes commands could overwrite the test's quit.
            bridge = LaunchBridge(host, ["-x"], environment, program)
            if here:
                bridge.place_game(**here)
            bridges.append((name, bridge.start()))
        for name, bridge in bridges:
            with self.subTest(case=name):
                start = bridge.wait_game_line("start", 10)
                self.assertTrue(start, bridge.output() + bridge.errors())
                self.assertEqual(start[0].split()[1:], ["-tcpip", "-tcprate20", "-x"])
                games = children(bridge.process.pid)
                self.assertEqual([command_line(pid)[0] for pid in games], [GAME], "the game is the bridge's child")
                bridge.quit()
                self.assertEqual(bridge.wait(timeout=5), 0, bridge.output() + bridge.errors())

    def test_every_option_that_fits_the_command_line_reaches_the_game(self):
        # The command line holds 255 characters: "quelm.exe -tcpip -tcprate20 " and as many
        # " -x" as fit after it, more words than a short line has.
        options = ["-x"] * ((255 - len("quelm.exe -tcpip -tcprate20 ")) // len(" -x"))
        cases = [("directly", []), ("through a launcher", ["QUELM_LAUNCHER=env"])]
        segment = lab.Segment()
        bridges = []
        for number, (name, environment) in enumerate(cases):
            host = lab.Host()
            host.attach(segment, 1 + number)
            bridge = LaunchBridge(host, options, environment)
            bridge.place_game(QUELMCTL)
            bridges.append((name, bridge.start()))
        for name, bridge in bridges:
            with self.subTest(route=name):
                start = bridge.wait_game_line("start", 10)
                self.assertTrue(start, bridge.output() + bridge.errors())
                self.assertEqual(start[0].split()[1:], ["-tcpip", "-tcprate20"] + options)
                bridge.quit()
                self.assertEqual(bridge.wait(timeout=5), 0, bridge.output() + bridge.errors())

    def test_the_game_starts_with_no_signal_blocked_or_ignored(self):
        # The bridge blocks the signals its main thread waits for and ignores SIGPIPE and
        # SIGCHLD; the game (quelmctl, which sets no signal of its own) is looked at from outside.
        segment, (host,) = lab.lan(1)
        bridge = LaunchBridge(host)
        bridge.place_game(QUELMCTL)
        bridge.start()
        self.assertTrue(bridge.game_started(10), bridge.output() + bridge.errors())
        games = children(bridge.process.pid)
        self.assertEqual(len(games), 1, "the game is the bridge's one child")
        with open("/proc/%d/status" % games[0]) as handle:
            status = dict(line.split(":\t", 1) for line in handle.read().splitlines() if ":\t" in line)
        self.assertEqual({"blocked": signal_names(status["SigBlk"]), "ignored": signal_names(status["SigIgn"])},
                         {"blocked": [], "ignored": []})
        bridge.quit()
        self.assertEqual(bridge.wait(timeout=5), 0, bridge.output() + bridge.errors())

    def test_a_game_that_ends_by_itself_leaves_no_zombie(self):
        # The bridge reaps its game at its address checks, or every game the player quits
        # would stay in the process table until the bridge ends.
        segment, (host,) = lab.lan(1)
        bridge = LaunchBridge(host)
        ended = os.path.join(bridge.directory, "ended")
        bridge.place_game(None, mode=0o755, text='#!/bin/sh\ntouch "%s"\n' % ended)
        bridge.start()
        self.assertTrue(lab.wait_for(lambda: os.path.exists(ended), 10), bridge.output() + bridge.errors())
        self.assertTrue(lab.wait_for(lambda: not children(bridge.process.pid), 2),
                        "left behind: %s" % ["%d %s" % (pid, "alive" if alive(pid) else "zombie")
                                             for pid in children(bridge.process.pid)])
        self.assertIsNone(bridge.process.poll(), "the bridge polls on")
        bridge.signal(signal.SIGTERM)
        self.assertEqual(bridge.wait(), 0)

    def test_a_game_that_ends_by_itself_at_its_start_is_told_on_the_terminal_and_in_the_log(self):
        # As Wine does when it cannot run a 32-bit game ("wine32 is missing"): the game's process
        # ends within a second, and the player would otherwise see the bridge poll on, silent.
        segment = lab.Segment()
        cases = [
            # name, the game's script, the line the bridge shows (None: nothing is told)
            ("exits at once with status 3", "exit 3\n", "QUELM ended by itself (exit status 3)"),
            ("killed by a signal", "kill -TERM $$\n", "QUELM ended by itself (signal 15, Terminated)"),
            ("keeps running", "exec sleep 30\n", None),
        ]
        bridges = []
        for number, (name, script, line) in enumerate(cases):
            host = lab.Host()
            host.attach(segment, 1 + number)
            bridge = LaunchBridge(host)
            ran = os.path.join(bridge.directory, "ran")
            bridge.place_game(None, mode=0o755, text='#!/bin/sh\ntouch "%s"\n%s' % (ran, script))
            with open(os.path.join(bridge.directory, "quelmudp.ini"), "w") as handle:
                handle.write("[log]\nfile = quelmudp.log\n")
            bridges.append((name, bridge.start(), ran, line))
        for name, bridge, ran, line in bridges:
            with self.subTest(case=name):
                self.assertTrue(lab.wait_for(lambda: os.path.exists(ran), 10), bridge.output() + bridge.errors())
                log = os.path.join(bridge.directory, "quelmudp.log")
                if line is None:
                    time.sleep(2.0)  # five address checks: a running game is never taken for an ended one
                    self.assertFalse([l for l in bridge.status_lines() if "ended by itself" in l], bridge.output())
                    self.assertEqual(bridge.errors(), "")
                    self.assertFalse([l for l in read_lines(log) or [] if "ended by itself" in l])
                    self.assertEqual(len(children(bridge.process.pid)), 1, "the game runs on")
                else:
                    self.assertTrue(bridge.wait_output(line, 5), bridge.output() + bridge.errors())
                    self.assertEqual(bridge.status_lines().count(line), 1, bridge.output())
                    self.assertIn("quelmudp: " + line + "\n", bridge.errors())
                    self.assertTrue(lab.wait_for(lambda: [l for l in read_lines(log) or []
                                                          if l.endswith(" game: " + line)], 2), read_lines(log))
                    self.assertEqual(children(bridge.process.pid), [], "reaped, no zombie left")
                self.assertIsNone(bridge.process.poll(), "the bridge polls on")
                bridge.mailbox.command(CMD_QUIT)
                self.assertEqual(bridge.wait(timeout=5), 0, bridge.output() + bridge.errors())

    def test_a_game_that_cannot_be_started_is_said_and_the_bridge_polls_on(self):
        segment, (peer_host,) = lab.lan(1)
        peer_address = peer_host.addresses[0]
        peer = LaunchBridge(peer_host, ["-serve"])
        peer.place_game(QUELMCTL)
        peer.start()
        empty = lab.scratch_directory()  # a PATH with no game and no wine on it
        cases = [
            # name, how the game is put there, extra environment, the reason on the line
            ("missing", None, [], "No such file or directory"),
            ("not executable", dict(text="the game\n", mode=0o644), [], "Permission denied"),
            ("executable, of no known format", dict(text="the game\n", mode=0o755), [], "Exec format error"),
            ("a Windows program and no wine", dict(text="MZ the game\n", mode=0o644), ["PATH=" + empty],
             "a Windows program, and no wine on PATH"),
            ("the launcher missing", dict(source=QUELMCTL), ["QUELM_LAUNCHER=quelm-no-such-launcher -x"],
             "quelm-no-such-launcher: No such file or directory"),
        ]
        bridges = []
        for number, (name, game, environment, reason) in enumerate(cases):
            host = lab.Host()
            host.attach(segment, 10 + number)
            bridge = LaunchBridge(host, ["-serve"], ["PATH=" + empty] + environment)
            if game is not None:
                bridge.place_game(game.get("source"), game.get("mode"), game.get("text"))
            bridges.append((name, bridge.start(), reason))
        self.assertTrue(peer.wait_output(T + " [Server]", 10), peer.output())
        for name, bridge, reason in bridges:
            with self.subTest(case=name):
                line = LABEL + reason
                self.assertTrue(bridge.wait_output(line, 10), bridge.output() + bridge.errors())
                self.assertEqual(bridge.status_lines()[-2:], ["Running QUELM...", line])
                self.assertIn("quelmudp: " + line + "\n", bridge.errors())
                self.assertEqual(bridge.mailbox.addresses(), [bridge.host.addresses[0]])
                bridge.mailbox.command(CMD_PING, lab.ip4(peer_address))
                self.assertIsNotNone(bridge.mailbox.wait_event(EVT_PING_OK, 0, 3.0), "a ping after the failure")
                bridge.mailbox.command(CMD_QUIT)
                self.assertEqual(bridge.wait(timeout=5), 0, "the quit command is obeyed")


if __name__ == "__main__":
    lab.main()
