// platform/win32/win32_router.cpp: the home router's port forward on Windows, through the
// system's UPnP NAT interface (IUPnPNAT in hnetcfg.dll, Windows XP and later), on a thread of
// its own so that a router that never answers holds nobody. COM allocates inside its calls on
// that thread. Its forwards are "static": they have no lease, so a bridge killed outright leaves
// one the router keeps until it is removed (or the router restarts); the quit and the window's
// close remove it. The system's interface reads whatever the first device to answer its search
// sends, without a bound, and the gateway's whole list of forwards before it adds one: it is
// handed only a gateway that this file's own bounded questions (upnp_gateway.h) found to be the
// default gateway, alone in answering, with a sane description and a list that ends.
#include <windows.h>
#include <oleauto.h>
#include <winsock.h>

#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "platform/helper_requests.h"
#include "platform/win32/helper_thread.h"
#include "platform/upnp_gateway.h"

// The UPnP NAT interfaces, as natupnp.h declares them (mingw-w64 ships no such header). Only
// the methods called here are named; the others keep their places in the tables.
struct IStaticPortMapping : public IDispatch {
    virtual HRESULT STDMETHODCALLTYPE get_ExternalIPAddress(BSTR *address) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_ExternalPort(long *port) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_InternalPort(long *port) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Protocol(BSTR *protocol) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_InternalClient(BSTR *client) = 0;
};
struct IStaticPortMappingCollection : public IDispatch {
    virtual HRESULT STDMETHODCALLTYPE get__NewEnum(IUnknown **enumerator) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Item(long externalPort, BSTR protocol, IStaticPortMapping **mapping) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Count(long *count) = 0;
    virtual HRESULT STDMETHODCALLTYPE Remove(long externalPort, BSTR protocol) = 0;
    virtual HRESULT STDMETHODCALLTYPE Add(long externalPort, BSTR protocol, long internalPort, BSTR internalClient,
                                          VARIANT_BOOL enabled, BSTR description, IStaticPortMapping **mapping) = 0;
};
struct IUPnPNAT : public IDispatch {
    virtual HRESULT STDMETHODCALLTYPE get_StaticPortMappingCollection(IStaticPortMappingCollection **collection) = 0;
};
static const CLSID kUpnpNatClass = {0xae1e00aa, 0x3fd5, 0x403c, {0x8a, 0x27, 0x2b, 0xbd, 0xc3, 0x0c, 0xd0, 0xe1}};
static const IID kUpnpNatInterface = {0xb171c812, 0xcc76, 0x485a, {0x94, 0xd8, 0xb6, 0xb3, 0xa2, 0x79, 0x4e, 0x99}};

static HelperThread Router;   // woken by an ask or by the removal
static HANDLE RemoveFinished;  // manual-reset: the removal is over

// The thread's own: the collection it added to, and the port it holds there.
static IStaticPortMappingCollection *Collection;
static long HeldPort;

static void Utf16(const char *text, wchar_t *wide, int size) {
    MultiByteToWideChar(CP_ACP, 0, text, -1, wide, size);
}

static void Narrow(BSTR text, char *to, int size) {
    to[0] = 0;
    if (text) WideCharToMultiByte(CP_ACP, 0, text, -1, to, size, NULL, NULL);
}

// The gateway the last ask found by its own search: the system's interface finds it the same
// way, but does not say where it is, and under Wine never asks for its outside address.
static UpnpGateway Gateway;

// The address through which this host reaches the router, as on Linux: on a PC with VPN or
// virtual machines' adapters the system's first address need not be on the router's network.
static std::uint32_t HomeAddress(std::uint32_t fallback) {
    std::uint32_t source = 0;
    return PlatformRouteSource(Gateway.router, &source) ? source : fallback;
}

// 1 when the gateway may be handed to the system's interface; else `outcome` says why not.
static int GatewayFitForSystem(RouterOutcome *outcome) {
    const char *refusal = NULL;
    if (!FindUpnpGateway(&Gateway)) {
        outcome->result = ROUTER_NO_ANSWER;
        std::snprintf(outcome->reason, sizeof outcome->reason, "no UPnP answer");
        return 0;
    }
    // The system's search takes the first answer, whoever sent it.
    if (Gateway.othersAnswered) refusal = "another UPnP device answers before the router";
    else if (!Gateway.described) refusal = "the router's UPnP description was not read whole";
    else if (!ListsForwardAt(&Gateway, kMostListedForwards)) return 1;
    outcome->result = ROUTER_FAILED;
    if (refusal) std::snprintf(outcome->reason, sizeof outcome->reason, "%s", refusal);
    else std::snprintf(outcome->reason, sizeof outcome->reason, "the router lists forwards without end (over %d)",
                       kMostListedForwards);
    return 0;
}

