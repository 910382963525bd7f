// roles/server.cpp: the serving bridge: answers searches and pings, accepts peers, sends the
// server game's frames to live peers and gathers the peers' frames into the slot table.
#include <cstring>

#include "log/log.h"
#include "mailbox/mailbox.h"
#include "net/datagrams.h"
#include "platform/platform.h"
#include "roles/roles.h"
#include "roles/traffic.h"
#include "shell/shell.h"

static PeerEntry Peers[kMaxPeers];
static ServingRecord Totals;
static SlotEntry Slots[kSlotCount];
const PeerEntry (&PeerTable)[kMaxPeers] = Peers;
const ServingRecord &Serving = Totals;
const SlotEntry (&SlotTable)[kSlotCount] = Slots;

// A refused client's game may keep asking to join: the log tells of the same one again only
// after this long, however often it asks.
constexpr std::uint32_t kRefusalRepeatMs = 60000;

// What the log remembers of the serving: its traffic line's window and the refusal last told.
static TrafficWindow Traffic;
static std::uint32_t RefusalToldFor;  // the address, 0 before the first
static std::uint32_t RefusalToldAt;

static std::uint32_t AgeOf(const PeerEntry &peer) { return PlatformMilliseconds() - peer.lastHeard; }

// A peer leaves the live window (frames stop going to it) or comes back into it.
static void MarkLive(int index, int live) {
    PeerEntry &peer = Peers[index];
    if (peer.silent == !live) return;
    peer.silent = !live;
    if (live) LogLine("server: peer %s (entry %d) heard again", DottedAddress(peer.address).text, index);
    else LogLine("server: peer %s (entry %d) silent for %u s: no frames go to it", DottedAddress(peer.address).text,
                 index, static_cast<unsigned>(kPeerLiveMs / 1000));
}

static void TellRefusal(std::uint32_t address) {
    std::uint32_t now = PlatformMilliseconds();
    if (address == RefusalToldFor && !WaitPassed(RefusalToldAt, kRefusalRepeatMs, now)) return;
    RefusalToldFor = address;
    RefusalToldAt = now;
    LogLine("server: peer %s refused: all %d entries are taken", DottedAddress(address).text, kMaxPeers);
}

static void TellTraffic() {
    TrafficCounts counts;
    if (!CloseTrafficWindow(&Traffic, PlatformMilliseconds(), Totals.framesSent, Totals.framesTaken, &counts)) return;
    int peers = 0;
    for (const PeerEntry &peer : Peers) peers += peer.address != 0;
    LogLine("server: in the last %u s: %u frames sent, %u client frames taken; %d peer%s",
            static_cast<unsigned>(counts.seconds), static_cast<unsigned>(counts.sent),
            static_cast<unsigned>(counts.taken), peers, peers == 1 ? "" : "s");
}

void ServerSend() {
    ExpirePeers();
    std::uint16_t length = LoadU16(CommandBlock.payload);
    // A length word beyond the payload names bytes the game never wrote: such a frame is not sent.
    if (length > kPayloadSize) return;
    for (int i = 0; i < kMaxPeers; ++i) {
        PeerEntry &peer = Peers[i];
        if (peer.address == 0) continue;
        int live = AgeOf(peer) <= kPeerLiveMs;
        MarkLive(i, live);
        if (!live || !SendFrame(peer.adapter, CommandBlock.payload, length, peer.address)) continue;
        ++peer.framesSent;
        ++Totals.framesSent;
    }
    TellTraffic();
}

// Stores a received client frame; 1 when it went into the table.
static int StoreClientFrame(const Received &received) {
    int index = FindPeer(received.source);
    if (index < 0) return 0;
    std::uint16_t slot = LoadU16(received.bytes + kClientFrameSlotOffset);
    if (slot == kSlotAlias) slot = kSlotCount - 1;
    // No slot has this number: the frame is dropped like one from a stranger, so it can neither
    // write outside the table nor keep its sender alive.
    if (slot >= kSlotCount) return 0;
    ++Slots[slot].frameCount;
    std::memcpy(Slots[slot].frameHead, received.bytes, kClientFrameKept);
    PeerEntry &peer = Peers[index];
    peer.lastHeard = PlatformMilliseconds();
    ++peer.framesTaken;
    ++Totals.framesTaken;
    MarkLive(index, 1);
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
    if (stored) PostEvent(EVT_SLOT_TABLE, Slots, sizeof Slots);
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
        Peers[known].adapter = adapter;
        Peers[known].lastHeard = PlatformMilliseconds();
        MarkLive(known, 1);
        return;
    }
    for (int i = 0; i < kMaxPeers; ++i) {
        PeerEntry &peer = Peers[i];
        if (peer.address != 0) continue;
        peer = PeerEntry{};
        peer.address = address;
        peer.adapter = adapter;
        peer.lastHeard = PlatformMilliseconds();
        SetTitle(kTitleAccepted);
        LogLine("server: peer %s accepted as entry %d (through %s)", DottedAddress(address).text, i,
                LocalAdapters.addressTexts[adapter]);
        return;
    }
    ++Totals.refusals;
    TellRefusal(address);
}

int FindPeer(std::uint32_t address) {
    // 0 marks a free entry, so it names no peer: a datagram claiming to come from 0.0.0.0
    // must not pass for one.
    if (address == 0) return -1;
    for (int i = 0; i < kMaxPeers; ++i) {
        if (Peers[i].address == address) return i;
    }
    return -1;
}

void ExpirePeers() {
    for (PeerEntry &peer : Peers) {
        if (AgeOf(peer) <= kPeerKeptMs) continue;
        if (peer.address != 0)
            LogLine("server: peer %s freed: silent for %u s", DottedAddress(peer.address).text,
                    static_cast<unsigned>(kPeerKeptMs / 1000));
        peer = PeerEntry{};
    }
}

void SetPeerForTest(int index, int adapter, std::uint32_t address, std::uint32_t lastHeard) {
    Peers[index] = PeerEntry{};
    Peers[index].adapter = adapter;
    Peers[index].address = address;
    Peers[index].lastHeard = lastHeard;
}

void ResetServer() {
    for (PeerEntry &peer : Peers) peer = PeerEntry{};
    for (SlotEntry &slot : Slots) slot = SlotEntry{};
    Totals = ServingRecord{};
    Traffic = TrafficWindow{};
    RefusalToldFor = RefusalToldAt = 0;
}
