"""The 32-bit bridge the Windows zip ships, run on this machine as it is: quelmudp.exe taken out of
build/windows32's zip, under Debian's 32-bit Wine, whose i386 code runs in qemu's user-mode
emulator (a kernel without IA-32 emulation runs no 32-bit program itself). It shows its panel,
plays a game with a Linux bridge, and the quit command ends it with exit status 0.

The 32-bit Wine never reaches the machine's own /: apt installs wine32:i386 into a throw-away
root (an overlay over / in a mount namespace of the test's own, its changes in a tmpfs), so
that the machine's `wine` stays the 64-bit one the other tests use. The i386 package lists,
the downloaded packages (about 190 MB) and a 32-bit Wine prefix (about 590 MB) are kept in
build/wine32-cache, so only the first run downloads. With the cache filled the test takes under
a minute, most of it apt unpacking the packages; the first run, which also makes the prefix, a
little longer.

What it changes on the machine itself: it registers Debian's qemu-i386-static as binfmt_misc's
handler of i386 ELF programs (named qemu-i386, with the F flag, so that the throw-away root finds
the emulator), and leaves it registered. No other program here is an i386 one.

Three ways in which the emulator differs from a 32-bit kernel break Wine; wine_on_qemu.c, built
here with `cc -m32` and preloaded into the emulated processes only, mends them.

The test skips, saying why, only where the emulator, binfmt_misc, an i386-capable compiler or the
packages (no network, no mirror) cannot be had. An emulated Wine that does not boot, or never
lists the host's address, fails it, with the processes left in the host and what Wine listed."""
import hashlib
import os
import shutil
import subprocess
import unittest
import zipfile

import lab
from test_package import BUILD_WINDOWS32, VERSION, ThrowawayRoot, package, windows_zip_reason  # noqa: E402
from protocol.wire import CMD_QUIT

HERE = os.path.dirname(os.path.abspath(__file__))
CACHE = os.environ.get("QUELM_WINE32_CACHE", os.path.join(lab.ROOT, "build", "wine32-cache"))
BINFMT = "/proc/sys/fs/binfmt_misc"
QEMU = "/usr/bin/qemu-i386-static"
# An i386 ELF executable or shared object (e_type 2 or 3, e_machine 3), in binfmt_misc's notation.
I386_MAGIC = r"\x7f\x45\x4c\x46\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00"
I386_MASK = r"\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff"
# Inside the root. ld.so reads $LIB as lib/i386-linux-gnu or lib/x86_64-linux-gnu, so only the
# emulated processes load the mends, and the 64-bit wineserver an empty library.
FIXES = "/opt/wine-on-qemu"
PRELOAD = FIXES + "/$LIB/wine_on_qemu.so"
# Should a service crash under the emulator all the same, no debugger is to wait on it.
WINE = ["env", "WINEPREFIX=/game/prefix", "WINEDEBUG=-all", "WINEDLLOVERRIDES=mscoree,mshtml=,winedbg.exe=d",
        "LD_PRELOAD=" + PRELOAD]
T = "QUELM for TCP/IP"
GREY = (144, 144, 144)


def windows32_reason():
    reason = windows_zip_reason() or lab.need_root()
    if reason:
        return reason
    for tool in ("Xvfb", "xdotool", "xwininfo", "import", "unshare", "nsenter", "apt-get", "chroot", "cc"):
        if shutil.which(tool) is None:
            return "needs %s" % tool
    if not os.path.exists(QEMU):
        return "needs qemu-i386-static (qemu-user-static)"
    if not os.path.isdir(BINFMT):
        return "needs binfmt_misc in the kernel"
    architecture = subprocess.run(["dpkg", "--print-architecture"], stdout=subprocess.PIPE, text=True).stdout
    if architecture.strip() != "amd64":
        return "needs an amd64 Debian, with i386 as its foreign architecture"
    return None


def register_i386():
    """Has the kernel run i386 programs through qemu-i386-static; None, or why it cannot."""
    if not os.path.exists(BINFMT + "/register"):
        done = lab.run("mount", "-t", "binfmt_misc", "binfmt_misc", BINFMT, check=False)
        if done.returncode != 0:
            return "cannot mount binfmt_misc: " + done.stderr.strip()
    entry = BINFMT + "/qemu-i386"
    if not os.path.exists(entry):
        try:
            with open(BINFMT + "/register", "w") as handle:
                handle.write(":qemu-i386:M::%s:%s:%s:F" % (I386_MAGIC, I386_MASK, QEMU))
        except OSError as error:
            return "cannot register qemu-i386-static with binfmt_misc: %s" % error
    with open(entry) as handle:
        lines = handle.read().splitlines()
    # Without F the kernel would look for the emulator inside the root, where it is the host's.
    if lines[0] != "enabled" or "interpreter " + QEMU not in lines or "flags: F" not in lines:
        return "binfmt_misc's qemu-i386 is another handler: %s" % "; ".join(lines)
    return None


