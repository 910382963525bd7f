// net/adapters.h: the local addresses and, for each, a receiving and a sending UDP socket.
#pragma once

#include <cstdint>

#include "platform/platform.h"
#include "protocol/wire.h"

// Every address found is reported to the game (EVT_ADDRESSES), so the bridge keeps no more.
constexpr int kMaxAdapters = kMaxReportedAddresses;
constexpr int kHostNameSize = 128;

struct AdapterSet {
    int count;                                            // addresses found at start-up, 0 to kMaxAdapters
    std::uint32_t addresses[kMaxAdapters];                // network byte order, lookup order
    char addressTexts[kMaxAdapters][kDottedTextSize];     // dotted-decimal, zero-terminated
    std::uint32_t masks[kMaxAdapters];                    // the address's network mask, network byte order
                                                          // (kFallbackMask where the platform cannot tell)
    PlatformSocket receiveSockets[kMaxAdapters];          // bound to the address and GAME_PORT
    PlatformSocket sendSockets[kMaxAdapters];             // unbound, allowed to broadcast
    // Bound to the address (a port the platform picks) and allowed to broadcast: the search's
    // broadcast alone leaves through it, so that it goes out on this address's network and
    // not only on the one the routing table prefers. kNoSocket when it could not be made; the
    // search then uses the sending socket. Everything else (pings and joins, also one the game
    // addresses to 255.255.255.255, and frames) leaves through sendSockets, so a host with two
    // addresses on one network still speaks to a server from one address.
    PlatformSocket broadcastSockets[kMaxAdapters];
};

// A route lookup costs the system a few calls: a flood of joins from made-up private addresses
// spends this many a second and no more; the answers of the latest few addresses are kept for
// a while, so a peer that joins again and again costs one.
constexpr int kRouteLookupsPerSecond = 32;
constexpr int kRouteAnswersKept = 8;
constexpr std::uint32_t kRouteAnswerKeptMs = 10000;

// The network taken for an address whose mask the platform does not report: the size of a
// home network, so that a LAN server still answers a search and completes a connect.
constexpr std::uint32_t kFallbackMask = 0x00FFFFFFu;  // 255.255.255.0 in network byte order

// Written only here, by start-up and the rebuild; every other module reads them.
extern const AdapterSet &LocalAdapters;
extern const char (&HostName)[kHostNameSize];  // zero-terminated; empty until found

// With `on`, every datagram leaves through a receiving socket, from port GAME_PORT of an
// adapter's address, so that a home router sees one conversation with the peer and lets its
// answers in; the receiving sockets are then allowed to broadcast. Pings and joins then leave
// through the adapter whose address the routing table picks, as they do without the setting. Set before the sockets are
// made (a settings file's line); off, the sockets are as they always were.
void SetSendFromGamePort(int on);
int SendsFromGamePort();
// The start-up's steps, in this order. Each returns 0 on failure with `failureText` in words
// for an error box, and shows nothing itself.
// 1 when the socket library started; the failure text is the platform's.
int StartSocketLibrary(const char **failureText);
// 1 when the host name and at least one address were found.
int FindLocalAddresses(const char **failureText);
// 1 when both sockets of every adapter were made and the sending ones may broadcast.
int CreateAdapterSockets(const char **failureText);
// 1 when every receiving socket was bound. Then also opens the broadcast sockets, whose
// failure is silent.
int BindAdapterSockets(const char **failureText);
// 1 when `address` lies on the network of one of the host's addresses (address & mask), its
// own addresses included: what a broadcast reaches, where a sender cannot be far away.
int OnOwnNetworks(std::uint32_t address);
// 1 when `address` is the limited broadcast or the directed broadcast of one of those networks.
int IsOwnBroadcast(std::uint32_t address);
// 1 when a peer at `address` is on the server's own networks in the sense of the game's LAN
// rules: an address the internet does not reach (net/address_ranges.h: the private ranges,
// 100.64.0.0/10, link-local, 198.18.0.0/15...) that the host reaches without a gateway, on one
// of its adapters' networks or routed straight through a local interface as a VPN's peers are.
// A global address is never local, on the LAN or not. Asks the routing table only for an
// address off every adapter's network, and then at most kRouteLookupsPerSecond times a second
// (a direct answer is kept kRouteAnswerKeptMs for the last kRouteAnswersKept addresses): past that,
// an address not kept is taken as not local.
int IsLocalPeerAddress(std::uint32_t address);
// Main thread, at shutdown: closes every socket and ends the socket library.
void CloseAdapterSockets();
// Every 33rd tick: rebuilds the sockets once the address count is back to its start-up value;
// 1 when it did (the caller drains what the new sockets took in meanwhile).
int CheckAddressChange();
// 1 when every socket was made and bound again; 0 leaves the change pending.
int RebuildAdapterSockets();
// Whether a check saw another address count and no rebuild has succeeded since.
int AddressChangePending();
// How many rebuilds have succeeded since start-up: a change tells that the network changed.
int AdapterRebuilds();
// No addresses, no sockets, no host name, no change pending: as at process start. Closes
// nothing (the sockets it forgets are the caller's to have closed).
void ResetAdapters();
