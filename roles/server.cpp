// roles/server.cpp: the serving bridge: answers searches and pings, accepts peers, sends the
// server game's frames to live peers and gathers the peers' frames into the slot table.
#include <cstring>

#include "log/log.h"
#include "mailbox/mailbox.h"
#include "net/datagrams.h"
#include "platform/platform.h"
#include "roles/roles.h"
#include "shell/shell.h"

PeerEntry PeerTable[kMaxPeers];
SlotEntry SlotTable[kSlotCount];

static std::uint32_t AgeOf(const PeerEntry &peer) { return PlatformMilliseconds() - peer.lastHeard; }

// What the log tells of the serving, kept beside the tables and touched only while it is on.
constexpr std::uint32_t kTrafficLogMs = 60000;  // frames in and out, once a minute
struct ServerLogState {
    int peerSilent[kMaxPeers];    // the peer's entry was told to have left the live window
    std::uint32_t refusedAddress; // the last ninth peer told of, and when: told again after a minute
    std::uint32_t refusedAt;
    std::uint32_t framesSent;     // since the last traffic line
    std::uint32_t framesStored;
    std::uint32_t trafficSince;
    int counting;                 // trafficSince is set
};
static ServerLogState ServerLog;

static const char *AddressText(std::uint32_t address) {
    static char text[kAddressTextSize];
    PlatformAddressText(address, text, kAddressTextSize);
    return text;
}

// Tells a peer's leaving the live window (frames stop going to it) and its coming back.
static void LogLiveness(int index, int live) {
    if (ServerLog.peerSilent[index] == !live) return;
    ServerLog.peerSilent[index] = !live;
    const PeerEntry &peer = PeerTable[index];
    if (live) LogLine("server: peer %s (entry %d) heard again", AddressText(peer.address), index);
    else LogLine("server: peer %s (entry %d) silent for %u s: no frames go to it", AddressText(peer.address), index,
                 static_cast<unsigned>(kPeerLiveMs / 1000));
}

static void LogTraffic() {
    std::uint32_t now = PlatformMilliseconds();
    if (!ServerLog.counting) {
        ServerLog.counting = 1;
        ServerLog.trafficSince = now;
        return;
    }
    if (!WaitPassed(ServerLog.trafficSince, kTrafficLogMs, now)) return;
    int peers = 0;
    for (const PeerEntry &peer : PeerTable) peers += peer.address != 0;
    LogLine("server: in the last %u s: %u frames sent, %u client frames taken; %d peer%s", static_cast<unsigned>(
            (now - ServerLog.trafficSince) / 1000), static_cast<unsigned>(ServerLog.framesSent),
            static_cast<unsigned>(ServerLog.framesStored), peers, peers == 1 ? "" : "s");
    ServerLog.framesSent = ServerLog.framesStored = 0;
    ServerLog.trafficSince = now;
}

void ServerSend() {
    ExpirePeers();
    std::uint16_t length = LoadU16(CommandBlock.payload);
    // A length word beyond the payload names bytes the game never wrote: such a frame is not sent.
    if (length > kPayloadSize) return;
    int logging = LogEnabled();
    for (int i = 0; i < kMaxPeers; ++i) {
        const PeerEntry &peer = PeerTable[i];
        if (peer.address == 0) continue;
        int live = AgeOf(peer) <= kPeerLiveMs;
        if (logging) LogLiveness(i, live);
        if (!live) continue;
        if (SendFrame(peer.adapter, CommandBlock.payload, length, peer.address) && logging) ++ServerLog.framesSent;
    }
    if (logging) LogTraffic();
}

