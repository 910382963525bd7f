"""The Linux build uses no Debian package that tools/install-deps.sh does not install.

A fresh machine has only what that script installs, so a header or library of any other package
stops its first build (`fatal error: miniupnpc/miniupnpc.h: No such file or directory`), while
every machine that had the package already builds on. This reads what the build really used:
every file each object included (Ninja's dependency log, `ninja -t deps`) and every library
linked by name or path (the link edges of build.ninja), maps each system file to its package
with one `dpkg -S`, and requires that package to be on the script's list or to come in through
the Depends of a package on it, recursively (libc6-dev and libstdc++-12-dev come with g++).

    QUELM_BUILD=build/linux PYTHONPATH=. python3 tests/build_packages_test.py -v

Needs dpkg, and a Linux build made with Ninja (the presets); skips (exit 77) without dpkg.
"""
import os
import re
import shutil
import subprocess
import tempfile
import unittest
from unittest import mock

from lab.runner import main

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(os.environ.get("QUELM_BUILD", os.path.join(ROOT, "build", "linux")))
INSTALL_SCRIPT = os.path.join(ROOT, "tools", "install-deps.sh")


def install_list():
    """The packages tools/install-deps.sh installs, in its order, as it prints them itself."""
    done = subprocess.run(["bash", INSTALL_SCRIPT, "--list"], capture_output=True, text=True, timeout=30, check=True)
    return done.stdout.split()


def cache_value(name):
    with open(os.path.join(BUILD, "CMakeCache.txt")) as cache:
        for line in cache:
            if line.startswith(name + ":"):
                return line.split("=", 1)[1].strip()
    return None


def own_file(path):
    """Whether `path` is the project's own (its sources, or what its build generated)."""
    return any(os.path.commonpath([path, top]) == top for top in (ROOT, BUILD))


def build_edges():
    """[(first output, {variable: value})] of every edge of build.ninja, in its order."""
    edges = []
    with open(os.path.join(BUILD, "build.ninja")) as build:
        for line in build:
            if line.startswith("build "):
                outputs = line[len("build "):].split(":", 1)[0].split()
                edges.append((outputs[0] if outputs else "", {}))
            elif line.startswith("  ") and " = " in line and edges:
                key, value = line.strip().split(" = ", 1)
                edges[-1][1][key] = value
    return edges


def included_files(ninja, outputs):
    """{system file: "SOURCE includes"}, naming the first source that included it, from Ninja's
    dependency log. Only the objects of the build as it is now count: the log may still hold an
    object whose source has since left the build."""
    done = subprocess.run([ninja, "-C", BUILD, "-t", "deps"], capture_output=True, text=True, timeout=60, check=True)
    used, source, counted = {}, None, False
    for line in done.stdout.splitlines():
        if not line.strip():
            continue
        if not line[0].isspace():
            # "OBJECT: #deps N, ..."; the object's first dependency is its source file.
            source, counted = None, line.split(": #deps", 1)[0] in outputs
            continue
        if not counted:
            continue
        path = os.path.normpath(os.path.join(BUILD, line.strip()))
        if source is None:
            source = os.path.relpath(path, ROOT)
        if not own_file(path):
            used.setdefault(path, source + " includes")
    return used


def library_file(name, directories, compiler):
    """The file the linker takes for -l`name`: the -L folders first, then the compiler's own."""
    for directory in directories:
        for candidate in ("lib%s.so" % name, "lib%s.a" % name):
            if os.path.exists(os.path.join(directory, candidate)):
                return os.path.normpath(os.path.join(directory, candidate))
    for candidate in ("lib%s.so" % name, "lib%s.a" % name):
        found = subprocess.run([compiler, "-print-file-name=" + candidate], capture_output=True, text=True,
                               timeout=30).stdout.strip()
        if os.path.isabs(found) and os.path.exists(found):
            return os.path.normpath(found)
    return None


