// tests/helper_requests_test.cpp: the requests every platform's helper threads work through (the
// lookups' slots, the router's forward and its removal), driven by hand in the order a worker, a
// helper thread and the main thread can make the calls.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/helper_requests.h"

namespace {
class LookupSlotsTest : public ::testing::Test {
protected:
    void SetUp() override { LookupReset(); }
    void TearDown() override { LookupReset(); }

    // Takes the next asked slot, which must be `slot` asked for `name`.
    static LookupTicket Take(int slot, const std::string &name) {
        LookupTicket ticket{};
        EXPECT_EQ(LookupTakeNext(&ticket), 1);
        EXPECT_EQ(ticket.slot, slot);
        EXPECT_EQ(std::string(ticket.name), name);
        return ticket;
    }
};

const std::uint32_t kAddress = 0x010213C6u;  // 198.19.2.1
}  // namespace

TEST_F(LookupSlotsTest, EachAskedSlotIsTakenOnceAndDoneOnlyWhenFinished) {
    ASSERT_EQ(LookupAsk(3, "serverhome"), 1);
    ASSERT_EQ(LookupAsk(1, "gone"), 1);
    std::uint32_t address = 99;
    char reason[kLookupReasonSize] = "untouched";
    EXPECT_EQ(LookupDone(1, &address, reason), 0) << "asked, not yet taken";
    LookupTicket gone = Take(1, "gone");
    LookupTicket serverhome = Take(3, "serverhome");
    LookupTicket none{};
    EXPECT_EQ(LookupTakeNext(&none), 0) << "a running lookup is not taken twice";
    EXPECT_EQ(LookupDone(3, &address, reason), 0) << "running";
    EXPECT_EQ(address, 99u);
    EXPECT_STREQ(reason, "untouched");

    LookupFinish(&serverhome, kAddress, "ignored beside an address");
    LookupFinish(&gone, 0, "host not found");
    EXPECT_EQ(LookupDone(3, &address, reason), 1);
    EXPECT_EQ(address, kAddress);
    EXPECT_STREQ(reason, "");
    EXPECT_EQ(LookupDone(1, &address, reason), 1);
    EXPECT_EQ(address, 0u);
    EXPECT_STREQ(reason, "host not found");
    EXPECT_EQ(LookupDone(1, &address, reason), 0) << "a result is handed over once";
}

TEST_F(LookupSlotsTest, AskingAgainWhileALookupRunsDropsItsResult) {
    struct Case {
        const char *what;
        bool doneBetween;  // the first result was finished before the slot was asked again
    };
    for (const Case &c : {Case{"asked again while running", false}, Case{"asked again after finishing", true}}) {
        SCOPED_TRACE(c.what);
        LookupReset();
        ASSERT_EQ(LookupAsk(0, "old"), 1);
        LookupTicket old = Take(0, "old");
        if (c.doneBetween) LookupFinish(&old, kAddress, "");
        ASSERT_EQ(LookupAsk(0, "new"), 1);
        if (!c.doneBetween) LookupFinish(&old, kAddress, "");
        std::uint32_t address = 99;
        char reason[kLookupReasonSize];
        EXPECT_EQ(LookupDone(0, &address, reason), 0) << "the old name's result is not the new one's";
        LookupTicket fresh = Take(0, "new");
        LookupFinish(&fresh, 0, "no answer from the name server");
        ASSERT_EQ(LookupDone(0, &address, reason), 1);
        EXPECT_EQ(address, 0u);
        EXPECT_STREQ(reason, "no answer from the name server");
    }
}

