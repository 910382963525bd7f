// tests/password_test.cpp: a server with a password takes only the proven peers that know it;
// the client is told when its password is missing or refused; the password never leaves the host.
#include <algorithm>

#include "log/log.h"
#include "roles/proof.h"
#include "tests/roles_fixture.h"

namespace {
const std::uint32_t kPeer = Ip(198, 18, 0, 7);     // a bridge of this project, on the server's network
const std::uint32_t kFarPeer = Ip(198, 19, 7, 7);  // one from off the server's networks

const char kFriends[] = "correct-horse-battery";
const char kGuess[] = "correct-horse-batterY";


// Whether `text` appears in any datagram the host sent.
bool AnySentHolds(const std::string &text) {
    for (const FakeSentDatagram &sent : World.sent) {
        const std::vector<std::uint8_t> &bytes = sent.datagram.bytes;
        if (std::search(bytes.begin(), bytes.end(), text.begin(), text.end()) != bytes.end()) return true;
    }
    return false;
}
}  // namespace

// The server and the joining bridge run in this one process, each with the password of its own
// settings: the test sets the side's password before each side acts.
class PasswordTest : public BridgeTest {
protected:
    static constexpr std::uint16_t kFrameLength = 100;

    void ServeTick() {
        SetProofPassword(serverPassword);
        WriteCommand(seq++, CMD_SERVER_FRAME, ServerFrameCommand(kFrameLength));
        MailboxTick();
    }
    void StartServing(const char *password) {
        ResetBridgeState();
        seq = 1;
        serverPassword = password;
        StartWith({kLocal});
        ServeTick();
    }

    // A bridge with `password` at `address` joins as ours do: join and hello, the challenge
    // answered. Returns what it learned to tag with, and whether it sent a response.
    struct Joining {
        bool responded;
        SipKey key;
        std::vector<std::uint8_t> challenge;
    };
    Joining Join(std::uint32_t address, const char *password) {
        SetProofPassword(password);
        std::vector<std::uint8_t> hello(kProofHelloLength);
        EXPECT_EQ(BeginProof(hello.data()), 1);
        const std::size_t before = World.sent.size();
        Deliver(0, address, {PKT_CONNECT, kJoinAwaitsProof});
        Deliver(0, address, hello);
        ServeTick();
        auto challenges = SentTo(address, before, kProofChallengeLength);
        Joining joining{false, {}, {}};
        if (challenges.size() != 1) {
            ADD_FAILURE() << "one challenge for the hello, not " << challenges.size();
            return joining;
        }
        joining.challenge = challenges[0];
        SetProofPassword(password);
        std::vector<std::uint8_t> response(kProofResponseLength);
        joining.responded = TakeChallenge(joining.challenge.data(), kServer, response.data()) == 1;
        if (joining.responded) {
            ProofLearnedFrom(kServer, &joining.key);
            Deliver(0, address, response);
            ServeTick();
        }
        return joining;
    }

    const char *serverPassword = "";
    std::uint16_t seq = 1;
};

// The four ways a server's and a client's passwords meet, from the server's network and from off
// it: the client that knows the server's (or a server that asks none) joins and plays on tagged
// frames; one without it takes no entry, gets no frame, and its bridge knows why.
TEST_F(PasswordTest, OnlyTheServersPasswordJoinsAndTheClientKnowsWhyNot) {
    struct Case {
        const char *name;
        const char *server;
        const char *client;
        bool joins;
        const char *trouble;  // what the client's bridge says: null for nothing
    };
    const Case cases[] = {
        {"the same password", kFriends, kFriends, true, nullptr},
        {"a password one letter off", kFriends, kGuess, false, kPasswordRefusedLine},
        {"no password on the client", kFriends, "", false, kPasswordAskedLine},
        {"a password on the client, none on the server", "", kFriends, true, nullptr},
        {"neither has one", "", "", true, nullptr},
    };
    for (std::uint32_t address : {kPeer, kFarPeer}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (address == kPeer ? ", on the network" : ", from off it"));
            StartServing(c.server);
            Joining joining = Join(address, c.client);
            EXPECT_EQ(joining.challenge[offsetof(ProofChallenge, flags)], c.server[0] ? kChallengeAsksPassword : 0);
            EXPECT_EQ(joining.responded, c.client[0] || !c.server[0]) << "a bridge without the password asked answers not";
            const std::size_t afterProof = World.sent.size();
            if (!c.joins) {
                EXPECT_EQ(EntryOf(address), nullptr);
                // The refusal comes back as a challenge that says so; the client takes nothing from it.
                auto refusals = SentTo(address, 0, kProofChallengeLength);
                EXPECT_EQ(refusals.size(), joining.responded ? 2u : 1u);
                SetProofPassword(c.client);
                std::vector<std::uint8_t> response(kProofResponseLength);
                EXPECT_EQ(TakeChallenge(refusals.back().data(), kServer, response.data()), 0);
                ASSERT_NE(PasswordTrouble(), nullptr);
                EXPECT_STREQ(PasswordTrouble(), c.trouble);
                // Nor does a frame tagged under whatever key it has make it a peer.
                std::vector<std::uint8_t> tagged(kTaggedClientFrameLength);
                TagFrame(joining.key, ClientFrame(2, 0x42).data(), tagged.data());
                Deliver(0, address, tagged);
                for (int i = 0; i < 100; ++i) ServeTick();
                EXPECT_EQ(SlotTable[2].frameCount, 0);
                EXPECT_TRUE(SentTo(address, afterProof, kFrameLength).empty()) << "no frame reaches it";
                CloseMailbox();
                continue;
            }
            EXPECT_EQ(PasswordTrouble(), nullptr);
            ASSERT_NE(EntryOf(address), nullptr);
            EXPECT_EQ(EntryOf(address)->proven, 1);
            std::vector<std::uint8_t> tagged(kTaggedClientFrameLength);
            TagFrame(joining.key, ClientFrame(2, 0x42).data(), tagged.data());
            Deliver(0, address, tagged);
            ServeTick();
            EXPECT_EQ(SlotTable[2].frameCount, 1);
            for (int i = 0; i < 100; ++i) ServeTick();
            EXPECT_GE(SentTo(address, afterProof, kFrameLength).size(), 100u) << "it gets the stream";
            EXPECT_FALSE(AnySentHolds(kFriends)) << "the server's password, in what the server sent";
            CloseMailbox();
        }
    }
}