def linked_files(edges, compiler):
    """({system library file: "TARGET links"}, [-l names no library answers]), from the link
    edges' LINK_LIBRARIES and LINK_PATH."""
    used, unresolved = {}, []
    for target, edge in edges:
        directories = [token[2:] for token in edge.get("LINK_PATH", "").split() if token.startswith("-L")]
        for token in edge.get("LINK_LIBRARIES", "").split():
            if token.startswith("-l"):
                path = library_file(token[2:], directories, compiler)
                if path is None:
                    unresolved.append("%s links %s, which no library here answers" % (target, token))
                    continue
            elif os.path.isabs(token):
                path = os.path.normpath(token)
            else:
                continue     # the project's own archives, or a linker flag
            if not own_file(path):
                used.setdefault(path, target + " links")
    return used, unresolved


def usrmerge_twin(path):
    """The same file under the other name a merged /usr gives it (/lib/x and /usr/lib/x), where
    dpkg may know only one of the two."""
    for short in ("/lib", "/lib64", "/bin", "/sbin"):
        if path.startswith(short + "/"):
            return "/usr" + path
        if path.startswith("/usr" + short + "/"):
            return path[len("/usr"):]
    return None


def dpkg_owners(paths):
    """{path: {package}} for the paths dpkg knows, in as few calls as the command line allows."""
    owners = {}
    paths = sorted(paths)
    for first in range(0, len(paths), 500):
        done = subprocess.run(["dpkg", "-S"] + paths[first:first + 500], capture_output=True, text=True, timeout=60)
        for line in done.stdout.splitlines():
            if line.startswith("diversion ") or ": " not in line:
                continue
            packages, path = line.split(": ", 1)
            owners.setdefault(path, set()).update(p.strip().split(":")[0] for p in packages.split(","))
    return owners


def file_packages(paths):
    """{path: {package}} for every path; an empty set where no installed package has the file.
    A path dpkg does not know is tried again as the file it points to and by its merged-/usr twin."""
    owners = dpkg_owners(paths)
    others = {}
    for path in paths:
        if path not in owners:
            others[path] = [p for p in (os.path.realpath(path), usrmerge_twin(path),
                                        usrmerge_twin(os.path.realpath(path))) if p and p != path]
    again = dpkg_owners({p for names in others.values() for p in names})
    result = {}
    for path in paths:
        result[path] = set(owners.get(path, ()))
        for other in others.get(path, ()):
            result[path] |= again.get(other, set())
    return result


def depends_groups(field):
    """A Depends field as groups of alternatives, names only: "a (>= 1) | b:any, c" -> [[a, b], [c]]."""
    groups = []
    for group in field.split(","):
        names = [re.split(r"[\s(:]", alternative.strip(), maxsplit=1)[0] for alternative in group.split("|")]
        names = [name for name in names if name]
        if names:
            groups.append(names)
    return groups


def installed_packages():
    """({installed package: [groups of alternatives it depends on]}, {virtual name: [installed
    packages providing it]}), from one dpkg-query."""
    done = subprocess.run(["dpkg-query", "-W", "-f=${Package}\t${db:Status-Abbrev}\t${Provides}\t${Pre-Depends}\t"
                           "${Depends}\n"], capture_output=True, text=True, timeout=60, check=True)
    depends, provides = {}, {}
    for line in done.stdout.splitlines():
        name, status, provided, predepends, plain = (line.split("\t") + [""] * 5)[:5]
        if not status.startswith("ii"):
            continue
        depends.setdefault(name, []).extend(depends_groups(predepends) + depends_groups(plain))
        for virtual in depends_groups(provided):
            provides.setdefault(virtual[0], []).append(name)
    return depends, provides


def reached(listed, depends, provides):
    """Every installed package that installing `listed` brings: the listed ones and, recursively,
    what they depend on. Of a group of alternatives every installed one counts, as any of them
    may be what satisfied it; a virtual name counts as each installed package providing it."""
    seen, waiting = set(), [name for name in listed if name in depends]
    while waiting:
        name = waiting.pop()
        if name in seen:
            continue
        seen.add(name)
        for group in depends.get(name, ()):
            for alternative in group:
                if alternative in depends:
                    waiting.append(alternative)
                waiting.extend(provides.get(alternative, []))
    return seen


