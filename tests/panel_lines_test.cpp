// tests/panel_lines_test.cpp: every line a settings file brings to the panel (its messages, the
// log's, the search hosts', the router's) fits the panel's width, loses no word, and leaves the
// start-up's own lines as they are.
#include "log/log.h"
#include "settings/settings.h"
#include "tests/bridge_fixture.h"

using PanelLinesTest = BridgeTest;

// `text` without its spaces and the log's "; " joins: what is left reads the same whether the
// panel put a part on a line of its own, broke it at a space, or broke a long word.
static std::string Letters(const std::string &text) {
    std::string letters;
    for (char c : text)
        if (c != ' ' && c != ';' && c != '\n') letters += c;
    return letters;
}

static void ExpectEveryLineFits(const std::vector<std::string> &lines) {
    for (const std::string &line : lines) {
        EXPECT_LE(line.size(), static_cast<std::size_t>(kStatusLineWidth)) << "wider than the panel: " << line;
        EXPECT_FALSE(line.empty()) << "an empty line takes a row";
        EXPECT_NE(line.back(), ' ') << "[" << line << "]";
    }
}

static std::vector<std::string> LogLines() {
    LogClose();
    std::ifstream log("quelmudp.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(log, line);) lines.push_back(line.size() > 24 ? line.substr(24) : line);
    return lines;
}

// A settings file that brings every kind of line at its longest: problems naming long keys and
// values, a log whose file cannot be opened, search hosts with long names that resolve, do not
// or are not looked up in time, and a router that refuses at length.
TEST_F(PanelLinesTest, EverySettingsBornLineFitsThePanelAndKeepsItsWords) {
    const std::string longName = "alice-and-bobs-gaming-pc.living-room.home.example.net";
    const std::string longerName(70, 'x');
    World.names[longName] = Ip(198, 18, 9, 9);
    World.lookupFailures["nowhere-near.example.org"] = "Temporary failure in name resolution";
    World.neverAnswered = {"silent.example.com"};
    const RouterOutcome outcomes[] = {
        Outcome(ROUTER_FAILED, "", "",
                "UPnP AddPortMapping refused: ConflictWithOtherMechanisms (the router's firewall is on)"),
        Outcome(ROUTER_TAKEN, "", "192.168.100.123", ""),
        Outcome(ROUTER_FORWARDED, "100.127.255.254", "", ""),
        Outcome(ROUTER_FORWARDED, "192.0.0.170", "", ""),
        Outcome(ROUTER_FORWARDED, "192.88.99.255", "", ""),
        Outcome(ROUTER_FORWARDED, "223.255.255.254", "", ""),
        Outcome(ROUTER_FORWARDED, "", "", ""),
        Outcome(ROUTER_NO_ANSWER, "", "", "no UPnP or NAT-PMP answer"),
    };
    for (const RouterOutcome &outcome : outcomes) {
        SCOPED_TRACE(outcome.result);
        ResetBridgeState();
        World.names[longName] = Ip(198, 18, 9, 9);
        World.lookupFailures["nowhere-near.example.org"] = "Temporary failure in name resolution";
        World.neverAnswered = {"silent.example.com"};
        World.routerOutcomes = {outcome};
        std::remove("quelmudp.log");
        World.hostAddresses = {Ip(198, 18, 0, 1)};
        WriteSettings(
            "[network]\nopen_router_port = yes\nsend_from_game_ports = yes\n"
            "[log]\nfile = quelmudp.log\n"
            "[search]\nhosts = " +
            longName + ", nowhere-near.example.org, silent.example.com, " + longerName +
            "\n"
            "[a-section-with-a-name-long-enough-to-need-two-lines]\n");
        BridgeOpen();
        ASSERT_EQ(StartBridge(), 1);
        for (int i = 0; i <= kTicksBetweenAddressChecks; ++i) PollTick();
        std::vector<std::string> expectedStart = {"Start WinSock: Ok.", "Local host name : testhost",
                                                  "Local IP address: 198.18.0.1", "----------------------------",
                                                  "Running QUELM..."};
        ASSERT_GE(World.statusLines.size(), expectedStart.size());
        EXPECT_EQ(std::vector<std::string>(World.statusLines.begin(), World.statusLines.begin() + 5), expectedStart)
            << "the start-up's own lines are as they always were";
        std::vector<std::string> drawn(World.statusLines.begin() + 5, World.statusLines.end());
        drawn.insert(drawn.end(), World.errorLines.begin(), World.errorLines.end());
        ExpectEveryLineFits(drawn);
        // Every line the log has from the settings, the search list and the router is on the
        // panel letter for letter: a word cut at the panel's edge would be lost to the player.
        std::string panel;
        for (const std::string &line : drawn) panel += line + "\n";
        std::string panelLetters = Letters(panel);
        int compared = 0;
        for (const std::string &line : LogLines()) {
            if (line.rfind("quelmudp.ini", 0) != 0 && line.rfind("Search host:", 0) != 0 &&
                line.rfind("Router:", 0) != 0)
                continue;
            ++compared;
            EXPECT_NE(panelLetters.find(Letters(line)), std::string::npos)
                << "not on the panel whole: " << line << "\npanel:\n"
                << panel;
        }
        EXPECT_GE(compared, 6) << "settings messages, four search hosts and the router";
        CloseMailbox();
    }
}

// The width breaks at a space where there is one, and where a single word is longer than the
// line (a long file name in a message), at the line's end, so that the word reads on.
TEST_F(PanelLinesTest, ALongWordIsBrokenAtTheLineEndAndReadsOnBelow) {
    const std::string path = "/home/player/games/quelm/the-logs-of-every-game-we-ever-played/quelmudp.log";
    WriteSettings("[log]\nfile = " + path + "\n");
    World.hostAddresses = {Ip(198, 18, 0, 1)};
    BridgeOpen();
    ASSERT_EQ(StartBridge(), 1);
    ASSERT_FALSE(World.errorLines.empty());
    ExpectEveryLineFits(World.errorLines);
    std::string glued;
    for (const std::string &line : World.errorLines) glued += line.substr(line.find_first_not_of(' '));
    EXPECT_NE(glued.find(path), std::string::npos) << "the file name reads whole across the lines";
    EXPECT_EQ(World.errorLines[0].rfind("quelmudp.ini: log /home/", 0), 0u) << World.errorLines[0];
}