// What a stranger who proves its own address can make of a server with a password when it
// knows the challenge but not the password: a response whose password field is anything but
// the password's takes no entry, and a frame tagged under the challenge's key alone (the key
// without the password folded in) is not taken from a peer that joined with it.
TEST_F(PasswordTest, WithoutThePasswordNeitherAResponseNorATagPasses) {
    StartServing(kFriends);
    Joining friendly = Join(kPeer, kFriends);
    ASSERT_TRUE(friendly.responded);
    ASSERT_NE(EntryOf(kPeer), nullptr);
    // The friend's frame tagged under the key its challenge carried in the clear.
    const SipKey bare = SipKeyFromBytes(friendly.challenge.data() + offsetof(ProofChallenge, key));
    std::vector<std::uint8_t> tagged(kTaggedClientFrameLength);
    TagFrame(bare, ClientFrame(3, 0x24).data(), tagged.data());
    Deliver(0, kPeer, tagged);
    ServeTick();
    EXPECT_EQ(SlotTable[3].frameCount, 0) << "a tag without the password";

    // Responses to a stranger's own challenge, its cookie right and its password field forged.
    struct Case {
        const char *name;
        std::uint8_t fill;
    };
    const Case cases[] = {{"zeros", 0x00}, {"ones", 0xFF}, {"the cookie again", 0x01}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetProofPassword("");
        std::vector<std::uint8_t> hello(kProofHelloLength);
        ASSERT_EQ(BeginProof(hello.data()), 1);
        const std::size_t before = World.sent.size();
        Deliver(0, kFarPeer, hello);
        ServeTick();
        auto challenges = SentTo(kFarPeer, before, kProofChallengeLength);
        ASSERT_EQ(challenges.size(), 1u);
        std::vector<std::uint8_t> response(kProofResponseLength, c.fill);
        response[0] = PKT_PROOF_RESPONSE;
        std::memcpy(response.data() + 1, challenges[0].data() + 1, 1 + kProofNonceSize + kProofCookieSize);
        if (c.fill == 0x01)
            std::memcpy(response.data() + offsetof(ProofResponse, password),
                        challenges[0].data() + offsetof(ProofChallenge, cookie), kProofCookieSize);
        Deliver(0, kFarPeer, response);
        ServeTick();
        EXPECT_EQ(EntryOf(kFarPeer), nullptr);
    }
    CloseMailbox();
}

// A refusal goes only where a challenge was received: a response whose cookie is not the
// server's (a forger's with a victim's address) is answered with nothing at all.
TEST_F(PasswordTest, ARefusalGoesOnlyToAnAddressThatProvedItself) {
    StartServing(kFriends);
    SetProofPassword(kGuess);
    std::vector<std::uint8_t> response(kProofResponseLength, 0x77);
    response[0] = PKT_PROOF_RESPONSE;
    response[1] = 0;
    const std::size_t before = World.sent.size();
    for (int i = 0; i < 20; ++i) Deliver(0, kFarPeer, response);
    ServeTick();
    EXPECT_TRUE(SentTo(kFarPeer, before).empty());
    CloseMailbox();
}

