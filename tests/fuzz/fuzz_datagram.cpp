// tests/fuzz/fuzz_datagram.cpp: any datagrams, of any length and content, from a few senders,
// arriving at one of the five receivers: the search, ping and connect waits, the server's
// receive step and the client's.
//
// Input: [set-up byte] then up to 8 datagram records (see ReadDatagramRecord).
//   set-up bits 0-2: the receiver (modulo 5)
//   bit 3: two adapters instead of one
//   bit 4: the other side (peer or server) sits behind the second adapter
//   bit 5: the server's peer table is full (seven more peers)
//   bit 6: the clock starts just before its wrap
//   bit 7: the bridge sends from the game's port, and the routing table picks the last adapter
// A record's arrival step is 20 ms for the waits and one 12 ms tick for the receive steps;
// step 0 arrives before the first call. The receiver is called again until every datagram has
// arrived, and after each call the mailbox, the tables and what was sent are checked.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bridge/worker.h"
#include "mailbox/mailbox.h"
#include "net/datagrams.h"
#include "roles/roles.h"
#include "tests/fake_platform.h"
#include "tests/fuzz/fuzz_support.h"

namespace {
enum Receiver { kSearch, kPing, kConnect, kServerReceive, kClientReceive, kReceiverCount };

constexpr int kMaxRecords = 8;

bool Waits(Receiver receiver) { return receiver == kSearch || receiver == kPing || receiver == kConnect; }

std::uint16_t EventOf(Receiver receiver) {
    switch (receiver) {
    case kSearch: return EVT_FOUND;
    case kPing: return EVT_PING_OK;
    case kConnect: return EVT_CONNECTED;
    case kServerReceive: return EVT_SLOT_TABLE;
    default: return EVT_SERVER_FRAME;
    }
}

std::uint16_t CommandOf(Receiver receiver) {
    switch (receiver) {
    case kSearch: return CMD_SEARCH;
    case kPing: return CMD_PING;
    case kConnect: return CMD_CONNECT;
    case kServerReceive: return CMD_SERVER_FRAME;
    default: return CMD_CLIENT_FRAME;
    }
}

void Call(Receiver receiver) {
    switch (receiver) {
    case kSearch: SearchServers(); break;
    case kPing: PingServer(); break;
    case kConnect: ConnectServer(); break;
    case kServerReceive: ServerReceive(); break;
    default: ClientReceive(); break;
    }
}

bool SamePayloadFrom(const MailboxBlock &before, std::size_t from) {
    return std::memcmp(EventBlock.payload + from, before.payload + from, kPayloadSize - from) == 0;
}

// Whether a datagram that arrived is of `kind`, by the receivers' own table of kinds.
bool IsKind(const DeliveredDatagram &in, DatagramKind kind) {
    return KindOf(in.bytes.data(), static_cast<int>(in.bytes.size()), KindBit(kind)) == kind;
}

// The slot a client frame names, or -1 for a number no slot has.
int SlotOf(const std::vector<std::uint8_t> &frame) {
    std::uint16_t slot = LoadU16(frame.data() + kClientFrameSlotOffset);
    if (slot == 0xFFFF) return kSlotCount - 1;
    return slot < kSlotCount ? slot : -1;
}

bool IsPeer(std::uint32_t address) {
    if (address == 0) return false;  // 0 marks a free entry, never a peer
    for (const PeerEntry &peer : PeerTable)
        if (peer.address == address) return true;
    return false;
}

struct Snapshot {
    MailboxBlock event;
    SlotEntry slots[kSlotCount];
    PeerEntry peers[kMaxPeers];
    ServerLinkRecord link;
    std::size_t sent;

