// net/datagrams.h: the socket operations every role uses on the adapters' sockets: one read,
// the kind of what was read, the wait's step, and one call for each way a datagram is sent.
// The datagrams themselves are laid out in protocol/wire.h.
#pragma once

#include <cstdint>

#include "net/adapters.h"
#include "protocol/wire.h"

constexpr int kDatagramBufferSize = 4096;

// --- Kinds of datagram -----------------------------------------------------------------------
// What a receiver takes a datagram for, told by its length first and then by byte 0. A length
// can mean two kinds (64 bytes is a client frame at a server, a server frame at a client), so a
// receiver names the kinds it takes and gets the first of them that fits. A new kind is a value
// here and a row in DatagramKindRows.
enum DatagramKind : std::uint8_t {
    kKindNone,         // none of the kinds asked for
    kKindSearch,       // a search, at a server
    kKindSearchReply,  // a server's answer, at a searching bridge
    kKindPing,         // a ping at a server, its echo at the pinging bridge
    kKindJoin,         // a join request, at a server
    kKindClientFrame,  // a client's frame, at a server
    kKindServerFrame,  // a server's frame that the client's game can take whole
    kKindJoinAnswer,   // any frame of the server asked, at a joining bridge: it completes the join
    kKindProofHello,        // a joining bridge's hello, at a server
    kKindProofChallenge,    // the server's challenge, at a joining or joined bridge
    kKindProofResponse,     // the challenge sent back, at a server
    kKindProofRenewal,      // the challenge of a renewal sent back, at a server
    kKindTaggedClientFrame, // a client frame with its tag, from a bridge that proved its address
    kKindCount         // not a kind: how many values there are
};
using DatagramKinds = std::uint32_t;  // a set of kinds, one bit each
static_assert(kKindCount <= 32, "a set of kinds has a bit for each");
inline constexpr DatagramKinds KindBit(DatagramKind kind) { return DatagramKinds{1} << kind; }

constexpr int kAnyFirstByte = -1;
struct DatagramKindRow {
    DatagramKind kind;
    int shortest;  // bytes, both ends included
    int longest;
    int firstByte;  // what byte 0 holds, or kAnyFirstByte
};
inline constexpr DatagramKindRow DatagramKindRows[] = {
    {kKindSearch, kControlLength, kControlLength, PKT_SEARCH},
    {kKindSearchReply, kControlLength, kControlLength, PKT_SEARCH_REPLY},
    {kKindPing, kControlLength, kControlLength, PKT_PING},
    {kKindJoin, kControlLength, kControlLength, PKT_CONNECT},
    {kKindClientFrame, kClientFrameLength, kClientFrameLength, kAnyFirstByte},
    // A frame longer than the event payload cannot reach the game whole, and a cut one would
    // carry a length word that promises bytes it lacks.
    {kKindServerFrame, kServerFrameMinimum, static_cast<int>(kPayloadSize), kAnyFirstByte},
    {kKindJoinAnswer, kConnectAnswerMinimum, kDatagramBufferSize, kAnyFirstByte},
    {kKindProofHello, kProofHelloLength, kProofHelloLength, PKT_PROOF_HELLO},
    {kKindProofChallenge, kProofChallengeLength, kProofChallengeLength, PKT_PROOF_CHALLENGE},
    {kKindProofResponse, kProofResponseLength, kProofResponseLength, PKT_PROOF_RESPONSE},
    {kKindProofRenewal, kProofResponseLength, kProofResponseLength, PKT_PROOF_RENEWAL},
    {kKindTaggedClientFrame, kTaggedClientFrameLength, kTaggedClientFrameLength, kAnyFirstByte},
};

// The first kind of `among`, in the rows' order, that `length` bytes starting at `bytes` are;
// kKindNone when they are none of them.
inline constexpr DatagramKind KindOf(const std::uint8_t *bytes, int length, DatagramKinds among) {
    for (const DatagramKindRow &row : DatagramKindRows) {
        if (!(among & KindBit(row.kind)) || length < row.shortest || length > row.longest) continue;
        if (row.firstByte == kAnyFirstByte || bytes[0] == row.firstByte) return row.kind;
    }
    return kKindNone;
}

// The one buffer every datagram is received into and sent from; only this module writes it.
extern const std::uint8_t (&DatagramBuffer)[kDatagramBufferSize];

// One received datagram; `bytes` points into DatagramBuffer and holds until the next read or send.
struct Received {
    int length;
    std::uint32_t source;
    std::uint32_t destination;  // as its header names it; 0 where the platform cannot tell
    const std::uint8_t *bytes;
};

// 1 when `received` was sent as a broadcast to one of the host's networks (limited or
// directed): routers pass neither on, so it came from a host on that network, not from the
// internet. 0 for a unicast, and where the platform cannot tell.
int ArrivedAsBroadcast(const Received &received);

// A zero-timeout poll of receiving socket `adapter`: 1 when a read may go ahead.
int DatagramWaiting(int adapter);
// Reads one datagram from receiving socket `adapter` into DatagramBuffer, after a poll that
// found it waiting; 0 when the read failed. With `received` null the datagram is read without
// its source and thrown away (a drain).
int ReadDatagram(int adapter, Received *received);
// Both: 1 when a datagram was read; 0 when nothing waited or the read failed.
int ReceiveOn(int adapter, Received *received);
// One step of a search's, ping's or connect's wait on receiving socket `adapter`: what waits
// is read, up to a serving tick's bound in all, and each call of NextOfKinds hands back the next
// datagram of the kinds the wait takes, the others read and thrown away. Read one a step, an
// answer stayed behind whatever queued ahead of it: a stranger's flood past the connect's and
// the ping's wait, and the frames of a server that still counts a restarted bridge as a live
// peer past the search's, and often past the game's next searches too.
struct WaitStep {
    int adapter;
    int reads;  // datagrams read in this step so far, handed back or not
};
// 1 with the next datagram of one of `kinds` in `received`; 0 when nothing more waits, a read
// failed, or the step has read its bound.
int NextOfKinds(WaitStep *step, DatagramKinds kinds, Received *received);
// Discards up to 8 waiting datagrams from each receiving socket, taking the sockets in turn.
void DrainAdapterSockets();
// A frame: when a zero-timeout poll finds sending socket `adapter` writable, sends `length`
// bytes of `bytes` through it to `address`. 0 when the socket was not writable or the send failed.
int SendFrame(int adapter, const std::uint8_t *bytes, int length, std::uint32_t address);
// Answers the control datagram just read with one of `type`, through sending socket `adapter`;
// byte 1 of the request goes back unchanged.
int SendReply(int adapter, std::uint8_t type, std::uint32_t address);
// `length` bytes of `bytes` to `address`, sent as SendControlEverywhere sends its datagram.
int SendEverywhere(const std::uint8_t *bytes, int length, std::uint32_t address, int stopOnFailure);
// A 2-byte control datagram of `type` to `address`, one copy for each adapter, every copy
// leaving from the address the routing table picks (with SendsFromGamePort: all through the
// socket of the adapter that holds that address); with `stopOnFailure` the first failed send
// ends it. 1 when no send failed.
int SendControlEverywhere(std::uint8_t type, std::uint32_t address, int stopOnFailure);
// The search: PKT_SEARCH broadcast to 255.255.255.255 once through every adapter, each copy on
// that adapter's own network. The only datagram that goes out on every network.
void SendSearchEverywhere();
// The search as a unicast to `address`, one copy, leaving by the routing table's choice (for
// a listed host: a network that carries no broadcast).
int SendSearchTo(std::uint32_t address);
