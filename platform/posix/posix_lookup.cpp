// platform/posix/posix_lookup.cpp: host name lookups on a thread of their own, so that a DNS
// server that does not answer never holds the worker.
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "platform/posix/worker_gate.h"

constexpr int LOOKUP_FREE = 0;
constexpr int LOOKUP_ASKED = 1;     // waiting for the lookup thread
constexpr int LOOKUP_RUNNING = 2;   // the lookup thread has it
constexpr int LOOKUP_DONE = 3;
constexpr int kLookupNameSize = 256;
constexpr int kLookupReasonSize = 128;

struct LookupSlot {
    int state;
    unsigned generation;             // a new request while one runs makes its result stale
    char name[kLookupNameSize];
    std::uint32_t address;
    char reason[kLookupReasonSize];
};

static pthread_mutex_t LookupMutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t LookupAsked = PTHREAD_COND_INITIALIZER;
static LookupSlot Lookups[kMaxLookups];  // guarded by LookupMutex
static int LookupThreadStarted;

// The lookup thread: takes the oldest asked slot, looks it up without the lock, and keeps the
// result only if nobody asked again meanwhile.
static void *LookupThread(void *) {
    static char name[kLookupNameSize];
    pthread_mutex_lock(&LookupMutex);
    for (;;) {
        int slot = -1;
        for (int i = 0; i < kMaxLookups && slot < 0; ++i)
            if (Lookups[i].state == LOOKUP_ASKED) slot = i;
        if (slot < 0) {
            pthread_cond_wait(&LookupAsked, &LookupMutex);
            continue;
        }
        LookupSlot &lookup = Lookups[slot];
        lookup.state = LOOKUP_RUNNING;
        unsigned generation = lookup.generation;
        std::memcpy(name, lookup.name, sizeof name);
        pthread_mutex_unlock(&LookupMutex);

        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_DGRAM;
        addrinfo *found = nullptr;
        int error = getaddrinfo(name, nullptr, &hints, &found);
        std::uint32_t address = 0;
        if (error == 0 && found && found->ai_addr) {
            sockaddr_in in;
            std::memcpy(&in, found->ai_addr, sizeof in);
            address = in.sin_addr.s_addr;
        }
        if (found) freeaddrinfo(found);

        pthread_mutex_lock(&LookupMutex);
        if (lookup.generation == generation && lookup.state == LOOKUP_RUNNING) {
            lookup.state = LOOKUP_DONE;
            lookup.address = address;
            std::snprintf(lookup.reason, sizeof lookup.reason, "%s",
                          error != 0 ? gai_strerror(error) : address == 0 ? "no IPv4 address" : "");
        }
    }
    return nullptr;
}

int PlatformStartLookup(int slot, const char *name) {
    if (slot < 0 || slot >= kMaxLookups) return 0;
    GateEnter();
    pthread_mutex_lock(&LookupMutex);
    int ok = 1;
    if (!LookupThreadStarted) {
        pthread_t thread;
        // The thread must not take the signals the main thread waits for: it inherits the
        // worker's mask, which blocks them.
        ok = pthread_create(&thread, nullptr, LookupThread, nullptr) == 0;
        if (ok) pthread_detach(thread);
        LookupThreadStarted = ok;
    }
    if (ok) {
        LookupSlot &lookup = Lookups[slot];
        ++lookup.generation;
        lookup.state = LOOKUP_ASKED;
        std::snprintf(lookup.name, sizeof lookup.name, "%s", name);
        lookup.address = 0;
        lookup.reason[0] = 0;
        pthread_cond_signal(&LookupAsked);
    }
    pthread_mutex_unlock(&LookupMutex);
    GateLeave();
    return ok;
}

int PlatformLookupDone(int slot, std::uint32_t *address, const char **failureText) {
    if (slot < 0 || slot >= kMaxLookups) return 0;
    static char reason[kLookupReasonSize];
    GateEnter();
    pthread_mutex_lock(&LookupMutex);
    const LookupSlot &lookup = Lookups[slot];
    int done = lookup.state == LOOKUP_DONE;
    if (done) {
        *address = lookup.address;
        std::memcpy(reason, lookup.reason, sizeof reason);
        *failureText = reason;
    }
    pthread_mutex_unlock(&LookupMutex);
    GateLeave();
    return done;
}
