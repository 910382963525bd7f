// tests/adapters_test.cpp: draining is bounded, and the sockets are rebuilt only when the
// address count comes back to its start-up value.
#include "tests/bridge_fixture.h"

using AdaptersTest = BridgeTest;

TEST_F(AdaptersTest, DrainTakesAtMostEightFromEachSocketAlternately) {
    StartWith({Ip(198, 18, 0, 1), Ip(198, 18, 1, 1)});
    for (int i = 0; i < 9; ++i) Deliver(0, Ip(198, 18, 0, 2), {static_cast<std::uint8_t>(i), 0});
    for (int i = 0; i < 3; ++i) Deliver(1, Ip(198, 18, 1, 2), {static_cast<std::uint8_t>(100 + i), 0});
    DrainAdapterSockets();
    EXPECT_EQ(Waiting(0), 1u);
    EXPECT_EQ(Waiting(1), 0u);
    // The ninth is the one left: the drain took the oldest eight.
    Received received{};
    ASSERT_EQ(ReceiveOn(0, &received), 1);
    EXPECT_EQ(received.bytes[0], 8);
}

// Each adapter has a receiving, a sending and a broadcast socket.
constexpr int kSocketsPerAdapter = 3;

TEST_F(AdaptersTest, SocketsAreRebuiltOnlyWhenTheAddressCountComesBackAndNoneLeak) {
    struct Case {
        const char *name;
        std::vector<int> counts;  // the host's address count at each check
        int rebuilds;
        bool pendingAfter;
    };
    const std::vector<Case> cases = {
        {"unchanged", {2, 2, 2}, 0, false},
        {"2 to 1 and back rebuilds once", {1, 1, 2, 2}, 1, false},
        {"2 to 3 and staying rebuilds nothing", {3, 3, 3}, 0, true},
        {"2 to 0, 3, then 2 rebuilds at the return", {0, 3, 2}, 1, false},
        {"two round trips rebuild twice", {1, 2, 1, 2}, 2, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ResetBridgeState();
        StartWith({Ip(198, 18, 0, 1), Ip(198, 18, 1, 1)});
        int createdAtStart = World.socketsCreated;
        int rebuilds = 0;
        for (int count : c.counts) {
            World.hostAddresses.clear();
            for (int i = 0; i < count; ++i) World.hostAddresses.push_back(Ip(198, 18, i, 1));
            int before = World.socketsCreated;
            CheckAddressChange();
            if (World.socketsCreated != before) {
                ++rebuilds;
                EXPECT_EQ(World.socketsCreated - before, 2 * kSocketsPerAdapter);
            }
        }
        EXPECT_EQ(rebuilds, c.rebuilds);
        EXPECT_EQ(AddressChangePending() != 0, c.pendingAfter);
        EXPECT_EQ(World.socketsCreated - createdAtStart, 2 * kSocketsPerAdapter * c.rebuilds);
        EXPECT_EQ(World.socketsCreated - World.socketsClosed, 2 * kSocketsPerAdapter) << "no socket leaks";
        EXPECT_EQ(LocalAdapters.count, 2);
        EXPECT_EQ(LocalAdapters.addresses[1], Ip(198, 18, 1, 1));
        CloseMailbox();
    }
}

TEST_F(AdaptersTest, RebuildRebindsStartUpAddressesAndDrains) {
    StartWith({Ip(198, 18, 0, 1), Ip(198, 18, 1, 1)});
    World.hostAddresses = {Ip(198, 18, 0, 1)};
    CheckAddressChange();
    World.hostAddresses = {Ip(198, 18, 0, 1), Ip(198, 18, 7, 7)};  // a value changed, the count is back
    int bindsBefore = World.binds;
    CheckAddressChange();
    EXPECT_EQ(World.binds - bindsBefore, 2);
    EXPECT_FALSE(AddressChangePending());
    // The new sockets receive: a datagram queued now is there for the next reader.
    Deliver(1, Ip(198, 18, 1, 2), {PKT_PING, 0});
    EXPECT_EQ(Waiting(1), 1u);
}

TEST_F(AdaptersTest, FailedRebuildStaysPendingAndIsTriedAgain) {
    StartWith({Ip(198, 18, 0, 1), Ip(198, 18, 1, 1)});
    World.hostAddresses = {Ip(198, 18, 0, 1)};
    CheckAddressChange();
    World.hostAddresses = {Ip(198, 18, 0, 1), Ip(198, 18, 1, 1)};
    World.bindFailsAt = 3;  // the second bind of the rebuild: a start-up address is gone
    CheckAddressChange();
    EXPECT_TRUE(AddressChangePending());
    EXPECT_TRUE(World.errorBoxes.empty());
    int createdBefore = World.socketsCreated;
    CheckAddressChange();
    EXPECT_EQ(World.socketsCreated - createdBefore, 2 * kSocketsPerAdapter);
    EXPECT_FALSE(AddressChangePending());
    EXPECT_EQ(World.socketsCreated - World.socketsClosed, 2 * kSocketsPerAdapter) << "no socket leaks";
}

TEST_F(AdaptersTest, CloseAfterFailedStartClosesNothing) {
    World.startFails = true;
    BridgeOpen();
    const char *failure = "";
    EXPECT_EQ(StartSocketLibrary(&failure), 0);
    CloseAdapterSockets();
    EXPECT_EQ(World.socketsClosed, 0);
}

// The start-up's steps say why they failed and leave the saying to the worker: no box, no
// beep, no line from here.
TEST_F(AdaptersTest, EachStartUpStepFailsWithItsWordsAndShowsNothing) {
    struct Case {
        const char *name;
        void (*arrange)();
        int failingStep;  // 0 socket library, 1 addresses, 2 sockets, 3 bind
        const char *failure;
    };
    const Case cases[] = {
        {"socket library",
         [] {
             World.startFails = true;
             World.startFailureText = "not ready";
         },
         0, "not ready"},
        {"host name", [] { World.hostNameFails = true; }, 1, "Can't get host name"},
        {"no address", [] { World.hostAddresses.clear(); }, 1, "Can't get IP address"},
        {"socket", [] { World.createFailsAt = 1; }, 2, "Error creating sockets."},
        {"broadcast", [] { World.broadcastFailsAt = 0; }, 2, "Error set broadcast option."},
        {"bind", [] { World.bindFailsAt = 0; }, 3, "Error binding sockets."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ResetBridgeState();
        World.hostAddresses = {Ip(198, 18, 0, 1)};
        c.arrange();
        const char *failure = nullptr;
        int (*const steps[])(const char **) = {StartSocketLibrary, FindLocalAddresses, CreateAdapterSockets,
                                               BindAdapterSockets};
        int step = 0;
        while (step < 4 && steps[step](&failure)) ++step;
        EXPECT_EQ(step, c.failingStep);
        ASSERT_NE(failure, nullptr);
        EXPECT_STREQ(failure, c.failure);
        EXPECT_TRUE(World.errorBoxes.empty());
        EXPECT_EQ(World.beeps, 0);
        EXPECT_TRUE(World.statusLines.empty() && World.errorLines.empty());
        CloseAdapterSockets();
    }
}

// Only the search goes out on every network. A ping or a join that the game addresses to
// 255.255.255.255 leaves by the routing table's choice, one copy per sending socket, so that a
// join cannot be completed by a server on a network the routing table would never choose.
TEST_F(AdaptersTest, OnlyTheSearchLeavesThroughEachAdaptersBoundSocket) {
    struct Case {
        const char *name;
        bool bindSourceFails;
    };
    for (Case c : {Case{"bound broadcast sockets", false}, Case{"binding them failed", true}}) {
        SCOPED_TRACE(c.name);
        ResetBridgeState();
        World.bindSourceFails = c.bindSourceFails;
        StartWith({Ip(198, 18, 0, 1), Ip(198, 18, 1, 1), Ip(198, 18, 2, 1)});
        EXPECT_TRUE(World.errorBoxes.empty()) << "a broadcast socket that cannot be made is no start-up failure";
        SendSearchEverywhere();
        SendControlEverywhere(PKT_PING, Ip(198, 18, 2, 9), 0);
        SendControlEverywhere(PKT_PING, kBroadcastAddress, 0);
        SendControlEverywhere(PKT_CONNECT, kBroadcastAddress, 1);
        ASSERT_EQ(World.sent.size(), 12u);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(World.sent[i].sendSocketAdapter, i);
            EXPECT_EQ(World.sent[i].datagram.peer, kBroadcastAddress);
            EXPECT_EQ(World.sent[i].datagram.bytes, (std::vector<std::uint8_t>{PKT_SEARCH, 0}));
            EXPECT_EQ(World.sent[i].viaBroadcastSocket, !c.bindSourceFails) << "search " << i;
            for (int other = 1; other < 4; ++other) {
                const FakeSentDatagram &sent = World.sent[static_cast<std::size_t>(3 * other + i)];
                EXPECT_EQ(sent.sendSocketAdapter, i);
                EXPECT_FALSE(sent.viaBroadcastSocket) << "datagram " << 3 * other + i << " keeps the unbound socket";
            }
        }
        CloseMailbox();
    }
}

// With the setting, every datagram leaves from GAME_PORT of an adapter's address: through its
// receiving socket, which may then broadcast. Replies and frames keep their adapter; a listed
// host is asked, and a ping's copies are sent, from the address the routing table picks.
TEST_F(AdaptersTest, SendingFromTheGamePortTakesTheReceivingSocketForEveryDatagram) {
    const std::uint32_t second = Ip(198, 18, 1, 1);
    SetSendFromGamePort(1);
    StartWith({Ip(198, 18, 0, 1), second});
    EXPECT_EQ(World.broadcastPermissions, 4) << "both sockets of both adapters may broadcast";
    World.routeSource = second;
    SendSearchEverywhere();
    SendSearchTo(Ip(198, 19, 1, 1));
    SendControlEverywhere(PKT_PING, Ip(198, 18, 0, 9), 0);
    SendFrame(1, DatagramBuffer, 64, Ip(198, 18, 1, 9));
    Deliver(0, Ip(198, 18, 0, 9), {PKT_SEARCH, 5});
    Received received{};
    ASSERT_EQ(ReceiveOn(0, &received), 1);
    SendReply(0, PKT_SEARCH_REPLY, received.source);
    const std::vector<int> adapters = {0, 1, 1, 1, 1, 1, 0};
    ASSERT_EQ(World.sent.size(), adapters.size());
    for (std::size_t i = 0; i < adapters.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(World.sent[i].viaReceivingSocket);
        EXPECT_EQ(World.sent[i].sendSocketAdapter, adapters[i]);
    }
    EXPECT_EQ(World.sent[2].datagram.peer, Ip(198, 19, 1, 1));
    CloseMailbox();
}

// A host with two addresses on one network is one peer at its server whether or not it sends
// from the game's port: every copy of a ping or a join leaves from the one address the routing
// table picks, and there are as many copies as without the setting.
TEST_F(AdaptersTest, FromTheGamePortAPingOrAJoinLeavesFromTheRoutedAddressOnly) {
    const std::uint32_t first = Ip(198, 18, 0, 1), second = Ip(198, 18, 0, 2), third = Ip(198, 18, 1, 1);
    struct Case {
        const char *name;
        std::uint32_t routeSource;
        int expectedAdapter;
    };
    const Case cases[] = {
        {"the route picks the second address", second, 1},
        {"the route picks the first", first, 0},
        {"the platform cannot tell", 0, 0},
        {"the route's address is none of the adapters'", Ip(198, 18, 0, 77), 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ResetBridgeState();
        SetSendFromGamePort(1);
        StartWith({first, second, third});
        World.routeSource = c.routeSource;
        SendControlEverywhere(PKT_PING, Ip(198, 18, 0, 9), 0);
        SendControlEverywhere(PKT_CONNECT, Ip(198, 18, 0, 9), 1);
        ASSERT_EQ(World.sent.size(), 6u) << "one copy per adapter, as without the setting";
        for (const FakeSentDatagram &sent : World.sent) {
            EXPECT_TRUE(sent.viaReceivingSocket);
            EXPECT_EQ(sent.sendSocketAdapter, c.expectedAdapter);
            EXPECT_EQ(sent.datagram.peer, Ip(198, 18, 0, 9));
        }
        CloseMailbox();
    }
}
