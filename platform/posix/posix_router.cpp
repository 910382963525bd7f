// platform/posix/posix_router.cpp: the home router's port forward on Linux, asked by UPnP IGD
// (upnp_gateway.h, every answer bounded) and, when no IGD answers, by NAT-PMP (libnatpmp), on a
// thread of its own so that a router that never answers holds nobody. Both ask the default
// gateway alone; NAT-PMP's answers are datagrams of a fixed size.
#include <arpa/inet.h>
#include <natpmp.h>
#include <pthread.h>
#include <sys/select.h>
#include <time.h>

#include <cstdio>
#include <cstring>

#include "platform/helper_requests.h"
#include "platform/platform.h"
#include "platform/posix/helper_thread.h"
#include "platform/posix/worker_gate.h"
#include "platform/upnp_gateway.h"

constexpr int kNatPmpWaitMs = 2000;  // libnatpmp alone would retry for a minute

constexpr int HELD_NONE = 0;
constexpr int HELD_UPNP = 1;
constexpr int HELD_NATPMP = 2;

static pthread_mutex_t RouterMutex = PTHREAD_MUTEX_INITIALIZER;  // guards the requests
static pthread_cond_t RouterAsked = PTHREAD_COND_INITIALIZER;     // a request for the thread
static pthread_cond_t RouterRemoved = PTHREAD_COND_INITIALIZER;   // the removal has finished
static int RouterThreadStarted;

// The thread's own: what it holds at the router, and how to reach the router again.
static int Held = HELD_NONE;
static std::uint16_t HeldPort;
static UpnpGateway Gateway;

static void CopyText(char *to, const char *from, std::size_t size) { std::snprintf(to, size, "%s", from); }

static long MonotonicMs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000L + now.tv_nsec / 1000000L;
}

// One NAT-PMP request's answer, waited for at most kNatPmpWaitMs; 1 with `response` filled,
// 0 with `error` the library's code (or 0 when the wait ran out).
static int NatPmpAnswer(natpmp_t *natpmp, natpmpresp_t *response, int *error) {
    long deadline = MonotonicMs() + kNatPmpWaitMs;
    for (;;) {
        timeval wait{};
        getnatpmprequesttimeout(natpmp, &wait);
        long left = deadline - MonotonicMs();
        if (left <= 0) {
            *error = 0;
            return 0;
        }
        if (wait.tv_sec * 1000L + wait.tv_usec / 1000 > left) wait = timeval{left / 1000, (left % 1000) * 1000};
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(natpmp->s, &readable);
        select(natpmp->s + 1, &readable, nullptr, nullptr, &wait);
        int result = readnatpmpresponseorretry(natpmp, response);
        if (result == NATPMP_TRYAGAIN) continue;
        *error = result;
        return result >= 0;
    }
}

// Opens NAT-PMP towards the default gateway; 0 when there is none on the host's own networks.
static int OpenNatPmp(natpmp_t *natpmp) {
    std::uint32_t gateway = 0;
    return FindDefaultGateway(&gateway) && initnatpmp(natpmp, 1, gateway) >= 0;
}

// Asks by NAT-PMP; 0 when no NAT-PMP router answered.
static int AskNatPmp(std::uint16_t port, std::uint32_t lease, RouterOutcome *outcome) {
    natpmp_t natpmp;
    if (!OpenNatPmp(&natpmp)) return 0;
    natpmpresp_t response{};
    int error = 0;
    sendpublicaddressrequest(&natpmp);
    // A gateway that refuses the port (an ICMP "unreachable") or never answers speaks no NAT-PMP.
    if (!NatPmpAnswer(&natpmp, &response, &error)) {
        closenatpmp(&natpmp);
        return 0;
    }
    char publicAddress[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &response.pnu.publicaddress.addr, publicAddress, sizeof publicAddress);
    sendnewportmappingrequest(&natpmp, NATPMP_PROTOCOL_UDP, port, port, lease);
    if (!NatPmpAnswer(&natpmp, &response, &error)) {
        outcome->result = ROUTER_FAILED;
        std::snprintf(outcome->reason, sizeof outcome->reason, "NAT-PMP refused the forward (error %d)", error);
    } else if (response.pnu.newportmapping.mappedpublicport != port) {
        // The router gave another outside port: 28000 is someone else's. Ours goes back.
        sendnewportmappingrequest(&natpmp, NATPMP_PROTOCOL_UDP, port, 0, 0);
        NatPmpAnswer(&natpmp, &response, &error);
        outcome->result = ROUTER_TAKEN;
    } else {
        outcome->result = ROUTER_FORWARDED;
        CopyText(outcome->publicAddress, publicAddress, sizeof outcome->publicAddress);
        Held = HELD_NATPMP;
        HeldPort = port;
    }
    closenatpmp(&natpmp);
    return 1;
}

// Asks the default gateway by UPnP; 0 when it did not answer the search.
static int AskUpnp(std::uint16_t port, std::uint32_t lease, std::uint32_t home, RouterOutcome *outcome) {
    if (!ForwardByUpnp(&Gateway, port, lease, home, outcome)) return 0;
    if (outcome->result == ROUTER_FORWARDED) {
        Held = HELD_UPNP;
        HeldPort = port;
    }
    return 1;
}

