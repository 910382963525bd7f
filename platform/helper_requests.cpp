// platform/helper_requests.cpp: the requests the worker hands to a platform's helper threads,
// the same on every platform.
#include "platform/helper_requests.h"

#include <atomic>

constexpr int REQUEST_FREE = 0;
constexpr int REQUEST_ASKED = 1;    // waiting for the helper thread
constexpr int REQUEST_RUNNING = 2;  // the helper thread has it
constexpr int REQUEST_DONE = 3;     // waiting for the worker to take the result

// Where a request stands; its payload is its kind's.
struct Request {
    int state;
    unsigned generation;  // a new ask while one runs makes its result stale
};

static unsigned Ask(Request *request) {
    ++request->generation;
    request->state = REQUEST_ASKED;
    return request->generation;
}

// 1 when `request` was asked: it is now running as `*generation`.
static int Take(Request *request, unsigned *generation) {
    if (request->state != REQUEST_ASKED) return 0;
    request->state = REQUEST_RUNNING;
    *generation = request->generation;
    return 1;
}

// 1 when the result of `generation` is the one the worker waits for: the caller stores it.
static int Finish(Request *request, unsigned generation) {
    if (request->generation != generation || request->state != REQUEST_RUNNING) return 0;
    request->state = REQUEST_DONE;
    return 1;
}

// 1 when a result waits: the caller hands it over, and the request is free again.
static int Collect(Request *request) {
    if (request->state != REQUEST_DONE) return 0;
    request->state = REQUEST_FREE;
    return 1;
}

static void Drop(Request *request) {
    request->state = REQUEST_FREE;
    ++request->generation;
}

// Copies `from` into `to` of `size` bytes, cut to fit and always terminated.
static void CopyText(char *to, const char *from, int size) {
    int used = 0;
    for (; from[used] && used + 1 < size; ++used) to[used] = from[used];
    to[used] = 0;
}

// The lookups.

struct LookupSlot {
    Request request;
    char name[kLookupNameSize];
    std::uint32_t address;
    char reason[kLookupReasonSize];  // why address is 0
};

static LookupSlot Slots[kMaxLookups];

int LookupAsk(int slot, const char *name) {
    if (slot < 0 || slot >= kMaxLookups) return 0;
    LookupSlot &lookup = Slots[slot];
    Ask(&lookup.request);
    CopyText(lookup.name, name, kLookupNameSize);
    lookup.address = 0;
    lookup.reason[0] = 0;
    return 1;
}

int LookupTakeNext(LookupTicket *ticket) {
    for (int i = 0; i < kMaxLookups; ++i) {
        LookupSlot &lookup = Slots[i];
        if (!Take(&lookup.request, &ticket->generation)) continue;
        ticket->slot = i;
        CopyText(ticket->name, lookup.name, kLookupNameSize);
        return 1;
    }
    return 0;
}

void LookupFinish(const LookupTicket *ticket, std::uint32_t address, const char *reason) {
    LookupSlot &lookup = Slots[ticket->slot];
    if (!Finish(&lookup.request, ticket->generation)) return;
    lookup.address = address;
    CopyText(lookup.reason, address != 0 ? "" : reason, kLookupReasonSize);
}

int LookupDone(int slot, std::uint32_t *address, char *reason) {
    if (slot < 0 || slot >= kMaxLookups || !Collect(&Slots[slot].request)) return 0;
    const LookupSlot &lookup = Slots[slot];
    *address = lookup.address;
    CopyText(reason, lookup.reason, kLookupReasonSize);
    return 1;
}

void LookupReset() {
    for (LookupSlot &lookup : Slots) lookup = LookupSlot{};
}

// The router's forward.

static Request Forward;
static RouterTicket Asked;
static RouterOutcome Outcome;

void RouterRequestAsk(std::uint16_t port, std::uint32_t leaseSeconds, std::uint32_t home) {
    Asked = RouterTicket{port, leaseSeconds, home, Ask(&Forward)};
}

int RouterRequestTake(RouterTicket *ticket) {
    unsigned generation = 0;
    if (!Take(&Forward, &generation)) return 0;
    *ticket = Asked;
    return 1;
}

void RouterRequestFinish(const RouterTicket *ticket, const RouterOutcome *outcome) {
    if (Finish(&Forward, ticket->generation)) Outcome = *outcome;
}

int RouterRequestDone(RouterOutcome *outcome) {
    if (!Collect(&Forward)) return 0;
    *outcome = Outcome;
    return 1;
}

void RouterRequestDrop() { Drop(&Forward); }

// The router's removal: its states move one way, by atomic steps alone.

static std::atomic<int> Removal{REQUEST_FREE};
static std::atomic<int> RemovalResult{0};

void RouterRemovalAsk() {
    int free = REQUEST_FREE;
    Removal.compare_exchange_strong(free, REQUEST_ASKED);
}

int RouterRemovalTake() {
    int asked = REQUEST_ASKED;
    return Removal.compare_exchange_strong(asked, REQUEST_RUNNING) ? 1 : 0;
}

void RouterRemovalFinish(int removed) {
    RemovalResult.store(removed);
    Removal.store(REQUEST_DONE);
}

int RouterRemovalDone(int *removed) {
    if (Removal.load() != REQUEST_DONE) return 0;
    *removed = RemovalResult.load();
    return 1;
}

void RouterRemovalReset() {
    Removal.store(REQUEST_FREE);
    RemovalResult.store(0);
}
