"""Runs in a host: sends one datagram and prints the first answer that arrives at a port of the
host's own, as `HEX SOURCE`, or `none` after the timeout.

    udp_exchange.py BIND_ADDRESS BIND_PORT TIMEOUT PAYLOAD_HEX TARGET TARGET_PORT
"""
import socket
import sys

bind_address, bind_port, timeout, payload, target, target_port = sys.argv[1:7]
receiver = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
receiver.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
receiver.bind((bind_address, int(bind_port)))
receiver.settimeout(float(timeout))
sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sender.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
sender.sendto(bytes.fromhex(payload), (target, int(target_port)))
try:
    data, source = receiver.recvfrom(65535)
    print(data.hex(), source[0])
except socket.timeout:
    print("none")
