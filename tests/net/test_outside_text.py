"""Text from outside on real bridges: a UPnP device on the LAN (lab.nat.StandInGateway) answers
with terminal commands as its outside address (set the title, clear the screen). The Linux
bridge's terminal output and its log carry no control character, and neither it, quelmctl
router nor the Windows bridge's log claims that "address" as the public one. Hosts in namespaces
the test makes."""
import json
import os
import unittest

import lab
from lab import hosts, nat
from protocol import wire
from protocol.game_mailbox import wait_for
from test_home_routers import log_lines  # the log's lines without their time stamps

ROUTER_LINES = wire.load(os.path.join(wire.ROOT, "bridge", "router_lines.h"))
# Sets the terminal's title to "owned", then clears the screen.
HOSTILE_ADDRESS = "\x1b]0;owned\x07\x1b[2J"
OPEN = "[network]\nopen_router_port = yes\n[log]\nfile = quelmudp.log\n"


def controls(data):
    """The control bytes in `data` (bytes, or text as UTF-8: C0 but the line ends, DEL, C1), as their values."""
    text = (data.encode() if isinstance(data, str) else data).replace(b"\r\n", b"\n")
    return sorted({b for b in text if (b < 0x20 and b != 0x0A) or 0x7F <= b <= 0x9F})


def read_bytes(path):
    try:
        with open(path, "rb") as handle:
            return handle.read()
    except OSError:
        return b""


def started(test, bridge):
    with open(os.path.join(bridge.directory, "quelmudp.ini"), "w") as handle:
        handle.write(OPEN)
    test.addCleanup(lab.end, bridge)
    lab.start_all([bridge])
    return bridge


@unittest.skipIf(lab.need_root(), lab.need_root())
class OutsideText(unittest.TestCase):
    """The internet with two homes behind routers whose UPnP gateway reports the hostile text:
    one for the Linux bridge, one for the Windows one."""

    @classmethod
    def setUpClass(cls):
        cls.internet = lab.Segment(nat.INTERNET)
        cls.router = nat.Router(cls.internet, 30, reported=HOSTILE_ADDRESS)
        cls.home = cls.router.add_host(2)
        cls.windows_router = nat.Router(cls.internet, 31, reported=HOSTILE_ADDRESS)

    @classmethod
    def tearDownClass(cls):
        lab.cleanup()

    def test_a_routers_terminal_commands_reach_neither_the_terminal_nor_the_log_and_no_address_is_claimed(self):
        bridge = started(self, lab.Bridge(self.home, game=False))
        refused = ROUTER_LINES["kPublicAddressNotAnAddress"]
        self.assertTrue(bridge.wait_output(refused + "\n", 15), bridge.output())
        self.assertIn(("GetExternalIPAddress", "-", 0), self.router.standin.actions(), "the device was asked")
        self.assertEqual(controls(read_bytes(bridge.stdout_path)), [], bridge.output())
        self.assertEqual(controls(read_bytes(os.path.join(bridge.directory, "quelmudp.log"))), [])
        said = [line for line in log_lines(bridge) if line.startswith("Router:")]
        self.assertEqual(said, [ROUTER_LINES["kRouterForwarded"].replace("\n", "; ") % (wire.GAME_PORT, refused)])
        self.assertNotIn("owned", bridge.output(), "the device's text is not shown as an address")
        # quelmctl router asks the same device: no address to tell friends, and its sentence is clean.
        quelmctl = os.path.join(hosts.BUILD, "tools", "quelmctl")
        shown = self.home.exec("env", "-C", bridge.directory, quelmctl, "--json", "router", check=False)
        self.assertEqual(json.loads(shown.stdout)["public_address"], "", shown.stdout)
        said = self.home.exec("env", "-C", bridge.directory, quelmctl, "router", check=False).stdout
        self.assertEqual(controls(said), [], said)
        self.assertIn("is not an address", said)
        self.assertNotIn("the address to tell friends", said)

    @lab.windows_case
    def test_the_windows_bridge_logs_the_routers_words_without_controls_and_claims_no_address(self):
        bridge = started(self, lab.WineBridge(self.windows_router.add_host(2)))
        said = wait_for(lambda: [l for l in log_lines(bridge) if l.startswith("Router:")], 40)
        self.assertTrue(said, bridge.wine_errors())
        self.assertEqual(controls(read_bytes(os.path.join(bridge.directory, "quelmudp.log"))), [])
        self.assertEqual(said, [ROUTER_LINES["kRouterForwarded"].replace("\n", "; ") %
                                (wire.GAME_PORT, ROUTER_LINES["kPublicAddressNotAnAddress"])])
        bridge.close_window()
        self.assertIsNotNone(bridge.wait(15), "the window's close ends the bridge")


if __name__ == "__main__":
    lab.main()
