// tests/proof_test.cpp: bridges of this project proving their address to each other, and what a
// forger with a proven peer's address can no longer do; peers that do not prove as before.
#include "roles/proof.h"
#include "roles/strangers.h"
#include "tests/roles_fixture.h"

namespace {
const std::uint32_t kPeer = Ip(198, 18, 0, 7);    // a bridge of this project, on the server's network
const std::uint32_t kOther = Ip(198, 18, 0, 8);   // another peer of either kind
const std::uint32_t kForger = Ip(198, 18, 0, 9);  // proves its own address, and forges others'

std::vector<std::uint8_t> Join(std::uint8_t byte1) { return {PKT_CONNECT, byte1}; }

// The response a challenge asks for, built by whoever holds it, whatever nonce it names.
std::vector<std::uint8_t> ResponseBytes(const std::vector<std::uint8_t> &challenge) {
    std::vector<std::uint8_t> response(kProofResponseLength);
    response[0] = PKT_PROOF_RESPONSE;
    std::memcpy(response.data() + 1, challenge.data() + 1, 1 + kProofNonceSize + kProofCookieSize);
    return response;
}

// The challenge the forger had for its own address, in the forgeries' table.
std::vector<std::uint8_t> ForgersChallenge;

}  // namespace

class ProofTest : public BridgeTest {
protected:
    static constexpr std::uint16_t kFrameLength = 100;

    // The server game's tick: its frame is sent, then what waited is read.
    void ServeTick() {
        WriteCommand(seq++, CMD_SERVER_FRAME, ServerFrameCommand(kFrameLength));
        MailboxTick();
    }
    void ServeFor(std::uint32_t milliseconds) {
        const std::uint32_t start = World.now;
        while (World.now - start < milliseconds) ServeTick();
    }
    void StartServing() {
        ResetBridgeState();
        seq = 1;
        StartWith({kLocal});
        ServeTick();
    }

    // A joining bridge's hello, with a new nonce for its link.
    static std::vector<std::uint8_t> Hello() {
        std::vector<std::uint8_t> hello(kProofHelloLength);
        EXPECT_EQ(BeginProof(hello.data()), 1);
        return hello;
    }
    // The joining bridge's response to `challenge`; empty when it takes none.
    static std::vector<std::uint8_t> Response(const std::vector<std::uint8_t> &challenge) {
        std::vector<std::uint8_t> response(kProofResponseLength);
        if (!TakeChallenge(challenge.data(), kServer, response.data())) return {};
        return response;
    }
    // The hello from `address` and the server's challenge to it.
    std::vector<std::uint8_t> ChallengeFor(std::uint32_t address) {
        const std::size_t before = World.sent.size();
        Deliver(0, address, Join(kJoinAwaitsProof));
        Deliver(0, address, Hello());
        ServeTick();
        auto challenges = SentTo(address, before, kProofChallengeLength);
        EXPECT_EQ(challenges.size(), 1u);
        return challenges.empty() ? std::vector<std::uint8_t>(kProofChallengeLength) : challenges.back();
    }
    // Proves `address` at the server, as a bridge of this project joins: its tag key.
    SipKey Prove(std::uint32_t address) {
        Deliver(0, address, Response(ChallengeFor(address)));
        ServeTick();
        SipKey key{};
        EXPECT_EQ(ProofLearnedFrom(kServer, &key), 1);
        return key;
    }
    static std::vector<std::uint8_t> Tagged(const SipKey &key, const std::vector<std::uint8_t> &frame) {
        std::vector<std::uint8_t> tagged(kTaggedClientFrameLength);
        TagFrame(key, frame.data(), tagged.data());
        return tagged;
    }
    static std::size_t FramesTo(std::uint32_t address, std::size_t from = 0) {
        return SentTo(address, from, kFrameLength).size();
    }

    std::uint16_t seq = 1;
};