static void Ask(std::uint16_t port, std::uint32_t lease, std::uint32_t home, RouterOutcome *outcome) {
    *outcome = RouterOutcome{};
    if (AskUpnp(port, lease, home, outcome) || AskNatPmp(port, lease, outcome)) return;
    outcome->result = ROUTER_NO_ANSWER;
    CopyText(outcome->reason, "no UPnP or NAT-PMP answer", sizeof outcome->reason);
}

// Looks by NAT-PMP: the outside address alone. 0 when no NAT-PMP router answered.
static int LookByNatPmp(RouterLook *look) {
    natpmp_t natpmp;
    if (!OpenNatPmp(&natpmp)) return 0;
    natpmpresp_t response{};
    int error = 0;
    sendpublicaddressrequest(&natpmp);
    int answered = NatPmpAnswer(&natpmp, &response, &error);
    if (answered) {
        CopyText(look->protocol, "NAT-PMP", sizeof look->protocol);
        inet_ntop(AF_INET, &response.pnu.publicaddress.addr, look->publicAddress, sizeof look->publicAddress);
        in_addr gateway;
        gateway.s_addr = natpmp.gateway;
        inet_ntop(AF_INET, &gateway, look->router, sizeof look->router);
        std::uint32_t home = 0;
        if (PlatformRouteSource(natpmp.gateway, &home)) PlatformAddressText(home, look->home, sizeof look->home);
        CopyText(look->reason, "NAT-PMP tells a forward only by making one", sizeof look->reason);
    }
    closenatpmp(&natpmp);
    return answered;
}

int PlatformLookAtRouter(std::uint16_t port, RouterLook *look) {
    *look = RouterLook{};
    if (LookByUpnp(port, look) || LookByNatPmp(look)) return 1;
    CopyText(look->reason, "no UPnP or NAT-PMP answer", sizeof look->reason);
    return 0;
}

// Gives back what this process holds; 1 when the router confirmed it.
static int Remove() {
    int removed = 0;
    if (Held == HELD_UPNP) {
        removed = DeletePortMapping(&Gateway, HeldPort);
    } else if (Held == HELD_NATPMP) {
        natpmp_t natpmp;
        if (OpenNatPmp(&natpmp)) {
            natpmpresp_t response{};
            int error = 0;
            sendnewportmappingrequest(&natpmp, NATPMP_PROTOCOL_UDP, HeldPort, 0, 0);
            removed = NatPmpAnswer(&natpmp, &response, &error);
            closenatpmp(&natpmp);
        }
    }
    Held = HELD_NONE;
    return removed;
}

static void *RouterThread(void *) {
    static RouterTicket ticket;
    static RouterOutcome outcome;
    pthread_mutex_lock(&RouterMutex);
    for (;;) {
        if (RouterRemovalTake()) {
            pthread_mutex_unlock(&RouterMutex);
            int removed = Remove();
            pthread_mutex_lock(&RouterMutex);
            RouterRemovalFinish(removed);
            pthread_cond_broadcast(&RouterRemoved);
            pthread_mutex_unlock(&RouterMutex);
            return nullptr;
        }
        if (!RouterRequestTake(&ticket)) {
            pthread_cond_wait(&RouterAsked, &RouterMutex);
            continue;
        }
        pthread_mutex_unlock(&RouterMutex);
        Ask(ticket.port, ticket.leaseSeconds, ticket.home, &outcome);
        pthread_mutex_lock(&RouterMutex);
        RouterRequestFinish(&ticket, &outcome);
    }
}

// UPnP forwards to the address through which the router is reached (`home` when the routing
// table does not say), and NAT-PMP to the asking address.
int PlatformAskRouterPort(std::uint16_t port, std::uint32_t leaseSeconds, std::uint32_t home) {
    GateEnter();
    pthread_mutex_lock(&RouterMutex);
    int ok = StartHelperThreadOnce(&RouterThreadStarted, RouterThread);
    if (ok) {
        RouterRequestAsk(port, leaseSeconds, home);
        pthread_cond_signal(&RouterAsked);
    }
    pthread_mutex_unlock(&RouterMutex);
    GateLeave();
    return ok;
}

int PlatformRouterPortDone(RouterOutcome *outcome) {
    GateEnter();
    pthread_mutex_lock(&RouterMutex);
    int done = RouterRequestDone(outcome);
    pthread_mutex_unlock(&RouterMutex);
    GateLeave();
    return done;
}

int PlatformRemoveRouterPort(std::uint32_t waitMs) {
    pthread_mutex_lock(&RouterMutex);
    if (!RouterThreadStarted) {
        pthread_mutex_unlock(&RouterMutex);
        return 0;
    }
    RouterRequestDrop();
    RouterRemovalAsk();
    pthread_cond_signal(&RouterAsked);
    timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += waitMs / 1000;
    deadline.tv_nsec += static_cast<long>(waitMs % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    int removed = 0;
    while (!RouterRemovalDone(&removed)) {
        if (pthread_cond_timedwait(&RouterRemoved, &RouterMutex, &deadline) != 0) break;
    }
    pthread_mutex_unlock(&RouterMutex);
    return removed;
}
