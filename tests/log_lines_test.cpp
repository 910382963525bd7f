// tests/log_lines_test.cpp: what the log tells of a game, line by line: the peers a server takes,
// loses, frees and refuses, a client's server falling silent and coming back, and the requests
// with what answered them. The log is a file in the test's directory.
#include <fstream>
#include <sstream>

#include "log/log.h"
#include "tests/bridge_fixture.h"

using LogLinesTest = BridgeTest;

namespace {
const std::uint32_t kLocal = Ip(198, 18, 0, 1);
const std::uint32_t kServer = Ip(198, 18, 0, 2);

// The log's lines without their time stamps.
std::vector<std::string> LogTexts() {
    std::ifstream file("quelmudp.log", std::ios::binary);
    std::vector<std::string> texts;
    for (std::string line; std::getline(file, line);) texts.push_back(line.size() > 24 ? line.substr(24) : line);
    return texts;
}

bool Has(const std::vector<std::string> &texts, const std::string &text) {
    for (const std::string &line : texts)
        if (line == text) return true;
    return false;
}

std::vector<std::uint8_t> ServerFrames(std::uint16_t length) {
    std::vector<std::uint8_t> payload(kPayloadSize, 0x33);
    StoreU16(payload.data(), length);
    return payload;
}

void OpenLog() {
    const char *failure = "";
    ASSERT_EQ(LogOpen("quelmudp.log", &failure), 1) << failure;
}
}  // namespace

TEST_F(LogLinesTest, AServerTellsEachPeerAcceptedSilentHeardAgainFreedAndTheNinthRefused) {
    StartWith({kLocal});
    OpenLog();
    std::uint16_t seq = 1;
    auto serveTick = [&seq] {
        WriteCommand(seq++, CMD_SERVER_FRAME, ServerFrames(64));
        MailboxTick();
    };
    serveTick();
    for (int i = 0; i < 9; ++i) Deliver(0, Ip(198, 18, 0, 10 + i), {PKT_CONNECT, 0});
    for (std::uint16_t i = 0; i < 8; ++i) Deliver(0, Ip(198, 18, 0, 10 + i), ClientFrame(i, 7));  // they play at once
    serveTick();
    Deliver(0, Ip(198, 18, 0, 10), ClientFrame(2, 7));  // the slot of another who plays
    serveTick();
    World.now += kPeerLiveMs + 1;
    serveTick();  // every peer left the live window
    serveTick();
    Deliver(0, Ip(198, 18, 0, 10), ClientFrame(1, 7));
    serveTick();
    World.now += kPeerKeptMs;
    serveTick();
    std::vector<std::string> texts = LogTexts();
    for (const std::string &text : {
             std::string("mode: serving"),
             std::string("server: peer 198.18.0.10 accepted as entry 0 (through 198.18.0.1)"),
             std::string("server: peer 198.18.0.17 accepted as entry 7 (through 198.18.0.1)"),
             std::string("server: peer 198.18.0.18 refused: all 8 entries are taken"),
             std::string("server: peer 198.18.0.10's frames name slot 2, which peer 198.18.0.12 plays in: not stored"),
             std::string("server: peer 198.18.0.12 (entry 2) silent for 10 s: no frames go to it"),
             std::string("server: peer 198.18.0.10 (entry 0) heard again"),
             std::string("server: peer 198.18.0.12 freed: silent for 120 s"),
         }) {
        EXPECT_TRUE(Has(texts, text)) << text;
    }
    int silent = 0;
    for (const std::string &line : texts)
        silent += line == "server: peer 198.18.0.12 (entry 2) silent for 10 s: no frames go to it";
    EXPECT_EQ(silent, 1) << "said once, not at every frame";
}

TEST_F(LogLinesTest, AClientTellsItsServerFallingSilentOnceAndComingBack) {
    StartWith({kLocal});
    OpenLog();
    SetServerLinkForTest(0, kServer);
    std::uint16_t seq = 1;
    auto clientTick = [&seq](bool frame) {
        if (frame) Deliver(0, kServer, std::vector<std::uint8_t>(48, 1));
        WriteCommand(seq++, CMD_CLIENT_FRAME, ClientFrame(1, 2));
        MailboxTick();
    };
    clientTick(true);
    for (int i = 0; i < 100; ++i) clientTick(false);  // 100 ticks of 12 ms: 1.2 s without a frame
    clientTick(true);
    std::vector<std::string> texts = LogTexts();
    int silent = 0;
    for (const std::string &line : texts) silent += line == "client: server 198.18.0.2 silent for more than 1000 ms";
    EXPECT_EQ(silent, 1);
    bool back = false;
    for (const std::string &line : texts)
        back = back || line.rfind("client: server 198.18.0.2 heard again after ", 0) == 0;
    EXPECT_TRUE(back);
}

