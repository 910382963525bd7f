// tests/roles_test.cpp: what each receiver accepts, the peer and slot tables, and the waits of
// search, ping and connect, also across the wrap of the millisecond clock.
#include "log/log.h"
#include "roles/strangers.h"
#include "tests/bridge_fixture.h"

using RolesTest = BridgeTest;

namespace {
const std::uint32_t kLocal = Ip(198, 18, 0, 1);
const std::uint32_t kServer = Ip(198, 18, 0, 2);
const std::uint32_t kStranger = Ip(198, 18, 0, 66);

// A datagram delivered to adapter 0 while a wait is in progress (after its drain).
FakeDatagram Pending;
void DeliverPending() { Deliver(0, Pending.peer, Pending.bytes); }

std::vector<std::uint8_t> Bytes(int length, std::uint8_t first) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length), 0x5A);
    if (length > 0) bytes[0] = first;
    if (length >= 5) bytes[3] = bytes[4] = 0;  // as a client frame: slot 0
    return bytes;
}

std::vector<std::uint8_t> ServerFrameCommand(std::uint16_t length) {
    std::vector<std::uint8_t> payload(kPayloadSize, 0x33);
    StoreU16(payload.data(), length);
    return payload;
}
}  // namespace

TEST_F(RolesTest, ReceiversAcceptExactlyTheirDatagrams) {
    struct Case {
        const char *name;
        int length;
        std::uint8_t first;
        std::uint32_t sender;
        bool search, ping, connect, client;
        char server;  // 'R' search reply, 'E' ping echo, 'A' accepted, 'F' frame stored, '-' ignored
    };
    const std::vector<Case> cases = {
        {"search reply", 2, PKT_SEARCH_REPLY, kServer, true, false, false, false, '-'},
        {"search reply from anyone", 2, PKT_SEARCH_REPLY, kStranger, true, false, false, false, '-'},
        {"3 bytes starting with 4", 3, PKT_SEARCH_REPLY, kServer, false, false, false, false, '-'},
        {"1 byte", 1, PKT_SEARCH_REPLY, kServer, false, false, false, false, '-'},
        {"empty", 0, 0, kServer, false, false, false, false, '-'},
        {"ping from anyone", 2, PKT_PING, kStranger, false, true, false, false, 'E'},
        {"search request", 2, PKT_SEARCH, kServer, false, false, false, false, 'R'},
        {"connect request", 2, PKT_CONNECT, kServer, false, false, false, false, 'A'},
        {"unknown control type", 2, 3, kServer, false, false, false, false, '-'},
        {"39 bytes from server", 39, 1, kServer, false, false, false, false, '-'},
        {"40 bytes from server", 40, 1, kServer, false, false, false, true, '-'},
        {"41 bytes from server", 41, 1, kServer, false, false, true, true, '-'},
        {"41 bytes from a stranger", 41, 1, kStranger, false, false, false, false, '-'},
        {"63 bytes", 63, 1, kServer, false, false, true, true, '-'},
        {"64 bytes from a peer", 64, 1, kServer, false, false, true, true, 'F'},
        {"64 bytes from a stranger", 64, 1, kStranger, false, false, false, false, '-'},
        {"65 bytes", 65, 1, kServer, false, false, true, true, '-'},
        {"4092 bytes", 4092, 1, kServer, false, false, true, true, '-'},
        {"4093 bytes does not fit the event", 4093, 1, kServer, false, false, true, false, '-'},
        {"4097 bytes is a failed read", 4097, 1, kServer, false, false, false, false, '-'},
        {"connect request from 0.0.0.0", 2, PKT_CONNECT, 0, false, false, false, false, '-'},
        {"64 bytes from 0.0.0.0", 64, 1, 0, false, false, false, false, '-'},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Pending = {c.sender, Bytes(c.length, c.first)};
        auto eventSeq = [] { return FileEvent().seq; };

        ResetBridgeState();
        StartWith({kLocal});
        At(World.now + 50, DeliverPending);
        SearchServers();
        EXPECT_EQ(eventSeq() == 1, c.search) << "search";
        if (c.search) {
            EXPECT_EQ(LoadAddress(FileEvent().payload), c.sender);
        }
        CloseMailbox();

        ResetBridgeState();
        StartWith({kLocal});
        At(World.now + 50, DeliverPending);
        WriteCommand(1, CMD_PING, Address(kServer));
        ReadCommandBlock();
        World.advancePerClockRead = 1;
        PingServer();
        EXPECT_EQ(eventSeq() == 1, c.ping) << "ping";
        CloseMailbox();

        ResetBridgeState();
        StartWith({kLocal});
        At(World.now + 50, DeliverPending);
        WriteCommand(1, CMD_CONNECT, Address(kServer));
        ReadCommandBlock();
        ConnectServer();
        EXPECT_EQ(eventSeq() == 1, c.connect) << "connect";
        EXPECT_EQ(ServerLink.address, c.connect ? c.sender : 0u);
        CloseMailbox();

        ResetBridgeState();
        StartWith({kLocal});
        SetServerLinkForTest(0, kServer);
        DeliverPending();
        ClientReceive();
        EXPECT_EQ(eventSeq() == 1, c.client) << "client";
        if (c.client) {
            std::vector<std::uint8_t> file = ReadFileBytes();
            EXPECT_EQ(FileEvent().code, EVT_SERVER_FRAME);
            EXPECT_TRUE(std::equal(Pending.bytes.begin(), Pending.bytes.end(),
                                   file.begin() + kEventBlockOffset + kBlockPayloadOffset));
        }
        CloseMailbox();

        ResetBridgeState();
        StartWith({kLocal});
        const std::uint32_t heardBefore = World.now - 100;
        SetPeerForTest(0, 0, kServer, heardBefore);
        DeliverPending();
        ServerReceive();
        char server = '-';
        if (!World.sent.empty()) {
            const FakeSentDatagram &reply = World.sent[0];
            EXPECT_EQ(World.sent.size(), 1u);
            EXPECT_EQ(reply.datagram.peer, c.sender);
            EXPECT_EQ(reply.datagram.bytes.size(), 2u);
            server = reply.datagram.bytes[0] == PKT_SEARCH_REPLY ? 'R' : 'E';
        } else if (eventSeq() == 1) {
            server = 'F';
        } else if (PeerTable[0].lastHeard != heardBefore) {
            server = 'A';  // a known peer's repeated join refreshes it
        }
        EXPECT_EQ(server, c.server) << "server";
        CloseMailbox();
    }
}

