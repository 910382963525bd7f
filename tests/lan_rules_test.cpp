// tests/lan_rules_test.cpp: which peers the server counts as on its own networks, what the
// game's peers that do not prove get there (the game's own LAN rules), and what a join from
// anywhere else without a proof gets.
#include <cstdio>
#include <fstream>
#include <string>

#include "log/log.h"
#include "net/adapters.h"
#include "roles/proof.h"
#include "roles/strangers.h"
#include "tests/roles_fixture.h"

namespace {
const std::uint32_t kGateway = Ip(198, 18, 0, 254);
const std::uint32_t kVpnPeer = Ip(10, 8, 0, 6);          // a VPN's /32 route, straight through its interface
const std::uint32_t kInternetPeer = Ip(198, 51, 7, 9);   // public, reached through kGateway

std::size_t FramesSentTo(std::uint32_t address, std::uint16_t length, std::size_t from = 0) {
    std::size_t frames = 0;
    for (std::size_t i = from; i < World.sent.size(); ++i)
        if (World.sent[i].datagram.peer == address && World.sent[i].datagram.bytes.size() == length) ++frames;
    return frames;
}

int LogLinesHolding(const std::string &text) {
    std::ifstream file("quelmudp.log", std::ios::binary);
    int count = 0;
    for (std::string line; std::getline(file, line);) count += line.find(text) != std::string::npos;
    return count;
}
}  // namespace

class LanRulesTest : public BridgeTest {
protected:
    void ServeTick(std::uint16_t length = 100) {
        WriteCommand(seq++, CMD_SERVER_FRAME, ServerFrameCommand(length));
        MailboxTick();  // which sleeps its 12 ms
    }
    // A fresh bridge at kLocal (a /24) that serves, with the VPN's route and the internet's.
    void StartServing(bool unprovenInternetPeers = false) {
        ResetBridgeState();
        seq = 1;
        World.routeGateways = {{kVpnPeer, 0}, {kInternetPeer, kGateway}};
        SetUnprovenInternetPeers(unprovenInternetPeers);
        StartWith({kLocal});
        ServeTick();
    }
    std::uint16_t seq = 1;
};

TEST_F(LanRulesTest, WhichAddressesAreOnTheServersOwnNetworks) {
    struct Case {
        const char *name;
        std::uint32_t host, hostMask;  // the host's one address and its mask, network byte order
        std::map<std::uint32_t, std::uint32_t> routes;
        std::uint32_t peer;
        int local;
    };
    const std::uint32_t kSlash24 = 0x00FFFFFFu, kSlash29 = 0xF8FFFFFFu;
    const std::vector<Case> cases = {
        {"the lab's range on the host's network", kLocal, kSlash24, {}, kStranger, 1},
        {"198.19/16, also the lab's, routed straight through an interface", kLocal, kSlash24,
         {{kFarStranger, 0}}, kFarStranger, 1},
        {"a VPN's /32 route, direct", kLocal, kSlash24, {{kVpnPeer, 0}}, kVpnPeer, 1},
        {"100.64/10 routed direct", kLocal, kSlash24, {{Ip(100, 90, 1, 2), 0}}, Ip(100, 90, 1, 2), 1},
        {"link-local, direct", kLocal, kSlash24, {{Ip(169, 254, 3, 3), 0}}, Ip(169, 254, 3, 3), 1},
        {"a private address behind a gateway", kLocal, kSlash24, {{Ip(192, 168, 5, 5), kGateway}},
         Ip(192, 168, 5, 5), 0},
        {"a private address with no route", kLocal, kSlash24, {}, kFarStranger, 0},
        {"a public /29 on the LAN: on-link, but global", Ip(203, 0, 114, 201), kSlash29, {}, Ip(203, 0, 114, 202), 0},
        {"a public address routed direct", kLocal, kSlash24, {{Ip(8, 8, 8, 8), 0}}, Ip(8, 8, 8, 8), 0},
        {"0.0.0.0", kLocal, kSlash24, {{0, 0}}, 0, 0},
        {"the network's directed broadcast", kLocal, kSlash24, {}, Ip(198, 18, 0, 255), 0},
        {"the limited broadcast, routed direct", kLocal, kSlash24, {{kBroadcastAddress, 0}}, kBroadcastAddress, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ResetBridgeState();
        World.hostMasks = {c.hostMask};
        World.routeGateways = c.routes;
        StartWith({c.host});
        EXPECT_EQ(IsLocalPeerAddress(c.peer), c.local);
    }
}

// A flood of joins from made-up private addresses spends kRouteLookupsPerSecond lookups a
// second; a peer found direct lately is still local through it, without a lookup.
TEST_F(LanRulesTest, RouteLookupsAreBoundedAndDirectAnswersKept) {
    ResetBridgeState();
    auto flooder = [](int i) { return Ip(10, 9, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)); };
    for (int i = 0; i < 300; ++i) World.routeGateways[flooder(i)] = i < 100 ? 0 : kGateway;
    World.routeGateways[kVpnPeer] = 0;
    StartWith({kLocal});
    ASSERT_EQ(IsLocalPeerAddress(kVpnPeer), 1);
    World.routeGateways.erase(kVpnPeer);
    for (int i = 100; i < 300; ++i) EXPECT_EQ(IsLocalPeerAddress(flooder(i)), 0);
    EXPECT_EQ(IsLocalPeerAddress(kVpnPeer), 1) << "kept through a flood from behind a gateway, and not asked again";
    World.now += kRouteAnswerKeptMs + 1;
    EXPECT_EQ(IsLocalPeerAddress(kVpnPeer), 0) << "an old answer is asked again: no route now";
    World.now += 1001;
    int local = 0;
    for (int i = 0; i < 100; ++i) local += IsLocalPeerAddress(flooder(i));
    EXPECT_EQ(local, kRouteLookupsPerSecond) << "past the second's lookups an address is not local";
}

