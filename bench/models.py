"""bench/models.py: what the bridge's design says the bench should measure, to set each figure
beside (bench/README.md, "The models").

The poll loop sleeps TICK_MS, then works; every CHECK_EVERY-th tick counts the host's addresses
instead of reading the mailbox; a serving tick reads at most INTAKE_PER_TICK datagrams from each
socket. Times are in ms, `tick` being the tick measured (or TICK_MS). The three numbers are the
bridge's own, from protocol/wire.h by way of protocol/wire.py.
"""
import functools
import math
import os
import random

from lab.stats import quantile
from protocol import wire

ROOT = wire.ROOT

TICK_MS = float(wire.kTickSleepMs)
CHECK_EVERY = wire.kTicksBetweenAddressChecks + 1
INTAKE_PER_TICK = wire.kServerReceivePasses


def wait_quantile(q, tick):
    """The q-quantile of the wait from a write at a random moment to the next mailbox read.

    In each cycle of CHECK_EVERY (C) ticks C - 1 read the mailbox, so C - 2 gaps between reads
    last one tick and one lasts two: the wait is uniform over one tick with weight (C - 2) / C
    and uniform over two ticks with weight 2 / C."""
    cycle = float(CHECK_EVERY)
    if q <= (cycle - 1) / cycle:
        return q * cycle / (cycle - 1) * tick
    return (q - (cycle - 2) / cycle) * cycle * tick


def model_wait(rng, tick):
    position = rng.random() * CHECK_EVERY      # in ticks, inside one cycle of address checks
    next_read = math.floor(position) + 1
    if next_read >= CHECK_EVERY:               # the address check reads nothing: the next tick does
        next_read = CHECK_EVERY + 1
    return (next_read - position) * tick


def model_one_wait(tick):
    cycle = float(CHECK_EVERY)
    mean = tick * ((cycle - 2) / cycle * 0.5 + 2 / cycle * 1.0)
    return {"median": wait_quantile(0.5, tick), "mean": mean, "p99": wait_quantile(0.99, tick), "max": 2 * tick}


@functools.lru_cache(maxsize=None)
def model_two_waits(tick, samples=200000):
    """Quantiles of the sum of two independent waits, one in each bridge (a fixed seed)."""
    rng = random.Random(12)
    values = [model_wait(rng, tick) + model_wait(rng, tick) for _ in range(samples)]
    return {"median": quantile(values, 0.5), "mean": 2 * model_one_wait(tick)["mean"],
            "p99": quantile(values, 0.99), "max": 4 * tick}


def model_share(rate, tick):
    """The share of a game's frames its bridge takes when the game writes `rate` a second: a
    frame is lost when the next one overwrites it before a mailbox read, which can only happen
    in the doubled gap of the address-check tick (while the write period exceeds one tick)."""
    period = 1000.0 / rate
    if period <= tick:
        return tick / period * (CHECK_EVERY - 1) / CHECK_EVERY
    return 1.0 - 2.0 / CHECK_EVERY * max(0.0, 1.0 - period / (2 * tick))


def floor_rates(tick, rate=0, clients=0):
    """What the bridge's design (and bench/floor.c) does a second: its ticks, mailbox reads and
    address counts; serving `clients` whose games write `rate` frames a second, the datagrams it
    sends (each server frame its mailbox brought, to every client) and the client frames that
    come in (each client bridge sends the frames its own mailbox brings)."""
    ticks = 1000.0 / tick
    rates = {"ticks": ticks, "mailbox_reads": ticks * (CHECK_EVERY - 1) / CHECK_EVERY, "address_counts": ticks / CHECK_EVERY}
    if rate:
        frames = rate * model_share(rate, tick)
        rates.update(frames=frames, sends=clients * frames, frames_in=clients * frames)
    return rates


def intake_bound(tick):
    """Datagrams a second a serving bridge takes from one socket at most."""
    return INTAKE_PER_TICK * (CHECK_EVERY - 1) / CHECK_EVERY / (tick / 1000)


def ticks_per_second(mailbox_reads_per_s):
    """The ticks behind a count of mailbox reads: the address checks read none."""
    return mailbox_reads_per_s * CHECK_EVERY / (CHECK_EVERY - 1)


def flood_share(bound, arriving_per_s):
    """The share of the game's frames kept under a flood: the socket's queue stays full past the
    bound, and what it drops is taken at random."""
    return min(1.0, bound / arriving_per_s)


def _reading_ticks(tick, phase, seconds, late=0.0, rng=None):
    """The moments (ms) a bridge reads its mailbox: every tick but each CHECK_EVERY-th; `phase`
    (in ticks, below CHECK_EVERY) places the bridge in its cycle of address checks. Each tick
    may wake up to `late` ms after its time (uniform), as on a busy machine; the next sleep
    starts from there."""
    times, k, at = [], 0, (phase % 1.0) * tick
    while at <= seconds * 1000:
        if (k + int(phase) + 1) % CHECK_EVERY:
            times.append(at)
        at += tick + (rng.random() * late if late else 0.0)
        k += 1
    return times


@functools.lru_cache(maxsize=None)
def model_absorbed(rate, tick, delay, jitter, late=0.0, seconds=60, runs=8):
    """The share of the server frames reaching a client's host that its bridge never hands to
    the game, because a later one came in the same tick (a tick delivers only its last).

    The server game writes `rate` frames a second; its bridge sends at its reading ticks the
    latest frame it has not sent; each frame takes `delay` ± `jitter` ms (uniform) to the
    client, whose reading ticks run at a phase of their own; every tick of either bridge may be
    up to `late` ms late. Monte Carlo over `runs` phases."""
    rng = random.Random(72)
    delivered = handed = 0
    for _ in range(runs):
        writes = [rng.random() * 1000.0 / rate + n * 1000.0 / rate for n in range(int(rate * seconds))]
        sends, w = [], 0
        for at in _reading_ticks(tick, rng.random() * CHECK_EVERY, seconds, late, rng):
            fresh = False
            while w < len(writes) and writes[w] <= at:
                w += 1
                fresh = True
            if fresh:
                sends.append(at)
        arrivals = sorted(at + delay + (rng.uniform(-jitter, jitter) if jitter else 0.0) for at in sends)
        reads = _reading_ticks(tick, rng.random() * CHECK_EVERY, seconds + 1, late, rng)
        intervals, r = set(), 0
        for at in arrivals:
            while r < len(reads) and reads[r] < at:
                r += 1
            if r < len(reads):
                intervals.add(r)
                delivered += 1
        handed += len(intervals)
    return 1.0 - handed / delivered if delivered else 0.0
