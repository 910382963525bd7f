// roles/proof.cpp: the serving bridge's secrets and the joining bridge's nonce, and the hashes
// that tie challenges, keys and tags to an address (roles/proof.h).
#include "roles/proof.h"

#include <cstring>

#include "log/log.h"
#include "platform/platform.h"
#include "platform/time_window.h"

// The serving side's secrets, drawn when first needed. The key secret lasts the run, so that a
// peer's renewals keep the key its frames are tagged under; the cookie secret of each step is
// drawn afresh as the step begins, and the last step's is kept beside it.
struct ServerSecrets {
    std::int32_t made;        // the secrets below are drawn
    std::int32_t refused;     // the random source failed when they were to be: none will be
    SipKey runKey;            // under which the frames' tag keys are made
    SipKey stepKeys[2];       // the cookie secret of each step, by the step's parity
    std::uint32_t step;       // steps begun since the secrets were made
    TimeWindow stepWindow;    // opened when the step began
};

// The joining side: its nonce, drawn at its first connect and kept for its run, and the key the
// latest challenge of each of the last few servers carried. A server makes the same key for the
// same address and nonce for its whole run, so a connect that a server still streaming to this
// bridge completes (before the new challenge comes: a game that went to another server for a few
// seconds and came back) goes on under the key the bridge has.
constexpr int kServersRemembered = 4;
struct LearnedKey {
    std::uint32_t server;  // the challenge's sender; 0 marks a free place
    SipKey key;
};
struct LinkProof {
    std::int32_t begun;                   // the nonce is drawn
    std::uint8_t nonce[kProofNonceSize];
    LearnedKey learned[kServersRemembered];
    std::int32_t nextPlace;               // the place a server not yet remembered takes
    const char *passwordTrouble;          // PasswordTrouble's line since the connect began
};

// The password's key, made once from the settings' text; both sides use it.
struct PasswordKey {
    std::int32_t set;  // a password was given
    SipKey key;
};

static ServerSecrets Secrets;
static LinkProof Link;
static PasswordKey Password;

// The labels under which the password becomes its key: any fixed bytes do, so long as both
// sides use the same.
static const std::uint8_t kPasswordLabel[2][kProofKeySize] = {
    {'q', 'u', 'e', 'l', 'm', 'u', 'd', 'p', ' ', 'p', 'a', 's', 's', 'w', 'd', '0'},
    {'q', 'u', 'e', 'l', 'm', 'u', 'd', 'p', ' ', 'p', 'a', 's', 's', 'w', 'd', '1'}};

void SetProofPassword(const char *password) {
    const int length = static_cast<int>(std::strlen(password));
    Password.set = length > 0;
    const std::uint8_t *bytes = reinterpret_cast<const std::uint8_t *>(password);
    Password.key.k0 = SipHash24(SipKeyFromBytes(kPasswordLabel[0]), bytes, length);
    Password.key.k1 = SipHash24(SipKeyFromBytes(kPasswordLabel[1]), bytes, length);
}

int ProofAsksPassword() { return Password.set; }

// What a response carries to show the password: a hash of the challenge's cookie under its key.
static std::uint64_t PasswordProof(const std::uint8_t *cookie) {
    return SipHash24(Password.key, cookie, kProofCookieSize);
}

// The tag key folded with the password's, so that only a holder of both tags a frame well.
static SipKey FoldPassword(const SipKey &key) {
    std::uint8_t message[kProofKeySize + 1];
    SipKeyToBytes(key, message);
    message[kProofKeySize] = 0;
    SipKey folded;
    folded.k0 = SipHash24(Password.key, message, sizeof message);
    message[kProofKeySize] = 1;
    folded.k1 = SipHash24(Password.key, message, sizeof message);
    return folded;
}

static int DrawKey(SipKey *key) {
    std::uint8_t bytes[kProofKeySize];
    if (!PlatformRandomBytes(bytes, sizeof bytes)) return 0;
    *key = SipKeyFromBytes(bytes);
    return 1;
}

// A step's cookie secret, fresh from the random source; should that fail mid-run, a hash of the
// run's secret and the step, which no one without that secret can work out either.
static void RenewStepKey(std::uint32_t step) {
    SipKey &key = Secrets.stepKeys[step & 1];
    if (DrawKey(&key)) return;
    std::uint8_t message[5] = {0};
    StoreU32(message, step);
    key.k0 = SipHash24(Secrets.runKey, message, sizeof message);
    message[4] = 1;
    key.k1 = SipHash24(Secrets.runKey, message, sizeof message);
}

