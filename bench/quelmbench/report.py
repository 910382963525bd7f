"""bench/quelmbench/report.py: the Linux build's goals, met or missed, and the one table of both
builds' figures, each beside its model."""

from bench.exposure import exposure_goals, exposure_rows
from bench.models import (CHECK_EVERY, INTAKE_PER_TICK, TICK_MS, flood_share, floor_rates, model_one_wait,
                          model_share, model_two_waits)
from bench.quelmbench.plan import (CLIENTS, GOAL_ALLOCS, GOAL_HWM_KIB, GOAL_IDLE_CPU, GOAL_IDLE_VS_FLOOR,
                                   GOAL_OWN_SHARE_P99_MS, GOAL_SERVE72_CPU, GOAL_SERVE72_VS_FLOOR,
                                   GOAL_TICK_SLACK_MS, UNDER_BOUND)


def ms(value):
    return "-" if value is None else ("%.2f" % value)


def triple(s):
    if not s or not s.get("n"):
        return "-"
    return "%s / %s / %s" % (ms(s["median"]), ms(s["p99"]), ms(s["max"]))


def pct(cpu):
    if not cpu:
        return "-"
    return "%.2f%% (%.2f%%)" % (cpu["percent"], cpu["percent_sched"])


def ratio_text(r, key, bridge, floor):
    """bridge / floor as 'ratio (bridge% / floor%)', from the run times."""
    cpu = r["cpu"]
    if cpu.get(key) is None:
        return "-"
    return "%.2fx (%.2f%% / %.2f%%)" % (cpu[key], bridge(cpu)["percent_sched"], cpu[floor]["percent_sched"])


def verdict(ok):
    return "met" if ok else "MISSED"


def goals(r):
    """The Linux build's goals: {name: met}."""
    out = exposure_goals(r["exposure"]) if "exposure" in r else {}
    if "tick" not in r:
        return out
    tick = r["tick"]["median"]
    out["tick"] = abs(tick - TICK_MS) <= GOAL_TICK_SLACK_MS
    own = max(r["hop_out"]["own"].get("p99", 1e9), r["hop_in"]["own"].get("p99", 1e9))
    out["own_share"] = own <= GOAL_OWN_SHARE_P99_MS
    idle_ratio, serve_ratio = r["cpu"].get("idle_vs_floor"), r["cpu"].get("serve72_vs_floor")
    out["idle_vs_floor"] = idle_ratio is not None and idle_ratio <= GOAL_IDLE_VS_FLOOR
    out["serve72_vs_floor"] = serve_ratio is not None and serve_ratio <= GOAL_SERVE72_VS_FLOOR
    allocations = r["allocations"]
    deltas = [alloc_delta(allocations[name]) for name in ("server", "client")]
    out["allocations"] = all(d is not None and d == GOAL_ALLOCS for d in deltas)
    out["rss"] = max(r["memory"]["server"].get("VmHWM", 1e9), r["memory"]["client"].get("VmHWM", 1e9)) <= GOAL_HWM_KIB
    under = [step for step in r["flood"] if under_bound(step, r)]
    out["no_loss_under_bound"] = bool(under) and all(step["share"] == 1.0 for step in under)
    return out


def step_bound(step, r):
    return step.get("bound_measured") or r["intake_bound"]


def under_bound(step, r):
    """A step whose datagrams stay under the intake bound with a margin for the tick's jitter."""
    return step["arriving_per_s"] is not None and step["arriving_per_s"] <= UNDER_BOUND * step_bound(step, r)


def alloc_delta(pair):
    start, end = pair.get("start"), pair.get("end")
    if not start or not end:
        return None
    keys = ("malloc", "calloc", "realloc", "aligned")
    return sum(end[k] - start[k] for k in keys)


def slow_text(hop):
    slow = hop["slow"]
    return "%d of %d (%d)" % (slow["count"], hop["own"]["n"], slow["preempted"])


