// tests/outside_text_test.cpp: text from outside the bridge (a router's answer, a host name, a
// lookup's error, a settings value) reaches the panel, the log and quelmctl's output with its
// control characters shown as marks, and a router's "address" that is none is not claimed.
#include <sstream>

#include "bridge/router_lines.h"
#include "log/log.h"
#include "log/outside_text.h"
#include "tests/bridge_fixture.h"
#include "tools/result.h"

namespace {
struct Hostile {
    const char *text;
    const char *shown;
};
// What a device or a file could send, and what each output shows of it.
const Hostile kHostileTexts[] = {
    {"\x1b]0;owned\x07\x1b[2J", "?]0;owned??[2J"},     // set the title, clear the screen
    {"1.2.3.4\r\nRouter: forged", "1.2.3.4??Router: forged"},  // a line of its own
    {"a\177b\10c", "a?b?c"},                                 // DEL and backspace
    {"\2332J", "?2J"},                                       // the one-byte CSI (0x9B)
    {"\302\2332J", "??2J"},                                  // the CSI written in UTF-8
    {"\x85\x90\x9d\x9f", "????"},                            // more C1: NEL, DCS, OSC, APC
    {"J\xc3\xb6rg \xc4\x85 \xe2\x82\xac \xe6\x97\xa5", "J\xc3\xb6rg \xc4\x85 \xe2\x82\xac \xe6\x97\xa5"},  // UTF-8 letters
    {"\xe2\x82", "\xe2?"},                                   // a letter cut short: its C1-range byte is marked
    {"plain-host.example.org", "plain-host.example.org"},
};

bool HasControl(const std::string &text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f || (c >= 0x80 && c <= 0x9f)) return true;
    return false;
}

std::string FileText(const std::string &name) {
    std::ifstream file(name, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}
}  // namespace

TEST(OutsideText, EveryControlCharacterBecomesAMarkAndLettersStay) {
    for (const Hostile &c : kHostileTexts) {
        SCOPED_TRACE(c.text);
        std::string text = c.text;
        MakeOutsideTextSafe(text.data(), text.size());
        EXPECT_EQ(text, c.shown);
    }
    std::string everyC0;
    for (int c = 1; c < 0x20; ++c) everyC0 += static_cast<char>(c);
    MakeOutsideTextSafe(everyC0.data());
    EXPECT_EQ(everyC0, std::string(0x1f, kControlMark));
    std::string everyC1;
    for (int c = 0x80; c <= 0x9f; ++c) everyC1 += static_cast<char>(c);
    MakeOutsideTextSafe(everyC1.data());
    EXPECT_EQ(everyC1, std::string(0x20, kControlMark));
}

using OutsideTextTest = BridgeTest;

TEST_F(OutsideTextTest, TheLogWritesOutsideTextWithMarks) {
    const char *failure = nullptr;
    ASSERT_EQ(LogOpen("quelmudp.log", &failure), 1);
    for (const Hostile &c : kHostileTexts) LogLine("router: %s", c.text);
    LogClose();
    std::istringstream lines(FileText("quelmudp.log"));
    std::string line;
    for (const Hostile &c : kHostileTexts) {
        SCOPED_TRACE(c.text);
        ASSERT_TRUE(std::getline(lines, line));
        EXPECT_EQ(line.substr(line.find("router: ")), std::string("router: ") + c.shown);
    }
}

// Each of the router's three texts, hostile, on the panel and in the log; a public address that
// is not an address is refused, never shown as the one to tell friends.
TEST_F(OutsideTextTest, TheRoutersWordsAreDrawnAndLoggedWithoutControlsAndAJunkAddressIsNotClaimed) {
    const char *attack = "\x1b]0;owned\x07\x1b[2J";
    const RouterOutcome outcomes[] = {
        Outcome(ROUTER_FORWARDED, attack),
        Outcome(ROUTER_FORWARDED, "9.9.9.9\nforged"),
        Outcome(ROUTER_TAKEN, "", attack),
        Outcome(ROUTER_FAILED, "", "", attack),
    };
    for (const RouterOutcome &outcome : outcomes) {
        SCOPED_TRACE(outcome.result);
        ResetBridgeState();
        World.routerOutcomes = {outcome};
        WriteSettings("[network]\nopen_router_port = yes\n[log]\nfile = quelmudp.log\n");
        World.hostAddresses = {Ip(198, 18, 0, 1)};
        BridgeOpen();
        ASSERT_EQ(StartBridge(), 1);
        for (int i = 0; i <= kTicksBetweenAddressChecks; ++i) PollTick();
        LogClose();
        std::istringstream log(FileText("quelmudp.log"));
        for (std::string line; std::getline(log, line);) EXPECT_FALSE(HasControl(line)) << line;
        bool routerLine = false;
        for (const std::string &line : World.statusLines) {
            EXPECT_FALSE(HasControl(line)) << line;
            EXPECT_EQ(line.find("forged"), std::string::npos) << "a line break of the router's starts no line";
            routerLine = routerLine || line.rfind(kRouterLineStart, 0) == 0;
        }
        EXPECT_TRUE(routerLine);
        if (outcome.result != ROUTER_FORWARDED) continue;
        EXPECT_EQ(World.statusLines.back(), kPublicAddressNotAnAddress);
    }
}

// A host name and a name server's failure as the search list's lines show them, and a settings
// value quoted in the file's message (the file's C0 controls make a line "not text" already;
// C1 bytes pass as UTF-8's and are quoted).
TEST_F(OutsideTextTest, HostNamesLookupErrorsAndSettingsValuesReachThePanelWithoutControls) {
    World.lookupFailures["nowhere.example.org"] = "\x1b]0;owned\x07\x1b[2J";
    World.hostAddresses = {Ip(198, 18, 0, 1)};
    WriteSettings("[log]\nfile = quelmudp.log\n[search]\nhosts = nowhere.example.org\n"
                  "[network]\nopen_router_port = \2332J\302\233x\n");
    BridgeOpen();
    ASSERT_EQ(StartBridge(), 1);
    LogClose();
    bool quoted = false, failure = false;
    std::vector<std::string> drawn = World.statusLines;
    drawn.insert(drawn.end(), World.errorLines.begin(), World.errorLines.end());
    for (const std::string &line : drawn) {
        EXPECT_FALSE(HasControl(line)) << line;
        quoted = quoted || line.find("\"?2J??x\"") != std::string::npos;
        failure = failure || line.find("?]0;owned??[2J") != std::string::npos;
    }
    EXPECT_TRUE(quoted) << "the settings value is quoted, with marks";
    EXPECT_TRUE(failure) << "the lookup's failure is shown, with marks";
    std::istringstream log(FileText("quelmudp.log"));
    for (std::string line; std::getline(log, line);) EXPECT_FALSE(HasControl(line)) << line;
}

// quelmctl's sentences print the same texts (router, settings, the log's lines): marks there too.
TEST(OutsideTextTool, QuelmctlsSentencesPrintOutsideTextWithMarks) {
    for (const Hostile &c : kHostileTexts) {
        SCOPED_TRACE(c.text);
        Result result;
        Begin(&result, "router");
        Text(&result, "outside_address", c.text);
        Sentence(&result, "outside address: {outside_address}");
        char printed[256] = {};
        std::FILE *out = fmemopen(printed, sizeof printed - 1, "w");
        ASSERT_NE(out, nullptr);
        ShowResult(result, 0, out);
        std::fclose(out);
        EXPECT_EQ(std::string(printed), std::string("outside address: ") + c.shown + "\n");
    }
}
