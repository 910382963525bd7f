// bench/wake_clock.h: the clock of the bench's programs that wake as the bridge does: seconds
// since Start (which the program sets first thing), and the CLOCK_MONOTONIC moment a number of
// milliseconds from now, for an absolute sleep; and the condition variable on that clock that a
// worker sleeps on, as the bridge's worker does.
#pragma once
#include <pthread.h>
#include <time.h>

static struct timespec Start;

static double Elapsed(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)(now.tv_sec - Start.tv_sec) + (double)(now.tv_nsec - Start.tv_nsec) / 1e9;
}

static struct timespec After(long milliseconds) {
    struct timespec when;
    clock_gettime(CLOCK_MONOTONIC, &when);
    when.tv_nsec += milliseconds * 1000000L;
    while (when.tv_nsec >= 1000000000L) {
        when.tv_sec += 1;
        when.tv_nsec -= 1000000000L;
    }
    return when;
}

static void InitMonotonicCondition(pthread_cond_t *condition) {
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(condition, &attributes);
    pthread_condattr_destroy(&attributes);
}
