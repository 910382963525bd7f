"""bench/quelmbench/plan.py: what every part of the bench goes by: the goals, ports and bounds,
the bench's clock and log, and the summary of a list of samples."""

import os
import sys
import time

from lab.stats import quantile
from protocol.wire import GAME_PORT


HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))   # bench/
SYSTRACE = os.path.join(HERE, "systrace.py")

CLIENTS = 8

GOAL_TICK_SLACK_MS = 0.3
GOAL_OWN_SHARE_P99_MS = 0.5
# The machine moves the absolute CPU figures more than the bridge does, so they are shown beside
# these old bounds, and the goals are the ratios to a floor measured at the same moment.
GOAL_IDLE_CPU = 0.5         # % of one core
GOAL_SERVE72_CPU = 2.0      # % of one core
GOAL_IDLE_VS_FLOOR = 1.2    # idle bridge / bench/floor.c making the same system calls
GOAL_SERVE72_VS_FLOOR = 1.3
GOAL_HWM_KIB = 4096
GOAL_ALLOCS = 0

QUIET_CORES = 0.2           # the machine counts as quiet below this many cores in use
UNDER_BOUND = 0.9           # a flood step counts as under the intake bound up to 90% of it
COMMAND_SPACING = 0.013     # s: the least time between two commands to one mailbox
FLOOR_PORT = GAME_PORT + 1  # the plain-socket pair listens here, beside the bridge's port
SYSCALL_FLOOR_PORT = GAME_PORT + 2   # bench/floor.c serves and its clients listen here
FRAME_MARK = 0xF1           # first byte of the plain-socket datagrams
LOG_FILE = "quelmudp.log"   # the logging server's log, in its directory (its current directory)
LOG_SETTINGS = "[log]\nfile = %s\n" % LOG_FILE
LOG_KEPT_LINES = 80         # the phase's log lines kept in the JSON, to be read

STARTED = time.monotonic()


def log(text):
    sys.stderr.write("[bench %7.1fs] %s\n" % (time.monotonic() - STARTED, text))
    sys.stderr.flush()


def rounded(values):
    """Samples for the JSON, in ms to the microsecond."""
    return [round(v, 3) for v in values]


def summary(values):
    """Median, 99th percentile, max, min and count of a list of milliseconds."""
    if not values:
        return {"n": 0}
    return {"n": len(values), "median": quantile(values, 0.5), "p99": quantile(values, 0.99),
            "max": max(values), "min": min(values), "mean": sum(values) / len(values)}
