// roles/roles.h: what each network command does: discovery and joining, the server role and
// the client role.
#pragma once

#include <cstdint>

#include "protocol/wire.h"

// The waits, the peer count and the receive bounds are in protocol/wire.h: the game and its
// peers rely on them.

constexpr std::uint32_t kWaitStepSleepMs = 10;
// A peer gets frames while it was heard in the last 10 s: long enough to ride out a stall or a
// burst of loss, short enough that a departed client stops costing a send per frame soon.
constexpr std::uint32_t kPeerLiveMs = 10000;
// Its entry is kept for 120 s: a client that comes back within two minutes keeps its place
// without a new join, and a full table frees itself of the departed by then.
constexpr std::uint32_t kPeerKeptMs = 120000;

// The client's record of its server, written only by a successful connect.
struct ServerLinkRecord {
    std::int32_t adapter;
    std::uint32_t address;
};

struct PeerEntry {
    std::int32_t adapter;      // adapter whose receiving socket got the latest join request
    std::uint32_t address;     // 0 marks a free entry
    std::uint32_t lastHeard;   // milliseconds, when accepted, re-joined or last stored a frame
};

extern ServerLinkRecord ServerLink;
extern PeerEntry PeerTable[kMaxPeers];
extern SlotEntry SlotTable[kSlotCount];

// Whether `wait` milliseconds have passed since `start`, as an unsigned difference, so that a
// wait behaves the same across the wrap of the 32-bit clock.
inline bool WaitPassed(std::uint32_t start, std::uint32_t wait, std::uint32_t now) {
    return static_cast<std::uint32_t>(now - start) > wait;
}

// Each role's state as at process start: no server joined; no peer and an empty slot table.
void ResetDiscovery();
void ResetServer();
void ResetClient();
inline void ResetRoles() {
    ResetDiscovery();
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
void ReplySearch(int adapter, std::uint32_t address);
void ReplyPing(int adapter, std::uint32_t address);
void AcceptPeer(int adapter, std::uint32_t address);
int FindPeer(std::uint32_t address);
void ExpirePeers();

// The client frame of the command just dispatched, to the server; the worker has entered
// client mode before.
void ClientSend();
void ClientReceive();
