// tests/receivers_test.cpp: what each receiver accepts, where its answers go, and how a failed
// read is taken.
#include "tests/roles_fixture.h"

using ReceiversTest = BridgeTest;

TEST_F(ReceiversTest, ReceiversAcceptExactlyTheirDatagrams) {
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
        {"search reply from anyone on the host's network", 2, PKT_SEARCH_REPLY, kStranger, true, false, false, false, '-'},
        {"3 bytes starting with 4", 3, PKT_SEARCH_REPLY, kServer, false, false, false, false, '-'},
        {"1 byte", 1, PKT_SEARCH_REPLY, kServer, false, false, false, false, '-'},
        {"empty", 0, 0, kServer, false, false, false, false, '-'},
        {"ping from a stranger", 2, PKT_PING, kStranger, false, false, false, false, 'E'},
        {"ping from the address pinged", 2, PKT_PING, kServer, false, true, false, false, 'E'},
        {"search request", 2, PKT_SEARCH, kServer, false, false, false, false, 'R'},
        {"connect request", 2, PKT_CONNECT, kServer, false, false, false, false, 'A'},
        {"unknown control type", 2, 3, kServer, false, false, false, false, '-'},
        {"39 bytes from server", 39, 1, kServer, false, false, false, false, '-'},
        {"40 bytes from server", 40, 1, kServer, false, false, false, true, '-'},
        {"41 bytes from server", 41, 1, kServer, false, false, true, true, '-'},
        {"41 bytes from a stranger off the host's networks", 41, 1, kFarStranger, false, false, false, false, '-'},
        {"63 bytes", 63, 1, kServer, false, false, true, true, '-'},
        {"64 bytes from a peer", 64, 1, kServer, false, false, true, true, 'F'},
        {"64 bytes from a stranger off the host's networks", 64, 1, kFarStranger, false, false, false, false, '-'},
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

TEST_F(ReceiversTest, RepliesGoBackThroughTheAdapterTheRequestCameInOn) {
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

// A datagram sent from the game's port to a departed client's closed port comes back to the
// socket as a reset, which a poll finds waiting. Windows' read goes on past it; where one did not,
// each would be a failed read. Neither role may take a failed read for the end of what waits,
// nor for a datagram, nor read on for ever.
TEST_F(ReceiversTest, FailedReadsCostTheFrameBehindThemNothingAndEndlessOnesEndTheTick) {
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
