// platform/posix/posix_router.cpp: the home router's port forward on Linux, asked by UPnP IGD
// (miniupnpc) and, when no IGD answers, by NAT-PMP (libnatpmp), on a thread of its own so that
// a router that never answers holds nobody. Both libraries allocate inside their calls; that
// happens only on this thread.
#include <arpa/inet.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>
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

// SSDP: miniupnpc waits this long for each kind of device it searches for in turn (four when
// none answers), and a router on the home network answers in far less.
constexpr int kDiscoverMs = 1000;
constexpr int kNatPmpWaitMs = 2000;    // libnatpmp alone would retry for a minute
constexpr int UPNP_CONFLICT = 718;     // ConflictInMappingEntry: another host holds the port
constexpr int UPNP_ONLY_PERMANENT = 725;  // OnlyPermanentLeasesSupported
constexpr const char kMappingName[] = "quelmudp";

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
static UPNPUrls Urls;
static IGDdatas Igd;
static int UrlsValid;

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

// Asks by NAT-PMP; 0 when no NAT-PMP router answered.
static int AskNatPmp(std::uint16_t port, std::uint32_t lease, RouterOutcome *outcome) {
    natpmp_t natpmp;
    if (initnatpmp(&natpmp, 0, 0) < 0) return 0;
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

// Asks the first Internet Gateway Device that answers discovery; 0 when none did.
static int AskUpnp(std::uint16_t port, std::uint32_t lease, RouterOutcome *outcome) {
    if (UrlsValid) FreeUPNPUrls(&Urls);
    UrlsValid = 0;
    int error = 0;
    UPNPDev *devices = upnpDiscover(kDiscoverMs, nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0, 2, &error);
    if (!devices) return 0;
    char home[INET_ADDRSTRLEN] = "";
    // 1: an IGD that says it is connected; 2: one that says not (a router that reports a private
    // outside address says so, and still forwards); 3: a UPnP device that is no gateway.
    int found = UPNP_GetValidIGD(devices, &Urls, &Igd, home, sizeof home);
    freeUPNPDevlist(devices);
    if (found != 0) UrlsValid = 1;
    if (found != 1 && found != 2) return 0;
    const char *control = Urls.controlURL;
    const char *service = Igd.first.servicetype;
    char portText[8];
    char leaseText[16];
    std::snprintf(portText, sizeof portText, "%u", static_cast<unsigned>(port));
    std::snprintf(leaseText, sizeof leaseText, "%u", static_cast<unsigned>(lease));
    char publicAddress[40] = "";
    if (UPNP_GetExternalIPAddress(control, service, publicAddress) != UPNPCOMMAND_SUCCESS) publicAddress[0] = 0;
    int result = UPNP_AddPortMapping(control, service, portText, portText, home, kMappingName, "UDP", nullptr, leaseText);
    // A router that takes no lease gets a permanent forward: removed at quit all the same.
    if (result == UPNP_ONLY_PERMANENT)
        result = UPNP_AddPortMapping(control, service, portText, portText, home, kMappingName, "UDP", nullptr, "0");
    if (result == UPNPCOMMAND_SUCCESS) {
        outcome->result = ROUTER_FORWARDED;
        CopyText(outcome->publicAddress, publicAddress, sizeof outcome->publicAddress);
        Held = HELD_UPNP;
        HeldPort = port;
    } else if (result == UPNP_CONFLICT) {
        char client[40] = "", clientPort[8] = "", description[80] = "", enabled[8] = "", duration[16] = "";
        outcome->result = ROUTER_TAKEN;
        if (UPNP_GetSpecificPortMappingEntry(control, service, portText, "UDP", nullptr, client, clientPort,
                                             description, enabled, duration) == UPNPCOMMAND_SUCCESS)
            CopyText(outcome->holder, client, sizeof outcome->holder);
    } else {
        outcome->result = ROUTER_FAILED;
        std::snprintf(outcome->reason, sizeof outcome->reason, "UPnP AddPortMapping refused: %s",
                      strupnperror(result) ? strupnperror(result) : "no reason given");
    }
    return 1;
}

static void Ask(std::uint16_t port, std::uint32_t lease, RouterOutcome *outcome) {
    *outcome = RouterOutcome{};
    if (AskUpnp(port, lease, outcome) || AskNatPmp(port, lease, outcome)) return;
    outcome->result = ROUTER_NO_ANSWER;
    CopyText(outcome->reason, "no UPnP or NAT-PMP answer", sizeof outcome->reason);
}

// The host part of a URL such as "http://198.18.231.1:5000/ctl/IPConn", when it is an address.
static void UrlHost(const char *url, char *host, std::size_t size) {
    host[0] = 0;
    const char *start = std::strstr(url, "://");
    if (!start) return;
    start += 3;
    std::size_t length = std::strcspn(start, ":/");
    if (length >= size) return;
    std::memcpy(host, start, length);
    host[length] = 0;
    in_addr parsed;
    if (inet_pton(AF_INET, host, &parsed) != 1) host[0] = 0;
}

constexpr int UPNP_NO_SUCH_ENTRY = 714;  // NoSuchEntryInArray: nothing forwards the port

// Looks by UPnP; 0 when no gateway answered discovery.
static int LookByUpnp(std::uint16_t port, RouterLook *look) {
    int error = 0;
    UPNPDev *devices = upnpDiscover(kDiscoverMs, nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0, 2, &error);
    if (!devices) return 0;
    UPNPUrls urls{};
    IGDdatas igd{};
    int found = UPNP_GetValidIGD(devices, &urls, &igd, look->home, sizeof look->home);
    freeUPNPDevlist(devices);
    if (found != 1 && found != 2) {
        if (found != 0) FreeUPNPUrls(&urls);
        return 0;
    }
    CopyText(look->protocol, "UPnP", sizeof look->protocol);
    UrlHost(urls.controlURL, look->router, sizeof look->router);
    char publicAddress[40] = "";
    if (UPNP_GetExternalIPAddress(urls.controlURL, igd.first.servicetype, publicAddress) == UPNPCOMMAND_SUCCESS)
        CopyText(look->publicAddress, publicAddress, sizeof look->publicAddress);
    char portText[8];
    std::snprintf(portText, sizeof portText, "%u", static_cast<unsigned>(port));
    char client[40] = "", clientPort[8] = "", description[80] = "", enabled[8] = "", duration[16] = "";
    int result = UPNP_GetSpecificPortMappingEntry(urls.controlURL, igd.first.servicetype, portText, "UDP", nullptr,
                                                  client, clientPort, description, enabled, duration);
    if (result == UPNPCOMMAND_SUCCESS) {
        CopyText(look->forwardedTo, client, sizeof look->forwardedTo);
        look->forward = std::strcmp(client, look->home) == 0 ? FORWARD_TO_HOME : FORWARD_TO_OTHER;
    } else if (result == UPNP_NO_SUCH_ENTRY) {
        look->forward = FORWARD_NONE;
    } else {
        std::snprintf(look->reason, sizeof look->reason, "UPnP GetSpecificPortMappingEntry: %s",
                      strupnperror(result) ? strupnperror(result) : "no reason given");
    }
    FreeUPNPUrls(&urls);
    return 1;
}

// Looks by NAT-PMP: the outside address alone. 0 when no NAT-PMP router answered.
static int LookByNatPmp(RouterLook *look) {
    natpmp_t natpmp;
    if (initnatpmp(&natpmp, 0, 0) < 0) return 0;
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
    char portText[8];
    std::snprintf(portText, sizeof portText, "%u", static_cast<unsigned>(HeldPort));
    if (Held == HELD_UPNP && UrlsValid) {
        removed = UPNP_DeletePortMapping(Urls.controlURL, Igd.first.servicetype, portText, "UDP", nullptr) ==
                  UPNPCOMMAND_SUCCESS;
    } else if (Held == HELD_NATPMP) {
        natpmp_t natpmp;
        if (initnatpmp(&natpmp, 0, 0) >= 0) {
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
        Ask(ticket.port, ticket.leaseSeconds, &outcome);
        pthread_mutex_lock(&RouterMutex);
        RouterRequestFinish(&ticket, &outcome);
    }
}

// miniupnpc learns the home address from its connection to the router, and NAT-PMP forwards to
// the asking address: `home` is not needed here.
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