static IStaticPortMappingCollection *FindCollection(RouterOutcome *outcome) {
    if (Collection) Collection->Release();
    Collection = NULL;
    IUPnPNAT *nat = NULL;
    HRESULT made = CoCreateInstance(kUpnpNatClass, NULL, CLSCTX_INPROC_SERVER, kUpnpNatInterface,
                                    reinterpret_cast<void **>(&nat));
    if (FAILED(made) || !nat) {
        outcome->result = ROUTER_FAILED;
        std::snprintf(outcome->reason, sizeof outcome->reason,
                      "the system has no UPnP NAT interface (hnetcfg.dll, error 0x%08lx)",
                      static_cast<unsigned long>(made));
        return NULL;
    }
    // Discovery happens here; no gateway found gives no collection.
    if (FAILED(nat->get_StaticPortMappingCollection(&Collection))) Collection = NULL;
    nat->Release();
    // The system's interface speaks UPnP alone: no NAT-PMP is asked here.
    if (!Collection) {
        outcome->result = ROUTER_NO_ANSWER;
        std::snprintf(outcome->reason, sizeof outcome->reason, "no UPnP answer");
    }
    return Collection;
}

static void Ask(std::uint16_t port, std::uint32_t home, RouterOutcome *outcome) {
    *outcome = RouterOutcome{};
    if (!GatewayFitForSystem(outcome) || !FindCollection(outcome)) return;
    in_addr homeAddress;
    homeAddress.s_addr = HomeAddress(home);
    wchar_t homeText[kDottedTextSize];
    Utf16(inet_ntoa(homeAddress), homeText, kDottedTextSize);
    BSTR udp = SysAllocString(L"UDP");
    BSTR client = SysAllocString(homeText);
    BSTR description = SysAllocString(L"quelmudp");
    IStaticPortMapping *mapping = NULL;
    HRESULT added = Collection->Add(port, udp, port, client, VARIANT_TRUE, description, &mapping);
    if (SUCCEEDED(added) && mapping) {
        BSTR publicAddress = NULL;
        if (SUCCEEDED(mapping->get_ExternalIPAddress(&publicAddress)))
            Narrow(publicAddress, outcome->publicAddress, sizeof outcome->publicAddress);
        SysFreeString(publicAddress);
        if (!outcome->publicAddress[0])
            AskExternalAddress(&Gateway, outcome->publicAddress, sizeof outcome->publicAddress);
        outcome->result = ROUTER_FORWARDED;
        HeldPort = port;
    } else {
        // A refused Add does not say why: a forward of the port to another host is the common one.
        IStaticPortMapping *existing = NULL;
        BSTR holder = NULL;
        if (SUCCEEDED(Collection->get_Item(port, udp, &existing)) && existing &&
            SUCCEEDED(existing->get_InternalClient(&holder))) {
            Narrow(holder, outcome->holder, sizeof outcome->holder);
            outcome->result = ROUTER_TAKEN;
        } else {
            outcome->result = ROUTER_FAILED;
            std::snprintf(outcome->reason, sizeof outcome->reason, "the router refused the forward (error 0x%08lx)",
                          static_cast<unsigned long>(added));
        }
        SysFreeString(holder);
        if (existing) existing->Release();
    }
    if (mapping) mapping->Release();
    SysFreeString(description);
    SysFreeString(client);
    SysFreeString(udp);
}

// quelmctl's look asks the gateway itself: the system's interface has no question for the
// outside address but a mapping's, and none for where the router is.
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

static int Remove() {
    if (!Collection || !HeldPort) return 0;
    BSTR udp = SysAllocString(L"UDP");
    int removed = SUCCEEDED(Collection->Remove(HeldPort, udp));
    SysFreeString(udp);
    HeldPort = 0;
    return removed;
}

static DWORD WINAPI RouterThread(LPVOID) {
    CoInitializeEx(NULL, COINIT_MULTITHREADED);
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
        Ask(ticket.port, ticket.home, &outcome);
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