namespace {
// The server a connect asks, a server of ours with kFriends: its challenge 20 ms after the
// connect, then either the refusal of the response or (the password right) its first frame.
const char *ClientPassword = "";
void ServerAsksForFriends(std::uint32_t start) {
    At(start + 20, [] {
        std::vector<std::uint8_t> hello;
        for (const FakeSentDatagram &sent : World.sent)
            if (sent.datagram.bytes.size() == static_cast<std::size_t>(kProofHelloLength)) hello = sent.datagram.bytes;
        std::vector<std::uint8_t> challenge(kProofChallengeLength);
        SetProofPassword(kFriends);
        ASSERT_EQ(BuildChallenge(hello.data(), kLocal, challenge.data()), 1);
        SetProofPassword(ClientPassword);
        Deliver(0, kServer, challenge);
    });
    At(start + 60, [] {
        for (const FakeSentDatagram &sent : World.sent) {
            if (sent.datagram.bytes.size() != static_cast<std::size_t>(kProofResponseLength)) continue;
            std::vector<std::uint8_t> refusal(kProofChallengeLength);
            SipKey key;
            SetProofPassword(kFriends);
            const int good = CheckResponse(sent.datagram.bytes.data(), kLocal, &key);
            const int refused = BuildPasswordRefusal(sent.datagram.bytes.data(), kLocal, refusal.data());
            SetProofPassword(ClientPassword);
            EXPECT_NE(good, refused);
            Deliver(0, kServer, good ? Bytes(100, 1) : refusal);
        }
    });
}
}  // namespace

// A connect to a server that asks a password: the bridge with the server's joins; one without a
// password, or with the wrong one, gets no connect (the game's wait ends as a failed connect),
// and the panel and the log say why in a line that fits. Whichever, the password is in none of
// the datagrams the joining bridge sends, at the connect or after it (frames, renewals).
TEST_F(PasswordTest, AConnectSaysWhyThePasswordFailedAndSendsThePasswordNowhere) {
    struct Case {
        const char *name;
        const char *client;
        const char *line;  // null: it connects
    };
    const Case cases[] = {
        {"the server's password", kFriends, nullptr},
        {"no password", "", kPasswordAskedLine},
        {"the wrong one", kGuess, kPasswordRefusedLine},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ResetBridgeState();
        StartWith({kLocal});
        std::remove("quelmudp.log");
        const char *failure = nullptr;
        ASSERT_EQ(LogOpen("quelmudp.log", &failure), 1);
        ClientPassword = c.client;
        SetProofPassword(c.client);
        WriteCommand(1, CMD_CONNECT, Address(kServer));
        ReadCommandBlock();
        ServerAsksForFriends(World.now);
        const std::size_t linesBefore = World.statusLines.size();
        ConnectServer();
        std::vector<std::string> drawn(World.statusLines.begin() + static_cast<long>(linesBefore),
                                       World.statusLines.end());
        LogClose();
        std::ifstream log("quelmudp.log");
        std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
        if (c.line) {
            EXPECT_EQ(ServerLink.address, 0u) << "no connect";
            EXPECT_NE(FileEvent().code, EVT_CONNECTED) << "the game gets no connect event";
            EXPECT_EQ(drawn, std::vector<std::string>{c.line});
            for (const std::string &line : drawn) EXPECT_LE(line.size(), static_cast<std::size_t>(kStatusLineWidth));
            EXPECT_NE(text.find(std::string("connect: ") + c.line), std::string::npos) << text;
        } else {
            ASSERT_EQ(ServerLink.address, kServer);
            EXPECT_EQ(ServerLink.proven, 1);
            EXPECT_EQ(FileEvent().code, EVT_CONNECTED);
            EXPECT_EQ(text.find("password"), std::string::npos) << text;
            // Client mode: frames, and the renewals of 7 s.
            for (int i = 0; i < 600; ++i) {
                WriteCommand(static_cast<std::uint16_t>(2 + i), CMD_CLIENT_FRAME, ClientFrame(0, 7));
                MailboxTick();
            }
            EXPECT_GE(SentTo(kServer, 0, kProofHelloLength).size(), 3u) << "the connect's hello and two renewals";
        }
        for (const std::string &password : {std::string(kFriends), std::string(kGuess), std::string("horse")})
            EXPECT_FALSE(AnySentHolds(password)) << password;
        CloseMailbox();
    }
}

// The settings' password reaches the proof at start: a bridge whose file names one asks for it.
TEST_F(PasswordTest, TheSettingsPasswordIsAskedFromTheStart) {
    for (const char *line : {"password = correct-horse-battery", "password = \"correct horse ; battery\"",
                             "password =", ""}) {
        SCOPED_TRACE(line);
        ResetBridgeState();
        WriteSettings(std::string("[network]\n") + line + "\n");
        World.hostAddresses = {kLocal};
        BridgeOpen();
        ASSERT_EQ(StartBridge(), 1);
        const bool set = std::strlen(line) > std::strlen("password =");
        EXPECT_EQ(ProofAsksPassword(), set ? 1 : 0);
        CloseMailbox();
    }
}
