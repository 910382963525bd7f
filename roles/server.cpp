// roles/server.cpp: the serving bridge: answers searches and pings, accepts peers, sends the
// server game's frames to live peers and gathers the peers' frames into the slot table.
#include <cstring>

#include "mailbox/mailbox.h"
#include "net/datagrams.h"
#include "platform/platform.h"
#include "roles/roles.h"
#include "shell/shell.h"

PeerEntry PeerTable[kMaxPeers];
SlotEntry SlotTable[kSlotCount];

static std::uint32_t AgeOf(const PeerEntry &peer) { return PlatformMilliseconds() - peer.lastHeard; }

void ServerSend() {
    ExpirePeers();
    std::uint16_t length = LoadU16(CommandBlock.payload);
    // A length word beyond the payload names bytes the game never wrote: such a frame is not sent.
    if (length > kPayloadSize) return;
    for (const PeerEntry &peer : PeerTable) {
        if (peer.address == 0) continue;
        if (AgeOf(peer) > kPeerLiveMs) continue;
        SendFrame(peer.adapter, CommandBlock.payload, length, peer.address);
    }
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
        return;
    }
    for (PeerEntry &peer : PeerTable) {
        if (peer.address != 0) continue;
        peer.address = address;
        peer.adapter = adapter;
        peer.lastHeard = PlatformMilliseconds();
        SetTitle(kTitleAccepted);
        return;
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
        if (AgeOf(peer) > kPeerKeptMs) peer = PeerEntry{};
    }
}

void ResetServer() {
    for (PeerEntry &peer : PeerTable) peer = PeerEntry{};
    for (SlotEntry &slot : SlotTable) slot = SlotEntry{};
}
