"""What a hostile UPnP device makes of open_router_port, on real bridges behind the lab's kernel
routers with stand-in gateways (lab.nat.StandInGateway): a gateway whose description never ends
leaves the bridge's memory within its goal (both builds), as does one that answers soundly the
first time and then sends an endless description and lists forwards without end (Windows: the
bridge reads each answer once, bounded, and never reads the list); a gateway that lists a
forward at every index is never asked for its list (Windows), and a device on the LAN that is
not the default gateway but answers the search first is never asked (both builds). Hosts in
namespaces the test makes."""
import os
import signal
import time
import unittest

import lab
from bench.benchlab import memory_of
from lab import nat
from protocol import wire
from protocol.game_mailbox import wait_for
from test_home_routers import log_lines  # the log's lines without their time stamps

ROUTER_LINES = wire.load(os.path.join(wire.ROOT, "bridge", "router_lines.h"))
OPEN = "[network]\nopen_router_port = yes\n[log]\nfile = quelmudp.log\n"
# The bridge's own memory goal (bench/README.md, section 6): its peak resident set.
MEMORY_GOAL_KIB = 4 * 1024
# A bridge whose memory passes this is ended at once: the fault shown, the machine spared.
MEMORY_CEILING_KIB = 256 * 1024
# The gateway's answer to the search comes this much after the device's.
GATEWAY_DELAY_MS = 300


