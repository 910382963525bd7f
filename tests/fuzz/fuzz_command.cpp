// tests/fuzz/fuzz_command.cpp: any command block the game could write into FDE.BIN (code,
// sequence word, length word, slot number, payload), followed by poll ticks while datagrams
// arrive.
//
// Input: [set-up byte] then up to 6 steps:
//   [code, 16 bits][seq, 16 bits][control byte][payload length, 16 bits, modulo 4093][payload]
//   [datagram records, as many as control bits 5-7 say]
// Payload bytes the input lacks are filled with FillerByte, so a frame's length word may name
// up to the whole payload whatever the input's size.
//   set-up bit 0: two adapters instead of one
//   bit 1: already joined to kKnown (bit 2: through the second adapter)
//   bit 3: kKnown is a live peer of the server
//   bit 4: the clock starts just before its wrap
//   bit 5: every send fails; bit 6: no socket is ever writable
//   bit 7: the next socket rebuild fails at its second socket
//   control bits 0-2: ticks after the write, 1 to 8
//   bit 3: the first of them is the address check
//   bit 4: the host's address count changes (one fewer, or back) before the ticks
// A datagram record's arrival step is 10 ms from the write; step 0 is queued before the ticks.
#include <cstring>
#include <vector>

#include "bridge/worker.h"
#include "mailbox/mailbox.h"
#include "net/datagrams.h"
#include "roles/roles.h"
#include "tests/fake_platform.h"
#include "tests/fuzz/fuzz_support.h"

namespace {
constexpr int kMaxSteps = 6;
constexpr std::uint32_t kArrivalStepMs = 10;

// What a tick may post, given the code it read: nothing else ever.
std::uint16_t EventFor(std::uint16_t code) {
    switch (code) {
    case CMD_SERVER_FRAME: return EVT_SLOT_TABLE;
    case CMD_CLIENT_FRAME: return EVT_SERVER_FRAME;
    case CMD_SEARCH: return EVT_FOUND;
    case CMD_PING: return EVT_PING_OK;
    case CMD_CONNECT: return EVT_CONNECTED;
    default: return 0;
    }
}

bool IsPeer(std::uint32_t address) {
    if (address == 0) return false;
    for (const PeerEntry &peer : PeerTable)
        if (peer.address == address) return true;
    return false;
}

bool IsControl(const FakeDatagram &out, std::uint8_t type, std::uint32_t to) {
    return out.bytes.size() == kControlLength && out.bytes[0] == type && out.bytes[1] == 0 && out.peer == to;
}

// A server's reply: built over a request that arrived from the same address.
bool IsReply(const FakeSentDatagram &sent) {
    const FakeDatagram &out = sent.datagram;
    if (out.bytes.size() != kControlLength) return false;
    if (out.bytes[0] != PKT_SEARCH_REPLY && out.bytes[0] != PKT_PING) return false;
    std::uint8_t asked = out.bytes[0] == PKT_SEARCH_REPLY ? PKT_SEARCH : PKT_PING;
    for (const DeliveredDatagram &in : Delivered()) {
        if (in.bytes.size() == kControlLength && in.bytes[0] == asked && in.bytes[1] == out.bytes[1] &&
            in.source == out.peer && in.adapter == sent.sendSocketAdapter)
            return true;
    }
    return false;
}

void CheckSent(std::size_t from, bool dispatched) {
    const std::uint16_t code = CommandBlock.code;
    const std::uint16_t length = LoadU16(CommandBlock.payload);
    const std::uint32_t target = LoadAddress(CommandBlock.payload);
    int frames = 0;
    for (std::size_t i = from; i < World.sent.size(); ++i) {
        const FakeSentDatagram &sent = World.sent[i];
        const FakeDatagram &out = sent.datagram;
        FUZZ_CHECK(out.bytes.size() <= kDatagramBufferSize);
        FUZZ_CHECK(sent.sendSocketAdapter >= 0 && sent.sendSocketAdapter < LocalAdapters.count);
        bool allowed = false;
        switch (code) {
        case CMD_SERVER_FRAME: {
            // The frame is the first L payload bytes, L being the length word, and only a frame
            // the payload holds whole is sent; besides frames the server sends only replies.
            bool frame = dispatched && length <= kPayloadSize && out.bytes.size() == length &&
                         SameBytes(out.bytes.data(), CommandBlock.payload, length) && IsPeer(out.peer);
            if (frame && !IsReply(sent)) ++frames;
            allowed = frame || IsReply(sent);
            break;
        }
        case CMD_CLIENT_FRAME:
            allowed = dispatched && CommandBlock.payload[0] != 0 && out.bytes.size() == kClientFrameLength &&
                      std::memcmp(out.bytes.data(), CommandBlock.payload, kClientFrameLength) == 0 &&
                      out.peer == ServerLink.address && sent.sendSocketAdapter == ServerLink.adapter;
            ++frames;
            break;
        case CMD_SEARCH: allowed = dispatched && IsControl(out, PKT_SEARCH, kBroadcastAddress); break;
        case CMD_PING: allowed = dispatched && IsControl(out, PKT_PING, target); break;
        case CMD_CONNECT:
            // The join, marked as one a proof follows, and the hello beside it.
            allowed = dispatched && out.peer == target &&
                      ((out.bytes.size() == kControlLength && out.bytes[0] == PKT_CONNECT &&
                        out.bytes[1] == kJoinAwaitsProof) ||
                       (out.bytes.size() == static_cast<std::size_t>(kProofHelloLength) &&
                        out.bytes[0] == PKT_PROOF_HELLO));
            break;
        default: break;
        }
        FUZZ_CHECK(allowed);
    }
    FUZZ_CHECK(frames <= (code == CMD_CLIENT_FRAME ? 1 : kMaxPeers));
}

void CheckEvent(const MailboxBlock &before, bool checkedAddresses, bool dispatched) {
    std::uint16_t posted = static_cast<std::uint16_t>(EventBlock.seq - before.seq);
    FUZZ_CHECK(posted <= 1);
    if (!posted) {
        FUZZ_CHECK(std::memcmp(&EventBlock, &before, sizeof EventBlock) == 0);
        return;
    }
    FUZZ_CHECK(!checkedAddresses);
    const std::uint16_t code = CommandBlock.code;
    FUZZ_CHECK(EventBlock.code == EventFor(code));
    // Search, ping and connect answer only the tick that carried the command out.
    if (code != CMD_SERVER_FRAME && code != CMD_CLIENT_FRAME) FUZZ_CHECK(dispatched);
    if (code == CMD_SERVER_FRAME) {
        FUZZ_CHECK(std::memcmp(EventBlock.payload, SlotTable, sizeof SlotTable) == 0);
        FUZZ_CHECK(std::memcmp(EventBlock.payload + sizeof SlotTable, before.payload + sizeof SlotTable,
                               kPayloadSize - sizeof SlotTable) == 0);
    }
    if (code == CMD_CLIENT_FRAME) {
        bool delivered = false;
        for (const DeliveredDatagram &in : Delivered()) {
            std::size_t n = in.bytes.size();
            delivered = delivered || (in.source == ServerLink.address && n >= kServerFrameMinimum &&
                                      n <= kPayloadSize && std::memcmp(EventBlock.payload, in.bytes.data(), n) == 0);
        }
        FUZZ_CHECK(delivered);
    }
}
}  // namespace

