// protocol/wire.h: everything that crosses the bridge's process boundary: the layout of
// FDE.BIN, the command and event codes with their payloads, the datagrams on GAME_PORT, and
// the bridge's rhythm as the game and its peers see it (the tick, the waits, the bounds).
//
// The bridge, quelmctl and the tests include this header; the Python side and the bench's C
// programs read its constants from it (protocol/wire.py). It includes nothing of the bridge,
// so a tool that speaks the protocol gets no part of the bridge's state. Integers in the file are little-endian; an IPv4
// address is 4 bytes in network order, first octet first, in the file and on the wire alike.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

static_assert(std::endian::native == std::endian::little,
              "the mailbox blocks are laid out in memory exactly as in the file");

// --- FDE.BIN: two blocks, each a sequence word, a code and a payload -------------------------

constexpr const char kMailboxFileName[] = "FDE.BIN";
constexpr std::uint32_t kBlockSize = 4096;
constexpr std::uint32_t kBlockSeqOffset = 0;
constexpr std::uint32_t kBlockCodeOffset = 2;
constexpr std::uint32_t kBlockPayloadOffset = 4;
constexpr std::uint32_t kPayloadSize = 4092;
constexpr std::uint32_t kCommandBlockOffset = 0;      // written by the game
constexpr std::uint32_t kEventBlockOffset = 4096;     // written by the bridge
constexpr std::uint32_t kMailboxFileSize = 8192;      // cleared at every start of the bridge
// A running bridge locks this one byte of FDE.BIN for as long as it has the file open, so that
// quelmctl can tell "no bridge runs here" from "the bridge got no answer". It lies far past
// both blocks, where no read or write of either side ever reaches.
constexpr std::uint32_t kBridgeMarkOffset = 0x7FFFFFF0;

struct MailboxBlock {
    std::uint16_t seq;     // a new value announces a new command or event
    std::uint16_t code;    // CMD_ or EVT_
    std::uint8_t payload[kPayloadSize];
};
static_assert(sizeof(MailboxBlock) == kBlockSize);
static_assert(offsetof(MailboxBlock, seq) == kBlockSeqOffset);
static_assert(offsetof(MailboxBlock, code) == kBlockCodeOffset);
static_assert(offsetof(MailboxBlock, payload) == kBlockPayloadOffset);
static_assert(kEventBlockOffset == kCommandBlockOffset + kBlockSize);
static_assert(kMailboxFileSize == 2 * kBlockSize);

// Commands, with their payloads. A command the bridge does not know is ignored.
constexpr std::uint16_t CMD_IDLE = 1;            // none
constexpr std::uint16_t CMD_SERVER_FRAME = 2;    // u16 length L, then the frame: L bytes, length word included
constexpr std::uint16_t CMD_CLIENT_FRAME = 3;    // the 64-byte client frame; byte 0 == 0 sends nothing
constexpr std::uint16_t CMD_SEARCH = 5;          // none
constexpr std::uint16_t CMD_PING = 7;            // the address to ping
constexpr std::uint16_t CMD_CONNECT = 8;         // the server's address
constexpr std::uint16_t CMD_QUIT = 255;          // none

// Events, with their payloads.
constexpr std::uint16_t EVT_ADDRESSES = 1;       // u32 count, then count addresses; seq 0, before the game starts
constexpr std::uint16_t EVT_SLOT_TABLE = 2;      // the slot table: kSlotCount SlotEntry
constexpr std::uint16_t EVT_SERVER_FRAME = 3;    // the server's datagram whole, kServerFrameMinimum..kPayloadSize bytes
constexpr std::uint16_t EVT_FOUND = 6;           // the answering server's address
constexpr std::uint16_t EVT_PING_OK = 7;         // none
constexpr std::uint16_t EVT_CONNECTED = 8;       // none

// The payload of EVT_ADDRESSES: the u32 count, then the addresses one after another.
constexpr int kMaxReportedAddresses = 8;
constexpr std::uint32_t kAddressListCountOffset = 0;
constexpr std::uint32_t kAddressListFirstOffset = 4;
constexpr std::uint32_t kAddressSize = 4;
// Where the address at position `index` of the list lies in the payload.
inline constexpr std::uint32_t AddressListEntryOffset(std::uint32_t index) {
    return kAddressListFirstOffset + kAddressSize * index;
}
static_assert(kAddressListFirstOffset == kAddressListCountOffset + 4);
static_assert(AddressListEntryOffset(kMaxReportedAddresses) <= kPayloadSize);

