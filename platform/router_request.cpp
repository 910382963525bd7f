// platform/router_request.cpp: the router's forward request and its outcome, the same on every
// platform.
#include "platform/router_request.h"

static int AskWaiting;          // an ask the thread has not taken
static RouterTicket Asked;
static unsigned Generation;     // a newer ask (or the removal) makes a running one's outcome stale
static int OutcomeWaiting;      // an outcome the worker has not taken
static RouterOutcome Outcome;

void RouterRequestAsk(std::uint16_t port, std::uint32_t leaseSeconds, std::uint32_t home) {
    Asked = RouterTicket{port, leaseSeconds, home, ++Generation};
    AskWaiting = 1;
    OutcomeWaiting = 0;
}

int RouterRequestTake(RouterTicket *ticket) {
    if (!AskWaiting) return 0;
    AskWaiting = 0;
    *ticket = Asked;
    return 1;
}

void RouterRequestFinish(const RouterTicket *ticket, const RouterOutcome *outcome) {
    if (ticket->generation != Generation) return;
    Outcome = *outcome;
    OutcomeWaiting = 1;
}

int RouterRequestDone(RouterOutcome *outcome) {
    if (!OutcomeWaiting) return 0;
    OutcomeWaiting = 0;
    *outcome = Outcome;
    return 1;
}

void RouterRequestDrop() {
    AskWaiting = 0;
    OutcomeWaiting = 0;
    ++Generation;
}