TEST_F(LookupSlotsTest, AReasonHandedOverOutlivesItsSlotsNextLookup) {
    ASSERT_EQ(LookupAsk(0, "nosuch.invalid"), 1);
    ASSERT_EQ(LookupAsk(1, "localhost"), 1);
    LookupTicket failed = Take(0, "nosuch.invalid");
    LookupTicket resolved = Take(1, "localhost");
    LookupFinish(&failed, 0, "Name or service not known");
    LookupFinish(&resolved, 0x0100007Fu, "");
    std::uint32_t address = 0;
    char kept[kLookupReasonSize];
    char other[kLookupReasonSize];
    ASSERT_EQ(LookupDone(0, &address, kept), 1);
    ASSERT_EQ(LookupDone(1, &address, other), 1);
    ASSERT_EQ(LookupAsk(0, "nosuch.invalid"), 1);  // the next search asks again
    EXPECT_STREQ(kept, "Name or service not known") << "not the later lookup's, nor the next one's";
    EXPECT_STREQ(other, "");
}

TEST_F(LookupSlotsTest, SlotsOutOfRangeAndTextsTooLongAreRefusedOrCut) {
    for (int slot : {-1, kMaxLookups}) {
        EXPECT_EQ(LookupAsk(slot, "x"), 0) << slot;
        std::uint32_t address = 0;
        char reason[kLookupReasonSize];
        EXPECT_EQ(LookupDone(slot, &address, reason), 0) << slot;
    }
    const std::string name(kLookupNameSize + 10, 'n');
    const std::string why(kLookupReasonSize + 10, 'r');
    ASSERT_EQ(LookupAsk(kMaxLookups - 1, name.c_str()), 1);
    LookupTicket ticket = Take(kMaxLookups - 1, name.substr(0, kLookupNameSize - 1));
    LookupFinish(&ticket, 0, why.c_str());
    std::uint32_t address = 0;
    char reason[kLookupReasonSize + 16];
    std::memset(reason, 'x', sizeof reason);
    ASSERT_EQ(LookupDone(kMaxLookups - 1, &address, reason), 1);
    EXPECT_EQ(std::string(reason), why.substr(0, kLookupReasonSize - 1));
}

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
    RouterRequestAsk(28000, 3600, 0x0100A8C0u);  // asked again while the first runs
    const RouterOutcome stale = Forwarded("100.128.0.1"), fresh = Forwarded("100.128.0.2");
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
    RouterRequestDrop();
    const RouterOutcome late = Forwarded("100.128.0.1");
    RouterRequestFinish(&running, &late);
    EXPECT_EQ(RouterRequestDone(&got), 0);
    RouterRequestAsk(28000, 3600, 0);
    RouterRequestDrop();
    EXPECT_EQ(RouterRequestTake(&waiting), 0) << "the ask not yet taken is dropped";
}

// The removal is asked by the main thread while the worker may be anywhere: it is taken once, a
// second ask finds it over with its first answer, and it never stands for a forward.
TEST(RouterRequestTest, TheRemovalIsTakenOnceAndItsAnswerStands) {
    RouterRequestDrop();
    RouterRemovalReset();
    int removed = 7;
    EXPECT_EQ(RouterRemovalTake(), 0) << "nothing asked";
    EXPECT_EQ(RouterRemovalDone(&removed), 0);
    RouterRemovalAsk();
    RouterRemovalAsk();
    RouterTicket ticket{};
    EXPECT_EQ(RouterRequestTake(&ticket), 0) << "the removal is no forward";
    ASSERT_EQ(RouterRemovalTake(), 1);
    EXPECT_EQ(RouterRemovalTake(), 0) << "taken once, however often asked";
    EXPECT_EQ(RouterRemovalDone(&removed), 0) << "still running";
    EXPECT_EQ(removed, 7);
    RouterRemovalFinish(1);
    ASSERT_EQ(RouterRemovalDone(&removed), 1);
    EXPECT_EQ(removed, 1);
    RouterRemovalAsk();
    EXPECT_EQ(RouterRemovalTake(), 0) << "an ask after the removal starts none";
    removed = 0;
    ASSERT_EQ(RouterRemovalDone(&removed), 1);
    EXPECT_EQ(removed, 1) << "the answer stands";
    RouterRemovalReset();
}
