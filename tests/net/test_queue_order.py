"""A Linux bridge reads broadcasts and unicasts in the order they arrived, as one queue per
address, even though its layer keeps broadcasts on a socket of their own: what a drain
discards and what a serving tick answers depends on that order."""
import json
import subprocess
import unittest

import lab
from protocol.game_mailbox import server_frame
from protocol.wire import (CMD_SEARCH, CMD_SERVER_FRAME, EVT_FOUND, GAME_PORT, PKT_PING, PKT_SEARCH,
                           PKT_SEARCH_REPLY)

T = "QUELM for TCP/IP"

# A stranger on the server's network: a search broadcast and 8 pings numbered 0..7 in byte 1,
# the search 50 ms before the pings ("first") or after them ("last"), then "sent"; then it
# prints every datagram from the server that reaches its GAME_PORT in the next 1.5 s (its own
# broadcast comes back to it too, and is left out).
STRANGER = r"""
import json, socket, sys, time
target, port, order = sys.argv[1], int(sys.argv[2]), sys.argv[3]
listener = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("", port))
sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sender.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
if order == "first":
    sender.sendto(bytes([%d, 0]), ("255.255.255.255", port))
    time.sleep(0.05)
for number in range(8):
    sender.sendto(bytes([%d, number]), (target, port))
if order == "last":
    time.sleep(0.05)
    sender.sendto(bytes([%d, 0]), ("255.255.255.255", port))
print("sent", flush=True)
listener.settimeout(0.1)
answers, end = [], time.monotonic() + 1.5
while time.monotonic() < end:
    try:
        data, source = listener.recvfrom(64)
        if source[0] == target:
            answers.append(list(data))
    except socket.timeout:
        pass
print(json.dumps(answers), flush=True)
""" % (PKT_SEARCH, PKT_PING, PKT_SEARCH)

# Unicast junk the server ignores (3 bytes), faster than a serving bridge reads: 4000 a second
# for at most `seconds`.
FLOOD = r"""
import socket, sys, time
target, port, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
start = time.monotonic()
for sent in range(int(4000 * seconds)):
    sender.sendto(b"\x00\x00\x00", (target, port))
    if sent % 40 == 39:
        ahead = start + (sent + 1) / 4000 - time.monotonic()
        if ahead > 0:
            time.sleep(ahead)
    if time.monotonic() - start > seconds:
        break
"""


@unittest.skipIf(lab.need_root(), lab.need_root())
class QueueOrder(unittest.TestCase):
    def tearDown(self):
        lab.cleanup()

    def test_entering_server_mode_drains_the_oldest_eight_and_answers_the_ninth(self):
        cases = (("first", [[PKT_PING, 7]], "the search and the first 7 pings were drained; the 8th ping is echoed"),
                 ("last", [[PKT_SEARCH_REPLY, 0]], "the 8 pings were drained; the search, the newest, is answered"))
        for order, expected, why in cases:
            with self.subTest(search=order):
                segment = lab.Segment()
                server_host, stranger_host = lab.Host(), lab.Host()
                server_address = server_host.attach(segment, 1)
                stranger_host.attach(segment, 2, default_route=True)
                server = lab.Bridge(server_host, game=False).start()
                self.assertTrue(server.wait_running(), server.output())
                stranger = lab.start(["python3", "-c", STRANGER, server_address, str(GAME_PORT), order],
                                     stranger_host, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
                self.assertEqual(stranger.stdout.readline().strip(), "sent")
                lab.wait_for(lambda: False, 0.1)  # all nine are queued at the server before it serves
                server.mailbox.command(CMD_SERVER_FRAME, server_frame(1))
                answers = json.loads(stranger.stdout.readline())
                stranger.wait(timeout=5)
                stranger.stdout.close()
                self.assertTrue(server.wait_output(T + " [Server]", 2))
                self.assertEqual(answers, expected, why)
                lab.cleanup()

    def test_a_search_is_answered_behind_a_steady_unicast_backlog(self):
        _, (server_host, client_host, flood_host) = lab.lan(3)
        server_address = server_host.addresses[0]
        server, client = lab.Bridge(server_host, game=False), lab.Bridge(client_host, game=False)
        lab.start_all([server, client])
        stop = lab.serve(server)
        try:
            flood = lab.start(["python3", "-c", FLOOD, server_address, str(GAME_PORT), "4"], flood_host,
                              stdin=subprocess.DEVNULL)
            lab.wait_for(lambda: False, 1.0)  # the server's queue is full and stays so
            self.assertIsNone(flood.poll(), "the flood still runs while the client searches")
            client.mailbox.command(CMD_SEARCH)
            found = client.mailbox.wait_event(EVT_FOUND, 0, 2.0)
            self.assertIsNotNone(found, "the broadcast search is read in its turn, not after the backlog")
            self.assertEqual(found[2][:4], lab.ip4(server_address))
            flood.wait(timeout=10)
        finally:
            stop()


if __name__ == "__main__":
    lab.main()
