"""bench/quelmbench: what the bridge costs and how fast it is, measured on real bridges in
network namespaces, for the Linux build and the Windows build under Wine, in one run.

    make bench                       # or: sudo python3 -m bench.quelmbench [--quick] [--only linux]

It prints one table, each figure beside its model (and, for the Linux build, its goal, met or
missed), and writes the same figures as JSON to bench/results/<date>-<hostname>.json. It never
fails on numbers: a missed goal is reported, not raised. See bench/README.md.

Safety: every bridge, sender and sniffer runs in network namespaces that the lab package (lab/)
makes (addresses in 198.18.0.0/15) and removes on every road out; nothing is sent from the
machine's own namespace, and every sending loop is bounded in count and in time.
"""

# Where each job lives:
#   plan.py      the goals, ports and bounds; the bench's clock and log; a list of samples summed up
#   stamps.py    a bridge's own moments: the kernel's stamps (bench/systrace.py) or inotify's
#   agents.py    the agents that stamp datagrams and stand in for a server; the wait on agents and stamps
#   cpu.py       CPU beside the floors measured at the same moment (wakeups, floor)
#   game.py      the game driver, and a game played while CPU, frames stored and mailbox reads are measured
#   latency.py   the plain-socket floor, the tick, the hops out and in, the round trips
#   phases.py    one build from start to end (measure_build), and the exposure phase after it
#   report.py    the goals, met or missed, and the table
#   __main__.py  python3 -m bench.quelmbench
# The exposure phase, its goals and its rows are bench/exposure.py.
