// roles/roles.h: what each network command does: discovery and joining, the server role and
// the client role.
#pragma once

#include <cstdint>

#include "net/siphash.h"
#include "platform/time_window.h"  // WaitPassed, by which every role's wait and age is measured
#include "protocol/wire.h"

// The waits, the peer count and the receive bounds are in protocol/wire.h: the game and its
// peers rely on them.
// What the serving allows peers not yet confirmed and other strangers is in roles/strangers.h.

constexpr std::uint32_t kWaitStepSleepMs = 10;
// A peer gets frames while it was heard in the last 10 s: long enough to ride out a stall or a
// burst of loss, short enough that a departed client stops costing a send per frame soon.
constexpr std::uint32_t kPeerLiveMs = 10000;
// Its entry is kept for 120 s: a client that comes back within two minutes keeps its place
// without a new join, and a full table frees itself of the departed by then.
constexpr std::uint32_t kPeerKeptMs = 120000;

// The client's record of its server: where it is, written by a successful connect, and what
// went to it and came from it, kept whether or not anything logs. Counts run on across joins.
struct ServerLinkRecord {
    std::int32_t adapter;
    std::uint32_t address;
    std::uint32_t framesSent;       // client frames sent to it
    std::uint32_t framesDelivered;  // its frames handed to the game
    std::uint32_t lastFrameAt;      // milliseconds, when its latest frame was delivered
    std::int32_t heard;             // lastFrameAt is set
    std::int32_t silent;            // no frame of its for kServerSilentMs since lastFrameAt
    std::int32_t proven;            // the server challenged this bridge's address (roles/proof.h):
                                    // client frames go tagged, and the proof is renewed
    SipKey key;                     // proven: the frames' tag key
    std::uint32_t renewedAt;        // proven: milliseconds, when the latest renewal's hello went
};

// A peer of the serving bridge: where it is, and what went to it and came from it since it was
// accepted, kept whether or not anything logs.
struct PeerEntry {
    std::int32_t adapter;      // adapter whose receiving socket got the latest join request
    std::uint32_t address;     // 0 marks a free entry
    std::uint32_t lastHeard;   // milliseconds, when accepted, re-joined or last stored a frame
    std::uint32_t framesSent;  // server frames sent to it
    std::uint32_t framesTaken; // its frames stored into the slot table
    std::int32_t silent;       // it left the live window and has not been heard since
    std::uint32_t joinedAt;    // milliseconds, when accepted; a repeated join leaves it
    std::int32_t confirmed;    // a client frame of its was stored: frames stream to it
    std::int32_t answerOwed;   // unconfirmed, and a join of its not yet answered by a frame
    std::int32_t askedAgain;   // accepted when it asked again after a refusal
    std::int32_t holdsSlot;    // its latest client frame was stored, into `slot`, not the shared one
    std::int32_t slot;         // the slot it holds while it stays live: no other peer's frame goes there
    std::int32_t proven;       // it answered a challenge (roles/proof.h): only its tagged frames count
    SipKey key;                // proven: the key its frames are tagged under
    std::uint32_t provenAt;    // proven: milliseconds, its latest good response
    std::int32_t local;        // joined unproven from the server's own networks (IsLocalPeerAddress):
                               // served by the game's own rules, a stream from its join on
    std::uint32_t framedAt;    // milliseconds, its latest stored client frame, or its join
};

// The serving bridge's totals over all peers, freed ones included.
struct ServingRecord {
    std::uint32_t framesSent;  // server frames sent, to any peer
    std::uint32_t framesTaken; // peers' frames stored into the slot table
    std::uint32_t refusals;    // join requests turned away with every entry taken
    std::uint32_t displaced;   // unconfirmed entries given up to a new join
    std::uint32_t answersHeld; // searches and pings not answered: their source's count was spent
                               // (or all sources' of their kind, unicast or broadcast)
    std::uint32_t slotsHeld;   // peers' frames not stored: their slot is another live peer's
    std::uint32_t unprovenRefused; // joins from off the host's networks that did not prove their address
};

// A server quiet this long is a silent one to its client.
constexpr std::uint32_t kServerSilentMs = 1000;

// Read-only: each is written by its role alone (ServerLink by the client's, the others by the
// server's), or by the setters for tests below.
extern const ServerLinkRecord &ServerLink;
extern const PeerEntry (&PeerTable)[kMaxPeers];
extern const ServingRecord &Serving;
extern const SlotEntry (&SlotTable)[kSlotCount];

// For tests: a link or a peer entry put in place as if a join had made it (and, for a peer,
// its first client frame had confirmed it), its counts at 0.
void SetServerLinkForTest(int adapter, std::uint32_t address);
void SetPeerForTest(int index, int adapter, std::uint32_t address, std::uint32_t lastHeard);

// Each role's state as at process start: no peer and an empty slot table; no server joined.
void ResetServer();
void ResetClient();
void ResetProof();
inline void ResetRoles() {
    ResetProof();
    ResetServer();
    ResetClient();
}

void SearchServers();
void PingServer();
void ConnectServer();

// The frame of the command just dispatched, to every live peer; the worker has entered server
// mode before.
void ServerSend();
void ServerReceive();
// `broadcast`: the request arrived as a broadcast (ArrivedAsBroadcast), and is answered from
// the counts of such requests.
void ReplySearch(int adapter, std::uint32_t address, int broadcast);
void ReplyPing(int adapter, std::uint32_t address, int broadcast);
void AcceptPeer(int adapter, std::uint32_t address);
// With `on`, a peer that joins from off the server's own networks without proving its address
// plays under the rules for strangers (roles/strangers.h); off, the default, it takes no entry
// and is sent nothing. Set at start-up from [network] unproven_internet_peers.
void SetUnprovenInternetPeers(int on);
int FindPeer(std::uint32_t address);
void ExpirePeers();

// A successful connect: `address`, answered through `adapter`, is the server from now on.
void JoinServer(int adapter, std::uint32_t address);
// The client frame of the command just dispatched, to the server; the worker has entered
// client mode before.
void ClientSend();
void ClientReceive();