extern "C" int QUELM_FUZZ_ENTRY(const std::uint8_t *data, std::size_t size) {
    EnterScratchDirectory();
    FuzzInput input(data, size);
    std::uint8_t setup = input.U8();
    int adapters = (setup & 0x01) ? 2 : 1;
    StartFakeBridge(adapters);
    int joinedThrough = adapters == 2 && (setup & 0x04) ? 1 : 0;
    if (setup & 0x02) SetServerLinkForTest(joinedThrough, kKnown);
    if (setup & 0x10) World.now = 0xFFFFFF00u;
    if (setup & 0x08) SetPeerForTest(0, 0, kKnown, World.now);
    World.sendFails = (setup & 0x20) != 0;
    World.writableFails = (setup & 0x40) != 0;
    if (setup & 0x80) World.createFailsAt = World.socketsCreated + 1;
    // Ping's wait polls without sleeping: only reading the clock may move it.
    World.advancePerClockRead = 1;

    for (int stepIndex = 0; stepIndex < kMaxSteps && input.Remaining() > 0; ++stepIndex) {
        MailboxBlock command{};
        command.code = input.U16();
        // Code 255 ends the bridge for good: QuitBridge sleeps forever waiting for the window to
        // go. It becomes 254, which the dispatcher knows as little as any other unknown code.
        if (command.code == CMD_QUIT) command.code = CMD_QUIT - 1;
        command.seq = input.U16();
        std::uint8_t control = input.U8();
        std::size_t given = input.U16() % (kPayloadSize + 1);
        std::size_t got = input.Take(command.payload, given);
        for (std::size_t i = got; i < kPayloadSize; ++i) command.payload[i] = FillerByte(i);
        const int datagrams = control >> 5;
        for (int i = 0; i < datagrams && input.Remaining() > 0; ++i) {
            DatagramRecord record = ReadDatagramRecord(input, adapters);
            Schedule(World.now + record.when * kArrivalStepMs, record.adapter, SenderAddress(record.sender),
                     std::move(record.bytes));
        }
        WriteCommandBlockToFile(command);
        if (control & 0x10) {
            if (static_cast<int>(World.hostAddresses.size()) == adapters) World.hostAddresses.pop_back();
            else World.hostAddresses.assign(kLocalAddresses, kLocalAddresses + adapters);
        }
        if (control & 0x08) SetTicksSinceAddressCheck(kTicksBetweenAddressChecks);
        DeliverDue();

        const int ticks = 1 + (control & 7);
        for (int tick = 0; tick < ticks; ++tick) {
            const bool checksAddresses = TicksSinceAddressCheck() >= kTicksBetweenAddressChecks;
            const bool dispatched = !checksAddresses && command.seq != LastSeenCommandSeq();
            MailboxBlock before;
            std::memcpy(&before, &EventBlock, sizeof before);
            const std::size_t sentBefore = World.sent.size();

            PollTick();

            CheckMailboxFile(command);
            CheckPeerTable();
            FUZZ_CHECK(ServerLink.adapter >= 0 && ServerLink.adapter < LocalAdapters.count);
            FUZZ_CHECK(BridgeMode == MODE_IDLE || BridgeMode == MODE_SERVER || BridgeMode == MODE_CLIENT);
            if (checksAddresses) {
                FUZZ_CHECK(World.sent.size() == sentBefore);
            } else {
                FUZZ_CHECK(std::memcmp(&CommandBlock, &command, sizeof command) == 0);
                FUZZ_CHECK(LastSeenCommandSeq() == command.seq);
                CheckSent(sentBefore, dispatched);
            }
            CheckEvent(before, checksAddresses, dispatched);
        }
    }
    return 0;
}