    void Take() {
        std::memcpy(&event, &EventBlock, sizeof event);
        std::memcpy(slots, SlotTable, sizeof slots);
        std::memcpy(peers, PeerTable, sizeof peers);
        link = ServerLink;
        sent = World.sent.size();
    }
};

void CheckSent(Receiver receiver, const Snapshot &before) {
    // From the game's port a host is one peer at its server: a ping's and a join's copies all
    // leave from the address the routing table picks.
    const bool fromGamePort = SendsFromGamePort() != 0;
    for (std::size_t i = before.sent; i < World.sent.size(); ++i) {
        const FakeDatagram &out = World.sent[i].datagram;
        const bool routed = !fromGamePort || World.sent[i].sendSocketAdapter == LocalAdapters.count - 1;
        const int length = static_cast<int>(out.bytes.size());
        // What a connect sends beside its join, and the challenge a server answers a hello with.
        const bool proof = (receiver == kConnect && (length == kProofHelloLength || length == kProofResponseLength)) ||
                           (receiver == kServerReceive && length == kProofChallengeLength);
        FUZZ_CHECK(length == kControlLength || proof);
        FUZZ_CHECK(World.sent[i].sendSocketAdapter >= 0 && World.sent[i].sendSocketAdapter < LocalAdapters.count);
        if (fromGamePort) FUZZ_CHECK(World.sent[i].viaReceivingSocket);
        if (proof && length != kProofHelloLength) {
            // A response or a challenge answers one that arrived, from its sender, by its adapter.
            DatagramKind asked = length == kProofResponseLength ? kKindProofChallenge : kKindProofHello;
            bool answered = false;
            for (const DeliveredDatagram &in : Delivered())
                answered = answered || (IsKind(in, asked) && in.source == out.peer &&
                                        in.adapter == World.sent[i].sendSocketAdapter);
            FUZZ_CHECK(answered);
            continue;
        }
        switch (receiver) {
        case kSearch:
            FUZZ_CHECK(out.bytes[0] == PKT_SEARCH && out.bytes[1] == 0 && out.peer == kBroadcastAddress);
            break;
        case kPing:
            FUZZ_CHECK(out.bytes[0] == PKT_PING && out.bytes[1] == 0 && out.peer == kKnown);
            FUZZ_CHECK(routed);
            break;
        case kConnect:
            FUZZ_CHECK(out.bytes[0] == (length == kControlLength ? PKT_CONNECT : PKT_PROOF_HELLO) &&
                       out.bytes[1] == (length == kControlLength ? kJoinAwaitsProof : kProofVersion) &&
                       out.peer == kKnown);
            FUZZ_CHECK(routed);
            break;
        case kServerReceive: {
            // A reply answers a request that arrived: same sender, same adapter, byte 1 kept.
            DatagramKind asked = out.bytes[0] == PKT_SEARCH_REPLY ? kKindSearch : kKindPing;
            FUZZ_CHECK(out.bytes[0] == PKT_SEARCH_REPLY || out.bytes[0] == PKT_PING);
            bool answered = false;
            for (const DeliveredDatagram &in : Delivered()) {
                answered = answered || (IsKind(in, asked) && in.bytes[1] == out.bytes[1] && in.source == out.peer &&
                                        in.adapter == World.sent[i].sendSocketAdapter);
            }
            FUZZ_CHECK(answered);
            break;
        }
        default:
            FuzzCheckFailed("the client's receive step sends nothing", __FILE__, __LINE__);
        }
    }
}

void CheckSearch(const Snapshot &before) {
    std::uint32_t found = LoadAddress(EventBlock.payload);
    bool replied = false;
    for (const DeliveredDatagram &in : Delivered()) {
        replied = replied || (IsKind(in, kKindSearchReply) && in.source == found);
    }
    FUZZ_CHECK(replied);
    FUZZ_CHECK(SamePayloadFrom(before.event, 4));
}

void CheckPing(const Snapshot &before) {
    bool echoed = false;
    for (const DeliveredDatagram &in : Delivered()) echoed = echoed || IsKind(in, kKindPing);
    FUZZ_CHECK(echoed);
    FUZZ_CHECK(SamePayloadFrom(before.event, 0));
}

void CheckConnect(const Snapshot &before, bool posted) {
    if (!posted) {
        FUZZ_CHECK(std::memcmp(&ServerLink, &before.link, sizeof ServerLink) == 0);
        return;
    }
    FUZZ_CHECK(SamePayloadFrom(before.event, 0));
    FUZZ_CHECK(ServerLink.adapter >= 0 && ServerLink.adapter < LocalAdapters.count);
    bool answered = false;
    for (const DeliveredDatagram &in : Delivered()) {
        answered = answered ||
                   (in.source == ServerLink.address && in.adapter == ServerLink.adapter && IsKind(in, kKindJoinAnswer));
    }
    FUZZ_CHECK(answered);
}

void CheckServerReceive(const Snapshot &before, bool posted) {
    // A confirmed peer keeps its entry; an entry changes hands only by a join request from the
    // new address, and only a free or an unconfirmed one.
    for (int i = 0; i < kMaxPeers; ++i) {
        if (before.peers[i].address != 0 && before.peers[i].confirmed) {
            FUZZ_CHECK(PeerTable[i].address == before.peers[i].address);
        } else if (PeerTable[i].address != 0 && PeerTable[i].address != before.peers[i].address) {
            bool asked = false;
            for (const DeliveredDatagram &in : Delivered()) {
                asked = asked || (IsKind(in, kKindJoin) && in.source == PeerTable[i].address);
            }
            FUZZ_CHECK(asked);
        }
    }
    // A slot changes only by a frame of 64 bytes from a peer naming that slot.
    bool changed = false;
    for (int s = 0; s < kSlotCount; ++s) {
        if (SlotTable[s].frameCount == before.slots[s].frameCount) {
            FUZZ_CHECK(std::memcmp(SlotTable[s].frameHead, before.slots[s].frameHead, kClientFrameKept) == 0);
            continue;
        }
        changed = true;
        bool stored = false;
        for (const DeliveredDatagram &in : Delivered()) {
            stored = stored || (IsKind(in, kKindClientFrame) && SlotOf(in.bytes) == s && IsPeer(in.source) &&
                                std::memcmp(in.bytes.data(), SlotTable[s].frameHead, kClientFrameKept) == 0);
        }
        FUZZ_CHECK(stored);
    }
    // The table goes to the game exactly when it changed, and only over its own 324 bytes.
    FUZZ_CHECK(posted == changed);
    if (posted) {
        FUZZ_CHECK(std::memcmp(EventBlock.payload, SlotTable, sizeof SlotTable) == 0);
        FUZZ_CHECK(SamePayloadFrom(before.event, sizeof SlotTable));
    }
}

void CheckClientReceive(const Snapshot &before) {
    bool delivered = false;
    for (const DeliveredDatagram &in : Delivered()) {
        std::size_t length = in.bytes.size();
        delivered =
            delivered ||
            (in.source == ServerLink.address && in.adapter == ServerLink.adapter && IsKind(in, kKindServerFrame) &&
             std::memcmp(EventBlock.payload, in.bytes.data(), length) == 0 && SamePayloadFrom(before.event, length));
    }
    FUZZ_CHECK(delivered);
}

void CheckAfterCall(Receiver receiver, const Snapshot &before, const MailboxBlock &command) {
    CheckMailboxFile(command);
    CheckPeerTable();
    CheckSent(receiver, before);
    // At most one event a call; none leaves the whole event image as it was.
    std::uint16_t posted = static_cast<std::uint16_t>(EventBlock.seq - before.event.seq);
    FUZZ_CHECK(posted <= 1);
    if (posted) {
        FUZZ_CHECK(EventBlock.code == EventOf(receiver));
    } else {
        FUZZ_CHECK(std::memcmp(&EventBlock, &before.event, sizeof EventBlock) == 0);
    }
    switch (receiver) {
    case kSearch:
        if (posted) CheckSearch(before);
        break;
    case kPing:
        if (posted) CheckPing(before);
        break;
    case kConnect: CheckConnect(before, posted != 0); break;
    case kServerReceive: CheckServerReceive(before, posted != 0); break;
    default:
        if (posted) CheckClientReceive(before);
        // Where the server is, only a connect changes; a delivery is counted exactly when made.
        FUZZ_CHECK(ServerLink.adapter == before.link.adapter && ServerLink.address == before.link.address);
        FUZZ_CHECK(ServerLink.framesDelivered - before.link.framesDelivered == (posted ? 1u : 0u));
        break;
    }
}
}  // namespace