// The game's peers on a LAN or a VPN: live for 10 s from the join, every frame, a place kept
// while the game loads. Each joins and sends its first client frame 5 s later.
TEST_F(LanRulesTest, ALocalPeerWhoseGameLoadsLateGetsEveryFrameAndKeepsItsPlace) {
    struct Case {
        const char *name;
        std::uint32_t peer;
    };
    const std::vector<Case> cases = {{"on the server's network", kStranger}, {"through a VPN's /32 route", kVpnPeer}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StartServing();
        const std::size_t before = World.sent.size();
        Deliver(0, c.peer, {PKT_CONNECT, 0});
        const std::uint32_t start = World.now;
        int ticks = 0;
        while (World.now - start < 5000) {
            ServeTick();
            ++ticks;
        }
        // The join is read after the first tick's frame went.
        EXPECT_EQ(FramesSentTo(c.peer, 100, before), static_cast<std::size_t>(ticks - 1)) << "every frame while it loads";
        ASSERT_GE(FindPeer(c.peer), 0) << "its place is kept";
        Deliver(0, c.peer, ClientFrame(1, 7));
        ServeTick();
        EXPECT_EQ(PeerTable[FindPeer(c.peer)].framesTaken, 1u) << "its first frame is stored";
        EXPECT_EQ(SlotTable[1].frameCount, 1u);
        // Silent after that frame, it has the live window's stream, then its entry for 120 s.
        const std::size_t streamed = World.sent.size();
        World.now += kPeerLiveMs - 100;
        ServeTick();
        EXPECT_EQ(FramesSentTo(c.peer, 100, streamed), 1u);
        World.now += 200;
        ServeTick();
        EXPECT_EQ(FramesSentTo(c.peer, 100, streamed), 1u) << "out of the live window";
        World.now += kPeerKeptMs - kPeerLiveMs - 1000;
        ServeTick();
        EXPECT_GE(FindPeer(c.peer), 0) << "kept 120 s";
        World.now += 2000;
        ServeTick();
        EXPECT_EQ(FindPeer(c.peer), -1) << "freed after 120 s";
        CloseMailbox();
    }
}