def build_rows(results):
    linux, windows = results.get("linux"), results.get("windows")
    met = goals(linux) if linux else {}
    rows = []

    def row(label, model, getter, goal=None):
        values = []
        for r in (linux, windows):
            try:
                values.append(getter(r) if r else "not run")
            except (KeyError, TypeError, IndexError, ValueError):
                values.append("-")
        rows.append((label, model, values[0], verdict(met[goal]) if goal and goal in met else "", values[1]))

    m1, m2 = model_one_wait(TICK_MS), model_two_waits(TICK_MS)
    tick, doubled = "%.0f" % TICK_MS, "%.0f" % (2 * TICK_MS)
    rows.append(("1 Tick, seen at the peer (ms)", "", "", "", ""))
    row("  median", tick + " + work; goal +-0.3", lambda r: ms(r["tick"]["median"]), "tick")
    row("  p99 / max", "%s (address check) / %s" % (doubled, doubled),
        lambda r: "%s / %s" % (ms(r["tick"]["p99"]), ms(r["tick"]["max"])))
    row("  doubled intervals", "1 in %d = %.1f%%" % (CHECK_EVERY - 1, 100.0 / (CHECK_EVERY - 1)),
        lambda r: "%.1f%%" % (100 * r["tick"]["doubled_share"]))
    row("  p99 of the other intervals", tick + " + work", lambda r: ms(r["tick"]["regular"]["p99"]))
    row("  read-to-read at FDE.BIN med / max", tick + " / " + doubled, lambda r: "%s / %s" % (
        ms(r["tick"]["mailbox_reads"]["median"]), ms(r["tick"]["mailbox_reads"]["max"])))
    rows.append(("2 One hop (ms) med / p99 / max", "", "", "", ""))
    wait_model = "%.1f / %.1f / %.0f + work" % (m1["median"], m1["p99"], m1["max"])
    row("  game command -> peer's socket", wait_model, lambda r: triple(r["hop_out"]["latency"]))
    row("    wait for the mailbox read", wait_model.replace(" + work", ""), lambda r: triple(r["hop_out"]["wait"]))
    row("    own share: read -> send", "goal p99 <= 0.5", lambda r: triple(r["hop_out"]["own"]), "own_share")
    row("      over 0.5 ms (of them preempted)", "", lambda r: slow_text(r["hop_out"]))
    row("    path: send -> peer's socket", "", lambda r: triple(r["hop_out"]["path"]))
    row("    own share: measured - model", "median / mean", lambda r: "%s / %s" % (
        ms(r["hop_out"]["own_by_model"]["median"]), ms(r["hop_out"]["own_by_model"]["mean"])))
    row("  peer datagram -> game event", wait_model, lambda r: triple(r["hop_in"]["latency"]))
    row("    own share: read -> event write", "goal p99 <= 0.5", lambda r: triple(r["hop_in"]["own"]), "own_share")
    row("      over 0.5 ms (of them preempted)", "", lambda r: slow_text(r["hop_in"]))
    row("    own share: measured - model", "median / mean", lambda r: "%s / %s" % (
        ms(r["hop_in"]["own_by_model"]["median"]), ms(r["hop_in"]["own_by_model"]["mean"])))
    rows.append(("3 Round trip, two bridges (ms)", "", "", "", ""))
    trip_model = "%.1f / %.1f / %.0f + work" % (m2["median"], m2["p99"], m2["max"])
    for key, label in (("round_trip_up", "client frame -> server slot table"),
                       ("round_trip_down", "server frame -> client event")):
        row("  " + label, trip_model, lambda r, key=key: triple(r[key]["latency"]))
        row("    measured - model", "median / mean", lambda r, key=key: "%s / %s" % (
            ms(r[key]["own_by_model"]["median"]), ms(r[key]["own_by_model"]["mean"])))
        row("    medians: wait, to 2nd read, 2nd tick", "%.1f, 0..%.0f + path, work" % (m1["median"], TICK_MS),
            lambda r, key=key: "%s, %s, %s" % tuple(ms(r[key]["parts"][part]["median"]) for part in (
                "wait_first_read", "first_read_to_delivering_read", "delivering_tick")))
    rows.append(("4 Floor: plain UDP, no bridge (ms)", "", "", "", ""))
    row("  client host -> peer's socket", "", lambda r: triple(r["floor"]["to_peer"]))
    row("  peer -> client host's socket", "", lambda r: triple(r["floor"]["from_peer"]))
    row("  hop / floor, median (out, in)", "", lambda r: "%.0fx, %.0fx" % (
        r["hop_out"]["latency"]["median"] / r["floor"]["to_peer"]["median"],
        r["hop_in"]["latency"]["median"] / r["floor"]["from_peer"]["median"]))
    row("  own share / floor, p99 (out, in)", "", lambda r: "%.1fx, %.1fx" % (
        r["hop_out"]["own"]["p99"] / r["floor"]["to_peer"]["p99"],
        r["hop_in"]["own"]["p99"] / r["floor"]["from_peer"]["p99"]))
    rows.append(("5 CPU, % of one core: stat (sched)", "", "", "", ""))
    idle_calls, serve_calls = floor_rates(TICK_MS), floor_rates(TICK_MS, 72, CLIENTS)
    row("  idle (server)", "was goal <= %.1f%%" % GOAL_IDLE_CPU, lambda r: pct(r["cpu"]["idle"]["server"]))
    row("  idle (client)", "", lambda r: pct(r["cpu"]["idle"]["client"]))
    row("  floor: same wakeups, no work", "83/s + 1/s", lambda r: pct(r["cpu"]["idle_wakeups_floor"]))
    row("  floor: same system calls (floor.c)", "%.0f reads/s, %.1f counts/s" % (
        idle_calls["mailbox_reads"], idle_calls["address_counts"]), lambda r: pct(r["cpu"]["idle_syscall_floor"]))
    row("  idle server / its floor (sched)", "goal <= %.1f" % GOAL_IDLE_VS_FLOOR,
        lambda r: ratio_text(r, "idle_vs_floor", lambda c: c["idle"]["server"], "idle_syscall_floor"), "idle_vs_floor")
    row("  idle server / floor, first & last window", "sched", lambda r: "%.2f/%.2f%%, %.2f/%.2f%%" % (
        r["cpu"]["idle_windows"]["first"]["server"]["percent_sched"],
        r["cpu"]["idle_windows"]["first"]["floor"]["percent_sched"],
        r["cpu"]["idle_windows"]["last"]["server"]["percent_sched"],
        r["cpu"]["idle_windows"]["last"]["floor"]["percent_sched"]))
    row("  serving 8 clients, 20 Hz", "", lambda r: pct(r["cpu"]["serve20"]))
    row("  serving 8 clients, 72 Hz", "was goal <= %.0f%%" % GOAL_SERVE72_CPU, lambda r: pct(r["cpu"]["serve72"]))
    row("  floor: same system calls, 72 Hz", "+ %.0f sends/s, %.0f frames in/s" % (
        serve_calls["sends"], serve_calls["frames_in"]), lambda r: pct(r["cpu"]["serve72_syscall_floor"]))
    row("  serving 72 Hz / its floor (sched)", "goal <= %.1f" % GOAL_SERVE72_VS_FLOOR,
        lambda r: ratio_text(r, "serve72_vs_floor", lambda c: c["serve72"], "serve72_syscall_floor"), "serve72_vs_floor")
    pairs = next((r["log_cpu"]["pairs"] for r in (linux, windows) if r and "log_cpu" in r), 0)
    row("  serving 72 Hz, log off: median of %d" % pairs, "this server, no ini",
        lambda r: pct(r["cpu"]["serve72_log_off"]))
    row("  serving 72 Hz, log on: median of %d" % pairs, "2nd server, ini: log on",
        lambda r: pct(r["cpu"]["serve72_log_on"]))
    row("  log on / off (sched), each pair's", "no goal; 1 = free", lambda r: "%.2fx (%s)" % (
        r["cpu"]["serve72_log_on_vs_off"], ", ".join("%.2f" % v for v in r["log_cpu"]["pair_ratios"])))
    row("  log lines (bytes): phase, CPU windows", "events; traffic 1/min", lambda r: "%d (%d), %d (%d)" % (
        r["log_cpu"]["log"]["phase"]["lines"], r["log_cpu"]["log"]["phase"]["bytes"],
        r["log_cpu"]["on_windows_log"]["lines"], r["log_cpu"]["on_windows_log"]["bytes"]))
    row("  client in that game, 20 Hz", "", lambda r: pct(r["cpu"]["client20"]))
    row("  client in that game, 72 Hz", "", lambda r: pct(r["cpu"]["client72"]))
    row("  unanswered ping (2 s wait)", "spins: ~100%", lambda r: pct(r["cpu"]["ping"]))
    rows.append(("6 Memory", "", "", "", ""))
    row("  peak RSS VmHWM (server / client)", "goal <= 4096 KiB", lambda r: "%d / %d KiB" % (
        r["memory"]["server"]["VmHWM"], r["memory"]["client"]["VmHWM"]), "rss")
    row("  heap allocations after start-up", "0 (server / client)", lambda r: (
        "%d / %d" % (alloc_delta(r["allocations"]["server"]), alloc_delta(r["allocations"]["client"]))
        if r["kind"] == "linux" else "not measured"), "allocations")
    row("  heap allocations, server with log on", "0", lambda r: (
        "%d" % alloc_delta(r["log_cpu"]["allocations"]) if r["kind"] == "linux" else "not measured"))
    row("  client frames in the table, 20 / 72 Hz", "100%% / %.1f%%" % (100 * model_share(72, TICK_MS)),
        lambda r: "%.1f%% / %.1f%%" % tuple(100.0 * r["game"][k]["stored"] / r["game"][k]["written"] for k in ("20", "72")))
    rows.append(("7 Flood on the server, game at 20 Hz", "frames kept: min(1, bound/in)", "in/s, % of bound: kept, CPU", "", ""))
    row("  intake bound (datagrams/s)", "%d/tick x %d/%d ticks" % (INTAKE_PER_TICK, CHECK_EVERY - 1, CHECK_EVERY),
        lambda r: "%.0f" % r["intake_bound"])
    names = [step["step"] for step in (linux or windows or {}).get("flood", [])]
    for index, name in enumerate(names):
        def cell(r, index=index):
            step = r["flood"][index]
            share = "-" if step["share"] is None else "%.1f%%" % (100 * step["share"])
            return "%6.0f/s %4.0f%%: %s, %.2f%%" % (step["arriving_per_s"], 100 * step["arriving_per_s"] / step_bound(step, r),
                                                   share, step["cpu"]["percent_sched"])
        model = ""
        if linux:
            step = linux["flood"][index]
            model = "%.1f%%" % (100 * flood_share(step_bound(step, linux), step["arriving_per_s"]))
        row("  %s" % name, model, cell, "no_loss_under_bound" if linux and under_bound(linux["flood"][index], linux) else None)
    exposure_rows(row)
    return rows


