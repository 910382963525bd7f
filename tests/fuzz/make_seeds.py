#!/usr/bin/env python3
"""Writes the hand-made seed inputs of the fuzz targets into corpus/<target>/seed-*.

The layouts are described at the top of fuzz_datagram.cpp and fuzz_command.cpp; fuzz_settings
takes a settings file as it is. Run it again after changing a layout; inputs the fuzzer added
(named by their SHA-1) are left alone.

    PYTHONPATH=. python3 tests/fuzz/make_seeds.py      # from the repository's root
"""
import os
import struct
import sys

from protocol.wire import (CMD_CLIENT_FRAME, CMD_CONNECT, CMD_IDLE, CMD_PING, CMD_QUIT, CMD_SEARCH,
                           CMD_SERVER_FRAME, PKT_CONNECT, PKT_PING, PKT_SEARCH, PKT_SEARCH_REPLY,
                           kClientFrameLength, kClientFrameSlotOffset, kBlockSize, kConnectAnswerMinimum,
                           kPayloadSize, kServerFrameMinimum)

HERE = os.path.dirname(os.path.abspath(__file__))

KNOWN = bytes([198, 18, 0, 2])

SEARCH, PING, CONNECT, SERVER, CLIENT = range(5)


def u16(value):
    return struct.pack("<H", value)


def datagram(content, sender=0, adapter=0, when=0, length=None):
    """A datagram record; `length` beyond the content is filled in by the harness."""
    control = (sender & 3) | ((adapter & 1) << 2) | ((when & 31) << 3)
    return bytes([control]) + u16(len(content) if length is None else length) + content


def control(kind, byte1=0):
    return bytes([kind, byte1])


def client_frame(slot, fill=0x5A):
    frame = bytearray([fill] * kClientFrameLength)
    frame[0] = 1
    frame[kClientFrameSlotOffset:kClientFrameSlotOffset + 2] = u16(slot)
    return bytes(frame)


def step(code, seq, payload=b"", ticks=1, check=False, flip=False, datagrams=(), payload_length=None):
    control = ((ticks - 1) & 7) | (0x08 if check else 0) | (0x10 if flip else 0) | (len(datagrams) << 5)
    given = len(payload) if payload_length is None else payload_length
    return u16(code) + u16(seq) + bytes([control]) + u16(given) + payload + b"".join(datagrams)


DATAGRAM_SEEDS = {
    "search-reply": bytes([SEARCH]) + datagram(control(PKT_SEARCH_REPLY), when=1),
    "search-reply-stranger-second-adapter": bytes([SEARCH | 0x08]) + datagram(control(PKT_SEARCH_REPLY), sender=1, adapter=1, when=2),
    "search-reply-before-drain": bytes([SEARCH]) + datagram(control(PKT_SEARCH_REPLY)) + datagram(control(PKT_SEARCH_REPLY), sender=3, when=3),
    "ping-echo": bytes([PING]) + datagram(control(PKT_PING), when=1),
    "ping-stray-then-echo": bytes([PING]) + datagram(control(PKT_SEARCH), sender=1, when=1) + datagram(control(PKT_PING), when=2),
    "connect-answer-41": bytes([CONNECT]) + datagram(bytes(range(kConnectAnswerMinimum)), when=1),
    "ping-echo-game-port-two-adapters": bytes([PING | 0x08 | 0x80]) + datagram(control(PKT_PING), adapter=1, when=1),
    "connect-answer-game-port-two-adapters": bytes([CONNECT | 0x08 | 0x80])
    + datagram(bytes(range(kConnectAnswerMinimum)), adapter=1, when=1),
    "server-search-game-port-two-adapters": bytes([SERVER | 0x08 | 0x80]) + datagram(control(PKT_SEARCH, 0x33), adapter=1),
    "connect-answer-40-then-4097": bytes([CONNECT]) + datagram(bytes(kServerFrameMinimum), when=1) + datagram(b"", when=2, length=kBlockSize + 1),
    "server-join-then-frame-slot-8": bytes([SERVER]) + datagram(control(PKT_CONNECT), sender=1)
    + datagram(client_frame(8), sender=1, when=1),
    "server-frame-slot-ffff": bytes([SERVER]) + datagram(client_frame(0xFFFF)),
    "server-frame-slot-9": bytes([SERVER]) + datagram(client_frame(9)),
    "server-search-and-ping": bytes([SERVER | 0x08 | 0x10]) + datagram(control(PKT_SEARCH, 0x77), adapter=1)
    + datagram(control(PKT_PING, 0x42), sender=1),
    "server-full-table-join": bytes([SERVER | 0x20]) + datagram(control(PKT_CONNECT), sender=1)
    + datagram(client_frame(2), sender=1, when=1),
    "server-near-wrap": bytes([SERVER | 0x40]) + datagram(client_frame(0), when=2),
    "client-frame-41": bytes([CLIENT]) + datagram(bytes(range(kServerFrameMinimum + 1))),
    # A record longer than what follows it takes the rest of the input: one such record, last.
    "client-frame-4092": bytes([CLIENT]) + datagram(bytes(50)) + datagram(b"\x01", when=1, length=kPayloadSize),
    "client-frame-4093": bytes([CLIENT]) + datagram(b"\x02", length=kPayloadSize + 1),
    "client-second-adapter-stranger": bytes([CLIENT | 0x08 | 0x10]) + datagram(bytes(50), adapter=1)
    + datagram(bytes(50), sender=1, adapter=1, when=1),
}

