"""How a test file ends: its cases run as unittest runs them, then the exit status tells ctest
whether they all ran here.

    0     every case ran and passed
    1     a case failed or raised
    77    nothing failed, but a case was not run for want of something here (root, Wine, a
          package, an emulator): ctest shows the test as Skipped
          (SKIP_RETURN_CODE in tests/CMakeLists.txt)

Every skipped case is printed at the end, one line each with its reason, so that a log of the
run says what was not run and why.

Each namespace test has an entry in the plain Linux build's ctest and one in the sanitized
build's, and both entries run the same Windows build under Wine. So the Windows bridge is played
in the plain build's entry alone: a case marked windows_case is left out of the sanitized
build's suite (not skipped: nothing is missing there), builds() leaves "windows" out of a case's
rows there, and where a case plays the Windows bridge in one role when Wine runs, plays_windows()
says false there and the case plays its Linux bridge in that role.
"""
import os
import sys
import unittest

from lab.hosts import BUILD
from lab.wine import need_wine

SKIPPED = 77  # automake's and ctest's customary code for "not run here"
_WINDOWS_CASE = "_quelm_windows_case"  # the mark windows_case leaves on a case or a class


def sanitized_build():
    """Whether the Linux build under test (QUELM_BUILD) is the sanitized one."""
    try:
        with open(os.path.join(BUILD, "CMakeCache.txt")) as handle:
            return any(line.startswith("QUELM_SANITIZE:STRING=") and line.strip().split("=", 1)[1]
                       for line in handle)
    except OSError:
        return False


def builds():
    """The builds whose bridge a case plays row by row: the Windows build's row in the plain
    build's entry only."""
    return ("linux",) if sanitized_build() else ("linux", "windows")


def plays_windows():
    """Whether a case that can play either bridge in a role plays the Windows one: where Wine runs,
    in the plain build's entry."""
    return "windows" in builds() and need_wine() is None


def windows_case(case):
    """Marks a test method or class that plays the Windows bridge under Wine: it is skipped where
    Wine cannot run, and the sanitized build's entry leaves it out."""
    case = unittest.skipIf(need_wine(), need_wine())(case)
    setattr(case, _WINDOWS_CASE, True)
    return case


class _Loader(unittest.TestLoader):
    """unittest's loader, leaving windows_case's cases out of the sanitized build's entry."""

    def getTestCaseNames(self, case_class):
        names = super().getTestCaseNames(case_class)
        if not sanitized_build():
            return names
        if getattr(case_class, _WINDOWS_CASE, False):
            return []
        return [name for name in names if not getattr(getattr(case_class, name), _WINDOWS_CASE, False)]


def main():
    """Runs the calling file's cases (its command line as unittest.main reads it) and exits as
    above. A case that only another ctest entry should play is left out of the suite (see
    windows_case, or the file's load_tests), never skipped: a skip means this machine lacks
    something."""
    result = unittest.main(module="__main__", exit=False, testLoader=_Loader()).result
    for case, reason in result.skipped:
        print("not run here: %s: %s" % (case.id(), " ".join(reason.split())), file=sys.stderr)
    if not result.wasSuccessful():
        sys.exit(1)
    sys.exit(SKIPPED if result.skipped else 0)
