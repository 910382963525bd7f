"""bench/soak/plan.py: what every part of the soak goes by: its network and slots, the shaping,
the phases' lengths, a rejoin's goal, and the soak's clock and log."""

import datetime
import os
import time

import lab
from protocol.wire import kConnectWaitMs, kSearchWaitMs, kTickSleepMs


HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))   # bench/
ROOT = lab.ROOT

RATE = 72                  # frames a second, each game
NETWORK = "198.18.80"
SERVER_OCTET = 1
STRANGER_OCTET = 99
SHAPED = (5, 1, 25, 10)    # loss %, duplication %, delay ms, jitter ms
BURST_LOSS = 30
HOLD_S = 0.25              # games held this long at every count: longer than any frame's way
# A rejoin's goal, after its new game's start (its first command in the mailbox): one search and
# one connect, each answered within its wait, and a tick for each of the search, the connect and
# the first frame to be read, and one for the server to store that frame.
REJOIN_TICKS = 4
REJOIN_AFTER_START_S = (kSearchWaitMs + kConnectWaitMs + REJOIN_TICKS * kTickSleepMs) / 1000.0
SAMPLE_EVERY_S = 10
BUILD_SANITIZE = os.environ.get("QUELM_BUILD_SANITIZE", os.path.join(ROOT, "build", "sanitize"))
SANITIZED_SLOT = 7
WINDOWS_SLOT = 8
# One Linux client plays from a home behind a router (lab.nat) whose public address is on
# the segment where the client's own would be; it takes part in every fault like the others.
HOME_SLOT = 3
HOME_NETWORK = "198.18.81"
HOME_OCTET = 2
LOG_SETTINGS = "[log]\nfile = quelmudp.log\n"
# With --logs every bridge writes its log, and what each bridge and its game said is kept here
# (the namespaces' folders go at the cleanup): <label>.log, and <label>.out for each start.
LOGS_FOLDER = os.path.join(ROOT, "build", "soak", "logs")


class Phases:
    """The phases' lengths in seconds, and the churn's rhythm."""

    def __init__(self, minutes, quick):
        if quick:
            self.lengths = [("clean", 12), ("shaped", 15), ("bursts", 20), ("churn", 50), ("flood", 15),
                            ("clean again", 10)]
            self.burst_every, self.burst_for = 10, 4
            self.churn_every, self.sleep_for = 10, 11
        else:
            scale = minutes / 20.0
            self.lengths = [(name, round(minutes_ * 60 * scale)) for name, minutes_ in
                            (("clean", 2), ("shaped", 3), ("bursts", 4), ("churn", 5), ("flood", 4),
                             ("clean again", 2))]
            self.burst_every, self.burst_for = 30, 5
            self.churn_every, self.sleep_for = 20, 15
        self.interface_down_for = 3
        self.address_away_for = 2
        # A mapping of the home router outlives every pause a fault makes: a server sends
        # nothing to a client it has not heard from for a while, so a sleeping client's mapping
        # is used by nobody until it wakes.
        self.mapping_idle = 4 * max(self.sleep_for, self.interface_down_for, self.address_away_for)


def now():
    return time.monotonic()


def log(text):
    # With the bridges' logs kept, the wall clock too: their lines are stamped with it.
    clock = datetime.datetime.now().strftime(" %H:%M:%S.%f")[:-3] if LOGS else ""
    print("[%6.1f s%s] %s" % (now() - STARTED, clock, text), flush=True)


STARTED = now()
LOGS = False               # --logs: every bridge's log on, and kept in LOGS_FOLDER