// A bridge of this project, a peer that does not prove, and one of ours at a server whose random
// source fails: each joins and plays, the first on tagged frames, the others on plain ones.
TEST_F(ProofTest, PeersOfEachKindJoinAndPlay) {
    struct Case {
        const char *name;
        bool proves;        // the joining bridge sends a hello and answers the challenge
        bool randomFails;   // the server cannot draw its secrets
        bool provenEntry;   // the entry it ends with
        int frameLength;    // what its client frames are
    };
    const Case cases[] = {
        {"a bridge of this project proves and tags its frames", true, false, true, kTaggedClientFrameLength},
        {"a peer that does not prove joins as before", false, false, false, kClientFrameLength},
        {"without a random source the proving join is taken plain", true, true, false, kClientFrameLength},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StartServing();
        World.randomFails = c.randomFails;
        SipKey key{};
        if (c.proves && !c.randomFails) {
            std::vector<std::uint8_t> challenge = ChallengeFor(kPeer);
            EXPECT_EQ(EntryOf(kPeer), nullptr) << "the hello and the join take no entry";
            ServeFor(200);
            EXPECT_EQ(FramesTo(kPeer), 0u) << "nor a frame";
            Deliver(0, kPeer, Response(challenge));
            ServeTick();
            ASSERT_EQ(ProofLearnedFrom(kServer, &key), 1);
        } else {
            Deliver(0, kPeer, Join(c.proves ? kJoinAwaitsProof : 0));
            if (c.proves) {
                std::vector<std::uint8_t> hello(kProofHelloLength, 0);
                hello[0] = PKT_PROOF_HELLO;
                hello[1] = kProofVersion;
                Deliver(0, kPeer, hello);
            }
            ServeTick();
            EXPECT_TRUE(SentTo(kPeer, 0, kProofChallengeLength).empty());
        }
        ASSERT_NE(EntryOf(kPeer), nullptr);
        EXPECT_EQ(EntryOf(kPeer)->proven, c.provenEntry ? 1 : 0);
        ServeTick();
        EXPECT_EQ(FramesTo(kPeer), 1u) << "the join's answer, or the stream's first frame";
        std::vector<std::uint8_t> frame = ClientFrame(2, 0x42);
        Deliver(0, kPeer, c.frameLength == kTaggedClientFrameLength ? Tagged(key, frame) : frame);
        ServeTick();
        EXPECT_EQ(SlotTable[2].frameCount, 1);
        EXPECT_EQ(SlotTable[2].frameHead[5], 0x42);
        const std::size_t before = World.sent.size();
        ServeFor(1200);
        EXPECT_EQ(FramesTo(kPeer, before), 100u) << "it gets the stream";
        CloseMailbox();
    }
}

