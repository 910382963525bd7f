"""The bench's hands inside one host's network namespace.

Started as `ip netns exec NS python3 bench_agent.py ADDRESS PORT [--answer-connect]` (the lab
starts it through lab.hosts.program), it binds a UDP socket to ADDRESS:PORT and reports every
datagram that arrives there as a line on standard output, stamped with time.monotonic()
(CLOCK_MONOTONIC, the same clock in every network namespace of the machine):

    R <time> <length> <source> <first 16 bytes in hex> <kernel time>

<kernel time> is the kernel's own stamp of the datagram's arrival at the socket (SO_TIMESTAMPNS,
on CLOCK_REALTIME), moved to CLOCK_MONOTONIC with the distance between the two clocks read right
after the datagram (so any slewing of the real-time clock in between is negligible), or 0 when
the kernel gave none; <time> is when this program read it. The socket is looked at every 2 ms
rather than waited on: a receiver waiting on it would be woken by the sender's own send, on the
sender's CPU, and run before the sender (a bridge in the middle of its tick) had finished. The
kernel's stamp does not depend on when the program looks.

With --answer-connect it plays a server that accepts joins: a join request (PKT_CONNECT) is
answered at once with a server frame, to the sender's GAME_PORT.

Commands come one a line on standard input:

    send <address> <port> <hex>   sends the datagram once and answers  S <time>
    quit                          ends the agent

Everything is bounded: at most MAX_SENDS datagrams are ever sent, at most MAX_ANSWERS joins are
answered, and the agent ends itself after MAX_LIFETIME seconds or when standard input closes.
"""
import signal
import socket
import struct
import sys
import threading
import time

from protocol.game_mailbox import server_frame
from protocol.wire import GAME_PORT, PKT_CONNECT, kControlLength

MAX_DATAGRAM = 65535
MAX_SENDS = 20000
MAX_ANSWERS = 100
MAX_LIFETIME = 1200
POLL_SECONDS = 0.002
SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)   # SCM_TIMESTAMPNS is the same number
TIMESPEC = struct.Struct("@qq")

_out_lock = threading.Lock()


def say(line):
    with _out_lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def receive_loop(sock, answer_connect):
    answers = 0
    sock.setblocking(False)
    while True:
        try:
            data, ancillary, _flags, (source, _port) = sock.recvmsg(MAX_DATAGRAM, 256)
        except BlockingIOError:
            time.sleep(POLL_SECONDS)
            continue
        except OSError:
            return
        now = time.monotonic()
        kernel = 0.0
        for level, kind, value in ancillary:
            if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS and len(value) >= TIMESPEC.size:
                seconds, nanoseconds = TIMESPEC.unpack_from(value)
                real, mono = time.clock_gettime(time.CLOCK_REALTIME), time.monotonic()
                kernel = seconds + nanoseconds / 1e9 - (real - mono)
        if answer_connect and len(data) == kControlLength and data[0] == PKT_CONNECT and answers < MAX_ANSWERS:
            answers += 1
            sock.sendto(server_frame(0), (source, GAME_PORT))
        say("R %.9f %d %s %s %.9f" % (now, len(data), source, data[:16].hex() or "-", kernel))


def main():
    signal.alarm(MAX_LIFETIME)
    address, port = sys.argv[1], int(sys.argv[2])
    answer_connect = "--answer-connect" in sys.argv[3:]
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
    sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
    sock.bind((address, port))
    threading.Thread(target=receive_loop, args=(sock, answer_connect), daemon=True).start()
    say("READY")
    sends = 0
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "quit":
            break
        if words[0] == "send" and len(words) == 4 and sends < MAX_SENDS:
            sends += 1
            payload = bytes.fromhex(words[3])
            target = (words[1], int(words[2]))
            now = time.monotonic()
            sock.sendto(payload, target)
            say("S %.9f" % now)


if __name__ == "__main__":
    main()