def unlisted(uses, packages, listed, depends, provides):
    """What the build uses beyond the list, as lines: for each package that the list neither names
    nor brings, a line naming it and then a line for each file of `uses` ({file: "WHO includes"})
    that comes from it; a line for each file that no installed package has. Empty when the build
    needs nothing else."""
    brought = reached(listed, depends, provides)
    missing, strays = {}, []
    for path in sorted(uses):
        owners = packages.get(path, set())
        if not owners:
            strays.append("%s %s, which no Debian package installed: a fresh machine has no such file"
                          % (uses[path], path))
        elif not owners & brought:
            missing.setdefault(" or ".join(sorted(owners)), []).append("    %s %s" % (uses[path], path))
    problems = []
    for package, lines in sorted(missing.items()):
        problems.append("%s: not installed by tools/install-deps.sh (add it to its list); the build uses %d "
                        "of its files:" % (package, len(lines)))
        problems += lines
    return problems + strays


class BuildPackages(unittest.TestCase):
    """What the Linux build in QUELM_BUILD included and linked, against the install list."""

    @classmethod
    def setUpClass(cls):
        if shutil.which("dpkg") is None or shutil.which("dpkg-query") is None:
            raise unittest.SkipTest("needs dpkg (a Debian system) to tell each file's package")
        ninja = cache_value("CMAKE_MAKE_PROGRAM")
        if not os.path.exists(os.path.join(BUILD, ".ninja_deps")) or not ninja:
            raise AssertionError("no Ninja dependency log in %s: build it with its preset first" % BUILD)
        edges = build_edges()
        cls.includes = included_files(ninja, {target for target, _ in edges})
        cls.links, cls.unresolved = linked_files(edges, cache_value("CMAKE_CXX_COMPILER") or "c++")
        cls.uses = dict(cls.links)
        for path, source in cls.includes.items():
            cls.uses.setdefault(path, source)
        cls.packages = file_packages(set(cls.uses))
        cls.listed = set(install_list())
        cls.depends, cls.provides = installed_packages()

    def test_every_system_file_of_the_build_comes_from_a_listed_package(self):
        problems = self.unresolved + unlisted(self.uses, self.packages, self.listed, self.depends, self.provides)
        if problems:
            self.fail("the build needs packages that a fresh machine lacks:\n" + "\n".join(problems))

    def test_the_build_was_read_whole(self):
        # An empty or misread log would pass the check above with nothing checked.
        self.assertTrue(any(path.endswith("/stdio.h") for path in self.includes), "no C library header read")
        self.assertTrue(any(user.startswith("platform/posix/") for user in self.includes.values()),
                        "nothing the platform layer included was read")
        self.assertTrue(any(os.path.basename(path).startswith("lib") for path in self.links),
                        "no system library on any link line")

    def test_each_package_the_build_needs_left_off_the_list_is_named(self):
        # For each listed package that alone brings some file of the build: without it, the check
        # names that package, so the next header of a package left off fails the same way.
        direct = set().union(*self.packages.values()) & self.listed
        for package in sorted(direct):
            rest = self.listed - {package}
            if package in reached(rest, self.depends, self.provides):
                continue     # another listed package brings it as well
            with self.subTest(package=package):
                problems = unlisted(self.uses, self.packages, rest, self.depends, self.provides)
                self.assertTrue(any(line.startswith(package + ": not installed") for line in problems), problems)

    def test_depends_fields_and_alternatives_bring_what_they_name(self):
        depends = {"g++": [["g++-12"]], "g++-12": [["libstdc++-12-dev"]],
                   "libstdc++-12-dev": [["libc6-dev"], ["libstdc++6"]], "libc6-dev": [["libc-dev-bin"]],
                   "libc-dev-bin": [], "libstdc++6": [], "tool": [["libfoo-dev", "libfoo-compat-dev"]],
                   "libfoo-dev": [], "awk-user": [["awk"]], "mawk": [], "lonely-dev": []}
        provides = {"awk": ["mawk"]}
        cases = [
            (["g++"], {"g++", "g++-12", "libstdc++-12-dev", "libc6-dev", "libc-dev-bin", "libstdc++6"}),
            (["tool"], {"tool", "libfoo-dev"}),          # the alternative not installed is left out
            (["awk-user"], {"awk-user", "mawk"}),        # a virtual name brings what provides it
            (["not-installed", "lonely-dev"], {"lonely-dev"}),
        ]
        for listed, expected in cases:
            with self.subTest(listed=listed):
                self.assertEqual(reached(listed, depends, provides), expected)
        self.assertEqual(depends_groups("libc6 (>= 2.34), perl:any, libfoo-dev (= 1.0) | libbar-dev:amd64, "),
                         [["libc6"], ["perl"], ["libfoo-dev", "libbar-dev"]])


