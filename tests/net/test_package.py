"""What a player downloads.

The Debian package is built from the Linux build, checked by lintian, then installed with apt
into a throw-away root: an overlay over the machine's / in a mount namespace of the test's own,
its changes in a tmpfs that goes with the namespace. There the installed programs are used for
real (quelmctl --version; /usr/bin/quelmudp on a host in a network namespace, with the installed
quelmctl as its game, reporting its addresses and ending at the quit command), the manual pages
and the dissector are found where man and tshark look, and the package is purged. The machine's
own / is checked to know nothing of it, before and after.

The Windows zip is built with the windows32 preset and read from Linux: its files, the Windows
line endings of its texts, quelmudp.exe's version resource, and the PE headers and imports of
both programs against what Windows XP's system libraries export.

The version the packages carry is CMake's project version, read from the build's cache."""
import functools
import gzip
import io
import os
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tarfile
import tempfile
import unittest
import zipfile

import lab
from protocol.wire import CMD_QUIT

ROOT = lab.ROOT
BUILD = lab.BUILD
BUILD_WINDOWS32 = os.environ.get("QUELM_BUILD_WINDOWS32", os.path.join(ROOT, "build", "windows32"))
HYPHENS = "-" * 28


def cmake_cache(build, name):
    try:
        with open(os.path.join(build, "CMakeCache.txt")) as handle:
            for line in handle:
                if line.startswith(name + ":"):
                    return line.rstrip("\n").split("=", 1)[1]
    except OSError:
        pass
    return None


VERSION = cmake_cache(BUILD, "CMAKE_PROJECT_VERSION")


