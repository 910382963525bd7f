// platform/time_window.h: spans of time on the millisecond clock, the same on every platform.
//
// The clock is PlatformMilliseconds (platform/platform.h): 32 bits, so it wraps every 49.7
// days. Every time here is compared as an unsigned difference, so a wait or a window behaves
// the same across the wrap. Nothing here reads the clock: callers pass `now`, and tests pass
// whatever time they like. The log, the network, the roles and the worker all measure with it.
#pragma once

#include <cstdint>

// Whether `wait` milliseconds have passed since `start`.
inline bool WaitPassed(std::uint32_t start, std::uint32_t wait, std::uint32_t now) {
    return static_cast<std::uint32_t>(now - start) > wait;
}

// A window over which something is counted (a minute of lines, a second of answers): opened at
// a moment the caller chooses, over once its length has passed. The length is the caller's
// constant, passed at each test; what the window counts is kept beside it. All zero is closed.
struct TimeWindow {
    std::uint32_t openedAt;  // milliseconds
    std::int32_t open;       // openedAt is set
};

inline void OpenWindow(TimeWindow *window, std::uint32_t now) {
    window->openedAt = now;
    window->open = 1;
}

// Open, and `length` has passed since it opened.
inline bool WindowOver(const TimeWindow &window, std::uint32_t length, std::uint32_t now) {
    return window.open && WaitPassed(window.openedAt, length, now);
}

// Open, and `length` has not passed yet.
inline bool WindowRuns(const TimeWindow &window, std::uint32_t length, std::uint32_t now) {
    return window.open && !WaitPassed(window.openedAt, length, now);
}

// Whole seconds since it opened, for a line that says what the window counted.
inline std::uint32_t WindowSeconds(const TimeWindow &window, std::uint32_t now) {
    return (now - window.openedAt) / 1000;
}