def install_wine32(root):
    """wine32:i386 in the root, from the cached packages where they are, with a refresh of the
    cached lists when they lack it or are stale. None, or what apt said last."""
    root.run("dpkg", "--add-architecture", "i386")
    root.run("rm", "-f", "/var/lib/man-db/auto-update")  # no index of manual pages to rebuild
    install = ("apt-get", "install", "-y", "-q", "--no-install-recommends",
               "-o", "Dpkg::Options::=--force-unsafe-io", "wine32:i386")
    done = root.run(*install, check=False, timeout=900)
    if done.returncode == 0:
        return None
    update = root.run("apt-get", "update", "-q", check=False, timeout=300)
    done = root.run(*install, check=False, timeout=900)
    if done.returncode == 0:
        return None
    return (update.stdout + update.stderr + done.stdout + done.stderr)[-2000:]


def build_fixes(root):
    """wine_on_qemu.c built for the root's i386 processes, and an empty library for the others.
    None, or the compiler's complaint."""
    for bits, library, source in (("-m32", "i386-linux-gnu", os.path.join(HERE, "wine_on_qemu.c")),
                                  ("-m64", "x86_64-linux-gnu", "/dev/null")):
        folder = root.path("%s/lib/%s" % (FIXES, library))
        os.makedirs(folder, exist_ok=True)
        done = lab.run("cc", bits, "-O2", "-fPIC", "-shared", "-nostdlib", "-x", "c", source,
                       "-o", os.path.join(folder, "wine_on_qemu.so"), check=False)
        if done.returncode != 0:
            return done.stderr.strip()
    return None


def wine32_prefix(root):
    """A 32-bit Wine prefix, made once in a namespace with loopback only and kept in the cache.
    Wine writes the prefix while it runs under the mends, so a prefix made under other mends (one
    made where services crashed, say) is made again: its marker holds the mends' digest."""
    template = os.path.join(CACHE, "prefix")
    with open(os.path.join(HERE, "wine_on_qemu.c"), "rb") as handle:
        mends = hashlib.sha256(handle.read()).hexdigest()
    marker = os.path.join(template, ".complete")
    try:
        with open(marker) as handle:
            kept = handle.read().strip()
    except OSError:
        kept = None
    if kept != mends:
        shutil.rmtree(template, ignore_errors=True)
        host = lab.Host()
        made = lab.run(*root.command(*WINE, "WINEARCH=win32", "wine", "wineboot", "-i", net=host.namespace),
                       check=False, timeout=600)
        lab.run(*root.command(*WINE, "wineserver", "-w", net=host.namespace), check=False, timeout=120)
        if made.returncode != 0:
            raise AssertionError("wineboot -i under emulation: %s" % (made.stdout + made.stderr)[-2000:])
        shutil.copytree(root.path("/game/prefix"), template, symlinks=True)
        shutil.rmtree(root.path("/game/prefix"))
        with open(marker, "w") as handle:
            handle.write(mends + "\n")
    return template


