"""Runs in a host: sends a datagram to a closed port of TARGET every quarter second until the
target's kernel answers with "port unreachable", which proves the way there and back; exits 0
then, 1 after SECONDS.

    probe.py TARGET SECONDS
"""
import socket
import sys
import time

target, seconds = sys.argv[1], float(sys.argv[2])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.connect((target, 9))
s.settimeout(0.25)
end = time.monotonic() + seconds
while time.monotonic() < end:
    try:
        s.send(b"probe")
        s.recv(64)
    except ConnectionRefusedError:
        sys.exit(0)
    except OSError:
        time.sleep(0.25)
sys.exit(1)
