"""How a test file ends: its cases run as unittest runs them, then the exit status tells ctest
whether they all ran here.

    0     every case ran and passed, or skipped only by design (another ctest entry plays it)
    1     a case failed or raised
    77    nothing failed, but a case was not run for want of something here (root, Wine, a
          package, an emulator, a boot that did not come): ctest shows the test as Skipped
          (SKIP_RETURN_CODE in tests/CMakeLists.txt)

Every skipped case is printed at the end, one line each with its reason, so that a log of the
run says what was not run and why.
"""
import sys
import unittest

SKIPPED = 77  # automake's and ctest's customary code for "not run here"


def skip_lines(result, design):
    """The end's lines for `result`'s skips, and whether any was for want of something here.
    A skip is by design when its reason begins with one of `design`."""
    lines, wanting = [], False
    for case, reason in result.skipped:
        by_design = any(reason.startswith(prefix) for prefix in design)
        wanting = wanting or not by_design
        lines.append("%s: %s: %s" % ("skipped by design" if by_design else "not run here", case.id(),
                                     " ".join(reason.split())))
    return lines, wanting


def main(design=()):
    """Runs the calling file's cases (its command line as unittest.main reads it) and exits as
    above. `design` lists the beginnings of the reasons that skip a case by design in some build."""
    result = unittest.main(module="__main__", exit=False).result
    lines, wanting = skip_lines(result, design)
    for line in lines:
        print(line, file=sys.stderr)
    if not result.wasSuccessful():
        sys.exit(1)
    sys.exit(SKIPPED if wanting else 0)