TEST_F(LogLinesTest, RequestsTellWhatWasSentAndWhatAnsweredOrThatNothingDid) {
    StartWith({kLocal, Ip(198, 18, 1, 1)});
    OpenLog();
    WriteCommand(1, CMD_PING, Address(kServer));
    ReadCommandBlock();
    World.advancePerClockRead = 1;  // the ping's wait sleeps only after a datagram that is no echo
    PingServer();
    World.advancePerClockRead = 0;
    World.afterSend = [] { Deliver(0, kServer, {PKT_SEARCH_REPLY, 0}); };
    SearchServers();
    World.afterSend = nullptr;
    std::vector<std::string> texts = LogTexts();
    EXPECT_TRUE(Has(texts, "ping: to 198.18.0.2, once through each of 2 networks (198.18.0.1, 198.18.1.1)"));
    EXPECT_TRUE(Has(texts, "ping: no answer in 2000 ms"));
    EXPECT_TRUE(Has(texts,
                    "search: broadcast 255.255.255.255, once through each of 2 networks (198.18.0.1, "
                    "198.18.1.1)"));
    bool answered = false;
    for (const std::string &line : texts)
        answered = answered || line.rfind("search: answered by 198.18.0.2 after ", 0) == 0;
    EXPECT_TRUE(answered);
}

// The traffic line comes once a window of a minute has passed, counting each frame in exactly
// one window: what a tick sent before its line belongs to the window the line closes.
TEST_F(LogLinesTest, EachRoleTellsItsTrafficOncePerMinuteCountingEachFrameOnce) {
    struct Case {
        const char *name;
        void (*begin)();
        void (*tick)(std::uint16_t seq);  // one tick of the game's frames, a frame from the other side waiting
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"server",
         [] {
             WriteCommand(1, CMD_SERVER_FRAME, ServerFrames(64));
             MailboxTick();  // opens the window, with no peer yet
             Deliver(0, Ip(198, 18, 0, 10), {PKT_CONNECT, 0});
             Deliver(0, Ip(198, 18, 0, 11), {PKT_CONNECT, 0});
             WriteCommand(2, CMD_SERVER_FRAME, ServerFrames(64));
             MailboxTick();
         },
         [](std::uint16_t seq) {
             Deliver(0, Ip(198, 18, 0, 10), ClientFrame(1, 7));
             Deliver(0, Ip(198, 18, 0, 11), ClientFrame(2, 7));
             WriteCommand(seq, CMD_SERVER_FRAME, ServerFrames(64));
             MailboxTick();
         },
         {"server: in the last 63 s: 16 frames sent, 14 client frames taken; 2 peers",
          "server: in the last 63 s: 14 frames sent, 14 client frames taken; 2 peers"}},
        {"client",
         [] { SetServerLinkForTest(0, kServer); },
         [](std::uint16_t seq) {
             Deliver(0, kServer, std::vector<std::uint8_t>(48, 1));
             WriteCommand(seq, CMD_CLIENT_FRAME, ClientFrame(1, 2));
             MailboxTick();
         },
         {"client: in the last 63 s: 8 frames sent to 198.18.0.2, 8 server frames delivered",
          "client: in the last 63 s: 7 frames sent to 198.18.0.2, 7 server frames delivered"}},
    };
    // From the clock's start, and from half a window before its wrap.
    for (std::uint32_t start : {0u, 0xFFFFFFFFu - 30000u})
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " from " + std::to_string(start));
        ResetBridgeState();
        std::remove("quelmudp.log");
        World.now = start;
        StartWith({kLocal});
        OpenLog();
        c.begin();
        // A tick every 9 s keeps the peers live; the windows close at the 8th and the 15th.
        for (std::uint16_t k = 0; k < 15; ++k) {
            c.tick(static_cast<std::uint16_t>(10 + k));
            World.now += 9000;
        }
        std::vector<std::string> traffic;
        for (const std::string &line : LogTexts())
            if (line.find(": in the last ") != std::string::npos) traffic.push_back(line);
        EXPECT_EQ(traffic, c.lines);
    }
}

