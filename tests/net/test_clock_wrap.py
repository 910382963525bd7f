"""Real bridges across the wrap of their 32-bit millisecond clock, which comes every 49.7 days
of a host's uptime: a server and two clients run with their clocks moved (by libfaketime, from
outside the program) to a few seconds before the wrap. The live client is served on through
it, and a client that falls silent just before the wrap leaves the server's live window 10 s
after its last frame, not sooner and not never."""
import os
import time
import unittest

import lab
from protocol.game_mailbox import SILENT_CLIENT_FRAME, client_frame
from protocol.wire import CMD_CLIENT_FRAME, EVT_SERVER_FRAME

FAKETIME_LIBRARY = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1"
WRAP = 1 << 32
LEAD_S = 14         # the clocks read this long before the wrap when the bridges start
LIVE_S = 10.0       # a peer silent for longer is sent nothing more


def wrap_offset(lead_s):
    """A whole-second offset for libfaketime, which moves CLOCK_MONOTONIC to the real time
    plus the offset, so that the bridge's milliseconds wrap about `lead_s` from now; and the
    moment of the wrap on time.monotonic()'s scale."""
    now_ms = int(time.time() * 1000)
    offset_s = ((WRAP - lead_s * 1000 - now_ms) % WRAP) // 1000
    until_wrap_ms = WRAP - (now_ms + offset_s * 1000) % WRAP
    return offset_s, time.monotonic() + until_wrap_ms / 1000


class WrappingBridge(lab.Bridge):
    def __init__(self, host, offset_s):
        super().__init__(host, game=False)
        self.offset_s = offset_s

    def command(self):
        # A sanitized bridge wants its runtime first among the libraries; the clock's comes
        # before it here, which changes nothing that the sanitizers look at.
        return ["env", "FAKETIME=+%ds" % self.offset_s, "LD_PRELOAD=" + FAKETIME_LIBRARY,
                "ASAN_OPTIONS=verify_asan_link_order=0"] + super().command()


def need_faketime():
    return lab.need_root() or (None if os.path.exists(FAKETIME_LIBRARY) else "needs libfaketime (Debian)")


@unittest.skipIf(need_faketime(), need_faketime())
class ClockWrap(unittest.TestCase):
    def tearDown(self):
        lab.cleanup()

    def test_live_peers_are_served_across_the_wrap_and_a_silent_one_leaves_on_time(self):
        _, (server_host, live_host, silent_host) = lab.lan(3)
        server_address = server_host.addresses[0]
        offset_s, wrap_at = wrap_offset(LEAD_S)
        server, live, silent = bridges = [WrappingBridge(h, offset_s) for h in (server_host, live_host, silent_host)]
        lab.start_all(bridges)
        stops = [lab.serve(server, limit=1000)]
        try:
            lab.play(self, live, server, server_address, 1)
            lab.play(self, silent, server, server_address, 2)
            stops.append(lab.frame_writer(live.mailbox, CMD_CLIENT_FRAME, lambda n: client_frame(n, 1),
                                          period=0.05, limit=1000))
            # The silent client's last frame goes out about 4 s before the wrap; from then on
            # its bridge sends nothing but still hands the game whatever the server sends.
            silent_frames = lab.frame_writer(silent.mailbox, CMD_CLIENT_FRAME, lambda n: client_frame(n, 2),
                                             period=0.05, limit=1000)
            self.assertGreater(wrap_at - time.monotonic(), 5.0, "the set-up took too long to fall before the wrap")
            time.sleep(max(0.0, wrap_at - 4.0 - time.monotonic()))
            silent_frames()
            silent.mailbox.command(CMD_CLIENT_FRAME, SILENT_CLIENT_FRAME)
            silenced_at = time.monotonic()

            live_arrivals, silent_arrivals = [], []
            seqs = {live: live.mailbox.event()[0], silent: silent.mailbox.event()[0]}
            end = silenced_at + LIVE_S + 4.0
            while time.monotonic() < end:
                now = time.monotonic()
                for bridge, arrivals in ((live, live_arrivals), (silent, silent_arrivals)):
                    event = bridge.mailbox.event()
                    if event[0] != seqs[bridge] and event[1] == EVT_SERVER_FRAME:
                        seqs[bridge] = event[0]
                        arrivals.append(now)
                time.sleep(0.005)
        finally:
            for stop in stops:
                stop()
        self.assertLess(silenced_at, wrap_at)
        self.assertGreater(silenced_at + LIVE_S, wrap_at, "the silent peer's window ends after the wrap")
        # The live client: served all along, through the wrap, at the server game's 20 a second.
        gaps = [b - a for a, b in zip(live_arrivals, live_arrivals[1:])]
        self.assertTrue(live_arrivals and live_arrivals[0] < wrap_at < live_arrivals[-1])
        self.assertLess(max(gaps), 0.5, "the live client was served without a pause across the wrap")
        # The silent client: served until its window closes, 10 s after its last frame.
        self.assertTrue(silent_arrivals, "the silent client was served at first")
        served_for = silent_arrivals[-1] - silenced_at
        self.assertGreater(served_for, LIVE_S - 0.5, "left the live window early")
        self.assertLess(served_for, LIVE_S + 0.5, "stayed in the live window")


if __name__ == "__main__":
    lab.main()
