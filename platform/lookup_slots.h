// platform/lookup_slots.h: the host name lookups' slots, the same on every platform.
//
// The worker asks for a name in a slot and later takes the result; a platform's lookup thread
// takes the next asked slot, resolves its name without holding the lock, and finishes it. The
// table has no lock of its own: each platform makes every call here under its lookup lock, and
// keeps only that lock, its thread and its resolver call.
#pragma once

#include <cstdint>

#include "platform/platform.h"

constexpr int kLookupNameSize = 256;  // a host name is at most 253 characters

// What the lookup thread took: the name to resolve, and which request the result answers.
struct LookupTicket {
    int slot;
    unsigned generation;
    char name[kLookupNameSize];
};

// Asks for `name` in `slot`, replacing whatever the slot held or still looked up (the running
// lookup's result will be dropped). 0 for a slot out of range.
int LookupAsk(int slot, const char *name);
// Takes the first asked slot into `ticket` and marks it running; 0 when none is asked.
int LookupTakeNext(LookupTicket *ticket);
// Stores what the lookup of `ticket` found: `address`, or 0 and `reason`. Dropped when the slot
// was asked again since it was taken.
void LookupFinish(const LookupTicket *ticket, std::uint32_t address, const char *reason);
// 1 when the lookup in `slot` has finished: hands its address and reason (copied into
// `reason`, kLookupReasonSize bytes) over once, and frees the slot.
int LookupDone(int slot, std::uint32_t *address, char *reason);
// Frees every slot: the tests' fresh start.
void LookupReset();
