"""Runs in a host: a UDP socket bound to each of PORTS, and a raw socket that sees every UDP
datagram arriving at the host as it came (its checksum field as well); ends at the end of its
input or after SECONDS.

    udp_agent.py PORTS SECONDS        PORTS separated by commas

One command a line, one answer a line (JSON):
    send PORT ADDRESS TO_PORT HEX NOCHECK   from the socket of PORT; NOCHECK 1: with no checksum
    take PORT SECONDS   the first datagram at PORT within SECONDS: [hex, source, source port,
                        checksum field, whether the checksum is right (or 0)], or null
    drain               throws away what waits at every socket
    icmp ADDRESS        one ICMP echo request
"""
import json
import os
import select
import socket
import struct
import sys
import time

ports, seconds = [int(p) for p in sys.argv[1].split(",")], float(sys.argv[2])
end = time.monotonic() + seconds
sockets = {}
for port in ports:
    sockets[port] = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sockets[port].bind(("", port))
raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_UDP)
raw.setblocking(False)
icmp = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
seen = []

def fold(data):
    data += b"\0" * (len(data) % 2)
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return total

def capture():
    while True:
        try:
            packet = raw.recv(65535)
        except BlockingIOError:
            return
        udp = packet[(packet[0] & 15) * 4:]
        length = struct.unpack("!H", udp[4:6])[0]
        udp = udp[:length]
        checksum = struct.unpack("!H", udp[6:8])[0]
        pseudo = packet[12:20] + struct.pack("!BBH", 0, 17, length)
        valid = checksum == 0 or fold(pseudo + udp) == 0xFFFF
        seen.append((socket.inet_ntoa(packet[12:16]), struct.unpack("!HH", udp[:4]), udp[8:], checksum, valid))

def run(words):
    if words[0] == "send":
        s = sockets[int(words[1])]
        s.setsockopt(socket.SOL_SOCKET, getattr(socket, "SO_NO_CHECK", 11), int(words[5]))
        s.sendto(bytes.fromhex(words[4]), (words[2], int(words[3])))
        return "ok"
    if words[0] == "take":
        port = int(words[1])
        if not select.select([sockets[port]], [], [], float(words[2]))[0]:
            return None
        data, (source, source_port) = sockets[port].recvfrom(65535)
        capture()
        for entry in seen:
            if entry[:3] == (source, (source_port, port), data):
                seen.remove(entry)
                return [data.hex(), source, source_port, entry[3], entry[4]]
        return [data.hex(), source, source_port, None, None]
    if words[0] == "drain":
        for s in sockets.values():
            while select.select([s], [], [], 0)[0]:
                s.recv(65535)
        capture()
        del seen[:]
        return "ok"
    if words[0] == "icmp":
        request = struct.pack("!BBHHH", 8, 0, 0, os.getpid() & 0xFFFF, 1) + b"natlab"
        request = request[:2] + struct.pack("!H", 0xFFFF - fold(request)) + request[4:]
        icmp.sendto(request, (words[1], 0))
        return "ok"
    raise ValueError(words[0])

print("READY", flush=True)
buffer = b""
while time.monotonic() < end:
    if not select.select([0], [], [], max(0, end - time.monotonic()))[0]:
        break
    data = os.read(0, 1 << 16)
    if not data:
        break
    buffer += data
    while b"\n" in buffer:
        line, buffer = buffer.split(b"\n", 1)
        try:
            answer = json.dumps(run(line.decode().split()))
        except Exception as error:
            answer = "ERROR %r" % error
        print(answer, flush=True)
