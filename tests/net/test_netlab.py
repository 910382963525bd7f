"""The lab's own promises where they are easy to break: nothing it makes outlives it, and its
X displays stay as their clients left them."""
import os
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netlab  # noqa: E402

MARK = "61.25"  # the sleeps' length, so that theirs are told from every other process here


def marked_sleeps():
    return [pid for pid in os.listdir("/proc")
            if pid.isdigit() and (netlab.command_line(pid) or "").split()[1:3] == ["sleep", MARK]]


@unittest.skipIf(netlab.need_root(), netlab.need_root())
class RemovingANamespace(unittest.TestCase):
    def tearDown(self):
        netlab.cleanup()
        subprocess.run(["pkill", "-KILL", "-f", "^sleep %s$" % MARK], check=False)

    def test_a_process_that_forks_while_it_is_removed_leaves_nothing(self):
        # A process not yet killed can fork between the listing of the namespace's processes and
        # its kill; a child so made keeps the namespace alive, nameless, where nothing finds it
        # again (as a Wine process starting the next one does).
        host = netlab.Host()
        netlab.start(["sh", "-c", "i=0; while [ $i -lt 2000 ]; do sleep %s & i=$((i+1)); done; wait" % MARK], host)
        self.assertTrue(netlab.wait_for(lambda: len(marked_sleeps()) > 50, 10))
        netlab.remove_namespace(host.namespace)
        time.sleep(0.2)
        self.assertEqual(marked_sleeps(), [])
        self.assertNotIn(host.namespace, netlab.run("ip", "netns", "list").stdout)



@unittest.skipIf(netlab.need_root() or not shutil.which("Xvfb") or not shutil.which("xprop"),
                 "needs root, Xvfb and xprop")
class Display(unittest.TestCase):
    def tearDown(self):
        netlab.cleanup()

    def test_a_display_does_not_reset_when_its_last_client_goes(self):
        # A reset drops a connection being made at that moment: a Wine process that meets one has
        # no X driver, and its bridge no window. A property on the root window goes with a reset.
        display = netlab.start_display()
        xprop = ["env", "DISPLAY=" + display, "xprop", "-root"]
        netlab.run(*xprop, "-f", "QUELM_LAB_MARK", "8s", "-set", "QUELM_LAB_MARK", "kept")
        for _ in range(3):
            netlab.run(*xprop, "QUELM_WINDOW_NAME_LOOKUP", check=False)  # a look-up, as the tests make
        self.assertIn('QUELM_LAB_MARK(STRING) = "kept"', netlab.run(*xprop, "QUELM_LAB_MARK").stdout)


if __name__ == "__main__":
    unittest.main()
