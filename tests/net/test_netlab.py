"""The lab's own promises where they are easy to break: nothing it makes outlives it, its
X displays stay as their clients left them, the programs it runs inside a host find their
imports, and its figures are the ones every tool reports."""
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import lab
from lab import nat
from lab.stats import quantile
from protocol.wire import GAME_PORT

MARK = "61.25"  # the sleeps' length, so that theirs are told from every other process here


def network_namespace_of(pid):
    try:
        return os.readlink("/proc/%s/ns/net" % pid)
    except OSError:
        return None


def marked_sleeps(namespace):
    """The marked sleeps in network namespace `namespace` ("net:[inode]"): this run's alone,
    whatever other runs on the machine have made."""
    return [pid for pid in os.listdir("/proc")
            if pid.isdigit() and (lab.command_line(pid) or "").split()[1:3] == ["sleep", MARK]
            and network_namespace_of(pid) == namespace]


@unittest.skipIf(lab.need_root(), lab.need_root())
class RemovingANamespace(unittest.TestCase):
    namespace = None

    def tearDown(self):
        lab.cleanup()
        for pid in marked_sleeps(self.namespace) if self.namespace else []:
            try:
                os.kill(int(pid), 9)
            except OSError:
                pass

    def test_a_process_that_forks_while_it_is_removed_leaves_nothing(self):
        # A process not yet killed can fork between the listing of the namespace's processes and
        # its kill; a child so made keeps the namespace alive, nameless, where nothing finds it
        # again (as a Wine process starting the next one does).
        host = lab.Host()
        # The namespace as its processes name it: the inode its name in /run/netns is bound to.
        self.namespace = "net:[%d]" % os.stat(os.path.join("/run/netns", host.namespace)).st_ino
        lab.start(["sh", "-c", "i=0; while [ $i -lt 2000 ]; do sleep %s & i=$((i+1)); done; wait" % MARK], host)
        self.assertTrue(lab.wait_for(lambda: len(marked_sleeps(self.namespace)) > 50, 10))
        lab.remove_namespace(host.namespace)
        time.sleep(0.2)
        self.assertEqual(marked_sleeps(self.namespace), [])
        self.assertNotIn(host.namespace, lab.run("ip", "netns", "list").stdout)



@unittest.skipIf(lab.need_root() or not shutil.which("Xvfb") or not shutil.which("xprop"),
                 "needs root, Xvfb and xprop")
class Display(unittest.TestCase):
    def tearDown(self):
        lab.cleanup()

    def test_a_display_does_not_reset_when_its_last_client_goes(self):
        # A reset drops a connection being made at that moment: a Wine process that meets one has
        # no X driver, and its bridge no window. A property on the root window goes with a reset.
        display = lab.start_display()
        xprop = ["env", "DISPLAY=" + display, "xprop", "-root"]
        lab.run(*xprop, "-f", "QUELM_LAB_MARK", "8s", "-set", "QUELM_LAB_MARK", "kept")
        for _ in range(3):
            lab.run(*xprop, "QUELM_WINDOW_NAME_LOOKUP", check=False)  # a look-up, as the tests make
        self.assertIn('QUELM_LAB_MARK(STRING) = "kept"', lab.run(*xprop, "QUELM_LAB_MARK").stdout)


# Each in-host program with arguments that make it end by itself at once, and the exit status it
# ends with. Every port is in the host's own loopback.
PROGRAMS = {
    "bench_agent": (("127.0.0.1", 28111), 0),
    "probe": (("127.0.0.1", 0.5), 0),
    "sniffer": ((28000, 0.2), 0),
    "udp_agent": (("28112", 0.2), 0),
    "udp_exchange": (("127.0.0.1", 28113, 0.2, "00", "127.0.0.1", 28114), 0),
    "udp_send": ((1, "00", "127.0.0.1", 28114), 0),
    "upnp_gateway": (("127.0.0.1", "198.20.0.1", "Connected", "any", "/dev/null", 0.2), 0),
}