// Stores a received client frame; 1 when it went into the table.
static int StoreClientFrame(const Received &received) {
    int peer = FindPeer(received.source);
    if (peer < 0) return 0;
    std::uint16_t slot = LoadU16(received.bytes + kClientFrameSlotOffset);
    if (slot == kSlotAlias) slot = kSlotCount - 1;
    // No slot has this number: the frame is dropped like one from a stranger, so it can neither
    // write outside the table nor keep its sender alive.
    if (slot >= kSlotCount) return 0;
    ++SlotTable[slot].frameCount;
    std::memcpy(SlotTable[slot].frameHead, received.bytes, kClientFrameKept);
    PeerTable[peer].lastHeard = PlatformMilliseconds();
    if (LogEnabled()) {
        ++ServerLog.framesStored;
        LogLiveness(peer, 1);
    }
    return 1;
}

void ServerReceive() {
    int stored = 0;
    for (int pass = 0; pass < kServerReceivePasses; ++pass) {
        for (int i = 0; i < LocalAdapters.count; ++i) {
            Received received;
            if (!ReceiveOn(i, &received)) continue;
            if (received.length == kControlLength) {
                switch (received.bytes[0]) {
                case PKT_SEARCH: ReplySearch(i, received.source); break;
                case PKT_PING: ReplyPing(i, received.source); break;
                case PKT_CONNECT: AcceptPeer(i, received.source); break;
                default: break;
                }
            } else if (received.length == kClientFrameLength) {
                if (StoreClientFrame(received)) stored = 1;
            }
        }
    }
    if (stored) PostEvent(EVT_SLOT_TABLE, SlotTable, sizeof SlotTable);
}

void ReplySearch(int adapter, std::uint32_t address) {
    SetTitle(kTitleReply);
    SendReply(adapter, PKT_SEARCH_REPLY, address);
}

void ReplyPing(int adapter, std::uint32_t address) {
    SetTitle(kTitleReplyPing);
    SendReply(adapter, PKT_PING, address);
}

void AcceptPeer(int adapter, std::uint32_t address) {
    if (address == 0) return;
    int known = FindPeer(address);
    if (known >= 0) {
        PeerTable[known].adapter = adapter;
        PeerTable[known].lastHeard = PlatformMilliseconds();
        if (LogEnabled()) LogLiveness(known, 1);
        return;
    }
    for (int i = 0; i < kMaxPeers; ++i) {
        PeerEntry &peer = PeerTable[i];
        if (peer.address != 0) continue;
        peer.address = address;
        peer.adapter = adapter;
        peer.lastHeard = PlatformMilliseconds();
        SetTitle(kTitleAccepted);
        if (LogEnabled()) {
            ServerLog.peerSilent[i] = 0;
            LogLine("server: peer %s accepted as entry %d (through %s)", AddressText(address), i,
                    LocalAdapters.addressTexts[adapter]);
        }
        return;
    }
    if (!LogEnabled()) return;
    std::uint32_t now = PlatformMilliseconds();
    if (address != ServerLog.refusedAddress || WaitPassed(ServerLog.refusedAt, kTrafficLogMs, now)) {
        ServerLog.refusedAddress = address;
        ServerLog.refusedAt = now;
        LogLine("server: peer %s refused: all %d entries are taken", AddressText(address), kMaxPeers);
    }
}

int FindPeer(std::uint32_t address) {
    // 0 marks a free entry, so it names no peer: a datagram claiming to come from 0.0.0.0
    // must not pass for one.
    if (address == 0) return -1;
    for (int i = 0; i < kMaxPeers; ++i) {
        if (PeerTable[i].address == address) return i;
    }
    return -1;
}

void ExpirePeers() {
    for (PeerEntry &peer : PeerTable) {
        if (AgeOf(peer) <= kPeerKeptMs) continue;
        if (peer.address != 0 && LogEnabled())
            LogLine("server: peer %s freed: silent for %u s", AddressText(peer.address),
                    static_cast<unsigned>(kPeerKeptMs / 1000));
        peer = PeerEntry{};
    }
}

void ResetServer() {
    ServerLog = ServerLogState{};
    for (PeerEntry &peer : PeerTable) peer = PeerEntry{};
    for (SlotEntry &slot : SlotTable) slot = SlotEntry{};
}