class Windows32Bridge(lab.WineBridge):
    """The zip's quelmudp.exe under the root's 32-bit Wine, on a host, in the root's /game. Its
    window, title, size and screenshot are read as WineBridge reads them."""

    def __init__(self, root, host, program, prefix):
        self.root = root
        self.host = host
        self.directory = root.path("/game")
        self.mailbox = lab.mailbox_in(self.directory)
        shutil.copytree(prefix, root.path("/game/prefix"), symlinks=True)
        with open(os.path.join(self.directory, "quelmudp.exe"), "wb") as handle:
            handle.write(program)
        self.display = lab.start_display()
        self.arguments = []
        self.process = None

    def boot(self):
        """Boots the prefix's Windows on the host, its wineserver kept up: the bridge then starts
        on a running system, as on a Windows machine. Started with the bridge, the emulated
        services are still coming up when it asks for the host's addresses, and Wine answers
        with loopback's. The boot starts the desktop (explorer) that will hold the bridge's
        window, so it has the display: a desktop started without one stays up with no driver."""
        # Both leave daemons (wineserver, the services) that hold their output open, for which
        # lab.run() would wait.
        # None, or why the emulated Windows did not come up.
        for command in (("wineserver", "-p"), ("wine", "wineboot")):
            step = lab.start(self.root.command(*WINE, "DISPLAY=" + self.display, *command, net=self.host.namespace),
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
            try:
                status = step.wait(timeout=180)
            except subprocess.TimeoutExpired:
                return "%s ran longer than 180 s" % " ".join(command)
            if status != 0:
                return "%s ended with exit status %d" % (" ".join(command), status)
        return None

    def wait_network(self, address, timeout=120):
        """Waits until Wine's own view of the host's adapters (ipconfig) has `address`. Under
        emulation Wine's network service (nsiproxy, in a winedevice) can come up after wineboot
        returns, and a bridge started before it is told of loopback's address alone. It comes
        within seconds, on a loaded machine too; the bound is for a service that never does."""
        listing = os.path.join(self.directory, "ipconfig.txt")

        def seen():
            with open(listing, "wb") as output:
                step = lab.start(self.root.command(*WINE, "wine", "ipconfig", net=self.host.namespace),
                                 stdout=output, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
            try:
                step.wait(timeout=120)
            except subprocess.TimeoutExpired:
                return False
            with open(listing, "rb") as handle:
                return address.encode() in handle.read()
        return lab.wait_for(seen, timeout, step=2)

    def boot_evidence(self):
        """The host's processes and Wine's last ipconfig, for a boot that did not come."""
        try:
            with open(os.path.join(self.directory, "ipconfig.txt"), "rb") as handle:
                listing = handle.read().decode(errors="replace").strip()
        except OSError:
            listing = "(none)"
        return "processes:\n  %s\nipconfig:\n%s" % ("\n  ".join(self.host.processes()), listing)

    def start(self):
        command = self.root.command(*WINE, "DISPLAY=" + self.display, "wine", "quelmudp.exe", net=self.host.namespace)
        self.process = lab.start(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                 stdin=subprocess.DEVNULL)
        return self


@unittest.skipIf(windows32_reason(), windows32_reason())
class ZipBridgeUnderEmulation(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        package(BUILD_WINDOWS32, "windows32")
        with zipfile.ZipFile(os.path.join(BUILD_WINDOWS32, "quelmudp-%s-windows.zip" % VERSION)) as archive:
            cls.program = archive.read("quelmudp.exe")
        reason = register_i386()
        if reason:
            raise unittest.SkipTest(reason)

    def tearDown(self):
        lab.cleanup()

    def test_panel_a_game_with_a_linux_bridge_and_quit(self):
        binds = []
        for folder, inside in (("archives", "/var/cache/apt/archives"), ("lists", "/var/lib/apt/lists")):
            os.makedirs(os.path.join(CACHE, folder, "partial"), exist_ok=True)
            binds.append((os.path.join(CACHE, folder), inside))
        binds.append(("/tmp/.X11-unix", "/tmp/.X11-unix"))
        root = ThrowawayRoot(binds=binds)
        try:
            failed = install_wine32(root)
            if failed:
                self.skipTest("no 32-bit Wine from Debian's packages:\n" + failed)
            failed = build_fixes(root)
            if failed:
                self.skipTest("cc builds no i386 library (cc -m32 -nostdlib):\n" + failed)
            self.panel_game_and_quit(root, wine32_prefix(root))
        finally:
            root.close()

    def panel_game_and_quit(self, root, prefix):
        _, (server_host, client_host) = lab.lan(2)
        server_address = server_host.addresses[0]
        client_address = client_host.addresses[0]
        server = lab.Bridge(server_host, game=False).start()
        client = Windows32Bridge(root, client_host, self.program, prefix)
        # Wine itself under the emulator, before the bridge is started.
        failed = client.boot()
        self.assertIsNone(failed, "the emulated 32-bit Wine did not boot\n" + client.boot_evidence())
        self.assertTrue(client.wait_network(client_address),
                        "the emulated 32-bit Wine never listed %s\n%s" % (client_address, client.boot_evidence()))
        client.start()
        self.assertTrue(server.wait_running(), server.output() + server.errors())
        self.assertTrue(client.wait_running(timeout=240), "no window or no address report")

        self.assertEqual(client.title(), T)
        self.assertEqual(client.geometry(), (320, 200))
        self.assertEqual(client.mailbox.addresses(), [client_address])
        width, height, rows = lab.read_ppm(client.screenshot(os.path.join(client.directory, "panel.ppm")))
        self.assertEqual((width, height), (320, 200))
        # Six grey status lines 16 rows apart from row 6 (the last one the game's failed launch,
        # as no game is beside the bridge), and the picture under them.
        for line in range(6):
            top = 6 + 16 * line
            self.assertTrue(any(GREY in rows[y] for y in range(top, top + 16)), "status line %d" % line)
        self.assertGreater(len({rows[y][x] for y in range(120, 200) for x in range(200, 320)}), 16, "the picture")

        stop = lab.serve(server)
        try:
            lab.play(self, client, server, server_address, 1, timeout=30)
        finally:
            stop()

        client.mailbox.command(CMD_QUIT)
        self.assertEqual(client.wait(timeout=60), 0)
        self.assertIsNone(client.window(), "the window went with the bridge")


if __name__ == "__main__":
    lab.main()
