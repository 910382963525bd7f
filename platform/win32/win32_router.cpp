// platform/win32/win32_router.cpp: the home router's port forward on Windows. This build does
// not ask the router yet; every ask is answered at once with words saying so, which the worker
// shows as the router's status line.
#include <cstdio>

#include "platform/platform.h"

static int OutcomeReady;  // one outcome for each ask, handed over once

int PlatformAskRouterPort(std::uint16_t, std::uint32_t) {
    OutcomeReady = 1;
    return 1;
}

int PlatformRouterPortDone(RouterOutcome *outcome) {
    if (!OutcomeReady) return 0;
    OutcomeReady = 0;
    *outcome = RouterOutcome{};
    outcome->result = ROUTER_FAILED;
    std::snprintf(outcome->reason, sizeof outcome->reason,
                  "this Windows build cannot ask the router; forward UDP 28000 by hand");
    return 1;
}

int PlatformRemoveRouterPort(std::uint32_t) { return 0; }
