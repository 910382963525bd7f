// net/adapters.cpp: starting the network, making, binding, rebuilding and closing the
// adapters' socket pairs, and watching the host's address count.
#include "net/adapters.h"

#include "log/log.h"
#include "net/address_ranges.h"
#include "platform/time_window.h"

static AdapterSet Adapters = {
    0, {}, {}, {},
    {kNoSocket, kNoSocket, kNoSocket, kNoSocket, kNoSocket, kNoSocket, kNoSocket, kNoSocket},
    {kNoSocket, kNoSocket, kNoSocket, kNoSocket, kNoSocket, kNoSocket, kNoSocket, kNoSocket},
    {kNoSocket, kNoSocket, kNoSocket, kNoSocket, kNoSocket, kNoSocket, kNoSocket, kNoSocket},
};
const AdapterSet &LocalAdapters = Adapters;
static char Host[kHostNameSize];
const char (&HostName)[kHostNameSize] = Host;

static int AddressChanged;  // set by a check that saw another count; cleared by a rebuild
static int Rebuilds;        // rebuilds that succeeded
static int FromGamePort;    // everything is sent through the receiving sockets

// The latest addresses the routing table said IsLocalPeerAddress reaches without a gateway.
struct RouteAnswer {
    std::uint32_t address;    // 0 marks a free entry
    std::uint32_t askedAt;    // milliseconds
    std::int32_t direct;      // reached without a gateway
};
static RouteAnswer RouteAnswers[kRouteAnswersKept];
static TimeWindow RouteLookupSecond;  // opened at the first lookup of the second
static int RouteLookups;              // lookups in that second

void SetSendFromGamePort(int on) { FromGamePort = on; }

int SendsFromGamePort() { return FromGamePort; }

int StartSocketLibrary(const char **failureText) { return PlatformStartSockets(failureText); }

int FindLocalAddresses(const char **failureText) {
    if (!PlatformGetHostName(Host, kHostNameSize)) {
        Host[0] = 0;
        *failureText = "Can't get host name";
        return 0;
    }
    Host[kHostNameSize - 1] = 0;
    std::uint32_t found[kMaxAdapters];
    int n = PlatformLookupHostAddresses(Host, found, kMaxAdapters);
    for (int i = 0; i < n && Adapters.count < kMaxAdapters; ++i) {
        int index = Adapters.count;
        Adapters.addresses[index] = found[i];
        PlatformAddressText(found[i], Adapters.addressTexts[index], kDottedTextSize);
        std::uint32_t mask = 0;
        Adapters.masks[index] = PlatformAddressMask(found[i], &mask) && mask != 0 ? mask : kFallbackMask;
        Adapters.count = index + 1;
    }
    if (Adapters.count == 0) {
        *failureText = "Can't get IP address";
        return 0;
    }
    return 1;
}

// Makes the socket pair of adapter i.
static int CreateSocketPair(int i, const char **failureText) {
    Adapters.receiveSockets[i] = PlatformCreateUdpSocket();
    Adapters.sendSockets[i] = PlatformCreateUdpSocket();
    if (Adapters.receiveSockets[i] == kNoSocket || Adapters.sendSockets[i] == kNoSocket) {
        *failureText = "Error creating sockets.";
        return 0;
    }
    // The receiving socket needs the broadcast right too when it does the sending. A failure
    // leaves the sockets made so far in the table, where CloseSocketPairs finds them.
    if (!PlatformAllowBroadcast(Adapters.sendSockets[i]) ||
        (FromGamePort && !PlatformAllowBroadcast(Adapters.receiveSockets[i]))) {
        *failureText = "Error set broadcast option.";
        return 0;
    }
    return 1;
}

int CreateAdapterSockets(const char **failureText) {
    for (int i = 0; i < Adapters.count; ++i) {
        if (!CreateSocketPair(i, failureText)) return 0;
    }
    return 1;
}

static void CloseSocket(PlatformSocket *socket) {
    if (*socket != kNoSocket) PlatformCloseSocket(*socket);
    *socket = kNoSocket;
}

// The slot must hold kNoSocket on entry: an early return leaves it as it is, and
// SendSearchEverywhere then falls back on the sending socket.
static void OpenBroadcastSocket(int i) {
    // The receiving socket, bound to the address, carries the search's broadcasts then.
    if (FromGamePort) return;
    PlatformSocket socket = PlatformCreateUdpSocket();
    if (socket == kNoSocket) return;
    if (!PlatformAllowBroadcast(socket) || !PlatformBindSource(socket, Adapters.addresses[i])) {
        PlatformCloseSocket(socket);
        return;
    }
    Adapters.broadcastSockets[i] = socket;
}

int BindAdapterSockets(const char **failureText) {
    for (int i = 0; i < Adapters.count; ++i) {
        if (!PlatformBindSocket(Adapters.receiveSockets[i], Adapters.addresses[i], GAME_PORT)) {
            *failureText = "Error binding sockets.";
            return 0;
        }
    }
    for (int i = 0; i < Adapters.count; ++i) OpenBroadcastSocket(i);
    return 1;
}