// Brings the step up to `now`: a step over renews the secret two steps old; a pause of two
// steps or more renews both, so a challenge never outlives the step after its own.
static void FollowSteps(std::uint32_t now) {
    if (!WindowOver(Secrets.stepWindow, kProofStepMs, now)) return;
    std::uint32_t passed = (now - Secrets.stepWindow.openedAt) / kProofStepMs;
    Secrets.step += passed;
    Secrets.stepWindow.openedAt += passed * kProofStepMs;
    RenewStepKey(Secrets.step);
    if (passed > 1) RenewStepKey(Secrets.step - 1);
}

int ProofServing() {
    if (Secrets.made) return 1;
    if (Secrets.refused) return 0;
    if (!DrawKey(&Secrets.runKey) || !DrawKey(&Secrets.stepKeys[0]) || !DrawKey(&Secrets.stepKeys[1])) {
        Secrets.refused = 1;
        LogLine("server: the system's random source cannot be read: peers are not asked to prove their address");
        return 0;
    }
    Secrets.made = 1;
    OpenWindow(&Secrets.stepWindow, PlatformMilliseconds());
    return 1;
}

// The cookie of `address` and `nonce` in step `step`: what only a receiver at the address learns.
static std::uint64_t Cookie(std::uint32_t address, const std::uint8_t *nonce, std::uint32_t step) {
    std::uint8_t message[4 + 2 + 4 + kProofNonceSize];
    StoreAddress(message, address);
    StoreU16(message + 4, GAME_PORT);
    StoreU32(message + 6, step);
    std::memcpy(message + 10, nonce, kProofNonceSize);
    return SipHash24(Secrets.stepKeys[step & 1], message, sizeof message);
}

// The tag key of `address` and `nonce`, the same for the server's whole run.
static SipKey TagKey(std::uint32_t address, const std::uint8_t *nonce) {
    std::uint8_t message[1 + 4 + 2 + kProofNonceSize];
    message[0] = 0;
    StoreAddress(message + 1, address);
    StoreU16(message + 5, GAME_PORT);
    std::memcpy(message + 7, nonce, kProofNonceSize);
    SipKey key;
    key.k0 = SipHash24(Secrets.runKey, message, sizeof message);
    message[0] = 1;
    key.k1 = SipHash24(Secrets.runKey, message, sizeof message);
    return key;
}

