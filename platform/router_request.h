// platform/router_request.h: the router's forward request and its outcome, the same on every
// platform.
//
// The worker asks and later collects; the platform's router thread takes the ask, talks to the
// router without holding the lock, and finishes it. Nothing here locks: each platform makes every
// call under its router lock, and keeps only that lock, its thread and the protocol's calls.
#pragma once

#include <cstdint>

#include "platform/platform.h"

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
// Drops the waiting ask and the outcome of a running one: the removal at shutdown.
void RouterRequestDrop();