def package(build, preset):
    """Runs the build's package target, configuring `build` with `preset` first when it has not
    been; returns what CMake printed."""
    if not os.path.exists(os.path.join(build, "CMakeCache.txt")):
        subprocess.run(["cmake", "--preset", preset, "-B", build], cwd=ROOT, check=True, timeout=300,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    done = subprocess.run(["cmake", "--build", build, "--target", "package"], cwd=ROOT, timeout=900,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if done.returncode != 0:
        raise RuntimeError("cmake --build %s --target package failed:\n%s" % (build, done.stdout))
    return done.stdout


def installed_here():
    """The status the machine's own dpkg gives quelmudp, or None when it knows nothing of it."""
    done = subprocess.run(["dpkg-query", "-W", "-f=${Status}", "quelmudp"], stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, text=True)
    return done.stdout if done.returncode == 0 and done.stdout else None


# --- Reading a PE file ---------------------------------------------------------------------

class PortableExecutable:
    """What the tests read of a Windows executable: its headers, its import table and its
    version resource."""

    def __init__(self, data):
        self.data = data
        if data[:2] != b"MZ":
            raise ValueError("not an MZ file")
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("no PE signature")
        self.machine, sections, _, _, _, optional_size, _ = struct.unpack_from("<HHIIIHH", data, pe + 4)
        optional = pe + 24
        self.magic = struct.unpack_from("<H", data, optional)[0]
        self.os_version = struct.unpack_from("<HH", data, optional + 40)
        self.subsystem_version = struct.unpack_from("<HH", data, optional + 48)
        self.subsystem = struct.unpack_from("<H", data, optional + 68)[0]
        directories = optional + (96 if self.magic == 0x10B else 112)
        count = struct.unpack_from("<I", data, directories - 4)[0]
        self.directories = [struct.unpack_from("<II", data, directories + 8 * i) for i in range(count)]
        table = optional + optional_size
        self.sections = [struct.unpack_from("<8sIIII", data, table + 40 * i) for i in range(sections)]

    def offset(self, rva):
        for _, virtual_size, address, raw_size, raw in self.sections:
            if address <= rva < address + max(virtual_size, raw_size):
                return raw + rva - address
        raise ValueError("address %#x is in no section" % rva)

    def string(self, rva):
        at = self.offset(rva)
        return self.data[at:self.data.index(b"\0", at)].decode("ascii")

    def imports(self):
        """{DLL name in upper case: {function names, or '#ordinal'}}."""
        rva, _ = self.directories[1]
        result = {}
        thunk_size, ordinal_bit = (4, 1 << 31) if self.magic == 0x10B else (8, 1 << 63)
        at = self.offset(rva)
        while True:
            lookup, _, _, name, first = struct.unpack_from("<IIIII", self.data, at)
            if not (lookup or name or first):
                return result
            functions = result.setdefault(self.string(name).upper(), set())
            entry = self.offset(lookup or first)
            while True:
                value = int.from_bytes(self.data[entry:entry + thunk_size], "little")
                if value == 0:
                    break
                functions.add("#%d" % (value & 0xFFFF) if value & ordinal_bit else self.string(value + 2))
                entry += thunk_size
            at += 20

    def resource(self, kind):
        """The data of the first resource of type `kind` (its first name, first language)."""
        rva, _ = self.directories[2]
        base = self.offset(rva)
        entry = None
        at = base
        for wanted in (kind, None, None):
            named, numbered = struct.unpack_from("<HH", self.data, at + 12)
            entries = [struct.unpack_from("<II", self.data, at + 16 + 8 * i) for i in range(named + numbered)]
            matching = [target for ident, target in entries if wanted is None or ident == wanted]
            if not matching:
                return None
            entry = matching[0]
            at = base + (entry & 0x7FFFFFFF)
        data_rva, size = struct.unpack_from("<II", self.data, at)
        start = self.offset(data_rva)
        return self.data[start:start + size]

    def version_info(self):
        """(fixed, strings): the VS_FIXEDFILEINFO's file and product versions as 4-tuples, and
        every string of the StringFileInfo tables."""
        data = self.resource(16)  # RT_VERSION
        if data is None:
            return None, {}
        key, value, children = version_block(data, 0)
        if key != "VS_VERSION_INFO":
            raise ValueError("the version resource begins with %r" % key)
        signature, _, file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<6I", value)
        if signature != 0xFEEF04BD:
            raise ValueError("no VS_FIXEDFILEINFO")
        fixed = {"file": (file_ms >> 16, file_ms & 0xFFFF, file_ls >> 16, file_ls & 0xFFFF),
                 "product": (product_ms >> 16, product_ms & 0xFFFF, product_ls >> 16, product_ls & 0xFFFF)}
        strings = {}
        for name, _, tables in children:
            if name != "StringFileInfo":
                continue
            for _, _, entries in tables:
                for entry, text, _ in entries:
                    strings[entry] = text.decode("utf-16-le").rstrip("\0")
        return fixed, strings


def version_block(data, at):
    """One block of a version resource: (key, value bytes, children), each child the same."""
    def aligned(offset):
        return (offset + 3) & ~3
    length, value_length, kind = struct.unpack_from("<HHH", data, at)
    end = at + length
    key_end = at + 6
    while data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = data[at + 6:key_end].decode("utf-16-le")
    value_at = aligned(key_end + 2)
    value_size = value_length * 2 if kind == 1 else value_length
    value = data[value_at:value_at + value_size]
    children = []
    child = aligned(value_at + value_size)
    while child < end:
        child_length = struct.unpack_from("<H", data, child)[0]
        if child_length == 0:
            break
        children.append(version_block(data, child))
        child = aligned(child + child_length)
    return key, value, children


# Every function the Windows programs may import, and all of them are in Windows XP's system
# libraries. The bridge itself calls Win32 (windows, GDI text and bitmaps, a thread, the
# mailbox file, the game's process), Windows Sockets 1.1 and the multimedia timer; the rest is
# mingw-w64's start-up code, its C runtime and libgcc, over XP's msvcrt.dll. A new entry needs
# a reason, and the export checked in XP's DLL.
XP_IMPORTS = {
    "KERNEL32.DLL": {
        # the bridge: the mailbox file, the worker thread, the game's process, messages
        "CloseHandle", "CreateFileA", "CreateProcessA", "CreateThread", "FormatMessageA", "GetCurrentProcess",
        "GetLastError", "ReadFile", "SetFilePointer", "SetPriorityClass", "SetThreadPriority", "Sleep",
        "TerminateProcess", "TerminateThread", "WriteFile", "lstrcpynA",
        "DeleteCriticalSection", "EnterCriticalSection", "InitializeCriticalSection", "LeaveCriticalSection",
        # the bridge: the host name lookups' thread (NT 3.1 on); the log's file and its time
        # stamps (GetFileSizeEx from Windows 2000 on)
        "CreateEventA", "SetEvent", "WaitForSingleObject", "GetFileSizeEx", "GetLocalTime", "MoveFileExA",
        # the bridge: only plain files for the settings and the log, never the mailbox (NT 3.1 on);
        # the router's thread
        "GetFileType", "GetFileInformationByHandle", "ResetEvent",
        # the bridge's mark on the mailbox, and quelmctl's test of it (Windows 95 and NT 3.1 on)
        "LockFile", "UnlockFile",
        # the router's own questions (SSDP and SOAP over Windows Sockets): their bounded waits; the
        # panel's report of a line wider than its picture, to a debugger
        "GetTickCount", "OutputDebugStringA",
        # start-up code, libgcc's unwinder and thread support, the C runtime's multibyte text
        "ExitThread", "FreeLibrary", "GetModuleHandleA", "GetModuleHandleW", "GetProcAddress", "GetStartupInfoA",
        "IsDBCSLeadByteEx", "LoadLibraryA", "MultiByteToWideChar", "ResumeThread", "SetUnhandledExceptionFilter",
        "TlsGetValue", "VirtualProtect", "VirtualQuery", "WideCharToMultiByte",
    },
    "USER32.DLL": {
        "BeginPaint", "CreateWindowExA", "DefWindowProcA", "DestroyWindow", "DispatchMessageA", "EndPaint", "FillRect",
        "GetClientRect", "GetDC",
        "GetSystemMetrics", "GetWindowRect", "InvalidateRect", "LoadBitmapA", "LoadCursorA", "LoadIconA",
        "MessageBeep", "MessageBoxA", "MoveWindow", "PeekMessageA", "PostMessageA", "PostQuitMessage",
        "RegisterClassA", "ReleaseDC", "SendMessageA", "SetWindowPos", "SetWindowTextA", "ShowWindow",
        "TranslateMessage", "wsprintfA",
    },
    "GDI32.DLL": {
        "BitBlt", "CreateCompatibleDC", "DeleteDC", "GetStockObject", "SelectObject", "SetBkMode", "SetTextColor",
        "TextOutA",
        # the panel measures each line it draws against the picture (NT 3.51 on)
        "GetTextExtentPoint32A",
    },
    "WSOCK32.DLL": {
        "WSACleanup", "WSAGetLastError", "WSAStartup", "bind", "connect", "getsockname", "closesocket", "gethostbyname", "gethostname", "htons", "inet_ntoa",
        "recvfrom", "select", "sendto", "setsockopt", "socket",
        # the router's own questions: the gateway's address in its description, and its SOAP
        # answers over a TCP connection that never blocks
        "inet_addr", "ioctlsocket", "recv", "send",
    },
    # each address's network mask, and the route to an address: directly or through which
    # gateway (both Windows 98 and NT 4.0 SP4 on, exported by XP's iphlpapi.dll)
    "IPHLPAPI.DLL": {"GetIpAddrTable", "GetBestRoute"},
    # the proof's secrets: RtlGenRandom, exported by name as SystemFunction036 (XP on)
    "ADVAPI32.DLL": {"SystemFunction036"},
    "WINMM.DLL": {"timeBeginPeriod", "timeGetTime"},
    "MSVCRT.DLL": {
        # start-up code
        "__argc", "__getmainargs", "__initenv", "__p___argv", "__p__acmdln", "__p__commode", "__p__fmode",
        "__set_app_type", "__setusermatherr", "_amsg_exit", "_cexit", "_initterm", "_lock", "_onexit", "_unlock",
        # the C library the programs and mingw-w64's printf use
        "__mb_cur_max", "_errno", "_iob", "abort", "atoi", "calloc", "exit", "fclose", "fflush", "fopen",
        "fprintf", "fputc", "fputs", "free", "fseek", "ftell", "fwrite", "localeconv", "malloc", "memchr",
        "memcmp", "memcpy", "memset", "putchar", "setlocale", "signal", "strchr", "strcmp", "strerror", "strlen",
        "strncmp", "vfprintf", "wcslen",
        # quelmctl router: the bridge's log, read a line at a time
        "fgets", "strcspn", "strstr",
        # the router's description: the port of its control address
        "strspn", "strtoul",
    },
}

IMAGE_FILE_MACHINE_I386 = 0x14C
PE32 = 0x10B
SUBSYSTEM_GUI, SUBSYSTEM_CONSOLE = 2, 3
ZIP_FILES = {"quelmudp.exe", "quelmctl.exe", "README.txt", "LICENSE.txt", "quelm.lua"}


# --- The version -----------------------------------------------------------------------------

@unittest.skipIf(VERSION is None, "needs a configured build (QUELM_BUILD)")
class Version(unittest.TestCase):
    def test_readme_and_changelog_name_the_project_version(self):
        with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as handle:
            readme = handle.read()
        self.assertEqual(re.findall(r"^This README describes quelmudp (\S+)\.$", readme, re.M), [VERSION])
        for named in re.findall(r"quelmudp[-_](\d+\.\d+\.\d+)[-_]", readme):
            self.assertEqual(named, VERSION, "a package name in README.md")
        with open(os.path.join(ROOT, "docs", "changelog"), encoding="utf-8") as handle:
            top = handle.readline()
        self.assertEqual(re.match(r"^quelmudp \(([^)]+)\) ", top).group(1), VERSION,
                         "docs/changelog needs an entry for the new version")

    def test_quelmctl_version(self):
        for arguments, expected in ((["--version"], "quelmctl %s\n" % VERSION),
                                    (["search", "--version"], "quelmctl %s\n" % VERSION),
                                    (["--json", "--version"], '{"program":"quelmctl","version":"%s"}\n' % VERSION)):
            with self.subTest(arguments=arguments):
                done = subprocess.run([os.path.join(BUILD, "tools", "quelmctl")] + arguments,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=10)
                self.assertEqual((done.returncode, done.stdout, done.stderr), (0, expected, ""))


# --- The Windows zip -------------------------------------------------------------------------

def windows_zip_reason():
    if VERSION is None:
        return "needs a configured build (QUELM_BUILD)"
    if shutil.which("i686-w64-mingw32-g++") is None:
        return "needs mingw-w64's i686 compiler"
    return None


@unittest.skipIf(windows_zip_reason(), windows_zip_reason())
class WindowsZip(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        package(BUILD_WINDOWS32, "windows32")
        cls.path = os.path.join(BUILD_WINDOWS32, "quelmudp-%s-windows.zip" % VERSION)
        with zipfile.ZipFile(cls.path) as archive:
            cls.files = {info.filename: archive.read(info) for info in archive.infolist()}

    def test_files_at_the_top_to_land_beside_the_game(self):
        self.assertEqual(set(self.files), ZIP_FILES)

    def test_texts_have_windows_line_endings(self):
        for name in ("README.txt", "LICENSE.txt"):
            with self.subTest(name=name):
                text = self.files[name]
                self.assertTrue(text.endswith(b"\r\n"))
                self.assertEqual(text.count(b"\n"), text.count(b"\r\n"), "a line feed without its carriage return")
                self.assertEqual(text.count(b"\r"), text.count(b"\r\n"), "a carriage return alone")
                text.decode("ascii")
        with open(os.path.join(ROOT, "LICENSE"), "rb") as handle:
            self.assertEqual(self.files["LICENSE.txt"], handle.read().replace(b"\n", b"\r\n"))

    def test_readme_txt_is_the_player_sections_of_readme_md(self):
        text = self.files["README.txt"].decode("ascii").replace("\r\n", "\n")
        lines = text.splitlines()
        self.assertEqual(lines[:2], ["quelmudp %s" % VERSION, "=" * len("quelmudp %s" % VERSION)])
        self.assertIn("This README describes quelmudp %s." % VERSION, lines)
        self.assertIn("quelmudp is the network bridge of the game QUELM.", text)
        headings = [lines[i - 1] for i, line in enumerate(lines) if i and line and set(line) == {"="}]
        self.assertEqual(headings, ["quelmudp %s" % VERSION, "Installing", "Playing on a LAN",
                                    "Playing over the internet", "Settings: quelmudp.ini", "Running",
                                    "Troubleshooting", "Capturing a game"])
        # A sentence of each section, as README.md words it, and a subsection with its own heading.
        for sentence in ("unzip quelmudp-%s-windows.zip into the game's folder" % VERSION,
                         "At its first start Windows Firewall asks about quelmudp.exe",
                         "sudo apt install ./quelmudp_%s_amd64.deb" % VERSION,
                         "The server is not found\n-----------------------",
                         "The bridges speak plain UDP on port 28000"):
            self.assertIn(sentence, text)
        for markdown in ("```", "](#", "**", "## "):
            self.assertNotIn(markdown, text)
        self.assertEqual([line for line in lines if len(line) > 96 and not line.startswith("    ")], [])

    def test_readme_txt_is_what_player_readme_writes_now(self):
        # tests/player_readme_test.py reads that text's settings blocks with the settings parser;
        # this is the same text, as the zip carries it.
        with tempfile.TemporaryDirectory() as folder:
            output = os.path.join(folder, "README.txt")
            subprocess.run([os.environ.get("QUELM_MARKDOWN_PYTHON", sys.executable),
                            os.path.join(ROOT, "cmake", "player_readme.py"), "--version", VERSION,
                            os.path.join(ROOT, "README.md"), output], check=True, timeout=60)
            with open(output, "rb") as handle:
                self.assertEqual(self.files["README.txt"], handle.read())

    def test_version_resource_carries_the_cmake_version(self):
        fixed, strings = PortableExecutable(self.files["quelmudp.exe"]).version_info()
        words = tuple(int(part) for part in VERSION.split(".")) + (0,)
        self.assertEqual(fixed, {"file": words, "product": words})
        for key, expected in (("FileVersion", VERSION), ("ProductVersion", VERSION),
                              ("ProductName", "QUELM TCP/IP bridge"), ("FileDescription", "QUELM TCP/IP bridge"),
                              ("OriginalFilename", "quelmudp.exe"), ("InternalName", "quelmudp"),
                              ("CompanyName", "the quelmudp developers")):
            with self.subTest(key=key):
                self.assertEqual(strings.get(key), expected)
        self.assertRegex(strings.get("LegalCopyright", ""), r"^Copyright \(c\) 2026 the quelmudp developers")

    def test_programs_ask_for_windows_xp_and_import_only_what_it_has(self):
        for name, subsystem in (("quelmudp.exe", SUBSYSTEM_GUI), ("quelmctl.exe", SUBSYSTEM_CONSOLE)):
            with self.subTest(program=name):
                program = PortableExecutable(self.files[name])
                self.assertEqual((program.machine, program.magic), (IMAGE_FILE_MACHINE_I386, PE32), "32-bit")
                self.assertEqual(program.subsystem, subsystem)
                self.assertEqual(program.os_version, (5, 1))
                self.assertEqual(program.subsystem_version, (5, 1))
                imports = program.imports()
                self.assertIn("KERNEL32.DLL", imports)
                unknown = {dll: sorted(functions - XP_IMPORTS.get(dll, set()))
                           for dll, functions in imports.items() if functions - XP_IMPORTS.get(dll, set())}
                self.assertEqual(unknown, {}, "imports outside the list of what Windows XP exports")


# --- The Debian package ----------------------------------------------------------------------

def debian_reason():
    if VERSION is None:
        return "needs a configured Linux build (QUELM_BUILD)"
    if cmake_cache(BUILD, "CMAKE_SYSTEM_NAME") not in (None, "Linux") or cmake_cache(BUILD, "QUELM_SANITIZE"):
        return "needs the plain Linux build"
    for tool in ("dpkg-deb", "dpkg-shlibdeps"):
        if shutil.which(tool) is None:
            return "needs %s (dpkg-dev)" % tool
    return None


@functools.lru_cache(maxsize=None)
def debian_package():
    architecture = subprocess.run(["dpkg", "--print-architecture"], stdout=subprocess.PIPE, text=True,
                                  check=True).stdout.strip()
    package(BUILD, "linux")
    return os.path.join(BUILD, "quelmudp_%s_%s.deb" % (VERSION, architecture))


def lua_plugins():
    """Where Wireshark loads Lua plugins from, as tshark tells; Debian's path when it cannot."""
    if shutil.which("tshark"):
        folders = subprocess.run(["tshark", "-G", "folders"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                 text=True, timeout=60).stdout
        for line in folders.splitlines():
            if line.startswith("Global Lua Plugins:"):
                return line.split(":", 1)[1].strip()
    multiarch = subprocess.run(["dpkg-architecture", "-qDEB_HOST_MULTIARCH"], stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, text=True).stdout.strip()
    return "/usr/lib/%s/wireshark/plugins" % multiarch


def package_files():
    """Every file the package installs, and nothing else."""
    return ["/usr/bin/quelmudp", "/usr/bin/quelmctl",
            "/usr/share/man/man6/quelmudp.6.gz", "/usr/share/man/man1/quelmctl.1.gz",
            lua_plugins() + "/quelm.lua",
            "/usr/share/doc/quelmudp/copyright", "/usr/share/doc/quelmudp/changelog.gz",
            "/usr/share/doc/quelmudp/README.gz"]


@unittest.skipIf(debian_reason(), debian_reason())
class DebianPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.path = debian_package()

    def field(self, name):
        return subprocess.run(["dpkg-deb", "-f", self.path, name], stdout=subprocess.PIPE, text=True,
                              check=True).stdout.strip()

    def test_control_fields(self):
        for name, check in (("Package", lambda v: v == "quelmudp"), ("Version", lambda v: v == VERSION),
                            ("Architecture", lambda v: v == "amd64"),
                            ("Depends", lambda v: re.search(r"\blibc6 \(>= [\d.]+\)", v)),
                            # wine alone is met by wine64, which cannot run the 32-bit game.
                            ("Recommends", lambda v: [g.strip() for g in v.split(",")] == ["wine", "wine32"]),
                            ("Suggests", lambda v: "tshark" in v and "wireshark" in v),
                            ("Maintainer", lambda v: re.fullmatch(r".+ <[^@ ]+@[^@ ]+>", v)),
                            ("Description", lambda v: "\n ." in v and "FDE.BIN" in v)):
            with self.subTest(field=name):
                value = self.field(name)
                self.assertTrue(check(value), "%s: %r" % (name, value))

    def test_files_modes_and_owners(self):
        listing = subprocess.run(["dpkg-deb", "-c", self.path], stdout=subprocess.PIPE, text=True, check=True).stdout
        entries = {}
        for line in listing.splitlines():
            mode, owner, _, _, _, path = line.split(None, 5)
            entries[path[1:]] = (mode, owner)
        files = {path: entry for path, entry in entries.items() if not entry[0].startswith("d")}
        self.assertEqual(sorted(files), sorted(package_files()))
        for path, (mode, owner) in entries.items():
            with self.subTest(path=path):
                self.assertEqual(owner, "root/root")
                executable = mode.startswith("d") or path.startswith("/usr/bin/")
                self.assertEqual(mode[1:], "rwxr-xr-x" if executable else "rw-r--r--")

    def test_documents_carry_the_version_and_the_licence(self):
        contents = subprocess.run(["dpkg-deb", "--fsys-tarfile", self.path], stdout=subprocess.PIPE, check=True).stdout
        with tarfile.open(fileobj=io.BytesIO(contents)) as tree:
            def read(path):
                return tree.extractfile("." + path).read()
            for page, section in (("quelmudp", 6), ("quelmctl", 1)):
                with self.subTest(page=page):
                    text = gzip.decompress(read("/usr/share/man/man%d/%s.%d.gz" % (section, page, section))).decode()
                    self.assertIn('.TH %s %d ' % (page.upper(), section), text)
                    self.assertIn('"quelmudp %s"' % VERSION, text)
                    for heading in ("SYNOPSIS", "DESCRIPTION", "EXIT STATUS", "ENVIRONMENT", "FILES", "SEE ALSO"):
                        self.assertIn(".SH " + heading, text)
                    self.assertNotIn("@", text.replace("quelmudp@", ""), "a variable left unset")
            readme = gzip.decompress(read("/usr/share/doc/quelmudp/README.gz")).decode("ascii")
            self.assertTrue(readme.startswith("quelmudp %s\n" % VERSION))
            self.assertNotIn("\r", readme)
            for sentence in ("sudo apt install wine32:i386", "[network]\n       open_router_port = yes\n",
                             "Opening a Command Prompt in the game's folder"):
                self.assertIn(sentence, readme)
            changelog = gzip.decompress(read("/usr/share/doc/quelmudp/changelog.gz")).decode()
            self.assertTrue(changelog.startswith("quelmudp (%s) " % VERSION))
            copyright_ = read("/usr/share/doc/quelmudp/copyright").decode()
            self.assertTrue(copyright_.startswith("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"))
            self.assertIn("\nLicense: Expat\n Permission is hereby granted", copyright_)
            self.assertIn("\n .\n THE SOFTWARE IS PROVIDED", copyright_)

    @unittest.skipIf(shutil.which("lintian") is None, "needs lintian")
    def test_lintian_finds_no_error(self):
        done = subprocess.run(["lintian", "--pedantic", "--display-info", self.path], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, timeout=600)
        tags = [line for line in done.stdout.splitlines() if re.match(r"^[EWIPX]: ", line)]
        if tags:
            print("\nlintian:\n  " + "\n  ".join(tags), file=sys.stderr)
        self.assertEqual([tag for tag in tags if tag.startswith("E: ")], [])


class ThrowawayRoot:
    """The machine's / seen through an overlay, in a mount namespace of its own held by one
    process; every change lands in a tmpfs that only that namespace sees, and goes with it.
    Commands run inside through nsenter, in the holder's root and working directory (/game).
    `deb` is copied into the root's /tmp; each (outside, inside) folder of `binds` is seen at
    `inside` as it is, writes included (a cache that outlives the root, an X server's sockets)."""

    SCRIPT = r"""
set -e
mount -t tmpfs -o mode=0755 quelm-package "$1"
mkdir "$1/upper" "$1/work" "$1/root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$1/upper,workdir=$1/work" "$1/root"
mount -t proc proc "$1/root/proc"
mount --rbind /dev "$1/root/dev"
mount -t tmpfs tmpfs "$1/root/tmp"
mkdir -p "$1/root/game"
if [ -n "$2" ]; then cp "$2" "$1/root/tmp/"; fi
base=$1
shift 2
while [ $# -gt 0 ]; do
  mkdir -p "$base/root$2"
  mount --bind "$1" "$base/root$2"
  shift 2
done
cd "$base/root"
exec chroot . sh -c 'cd /game && echo ready && exec sleep 3600'
"""

    def __init__(self, deb=None, binds=()):
        self.base = lab.scratch_directory()
        folders = [path for pair in binds for path in pair]
        self.holder = lab.start(["unshare", "--mount", "--propagation", "private", "sh", "-c", self.SCRIPT,
                                 "sh", self.base, deb or ""] + folders,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        ready = select.select([self.holder.stdout], [], [], 30)[0] and self.holder.stdout.readline()
        if ready != b"ready\n":
            self.holder.kill()
            raise RuntimeError("no throw-away root: %s" % self.holder.stderr.read().decode(errors="replace"))
        self.namespace = os.readlink("/proc/%d/ns/mnt" % self.holder.pid)

    def command(self, *command, net=None):
        prefix = ["nsenter", "--target", str(self.holder.pid), "--mount", "--root", "--wd"]
        if net:
            prefix.append("--net=/run/netns/" + net)
        return prefix + ["env", "DEBIAN_FRONTEND=noninteractive", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"] + list(command)

    def run(self, *command, check=True, timeout=300):
        return lab.run(*self.command(*command), check=check, timeout=timeout)

    def path(self, inside):
        """`inside` as the test sees it from the machine's own namespace."""
        return "/proc/%d/root%s" % (self.holder.pid, inside)

    def processes(self):
        """The processes in the root's namespace other than its holder."""
        found = []
        for entry in os.listdir("/proc"):
            if entry.isdigit() and int(entry) != self.holder.pid:
                try:
                    if os.readlink("/proc/%s/ns/mnt" % entry) == self.namespace:
                        found.append(int(entry))
                except OSError:
                    pass
        return found

    def close(self):
        for pid in self.processes():
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        self.holder.kill()
        self.holder.wait(timeout=10)
        for pipe in (self.holder.stdout, self.holder.stderr):
            pipe.close()


def throwaway_reason():
    reason = debian_reason() or lab.need_root()
    if reason:
        return reason
    for tool in ("unshare", "nsenter", "apt-get", "chroot"):
        if shutil.which(tool) is None:
            return "needs %s" % tool
    if installed_here():
        return "quelmudp is installed on this machine, so the test could not tell that it leaves nothing"
    return None


@unittest.skipIf(throwaway_reason(), throwaway_reason())
class InstalledPackage(unittest.TestCase):
    def tearDown(self):
        lab.cleanup()

    def test_install_use_and_purge_in_a_throwaway_root(self):
        deb = debian_package()
        files = package_files()
        root = ThrowawayRoot(deb)
        try:
            self.installed_and_purged(root, os.path.basename(deb), files)
        finally:
            root.close()
        self.assertIsNone(installed_here(), "the machine's own dpkg knows nothing of quelmudp")
        for path in files:
            self.assertFalse(os.path.lexists(path), path + " on the machine's own /")

    def installed_and_purged(self, root, deb, files):
        done = root.run("apt-get", "install", "-y", "-q", "--no-install-recommends", "/tmp/" + deb, check=False)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(root.run("dpkg-query", "-W", "-f=${Status} ${Version}", "quelmudp").stdout,
                         "install ok installed " + VERSION)
        for path in files:
            self.assertTrue(os.path.isfile(root.path(path)), path)
        self.assertEqual(root.run("quelmctl", "--version").stdout, "quelmctl %s\n" % VERSION)

        for section, page in ((6, "quelmudp"), (1, "quelmctl")):
            with self.subTest(manual=page):
                self.assertEqual(root.run("man", "-w", str(section), page).stdout.strip(),
                                 "/usr/share/man/man%d/%s.%d.gz" % (section, page, section))
                shown = lab.run(*root.command("env", "MANWIDTH=80", "man", "--warnings", "-P", "cat",
                                              str(section), page))
                self.assertEqual(shown.stderr, "", "man's warnings")
                self.assertIn("quelmudp %s" % VERSION, shown.stdout)

        if shutil.which("tshark"):
            with self.subTest(dissector="tshark"):
                plugins = root.run("tshark", "-G", "plugins").stdout
                self.assertRegex(plugins, r"(?m)^quelm\.lua\s.*\s%s$" % re.escape(files[4]))
                self.assertRegex(root.run("tshark", "-G", "protocols").stdout, r"(?m)^QUELM bridge datagram\tQUELM\tquelm$")

        self.bridge_on_a_host(root)

        done = root.run("apt-get", "purge", "-y", "-q", "quelmudp", check=False)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertNotEqual(root.run("dpkg-query", "-W", "quelmudp", check=False).returncode, 0)
        for path in files + ["/usr/share/doc/quelmudp"]:
            self.assertFalse(os.path.lexists(root.path(path)), path + " after the purge")

    def bridge_on_a_host(self, root):
        """The installed bridge on a host of its own, with the installed quelmctl as its game:
        it starts, reports its address, launches the game, and the quit command ends it."""
        _, (host,) = lab.lan(1)
        address = host.addresses[0]
        root.run("ln", "-s", "/usr/bin/quelmctl", "/game/quelm.exe")
        directory = lab.scratch_directory()
        with open(os.path.join(directory, "out"), "wb") as out, open(os.path.join(directory, "err"), "wb") as err:
            bridge = lab.start(root.command("/usr/bin/quelmudp", "-x", net=host.namespace),
                               stdout=out, stderr=err, stdin=subprocess.DEVNULL)

        def output(name):
            with open(os.path.join(directory, name), errors="replace") as handle:
                return handle.read()

        def lines():
            return output("out").splitlines()
        games = lambda: [line for line in lines() if line.startswith("game: start")]  # noqa: E731
        mailbox = lab.mailbox_in(root.path("/game"))
        try:
            self.assertTrue(lab.wait_for(games, 10), output("out") + output("err"))
            status = [line for line in lines() if not line.startswith(("Title: ", "game: "))]
            self.assertEqual(status, ["Start WinSock: Ok.", "Local host name : " + socket.gethostname(),
                                      "Local IP address: " + address, HYPHENS, "Running QUELM..."])
            self.assertEqual(games()[0].split()[2:], ["-tcpip", "-tcprate20", "-x"])
            self.assertEqual(mailbox.addresses(), [address])
            mailbox.command(CMD_QUIT)
            self.assertEqual(bridge.wait(timeout=5), 0)
            self.assertTrue(lab.wait_for(lambda: root.processes() == [], 3), "the game ended with the bridge")
            self.assertEqual(output("err"), "")
        finally:
            mailbox.close()


if __name__ == "__main__":
    lab.main()