TEST_F(RolesTest, RepliesGoBackThroughTheAdapterTheRequestCameInOn) {
    StartWith({kLocal, Ip(198, 18, 1, 1)});
    Deliver(1, Ip(198, 18, 1, 9), {PKT_SEARCH, 0x77});
    Deliver(1, Ip(198, 18, 1, 9), {PKT_PING, 0x42});
    ServerReceive();
    ASSERT_EQ(World.sent.size(), 2u);
    EXPECT_EQ(World.sent[0].sendSocketAdapter, 1);
    EXPECT_EQ(World.sent[0].datagram.peer, Ip(198, 18, 1, 9));
    EXPECT_EQ(World.sent[0].datagram.bytes, (std::vector<std::uint8_t>{PKT_SEARCH_REPLY, 0x77}));
    EXPECT_EQ(World.sent[1].sendSocketAdapter, 1);
    EXPECT_EQ(World.sent[1].datagram.bytes, (std::vector<std::uint8_t>{PKT_PING, 0x42}));
    EXPECT_EQ(World.titles, (std::vector<std::string>{kTitleReply, kTitleReplyPing}));
}

TEST_F(RolesTest, PeerTableStatesAndEdges) {
    StartWith({kLocal, Ip(198, 18, 1, 1)});
    World.now = 1000;
    for (int i = 0; i < 9; ++i) Deliver(0, Ip(198, 18, 0, 10 + i), {PKT_CONNECT, 0});
    // Each plays at once: its first frame makes it a peer that frames stream to.
    for (int i = 0; i < 9; ++i) Deliver(0, Ip(198, 18, 0, 10 + i), ClientFrame(3, 9));
    ServerReceive();
    EXPECT_EQ(World.titles, std::vector<std::string>(8, kTitleAccepted));
    EXPECT_EQ(FindPeer(Ip(198, 18, 0, 18)), -1) << "the ninth is refused";

    // A repeated connect, through another adapter: only adapter and lastHeard change.
    World.now = 5000;
    World.titles.clear();
    Deliver(1, Ip(198, 18, 0, 12), {PKT_CONNECT, 0});
    ServerReceive();
    EXPECT_TRUE(World.titles.empty());
    EXPECT_EQ(PeerTable[2].adapter, 1);
    EXPECT_EQ(PeerTable[2].lastHeard, 5000u);
    EXPECT_EQ(PeerTable[2].address, Ip(198, 18, 0, 12));

    // At 11000 the others are 10000 old (live), peer 2 is 6000; at 11001 the others fall silent.
    WriteCommand(1, CMD_SERVER_FRAME, ServerFrameCommand(50));
    ReadCommandBlock();
    World.now = 11000;
    World.sent.clear();
    ServerSend();
    EXPECT_EQ(World.sent.size(), 8u);
    EXPECT_EQ(World.sent[2].sendSocketAdapter, 1);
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
    Deliver(0, Ip(198, 18, 0, 10), ClientFrame(1, 9));
    ServerReceive();
    EXPECT_EQ(SlotTable[1].frameCount, 0);
}

