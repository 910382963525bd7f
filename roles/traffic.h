// roles/traffic.h: the window of about a minute over which each role's traffic line counts
// frames, read off the role's totals, which run on whether or not anything logs.
#pragma once

#include <cstdint>

#include "platform/time_window.h"

constexpr std::uint32_t kTrafficWindowMs = 60000;

struct TrafficWindow {
    TimeWindow time;            // opened at the role's first tick, again at each line
    std::uint32_t sentAtOpen;   // the role's totals then (0 at reset, so the first window
    std::uint32_t takenAtOpen;  // counts from there)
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
    if (!window->time.open) {
        OpenWindow(&window->time, now);
        return 0;
    }
    if (!WindowOver(window->time, kTrafficWindowMs, now)) return 0;
    counts->seconds = WindowSeconds(window->time, now);
    counts->sent = sent - window->sentAtOpen;
    counts->taken = taken - window->takenAtOpen;
    OpenWindow(&window->time, now);
    window->sentAtOpen = sent;
    window->takenAtOpen = taken;
    return 1;
}
