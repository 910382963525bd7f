// roles/strangers.h: the serving bridge's rules for strangers, the addresses it cannot trust
// yet: an unconfirmed peer's place and its budget, the answers each source gets, and the joins
// refused lately. Any datagram may name a forged source, so each rule bounds what the bridge
// sends to, and keeps for, addresses that have not shown they play.
//
// The unconfirmed peers' rules and the refused-joins memory hold for peers from off the server's
// own networks that do not prove their address, which take an entry only where [network]
// unproven_internet_peers lets them in. A peer on its own networks (IsLocalPeerAddress) that does
// not prove is served by the game's LAN rules instead; a bridge that proves, by the proof's.
#pragma once

#include <cstdint>

#include "net/adapters.h"
#include "platform/time_window.h"
#include "protocol/wire.h"

// --- Unconfirmed peers --------------------------------------------------------------------------
// Until a peer has had a client frame stored it is unconfirmed: its join may have come from a
// forged address, so it gets one server frame per join (the connect's answer) and no stream.
// A client's game sends its first frame on the tick after its connect is answered, a round trip
// later it is here: an unconfirmed entry is freed after 3 s, ample for that on any link a game
// plays over, and short enough that forged joins hold a place only briefly.
constexpr std::uint32_t kUnconfirmedKeptMs = 3000;
// With every entry taken, a join takes the place of the oldest unconfirmed entry older than
// this; a younger one keeps it, so that a client that joined a moment ago has its round trip to
// confirm before a flood of joins can push it out, and of clients that join one after another
// (a table's worth within a second or so) a ninth is refused rather than one of the eight.
constexpr std::uint32_t kUnconfirmedGraceMs = 1500;

// What all unconfirmed peers together may be sent in a second: eight answers of the longest
// frame. A forged join costs its victim at most one frame, and all of them this much a second.
constexpr std::uint32_t kUnconfirmedBudgetBytes = 8 * kPayloadSize;
constexpr std::uint32_t kUnconfirmedBudgetMs = 1000;

struct UnconfirmedBudget {
    TimeWindow second;    // opened when a frame for an unconfirmed peer is weighed
    std::uint32_t spent;  // bytes sent to unconfirmed peers in that second
};

// 1 when `bytes` more fit the budget at `now`; a second that is over is followed by a new one.
inline int BudgetFits(UnconfirmedBudget *budget, std::uint32_t bytes, std::uint32_t now) {
    if (!WindowRuns(budget->second, kUnconfirmedBudgetMs, now)) {
        OpenWindow(&budget->second, now);
        budget->spent = 0;
    }
    return budget->spent + bytes <= kUnconfirmedBudgetBytes;
}

inline void SpendBudget(UnconfirmedBudget *budget, std::uint32_t bytes) { budget->spent += bytes; }

// --- Answers to strangers -----------------------------------------------------------------------
// A search reply or a ping echo goes to whatever address the request names as its source, so
// each is counted against that address: a client that follows the protocol sends one copy per
// adapter per command, and a pair of servers made to echo one forged ping at each other stop
// once either has answered its count.
//
// Requests that arrived as broadcasts are counted apart from unicast ones, in counts of their
// own with the same bounds: no router passes a broadcast on, so they come from the server's own
// networks, and a flood from the internet, which can spend every unicast answer of a window,
// cannot keep a LAN client's search from its answer. A flood on the LAN spends the broadcast
// counts alone, and is held to them just the same.

// A search and a ping from a client with every adapter, each copy arriving from the one
// address its route leaves by, within the same second.
constexpr std::uint32_t kAnswersPerSource = 2 * static_cast<std::uint32_t>(kMaxAdapters);
constexpr std::uint32_t kAnswerWindowMs = 1000;
// The sources answered within a window. With all of them in their window a new source takes the
// place of the one answered least (the oldest of those), so that a flood from many forged
// addresses, each asking once, still leaves a client that searches its answer; a source that
// spent its count keeps its place to the end of its window, so a bouncing pair is not pushed out
// to begin anew, and with every place so kept a new source is not answered.
constexpr int kAnswerSources = 32;
// All sources together, in a window of the server's: what the sources counted may have. Sources
// that take each other's places are not held to their own count; they are held to this.
constexpr std::uint32_t kAnswersPerWindow = kAnswerSources * kAnswersPerSource;

struct AnswerSource {
    std::uint32_t address;   // 0 marks a free entry
    std::uint32_t openedAt;  // milliseconds, the first answer of its window
    std::uint32_t answers;   // given in that window
};

struct AnswerCounts {
    AnswerSource sources[kAnswerSources];
    TimeWindow window;       // the server's, opened at its first answer
    std::uint32_t answers;   // given in that window, to all sources
};

// Answers `source` has had in its window at `now`; 0 for a free entry or a window that is over.
inline std::uint32_t AnswersInWindow(const AnswerSource &source, std::uint32_t now) {
    return source.address != 0 && !WaitPassed(source.openedAt, kAnswerWindowMs, now) ? source.answers : 0;
}