def print_table(results, info):
    rows = build_rows(results)
    header = ("Figure", "Model / goal", "Linux", "Goal", "Windows (Wine)")
    widths = [max(len(str(r[i])) for r in rows + [header]) for i in range(5)]
    line = "  ".join("%-*s" % (widths[i], header[i]) for i in range(5))
    print()
    print("quelmudp bench, %s, %s: kernel %s, %s, %d cores" % (
        info["date"], info["hostname"], info["kernel"], info.get("cpu", "?"), info["cores"]))
    print(line)
    print("-" * len(line))
    for r in rows:
        print("  ".join("%-*s" % (widths[i], r[i]) for i in range(5)).rstrip())
    print()
    print("Times in ms: median / p99 / max. CPU: utime+stime ticks (schedstat run time); for Wine the "
          "sum over every process in the bridge's namespace (%s)." %
          ", ".join(results.get("windows", {}).get("bridge_processes", ["not run"])))
    print("Model waits use a %.0f ms tick; 'measured - model' subtracts the model at the measured tick." % TICK_MS)
    print("Bridge stamps (reads, sends, event writes): %s." % "; ".join(
        "%s %s" % (kind, "kernel (ftrace)" if r.get("stamps", {}).get("client", "").startswith("ftrace")
                   else "inotify (no sends: the outbound own share runs to the peer's socket)")
        for kind, r in results.items()))