TEST_F(RolesTest, PeerAgeAcrossTheClockWrap) {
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

TEST_F(RolesTest, SlotTableStoresFramesOfPeersOnly) {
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

TEST_F(RolesTest, ServerReceiveTakesItsBoundFromEachSocket) {
    StartWith({kLocal});
    for (int i = 0; i < kServerReceivePasses + 5; ++i) Deliver(0, kStranger, {3, 0});
    ServerReceive();
    EXPECT_EQ(Waiting(0), 5u);
}

TEST_F(RolesTest, ServerFrameLengthWords) {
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

TEST_F(RolesTest, ServerSendSkipsPeerWhoseSocketIsNotWritable) {
    StartWith({kLocal});
    SetPeerForTest(0, 0, kServer, 0);
    World.writableFails = true;
    WriteCommand(1, CMD_SERVER_FRAME, ServerFrameCommand(40));
    ReadCommandBlock();
    DispatchCommand();
    EXPECT_TRUE(World.sent.empty());
    EXPECT_EQ(BridgeMode, MODE_SERVER);
}

TEST_F(RolesTest, ClientDeliversOnlyTheLastOfUpToFortyReads) {
    StartWith({kLocal});
    SetServerLinkForTest(0, kServer);
    for (int i = 0; i < 3; ++i) Deliver(0, kServer, Bytes(40 + i, static_cast<std::uint8_t>(i)));
    ClientReceive();
    EXPECT_EQ(FileEvent().seq, 1);
    EXPECT_EQ(FileEvent().payload[0], 2) << "the third of three";

    Deliver(0, kServer, Bytes(50, 7));
    Deliver(0, kServer, Bytes(39, 8));
    ClientReceive();
    EXPECT_EQ(FileEvent().seq, 1) << "a short datagram read last delivers nothing";

    Deliver(0, kServer, Bytes(50, 7));
    Deliver(0, kStranger, Bytes(50, 9));
    ClientReceive();
    EXPECT_EQ(FileEvent().seq, 1) << "a stranger's datagram read last delivers nothing";

    for (int i = 0; i < 41; ++i) Deliver(0, kServer, Bytes(44, static_cast<std::uint8_t>(i)));
    ClientReceive();
    EXPECT_EQ(FileEvent().payload[0], 39) << "the fortieth";
    EXPECT_EQ(Waiting(0), 1u);
    ClientReceive();
    EXPECT_EQ(FileEvent().payload[0], 40);
    EXPECT_EQ(FileEvent().seq, 3);
}

TEST_F(RolesTest, ClientBeforeAnyJoinDeliversNothingEvenFromAddressZero) {
    StartWith({kLocal});
    Deliver(0, 0, Bytes(64, 1));
    Deliver(0, kServer, Bytes(64, 1));
    ClientReceive();
    Deliver(0, 0, Bytes(64, 1));
    ClientReceive();
    EXPECT_EQ(FileEvent().seq, 0);
}

TEST_F(RolesTest, ClientFrameLeavesOnlyWithByteZeroSetAndAWritableSocket) {
    struct Case {
        const char *name;
        std::uint8_t first;
        bool writable;
        bool sent;
    };
    for (Case c : {Case{"frame", 1, true, true}, Case{"byte 0 is 0", 0, true, false},
                   Case{"socket not writable", 1, false, false}}) {
        SCOPED_TRACE(c.name);
        ResetBridgeState();
        StartWith({kLocal, Ip(198, 18, 1, 1)});
        SetServerLinkForTest(1, kServer);
        World.writableFails = !c.writable;
        std::vector<std::uint8_t> frame = ClientFrame(3, 0x12);
        frame[0] = c.first;
        WriteCommand(1, CMD_CLIENT_FRAME, frame);
        ReadCommandBlock();
        DispatchCommand();
        EXPECT_EQ(World.titles, std::vector<std::string>{kTitleClient});
        EXPECT_EQ(BridgeMode, MODE_CLIENT);
        ASSERT_EQ(World.sent.size(), c.sent ? 1u : 0u);
        if (c.sent) {
            EXPECT_EQ(World.sent[0].sendSocketAdapter, 1);
            EXPECT_EQ(World.sent[0].datagram.peer, kServer);
            EXPECT_EQ(World.sent[0].datagram.bytes, frame);
        }
        CloseMailbox();
    }
}

TEST_F(RolesTest, WaitsEndOnTimeWithoutAnEventAlsoAcrossTheClockWrap) {
    struct Case {
        const char *name;
        void (*handler)();
        std::uint32_t wait;
        const char *title;
        int adapters;
    };
    const std::vector<Case> cases = {
        {"search", SearchServers, kSearchWaitMs, kTitleSearch, 1},
        {"search, three adapters", SearchServers, kSearchWaitMs, kTitleSearch, 3},
        {"ping", PingServer, kPingWaitMs, kTitlePing, 1},
        {"connect", ConnectServer, kConnectWaitMs, kTitleConnecting, 1},
        {"search, no adapter", SearchServers, kSearchWaitMs, kTitleSearch, 0},
        {"ping, no adapter", PingServer, kPingWaitMs, kTitlePing, 0},
        {"connect, no adapter", ConnectServer, kConnectWaitMs, kTitleConnecting, 0},
    };
    for (std::uint32_t start : {1000u, 0xFFFFFFFFu - 100u}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            SCOPED_TRACE(start);
            ResetBridgeState();
            std::vector<std::uint32_t> addresses;
            for (int i = 0; i < c.adapters; ++i) addresses.push_back(Ip(198, 18, i, 1));
            World.hostAddresses = addresses;
            StartMailboxAndNetwork();
            World.errorBoxes.clear();
            WriteCommand(1, CMD_PING, Address(kServer));
            ReadCommandBlock();
            World.now = start;
            World.advancePerClockRead = 1;
            c.handler();
            std::uint32_t took = World.now - start;
            EXPECT_GT(took, c.wait);
            EXPECT_LE(took, c.wait + 10u * static_cast<std::uint32_t>(c.adapters > 0 ? c.adapters : 1) + 20u);
            EXPECT_EQ(FileEvent().seq, 0);
            EXPECT_EQ(World.titles.back(), c.title);
            CloseMailbox();
        }
    }
}

// The ping polls without pause while nothing waits; a step that read what waited, and found no
// echo in it, sleeps once however much it read.
TEST_F(RolesTest, PingWaitSleepsOnlyAfterADatagramThatIsNotTheEcho) {
    struct Case {
        int strays;
        std::uint32_t apartMs;  // 0: all arrive together and one step reads them
        std::uint32_t slept;
    };
    const Case cases[] = {{0, 0, 0}, {1, 0, 10}, {3, 0, 10}, {3, 100, 30}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.strays);
        SCOPED_TRACE(c.apartMs);
        ResetBridgeState();
        StartWith({kLocal});
        World.advancePerClockRead = 1;
        WriteCommand(1, CMD_PING, Address(kServer));
        ReadCommandBlock();
        for (int i = 0; i < c.strays; ++i)
            At(World.now + 5 + c.apartMs * static_cast<std::uint32_t>(i), [] {
                Deliver(0, kStranger, {PKT_SEARCH, 0});
            });
        PingServer();
        EXPECT_EQ(World.slept, c.slept);
        EXPECT_EQ(FileEvent().seq, 0);
        CloseMailbox();
    }
}

TEST_F(RolesTest, SearchReportsOnlyTheFirstReply) {
    StartWith({kLocal});
    Pending = {kServer, {PKT_SEARCH_REPLY, 0}};
    At(World.now + 20, [] {
        DeliverPending();
        Deliver(0, kStranger, {PKT_SEARCH_REPLY, 0});
    });
    SearchServers();
    EXPECT_EQ(LoadAddress(FileEvent().payload), kServer);
    EXPECT_EQ(Waiting(0), 1u) << "the second reply is left for a later read";
    EXPECT_EQ(World.titles, (std::vector<std::string>{kTitleSearch, kTitleFound}));
    ASSERT_EQ(World.sent.size(), 1u);
    EXPECT_EQ(World.sent[0].datagram.peer, kBroadcastAddress);
    EXPECT_EQ(World.sent[0].datagram.bytes[0], PKT_SEARCH);
}

TEST_F(RolesTest, ConnectRecordsTheSenderAndStopsAtTheFirstFailedSend) {
    StartWith({kLocal, Ip(198, 18, 1, 1)});
    WriteCommand(1, CMD_CONNECT, Address(kServer));
    ReadCommandBlock();
    Pending = {kServer, Bytes(41, 1)};
    At(World.now + 20, [] { Deliver(1, Pending.peer, Pending.bytes); });
    ConnectServer();
    EXPECT_EQ(ServerLink.adapter, 1);
    EXPECT_EQ(ServerLink.address, kServer);
    EXPECT_EQ(World.titles, (std::vector<std::string>{kTitleConnecting, kTitleConnected}));
    EXPECT_EQ(World.sent.size(), 2u) << "one connect request through each adapter";

    World.sendFails = true;
    World.titles.clear();
    std::uint32_t before = World.now;
    ConnectServer();
    EXPECT_EQ(World.now, before) << "no wait after a failed send";
    EXPECT_EQ(World.titles, std::vector<std::string>{kTitleConnecting});
    EXPECT_EQ(ServerLink.address, kServer);
    EXPECT_EQ(FileEvent().seq, 1);
}

// More datagrams than a wait could read one a step, queued ahead of the answer: the answer is
// still found in time.
TEST_F(RolesTest, AnAnswerIsFoundBehindABacklog) {
    struct Case {
        const char *name;
        std::uint16_t code;
        int queuedBefore;      // waiting when the command comes (the wait's drain takes a few)
        int queuedAfter;       // arriving just after the request went out, ahead of the answer
        FakeDatagram backlog;  // what is queued
        FakeDatagram answer;
        const char *answeredTitle;
    };
    const std::vector<Case> cases = {
        {"connect, behind a stranger's flood", CMD_CONNECT, 0, 300, {kStranger, Bytes(41, 2)},
         {kServer, Bytes(41, 1)}, kTitleConnected},
        // A bridge started again where a game just quit: its server still counts the address
        // as a live peer and has streamed frames to it since the sockets were bound.
        {"search, behind the frames of a server that still counts this address live", CMD_SEARCH, 100, 0,
         {kServer, Bytes(64, 1)}, {kServer, {PKT_SEARCH_REPLY, 0}}, kTitleFound},
        {"search, behind a stranger's flood", CMD_SEARCH, 0, 300, {kStranger, Bytes(64, 2)},
         {kServer, {PKT_SEARCH_REPLY, 0}}, kTitleFound},
        // Each discarded datagram costs the ping a step's sleep: read one a step, 300 of them
        // pushed the echo past the ping's 2 s.
        {"ping, behind a stranger's flood", CMD_PING, 0, 300, {kStranger, Bytes(64, 2)},
         {kServer, {PKT_PING, 0}}, kTitlePingOk},
    };
    static const Case *current;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ResetBridgeState();
        StartWith({kLocal});
        current = &c;
        for (int i = 0; i < c.queuedBefore; ++i) Deliver(0, c.backlog.peer, c.backlog.bytes);
        WriteCommand(1, c.code, c.code == CMD_SEARCH ? std::vector<std::uint8_t>{} : Address(kServer));
        ReadCommandBlock();
        // The ping polls without sleeping while nothing waits: only reading the clock moves it.
        if (c.code == CMD_PING) World.advancePerClockRead = 1;
        At(World.now + 5, [] {
            for (int i = 0; i < current->queuedAfter; ++i) Deliver(0, current->backlog.peer, current->backlog.bytes);
            Deliver(0, current->answer.peer, current->answer.bytes);
        });
        DispatchCommand();
        if (c.code == CMD_CONNECT) {
            EXPECT_EQ(FileEvent().code, EVT_CONNECTED);
            EXPECT_EQ(ServerLink.address, kServer);
        } else if (c.code == CMD_PING) {
            EXPECT_EQ(FileEvent().code, EVT_PING_OK);
        } else {
            EXPECT_EQ(FileEvent().code, EVT_FOUND);
            EXPECT_EQ(LoadAddress(FileEvent().payload), kServer);
        }
        EXPECT_EQ(FileEvent().seq, 1);
        EXPECT_EQ(World.titles.back(), c.answeredTitle);
        CloseMailbox();
    }
}

