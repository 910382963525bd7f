// tests/log_test.cpp: the log's lines (stamp, text, line end, the cut), its rotation, and how it
// fails: at opening, on a write, and when the full file cannot be set aside.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "log/log.h"
#include "tests/bridge_fixture.h"

namespace {
// Reads in binary, so a "\r\n" comes back as the two bytes that are in the file. A missing file
// gives an empty string, the same as an empty file; Exists tells the two apart.
std::string FileText(const std::string &name) {
    std::ifstream file(name, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// True for a directory as well as for a file, since it asks merely whether stat succeeds.
bool Exists(const std::string &name) {
    struct stat status;
    return stat(name.c_str(), &status) == 0;
}

// The names in the current directory, sorted.
std::vector<std::string> DirectoryNames() {
    std::vector<std::string> names;
    DIR *directory = opendir(".");
    while (dirent *entry = readdir(directory)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(directory);
    // readdir gives the names in no set order, so they are sorted before a test compares them with
    // a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

constexpr char kStamp[] = "2026-12-16 14:42:50.123 ";  // the fake clock's time, as stamped
// sizeof also counts the terminating zero: 25 bytes less 1 leaves the 24 characters that stand
// before each text, the space after the milliseconds included.
constexpr std::size_t kStampLength = sizeof kStamp - 1;
}  // namespace

using LogTest = BridgeTest;

TEST_F(LogTest, ALineIsTheLocalTimeStampTheTextAndOneLineEndAppendedToWhatWasThere) {
    struct Case {
        LocalTime time;
        const char *lineEnd;
        const char *stamp;
    };
    // The small numbers check the zero padding (month 1 becomes 01, 6 ms becomes 006), and the
    // last case passes a leap second through as 60.
    const Case cases[] = {
        {{2026, 12, 16, 14, 42, 50, 123}, "\n", "2026-12-16 14:42:50.123 "},
        {{2027, 1, 2, 3, 4, 5, 6}, "\n", "2027-01-02 03:04:05.006 "},
        {{2030, 10, 9, 0, 0, 0, 0}, "\r\n", "2030-10-09 00:00:00.000 "},
        {{1999, 12, 31, 23, 59, 60, 999}, "\r\n", "1999-12-31 23:59:60.999 "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.stamp);
        ResetBridgeState();
        std::remove("quelmudp.log");
        // The temporary stream is destroyed at the end of the statement, so its bytes are in the
        // file before LogOpen opens it.
        std::ofstream("quelmudp.log", std::ios::binary) << "kept\n";
        World.localTime = c.time;
        World.lineEnd = c.lineEnd;
        const char *failure = nullptr;
        ASSERT_EQ(LogOpen("quelmudp.log", &failure), 1);
        EXPECT_EQ(LogEnabled(), 1);
        LogLine("joined %s as slot %d", "198.18.0.2", 3);
        // An empty text still makes a line: the stamp followed directly by the line end.
        LogLine("%s", "");
        LogClose();
        EXPECT_EQ(LogEnabled(), 0);
        EXPECT_EQ(FileText("quelmudp.log"),
                  std::string("kept\n") + c.stamp + "joined 198.18.0.2 as slot 3" + c.lineEnd + c.stamp + c.lineEnd);
    }
}

TEST_F(LogTest, ALineLongerThanTheBufferIsCutAndStillEndsWithItsLineEnd) {
    for (const char *lineEnd : {"\n", "\r\n"}) {
        // The text's share of kLogLineSize once the 24 stamp characters and the line end are taken
        // off, so "\r\n" leaves one character less than "\n". No byte is set aside for a
        // terminating zero.
        std::size_t room = kLogLineSize - kStampLength - std::strlen(lineEnd);
        // Lengths on both sides of the cut: room fills the line exactly, and room + 1 must lose
        // just its last character.
        for (std::size_t textLength : {room - 1, room, room + 1, std::size_t{4000}}) {
            SCOPED_TRACE(testing::Message() << std::strlen(lineEnd) << "-byte line end, text " << textLength);
            ResetBridgeState();
            std::remove("cut.log");
            World.lineEnd = lineEnd;
            const char *failure = nullptr;
            ASSERT_EQ(LogOpen("cut.log", &failure), 1);
            std::string text;
            for (std::size_t i = 0; i < textLength; ++i) text += static_cast<char>('a' + i % 26);
            LogLine("%s", text.c_str());
            // The second line shows that the cut one was properly ended and that nothing of the
            // long text is left over before the next stamp.
            LogLine("next");
            LogClose();
            std::string kept = text.substr(0, std::min(textLength, room));
            EXPECT_EQ(FileText("cut.log"), kStamp + kept + lineEnd + kStamp + "next" + lineEnd);
            EXPECT_LE(kStampLength + kept.size() + std::strlen(lineEnd), std::size_t{kLogLineSize});
        }
    }
}

// A player name or a game's text with a line break in it must not forge a line of its own.
TEST_F(LogTest, ControlCharactersInTheTextCannotBreakTheLine) {
    const char *failure = nullptr;
    ASSERT_EQ(LogOpen("quelmudp.log", &failure), 1);
    LogLine("name %s end", "a\nb\r\033]0;c\x7f\td");
    LogClose();
    EXPECT_EQ(FileText("quelmudp.log"), std::string(kStamp) + "name a?b??]0;c??d end\n");
}

TEST_F(LogTest, RotationAtTheSizeLimitKeepsExactlyOneOlderFile) {
    // Every line is 31 bytes; the limit holds four of them.
    constexpr std::size_t kLine = kStampLength + 6 + 1;
    constexpr std::uint32_t kLimit = 4 * kLine;
    struct Case {
        const char *name;
        std::size_t existing;  // bytes in the log before it is opened
        bool olderFile;        // a quelmudp.log.1 from an earlier run
        int lines;
        std::vector<int> inLog;    // the numbers of the lines in quelmudp.log
        std::vector<int> inOlder;  // and in quelmudp.log.1 (-1: the existing bytes)
    };
    const std::vector<Case> cases = {
        {"below the limit", 0, false, 3, {1, 2, 3}, {}},
        {"reaching it exactly", 0, false, 4, {1, 2, 3, 4}, {}},
        {"one line over", 0, false, 5, {5}, {1, 2, 3, 4}},
        {"twice over", 0, false, 9, {9}, {5, 6, 7, 8}},
        {"twice over, with an older file from before", 0, true, 9, {9}, {5, 6, 7, 8}},
        {"what was there counts", 100, false, 1, {1}, {-1}},
        {"what was there plus a line fits", kLimit - kLine, false, 2, {2}, {-1, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ResetBridgeState();
        // Both names must go, or an older file left by the case before would turn up in this
        // case's directory listing.
        for (const char *name : {"quelmudp.log", "quelmudp.log.1"}) std::remove(name);
        std::string existing(c.existing, 'x');
        if (!existing.empty()) existing.back() = '\n';
        if (c.existing) std::ofstream("quelmudp.log", std::ios::binary) << existing;
        if (c.olderFile) std::ofstream("quelmudp.log.1", std::ios::binary) << "from before\n";
        // The small limit has to be in place before the first line is written, since each write is
        // measured against it.
        SetLogRotationSize(kLimit);
        const char *failure = nullptr;
        ASSERT_EQ(LogOpen("quelmudp.log", &failure), 1);
        for (int i = 1; i <= c.lines; ++i) LogLine("%06d", i);
        LogClose();
        // Builds a file's expected content from line numbers; -1 stands for the whole block of
        // existing bytes, which carries no stamp.
        auto expected = [&](const std::vector<int> &numbers) {
            std::string text;
            for (int n : numbers) {
                char line[16];
                std::snprintf(line, sizeof line, "%06d\n", n);
                text += n < 0 ? existing : kStamp + std::string(line);
            }
            return text;
        };
        EXPECT_EQ(FileText("quelmudp.log"), expected(c.inLog));
        // Listed in sorted order, as DirectoryNames returns them: "quelmudp.log" comes before the
        // longer name that begins with it.
        std::vector<std::string> files = {"quelmudp.log"};
        if (!c.inOlder.empty()) {
            EXPECT_EQ(FileText("quelmudp.log.1"), expected(c.inOlder));
            files.push_back("quelmudp.log.1");
        } else if (c.olderFile) {
            files.push_back("quelmudp.log.1");
        }
        EXPECT_EQ(DirectoryNames(), files) << "nothing but the log and one older file";
        EXPECT_LE(FileText("quelmudp.log").size(), std::size_t{kLimit});
    }
}

// The real bound, not a test's: a log starts its next file past 1 MiB, not at a round million.
TEST_F(LogTest, TheLogIsSetAsideOnlyPastOneMebibyte) {
    constexpr std::size_t kLine = kStampLength + 6 + 1;
    // 1048576 - 31 is 1048545, so the first line brings the log to exactly 1048576 bytes and the
    // second is the one that sets it aside.
    constexpr off_t kExisting = 1048576 - kLine;  // one line short of the bound
    // truncate needs a file that exists, so an empty one is created and closed first.
    std::ofstream("quelmudp.log", std::ios::binary).close();
    ASSERT_EQ(truncate("quelmudp.log", kExisting), 0);  // sparse: nothing written but the size
    const char *failure = nullptr;
    ASSERT_EQ(LogOpen("quelmudp.log", &failure), 1);
    LogLine("%06d", 1);
    EXPECT_FALSE(Exists("quelmudp.log.1")) << "a log of exactly 1 MiB is kept whole";
    LogLine("%06d", 2);
    LogClose();
    EXPECT_TRUE(Exists("quelmudp.log.1")) << "the next line would take it past 1 MiB";
    EXPECT_EQ(FileText("quelmudp.log"), std::string(kStamp) + "000002\n");
}

TEST_F(LogTest, OpeningFailsWithThePlatformsWordsAndTheLogStaysOff) {
    ASSERT_EQ(mkdir("logs", 0777), 0);
    std::string longName(300, 'n');
    struct Case {
        std::string name;
        std::string failure;
    };
    const std::vector<Case> cases = {
        {"missing/quelmudp.log", "No such file or directory"},
        {"logs", "Is a directory"},
        {longName, "the name is too long"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.failure);
        ResetBridgeState();
        const char *failure = nullptr;
        EXPECT_EQ(LogOpen(c.name.c_str(), &failure), 0);
        ASSERT_NE(failure, nullptr);
        EXPECT_EQ(std::string(failure), c.failure);
        EXPECT_EQ(LogEnabled(), 0);
        LogLine("lost");
        LogClose();
        EXPECT_EQ(TakeLogNotice(), nullptr) << "a log that never opened has not stopped";
        EXPECT_EQ(DirectoryNames(), std::vector<std::string>{"logs"});
    }
}

TEST_F(LogTest, DashWritesToStandardErrorNeverRotatedNorClosed) {
    // Flushed first, so that text already buffered for standard error does not end up in the
    // captured file.
    std::fflush(stderr);
    int savedError = dup(STDERR_FILENO);
    ASSERT_GE(savedError, 0);
    int capture = open("captured", O_WRONLY | O_CREAT | O_TRUNC, 0666);
    ASSERT_GE(capture, 0);
    ASSERT_EQ(dup2(capture, STDERR_FILENO), STDERR_FILENO);
    // Descriptor 2 now refers to the file by itself, so the extra descriptor can go without ending
    // the capture.
    close(capture);

    // Each line is 31 bytes, so a log kept in a file would be set aside at the second line (62
    // bytes). Here all three must stay together.
    SetLogRotationSize(40);  // a little more than one line
    const char *failure = nullptr;
    int opened = LogOpen("-", &failure);
    for (int i = 1; i <= 3; ++i) LogLine("line %d", i);
    LogClose();
    // Has to be asked before the dup2 below, which would open descriptor 2 again and hide that
    // LogClose had closed it.
    int stillOpen = fcntl(STDERR_FILENO, F_GETFD) != -1;
    dup2(savedError, STDERR_FILENO);
    close(savedError);

    // The results are checked after standard error is restored, because an assertion that left the
    // test earlier would leave it redirected for the tests that follow.
    EXPECT_EQ(opened, 1);
    EXPECT_TRUE(stillOpen) << "closing the log leaves standard error open";
    EXPECT_EQ(FileText("captured"), std::string(kStamp) + "line 1\n" + kStamp + "line 2\n" + kStamp + "line 3\n");
    EXPECT_EQ(DirectoryNames(), std::vector<std::string>{"captured"}) << "no file named - nor -.1";
}

TEST_F(LogTest, AFailedWriteTurnsTheLogOffAndSaysSoOnce) {
    const char *failure = nullptr;
    ASSERT_EQ(LogOpen("/dev/full", &failure), 1);
    EXPECT_EQ(LogEnabled(), 1);
    for (int i = 0; i < 3; ++i) LogLine("line %d", i);
    EXPECT_EQ(LogEnabled(), 0);
    const char *stop = TakeLogNotice();
    ASSERT_NE(stop, nullptr);
    EXPECT_EQ(std::string(stop), "Log /dev/full: No space left on device; logging stopped");
    EXPECT_EQ(TakeLogNotice(), nullptr) << "said once";
    EXPECT_TRUE(World.errorLines.empty()) << "the log shows nothing itself: its caller does";

    // A log opened afterwards writes again.
    ASSERT_EQ(LogOpen("quelmudp.log", &failure), 1);
    LogLine("again");
    LogClose();
    EXPECT_EQ(FileText("quelmudp.log"), std::string(kStamp) + "again\n");
    EXPECT_EQ(TakeLogNotice(), nullptr);
}

// A full log that cannot be set aside (another program holds the .1) is written on and set
// aside as soon as it can be, said once each time; it stops before the file and the .1 hold more
// than three times the rotation size together, also when the .1 is a file that was set aside
// late, larger than the rotation size.
TEST_F(LogTest, AFullLogThatCannotBeSetAsideGoesOnWithinItsBound) {
    auto line = [](int n) { return std::string(kStamp) + std::to_string(n) + "\n"; };
    const std::size_t kLine = kStampLength + 2;
    const std::size_t kRotation = 2 * kLine;
    const char kCannot[] = "Log quelmudp.log: renaming it to quelmudp.log.1: Is a directory";
    const std::string writingOn = std::string(kCannot) + "; writing on in the same file";
    const std::string stopped = std::string(kCannot) + "; logging stopped";
    struct Case {
        const char *name;
        int lines;
        int freedBefore;      // the .1 can be replaced from this line on (0: never)
        int heldAgainBefore;  // and is held again from this one (0: never)
        std::string logged;
        std::string setAside;  // what quelmudp.log.1 holds once freed, before any new hold
        int enabled;
        std::vector<std::string> told;
    };
    const Case cases[] = {
        {"the .1 stays held", 5, 0, 0, line(1) + line(2) + line(3) + line(4), "", 0, {writingOn, stopped}},
        {"the .1 is let go", 5, 4, 0, line(4) + line(5), line(1) + line(2) + line(3), 1, {writingOn}},
        // The .1 now holds one and a half rotations, so the file may hold only one and a half.
        {"the .1 is let go, then held again", 8, 4, 6, line(4) + line(5) + line(6), line(1) + line(2) + line(3), 0,
         {writingOn, writingOn, stopped}},
    };
    auto hold = [] {
        std::remove("quelmudp.log.1");
        ASSERT_EQ(mkdir("quelmudp.log.1", 0777), 0);
        std::ofstream("quelmudp.log.1/inside") << "x";
    };
    auto letGo = [] {
        std::remove("quelmudp.log.1/inside");
        std::remove("quelmudp.log.1");
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ResetLog();
        std::remove("quelmudp.log");
        letGo();
        hold();
        SetLogRotationSize(static_cast<std::uint32_t>(kRotation));
        const char *failure = nullptr;
        ASSERT_EQ(LogOpen("quelmudp.log", &failure), 1);
        std::vector<std::string> told;
        std::string setAside;
        for (int i = 1; i <= c.lines; ++i) {
            if (i == c.freedBefore) letGo();
            if (i == c.heldAgainBefore) {
                setAside = FileText("quelmudp.log.1");
                hold();
            }
            LogLine("%d", i);
            if (const char *notice = TakeLogNotice()) told.push_back(notice);
        }
        EXPECT_EQ(told, c.told);
        EXPECT_EQ(LogEnabled(), c.enabled);
        LogClose();
        const std::string logged = FileText("quelmudp.log");
        EXPECT_EQ(logged, c.logged);
        if (c.freedBefore && !c.heldAgainBefore) setAside = FileText("quelmudp.log.1");
        EXPECT_EQ(setAside, c.setAside);
        if (!c.freedBefore || c.heldAgainBefore) {
            EXPECT_TRUE(Exists("quelmudp.log.1/inside"));
        }
        EXPECT_LE(logged.size() + setAside.size(), 3 * kRotation) << "the file and the .1 together";
    }
    letGo();
}

// Standard error into a pipe nobody reads takes no line without waiting: the lines are dropped
// rather than waited for, the player is told once, and the count is written as soon as a line
// gets through again, whole, however long the count and the line end.
TEST_F(LogTest, LinesStandardErrorHasNoRoomForAreDroppedAndCounted) {
    struct Case {
        std::uint32_t dropped;
        const char *lineEnd;
        const char *count;
    };
    const Case cases[] = {
        {1, "\n", "1 line"},
        {3, "\n", "3 lines"},
        // The longest count and line end: the count's line once came out cut past 79 bytes.
        {1000000, "\r\n", "1000000 lines"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.count);
        ResetBridgeState();
        World.lineEnd = c.lineEnd;
        const char *failure = nullptr;
        std::fflush(stderr);
        int saved = dup(STDERR_FILENO);
        int capture = open("captured", O_WRONLY | O_CREAT | O_TRUNC, 0666);
        ASSERT_EQ(dup2(capture, STDERR_FILENO), STDERR_FILENO);
        close(capture);
        ASSERT_EQ(LogOpen("-", &failure), 1);
        LogLine("before");
        World.appendsDropped = c.dropped;
        std::vector<std::string> told;
        for (std::uint32_t i = 1; i <= c.dropped; ++i) {
            LogLine("lost %u", i);
            if (const char *notice = TakeLogNotice()) told.push_back(notice);
        }
        LogLine("after");
        LogLine("later");
        LogClose();
        dup2(saved, STDERR_FILENO);
        close(saved);
        EXPECT_EQ(told,
                  std::vector<std::string>{"Log standard error: no room; lines are dropped until it takes them again"});
        const std::string end = c.lineEnd;
        EXPECT_EQ(FileText("captured"), kStamp + std::string("before") + end + kStamp + "log: " + c.count +
                                            " dropped: standard error had no room" + end + kStamp + "after" + end +
                                            kStamp + "later" + end)
            << "the count is told once";
    }
}

// The main thread's closing line comes after the worker was ended, which may be in the middle
// of its own line: the later line is left out rather than written over the one being written.
TEST_F(LogTest, ALineAskedForWhileAnotherIsBeingWrittenIsLeftOut) {
    const char *failure = nullptr;
    ASSERT_EQ(LogOpen("quelmudp.log", &failure), 1);
    World.whileAppending = [] { LogLine("closed: the window was closed"); };
    LogLine("the worker's own line");
    LogLine("later");
    LogClose();
    EXPECT_EQ(FileText("quelmudp.log"), std::string(kStamp) + "the worker's own line\n" + kStamp + "later\n");
}

// A kind of line that strangers can make come in floods: its burst is written, the rest of the
// minute is counted, and the count is written once the minute is over, by its next line or by
// the role's tick; a minute without held lines writes no count. Also across the clock's wrap.
TEST_F(LogTest, ARepeatedKindWritesItsBurstAMinuteThenItsCount) {
    struct Step {
        std::uint32_t after;  // milliseconds since the step before
        int lines;            // lines of the kind, "line N" numbered on from the step before
        bool close;           // then the role's tick closes a minute that is over
    };
    struct Case {
        const char *name;
        std::uint32_t burst;
        std::vector<Step> steps;
        std::vector<std::string> texts;
    };
    const std::vector<Case> cases = {
        {"a burst of two, five lines, the tick after the minute", 2, {{0, 5, false}, {60001, 0, true}},
         {"line 1", "line 2", "kind: 3 more in the last 60 s"}},
        {"just within the minute nothing is closed", 2, {{0, 5, false}, {60000, 0, true}}, {"line 1", "line 2"}},
        {"the next line closes the minute before it is written", 1,
         {{0, 3, false}, {30000, 1, false}, {30001, 1, false}},
         {"line 1", "kind: 3 more in the last 60 s", "line 5"}},
        {"a minute within its burst writes no count", 3, {{0, 3, false}, {60001, 1, true}},
         {"line 1", "line 2", "line 3", "line 4"}},
        {"a flood over three minutes", 1, {{0, 1000, false}, {60001, 1000, false}, {60001, 1000, true}, {60001, 0, true}},
         {"line 1", "kind: 999 more in the last 60 s", "line 1001", "kind: 999 more in the last 60 s", "line 2001",
          "kind: 999 more in the last 60 s"}},
    };
    // The second start is 30001 ms before the 32-bit clock returns to 0: 60001 ms later it reads
    // 30000, and the unsigned difference is still 60001.
    for (std::uint32_t start : {5000u, 0xFFFFFFFFu - 30000u}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            SCOPED_TRACE(start);
            ResetBridgeState();
            std::remove("repeat.log");
            World.now = start;
            const char *failure = nullptr;
            ASSERT_EQ(LogOpen("repeat.log", &failure), 1);
            // A fresh record for each case, with its last four fields at zero, so no count or
            // minute carries over from the case before.
            LogRepeat kind = {"kind", c.burst, 0, 0, 0, 0};
            int n = 0;
            for (const Step &step : c.steps) {
                World.now += step.after;
                // n also goes up for lines that are held, so the numbers in the log show which
                // ones were left out.
                for (int i = 0; i < step.lines; ++i) LogRepeated(&kind, "line %d", ++n);
                if (step.close) LogRepeatClose(&kind);
            }
            LogClose();
            std::string expected;
            // The stamp stays the same although World.now moves on: it comes from World.localTime,
            // which this test leaves alone.
            for (const std::string &text : c.texts) expected += kStamp + text + "\n";
            EXPECT_EQ(FileText("repeat.log"), expected);
        }
    }
}
