"""bench/soak/report.py: the soak's table, the home router's summary, the sanitizers' reports and
what was left behind after the cleanup."""

import lab
from bench import benchlab
from bench.models import TICK_MS, model_absorbed, model_share
from bench.soak.accounting import router_figures
from bench.soak.observer import Counts, over_goal
from bench.soak.plan import HOME_SLOT, RATE, REJOIN_TICKS, SHAPED, WINDOWS_SLOT
from protocol.wire import kConnectWaitMs, kSearchWaitMs, kTickSleepMs


def phase_table(rows):
    """Per phase and client, summed over its stretches (steady and fault alike)."""
    table = {}
    for row in rows:
        key = (row["phase"], row["client"])
        entry = table.setdefault(key, {"up": Counts(), "down": Counts(), "fault_seconds": 0.0})
        for way in ("up", "down"):
            for name, value in row[way].items():
                entry[way].add(name, value)
        if row["stretch"] == "fault":
            entry["fault_seconds"] += row["seconds"]
    return table


def router_summary(soak, rows):
    """The home router over the whole run (its counters as they stood at the end), and its
    steady stretches set beside the hub's counts of the client's frames."""
    if not soak.intervals:
        return None
    client = next(c for c in soak.clients if c.router)
    stats = soak.intervals[-1]["to"]["router"]
    steady = Counts()
    for row in rows:
        if "router" in row and row["stretch"] == "steady":
            steady.add("hub_seen_from_it", row["up"]["sent"])
            steady.add("translated_out", row["router"]["outbound"]["translated"])
            steady.add("lost_up", row["up"]["router_lost"])
            steady.add("hub_delivered_to_it", row["down"]["delivered"])
            steady.add("translated_in", row["router"]["inbound"]["translated"])
            steady.add("lost_down", row["down"]["router_lost"])
    return {"client": client.label, "home_address": client.address, "public": client.router.public,
            "kind": stats["kind"], "idle_s": stats["idle"], "figures": router_figures(stats), "steady": dict(steady),
            "stats": stats}


def print_router(summary):
    def way(name):
        figure = summary["figures"][name]
        return "%d translated, %d refused, %d lost in its port's queue; no frames: %d not UDP" % (
            figure["translated"], figure["refused"], figure["port_drops"], figure["other"])
    print("home router: %s at %s behind %s (%s, mappings idle after %g s), mappings %d created, %d living" % (
        summary["client"], summary["home_address"], summary["public"], summary["kind"], summary["idle_s"],
        summary["stats"]["mappings"]["created"], summary["stats"]["mappings"]["current"]))
    print("  out: " + way("outbound"))
    print("  in:  " + way("inbound"))
    steady = summary["steady"]
    print("  steady: %d out, the hub saw %d client frames from it, %d lost in it; the hub delivered %d server frames "
          "to it, %d in, %d lost in it" % (steady.get("translated_out", 0), steady.get("hub_seen_from_it", 0),
                                           steady.get("lost_up", 0), steady.get("hub_delivered_to_it", 0),
                                           steady.get("translated_in", 0), steady.get("lost_down", 0)))


