// tests/waits_test.cpp: the waits of search, ping and connect: what ends them, what they report,
// and an answer found behind a backlog, also across the wrap of the millisecond clock.
#include "net/search_list.h"
#include "tests/roles_fixture.h"

using WaitsTest = BridgeTest;

TEST_F(WaitsTest, WaitsEndOnTimeWithoutAnEventAlsoAcrossTheClockWrap) {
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
TEST_F(WaitsTest, PingWaitSleepsOnlyAfterADatagramThatIsNotTheEcho) {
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

TEST_F(WaitsTest, SearchReportsOnlyTheFirstReply) {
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

TEST_F(WaitsTest, ConnectRecordsTheSenderAndStopsAtTheFirstFailedSend) {
    StartWith({kLocal, Ip(198, 18, 1, 1)});
    WriteCommand(1, CMD_CONNECT, Address(kServer));
    ReadCommandBlock();
    Pending = {kServer, Bytes(41, 1)};
    At(World.now + 20, [] { Deliver(1, Pending.peer, Pending.bytes); });
    ConnectServer();
    EXPECT_EQ(ServerLink.adapter, 1);
    EXPECT_EQ(ServerLink.address, kServer);
    EXPECT_EQ(World.titles, (std::vector<std::string>{kTitleConnecting, kTitleConnected}));
    ASSERT_EQ(World.sent.size(), 4u) << "one join and one hello through each adapter";
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(World.sent[i].datagram.bytes, (std::vector<std::uint8_t>{PKT_CONNECT, kJoinAwaitsProof}));
        EXPECT_EQ(World.sent[2 + i].datagram.bytes.size(), static_cast<std::size_t>(kProofHelloLength));
        EXPECT_EQ(World.sent[2 + i].datagram.bytes[0], PKT_PROOF_HELLO);
    }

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
TEST_F(WaitsTest, AnAnswerIsFoundBehindABacklog) {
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
        {"connect, behind a stranger's flood", CMD_CONNECT, 0, 300, {kFarStranger, Bytes(41, 2)},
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

TEST_F(WaitsTest, AnAnswerThatComesAtOnceIsNotDrainedAway) {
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

// Whom each wait believes: a search reply from the host's own networks or a listed host, a ping
// echo from the address pinged (or, for a broadcast ping, from the host's networks), a connect
// answered by the server asked or by any sender on the host's networks. Each case has a
// stranger's answer arrive first, so a wait that takes the first one reports the stranger.
TEST_F(WaitsTest, EachWaitBelievesOnlyTheSendersThatCanAnswerIt) {
    const std::uint32_t kServerOtherAddress = Ip(198, 18, 0, 3);
    const std::uint32_t kOnTheWiderNetwork = Ip(198, 18, 5, 5);  // inside 255.255.0.0, outside a /24
    const std::uint32_t kListedHost = Ip(198, 19, 1, 1);
    const std::uint32_t kInternetServer = Ip(198, 19, 9, 9);
    struct Case {
        const char *name;
        std::uint16_t code;
        std::uint32_t target;                // the ping's and the connect's address
        std::vector<std::uint32_t> masks;    // as the platform reports them; none: it cannot tell
        std::vector<std::uint32_t> senders;  // answering in this order
        std::uint32_t believed;              // the sender the wait reports; 0: none, it times out
    };
    const std::vector<std::uint8_t> reply = {PKT_SEARCH_REPLY, 0}, echo = {PKT_PING, 0};
    const std::uint32_t wide = Ip(255, 255, 0, 0);
    const std::vector<Case> cases = {
        {"search: a stranger off the networks, then the server", CMD_SEARCH, 0, {}, {kFarStranger, kServer}, kServer},
        {"search: only a stranger off the networks", CMD_SEARCH, 0, {}, {kFarStranger}, 0},
        {"search: a listed host off the networks", CMD_SEARCH, 0, {}, {kFarStranger, kListedHost}, kListedHost},
        {"search: the reported mask makes the network", CMD_SEARCH, 0, {wide}, {kFarStranger, kOnTheWiderNetwork},
         kOnTheWiderNetwork},
        {"search: no mask reported, a /24 is taken", CMD_SEARCH, 0, {}, {kOnTheWiderNetwork}, 0},
        {"ping: a neighbour's echo is not the target's", CMD_PING, kServer, {}, {kStranger, kServer}, kServer},
        {"ping: nobody at the target, strangers echo", CMD_PING, kServer, {}, {kStranger, kFarStranger}, 0},
        {"ping: the host's own address echoes itself", CMD_PING, kLocal, {}, {kFarStranger, kLocal}, kLocal},
        {"ping: a broadcast is echoed by the networks", CMD_PING, kBroadcastAddress, {}, {kFarStranger, kServer},
         kServer},
        {"ping: a directed broadcast too", CMD_PING, Ip(198, 18, 0, 255), {}, {kFarStranger, kServer}, kServer},
        {"ping: a far target echoes from afar", CMD_PING, kInternetServer, {}, {kStranger, kInternetServer},
         kInternetServer},
        {"connect: the server's other address", CMD_CONNECT, kServer, {}, {kFarStranger, kServerOtherAddress},
         kServerOtherAddress},
        {"connect: a stranger off the networks, then the server", CMD_CONNECT, kServer, {}, {kFarStranger, kServer},
         kServer},
        {"connect: a server on the internet", CMD_CONNECT, kInternetServer, {}, {kFarStranger, kInternetServer},
         kInternetServer},
        {"connect: only strangers off the networks", CMD_CONNECT, kServer, {wide}, {kFarStranger, kListedHost}, 0},
    };
    static const Case *current;
    static const std::vector<std::uint8_t> *answer;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ResetBridgeState();
        World.hostMasks = c.masks;
        StartWith({kLocal});
        SearchHost listed = {"198.19.1.1", kListedHost};
        SetSearchList(&listed, 1);
        current = &c;
        answer = c.code == CMD_SEARCH ? &reply : c.code == CMD_PING ? &echo : nullptr;
        static const std::vector<std::uint8_t> frame = Bytes(64, 1);
        if (!answer) answer = &frame;
        WriteCommand(1, c.code, c.code == CMD_SEARCH ? std::vector<std::uint8_t>{} : Address(c.target));
        ReadCommandBlock();
        if (c.code == CMD_PING) World.advancePerClockRead = 1;
        At(World.now + 5, [] {
            for (std::uint32_t sender : current->senders) Deliver(0, sender, *answer);
        });
        DispatchCommand();
        if (c.believed == 0) {
            EXPECT_EQ(FileEvent().seq, 0) << "no sender may answer";
            if (c.code == CMD_CONNECT) {
                EXPECT_EQ(ServerLink.address, 0u);
            }
        } else {
            ASSERT_EQ(FileEvent().seq, 1);
            EXPECT_EQ(FileEvent().code, c.code == CMD_SEARCH ? EVT_FOUND : c.code == CMD_PING ? EVT_PING_OK
                                                                                             : EVT_CONNECTED);
            if (c.code == CMD_SEARCH) {
                EXPECT_EQ(LoadAddress(FileEvent().payload), c.believed);
            }
            if (c.code == CMD_CONNECT) {
                EXPECT_EQ(ServerLink.address, c.believed);
            }
        }
        CloseMailbox();
    }
}