// Refusals are one kind of line, whoever asks: the first of a minute is told at once, the rest
// are counted, and the count is told when the minute is over, at the serving's next tick, also
// when no join comes any more.
TEST_F(LogLinesTest, RefusedJoinsAreToldOncePerMinuteWithTheirCount) {
    StartWith({kLocal});
    OpenLog();
    WriteCommand(1, CMD_SERVER_FRAME, ServerFrames(64));
    MailboxTick();
    for (int i = 0; i < 8; ++i) Deliver(0, Ip(198, 18, 0, 10 + i), {PKT_CONNECT, 0});
    for (std::uint16_t i = 0; i < 8; ++i) Deliver(0, Ip(198, 18, 0, 10 + i), ClientFrame(i, 7));
    std::uint16_t seq = 2;
    WriteCommand(seq++, CMD_SERVER_FRAME, ServerFrames(64));
    MailboxTick();
    struct Step {
        std::uint32_t after;  // milliseconds since the step before
        int host;             // the asking client: 198.18.0.<host>; 0: none asks
        int lines18, lines19; // refusal lines for each in the log after this step
        std::vector<std::string> counts;  // the count lines so far
    };
    const std::string held = "server: joins refused, all entries taken: ";
    const Step steps[] = {
        {0, 18, 1, 0, {}},
        {1000, 18, 1, 0, {}},
        {58000, 18, 1, 0, {}},
        {0, 19, 1, 0, {}},
        {1001, 18, 2, 0, {held + "3 more in the last 60 s"}},
        {30000, 18, 2, 0, {held + "3 more in the last 60 s"}},
        {30001, 19, 2, 1, {held + "3 more in the last 60 s", held + "1 more in the last 60 s"}},
        {0, 18, 2, 1, {held + "3 more in the last 60 s", held + "1 more in the last 60 s"}},
        {60001, 0, 2, 1,
         {held + "3 more in the last 60 s", held + "1 more in the last 60 s", held + "1 more in the last 60 s"}},
    };
    for (const Step &step : steps) {
        World.now += step.after;
        for (std::uint16_t i = 0; i < 8; ++i) Deliver(0, Ip(198, 18, 0, 10 + i), ClientFrame(i, 7));  // kept playing
        if (step.host) Deliver(0, Ip(198, 18, 0, step.host), {PKT_CONNECT, 0});
        WriteCommand(seq++, CMD_SERVER_FRAME, ServerFrames(64));
        MailboxTick();
        int said18 = 0, said19 = 0;
        std::vector<std::string> counts;
        for (const std::string &line : LogTexts()) {
            said18 += line == "server: peer 198.18.0.18 refused: all 8 entries are taken";
            said19 += line == "server: peer 198.18.0.19 refused: all 8 entries are taken";
            if (line.rfind(held, 0) == 0) counts.push_back(line);
        }
        SCOPED_TRACE(World.now);
        EXPECT_EQ(said18, step.lines18);
        EXPECT_EQ(said19, step.lines19);
        EXPECT_EQ(counts, step.counts);
    }
}

// Two addresses asking in turn, 10 000 times over ten minutes, while all entries are taken: the
// log gets a handful of lines a minute, and what it held before the flood stays in the file.
TEST_F(LogLinesTest, AFloodOfRefusedJoinsWritesAHandfulOfLinesAMinute) {
    StartWith({kLocal});
    OpenLog();
    LogLine("before the flood");
    WriteCommand(1, CMD_SERVER_FRAME, ServerFrames(64));
    MailboxTick();
    for (int i = 0; i < 8; ++i) Deliver(0, Ip(198, 18, 0, 10 + i), {PKT_CONNECT, 0});
    std::uint16_t seq = 2;
    const std::uint32_t start = World.now;
    for (int join = 0; join < 10000; ++join) {
        // The peers keep playing; a join every 60 ms, one tick of 12 ms each.
        if (join % 5 == 0)
            for (std::uint16_t i = 0; i < 8; ++i) Deliver(0, Ip(198, 18, 0, 10 + i), ClientFrame(i, 7));
        Deliver(0, Ip(198, 18, 0, join % 2 ? 18 : 19), {PKT_CONNECT, 0});
        WriteCommand(seq++, CMD_SERVER_FRAME, ServerFrames(64));
        MailboxTick();
        World.now += 48;
    }
    const std::uint32_t minutes = (World.now - start) / 60000;
    ASSERT_EQ(minutes, 10u);
    std::vector<std::string> texts = LogTexts();
    EXPECT_EQ(texts.front(), "before the flood");
    int refusals = 0;
    for (const std::string &line : texts) refusals += line.find("refused") != std::string::npos;
    std::printf("[ measured ] 10 000 refused joins in %u minutes: %d refusal lines, %zu lines in all\n",
                static_cast<unsigned>(minutes), refusals, texts.size());
    EXPECT_LE(refusals, 2 * static_cast<int>(minutes) + 2);
    EXPECT_LE(texts.size(), 4 * minutes + 20) << "a handful a minute, beside the peers' own lines";
}