// --- Datagrams on GAME_PORT ------------------------------------------------------------------
// A datagram is its content alone. Receivers tell kinds apart by length first: 2 bytes is a
// control datagram told by byte 0, 64 bytes at a server is a client frame, 40 or more at a
// client is a server frame (its first two bytes are the game's length word). The bridge's
// receivers tell them by one table of kinds (net/datagrams.h).

constexpr std::uint16_t GAME_PORT = 28000;
constexpr std::uint32_t kBroadcastAddress = 0xFFFFFFFFu;

constexpr std::uint8_t PKT_SEARCH = 2;           // broadcast by a searching bridge
constexpr std::uint8_t PKT_SEARCH_REPLY = 4;     // a serving bridge's answer, byte 1 echoed
constexpr std::uint8_t PKT_PING = 8;             // a ping, and its echo
constexpr std::uint8_t PKT_CONNECT = 16;         // a join request

constexpr int kControlLength = 2;
constexpr int kClientFrameLength = 64;
constexpr int kClientFrameSlotOffset = 3;        // u16, not aligned
constexpr int kClientFrameKept = 34;             // bytes 0..33 go into the slot table
constexpr int kServerFrameMinimum = 40;          // shortest datagram a client delivers
constexpr int kConnectAnswerMinimum = 41;        // shortest datagram that completes a join
static_assert(kClientFrameSlotOffset + 2 <= kClientFrameKept);
static_assert(kClientFrameLength <= static_cast<int>(kPayloadSize));

// --- The proof: bridges of this project show each other their address ------------------------
// A joining bridge of this project sends a hello beside its join; a serving one answers with a
// challenge to the address the hello claims, and takes the bridge as a peer only when the
// challenge comes back. The challenge also carries the key under which that peer then tags its
// client frames, so only whoever receives at the address learns it. Every length here is one a
// peer that knows only the 2-byte and 64-byte datagrams drops unread: a server of that kind
// takes nothing but 2 and 64 bytes, a client of that kind nothing shorter than 40 but 2.

constexpr std::uint8_t PKT_PROOF_HELLO = 32;      // a joining bridge's nonce, to its server
constexpr std::uint8_t PKT_PROOF_CHALLENGE = 33;  // the server's answer, to the claimed address
constexpr std::uint8_t PKT_PROOF_RESPONSE = 34;   // the challenge sent back: the join proper
// A joined bridge's response to the challenge of a renewal, laid out as PKT_PROOF_RESPONSE: it
// renews the proof (and the key) of a peer the server has, and takes no entry. Like the hello
// it answers it is not a client frame, so it keeps no peer in the live window: only the game's
// frames do, as for any peer.
constexpr std::uint8_t PKT_PROOF_RENEWAL = 35;
constexpr std::uint8_t kProofVersion = 1;
// Byte 1 of the join a bridge that proves sends beside its hello (byte 1 of a request means
// nothing to other servers): a server that asks for proof takes no entry for it, the proof
// makes one. Any other value is a join of the plain kind.
constexpr std::uint8_t kJoinAwaitsProof = 0x51;
constexpr int kProofNonceSize = 8;
constexpr int kProofCookieSize = 8;
constexpr int kProofKeySize = 16;
constexpr int kFrameTagSize = 8;
constexpr int kProofPasswordSize = 8;
// Bits of a challenge's flags. A server with a password asks for it in every challenge; one that
// refuses a response for its password alone (the cookie good, so sent only to the address that
// received the challenge) says so in a challenge of the same nonce with both bits set.
constexpr std::uint8_t kChallengeAsksPassword = 1;
constexpr std::uint8_t kChallengePasswordRefused = 2;

