// roles/roles.h: what each network command does: discovery and joining, the server role and
// the client role.
#pragma once

#include <cstdint>

#include "protocol/wire.h"

constexpr std::uint32_t kSearchWaitMs = 500;
constexpr std::uint32_t kPingWaitMs = 2000;
constexpr std::uint32_t kConnectWaitMs = 800;
constexpr std::uint32_t kWaitStepSleepMs = 10;
constexpr std::uint32_t kPeerLiveMs = 10000;
constexpr std::uint32_t kPeerKeptMs = 120000;
constexpr int kMaxPeers = 8;
constexpr int kServerReceivePasses = 20;
constexpr int kClientReceiveReads = 40;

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

// No server joined, no peer, an empty slot table: the roles' state as at process start.
void ResetRoles();

void SearchServers();
void PingServer();
void ConnectServer();

void ServerSend();
void ServerReceive();
void ReplySearch(int adapter, std::uint32_t address);
void ReplyPing(int adapter, std::uint32_t address);
void AcceptPeer(int adapter, std::uint32_t address);
int FindPeer(std::uint32_t address);
void ExpirePeers();

void ClientSend();
void ClientReceive();