static void StoreU64(std::uint8_t *bytes, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Whether the 8 bytes at `bytes` hold `value`, looking at all of them whatever the first holds.
static int HoldsU64(const std::uint8_t *bytes, std::uint64_t value) {
    std::uint8_t differ = 0;
    for (int i = 0; i < 8; ++i) differ |= static_cast<std::uint8_t>(bytes[i] ^ (value >> (8 * i)));
    return differ == 0;
}

int BuildChallenge(const std::uint8_t *hello, std::uint32_t address, std::uint8_t *challenge) {
    if (hello[offsetof(ProofHello, version)] != kProofVersion || !ProofServing()) return 0;
    FollowSteps(PlatformMilliseconds());
    const std::uint8_t *nonce = hello + offsetof(ProofHello, nonce);
    challenge[offsetof(ProofChallenge, type)] = PKT_PROOF_CHALLENGE;
    challenge[offsetof(ProofChallenge, step)] = static_cast<std::uint8_t>(Secrets.step);
    std::memcpy(challenge + offsetof(ProofChallenge, nonce), nonce, kProofNonceSize);
    StoreU64(challenge + offsetof(ProofChallenge, cookie), Cookie(address, nonce, Secrets.step));
    SipKeyToBytes(TagKey(address, nonce), challenge + offsetof(ProofChallenge, key));
    challenge[offsetof(ProofChallenge, flags)] = Password.set ? kChallengeAsksPassword : 0;
    return 1;
}

// 1 when `response` from `address` carries the cookie of this step or the last.
static int CookieGood(const std::uint8_t *response, std::uint32_t address) {
    if (!ProofServing()) return 0;
    FollowSteps(PlatformMilliseconds());
    // The byte names the step: this one, or the one before (whose secret is still kept).
    std::uint8_t named = response[offsetof(ProofResponse, step)];
    std::uint32_t step = Secrets.step;
    if (named != static_cast<std::uint8_t>(step)) {
        if (step == 0 || named != static_cast<std::uint8_t>(step - 1)) return 0;
        --step;
    }
    const std::uint8_t *nonce = response + offsetof(ProofResponse, nonce);
    return HoldsU64(response + offsetof(ProofResponse, cookie), Cookie(address, nonce, step));
}

static int PasswordGood(const std::uint8_t *response) {
    return !Password.set || HoldsU64(response + offsetof(ProofResponse, password),
                                     PasswordProof(response + offsetof(ProofResponse, cookie)));
}

int CheckResponse(const std::uint8_t *response, std::uint32_t address, SipKey *key) {
    if (!CookieGood(response, address) || !PasswordGood(response)) return 0;
    SipKey tagKey = TagKey(address, response + offsetof(ProofResponse, nonce));
    *key = Password.set ? FoldPassword(tagKey) : tagKey;
    return 1;
}

int BuildPasswordRefusal(const std::uint8_t *response, std::uint32_t address, std::uint8_t *refusal) {
    if (!Password.set || !CookieGood(response, address) || PasswordGood(response)) return 0;
    std::memset(refusal, 0, kProofChallengeLength);
    refusal[offsetof(ProofChallenge, type)] = PKT_PROOF_CHALLENGE;
    refusal[offsetof(ProofChallenge, step)] = response[offsetof(ProofResponse, step)];
    std::memcpy(refusal + offsetof(ProofChallenge, nonce), response + offsetof(ProofResponse, nonce),
                kProofNonceSize);
    refusal[offsetof(ProofChallenge, flags)] = kChallengeAsksPassword | kChallengePasswordRefused;
    return 1;
}

int FrameTagGood(const SipKey &key, const std::uint8_t *frame) {
    return HoldsU64(frame + kFrameTagOffset, SipHash24(key, frame, kClientFrameLength));
}

static void StageHello(std::uint8_t *hello) {
    std::memset(hello, 0, kProofHelloLength);
    hello[offsetof(ProofHello, type)] = PKT_PROOF_HELLO;
    hello[offsetof(ProofHello, version)] = kProofVersion;
    std::memcpy(hello + offsetof(ProofHello, nonce), Link.nonce, kProofNonceSize);
}

int BeginProof(std::uint8_t *hello) {
    if (!Link.begun && !PlatformRandomBytes(Link.nonce, kProofNonceSize)) return 0;
    Link.begun = 1;
    Link.passwordTrouble = nullptr;
    StageHello(hello);
    return 1;
}

void RenewalHello(std::uint8_t *hello) { StageHello(hello); }

int TakeChallenge(const std::uint8_t *challenge, std::uint32_t source, std::uint8_t *response, std::uint8_t type) {
    if (!Link.begun || std::memcmp(challenge + offsetof(ProofChallenge, nonce), Link.nonce, kProofNonceSize) != 0)
        return 0;
    const std::uint8_t flags = challenge[offsetof(ProofChallenge, flags)];
    if (flags & kChallengePasswordRefused) {
        Link.passwordTrouble = kPasswordRefusedLine;
        return 0;
    }
    const int asked = (flags & kChallengeAsksPassword) != 0;
    if (asked && !Password.set) {
        Link.passwordTrouble = kPasswordAskedLine;
        return 0;
    }
    std::memset(response, 0, kProofResponseLength);
    response[offsetof(ProofResponse, type)] = type;
    response[offsetof(ProofResponse, step)] = challenge[offsetof(ProofChallenge, step)];
    std::memcpy(response + offsetof(ProofResponse, nonce), Link.nonce, kProofNonceSize);
    std::memcpy(response + offsetof(ProofResponse, cookie), challenge + offsetof(ProofChallenge, cookie),
                kProofCookieSize);
    SipKey key = SipKeyFromBytes(challenge + offsetof(ProofChallenge, key));
    if (asked) {
        StoreU64(response + offsetof(ProofResponse, password),
                 PasswordProof(challenge + offsetof(ProofChallenge, cookie)));
        key = FoldPassword(key);
    }
    LearnedKey *place = nullptr;
    for (LearnedKey &learned : Link.learned)
        if (learned.server == source) place = &learned;
    if (!place) {
        place = &Link.learned[Link.nextPlace];
        Link.nextPlace = (Link.nextPlace + 1) % kServersRemembered;
    }
    *place = LearnedKey{source, key};
    return 1;
}

int ProofLearnedFrom(std::uint32_t address, SipKey *key) {
    for (const LearnedKey &learned : Link.learned) {
        if (learned.server != 0 && learned.server == address) {
            *key = learned.key;
            return 1;
        }
    }
    return 0;
}

void TagFrame(const SipKey &key, const std::uint8_t *frame, std::uint8_t *tagged) {
    std::memcpy(tagged, frame, kClientFrameLength);
    StoreU64(tagged + kFrameTagOffset, SipHash24(key, frame, kClientFrameLength));
}

const char *PasswordTrouble() { return Link.passwordTrouble; }

void ResetProof() {
    Secrets = ServerSecrets{};
    Link = LinkProof{};
    Password = PasswordKey{};
}