def print_report(soak, rows, stretches, resources, sanitizer_reports, leftovers, uncounted, router):
    table = phase_table(rows)
    home = {c.label for c in soak.clients if c.router}
    print()
    print("%-12s %-10s | %7s %7s %6s %6s %7s | %7s %7s %6s %7s %7s" % (
        "phase", "client", "written", "sent", "net", "dup", "stored", "written", "sent", "net", "deliv", "recv"))
    print("%-12s %-10s | %47s | %46s" % ("", "", "client to server", "server to client"))
    for (phase, client), entry in table.items():
        up, down = entry["up"], entry["down"]
        notes = ["faults %.0f s" % entry["fault_seconds"]] if entry["fault_seconds"] else []
        if up.get("router_lost") or down.get("router_lost"):
            notes.append("router lost %d up, %d down" % (up.get("router_lost", 0), down.get("router_lost", 0)))
        print("%-12s %-10s | %7d %7d %6d %6d %7d | %7d %7d %6d %7d %7d%s" % (
            phase, client.replace("client ", "c") + (" home" if client in home else ""), up.get("written", 0),
            up.get("sent", 0), up.get("network_lost", 0), up.get("network_duplicated", 0), up.get("stored", 0),
            down.get("written", 0), down.get("sent", 0), down.get("network_lost", 0), down.get("delivered", 0),
            down.get("received", 0), "  (%s)" % "; ".join(notes) if notes else ""))
    print("(c%d home plays behind the home router: its sent and delivered are the hub's counts of the router's "
          "public address)" % HOME_SLOT)
    print()
    print("by design, steady stretches (the Windows bridge apart: Wine's ticks are slower):")
    print("  %-12s %22s %14s %30s" % ("phase", "unsent (overwritten)", "model", "absorbed (earlier of two in a tick)"))
    for phase, _ in soak.phases.lengths:
        up, down = Counts(), Counts()
        for row in rows:
            if row["phase"] != phase or row["stretch"] != "steady" or row["client"] == "client %d" % WINDOWS_SLOT:
                continue
            for name in ("written", "unsent"):
                up.add(name, row["up"][name])
            for name in ("delivered", "absorbed"):
                down.add(name, row["down"][name])
        shaped = not phase.startswith("clean")
        delay, jitter = (SHAPED[2], SHAPED[3]) if shaped else (0, 0)
        print("  %-12s %14.2f%% %14.2f%% %14.2f%%  model %5.2f%% (%5.2f%% with ticks up to 2 ms late)" % (
            phase, 100.0 * up.get("unsent", 0) / max(1, up.get("written", 0)), 100 * (1 - model_share(RATE, TICK_MS)),
            100.0 * down.get("absorbed", 0) / max(1, down.get("delivered", 0)),
            100 * model_absorbed(RATE, TICK_MS, delay, jitter), 100 * model_absorbed(RATE, TICK_MS, delay, jitter, 2.0)))
    steady = [x for x in stretches if x["kind"] == "steady"]
    faults = [x for x in stretches if x["kind"] == "fault"]
    print()
    print("client to server, every frame delivered to the server's host: %d steady stretches, %d delivered, "
          "%d stored, %d dropped by the server's kernel (the stranger's datagrams included), %d unexplained, "
          "%d stored beyond what the hub delivered (a flow not counted)" % (
              len(steady), sum(x["delivered_up"] for x in steady), sum(x["stored"] for x in steady),
              sum(x["server_kernel"] for x in steady), sum(max(0, x["unexplained_up"]) for x in steady), uncounted))
    for x in faults:
        print("  fault %-45s %5.1f s: %4d delivered, %4d stored, %3d dropped by the server's kernel" % (
            x["detail"], x["seconds"], x["delivered_up"], x["stored"], x["server_kernel"]))
    down = Counts()
    for row in rows:
        if row["stretch"] == "steady":
            for name in ("delivered", "received", "absorbed", "client_kernel"):
                down.add(name, row["down"][name])
    if down.get("delivered"):
        print("server to client, steady: %d delivered to the clients' hosts, %d handed to their games, %d (%.2f%%) "
              "absorbed as the earlier of two in one tick, %d dropped by their kernels" % (
                  down["delivered"], down["received"], down["absorbed"], 100.0 * down["absorbed"] / down["delivered"],
                  down["client_kernel"]))
    if router:
        print()
        print_router(router)
    print()
    print("recovery after each fault:")
    for recovery in soak.recoveries:
        stored = recovery.get("frames_stored_after_s")
        served = recovery.get("served_after_s")
        goal = recovery.get("goal_s")
        print("  %-30s %-10s frames in the slot table after %s%s%s" % (
            recovery["fault"], recovery["client"], "%.2f s" % stored if stored is not None else "NEVER",
            "" if goal is None else " (goal %.2f s%s)" % (goal, ", OVER" if over_goal(recovery) else ""),
            (", served after %.2f s" % served) if served is not None else
            (", NEVER served" if "served_after_s" in recovery else "")))
    if any("goal_s" in recovery for recovery in soak.recoveries):
        print("  a rejoin's goal: its new game's start (its first command) + one search (%d ms) + one connect "
              "(%d ms) + %d ticks (%d ms)" % (kSearchWaitMs, kConnectWaitMs, REJOIN_TICKS, REJOIN_TICKS * kTickSleepMs))
    print()
    print("resources (median of the first third -> last third of the samples):")
    for key, figure in sorted(resources.items()):
        print("  %-14s %-8s RSS %6d -> %6d KiB%s  descriptors %3d -> %3d%s  CPU %5.2f%%" % (
            key, figure["kind"], figure["rss_kib"][0], figure["rss_kib"][1],
            " GROWING" if figure["memory_growing"] else "", figure["descriptors"][0], figure["descriptors"][1],
            " GROWING" if figure["descriptors_growing"] else "", figure["cpu_percent"]))
    print()
    print("sanitizer reports: %d; crashes: %s; left behind: %s" % (
        sanitizer_reports, ", ".join(soak.crashes) or "none", ", ".join(leftovers) or "nothing"))


def sanitizer_report_count(soak):
    count = 0
    for client in soak.clients:
        if client.kind != "sanitize":
            continue
        try:
            text = client.bridge.errors()
        except OSError:
            continue
        count += sum(text.count(mark) for mark in ("ERROR: AddressSanitizer", "runtime error:",
                                                     "ERROR: LeakSanitizer"))
    return count


def alive(pid):
    """Running, as opposed to gone or ended and waiting to be reaped."""
    try:
        with open("/proc/%d/stat" % pid) as handle:
            return handle.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


def leftovers_after(pids, patience=10.0):
    """The soak's namespaces and processes still there after its cleanup; a killed process is
    given `patience` seconds to end."""
    lab.wait_for(lambda: not any(alive(pid) for pid in pids), patience, 0.1)
    left = lab.leftover_namespaces()
    return left + ["%s (%d)" % (benchlab.process_name(pid), pid) for pid in sorted(pids) if alive(pid)]
