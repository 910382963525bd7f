"""Windows bridges under Wine on the lab's hosts: a Wine prefix per bridge copied from one
template, an X display of the run's own for each (Xvfb), and the window's title, size, pixels
and close button as a player sees them.
"""
import ctypes
import ctypes.util
import fcntl
import os
import random
import shutil
import string
import subprocess
import time

from lab.bridges import mailbox_in
from lab.hosts import BUILD_WINDOWS, ROOT, Host, need_root, remove_on_cleanup, run, scratch_directory, start
from protocol.game_mailbox import wait_for

WINE_TEMPLATE = os.path.join(os.environ.get("QUELM_WINE_CACHE", os.path.join(ROOT, "build", "wine")), "template")
_displays = [0]


def need_wine():
    """The reason a Windows-bridge test cannot run here, or None."""
    reason = need_root()
    if reason:
        return reason
    for tool in ("wine", "Xvfb", "xdotool", "xwininfo", "import"):
        if shutil.which(tool) is None:
            return "needs %s" % tool
    if not os.path.exists(os.path.join(BUILD_WINDOWS, "quelmudp.exe")):
        return "needs the Windows build (cmake --preset windows)"
    return None


def wine_template():
    """A Wine prefix made once, in a namespace with loopback only, copied for each host. Test
    files that run side by side make it once: the first holds a lock beside it while it makes
    it, and the others wait for that (bounded by the making's own timeouts)."""
    if os.path.exists(os.path.join(WINE_TEMPLATE, ".complete")):
        return WINE_TEMPLATE
    os.makedirs(os.path.dirname(WINE_TEMPLATE), exist_ok=True)
    with open(WINE_TEMPLATE + ".lock", "w") as lock:
        if not wait_for(lambda: _locked(lock), 480, step=0.2):
            raise RuntimeError("another run has been making the Wine template for 8 minutes")
        if os.path.exists(os.path.join(WINE_TEMPLATE, ".complete")):
            return WINE_TEMPLATE
        shutil.rmtree(WINE_TEMPLATE, ignore_errors=True)
        os.makedirs(WINE_TEMPLATE)
        host = Host()
        environment = ["env", "WINEPREFIX=" + WINE_TEMPLATE, "WINEDEBUG=-all", "WINEDLLOVERRIDES=mscoree,mshtml="]
        host.exec(*environment, "wine", "wineboot", "-i", check=False, timeout=300)
        host.exec(*environment, "wineserver", "-w", check=False, timeout=120)
        open(os.path.join(WINE_TEMPLATE, ".complete"), "w").close()
    return WINE_TEMPLATE


def _locked(handle):
    """Whether this process now holds the lock on the open file `handle` (released when it is
    closed, or the process ends)."""
    try:
        fcntl.flock(handle, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return True
    except BlockingIOError:
        return False


def _wine_server_folder():
    """A new folder /tmp/wine-XXXXXX, the form that Wine takes from a prefix's `wineserver`
    file (six letters or digits; it makes a folder of its own for any other name)."""
    letters = string.ascii_letters + string.digits
    for _ in range(100):
        folder = "/tmp/wine-" + "".join(random.choice(letters) for _ in range(6))
        try:
            os.mkdir(folder, 0o700)
            return folder
        except FileExistsError:
            continue
    raise RuntimeError("no free /tmp/wine-XXXXXX name")


def wine_prefix(path):
    """A Wine prefix at `path`, copied from the template, with a server folder of its own.

    Debian's Wine keeps a prefix's server folder in /tmp, named in the prefix's `wineserver`
    file, and in it a socket and a lock per prefix, named by the prefix folder's device and inode
    number. Copies of the template would all name the template's folder, and a copy made right
    after another was removed often gets the same inode number back: its Wine then finds the
    socket of the removed prefix's server, which may still be running (in another namespace,
    with another display), and talks to it. So each copy gets a folder of its own, removed
    with the run."""
    shutil.copytree(wine_template(), path, symlinks=True)
    folder = _wine_server_folder()
    remove_on_cleanup(folder)
    named = os.path.join(path, "wineserver")
    if os.path.lexists(named):
        os.unlink(named)
    with open(named, "w") as handle:
        handle.write(os.path.basename(folder))
    os.chmod(named, 0o400)  # as Wine writes it; it does not take the file otherwise
    return path


def _lock_owner(number):
    """The pid that display `number`'s lock file names: None when there is no lock, 0 when it
    cannot be read (yet: Xvfb writes it after making it)."""
    try:
        with open("/tmp/.X%d-lock" % number) as handle:
            return int(handle.read().strip())
    except FileNotFoundError:
        return None
    except (OSError, ValueError):
        return 0


def _display_free(number):
    """Whether display `number` is free. An Xvfb ended by SIGKILL (as cleanup() ends them)
    leaves its lock and socket behind; a lock whose process is gone is such a leftover, and it is
    removed, so that the numbers do not run out on a machine that runs the tests many times."""
    lock, socket_path = "/tmp/.X%d-lock" % number, "/tmp/.X11-unix/X%d" % number
    owner = _lock_owner(number)
    if owner is None:
        return not os.path.exists(socket_path)
    if owner == 0:
        return False
    try:
        os.kill(owner, 0)
        return False
    except ProcessLookupError:
        pass
    except OSError:
        return False
    for path in (lock, socket_path):
        try:
            os.unlink(path)
        except OSError:
            pass
    return not os.path.exists(lock) and not os.path.exists(socket_path)


def start_display():
    """An Xvfb of the test's own; X clients in any namespace reach it by its socket file.

    With -noreset: an X server resets itself whenever its last client goes, and the tests' own
    look-ups (xdotool, every 0.2 s while a bridge comes up) are often that last client. A Wine
    process whose connection meets such a reset gets none, its X driver fails to load, and the
    bridge it starts never has a window ("The explorer process failed to start.")."""
    for _ in range(50):
        _displays[0] += 1
        number = 50 + (os.getpid() + _displays[0]) % 400
        if not _display_free(number):
            continue
        xvfb = start(["Xvfb", ":%d" % number, "-screen", "0", "800x600x24", "-nolisten", "tcp", "-noreset"],
                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # Another run's Xvfb may have taken the number since it was found free (test files run
        # side by side): then ours ends, and the socket there is the other's, not ours.
        def up_or_ended():
            return xvfb.poll() is not None or (os.path.exists("/tmp/.X11-unix/X%d" % number) and
                                               _lock_owner(number) == xvfb.pid)
        if wait_for(up_or_ended, 10) and xvfb.poll() is None:
            remove_on_cleanup("/tmp/.X%d-lock" % number)  # left behind by an Xvfb ended by SIGKILL
            remove_on_cleanup("/tmp/.X11-unix/X%d" % number)
            return ":%d" % number
    raise RuntimeError("no free X display")


class _ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5), ("pad", ctypes.c_long * 12)]


