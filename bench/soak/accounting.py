"""bench/soak/accounting.py: every stretch's frames, each way, for each client, from the hub's,
the kernels', the router's and the mailboxes' counters."""

from bench.soak.observer import Counts
from protocol.wire import kClientFrameLength, kServerFrameMinimum


def hub_flows(stats):
    """{(source, destination): counters} of the hub's frames to the game port: the client
    frames upward, the server frames (kServerFrameMinimum bytes or more) downward; join
    requests, searches and their replies are left out."""
    flows = {}
    for f in stats["udp"]:
        if f["length"] == kClientFrameLength or f["length"] >= kServerFrameMinimum:
            into = flows.setdefault((f["src"], f["dst"]), Counts())
            for key in ("seen", "dropped", "duplicated", "delivered"):
                into.add(key, f[key])
    return flows


def difference(later, earlier, key):
    return later.get(key, 0) - earlier.get(key, 0)


def router_figures(stats):
    """The home router's counters as the accounting takes them, per direction: the UDP
    datagrams it translated, those it refused (inbound only: a home router lets everything out),
    what else it passed (no frame: the home host's ICMP answer to a server frame that came while
    its bridge was away), and what its port's queue dropped before any rule saw it (outbound:
    the home's port, the home host's datagrams only; inbound: the segment's, where the hub
    copies every host's frames)."""
    out = {}
    for way, port in (("outbound", "inside"), ("inbound", "outside")):
        d = stats[way]
        out[way] = {"translated": d["translated"], "refused": d.get("refused", 0), "other": d["other"],
                    "port_drops": stats["port_drops"][port]}
    return out


def router_delta(later, earlier):
    a, b = router_figures(later), router_figures(earlier)
    return {way: {key: a[way][key] - b[way][key] for key in a[way]} for way in a}


def account(soak):
    """Every stretch's frames, each way, for each client: written, sent, lost and duplicated by
    the network, delivered, stored or handed to the game; and per stretch the server's check.

    Upward (client to server) the check is exact: the slot table counts every frame stored, so a
    frame the hub delivered to the server's host is stored unless the host's kernel dropped it;
    what is left over in a steady stretch is the bridge's loss. (The kernel's count is the
    host's, shared with the stranger's datagrams, and is charged to the stretch as a whole.)
    Downward a client bridge hands its game the last of the frames one tick read; what it
    absorbs so is set beside the design's share in the report.

    The client at home is counted by its router's public address, the source of its frames on
    the segment; what its router did not pass is the router's (its counters say why), neither
    unsent by design upward nor absorbed downward. A client's frames stored beyond those the
    hub delivered to the server in a steady stretch mean a flow the accounting misses, which
    would hide a loss: they are counted apart, and fail the soak as a loss does."""
    server = soak.server.address
    rows, stretches = [], []
    for interval in soak.intervals:
        before, after = interval["from"], interval["to"]
        hub0, hub1 = hub_flows(before["hub"]), hub_flows(after["hub"])
        box0, box1 = before["mailboxes"], after["mailboxes"]
        server_written = difference(box1, box0, ("server", "written"))
        stretch = {"phase": interval["phase"], "kind": interval["kind"], "detail": interval["detail"],
                   "seconds": round(after["at"] - before["at"], 1), "delivered_up": 0, "stored": 0,
                   "server_kernel": after["kernel"]["server"] - before["kernel"]["server"]}
        for client in soak.clients:
            up, down = (client.public, server), (server, client.public)

            def flow(pair, field):
                return hub1.get(pair, {}).get(field, 0) - hub0.get(pair, {}).get(field, 0)
            row = {"phase": interval["phase"], "stretch": interval["kind"], "client": client.label,
                   "seconds": stretch["seconds"],
                   "up": {"written": difference(box1, box0, (client.slot, "written")),
                          "sent": flow(up, "seen"), "network_lost": flow(up, "dropped"),
                          "network_duplicated": flow(up, "duplicated"), "delivered": flow(up, "delivered"),
                          "stored": difference(box1, box0, (client.slot, "stored"))},
                   "down": {"written": server_written, "sent": flow(down, "seen"),
                            "network_lost": flow(down, "dropped"), "network_duplicated": flow(down, "duplicated"),
                            "delivered": flow(down, "delivered"),
                            "received": difference(box1, box0, (client.slot, "received")),
                            "client_kernel": after["kernel"][client.label] - before["kernel"][client.label]}}
            if client.router:
                row["router"] = router_delta(after["router"], before["router"])
                out, into = row["router"]["outbound"], row["router"]["inbound"]
                row["up"]["router_lost"] = out["refused"] + out["port_drops"]
                # Inbound the counters also take the frames of others the hub copied to it;
                # what it did not pass of this client's is what the hub delivered less what it
                # translated (in a steady stretch only frames come in to it).
                row["down"]["router_lost"] = max(0, row["down"]["delivered"] - into["translated"])
            lost_up, lost_down = row["up"].get("router_lost", 0), row["down"].get("router_lost", 0)
            row["up"]["unsent"] = max(0, row["up"]["written"] - row["up"]["sent"] - lost_up)
            row["down"]["absorbed"] = row["down"]["delivered"] - lost_down - row["down"]["received"]
            if interval["kind"] == "steady":
                row["up"]["stored_undelivered"] = max(0, row["up"]["stored"] - row["up"]["delivered"])
            rows.append(row)
            stretch["delivered_up"] += row["up"]["delivered"]
            stretch["stored"] += row["up"]["stored"]
        stretch["unexplained_up"] = stretch["delivered_up"] - stretch["stored"] - stretch["server_kernel"]
        stretches.append(stretch)
    bridge_lost = sum(max(0, s["unexplained_up"]) for s in stretches if s["kind"] == "steady")
    uncounted = sum(r["up"].get("stored_undelivered", 0) for r in rows)
    return rows, stretches, bridge_lost, uncounted
