// tests/router_port_test.cpp: open_router_port: when the worker asks the home router for the
// forward, what it shows of the answer, the renewal before the lease ends, and the removal at close.
#include "log/log.h"
#include "net/datagrams.h"
#include "settings/settings.h"
#include "tests/bridge_fixture.h"

using RouterPortTest = BridgeTest;

// Starts the bridge with the setting on and one address.
static void StartAsking() {
    WriteSettings("[network]\nopen_router_port = yes\n");
    World.hostAddresses = {Ip(198, 18, 0, 1)};
    BridgeOpen();
    // A failed ASSERT leaves just this helper; the test that called it goes on.
    ASSERT_EQ(StartBridge(), 1);
}

// Runs the poll loop to and through its next address check.
static void ThroughAddressCheck() {
    // The <= makes one poll more than the interval. An ask made in one pass has its answer shown
    // in a later one, which is why some tests call this twice in a row.
    for (int i = 0; i <= kTicksBetweenAddressChecks; ++i) PollTick();
}

// The status lines after the start-up's five (one address, no settings messages): the router's.
constexpr std::size_t kStartUpLines = 5;
static std::vector<std::string> RouterLines() {
    if (World.statusLines.size() <= kStartUpLines) return {};
    return std::vector<std::string>(World.statusLines.begin() + kStartUpLines, World.statusLines.end());
}

using Lines = std::vector<std::string>;
const Lines kForwarded = {"Router: UDP 28000 forwarded", "Public address: 198.20.0.7"};

TEST_F(RouterPortTest, EachAnswerOfTheRouterHasItsStatusLine) {
    struct Case {
        RouterOutcome outcome;
        Lines lines;
        const char *logged;
    } cases[] = {
        {Outcome(ROUTER_FORWARDED, "198.20.0.7"), kForwarded,
         "Router: UDP 28000 forwarded; Public address: 198.20.0.7"},
        {Outcome(ROUTER_FORWARDED, "255.255.255.254"),
         {"Router: UDP 28000 forwarded", "Outside address: 255.255.255.254", "Not public (reserved):",
          "the router is behind another NAT,", "friends cannot reach it: use a VPN"},
         "Router: UDP 28000 forwarded; Outside address: 255.255.255.254; Not public (reserved): the router is "
         "behind another NAT, friends cannot reach it: use a VPN"},
        {Outcome(ROUTER_FORWARDED),
         {"Router: UDP 28000 forwarded", "Public address: not told by router"},
         "Router: UDP 28000 forwarded; Public address: not told by router"},
        {Outcome(ROUTER_NO_ANSWER, "", "", "no UPnP or NAT-PMP answer"), {"Router: no UPnP or NAT-PMP answer"},
         "Router: no UPnP or NAT-PMP answer"},
        {Outcome(ROUTER_NO_ANSWER, "", "", "no UPnP answer"), {"Router: no UPnP answer"}, "Router: no UPnP answer"},
        {Outcome(ROUTER_TAKEN, "", "192.168.100.123"),
         {"Router: UDP 28000 already forwarded", "to another host: 192.168.100.123"},
         "Router: UDP 28000 already forwarded; to another host: 192.168.100.123"},
        {Outcome(ROUTER_TAKEN), {"Router: UDP 28000 already forwarded", "to another host"},
         "Router: UDP 28000 already forwarded; to another host"},
        {Outcome(ROUTER_FAILED, "", "", "UPnP AddPortMapping refused: ConflictWithOtherMechanisms"),
         {"Router: UPnP AddPortMapping refused:", "  ConflictWithOtherMechanisms"},
         "Router: UPnP AddPortMapping refused: ConflictWithOtherMechanisms"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.logged);
        ResetBridgeState();
        World.routerOutcomes = {c.outcome};
        WriteSettings("[network]\nopen_router_port = yes\n[log]\nfile = quelmudp.log\n");
        World.hostAddresses = {Ip(198, 18, 0, 1)};
        BridgeOpen();
        ASSERT_EQ(StartBridge(), 1);
        ThroughAddressCheck();
        EXPECT_EQ(RouterLines(), c.lines);
        LogClose();
        std::ifstream log("quelmudp.log");
        std::string line;
        bool found = false;
        while (std::getline(log, line)) found = found || line.find(c.logged) != std::string::npos;
        EXPECT_TRUE(found) << "the log has the router's lines as one";
    }
}