@unittest.skipIf(lab.need_root(), lab.need_root())
class InHostPrograms(unittest.TestCase):
    def tearDown(self):
        lab.cleanup()

    def test_every_program_is_in_the_table(self):
        files = sorted(name[:-3] for name in os.listdir(lab.PROGRAMS) if name.endswith(".py"))
        self.assertEqual(files, sorted(PROGRAMS))

    def test_a_program_finds_its_imports_from_any_directory_and_environment(self):
        # Started as the lab starts it, in a namespace, from / and with no import path of the
        # caller's: what the program imports of the repository must come from its own command.
        host = lab.Host()
        environment = {key: value for key, value in os.environ.items() if key != "PYTHONPATH"}
        for name, (arguments, status) in sorted(PROGRAMS.items()):
            with self.subTest(program=name):
                done = subprocess.run(["ip", "netns", "exec", host.namespace] + lab.program(name, *arguments),
                                      cwd="/", env=environment, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, text=True, timeout=30)
                self.assertEqual((done.returncode, done.stderr), (status, ""))


@unittest.skipIf(lab.need_root(), lab.need_root())
class LeftoverNamespaces(unittest.TestCase):
    def setUp(self):
        # Made behind the lab's back, as a namespace made in the instant before a signal is.
        self.namespace = lab.unique_name("x")
        lab.run("ip", "netns", "add", self.namespace)

    def tearDown(self):
        lab.remove_namespace(self.namespace)
        lab.cleanup()

    def test_a_namespace_missing_from_the_lists_is_found_by_its_run(self):
        host = lab.Host()
        self.assertEqual(sorted(lab.leftover_namespaces()), sorted([self.namespace, host.namespace]))

    def test_another_run_finds_none_of_this_runs(self):
        host = lab.Host()
        other = lab.leftover_namespaces(lab.run_prefix(os.getpid() + 1))
        self.assertEqual([name for name in other if name in (self.namespace, host.namespace)], [])


class Quantiles(unittest.TestCase):
    def test_quantiles_interpolate_between_order_statistics(self):
        cases = [
            ([5, 1, 3], 0.5, 3),            # unsorted input
            ([1, 2, 3, 4], 0.5, 2.5),       # between two samples
            ([0, 100], 0.99, 99),
            ([1, 2, 3, 4, 5], 0.0, 1),
            ([1, 2, 3, 4, 5], 1.0, 5),      # the last sample, not past it
            ([7], 0.99, 7),
            ([], 0.5, None),
        ]
        for values, q, expected in cases:
            with self.subTest(values=values, q=q):
                self.assertAlmostEqual(quantile(values, q), expected)


@unittest.skipIf(lab.need_root(), lab.need_root())
@unittest.skipIf(shutil.which("miniupnpd") is None or shutil.which("upnpc") is None,
                 "needs miniupnpd and upnpc (tools/install-deps.sh)")
