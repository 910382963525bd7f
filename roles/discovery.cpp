// roles/discovery.cpp: finding a server by broadcast, pinging an address, joining a server.
// Each handler holds the worker for its whole wait; only an answer writes an event.
#include "mailbox/mailbox.h"
#include "net/datagrams.h"
#include "platform/platform.h"
#include "roles/roles.h"
#include "shell/shell.h"

ServerLinkRecord ServerLink;

static std::uint32_t CommandTarget() { return LoadAddress(CommandBlock.payload); }

// With no adapter a pass has no step that could sleep or look at the clock, so the wait idles
// in steps of its own until the time is up.
static bool IdleWithoutAdapters(std::uint32_t start, std::uint32_t wait) {
    if (LocalAdapters.count != 0) return false;
    if (WaitPassed(start, wait, PlatformMilliseconds())) return true;
    PlatformSleep(kWaitStepSleepMs);
    return false;
}

static bool IsControl(const Received &received, std::uint8_t type) {
    return received.length == kControlLength && received.bytes[0] == type;
}

void SearchServers() {
    SetTitle(kTitleSearch);
    DrainAdapterSockets();
    SendSearchEverywhere();
    std::uint32_t start = PlatformMilliseconds();
    for (;;) {
        if (IdleWithoutAdapters(start, kSearchWaitMs)) return;
        for (int i = 0; i < LocalAdapters.count; ++i) {
            if (WaitPassed(start, kSearchWaitMs, PlatformMilliseconds())) return;
            PlatformSleep(kWaitStepSleepMs);
            Received received;
            if (!ReceiveOn(i, &received) || !IsControl(received, PKT_SEARCH_REPLY)) continue;
            std::uint8_t found[kAddressSize];
            StoreAddress(found, received.source);
            PostEvent(EVT_FOUND, found, sizeof found);
            SetTitle(kTitleFound);
            return;
        }
    }
}

void PingServer() {
    SetTitle(kTitlePing);
    DrainAdapterSockets();
    SendControlEverywhere(PKT_PING, CommandTarget(), 0);
    std::uint32_t start = PlatformMilliseconds();
    for (;;) {
        if (IdleWithoutAdapters(start, kPingWaitMs)) return;
        for (int i = 0; i < LocalAdapters.count; ++i) {
            if (WaitPassed(start, kPingWaitMs, PlatformMilliseconds())) return;
            Received received;
            if (!ReceiveOn(i, &received)) continue;
            if (IsControl(received, PKT_PING)) {
                PostEvent(EVT_PING_OK);
                SetTitle(kTitlePingOk);
                return;
            }
            PlatformSleep(kWaitStepSleepMs);
        }
    }
}

void ConnectServer() {
    DrainAdapterSockets();
    SetTitle(kTitleConnecting);
    if (!SendControlEverywhere(PKT_CONNECT, CommandTarget(), 1)) return;
    std::uint32_t start = PlatformMilliseconds();
    do {
        for (int i = 0; i < LocalAdapters.count; ++i) {
            Received received;
            if (!ReceiveOn(i, &received)) continue;
            if (received.length >= kConnectAnswerMinimum) {
                ServerLink.adapter = i;
                ServerLink.address = received.source;
                PostEvent(EVT_CONNECTED);
                SetTitle(kTitleConnected);
                PlatformSleep(kWaitStepSleepMs);
                return;
            }
        }
        PlatformSleep(kWaitStepSleepMs);
    } while (!WaitPassed(start, kConnectWaitMs, PlatformMilliseconds()));
}

void ResetDiscovery() { ServerLink = ServerLinkRecord{}; }
