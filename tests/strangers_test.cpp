// tests/strangers_test.cpp: the serving bridge among strangers, forged addresses and floods.
#include "roles/strangers.h"
#include "tests/roles_fixture.h"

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
    // A fresh bridge that serves, what waited before drained; the next command's seq. With
    // `peersOffNetwork` its address is a /32 one, so every peer here is off its networks, and it
    // lets such peers in without a proof ([network] unproven_internet_peers): the rules for
    // strangers hold for them. Without, it has the fake's 255.255.255.0 and no setting.
    std::uint16_t StartServing(std::uint16_t length, bool peersOffNetwork = true) {
        ResetBridgeState();
        if (peersOffNetwork) {
            World.hostMasks = {0xFFFFFFFFu};
            SetUnprovenInternetPeers(1);
        }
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

// A stranger that joins from its own address is a peer like any other, but a slot a player
// plays in is the player's: the stranger's frames naming it, a thousand a second, are not
// stored, and the stranger stays unconfirmed, a frame per join and no stream. A slot nobody plays
// in, and the shared last slot, take its frames as they would anyone's.
TEST_F(StrangersTest, AStrangerThatJoinsCannotWriteAPlayersSlot) {
    struct Case {
        const char *name;
        std::uint16_t slot;  // the stranger's frames name it
        bool stored;
    };
    const Case cases[] = {
        {"the player's slot", 1, false}, {"a slot nobody plays in", 5, true}, {"the shared slot", kSlotAlias, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::uint16_t seq = StartServing(64);
        Deliver(0, kServer, {PKT_CONNECT, 0});
        Deliver(0, kServer, ClientFrame(1, 0x11));
        ServeTick(seq++, 64);
        ASSERT_EQ(SlotTable[1].frameCount, 1);
        const int slot = c.slot == kSlotAlias ? kSlotCount - 1 : c.slot;
        const std::uint32_t start = World.now;
        World.sent.clear();
        int playerFrames = 1, strangerFrames = 0, joins = 0;
        bool strangerShown = false;
        // Five seconds of ticks: the player's frame every fourth (its game's 20 a second), twelve
        // of the stranger's in each, and its join every 500 ms.
        for (int tick = 0; World.now - start < 5000; ++tick) {
            if (World.now - start >= static_cast<std::uint32_t>(joins) * 500) {
                Deliver(0, kStranger, {PKT_CONNECT, 0});
                ++joins;
            }
            for (int j = 0; j < 12; ++j, ++strangerFrames) Deliver(0, kStranger, ClientFrame(c.slot, 0xEE));
            if (tick % 4 == 0) {
                Deliver(0, kServer, ClientFrame(1, 0x11));
                ++playerFrames;
            }
            ServeTick(seq++, 64);  // which sleeps its 12 ms
            strangerShown = strangerShown || SlotTable[1].frameHead[5] == 0xEE;
        }
        EXPECT_FALSE(strangerShown) << "the player's slot shows the player's frames only";
        EXPECT_EQ(SlotTable[1].frameCount, playerFrames);
        ASSERT_EQ(PeerTable[FindPeer(kServer)].confirmed, 1);
        const int stranger = FindPeer(kStranger);
        if (c.stored) {
            EXPECT_EQ(SlotTable[slot].frameCount, strangerFrames);
            ASSERT_GE(stranger, 0);
            EXPECT_EQ(PeerTable[stranger].confirmed, 1);
        } else {
            if (stranger >= 0) {
                EXPECT_EQ(PeerTable[stranger].confirmed, 0) << "not stored, not confirmed";
            }
            EXPECT_LE(BytesSentTo(kStranger), static_cast<std::size_t>(joins) * 64) << "a frame per join at most";
            // Counted while the stranger has an entry; between the end of one (3 s after its first
            // join, which later joins do not extend) and its next join, its frames are a
            // stranger's, dropped uncounted.
            EXPECT_LE(Serving.slotsHeld, static_cast<std::uint32_t>(strangerFrames));
            EXPECT_GE(Serving.slotsHeld, static_cast<std::uint32_t>(strangerFrames) * 8 / 10);
        }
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
        for (std::uint16_t i = 0; i < c.confirmed; ++i) Deliver(0, Ip(198, 18, 7, 10 + i), ClientFrame(i, 1));
        ServeTick(seq++, 64);
        const std::uint32_t newcomerAt = PeerTable[0].joinedAt + c.after;
        while (World.now + kTickSleepMs <= newcomerAt) {
            // Confirmed peers keep playing; the game's frames run only when the case says so.
            for (std::uint16_t i = 0; i < c.confirmed; ++i) Deliver(0, Ip(198, 18, 7, 10 + i), ClientFrame(i, 1));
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
        int atConnect;           // the client's connect that makes it a confirmed peer
        std::uint32_t withinMs;  // from its first connect, by when it is one
    };
    // Below kMaxPeers joins per kUnconfirmedGraceMs a forged entry ages past its grace before
    // the next forged join takes it, so the client's own join finds one: in at its first connect.
    // Faster floods take every entry as it ages; the client's second connect, refused once
    // before, takes the place of a forged entry that asked only once.
    const Case cases[] = {{0, 1, 100},   {2, 1, 100},   {4, 1, 100},   {5, 2, 1100},
                          {20, 2, 1100}, {100, 2, 1100}, {1000, 2, 1100}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.joinsPerSecond);
        std::uint16_t seq = StartServing(64);
        const std::uint32_t start = World.now;
        // The flood fills the table first; the client asks after five seconds of it.
        std::uint32_t forged = 0, nextConnect = 5000, answeredAt = 0;
        int connects = 0;
        bool answered = false, in = false;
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
                in = true;
                break;
            }
            if (answered && entry < 0) answered = false;  // pushed out before it confirmed: asks again
        }
        if (in) std::printf("[ measured ] %d forged joins/s: a real client in after %u ms, at its connect %d\n",
                            c.joinsPerSecond, static_cast<unsigned>(took), connects);
        else std::printf("[ measured ] %d forged joins/s: a real client not in after %d connects\n", c.joinsPerSecond,
                         connects);
        EXPECT_TRUE(in) << "never got in";
        EXPECT_EQ(connects, c.atConnect);
        EXPECT_LE(took, c.withinMs);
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

// A search or ping that came as a broadcast came from one of the server's own networks: it is
// answered from counts of its own, so a flood from the internet that spends every unicast answer
// of a window leaves a LAN client's search its answer, while a flood of broadcasts is held to
// the same bounds and leaves the unicast answers alone. Each case floods, then one request asks.
TEST_F(StrangersTest, BroadcastRequestsAreAnsweredApartFromUnicastOnes) {
    constexpr std::uint32_t kUnicast = 0;  // sent to the server's own address
    const std::uint32_t directed = Ip(198, 18, 0, 255);  // kLocal's network's, by the fake's mask
    struct Case {
        const char *name;
        int flood;                   // requests, each from an address of its own
        bool fromOne;                // all the flood's from one address instead
        std::uint32_t floodSentTo;   // kUnicast, or the broadcast address the flood was sent to
        std::size_t floodAnswered;
        std::uint8_t askType;        // then the request that asks
        std::uint32_t asker;
        std::uint32_t askSentTo;
        bool askAnswered;
        bool destinationsUnknown = false;  // the platform tells no destination
    };
    const std::vector<Case> cases = {
        {"unicast flood from the internet, then a LAN client's broadcast search", 1000, false, kUnicast,
         kAnswersPerWindow, PKT_SEARCH, kServer, kBroadcastAddress, true},
        {"unicast flood, then a broadcast ping", 1000, false, kUnicast, kAnswersPerWindow, PKT_PING, kServer,
         kBroadcastAddress, true},
        {"unicast flood, then a search to the network's directed broadcast", 1000, false, kUnicast,
         kAnswersPerWindow, PKT_SEARCH, kServer, directed, true},
        {"unicast flood, then a LAN client's unicast ping: the shared count is spent", 1000, false, kUnicast,
         kAnswersPerWindow, PKT_PING, kServer, kUnicast, false},
        {"broadcast flood from many addresses is bounded, and the internet's search still answered", 1000, false,
         kBroadcastAddress, kAnswersPerWindow, PKT_SEARCH, kFarStranger, kUnicast, true},
        {"broadcast flood from one address is held to its count, others' broadcasts answered", 500, true,
         kBroadcastAddress, kAnswersPerSource, PKT_SEARCH, kServer, kBroadcastAddress, true},
        {"broadcast flood from many addresses, then one more broadcast: the broadcasts' count is spent", 1000,
         false, directed, kAnswersPerWindow, PKT_SEARCH, kServer, kBroadcastAddress, false},
        {"a platform that cannot tell: a broadcast search shares the unicast count", 1000, false, kUnicast,
         kAnswersPerWindow, PKT_SEARCH, kServer, kBroadcastAddress, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StartServing(64, false);  // the directed broadcast is that of kLocal's /24
        World.destinationsUnknown = c.destinationsUnknown;
        World.sent.clear();
        for (int i = 0; i < c.flood; ++i) {
            std::uint32_t source = c.fromOne ? kStranger : Ip(198, 19, i >> 8 & 0xFF, i & 0xFF);
            std::vector<std::uint8_t> search = {PKT_SEARCH, 0};
            if (c.floodSentTo == kUnicast) Deliver(0, source, search);
            else DeliverBroadcast(0, source, search, c.floodSentTo);
            if (Waiting(0) >= static_cast<std::size_t>(kServerReceivePasses)) ServerReceive();
        }
        while (Waiting(0) > 0) ServerReceive();
        EXPECT_EQ(World.sent.size(), c.floodAnswered);
        World.sent.clear();
        if (c.askSentTo == kUnicast) Deliver(0, c.asker, {c.askType, 0});
        else DeliverBroadcast(0, c.asker, {c.askType, 0}, c.askSentTo);
        ServerReceive();
        std::size_t answers = 0;
        for (const FakeSentDatagram &sent : World.sent)
            answers += sent.datagram.peer == c.asker && sent.datagram.bytes.size() == kControlLength &&
                       sent.datagram.bytes[0] == (c.askType == PKT_SEARCH ? PKT_SEARCH_REPLY : PKT_PING);
        EXPECT_EQ(answers, c.askAnswered ? 1u : 0u);
        EXPECT_EQ(World.sent.size(), answers) << "nothing else sent";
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
