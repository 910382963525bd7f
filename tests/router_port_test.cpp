// tests/router_port_test.cpp: open_router_port: when the worker asks the home router for the
// forward, what it shows of the answer, the renewal before the lease ends, and the removal at close.
#include <fstream>

#include "net/datagrams.h"
#include "settings/settings.h"
#include "tests/bridge_fixture.h"

using RouterPortTest = BridgeTest;

static RouterOutcome Outcome(int result, const char *publicAddress = "", const char *holder = "",
                             const char *reason = "") {
    RouterOutcome outcome{};
    outcome.result = result;
    std::snprintf(outcome.publicAddress, sizeof outcome.publicAddress, "%s", publicAddress);
    std::snprintf(outcome.holder, sizeof outcome.holder, "%s", holder);
    std::snprintf(outcome.reason, sizeof outcome.reason, "%s", reason);
    return outcome;
}

// Replaces the whole file. The stream closes when the function returns, so the text is on disk
// before the caller opens the bridge.
static void WriteSettings(const char *text) {
    std::ofstream file(kSettingsFileName, std::ios::binary);
    file << text;
}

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

// Keeps order and repeats, so a line shown twice is seen as two. rfind with position 0 matches at
// the start of the line only.
static std::vector<std::string> RouterLines() {
    std::vector<std::string> lines;
    for (const std::string &line : World.statusLines)
        if (line.rfind("Router:", 0) == 0) lines.push_back(line);
    return lines;
}

TEST_F(RouterPortTest, EachAnswerOfTheRouterHasItsStatusLine) {
    struct Case {
        RouterOutcome outcome;
        const char *line;
    } cases[] = {
        {Outcome(ROUTER_FORWARDED, "203.0.113.7"), "Router: UDP 28000 forwarded, public address 203.0.113.7"},
        {Outcome(ROUTER_FORWARDED), "Router: UDP 28000 forwarded; the router did not tell its public address"},
        {Outcome(ROUTER_NO_ANSWER), "Router: no UPnP or NAT-PMP answer"},
        {Outcome(ROUTER_TAKEN, "", "192.168.1.23"), "Router: port 28000 is forwarded to 192.168.1.23 already"},
        {Outcome(ROUTER_TAKEN), "Router: port 28000 is forwarded to another host already"},
        {Outcome(ROUTER_FAILED, "", "", "UPnP AddPortMapping refused: Action Failed"),
         "Router: UPnP AddPortMapping refused: Action Failed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        // The fixture is set up once for the whole test, not for each case. The comparison below
        // wants exactly one router line, so what the case before left has to be gone.
        ResetBridgeState();
        World.routerOutcomes = {c.outcome};
        StartAsking();
        ThroughAddressCheck();
        EXPECT_EQ(RouterLines(), std::vector<std::string>{c.line});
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
    World.routerOutcomes = {Outcome(ROUTER_FORWARDED, "203.0.113.7")};
    World.routerMs = 5000;
    std::uint32_t startedAt = World.now;
    StartAsking();
    // The same 1500 ms that a start without a settings file takes, though the answer here needs
    // 5000.
    EXPECT_EQ(World.now - startedAt, 1500u) << "the start-up waits for no router";
    ASSERT_EQ(World.routerAskedAt.size(), 1u);
    ThroughAddressCheck();
    EXPECT_TRUE(RouterLines().empty()) << "no line before the router answers";
    while (World.now - World.routerAskedAt[0] < 5000) ThroughAddressCheck();
    // The loop above may stop right as the 5000 ms are over; this pass gives the bridge its chance
    // to pick up the answer.
    ThroughAddressCheck();
    EXPECT_EQ(RouterLines(), std::vector<std::string>{"Router: UDP 28000 forwarded, public address 203.0.113.7"});
}

TEST_F(RouterPortTest, TheForwardIsRenewedAtHalfItsLeaseAndAChangeIsShown) {
    // One outcome for each ask, in order: the first forward, the renewal with the same answer, and
    // the renewal that finds the port taken.
    World.routerOutcomes = {Outcome(ROUTER_FORWARDED, "203.0.113.7"), Outcome(ROUTER_FORWARDED, "203.0.113.7"),
                            Outcome(ROUTER_TAKEN, "", "198.18.5.9")};
    StartAsking();
    ThroughAddressCheck();
    ASSERT_EQ(World.routerLeases, std::vector<std::uint32_t>{3600});
    const std::uint32_t half = 1800 * 1000u;
    // One second short of the 1,800,000 ms. The time counts from the ask, not from the moment the
    // answer came.
    World.now = World.routerAskedAt[0] + half - 1000;
    ThroughAddressCheck();
    EXPECT_EQ(World.routerAskedAt.size(), 1u) << "renewed before half the lease";
    World.now = World.routerAskedAt[0] + half;
    ThroughAddressCheck();
    ASSERT_EQ(World.routerAskedAt.size(), 2u) << "not renewed at half the lease";
    // The pass before sent the renewal; this one lets its answer arrive, so the count below would
    // show a repeated line.
    ThroughAddressCheck();
    EXPECT_EQ(RouterLines().size(), 1u) << "the same answer is not shown again";
    // Counted from the second ask: each renewal starts a new term.
    World.now = World.routerAskedAt[1] + half;
    ThroughAddressCheck();
    ThroughAddressCheck();
    EXPECT_EQ(World.routerAskedAt.size(), 3u);
    EXPECT_EQ(RouterLines().back(), "Router: port 28000 is forwarded to 198.18.5.9 already");
    for (std::uint32_t lease : World.routerLeases) EXPECT_EQ(lease, 3600u);
}

TEST_F(RouterPortTest, ARebuildOfTheSocketsAsksAgain) {
    World.routerOutcomes = {Outcome(ROUTER_NO_ANSWER), Outcome(ROUTER_FORWARDED, "203.0.113.7")};
    StartAsking();
    ThroughAddressCheck();
    // Losing every address keeps the old sockets; only the address coming back rebuilds them, and
    // with them comes the new ask. It does not wait for a renewal time.
    World.hostAddresses = {};
    ThroughAddressCheck();
    EXPECT_EQ(World.routerAskedAt.size(), 1u) << "asked while the sockets were kept";
    World.hostAddresses = {Ip(198, 18, 0, 1)};
    ThroughAddressCheck();
    ASSERT_EQ(World.routerAskedAt.size(), 2u) << "not asked after the rebuild";
    ThroughAddressCheck();
    EXPECT_EQ(RouterLines(), (std::vector<std::string>{"Router: no UPnP or NAT-PMP answer",
                                                       "Router: UDP 28000 forwarded, public address 203.0.113.7"}));
}

TEST_F(RouterPortTest, TheCloseRemovesTheForwardWithinASecond) {
    World.routerOutcomes = {Outcome(ROUTER_FORWARDED, "203.0.113.7")};
    StartAsking();
    ThroughAddressCheck();
    // Without this check the last expectation would also hold for a forward that never existed.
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
