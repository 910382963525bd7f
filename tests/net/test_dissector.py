"""The Wireshark dissector, tools/wireshark/quelm.lua, on a real game: a server bridge and two
client bridges search, ping, join and exchange frames on a switched segment while a stranger
sends junk; tcpdump captures it all on the switch's bridge device, and tshark reads the capture
through the dissector. Every datagram must be named as what the test sent or what the bridges
must have sent in answer. The constants the dissector holds must be those of protocol/wire.h."""
import os
import shutil
import signal
import subprocess
import unittest

import lab
from protocol.game_mailbox import FRAMES, client_frame, server_counter, server_frame, slot_counts, stranger_frame
from protocol.wire import (CMD_CLIENT_FRAME, CMD_PING, CMD_SERVER_FRAME, EVT_PING_OK, EVT_SLOT_TABLE, GAME_PORT,
                           PKT_CONNECT, PKT_PING, PKT_PROOF_CHALLENGE, PKT_PROOF_HELLO, PKT_PROOF_RENEWAL,
                           PKT_PROOF_RESPONSE,
                           PKT_SEARCH, PKT_SEARCH_REPLY, kClientFrameLength, kJoinAwaitsProof, kPayloadSize,
                           kProofChallengeLength, kProofHelloLength, kProofResponseLength, kServerFrameMinimum,
                           kSlotAlias, kSlotCount, kTaggedClientFrameLength)
from tools.wireshark import lua_constants

DISSECTOR = os.path.join(lab.ROOT, "tools", "wireshark", "quelm.lua")
BROADCAST = "255.255.255.255"
T = "QUELM for TCP/IP"

# The dissector's fields that tshark prints for each datagram, after its addresses and payload.
FIELDS = ("kind", "length", "type", "byte1", "ping", "slot", "table_slot", "frame_byte0",
          "length_word", "length_matches", "decided_by")
NUMBERS = {"length", "type", "byte1", "slot", "table_slot", "frame_byte0", "length_word"}


def named(kind, length, **fields):
    """What the dissector must show for one datagram: every field, None where it has none."""
    expected = dict.fromkeys(FIELDS)
    expected.update(kind=kind, length=length, **fields)
    return expected


def control(kind, type_code, byte1=0, **fields):
    return named(kind, 2, type=type_code, byte1=byte1, **fields)


def client_frame_named(byte0, slot, table_slot, decided_by, length=kClientFrameLength):
    return named("client frame", length, frame_byte0=byte0, slot=slot, table_slot=table_slot,
                 decided_by=decided_by)


# The proof of bridges of this project, by byte 0: (length, what the dissector names it).
PROOF = {PKT_PROOF_HELLO: (kProofHelloLength, "proof hello"),
         PKT_PROOF_CHALLENGE: (kProofChallengeLength, "proof challenge"),
         PKT_PROOF_RESPONSE: (kProofResponseLength, "proof response"),
         PKT_PROOF_RENEWAL: (kProofResponseLength, "proof renewal")}


def server_frame_named(length, word, decided_by=None):
    return named("server frame", length, length_word=word, length_matches=word == length, decided_by=decided_by)


def with_length_word(length, word, fill=0x5A):
    return word.to_bytes(2, "little") + bytes([fill]) * (length - 2)


LAST_SLOT = kSlotCount - 1
SERVER_FRAME = FRAMES["kServerFrameDefault"]    # the length of the server game's frames (server_frame)


OTHER = "not a bridge datagram"

