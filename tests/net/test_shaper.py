"""The hub of a shaped segment (bench/shaper.c): hosts exchanging plain UDP through it see the
loss, duplication, delay and reordering it is told to make, its counters say exactly what it
did to them, and real bridges still find and join each other through it."""
import collections
import json
import os
import subprocess
import time
import unittest

import lab
from lab.stats import quantile
from protocol.wire import CMD_CONNECT, CMD_SEARCH, EVT_CONNECTED, EVT_FOUND, GAME_PORT

# Runs in a host: takes the numbered datagrams that come to PORT until its input ends, and
# LINGER seconds more for the ones still held by the hub, or until SECONDS have passed; prints
# what came, in arrival order, as (number, source, delay in ms). A datagram's arrival is the
# kernel's stamp as it reaches the socket, so that the delay is the network's, not this
# process's wait for a CPU.
RECEIVER = r"""
import json, os, select, socket, struct, sys, time
port, linger, seconds = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3])
STAMP = getattr(socket, "SO_TIMESTAMPNS", 35)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
s.setsockopt(socket.SOL_SOCKET, STAMP, 1)
s.bind(("", port))
print("READY", flush=True)
got, watch, end = [], [s, 0], time.monotonic() + seconds
while time.monotonic() < end:
    for ready in select.select(watch, [], [], max(0, end - time.monotonic()))[0]:
        if ready is s:
            data, ancillary, _, (source, _) = s.recvmsg(2048, 64)
            arrival = time.time()
            for level, kind, value in ancillary:
                if (level, kind) == (socket.SOL_SOCKET, STAMP):
                    whole, part = struct.unpack("qq", value[:16])
                    arrival = whole + part / 1e9
            number, sent = struct.unpack_from("!Id", data)
            got.append((number, source, (arrival - sent) * 1000))
        elif not os.read(0, 64):
            watch.remove(0)
            end = min(end, time.monotonic() + linger)
print(json.dumps(got))
"""

# Runs in a host: sends COUNT datagrams, numbered and stamped with the time they leave (the
# real-time clock, which the receivers' kernel stamps read), to TARGET:PORT at RATE a second;
# never past COUNT / RATE + 5 seconds.
SENDER = r"""
import socket, struct, sys, time
target, port, count, rate = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
start = time.monotonic()
for number in range(count):
    pause = start + number / rate - time.monotonic()
    if pause > 0:
        time.sleep(pause)
    elif pause < -5:
        break
    s.sendto(struct.pack("!Id", number, time.time()).ljust(64, b"q"), (target, port))
"""

FLOW_COUNTERS = ("seen", "dropped", "duplicated", "delivered")


def shaped_lan(count, **options):
    """A shaped segment, its running hub (started with `options`) and `count` hosts on it that
    send only what a test makes them send: no IPv6 of their own, and every neighbour's MAC
    address pinned, so that no ARP lost on the way holds a datagram back or drops it before it
    reaches the hub. Each host sends one broadcast, as its ARP would have, so that the hub knows
    the port behind its MAC address and counts a datagram to it on that port's copy alone."""
    segment, hosts = lab.lan(count, shaped=True, quiet=True)
    addresses = [host.addresses[0] for host in hosts]
    macs = [json.loads(host.exec("ip", "-j", "link", "show", "dev", "eth0").stdout)[0]["address"]
            for host in hosts]
    shaper = segment.start_shaper(**options)
    for host in hosts:
        for address, mac in zip(addresses, macs):
            if address not in host.addresses:
                host.exec("ip", "neigh", "replace", address, "lladdr", mac, "dev", "eth0", "nud", "permanent")
        host.exec("python3", "-c", "import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); "
                  "s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1); s.sendto(b'', ('%s.255', 9))"
                  % segment.network)
    return segment, shaper, hosts, addresses


