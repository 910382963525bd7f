// roles/traffic.h: the window of about a minute over which each role's traffic line counts
// frames, read off the role's totals, which run on whether or not anything logs.
#pragma once

#include <cstdint>

#include "net/adapters.h"
#include "roles/roles.h"

constexpr std::uint32_t kTrafficWindowMs = 60000;

struct TrafficWindow {
    std::uint32_t openedAt;     // milliseconds, the role's first tick or the last line's
    std::uint32_t sentAtOpen;   // the role's totals then (0 at reset, so the first window
    std::uint32_t takenAtOpen;  // counts from there)
    std::int32_t open;          // openedAt is set
};

// Frames over one window that has run its length.
struct TrafficCounts {
    std::uint32_t seconds;
    std::uint32_t sent;
    std::uint32_t taken;
};

// Called at each of a role's ticks with its totals: 1 when the window is past its length, with
// what it counted in `counts`; the next window opens then. Totals and times are taken modulo
// 2^32, so a wrap of either costs nothing.
inline int CloseTrafficWindow(TrafficWindow *window, std::uint32_t now, std::uint32_t sent, std::uint32_t taken,
                              TrafficCounts *counts) {
    if (!window->open) {
        window->open = 1;
        window->openedAt = now;
        return 0;
    }
    if (!WaitPassed(window->openedAt, kTrafficWindowMs, now)) return 0;
    counts->seconds = (now - window->openedAt) / 1000;
    counts->sent = sent - window->sentAtOpen;
    counts->taken = taken - window->takenAtOpen;
    window->openedAt = now;
    window->sentAtOpen = sent;
    window->takenAtOpen = taken;
    return 1;
}

// --- Answers to strangers --------------------------------------------------------------------
// A search reply or a ping echo goes to whatever address the request names as its source, so
// each is counted against that address: a client that follows the protocol sends one copy per
// adapter per command, and a pair of servers made to echo one forged ping at each other stop
// once either has answered its count.

// A search and a ping from a client with every adapter, each copy arriving from the one
// address its route leaves by, within the same second.
constexpr std::uint32_t kAnswersPerSource = 2 * static_cast<std::uint32_t>(kMaxAdapters);
constexpr std::uint32_t kAnswerWindowMs = 1000;
// The sources answered within a window; with all of them in their window a new source gets no
// answer, so a flood from many forged addresses gets at most kAnswerSources * kAnswersPerSource
// answers a second, and cannot push a bouncing pair out to restart its count.
constexpr int kAnswerSources = 32;

struct AnswerSource {
    std::uint32_t address;   // 0 marks a free entry
    std::uint32_t openedAt;  // milliseconds, the first answer of its window
    std::uint32_t answers;   // given in that window
};

// 1 when `address` may be answered at `now`, counting the answer; 0 when its window's count is
// spent or every entry is another source's, still within its window.
inline int TakeAnswer(AnswerSource (&sources)[kAnswerSources], std::uint32_t address, std::uint32_t now) {
    AnswerSource *spare = nullptr;
    for (AnswerSource &source : sources) {
        bool current = source.address != 0 && !WaitPassed(source.openedAt, kAnswerWindowMs, now);
        if (source.address == address && current) {
            if (source.answers >= kAnswersPerSource) return 0;
            ++source.answers;
            return 1;
        }
        if (!current && !spare) spare = &source;
    }
    if (!spare) return 0;
    *spare = AnswerSource{address, now, 1};
    return 1;
}