# The stranger's datagrams, in the order it sends them: (to the server or to a client, the bytes,
# what the dissector must show). Its junk comes before its join request, so a 64-byte datagram
# from it is decided by its length word, on a second look too.
STRANGER = [
    ("server", b"\x05", named(OTHER, 1)),
    ("server", bytes([0x05, 0x00]), named(OTHER, 2)),                    # no such control type
    ("server", bytes([PKT_SEARCH_REPLY, 0, 0]), named(OTHER, 3)),        # a reply's type, one byte too many
    ("server", with_length_word(kServerFrameMinimum - 1, 1), named(OTHER, kServerFrameMinimum - 1)),
    ("server", stranger_frame(4), client_frame_named(1, 4, 4, "length word")),
    ("server", stranger_frame(12), client_frame_named(1, 12, None, "length word")),   # no such slot
    ("server", with_length_word(kClientFrameLength, kClientFrameLength),
     server_frame_named(kClientFrameLength, kClientFrameLength, "length word")),
    ("client", with_length_word(kClientFrameLength - 1, 700), server_frame_named(kClientFrameLength - 1, 700)),
    ("client", with_length_word(kClientFrameLength + 1, kClientFrameLength + 1),
     server_frame_named(kClientFrameLength + 1, kClientFrameLength + 1)),
    ("client", with_length_word(kPayloadSize, kPayloadSize), server_frame_named(kPayloadSize, kPayloadSize)),
    ("client", with_length_word(kPayloadSize + 1, kPayloadSize + 1), named(OTHER, kPayloadSize + 1)),
    ("server", bytes([PKT_CONNECT, 0]), control("connect", PKT_CONNECT)),
]


def need_tools():
    reason = lab.need_root()
    if reason:
        return reason
    for tool in ("tcpdump", "tshark"):
        if shutil.which(tool) is None:
            return "needs %s (tools/install-deps.sh installs it)" % tool
    return None


class ConstantsBlock(unittest.TestCase):
    def test_the_dissectors_constants_are_those_of_wire_h(self):
        with open(DISSECTOR, encoding="utf-8") as handle:
            text = handle.read()
        self.assertEqual(lua_constants.block_in(text), lua_constants.block(), "quelm.lua's constants are not "
                         "protocol/wire.h's: run python3 -m tools.wireshark.lua_constants --write")


class Capture:
    """tcpdump on a segment's bridge device, writing every UDP datagram to a file."""

    def __init__(self, segment):
        self.path = os.path.join(lab.scratch_directory(), "game.pcap")
        self.log = self.path + ".log"
        with open(self.log, "wb") as log:
            # -Z root: the file is written by root, wherever tcpdump would drop its privileges to.
            self.process = lab.start(["tcpdump", "-i", "sw", "-n", "-U", "--immediate-mode", "-Z", "root",
                                      "-w", self.path, "udp"], segment, stdout=log, stderr=log,
                                     stdin=subprocess.DEVNULL)
        if not lab.wait_for(lambda: "listening on" in self.text(), 10):
            raise AssertionError("tcpdump did not start: " + self.text())

    def text(self):
        with open(self.log, errors="replace") as handle:
            return handle.read()

    def stop(self):
        self.process.send_signal(signal.SIGINT)
        self.process.wait(timeout=10)
        return self.path


def read_capture(path, two_pass=False):
    """Every datagram to GAME_PORT in the capture as (source, destination, payload, fields), the
    fields as the dissector shows them; with `two_pass`, as tshark -2 shows them on its second
    pass, where every packet is looked at again as Wireshark does."""
    environment = dict(os.environ, WIRESHARK_CONFIG_DIR=lab.scratch_directory())  # no personal settings
    columns = ["ip.src", "ip.dst", "udp.payload"] + ["quelm." + field for field in FIELDS]
    command = ["tshark", "-r", path, "-n", "-X", "lua_script:" + DISSECTOR, "-Y", "udp.dstport == %d" % GAME_PORT,
               "-T", "fields", "-E", "separator=/t", "-E", "occurrence=f"] + (["-2"] if two_pass else [])
    for column in columns:
        command += ["-e", column]
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=120,
                            env=environment)
    if result.returncode != 0 or "Lua: Error" in result.stderr:
        raise AssertionError("tshark failed: " + result.stderr)
    rows = []
    for line in result.stdout.splitlines():
        values = line.split("\t")
        fields = {}
        for field, value in zip(FIELDS, values[3:]):
            if value == "":
                fields[field] = None
            elif field in NUMBERS:
                fields[field] = int(value, 0)
            elif field == "length_matches":
                fields[field] = value in ("1", "True", "true")
            else:
                fields[field] = value
        rows.append((values[0], values[1], bytes.fromhex(values[2].replace(":", "")), fields))
    return rows, result.stderr


