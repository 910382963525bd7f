// platform/helper_requests.h: the requests the worker hands to a platform's helper threads (the
// host name lookups and the home router's forward), the same on every platform.
//
// Every request goes one way: the worker asks; the helper thread takes it, does the slow work
// without holding the lock, and finishes it; the worker later collects the result, once. A newer
// ask (or a drop) gives the request a new generation, so the result of one still running is
// stale and is dropped when it finishes. The lookups have a slot per host; the router has one
// request of each kind: the forward, and the removal at shutdown. Nothing here locks: each
// platform makes every call under its helper thread's lock, except the removal's, which the main
// thread makes without it (the worker, ended wherever it was, may hold it).
#pragma once

#include <cstdint>

#include "platform/platform.h"

// The lookups.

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

// The router's forward.

// What the router thread took: the request, and which ask its outcome answers.
struct RouterTicket {
    std::uint16_t port;
    std::uint32_t leaseSeconds;
    std::uint32_t home;  // network byte order
    unsigned generation;
};

// Asks, replacing an ask not yet taken; the outcome of one running is dropped.
void RouterRequestAsk(std::uint16_t port, std::uint32_t leaseSeconds, std::uint32_t home);
// Takes the waiting ask into `ticket`; 0 when none waits.
int RouterRequestTake(RouterTicket *ticket);
// Stores the outcome of `ticket`'s ask, unless another ask (or the removal) came since.
void RouterRequestFinish(const RouterTicket *ticket, const RouterOutcome *outcome);
// 1 when an outcome waits: hands it over once.
int RouterRequestDone(RouterOutcome *outcome);
// Drops the waiting ask and the outcome of a running one: the removal at shutdown, where the
// lock can be taken, and the tests' fresh start.
void RouterRequestDrop();

// The router's removal: the last request its thread takes. Lock-free, for the main thread.

// Asks for the removal of what the router thread holds; a removal asked before stands.
void RouterRemovalAsk();
// The router thread: 1 once, when the removal is asked. The thread then ends, so that an ask
// the ended worker left is never added again.
int RouterRemovalTake();
// The router thread: the removal is over; `removed` 1 when the router confirmed it.
void RouterRemovalFinish(int removed);
// 1 when the removal is over, with `*removed` what it found.
int RouterRemovalDone(int *removed);
// Forgets the removal: the tests' fresh start.
void RouterRemovalReset();
