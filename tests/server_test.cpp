// tests/server_test.cpp: the serving bridge: its peer and slot tables, the frames it sends, and
// the counts a peer's entry keeps.
#include "log/log.h"
#include "tests/roles_fixture.h"

using ServerTest = BridgeTest;

TEST_F(ServerTest, ANinthJoinIsRefusedAndASilentPeerLosesItsFramesThenItsPlace) {
    StartWith({kLocal, Ip(198, 18, 1, 1)});
    World.now = 1000;
    for (int i = 0; i < 9; ++i) Deliver(0, Ip(198, 18, 0, 10 + i), {PKT_CONNECT, 0});
    // Each plays at once: its first frame makes it a peer that frames stream to.
    for (std::uint16_t i = 0; i < 9; ++i) Deliver(0, Ip(198, 18, 0, 10 + i), ClientFrame(i, 9));
    ServerReceive();
    EXPECT_EQ(World.titles, std::vector<std::string>(8, kTitleAccepted));
    EXPECT_EQ(FindPeer(Ip(198, 18, 0, 18)), -1) << "the ninth is refused";

    // A repeated connect of a playing peer, through another adapter: only lastHeard changes.
    World.now = 5000;
    World.titles.clear();
    Deliver(1, Ip(198, 18, 0, 12), {PKT_CONNECT, 0});
    ServerReceive();
    EXPECT_TRUE(World.titles.empty());
    EXPECT_EQ(PeerTable[2].adapter, 0);
    EXPECT_EQ(PeerTable[2].lastHeard, 5000u);
    EXPECT_EQ(PeerTable[2].address, Ip(198, 18, 0, 12));

    // At 11000 the others are 10000 old (live), peer 2 is 6000; at 11001 the others fall silent.
    WriteCommand(1, CMD_SERVER_FRAME, ServerFrameCommand(50));
    ReadCommandBlock();
    World.now = 11000;
    World.sent.clear();
    ServerSend();
    EXPECT_EQ(World.sent.size(), 8u);
    EXPECT_EQ(World.sent[2].sendSocketAdapter, 0);
    World.now = 11001;
    World.sent.clear();
    ServerSend();
    ASSERT_EQ(World.sent.size(), 1u);
    EXPECT_EQ(World.sent[0].datagram.peer, Ip(198, 18, 0, 12));
    EXPECT_EQ(World.sent[0].datagram.bytes.size(), 50u);

    // Kept at exactly 120000, freed at 120001; the freed peer's frames are then dropped.
    World.now = 121000;
    ServerSend();
    EXPECT_EQ(FindPeer(Ip(198, 18, 0, 10)), 0);
    World.now = 121001;
    ServerSend();
    EXPECT_EQ(FindPeer(Ip(198, 18, 0, 10)), -1);
    EXPECT_EQ(FindPeer(Ip(198, 18, 0, 12)), 2);
    EXPECT_EQ(PeerTable[0].adapter, 0);
    EXPECT_EQ(PeerTable[0].lastHeard, 0u);
    Deliver(0, Ip(198, 18, 0, 10), ClientFrame(0, 9));
    ServerReceive();
    EXPECT_EQ(SlotTable[0].frameCount, 1) << "only the frame it sent while a peer";
}

TEST_F(ServerTest, PeerAgeAcrossTheClockWrap) {
    StartWith({kLocal});
    World.now = 0xFFFFFF00u;
    Deliver(0, kServer, {PKT_CONNECT, 0});
    Deliver(0, kServer, ClientFrame(1, 9));
    ServerReceive();
    WriteCommand(1, CMD_SERVER_FRAME, ServerFrameCommand(40));
    ReadCommandBlock();
    World.now = 0x00000F00u;  // 4096 ms later, past the wrap
    ServerSend();
    EXPECT_EQ(World.sent.size(), 1u) << "still live";
    World.now = 0xFFFFFF00u + 120001u;
    ServerSend();
    EXPECT_EQ(FindPeer(kServer), -1) << "freed after 120001 ms, across the wrap";
}

