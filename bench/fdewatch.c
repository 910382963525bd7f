// bench/fdewatch.c: stamps a bridge's mailbox reads and event writes as they happen.
//
//   fdewatch FILE SECONDS [HOLD_MS]
//
// Watches FILE (a bridge's FDE.BIN) with inotify and prints, for every read of the file, a
// line "A <time>" and, for every write, "M <time>", the time being CLOCK_MONOTONIC in seconds
// taken as the events are read. The bench maps the mailbox into memory, so the only reads and
// writes of the file are the bridge's own: its mailbox read at every tick but the address
// checks, and its event writes. It asks for a real-time priority so that it is woken at once;
// a batch of events read together gets one stamp (their distance was below the wake-up time).
//
// A write's line goes out at once, with the lines held before it; a read's line is held for
// HOLD_MS (default 2) first, so that whoever reads the lines is not woken in the middle of the
// bridge's tick, between its mailbox read and the sends or the event write that follow it.
// Ends after SECONDS, or when its output is closed; an alarm ends it whatever happens.
#define _GNU_SOURCE
#include <errno.h>
#include <poll.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

static double Now(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

int main(int argc, char **argv) {
    double seconds = argc > 2 ? atof(argv[2]) : 0;
    if (argc < 3 || seconds <= 0 || seconds > 3600) {
        fprintf(stderr, "usage: fdewatch FILE SECONDS (at most 3600)\n");
        return 2;
    }
    alarm((unsigned)seconds + 2);
    struct sched_param priority = {.sched_priority = 10};
    int realtime = sched_setscheduler(0, SCHED_FIFO, &priority) == 0;

    int fd = inotify_init1(IN_CLOEXEC);
    if (fd < 0 || inotify_add_watch(fd, argv[1], IN_ACCESS | IN_MODIFY) < 0) {
        perror("fdewatch: inotify");
        return 1;
    }
    printf("READY %s\n", realtime ? "fifo" : "normal");
    fflush(stdout);

    double hold = (argc > 3 ? atof(argv[3]) : 2.0) / 1000.0;
    double end = Now() + seconds;
    _Alignas(struct inotify_event) char buffer[4096];
    static char out[1 << 16];
    size_t used = 0;
    double flushBy = 0;  // when the held lines must go out; 0: none held
    for (;;) {
        double now = Now();
        if (now >= end) break;
        int wait = 100;
        if (flushBy > 0) wait = flushBy > now ? (int)((flushBy - now) * 1000.0) + 1 : 0;
        struct pollfd ready = {fd, POLLIN, 0};
        int events = poll(&ready, 1, wait);
        double stamp = Now();
        int modified = 0;
        if (events > 0) {
            ssize_t got = read(fd, buffer, sizeof buffer);
            for (char *p = buffer; got > 0 && p < buffer + got;) {
                const struct inotify_event *event = (const struct inotify_event *)p;
                if (used + 64 < sizeof out && (event->mask & IN_ACCESS)) {
                    used += (size_t)snprintf(out + used, sizeof out - used, "A %.9f\n", stamp);
                    if (flushBy == 0) flushBy = stamp + hold;
                }
                if (used + 64 < sizeof out && (event->mask & IN_MODIFY)) {
                    used += (size_t)snprintf(out + used, sizeof out - used, "M %.9f\n", stamp);
                    modified = 1;
                }
                p += sizeof *event + event->len;
            }
        }
        if (used > 0 && (modified || (flushBy > 0 && stamp >= flushBy) || used > sizeof out / 2)) {
            if (write(STDOUT_FILENO, out, used) < 0 && errno == EPIPE) break;
            used = 0;
            flushBy = 0;
        }
    }
    return 0;
}
