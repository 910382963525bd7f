// bench/wakeups.c: the CPU floor of an idle bridge: the same wakeups, and no work.
//
//   wakeups SECONDS
//
// One thread waits on a condition variable with a tick's deadline on CLOCK_MONOTONIC (as the
// bridge's worker sleeps between ticks), another sleeps 1 s at a time (as the Linux bridge's
// main thread waits for its signals), both doing nothing else, until SECONDS have passed. What the
// process costs is what those wakeups cost on this machine. Prints "wakeups N" at the end.
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include "bridge_constants.h"
#include "wake_clock.h"

static double Seconds;
static atomic_ulong Wakeups;

static void *Worker(void *unused) {
    (void)unused;
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t condition;
    InitMonotonicCondition(&condition);
    while (Elapsed() < Seconds) {
        struct timespec deadline = After(kTickSleepMs);
        pthread_mutex_lock(&mutex);
        while (pthread_cond_timedwait(&condition, &mutex, &deadline) != ETIMEDOUT) {
        }
        pthread_mutex_unlock(&mutex);
        atomic_fetch_add(&Wakeups, 1);
    }
    return NULL;
}

int main(int argc, char **argv) {
    if (argc < 2 || (Seconds = atof(argv[1])) <= 0 || Seconds > 600) {
        fprintf(stderr, "usage: wakeups SECONDS (at most 600)\n");
        return 2;
    }
    alarm((unsigned)Seconds + 2);
    clock_gettime(CLOCK_MONOTONIC, &Start);
    pthread_t worker;
    if (pthread_create(&worker, NULL, Worker, NULL) != 0) return 1;
    while (Elapsed() < Seconds) {
        struct timespec deadline = After(1000);
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, NULL) == EINTR) {
        }
        atomic_fetch_add(&Wakeups, 1);
    }
    pthread_join(worker, NULL);
    printf("wakeups %lu\n", atomic_load(&Wakeups));
    return 0;
}
