// tests/worker_test.cpp: the start-up sequence, the game's command line, and which commands
// the poll loop carries out and when.
#include <sys/stat.h>

#include <cstdio>

#include "log/log.h"
#include "tests/bridge_fixture.h"

using WorkerTest = BridgeTest;

// Each address differs from the others in its third octet, so an expected line or list entry can
// be rebuilt from its index: entry 2 is 198.18.2.1. With n = 0 the list is empty.
static std::vector<std::uint32_t> Addresses(int n) {
    std::vector<std::uint32_t> list;
    for (int i = 0; i < n; ++i) list.push_back(Ip(198, 18, i, 1));
    return list;
}

// Runs the start-up with 1, 2, 8 and 9 host addresses and checks the drawn lines and the event
// block against the same count. The pair {9, 8} shows the limit: a ninth address gets neither a
// status line nor an entry in the list.
TEST_F(WorkerTest, StartUpStatusLinesByAddressCount) {
    struct Case {
        int addresses;
        int expectedAdapters;
    };
    for (Case c : {Case{1, 1}, Case{2, 2}, Case{8, 8}, Case{9, 8}}) {
        SCOPED_TRACE(c.addresses);
        // The cases share one test body, so the state is reset here and the mailbox closed at the
        // end of the pass; otherwise lines and events of one case would show up in the next.
        ResetBridgeState();
        World.hostAddresses = Addresses(c.addresses);
        World.hostName = "lanhost";
        BridgeOpen();
        // World.now is the fixture's clock, which makes the start-up's waiting exact: the check
        // asks for 1500 ms to the millisecond, whatever the number of addresses.
        std::uint32_t startedAt = World.now;
        ASSERT_EQ(StartBridge(), 1);
        EXPECT_EQ(World.now - startedAt, 1500u);
        std::vector<std::string> expected = {"Start WinSock: Ok.", "Local host name : lanhost"};
        for (int i = 0; i < c.expectedAdapters; ++i)
            expected.push_back("Local IP address: 198.18." + std::to_string(i) + ".1");
        expected.push_back("----------------------------");
        expected.push_back("Running QUELM...");
        EXPECT_EQ(World.statusLines, expected);
        MailboxBlock event = FileEvent();
        // The address list stands in the block under seq 0, so a reader that only watches for a
        // change from 0 would not notice it; it has to look at the block itself.
        EXPECT_EQ(event.seq, 0);
        EXPECT_EQ(event.code, EVT_ADDRESSES);
        ASSERT_EQ(LoadU32(event.payload), static_cast<std::uint32_t>(c.expectedAdapters));
        for (int i = 0; i < c.expectedAdapters; ++i)
            EXPECT_EQ(LoadAddress(event.payload + AddressListEntryOffset(i)), Ip(198, 18, i, 1));
        CloseMailbox();
    }
}