// What a forger that cannot receive at the address it names can make of the proof: no entry, and
// nothing of a proven peer's. The proven peer's bridge left at 0; forged datagrams with its address
// come every tick for 12 s; it gets no frame after its proof's 10 s, and its slot is never written.
TEST_F(ProofTest, AForgerTakesNoEntryAndNothingOfAProvenPeers) {
    struct Forgery {
        const char *name;
        std::vector<std::uint8_t> (*datagram)(const SipKey &forgersKey, const std::vector<std::uint8_t> &victimsChallenge);
        // A plain join from an address with no entry is taken under the rules for peers that do
        // not prove (roles/strangers.h): unconfirmed, one frame for each join.
        bool unconfirmedEntry = false;
    };
    const Forgery forgeries[] = {
        {"plain client frames", [](const SipKey &, const std::vector<std::uint8_t> &) { return ClientFrame(1, 0x66); }},
        {"frames tagged under the forger's own key",
         [](const SipKey &key, const std::vector<std::uint8_t> &) { return Tagged(key, ClientFrame(1, 0x66)); }},
        {"frames with a tag of zeros",
         [](const SipKey &, const std::vector<std::uint8_t> &) {
             std::vector<std::uint8_t> frame = ClientFrame(1, 0x66);
             frame.resize(kTaggedClientFrameLength, 0);
             return frame;
         }},
        {"plain joins", [](const SipKey &, const std::vector<std::uint8_t> &) { return Join(0); }, true},
        {"joins that await a proof",
         [](const SipKey &, const std::vector<std::uint8_t> &) { return Join(kJoinAwaitsProof); }},
        {"hellos", [](const SipKey &, const std::vector<std::uint8_t> &) { return Hello(); }},
        {"its own challenge sent back with the victim's address",
         [](const SipKey &, const std::vector<std::uint8_t> &) { return ResponseBytes(ForgersChallenge); }},
        {"a response guessing the cookie",
         [](const SipKey &, const std::vector<std::uint8_t> &victims) {
             std::vector<std::uint8_t> response(kProofResponseLength, 0);
             response[0] = PKT_PROOF_RESPONSE;
             response[1] = victims[1];
             std::memcpy(response.data() + 2, victims.data() + 2, kProofNonceSize);  // the nonce is in the clear
             return response;
         }},
    };
    for (const Forgery &f : forgeries) {
        SCOPED_TRACE(f.name);
        StartServing();
        ForgersChallenge = ChallengeFor(kForger);
        Deliver(0, kForger, Response(ForgersChallenge));
        ServeTick();
        SipKey forgersKey{};
        ASSERT_EQ(ProofLearnedFrom(kServer, &forgersKey), 1);
        ASSERT_NE(EntryOf(kForger), nullptr);
        // A victim that never joined: nothing forged with its address takes an entry.
        std::vector<std::uint8_t> strangersChallenge = ChallengeFor(kOther);
        for (int i = 0; i < 20; ++i) {
            Deliver(0, kOther, f.datagram(forgersKey, strangersChallenge));
            ServeTick();
        }
        if (f.unconfirmedEntry) {
            ASSERT_NE(EntryOf(kOther), nullptr);
            EXPECT_EQ(EntryOf(kOther)->confirmed, 0);
            EXPECT_EQ(EntryOf(kOther)->proven, 0);
        } else {
            EXPECT_EQ(EntryOf(kOther), nullptr);
            EXPECT_EQ(FramesTo(kOther), 0u);
        }
        // A victim that proved, then left.
        std::vector<std::uint8_t> victimsChallenge = ChallengeFor(kPeer);
        Deliver(0, kPeer, Response(victimsChallenge));
        ServeTick();
        ASSERT_NE(EntryOf(kPeer), nullptr);
        const PeerEntry proven = *EntryOf(kPeer);
        const std::uint32_t left = World.now;
        const std::size_t sentBefore = World.sent.size();
        std::uint32_t lastFrameAt = left;
        std::size_t forgedBytes = 0;
        while (World.now - left < 12000) {
            std::vector<std::uint8_t> forged = f.datagram(forgersKey, victimsChallenge);
            forgedBytes += forged.size();
            Deliver(0, kPeer, forged);
            std::size_t before = World.sent.size();
            ServeTick();
            if (FramesTo(kPeer, before)) lastFrameAt = World.now;
        }
        EXPECT_EQ(SlotTable[1].frameCount, 0) << "no forged frame is stored";
        EXPECT_LE(lastFrameAt - left, kProofHeldMs + kTickSleepMs) << "frames stop within the proof's hold";
        EXPECT_EQ(EntryOf(kPeer)->framesTaken, 0u);
        EXPECT_EQ(EntryOf(kPeer)->lastHeard, proven.lastHeard) << "nothing forged keeps it, or its entry";
        EXPECT_EQ(EntryOf(kPeer)->provenAt, proven.provenAt);
        // What the forgeries made the server send the victim besides its frames: at most three times
        // their bytes (the hellos' challenges), nothing for the others.
        std::size_t challengeBytes = SentTo(kPeer, sentBefore, kProofChallengeLength).size() * kProofChallengeLength;
        EXPECT_LE(challengeBytes, 3 * forgedBytes);
        if (f.datagram(forgersKey, victimsChallenge)[0] != PKT_PROOF_HELLO) {
            EXPECT_EQ(challengeBytes, 0u);
        }
        CloseMailbox();
    }
}

