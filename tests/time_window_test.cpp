// tests/time_window_test.cpp: waits and windows on the 32-bit millisecond clock, at their edges
// and across the clock's wrap, where every log, role and worker window relies on them.
#include <gtest/gtest.h>

#include <cstdint>

#include "platform/time_window.h"

// A window opened at `openedAt` and asked about `later` ms after: it runs through its whole
// length and is over only past it, wherever the clock stands, the wrap included.
TEST(TimeWindowTest, RunsThroughItsLengthAndIsOverPastItAcrossTheWrap) {
    const std::uint32_t kLength = 1000;
    struct Case {
        const char *name;
        std::uint32_t openedAt;
        std::uint32_t later;
        bool over;
    };
    const Case cases[] = {
        {"at its opening", 5000, 0, false},
        {"at its length", 5000, kLength, false},
        {"a millisecond past it", 5000, kLength + 1, true},
        {"long past it", 5000, 50 * kLength, true},
        {"opened before the wrap, asked at its length after it", 0xFFFFFF00u, kLength, false},
        {"opened before the wrap, past it after it", 0xFFFFFF00u, kLength + 1, true},
        {"opened at the clock's last millisecond, past it", 0xFFFFFFFFu, kLength + 1, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint32_t now = c.openedAt + c.later;
        TimeWindow window{};
        OpenWindow(&window, c.openedAt);
        EXPECT_EQ(WindowOver(window, kLength, now), c.over);
        EXPECT_EQ(WindowRuns(window, kLength, now), !c.over);
        EXPECT_EQ(WaitPassed(c.openedAt, kLength, now), c.over);
        EXPECT_EQ(WindowSeconds(window, now), c.later / 1000);
    }
}

// A window never opened (all zero, as every user's reset leaves it) neither runs nor is over,
// so its user opens it at its own first event rather than counting from the clock's zero.
TEST(TimeWindowTest, AWindowNeverOpenedNeitherRunsNorIsOver) {
    const TimeWindow closed{};
    for (std::uint32_t now : {0u, 500u, 1001u, 0xFFFFFFFFu}) {
        EXPECT_FALSE(WindowRuns(closed, 1000, now)) << now;
        EXPECT_FALSE(WindowOver(closed, 1000, now)) << now;
    }
}