struct ProofHello {
    std::uint8_t type;                     // PKT_PROOF_HELLO
    std::uint8_t version;                  // kProofVersion
    std::uint8_t nonce[kProofNonceSize];   // the joining bridge's, the same for a whole link
    std::uint8_t padding[6];               // zero: pays for the challenge (see below)
};
struct ProofChallenge {
    std::uint8_t type;                     // PKT_PROOF_CHALLENGE
    std::uint8_t step;                     // the low byte of the server's secret's step
    std::uint8_t nonce[kProofNonceSize];   // the hello's, echoed
    std::uint8_t cookie[kProofCookieSize]; // keyed hash of address, port, step and nonce
    std::uint8_t key[kProofKeySize];       // the frames' tag key for this address and nonce
    std::uint8_t flags;                    // kChallengeAsksPassword, kChallengePasswordRefused
};
struct ProofResponse {
    std::uint8_t type;                     // PKT_PROOF_RESPONSE, or PKT_PROOF_RENEWAL
    std::uint8_t step;                     // the challenge's, echoed
    std::uint8_t nonce[kProofNonceSize];   // the hello's
    std::uint8_t cookie[kProofCookieSize]; // the challenge's
    std::uint8_t password[kProofPasswordSize]; // keyed hash of the cookie under the password's key
};
constexpr int kProofHelloLength = 16;
constexpr int kProofChallengeLength = 35;
constexpr int kProofResponseLength = 26;
// A client frame from a bridge that proved its address: the 64 bytes, then a tag over them
// under the key its challenge carried, low byte first. 72 bytes, a length other servers drop.
constexpr int kTaggedClientFrameLength = kClientFrameLength + kFrameTagSize;
constexpr int kFrameTagOffset = kClientFrameLength;
static_assert(sizeof(ProofHello) == kProofHelloLength);
static_assert(offsetof(ProofHello, nonce) == 2 && offsetof(ProofHello, padding) == 10);
static_assert(sizeof(ProofChallenge) == kProofChallengeLength);
static_assert(offsetof(ProofChallenge, nonce) == 2 && offsetof(ProofChallenge, cookie) == 10 &&
              offsetof(ProofChallenge, key) == 18 && offsetof(ProofChallenge, flags) == 34);
static_assert(sizeof(ProofResponse) == kProofResponseLength);
static_assert(offsetof(ProofResponse, nonce) == 2 && offsetof(ProofResponse, cookie) == 10 &&
              offsetof(ProofResponse, password) == 18);
// A forged hello makes its victim get a challenge: at most three times the bytes the forger
// sent, so the server amplifies nothing much. The hello is padded to pay for it.
static_assert(kProofChallengeLength <= 3 * kProofHelloLength);
// Lengths that peers of the other kind drop unread, and that no other datagram has.
static_assert(kProofChallengeLength < kServerFrameMinimum && kProofChallengeLength != kControlLength);
static_assert(kProofHelloLength != kControlLength && kProofHelloLength != kClientFrameLength);
static_assert(kProofResponseLength != kControlLength && kProofResponseLength != kClientFrameLength &&
              kProofResponseLength != kProofHelloLength);
static_assert(kTaggedClientFrameLength != kProofHelloLength && kTaggedClientFrameLength != kProofResponseLength);

// The proof's times. A challenge holds for the step of the server's secret it was made in and
// the next one (5 to 10 s), ample for a round trip. A joined bridge proves its address again
// every 3 s; the server keeps sending to it and taking its frames for 10 s after the last proof,
// the live window (while its game's frames keep it in that window too), so that two renewals may
// be lost in a row, and a bridge that left stops getting frames by then whatever is sent with
// its address.
constexpr std::uint32_t kProofStepMs = 5000;
constexpr std::uint32_t kProofRenewMs = 3000;
constexpr std::uint32_t kProofHeldMs = 10000;
static_assert(3 * kProofRenewMs < kProofHeldMs);

// --- The bridge's rhythm ---------------------------------------------------------------------
// The game times its commands and its waits for events by these, and a peer meets these bounds.

