// bridge/router_lines.h: the worker's words about the home router, on the panel and in the log.
//
// quelmctl router finds the latest of them in the log, and the tests read them back, so they are
// written here once: the Python side takes them from this header as it takes protocol/wire.h.
// On the panel each '\n' starts a line; the log joins the lines into one (bridge/worker.cpp).
#pragma once

// Every line about the router starts so: quelmctl router finds the latest in the log by it.
constexpr char kRouterLineStart[] = "Router: ";
// The port, then the address lines below.
constexpr char kRouterForwarded[] = "Router: UDP %u forwarded\n%s";
// The port, then ": " and the host it forwards to when the router told it.
constexpr char kRouterTaken[] = "Router: UDP %u already forwarded\nto another host%s%s";
// The platform's words: what it asked in vain ("no UPnP answer"), or the router's refusal.
constexpr char kRouterRefused[] = "Router: %s";
constexpr char kRouterNoThread[] = "Router: could not start the thread\nthat asks the router";
// At the quit and the window's close: the port.
constexpr char kRouterRemoved[] = "Router: the forward of UDP %u is removed";
constexpr char kRouterNoneRemoved[] = "Router: no forward removed";

// The router's report of its outside address: the address to tell friends, or why that address
// reaches nobody (the address, then its range's name).
constexpr char kPublicAddress[] = "Public address: %s";
constexpr char kPublicAddressUntold[] = "Public address: not told by router";
// What the router reported is not an address at all: not shown, and no address is claimed.
constexpr char kPublicAddressNotAnAddress[] = "Public address: router's is invalid";
constexpr char kOutsideAddressNotPublic[] =
    "Outside address: %s\nNot public (%s):\nthe router is behind another NAT,\nfriends cannot reach it: use a VPN";

inline constexpr bool StartsWithRouterLine(const char *text) {
    for (int i = 0; kRouterLineStart[i]; ++i)
        if (text[i] != kRouterLineStart[i]) return false;
    return true;
}
static_assert(StartsWithRouterLine(kRouterForwarded) && StartsWithRouterLine(kRouterTaken) &&
              StartsWithRouterLine(kRouterRefused) && StartsWithRouterLine(kRouterNoThread) &&
              StartsWithRouterLine(kRouterRemoved) && StartsWithRouterLine(kRouterNoneRemoved));
