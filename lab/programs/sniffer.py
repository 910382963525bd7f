"""Runs in a host: every UDP datagram to or from PORT that the host's devices carry, printed at
the end as one JSON list of [source, source port, destination port, length, outgoing, first byte
(-1 for none)]; it ends when its standard input closes or SECONDS pass.

    sniffer.py PORT SECONDS

A packet socket of every protocol: only such a one also sees what the host itself sends.
"""
import json
import select
import socket
import struct
import sys
import time

port, seconds = int(sys.argv[1]), float(sys.argv[2])
sniffer = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(0x0003))
seen, end = [], time.monotonic() + seconds
print("READY", flush=True)
while time.monotonic() < end:
    ready = select.select([sniffer, sys.stdin], [], [], max(0, end - time.monotonic()))[0]
    if sys.stdin in ready and not sys.stdin.buffer.read1(64):
        break
    if sniffer not in ready:
        continue
    packet, where = sniffer.recvfrom(65535)
    if where[1] != 0x0800 or len(packet) < 28 or packet[9] != 17:
        continue
    header = (packet[0] & 15) * 4
    source_port, destination_port, length = struct.unpack_from("!HHH", packet, header)
    if port in (source_port, destination_port):
        seen.append([socket.inet_ntoa(packet[12:16]), source_port, destination_port, length - 8,
                     where[2] == socket.PACKET_OUTGOING, packet[header + 8] if length > 8 else -1])
print(json.dumps(seen), flush=True)