// The poll loop sleeps this long, then takes at most one command: a command written sooner
// after the one before can replace it unseen.
constexpr std::uint32_t kTickSleepMs = 12;
constexpr int kTicksBetweenAddressChecks = 32;   // the 33rd tick checks addresses and reads no command
// A search, ping or connect holds the worker this long for its answer, reading no command
// meanwhile; an answer after it is not reported, and no answer writes no event.
constexpr std::uint32_t kSearchWaitMs = 500;
constexpr std::uint32_t kPingWaitMs = 2000;
constexpr std::uint32_t kConnectWaitMs = 800;
constexpr int kMaxPeers = 8;                     // the clients one server takes
// A serving tick reads at most 128 datagrams from each socket. Reading is cheap and answers are
// limited, so the bound is set by what a socket's receive buffer holds (a couple of hundred
// small datagrams): a tick empties it, and a flood of up to about 10 000 datagrams a second
// cannot queue the peers' frames behind it or make the kernel drop them. Past that the kernel
// drops what does not fit, the peers' frames among them, and the tick still ends.
constexpr int kServerReceivePasses = 128;
// A client tick reads as many as a serving tick, for the same reason: it empties the socket, so
// a flood from elsewhere of up to about 10 000 datagrams a second neither queues the server's
// frames behind it nor makes the kernel drop them, and still cannot hold the worker. The server's
// frames that piled up over a stall are skipped to the newest.
constexpr int kClientReceiveReads = kServerReceivePasses;

// --- The slot table, payload of EVT_SLOT_TABLE -------------------------------------------------

constexpr int kSlotCount = 9;
constexpr std::uint16_t kSlotAlias = 0xFFFF;     // another name for the last slot
constexpr std::uint32_t kSlotEntrySize = 36;
constexpr std::uint32_t kSlotFrameCountOffset = 0;
constexpr std::uint32_t kSlotFrameHeadOffset = 2;
constexpr std::uint32_t kSlotTableSize = kSlotCount * kSlotEntrySize;

struct SlotEntry {
    std::uint16_t frameCount;                    // frames stored into this slot, wrapping
    std::uint8_t frameHead[kClientFrameKept];    // bytes 0..33 of the latest frame stored here
};
static_assert(sizeof(SlotEntry) == kSlotEntrySize);
static_assert(offsetof(SlotEntry, frameCount) == kSlotFrameCountOffset);
static_assert(offsetof(SlotEntry, frameHead) == kSlotFrameHeadOffset);
static_assert(sizeof(SlotEntry::frameHead) == kClientFrameKept);
static_assert(sizeof(SlotEntry[kSlotCount]) == kSlotTableSize);
static_assert(kSlotTableSize <= kPayloadSize, "the slot table travels whole in one event");

// --- Little-endian fields at any offset ------------------------------------------------------

inline std::uint16_t LoadU16(const std::uint8_t *bytes) {
    return static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
}
inline std::uint32_t LoadU32(const std::uint8_t *bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
           (static_cast<std::uint32_t>(bytes[2]) << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
}
inline void StoreU16(std::uint8_t *bytes, std::uint16_t value) {
    bytes[0] = static_cast<std::uint8_t>(value);
    bytes[1] = static_cast<std::uint8_t>(value >> 8);
}
inline void StoreU32(std::uint8_t *bytes, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
}
// An address is kept as the 32-bit value of a socket address, so its bytes in memory are
// already in network order: loading it little-endian keeps them where they are.
inline std::uint32_t LoadAddress(const std::uint8_t *bytes) { return LoadU32(bytes); }
inline void StoreAddress(std::uint8_t *bytes, std::uint32_t address) { StoreU32(bytes, address); }

// --- An address as text ----------------------------------------------------------------------

// Dotted-decimal text of an address, "255.255.255.255" at the longest, returned by value so
// that two can stand in one line and none outlives its caller's buffer.
constexpr int kDottedTextSize = 16;  // "255.255.255.255" and its terminator
struct DottedText {
    char text[kDottedTextSize];
};
inline constexpr DottedText DottedAddress(std::uint32_t address) {
    DottedText result{};
    int used = 0;
    for (int octet = 0; octet < 4; ++octet) {
        unsigned value = (address >> (8 * octet)) & 0xFFu;  // first octet in the low byte
        if (octet) result.text[used++] = '.';
        if (value >= 100) result.text[used++] = static_cast<char>('0' + value / 100);
        if (value >= 10) result.text[used++] = static_cast<char>('0' + value / 10 % 10);
        result.text[used++] = static_cast<char>('0' + value % 10);
    }
    result.text[used] = '\0';
    return result;
}
static_assert(DottedAddress(0xFFFFFFFFu).text[14] == '5' && DottedAddress(0xFFFFFFFFu).text[15] == '\0');
static_assert(DottedAddress(0x0100A8C0u).text[0] == '1' && DottedAddress(0x0100A8C0u).text[10] == '1');