def windows_bridge_pid(bridge, timeout=30):
    """The pid of quelmudp.exe in the Wine bridge's namespace, once it runs."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        pids = lab.run("ip", "netns", "pids", bridge.host.namespace, check=False).stdout.split()
        for pid in pids:
            try:
                with open("/proc/%s/comm" % pid) as handle:
                    if handle.read().strip() == "quelmudp.exe":
                        return int(pid)
            except OSError:
                continue
        time.sleep(0.1)
    return None


def router_lines(bridge):
    return [line for line in log_lines(bridge) if line.startswith("Router:")]


def watch_memory(pid, until, seconds):
    """Samples `pid`'s resident set every 50 ms until `until()` holds (and 1 s after) or
    `seconds` pass: (first VmRSS, highest VmRSS, the seconds after which the ceiling was passed
    or None). A process past MEMORY_CEILING_KIB is killed there and then."""
    first = highest = None
    began = time.monotonic()
    deadline = began + seconds
    done_at = None
    while time.monotonic() < deadline:
        rss = memory_of(pid).get("VmRSS")
        if rss is None:
            break
        first = rss if first is None else first
        highest = rss if highest is None else max(highest, rss)
        if rss > MEMORY_CEILING_KIB:
            os.kill(pid, signal.SIGKILL)
            return first, highest, time.monotonic() - began
        if done_at is None and until():
            done_at = time.monotonic()
        if done_at is not None and time.monotonic() - done_at > 1:
            break
        time.sleep(0.05)
    return first, highest, None


@unittest.skipIf(lab.need_root(), lab.need_root())
class RouterAnswers(unittest.TestCase):
    """The internet with homes behind plain routers, each with a stand-in gateway: one whose
    description never ends, one that lists forwards without end, one whose answers come after
    those of a device on its LAN that answers as a gateway, and one that turns hostile after its
    first answers; one home of each for Windows."""

    @classmethod
    def setUpClass(cls):
        cls.internet = lab.Segment(nat.INTERNET)
        cls.homes = {}
        for octet, (name, mode) in enumerate((("endless", "endless-description"),
                                              ("windows_endless", "endless-description"),
                                              ("windows_listing", "endless-forwards"),
                                              ("decoyed", "normal"), ("windows_decoyed", "normal"),
                                              ("windows_turning", "hostile-later")), start=40):
            router = nat.Router(cls.internet, octet)
            decoyed = name.endswith("decoyed")
            gateway = nat.StandInGateway(router, mode=mode, delay_ms=GATEWAY_DELAY_MS if decoyed else 0, seconds=120)
            decoy = nat.StandInGateway(router, device=router.add_host(3), seconds=120) if decoyed else None
            cls.homes[name] = (router, gateway, decoy, router.add_host(2))

    @classmethod
    def tearDownClass(cls):
        lab.cleanup()

    def started(self, bridge):
        with open(os.path.join(bridge.directory, "quelmudp.ini"), "w") as handle:
            handle.write(OPEN)
        self.addCleanup(lab.end, bridge)
        self.began = time.monotonic()
        lab.start_all([bridge])
        return bridge

    def test_an_endless_description_leaves_the_linux_bridge_within_its_memory_goal(self):
        router, gateway, _, host = self.homes["endless"]
        bridge = self.started(lab.Bridge(host, game=False))
        first, highest, ceiling = watch_memory(bridge.process.pid, lambda: router_lines(bridge), 15)
        self.assertIsNone(ceiling, "the bridge passed %d KiB (%s KiB when first seen) %.1f s later, and was ended"
                          % (MEMORY_CEILING_KIB, first, ceiling or 0))
        peak = memory_of(bridge.process.pid).get("VmHWM", highest)
        if lab.sanitized_build():
            # The sanitizers' runtime and shadow memory are tens of MiB of their own: what the
            # router's answers add is held to the goal there.
            self.assertLessEqual(peak - first, MEMORY_GOAL_KIB, "resident set %d KiB when first seen, its peak %d KiB"
                                 % (first, peak))
        else:
            self.assertLessEqual(peak, MEMORY_GOAL_KIB, "peak resident set %d KiB" % peak)
        self.assertEqual(router_lines(bridge), ["Router: the router's UPnP description was not read whole"],
                         bridge.output())

    def windows_memory_held(self, bridge, seconds):
        """Watches the Wine bridge's memory until it says its router line; fails when what the
        router's answers add passes the bridge's own goal. Wine's libraries and the window are
        the most of a Wine bridge (23.5 MiB here) before the router is asked."""
        pid = windows_bridge_pid(bridge)
        self.assertIsNotNone(pid, bridge.wine_errors())
        said_at = []

        def said():
            if not said_at and router_lines(bridge):
                said_at.append(time.monotonic())
            return bool(said_at)
        first, highest, ceiling = watch_memory(pid, said, seconds)
        self.assertIsNone(ceiling, "the bridge passed %d KiB (%s KiB when first seen) %.1f s later, and was ended"
                          % (MEMORY_CEILING_KIB, first, ceiling or 0))
        peak = memory_of(pid).get("VmHWM", highest)
        print("Windows bridge: resident set %d KiB when first seen, peak %d KiB, its router line %.1f s after its start"
              % (first, peak, said_at[0] - self.began if said_at else -1))
        self.assertLessEqual(peak - first, MEMORY_GOAL_KIB,
                             "resident set %d KiB when first seen, its peak %d KiB" % (first, peak))

    def closed(self, bridge):
        bridge.close_window()
        self.assertIsNotNone(bridge.wait(15), "the window's close ends the bridge")

    @lab.windows_case
    def test_an_endless_description_leaves_the_windows_bridge_within_its_memory_goal(self):
        router, gateway, _, host = self.homes["windows_endless"]
        bridge = self.started(lab.WineBridge(host))
        self.windows_memory_held(bridge, 40)
        self.assertEqual(router_lines(bridge), ["Router: the router's UPnP description was not read whole"],
                         bridge.wine_errors())
        self.closed(bridge)

    @lab.windows_case
    def test_a_gateway_that_turns_hostile_after_its_first_answers_is_read_once_on_windows(self):
        # Its description and its list sound the first time, endless after: a bridge that read
        # either again after checking it would be held for ever, its memory growing.
        router, gateway, _, host = self.homes["windows_turning"]
        bridge = self.started(lab.WineBridge(host))
        self.windows_memory_held(bridge, 40)
        said = router_lines(bridge)
        self.assertEqual(len(said), 1, bridge.wine_errors())
        self.assertTrue(said[0].startswith("Router: UDP %d forwarded" % wire.GAME_PORT), said)
        asked = [action for action, _, _ in gateway.actions()]
        self.assertEqual(asked.count("GetDescription"), 1, asked)
        self.assertNotIn("GetGenericPortMappingEntry", asked)
        # The lease the Linux bridge asks for, renewed by the bridge, given back at the close.
        self.assertEqual([(lease, error) for action, lease, error in gateway.actions() if action == "AddPortMapping"],
                         [("3600", 0)])
        self.closed(bridge)
        self.assertEqual([error for action, _, error in gateway.actions() if action == "DeletePortMapping"], [0])

    @lab.windows_case
    def test_a_gateway_that_lists_forwards_without_end_is_never_asked_for_its_list_on_windows(self):
        router, gateway, _, host = self.homes["windows_listing"]
        bridge = self.started(lab.WineBridge(host))
        said = wait_for(lambda: router_lines(bridge), 30)
        asked = [action for action, _, _ in gateway.actions()]
        self.assertTrue(said and said[0].startswith("Router: UDP %d forwarded" % wire.GAME_PORT), bridge.wine_errors())
        self.assertNotIn("GetGenericPortMappingEntry", asked)
        self.assertIn("AddPortMapping", asked)
        self.closed(bridge)

    def test_a_lan_device_that_answers_first_is_not_the_linux_bridges_router(self):
        router, gateway, decoy, host = self.homes["decoyed"]
        bridge = self.started(lab.Bridge(host, game=False))
        self.assertTrue(bridge.wait_output("Router: UDP %d forwarded" % wire.GAME_PORT, 15), bridge.output())
        self.assertEqual(decoy.actions(), [], "the device was never asked")
        self.assertTrue([a for a in gateway.actions() if a[0] == "AddPortMapping" and a[2] == 0], gateway.actions())

    @lab.windows_case
    def test_a_lan_device_that_answers_first_is_not_the_windows_bridges_router(self):
        router, gateway, decoy, host = self.homes["windows_decoyed"]
        bridge = self.started(lab.WineBridge(host))
        said = wait_for(lambda: router_lines(bridge), 30)
        self.assertTrue(said and said[0].startswith("Router: UDP %d forwarded" % wire.GAME_PORT), bridge.wine_errors())
        self.assertEqual(decoy.actions(), [], "the device was never asked")
        self.assertTrue([a for a in gateway.actions() if a[0] == "AddPortMapping" and a[2] == 0], gateway.actions())
        self.closed(bridge)


if __name__ == "__main__":
    lab.main()
