// net/adapters.cpp: starting the network, making, binding, draining, rebuilding and closing
// the adapters' socket pairs, and watching the host's address count.
#include "net/adapters.h"

#include "log/log.h"
#include "net/datagrams.h"
#include "shell/shell.h"

static AdapterSet Adapters = {
    0, {}, {},
    {kNoSocket, kNoSocket, kNoSocket, kNoSocket, kNoSocket, kNoSocket, kNoSocket, kNoSocket},
    {kNoSocket, kNoSocket, kNoSocket, kNoSocket, kNoSocket, kNoSocket, kNoSocket, kNoSocket},
    {kNoSocket, kNoSocket, kNoSocket, kNoSocket, kNoSocket, kNoSocket, kNoSocket, kNoSocket},
};
const AdapterSet &LocalAdapters = Adapters;
char HostName[kHostNameSize];

static int AddressChanged;  // set by a check that saw another count; cleared by a rebuild
static int Rebuilds;        // rebuilds that succeeded
static int FromGamePort;    // everything is sent through the receiving sockets

void SetSendFromGamePort(int on) { FromGamePort = on; }

int SendsFromGamePort() { return FromGamePort; }

int StartNetwork() {
    const char *failure = "";
    if (!PlatformStartSockets(&failure)) {
        SoundBeep();
        ShowErrorBox(failure);
        return 0;
    }
    if (!PlatformGetHostName(HostName, kHostNameSize)) {
        HostName[0] = 0;
        ShowErrorBox("Can't get host name");
        return 0;
    }
    HostName[kHostNameSize - 1] = 0;
    std::uint32_t found[kMaxAdapters];
    int n = PlatformLookupHostAddresses(HostName, found, kMaxAdapters);
    for (int i = 0; i < n && Adapters.count < kMaxAdapters; ++i) {
        int index = Adapters.count;
        Adapters.addresses[index] = found[i];
        PlatformAddressText(found[i], Adapters.addressTexts[index], kAddressTextSize);
        Adapters.count = index + 1;
    }
    if (Adapters.count == 0) {
        ShowErrorBox("Can't get IP address");
        return 0;
    }
    return 1;
}

// Makes the socket pair of adapter i; `reportFailures` shows the start-up error boxes.
static int CreateSocketPair(int i, int reportFailures) {
    Adapters.receiveSockets[i] = PlatformCreateUdpSocket();
    Adapters.sendSockets[i] = PlatformCreateUdpSocket();
    if (Adapters.receiveSockets[i] == kNoSocket || Adapters.sendSockets[i] == kNoSocket) {
        if (reportFailures) ShowErrorBox("Error creating sockets.");
        return 0;
    }
    if (!PlatformAllowBroadcast(Adapters.sendSockets[i]) ||
        (FromGamePort && !PlatformAllowBroadcast(Adapters.receiveSockets[i]))) {
        if (reportFailures) ShowErrorBox("Error set broadcast option.");
        return 0;
    }
    return 1;
}

int CreateAdapterSockets() {
    for (int i = 0; i < Adapters.count; ++i) {
        if (!CreateSocketPair(i, 1)) return 0;
    }
    return 1;
}

static void CloseSocket(PlatformSocket *socket) {
    if (*socket != kNoSocket) PlatformCloseSocket(*socket);
    *socket = kNoSocket;
}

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

int BindAdapterSockets() {
    for (int i = 0; i < Adapters.count; ++i) {
        if (!PlatformBindSocket(Adapters.receiveSockets[i], Adapters.addresses[i], GAME_PORT)) {
            ShowErrorBox("Error binding sockets.");
            return 0;
        }
    }
    for (int i = 0; i < Adapters.count; ++i) OpenBroadcastSocket(i);
    return 1;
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

void DrainAdapterSockets() {
    // Enough to clear what piles up while the game is not asking (a few searches, pings and
    // joins), and bounded, so that a flood cannot hold the worker in a drain.
    constexpr int kDrainPasses = 8;
    for (int pass = 0; pass < kDrainPasses; ++pass) {
        for (int i = 0; i < Adapters.count; ++i) ReceiveOn(i, nullptr);
    }
}

void CheckAddressChange() {
    std::uint32_t found[kMaxAdapters];
    int n = PlatformLookupHostAddresses(HostName, found, kMaxAdapters);
    if (n != Adapters.count) {
        if (!AddressChanged) LogLine("network: %d addresses now, %d at the start: sockets kept until it is back", n,
                                     Adapters.count);
        AddressChanged = 1;
    }
    if (AddressChanged && n == Adapters.count) {
        RebuildAdapterSockets();
        if (AddressChanged) LogLine("network: %d addresses again, but the sockets could not be rebuilt: tried "
                                    "again at the next check", n);
        else LogLine("network: %d addresses again: sockets rebuilt", n);
    }
}

void RebuildAdapterSockets() {
    CloseSocketPairs();
    for (int i = 0; i < Adapters.count; ++i) {
        if (!CreateSocketPair(i, 0)) return;
    }
    for (int i = 0; i < Adapters.count; ++i) {
        if (!PlatformBindSocket(Adapters.receiveSockets[i], Adapters.addresses[i], GAME_PORT)) return;
    }
    for (int i = 0; i < Adapters.count; ++i) OpenBroadcastSocket(i);
    DrainAdapterSockets();
    AddressChanged = 0;
    ++Rebuilds;
}

int AddressChangePending() { return AddressChanged; }

int AdapterRebuilds() { return Rebuilds; }

void ResetAdapters() {
    Adapters.count = 0;
    for (int i = 0; i < kMaxAdapters; ++i) {
        Adapters.addresses[i] = 0;
        Adapters.addressTexts[i][0] = 0;
        Adapters.receiveSockets[i] = kNoSocket;
        Adapters.sendSockets[i] = kNoSocket;
        Adapters.broadcastSockets[i] = kNoSocket;
    }
    HostName[0] = 0;
    AddressChanged = 0;
    Rebuilds = 0;
    FromGamePort = 0;
}