def exchange(sender, target, receivers, count, rate, linger=0.5):
    """Sends `count` numbered datagrams from `sender` to `target`:GAME_PORT at `rate` a second;
    returns what each of `receivers` took, in arrival order: [(number, source, delay in ms)]."""
    seconds = count / rate + 30
    listening = [lab.start(["python3", "-c", RECEIVER, str(GAME_PORT), str(linger), str(seconds)], host,
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                 for host in receivers]
    for process in listening:
        assert process.stdout.readline().strip() == "READY", process.stderr.read()
    sender.exec("python3", "-c", SENDER, target, str(GAME_PORT), str(count), str(rate), timeout=count / rate + 30)
    results = []
    for process in listening:
        out, err = process.communicate("", timeout=seconds + 5)
        assert process.returncode == 0, err
        results.append([tuple(entry) for entry in json.loads(out.splitlines()[-1])])
    return results


def flow(stats, source, destination):
    """The hub's counters of the datagrams from `source` to `destination`, of every length."""
    total = dict.fromkeys(FLOW_COUNTERS, 0)
    for entry in stats["udp"]:
        if (entry["src"], entry["dst"]) == (source, destination):
            for key in FLOW_COUNTERS:
                total[key] += entry[key]
    return total


def flow_change(before, after, source, destination):
    old, new = flow(before, source, destination), flow(after, source, destination)
    return {key: new[key] - old[key] for key in FLOW_COUNTERS}


def pair(stats, port_in, port_out):
    return next(entry for entry in stats["pairs"] if (entry["in"], entry["out"]) == (port_in, port_out))


def cpu_seconds(pid):
    """User and system time the process has used."""
    with open("/proc/%d/stat" % pid) as handle:
        fields = handle.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


# What a host sees through the hub, told `impairments` (loss %, duplication %, delay ms, jitter
# ms), when another sends it `datagrams` (or sends them to the broadcast address): the share
# of them that came, the share of the arrivals that were second copies, and whether they came
# in the order they left.
Case = collections.namedtuple("Case", "name impairments datagrams broadcast delivered duplicated in_order")
CASES = (
    Case("clean", (0, 0, 0, 0), 500, False, (1, 1), (0, 0), True),
    Case("clean, broadcast", (0, 0, 0, 0), 500, True, (1, 1), (0, 0), True),
    Case("20 % loss", (20, 0, 0, 0), 2000, False, (0.70, 0.90), (0, 0), True),
    Case("10 % duplication", (0, 10, 0, 0), 2000, False, (1, 1), (0.05, 0.15), True),
    Case("25 ± 10 ms delay", (0, 0, 25, 10), 1000, False, (1, 1), (0, 0), False),
)
RATE = 1000
SCHEDULING_MS = 10  # what a busy machine's wait for a CPU, the hub's or a sender's, may add


@unittest.skipIf(lab.need_root(), lab.need_root())
class Shaper(unittest.TestCase):
    def tearDown(self):
        lab.cleanup()

    def assert_accounted(self, stats):
        """Every copy the hub took is dropped, delivered or counted as lost in it, and none was
        lost in it here."""
        self.assertEqual(stats["queued"], 0)
        for port in stats["ports"]:
            self.assertEqual((port["oversize"], port["rxdrops"]), (0, 0), port)
        for entry in stats["pairs"]:
            self.assertEqual(entry["seen"] - entry["dropped"] + entry["duplicated"],
                             entry["delivered"] + entry["overflowed"] + entry["failed"], entry)
            self.assertEqual((entry["overflowed"], entry["failed"]), (0, 0), entry)

    def test_impairments_as_three_hosts_see_them(self):
        segment, shaper, (sender, first, second), addresses = shaped_lan(3, seed=7, seconds=600)
        self.addCleanup(shaper.stop)
        broadcast = segment.network + ".255"
        for case in CASES:
            with self.subTest(case.name):
                shaper.shape(*case.impairments)
                target = broadcast if case.broadcast else addresses[1]
                listeners = 2 if case.broadcast else 1
                before = shaper.stats()
                taken = exchange(sender, target, [first, second], case.datagrams, RATE)
                after = shaper.stats()
                self.assert_accounted(after)
                if not case.broadcast:
                    self.assertEqual(taken[1], [], "a datagram for another host reaches no socket")
                counted = flow_change(before, after, addresses[0], target)
                expected = case.datagrams * listeners
                arrivals = [entry for got in taken[:listeners] for entry in got]
                missed = sum(case.datagrams - len({number for number, _, _ in got}) for got in taken[:listeners])
                self.assertEqual(counted["seen"], expected, counted)
                self.assertEqual(counted["dropped"], missed, "the hub counts exactly what it dropped")
                self.assertEqual(counted["delivered"], len(arrivals), counted)
                self.assertEqual(counted["duplicated"], len(arrivals) - (expected - missed), counted)
                self.assertTrue(all(source == addresses[0] for _, source, _ in arrivals))

                share = (expected - missed) / expected
                self.assertGreaterEqual(share, case.delivered[0], counted)
                self.assertLessEqual(share, case.delivered[1], counted)
                second_copies = counted["duplicated"] / max(1, expected - missed)
                self.assertGreaterEqual(second_copies, case.duplicated[0], counted)
                self.assertLessEqual(second_copies, case.duplicated[1], counted)
                for got in taken[:listeners]:
                    numbers = [number for number, _, _ in got]
                    self.assertTrue(all(n < case.datagrams for n in numbers))
                    self.assertLessEqual(max(collections.Counter(numbers).values()), 2)
                    overtaken = sum(later < earlier for earlier, later in zip(numbers, numbers[1:]))
                    if case.in_order:
                        self.assertEqual(overtaken, 0, "copies leave in the order they came")
                    else:
                        self.assertGreater(overtaken, case.datagrams // 10, "copies overtake each other")

                _, _, delay, jitter = case.impairments
                delays = [ms for _, _, ms in arrivals]
                lowest, highest = delay - jitter, delay + jitter
                self.assertGreaterEqual(min(delays), lowest, "no copy leaves early")
                self.assertLessEqual(quantile(delays, 0.9), highest + SCHEDULING_MS, "nor long after its time")
                mean = sum(delays) / len(delays)
                self.assertLess(abs(mean - delay), 3, "copies are held %g ms on average" % delay)
                if jitter:
                    self.assertLessEqual(quantile(delays, 0.05), lowest + 0.2 * jitter)
                    self.assertGreaterEqual(quantile(delays, 0.95), highest - 0.2 * jitter)
                print("%s: %d of %d came, %d second copies, delay %.1f/%.1f/%.1f ms (min/median/p99)" % (
                    case.name, expected - missed, expected, counted["duplicated"], min(delays),
                    quantile(delays, 0.5), quantile(delays, 0.99)))
        shaper.clean()

    def test_a_full_schedule_drops_and_counts_what_it_cannot_hold(self):
        segment, shaper, (sender, receiver), addresses = shaped_lan(2, seed=1, seconds=600, frames=100)
        self.addCleanup(shaper.stop)
        shaper.shape(0, 0, 1000, 0)  # the whole burst comes in before the first copy is due
        before = shaper.stats()
        [got] = exchange(sender, addresses[1], [receiver], 300, 3000, linger=2)
        after = shaper.stats()
        self.assertEqual([number for number, _, _ in got], list(range(100)))
        old, new = (pair(stats, *segment.ports) for stats in (before, after))
        self.assertEqual(tuple(new[key] - old[key] for key in ("seen", "overflowed", "delivered")), (300, 200, 100))
        self.assertEqual(flow_change(before, after, *addresses)["delivered"], 100)

    def test_cpu_at_1500_datagrams_a_second_through_the_soak_impairments(self):
        _, shaper, (sender, first, second), addresses = shaped_lan(3, seed=3, seconds=600)
        self.addCleanup(shaper.stop)
        shaper.shape(5, 1, 25, 10)
        pid = shaper.process.pid  # `ip netns exec` execs the shaper itself
        used, began = cpu_seconds(pid), time.monotonic()
        [got] = exchange(sender, addresses[1], [first], 15000, 1500)
        share = (cpu_seconds(pid) - used) / (time.monotonic() - began)
        stats = shaper.stats()
        self.assert_accounted(stats)
        counted = flow(stats, addresses[0], addresses[1])
        self.assertEqual((counted["seen"], counted["delivered"]), (15000, len(got)), counted)
        print("shaper CPU at 1500 datagrams a second, 2 copies each: %.1f %% of a core" % (share * 100))
        self.assertLess(share, 0.3, "the hub waits for frames and due times, never spins")

    def test_bridges_find_and_join_each_other_through_a_clean_shaped_segment(self):
        segment = lab.Segment(shaped=True)
        server_host, client_host = lab.Host(), lab.Host()
        server_address = server_host.attach(segment, 1)
        shaper = segment.start_shaper(seconds=600)
        first = shaper.process
        self.addCleanup(shaper.stop)
        client_address = client_host.attach(segment, 2)  # the hub starts again, on both ports
        self.assertIsNot(shaper.process, first)
        self.assertEqual([port["name"] for port in shaper.stats()["ports"]], segment.ports)
        server, client = bridges = [lab.Bridge(server_host, game=False), lab.Bridge(client_host, game=False)]
        lab.start_all(bridges)
        stop = lab.serve(server)
        try:
            client.mailbox.command(CMD_SEARCH)
            found = client.mailbox.wait_event(EVT_FOUND, 0, 2.0)
            self.assertIsNotNone(found, client.output())
            self.assertEqual(found[2][:4], lab.ip4(server_address))
            client.mailbox.command(CMD_CONNECT, lab.ip4(server_address))
            self.assertIsNotNone(client.mailbox.wait_event(EVT_CONNECTED, found[0], 2.0), client.output())
        finally:
            stop()
        stats = shaper.stats()
        for source, destination in ((client_address, server_address), (server_address, client_address)):
            counted = flow(stats, source, destination)
            self.assertGreater(counted["delivered"], 0, (source, destination, stats["udp"]))
            self.assertEqual(counted["dropped"], 0)


if __name__ == "__main__":
    lab.main()
