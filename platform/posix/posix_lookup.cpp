// platform/posix/posix_lookup.cpp: host name lookups on a thread of their own, so that a DNS
// server that does not answer never holds the worker. The slots are platform/helper_requests'.
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

#include <cstring>

#include "platform/helper_requests.h"
#include "platform/platform.h"
#include "platform/posix/helper_thread.h"
#include "platform/posix/worker_gate.h"

static pthread_mutex_t LookupMutex = PTHREAD_MUTEX_INITIALIZER;  // guards the slots
static pthread_cond_t LookupAsked = PTHREAD_COND_INITIALIZER;
static int LookupThreadStarted;

// The IPv4 address of `name`, or 0 with `reason` saying why.
static std::uint32_t Resolve(const char *name, const char **reason) {
    addrinfo hints{};
    // IPv4 only: on a host with an IPv6 route a name's IPv6 address would come first.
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
    *reason = error != 0 ? gai_strerror(error) : "no IPv4 address";
    return address;
}

static void *LookupThread(void *) {
    static LookupTicket ticket;
    pthread_mutex_lock(&LookupMutex);
    for (;;) {
        if (!LookupTakeNext(&ticket)) {
            pthread_cond_wait(&LookupAsked, &LookupMutex);
            continue;
        }
        pthread_mutex_unlock(&LookupMutex);
        const char *reason = "";
        std::uint32_t address = Resolve(ticket.name, &reason);
        pthread_mutex_lock(&LookupMutex);
        LookupFinish(&ticket, address, reason);
    }
    return nullptr;
}

int PlatformStartLookup(int slot, const char *name) {
    if (slot < 0 || slot >= kMaxLookups) return 0;
    GateEnter();
    pthread_mutex_lock(&LookupMutex);
    int ok = StartHelperThreadOnce(&LookupThreadStarted, LookupThread);
    if (ok) {
        LookupAsk(slot, name);
        pthread_cond_signal(&LookupAsked);
    }
    pthread_mutex_unlock(&LookupMutex);
    GateLeave();
    return ok;
}

int PlatformLookupDone(int slot, std::uint32_t *address, char *failureText) {
    GateEnter();
    pthread_mutex_lock(&LookupMutex);
    int done = LookupDone(slot, address, failureText);
    pthread_mutex_unlock(&LookupMutex);
    GateLeave();
    return done;
}