// A router behind another router (or the provider's carrier-grade NAT) reports an outside
// address the internet does not reach: the panel says so, naming the kind of range, and the
// address to tell friends is not given as public. Its neighbours outside the ranges are public.
TEST_F(RouterPortTest, AnOutsideAddressThatIsNotPublicIsSaidToBeSo) {
    struct Case {
        const char *reported;
        const char *range;  // null: public
    } cases[] = {
        {"100.64.0.1", "carrier-grade NAT"}, {"100.127.255.254", "carrier-grade NAT"}, {"100.63.255.255", nullptr},
        {"100.128.0.1", nullptr},           {"10.1.2.3", "private"},                  {"172.16.0.9", "private"},
        {"172.31.255.1", "private"},        {"172.32.0.1", nullptr},                  {"192.168.178.1", "private"},
        {"169.254.10.20", "link-local"},    {"127.0.0.1", "loopback"},               {"0.0.0.0", "this-network"},
        {"198.18.0.1", "benchmarking"},     {"198.19.255.255", "benchmarking"},      {"198.20.0.1", nullptr},
        {"192.0.2.7", "documentation"},     {"203.0.113.7", "documentation"},        {"198.51.100.7", "documentation"},
        {"192.0.0.8", "protocol assignments"}, {"192.88.99.1", "retired 6to4 relay"}, {"224.0.0.1", "multicast"},
        {"240.0.0.1", "reserved"},          {"8.8.8.8", nullptr},                     {"81.2.69.160", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reported);
        ResetBridgeState();
        World.routerOutcomes = {Outcome(ROUTER_FORWARDED, c.reported)};
        StartAsking();
        ThroughAddressCheck();
        Lines lines = RouterLines();
        ASSERT_GE(lines.size(), 2u);
        if (!c.range) {
            EXPECT_EQ(lines, (Lines{"Router: UDP 28000 forwarded", std::string("Public address: ") + c.reported}));
            continue;
        }
        EXPECT_EQ(lines[1], std::string("Outside address: ") + c.reported);
        EXPECT_EQ(lines[2], std::string("Not public (") + c.range + "):");
        for (const std::string &line : lines) EXPECT_EQ(line.find("Public address"), std::string::npos);
    }
}

TEST_F(RouterPortTest, WithoutTheSettingTheRouterIsNeverAsked) {
    World.hostAddresses = {Ip(198, 18, 0, 1)};
    BridgeOpen();
    ASSERT_EQ(StartBridge(), 1);
    ThroughAddressCheck();
    // Two hours, twice the lease of 3600 s that the other tests see, so a renewal would be long
    // due too.
    World.now += 2 * 3600 * 1000u;
    ThroughAddressCheck();
    BridgeClose();
    EXPECT_TRUE(World.routerAskedAt.empty());
    EXPECT_TRUE(World.routerRemoveWaits.empty());
    // The five lines are those of a plain start-up; a router line would make six.
    EXPECT_EQ(World.statusLines.size(), 5u);
}

TEST_F(RouterPortTest, ASlowRouterHoldsNeitherTheStartNorTheLoop) {
    World.routerOutcomes = {Outcome(ROUTER_FORWARDED, "198.20.0.7")};
    World.routerMs = 5000;
    std::uint32_t startedAt = World.now;
    StartAsking();
    EXPECT_EQ(World.now - startedAt, 1500u) << "the start-up waits for no router";
    ASSERT_EQ(World.routerAskedAt.size(), 1u);
    ThroughAddressCheck();
    EXPECT_TRUE(RouterLines().empty()) << "no line before the router answers";
    while (World.now - World.routerAskedAt[0] < 5000) ThroughAddressCheck();
    ThroughAddressCheck();
    EXPECT_EQ(RouterLines(), kForwarded);
}