@unittest.skipIf(need_tools(), need_tools())
class Dissector(unittest.TestCase):
    def tearDown(self):
        lab.cleanup()

    def send_frame(self, client, server, frame, slot, count):
        client.mailbox.command(CMD_CLIENT_FRAME, frame)
        self.assertTrue(lab.wait_for(lambda: server.mailbox.event()[1] == EVT_SLOT_TABLE and
                                     slot_counts(server.mailbox.event()[2])[slot] >= count, 3.0),
                        "the server game counts %d frames in slot %d" % (count, slot))

    def test_every_datagram_of_a_captured_game_is_named(self):
        segment, hosts = lab.lan(4)
        stranger = hosts[3]
        server_address, first_address, second_address, _ = [host.addresses[0] for host in hosts]
        capture = Capture(segment)
        server, first, second = bridges = [lab.Bridge(host, game=False) for host in hosts[:3]]
        for bridge in bridges:
            bridge.start()
        for bridge in bridges:
            self.assertTrue(bridge.wait_running(), bridge.output() + bridge.errors())

        # Each client plays its way in with one frame (lab.play), then sends one more: the
        # first a frame whose first two bytes read 64 like a server game's length word, which only
        # the join seen in the capture tells apart; the second one that names the last slot by
        # its alias. Then the first client pings the server.
        # frames[client]: (the frame, what the dissector must show for it).
        looks_like_a_server_frame = bytearray(client_frame(6, 1, mark=kClientFrameLength))
        looks_like_a_server_frame[1] = 0
        # The bridges prove their address to each other, so the clients' frames go tagged.
        tagged = kTaggedClientFrameLength
        frames = {first: [(client_frame(5, 1), client_frame_named(1, 1, 1, "connect seen", tagged)),
                          (bytes(looks_like_a_server_frame),
                           client_frame_named(kClientFrameLength, 1, 1, "connect seen", tagged))],
                  second: [(client_frame(5, LAST_SLOT),
                            client_frame_named(1, LAST_SLOT, LAST_SLOT, "connect seen", tagged)),
                           (client_frame(6, kSlotAlias),
                            client_frame_named(1, kSlotAlias, LAST_SLOT, "connect seen", tagged))]}
        stop = lab.frame_writer(server.mailbox, CMD_SERVER_FRAME, server_frame)
        try:
            self.assertTrue(server.wait_output(T + " [Server]", 3), server.output())
            for client, slot in ((first, 1), (second, LAST_SLOT)):
                lab.play(self, client, server, server_address, slot)
                self.send_frame(client, server, frames[client][1][0], slot, 2)
            seq = first.mailbox.event()[0]
            first.mailbox.command(CMD_PING, lab.ip4(server_address))
            self.assertIsNotNone(first.mailbox.wait_event(EVT_PING_OK, seq, 3.0), first.output())
            for target, payload, _ in STRANGER:
                lab.udp_send(stranger, server_address if target == "server" else first_address, payload)
            lab.wait_for(lambda: False, 0.3)
        finally:
            stop()
        lab.wait_for(lambda: False, 0.3)
        path = capture.stop()
        rows, warnings = read_capture(path)
        self.assertTrue(rows, "tshark read no datagram to the game's port: " + capture.text() + warnings)
        self.assertTrue(all(fields["kind"] for _, _, _, fields in rows),
                        "the dissector did not name the datagrams (did it load?): " + warnings)
        again = read_capture(path, two_pass=True)[0]
        differing = ["%s > %s: %s, then %s" % (one[0], one[1], one[3], other[3])
                     for one, other in zip(rows, again) if one != other]
        self.assertEqual((len(again), differing[:3]), (len(rows), []), "a second look names every datagram alike")

        clients = {first_address: first, second_address: second}
        peers = set(clients) | {stranger.addresses[0]}
        # The 2-byte datagrams each bridge must have sent, in order: each client's search and
        # connect, the first one's ping, and the server's answers to each client.
        control_expected = {
            (first_address, BROADCAST): [control("search", PKT_SEARCH)],
            (first_address, server_address): [control("connect", PKT_CONNECT, byte1=kJoinAwaitsProof),
                                              control("ping", PKT_PING, ping="request")],
            (second_address, BROADCAST): [control("search", PKT_SEARCH)],
            (second_address, server_address): [control("connect", PKT_CONNECT, byte1=kJoinAwaitsProof)],
            (server_address, first_address): [control("search reply", PKT_SEARCH_REPLY),
                                              control("ping", PKT_PING, ping="echo")],
            (server_address, second_address): [control("search reply", PKT_SEARCH_REPLY)],
        }
        control_seen = {flow: [] for flow in control_expected}
        stranger_seen = []
        client_frames_seen = {first: [], second: []}
        proof_seen = set()  # (source, destination, kind)
        server_frames_seen = {}
        wrong = []      # (the datagram, what the dissector showed, what it must show)
        for source, destination, payload, fields in rows:
            where = "%s > %s, %d bytes %s" % (source, destination, len(payload), payload[:8].hex())
            if source == stranger.addresses[0]:
                matches = [expected for _, sent, expected in STRANGER if sent == payload]
                self.assertEqual(len(matches), 1, "the stranger sent %s" % where)
                expected = matches[0]
                stranger_seen.append(payload)
            elif len(payload) == 2:
                self.assertIn((source, destination), control_seen, "a bridge sent a control datagram %s" % where)
                self.assertEqual(payload[1], kJoinAwaitsProof if payload[0] == PKT_CONNECT else 0,
                                 "a bridge's request and its answer carry byte 1 = 0, its join the proof's mark: %s"
                                 % where)
                control_seen[(source, destination)].append(fields)
                continue
            elif payload and payload[0] in PROOF and len(payload) == PROOF[payload[0]][0]:
                expected = named(PROOF[payload[0]][1], len(payload))
                proof_seen.add((source, destination, expected["kind"]))
            elif source in clients and destination == server_address:
                written = [shown for frame, shown in frames[clients[source]] if frame == payload[:kClientFrameLength]]
                self.assertEqual(len(written), 1, "the client game wrote %s" % where)
                expected = written[0]
                client_frames_seen[clients[source]].append(payload[:kClientFrameLength])
            elif source == server_address and destination in peers:
                self.assertEqual(payload, server_frame(server_counter(payload)), "the server game wrote %s" % where)
                expected = server_frame_named(SERVER_FRAME, SERVER_FRAME, "connect seen")
                server_frames_seen[destination] = server_frames_seen.get(destination, 0) + 1
            else:
                self.fail("no bridge and no stranger sent %s" % where)
            if fields != expected:
                wrong.append("%s\n    shown: %s\n    must be: %s" % (where, fields, expected))
        for (source, destination), expected in control_expected.items():
            if control_seen[(source, destination)] != expected:
                wrong.insert(0, "the 2-byte datagrams %s > %s\n    shown: %s\n    must be: %s"
                             % (source, destination, control_seen[(source, destination)], expected))
        if wrong:
            self.fail("%d misnamed, among them:\n%s" % (len(wrong), "\n".join(wrong[:6])))
        self.assertEqual(sorted(stranger_seen), sorted(payload for _, payload, _ in STRANGER),
                         "every datagram of the stranger, once")
        self.assertEqual(client_frames_seen, {client: [frame for frame, _ in sent] for client, sent in frames.items()},
                         "every client frame, once, in order")
        self.assertTrue(server_frames_seen.get(first_address) and server_frames_seen.get(second_address),
                        "server frames to each client: %s" % server_frames_seen)
        for address in clients:
            self.assertLessEqual({(address, server_address, "proof hello"), (server_address, address, "proof challenge"),
                                  (address, server_address, "proof response")}, proof_seen)


if __name__ == "__main__":
    lab.main()
