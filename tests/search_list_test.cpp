// tests/search_list_test.cpp: the hosts that every search also asks by unicast, and the names
// among them, looked up without ever holding the worker longer than a search.
#include <fstream>

#include "log/log.h"

#include "net/search_list.h"
#include "settings/settings.h"
#include "tests/bridge_fixture.h"

using SearchListTest = BridgeTest;

namespace {
const std::uint32_t kLocal = Ip(198, 18, 0, 1);
const std::uint32_t kListed = Ip(198, 19, 1, 1);
const std::uint32_t kServerHome = Ip(198, 19, 1, 2);

// Goes the way of the real setting: text, parser, list, lookup. The Settings are static so that
// the array handed to SetSearchList outlives this call.
void UseList(const std::string &hosts) {
    static Settings settings;
    std::string text = "[search]\nhosts = " + hosts + "\n";
    // The static object still holds the hosts of an earlier call.
    settings = Settings{};
    ParseSettings(text.data(), static_cast<int>(text.size()), &settings);
    // A list with a mistake in it would otherwise quietly test fewer hosts than it names.
    ASSERT_EQ(settings.messageCount, 0);
    SetSearchList(settings.searchHosts, settings.searchHostCount);
    LookUpSearchList(0);
}

// Where each search datagram went: "*" for a broadcast, else the listed host's address.
std::vector<std::uint32_t> SearchDestinations() {
    // A broadcast appears as kBroadcastAddress. The order of sending is kept, and datagrams other
    // than the two bytes of a search are passed over.
    std::vector<std::uint32_t> destinations;
    for (const FakeSentDatagram &sent : World.sent)
        if (sent.datagram.bytes == std::vector<std::uint8_t>{PKT_SEARCH, 0}) destinations.push_back(sent.datagram.peer);
    return destinations;
}

void ReplyFromServerHome() { Deliver(0, kServerHome, {PKT_SEARCH_REPLY, 0}); }
}  // namespace

TEST_F(SearchListTest, ASearchAsksEveryListedHostAfterItsBroadcastsAndAnyOfThemMayAnswer) {
    // Two local addresses, hence the two broadcasts expected below. "nowhere" gets no entry in
    // World.names and so no datagram.
    StartWith({kLocal, Ip(198, 18, 1, 1)});
    World.names["serverhome"] = kServerHome;
    UseList("198.19.1.1, serverhome, nowhere");
    // Has to be planned before the search, since SearchServers does its waiting inside the call
    // and the reply must fall into that wait.
    At(World.now + 50, ReplyFromServerHome);
    SearchServers();
    EXPECT_EQ(SearchDestinations(), (std::vector<std::uint32_t>{kBroadcastAddress, kBroadcastAddress, kListed,
                                                                kServerHome}));
    // Index 2 is the first datagram after the two broadcasts.
    EXPECT_FALSE(World.sent[2].viaBroadcastSocket) << "a listed host is asked by the routing table's choice";
    EXPECT_EQ(FileEvent().code, EVT_FOUND);
    EXPECT_EQ(LoadAddress(FileEvent().payload), kServerHome);
}

TEST_F(SearchListTest, ANameResolvedDuringTheSearchIsAskedThenAndOneNeverResolvedIsLeftOutInTime) {
    StartWith({kLocal});
    World.names["late"] = kServerHome;
    World.lookupMs = 100;
    World.neverAnswered = {"silent"};
    // The name that never answers stands first, so a lookup that went strictly one after the other
    // would keep "late" from being asked.
    UseList("silent, late");
    std::uint32_t start = World.now;
    SearchServers();
    EXPECT_EQ(SearchDestinations(), (std::vector<std::uint32_t>{kBroadcastAddress, kServerHome}));
    // The wait runs in steps of sleep, so it may end up to one step past its limit.
    EXPECT_LE(World.now - start, kSearchWaitMs + kWaitStepSleepMs) << "no lookup holds the search";
    EXPECT_EQ(FileEvent().seq, 0) << "no answer, no event";

    // The next search asks the late name at once, and still not the silent one.
    World.sent.clear();
    SearchServers();
    EXPECT_EQ(SearchDestinations(), (std::vector<std::uint32_t>{kBroadcastAddress, kServerHome}));
}