class UpnpRouter(unittest.TestCase):
    """A router with miniupnpd: a home host maps a port with Debian's own client, and the
    internet reaches the home through it; the daemon is seen from the home side only."""

    @classmethod
    def setUpClass(cls):
        internet = lab.Segment(nat.INTERNET, shaped=True)
        cls.stranger = lab.quiet_host()
        cls.stranger.attach(internet, 21)
        cls.router = nat.Router(internet, 31, upnp=True)
        cls.home = cls.router.add_host(2)
        internet.start_shaper(seconds=300)
        cls.agents = {"home": nat.Agent(cls.home, (GAME_PORT,)), "stranger": nat.Agent(cls.stranger, (GAME_PORT,))}

    @classmethod
    def tearDownClass(cls):
        lab.cleanup()

    def upnpc(self, *arguments):
        return self.home.exec("upnpc", "-m", "eth0", *arguments, check=False, timeout=30).stdout

    def test_a_port_mapped_by_upnp_lets_the_internet_in(self):
        self.agents["stranger"].send(GAME_PORT, self.router.public, GAME_PORT, b"before")
        self.assertIsNone(self.agents["home"].take(GAME_PORT, 0.5), "nothing gets in before the mapping")
        self.router.forget()
        out = self.upnpc("-e", "lab", "-a", self.home.addresses[0], str(GAME_PORT), str(GAME_PORT), "UDP")
        self.assertIn("ExternalIPAddress = %s" % self.router.public_address, out)
        self.assertEqual(self.router.upnp_mappings(), [
            {"protocol": "udp", "outside": GAME_PORT, "inside": "%s:%d" % (self.home.addresses[0], GAME_PORT)}])
        for number in range(2):
            with self.subTest(number=number):
                payload = b"through the mapping %d" % number
                self.agents["stranger"].send(GAME_PORT, self.router.public, GAME_PORT, payload)
                got = self.agents["home"].take(GAME_PORT, 5)
                self.assertIsNotNone(got, "it arrives")
                self.assertEqual((got.payload, got.source), (payload, self.stranger.addresses[0]))
        self.upnpc("-d", str(GAME_PORT), "UDP")
        self.assertEqual(self.router.upnp_mappings(), [])

    def test_nat_pmp_tells_the_reported_address(self):
        # A NAT-PMP request for the outside address (version 0, opcode 0) to the gateway.
        ask = ("import socket, sys; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(3); "
               "s.sendto(bytes(2), (sys.argv[1], 5351)); sys.stdout.write(s.recv(64).hex())")
        answer = bytes.fromhex(self.home.exec("python3", "-c", ask, self.router.gateway, check=False).stdout)
        self.assertEqual(answer[:4], bytes([0, 128, 0, 0]), "an answer to opcode 0, result 0")
        self.assertEqual(socket.inet_ntoa(answer[8:12]), self.router.public_address)

    def test_the_daemon_listens_on_the_home_side_only(self):
        listening = self.router.host.exec("ss", "-Hulnpt").stdout.splitlines()
        daemon = [line.split()[4] for line in listening if "miniupnpd" in line]
        self.assertTrue(daemon, listening)
        home = ("%s:" % self.router.gateway, "%%%s:" % nat.INSIDE)
        self.assertEqual([local for local in daemon if not any(mark in local for mark in home)], [])


class ImportPaths(unittest.TestCase):
    def test_no_python_file_edits_the_import_path(self):
        # Every tool imports from the repository's root; a file that edits sys.path finds a
        # module where no other starting point does.
        edit = re.compile(r"\bsys\.path\.(insert|append)\(|\bsite\.addsitedir\(")
        found = []
        for folder, folders, files in os.walk(lab.ROOT):
            folders[:] = [name for name in folders if name not in (".git", "build")]
            for name in files:
                if name.endswith(".py"):
                    path = os.path.join(folder, name)
                    with open(path, errors="replace") as handle:
                        if edit.search(handle.read()):
                            found.append(os.path.relpath(path, lab.ROOT))
        self.assertEqual(found, [])


# Throwaway test files' cases, each a line of a unittest.TestCase, run through lab.main().
CASE_LINES = {
    "passes": "def test_passes(self): pass",
    "fails": "def test_fails(self): self.fail('wrong')",
    "raises": "def test_raises(self): raise OSError('broken')",
    "wants": "def test_wants(self): self.skipTest('needs Wine\\n(tools/install-deps.sh)')",
    "class_wants": "@classmethod\n    def setUpClass(cls): raise unittest.SkipTest('no root')",
}

# The cases in one file, its exit status, and the lines it ends with (one per skip, in words).
RUNS = [
    (["passes"], 0, []),
    (["fails"], 1, []),
    (["raises"], 1, []),
    (["wants"], 77, ["not run here: __main__.Cases.test_wants: needs Wine (tools/install-deps.sh)"]),
    (["passes", "wants"], 77, ["not run here: __main__.Cases.test_wants: needs Wine (tools/install-deps.sh)"]),
    (["wants", "fails"], 1, ["not run here: __main__.Cases.test_wants: needs Wine (tools/install-deps.sh)"]),
    (["wants", "raises"], 1, ["not run here: __main__.Cases.test_wants: needs Wine (tools/install-deps.sh)"]),
    (["class_wants", "passes"], 77, ["not run here: setUpClass (__main__.Cases): no root"]),
]