TEST_F(ServerTest, SlotTableStoresFramesOfPeersOnly) {
    StartWith({kLocal});
    SetPeerForTest(0, 0, kServer, 0);
    SetPeerForTest(1, 0, Ip(198, 18, 0, 3), 0);
    World.now = 700;
    Deliver(0, kServer, ClientFrame(8, 0x11));
    Deliver(0, Ip(198, 18, 0, 3), ClientFrame(0xFFFF, 0x22));
    Deliver(0, kServer, ClientFrame(2, 0x33));
    Deliver(0, kServer, ClientFrame(2, 0x44));
    Deliver(0, kStranger, ClientFrame(5, 0x55));
    ServerReceive();
    EXPECT_EQ(SlotTable[8].frameCount, 2);
    EXPECT_EQ(SlotTable[8].frameHead[5], 0x22);
    EXPECT_EQ(SlotTable[2].frameCount, 2);
    EXPECT_EQ(SlotTable[2].frameHead[5], 0x44) << "the later frame is kept";
    EXPECT_EQ(SlotTable[5].frameCount, 0) << "a stranger's frame changes nothing";
    EXPECT_EQ(PeerTable[0].lastHeard, 700u);
    EXPECT_EQ(PeerTable[0].adapter, 0);
    MailboxBlock event = FileEvent();
    EXPECT_EQ(event.seq, 1) << "one event for the whole call";
    EXPECT_EQ(event.code, EVT_SLOT_TABLE);
    EXPECT_EQ(std::memcmp(event.payload, SlotTable, 324), 0);

    // Only a stranger's frame and unnumbered slots: nothing stored, no event, file untouched.
    std::vector<std::uint8_t> before = ReadFileBytes();
    World.now = 900;
    Deliver(0, kStranger, ClientFrame(1, 0x66));
    Deliver(0, kServer, ClientFrame(9, 0x77));
    Deliver(0, kServer, ClientFrame(0xFFFE, 0x77));
    ServerReceive();
    EXPECT_EQ(ReadFileBytes(), before);
    EXPECT_EQ(PeerTable[0].lastHeard, 700u) << "a frame for no slot does not keep its sender alive";
}