extern "C" int QUELM_FUZZ_ENTRY(const std::uint8_t *data, std::size_t size) {
    EnterScratchDirectory();
    FuzzInput input(data, size);
    std::uint8_t setup = input.U8();
    Receiver receiver = static_cast<Receiver>((setup & 7) % kReceiverCount);
    int adapters = (setup & 0x08) ? 2 : 1;
    int otherSide = adapters == 2 && (setup & 0x10) ? 1 : 0;
    StartFakeBridge(adapters, (setup & 0x80) != 0);
    World.routeSource = kLocalAddresses[adapters - 1];
    if (setup & 0x40) World.now = 0xFFFFFF00u;

    MailboxBlock command{};
    command.seq = 1;
    command.code = CommandOf(receiver);
    StoreAddress(command.payload, kKnown);
    WriteCommandBlockToFile(command);
    ReadCommandBlock();
    FUZZ_CHECK(std::memcmp(&CommandBlock, &command, sizeof command) == 0);

    if (receiver == kServerReceive) {
        SetPeerForTest(0, otherSide, kKnown, World.now);
        if (setup & 0x20) {
            for (int i = 1; i < kMaxPeers; ++i)
                SetPeerForTest(i, 0, Ip(198, 18, 0, 100 + i), World.now);
        }
    }
    if (receiver == kClientReceive) SetServerLinkForTest(otherSide, kKnown);
    // The ping wait polls without sleeping: only reading the clock may move it.
    if (receiver == kPing) World.advancePerClockRead = 1;

    const std::uint32_t step = Waits(receiver) ? 20 : kTickSleepMs;
    const std::uint32_t base = World.now;
    for (int i = 0; i < kMaxRecords && input.Remaining() > 0; ++i) {
        DatagramRecord record = ReadDatagramRecord(input, adapters);
        Schedule(base + record.when * step, record.adapter, SenderAddress(record.sender), std::move(record.bytes));
    }
    DeliverDue();

    // Every wait outlasts 31 steps of 20 ms except the search's; the receive steps get a call
    // a tick, up to 32 of them. One call more after the last arrival.
    const int maxCalls = Waits(receiver) ? 3 : 33;
    bool lastCall = false;
    for (int call = 0; call < maxCalls && !lastCall; ++call) {
        lastCall = AllDelivered();
        if (!Waits(receiver) && call > 0) PlatformSleep(kTickSleepMs);
        Snapshot before;
        before.Take();
        Call(receiver);
        CheckAfterCall(receiver, before, command);
    }
    return 0;
}