FAKE_DPKG_QUERY = """#!/bin/sh
# dpkg-query -W -f=FORMAT PACKAGE, for a machine lacking the packages named in $FAKE_MISSING
for name in $FAKE_MISSING; do [ "$name" = "$3" ] && exit 1; done
printf 'install ok installed'
"""
FAKE_RECORDER = """#!/bin/sh
echo "$(basename "$0") $*" >>"$FAKE_CALLS"
"""
FAKE_ID = """#!/bin/sh
echo "${FAKE_UID:-0}"
"""


class InstallScript(unittest.TestCase):
    """tools/install-deps.sh installs only what is missing, and says what that is, on a machine
    whose dpkg-query, apt-get and id are stand-ins that record what they were asked."""

    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="quelm-install-deps-")
        self.addCleanup(shutil.rmtree, self.directory)
        bin_directory = os.path.join(self.directory, "bin")
        os.mkdir(bin_directory)
        for name, text in (("dpkg-query", FAKE_DPKG_QUERY), ("apt-get", FAKE_RECORDER), ("id", FAKE_ID)):
            with open(os.path.join(bin_directory, name), "w") as fake:
                fake.write(text)
            os.chmod(os.path.join(bin_directory, name), 0o755)
        self.calls = os.path.join(self.directory, "calls")
        self.environment = dict(os.environ, PATH=bin_directory + os.pathsep + os.environ.get("PATH", ""),
                                FAKE_CALLS=self.calls)
        self.listed = install_list()

    def run_script(self, missing, *arguments, uid=0):
        environment = dict(self.environment, FAKE_MISSING=" ".join(missing), FAKE_UID=str(uid))
        done = subprocess.run(["bash", INSTALL_SCRIPT] + list(arguments), capture_output=True, text=True,
                              timeout=30, env=environment)
        calls = []
        if os.path.exists(self.calls):
            with open(self.calls) as recorded:
                calls = recorded.read().splitlines()
            os.remove(self.calls)
        return done, calls

    def test_only_the_missing_packages_are_named_and_installed(self):
        cases = [[], [self.listed[0]], [self.listed[1], self.listed[-1]]]
        for missing in cases:
            with self.subTest(missing=missing):
                done, calls = self.run_script(missing, "--missing")
                self.assertEqual((done.returncode, done.stdout.split(), calls), (1 if missing else 0, missing, []))
                done, calls = self.run_script(missing)
                self.assertEqual(done.returncode, 0, done.stderr)
                if missing:
                    self.assertEqual(calls, ["apt-get update -q", "apt-get install -y -q --no-install-recommends "
                                             "-o DPkg::Lock::Timeout=300 " + " ".join(missing)])
                else:
                    self.assertEqual(calls, [], "nothing is installed when nothing is missing")
                done, calls = self.run_script(missing, uid=1000)
                self.assertEqual((done.returncode, calls), (1 if missing else 0, []))
                if missing:
                    self.assertIn("not installed here: %s; installing them needs root" % " ".join(missing),
                                  done.stderr)

    def test_the_list_is_printed_one_package_a_line_and_a_wrong_argument_refused(self):
        done, calls = self.run_script(self.listed[:1], "--list")
        self.assertEqual((done.returncode, calls), (0, []))
        self.assertEqual(done.stdout.splitlines(), self.listed)
        self.assertEqual(len(set(self.listed)), len(self.listed), "a package listed twice")
        self.assertIn("g++", self.listed)
        done, calls = self.run_script(self.listed[:1], "--lsit")
        self.assertEqual((done.returncode, calls), (2, []))
        self.assertIn("usage:", done.stderr)

    def test_the_demo_check_names_the_missing_packages(self):
        from tools import demo
        missing = [self.listed[0], self.listed[-1]]
        with mock.patch.dict(os.environ, self.environment, FAKE_MISSING=" ".join(missing)):
            self.assertEqual(demo.packages_missing(), missing)


if __name__ == "__main__":
    main()