int OnOwnNetworks(std::uint32_t address) {
    for (int i = 0; i < Adapters.count; ++i) {
        if ((address & Adapters.masks[i]) == (Adapters.addresses[i] & Adapters.masks[i])) return 1;
    }
    return 0;
}

int IsLocalPeerAddress(std::uint32_t address) {
    // A broadcast address is no peer's: a join forged from one would have the stream go to
    // every host of a network.
    if (address == 0 || NonGlobalRangeName(address) == nullptr || IsOwnBroadcast(address)) return 0;
    if (OnOwnNetworks(address)) return 1;
    std::uint32_t now = PlatformMilliseconds();
    RouteAnswer *oldest = &RouteAnswers[0];
    for (RouteAnswer &answer : RouteAnswers) {
        if (answer.address == address && !WaitPassed(answer.askedAt, kRouteAnswerKeptMs, now)) return answer.direct;
        // A free entry is taken first, else the one asked longest ago.
        if (oldest->address != 0 && (answer.address == 0 || now - answer.askedAt > now - oldest->askedAt))
            oldest = &answer;
    }
    if (!WindowRuns(RouteLookupSecond, 1000, now)) {
        OpenWindow(&RouteLookupSecond, now);
        RouteLookups = 0;
    }
    if (RouteLookups >= kRouteLookupsPerSecond) return 0;
    ++RouteLookups;
    std::uint32_t gateway = 0;
    int direct = PlatformRouteGateway(address, &gateway) && gateway == 0;
    // Only a direct answer is kept: a flood from addresses behind a gateway, which is what
    // made-up sources from the internet are, cannot push a VPN peer's answer out.
    if (direct) *oldest = RouteAnswer{address, now, direct};
    return direct;
}

int IsOwnBroadcast(std::uint32_t address) {
    if (address == kBroadcastAddress) return 1;
    for (int i = 0; i < Adapters.count; ++i) {
        if (address == (Adapters.addresses[i] | ~Adapters.masks[i])) return 1;
    }
    return 0;
}

static void CloseSocketPairs() {
    for (int i = 0; i < Adapters.count; ++i) {
        CloseSocket(&Adapters.receiveSockets[i]);
        CloseSocket(&Adapters.sendSockets[i]);
        CloseSocket(&Adapters.broadcastSockets[i]);
    }
}

void CloseAdapterSockets() {
    CloseSocketPairs();
    PlatformStopSockets();
}

// Compares only the number of addresses. With 2 at start-up, a lookup that finds 1 sets
// AddressChanged and logs once; later checks that find 1 return 0 quietly; the first that finds 2
// again rebuilds. A failed lookup yields 0 addresses and so counts as a change here.
int CheckAddressChange() {
    std::uint32_t found[kMaxAdapters];
    int n = PlatformLookupHostAddresses(Host, found, kMaxAdapters);
    if (n != Adapters.count) {
        if (!AddressChanged) LogLine("network: %d addresses now, %d at the start: sockets kept until it is back", n,
                                     Adapters.count);
        AddressChanged = 1;
    }
    if (!AddressChanged || n != Adapters.count) return 0;
    if (!RebuildAdapterSockets()) {
        LogLine("network: %d addresses again, but the sockets could not be rebuilt: tried again at the next check",
                n);
        return 0;
    }
    LogLine("network: %d addresses again: sockets rebuilt", n);
    return 1;
}

int RebuildAdapterSockets() {
    // The old receiving sockets still occupy GAME_PORT on their addresses, so they are closed
    // before new ones are bound there. This also clears what a failed earlier attempt left.
    CloseSocketPairs();
    const char *unsaid = "";  // a failed rebuild is tried again at the next check, silently
    for (int i = 0; i < Adapters.count; ++i) {
        if (!CreateSocketPair(i, &unsaid)) return 0;
    }
    for (int i = 0; i < Adapters.count; ++i) {
        if (!PlatformBindSocket(Adapters.receiveSockets[i], Adapters.addresses[i], GAME_PORT)) return 0;
    }
    for (int i = 0; i < Adapters.count; ++i) OpenBroadcastSocket(i);
    // Reached only once every pair is made and bound, so an early return leaves a pending change
    // pending. The search list watches the rebuild count to know when to look up its names again.
    AddressChanged = 0;
    ++Rebuilds;
    return 1;
}

int AddressChangePending() { return AddressChanged; }

int AdapterRebuilds() { return Rebuilds; }

void ResetAdapters() {
    Adapters.count = 0;
    for (int i = 0; i < kMaxAdapters; ++i) {
        Adapters.addresses[i] = 0;
        Adapters.addressTexts[i][0] = 0;
        Adapters.masks[i] = 0;
        Adapters.receiveSockets[i] = kNoSocket;
        Adapters.sendSockets[i] = kNoSocket;
        Adapters.broadcastSockets[i] = kNoSocket;
    }
    Host[0] = 0;
    AddressChanged = 0;
    Rebuilds = 0;
    FromGamePort = 0;
    for (RouteAnswer &answer : RouteAnswers) answer = RouteAnswer{};
    RouteLookupSecond = TimeWindow{};
    RouteLookups = 0;
}