TEST_F(SearchListTest, NamesAreLookedUpAgainAfterTheNetworkChanged) {
    StartWith({kLocal});
    World.names["serverhome"] = kServerHome;
    UseList("serverhome");
    SearchServers();
    // lookupsAsked only grows here, so the test compares counts instead of looking for an empty
    // list.
    std::size_t asked = World.lookupsAsked.size();
    SearchServers();
    EXPECT_EQ(World.lookupsAsked.size(), asked) << "a resolved name is not asked again while nothing changed";

    // The address has to go and come back: its return is what rebuilds the adapters, and the
    // ASSERT below makes sure that it happened before the lookups are judged.
    World.hostAddresses = {};
    CheckAddressChange();
    World.hostAddresses = {kLocal};
    CheckAddressChange();
    ASSERT_EQ(AdapterRebuilds(), 1);
    World.names["serverhome"] = kListed;  // the VPN that came up gave the name another address
    World.sent.clear();
    SearchServers();
    EXPECT_EQ(World.lookupsAsked.size(), asked + 1);
    // kServerHome here would mean that the address from before the change was still in use.
    EXPECT_EQ(SearchDestinations(), (std::vector<std::uint32_t>{kBroadcastAddress, kListed}));
}

TEST_F(SearchListTest, TheLogTellsEachLeftOutNameWithItsOwnReasonOnceUntilItHasResolvedAgain) {
    StartWith({kLocal});
    const char *failure = "";
    ASSERT_EQ(LogOpen("quelmudp.log", &failure), 1) << failure;
    World.lookupFailures = {{"serverhome", "no such host"}, {"gone", "no answer from the name server"}};
    UseList("serverhome, gone");
    // Reads the log from its start at each call while it is still open, so a line must have
    // reached the file by the time the search returns. What stands before "search: " is cut off; a
    // "left out" line without that text would make substr throw.
    auto leftOut = [] {
        std::vector<std::string> said;
        std::ifstream file("quelmudp.log", std::ios::binary);
        for (std::string line; std::getline(file, line);)
            if (line.find("left out") != std::string::npos) said.push_back(line.substr(line.find("search: ")));
        return said;
    };
    const std::vector<std::string> firstSearch = {"search: listed host serverhome left out: no such host",
                                                  "search: listed host gone left out: no answer from the name server"};
    SearchServers();
    EXPECT_EQ(leftOut(), firstSearch);
    SearchServers();
    EXPECT_EQ(leftOut(), firstSearch) << "once, not at every search";

    // The failure set above stays in place; the entry in names goes before it, and once it is
    // erased the failure shows again.
    World.names["serverhome"] = kServerHome;
    SearchServers();
    // Proves that the name did resolve in between, which is what allows its reason to be told a
    // second time.
    ASSERT_EQ(SearchDestinations().back(), kServerHome);
    World.hostAddresses = {};
    CheckAddressChange();
    World.hostAddresses = {kLocal};
    CheckAddressChange();
    World.names.erase("serverhome");  // after the network changed, the name no longer resolves
    SearchServers();
    std::vector<std::string> again = firstSearch;
    // Only serverhome is added. "gone" never resolved, so even the network change does not bring
    // its line back.
    again.push_back("search: listed host serverhome left out: no such host");
    EXPECT_EQ(leftOut(), again) << "told again once it had resolved in between";
}

TEST_F(SearchListTest, StartUpShowsWhatTheSettingsSaidAndWhatEachNameBecame) {
    {
        std::ofstream file(kSettingsFileName, std::ios::binary);
        file << "[search]\nhosts = 198.19.1.1, serverhome, nowhere, silent\nhots = x\n";
    }
    World.hostAddresses = {kLocal};
    World.hostName = "lanhost";
    World.names["serverhome"] = kServerHome;
    World.neverAnswered = {"silent"};
    BridgeOpen();
    std::uint32_t startedAt = World.now;
    ASSERT_EQ(StartBridge(), 1);
    EXPECT_EQ(World.now - startedAt, 1500u + kSearchWaitMs + kWaitStepSleepMs)
        << "a name that does not resolve in time costs the start-up at most a search's wait";
    const std::vector<std::string> expected = {
        "Start WinSock: Ok.",
        "Local host name : lanhost",
        "Local IP address: 198.18.0.1",
        "----------------------------",
        "Running QUELM...",
        "Search host: 198.19.1.1",
        "Search host: serverhome is",
        "  198.19.1.2",
        "Search host: nowhere not found (Name",
        "  or service not known)",
        "Search host: silent not looked up",
        "  yet",
    };
    EXPECT_EQ(World.statusLines, expected) << "each line split to the panel's width";
    EXPECT_EQ(World.errorLines, (std::vector<std::string>{"quelmudp.ini line 3: unknown key", "  \"hots\"; did you mean hosts?"}));
}

TEST_F(SearchListTest, WithoutASettingsFileTheStartUpIsAsEver) {
    World.hostAddresses = {kLocal};
    BridgeOpen();
    std::uint32_t startedAt = World.now;
    ASSERT_EQ(StartBridge(), 1);
    EXPECT_EQ(World.now - startedAt, 1500u);
    EXPECT_EQ(World.statusLines.size(), 5u);
    EXPECT_TRUE(World.errorLines.empty());
    // With no list there is nothing to look up, so the start-up asks for no name at all.
    EXPECT_TRUE(World.lookupsAsked.empty());
}
