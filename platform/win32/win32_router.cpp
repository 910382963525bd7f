// platform/win32/win32_router.cpp: the home router's port forward on Windows, asked by UPnP IGD
// alone (upnp_gateway.h, every answer bounded, the same questions as on Linux), on a thread of
// its own so that a router that never answers holds nobody. The forward has the lease the
// bridge asks for, renewed by asking again; the quit and the window's close remove it.
#include <windows.h>
#include <winsock.h>

#include <cstdio>

#include "platform/platform.h"
#include "platform/helper_requests.h"
#include "platform/win32/helper_thread.h"
#include "platform/upnp_gateway.h"

static HelperThread Router;   // woken by an ask or by the removal
static HANDLE RemoveFinished;  // manual-reset: the removal is over

// The thread's own: the gateway that took the forward, and the port it holds there (0: none).
static UpnpGateway Gateway;
static std::uint16_t HeldPort;

static void Ask(const RouterTicket *ticket, RouterOutcome *outcome) {
    *outcome = RouterOutcome{};
    // UPnP alone: the Windows build carries no NAT-PMP client, and its line names UPnP only.
    if (!ForwardByUpnp(&Gateway, ticket->port, ticket->leaseSeconds, ticket->home, outcome)) {
        outcome->result = ROUTER_NO_ANSWER;
        std::snprintf(outcome->reason, sizeof outcome->reason, "no UPnP answer");
    } else if (outcome->result == ROUTER_FORWARDED) {
        HeldPort = ticket->port;
    }
}

// quelmctl's look, in a process of its own that starts Windows Sockets for these questions.
int PlatformLookAtRouter(std::uint16_t port, RouterLook *look) {
    *look = RouterLook{};
    WSADATA sockets;
    if (WSAStartup(MAKEWORD(1, 1), &sockets) != 0) {
        std::snprintf(look->reason, sizeof look->reason, "Windows Sockets did not start");
        return 0;
    }
    int answered = LookByUpnp(port, look);
    if (!answered) std::snprintf(look->reason, sizeof look->reason, "no UPnP answer");
    WSACleanup();
    return answered;
}

// Gives back what this process holds; 1 when the router confirmed it.
static int Remove() {
    if (!HeldPort) return 0;
    int removed = DeletePortMapping(&Gateway, HeldPort);
    HeldPort = 0;
    return removed;
}

static DWORD WINAPI RouterThread(LPVOID) {
    static RouterTicket ticket;
    static RouterOutcome outcome;
    for (;;) {
        if (RouterRemovalTake()) {
            RouterRemovalFinish(Remove());
            SetEvent(RemoveFinished);
            return 0;
        }
        EnterCriticalSection(&Router.lock);
        int taken = RouterRequestTake(&ticket);
        LeaveCriticalSection(&Router.lock);
        if (!taken) {
            AwaitHelperWake(&Router);
            continue;
        }
        Ask(&ticket, &outcome);
        EnterCriticalSection(&Router.lock);
        RouterRequestFinish(&ticket, &outcome);
        LeaveCriticalSection(&Router.lock);
    }
}

int PlatformAskRouterPort(std::uint16_t port, std::uint32_t leaseSeconds, std::uint32_t home) {
    // Kept, like the thread's lock and event, for the next try when the thread did not start.
    if (!RemoveFinished) RemoveFinished = CreateEventA(NULL, TRUE, FALSE, NULL);
    if (!RemoveFinished || !StartHelperThreadOnce(&Router, RouterThread)) return 0;
    EnterHelper(&Router);
    RouterRequestAsk(port, leaseSeconds, home);
    LeaveHelper(&Router);
    WakeHelper(&Router);
    return 1;
}

int PlatformRouterPortDone(RouterOutcome *outcome) {
    if (!EnterHelper(&Router)) return 0;
    int done = RouterRequestDone(outcome);
    LeaveHelper(&Router);
    return done;
}

// Called by the main thread at shutdown: the worker, ended wherever it was, may have died holding
// the lock, so the removal takes none.
int PlatformRemoveRouterPort(std::uint32_t waitMs) {
    if (!Router.started) return 0;
    RouterRemovalAsk();
    WakeHelper(&Router);
    int removed = 0;
    if (WaitForSingleObject(RemoveFinished, waitMs) != WAIT_OBJECT_0 || !RouterRemovalDone(&removed)) return 0;
    return removed;
}