TEST_F(RolesTest, StaleRequestsAreNotAnsweredWhenServingBegins) {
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

TEST_F(RolesTest, AnAnswerThatComesAtOnceIsNotDrainedAway) {
    // The search, ping and connect each drain what waited before they send; an answer that
    // arrives while the send is still under way belongs to this request and must be read.
    struct Case {
        const char *name;
        void (*request)();
        std::vector<std::uint8_t> answer;
        std::uint16_t event;
    };
    const std::vector<Case> cases = {
        {"search", SearchServers, {PKT_SEARCH_REPLY, 0}, EVT_FOUND},
        {"ping", PingServer, {PKT_PING, 0}, EVT_PING_OK},
        {"connect", ConnectServer, Bytes(41, 1), EVT_CONNECTED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ResetBridgeState();
        StartWith({kLocal});
        WriteCommand(1, CMD_PING, Address(kServer));
        ReadCommandBlock();
        Deliver(0, kStranger, {PKT_SEARCH_REPLY, 0});  // stale: from before the request
        Pending = {kServer, c.answer};
        World.afterSend = DeliverPending;
        c.request();
        World.afterSend = nullptr;
        EXPECT_EQ(FileEvent().code, c.event);
        if (c.event == EVT_FOUND) {
            EXPECT_EQ(LoadAddress(FileEvent().payload), kServer);
        }
        CloseMailbox();
    }
}


// What a peer's entry and the server's totals hold is the serving's own record, kept whether or
// not anything logs: here the log is off throughout.
TEST_F(RolesTest, PeersKeepTheirCountsAndSilenceWithTheLogOff) {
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
        if (step.frameFrom) Deliver(0, step.frameFrom, ClientFrame(1, 7));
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

TEST_F(RolesTest, TheServerLinkKeepsItsCountsAndSilenceWithTheLogOff) {
    StartWith({kLocal});
    ASSERT_EQ(LogEnabled(), 0);
    SetServerLinkForTest(0, kServer);
    struct Step {
        const char *what;
        int ticks;  // of 12 ms, each with a new client frame
        bool frame; // the server's frame waits for the first of them
        std::uint32_t sent, delivered, silent;
    };
    const Step steps[] = {
        {"a frame each way", 1, true, 1, 1, 0},
        {"996 ms without the server's", 83, false, 84, 1, 0},
        {"1008 ms: silent", 1, false, 85, 1, 1},
        {"heard again", 1, true, 86, 2, 0},
    };
    std::uint16_t seq = 1;
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        for (int i = 0; i < step.ticks; ++i) {
            if (step.frame && i == 0) Deliver(0, kServer, Bytes(48, 1));
            WriteCommand(seq++, CMD_CLIENT_FRAME, ClientFrame(1, 2));
            MailboxTick();
        }
        EXPECT_EQ(ServerLink.framesSent, step.sent);
        EXPECT_EQ(ServerLink.framesDelivered, step.delivered);
        EXPECT_EQ(static_cast<std::uint32_t>(ServerLink.silent), step.silent);
    }
}

// A datagram sent from the game's port to a departed client's closed port comes back to the
// socket as a reset, which a poll finds waiting. Windows' read goes on past it; where one did not,
// each would be a failed read. Neither role may take a failed read for the end of what waits,
// nor for a datagram, nor read on for ever.
TEST_F(RolesTest, FailedReadsCostTheFrameBehindThemNothingAndEndlessOnesEndTheTick) {
    struct Case {
        const char *name;
        bool serving;
        int resets;
        bool frameBehind;
        int reads;  // what the tick asked the socket for
    };
    const Case cases[] = {
        {"server: a reset for each peer sent to, then a peer's frame", true, kMaxPeers, true, kMaxPeers + 1},
        {"server: resets without end", true, 1000, false, kServerReceivePasses},
        {"client: resets, then the server's frame", false, 3, true, 4},
        {"client: the server's frame, then a reset read last", false, -1, true, 2},
        {"client: resets without end", false, 1000, false, kClientReceiveReads},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ResetBridgeState();
        StartWith({kLocal});
        if (c.serving) SetPeerForTest(0, 0, kServer, 0);
        else SetServerLinkForTest(0, kServer);
        // A negative count: the frame first, then that many resets after it.
        DeliverResets(0, c.resets > 0 ? c.resets : 0);
        if (c.frameBehind) Deliver(0, kServer, c.serving ? ClientFrame(1, 7) : Bytes(48, 1));
        DeliverResets(0, c.resets < 0 ? -c.resets : 0);
        int readsBefore = World.receives;
        if (c.serving) ServerReceive();
        else ClientReceive();
        EXPECT_EQ(World.receives - readsBefore, c.reads);
        EXPECT_EQ(FileEvent().seq, c.frameBehind ? 1 : 0);
        EXPECT_EQ(FileEvent().code, c.frameBehind ? (c.serving ? EVT_SLOT_TABLE : EVT_SERVER_FRAME) : 0);
        if (c.serving) {
            EXPECT_EQ(PeerTable[0].framesTaken, c.frameBehind ? 1u : 0u);
            EXPECT_EQ(SlotTable[1].frameCount, c.frameBehind ? 1 : 0);
        } else {
            EXPECT_EQ(ServerLink.framesDelivered, c.frameBehind ? 1u : 0u);
            EXPECT_EQ(ServerLink.heard, c.frameBehind ? 1 : 0);
        }
        CloseMailbox();
    }
}

// --- Strangers ---------------------------------------------------------------------------------
// Anyone may send the server anything from any address. These pin what that can make it send
// and whom it can keep out; what a forged address cannot be told apart from is left alone (a
// frame forged with a joined peer's address is stored in its slot like the peer's own).

class StrangersTest : public BridgeTest {
protected:
    // The server game's tick: a frame of `length` bytes to send, then what waited is read.
    static void ServeTick(std::uint16_t seq, std::uint16_t length) {
        WriteCommand(seq, CMD_SERVER_FRAME, ServerFrameCommand(length));
        MailboxTick();
    }
    // A fresh bridge that serves, what waited before drained; the next command's seq.
    std::uint16_t StartServing(std::uint16_t length) {
        ResetBridgeState();
        StartWith({kLocal});
        ServeTick(1, length);
        return 2;
    }
};

namespace {
std::size_t BytesSentTo(std::uint32_t address) {
    std::size_t bytes = 0;
    for (const FakeSentDatagram &sent : World.sent)
        if (sent.datagram.peer == address) bytes += sent.datagram.bytes.size();
    return bytes;
}
}  // namespace

// What forged joins make the server send a victim over ten seconds of the game's frames, a tick
// every 12 ms: one frame per join until the address sends a client frame of its own.
TEST_F(StrangersTest, AJoinEarnsOneFrameUntilItsAddressSendsAClientFrame) {
    struct Case {
        const char *name;
        std::uint16_t frameLength;
        std::vector<std::uint32_t> joinsAt;  // milliseconds into the ten seconds
        std::uint32_t frameAt;               // the victim's own client frame; 0 for none
        std::size_t framesLow, framesHigh;   // frames the victim got, within
    };
    const std::vector<Case> cases = {
        {"one forged join, 64-byte frames", 64, {0}, 0, 1, 1},
        {"one forged join, 512-byte frames", 512, {0}, 0, 1, 1},
        {"a join every 500 ms: one frame each, freed in between", 512, {0, 500, 1000, 1500, 2000}, 0, 5, 5},
        {"a real client: its frame after its answer, then the stream", 64, {0}, 60, 820, 840},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::uint16_t seq = StartServing(c.frameLength);
        const std::uint32_t start = World.now;
        std::size_t nextJoin = 0;
        bool frameSent = false;
        while (World.now - start < 10000) {
            std::uint32_t at = World.now - start;
            if (nextJoin < c.joinsAt.size() && at >= c.joinsAt[nextJoin]) {
                Deliver(0, kStranger, {PKT_CONNECT, 0});
                ++nextJoin;
            }
            if (c.frameAt && !frameSent && at >= c.frameAt) {
                Deliver(0, kStranger, ClientFrame(1, 1));
                frameSent = true;
            }
            ServeTick(seq++, c.frameLength);  // which sleeps its 12 ms
        }
        std::size_t frames = BytesSentTo(kStranger) / c.frameLength;
        EXPECT_GE(frames, c.framesLow);
        EXPECT_LE(frames, c.framesHigh);
        CloseMailbox();
    }
}

// All unconfirmed addresses together get the budget a second, however many joins come: here
// eight forged addresses join again at every tick, for five seconds of the longest frames. The
// budget holds a table's worth of them: the first eight joins are all answered in one tick.
TEST_F(StrangersTest, UnconfirmedPeersShareOneBudgetASecond) {
    std::uint16_t seq = StartServing(kPayloadSize);
    const std::uint32_t start = World.now;
    World.sent.clear();
    for (int i = 0; i < kMaxPeers; ++i) Deliver(0, Ip(198, 18, 7, 10 + i), {PKT_CONNECT, 0});
    ServeTick(seq++, kPayloadSize);  // reads the joins
    ServeTick(seq++, kPayloadSize);  // answers them
    for (int i = 0; i < kMaxPeers; ++i)
        EXPECT_EQ(BytesSentTo(Ip(198, 18, 7, 10 + i)), std::size_t{kPayloadSize}) << "join " << i << " at once";
    while (World.now - start < 5000) {
        for (int i = 0; i < kMaxPeers; ++i) Deliver(0, Ip(198, 18, 7, 10 + i), {PKT_CONNECT, 0});
        ServeTick(seq++, kPayloadSize);
    }
    std::size_t total = 0;
    for (const FakeSentDatagram &sent : World.sent) total += sent.datagram.bytes.size();
    // The budget's seconds begin at its first answer, not with the test's.
    EXPECT_GE(total, 4 * kUnconfirmedBudgetBytes);
    EXPECT_LE(total, 6 * kUnconfirmedBudgetBytes);
}

// With every entry taken, a join takes the place of the oldest unconfirmed entry past its
// grace; confirmed peers never give way, and a young unconfirmed one keeps its place for the
// round trip its client needs to confirm.
TEST_F(StrangersTest, UnconfirmedEntriesGiveWayAndAreFreedConfirmedOnesNever) {
    struct Case {
        const char *name;
        int confirmed;         // of the eight first joined, how many then sent a client frame
        std::uint32_t after;   // milliseconds from the eight joins to the newcomer's
        bool sendsBetween;     // the server game sends frames meanwhile (which frees entries)
        int newcomerEntry;     // -1: refused
        bool askedBefore = false;  // the newcomer was refused once, just before
        std::uint32_t joinGap = 0;  // milliseconds between the eight joins (0: all in one tick)
        bool eightAskedAgain = false;  // each of the eight was refused once before it joined
    };
    const std::vector<Case> cases = {
        {"eight forged joins, the newcomer at once: they are in their grace", 0, 0, false, -1},
        {"eight forged joins, the newcomer just within their grace", 0, kUnconfirmedGraceMs, false, -1},
        {"eight forged joins, the newcomer past their grace", 0, kUnconfirmedGraceMs + 12, false, 0},
        {"seven confirmed, one forged past its grace", 7, kUnconfirmedGraceMs + 12, false, 7},
        {"eight confirmed: never", 8, kUnconfirmedKeptMs + 12, true, -1},
        {"eight forged, freed while frames were sent", 0, kUnconfirmedKeptMs + 12, true, 0},
        {"eight forged joins, the newcomer asking again in their grace", 0, 100, false, 0, true},
        {"eight confirmed, the newcomer asking again: never", 8, 100, false, -1, true},
        {"eight that asked again themselves, the newcomer asking again in their grace", 0, 100, false, -1, true, 0,
         true},
        {"eight forged joins 100 ms apart, the newcomer past every grace: the oldest gives way", 0,
         7 * 100 + kUnconfirmedGraceMs + 24, false, 0, false, 100},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::uint16_t seq = StartServing(64);
        if (c.eightAskedAgain) {
            // Eight others fill the table; the eight are refused while those are in their grace,
            // and at once ask again, which takes the others' places.
            for (int i = 0; i < kMaxPeers; ++i) Deliver(0, Ip(198, 18, 8, 10 + i), {PKT_CONNECT, 0});
            ServeTick(seq++, 64);
            for (int round = 0; round < 2; ++round)
                for (int i = 0; i < kMaxPeers; ++i) Deliver(0, Ip(198, 18, 7, 10 + i), {PKT_CONNECT, 0});
        }
        for (int i = 0; i < kMaxPeers; ++i) {
            if (c.joinGap && i > 0) {
                World.now += c.joinGap;
                ServerReceive();
            }
            Deliver(0, Ip(198, 18, 7, 10 + i), {PKT_CONNECT, 0});
        }
        ServeTick(seq++, 64);
        for (int i = 0; i < kMaxPeers; ++i) ASSERT_EQ(FindPeer(Ip(198, 18, 7, 10 + i)), i) << "joined " << i;
        for (int i = 0; i < c.confirmed; ++i) Deliver(0, Ip(198, 18, 7, 10 + i), ClientFrame(1, 1));
        ServeTick(seq++, 64);
        const std::uint32_t newcomerAt = PeerTable[0].joinedAt + c.after;
        while (World.now + kTickSleepMs <= newcomerAt) {
            // Confirmed peers keep playing; the game's frames run only when the case says so.
            for (int i = 0; i < c.confirmed; ++i) Deliver(0, Ip(198, 18, 7, 10 + i), ClientFrame(1, 1));
            if (c.sendsBetween) {
                ServeTick(seq++, 64);  // which sleeps its 12 ms
            } else {
                World.now += kTickSleepMs;
                ServerReceive();
            }
        }
        World.now = newcomerAt;
        if (c.askedBefore) {
            Deliver(0, kServer, {PKT_CONNECT, 0});
            ServerReceive();
            ASSERT_EQ(FindPeer(kServer), -1) << "refused the first time";
        }
        Deliver(0, kServer, {PKT_CONNECT, 0});
        ServerReceive();
        EXPECT_EQ(FindPeer(kServer), c.newcomerEntry);
        for (int i = 0; i < c.confirmed; ++i) EXPECT_EQ(FindPeer(Ip(198, 18, 7, 10 + i)), i) << "confirmed " << i;
        CloseMailbox();
    }
}

// A repeated join is answered again, but does not extend an unconfirmed entry's time: a
// stranger repeating its joins holds no place longer than one join does.
TEST_F(StrangersTest, RepeatedJoinsDoNotKeepAnUnconfirmedEntry) {
    std::uint16_t seq = StartServing(64);
    Deliver(0, kStranger, {PKT_CONNECT, 0});
    ServeTick(seq++, 64);
    const std::uint32_t joinedAt = PeerTable[0].joinedAt;
    std::size_t answers = 0, joins = 0;
    // A join every 100 ms or so until just before its time is up: each is answered, none
    // extends it.
    while (World.now + 100 < joinedAt + kUnconfirmedKeptMs) {
        World.now += 100 - 2 * kTickSleepMs;
        Deliver(0, kStranger, {PKT_CONNECT, 0});
        ++joins;
        std::size_t before = World.sent.size();
        ServeTick(seq++, 64);
        ServeTick(seq++, 64);
        answers += World.sent.size() - before;
        ASSERT_EQ(FindPeer(kStranger), 0) << World.now - joinedAt;
    }
    EXPECT_EQ(answers, joins + 1) << "the first join's answer goes with the loop's first tick";
    EXPECT_GE(joins, 25u);
    World.now = joinedAt + kUnconfirmedKeptMs + 1;
    ServeTick(seq++, 64);
    EXPECT_EQ(FindPeer(kStranger), -1) << "freed at its first join's time";
}

// Under a flood of joins from forged addresses, each a new one, a real client asks to join once
// a second (its game's connect, 800 ms, and a little) and answers the server's frame 40 ms after
// it was sent. Measured, not only bounded: the test prints how long it took to get in.
TEST_F(StrangersTest, ARealClientUnderAFloodOfForgedJoins) {
    struct Case {
        int joinsPerSecond;
        std::uint32_t withinMs;  // the client is a confirmed peer by then
    };
    // Below kMaxPeers joins per kUnconfirmedGraceMs a forged entry ages past its grace before
    // the next forged join takes it, so the client's own join finds one: in at its first connect.
    // Faster floods take every entry as it ages; the client's second connect, refused once
    // before, takes the place of a forged entry that asked only once.
    const Case cases[] = {{0, 100}, {2, 100}, {4, 100}, {5, 1100}, {20, 1100}, {100, 1100}, {1000, 1100}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.joinsPerSecond);
        std::uint16_t seq = StartServing(64);
        const std::uint32_t start = World.now;
        // The flood fills the table first; the client asks after five seconds of it.
        std::uint32_t forged = 0, nextConnect = 5000, answeredAt = 0;
        int connects = 0;
        bool answered = false;
        std::uint32_t took = 0;
        while (World.now - start < 180000) {
            std::uint32_t at = World.now - start;
            while (static_cast<std::uint64_t>(forged) * 1000 < static_cast<std::uint64_t>(c.joinsPerSecond) * at) {
                Deliver(0, Ip(198, 19, static_cast<int>(forged >> 8 & 0xFF), static_cast<int>(forged & 0xFF)),
                        {PKT_CONNECT, 0});
                ++forged;
            }
            if (!answered && at >= nextConnect) {
                Deliver(0, kServer, {PKT_CONNECT, 0});
                ++connects;
                nextConnect = at + 1000;
            }
            if (answered && at >= answeredAt + 40) Deliver(0, kServer, ClientFrame(1, 1));
            std::size_t before = World.sent.size();
            ServeTick(seq++, 64);
            for (std::size_t k = before; k < World.sent.size() && !answered; ++k) {
                if (World.sent[k].datagram.peer != kServer) continue;
                answered = true;
                answeredAt = at;
            }
            int entry = FindPeer(kServer);
            if (entry >= 0 && PeerTable[entry].confirmed) {
                took = at - 5000;
                break;
            }
            if (answered && entry < 0) answered = false;  // pushed out before it confirmed: asks again
        }
        if (took) std::printf("[ measured ] %d forged joins/s: a real client in after %u ms, at its connect %d\n",
                              c.joinsPerSecond, static_cast<unsigned>(took), connects);
        else std::printf("[ measured ] %d forged joins/s: a real client not in after %d connects\n", c.joinsPerSecond,
                         connects);
        if (c.withinMs) {
            EXPECT_GT(took, 0u) << "never got in";
            EXPECT_LE(took, c.withinMs);
        }
        CloseMailbox();
    }
}

// A search reply or a ping echo goes to whatever address the request names: each source gets
// its count a second, a client that follows the protocol never meets it, and two servers made to
// echo a forged ping at each other stop within the second.
TEST_F(StrangersTest, AnswersAreCountedPerSource) {
    struct Case {
        const char *name;
        int sources;           // distinct addresses asking
        int requests;          // each, within one window, searches and pings alternating
        std::size_t answered;  // all told
    };
    const std::vector<Case> cases = {
        {"a client with eight adapters: a search and a ping", 1, 2 * kMaxAdapters, 2 * kMaxAdapters},
        {"one address asking on and on", 1, 500, kAnswersPerSource},
        {"a few addresses, each within its count", 20, 10, 200},
        {"a flood from more addresses than are counted, each asking once", 400, 1, 400},
        {"a flood from more addresses than the server's window answers", 1000, 1, kAnswersPerWindow},
        {"more addresses than are counted, each asking on and on", 40, 100, kAnswersPerWindow},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StartServing(64);
        // The next window counts afresh, and just the same: a source that spent its count is
        // held to it again.
        for (int window = 0; window < 2; ++window) {
            SCOPED_TRACE(window ? "the next window" : "the first window");
            World.sent.clear();
            const std::uint32_t heldBefore = Serving.answersHeld;
            for (int r = 0; r < c.requests; ++r) {
                for (int s = 0; s < c.sources; ++s) {
                    std::uint8_t type = r % 2 ? PKT_PING : PKT_SEARCH;
                    Deliver(0, Ip(198, 19, s >> 8, s & 0xFF), {type, 0});
                }
                while (Waiting(0) > 0) ServerReceive();
            }
            EXPECT_EQ(World.sent.size(), c.answered);
            EXPECT_EQ(Serving.answersHeld - heldBefore,
                      static_cast<std::size_t>(c.sources * c.requests) - c.answered);
            World.now += kAnswerWindowMs + 1;
        }
        // A window later every source is answered again.
        World.sent.clear();
        Deliver(0, Ip(198, 19, 0, 0), {PKT_PING, 0});
        ServerReceive();
        EXPECT_EQ(World.sent.size(), 1u);
        CloseMailbox();
    }
}

// The places of the sources counted, one request a millisecond: a new source takes the place of
// the oldest of those answered least, so an address asking between new ones keeps its place and
// is held to its count.
TEST(AnswerCountsTest, AnAddressAskingBetweenNewOnesIsHeldToItsCount) {
    AnswerCounts counts{};
    std::uint32_t now = 5000;
    int newAnswered = 0, forgedAnswered = 0;
    const std::uint32_t forged = Ip(198, 18, 0, 66);
    for (int i = 0; i < kAnswerSources; ++i) newAnswered += TakeAnswer(&counts, Ip(198, 19, 0, i), now++);
    for (int i = 0; i < 100; ++i) {
        forgedAnswered += TakeAnswer(&counts, forged, now++);
        newAnswered += TakeAnswer(&counts, Ip(198, 19, 1, i), now++);
    }
    EXPECT_EQ(forgedAnswered, static_cast<int>(kAnswersPerSource));
    EXPECT_EQ(newAnswered, kAnswerSources + 100) << "each new source answered once";
}

// With every place held by a source that spent its count, a new source is not answered until
// those windows end, even in a new window of the server's that has room.
TEST(AnswerCountsTest, ANewSourceIsNotAnsweredWhileEveryPlaceIsSpent) {
    AnswerCounts counts{};
    const std::uint32_t start = 5000;
    // The server's window opens with a first source; the others' windows open at its end (and
    // take that first one's place), so their counts are spent in the server's next window, which
    // they fill less than its all.
    ASSERT_EQ(TakeAnswer(&counts, Ip(198, 19, 1, 1), start), 1);
    for (int i = 0; i < kAnswerSources; ++i)
        ASSERT_EQ(TakeAnswer(&counts, Ip(198, 19, 0, i), start + kAnswerWindowMs - 1), 1);
    static_assert(kAnswerSources * (kAnswersPerSource - 1) < kAnswersPerWindow, "the server's window has room");
    for (std::uint32_t r = 1; r < kAnswersPerSource; ++r)
        for (int i = 0; i < kAnswerSources; ++i)
            ASSERT_EQ(TakeAnswer(&counts, Ip(198, 19, 0, i), start + kAnswerWindowMs + 1), 1);
    const std::uint32_t newcomer = Ip(198, 18, 0, 66);
    EXPECT_EQ(TakeAnswer(&counts, newcomer, start + kAnswerWindowMs + 2), 0);
    EXPECT_EQ(TakeAnswer(&counts, newcomer, start + 2 * kAnswerWindowMs), 1) << "the sources' windows are over";
}

namespace {
std::uint32_t OtherServer;
int Bounces;
std::uint32_t LastEchoAt;
// The other serving bridge echoes each echo it gets; it is as limited as this one, but the test
// plays it without limit, the worst case for this server's own.
void EchoBack() {
    const FakeSentDatagram &echo = World.sent.back();
    if (echo.datagram.peer != OtherServer || Bounces >= 100000) return;
    ++Bounces;
    LastEchoAt = World.now;
    Deliver(0, OtherServer, echo.datagram.bytes);
}
}  // namespace

// Pings forged with another serving bridge's address: the two would echo each other's echoes
// for ever. Also while a flood from addresses that each ask once would push the pair's count
// out of the table if it could.
TEST_F(StrangersTest, AForgedPingBetweenTwoServersDiesWithinASecond) {
    struct Case {
        int forged;        // pings forged at once
        int oneShotsATick; // requests from new addresses each tick, meanwhile
    };
    // Five a tick: about 400 a second, within what the server answers in all.
    for (Case c : {Case{1, 0}, Case{300, 0}, Case{1, 5}, Case{300, 5}}) {
        SCOPED_TRACE(testing::Message() << c.forged << " forged, " << c.oneShotsATick << " one-shot requests a tick");
        StartServing(64);
        OtherServer = kServer;
        Bounces = 0;
        World.afterSend = EchoBack;
        World.sent.clear();
        const std::uint32_t start = World.now;
        LastEchoAt = start;
        for (int i = 0; i < c.forged; ++i) Deliver(0, OtherServer, {PKT_PING, 0});
        int oneShots = 0;
        for (int tick = 0; tick < 300; ++tick) {
            for (int i = 0; i < c.oneShotsATick; ++i, ++oneShots)
                Deliver(0, Ip(198, 19, oneShots >> 8 & 0xFF, oneShots & 0xFF), {PKT_SEARCH, 0});
            ServerReceive();
            World.now += kTickSleepMs;
        }
        World.afterSend = nullptr;
        std::size_t echoes = 0;
        for (const FakeSentDatagram &sent : World.sent) echoes += sent.datagram.peer == OtherServer;
        // A one-shot request may take the pair's place after its first echo, never later.
        EXPECT_GE(echoes, kAnswersPerSource);
        EXPECT_LE(echoes, kAnswersPerSource + (c.oneShotsATick ? 1u : 0u));
        EXPECT_LT(LastEchoAt - start, 1000u);
        EXPECT_EQ(Waiting(0), 0u) << "nothing left bouncing";
        EXPECT_EQ(World.sent.size() - echoes, static_cast<std::size_t>(oneShots)) << "each one-shot answered";
        CloseMailbox();
    }
}

// A serving tick reads what a flood queued before the peers' frames behind it: up to the bound,
// a peer's frame waiting behind the tick's junk is stored in that very tick.
TEST_F(StrangersTest, AFloodBelowTheReadBoundDelaysNoPeerFrame) {
    struct Case {
        int junkPerSecond;
        bool keepsUp;  // every tick stores the frame that came before it
    };
    const Case cases[] = {{1000, true}, {3000, true}, {10000, true}, {20000, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.junkPerSecond);
        ResetBridgeState();
        StartWith({kLocal});
        SetPeerForTest(0, 0, kServer, World.now);
        const int junkPerTick = c.junkPerSecond * static_cast<int>(kTickSleepMs) / 1000;
        int storedInTime = 0;
        const int ticks = 100;
        for (int tick = 0; tick < ticks; ++tick) {
            for (int j = 0; j < junkPerTick; ++j) Deliver(0, Ip(198, 19, 1, j & 0xFF), Bytes(41 + j % 30, 9));
            Deliver(0, kServer, ClientFrame(1, static_cast<std::uint8_t>(tick)));
            ServerReceive();
            storedInTime += SlotTable[1].frameHead[5] == static_cast<std::uint8_t>(tick);
            World.now += kTickSleepMs;  // ServerReceive alone does not sleep
        }
        if (c.keepsUp) EXPECT_EQ(storedInTime, ticks);
        else EXPECT_LT(storedInTime, ticks / 2);
        CloseMailbox();
    }
}

// A refused address is remembered for kRefusedMemoryMs at least, whatever other refusals come
// meanwhile, and forgotten after three times that; also across the clock's wrap.
TEST(RefusedJoinsTest, RememberedForTheMemoryAtLeastAndThreeTimesItAtMost) {
    struct Case {
        const char *name;
        std::vector<std::uint32_t> othersAt;  // other addresses refused, ms after the first
        std::uint32_t setBegun = 10 * kRefusedMemoryMs;  // ms before the first, the newer set's
    };
    const std::vector<Case> cases = {
        {"alone", {}},
        {"another in the same set", {1000}},
        {"another that begins a new set", {kRefusedMemoryMs + 1}},
        {"others all along", {500, 1500, 2500, 3500, 4500, 5500}},
        {"in a set begun earlier, another begins the next soon after", {600}, 1500},
        // The older set is read for the memory only: not up to the sets' end.
        {"in a set begun just before, another begins the next just before the sets' end",
         {2 * kRefusedMemoryMs - 2}, 1},
    };
    for (std::uint32_t start : {1000u, 0xFFFFFFFFu - 3000u}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            SCOPED_TRACE(start);
            RefusedJoins refused{};
            refused.newerSince = start - c.setBegun;
            const std::uint32_t asker = Ip(198, 18, 0, 66);
            RememberRefused(&refused, asker, start);
            std::size_t next = 0;
            for (std::uint32_t at = 0; at <= 4 * kRefusedMemoryMs; at += 50) {
                for (; next < c.othersAt.size() && c.othersAt[next] <= at; ++next)
                    RememberRefused(&refused, Ip(198, 19, 0, static_cast<int>(next)), start + c.othersAt[next]);
                int remembered = RefusedLately(refused, asker, start + at);
                if (at <= kRefusedMemoryMs) {
                    EXPECT_EQ(remembered, 1) << at;
                } else if (at > 3 * kRefusedMemoryMs) {
                    EXPECT_EQ(remembered, 0) << at;
                }
            }
        }
    }
}