COMMAND_SEEDS = {
    "server-frame-4093-live-peer": bytes([0x08]) + step(CMD_SERVER_FRAME, 1, u16(kPayloadSize + 1)),
    "server-frame-4092-live-peer": bytes([0x08]) + step(CMD_SERVER_FRAME, 1, u16(kPayloadSize)),
    "server-frame-0-and-ffff": bytes([0x08]) + step(CMD_SERVER_FRAME, 1, u16(0)) + step(CMD_SERVER_FRAME, 2, u16(0xFFFF)),
    "server-frame-64-with-join": bytes([0x00]) + step(
        CMD_SERVER_FRAME, 1, u16(kClientFrameLength), ticks=3,
        datagrams=[datagram(control(PKT_CONNECT), sender=1), datagram(client_frame(3), sender=1, when=1)]),
    "client-frame-slot-8": bytes([0x02]) + step(CMD_CLIENT_FRAME, 1, client_frame(8)),
    "client-frame-slot-ffff-with-server-frame": bytes([0x02 | 0x01 | 0x04]) + step(
        CMD_CLIENT_FRAME, 1, client_frame(0xFFFF), ticks=2, datagrams=[datagram(bytes(kServerFrameMinimum), adapter=1)]),
    "search-with-reply": bytes([0x00]) + step(CMD_SEARCH, 1, datagrams=[datagram(control(PKT_SEARCH_REPLY), when=2)]),
    "ping-with-echo": bytes([0x00]) + step(CMD_PING, 1, KNOWN, datagrams=[datagram(control(PKT_PING), when=2)]),
    "connect-with-answer": bytes([0x00]) + step(CMD_CONNECT, 1, KNOWN, datagrams=[datagram(bytes(kConnectAnswerMinimum), when=2)])
    + step(CMD_CLIENT_FRAME, 2, client_frame(1), ticks=2, datagrams=[datagram(bytes(44))]),
    "quit-code-remapped-then-idle": bytes([0x00]) + step(CMD_QUIT, 1) + step(CMD_IDLE, 2),
    "address-change-and-back": bytes([0x01]) + step(CMD_SERVER_FRAME, 1, u16(10), flip=True, check=True)
    + step(CMD_SERVER_FRAME, 1, u16(10), flip=True, check=True, ticks=2),
    "rebuild-fails": bytes([0x81]) + step(CMD_SERVER_FRAME, 1, u16(10), flip=True, check=True)
    + step(CMD_SERVER_FRAME, 1, u16(10), flip=True, check=True, ticks=2, datagrams=[datagram(control(PKT_PING))]),
    "sends-fail-and-not-writable": bytes([0x08 | 0x02 | 0x20 | 0x40]) + step(CMD_SERVER_FRAME, 1, u16(50)) + step(CMD_CLIENT_FRAME, 2, client_frame(4)),
    "unknown-codes": bytes([0x00]) + step(0, 1) + step(4, 2) + step(256, 3) + step(0xFFFF, 4),
}

# Settings files as people write them, and as editors and other systems save them.
SETTINGS_SEEDS = {
    "every-key": b"[search]\nhosts = 198.19.2.1, quelm-server.example, 10.0.0.12\n[log]\nfile = quelmudp.log\n"
                 b"[network]\nsend_from_game_port = yes\n",
    "comments-and-crlf": b"; quelmudp.ini\r\n# a comment\r\n[network]  ; trailing\r\nsend_from_game_port = Off\r\n",
    "byte-order-mark-and-cr": b"\xef\xbb\xbf[log]\rfile = -\r",
    "problems": b"hosts = 1.2.3.4\n[nowhere]\nkey = value\n[search\n[search]\nport = 1\nhosts = 256.1.1.1, a..b, "
                b"1.2.3\n[network]\nsend_from_game_port = maybe\nno equals here\n\x01\n",
    "too-many-hosts": b"[search]\nhosts = " + b",".join(b"198.18.0.%d" % i for i in range(1, 20)) + b"\n",
    "long-line-and-long-name": b"[log]\nfile = " + b"x" * 300 + b"\n[search]\nhosts = " + b"a" * 600 + b"\n",
    # Notepad's "Unicode" and "Unicode big endian", a character past the first plane and a lone
    # surrogate among them.
    "utf-16le-notepad": b"\xff\xfe" + "[Network]\r\nOpen_Router_Port = Yes\r\nopen_router_prot = yes\r\n[log]\r\n"
                        "file = spiel-\u00fc\U0001F3AE.log\r\n".encode("utf-16-le") + b"\x00\xd8\n\x00",
    "utf-16be-notepad": b"\xfe\xff" + "[search]\r\nhosts = \"198.18.250.9\", b\r\n".encode("utf-16-be") + b"x",
    "as-people-write-it": b"[NETWORK];c\nsend_from_game_port = yes;comment\nopen_router_port = \"no\" # c\n"
                          b"[search]\nhosts = 198.18.250.9:28000, a b, c;d, [2001:db8::7]:28000, \"e, f\", 'g\n"
                          b"[log]\nfile = C:\\Games\\QUELM\\quelmudp.log\nfile = \"game ; #1.log\" ; c\n"
                          b"[serach]\n[log]\nhots = x\n",
}


def write(target, seeds):
    directory = os.path.join(HERE, "corpus", target)
    os.makedirs(directory, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(directory, "seed-" + name), "wb") as file:
            file.write(data)


if __name__ == "__main__":
    write("fuzz_datagram", DATAGRAM_SEEDS)
    write("fuzz_command", COMMAND_SEEDS)
    write("fuzz_settings", SETTINGS_SEEDS)
    sys.exit(0)
