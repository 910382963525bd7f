"""bench/soak/sampler.py: every bridge's memory, descriptors and CPU, sampled all along, and
whether they grew."""

import os
import threading

from bench import benchlab
from bench.soak.plan import SAMPLE_EVERY_S, STARTED, now


def descriptors_of(pid):
    try:
        return len(os.listdir("/proc/%d/fd" % pid))
    except OSError:
        return None


class Sampler(threading.Thread):
    """Every SAMPLE_EVERY_S: each bridge's resident memory, open descriptors and CPU time, per
    process (a restarted bridge is another series)."""

    def __init__(self, players):
        super().__init__(daemon=True)
        self.players = players
        self.series = {}
        self.stop_event = threading.Event()

    def sample(self):
        at = now() - STARTED
        for player in self.players:
            pid = player.bridge_pid()
            if not pid:
                continue
            memory = benchlab.memory_of(pid)
            cpu = benchlab.cpu_of(pid)
            descriptors = descriptors_of(pid)
            if not memory or cpu is None or descriptors is None:
                continue
            key = "%s#%d" % (player.label, player.incarnations)
            self.series.setdefault(key, {"label": player.label, "kind": player.kind, "pid": pid, "samples": []})
            self.series[key]["samples"].append([round(at, 1), memory.get("VmRSS", 0), descriptors, cpu[0]])

    def run(self):
        self.sample()
        while not self.stop_event.wait(SAMPLE_EVERY_S):
            self.sample()

    def stop(self):
        self.stop_event.set()
        if self.ident is not None:   # the soak may end before it started
            self.join(timeout=5)
        self.sample()

    def verdicts(self):
        """Per series: growth of memory and descriptors between the first third and the last
        (medians, so that one busy sample decides nothing), and the CPU share."""
        out = {}
        for key, series in self.series.items():
            samples = series["samples"]
            if len(samples) < 6:
                continue
            third = len(samples) // 3
            first, last = samples[1:1 + third], samples[-third:]

            def median(rows, column):
                values = sorted(row[column] for row in rows)
                return values[len(values) // 2]
            seconds = samples[-1][0] - samples[0][0]
            out[key] = {"kind": series["kind"], "samples": len(samples),
                        "rss_kib": [median(first, 1), median(last, 1)],
                        "descriptors": [median(first, 2), median(last, 2)],
                        "cpu_percent": 100.0 * (samples[-1][3] - samples[0][3]) / benchlab.CLK_TCK / seconds}
            out[key]["memory_growing"] = out[key]["rss_kib"][1] - out[key]["rss_kib"][0] > 256
            out[key]["descriptors_growing"] = out[key]["descriptors"][1] > out[key]["descriptors"][0]
        return out
