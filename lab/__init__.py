"""The lab: hosts in network namespaces of the run's own, and real bridges on them, for the
tests, the demo, the soak and the bench. Importing it makes nothing; what a run makes is
removed on every road out.

    lab.hosts     namespaces, hosts, switched and shaped segments on subnets of their own, the processes
                  started in them
    lab.bridges   Linux bridges, the game's side of their FDE.BIN, search, join, serve, play
    lab.sniffer   what passes a host's devices
    lab.wine      Windows bridges under Wine, with their prefixes and X displays
    lab.nat       homes behind the kernel's routers (nft, conntrack; miniupnpd where asked), and the
                  demo's three homes so routed
    lab.vpn       homes across a routed, shaped internet, joined by tinc or WireGuard
    lab.stranger  a stranger forging source addresses (bench/udpflood.c --from), and what a server answers
    lab.stats     figures from samples
    lab.runner    how a test file ends: lab.main() in place of unittest.main(), a skip told to ctest;
                  the Windows bridge's cases played in the plain build's entry alone
    lab/programs  what the lab runs inside a host, one file each (lab.hosts.program)

The everyday names of the first four are here as well, so a test reads lab.Host(), lab.Bridge().
"""
from lab.bridges import (Bridge, end, frame_writer, ip4, join, mailbox_in, play, search, serve, start_all,
                         udp_exchange, udp_send)
from lab.hosts import (BUILD, BUILD_WINDOWS, PROGRAMS, ROOT, Commanded, Host, Segment, Shaper, cleanup, command_line,
                       lan, leftover_namespaces, need_root, ns_run, program, quiet_host, remove_namespace,
                       remove_on_cleanup, run, run_prefix, scratch_directory, script, start, subnet, unique_name)
from lab.runner import builds, main, plays_windows, sanitized_build, windows_case
from lab.sniffer import Sniffer
from lab.wine import (WineBridge, need_wine, read_ppm, send_delete_window, start_display, wine_prefix,
                      wine_template)
from protocol.game_mailbox import wait_for

__all__ = [
    "BUILD", "BUILD_WINDOWS", "PROGRAMS", "ROOT", "Bridge", "Commanded", "Host", "Segment", "Shaper",
    "Sniffer", "WineBridge", "builds", "cleanup", "command_line", "end", "frame_writer", "ip4", "join", "lan",
    "leftover_namespaces", "mailbox_in", "main", "need_root", "need_wine", "ns_run", "play", "plays_windows",
    "program", "quiet_host", "read_ppm", "remove_namespace", "remove_on_cleanup", "run", "run_prefix",
    "sanitized_build", "scratch_directory", "script", "search", "send_delete_window", "serve", "start", "start_all",
    "start_display", "subnet", "udp_exchange", "udp_send", "unique_name", "wait_for", "windows_case", "wine_prefix",
    "wine_template"
]