class TestFileEnds(unittest.TestCase):
    """lab.main(): what ctest sees of a file's failures and skips."""

    def test_exit_status_and_skip_lines(self):
        with tempfile.TemporaryDirectory() as folder:
            for number, (cases, status, lines) in enumerate(RUNS):
                with self.subTest(cases=cases):
                    path = os.path.join(folder, "test_%d.py" % number)
                    with open(path, "w") as handle:
                        handle.write("import unittest\n\nimport lab\n\n\nclass Cases(unittest.TestCase):\n")
                        handle.write("".join("    %s\n" % CASE_LINES[name] for name in cases))
                        handle.write("\n\nif __name__ == '__main__':\n    lab.main()\n")
                    done = subprocess.run([sys.executable, path, "-v"], env=dict(os.environ, PYTHONPATH=lab.ROOT),
                                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=60)
                    said = [line for line in done.stderr.splitlines()
                            if line.startswith("not run here: ")]
                    self.assertEqual((done.returncode, said), (status, lines), done.stderr)

    def test_the_windows_cases_run_in_the_plain_builds_entry_alone(self):
        # Each entry's cases: the plain build's plays the Windows bridge (or says why not here),
        # the sanitized build's leaves it out and so skips nothing, whatever this machine lacks.
        cases = ("class Cases(unittest.TestCase):\n"
                 "    def test_linux(self): print('ran linux', *lab.builds(), lab.plays_windows())\n"
                 "    @lab.windows_case\n"
                 "    def test_windows(self): print('ran windows')\n"
                 "\n\n@lab.windows_case\n"
                 "class WindowsCases(unittest.TestCase):\n"
                 "    def test_whole_class(self): print('ran whole class')\n")
        with tempfile.TemporaryDirectory() as folder:
            windows_build = os.path.join(folder, "windows")
            os.makedirs(windows_build)
            open(os.path.join(windows_build, "quelmudp.exe"), "w").close()
            environment = dict(os.environ, PYTHONPATH=lab.ROOT, QUELM_BUILD_WINDOWS=windows_build)
            path = os.path.join(folder, "test_cases.py")
            with open(path, "w") as handle:
                handle.write("import unittest\n\nimport lab\n\n\n" + cases +
                             "\n\nif __name__ == '__main__':\n    lab.main()\n")
            reason = subprocess.run([sys.executable, "-c", "import lab; print(lab.need_wine() or '')"],
                                    env=environment, stdout=subprocess.PIPE, text=True, check=True).stdout.strip()
            plain = (["ran linux linux windows %s" % (not reason), "ran windows", "ran whole class"], 0, []) \
                if not reason else (["ran linux linux windows False"], 77,
                                    ["not run here: __main__.Cases.test_windows: " + reason,
                                     "not run here: __main__.WindowsCases.test_whole_class: " + reason])
            runs = [("plain", "", plain), ("sanitized", "address,undefined", (["ran linux linux False"], 0, []))]
            for build, sanitize, (ran, status, skipped) in runs:
                with self.subTest(build=build):
                    build_folder = os.path.join(folder, build)
                    os.makedirs(build_folder)
                    with open(os.path.join(build_folder, "CMakeCache.txt"), "w") as handle:
                        handle.write("CMAKE_BUILD_TYPE:STRING=Debug\nQUELM_SANITIZE:STRING=%s\n" % sanitize)
                    done = subprocess.run([sys.executable, path, "-v"], env=dict(environment, QUELM_BUILD=build_folder),
                                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=60)
                    said = sorted(line for line in done.stderr.splitlines() if line.startswith("not run here: "))
                    self.assertEqual((sorted(done.stdout.splitlines()), done.returncode, said),
                                     (sorted(ran), status, sorted(skipped)), done.stderr)


if __name__ == "__main__":
    lab.main()
