"""Runs in a host: sends one datagram COUNT times (broadcasts allowed).

    udp_send.py COUNT PAYLOAD_HEX TARGET TARGET_PORT
"""
import socket
import sys

count, payload, target, target_port = int(sys.argv[1]), bytes.fromhex(sys.argv[2]), sys.argv[3], int(sys.argv[4])
sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sender.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
for _ in range(count):
    sender.sendto(payload, (target, target_port))