// 1 when `address` may be answered at `now`, counting the answer; 0 when its window's count is
// spent, every source counted has spent its own, or the server's window has had its all.
inline int TakeAnswer(AnswerCounts *counts, std::uint32_t address, std::uint32_t now) {
    // Until an answer is counted in it, the window opens anew at each request.
    if (counts->answers == 0 || WindowOver(counts->window, kAnswerWindowMs, now)) {
        OpenWindow(&counts->window, now);
        counts->answers = 0;
    }
    if (counts->answers >= kAnswersPerWindow) return 0;
    AnswerSource *least = nullptr;
    for (AnswerSource &source : counts->sources) {
        std::uint32_t answers = AnswersInWindow(source, now);
        if (source.address == address && answers > 0) {
            if (answers >= kAnswersPerSource) return 0;
            ++source.answers;
            ++counts->answers;
            return 1;
        }
        if (!least) {
            least = &source;
            continue;
        }
        std::uint32_t leastAnswers = AnswersInWindow(*least, now);
        if (answers < leastAnswers ||
            (answers == leastAnswers && now - source.openedAt > now - least->openedAt))
            least = &source;
    }
    if (AnswersInWindow(*least, now) >= kAnswersPerSource) return 0;
    *least = AnswerSource{address, now, 1};
    ++counts->answers;
    return 1;
}

// --- Slots and the peers that write them -------------------------------------------------------
// A slot is the peer's whose frame was last stored into it, for as long as that peer stays live
// (kPeerLiveMs) and its frames go on naming it: another peer's frame naming it is not stored,
// not counted, and keeps its sender no more alive than a stranger's. A peer holds one slot, the
// one its latest frame named, so a game that renumbers its players between rounds (two of them
// swapping slots, say) gets each into its new slot within a frame or two: a frame naming another
// slot gives up the one held, stored or not. A peer that leaves the live window, or is freed,
// leaves its slot to whoever writes it next.
//
// The last slot is shared: every peer's frame is stored there. Its second number, 0xFFFF, is -1
// in the frame's 16 bits, what a game can write before it has given a player a number; held by
// one, it would keep every other player so far unnumbered from confirming its place.
constexpr int kSharedSlot = kSlotCount - 1;

// --- Joins refused lately -----------------------------------------------------------------------
// A join from an address refused a moment ago has asked again, as a client's game does after a
// connect without answer, while a flood of forged joins mostly names each address once: such a
// join may take the place of an unconfirmed entry that asked only once, in its grace or not.
//
// Remembered as one bit for a hash of each address, so that a flood of forged joins cannot push
// a real client's address out: with 2^15 bits, a flood of 1 000 forged addresses a second sets
// an eighth of them at most, and only that share of its joins passes for asking again. Two sets,
// each begun kRefusedMemoryMs or more after the other: the newer is written, both are read, so
// an address is remembered for 2 s at least, past a game's next connect, and 6 s at most.
constexpr int kRefusedBitsLog2 = 15;
constexpr int kRefusedWords = (1 << kRefusedBitsLog2) / 32;
constexpr std::uint32_t kRefusedMemoryMs = 2000;

struct RefusedJoins {
    std::uint32_t newerSince;  // milliseconds, when the newer set was begun
    std::int32_t newer;        // which of the two sets is written
    std::uint32_t bits[2][kRefusedWords];
};

// The bit of `address`: the top bits of a multiplicative (Fibonacci) hash.
inline std::uint32_t RefusedBit(std::uint32_t address) {
    return (address * 0x9E3779B1u) >> (32 - kRefusedBitsLog2);
}

inline void RememberRefused(RefusedJoins *refused, std::uint32_t address, std::uint32_t now) {
    if (WaitPassed(refused->newerSince, kRefusedMemoryMs, now)) {
        // After a pause the newer set is old enough to be forgotten with the older one.
        if (WaitPassed(refused->newerSince, 2 * kRefusedMemoryMs, now))
            for (std::uint32_t &word : refused->bits[refused->newer]) word = 0;
        refused->newerSince = now;
        refused->newer ^= 1;
        for (std::uint32_t &word : refused->bits[refused->newer]) word = 0;
    }
    std::uint32_t bit = RefusedBit(address);
    refused->bits[refused->newer][bit / 32] |= 1u << (bit % 32);
}

// Whether `address` was refused lately (or shares its bit with one that was).
inline int RefusedLately(const RefusedJoins &refused, std::uint32_t address, std::uint32_t now) {
    std::uint32_t bit = RefusedBit(address);
    std::uint32_t mask = 1u << (bit % 32);
    int inNewer = (refused.bits[refused.newer][bit / 32] & mask) != 0;
    int inOlder = (refused.bits[refused.newer ^ 1][bit / 32] & mask) != 0;
    // Without a refusal since, the sets age as if they had been begun anew.
    if (WaitPassed(refused.newerSince, 2 * kRefusedMemoryMs, now)) return 0;
    if (WaitPassed(refused.newerSince, kRefusedMemoryMs, now)) return inNewer;
    return inNewer || inOlder;
}