def send_delete_window(display, window):
    """Sends `window` on `display` the WM_DELETE_WINDOW request through libX11; xdotool has no
    command for it (its windowclose destroys the window under the program's feet)."""
    x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    connection = x11.XOpenDisplay(display.encode())
    if not connection:
        raise RuntimeError("cannot open display " + display)
    try:
        message = _ClientMessage(type=33, send_event=1, display=connection, window=window, format=32,  # ClientMessage
                                 message_type=x11.XInternAtom(connection, b"WM_PROTOCOLS", 0))
        message.data[0] = x11.XInternAtom(connection, b"WM_DELETE_WINDOW", 0)
        x11.XSendEvent(connection, window, 0, 0, ctypes.byref(message))
        x11.XFlush(connection)
    finally:
        x11.XCloseDisplay(connection)


class WineBridge:
    """The Windows bridge under Wine on a host, with its own Wine prefix and X display."""

    def __init__(self, host, arguments=()):
        self.host = host
        self.directory = scratch_directory()
        self.mailbox = mailbox_in(self.directory)
        self.prefix = wine_prefix(os.path.join(self.directory, "prefix"))
        shutil.copy(os.path.join(BUILD_WINDOWS, "quelmudp.exe"), self.directory)
        self.display = start_display()
        self.arguments = list(arguments)
        self.process = None
        self.errors_from = 0
        self.started_at = None
        self.server_wait = 0.0

    def environment(self, debug="-all"):
        return ["env", "WINEPREFIX=" + self.prefix, "WINEDEBUG=" + debug, "DISPLAY=" + self.display,
                "WINEDLLOVERRIDES=mscoree,mshtml="]

    def _closing_server(self):
        """The pid of the prefix's Wine server while it is shutting down, else None.

        Once the last program in a prefix has ended, its server shuts down: it closes its
        listening socket at once and exits when the prefix's own services have gone (4 s at
        most by its timer, later on a loaded machine). A Wine started meanwhile finds the socket
        file and is refused; it starts a server of its own, which cannot take the lock the old
        one still holds, and tries again five times over 5.5 s before it gives up ("... exists,
        but I cannot connect to it") and ends with nothing left running. A server that still
        listens is one a new Wine joins, with whatever it keeps of the runs before."""
        for line in self.host.processes():
            pid, command = line.split(" ", 1)
            if "wineserver" not in command:
                continue
            try:
                # Its listening socket is bound to the name "socket" in its folder; the unix
                # sockets of its namespace list it by that name, the listening flag and the inode
                # that one of its descriptors names.
                own = {os.readlink("/proc/%s/fd/%s" % (pid, fd)) for fd in os.listdir("/proc/%s/fd" % pid)}
                with open("/proc/%s/net/unix" % pid) as handle:
                    rows = [row.split() for row in handle.read().splitlines()[1:]]
            except OSError:
                continue  # it has just gone
            listening = any(len(row) >= 8 and row[3] == "00010000" and row[7].endswith("socket") and
                            "socket:[%s]" % row[6] in own for row in rows)
            return None if listening else int(pid)
        return None

    def start(self):
        """Starts the bridge; Wine's errors (its err channel) go to wine.err in its directory,
        after those of the starts before (wine_errors() reads this start's). A Wine server of
        the prefix's that is shutting down is waited for first (see _closing_server), for at
        most 20 s; the time is in `server_wait`, and `started_at` is when Wine was started."""
        began = time.monotonic()
        while self._closing_server() is not None and time.monotonic() - began < 20:
            time.sleep(0.05)
        self.started_at = time.monotonic()
        self.server_wait = self.started_at - began
        with open(os.path.join(self.directory, "wine.err"), "ab") as errors:
            self.errors_from = errors.tell()
            self.process = start(self.environment("fixme-all,err+all") + ["wine", "quelmudp.exe"] + self.arguments, self.host,
                                 cwd=self.directory, stdout=subprocess.DEVNULL, stderr=errors,
                                 stdin=subprocess.DEVNULL)
        return self

    def wine_errors(self, lines=8):
        """The last `lines` of what Wine said on its err channel (and its loader on standard
        error) since the last start."""
        try:
            with open(os.path.join(self.directory, "wine.err"), "rb") as handle:
                handle.seek(self.errors_from)
                return handle.read().decode(errors="replace").splitlines()[-lines:]
        except OSError:
            return []

    def evidence(self):
        """What a player and the game would see of this start, for a failure's message: whether
        Wine still runs (its exit status if not), the window's title, the mailbox's event block
        and Wine's last err lines."""
        status = self.process.poll() if self.process else None
        event = self.mailbox.event()
        if event is None:
            block = "no FDE.BIN, or a short one"
        else:
            seq, code, payload = event
            addresses = self.mailbox.addresses()
            block = "seq %d, code %d, %s" % (seq, code, "addresses %s" % addresses if addresses is not None
                                             else "payload begins %s" % payload[:8].hex())
        lines = ["wine: %s" % ("running" if self.process and status is None else "ended with status %s" % status),
                 "window: %s" % (self.title() if self.window() else "none"),
                 "mailbox event block: " + block]
        errors = self.wine_errors(20)
        lines.append("wine's err lines since the start:" + "".join("\n    " + line for line in errors) if errors
                     else "wine said nothing on its err channel")
        return "\n".join(lines)

    def window(self):
        out = run("env", "DISPLAY=" + self.display, "xdotool", "search", "--name", "QUELM for TCP/IP",
                  check=False).stdout.split()
        return out[0] if out else None

    def title(self):
        window = self.window()
        if not window:
            return None
        return run("env", "DISPLAY=" + self.display, "xdotool", "getwindowname", window, check=False).stdout.strip()

    def geometry(self):
        out = run("env", "DISPLAY=" + self.display, "xwininfo", "-id", self.window(), check=False).stdout
        values = {}
        for line in out.splitlines():
            line = line.strip()
            for key in ("Width", "Height"):
                if line.startswith(key + ":"):
                    values[key] = int(line.split(":")[1])
        return values.get("Width"), values.get("Height")

    def close_window(self):
        """Asks the window to close the way a window manager's close button does: a
        WM_DELETE_WINDOW message of the WM_PROTOCOLS kind."""
        window = self.window()
        if window:
            send_delete_window(self.display, int(window))

    def screenshot(self, path):
        run("env", "DISPLAY=" + self.display, "import", "-window", self.window(), "-depth", "8", path, timeout=30)
        return path

    def wait_running(self, timeout=90):
        """Waits for the address report in FDE.BIN, the window and the launch's second."""
        if not wait_for(lambda: self.mailbox.addresses() is not None and self.window(), timeout, step=0.2):
            return False
        time.sleep(2.5)
        return True

    def wait_title(self, text, timeout):
        return wait_for(lambda: self.title() == text, timeout, step=0.05)

    def wait(self, timeout=10):
        try:
            return self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None


def read_ppm(path):
    """(width, height, rows of (r, g, b)) of a binary PPM file."""
    with open(path, "rb") as handle:
        data = handle.read()
    parts = data.split(maxsplit=4)
    width, height = int(parts[1]), int(parts[2])
    pixels = parts[4][-width * height * 3:]
    return width, height, [[tuple(pixels[(y * width + x) * 3:(y * width + x) * 3 + 3]) for x in range(width)]
                           for y in range(height)]