TEST_F(WorkerTest, EachStartUpFailureShowsItsMessageAndTheAddressesAreReportedAnyway) {
    struct Case {
        const char *name;
        void (*arrange)();
        int launches;
        std::vector<std::string> lines;
        std::vector<std::string> boxes;
        int beeps;
    };
    const std::vector<Case> cases = {
        {"socket library not started",
         [] {
             World.startFails = true;
             World.startFailureText = "Underlying network subsystem is not ready for network communication.";
         },
         1, {"Local host name : ", "----------------------------", "Running QUELM..."},
         {"Underlying network subsystem is not ready for network communication."}, 1},
        {"no host name", [] { World.hostNameFails = true; }, 1,
         {"Local host name : ", "----------------------------", "Running QUELM..."}, {"Can't get host name"}, 0},
        {"no address", [] { World.hostAddresses.clear(); }, 1,
         {"Local host name : h", "----------------------------", "Running QUELM..."}, {"Can't get IP address"}, 0},
        {"socket not made", [] { World.createFailsAt = 3; }, 1,
         {"Local host name : h", "Local IP address: 198.18.0.1", "Local IP address: 198.18.1.1",
          "----------------------------", "Running QUELM..."},
         {"Error creating sockets."}, 0},
        {"broadcast refused", [] { World.broadcastFailsAt = 0; }, 1,
         {"Local host name : h", "Local IP address: 198.18.0.1", "Local IP address: 198.18.1.1",
          "----------------------------", "Running QUELM..."},
         {"Error set broadcast option."}, 0},
        {"bind fails", [] { World.bindFailsAt = 1; }, 0, {"Start WinSock: Fail."}, {"Error binding sockets."}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ResetBridgeState();
        World.hostAddresses = Addresses(2);
        World.hostName = "h";
        c.arrange();
        BridgeOpen();
        if (StartBridge()) LaunchGame();
        EXPECT_EQ(static_cast<int>(World.launched.size()), c.launches);
        EXPECT_EQ(World.statusLines, c.lines);
        EXPECT_EQ(World.errorBoxes, c.boxes);
        EXPECT_EQ(World.beeps, c.beeps);
        EXPECT_EQ(FileEvent().code, EVT_ADDRESSES) << "the addresses are reported whatever failed";
        CloseMailbox();
    }
}

TEST_F(WorkerTest, LongHostNameIsCutToTheLineBuffer) {
    World.hostAddresses = Addresses(1);
    // The label "Local host name : " takes 18 characters, so the whole line would need 18 + 127 =
    // 145. The expected line keeps 109 of the name: 18 + 109 = 127 characters, with one more byte
    // for the closing zero.
    World.hostName = std::string(127, 'n');
    BridgeOpen();
    ASSERT_EQ(StartBridge(), 1);
    EXPECT_EQ(World.statusLines[1], "Local host name : " + std::string(109, 'n'));
}

TEST_F(WorkerTest, FailedLaunchDrawsOneErrorLineCutToTheLineBuffer) {
    const std::string label = "Error starting QUELM: ";
    // One byte goes to the closing zero and 22 to the label; what is left is the longest reason
    // that is drawn whole. The rows with room and room + 1 characters stand on either side of that
    // edge.
    const std::size_t room = kStatusLineSize - 1 - label.size();
    struct Case {
        const char *name;
        bool fails;
        std::string reason;
        std::vector<std::string> errorLines;
    };
    const std::vector<Case> cases = {
        {"started", false, "", {}},
        {"missing", true, "No such file or directory", {label + "No such file or directory"}},
        {"reason that just fits", true, std::string(room, 'r'), {label + std::string(room, 'r')}},
        {"reason one too long", true, std::string(room + 1, 's'), {label + std::string(room, 's')}},
        {"reason far too long", true, std::string(300, 't'), {label + std::string(room, 't')}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ResetBridgeState();
        // The check for empty statusLines further down relies on StartWith leaving none of the
        // start-up's own lines recorded.
        StartWith({Ip(198, 18, 0, 1)});
        World.launchFails = c.fails;
        World.launchFailureText = c.reason;
        LaunchGame();
        // World records the attempt, so the count is 1 for a launch that fails as well.
        EXPECT_EQ(World.launched.size(), 1u);
        EXPECT_EQ(World.errorLines, c.errorLines);
        EXPECT_TRUE(World.statusLines.empty()) << "the failure is an error line, not a plain one";
        EXPECT_TRUE(World.errorBoxes.empty()) << "no box holds the worker: it goes on polling";
        CloseMailbox();
    }
}

// A game that dies at its start (Wine without wine32, a launcher that fails) is never seen by
// the player: the worker tells it on the terminal and in the log, once, at the next address
// check. One that played a while is only logged; one that runs, or never started, is not told.
TEST_F(WorkerTest, AGameThatEndsByItselfSoonAfterItsLaunchIsToldOnce) {
    struct Case {
        const char *name;
        bool launchFails;
        std::int64_t endsAfterMs;  // -1: it keeps running
        std::string how;
        std::vector<std::string> errorLines;
        std::string logged;  // what the log's line says after its time stamp, or "" for no game line
    };
    const std::string early = "QUELM ended by itself (exit status 3)";
    const std::string killed = "QUELM ended by itself (signal 9, Killed)";
    const std::vector<Case> cases = {
        {"exits at once with status 3", false, 0, "exit status 3", {early}, "game: " + early},
        {"killed by a signal just inside the bound", false, kGameEarlyEndMs - 1000, "signal 9, Killed", {killed},
         "game: " + killed},
        {"ends after the bound", false, kGameEarlyEndMs + 1000, "exit status 0", {},
         "game: ended by itself after 31 s (exit status 0)"},
        {"keeps running", false, -1, "", {}, ""},
        {"never started", true, 0, "exit status 3", {"Error starting QUELM: No such file or directory"}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ResetBridgeState();
        std::remove("game.log");
        std::FILE *file = std::fopen("quelmudp.ini", "w");
        ASSERT_NE(file, nullptr);
        std::fputs("[log]\nfile = game.log\n", file);
        std::fclose(file);
        World.hostAddresses = Addresses(1);
        World.launchFails = c.launchFails;
        World.launchFailureText = "No such file or directory";
        BridgeOpen();
        ASSERT_EQ(StartBridge(), 1);
        LaunchGame();
        std::uint32_t launchedAt = World.now;
        if (c.endsAfterMs >= 0) {
            while (World.now - launchedAt < static_cast<std::uint32_t>(c.endsAfterMs)) PollTick();
            World.gameEnded = c.how;
        }
        for (int tick = 0; tick < 3 * (kTicksBetweenAddressChecks + 1); ++tick) PollTick();
        EXPECT_EQ(World.errorLines, c.errorLines);
        EXPECT_EQ(World.gameEndAsks > 0, !c.launchFails) << "asked at the address checks, only for a started game";
        World.gameEnded = c.how;  // a second end is never asked for once one was taken
        for (int tick = 0; tick < 2 * (kTicksBetweenAddressChecks + 1); ++tick) PollTick();
        EXPECT_EQ(World.errorLines, c.errorLines) << "told once";
        BridgeClose();
        std::vector<std::string> gameLines;
        std::FILE *log = std::fopen("game.log", "r");
        ASSERT_NE(log, nullptr);
        char line[kLogLineSize];
        while (std::fgets(line, sizeof line, log)) {
            const char *said = std::strstr(line, "game: ");
            if (said && !std::strstr(said, "game: started") && !std::strstr(said, "Error starting"))
                gameLines.push_back(std::string(said, std::strcspn(said, "\r\n")));
        }
        std::fclose(log);
        EXPECT_EQ(gameLines, c.logged.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.logged});
    }
}

// The log cannot show anything itself: when it stops, the worker says so, once, as an error
// line, whether it stopped during the start-up or in a tick.
TEST_F(WorkerTest, TheWorkerSaysOnceThatTheLogStopped) {
    struct Case {
        const char *name;
        const char *settings;
        bool stopInATick;  // the set-aside file is blocked after the start-up
        std::vector<std::string> lines;  // as the panel's width splits it
    };
    const Case cases[] = {
        {"a full disk at the first line", "[log]\nfile = /dev/full\n", false,
         {"Log /dev/full: No space left on", "  device; logging stopped"}},
        {"a full log that cannot be set aside", "[log]\nfile = quelmudp.log\n", true,
         {"Log quelmudp.log: renaming it to", "  quelmudp.log.1: Is a directory;", "  logging stopped"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ResetBridgeState();
        std::remove("quelmudp.log");
        rmdir("quelmudp.log.1");
        std::FILE *file = std::fopen("quelmudp.ini", "w");
        ASSERT_NE(file, nullptr);
        std::fputs(c.settings, file);
        std::fclose(file);
        World.hostAddresses = Addresses(1);
        BridgeOpen();
        ASSERT_EQ(StartBridge(), 1);
        if (c.stopInATick) {
            EXPECT_TRUE(World.errorLines.empty());
            ASSERT_EQ(mkdir("quelmudp.log.1", 0755), 0);
            SetLogRotationSize(1);
            WriteCommand(1, CMD_SEARCH);
            MailboxTick();
        }
        EXPECT_EQ(World.errorLines, c.lines);
        for (int i = 0; i < 3; ++i) MailboxTick();
        EXPECT_EQ(World.errorLines.size(), c.lines.size()) << "said once";
        CloseMailbox();
    }
}

// An argument is passed on when it starts with a dash, whatever its position: "-self" in first
// place is kept, while "plain" and the value "5" are dropped. The fixed part ends in a space and
// each argument brings its own, hence the double space before the first one.
TEST_F(WorkerTest, GameGetsEveryDashArgumentThatFitsTheCommandLine) {
    struct Case {
        std::vector<std::string> arguments;
        std::string commandLine;
    };
    const std::string fixed = "quelm.exe -tcpip -tcprate20 ";
    const std::vector<Case> cases = {
        {{"quelmudp"}, fixed},
        {{"quelmudp", "-x", "-y", "5"}, fixed + " -x -y"},
        {{"-self", "plain", "-a"}, fixed + " -self -a"},
        {{"quelmudp", "-serve", "value", "-join=198.18.0.1"}, fixed + " -serve -join=198.18.0.1"},
        // 28 + 1 + 200 = 229 fits; the next one would pass 255 and is left out whole; a short one after it fits.
        {{"q", "-" + std::string(199, 'a'), "-" + std::string(30, 'b'), "-c"},
         fixed + " -" + std::string(199, 'a') + " -c"},
        {{"q", "-" + std::string(300, 'z')}, fixed},
    };
    for (const Case &c : cases) {
        SetProgramArguments(c.arguments);
        char line[kCommandLineSize];
        BuildGameCommandLine(line, kCommandLineSize);
        EXPECT_EQ(std::string(line), c.commandLine);
        // The length must stay below the buffer size, not merely reach it, so that the closing
        // zero has its place.
        EXPECT_LT(std::strlen(line), static_cast<std::size_t>(kCommandLineSize));
    }
}

// What the loop did on one tick, seen from outside: the titles a handler set, and which
// receive step ran: pings wait on the socket; the server's step echoes them, the client's
// step takes them silently, and with neither they stay queued. Nine of them, so that one is
// left after the drain that entering server mode makes.
struct Step {
    std::uint16_t seq;
    std::uint16_t code;
    std::vector<std::string> titles;
    char reception;  // 'S' server, 'C' client, '-' none, '?' not looked at (a search drains)
};

// Two rules are checked side by side: a changed seq runs the command's handler once, while the
// code standing in the block selects the receive step on every tick, even if its handler did not
// run.
TEST_F(WorkerTest, DispatchFollowsSequenceWordAndReceptionFollowsCode) {
    const std::string server = kTitleServer, client = kTitleClient, idle = kTitleIdle, search = kTitleSearch;
    struct Case {
        const char *name;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        {"first command with seq 0 is not run, but its reception is",
         {{0, CMD_SERVER_FRAME, {}, 'S'}, {0, CMD_CLIENT_FRAME, {}, 'C'}}},
        {"new seq runs once; reception every tick while the code stays",
         {{1, CMD_SERVER_FRAME, {server}, 'S'}, {1, CMD_SERVER_FRAME, {}, 'S'}, {1, CMD_SERVER_FRAME, {}, 'S'}}},
        {"same seq with another code: nothing runs, reception follows the code",
         {{1, CMD_SERVER_FRAME, {server}, 'S'}, {1, CMD_CLIENT_FRAME, {}, 'C'}, {1, 4, {}, '-'}}},
        {"unknown codes start nothing and end reception",
         {{1, CMD_SERVER_FRAME, {server}, 'S'}, {2, 4, {}, '-'}, {3, 256, {}, '-'}, {4, 0, {}, '-'}}},
        {"any change of seq counts, also 65535 to 0",
         {{65535, CMD_CLIENT_FRAME, {client}, 'C'}, {0, CMD_SERVER_FRAME, {server}, 'S'}}},
        {"idle leaves server mode once; idle in idle changes nothing",
         {{1, CMD_SERVER_FRAME, {server}, 'S'}, {2, CMD_IDLE, {idle}, '-'}, {3, CMD_IDLE, {}, '-'}}},
        {"idle in idle keeps a search's title", {{1, CMD_SEARCH, {search}, '?'}, {2, CMD_IDLE, {}, '-'}}},
        {"client to server and back switches titles each time",
         {{1, CMD_CLIENT_FRAME, {client}, 'C'}, {2, CMD_SERVER_FRAME, {server}, 'S'},
          {3, CMD_CLIENT_FRAME, {client}, 'C'}, {4, CMD_CLIENT_FRAME, {}, 'C'}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ResetBridgeState();
        StartWith({Ip(198, 18, 0, 1)});
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step &step = c.steps[i];
            SCOPED_TRACE(i);
            // Byte 0 is 0: a client frame sends nothing and a server frame has no peer to go to.
            WriteCommand(step.seq, step.code, {0, 0});
            // Titles and sent packets are cleared before each step, so that what is found
            // afterwards comes from this one tick.
            World.titles.clear();
            World.sent.clear();
            // A step without reception leaves its nine pings queued. Left there, they would add to
            // the next step's nine and could make a working receive step look as if it had not
            // run.
            DrainAdapterSockets();
            // On entering server mode the drain takes eight, and the ninth is echoed and shows as
            // 'S'. With eight pings nothing would be left to echo, and the step would be read as
            // 'C'.
            for (int ping = 0; ping < 9; ++ping) Deliver(0, Ip(198, 18, 0, 2), {PKT_PING, 0});
            MailboxTick();
            std::vector<std::string> titles;
            // The ping reply title belongs to the receive step, not to a command's handler, so it
            // is left out of the comparison.
            for (const std::string &title : World.titles)
                if (title != kTitleReplyPing) titles.push_back(title);
            EXPECT_EQ(titles, step.titles);
            // The queue is looked at first, since an empty sent list alone cannot tell the
            // client's silent step from no reception at all.
            char reception = Waiting(0) ? '-' : (World.sent.empty() ? 'C' : 'S');
            if (step.reception != '?') {
                EXPECT_EQ(reception, step.reception);
            }
        }
        CloseMailbox();
    }
}

// The mailbox holds one command, so the second write replaces the first before the tick reads it,
// and the search leaves no title. This is why a writer has to space its commands.
TEST_F(WorkerTest, TwoCommandsBetweenReadsOnlyTheLaterRuns) {
    StartWith({Ip(198, 18, 0, 1)});
    WriteCommand(1, CMD_SEARCH);
    WriteCommand(2, CMD_CLIENT_FRAME, std::vector<std::uint8_t>(64, 0));
    MailboxTick();
    EXPECT_EQ(World.titles, std::vector<std::string>{kTitleClient});
}

TEST_F(WorkerTest, EveryThirtyThirdTickChecksAddressesInsteadOfReading) {
    StartWith({Ip(198, 18, 0, 1)});
    // Fixes the starting point of the count; without it, the tick that makes the address check
    // would depend on what ran before.
    SetTicksSinceAddressCheck(0);
    for (int i = 0; i < 32; ++i) PollTick();
    // Written just before the checking tick, to show that the command is delayed and not lost: its
    // seq is still new to the bridge one tick later.
    WriteCommand(1, CMD_CLIENT_FRAME, std::vector<std::uint8_t>(64, 0));
    PollTick();  // the 33rd: the address check
    EXPECT_TRUE(World.titles.empty());
    EXPECT_EQ(TicksSinceAddressCheck(), 0);
    PollTick();  // the command is seen on the next tick
    EXPECT_EQ(World.titles, std::vector<std::string>{kTitleClient});
}

TEST_F(WorkerTest, TickSleepsTwelveMilliseconds) {
    StartWith({Ip(198, 18, 0, 1)});
    std::uint32_t before = World.now;
    MailboxTick();
    // No command is waiting, so all the time that passes on the fixture's clock is the tick's
    // sleep.
    EXPECT_EQ(World.now - before, kTickSleepMs);
}