// A proven peer whose bridge stops proving (its renewals lost, or a forger with its key that cannot
// receive at its address) is sent nothing once the proof is 10 s old, however good its tags; its
// tagged frames are still taken from its kept entry, and a proof again brings the stream back.
TEST_F(ProofTest, AProofThatIsNotRenewedLapses) {
    StartServing();
    SipKey key = Prove(kPeer);
    const std::uint32_t proven = World.now;
    std::uint32_t lastFrameAt = proven, lastStoredAt = proven;
    std::uint16_t count = 0;
    while (World.now - proven < kProofHeldMs + 1000) {
        Deliver(0, kPeer, Tagged(key, ClientFrame(3, 0x11)));
        std::size_t before = World.sent.size();
        ServeTick();
        if (FramesTo(kPeer, before)) lastFrameAt = World.now;
        if (SlotTable[3].frameCount != count) {
            count = SlotTable[3].frameCount;
            lastStoredAt = World.now;
        }
    }
    EXPECT_GE(lastFrameAt - proven, kProofHeldMs - 2 * kTickSleepMs);
    EXPECT_LE(lastFrameAt - proven, kProofHeldMs + kTickSleepMs);
    EXPECT_GE(lastStoredAt - proven, kProofHeldMs + 900) << "its frames are taken on";
    EXPECT_EQ(EntryOf(kPeer)->silent, 1);

    Deliver(0, kPeer, Response(ChallengeFor(kPeer)));
    ServeTick();
    SipKey again{};
    ASSERT_EQ(ProofLearnedFrom(kServer, &again), 1);
    Deliver(0, kPeer, Tagged(again, ClientFrame(3, 0x12)));
    std::size_t before = World.sent.size();
    ServeTick();
    EXPECT_EQ(SlotTable[3].frameHead[5], 0x12);
    EXPECT_EQ(FramesTo(kPeer, before), 1u);
    EXPECT_EQ(EntryOf(kPeer)->silent, 0);
}

