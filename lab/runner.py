"""How a test file ends: its cases run as unittest runs them, then the exit status tells ctest
whether they all ran here.

    0     every case ran and passed
    1     a case failed or raised
    77    nothing failed, but a case was not run for want of something here (root, Wine, a
          package, an emulator): ctest shows the test as Skipped
          (SKIP_RETURN_CODE in tests/CMakeLists.txt)

Every skipped case is printed at the end, one line each with its reason, so that a log of the
run says what was not run and why.
"""
import sys
import unittest

SKIPPED = 77  # automake's and ctest's customary code for "not run here"


def main():
    """Runs the calling file's cases (its command line as unittest.main reads it) and exits as
    above. A case that only another ctest entry should play is left out of the suite (the file's
    load_tests), never skipped: a skip means this machine lacks something."""
    result = unittest.main(module="__main__", exit=False).result
    for case, reason in result.skipped:
        print("not run here: %s: %s" % (case.id(), " ".join(reason.split())), file=sys.stderr)
    if not result.wasSuccessful():
        sys.exit(1)
    sys.exit(SKIPPED if result.skipped else 0)
