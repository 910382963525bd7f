// net/adapters.cpp: starting the network, making, binding, draining, rebuilding and closing
// the adapters' socket pairs, and watching the host's address count.
#include "net/adapters.h"

#include <cstdio>

#include "shell/shell.h"

AdapterSet LocalAdapters = {
    0, {}, {},
    {kNoSocket, kNoSocket, kNoSocket, kNoSocket, kNoSocket, kNoSocket, kNoSocket, kNoSocket},
    {kNoSocket, kNoSocket, kNoSocket, kNoSocket, kNoSocket, kNoSocket, kNoSocket, kNoSocket},
};
char HostName[kHostNameSize];
std::uint8_t DatagramBuffer[kDatagramBufferSize];

static int AddressChanged;  // set by a check that saw another count; cleared by a rebuild

// Socket-library error codes with texts of their own.
constexpr int kErrorInvalidVersion = 10022;
constexpr int kErrorSystemNotReady = 10091;
constexpr int kErrorVersionNotSupported = 10092;

static const char *StartupErrorText(int code) {
    switch (code) {
    case kErrorInvalidVersion:
        return "Windows Sockets version specified by application is not supported by this DLL.";
    case kErrorSystemNotReady:
        return "Underlying network subsystem is not ready for network communication.";
    case kErrorVersionNotSupported:
        return "Version of Windows Sockets API support requested is not provided by this particular implementation.";
    default:
        return "Windows Sockets could not be started.";
    }
}

int StartNetwork() {
    int errorCode = 0;
    if (!PlatformStartSockets(&errorCode)) {
        SoundBeep();
        ShowErrorBox(StartupErrorText(errorCode));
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
    for (int i = 0; i < n && LocalAdapters.count < kMaxAdapters; ++i) {
        int index = LocalAdapters.count;
        LocalAdapters.addresses[index] = found[i];
        PlatformAddressText(found[i], LocalAdapters.addressTexts[index], kAddressTextSize);
        LocalAdapters.count = index + 1;
    }
    if (LocalAdapters.count == 0) {
        ShowErrorBox("Can't get IP address");
        return 0;
    }
    return 1;
}

// Makes the socket pair of adapter i; `reportFailures` shows the start-up error boxes.
static int CreateSocketPair(int i, int reportFailures) {
    LocalAdapters.receiveSockets[i] = PlatformCreateUdpSocket();
    LocalAdapters.sendSockets[i] = PlatformCreateUdpSocket();
    if (LocalAdapters.receiveSockets[i] == kNoSocket || LocalAdapters.sendSockets[i] == kNoSocket) {
        if (reportFailures) ShowErrorBox("Error creating sockets.");
        return 0;
    }
    if (!PlatformAllowBroadcast(LocalAdapters.sendSockets[i])) {
        if (reportFailures) ShowErrorBox("Error set broadcast option.");
        return 0;
    }
    return 1;
}

int CreateAdapterSockets() {
    for (int i = 0; i < LocalAdapters.count; ++i) {
        if (!CreateSocketPair(i, 1)) return 0;
    }
    return 1;
}

int BindAdapterSockets() {
    for (int i = 0; i < LocalAdapters.count; ++i) {
        if (!PlatformBindSocket(LocalAdapters.receiveSockets[i], LocalAdapters.addresses[i], GAME_PORT)) {
            ShowErrorBox("Error binding sockets.");
            return 0;
        }
    }
    return 1;
}

static void CloseSocketPairs() {
    for (int i = 0; i < LocalAdapters.count; ++i) {
        if (LocalAdapters.receiveSockets[i] != kNoSocket) PlatformCloseSocket(LocalAdapters.receiveSockets[i]);
        if (LocalAdapters.sendSockets[i] != kNoSocket) PlatformCloseSocket(LocalAdapters.sendSockets[i]);
        LocalAdapters.receiveSockets[i] = kNoSocket;
        LocalAdapters.sendSockets[i] = kNoSocket;
    }
}

void CloseAdapterSockets() {
    CloseSocketPairs();
    PlatformStopSockets();
}

void DrainAdapterSockets() {
    constexpr int kDrainPasses = 8;
    for (int pass = 0; pass < kDrainPasses; ++pass) {
        for (int i = 0; i < LocalAdapters.count; ++i) {
            if (!PlatformPollReadable(LocalAdapters.receiveSockets[i])) continue;
            int length = 0;
            PlatformReceive(LocalAdapters.receiveSockets[i], DatagramBuffer, kDatagramBufferSize, &length, nullptr);
        }
    }
}

void CheckAddressChange() {
    std::uint32_t found[kMaxAdapters];
    int n = PlatformLookupHostAddresses(HostName, found, kMaxAdapters);
    if (n != LocalAdapters.count) AddressChanged = 1;
    if (AddressChanged && n == LocalAdapters.count) RebuildAdapterSockets();
}

void RebuildAdapterSockets() {
    CloseSocketPairs();
    for (int i = 0; i < LocalAdapters.count; ++i) {
        if (!CreateSocketPair(i, 0)) return;
    }
    for (int i = 0; i < LocalAdapters.count; ++i) {
        if (!PlatformBindSocket(LocalAdapters.receiveSockets[i], LocalAdapters.addresses[i], GAME_PORT)) return;
    }
    DrainAdapterSockets();
    AddressChanged = 0;
}

int AddressChangePending() { return AddressChanged; }
