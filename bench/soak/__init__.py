"""bench/soak: a long LAN game under loss, churn and address changes, with every frame
accounted for and the bridges' cost sampled all along.

    make soak [MINUTES=20] [QUICK=1]     # or: python3 -m bench.soak [--minutes N] [--quick]

One server and eight clients, each a real bridge on a host of its own in network namespaces, on
one segment whose hub (bench/shaper.c) can lose, duplicate, delay and reorder: six Linux
bridges, one sanitized Linux bridge and one Windows bridge under Wine, each with quelmctl
playing its game at 72 frames a second. One Linux client plays from a home behind a router that
translates addresses (the kernel's NAT; its public address on the segment), its bridge sending from
port 28000 and asking the server by unicast in every search, as the server sends from port
28000. Phases: clean; shaped; shaped with bursts of loss;
churn while shaped (a bridge killed and restarted, a game that quits and a new one that joins,
an interface down for 3 s, the server's address removed and put back, a host asleep for 15 s);
the same with a stranger flooding the server at its intake bound; clean again.

Every frame a game writes is counted where it goes: sent by its bridge (the hub sees it),
dropped or duplicated by the network (the hub says so), dropped by a host's kernel (its
/proc/net/snmp), refused or dropped by the home router (its kernel's counters), stored in the server's
slot table or handed to a client game (the mailboxes).
Before and after every phase and every fault the games are held for a moment (SIGSTOP) so that
nothing is in flight when the counters are read: what is missing between two such moments is
explained by the network, by the design or by the fault, and what is left is the bridge's.

It prints one table and writes the figures to bench/results/soak-<date>-<host>.json; its last
line is the verdict. It exits 1 when the bridge lost a frame, a sanitizer spoke, a bridge
crashed, or anything was left behind.

Safety: every bridge, game, hub and sender runs in namespaces that the lab package (lab/) makes
(198.18.0.0/15) and removes on every way out; nothing is sent from the machine's own
namespace; the flood and the hub end by themselves, and every loop is bounded in time.
"""

# Where each job lives:
#   plan.py        the network, the slots, the shaping, the phases' lengths, a rejoin's goal; the clock and log
#   players.py     a player: a host, its bridge (Linux, sanitized or Windows) and its game
#   observer.py    the mailboxes read every 2 ms: frames written, stored and handed over (FrameCounter)
#   sampler.py     memory, descriptors and CPU of every bridge, and whether they grew
#   faults.py      the run: hosts, hub, phases, the churn's faults, the stretches between holds
#   accounting.py  every stretch's frames each way, from every counter
#   report.py      the table, the home router's summary, sanitizer reports, what was left behind
#   __main__.py    python3 -m bench.soak
