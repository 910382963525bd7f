// tests/posix_platform_test.cpp: the Linux platform layer itself, where a unit test can show
// what it promises: sleeps that last as long as asked, on the worker and off it.
#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <cstdint>

#include "platform/platform.h"

namespace {
std::uint64_t MonotonicMs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
}

constexpr std::uint32_t kSleeps[] = {12, 999, 1000, 1500};
std::uint64_t SleptOnWorker[std::size(kSleeps)];
std::atomic<int> WorkerDone;

void SleepOnWorker() {
    for (std::size_t i = 0; i < std::size(kSleeps); ++i) {
        std::uint64_t before = MonotonicMs();
        PlatformSleep(kSleeps[i]);
        SleptOnWorker[i] = MonotonicMs() - before;
    }
    WorkerDone.store(1);
    PlatformExitWorker(0);
}
}  // namespace

// The start-up waits (200, 300 and 1000 ms before the game starts) and every tick depend on
// this: a sleep that carries whole seconds wrongly would end at once.
TEST(PosixPlatform, SleepsLastAtLeastAsLongAsAskedOnTheWorkerAndOffIt) {
    ASSERT_EQ(PlatformStartWorker(SleepOnWorker), 1);
    for (std::size_t i = 0; i < std::size(kSleeps); ++i) {
        SCOPED_TRACE(kSleeps[i]);
        std::uint64_t before = MonotonicMs();
        PlatformSleep(kSleeps[i]);
        EXPECT_GE(MonotonicMs() - before, kSleeps[i]);
    }
    for (int waited = 0; !WorkerDone.load() && waited < 100; ++waited) PlatformSleep(50);
    ASSERT_TRUE(WorkerDone.load());
    for (std::size_t i = 0; i < std::size(kSleeps); ++i) EXPECT_GE(SleptOnWorker[i], kSleeps[i]) << kSleeps[i];
}