TEST_F(RouterPortTest, TheForwardIsRenewedAtHalfItsLeaseAndAChangeIsShown) {
    World.routerOutcomes = {Outcome(ROUTER_FORWARDED, "198.20.0.7"), Outcome(ROUTER_FORWARDED, "198.20.0.7"),
                            Outcome(ROUTER_TAKEN, "", "198.18.5.9")};
    StartAsking();
    ThroughAddressCheck();
    ASSERT_EQ(World.routerLeases, std::vector<std::uint32_t>{3600});
    const std::uint32_t half = 1800 * 1000u;
    World.now = World.routerAskedAt[0] + half - 1000;
    ThroughAddressCheck();
    EXPECT_EQ(World.routerAskedAt.size(), 1u) << "renewed before half the lease";
    World.now = World.routerAskedAt[0] + half;
    ThroughAddressCheck();
    ASSERT_EQ(World.routerAskedAt.size(), 2u) << "not renewed at half the lease";
    ThroughAddressCheck();
    EXPECT_EQ(RouterLines(), kForwarded) << "the same answer is not shown again";
    World.now = World.routerAskedAt[1] + half;
    ThroughAddressCheck();
    ThroughAddressCheck();
    EXPECT_EQ(World.routerAskedAt.size(), 3u);
    EXPECT_EQ(RouterLines(), (Lines{kForwarded[0], kForwarded[1], "Router: UDP 28000 already forwarded",
                                    "to another host: 198.18.5.9"}));
    for (std::uint32_t lease : World.routerLeases) EXPECT_EQ(lease, 3600u);
}

TEST_F(RouterPortTest, ARebuildOfTheSocketsAsksAgain) {
    World.routerOutcomes = {Outcome(ROUTER_NO_ANSWER, "", "", "no UPnP or NAT-PMP answer"),
                            Outcome(ROUTER_FORWARDED, "198.20.0.7")};
    StartAsking();
    ThroughAddressCheck();
    World.hostAddresses = {};
    ThroughAddressCheck();
    EXPECT_EQ(World.routerAskedAt.size(), 1u) << "asked while the sockets were kept";
    World.hostAddresses = {Ip(198, 18, 0, 1)};
    ThroughAddressCheck();
    ASSERT_EQ(World.routerAskedAt.size(), 2u) << "not asked after the rebuild";
    ThroughAddressCheck();
    EXPECT_EQ(RouterLines(), (Lines{"Router: no UPnP or NAT-PMP answer", kForwarded[0], kForwarded[1]}));
}

TEST_F(RouterPortTest, TheCloseRemovesTheForwardWithinASecond) {
    World.routerOutcomes = {Outcome(ROUTER_FORWARDED, "198.20.0.7")};
    StartAsking();
    ThroughAddressCheck();
    ASSERT_TRUE(World.routerHeld);
    BridgeClose();
    ASSERT_EQ(World.routerRemoveWaits.size(), 1u);
    EXPECT_LE(World.routerRemoveWaits[0], 1000u);
    EXPECT_FALSE(World.routerHeld);
}

// The forward lets a client in only when the server's answers leave from the forwarded port.
TEST_F(RouterPortTest, TheSettingSendsFromTheGamePort) {
    // The settings written here hold open_router_port alone and no send_from_game_port line, so
    // the sending socket seen below follows from the router setting.
    StartAsking();
    SendSearchTo(Ip(198, 19, 1, 1));
    // back() on an empty vector is undefined, so this has to stop the test.
    ASSERT_FALSE(World.sent.empty());
    EXPECT_TRUE(World.sent.back().viaReceivingSocket);
}
