// platform/lookup_slots.cpp: the host name lookups' slots, the same on every platform.
#include "platform/lookup_slots.h"

constexpr int LOOKUP_FREE = 0;
constexpr int LOOKUP_ASKED = 1;    // waiting for the lookup thread
constexpr int LOOKUP_RUNNING = 2;  // the lookup thread has it
constexpr int LOOKUP_DONE = 3;     // waiting for the worker to take the result

struct LookupSlot {
    int state;
    unsigned generation;  // a new request while one runs makes its result stale
    char name[kLookupNameSize];
    std::uint32_t address;
    char reason[kLookupReasonSize];  // why address is 0
};

static LookupSlot Slots[kMaxLookups];

// Copies `from` into `to` of `size` bytes, cut to fit and always terminated.
static void CopyText(char *to, const char *from, int size) {
    int used = 0;
    for (; from[used] && used + 1 < size; ++used) to[used] = from[used];
    to[used] = 0;
}

int LookupAsk(int slot, const char *name) {
    if (slot < 0 || slot >= kMaxLookups) return 0;
    LookupSlot &lookup = Slots[slot];
    ++lookup.generation;
    lookup.state = LOOKUP_ASKED;
    CopyText(lookup.name, name, kLookupNameSize);
    lookup.address = 0;
    lookup.reason[0] = 0;
    return 1;
}

int LookupTakeNext(LookupTicket *ticket) {
    for (int i = 0; i < kMaxLookups; ++i) {
        LookupSlot &lookup = Slots[i];
        if (lookup.state != LOOKUP_ASKED) continue;
        lookup.state = LOOKUP_RUNNING;
        ticket->slot = i;
        ticket->generation = lookup.generation;
        CopyText(ticket->name, lookup.name, kLookupNameSize);
        return 1;
    }
    return 0;
}

void LookupFinish(const LookupTicket *ticket, std::uint32_t address, const char *reason) {
    LookupSlot &lookup = Slots[ticket->slot];
    if (lookup.generation != ticket->generation || lookup.state != LOOKUP_RUNNING) return;
    lookup.state = LOOKUP_DONE;
    lookup.address = address;
    CopyText(lookup.reason, address != 0 ? "" : reason, kLookupReasonSize);
}

int LookupDone(int slot, std::uint32_t *address, char *reason) {
    if (slot < 0 || slot >= kMaxLookups || Slots[slot].state != LOOKUP_DONE) return 0;
    LookupSlot &lookup = Slots[slot];
    *address = lookup.address;
    CopyText(reason, lookup.reason, kLookupReasonSize);
    lookup.state = LOOKUP_FREE;
    return 1;
}

void LookupReset() {
    for (LookupSlot &lookup : Slots) lookup = LookupSlot{};
}
