// tests/router_request_test.cpp: the router's request between the worker and the platform's
// thread: which outcome the worker gets when asks and the removal overlap a running one.
#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "platform/router_request.h"

// Plays both sides of the request in one thread: the worker asks, drops and collects with Done,
// while the platform's side takes a ticket and finishes it with an outcome. The ticket ties an
// outcome to its ask, so one that a newer ask or a drop has overtaken is thrown away. The
// request's state outlives a test, so each test drops it first.
static RouterOutcome Forwarded(const char *publicAddress) {
    RouterOutcome outcome{};
    outcome.result = ROUTER_FORWARDED;
    std::snprintf(outcome.publicAddress, sizeof outcome.publicAddress, "%s", publicAddress);
    return outcome;
}

TEST(RouterRequestTest, OnlyTheLatestAskIsAnsweredAndOnlyOnce) {
    RouterRequestDrop();
    RouterTicket first{}, second{};
    RouterOutcome got{};
    EXPECT_EQ(RouterRequestTake(&first), 0) << "nothing asked";
    RouterRequestAsk(28000, 3600, 0x0100A8C0u);
    ASSERT_EQ(RouterRequestTake(&first), 1);
    EXPECT_EQ(RouterRequestTake(&first), 0) << "an ask is taken once";
    EXPECT_EQ((std::vector<std::uint32_t>{first.port, first.leaseSeconds, first.home}),
              (std::vector<std::uint32_t>{28000, 3600, 0x0100A8C0u}));
    // Port, lease and home equal the first ask's, so only the ticket can tell the two apart.
    RouterRequestAsk(28000, 3600, 0x0100A8C0u);  // asked again while the first runs
    const RouterOutcome stale = Forwarded("100.128.0.1"), fresh = Forwarded("100.128.0.2");
    // The first ticket finishes after the second ask was made, but before that one is taken.
    RouterRequestFinish(&first, &stale);
    EXPECT_EQ(RouterRequestDone(&got), 0) << "the stale outcome is dropped";
    ASSERT_EQ(RouterRequestTake(&second), 1);
    RouterRequestFinish(&second, &fresh);
    ASSERT_EQ(RouterRequestDone(&got), 1);
    EXPECT_STREQ(got.publicAddress, "100.128.0.2");
    EXPECT_EQ(RouterRequestDone(&got), 0) << "handed over once";
}

// An outcome the worker has not collected when it asks again answers the older ask: the new ask
// waits for its own.
TEST(RouterRequestTest, ANewAskDropsAnOutcomeNotYetCollected) {
    RouterRequestDrop();
    RouterTicket first{}, second{};
    RouterOutcome got{};
    RouterRequestAsk(28000, 3600, 0);
    ASSERT_EQ(RouterRequestTake(&first), 1);
    const RouterOutcome older = Forwarded("100.128.0.1"), own = Forwarded("100.128.0.2");
    RouterRequestFinish(&first, &older);
    RouterRequestAsk(28000, 3600, 0);
    EXPECT_EQ(RouterRequestDone(&got), 0) << "the older ask's outcome is not the new one's";
    ASSERT_EQ(RouterRequestTake(&second), 1);
    RouterRequestFinish(&second, &own);
    ASSERT_EQ(RouterRequestDone(&got), 1);
    EXPECT_STREQ(got.publicAddress, "100.128.0.2");
}

TEST(RouterRequestTest, TheRemovalDropsTheWaitingAskAndARunningOnesOutcome) {
    RouterRequestDrop();
    RouterTicket running{}, waiting{};
    RouterOutcome got{};
    RouterRequestAsk(28000, 3600, 0);
    ASSERT_EQ(RouterRequestTake(&running), 1);
    // The ticket is already out, so the drop cannot call it back; its outcome must be refused at
    // the finish.
    RouterRequestDrop();
    const RouterOutcome late = Forwarded("100.128.0.1");
    RouterRequestFinish(&running, &late);
    EXPECT_EQ(RouterRequestDone(&got), 0);
    RouterRequestAsk(28000, 3600, 0);
    RouterRequestDrop();
    EXPECT_EQ(RouterRequestTake(&waiting), 0) << "the ask not yet taken is dropped";
}