// A server frame of 40 bytes completes no connect; for a LAN peer it spends nothing, and the
// frame after it, which does, comes all the same. An unconfirmed stranger's one answer is
// spent by it (the rules for strangers, let in by the setting).
TEST_F(LanRulesTest, AShortFrameDoesNotSpendALocalPeersConnect) {
    struct Case {
        const char *name;
        std::uint32_t peer;
        std::size_t longFrames;  // of the ten after the 40-byte one
    };
    const std::vector<Case> cases = {{"a LAN peer", kStranger, 10}, {"a stranger from the internet", kInternetPeer, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StartServing(true);
        Deliver(0, c.peer, {PKT_CONNECT, 0});
        ServeTick(40);  // reads the join
        ServeTick(40);
        EXPECT_EQ(FramesSentTo(c.peer, 40), 1u);
        for (int i = 0; i < 10; ++i) ServeTick(100);
        EXPECT_EQ(FramesSentTo(c.peer, 100), c.longFrames);
        CloseMailbox();
    }
}

// A full table of LAN peers: one that has sent no client frame for the live window gives way
// to a new join, one that plays or joined lately never does.
TEST_F(LanRulesTest, ALocalPeerSilentForTheLiveWindowGivesWayInAFullTable) {
    StartServing();
    for (int i = 0; i < kMaxPeers; ++i) Deliver(0, Ip(198, 18, 0, static_cast<std::uint8_t>(10 + i)), {PKT_CONNECT, 0});
    ServeTick();
    const std::uint32_t start = World.now;
    const std::uint32_t newcomer = Ip(198, 18, 0, 50);
    // Peer .10 plays from 1 s on; the others only join again now and then, as a game that
    // retries its connect does, which is no client frame.
    while (World.now - start < kPeerLiveMs - 300) {
        if (World.now - start >= 1000) Deliver(0, Ip(198, 18, 0, 10), ClientFrame(0, 1));
        if ((World.now - start) % 2000 < 12)
            for (int i = 1; i < kMaxPeers; ++i) Deliver(0, Ip(198, 18, 0, static_cast<std::uint8_t>(10 + i)), {PKT_CONNECT, 0});
        ServeTick();
    }
    Deliver(0, newcomer, {PKT_CONNECT, 0});
    ServeTick();
    EXPECT_EQ(FindPeer(newcomer), -1) << "within the live window every place holds";
    EXPECT_EQ(Serving.refusals, 1u);
    World.now = start + kPeerLiveMs + 100;
    Deliver(0, Ip(198, 18, 0, 10), ClientFrame(0, 1));
    Deliver(0, newcomer, {PKT_CONNECT, 0});
    ServeTick();
    ServeTick();
    EXPECT_GE(FindPeer(newcomer), 0) << "a peer without a client frame for 10 s gave way";
    EXPECT_GE(FindPeer(Ip(198, 18, 0, 10)), 0) << "the one that plays keeps its place";
    EXPECT_EQ(Serving.displaced, 1u);
    EXPECT_GT(FramesSentTo(newcomer, 100), 0u);
}

// From off the server's networks, a join without a proof takes no entry and is sent nothing,
// told once a minute with its count; with [network] unproven_internet_peers it is a stranger
// under the rules for strangers: one frame for its join, the stream once it plays.
TEST_F(LanRulesTest, AnInternetPeerThatDoesNotProveGetsNothingUnlessTheHostLetsItIn) {
    struct Case {
        const char *name;
        bool setting;
        const char *password;  // the server's
        bool entry;
        std::size_t framesBeforePlaying;  // of 20 ticks, joining at each: one frame a join
        std::size_t framesPlaying;        // of 20 ticks after its first client frame
    };
    // A password holds whatever lets unproven peers in: only a proof can show it is known.
    const std::vector<Case> cases = {{"by default", false, "", false, 0, 0},
                                     {"with the setting", true, "", true, 19, 20},
                                     {"with the setting and a password", true, "friends-only-2027", false, 0, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StartServing(c.setting);
        SetProofPassword(c.password);
        std::remove("quelmudp.log");
        const char *failure = "";
        ASSERT_EQ(LogOpen("quelmudp.log", &failure), 1) << failure;
        for (int i = 0; i < 20; ++i) {
            Deliver(0, kInternetPeer, {PKT_CONNECT, 0});
            ServeTick();
        }
        EXPECT_EQ(FindPeer(kInternetPeer) >= 0, c.entry);
        EXPECT_EQ(FramesSentTo(kInternetPeer, 100), c.framesBeforePlaying);
        const std::size_t before = World.sent.size();
        Deliver(0, kInternetPeer, ClientFrame(2, 1));
        for (int i = 0; i < 20; ++i) ServeTick();
        EXPECT_EQ(FramesSentTo(kInternetPeer, 100, before), c.framesPlaying);
        EXPECT_EQ(SlotTable[2].frameCount, c.entry ? 1u : 0u) << "no entry, no slot written";
        EXPECT_EQ(Serving.unprovenRefused, c.entry ? 0u : 20u);
        World.now += kLogRepeatWindowMs + 1;
        ServeTick();
        LogClose();
        EXPECT_EQ(LogLinesHolding("refused: it is off this host's networks"), c.entry ? 0 : 1);
        EXPECT_EQ(LogLinesHolding("without proof refused: 19 more in the last"), c.entry ? 0 : 1);
        EXPECT_EQ(LogLinesHolding("did not prove it knows the server's password"), *c.password ? 1 : 0);
        CloseMailbox();
        SetProofPassword("");
    }
}