// The server keeps nothing for a challenge: its response is checked against the secret of the step
// it was made in, kept one step more, and the secret of each new step is drawn afresh.
TEST_F(ProofTest, TheSecretRenewsAndAChallengeOfTheLastStepStillHolds) {
    struct Case {
        const char *name;
        std::uint32_t answeredAfter;  // milliseconds between the challenge and its response
        bool accepted;
    };
    const Case cases[] = {
        {"at once", 0, true},
        {"in the next step", kProofStepMs + 500, true},
        {"two steps later", 2 * kProofStepMs + 500, false},
        // The step travels as its low byte: 257 steps on, the step before names the same byte.
        {"after a pause of 257 steps", 257 * kProofStepMs, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StartServing();
        std::vector<std::uint8_t> challenge = ChallengeFor(kPeer);
        PlatformSleep(c.answeredAfter);
        Deliver(0, kPeer, Response(challenge));
        ServeTick();
        EXPECT_EQ(EntryOf(kPeer) != nullptr, c.accepted);
        CloseMailbox();
    }

    // The same hello a step apart: a new cookie, the same key, and a draw of the random source.
    StartServing();
    std::vector<std::uint8_t> hello = Hello();
    Deliver(0, kPeer, hello);
    ServeTick();
    const int draws = World.randomDraws;
    PlatformSleep(kProofStepMs + 1);
    Deliver(0, kPeer, hello);
    ServeTick();
    auto challenges = SentTo(kPeer, 0, kProofChallengeLength);
    ASSERT_EQ(challenges.size(), 2u);
    EXPECT_NE(std::vector<std::uint8_t>(challenges[0].begin() + 10, challenges[0].begin() + 18),
              std::vector<std::uint8_t>(challenges[1].begin() + 10, challenges[1].begin() + 18));
    EXPECT_EQ(std::vector<std::uint8_t>(challenges[0].begin() + 18, challenges[0].end()),
              std::vector<std::uint8_t>(challenges[1].begin() + 18, challenges[1].end()));
    EXPECT_EQ(World.randomDraws, draws + 1);
}

namespace {
// The server a connect asks: answers the hello with a challenge `challengeAfter` ms later (never,
// below 0), and sends its first frame `frameAfter` ms after the join.
struct FakeServer {
    int challengeAfter;
    std::uint32_t frameAfter;
};
FakeServer Asked;
std::vector<std::uint8_t> HelloSeen;
}  // namespace

// A client of this project joins a server that challenges it and one that does not, as before.
TEST_F(ProofTest, AClientProvesToAServerThatAsksAndJoinsOneThatDoesNotAsBefore) {
    struct Case {
        const char *name;
        FakeServer server;
        bool proven;
    };
    const Case cases[] = {
        {"a server of this project: challenge, then its frame", {20, 60}, true},
        {"a server that only answers the join with a frame", {-1, 20}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ResetBridgeState();
        StartWith({kLocal});
        Asked = c.server;
        WriteCommand(1, CMD_CONNECT, Address(kServer));
        ReadCommandBlock();
        const std::uint32_t start = World.now;
        if (Asked.challengeAfter >= 0)
            At(start + static_cast<std::uint32_t>(Asked.challengeAfter), [] {
                // The server's side, as ours builds it, for the hello the connect sent.
                for (const FakeSentDatagram &sent : World.sent)
                    if (sent.datagram.bytes.size() == static_cast<std::size_t>(kProofHelloLength))
                        HelloSeen = sent.datagram.bytes;
                std::vector<std::uint8_t> challenge(kProofChallengeLength);
                ASSERT_EQ(BuildChallenge(HelloSeen.data(), kLocal, challenge.data()), 1);
                Deliver(0, kServer, challenge);
            });
        At(start + Asked.frameAfter, [] { Deliver(0, kServer, Bytes(100, 1)); });
        ConnectServer();
        ASSERT_EQ(ServerLink.address, kServer);
        EXPECT_EQ(ServerLink.proven, c.proven ? 1 : 0);
        auto responses = SentTo(kServer, 0, kProofResponseLength);
        EXPECT_EQ(responses.size(), c.proven ? 1u : 0u);
        SipKey key{};
        if (c.proven) {
            ASSERT_EQ(CheckResponse(responses[0].data(), kLocal, &key), 1);
        }

        // Its frames: tagged under the key for the server that asked, plain for the other.
        std::vector<std::uint8_t> frame = ClientFrame(0, 7);
        WriteCommand(2, CMD_CLIENT_FRAME, frame);
        MailboxTick();
        auto sent = SentTo(kServer, 0, c.proven ? kTaggedClientFrameLength : kClientFrameLength);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_TRUE(std::equal(frame.begin(), frame.end(), sent[0].begin()));
        if (c.proven) {
            EXPECT_EQ(FrameTagGood(key, sent[0].data()), 1);
        }

        // Client mode renews the proof every kProofRenewMs, and sends the renewal's challenge back.
        const std::size_t before = World.sent.size();
        for (int i = 0; i < 600; ++i) MailboxTick();  // about 7 s
        auto hellos = SentTo(kServer, before, kProofHelloLength);
        EXPECT_EQ(hellos.size(), c.proven ? 2u : 0u);
        if (c.proven) {
            std::vector<std::uint8_t> challenge(kProofChallengeLength);
            ASSERT_EQ(BuildChallenge(hellos.back().data(), kLocal, challenge.data()), 1);
            Deliver(0, kServer, challenge);
            MailboxTick();
            auto renewed = SentTo(kServer, before, kProofResponseLength);
            ASSERT_EQ(renewed.size(), 1u);
            SipKey same{};
            EXPECT_EQ(CheckResponse(renewed[0].data(), kLocal, &same), 1);
            EXPECT_EQ(same.k0, key.k0);
            EXPECT_EQ(same.k1, key.k1);
        }
        CloseMailbox();
    }
}

// A challenge is sent only to the address its hello names, at most three times the hello's bytes,
// and as far as that address's answers go.
TEST_F(ProofTest, AChallengeCostsAtMostThreeTimesItsHelloAndCountsAsAnAnswer) {
    StartServing();
    std::vector<std::uint8_t> hello = Hello();
    for (int i = 0; i < 40; ++i) Deliver(0, kPeer, hello);
    ServeTick();
    auto challenges = SentTo(kPeer, 0, kProofChallengeLength);
    EXPECT_EQ(challenges.size(), kAnswersPerSource);
    EXPECT_LE(kProofChallengeLength, 3 * static_cast<int>(hello.size()));
    EXPECT_EQ(World.sent.size(), challenges.size() + 0u) << "nothing else, to no one else";
    std::vector<std::uint8_t> otherVersion = hello;
    otherVersion[1] = kProofVersion + 1;
    Deliver(0, kOther, otherVersion);
    ServeTick();
    EXPECT_TRUE(SentTo(kOther).empty());
}

// A connect that a server of this project answers with the stream it still sends this address,
// before the connect's challenge comes: by the same bridge, which goes on under the key it has; by
// a bridge started anew there, which sends plain frames until the challenge, then tagged ones.
TEST_F(ProofTest, AConnectTheStreamAnswersGoesOnTaggedOnceTheChallengeIsAnswered) {
    struct Case {
        const char *name;
        bool provedBefore;  // this bridge proved itself to the server at an earlier connect
    };
    const Case cases[] = {{"the same bridge again", true}, {"a bridge started anew at the address", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ResetBridgeState();
        StartWith({kLocal});
        std::uint16_t command = 1;
        SipKey before{};
        if (c.provedBefore) {
            std::vector<std::uint8_t> hello(kProofHelloLength), challenge(kProofChallengeLength),
                response(kProofResponseLength);
            ASSERT_EQ(BeginProof(hello.data()), 1);
            ASSERT_EQ(BuildChallenge(hello.data(), kLocal, challenge.data()), 1);
            ASSERT_EQ(TakeChallenge(challenge.data(), kServer, response.data()), 1);
            ASSERT_EQ(ProofLearnedFrom(kServer, &before), 1);
        }
        WriteCommand(command++, CMD_CONNECT, Address(kServer));
        ReadCommandBlock();
        At(World.now + 20, [] { Deliver(0, kServer, Bytes(100, 1)); });
        ConnectServer();
        ASSERT_EQ(ServerLink.address, kServer);
        EXPECT_EQ(ServerLink.proven, c.provedBefore ? 1 : 0);

        // The challenge comes after the answer, and is read by the client's first tick.
        std::vector<std::uint8_t> hello = SentTo(kServer, 0, kProofHelloLength).back();
        std::vector<std::uint8_t> challenge(kProofChallengeLength);
        ASSERT_EQ(BuildChallenge(hello.data(), kLocal, challenge.data()), 1);
        Deliver(0, kServer, challenge);
        WriteCommand(command++, CMD_CLIENT_FRAME, ClientFrame(0, 7));
        MailboxTick();
        EXPECT_EQ(SentTo(kServer, 0, c.provedBefore ? kTaggedClientFrameLength : kClientFrameLength).size(), 1u)
            << "the frame of the tick the challenge is read in";
        auto responses = SentTo(kServer, 0, kProofResponseLength);
        ASSERT_EQ(responses.size(), 1u);
        SipKey key{};
        ASSERT_EQ(CheckResponse(responses[0].data(), kLocal, &key), 1);
        EXPECT_EQ(ServerLink.proven, 1);
        if (c.provedBefore) {
            EXPECT_EQ(key.k0, before.k0);
            EXPECT_EQ(key.k1, before.k1);
        }
        WriteCommand(command++, CMD_CLIENT_FRAME, ClientFrame(0, 8));
        MailboxTick();
        auto tagged = SentTo(kServer, 0, kTaggedClientFrameLength);
        ASSERT_FALSE(tagged.empty());
        EXPECT_EQ(tagged.back()[5], 8);
        EXPECT_EQ(FrameTagGood(key, tagged.back().data()), 1);
        CloseMailbox();
    }
}

// A renewal renews the proof of a peer the server has, and nothing else: a joined bridge whose
// game sends nothing leaves the live window 10 s after its join however often it renews (its
// game's next frame brings it back), and a renewal from an address with no entry takes none.
TEST_F(ProofTest, ARenewalRenewsTheProofAndNeitherKeepsAPeerLiveNorTakesAnEntry) {
    StartServing();
    SipKey key = Prove(kPeer);
    const std::uint32_t proven = World.now;
    auto Renewal = [this](std::uint32_t address) {
        std::vector<std::uint8_t> challenge = ChallengeFor(address);
        std::vector<std::uint8_t> renewal(kProofResponseLength);
        EXPECT_EQ(TakeChallenge(challenge.data(), kServer, renewal.data(), PKT_PROOF_RENEWAL), 1);
        return renewal;
    };
    std::uint32_t lastFrameAt = proven, renewedAt = proven;
    while (World.now - proven < 13000) {
        if (World.now - renewedAt >= kProofRenewMs) {
            Deliver(0, kPeer, Renewal(kPeer));
            renewedAt = World.now;
        }
        std::size_t before = World.sent.size();
        ServeTick();
        if (FramesTo(kPeer, before)) lastFrameAt = World.now;
    }
    EXPECT_GE(lastFrameAt - proven, kPeerLiveMs - 2 * kTickSleepMs);
    EXPECT_LE(lastFrameAt - proven, kPeerLiveMs + kTickSleepMs) << "renewals do not keep it live";
    Deliver(0, kPeer, Tagged(key, ClientFrame(4, 0x21)));
    ServeTick();
    EXPECT_EQ(SlotTable[4].frameCount, 1) << "the proof held by the renewals takes its frame";
    std::size_t before = World.sent.size();
    ServeTick();
    EXPECT_EQ(FramesTo(kPeer, before), 1u) << "and the frame brings it back";

    Deliver(0, kOther, Renewal(kOther));
    ServeTick();
    EXPECT_EQ(EntryOf(kOther), nullptr) << "a renewal takes no entry";
    Deliver(0, kOther, Join(0));
    ServeTick();
    ASSERT_NE(EntryOf(kOther), nullptr);
    EXPECT_EQ(EntryOf(kOther)->proven, 0);
    Deliver(0, kOther, Renewal(kOther));
    ServeTick();
    EXPECT_EQ(EntryOf(kOther)->proven, 1) << "one of an entry that did not prove makes it proven";
}

// Joins from made-up addresses fill the table with entries that never send a frame: a bridge that
// proves its address takes the oldest of them at once, grace or not, and a proven one never gives
// way to them.
TEST_F(ProofTest, AProvenPeerTakesTheOldestUnconfirmedEntryOfAFullTable) {
    StartServing();
    SetUnprovenInternetPeers(1);  // the unconfirmed joins come from off the host's networks
    for (int i = 0; i < kMaxPeers; ++i) {
        Deliver(0, Ip(198, 19, 0, static_cast<std::uint8_t>(100 + i)), Join(0));
        ServeTick();
    }
    for (const PeerEntry &peer : PeerTable) ASSERT_NE(peer.address, 0u);
    Deliver(0, kPeer, Response(ChallengeFor(kPeer)));
    ServeTick();
    ASSERT_NE(EntryOf(kPeer), nullptr);
    EXPECT_EQ(EntryOf(kPeer)->proven, 1);
    EXPECT_EQ(FindPeer(Ip(198, 19, 0, 100)), -1) << "the oldest gave way";
    for (int i = 0; i < 40; ++i) {
        Deliver(0, Ip(198, 19, 0, static_cast<std::uint8_t>(150 + i)), Join(0));
        Deliver(0, Ip(198, 19, 0, static_cast<std::uint8_t>(150 + i)), Join(0));  // asks again
        ServeTick();
    }
    EXPECT_NE(EntryOf(kPeer), nullptr) << "a proven peer keeps its entry";
}

// Strangers who spend every answer the server gives in a second (searches from many addresses)
// do not starve a proven peer's renewal, while a hello from anyone else waits for the next second.
TEST_F(ProofTest, AFloodOfRequestsDoesNotStarveAProvenPeersRenewal) {
    StartServing();
    Prove(kPeer);
    for (std::uint32_t i = 0; i < kAnswersPerWindow + 64; ++i)
        Deliver(0, Ip(198, 18, 1 + static_cast<int>(i / 200), static_cast<int>(i % 200)), {PKT_SEARCH, 0});
    while (Waiting(0) > 0) ServeTick();
    const std::size_t before = World.sent.size();
    Deliver(0, kPeer, Hello());
    Deliver(0, kOther, Hello());
    ServeTick();
    EXPECT_EQ(SentTo(kPeer, before, kProofChallengeLength).size(), 1u) << "the renewal is challenged";
    EXPECT_TRUE(SentTo(kOther, before, kProofChallengeLength).empty()) << "a stranger's hello waits";
}

// A game that goes to another server for a few seconds and comes back: the first server, still
// streaming to it, answers the connect before its challenge, and the bridge tags its first frame
// under that server's key, which it kept.
TEST_F(ProofTest, ABridgeKeepsTheKeysOfTheLastServersItProvedItselfTo) {
    StartWith({kLocal});
    const std::uint32_t servers[] = {kServer, kOther, kForger, kPeer, Ip(198, 18, 0, 10)};
    SipKey keys[5];
    std::vector<std::uint8_t> hello(kProofHelloLength), challenge(kProofChallengeLength),
        response(kProofResponseLength);
    ASSERT_EQ(BeginProof(hello.data()), 1);
    // One process plays all five servers with one secret; each challenge's key is made its own.
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(BuildChallenge(hello.data(), kLocal, challenge.data()), 1);
        challenge[18] = static_cast<std::uint8_t>(i);  // a key of each server's own
        ASSERT_EQ(TakeChallenge(challenge.data(), servers[i], response.data()), 1);
        keys[i] = SipKeyFromBytes(challenge.data() + 18);
    }
    SipKey key{};
    EXPECT_EQ(ProofLearnedFrom(servers[0], &key), 0) << "the fifth server took the oldest place";
    for (int i = 1; i < 5; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(ProofLearnedFrom(servers[i], &key), 1);
        EXPECT_EQ(key.k0, keys[i].k0);
    }
    WriteCommand(1, CMD_CONNECT, Address(kOther));
    ReadCommandBlock();
    At(World.now + 20, [] { Deliver(0, kOther, Bytes(100, 1)); });
    ConnectServer();
    ASSERT_EQ(ServerLink.address, kOther);
    EXPECT_EQ(ServerLink.proven, 1);
    WriteCommand(2, CMD_CLIENT_FRAME, ClientFrame(0, 7));
    MailboxTick();
    auto tagged = SentTo(kOther, 0, kTaggedClientFrameLength);
    ASSERT_EQ(tagged.size(), 1u);
    EXPECT_EQ(FrameTagGood(keys[1], tagged[0].data()), 1);
}