// A slot is the peer's whose frame was last stored there while that peer stays live and goes on
// naming it; the last slot is everyone's. Two peers, both confirmed and live at the start; each
// step is one frame and one receive, and a frame that is not stored changes nothing at all.
TEST_F(ServerTest, ASlotIsThePeersThatWritesItWhileItPlays) {
    const std::uint32_t a = Ip(198, 18, 0, 10);
    const std::uint32_t b = Ip(198, 18, 0, 11);
    struct Step {
        std::uint32_t wait;  // milliseconds before the frame
        std::uint32_t from;
        std::uint16_t slot;
        bool stored;
    };
    struct Case {
        const char *name;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        {"a slot another live peer writes is not written", {{0, a, 1, true}, {10, b, 1, false}, {10, a, 1, true}}},
        {"the writer is live to the window's edge, then its slot is the next writer's",
         {{0, a, 1, true}, {kPeerLiveMs, b, 1, false}, {1, b, 1, true}, {10, a, 1, false}, {10, b, 1, true}}},
        {"a peer that moves to another slot leaves the one it had",
         {{0, a, 1, true}, {10, a, 2, true}, {10, b, 1, true}, {10, b, 2, false}}},
        {"two peers that swap slots are each in after a frame lost",
         {{0, a, 1, true}, {0, b, 2, true}, {50, a, 2, false}, {0, b, 1, true}, {50, a, 2, true}}},
        {"the last slot takes every peer's frames, by either number",
         {{0, a, 8, true}, {10, b, kSlotAlias, true}, {10, a, kSlotAlias, true}, {10, b, 8, true}}},
        {"a frame for the last slot leaves the slot it had", {{0, a, 1, true}, {10, a, 8, true}, {10, b, 1, true}}},
        {"a frame for no slot leaves the slot it had", {{0, a, 1, true}, {10, a, 9, false}, {10, b, 1, true}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ResetBridgeState();
        StartWith({kLocal});
        SetPeerForTest(0, 0, a, World.now);
        SetPeerForTest(1, 0, b, World.now);
        int index = 0;
        for (const Step &step : c.steps) {
            SCOPED_TRACE(index++);
            World.now += step.wait;
            const int slot = step.slot == kSlotAlias ? kSlotCount - 1 : step.slot;
            const std::uint8_t fill = static_cast<std::uint8_t>(0x40 + index);
            const SlotEntry before = slot < kSlotCount ? SlotTable[slot] : SlotEntry{};
            const PeerEntry sender = PeerTable[FindPeer(step.from)];
            const std::uint32_t held = Serving.slotsHeld;
            const std::uint16_t seq = FileEvent().seq;
            Deliver(0, step.from, ClientFrame(step.slot, fill));
            ServerReceive();
            const PeerEntry &after = PeerTable[FindPeer(step.from)];
            if (step.stored) {
                EXPECT_EQ(SlotTable[slot].frameCount, before.frameCount + 1);
                EXPECT_EQ(SlotTable[slot].frameHead[5], fill);
                EXPECT_EQ(after.lastHeard, World.now);
                EXPECT_EQ(after.framesTaken, sender.framesTaken + 1);
                EXPECT_EQ(FileEvent().seq, static_cast<std::uint16_t>(seq + 1));
            } else {
                if (slot < kSlotCount) {
                    EXPECT_EQ(std::memcmp(&SlotTable[slot], &before, sizeof before), 0);
                }
                EXPECT_EQ(after.lastHeard, sender.lastHeard) << "not stored, so not heard";
                EXPECT_EQ(after.framesTaken, sender.framesTaken);
                EXPECT_EQ(FileEvent().seq, seq) << "no table for the game";
                EXPECT_EQ(Serving.slotsHeld, held + (slot < kSlotCount ? 1u : 0u));
            }
        }
        CloseMailbox();
    }
}

// A join names nothing but a source address, which anyone can forge: it moves a peer's frames to
// the adapter it came in on only while the peer is not playing (not confirmed yet, or silent).
TEST_F(ServerTest, AJoinMovesAPeersFramesOnlyWhileItIsNotPlaying) {
    struct Case {
        const char *name;
        bool confirmed;        // a client frame of its was stored
        std::uint32_t age;     // milliseconds since it was last heard, when the join comes
        int adapterAfter;
    };
    const Case cases[] = {
        {"playing", true, 100, 0},
        {"playing, at the live window's edge", true, kPeerLiveMs, 0},
        {"silent", true, kPeerLiveMs + 1, 1},
        {"joined, no client frame yet", false, 100, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ResetBridgeState();
        StartWith({kLocal, Ip(198, 18, 1, 1)});
        WriteCommand(1, CMD_SERVER_FRAME, ServerFrameCommand(50));
        ReadCommandBlock();
        Deliver(0, kServer, {PKT_CONNECT, 0});
        if (c.confirmed) Deliver(0, kServer, ClientFrame(1, 9));
        ServerReceive();
        ASSERT_EQ(FindPeer(kServer), 0);
        ASSERT_EQ(PeerTable[0].confirmed, c.confirmed ? 1 : 0);
        World.now += c.age;
        World.sent.clear();
        Deliver(1, kServer, {PKT_CONNECT, 0});
        ServerReceive();
        EXPECT_EQ(PeerTable[0].adapter, c.adapterAfter);
        EXPECT_EQ(PeerTable[0].lastHeard, World.now) << "a join keeps the peer live either way";
        ServerSend();
        ASSERT_EQ(World.sent.size(), 1u);
        EXPECT_EQ(World.sent[0].sendSocketAdapter, c.adapterAfter);
        CloseMailbox();
    }
}

TEST_F(ServerTest, ServerReceiveTakesItsBoundFromEachSocket) {
    StartWith({kLocal});
    for (int i = 0; i < kServerReceivePasses + 5; ++i) Deliver(0, kStranger, {3, 0});
    ServerReceive();
    EXPECT_EQ(Waiting(0), 5u);
}

TEST_F(ServerTest, AServerFrameLeavesAtTheLengthItsWordSaysUpToTheLongestDatagram) {
    struct Case {
        std::uint16_t length;
        int sentLength;  // -1: nothing sent
    };
    for (Case c : {Case{0, 0}, Case{1, 1}, Case{64, 64}, Case{4092, 4092}, Case{4093, -1}, Case{0xFFFF, -1}}) {
        SCOPED_TRACE(c.length);
        ResetBridgeState();
        StartWith({kLocal});
        SetPeerForTest(0, 0, kServer, 0);
        WriteCommand(1, CMD_SERVER_FRAME, ServerFrameCommand(c.length));
        ReadCommandBlock();
        DispatchCommand();
        EXPECT_EQ(BridgeMode, MODE_SERVER);
        if (c.sentLength < 0) {
            EXPECT_TRUE(World.sent.empty());
        } else {
            ASSERT_EQ(World.sent.size(), 1u);
            EXPECT_EQ(static_cast<int>(World.sent[0].datagram.bytes.size()), c.sentLength);
        }
        CloseMailbox();
    }
}

TEST_F(ServerTest, ServerSendSkipsPeerWhoseSocketIsNotWritable) {
    StartWith({kLocal});
    SetPeerForTest(0, 0, kServer, 0);
    World.writableFails = true;
    WriteCommand(1, CMD_SERVER_FRAME, ServerFrameCommand(40));
    ReadCommandBlock();
    DispatchCommand();
    EXPECT_TRUE(World.sent.empty());
    EXPECT_EQ(BridgeMode, MODE_SERVER);
}

TEST_F(ServerTest, StaleRequestsAreNotAnsweredWhenServingBegins) {
    StartWith({kLocal});
    // Queued while the bridge was idle: none of them is meant for the server it becomes.
    Deliver(0, kStranger, {PKT_SEARCH, 0});
    Deliver(0, kStranger, {PKT_PING, 0});
    Deliver(0, kStranger, {PKT_CONNECT, 0});
    // A search that comes in while the server's title is being shown is no backlog: the drain
    // went before the title, and the search is answered in this very tick.
    Pending = {kServer, {PKT_SEARCH, 3}};
    World.whileTitleShows = [] {
        DeliverPending();
        World.whileTitleShows = nullptr;
    };
    WriteCommand(1, CMD_SERVER_FRAME, ServerFrameCommand(40));
    MailboxTick();
    ASSERT_EQ(World.sent.size(), 1u) << "only the search that came while the title showed is answered";
    EXPECT_EQ(World.sent[0].datagram.peer, kServer);
    EXPECT_EQ(World.sent[0].datagram.bytes, (std::vector<std::uint8_t>{PKT_SEARCH_REPLY, 3}));
    EXPECT_EQ(FindPeer(kStranger), -1) << "no peer accepted from the backlog";
    EXPECT_EQ(World.titles, (std::vector<std::string>{kTitleServer, kTitleReply}));
    World.sent.clear();

    // Once serving, a request is answered on the same tick it is read.
    Deliver(0, kStranger, {PKT_PING, 7});
    MailboxTick();
    ASSERT_EQ(World.sent.size(), 1u);
    EXPECT_EQ(World.sent[0].datagram.bytes, (std::vector<std::uint8_t>{PKT_PING, 7}));
}

// What a peer's entry and the server's totals hold is the serving's own record, kept whether or
// not anything logs: here the log is off throughout.
TEST_F(ServerTest, PeersKeepTheirCountsAndSilenceWithTheLogOff) {
    StartWith({kLocal});
    ASSERT_EQ(LogEnabled(), 0);
    const std::uint32_t a = Ip(198, 18, 0, 10);
    const std::uint32_t b = Ip(198, 18, 0, 11);
    std::uint16_t seq = 1;
    WriteCommand(seq++, CMD_SERVER_FRAME, ServerFrameCommand(64));
    MailboxTick();  // serving begins, with what waited before drained
    Deliver(0, a, {PKT_CONNECT, 0});
    Deliver(0, b, {PKT_CONNECT, 0});
    Deliver(0, a, ClientFrame(1, 7));
    Deliver(0, b, ClientFrame(2, 7));
    struct Step {
        const char *what;
        std::uint32_t wait;        // milliseconds before the tick
        std::uint32_t frameFrom;   // a client frame waiting for the tick, 0 for none
        std::uint32_t aSent, aTaken, aSilent, bSent, bTaken, bSilent;
    };
    const Step steps[] = {
        {"both accepted with a frame each, after a send to no one", 0, 0, 0, 1, 0, 0, 1, 0},
        {"a frame to each, a's taken", 0, a, 1, 2, 0, 1, 1, 0},
        {"both still live at the window's edge", kPeerLiveMs - 100, a, 2, 3, 0, 2, 1, 0},
        {"b silent: nothing goes to it", 200, 0, 3, 3, 0, 2, 1, 1},
        {"b heard again by its frame", 0, b, 4, 3, 0, 2, 2, 0},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        World.now += step.wait;
        if (step.frameFrom) Deliver(0, step.frameFrom, ClientFrame(step.frameFrom == a ? 1 : 2, 7));
        WriteCommand(seq++, CMD_SERVER_FRAME, ServerFrameCommand(64));
        MailboxTick();
        ASSERT_EQ(PeerTable[0].address, a);
        ASSERT_EQ(PeerTable[1].address, b);
        EXPECT_EQ(PeerTable[0].framesSent, step.aSent);
        EXPECT_EQ(PeerTable[0].framesTaken, step.aTaken);
        EXPECT_EQ(static_cast<std::uint32_t>(PeerTable[0].silent), step.aSilent);
        EXPECT_EQ(PeerTable[1].framesSent, step.bSent);
        EXPECT_EQ(PeerTable[1].framesTaken, step.bTaken);
        EXPECT_EQ(static_cast<std::uint32_t>(PeerTable[1].silent), step.bSilent);
        EXPECT_EQ(Serving.framesSent, step.aSent + step.bSent);
        EXPECT_EQ(Serving.framesTaken, step.aTaken + step.bTaken);
    }
    // Every refusal counts, though the log would tell of one a minute.
    for (int i = 0; i < 7; ++i) Deliver(0, Ip(198, 18, 0, 12 + i), {PKT_CONNECT, 0});
    Deliver(0, Ip(198, 18, 0, 19), {PKT_CONNECT, 0});
    ServerReceive();
    EXPECT_EQ(Serving.refusals, 2u);
}
